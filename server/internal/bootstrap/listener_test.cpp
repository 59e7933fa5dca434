#include "server/internal/bootstrap/listener.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"

namespace veltrano::bootstrap {
namespace {

// A deterministic stream: SHA-256 of a counter, so keys and serials repeat from run to run.
class FixedSource : public rand::Source {
 public:
  explicit FixedSource(std::uint64_t seed = 0) : counter_(seed << 32) {}
  Error Read(std::span<std::uint8_t> buf) override {
    for (auto& b : buf) {
      if (pos_ == block_.size()) {
        const std::uint64_t c = counter_++;
        ::SHA256(reinterpret_cast<const unsigned char*>(&c), sizeof c, block_.data());
        pos_ = 0;
      }
      b = block_[pos_++];
    }
    return Error();
  }

 private:
  std::uint64_t counter_;
  std::array<std::uint8_t, 32> block_{};
  std::size_t pos_ = 32;
};

const time::Time kNow = time::Date(2024, 2, 29, 12, 0, 0, 123456789);

X509* Native(const X509Cert& c) { return static_cast<X509*>(c.native()); }

ServerListener Generate(std::string_view listen = "0.0.0.0:17483",
                        std::string_view origin = "https://pharmacy.local:17483", std::uint64_t seed = 0) {
  FixedSource random(seed);
  auto l = GenerateServerListener(listen, origin, kNow, &random);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? *l : ServerListener{};
}

TEST(ServerListenerAddressTest, ListenAddressAndOriginRules) {
  const std::string label63(63, 'a'), label64(64, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string listen, origin;
    bool ok;
  } cases[] = {
      {"0.0.0.0:17483", "https://pharmacy.local:17483", true},
      {"[::]:443", "HTTPS://[2001:db8::1]", true},
      {"server-1:443", "https://" + label63 + ".example", true},
      {"0.0.0.0:17483", "https://" + name253, true},
      {"0.0.0.0:17483", "https://" + name253 + "b", false},  // 254 characters
      {"0.0.0.0:17483", "https://" + label64 + ".example", false},
      {"0.0.0.0:17483", "https://-pharmacy.local", false},
      {"0.0.0.0:17483", "https://pharmacy..local", false},
      {"0.0.0.0:17483", "https://pharmacy_1.local", false},
      {"0.0.0.0:17483", "https://pharmacy.local:17483/", false},
      {"0.0.0.0:17483", "https://pharmacy.local:017483", false},
      {"0.0.0.0:17483", "https://pharmacy.local:0", false},
      {"0.0.0.0:17483", "https://pharmacy.local:65536", false},
      {"0.0.0.0:17483", "https://pharmacy.local:", false},
      {"0.0.0.0:17483", "https://pharmacy.local?", false},
      {"0.0.0.0:17483", "https://pharmacy.local#x", false},
      {"0.0.0.0:17483", "https://user@pharmacy.local", false},
      {"0.0.0.0:17483", "http://pharmacy.local", false},
      {"0.0.0.0:17483", "https://0.0.0.0:17483", false},
      {"0.0.0.0:17483", "https://[::]", false},
      {"0.0.0.0:17483", "https://224.0.0.1", false},
      {"0.0.0.0:17483", "https:pharmacy.local", false},
      {"0.0.0.0:17483", "https://", false},
      {" 0.0.0.0:17483", "https://pharmacy.local", false},
      {"0.0.0.0:17483 ", "https://pharmacy.local", false},
      {":17483", "https://pharmacy.local", false},
      {"0.0.0.0:0", "https://pharmacy.local", false},
      {"0.0.0.0:65536", "https://pharmacy.local", false},
      {"0.0.0.0:017483", "https://pharmacy.local", false},
      {"0.0.0.0", "https://pharmacy.local", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.origin);
    Error err = ValidateServerListenerAddress(c.listen, c.origin);
    if (c.ok) {
      EXPECT_EQ(err, Error()) << err.Text();
    } else {
      EXPECT_EQ(err, kErrProfile);
    }
  }
  EXPECT_EQ(*serverPublicOriginHost("https://[2001:db8::1]:8443"), "2001:db8::1");
  EXPECT_EQ(*serverListenerHost("0.0.0.0:1", "https://Pharmacy.Local"), "Pharmacy.Local");
}

TEST(ServerTLSPEMTest, OneBlockOfTheTypeAndNothingElse) {
  const std::string body = "MIEACg==\n";
  const std::string block = "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
  struct Case {
    std::string text;
    std::string_view type;
    bool ok;
  } cases[] = {
      {block, kPEMCertificate, true},
      {"\n  " + block + "\n\t ", kPEMCertificate, true},
      {"-----BEGIN CERTIFICATE-----\r\n" + body + "-----END CERTIFICATE-----", kPEMCertificate, true},
      {block + block, kPEMCertificate, false},
      {"text\n" + block, kPEMCertificate, false},
      {block + "trailer", kPEMCertificate, false},
      {"-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + body + "-----END CERTIFICATE-----\n",
       kPEMCertificate, false},
      {"-----BEGIN EC PRIVATE KEY-----\n" + body + "-----END EC PRIVATE KEY-----\n", kPEMPrivateKey, false},
      {"-----BEGIN CERTIFICATE-----\n" + body + "-----END PRIVATE KEY-----\n", kPEMCertificate, false},
      {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", kPEMCertificate, false},
      {"-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n", kPEMCertificate, false},
      {"", kPEMCertificate, false},
      {"-----BEGIN CERTIFICATE-----\n" + std::string(16400, 'A') + "\n-----END CERTIFICATE-----\n", kPEMCertificate,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto der = serverTLSPEM(c.text, c.type);
    EXPECT_EQ(static_cast<bool>(der), c.ok);
    if (der) {
      EXPECT_EQ(der->View(), std::string_view("\x30\x81\x00\x0a", 4));
    }
  }
  auto round = serverTLSPEM(encodePEM("CERTIFICATE", std::string(100, '\x07')).View(), kPEMCertificate);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->View(), std::string(100, '\x07'));
}

TEST(ServerListenerTest, NewChainParameters) {
  const ServerListener l = Generate();
  ASSERT_EQ(l.validate(), Error());
  auto ca = parseServerCA(l.CACertificatePEM.View());
  auto leaf = parseLeaf(l.CertificatePEM.View());
  ASSERT_TRUE(ca && leaf);

  EXPECT_EQ(ca->NotBefore(), time::Date(2024, 2, 27, 12, 0, 0));
  EXPECT_EQ(ca->NotAfter(), time::Date(2034, 3, 1, 12, 0, 0));  // 2034 has no 29 February
  EXPECT_EQ(leaf->NotBefore(), time::Date(2024, 2, 28, 12, 0, 0));
  EXPECT_EQ(leaf->NotAfter(), time::Date(2025, 3, 1, 12, 0, 0));
  EXPECT_EQ(leaf->NotAfter() - time::Date(2024, 2, 29, 12, 0, 0), std::chrono::hours(24 * 366));
  EXPECT_EQ(l.Material().NotAfter(), leaf->NotAfter());

  for (X509* c : {Native(*ca), Native(*leaf)}) {
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
    EXPECT_TRUE(BN_is_odd(serial));
    EXPECT_LE(BN_num_bits(serial), 127);
    EXPECT_GE(BN_num_bits(serial), 100);
    BN_free(serial);
  }
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(Native(*ca)), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Veltrano local server CA");
  X509_NAME_get_text_by_NID(X509_get_subject_name(Native(*leaf)), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Veltrano server");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(Native(*leaf))), 1);
  EXPECT_EQ(X509_get_pathlen(Native(*ca)), 0);
  EXPECT_EQ(X509_get_key_usage(Native(*ca)), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_key_usage(Native(*leaf)), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_check_host(Native(*leaf), "pharmacy.local", 0, 0, nullptr), 1);

  EXPECT_TRUE(l.PrivateKeyPEM.View().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(l.CAPrivateKeyPEM.View().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(l.String(), "bootstrap.ServerListener(redacted)");
  EXPECT_EQ(Sprintf("%v", l.Material()), "bootstrap.ServerTLSMaterial(redacted)");
}

TEST(ServerListenerTest, TLSConfigurationIsTLS13WithTheLeafFirst) {
  const ServerListener l = Generate("[::]:8443", "https://192.168.10.5:8443");
  auto config = l.TLSConfig(kNow);
  ASSERT_TRUE(config) << config.error().Text();
  auto* ctx = static_cast<SSL_CTX*>((*config)->NativeContext());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
  ASSERT_NE((*config)->CurrentCertificate(), nullptr);
  EXPECT_EQ((*config)->CurrentCertificate()->LeafDER(), parseLeaf(l.CertificatePEM.View())->DER());

  EXPECT_EQ(l.TLSConfig(time::Time()).error(), kErrProfile);
  // Stored material past its leaf's end still validates without a clock, but is not served.
  EXPECT_EQ(l.validate(), Error());
  EXPECT_TRUE(l.TLSConfig(time::Date(2025, 3, 1, 12, 0, 0)));  // the last valid instant
  EXPECT_EQ(l.TLSConfig(time::Date(2025, 3, 1, 12, 0, 0, 1)).error(), kErrProfile);
  EXPECT_EQ(l.TLSConfig(time::Date(2024, 2, 27)).error(), kErrProfile);
}

TEST(ServerListenerTest, ServedConfigurationIsTrustedThroughTheAuthorityAlone) {
  FixedSource random(2);
  auto l = GenerateServerListener("127.0.0.1:17483", "https://127.0.0.1:17483", time::Now(), &random);
  ASSERT_TRUE(l);
  auto config = l->TLSConfig(time::Now());
  ASSERT_TRUE(config);
  auto cfg = http::httptest::BasicConfig(
      http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("served"); }));
  cfg.TLS = *config;
  http::httptest::RunningServer server(cfg);

  auto get = [&](std::string rootCA) {
    http::CurlTransport client(http::TransportOptions{.RootCAPEM = std::move(rootCA)});
    http::ClientRequest req;
    req.URL = *net::ParseURL("https://" + server.addr() + "/");
    return client.RoundTrip(Context::Background(), req);
  };
  auto answer = get(std::string(l->CACertificatePEM.View()));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->Body, "served");
  EXPECT_FALSE(get(http::httptest::MakePKI().ca_pem));

  // The handshake presents the leaf followed by the authority.
  const int fd = http::httptest::Dial(server.addr());
  ASSERT_GE(fd, 0);
  auto chain = http::ReadPeerChain(Context::Background(), fd, "127.0.0.1", http::TlsVersion::kTLS13);
  ::close(fd);
  ASSERT_TRUE(chain) << chain.error().Text();
  EXPECT_EQ(*chain, (std::vector<std::string>{parseLeaf(l->CertificatePEM.View())->DER(),
                                              parseServerCA(l->CACertificatePEM.View())->DER()}));
}

TEST(ServerListenerTest, ServedChainTakesTheAuthorityOnlyAsACertificate) {
  const ServerListener l = Generate("127.0.0.1:17483", "https://127.0.0.1:17483");
  struct row {
    std::string name;
    std::string ca;
    std::size_t size;
  };
  const std::string ca(l.CACertificatePEM.View());
  const std::string key(l.CAPrivateKeyPEM.View());
  for (const auto& r : std::vector<row>{{"certificate", ca, 2}, {"key first", key + ca, 1}, {"empty", "", 1}}) {
    SCOPED_TRACE(r.name);
    auto served = WithServedCA(r.ca, l.CertificatePEM.View(), l.PrivateKeyPEM.View());
    ASSERT_TRUE(served);
    http::TlsOptions options;
    options.GetCertificate = [c = *served](std::string_view) { return c; };
    auto config = http::TlsConfig::New(std::move(options));
    ASSERT_TRUE(config);
    auto cfg = http::httptest::BasicConfig(http::MakeHandler([](http::ResponseWriter&, http::Request&) {}));
    cfg.TLS = *config;
    http::httptest::RunningServer server(cfg);
    const int fd = http::httptest::Dial(server.addr());
    ASSERT_GE(fd, 0);
    auto chain = http::ReadPeerChain(Context::Background(), fd, "127.0.0.1", http::TlsVersion::kTLS13);
    ::close(fd);
    ASSERT_TRUE(chain) << chain.error().Text();
    ASSERT_EQ(chain->size(), r.size);
    EXPECT_EQ(chain->front(), parseLeaf(l.CertificatePEM.View())->DER());
  }
}

TEST(ServerListenerTest, MaterialThatDoesNotBelongTogetherIsRefused) {
  const ServerListener l = Generate();
  const ServerListener other = Generate("0.0.0.0:443", "https://other.local", 1);

  ServerListener foreignKey = l;
  foreignKey.PrivateKeyPEM = other.PrivateKeyPEM;
  ServerListener otherHost = l;
  otherHost.Origin = "https://elsewhere.local:17483";
  ServerListener foreignCA = l;
  foreignCA.CACertificatePEM = other.CACertificatePEM;
  ServerListener foreignCAKey = l;
  foreignCAKey.CAPrivateKeyPEM = other.CAPrivateKeyPEM;
  ServerListener leafAsCA = l;
  leafAsCA.CACertificatePEM = l.CertificatePEM;
  ServerListener caAsLeaf = l;
  caAsLeaf.CertificatePEM = l.CACertificatePEM;
  caAsLeaf.PrivateKeyPEM = l.CAPrivateKeyPEM;
  ServerListener withoutCAKey = l;
  withoutCAKey.CAPrivateKeyPEM = SecretBytes();

  for (const ServerListener* bad : {&foreignKey, &otherHost, &foreignCA, &foreignCAKey, &leafAsCA, &caAsLeaf})
    EXPECT_EQ(bad->validate(), kErrProfile);
  EXPECT_EQ(withoutCAKey.validate(), Error());
}

// A self-signed authority with the given key usage, extended key usage (none when null) and validity,
// and its key.
std::pair<std::string, std::string> MakeCA(const char* keyUsage, time::Time notBefore, time::Time notAfter,
                                           const char* extendedKeyUsage = nullptr) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  ASN1_TIME_set(X509_getm_notBefore(x), notBefore.Unix());
  ASN1_TIME_set(X509_getm_notAfter(x), notAfter.Unix());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"}, {NID_key_usage, keyUsage}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (extendedKeyUsage != nullptr) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, extendedKeyUsage);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string cert = std::string(encodePEM("CERTIFICATE", std::string(reinterpret_cast<char*>(der), n)).View());
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  der = nullptr;
  n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  std::string keyPEM = std::string(encodePEM("PRIVATE KEY", std::string(reinterpret_cast<char*>(der), n)).View());
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, keyPEM};
}

Result<ServerTLSMaterial> IssueUnder(const std::pair<std::string, std::string>& ca, time::Time now) {
  auto authority = parseLeaf(ca.first);  // no authority check: the fixtures may fail it
  auto key = parseCAKey(ca.second, *authority);
  EXPECT_TRUE(authority && key);
  FixedSource random;
  return issueServerTLSLeaf("pharmacy.local", now, now, *authority, *key, ca.first, ca.second, random);
}

ServerListener ListenerOf(const ServerTLSMaterial& m) {
  return {"0.0.0.0:17483",  "https://pharmacy.local:17483", m.CertificatePEM, m.PrivateKeyPEM, m.CACertificatePEM,
          m.CAPrivateKeyPEM};
}

TEST(ServerListenerTest, AuthorityFixtures) {
  const time::Time start = time::Date(2024, 1, 1), end = time::Date(2024, 6, 1);
  const time::Time now = time::Date(2024, 3, 1, 8, 30, 15, 999);

  auto good = IssueUnder(MakeCA("critical,keyCertSign,cRLSign", start, end), now);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(ListenerOf(*good).validate(), Error());
  auto leaf = parseLeaf(good->CertificatePEM.View());
  EXPECT_EQ(leaf->NotBefore(), time::Date(2024, 2, 29, 8, 30, 15));
  EXPECT_EQ(leaf->NotAfter(), end);  // capped by the authority

  auto noCertSign = IssueUnder(MakeCA("critical,cRLSign", start, end), now);
  ASSERT_TRUE(noCertSign);
  EXPECT_EQ(parseServerCA(noCertSign->CACertificatePEM.View()).error(), kErrProfile);
  EXPECT_EQ(ListenerOf(*noCertSign).validate(), kErrProfile);

  // The clock before the authority's start, and an authority that has ended.
  EXPECT_EQ(IssueUnder(MakeCA("critical,keyCertSign", now.Add(std::chrono::hours(1)), end), now).error(),
            kErrClockBeforeCA);
  EXPECT_EQ(IssueUnder(MakeCA("critical,keyCertSign", start, now), now).error(), kErrClockBeforeCA);
  const auto ended = MakeCA("critical,keyCertSign", start, time::Date(2024, 2, 1));
  EXPECT_EQ(IssueUnder(ended, now).error(), kErrClockBeforeCA);
  auto early = IssueUnder(ended, time::Date(2024, 1, 10));
  ASSERT_TRUE(early);
  EXPECT_EQ(ListenerOf(*early).validate(), Error());
  EXPECT_EQ(ListenerOf(*early).TLSConfig(now).error(), kErrProfile);
}

TEST(ServerListenerTest, AuthorityCheckAsksForServerUseWhenTheUsesAreNamed) {
  const time::Time start = time::Date(2024, 1, 1), end = time::Date(2024, 6, 1);
  const time::Time now = time::Date(2024, 3, 1);
  const struct {
    const char* name;
    const char* extendedKeyUsage;
    bool ok;
  } cases[] = {
      {"no extended key usage", nullptr, true},
      {"server authentication", "serverAuth", true},
      {"server and client authentication", "serverAuth,clientAuth", true},
      {"client authentication only", "clientAuth", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto authority = parseServerCA(MakeCA("critical,keyCertSign", start, end, c.extendedKeyUsage).first);
    ASSERT_TRUE(authority) << authority.error().Text();
    EXPECT_EQ(verifyAuthorityAt(*authority, now), c.ok ? Error() : kErrProfile);
  }
}

// Serials drawn as all ones: only the cleared top bit keeps them positive in 127 bits.
class OnesForSerials : public FixedSource {
 public:
  Error Read(std::span<std::uint8_t> buf) override {
    if (buf.size() != 16) return FixedSource::Read(buf);
    std::fill(buf.begin(), buf.end(), 0xff);
    return Error();
  }
};

TEST(ServerListenerTest, SerialTopBitIsCleared) {
  OnesForSerials random;
  auto l = GenerateServerListener("0.0.0.0:17483", "https://pharmacy.local:17483", kNow, &random);
  ASSERT_TRUE(l) << l.error().Text();
  for (const SecretBytes* pem : {&l->CACertificatePEM, &l->CertificatePEM}) {
    auto cert = parseLeaf(pem->View());
    ASSERT_TRUE(cert);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(Native(*cert)), nullptr);
    char* hex = BN_bn2hex(serial);
    EXPECT_STREQ(hex, "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    OPENSSL_free(hex);
    BN_free(serial);
  }
}

TEST(ServerListenerTest, GenerationNeedsValidInput) {
  FixedSource random;
  EXPECT_EQ(GenerateServerListener("0.0.0.0:17483", "https://pharmacy.local/", kNow, &random).error(), kErrProfile);
  EXPECT_EQ(GenerateServerListener("0.0.0.0:17483", "https://pharmacy.local", time::Time(), &random).error(),
            kErrProfile);
  EXPECT_EQ(GenerateServerListener("0.0.0.0:17483", "https://pharmacy.local", kNow, nullptr).error(), kErrProfile);
}

TEST(LeafLifetimeTest, BuildSetting) {
  EXPECT_EQ(detail::buildLeafLifetime(""), std::nullopt);
  EXPECT_EQ(detail::buildLeafLifetime("0s"), std::nullopt);
  EXPECT_EQ(detail::buildLeafLifetime("-1h"), std::nullopt);
  EXPECT_EQ(detail::buildLeafLifetime("soon"), std::nullopt);
  EXPECT_EQ(detail::buildLeafLifetime("90m"), std::chrono::minutes(90));
  EXPECT_EQ(leafRenewalThreshold(), std::chrono::hours(24 * 30));
}

}  // namespace
}  // namespace veltrano::bootstrap
