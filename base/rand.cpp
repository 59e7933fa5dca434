/*
 * Serves random bytes, and the hex and base32 strings made from them, from one replaceable source.
 * HexToken and Text draw through Bytes, which draws through Read, so a swapped source reaches them
 * all and a failure comes back as an error, not as a short result. The mutex guards the slot that
 * holds the default, not the reading, so a Source shared by threads must cope with concurrent Read
 * calls itself.
 */
#include "base/rand.h"

#include <climits>
#include <mutex>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/codec.h"

namespace veltrano::rand {
namespace {

class OpenSSLSource : public Source {
 public:
  Error Read(std::span<std::uint8_t> buf) override {
    // RAND_bytes takes an int length: feed large buffers in pieces.
    while (!buf.empty()) {
      const std::size_t n = buf.size() < static_cast<std::size_t>(INT_MAX) ? buf.size() : INT_MAX;
      if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
        const unsigned long code = ERR_get_error();
        char reason[256] = "unknown error";
        if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
        // Empties this thread's OpenSSL error queue so that leftovers are not taken for a later
        // call's failure.
        ERR_clear_error();
        return errors::Errorf("rand: the system random source failed: %s", std::string(reason));
      }
      buf = buf.subspan(n);
    }
    return Error();
  }
};

std::mutex& DefaultMutex() {
  static std::mutex mu;
  return mu;
}

// Callers hold DefaultMutex. The slot is filled on first use, so it does not depend on the order
// of static initialisation.
std::shared_ptr<Source>& DefaultSlot() {
  static std::shared_ptr<Source> slot = SystemSource();
  return slot;
}

std::shared_ptr<Source> Swap(std::shared_ptr<Source> next) {
  std::lock_guard lock(DefaultMutex());
  std::shared_ptr<Source> previous = std::move(DefaultSlot());
  DefaultSlot() = std::move(next);
  return previous;
}

}  // namespace

std::shared_ptr<Source> SystemSource() {
  static const std::shared_ptr<Source> system = std::make_shared<OpenSSLSource>();
  return system;
}

std::shared_ptr<Source> Default() {
  std::lock_guard lock(DefaultMutex());
  // Returns a copy of the pointer, so the source outlives a swap made while the caller is still
  // reading from it.
  return DefaultSlot();
}

DefaultRestorer::~DefaultRestorer() { Swap(std::move(previous_)); }

DefaultRestorer SetDefaultForTesting(std::shared_ptr<Source> source) {
  return DefaultRestorer(Swap(source ? std::move(source) : SystemSource()));
}

Error Read(std::span<std::uint8_t> buf) { return Default()->Read(buf); }

Result<std::string> Bytes(std::size_t n) {
  std::string out(n, '\0');
  if (Error err = Read(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()))) return Fail(err);
  return out;
}

Result<std::string> HexToken(std::size_t nbytes) {
  auto raw = Bytes(nbytes);
  if (!raw) return raw;
  return codec::HexEncode(*raw);
}

Result<std::string> Text() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // One byte per symbol, of which five bits are used: 26 * 5 = 130.
  auto raw = Bytes(26);
  if (!raw) return raw;
  // 32 divides 256, so taking each byte modulo 32 keeps the symbols uniform.
  for (char& c : *raw) c = kAlphabet[static_cast<unsigned char>(c) % 32];
  return raw;
}

}  // namespace veltrano::rand
