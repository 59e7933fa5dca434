// The key-vault writes of the bootstrap files. Every creation, replacement and removal of a sealed file
// goes through here, so the tests can stop the program between any two of them and check that the
// next start completes what the stop left.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors.h"

namespace veltrano::bootstrap {

// The key vault's own calls; a test derives from it to fail some of them.
class VaultWrites {
 public:
  virtual ~VaultWrites() = default;
  [[nodiscard]] virtual Error Create(std::string_view path, std::string_view content, std::int64_t limit);
  [[nodiscard]] virtual Error Replace(std::string_view path, std::string_view old, std::string_view next,
                                      std::int64_t limit);
  [[nodiscard]] virtual Error Remove(std::string_view path);
};

// The writes in use: the key vault's unless a test has put others in place.
VaultWrites& vaultWrites();

// Puts writes in place for its lifetime (tests only; not for use while other threads write).
class ScopedVaultWrites {
 public:
  explicit ScopedVaultWrites(VaultWrites* writes);
  ~ScopedVaultWrites();
  ScopedVaultWrites(const ScopedVaultWrites&) = delete;
  ScopedVaultWrites& operator=(const ScopedVaultWrites&) = delete;

 private:
  VaultWrites* previous_;
};

}  // namespace veltrano::bootstrap
