// The project's HTTP server answering the benchmark body: project_server PORT TLS [CERT KEY].
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/http/server.h"
#include "bench/http/common.h"

namespace http = veltrano::http;

namespace {

std::string ReadFile(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT TLS(0|1) [CERT KEY]\n", argv[0]);
    return 2;
  }
  http::ServerConfig cfg;
  cfg.MaxHeaderBytes = 16 << 10;
  cfg.MaxBodyBytes = 1 << 20;
  cfg.IdleTimeout = std::chrono::minutes(5);
  cfg.MaxConns = -1;
  cfg.Handler = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(kBenchBody);
  });
  if (std::string(argv[2]) == "1" && argc >= 5) {
    http::TlsOptions o;
    o.CertificatePEM = ReadFile(argv[3]);
    o.PrivateKeyPEM = ReadFile(argv[4]);
    auto tls = http::TlsConfig::New(o);
    if (!tls) {
      std::fprintf(stderr, "tls: %s\n", tls.error().Text().c_str());
      return 1;
    }
    cfg.TLS = *tls;
  }
  http::Server srv(cfg);
  auto l = http::Listener::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Text().c_str());
    return 1;
  }
  std::printf("listening\n");
  // Stdout is fully buffered on a pipe, so without the flush the line could stay in the buffer for
  // as long as Serve runs.
  std::fflush(stdout);
  auto err = srv.Serve(*l);
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  // Serve coming back counts as a failure, whatever its error says.
  return 1;
}
