#include "server/internal/platform/sourceid/sourceid.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/codec.h"
#include "base/panic.h"

namespace veltrano::sourceid {
namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Streams the framed fields into one HMAC-SHA256.
class Mac {
 public:
  explicit Mac(std::string_view key) {
    if (key.size() < kMinKeySize) Panicf("sourceid: key of %d bytes, at least %d needed", key.size(), kMinKeySize);
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (mac_) ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (!ctx_ ||
        EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
      Fault("init");
    }
  }

  void Field(std::string_view bytes) {
    unsigned char length[8];
    codec::PutBigEndian64(bytes.size(), length);
    Update(length, sizeof length);
    Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }

  Digest Final() {
    Digest out{};
    std::size_t written = 0;
    if (EVP_MAC_final(ctx_.get(), out.data(), &written, out.size()) != 1 || written != out.size()) Fault("final");
    return out;
  }

 private:
  void Update(const unsigned char* p, std::size_t n) {
    if (n != 0 && EVP_MAC_update(ctx_.get(), p, n) != 1) Fault("update");
  }
  // OpenSSL fails here only when it cannot allocate or lacks HMAC-SHA256 altogether.
  [[noreturn]] static void Fault(const char* step) { Panicf("sourceid: HMAC-SHA256 %s failed", step); }

  std::unique_ptr<EVP_MAC, MacFree> mac_;
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx_;
};

template <class Fields>
Digest SumOf(std::string_view key, std::string_view kind, const Fields& fields) {
  Mac mac(key);
  mac.Field(kind);
  for (const auto& f : fields) mac.Field(f);
  return mac.Final();
}

}  // namespace

Digest Sum(std::string_view key, std::string_view kind, std::span<const std::string_view> fields) {
  return SumOf(key, kind, fields);
}

Digest Sum(std::string_view key, std::string_view kind, std::span<const std::string> fields) {
  return SumOf(key, kind, fields);
}

Digest Sum(std::string_view key, std::string_view kind, std::initializer_list<std::string_view> fields) {
  return SumOf(key, kind, fields);
}

std::string Hex(const Digest& digest) {
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace veltrano::sourceid
