// The operations of the account-service client over the three roads of the transport.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "server/internal/accountservice/accountservice.h"

namespace veltrano::accountservice {

namespace {

struct SignInRequest {
  std::string email;
  std::string password;
  std::string code;
  static void JsonFields(json::Fields<SignInRequest>& f) {
    f.Field("email", &SignInRequest::email);
    f.Field("password", &SignInRequest::password);
    f.Field("code", &SignInRequest::code, json::kOmitEmpty);
  }
};

struct Principal {
  std::string kind;
  std::string id;
  std::string pharmacyId;
  std::string role;
  static void JsonFields(json::Fields<Principal>& f) {
    f.Field("kind", &Principal::kind);
    f.Field("id", &Principal::id);
    f.Field("pharmacyId", &Principal::pharmacyId);
    f.Field("role", &Principal::role);
  }
};

struct SecondFactor {
  bool required = false;
  bool enrolled = false;
  static void JsonFields(json::Fields<SecondFactor>& f) {
    f.Field("required", &SecondFactor::required);
    f.Field("enrolled", &SecondFactor::enrolled);
  }
};

struct SignInAnswer {
  Principal principal;
  std::string username;
  bool mustChangePassword = false;
  SecondFactor secondFactor;
  static void JsonFields(json::Fields<SignInAnswer>& f) {
    f.Field("principal", &SignInAnswer::principal);
    f.Field("username", &SignInAnswer::username);
    f.Field("mustChangePassword", &SignInAnswer::mustChangePassword);
    f.Field("secondFactor", &SignInAnswer::secondFactor);
  }
};

struct ReauthRequest {
  std::string pharmacyId;
  std::string userId;
  std::string password;
  static void JsonFields(json::Fields<ReauthRequest>& f) {
    f.Field("pharmacyId", &ReauthRequest::pharmacyId);
    f.Field("userId", &ReauthRequest::userId);
    f.Field("password", &ReauthRequest::password);
  }
};

struct ReauthAnswer {
  Principal principal;
  std::string username;
  std::string displayName;
  bool active = false;
  static void JsonFields(json::Fields<ReauthAnswer>& f) {
    f.Field("principal", &ReauthAnswer::principal);
    f.Field("username", &ReauthAnswer::username);
    f.Field("displayName", &ReauthAnswer::displayName);
    f.Field("active", &ReauthAnswer::active);
  }
};

struct PasswordChangeRequest {
  std::string pharmacyId;
  std::string userId;
  std::string password;
  std::string newPassword;
  static void JsonFields(json::Fields<PasswordChangeRequest>& f) {
    f.Field("pharmacyId", &PasswordChangeRequest::pharmacyId);
    f.Field("userId", &PasswordChangeRequest::userId);
    f.Field("password", &PasswordChangeRequest::password);
    f.Field("newPassword", &PasswordChangeRequest::newPassword);
  }
};

Error Invalid(std::string_view cause) { return NewFault(kCodeResponseInvalid, errors::New(std::string(cause))); }

// Steps shared by both sign-ins: read the answer and test that it names somebody of some pharmacy.
Result<Account> ReadSignInAnswer(const std::string& body) {
  SignInAnswer a;
  if (json::Unmarshal(body, a)) return Fail(Invalid("the sign-in answer is not readable"));
  Account acc{a.principal.kind, a.principal.id,       a.principal.pharmacyId,  std::string(text::TrimSpace(a.username)),
              a.principal.role, a.mustChangePassword, a.secondFactor.required, a.secondFactor.enrolled};
  if (acc.UserID.empty()) return Fail(Invalid("the sign-in answer names nobody"));
  if (!acc.IsStaff() && acc.PharmacyID.empty()) return Fail(Invalid("the sign-in answer names no pharmacy"));
  return acc;
}

bool SameNonce(const accountwire::Nonce& a, const accountwire::Nonce& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.bytes.size(); ++i) diff |= a.bytes[i] ^ b.bytes[i];
  return diff == 0;
}

// Encodes a record for an instance route and computes its MAC.
template <class T>
Result<Client::SignedBody> Seal(const T& record, std::string (*mac)(std::string_view, const T&), const Secret& secret) {
  auto body = json::Marshal(record);
  if (!body) return Fail(NewFault(kCodeRequired, errors::New("the request could not be encoded")));
  return Client::SignedBody{std::move(*body), mac(secret.Bytes(), record)};
}

}  // namespace

