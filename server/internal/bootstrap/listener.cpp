/*
 * Creates, checks and serves the TLS identity of the local server: a self-signed CA and a leaf
 * certificate for the host of the public origin. GenerateServerListener validates the addresses,
 * has newServerTLSChain make the CA and issueServerTLSLeaf sign the leaf, then builds a TLS
 * configuration once as a check of the result. Stored PEM text takes the reverse path through
 * serverTLSPEM and the parse functions into ServerListener::certificate, which TLSConfig and
 * validate share. Times come from the caller, not from the system clock, and random bytes from the
 * caller's source.
 */
#include "server/internal/bootstrap/listener.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <functional>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/codec.h"
#include "base/duration.h"
#include "base/net/ip.h"
#include "base/net/url.h"
#include "base/strconv.h"

#ifndef VT_LEAF_LIFETIME
// A build may define this as a string literal holding a duration. detail::buildLeafLifetime parses
// it, and both the leaf's lifetime and its renewal threshold follow from it.
#define VT_LEAF_LIFETIME ""
#endif

namespace veltrano::bootstrap {
namespace {

constexpr std::size_t kMaxPEM = 16384;
constexpr std::size_t kMaxOrigin = 2048;
constexpr std::string_view kCAName = "Veltrano local server CA";
constexpr std::string_view kLeafName = "Veltrano server";
// The CA is backdated further than the leaf, so that a leaf issued together with it starts inside
// the CA's validity. For an issue at noon on 10 March the CA starts at noon on the 8th and the
// leaf at noon on the 9th.
constexpr time::Duration kCABackdate = std::chrono::hours(48);
constexpr time::Duration kLeafBackdate = std::chrono::hours(24);
constexpr time::Duration kDefaultRenewal = std::chrono::hours(24 * 30);

// The free function is a template argument, so the deleter carries no state. BNPtr uses
// BN_clear_free, which wipes the number, because GenerateKey holds the private scalar in one.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An address with a zone, such as "fe80::1%eth0", does not count as a literal, and serverTLSHost
// then refuses it as a name too because of its ':' and '%'. out is written only on success.
bool IPLiteral(std::string_view host, net::Addr* out = nullptr) {
  auto addr = net::ParseAddr(host);
  if (!addr || !addr->Zone().empty()) return false;
  if (out) *out = *addr;
  return true;
}

// A missing or unreadable time becomes the zero Time instead of an error. std::tm counts years
// from 1900 and months from 0, so tm_year 126 with tm_mon 0 is January 2026.
time::Time FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The same wall-clock reading a number of years later, normalised as Go's AddDate does (29 February
// plus one year is 1 March).
time::Time AddYears(time::Time t, int years) {
  time::Civil c = time::Fields(t.UTC());
  return time::Date(c.year + years, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond);
}

// Certificate times are written in whole seconds. Cutting the fraction off first keeps the
// computed times equal to the ones read back.
time::Time Seconds(time::Time t) { return t.UTC().Truncate(std::chrono::seconds(1)); }

Result<X509Ptr> ParseCertificate(std::string_view pem) {
  auto der = serverTLSPEM(pem, kPEMCertificate);
  if (!der) return Fail(der.error());
  const unsigned char* p = der->Span().data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // d2i_X509 moves p past what it has read, so p has to stand at the end of the DER; bytes after
  // the certificate are refused.
  if (!cert || p != der->Span().data() + der->size()) {
    ERR_clear_error();
    return Fail(kErrProfile);
  }
  return cert;
}

Result<PKeyPtr> ParsePKCS8(std::string_view pem) {
  auto der = serverTLSPEM(pem, kPEMPrivateKey);
  if (!der) return Fail(der.error());
  const unsigned char* p = der->Span().data();
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  if (!info || p != der->Span().data() + der->size()) {
    // OpenSSL's error queue belongs to the thread and outlives the call, so failures are cleared
    // here and do not show up in a later, unrelated call.
    ERR_clear_error();
    return Fail(kErrProfile);
  }
  PKeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    ERR_clear_error();
    return Fail(kErrProfile);
  }
  return key;
}

bool HasKeyUsage(X509* cert, std::uint32_t usage) {
  // The presence flag has to be tested too: without the extension X509_get_key_usage returns a
  // value with all bits set, which would pass for any usage.
  return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & usage) != 0;
}

