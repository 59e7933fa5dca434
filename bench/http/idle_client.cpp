// Opens keep-alive connections, one request on each, then holds them idle until stdin closes:
// idle_client PORT TLS(0|1) COUNT. Prints "held COUNT" once every answer is in.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/http/common.h"

namespace {

struct Held {
  int fd = -1;
  SSL* ssl = nullptr;
};

bool Exchange(Held& h) {
  const std::string req = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::string got;
  char buf[4096];
  if (h.ssl) {
    if (SSL_write(h.ssl, req.data(), static_cast<int>(req.size())) <= 0) return false;
  } else if (::send(h.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  // The search covers everything received so far, so a body split over two reads, say 25 bytes and
  // then 35, is still found.
  while (got.find(kBenchBody) == std::string::npos) {
    long n = h.ssl ? SSL_read(h.ssl, buf, sizeof buf) : ::recv(h.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT TLS(0|1) COUNT\n", argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const bool tls = std::string(argv[2]) == "1";
  const int count = std::stoi(argv[3]);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::vector<Held> held;
  for (int i = 0; i < count; ++i) {
    Held h;
    h.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(h.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      return 1;
    }
    if (tls) {
      h.ssl = SSL_new(ctx);
      SSL_set_fd(h.ssl, h.fd);
      if (SSL_connect(h.ssl) != 1) {
        std::fprintf(stderr, "handshake %d failed\n", i);
        return 1;
      }
    }
    if (!Exchange(h)) {
      std::fprintf(stderr, "exchange %d failed\n", i);
      return 1;
    }
    held.push_back(h);
  }
  std::printf("held %d\n", count);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (auto& h : held) {
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below serves TLS connections too.
    if (h.ssl) SSL_free(h.ssl);
    ::close(h.fd);
  }
  SSL_CTX_free(ctx);
}
