#include "devices/smartcard/simulator.h"

#include <algorithm>
#include <array>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace veltrano::devices::smartcard {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

Error OpenSSLFailure(const char* step) {
  return errors::Errorf("smartcard: simulated certificate: %w", errors::Errorf("%s failed", step));
}

// 89 01 and the encoding byte the card's probe reads.
Bytes pwddFile(PINEncoding encoding) {
  return {0x89, 0x01, static_cast<std::uint8_t>(encoding == PINEncoding::kASCII ? 0x02 : 0x00)};
}

// A certificate file as cards carry it: the DER bytes and 37 bytes of padding.
Bytes padFile(const Bytes& der) {
  Bytes out = der;
  out.insert(out.end(), 37, 0xFF);
  return out;
}

Result<Bytes> simulatedPINBlock(PINEncoding encoding, const PIN& pin) {
  if (encoding == PINEncoding::kASCII) return Bytes(pin.digits().begin(), pin.digits().end());
  auto block = pinBlock(encoding, pin.digits());
  if (!block) return Fail(block.error());
  return Bytes(block->bytes.begin(), block->bytes.end());
}

bool AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

}  // namespace

Result<Bytes> simulatedCertificate(rand::Source& rng) {
  Owned<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Owned<BIGNUM, BN_clear_free> priv(BN_secure_new());
  if (!group || !priv) return Fail(OpenSSLFailure("key set-up"));
  // A scalar in [1, n-1] by rejection, so the key comes from the given source alone.
  bool drawn = false;
  for (int attempt = 0; attempt < 64 && !drawn; ++attempt) {
    std::array<std::uint8_t, 32> buf{};
    if (Error err = rng.Read(buf); err) {
      return Fail(errors::Errorf("smartcard: simulated certificate: %w", err));
    }
    const bool ok = BN_bin2bn(buf.data(), static_cast<int>(buf.size()), priv.get()) != nullptr;
    OPENSSL_cleanse(buf.data(), buf.size());
    drawn = ok && !BN_is_zero(priv.get()) && BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) < 0;
  }
  if (!drawn) return Fail(OpenSSLFailure("drawing the key"));
  Owned<EC_POINT, EC_POINT_free> pub(EC_POINT_new(group.get()));
  std::array<std::uint8_t, 65> pub_bytes{};
  if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pub_bytes.data(), pub_bytes.size(),
                         nullptr) != pub_bytes.size()) {
    return Fail(OpenSSLFailure("deriving the public key"));
  }
  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_bytes.data(), pub_bytes.size()) != 1) {
    return Fail(OpenSSLFailure("key parameters"));
  }
  Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw_key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(OpenSSLFailure("building the key"));
  }
  Owned<EVP_PKEY, EVP_PKEY_free> key(raw_key);

  Owned<X509, X509_free> x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x5347494E) != 1) {
    return Fail(OpenSSLFailure("certificate set-up"));
  }
  X509_NAME* name = X509_get_subject_name(x.get());
  const auto add = [name](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
  };
  if (!add("C", "DE") || !add("O", "Veltrano Simulator") || !add("CN", "SIMULIERT - kein echter Heilberufsausweis") ||
      X509_set_issuer_name(x.get(), name) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "20200101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "20990101000000Z") != 1 ||
      X509_set_pubkey(x.get(), key.get()) != 1 || !AddExtension(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      X509_sign(x.get(), key.get(), EVP_sha256()) == 0) {
    return Fail(OpenSSLFailure("certificate creation"));
  }
  const int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) return Fail(OpenSSLFailure("certificate encoding"));
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  if (i2d_X509(x.get(), &p) != len) return Fail(OpenSSLFailure("certificate encoding"));
  return der;
}

Result<std::shared_ptr<Simulator>> NewSimulator(SimulatorOptions options) {
  auto pin = NewPIN(options.PIN.empty() ? kSimulatorDefaultPIN : std::string_view(options.PIN));
  if (!pin) return Fail(pin.error());
  Bytes cert = options.Certificate;
  if (cert.empty()) {
    const auto rng = options.Rand ? options.Rand : rand::SystemSource();
    auto made = simulatedCertificate(*rng);
    if (!made) return Fail(made.error());
    cert = std::move(*made);
  }
  auto expected = simulatedPINBlock(options.PINEncoding, *pin);
  if (!expected) return Fail(expected.error());

  std::shared_ptr<Simulator> s(new Simulator());
  s->name_ = options.Name.empty() ? std::string(kSimulatorName) : options.Name;
  s->files_[kFilePWDD] = pwddFile(options.PINEncoding);
  s->files_[options.NoECCCertificate ? kFileCertRSA : kFileCertECC] = padFile(cert);
  s->expected_pin_ = std::move(*expected);
  s->present_ = !options.NoCard;
  s->blocked_ = options.Blocked;
  s->tries_ = options.Blocked ? 0 : (options.TriesLeft >= 1 && options.TriesLeft <= 3 ? options.TriesLeft : 3);
  // The PIN text itself is not kept; the expected block is.
  Wipe(options.PIN.data(), options.PIN.size());
  options.PIN.clear();
  s->options_ = std::move(options);
  return s;
}

Simulator::~Simulator() { Wipe(expected_pin_.data(), expected_pin_.size()); }