bool IsCA(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  return (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0;
}

// Checks what does not depend on a clock: the CA flag, the right to sign certificates, an end
// after the start, and a signature that verifies with the certificate's own key. Two unreadable
// dates both become the zero Time and fail the order test. Whether the CA is valid at a given
// moment is left to certificate and verifyAuthorityAt.
Error CheckAuthority(X509* cert) {
  if (!IsCA(cert) || !HasKeyUsage(cert, KU_KEY_CERT_SIGN)) return kErrProfile;
  if (!FromASN1(X509_get0_notAfter(cert)).After(FromASN1(X509_get0_notBefore(cert)))) return kErrProfile;
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr || X509_verify(cert, pub) != 1) {
    ERR_clear_error();
    return kErrProfile;
  }
  return Error();
}

// Verifies cert as a chain to root alone, with the purpose and name that configure sets. Validity is
// checked by the callers to the nanosecond, with Go's rule that the end itself is still valid
// (OpenSSL counts it as expired).
Error VerifyWithRoot(X509* cert, X509* root, const std::function<bool(X509_VERIFY_PARAM*)>& configure) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), root) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
    ERR_clear_error();
    return kErrProfile;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Without this flag OpenSSL would compare the dates with the system clock and ignore the time
  // that the callers were given.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
  if (!configure(param)) {
    ERR_clear_error();
    return kErrProfile;
  }
  const int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  return ok == 1 ? Error() : kErrProfile;
}

// The leaf as a server certificate for host under authority.
Error VerifyChain(X509* leaf, X509* authority, std::string_view host) {
  // The OpenSSL call for addresses reads up to a terminating zero, which a string_view does not
  // promise, hence the copy.
  const std::string h(host);
  return VerifyWithRoot(leaf, authority, [&](X509_VERIFY_PARAM* param) {
    // Addresses are matched against the IP entries of the certificate and names against the DNS
    // entries. issueServerTLSLeaf makes the same split when it writes the subject alternative
    // name.
    const int hostSet = IPLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size());
    return hostSet == 1 && X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) == 1;
  });
}

// A P-256 key whose scalar is read from the caller's random source.
Result<PKeyPtr> GenerateKey(rand::Source& random) {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return Fail(kErrProfile);
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // A draw of zero or at least the group order is thrown away and drawn again, because reducing it
  // would favour some scalars. The order of P-256 lies just below 2^256, so a second draw is rare;
  // 32 bytes of 0xff would cause one. A failing random source is not retried.
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::array<std::uint8_t, 32> raw{};
    Error err = random.Read(raw);
    BNPtr d(BN_secure_new());
    if (!err && d) BN_bin2bn(raw.data(), static_cast<int>(raw.size()), d.get());
    // The wipe comes before the error check, so the raw scalar does not stay on the stack on
    // either path.
    secret::Wipe(raw.data(), raw.size());
    if (err || !d) return Fail(kErrProfile);
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) continue;

    PointPtr pub(EC_POINT_new(group.get()));
    // An uncompressed P-256 point takes 65 bytes: the leading format byte and two coordinates of
    // 32 bytes each. It is computed here and passed on with the scalar, so that the key has both
    // halves.
    std::array<unsigned char, 65> pubOctets{};
    if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubOctets.data(), pubOctets.size(),
                           nullptr) != pubOctets.size())
      break;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubOctets.data(), pubOctets.size()) != 1)
      break;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
      break;
    return PKeyPtr(key);
  }
  // Reached by a break after a failed OpenSSL step, or after 32 rejected draws.
  ERR_clear_error();
  return Fail(kErrProfile);
}

