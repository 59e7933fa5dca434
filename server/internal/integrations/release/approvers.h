// Who approves a release: the signed-in pharmacist, re-authenticated with the password by a credential
// registry (the Authenticator) or named by the held sign-in without one (the Identifier). Both apply
// one set of rules to the account they find.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/networkdevice.h"
#include "server/internal/httpapi/releaseproof.h"
#include "server/internal/integrations/release/release.h"
#include "server/internal/integrations/release/signer.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::release {

// Wrapped by a registry around every failure to reach its credential service.
inline const Error kErrRegistrySilent = errors::New("release: the credential registry did not answer");

struct Request {
  tenant::ID Tenant;
  std::string UserID;
  std::string Password;
};

struct Identity {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string Role;
  std::string PharmacyID;
  bool Active = false;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<Identity> Reauthenticate(const Context& ctx, const Request& request) = 0;
};

class Authenticator final : public httpapi::NetworkDeviceApprover {
 public:
  Result<httpapi::ReleaseApprover> Confirm(const Context& ctx, const auth::Session& session,
                                           std::string_view password) override;
  // Confirm, giving only the approver's name.
  Result<std::string> Reauthenticate(const Context& ctx, const auth::Session& session,
                                     std::string_view password) override;

 private:
  friend Result<std::shared_ptr<Authenticator>> NewAuthenticator(std::shared_ptr<Registry> registry);
  explicit Authenticator(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<Registry> registry_;
};

Result<std::shared_ptr<Authenticator>> NewAuthenticator(std::shared_ptr<Registry> registry);

class Identifier final : public httpapi::ReleaseIdentifier {
 public:
  Result<httpapi::ReleaseApprover> Identify(const Context& ctx, const auth::Session& session,
                                            std::string_view session_key) override;

 private:
  friend Result<std::shared_ptr<Identifier>> NewIdentifier(std::shared_ptr<httpapi::AccountSessionService> holder);
  explicit Identifier(std::shared_ptr<httpapi::AccountSessionService> holder) : holder_(std::move(holder)) {}
  std::shared_ptr<httpapi::AccountSessionService> holder_;
};

Result<std::shared_ptr<Identifier>> NewIdentifier(std::shared_ptr<httpapi::AccountSessionService> holder);

// The approver accounts of a configured accounts file; only a digest of each password is kept.
class SimulatedRegistry final : public Registry {
 public:
  Result<Identity> Reauthenticate(const Context& ctx, const Request& request) override;
  std::size_t Len() const { return records_.size(); }

 private:
  struct simulatedRecord {
    SimulatedAccount account;  // the password emptied
    std::string digest;
  };
  friend Result<std::shared_ptr<SimulatedRegistry>> NewSimulatedRegistry(std::string_view release_key,
                                                                         const std::vector<SimulatedAccount>& accounts);
  SimulatedRegistry() = default;
  std::shared_ptr<const Signer> signer_;
  std::map<std::string, simulatedRecord, std::less<>> records_;
};

Result<std::shared_ptr<SimulatedRegistry>> NewSimulatedRegistry(std::string_view release_key,
                                                                const std::vector<SimulatedAccount>& accounts);

// The role value of a role word, trimmed and compared in lower case; nothing for an unknown word.
std::optional<batchproduction::AccountRole> releaseRole(std::string_view word);

}  // namespace veltrano::release
