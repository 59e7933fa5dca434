/*
 * Confirms an approver's password through the account re-authenticator and translates its failures
 * for the release, which must tell a refused password from a registry that gave no answer.
 */
#include "server/app/accounts/account_registry.h"

#include <array>
#include <string_view>

#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

Result<release::Identity> accountRegistry::Reauthenticate(const Context& ctx, const release::Request& request) {
  if (!accounts_) return Fail(registryOutcome(apperr::New("internal.unavailable")));
  auto who =
      accounts_(ctx, accountservice::Reauthentication{request.Tenant.String(), request.UserID, request.Password});
  if (!who) return Fail(registryOutcome(who.error()));
  return release::Identity{who->UserID, who->Username, who->DisplayName, who->Role, who->PharmacyID, who->Active};
}

Error registryOutcome(const Error& err) {
  if (!err) return err;
  static constexpr std::array<std::string_view, 3> kSilent = {"internal.error", "setup.incomplete",
                                                              "internal.unavailable"};
  // The silent error names just the code, so a wrapped cause such as "dial tcp: refused" does not
  // reach its text. An uncoded error has no code to show and contributes its own text.
  if (auto coded = apperr::From(err)) {
    for (std::string_view code : kSilent) {
      if (coded->Code() == code) return errors::Errorf("%w: %s", release::kErrRegistrySilent, coded->Code());
    }
    return err;
  }
  return errors::Errorf("%w: %v", release::kErrRegistrySilent, err);
}

}  // namespace veltrano::app