// 16 random bytes, the top bit cleared (a positive number) and the lowest bit set (never zero).
Error SetSerial(X509* cert, rand::Source& random) {
  std::array<std::uint8_t, 16> raw{};
  if (random.Read(raw)) return kErrProfile;
  // A set top bit would cost a DER integer an extra leading zero byte to stay positive. A first
  // byte of 0xf3 becomes 0x73, and a last byte of 0x10 becomes 0x11.
  raw.front() &= 0x7f;
  raw.back() |= 0x01;
  BNPtr bn(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return kErrProfile;
  return Error();
}

Error SetName(X509_NAME* name, std::string_view cn) {
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1)
    return kErrProfile;
  return Error();
}

// value is OpenSSL's configuration syntax, in which commas separate items and "critical" is a
// keyword, so text from outside must be checked before it is put in. The context supplies the
// certificates that some values refer to: "keyid" reads the issuer's key identifier, and "hash"
// reads the subject's public key, which therefore has to be set beforehand. X509_add_ext stores a
// copy, so ext is still freed here.
Error AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    ERR_clear_error();
    return kErrProfile;
  }
  return Error();
}

Result<std::string> CertDER(X509* cert) {
  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return Fail(kErrProfile);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The key as PKCS #8 in a "PRIVATE KEY" block; the DER is wiped.
Result<SecretBytes> KeyPEM(EVP_PKEY* key) {
  P8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return Fail(kErrProfile);
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (n <= 0) return Fail(kErrProfile);
  SecretBytes der(std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)));
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return encodePEM(kPEMPrivateKey, der.View());
}

Error SetValidity(X509* cert, time::Time notBefore, time::Time notAfter) {
  // ASN1_TIME_set chooses the encoding from the year: UTCTime up to 2049 and GeneralizedTime from
  // 2050, as X.509 requires.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(notBefore.Unix())) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(notAfter.Unix())))
    return kErrProfile;
  return Error();
}

// Has to be the last step on a certificate, since the signature covers the fields set before it.
// X509_sign returns the signature's length, so any positive value is success.
Error Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    ERR_clear_error();
    return kErrProfile;
  }
  return Error();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Handles.

X509Cert::X509Cert(const X509Cert& o) : x_(o.x_) {
  // Copies share one X509 object, and each handle owns one reference that its destructor gives
  // back.
  if (x_) X509_up_ref(static_cast<X509*>(x_));
}
X509Cert& X509Cert::operator=(const X509Cert& o) {
  if (this != &o) {
    // The copy takes its reference first; after the swap it holds the old object and releases it
    // when it goes out of scope.
    X509Cert copy(o);
    std::swap(x_, copy.x_);
  }
  return *this;
}
X509Cert::~X509Cert() {
  if (x_) X509_free(static_cast<X509*>(x_));
}
// Takes over the caller's reference without adding one. Callers pass a pointer they have released;
// one still owned by a smart pointer would be freed twice.
X509Cert X509Cert::Adopt(void* x509) {
  X509Cert c;
  c.x_ = x509;
  return c;
}
time::Time X509Cert::NotBefore() const {
  return x_ ? FromASN1(X509_get0_notBefore(static_cast<X509*>(x_))) : time::Time();
}
time::Time X509Cert::NotAfter() const {
  return x_ ? FromASN1(X509_get0_notAfter(static_cast<X509*>(x_))) : time::Time();
}
// An empty handle and a failed encoding both give an empty string, so the caller cannot tell them
// apart.
std::string X509Cert::DER() const {
  if (!x_) return {};
  auto der = CertDER(static_cast<X509*>(x_));
  return der ? *der : std::string();
}

// Shares the key by reference count, as X509Cert does. An empty handle is a regular value here:
// parseCAKey returns one when there is no CA key.
PrivateKey::PrivateKey(const PrivateKey& o) : k_(o.k_) {
  if (k_) EVP_PKEY_up_ref(static_cast<EVP_PKEY*>(k_));
}
PrivateKey& PrivateKey::operator=(const PrivateKey& o) {
  if (this != &o) {
    PrivateKey copy(o);
    std::swap(k_, copy.k_);
  }
  return *this;
}
PrivateKey::~PrivateKey() {
  if (k_) EVP_PKEY_free(static_cast<EVP_PKEY*>(k_));
}
PrivateKey PrivateKey::Adopt(void* evp_pkey) {
  PrivateKey k;
  k.k_ = evp_pkey;
  return k;
}

