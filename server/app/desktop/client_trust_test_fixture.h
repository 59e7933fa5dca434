// Loopback TLS servers of the client-trust tests: a server whose certificate can move to a new CA and
// that answers the trust routes, owner-only trust directories, and CAs made once.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/http/tls.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/bootstrap/tls_state.h"

namespace veltrano::app::trusttest {

namespace httptest = http::httptest;

inline const std::string kMasterKey(32, '\x42');

// Distinct self-signed CAs with their leaves, made once: key generation is slow under the sanitizers.
inline const httptest::TestPKI& PKI(int i) {
  static const std::vector<httptest::TestPKI> pkis = [] {
    std::vector<httptest::TestPKI> v;
    for (int n = 0; n < 3; ++n)
      v.push_back(httptest::MakePKI(httptest::PKIOptions{.common_name = "trust server " + std::to_string(n),
                                                         .ca_common_name = "trust CA " + std::to_string(n)}));
    return v;
  }();
  return pkis.at(i);
}
inline std::string Fingerprint(int i) { return bootstrap::ServerTLSFingerprint(PKI(i).ca_pem); }

// A TLS server on loopback presenting the chain of PKI(ca), with the trust routes; every answer closes
// its connection, so that each request verifies the server afresh.
struct TrustServer {
  explicit TrustServer(int ca = 0) {
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("GET /api/v1/client-trust", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lock(mu);
      ++reads;
      w.Header().Set("Connection", "close");
      (void)w.Write(answer);
    });
    mux->HandleFunc("POST /api/v1/client-trust/ack", [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu);
      acks.push_back(r.ReadAll().value_or(""));
      w.Header().Set("Connection", "close");
      w.WriteHeader(ackStatus);
    });
    mux->HandleFunc("GET /api/v1/ping", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Connection", "close");
      (void)w.Write("pong");
    });
    auto cfg = httptest::BasicConfig(mux);
    tls = http::TlsConfig::New(
              http::TlsOptions{.CertificatePEM = PKI(ca).cert_pem + PKI(ca).ca_pem, .PrivateKeyPEM = PKI(ca).key_pem})
              .value();
    cfg.TLS = tls;
    srv = std::make_unique<httptest::RunningServer>(cfg);
    origin = "https://" + srv->addr();
  }
  void MoveTo(int ca) { ASSERT_FALSE(tls->SetCertificatePEM(PKI(ca).cert_pem + PKI(ca).ca_pem, PKI(ca).key_pem)); }
  void Answer(int active, int pending = -1) {
    std::lock_guard lock(mu);
    answer = R"({"active":)" + Quote(PKI(active).ca_pem) +
             (pending < 0 ? std::string() : R"(,"pending":)" + Quote(PKI(pending).ca_pem)) + "}";
  }
  void AnswerRaw(std::string text) {
    std::lock_guard lock(mu);
    answer = std::move(text);
  }
  std::vector<std::string> Acks() {
    std::lock_guard lock(mu);
    return acks;
  }
  static std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  }
  // A link to this server trusting pool.
  std::shared_ptr<networkclient::Handler> Link(std::shared_ptr<const http::CertPool> pool) const {
    return networkclient::New(networkclient::Options{
                                  .ServerURL = origin,
                                  .MaxResponseBytes = 1 << 20,
                                  .RootCAs = std::move(pool),
                                  .Credentials = [](const Context&) -> Result<std::string> { return std::string("t"); },
                              })
        .value();
  }

  std::shared_ptr<http::TlsConfig> tls;
  std::unique_ptr<httptest::RunningServer> srv;
  std::string origin;
  std::mutex mu;
  std::string answer = "{}";
  int ackStatus = 204;
  int reads = 0;
  std::vector<std::string> acks;
};

// A GET of /api/v1/ping through the link on a fresh connection.
inline Error Ping(const networkclient::Handler& link) {
  auto req = http::NewClientRequest("GET", link.target().String() + "/api/v1/ping").value();
  auto resp = link.exchange(Context(), std::move(req), std::chrono::seconds(10));
  if (!resp) return networkclient::classified(resp.error());
  return resp->Body == "pong" ? Error() : errors::New("unexpected answer");
}

// An owner-only temporary directory.
struct TrustDir {
  TrustDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-trust-XXXXXX").string();
    path = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TrustDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string path;
};

}  // namespace veltrano::app::trusttest
