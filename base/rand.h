// Cryptographically secure random bytes behind a small interface, so tests can supply their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/errors.h"

namespace veltrano::rand {

class Source {
 public:
  virtual ~Source() = default;
  // Fills buf completely or fails; never a partial fill reported as success.
  [[nodiscard]] virtual Error Read(std::span<std::uint8_t> buf) = 0;
};

// OpenSSL's RAND_bytes (the operating system's generator, reseeded by OpenSSL).
std::shared_ptr<Source> SystemSource();

// The process-wide source every helper below uses; SystemSource() unless a test swapped it.
std::shared_ptr<Source> Default();

// Puts back the previous default when destroyed.
class [[nodiscard]] DefaultRestorer {
 public:
  explicit DefaultRestorer(std::shared_ptr<Source> previous) : previous_(std::move(previous)) {}
  DefaultRestorer(const DefaultRestorer&) = delete;
  DefaultRestorer& operator=(const DefaultRestorer&) = delete;
  ~DefaultRestorer();

 private:
  std::shared_ptr<Source> previous_;
};

// Replaces the default source (nullptr: the system source) until the returned restorer goes out of
// scope. For tests only.
DefaultRestorer SetDefaultForTesting(std::shared_ptr<Source> source);

// From the default source.
[[nodiscard]] Error Read(std::span<std::uint8_t> buf);
// n random bytes (as a byte string).
Result<std::string> Bytes(std::size_t n);
// Lower-case hex of nbytes random bytes (2 * nbytes characters).
Result<std::string> HexToken(std::size_t nbytes);
// 26 symbols of the base32 alphabet A-Z 2-7 (130 bits), for names and tokens.
Result<std::string> Text();

}  // namespace veltrano::rand
