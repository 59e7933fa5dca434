/*
 * Passes each write of a sealed file to the key vault, unless a scope has installed a substitute
 * through one process-wide atomic pointer.
 */
#include "server/internal/bootstrap/vaultwrites.h"

#include <atomic>

#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

// Created on first use, so it is ready even for callers running during static initialisation.
VaultWrites& keyVault() {
  static VaultWrites writes;
  return writes;
}

std::atomic<VaultWrites*> installed{nullptr};

}  // namespace

Error VaultWrites::Create(std::string_view path, std::string_view content, std::int64_t limit) {
  return keyvault::CreateCiphertext(path, content, limit);
}

Error VaultWrites::Replace(std::string_view path, std::string_view old, std::string_view next, std::int64_t limit) {
  return keyvault::ReplaceCiphertext(path, old, next, limit);
}

Error VaultWrites::Remove(std::string_view path) { return keyvault::RemoveCiphertext(path); }

VaultWrites& vaultWrites() {
  VaultWrites* w = installed.load(std::memory_order_acquire);
  return w ? *w : keyVault();
}

// Remembers what it replaced, so nested scopes must end in reverse order for the right writes to
// return.
ScopedVaultWrites::ScopedVaultWrites(VaultWrites* writes)
    : previous_(installed.exchange(writes, std::memory_order_acq_rel)) {}

ScopedVaultWrites::~ScopedVaultWrites() { installed.store(previous_, std::memory_order_release); }

}  // namespace veltrano::bootstrap
