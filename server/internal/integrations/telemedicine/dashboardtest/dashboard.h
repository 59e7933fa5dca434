// A fake of the partner's web dashboard for tests: an HTTPS server on 127.0.0.1 with a certificate of
// its own CA, answering each path as scripted and recording every request as it arrived. A second
// listener on the same CA can stand in for the storage host that documents are fetched from.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http/header.h"
#include "base/http/httptest/httptest.h"
#include "base/sync/sync.h"

namespace veltrano::telemedicine::dashboardtest {

// One request as the fake saw it.
struct Seen {
  std::string Method;
  std::string Path;        // without the query
  std::string RequestURI;  // the path and query as sent
  http::Header Header;
  std::string Body;
};

// What the fake answers.
struct Reply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Header{};
  std::string Body{};
  // Waited before answering (ended early when the fake closes).
  std::chrono::milliseconds Delay{0};
  // The connection is closed without an answer.
  bool Drop = false;
  // The status, the header and a Content-Length of the whole body are sent, then half the body, then
  // the connection is closed.
  bool Cut = false;
};

using Script = std::function<Reply(const Seen&)>;

// A JSON answer with the status.
Reply JSON(std::string body, int status = 200);

// One listener with its scripts and records. Unscripted paths are answered 404.
class Host {
 public:
  explicit Host(const http::httptest::TestPKI& pki);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // "127.0.0.1:port".
  const std::string& Addr() const { return addr_; }

  // Answers requests to path (any method, any query) with the script.
  void On(std::string path, Script script);
  void On(std::string path, Reply reply);
  // Answers requests to path with the replies in turn; the last one repeats.
  void OnSequence(std::string path, std::vector<Reply> replies);

  std::vector<Seen> Requests() const;
  std::vector<Seen> RequestsTo(std::string_view path) const;
  std::size_t Count(std::string_view path) const;
  std::size_t Count() const;
  void ForgetRequests();

 private:
  void serve(http::ResponseWriter& w, http::Request& r);

  sync::Event closing_;
  mutable std::mutex mu_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::httptest::RunningServer> srv_;
  std::string addr_;
};

// The dashboard: its main host, the CA that clients must trust, and the storage host on demand.
class Dashboard : public Host {
 public:
  Dashboard();
  explicit Dashboard(http::httptest::TestPKI pki);
  ~Dashboard();

  // The PEM of the CA both hosts' certificates are signed by.
  const std::string& CA() const { return pki_.ca_pem; }
  // The second listener, started on first use.
  Host& Storage();

  // Scripts a sign-in that works: a CSRF token, a credential post answered 302 with the session cookie,
  // a session with a user, and the account naming pharmacyID.
  void ServeLogin(std::string pharmacyID = "4711",
                  std::string sessionCookie = "__Secure-next-auth.session-token=fake-session");

 private:
  http::httptest::TestPKI pki_;
  std::mutex storageMu_;
  std::unique_ptr<Host> storage_;
};

}  // namespace veltrano::telemedicine::dashboardtest