Error Simulator::Connect(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (options_.NoReader) return kErrNoReader;
  if (!present_) return kErrNoCard;
  connected_ = true;
  return {};
}

void Simulator::Close() {
  std::lock_guard lock(mu_);
  connected_ = false;
  qes_selected_ = false;
  verified_ = false;
}

int Simulator::TriesLeft() const {
  std::lock_guard lock(mu_);
  return tries_;
}

bool Simulator::Blocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

Result<Bytes> Simulator::Exchange(const Context& ctx, std::span<const std::uint8_t> apdu) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::lock_guard lock(mu_);
  if (!connected_) return Fail(kErrNotConnected);
  ++exchanges_;
  if (options_.RemoveCardAfter > 0 && exchanges_ > options_.RemoveCardAfter) {
    present_ = false;
    return Fail(kErrCardRemoved);
  }
  if (options_.MalformedAfter > 0 && exchanges_ > options_.MalformedAfter) return Bytes{0x90};
  auto command = ParseCommand(apdu);
  if (!command) return NewResponse({}, 0x6700).Bytes();
  return Dispatch(*command).Bytes();
}

Response Simulator::Dispatch(const Command& c) {
  switch (c.INS) {
    case 0xA4: return Select(c);
    case 0xB0: return ReadBinary(c);
    case 0x20: return Verify(c);
    case 0x22: return ManageSecurityEnvironment(c);
    case 0x2A: return ComputeSignature(c);
    default: return NewResponse({}, 0x6D00);
  }
}

Response Simulator::Select(const Command& c) {
  if (c.P1 == 0x04) {
    if (!options_.WrongCard && std::ranges::equal(c.Data, AIDQes)) {
      qes_selected_ = true;
      selected_file_ = 0;
      return NewResponse({}, 0x9000);
    }
    return NewResponse({}, 0x6A82);
  }
  if (c.Data.size() != 2) return NewResponse({}, 0x6B00);
  const auto fid = static_cast<std::uint16_t>(c.Data[0] << 8 | c.Data[1]);
  if (fid == 0x3F00) {
    selected_file_ = 0;
    return NewResponse({}, 0x9000);
  }
  if (files_.contains(fid)) {
    selected_file_ = fid;
    return NewResponse({}, 0x9000);
  }
  return NewResponse({}, 0x6A82);
}

Response Simulator::ReadBinary(const Command& c) {
  const auto it = files_.find(selected_file_);
  if (selected_file_ == 0 || it == files_.end()) return NewResponse({}, 0x6986);
  const Bytes& file = it->second;
  const std::size_t offset = static_cast<std::size_t>(c.P1) << 8 | c.P2;
  if (offset >= file.size()) return NewResponse({}, 0x6B00);
  const std::size_t want = c.Le > 0 ? static_cast<std::size_t>(c.Le) : 255;
  const std::size_t end = std::min(file.size(), offset + want);
  const bool short_read = offset + want > file.size();
  Bytes data(file.begin() + static_cast<std::ptrdiff_t>(offset), file.begin() + static_cast<std::ptrdiff_t>(end));
  return NewResponse(std::move(data), short_read && options_.EndOfFileWarning ? 0x6282 : 0x9000);
}

Response Simulator::Verify(const Command& c) {
  if (!qes_selected_) return NewResponse({}, 0x6985);
  if (blocked_) return NewResponse({}, 0x6983);
  if (!c.HasData()) return NewResponse({}, static_cast<std::uint16_t>(0x63C0 | tries_));
  if (c.Data.size() == expected_pin_.size() && CRYPTO_memcmp(c.Data.data(), expected_pin_.data(), c.Data.size()) == 0) {
    tries_ = kMaxPINTries;
    verified_ = true;
    return NewResponse({}, 0x9000);
  }
  verified_ = false;
  if (tries_ <= 1) {
    tries_ = 0;
    blocked_ = true;
    return NewResponse({}, 0x6983);
  }
  --tries_;
  return NewResponse({}, static_cast<std::uint16_t>(0x63C0 | tries_));
}

Response Simulator::ManageSecurityEnvironment(const Command& c) {
  if (!qes_selected_) return NewResponse({}, 0x6985);
  if (c.Data.size() == 3 && c.Data[0] == 0x84) {
    if (c.Data[2] == 0x84 || c.Data[2] == 0x86) {
      key_ref_ = c.Data[2];
      return NewResponse({}, 0x9000);
    }
    return NewResponse({}, 0x6A88);
  }
  return NewResponse({}, 0x6B00);
}

Response Simulator::ComputeSignature(const Command& c) {
  if (key_ref_ == 0) return NewResponse({}, 0x6985);
  if (!verified_) return NewResponse({}, 0x6982);
  if (!c.HasData()) return NewResponse({}, 0x6B00);
  Bytes out(kSimulatedSignaturePrefix.begin(), kSimulatedSignaturePrefix.end());
  Bytes input = out;
  input.insert(input.end(), c.Data.begin(), c.Data.end());
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    return NewResponse({}, 0x6F00);
  }
  out.insert(out.end(), digest.begin(), digest.end());
  return NewResponse(std::move(out), 0x9000);
}

}  // namespace veltrano::devices::smartcard
