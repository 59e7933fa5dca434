// Helpers of the package's tests: certificates made on the spot, a raw loopback client and a server
// running on its own thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"

namespace veltrano::http::testing {

struct TestPKI {
  std::string ca_pem;
  std::string cert_pem;  // leaf for 127.0.0.1 and localhost, signed by the CA
  std::string key_pem;
};

// A fresh P-256 CA and a server certificate; common_name goes into the leaf's subject.
TestPKI MakePKI(const std::string& common_name = "veltrano test server");

// A raw TCP exchange with 127.0.0.1:port: sends request, then reads until the peer closes or
// timeout_ms pass without data.
std::string RawExchange(const std::string& addr, const std::string& request, int timeout_ms = 2000);

// A connected socket to addr, or -1.
int Dial(const std::string& addr);
// Reads from fd until it closes or timeout_ms pass without data.
std::string ReadAvailable(int fd, int timeout_ms);

// A server on 127.0.0.1:0 serving on a thread until the fixture ends.
class RunningServer {
 public:
  explicit RunningServer(ServerConfig cfg);
  ~RunningServer();
  Server& server() { return *server_; }
  const std::string& addr() const { return addr_; }
  // The result of Serve once it returned (waits for it).
  Error Join();

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread th_;
  Error result_;
  bool joined_ = false;
};

// A config with the required limits set.
ServerConfig BasicConfig(std::shared_ptr<Handler> h);

}  // namespace veltrano::http::testing