Result<Account> Client::Authenticate(const Context& ctx, const Credentials& c) const {
  auto body = json::Marshal(SignInRequest{c.Email, c.Password, c.Code});
  if (!body) return Fail(Invalid("the sign-in request could not be encoded"));
  auto answer = PostAccount(ctx, kRouteSignIn, *body, nullptr);
  if (!answer) return Fail(answer.error());
  return ReadSignInAnswer(*answer);
}

Result<Account> Client::AuthenticatePIN(const Context& ctx, const PINCredentials& c) const {
  auto build = [&]() -> Result<SignedBody> {
    auto nonce = accountwire::NewNonce(*rand_);
    if (!nonce) return Fail(NewFault(kCodeRequired, nonce.error()));
    accountwire::PINSignInRequest r{instance_id_, c.PharmacyID, c.UserID, *nonce, accountwire::NewTime(now_()), c.PIN};
    if (r.Validate()) return Fail(NewFault(kCodeRequired, errors::New("the PIN sign-in request is incomplete")));
    return Seal(r, &accountwire::PINSignInMAC, secret_);
  };
  auto answer = PostSigned(ctx, kRoutePINSignIn, build, 1);
  if (!answer) return Fail(answer.error());
  return ReadSignInAnswer(*answer);
}

Result<accountwire::PINAccountsResponse> Client::PINAccounts(const Context& ctx, std::string_view pharmacy) const {
  auto build = [&]() -> Result<SignedBody> {
    auto nonce = accountwire::NewNonce(*rand_);
    if (!nonce) return Fail(NewFault(kCodeRequired, nonce.error()));
    accountwire::PINAccountsRequest r{instance_id_, std::string(pharmacy), *nonce, accountwire::NewTime(now_())};
    if (Error err = r.Validate()) return Fail(NewFault(kCodeRequired, err));
    return Seal(r, &accountwire::PINAccountsMAC, secret_);
  };
  auto answer = PostSigned(ctx, kRoutePINAccounts, build);
  if (!answer) return Fail(answer.error());
  accountwire::PINAccountsResponse roster;
  if (json::Unmarshal(*answer, roster)) return Fail(Invalid("the PIN roster is not readable"));
  if (Error err = roster.Validate()) return Fail(NewFault(kCodeResponseInvalid, err));
  return roster;
}

Result<accountwire::DirectoryResponse> Client::Directory(const Context& ctx, const Subject& s) const {
  accountwire::Nonce last;
  auto build = [&]() -> Result<SignedBody> {
    auto nonce = accountwire::NewNonce(*rand_);
    if (!nonce) return Fail(NewFault(kCodeRequired, nonce.error()));
    accountwire::Request r{instance_id_, s.PharmacyID, s.UserID, *nonce, accountwire::NewTime(now_()),
                           hostname_,    version_,     channel_};
    if (Error err = r.Validate()) return Fail(NewFault(kCodeRequired, err));
    auto body = json::Marshal(r);
    if (!body) return Fail(NewFault(kCodeRequired, body.error()));
    if (Error err = accountwire::CheckRequestBody(*body)) return Fail(NewFault(kCodeFieldNotAllowed, err));
    last = r.nonce;
    return SignedBody{std::move(*body), accountwire::RequestMAC(secret_.Bytes(), r)};
  };
  auto answer = PostRoster(ctx, kRouteDirectory, build);
  if (!answer) return Fail(answer.error());
  accountwire::SignedDirectoryResponse signed_answer;
  if (Error err = json::Unmarshal(*answer, signed_answer)) return Fail(NewFault(kCodeResponseInvalid, err));
  accountwire::DirectoryResponse directory;
  Error err = VerifySigned(signed_answer.keyId, [&](std::string_view key) {
    auto verified = accountwire::VerifyDirectoryResponse(key, signed_answer, last);
    if (!verified) return verified.error();
    directory = std::move(*verified);
    return Error();
  });
  if (err) return Fail(err);
  if (Error skew = CheckClock(directory.serverTime)) return Fail(skew);
  return directory;
}