// ---------------------------------------------------------------------------------------------------
// Address rules.

bool serverTLSHost(std::string_view host) {
  if (IPLiteral(host)) return true;
  // The limits of 253 characters for a name and 63 for a label are those of DNS. An empty label is
  // refused in the loop, which rules out "a..b" and also a name with a trailing dot.
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool serverTLSPort(std::string_view port) {
  auto n = strconv::ParseUint(port, 10, 16);
  // Printing the number again and comparing allows one spelling per port: "0443" parses as 443 but
  // does not equal "443". "0" fails the lower bound, and "65536" does not fit in 16 bits.
  return n && *n >= 1 && std::to_string(*n) == port;
}

Result<std::string> serverPublicOriginHost(std::string_view origin) {
  // Tested on the raw text, so that even an empty query or fragment is refused, whatever the
  // parser keeps of it.
  if (origin.size() > kMaxOrigin || origin.find_first_of("?#") != std::string_view::npos) return Fail(kErrProfile);
  auto u = net::ParseURL(origin);
  if (!u) return Fail(kErrProfile);
  std::string scheme = u->Scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https" || !u->Opaque.empty() || u->User || !u->Path.empty() || !u->RawPath.empty() ||
      !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty())
    return Fail(kErrProfile);
  const std::string host = u->Hostname();
  const std::string port = u->Port();
  // An empty port skips the port rule because the port is optional, so a host that ends in a bare
  // ':' needs its own test.
  if (!serverTLSHost(host) || (!port.empty() && !serverTLSPort(port)) || u->Host.ends_with(':'))
    return Fail(kErrProfile);
  // The unspecified address is accepted for listening but not as an origin, because clients cannot
  // use it to reach the server; the same holds for multicast.
  if (net::Addr addr; IPLiteral(host, &addr) && (addr.IsUnspecified() || addr.IsMulticast())) return Fail(kErrProfile);
  return host;
}

// Both addresses are validated, but the host returned is that of the origin, without its port.
// That is the name clients check, so the leaf is issued for it and not for the listening address.
Result<std::string> serverListenerHost(std::string_view listenAddr, std::string_view origin) {
  if (listenAddr != TrimSpace(listenAddr)) return Fail(kErrProfile);
  auto hp = net::SplitHostPort(listenAddr);
  if (!hp || !serverTLSHost(hp->host) || !serverTLSPort(hp->port)) return Fail(kErrProfile);
  return serverPublicOriginHost(origin);
}

Error ValidateServerListenerAddress(std::string_view listenAddr, std::string_view origin) {
  auto host = serverListenerHost(listenAddr, origin);
  return host ? Error() : host.error();
}

// ---------------------------------------------------------------------------------------------------
// PEM.

Result<SecretBytes> serverTLSPEM(std::string_view pem, std::string_view type) {
  // Accepts exactly one block of the requested type with only blanks around it. The size is
  // checked before any decoding.
  if (pem.empty() || pem.size() > kMaxPEM) return Fail(kErrProfile);
  std::string_view rest = TrimSpace(pem);
  const std::string begin = "-----BEGIN " + std::string(type) + "-----";
  const std::string end = "-----END " + std::string(type) + "-----";
  if (!rest.starts_with(begin)) return Fail(kErrProfile);
  rest.remove_prefix(begin.size());
  // The begin line ends here, with nothing but blanks before its line break.
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("\n")) {
    rest.remove_prefix(1);
  } else {
    return Fail(kErrProfile);
  }
  const std::size_t endAt = rest.find(end);
  if (endAt == std::string_view::npos) return Fail(kErrProfile);
  const std::string_view body = rest.substr(0, endAt);
  // The search stops at the first end line, so a second block, as in a certificate chain, is
  // refused here as trailing text.
  if (!TrimSpace(rest.substr(endAt + end.size())).empty()) return Fail(kErrProfile);
  // Header lines ("Proc-Type: ...") are refused; the body is base64 in lines.
  if (body.find(':') != std::string_view::npos) return Fail(kErrProfile);
  // The end line has to start on a line of its own. An empty body passes this test and is refused
  // below, once the blanks are gone.
  if (!body.empty() && body.back() != '\n') return Fail(kErrProfile);
  SecretBytes text;
  for (char c : body)
    if (!IsSpace(c)) text.Mutable().push_back(c);
  if (text.empty()) return Fail(kErrProfile);
  auto der = codec::Base64Decode(text.View());
  if (!der) return Fail(kErrProfile);
  return SecretBytes(std::move(*der));
}

