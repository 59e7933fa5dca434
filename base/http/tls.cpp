/*
 * Turns PEM text into reference-counted OpenSSL objects and builds the one server context that
 * connections share. A certificate is parsed and checked against its key before anything can use
 * it. The context holds no certificate itself: on each handshake OpenSSL calls back into the
 * configuration, which asks the caller's chooser first and then falls back to the current
 * certificate. That current certificate is the state that may change while handshakes run, so a
 * mutex guards it. Failures come back as errors, and half-built objects are released by their
 * owners' destructors.
 */
#include "base/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace veltrano::http {

// ERR_get_error takes the oldest entry off the calling thread's queue and gives 0 once it is
// empty, so this must run on the thread where the call failed. An empty queue gives an empty
// string.
std::string TakeOpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Owns one reference to each object. FromPEM fills the fields step by step, so the destructor has
// to cope with those still null after an early return.
struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the intermediates, without the leaf
  EVP_PKEY* key = nullptr;
  ~Impl() {
    if (leaf) X509_free(leaf);
    if (chain) sk_X509_pop_free(chain, X509_free);
    if (key) EVP_PKEY_free(key);
  }
};

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr can only delete Impl where the type
// is complete.
Certificate::~Certificate() = default;

namespace {

// Gives the certificates in input order, and the caller must free each one. Reading stops at the
// first failure, which is normally the end of the text. The error queue is per thread, so entries
// left in it could be mistaken for the failure of a later TLS call.
std::vector<X509*> ReadCerts(std::string_view pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(x);
  ERR_clear_error();  // the end of the input shows as an error
  BIO_free(bio);
  return out;
}

int VersionOf(TlsVersion v) { return v == TlsVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

}  // namespace

Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  auto impl = std::make_unique<Impl>();
  auto certs = ReadCerts(chain_pem);
  if (certs.empty()) return Fail(errors::New("tls: failed to find any PEM data in certificate input"));
  // From here impl owns the parsed certificates, so the failing returns below free them. Three
  // blocks, for example, give one leaf and a chain of two.
  impl->leaf = certs[0];
  impl->chain = sk_X509_new_null();
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(impl->chain, certs[i]);
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  impl->key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!impl->key) {
    ERR_clear_error();
    return Fail(errors::New("tls: failed to find any PEM data in key input"));
  }
  // Compares the key with the leaf's public key, so a mismatched pair is refused at load time
  // instead of failing handshakes later.
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return Fail(errors::New("tls: private key does not match public key"));
  }
  return std::shared_ptr<const Certificate>(new Certificate(std::move(impl)));
}

struct CertPool::Impl {
  X509_STORE* store = nullptr;
  std::size_t size = 0;
  ~Impl() {
    if (store) X509_STORE_free(store);
  }
};

CertPool::CertPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertPool::~CertPool() = default;

Result<std::shared_ptr<const CertPool>> CertPool::FromPEM(std::string_view pem) {
  auto certs = ReadCerts(pem);
  auto impl = std::make_unique<Impl>();
  impl->store = X509_STORE_new();
  Error err;
  if (!impl->store) err = errors::Errorf("tls: cannot make a certificate store: %s", TakeOpenSSLErrors());
  if (!err && certs.empty()) err = errors::New("tls: failed to find any PEM data in certificate input");
  // The loop goes on after an error because every parsed certificate must still be freed. The
  // store takes its own reference when it adds one, and the first error is the one reported.
  for (X509* x : certs) {
    if (!err && X509_STORE_add_cert(impl->store, x) != 1)
      err = errors::Errorf("tls: cannot add a CA certificate: %s", TakeOpenSSLErrors());
    X509_free(x);
  }
  if (err) return Fail(err);
  impl->size = certs.size();
  return std::shared_ptr<const CertPool>(new CertPool(std::move(impl)));
}

std::size_t CertPool::Size() const { return impl_->size; }
void* CertPool::NativeStore() const { return impl_->store; }

std::string Certificate::LeafDER() const {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is copied and
  // then given back with OPENSSL_free.
  int n = i2d_X509(impl_->leaf, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

struct TlsConfig::Impl {
  SSL_CTX* ctx = nullptr;
  mutable std::mutex mu;
  std::shared_ptr<const Certificate> current;
  std::function<std::shared_ptr<const Certificate>(std::string_view)> get;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }

  // Runs inside the handshake; returning 0 makes the handshake fail. The chooser is called without
  // the mutex held, so it may itself read or replace the current certificate.
  static int CertCallback(SSL* ssl, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::shared_ptr<const Certificate> cert;
    if (self->get) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      try {
        cert = self->get(sni ? sni : "");
      } catch (...) {
        cert = nullptr;
      }
    }
    if (!cert) {
      // Only the pointer is copied under the lock. The copy keeps the certificate alive if another
      // thread swaps it meanwhile, and the SSL object then takes its own references.
      std::lock_guard lock(self->mu);
      cert = self->current;
    }
    if (!cert) return 0;
    const auto& c = cert->impl();
    if (SSL_use_certificate(ssl, c.leaf) != 1 || SSL_use_PrivateKey(ssl, c.key) != 1 ||
        SSL_set1_chain(ssl, c.chain) != 1)
      return 0;
    return 1;
  }

  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    // ALPN wire form: a length byte of 8, then the 8 characters of the name. The size passed below
    // leaves out the literal's closing NUL, so 9 bytes count.
    static const unsigned char kProtos[] = "\x08http/1.1";
    unsigned char* sel = nullptr;
    if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
};

