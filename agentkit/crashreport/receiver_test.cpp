/*
 * Runs a local HTTPS server that records what a crash report client sends, so tests can look at
 * real requests. The constructor makes a certificate, listens on a free loopback port and serves
 * on its own thread. The handler appends each request to a list guarded by a mutex and wakes
 * waiting tests, which read copies of that list. Tests address the server through its DSN and need
 * the client made here, which trusts the certificate.
 */
#include "agentkit/crashreport/receiver_test.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/http/http.h"
#include "base/http/tls.h"

namespace veltrano::sentry::testing {

namespace {

std::string PemOf(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // Copies the bytes, since data points into the buffer of the BIO and dies with it.
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed P-256 certificate for 127.0.0.1 and localhost; it is its own trust anchor.
std::pair<std::string, std::string> SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("crash receiver"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients that connect by address check it against the IP entry, not the common name.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all fields set above.
  X509_sign(cert, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto out = std::pair{PemOf(cb), PemOf(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

Receiver::Receiver(int status) {
  auto [cert, key] = SelfSigned();
  cert_pem_ = cert;
  http::TlsOptions tls;
  tls.CertificatePEM = cert;
  tls.PrivateKeyPEM = key;
  auto cfg = http::TlsConfig::New(tls);
  if (!cfg) throw std::runtime_error("receiver tls: " + cfg.error().Text());
  http::ServerConfig sc;
  sc.TLS = *cfg;
  sc.MaxHeaderBytes = 1 << 16;
  sc.MaxBodyBytes = 1 << 20;
  sc.ErrorLog = [](std::string_view) {};
  sc.Handler = http::MakeHandler([this, status](http::ResponseWriter& w, http::Request& r) {
    Received got;
    got.method = r.Method;
    got.path = r.URL.Path;
    got.auth = r.Header.Get("X-Sentry-Auth");
    got.content_type = r.Header.Get("Content-Type");
    auto body = r.ReadAll();
    // A body that cannot be read is recorded as empty; the request still counts.
    if (body) got.body = *body;
    {
      std::lock_guard lk(mu_);
      got_.push_back(std::move(got));
    }
    cv_.notify_all();
    // Answers only after recording, so a client that has its response can rely on the request
    // being in the list.
    w.WriteHeader(status);
  });
  server_ = std::make_unique<http::Server>(std::move(sc));
  auto ln = http::Listener::Listen("127.0.0.1:0");
  if (!ln) throw std::runtime_error("receiver listen: " + ln.error().Text());
  // Port 0 lets the system choose, so the address is known only after listening.
  addr_ = (*ln)->Addr();
  th_ = std::thread([this, l = *ln] { (void)server_->Serve(l); });
}

// Close must come before join, as the thread stays in Serve until the server stops.
Receiver::~Receiver() {
  (void)server_->Close();
  th_.join();
}

std::string Receiver::Dsn(const std::string& key, const std::string& project_id) const {
  return "https://" + key + "@" + addr_ + "/" + project_id;
}

http::Client Receiver::BaseClient() const {
  http::TransportOptions opts;
  opts.RootCAPEM = cert_pem_;
  http::Client c;
  c.Transport = std::make_shared<http::CurlTransport>(opts);
  return c;
}

// May return fewer than n requests when the limit runs out, so callers must check the size.
std::vector<Received> Receiver::WaitFor(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
  return got_;
}

std::vector<Received> Receiver::All() {
  std::lock_guard lk(mu_);
  return got_;
}

// Returns the third line. For "H\nI\nE\n" the breaks are at 1, 3 and 5, giving "E"; fewer than two
// breaks give an empty string.
std::string EventLine(const std::string& envelope) {
  const auto a = envelope.find('\n');
  const auto b = envelope.find('\n', a + 1);
  const auto c = envelope.find('\n', b + 1);
  if (a == std::string::npos || b == std::string::npos) return "";
  return envelope.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
}

}  // namespace veltrano::sentry::testing