SecretBytes encodePEM(std::string_view type, std::string_view der) {
  SecretBytes b64(codec::Base64Encode(der));
  SecretBytes out;
  std::string& s = out.Mutable();
  // Reserves room for the base64 text, a line break per 64 characters, the type twice, and 40 for
  // the rest. The fixed text takes 32 and a short last line one more break, so the string does not
  // grow while a key is being written, which could leave a copy in freed memory.
  s.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  s.append("-----BEGIN ").append(type).append("-----\n");
  // 100 base64 characters become one line of 64 and one of 36; exactly 64 give a single line and
  // no empty one.
  for (std::size_t i = 0; i < b64.size(); i += 64) s.append(b64.View().substr(i, 64)).push_back('\n');
  s.append("-----END ").append(type).append("-----\n");
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Certificates.

Result<X509Cert> parseServerCA(std::string_view pem) {
  auto cert = ParseCertificate(pem);
  if (!cert) return Fail(cert.error());
  if (Error err = CheckAuthority(cert->get())) return Fail(err);
  return X509Cert::Adopt(cert->release());
}

// Says nothing about the certificate's role or dates; certificate() checks those.
Result<X509Cert> parseLeaf(std::string_view pem) {
  auto cert = ParseCertificate(pem);
  if (!cert) return Fail(cert.error());
  return X509Cert::Adopt(cert->release());
}

Result<PrivateKey> parseCAKey(std::string_view pem, const X509Cert& authority) {
  // An empty text is success with an empty key, as a listener may be held without its CA key.
  // issueServerTLSLeaf refuses such a handle.
  if (pem.empty()) return PrivateKey();
  auto key = ParsePKCS8(pem);
  if (!key) return Fail(key.error());
  EVP_PKEY* pub = authority ? X509_get0_pubkey(static_cast<X509*>(authority.native())) : nullptr;
  // The key has to be an elliptic-curve key and the private half of this very authority; otherwise
  // the leaves it signs would not verify under the CA.
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC || pub == nullptr || EVP_PKEY_eq(key->get(), pub) != 1) {
    ERR_clear_error();
    return Fail(kErrProfile);
  }
  return PrivateKey::Adopt(key->release());
}

time::Time ServerTLSMaterial::NotAfter() const {
  auto leaf = parseLeaf(CertificatePEM.View());
  return leaf ? leaf->NotAfter() : time::Time();
}

