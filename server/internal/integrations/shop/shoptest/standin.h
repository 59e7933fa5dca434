// A stand-in partner on loopback over TLS for tests: a script answers each request, and every request
// is recorded as it arrived.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/http/http.h"
#include "base/http/httptest/httptest.h"

namespace veltrano::shoptest {

// One request as the stand-in saw it.
struct Seen {
  std::string Method;
  std::string RequestURI;  // the path and query as sent
  http::Header Header;
  std::string Body;
};

// What the stand-in answers.
struct Answer {
  int Status = 200;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Header;
};

using Script = std::function<Answer(const Seen&)>;

class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "https://127.0.0.1:port".
  const std::string& Origin() const { return origin_; }
  // The CA the stand-in's certificate is signed by.
  const std::string& CA() const { return pki_.ca_pem; }
  // A client that trusts the stand-in.
  http::Client Client(std::int64_t max_response_bytes = 32 << 20) const;

  void Serve(Script script);
  // Every request answered with this.
  void Always(Answer answer);
  std::vector<Seen> Requests() const;
  std::size_t Count() const;
  // Blocks until n requests arrived (true) or 10 s passed (false).
  bool WaitForRequests(std::size_t n) const;

 private:
  http::httptest::TestPKI pki_;
  std::unique_ptr<http::httptest::RunningServer> srv_;
  std::string origin_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  std::vector<Seen> seen_;
};

}  // namespace veltrano::shoptest
