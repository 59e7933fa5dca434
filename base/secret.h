// Wiping secret bytes (keys, unsealed records, typed recovery keys) on every way out of the code
// that holds them.
#pragma once

#include <cstddef>
#include <string>

#include <string.h>

namespace veltrano::secret {

// Overwrites n bytes at p with zeros in a way the compiler keeps.
inline void Wipe(void* p, std::size_t n) {
  if (n != 0) explicit_bzero(p, n);
}
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

// Wipes a string when it goes out of scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { Wipe(s_); }

 private:
  std::string& s_;
};

}  // namespace veltrano::secret