Error Client::ChangePassword(const Context& ctx, const PasswordChange& c) const {
  auto body = json::Marshal(PasswordChangeRequest{c.PharmacyID, c.UserID, c.Password, c.NewPassword});
  if (!body) return Invalid("the password change request could not be encoded");
  auto answer = PostAccount(ctx, kRoutePasswordChange, *body, nullptr);
  if (!answer) return answer.error();
  return Error();
}

Result<accountwire::User> Client::ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                                const accountwire::ProfileChangeRequest& change) const {
  auto body = json::Marshal(change);
  if (!body) return Fail(Invalid("the profile request could not be encoded"));
  auto answer = PostAccount(ctx, kRouteProfileChange, *body, &cred);
  if (!answer) return Fail(answer.error());
  accountwire::User user;
  if (Error err = json::Unmarshal(*answer, user, json::DecodeOptions::Strict())) {
    if (errors::Is(err, json::kErrTrailingData)) return Fail(Invalid("the profile answer carries trailing data"));
    return Fail(Invalid("the profile answer is not readable"));
  }
  const std::string& name = user.displayName;
  const bool usable = !name.empty() && name.size() <= 128 && text::ValidUTF8(name) &&
                      std::none_of(name.begin(), name.end(), [](char ch) {
                        const auto b = static_cast<unsigned char>(ch);
                        return b < 0x20 || b == 0x7F;
                      });
  if (!usable || user.role.empty()) return Fail(Invalid("the profile answer names no usable user"));
  return user;
}

Result<Identity> Client::Reauthenticate(const Context& ctx, const Reauthentication& r) const {
  auto body = json::Marshal(ReauthRequest{r.PharmacyID, r.UserID, r.Password});
  if (!body) return Fail(Invalid("the re-authentication request could not be encoded"));
  auto answer = PostAccount(ctx, kRouteReauthenticate, *body, nullptr);
  if (!answer) return Fail(answer.error());
  ReauthAnswer a;
  if (json::Unmarshal(*answer, a)) return Fail(Invalid("the re-authentication answer is not readable"));
  Identity id{std::string(text::TrimSpace(a.principal.id)),   std::string(text::TrimSpace(a.principal.pharmacyId)),
              std::string(text::TrimSpace(a.username)),       std::string(text::TrimSpace(a.displayName)),
              std::string(text::TrimSpace(a.principal.role)), a.active};
  if (id.UserID.empty() || id.PharmacyID.empty() || id.DisplayName.empty()) {
    return Fail(Invalid("the re-authentication answer names nobody"));
  }
  return id;
}

Result<std::int64_t> Client::ShareLogs(const Context& ctx, std::string_view pharmacy,
                                       const std::vector<accountwire::LogLine>& lines) const {
  auto build = [&]() -> Result<SignedBody> {
    auto nonce = accountwire::NewNonce(*rand_);
    if (!nonce) return Fail(NewFault(kCodeRequired, nonce.error()));
    accountwire::ServerLogsRequest r{instance_id_, std::string(pharmacy), *nonce, accountwire::NewTime(now_()), lines};
    if (Error err = r.Validate()) return Fail(NewFault(kCodeRequired, err));
    return Seal(r, &accountwire::ServerLogsMAC, secret_);
  };
  auto answer = PostSigned(ctx, kRouteServerLogs, build);
  if (!answer) return Fail(answer.error());
  accountwire::ServerLogsResponse taken;
  if (Error err = json::Unmarshal(*answer, taken)) return Fail(NewFault(kCodeResponseInvalid, err));
  return taken.accepted;
}

