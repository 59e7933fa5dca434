/*
 * Decides which account may stand as the approver of a release, and builds the approver record
 * that is filed. Authenticator gets an identity by handing the password to a Registry, while
 * Identifier takes it from the sign-in held under a session key and checks that sign-in again.
 * Both first settle the pharmacy with releaseScope and end in approverOf, so a rule added there
 * holds for both. SimulatedRegistry is a Registry over a fixed list of accounts, which it compares
 * by keyed digest.
 */
#include "server/internal/integrations/release/approvers.h"

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/signin/signin.h"

namespace veltrano::release {
namespace {

// The pharmacy a release may be given in: the session's, when it has the pharmacy scope.
Result<tenant::ID> releaseScope(const auth::Session& session) {
  // A session with the pharmacy scope but an empty or platform tenant is refused just like a
  // platform session, so the scope value alone is not enough.
  if (session.Scope != authz::Scope::Tenant || session.Tenant.String().empty() ||
      session.Tenant == tenant::PlatformScope) {
    return Fail(apperr::New("authz.platform_admin_has_no_tenant_data"));
  }
  if (Error err = session.Tenant.Validate()) return Fail(apperr::New("tenant.unknown").Wrap(err));
  return session.Tenant;
}

// An error that already carries an application code, such as a refused password, passes through
// unchanged. Anything else, such as a timeout, becomes an internal error around its cause.
Error registryFault(const Error& err) {
  if (apperr::From(err)) return err;
  return apperr::Internal(err);
}

// The order of the checks decides which code the caller sees: first that the identity belongs to
// the session, then active, role, pharmacy and names. A suspended account of another pharmacy is
// therefore reported as suspended.
Result<httpapi::ReleaseApprover> approverOf(const tenant::ID& pharmacy, const Identity& id,
                                            const auth::Session& session) {
  // Compared exactly, without trimming. The test for an empty id also stops the blank Identity
  // that Identify passes on when no sign-in is held, even if the session's subject were empty too.
  if (id.UserID.empty() || id.UserID != session.Subject) {
    return Fail(apperr::Unauthenticated("auth.reauthentication_required"));
  }
  if (!id.Active) return Fail(apperr::Forbidden("account.suspended"));
  auto role = releaseRole(id.Role);
  if (!role) return Fail(apperr::Forbidden("authz.forbidden"));
  // Trimmed and parsed before the comparison, so " apotheke " matches apotheke, while text that is
  // no valid tenant id is refused like a foreign pharmacy.
  auto home = tenant::Parse(text::TrimSpace(id.PharmacyID));
  if (!home.has_value() || *home != pharmacy) return Fail(apperr::Forbidden("authz.forbidden"));
  // Both are views into id, so they are copied into strings for the result below.
  const std::string_view name = text::TrimSpace(id.DisplayName);
  const std::string_view username = text::TrimSpace(id.Username);
  if (name.empty() || username.empty()) return Fail(apperr::Unauthenticated("auth.reauthentication_required"));
  return httpapi::ReleaseApprover{
      std::string(name),
      {id.UserID, std::string(username), *role, batchproduction::AccountSource::kPlatform, pharmacy.String()}};
}

}  // namespace

std::optional<batchproduction::AccountRole> releaseRole(std::string_view word) {
  const std::string lower = text::ToLower(text::TrimSpace(word));
  if (lower == "admin") return batchproduction::AccountRole::kAdmin;
  if (lower == "pharmacist") return batchproduction::AccountRole::kPharmacist;
  if (lower == "assistant") return batchproduction::AccountRole::kAssistant;
  return std::nullopt;
}

Result<std::shared_ptr<Authenticator>> NewAuthenticator(std::shared_ptr<Registry> registry) {
  // Refused here so that Confirm can use the registry without testing it.
  if (!registry) {
    return Fail(errors::Errorf("%w: a release cannot be approved without a credential path (ADR-0026)",
                               kErrUnusableConfiguration));
  }
  // The constructor is private and open to this friend function, which std::make_shared could not
  // call.
  return std::shared_ptr<Authenticator>(new Authenticator(std::move(registry)));
}

Result<httpapi::ReleaseApprover> Authenticator::Confirm(const Context& ctx, const auth::Session& session,
                                                        std::string_view password) {
  auto pharmacy = releaseScope(session);
  if (!pharmacy.has_value()) return Fail(pharmacy.error());
  // Trimming serves just this test for a blank password, which spares the registry a call. The
  // password is handed on untrimmed, because leading and trailing blanks belong to it.
  if (text::TrimSpace(password).empty()) {
    return Fail(apperr::NewValidation().Add(apperr::MustField("password"), "validation.required").Err());
  }
  auto id = registry_->Reauthenticate(ctx, Request{*pharmacy, session.Subject, std::string(password)});
  if (!id.has_value()) return Fail(registryFault(id.error()));
  return approverOf(*pharmacy, *id, session);
}

Result<std::string> Authenticator::Reauthenticate(const Context& ctx, const auth::Session& session,
                                                  std::string_view password) {
  auto approver = Confirm(ctx, session, password);
  if (!approver.has_value()) return Fail(approver.error());
  return std::move(approver->Name);
}

Result<std::shared_ptr<Identifier>> NewIdentifier(std::shared_ptr<httpapi::AccountSessionService> holder) {
  if (!holder) {
    return Fail(errors::Errorf("%w: a qualified release needs the signed-in accounts", kErrUnusableConfiguration));
  }
  return std::shared_ptr<Identifier>(new Identifier(std::move(holder)));
}

Result<httpapi::ReleaseApprover> Identifier::Identify(const Context& ctx, const auth::Session& session,
                                                      std::string_view session_key) {
  auto pharmacy = releaseScope(session);
  if (!pharmacy.has_value()) return Fail(pharmacy.error());
  // Stays empty when nothing is held under the key; approverOf then answers
  // auth.reauthentication_required.
  Identity id;
  if (auto held = holder_->Account(session_key)) {
    // Checked on each call, so a sign-in that is still held but no longer accepted cannot approve
    // a release.
    auto state = holder_->Check(ctx, session_key);
    if (!state.has_value()) return Fail(signin::TranslateError(state.error()));
    // Name and role come from the fresh check, the other fields from the held sign-in. Active is
    // set to true because a failed check has already returned.
    id = Identity{
        held->UserID, held->Username, state->Profile.User.displayName, state->Profile.User.role, held->PharmacyID,
        true};
  }
  return approverOf(*pharmacy, id, session);
}

Result<std::shared_ptr<SimulatedRegistry>> NewSimulatedRegistry(std::string_view release_key,
                                                                const std::vector<SimulatedAccount>& accounts) {
  // The key is judged before the accounts, and its error is returned as it is.
  auto signer = NewSigner(release_key);
  if (!signer.has_value()) return Fail(signer.error());
  std::shared_ptr<SimulatedRegistry> registry(new SimulatedRegistry());
  registry->signer_ = *signer;
  // The first faulty account ends the loop and no registry is returned. Messages count from zero,
  // so the second account is "simulated account 1".
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const SimulatedAccount& a = accounts[i];
    const auto blank = [](std::string_view s) { return text::TrimSpace(s).empty(); };
    if (blank(a.UserID))
      return Fail(errors::Errorf("%w: simulated account %d has no user id", kErrUnusableConfiguration, i));
    if (blank(a.Username)) {
      return Fail(errors::Errorf("%w: simulated account %d has no username", kErrUnusableConfiguration, i));
    }
    if (blank(a.DisplayName)) {
      return Fail(errors::Errorf("%w: simulated account %d has no name to file an approval under",
                                 kErrUnusableConfiguration, i));
    }
    if (blank(a.PharmacyID)) {
      return Fail(errors::Errorf("%w: simulated account %d belongs to no pharmacy", kErrUnusableConfiguration, i));
    }
    // Tested for empty and not for blank: a password made of spaces is accepted here.
    if (a.Password.empty()) {
      return Fail(errors::Errorf("%w: simulated account %d has no password; there is no default one",
                                 kErrUnusableConfiguration, i));
    }
    // Needed because emplace keeps an existing entry and would silently drop the second account.
    if (registry->records_.contains(a.UserID)) {
      return Fail(
          errors::Errorf("%w: two simulated accounts share the user id %q", kErrUnusableConfiguration, a.UserID));
    }
    // The record copies the whole account, so its password has to be cleared once the digest is
    // made.
    SimulatedRegistry::simulatedRecord record{a, registry->signer_->MAC(Label::kSimulatedPassword, a.Password)};
    record.account.Password.clear();
    registry->records_.emplace(a.UserID, std::move(record));
  }
  return registry;
}

Result<Identity> SimulatedRegistry::Reauthenticate(const Context&, const Request& request) {
  // An unknown user and a wrong password share one refusal, so the answer does not tell whether
  // the account exists. The tenant of the request is not looked at; approverOf compares the
  // pharmacy.
  auto it = records_.find(text::TrimSpace(request.UserID));
  const bool right =
      it != records_.end() && signer_->Matches(Label::kSimulatedPassword, request.Password, it->second.digest);
  if (!right) return Fail(apperr::Unauthenticated("auth.invalid_credentials"));
  const SimulatedAccount& a = it->second.account;
  // Active is reported and not judged, so a suspended account is named as such only after the
  // right password.
  return Identity{a.UserID, a.Username, a.DisplayName, a.Role, a.PharmacyID, a.Active};
}

}  // namespace veltrano::release