// The one gate for stored material. It rebuilds the host from the addresses, so a leaf issued for
// another origin fails even when the PEM texts agree with each other. Parse failures come back as
// the plain profile error.
Result<ServerCertificate> ServerListener::certificate(std::optional<time::Time> at) const {
  auto host = serverListenerHost(ListenAddr, Origin);
  if (!host) return Fail(host.error());
  if (!serverTLSPEM(CertificatePEM.View(), kPEMCertificate)) return Fail(kErrProfile);
  auto authority = parseServerCA(CACertificatePEM.View());
  if (!authority) return Fail(kErrProfile);
  auto key = ParsePKCS8(PrivateKeyPEM.View());
  if (!key) return Fail(kErrProfile);
  auto leafCert = parseLeaf(CertificatePEM.View());
  if (!leafCert) return Fail(kErrProfile);
  X509* leaf = static_cast<X509*>(leafCert->native());
  X509* ca = static_cast<X509*>(authority->native());

  const time::Time notBefore = leafCert->NotBefore(), notAfter = leafCert->NotAfter();
  if (IsCA(leaf) || !HasKeyUsage(leaf, KU_DIGITAL_SIGNATURE)) return Fail(kErrProfile);
  // The leaf's validity has to lie within the CA's; equal ends are allowed, and leafNotAfter
  // relies on that when it cuts a leaf to the CA's end.
  if (notBefore.Before(authority->NotBefore()) || notAfter.After(authority->NotAfter()) || !notAfter.After(notBefore))
    return Fail(kErrProfile);
  // The extended key usage has to be present and name server authentication. OpenSSL treats a
  // certificate without the extension as unrestricted, so the purpose check in VerifyChain would
  // let it pass.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER) == 0)
    return Fail(kErrProfile);

  // Without a clock the material is checked as of its own start.
  const time::Time when = at ? *at : notBefore.Add(std::chrono::nanoseconds(1));
  // Both ends count as valid: a leaf is still accepted at exactly notAfter and refused a
  // nanosecond later.
  if (when.Before(notBefore) || when.After(notAfter) || when.Before(authority->NotBefore()) ||
      when.After(authority->NotAfter()))
    return Fail(kErrProfile);
  if (VerifyChain(leaf, ca, *host)) return Fail(kErrProfile);
  if (X509_check_private_key(leaf, key->get()) != 1) {
    ERR_clear_error();
    return Fail(kErrProfile);
  }
  auto served = http::Certificate::FromPEM(CertificatePEM.View(), PrivateKeyPEM.View());
  if (!served) return Fail(kErrProfile);
  return ServerCertificate{*served, leafCert->DER(), notBefore, notAfter};
}

Error ServerListener::validateCAKey() const {
  if (CAPrivateKeyPEM.empty()) return Error();
  auto authority = parseServerCA(CACertificatePEM.View());
  if (!authority) return kErrProfile;
  auto key = parseCAKey(CAPrivateKeyPEM.View(), *authority);
  return key ? Error() : kErrProfile;
}

// Passes no time, so an expired leaf can still validate; TLSConfig is the call that checks against
// a clock.
Error ServerListener::validate() const {
  if (auto cert = certificate(std::nullopt); !cert) return cert.error();
  return validateCAKey();
}

// Appends the CA certificate to the leaf, so that the server presents both. Only the first block
// of caPEM is considered, and only if it is a certificate; otherwise the chain goes on unchanged.
// The block alone is copied, without the text around it.
Result<std::shared_ptr<const http::Certificate>> WithServedCA(std::string_view caPEM, std::string_view chainPEM,
                                                              std::string_view keyPEM) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::string chain(chainPEM);
  const auto begin = caPEM.find(kBegin);
  if (begin != std::string_view::npos) {
    const auto typeStart = begin + kBegin.size();
    const auto typeEnd = caPEM.find("-----", typeStart);
    if (typeEnd != std::string_view::npos && caPEM.substr(typeStart, typeEnd - typeStart) == kPEMCertificate) {
      const std::string end = "-----END " + std::string(kPEMCertificate) + "-----";
      const auto blockEnd = caPEM.find(end, typeEnd);
      if (blockEnd != std::string_view::npos) {
        // Without this line break the CA's begin line would run on from the leaf's end line.
        if (!chain.empty() && chain.back() != '\n') chain.push_back('\n');
        chain.append(caPEM.substr(begin, blockEnd + end.size() - begin));
        chain.push_back('\n');
      }
    }
  }
  return http::Certificate::FromPEM(chain, keyPEM);
}

Result<std::shared_ptr<http::TlsConfig>> ServerListener::TLSConfig(time::Time now) const {
  if (now.IsZero()) return Fail(kErrProfile);
  auto cert = certificate(now);
  if (!cert) return Fail(cert.error());
  http::TlsOptions options;
  options.MinVersion = http::TlsVersion::kTLS13;
  options.MaxVersion = http::TlsVersion::kTLS13;
  options.ClientAuthMode = http::ClientAuth::kNone;
  auto chain = WithServedCA(CACertificatePEM.View(), CertificatePEM.View(), PrivateKeyPEM.View());
  if (!chain) return Fail(kErrProfile);
  std::shared_ptr<const http::Certificate> served = *chain;
  // The callback ignores the requested server name and hands out the one certificate. It captures
  // the shared pointer, so the certificate lives as long as the callback.
  options.GetCertificate = [served](std::string_view) { return served; };
  auto config = http::TlsConfig::New(std::move(options));
  if (!config) return Fail(kErrProfile);
  (*config)->SetCertificate(served);
  return config;
}