Result<accountwire::SignedServerReportResponse> Client::ReportServer(const Context& ctx,
                                                                     const ServerReport& report) const {
  accountwire::Nonce last;
  auto build = [&]() -> Result<SignedBody> {
    auto nonce = accountwire::NewNonce(*rand_);
    if (!nonce) return Fail(NewFault(kCodeRequired, nonce.error()));
    accountwire::ServerReportRequest r{
        instance_id_,         report.PharmacyID, *nonce,         accountwire::NewTime(now_()),
        report.ServerVersion, report.StartedAt,  report.Clients, report.Update};
    if (Error err = r.Validate()) return Fail(NewFault(kCodeRequired, err));
    last = r.nonce;
    return Seal(r, &accountwire::ServerReportMAC, secret_);
  };
  auto answer = PostSigned(ctx, kRouteServerReport, build);
  if (!answer) return Fail(answer.error());
  accountwire::SignedServerReportResponse signed_answer;
  if (Error err = json::Unmarshal(*answer, signed_answer)) return Fail(NewFault(kCodeResponseInvalid, err));
  accountwire::ServerReportResponse verified_answer;
  Error err = VerifySigned(signed_answer.keyId, [&](std::string_view key) {
    auto verified = accountwire::VerifyServerReportResponse(key, signed_answer);
    if (!verified) return verified.error();
    verified_answer = std::move(*verified);
    return Error();
  });
  if (err) return Fail(err);
  if (!SameNonce(verified_answer.nonce, last))
    return Fail(NewFault(kCodeNonceMismatch, accountwire::kErrNonceMismatch));
  if (verified_answer.pharmacyId != report.PharmacyID) {
    return Fail(NewFault(kCodeResponseInvalid, errors::Errorf("%w: %q, asked for %q", kErrOtherPharmacy,
                                                              verified_answer.pharmacyId, report.PharmacyID)));
  }
  if (Error skew = CheckClock(verified_answer.serverTime)) return Fail(skew);
  return signed_answer;
}

Result<accountwire::AccountSessionResponse> Client::OpenAccountSession(const Context& ctx, const Subject& s) const {
  auto build = [&]() -> Result<SignedBody> {
    auto nonce = accountwire::NewNonce(*rand_);
    if (!nonce) return Fail(NewFault(kCodeRequired, nonce.error()));
    accountwire::AccountSessionRequest r{instance_id_, s.PharmacyID, s.UserID, *nonce, accountwire::NewTime(now_())};
    if (Error err = r.Validate()) return Fail(NewFault(kCodeRequired, err));
    return Seal(r, &accountwire::AccountSessionMAC, secret_);
  };
  auto answer = PostSigned(ctx, kRouteAccountSession, build);
  if (!answer) return Fail(answer.error());
  accountwire::AccountSessionResponse session;
  if (json::Unmarshal(*answer, session)) return Fail(Invalid("the account session answer is not readable"));
  if (profileauth::New(session.profileCredential).IsZero()) {
    return Fail(Invalid("the account session answer carries no profile credential"));
  }
  return session;
}

Result<Subject> Client::VerifyProfileCredentialScope(const profileauth::Credential& cred,
                                                     const tenant::ID& pharmacy) const {
  auto refuse = [] { return Fail(MakeError<AccountFault>(std::string(kCodeForbidden), 403)); };
  if (!now_ || instance_id_.empty() || keys_.empty() || pharmacy.Validate() || pharmacy.IsDemo() ||
      pharmacy.IsPlatform()) {
    return refuse();
  }
  const time::Duration tolerance = std::min<time::Duration>(max_clock_skew_, std::chrono::seconds(300));
  const time::Time now = now_();
  for (const auto& [id, key] : keys_) {
    auto token = cred.VerifyWithFutureSkew(key, now, tolerance);
    if (!token) continue;
    // The first key that verifies decides.
    if (token->instanceId != instance_id_ || token->pharmacyId != pharmacy.String()) return refuse();
    return Subject{token->pharmacyId, token->userId};
  }
  return refuse();
}

}  // namespace veltrano::accountservice
