// The server's TLS listener: the listen address and public origin rules, the installation's local
// certificate authority with its leaf, the checks that stored listener material must pass, and the TLS
// configuration built from it. Workstations pin the authority and trust nothing else.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/tls.h"
#include "base/json/record.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/bootstrap/bootstrap.h"

namespace veltrano::bootstrap {

// One set of leaf and authority PEM texts, without addresses (a TLS state generation holds one).
struct ServerTLSMaterial {
  SecretBytes CertificatePEM;
  SecretBytes PrivateKeyPEM;
  SecretBytes CACertificatePEM;
  SecretBytes CAPrivateKeyPEM;  // may be empty

  // The leaf certificate's expiry; the zero time when the leaf does not parse.
  time::Time NotAfter() const;
  std::string String() const { return "bootstrap.ServerTLSMaterial(redacted)"; }
  friend bool operator==(const ServerTLSMaterial&, const ServerTLSMaterial&) = default;

  static void JsonFields(json::Fields<ServerTLSMaterial>& f) {
    f.Field("certificatePEM", &ServerTLSMaterial::CertificatePEM);
    f.Field("privateKeyPEM", &ServerTLSMaterial::PrivateKeyPEM);
    f.Field("caCertificatePEM", &ServerTLSMaterial::CACertificatePEM);
    f.Field("caPrivateKeyPEM", &ServerTLSMaterial::CAPrivateKeyPEM, json::kOmitEmpty);
  }
};

// A checked leaf: the certificate to serve (the leaf alone as chain, with its key) and the parsed leaf's
// facts.
struct ServerCertificate {
  std::shared_ptr<const http::Certificate> Certificate;
  std::string LeafDER;
  time::Time NotBefore;
  time::Time NotAfter;
};

// The server's TLS listener as the installation profile keeps it.
struct ServerListener {
  std::string ListenAddr;
  std::string Origin;
  SecretBytes CertificatePEM;
  SecretBytes PrivateKeyPEM;
  SecretBytes CACertificatePEM;
  SecretBytes CAPrivateKeyPEM;  // may be empty

  // Minimum TLS 1.3, the checked certificate only, no client certificates. now must be set.
  Result<std::shared_ptr<http::TlsConfig>> TLSConfig(time::Time now) const;
  // The listener check without a clock (material checked as of its leaf's start), then the authority key.
  [[nodiscard]] Error validate() const;
  // The listener check at a time (none: the leaf's start).
  Result<ServerCertificate> certificate(std::optional<time::Time> at) const;
  [[nodiscard]] Error validateCAKey() const;

  ServerTLSMaterial Material() const { return {CertificatePEM, PrivateKeyPEM, CACertificatePEM, CAPrivateKeyPEM}; }
  std::string String() const { return "bootstrap.ServerListener(redacted)"; }
  friend bool operator==(const ServerListener&, const ServerListener&) = default;

