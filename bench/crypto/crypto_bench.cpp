// Seal and Open of the keyring beside raw AES-256-GCM under one key: the reference draws a 12-byte
// nonce, builds a cipher context, feeds the same additional data and plaintext and takes the tag
// (opening: the same the other way round), into buffers it allocates per call like the keyring does.
// Both run in the same process, in alternating rounds; the best time per operation of each counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bench/ns_per_op.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/tenant/tenant.h"

namespace vt = veltrano;
namespace crypto = veltrano::crypto;

namespace {

// Ends the process at the first failure, even from inside a timed lambda, so a call that failed
// early can't enter the results as a fast one.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench crypto: %s\n", what.c_str());
  std::exit(1);
}

// Carries no length and promises no terminating zero, so callers pass the size separately. The
// pointer is good only while the viewed string lives.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// nonce, ciphertext, tag
std::string RawSeal(const std::string& key, const std::string& aad, std::string_view plain) {
  // 12 bytes of nonce, ciphertext as long as the plaintext, 16 bytes of tag: 200 bytes of
  // plaintext give 228.
  std::string out(12 + plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Drawn anew for each call, since GCM breaks down when a nonce repeats under one key. The cost
  // of the draw belongs to the measurement.
  if (RAND_bytes(o, 12) != 1) Die("RAND_bytes");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The order is fixed by GCM in EVP: key and nonce, then the additional data (a null output
  // pointer marks it as such), then the plaintext, and the tag only after the final step has
  // computed it.
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, U(key), o) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c, o + 12, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c, nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size()) != 1) {
    Die("raw seal");
  }
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Reads the layout RawSeal writes. The input must hold at least 28 bytes, because the subtraction
// is unsigned and would wrap for less.
std::string RawOpen(const std::string& key, const std::string& aad, std::string_view sealed) {
  const std::size_t n = sealed.size() - 28;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  unsigned char tag[16];
  // The tag is copied out because EVP_CIPHER_CTX_ctrl takes a non-const pointer, while the view is
  // read-only.
  std::copy(sealed.end() - 16, sealed.end(), tag);
  // The tag has to be set before the final step, which is where it is compared. Until that step
  // succeeds the bytes in plain are unauthenticated.
  if (EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, U(key), U(sealed)) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, U(sealed) + 12, static_cast<int>(n)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 || EVP_DecryptFinal_ex(c, nullptr, &len) != 1) {
    Die("raw open");
  }
  EVP_CIPHER_CTX_free(c);
  return plain;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int rounds = tiny ? 1 : 5;
  const double seconds = tiny ? 0 : 0.2;
  const long least = tiny ? 64 : 1000;

  const std::string secret(32, 'k');
  const crypto::Keyring ring = crypto::NewKeyring(crypto::NewMasterKey(secret).value()).value();
  const vt::tenant::ID tenant = vt::tenant::MustParse("apotheke-am-markt");
  const crypto::Purpose purpose = crypto::Purpose::kDocument;
  const std::string context = "orders";
  // Derived once, before any timing, so the raw side never pays for key derivation. It uses the
  // tenant and purpose that the keyring calls get below.
  const auto derived = ring.Primary().DeriveKey(tenant, purpose).value();
  const std::string key(derived.View());
  // The reference binds additional data of the same length as the envelope's.
  const std::string aad(2 + 20 + 2 + tenant.String().size() + 2 + 11 + 2 + context.size(), 'a');

  std::printf("field encryption (keyring, \"VTE2:\" envelope) beside raw AES-256-GCM (OpenSSL %s)\n",
              OpenSSL_version(OPENSSL_VERSION));
  std::printf("method: ns per operation, best of %d alternating rounds of %s; ratio = keyring/raw\n", rounds,
              tiny ? "64 calls" : "0.2 s");
  std::printf("%-8s %-6s %12s %12s %7s  %s\n", "op", "size", "keyring ns", "raw ns", "ratio", "goal");
  for (const std::size_t size : {std::size_t{200}, std::size_t{2048}, std::size_t{20480}}) {
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>('a' + i % 26);
    // Sealed once per size and opened again and again in the timed rounds, so opening never
    // includes the cost of sealing.
    const std::string envelope = ring.SealIn(tenant, purpose, context, plain).value();
    const std::string raw = RawSeal(key, aad, plain);
    // Both paths must give the plaintext back before anything is timed. Inside the rounds only
    // success or length is checked, which keeps the comparison of contents out of the numbers.
    if (ring.OpenIn(tenant, purpose, context, envelope).value() != plain || RawOpen(key, aad, raw) != plain) {
      Die("round trip");
    }
    // Larger than any real measurement, so the first round always replaces it.
    double sealRing = 1e300, sealRaw = 1e300, openRing = 1e300, openRaw = 1e300;
    // Raw and keyring take turns within each round, so a slow spell of the machine tends to hit
    // both sides and not just one. The minimum then drops the disturbed rounds.
    for (int r = 0; r < rounds; ++r) {
      sealRaw = std::min(sealRaw, vt::bench::NsPerOp(seconds, least, [&] {
                           if (RawSeal(key, aad, plain).size() != size + 28) Die("raw seal");
                         }));
      sealRing = std::min(sealRing, vt::bench::NsPerOp(seconds, least, [&] {
                            if (!ring.SealIn(tenant, purpose, context, plain)) Die("seal");
                          }));
      openRaw = std::min(openRaw, vt::bench::NsPerOp(seconds, least, [&] {
                           if (RawOpen(key, aad, raw).size() != size) Die("raw open");
                         }));
      openRing = std::min(openRing, vt::bench::NsPerOp(seconds, least, [&] {
                            if (!ring.OpenIn(tenant, purpose, context, envelope)) Die("open");
                          }));
    }
    // Integer division is exact for the sizes used: 2048 becomes "2 KB" and 20480 "20 KB", while
    // 200 stays "200 B".
    const std::string label = size >= 1024 ? std::to_string(size / 1024) + " KB" : std::to_string(size) + " B";
    // The goal is only printed beside the ratio. Missing it does not change the exit status.
    std::printf("%-8s %-6s %12.0f %12.0f %7.2f  %s\n", "Seal", label.c_str(), sealRing, sealRaw, sealRing / sealRaw,
                "<= 2.00");
    std::printf("%-8s %-6s %12.0f %12.0f %7.2f  %s\n", "Open", label.c_str(), openRing, openRaw, openRing / openRaw,
                "<= 2.00");
  }
  return 0;
}