time::Time leafNotAfter(const X509Cert& authority, time::Time now) {
  const time::Time issue = Seconds(now);
  const time::Time end = issue.Add(leafLifetime(issue));
  const time::Time caEnd = authority.NotAfter();
  // A leaf does not outlive its CA. With a one-year lifetime, a CA ending on 1 March 2035 cuts a
  // leaf issued on 1 June 2034 to nine months.
  return end.After(caEnd) ? caEnd : end;
}

time::Duration leafLifetime(time::Time issue) {
  if (auto d = detail::buildLeafLifetime(VT_LEAF_LIFETIME)) return *d;
  // The length of a calendar year from this date, not a fixed 365 days: from 1 March 2027 it is
  // 366 days, as 29 February 2028 lies in between.
  return AddYears(issue, 1) - issue;
}

Error verifyAuthorityAt(const X509Cert& authority, time::Time now) {
  if (!authority || now.IsZero()) return kErrProfile;
  X509* ca = static_cast<X509*>(authority.native());
  if (now.Before(authority.NotBefore()) || now.After(authority.NotAfter())) return kErrProfile;
  // OpenSSL's server purpose would ask the authority itself for digital-signature key usage; the
  // extended key usage is checked here instead.
  if ((X509_get_extension_flags(ca) & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(ca) & XKU_SSL_SERVER) == 0)
    return kErrProfile;
  // The CA is both the certificate and the only root, which confirms that OpenSSL accepts it as
  // the end of a chain.
  return VerifyWithRoot(
      ca, ca, [](X509_VERIFY_PARAM* param) { return X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY) == 1; });
}

time::Duration leafRenewalThreshold() {
  // Half the configured lifetime, so 48 hours give 24. The fixed 30 days would be longer than the
  // whole life of such a leaf.
  if (auto d = detail::buildLeafLifetime(VT_LEAF_LIFETIME)) return *d / 2;
  return kDefaultRenewal;
}

// A setting that is empty, does not parse, or is zero or negative counts as not set, and the
// callers fall back to their own defaults.
std::optional<time::Duration> detail::buildLeafLifetime(std::string_view setting) {
  if (setting.empty()) return std::nullopt;
  auto d = ParseDuration(setting);
  if (!d || *d <= time::Duration::zero()) return std::nullopt;
  return *d;
}

