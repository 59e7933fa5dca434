// Test support for packages that serve or dial HTTP: certificates made on the spot, a raw loopback
// client, a server running on its own thread, and hostile peers that misbehave on purpose, as clients
// of a server (Peer) and as servers for a client (HostileListener).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/server.h"

struct ssl_st;
struct ssl_ctx_st;

namespace veltrano::http::httptest {

struct TestPKI {
  std::string ca_pem;
  std::string cert_pem;  // leaf for 127.0.0.1 and localhost, signed by the CA
  std::string key_pem;
};

// A fresh P-256 CA and a server certificate; common_name goes into the leaf's subject.
TestPKI MakePKI(const std::string& common_name = "veltrano test server");

struct PKIOptions {
  std::string common_name = "veltrano test server";
  // The CA's subject; CAs that one client trusts together need names of their own.
  std::string ca_common_name = "veltrano test CA";
  // The leaf's validity, from now; the CA's covers it.
  std::chrono::seconds leaf_not_before{-3600};
  std::chrono::seconds leaf_not_after{86400};
  // The CA signed by a root of its own (not in the PKI) instead of by itself.
  bool ca_issued_by_other_root = false;
  // Further names of the leaf besides 127.0.0.1 and localhost ("*.example" allowed).
  std::vector<std::string> dns_names{};
};
// As MakePKI, with the leaf valid over the given span (in the past for an expired leaf).
TestPKI MakePKI(const PKIOptions& options);

// Server TLS settings presenting the PKI's leaf, TLS 1.3 unless told otherwise.
std::shared_ptr<TlsConfig> ServerTLS(const TestPKI& pki, TlsVersion min = TlsVersion::kTLS13);

// A raw TCP exchange with 127.0.0.1:port: sends request, then reads until the peer closes or
// timeout_ms pass without data.
std::string RawExchange(const std::string& addr, const std::string& request, int timeout_ms = 2000);

// A connected socket to addr ("127.0.0.1:port"), or -1.
int Dial(const std::string& addr);
// The same from the loopback address from ("127.0.0.7"), so that the server sees another peer.
int DialFrom(const std::string& from, const std::string& addr);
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

// A keep-alive client over a plain or a TLS socket (without verifying the server), from the loopback
// address from, that reads answers framed by Content-Length.
class KeepAliveClient {
 public:
  KeepAliveClient(const std::string& addr, bool tls, const std::string& from = "127.0.0.1");
  ~KeepAliveClient();
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  bool ok() const { return fd_ >= 0 && ok_; }
  int fd() const { return fd_; }
  ssl_st* ssl() const { return ssl_; }

  bool Send(std::string_view bytes);
  // The body of the next answer, or "<...>" when none came.
  std::string Answer();
  // True when the server closed the connection, with nothing more to read.
  bool ClosedByServer(int timeout_ms);

 private:
  bool Fill();

  int fd_;
  bool ok_ = true;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string buf_;
};

// A client that misbehaves against the server at addr. Each kind sends its bytes (if any) and then
// behaves as named; the destructor closes the socket and stops any sending thread.
class Peer {
 public:
  // Connects and never sends a byte.
  static std::unique_ptr<Peer> Silent(const std::string& addr);
  // Sends the bytes, then shuts its sending side (FIN) and never reads.
  static std::unique_ptr<Peer> HalfClosed(const std::string& addr, const std::string& bytes);
  // Sends the bytes and never reads, with a tiny receive window, so the server's writes back up.
  static std::unique_ptr<Peer> NonReading(const std::string& addr, const std::string& bytes);
  // Sends the bytes, then resets the connection (RST instead of FIN).
  static std::unique_ptr<Peer> Resetting(const std::string& addr, const std::string& bytes);
  // Sends the bytes one at a time, one per interval, from a thread of its own.
  static std::unique_ptr<Peer> ByteASecond(const std::string& addr, const std::string& bytes,
                                           std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Sends the request head and part of its body, waits, then resets the connection while the server
  // is still reading the body.
  static std::unique_ptr<Peer> ResetMidBody(const std::string& addr, const std::string& head,
                                            const std::string& body_part,
                                            std::chrono::milliseconds wait = std::chrono::milliseconds(200));
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // False when the connection could not be made.
  bool ok() const { return connected_; }
  int fd() const { return fd_; }
  // What the server sent, until it closes or timeout_ms pass without data.
  std::string Read(int timeout_ms);
  // True when the server closed or reset the connection within timeout_ms (data read on the way is kept
  // in received()).
  bool ClosedByServer(int timeout_ms);
  const std::string& received() const { return received_; }
  // The bytes the trickling peer has sent so far.
  std::size_t sent() const { return sent_.load(); }

 private:
  explicit Peer(int fd) : fd_(fd), connected_(fd >= 0) {}
  int fd_;
  bool connected_;
  std::string received_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A server on 127.0.0.1:0 that misbehaves towards the clients that connect to it.
class HostileListener {
 public:
  enum class Kind {
    kSilent,      // accepts and never sends a byte, nor reads
    kHalfClosed,  // accepts, then shuts its sending side at once (the client sees end of stream)
    kNonReading,  // accepts and never reads, with a tiny receive window, so the client's writes back up
    kResetting,   // accepts and resets the connection at once
  };
  explicit HostileListener(Kind kind);
  ~HostileListener();
  HostileListener(const HostileListener&) = delete;
  HostileListener& operator=(const HostileListener&) = delete;

  // "127.0.0.1:port".
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void Run();
  Kind kind_;
  int fd_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::string addr_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread th_;
};

}  // namespace veltrano::http::httptest
