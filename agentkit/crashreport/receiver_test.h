// A local HTTPS receiver of crash-report envelopes for the tests: a self-signed certificate for
// 127.0.0.1, a server on a free loopback port, and the requests it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"

namespace veltrano::sentry::testing {

struct Received {
  std::string method;
  std::string path;
  std::string auth;
  std::string content_type;
  std::string body;
};

class Receiver {
 public:
  // status: the answer to every upload.
  explicit Receiver(int status = 200);
  ~Receiver();

  // "https://<key>@127.0.0.1:<port>/<project id>"
  std::string Dsn(const std::string& key = "abc123", const std::string& project_id = "42") const;
  // A client that trusts the receiver's certificate.
  http::Client BaseClient() const;
  // Waits until n requests arrived or the time passed; gives what arrived.
  std::vector<Received> WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::vector<Received> All();

 private:
  std::string cert_pem_;
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

// The event line (third line) of an envelope.
std::string EventLine(const std::string& envelope);

}  // namespace veltrano::sentry::testing