Result<ServerTLSMaterial> issueServerTLSLeaf(std::string_view host, time::Time now, time::Time base,
                                             const X509Cert& authority, const PrivateKey& authorityKey,
                                             std::string_view authorityPEM, std::string_view authorityKeyPEM,
                                             rand::Source& random) {
  if (!authority || !authorityKey || !serverTLSHost(host)) return Fail(kErrProfile);
  const time::Time issue = Seconds(now);
  auto key = GenerateKey(random);
  if (!key) return Fail(key.error());
  X509Ptr cert(X509_new());
  if (!cert || SetSerial(cert.get(), random)) return Fail(kErrProfile);

  const time::Time notAfter = leafNotAfter(authority, issue);
  // The start is counted from base and the end from now, so the two may differ. A start before the
  // CA's is moved up to it, because certificate() refuses a leaf that begins earlier than its
  // authority.
  time::Time notBefore = Seconds(base).Add(-kLeafBackdate);
  if (notBefore.Before(authority.NotBefore())) notBefore = authority.NotBefore();
  // Fails when the clock stands before the CA's start, and also when the CA has already ended:
  // leafNotAfter is then the CA's end, which is not after the issue time.
  if (issue.Before(authority.NotBefore()) || !notAfter.After(issue)) return Fail(kErrClockBeforeCA);

  X509* ca = static_cast<X509*>(authority.native());
  const bool ip = IPLiteral(host);
  // The steps run from left to right and stop at the first failure. The OpenSSL calls report
  // success as 1, while the helpers return an Error that is true on failure, hence the mixed
  // tests. Sign stands last so that it covers everything before it.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || SetName(X509_get_subject_name(cert.get()), kLeafName) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1 ||
      X509_set_pubkey(cert.get(), key->get()) != 1 || SetValidity(cert.get(), notBefore, notAfter) ||
      AddExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE") ||
      AddExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature") ||
      AddExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth") ||
      // The authority's key identifier, when it names one.
      (X509_get0_subject_key_id(ca) != nullptr &&
       AddExtension(cert.get(), ca, NID_authority_key_identifier, "keyid")) ||
      // The host passed the host rule: only letters, digits, '-', '.' and ':' reach this text.
      AddExtension(cert.get(), ca, NID_subject_alt_name, (ip ? "IP:" : "DNS:") + std::string(host)) ||
      Sign(cert.get(), static_cast<EVP_PKEY*>(authorityKey.native())))
    return Fail(kErrProfile);
  auto der = CertDER(cert.get());
  auto keyPEM = KeyPEM(key->get());
  if (!der || !keyPEM) return Fail(kErrProfile);
  ServerTLSMaterial out;
  out.CertificatePEM = encodePEM(kPEMCertificate, *der);
  out.PrivateKeyPEM = std::move(*keyPEM);
  out.CACertificatePEM = SecretBytes(authorityPEM);
  out.CAPrivateKeyPEM = SecretBytes(authorityKeyPEM);
  return out;
}

Result<ServerTLSMaterial> newServerTLSChain(std::string_view host, time::Time now, rand::Source& random) {
  const time::Time issue = Seconds(now);
  auto key = GenerateKey(random);
  if (!key) return Fail(key.error());
  X509Ptr cert(X509_new());
  if (!cert || SetSerial(cert.get(), random)) return Fail(kErrProfile);
  // The order matters: the subject is set before it is copied as the issuer, and the public key
  // before the "hash" identifier is computed from it. A path length of 0 lets this CA sign leaves
  // but no further CAs.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || SetName(X509_get_subject_name(cert.get()), kCAName) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      X509_set_pubkey(cert.get(), key->get()) != 1 ||
      SetValidity(cert.get(), issue.Add(-kCABackdate), AddYears(issue, 10)) ||
      AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") || Sign(cert.get(), key->get()))
    return Fail(kErrProfile);
  auto der = CertDER(cert.get());
  auto keyPEM = KeyPEM(key->get());
  if (!der || !keyPEM) return Fail(kErrProfile);
  const SecretBytes caPEM = encodePEM(kPEMCertificate, *der);
  // Parsed back, as every later check will read it.
  auto authority = parseServerCA(caPEM.View());
  if (!authority) return Fail(kErrProfile);
  // The key is handed over only now, after KeyPEM has encoded it; release leaves the smart pointer
  // empty.
  return issueServerTLSLeaf(host, issue, issue, *authority, PrivateKey::Adopt(key->release()), caPEM.View(),
                            keyPEM->View(), random);
}

Result<ServerListener> GenerateServerListener(std::string_view listenAddr, std::string_view origin, time::Time now,
                                              rand::Source* random) {
  auto host = serverListenerHost(listenAddr, origin);
  if (!host || now.IsZero() || random == nullptr) return Fail(kErrProfile);
  auto chain = newServerTLSChain(*host, now, *random);
  if (!chain) return Fail(chain.error());
  ServerListener l{std::string(listenAddr),
                   std::string(origin),
                   std::move(chain->CertificatePEM),
                   std::move(chain->PrivateKeyPEM),
                   std::move(chain->CACertificatePEM),
                   std::move(chain->CAPrivateKeyPEM)};
  // The configuration is thrown away. Building it runs the new material through the same checks as
  // stored material, so a listener that could not be served is not returned.
  if (auto config = l.TLSConfig(now); !config) return Fail(config.error());
  return l;
}

}  // namespace veltrano::bootstrap