TlsConfig::TlsConfig() : impl_(std::make_unique<Impl>()) {}
TlsConfig::~TlsConfig() = default;

Result<std::shared_ptr<TlsConfig>> TlsConfig::New(TlsOptions options) {
  // OpenSSL's version constants grow with the version, so a minimum of 1.3 with a maximum of 1.2
  // is refused here.
  if (VersionOf(options.MinVersion) > VersionOf(options.MaxVersion))
    return Fail(errors::New("tls: minimum version above maximum version"));
  std::shared_ptr<TlsConfig> cfg(new TlsConfig());
  Impl& impl = *cfg->impl_;
  impl.ctx = SSL_CTX_new(TLS_server_method());
  if (!impl.ctx) return Fail(errors::Errorf("tls: %s", TakeOpenSSLErrors()));
  SSL_CTX* ctx = impl.ctx;
  SSL_CTX_set_min_proto_version(ctx, VersionOf(options.MinVersion));
  SSL_CTX_set_max_proto_version(ctx, VersionOf(options.MaxVersion));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2 only with forward secrecy and an AEAD (TLS 1.3's own suites are all of that kind).
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    return Fail(errors::Errorf("tls: cipher list: %s", TakeOpenSSLErrors()));
  // The record buffers stay while a connection is busy; the server gives them back when it goes quiet.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record is read in one system call with what follows it, not as a header and then a body.
  SSL_CTX_set_read_ahead(ctx, 1);
  static const unsigned char kSid[] = "veltrano-http";
  // OpenSSL needs a session id context to resume sessions when client certificates are requested.
  SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
  // Giving just one of the two texts also lands here and fails in FromPEM, even when a chooser is
  // set.
  if (!options.CertificatePEM.empty() || !options.PrivateKeyPEM.empty()) {
    auto cert = Certificate::FromPEM(options.CertificatePEM, options.PrivateKeyPEM);
    if (!cert) return Fail(cert.error());
    impl.current = *cert;
  } else if (!options.GetCertificate) {
    return Fail(errors::New("tls: neither a certificate nor GetCertificate given"));
  }
  impl.get = std::move(options.GetCertificate);
  // OpenSSL keeps this raw pointer. Impl sits on the heap and does not move, but the TlsConfig
  // must outlive the handshakes that use its context.
  SSL_CTX_set_cert_cb(ctx, &Impl::CertCallback, &impl);
  SSL_CTX_set_alpn_select_cb(ctx, &Impl::SelectALPN, nullptr);

  if (options.ClientAuthMode != ClientAuth::kNone) {
    if (options.ClientAuthMode != ClientAuth::kRequest) {
      auto cas = ReadCerts(options.ClientCAPEM);
      if (cas.empty()) return Fail(errors::New("tls: client verification needs at least one CA certificate"));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (X509* ca : cas) {
        X509_STORE_add_cert(store, ca);
        // The list takes ownership of the names pushed to it, hence the copy; the store holds its
        // own reference, so the certificate can be freed. The names tell clients which issuers are
        // acceptable.
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
        X509_free(ca);
      }
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    switch (options.ClientAuthMode) {
      case ClientAuth::kRequest:
        // Returning 1 overrides each verification failure, so a certificate received in this mode
        // proves nothing about the peer.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        break;
      // Without the fail flag a client that sends no certificate still gets through, while one
      // that is sent must verify.
      case ClientAuth::kVerifyIfGiven: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr); break;
      case ClientAuth::kRequireAndVerify:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
      case ClientAuth::kNone: break;
    }
  }
  return cfg;
}

void TlsConfig::SetCertificate(std::shared_ptr<const Certificate> cert) {
  std::lock_guard lock(impl_->mu);
  impl_->current = std::move(cert);
}

Error TlsConfig::SetCertificatePEM(std::string_view chain_pem, std::string_view key_pem) {
  // Parsing happens before the lock is taken, and a failure leaves the current certificate in
  // place.
  auto cert = Certificate::FromPEM(chain_pem, key_pem);
  if (!cert) return cert.error();
  SetCertificate(*cert);
  return {};
}

// Null when the configuration was made with only a chooser and no certificate has been set since.
std::shared_ptr<const Certificate> TlsConfig::CurrentCertificate() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current;
}

void* TlsConfig::NativeContext() const { return impl_->ctx; }

}  // namespace veltrano::http
