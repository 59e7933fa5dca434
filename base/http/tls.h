// TLS settings of the server: versions, the certificate (swappable at run time for renewal) and
// optional client certificates, built into one OpenSSL context that the server's connections share.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::http {

enum class TlsVersion { kTLS12, kTLS13 };

// A certificate chain (leaf first) with its private key.
class Certificate {
 public:
  // Parses PEM text: one or more CERTIFICATE blocks, and the key (PKCS#8, RSA or EC).
  static Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view chain_pem, std::string_view key_pem);
  ~Certificate();
  // The leaf certificate in DER.
  std::string LeafDER() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class ClientAuth {
  kNone,              // no client certificate asked for
  kRequest,           // asked for; any (or none) is accepted, unverified
  kVerifyIfGiven,     // asked for; one that is sent must chain to ClientCAPEM
  kRequireAndVerify,  // required and must chain to ClientCAPEM
};

struct TlsOptions {
  // TLS 1.3 unless 1.2 is asked for; under 1.2 only ECDHE key exchange with AES-GCM or ChaCha20-Poly1305.
  TlsVersion MinVersion = TlsVersion::kTLS13;
  TlsVersion MaxVersion = TlsVersion::kTLS13;
  // The initial certificate; may be left empty when GetCertificate is set.
  std::string CertificatePEM{};
  std::string PrivateKeyPEM{};
  ClientAuth ClientAuthMode = ClientAuth::kNone;
  std::string ClientCAPEM{};
  // Chooses the certificate per handshake from the server name the client asked for; a null result
  // falls back to the current certificate.
  std::function<std::shared_ptr<const Certificate>(std::string_view server_name)> GetCertificate{};
};

class TlsConfig {
 public:
  static Result<std::shared_ptr<TlsConfig>> New(TlsOptions options);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Replaces the certificate for new handshakes; connections already open keep theirs.
  void SetCertificate(std::shared_ptr<const Certificate> cert);
  [[nodiscard]] Error SetCertificatePEM(std::string_view chain_pem, std::string_view key_pem);
  std::shared_ptr<const Certificate> CurrentCertificate() const;

  // The OpenSSL SSL_CTX*, for the package's own transport.
  void* NativeContext() const;

  struct Impl;

 private:
  TlsConfig();
  std::unique_ptr<Impl> impl_;
};

// An immutable set of trusted CA certificates; transports that share one handle verify against it.
class CertPool {
 public:
  // Every CERTIFICATE block of the PEM text; at least one.
  static Result<std::shared_ptr<const CertPool>> FromPEM(std::string_view pem);
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;
  std::size_t Size() const;

  // The OpenSSL X509_STORE*, for the package's own transport; it is never changed.
  void* NativeStore() const;

  struct Impl;

 private:
  explicit CertPool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The OpenSSL error queue as text (for messages), emptied.
std::string TakeOpenSSLErrors();

}  // namespace veltrano::http
