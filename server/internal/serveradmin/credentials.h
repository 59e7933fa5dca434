// The administrator credential: the one password of the user "admin", kept as an Argon2id text in the
// platform record "server-administrator", with the policy every new password must meet. A missing record
// means the installation has not been completed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/rand.h"
#include "server/internal/store/store.h"

namespace veltrano::serveradmin {

inline constexpr std::string_view kAdministratorUser = "admin";
inline constexpr std::string_view kCredentialID = "server-administrator";

// True exactly when no credential is stored. The store's lost-ownership sentinel comes back unchanged,
// other store failures and an undecodable record as "internal.unavailable".
Result<bool> ReadRequired(const Context& ctx, store::Store* st);

// Built by its caller for each operation over the store it acts in (inside setup completion, the
// transaction's store); caches nothing. Usable only with a store and a random source: otherwise every
// operation answers "internal.unavailable" where it would first read the record.
class Credentials {
 public:
  Credentials(store::Store* st, std::shared_ptr<rand::Source> entropy) : st_(st), entropy_(std::move(entropy)) {}
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  Result<bool> Required(const Context& ctx) const;
  // Stores the first credential; "setup.already_completed" when one exists or another creation won.
  [[nodiscard]] Error Initialize(const Context& ctx, std::string_view password);
  // No error when the pair is right; "auth.invalid_credentials" for every wrong or unacceptable input.
  [[nodiscard]] Error Verify(const Context& ctx, std::string_view username, std::string_view password) const;
  // Checks next against the policy first, then current; the same password again is stored under a new salt.
  [[nodiscard]] Error Change(const Context& ctx, std::string_view current, std::string_view next);

 private:
  bool usable() const { return st_ != nullptr && entropy_ != nullptr; }
  // 16 fresh salt bytes under entropyMu_.
  Result<std::string> readSalt(const Context& ctx);

  store::Store* st_;
  std::shared_ptr<rand::Source> entropy_;
  std::mutex entropyMu_;
};

}  // namespace veltrano::serveradmin
