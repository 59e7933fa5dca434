// A random source for the package's tests: predictable bytes, and a failure on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "base/rand.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::serveradmin::fakes {

inline const Error kErrEntropy = errors::New("entropy: read failed");

// A fixed pseudo-random sequence per seed (splitmix64), so that no two reads repeat each other; fails
// every read while fail is set.
class SequenceSource : public rand::Source {
 public:
  explicit SequenceSource(std::uint64_t seed = 0) : state_(seed) {}
  Error Read(std::span<std::uint8_t> buf) override {
    if (fail) return kErrEntropy;
    std::lock_guard lock(mu_);
    for (auto& b : buf) {
      if (left_ == 0) {
        state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word_ = z ^ (z >> 31);
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
    return {};
  }
  std::atomic<bool> fail{false};

 private:
  std::mutex mu_;
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

inline std::string CodeOf(const Error& err) {
  auto ae = apperr::From(err);
  return ae ? ae->Code() : "";
}

}  // namespace veltrano::serveradmin::fakes