  static void JsonFields(json::Fields<ServerListener>& f) {
    f.Field("listenAddr", &ServerListener::ListenAddr);
    f.Field("origin", &ServerListener::Origin);
    f.Field("certificatePEM", &ServerListener::CertificatePEM);
    f.Field("privateKeyPEM", &ServerListener::PrivateKeyPEM);
    f.Field("caCertificatePEM", &ServerListener::CACertificatePEM);
    f.Field("caPrivateKeyPEM", &ServerListener::CAPrivateKeyPEM, json::kOmitEmpty);
  }
};

// The chain a handshake presents: the leaf chain followed by the authority, so that a client that pins
// the authority sees the whole path. The authority goes in only when the first PEM block of caPEM is a
// "CERTIFICATE"; otherwise the chain is served as it is.
Result<std::shared_ptr<const http::Certificate>> WithServedCA(std::string_view caPEM, std::string_view chainPEM,
                                                              std::string_view keyPEM);

// A new authority and leaf for a new installation, checked by building its TLS configuration.
Result<ServerListener> GenerateServerListener(std::string_view listenAddr, std::string_view origin, time::Time now,
                                              rand::Source* random);

// The administrator's listen address and public origin; the result is the origin's host.
[[nodiscard]] Error ValidateServerListenerAddress(std::string_view listenAddr, std::string_view origin);
Result<std::string> serverListenerHost(std::string_view listenAddr, std::string_view origin);
// The public origin rule: "https://host[:port]" and nothing more; the host without port or brackets.
Result<std::string> serverPublicOriginHost(std::string_view origin);
// An IP literal or a DNS name of 1 to 253 characters in labels of letters, digits and inner hyphens.
bool serverTLSHost(std::string_view host);
// 1 to 65535 in canonical decimal form.
bool serverTLSPort(std::string_view port);

// The DER content of a PEM text holding exactly one block of that type and no headers.
Result<SecretBytes> serverTLSPEM(std::string_view pem, std::string_view type);
// "-----BEGIN type-----", the base64 of der in 64-character lines, "-----END type-----".
SecretBytes encodePEM(std::string_view type, std::string_view der);

inline constexpr std::string_view kPEMCertificate = "CERTIFICATE";
inline constexpr std::string_view kPEMPrivateKey = "PRIVATE KEY";

// An authority check or a leaf parse done: the parsed certificate, kept opaque here.
class X509Cert {
 public:
  X509Cert() = default;
  X509Cert(const X509Cert&);
  X509Cert& operator=(const X509Cert&);
  ~X509Cert();
  explicit operator bool() const { return x_ != nullptr; }
  time::Time NotBefore() const;
  time::Time NotAfter() const;
  std::string DER() const;
  // The X509* for the package's own OpenSSL code.
  void* native() const { return x_; }
  static X509Cert Adopt(void* x509);

 private:
  void* x_ = nullptr;
};

// An ECDSA private key, kept opaque here.
class PrivateKey {
 public:
  PrivateKey() = default;
  PrivateKey(const PrivateKey&);
  PrivateKey& operator=(const PrivateKey&);
  ~PrivateKey();
  explicit operator bool() const { return k_ != nullptr; }
  void* native() const { return k_; }
  static PrivateKey Adopt(void* evp_pkey);

 private:
  void* k_ = nullptr;
};

Result<X509Cert> parseServerCA(std::string_view pem);
Result<X509Cert> parseLeaf(std::string_view pem);
// Empty text: no key and no error. Otherwise a PKCS #8 ECDSA key whose public half is the authority's.
Result<PrivateKey> parseCAKey(std::string_view pem, const X509Cert& authority);

// The authority verifies as a chain with itself as the only root at now; when it lists extended key
// usages, one allows server authentication.
[[nodiscard]] Error verifyAuthorityAt(const X509Cert& authority, time::Time now);

// A new authority with its first leaf for host.
Result<ServerTLSMaterial> newServerTLSChain(std::string_view host, time::Time now, rand::Source& random);
// A new leaf for host under an existing authority; base is the start the leaf is dated from.
Result<ServerTLSMaterial> issueServerTLSLeaf(std::string_view host, time::Time now, time::Time base,
                                             const X509Cert& authority, const PrivateKey& authorityKey,
                                             std::string_view authorityPEM, std::string_view authorityKeyPEM,
                                             rand::Source& random);
// The expiry of a leaf issued now: one calendar year (or the build's lifetime), capped by the authority.
time::Time leafNotAfter(const X509Cert& authority, time::Time now);
// The lifetime of a leaf issued at issue: one calendar year, or the build's lifetime.
time::Duration leafLifetime(time::Time issue);
// The renewal threshold: 30 days, or half the build's leaf lifetime.
time::Duration leafRenewalThreshold();

namespace detail {
// The lifetime set at build time, when it parses as a positive duration.
std::optional<time::Duration> buildLeafLifetime(std::string_view setting);
}  // namespace detail

}  // namespace veltrano::bootstrap
