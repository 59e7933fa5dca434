// The release's credential registry over the account service: an approving pharmacist's password is
// confirmed by the account re-authenticator, and an account service that did not answer reaches the
// release as a registry that did not answer.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/integrations/release/approvers.h"

namespace veltrano::app {

// The account re-authenticator: the server's sign-in service or a paired device's accounts.
using accountReauthenticator = std::function<Result<accountservice::Identity>(
    const Context& ctx, const accountservice::Reauthentication& request)>;

class accountRegistry final : public release::Registry {
 public:
  explicit accountRegistry(accountReauthenticator accounts) : accounts_(std::move(accounts)) {}
  Result<release::Identity> Reauthenticate(const Context& ctx, const release::Request& request) override;

 private:
  accountReauthenticator accounts_;
};

// The re-authenticator of anything with Reauthenticate(ctx, request), held shared.
template <class Accounts>
accountReauthenticator reauthenticatorOf(std::shared_ptr<Accounts> accounts) {
  if (!accounts) return nullptr;
  return [accounts = std::move(accounts)](const Context& ctx, const accountservice::Reauthentication& request) {
    return accounts->Reauthenticate(ctx, request);
  };
}

// "internal.error", "setup.incomplete" and "internal.unavailable" become the release's silent registry
// with the code; other coded errors stay; an uncoded one becomes the silent registry with its text.
Error registryOutcome(const Error& err);

}  // namespace veltrano::app
