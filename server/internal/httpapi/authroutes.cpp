/*
 * Serves password and PIN sign-in, sign-out, the current session, password change and the staff
 * account list, all from one shared authDeps. Both sign-ins reserve a throttle place for the
 * client address, ask their service, and pass the outcome to finishSignIn, which settles the
 * reservation and has establishSession issue the token, set the cookie and build the view. A key
 * derived from the token ties the cookie to the activity and account session stores, so ending a
 * session has to reach both. The session route compares a non-demo token with the account
 * session's present state and ends the session when they disagree. The view structs fix the JSON
 * names that clients see.
 */
#include "server/internal/httpapi/authroutes.h"

#include <array>
#include <map>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/activity.h"
#include "server/internal/httpapi/printprofiles.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {

namespace {

// The same path goes out for each account that is not a demo one, and demo results get an empty
// string instead.
constexpr std::string_view kAvatarPath = "/api/v1/account/avatar";
// Counted in bytes and not characters, so four two-byte characters already fill it.
constexpr std::size_t kMaxPINBytes = 8;
// Refusals with these codes give the throttle place back instead of counting as a failed guess;
// settleFailure compares them as whole strings.
constexpr std::array<std::string_view, 5> kUncountedCodes = {"auth.pin_locked", "account.suspended",
                                                             "auth.pin_sign_in_disabled", "auth.second_factor_required",
                                                             "auth.password_change_required"};

struct loginRequest {
  std::string email, password, code;
  static void JsonFields(json::Fields<loginRequest>& f) {
    f.Field("email", &loginRequest::email);
    f.Field("password", &loginRequest::password);
    f.Field("code", &loginRequest::code);
  }
};

struct pinLoginRequest {
  std::string userId, pin;
  static void JsonFields(json::Fields<pinLoginRequest>& f) {
    f.Field("userId", &pinLoginRequest::userId);
    f.Field("pin", &pinLoginRequest::pin);
  }
};

struct changePasswordRequest {
  std::string password, newPassword;
  static void JsonFields(json::Fields<changePasswordRequest>& f) {
    f.Field("password", &changePasswordRequest::password);
    f.Field("newPassword", &changePasswordRequest::newPassword);
  }
};

struct userView {
  std::string id, displayName, avatarUrl, role;
  static void JsonFields(json::Fields<userView>& f) {
    f.Field("id", &userView::id);
    f.Field("displayName", &userView::displayName);
    f.Field("avatarUrl", &userView::avatarUrl);
    f.Field("role", &userView::role);
  }
};

struct pharmacyView {
  std::string id, name, language;
  static void JsonFields(json::Fields<pharmacyView>& f) {
    f.Field("id", &pharmacyView::id);
    f.Field("name", &pharmacyView::name);
    f.Field("language", &pharmacyView::language);
  }
};

struct sessionMeta {
  response::Instant expiresAt;
  std::int64_t idleTimeoutSeconds = 0;
  std::uint64_t sessionVersion = 0;
  static void JsonFields(json::Fields<sessionMeta>& f) {
    f.Field("expiresAt", &sessionMeta::expiresAt);
    f.Field("idleTimeoutSeconds", &sessionMeta::idleTimeoutSeconds);
    f.Field("sessionVersion", &sessionMeta::sessionVersion);
  }
};

struct workstationView {
  std::string id, hostname;
  static void JsonFields(json::Fields<workstationView>& f) {
    f.Field("id", &workstationView::id);
    f.Field("hostname", &workstationView::hostname);
  }
};

struct sessionView {
  userView user;
  pharmacyView pharmacy;
  sessionMeta session;
  workstationView workstation;
  std::string device_id;  // only in the device-session answer
  static void JsonFields(json::Fields<sessionView>& f) {
    f.Field("user", &sessionView::user);
    f.Field("pharmacy", &sessionView::pharmacy);
    f.Field("session", &sessionView::session);
    f.Field("workstation", &sessionView::workstation);
    // Left out when empty, so ordinary answers have no such key, and neither does a device-session
    // answer when no device id is configured.
    f.Field("device_id", &sessionView::device_id, json::kOmitEmpty);
  }
};

// Set by withDeviceSessionRequest and read by isDeviceSessionRequest; both must use this one key.
const ContextKey<bool> deviceSessionContextKey;

// The view with "device_id" added for the device-session request; otherwise unchanged.
sessionView deviceSessionView(const http::Request& r, std::string_view device, sessionView view) {
  if (isDeviceSessionRequest(r.Context())) view.device_id = std::string(device);
  return view;
}

struct directoryAccountView {
  std::string id, name, username, role;
  bool active = false;
  static void JsonFields(json::Fields<directoryAccountView>& f) {
    f.Field("id", &directoryAccountView::id);
    f.Field("name", &directoryAccountView::name);
    f.Field("username", &directoryAccountView::username);
    f.Field("role", &directoryAccountView::role);
    f.Field("active", &directoryAccountView::active);
  }
};

struct stationAccessView {
  std::vector<std::string> positions;
  bool hasPin = false;
  static void JsonFields(json::Fields<stationAccessView>& f) {
    f.Field("positions", &stationAccessView::positions);
    f.Field("hasPin", &stationAccessView::hasPin);
  }
};

// The two parts are joined by account id on the client's side. A user without a staff record has
// no key in staffStations, and a staff record is listed even when no user matches it.
struct accountsView {
  std::vector<directoryAccountView> users;
  std::map<std::string, stationAccessView> staffStations;
  static void JsonFields(json::Fields<accountsView>& f) {
    f.Field("users", &accountsView::users);
    f.Field("staffStations", &accountsView::staffStations);
  }
};

struct needsLoginView {
  bool needsLogin = true;
  static void JsonFields(json::Fields<needsLoginView>& f) { f.Field("needsLogin", &needsLoginView::needsLogin); }
};

log::Logger logOf(const authDeps& deps) { return deps.Logger.value_or(log::Default()); }

// An empty string stands for an unknown language and is sent as such in the session view.
std::string languageOf(const authDeps& deps, const Context& ctx) {
  return deps.pharmacyLanguage ? deps.pharmacyLanguage(ctx) : std::string();
}

// Without a throttle the attempt is refused, so a missing setting never lets guesses through
// uncounted. The bucket depends on the kind and the client address, not on the account being
// tried.
Result<auth::Reservation> reserve(auth::Throttle* throttle, auth::Kind kind, const http::Request& r) {
  if (throttle == nullptr) return Fail(apperr::New("internal.unavailable"));
  return throttle->Reserve(auth::BucketKey(kind, clientAddress(r)));
}

// The header has to be set before the error is written, since headers can't be added once the
// answer has gone out.
void answerRefusal(http::ResponseWriter& w, const Error& err) {
  writeRetryAfter(w, err);
  response::Error(w, err);
}

// HttpOnly keeps the token from page scripts, and Lax keeps it off cross-site POST requests.
// Secure follows the options, since browsers may drop such a cookie on plain HTTP.
void setSessionCookie(http::ResponseWriter& w, const SessionOptions& options, const std::string& token) {
  http::Cookie c;
  c.Name = std::string(kSessionCookie);
  c.Value = token;
  c.Path = "/";
  // Cut to whole seconds, so a lifetime of 90.5 seconds gives 90.
  c.MaxAge = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(options.Cookie.Lifetime).count());
  c.HttpOnly = true;
  c.SameSiteMode = http::Cookie::SameSite::kLax;
  c.Secure = options.Cookie.Secure;
  // Add and not Set, so that other cookies already on the answer are kept.
  w.Header().Add("Set-Cookie", c.String());
}

// Shared by sign-in and the session route, so both answer in the same shape. The expiry, idle time
// and version are passed in because they belong to the issued session and not to the service's
// result alone.
sessionView viewOf(time::Time expires, std::int64_t idle_seconds, std::uint64_t version, std::string language,
                   std::string workstation_id, const signin::Result& result) {
  sessionView v;
  v.user.id = result.Account.UserID;
  v.user.displayName = result.State.Profile.User.displayName;
  v.user.avatarUrl = result.Demo ? "" : std::string(kAvatarPath);
  // The profile's role wins, and the account's role fills in only when the profile has none.
  v.user.role = result.State.Profile.User.role.empty() ? result.Account.Role : result.State.Profile.User.role;
  v.pharmacy.id = result.Account.PharmacyID;
  v.pharmacy.name = result.State.Profile.Pharmacy.Name;
  v.pharmacy.language = std::move(language);
  v.session.expiresAt = response::Instant(expires);
  v.session.idleTimeoutSeconds = idle_seconds;
  v.session.sessionVersion = version;
  v.workstation.id = std::move(workstation_id);
  v.workstation.hostname = result.State.Hostname;
  return v;
}

// Drops the fraction, so 90.9 seconds gives 90.
std::int64_t wholeSeconds(time::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Keeps the accounts screen's cached list up to date as people sign in. A failure is only logged,
// because by now the session exists and the cookie is set, and the sign-in should still succeed.
void recordAccount(const Context& ctx, const tenant::ID& pharmacy, const authDeps& deps, const signin::Result& result) {
  if (!deps.Roster || result.Demo) return;
  RosterEntry entry;
  entry.ID = std::string(text::TrimSpace(result.Account.UserID));
  entry.Name = std::string(text::TrimSpace(result.State.Profile.User.displayName));
  entry.Username = std::string(text::TrimSpace(result.Account.Username));
  entry.Role = std::string(text::TrimSpace(result.Account.Role));
  entry.Active = true;
  // Checked after trimming, so an id made of spaces is skipped too.
  if (entry.ID.empty()) return;
  if (Error err = deps.Roster->RecordAccount(ctx, pharmacy, entry)) {
    logOf(deps).Warn("the signed-in account could not be recorded, so it stays off the accounts screen",
                     log::String("pharmacy", pharmacy.String()), log::Err(err));
  }
}

// Each step that can fail comes before setSessionCookie, so a refused sign-in leaves no session
// cookie on the answer. Keep new steps that can fail above that line too.
Result<sessionView> establishSession(const Context& ctx, http::ResponseWriter& w, const authDeps& deps,
                                     const signin::Result& result) {
  const SessionOptions& options = *deps.Sessions;
  auto pharmacy = result.Scope();
  if (!pharmacy.has_value()) {
    // A reserved tenant gets its own code with the pharmacy id as a parameter; other scope errors
    // are answered as internal ones.
    if (errors::Is(pharmacy.error(), tenant::kErrReserved)) {
      return Fail(apperr::New("tenant.reserved")
                      .WithParams(apperr::MustParams({{"pharmacy", result.Account.PharmacyID}}))
                      .Wrap(pharmacy.error()));
    }
    return Fail(apperr::Internal(pharmacy.error()));
  }
  std::string workstation_id;
  // Without this function the id stays empty and sign-in goes on, but an error from it stops the
  // sign-in.
  if (deps.currentWorkstationID) {
    auto id = deps.currentWorkstationID(ctx, *pharmacy);
    if (!id.has_value()) return Fail(stationFault(id.error()));
    workstation_id = *id;
  }
  if (!options.Signer || !options.Activity) return Fail(apperr::New("internal.unavailable"));
  auth::Identity identity;
  identity.Subject = result.Account.UserID;
  identity.Scope = authz::Scope::Tenant;
  identity.Tenant = *pharmacy;
  identity.Role = roleOf(result.Account.Role);
  // The version goes into the token so that handleSession can later compare it with the account
  // session's current one.
  identity.Version = result.State.SessionVersion;
  auto token = options.Signer->Issue(identity);
  if (!token.has_value()) return Fail(apperr::Internal(token.error()));
  // Reading the new token back yields the session as later requests will see it, including the
  // expiry that the stores and the view need.
  auto session = options.Signer->Verify(*token);
  if (!session.has_value()) return Fail(apperr::Internal(session.error()));
  auto idle = idleTimeout(&options, ctx);
  if (!idle.has_value()) return Fail(idle.error());
  // The stores are addressed by this derived key and not by the token itself.
  const std::string key = auth::ActivityKey(*token);
  // The idle limit has to be in place before the client holds the cookie, or its first request
  // could meet a session without one.
  if (Error err = options.Activity->Configure(key, session->ExpiresAt, *idle)) return Fail(apperr::Internal(err));

  setSessionCookie(w, options, *token);
  auto [user, role, device, noted] = activityOf(session->Role, deps.activityDeviceID, *session);
  noteRequestActivity(w, user, role, device, noted);
  // Needs both a store and a session from the service; otherwise the sign-in succeeds with nothing
  // adopted.
  if (deps.AccountSessions && result.Session)
    deps.AccountSessions->Adopt(key, result.Account, result.Session, session->ExpiresAt);
  recordAccount(ctx, *pharmacy, deps, result);
  return viewOf(session->ExpiresAt, wholeSeconds(*idle), result.State.SessionVersion, languageOf(deps, ctx),
                std::move(workstation_id), result);
}

// Used when handleSession finds that the session no longer holds. Key and session are passed in by
// the caller, unlike endSession, which reads them from the request. The cookie is cleared through
// a header, so call this before writing the answer.
void endRefusedSession(http::ResponseWriter& w, std::string_view key, const authDeps& deps,
                       const auth::Session& session) {
  if (deps.AccountSessions) deps.AccountSessions->End(key);
  if (deps.Sessions) {
    clearSession(w, *deps.Sessions);
    if (deps.Sessions->Activity) deps.Sessions->Activity->End(key, session.ExpiresAt);
  }
}

// The cookie is cleared first and even when the request carries no session key, so a client with a
// stale cookie still loses it.
void endSession(http::ResponseWriter& w, const http::Request& r, const authDeps& deps) {
  if (deps.Sessions) clearSession(w, *deps.Sessions);
  auto key = SessionKeyFrom(r.Context());
  if (!key) return;
  if (deps.AccountSessions) deps.AccountSessions->End(*key);
  auto session = SessionFrom(r.Context());
  // The activity store also needs the expiry, so this part is skipped when the context has a key
  // but no session.
  if (session && deps.Sessions && deps.Sessions->Activity) deps.Sessions->Activity->End(*key, session->ExpiresAt);
}

// Both sign-ins end alike once the service answered. A success releases the reservation: a success
// clearing the bucket would let anyone with an account of their own reset the count between guesses
// at another account from the same address.
void finishSignIn(http::ResponseWriter& w, http::Request& r, const authDeps& deps, const auth::Reservation& reservation,
                  Result<signin::Result> result) {
  if (!result.has_value()) {
    // The service's error decides whether this attempt counts against the address.
    settleFailure(reservation, result.error());
    answerRefusal(w, result.error());
    return;
  }
  // Released before the session is set up, so a fault in establishSession is not counted as a
  // wrong guess.
  reservation.Release();
  auto view = establishSession(r.Context(), w, deps, *result);
  if (!view.has_value()) {
    response::Error(w, view.error());
    return;
  }
  response::JSON(w, 200, *view);
}

// The throttle place is taken before the body is read, so a blocked address is turned away without
// any decoding or a call to the service.
void login(http::ResponseWriter& w, http::Request& r, const authDeps& deps) {
  if (!deps.SignIn || !deps.Sessions) {
    refuseUnavailable(w);
    return;
  }
  auto reservation = reserveLogin(deps.LoginThrottle.get(), r);
  if (!reservation.has_value()) {
    answerRefusal(w, reservation.error());
    return;
  }
  // Covers the early return below: a body that can't be decoded leaves before finishSignIn could
  // settle the reservation.
  releaseUnlessSettled guard(*reservation);
  loginRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  finishSignIn(w, r, deps, *reservation,
               deps.SignIn->SignIn(r.Context(), accountservice::Credentials{body.email, body.password, body.code}));
}

// Uses the same throttle and kind as login, so password and PIN guesses from one address count
// together. Without a PIN service the answer is that PIN sign-in is disabled, and not that the
// server is unavailable.
void pinLogin(http::ResponseWriter& w, http::Request& r, const authDeps& deps) {
  if (!deps.PINSignIn) {
    response::Error(w, apperr::New("auth.pin_sign_in_disabled"));
    return;
  }
  if (!deps.Sessions) {
    refuseUnavailable(w);
    return;
  }
  auto reservation = reserveLogin(deps.LoginThrottle.get(), r);
  if (!reservation.has_value()) {
    answerRefusal(w, reservation.error());
    return;
  }
  releaseUnlessSettled guard(*reservation);
  pinLoginRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // A malformed request ends here without reaching settleFailure, so it is not counted as a wrong
  // PIN.
  if (Error err = validatePINLogin(body.userId, body.pin)) {
    response::Error(w, err);
    return;
  }
  // The user id is trimmed but the PIN is passed on exactly as sent.
  finishSignIn(w, r, deps, *reservation,
               deps.PINSignIn->SignInWithPIN(r.Context(), text::TrimSpace(body.userId), body.pin));
}

// Answers 200 even when the roster can't be read, so the sign-in screen can still offer the
// password form.
void pinRoster(http::ResponseWriter& w, http::Request& r, const authDeps& deps) {
  constexpr std::string_view kNoPIN = "{\"enabled\":false,\"accounts\":[]}\n";
  if (!deps.PINSignIn) {
    response::JSONText(w, 200, kNoPIN);
    return;
  }
  auto roster = deps.PINSignIn->PINAccounts(r.Context());
  if (!roster.has_value()) {
    logOf(deps).Info("the PIN roster could not be read, so the sign-in screen offers no PIN", log::Err(roster.error()));
    response::JSONText(w, 200, kNoPIN);
    return;
  }
  response::JSON(w, 200, *roster);
}

// Answers the same whether or not there was a session, so signing out twice does no harm.
void logout(http::ResponseWriter& w, http::Request& r, const authDeps& deps) {
  endSession(w, r, deps);
  response::NoContent(w);
}

// Ends the session on success, so the client has to sign in again with the new password.
void changePassword(http::ResponseWriter& w, http::Request& r, const authDeps& deps) {
  if (!deps.SignIn || !deps.Sessions) {
    refuseUnavailable(w);
    return;
  }
  auto session = SessionFrom(r.Context());
  if (!session) {
    response::Error(w, apperr::Unauthenticated("auth.required"));
    return;
  }
  auto reservation = reservePassword(deps.PasswordThrottle.get(), r);
  if (!reservation.has_value()) {
    answerRefusal(w, reservation.error());
    return;
  }
  releaseUnlessSettled guard(*reservation);
  changePasswordRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // Pharmacy and user come from the session and not from the body, so callers can change only
  // their own password.
  accountservice::PasswordChange change{session->Tenant.String(), session->Subject, body.password, body.newPassword};
  if (Error err = deps.SignIn->ChangePassword(r.Context(), change)) {
    // A wrong current password may count here, under the password kind and apart from sign-in
    // guesses.
    settleFailure(*reservation, err);
    answerRefusal(w, err);
    return;
  }
  // Reported as a success, where finishSignIn only releases its reservation.
  reservation->Succeed();
  // Must run before the answer is written, since it clears the cookie through a header.
  endSession(w, r, deps);
  response::JSON(w, 200, needsLoginView{});
}

// The wire names of the station positions; the stored words of the staff records differ.
std::string_view positionName(int position) {
  // Values are matched whole and not as combined bits, so 3 gives an empty name, which accounts
  // then leaves out.
  switch (position) {
    case 1: return "filling";
    case 2: return "shipping";
    case 4: return "pharmacist";
    default: return "";
  }
}

// Serves both the plain list and the refresh, and tells them apart by the request method. Either
// way the users are joined with the station positions and PIN flags from the staff records.
void accounts(http::ResponseWriter& w, http::Request& r, const authDeps& deps) {
  if (!deps.Accounts.Cache || !deps.Accounts.Staff) {
    refuseUnavailable(w);
    return;
  }
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  // Both helpers write their own refusal, so nothing more may be written here.
  if (!ok || !requireCapability(w, r, authz::Capability::ManageStaff, pharmacy)) return;
  accountsView view;
  // A refresh reads the directory and writes each account to the cache as it builds the answer. A
  // GET reads only the cache, so it shows what sign-ins and earlier refreshes recorded.
  if (r.Method == "POST") {
    if (!deps.Accounts.Directory) {
      refuseUnavailable(w);
      return;
    }
    auto list = deps.Accounts.Directory->Directory(r.Context(), pharmacy, SessionFrom(r.Context())->Subject);
    if (!list.has_value()) {
      response::Error(w, list.error());
      return;
    }
    for (const auto& a : *list) {
      RosterEntry entry{a.id, a.displayName, a.username, a.role, a.active};
      // The first failed write ends the request with an error, and nothing here undoes the writes
      // before it.
      if (Error err = deps.Accounts.Cache->RecordAccount(r.Context(), pharmacy, entry)) {
        response::Error(w, err);
        return;
      }
      view.users.push_back({a.id, a.displayName, a.username, a.role, a.active});
    }
  } else {
    auto roster = deps.Accounts.Cache->Roster(r.Context(), pharmacy);
    if (!roster.has_value()) {
      response::Error(w, roster.error());
      return;
    }
    for (const auto& e : *roster) view.users.push_back({e.ID, e.Name, e.Username, e.Role, e.Active});
  }
  // Staff records are required: if they can't be read, the whole answer is an error and not a list
  // without stations.
  auto staff = deps.Accounts.Staff->Entries(r.Context(), pharmacy);
  if (!staff.has_value()) {
    response::Error(w, staff.error());
    return;
  }
  for (const auto& entry : *staff) {
    stationAccessView access;
    for (int position : entry.Positions) {
      if (auto name = positionName(position); !name.empty()) access.positions.emplace_back(name);
    }
    // Only whether a PIN is set leaves the server, never its hash.
    access.hasPin = !entry.PINHash.empty();
    // If two staff entries share an account id, the later one replaces the earlier.
    view.staffStations[entry.AccountID] = std::move(access);
  }
  response::JSON(w, 200, view);
}

}  // namespace

// Copies what the handlers need out of the options. The lambdas capture their own copies, so they
// stay valid after the options are gone.
authDeps authDepsOf(const Options& options) {
  authDeps d;
  d.SignIn = options.SignIn;
  d.PINSignIn = options.PINSignIn;
  d.Accounts = options.Accounts;
  d.Sessions = options.Sessions;
  d.AccountSessions = options.AccountSessions;
  d.LoginThrottle = options.LoginThrottle;
  d.PasswordThrottle = options.PasswordThrottle;
  d.Roster = options.Roster;
  d.Logger = options.Logger;
  d.activityDeviceID = options.activityDeviceID;
  // The option when set, else the stored set-up record's language, else none.
  d.pharmacyLanguage = [language = options.PharmacyLanguage, setup = options.Setup](const Context& ctx) {
    // A configured function has the last word, even when it returns an empty string.
    if (language) return language(ctx);
    if (setup) {
      // A set-up record that can't be loaded gives an empty language and not an error.
      if (auto config = setup->Load(ctx)) return config->Language;
    }
    return std::string();
  };
  // Without a workstation the function stays unset, and establishSession then answers with an
  // empty workstation id.
  if (auto workstation = options.Workstation) {
    d.currentWorkstationID = [workstation](const Context& ctx, const tenant::ID& pharmacy) {
      return currentWorkstationID(ctx, workstation.get(), pharmacy);
    };
  }
  return d;
}

Result<auth::Reservation> reserveLogin(auth::Throttle* throttle, const http::Request& r) {
  return reserve(throttle, auth::Kind::Login, r);
}

// Has its own kind, so wrong passwords given here are kept apart from the login count.
Result<auth::Reservation> reservePassword(auth::Throttle* throttle, const http::Request& r) {
  return reserve(throttle, auth::Kind::Password, r);
}

// Counts an attempt only if the error is a known application error with a status below 500, has no
// "license." code and is not in kUncountedCodes. A 401 with an unlisted code therefore counts,
// while "auth.pin_locked", a 503 or an unrecognised error gives the place back, since none of
// these shows a wrong guess.
void settleFailure(const auth::Reservation& reservation, const Error& err) {
  auto app = apperr::From(err);
  // The has_value test must stay first, because the later terms read through `app`.
  bool counts = app.has_value() && app->Status() < 500 && !app->Code().starts_with("license.");
  for (std::string_view code : kUncountedCodes) {
    if (counts && app->Code() == code) counts = false;
  }
  if (counts) {
    reservation.Fail();
  } else {
    reservation.Release();
  }
}

// Does nothing for errors that carry no wait. The wait is cut to whole seconds, so 30.7 becomes
// "30".
void writeRetryAfter(http::ResponseWriter& w, const Error& err) {
  if (auto wait = auth::RetryAfterFromError(err)) {
    w.Header().Set("Retry-After", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*wait).count()));
  }
}

// Only the exact word "admin" gives the admin role; an empty, unknown or differently cased text
// becomes a pharmacist.
authz::Role roleOf(std::string_view text) { return text == "admin" ? authz::Role::Admin : authz::Role::Pharmacist; }

// Collects the faults of both fields, so one answer can name a missing user id and a bad PIN
// together. A PIN of 8 bytes passes and one of 9 is too long.
Error validatePINLogin(std::string_view user_id, std::string_view pin) {
  auto v = apperr::NewValidation();
  if (text::TrimSpace(user_id).empty()) v.Add(apperr::MustField("userId"), "validation.required");
  if (pin.empty()) {
    v.Add(apperr::MustField("pin"), "validation.required");
  } else if (pin.size() > kMaxPINBytes) {
    v.AddWithParams(apperr::MustField("pin"), "validation.too_long",
                    apperr::MustParams({{"maxLength", static_cast<std::int64_t>(kMaxPINBytes)}}));
  }
  return v.Err();
}

// Callers unpack this by position as user, role, device and pharmacy. The first three are all
// strings, so a swapped order would still compile.
std::tuple<std::string, std::string, std::string, tenant::ID> activityOf(authz::Role role, std::string_view device,
                                                                         const auth::Session& session) {
  return {session.Subject, authz::String(role), std::string(device), session.Tenant};
}

// Writers that don't implement ActivityNoter are skipped silently, so handlers can call this with
// any writer.
void noteRequestActivity(http::ResponseWriter& w, std::string_view user, std::string_view role, std::string_view device,
                         const tenant::ID& pharmacy) {
  if (auto* noter = dynamic_cast<response::ActivityNoter*>(&w)) noter->NoteActivity(user, role, device, pharmacy);
}

// The server administrator belongs to no pharmacy, so the tenant and device are left empty.
void noteServerAdministrator(http::ResponseWriter& w) {
  noteRequestActivity(w, "admin", "server_admin", "", tenant::ID());
}

// Rebuilds the session view from the carried token and the account session's state. A demo session
// is answered without asking AccountSessions; any other is refused when that store is absent.
http::HandlerFn handleSession(std::shared_ptr<const authDeps> deps) {
  return [deps = std::move(deps)](http::ResponseWriter& w, http::Request& r) {
    auto carried = carriedFrom(r.Context());
    if (!carried) {
      response::Error(w, apperr::Unauthenticated("auth.required"));
      return;
    }
    const auth::Session& session = carried->session;
    auto idle = idleTimeout(deps->Sessions.get(), r.Context());
    if (!idle.has_value()) {
      response::Error(w, idle.error());
      return;
    }
    signin::Result result;
    if (session.Tenant.IsDemo()) {
      result = signin::DemoResult();
    } else {
      if (!deps->AccountSessions) {
        refuseUnavailable(w);
        return;
      }
      auto state = deps->AccountSessions->Check(r.Context(), carried->key);
      if (!state.has_value()) {
        // Any error from Check ends the session, and it does so before the answer is written
        // because the cookie is cleared by a header.
        endRefusedSession(w, carried->key, *deps, session);
        response::Error(w, signin::TranslateError(state.error()));
        return;
      }
      // A token issued at version 3 is refused once the state says 4. Version 0 is refused even if
      // the token also says 0, so a state without a version never matches.
      if (state->SessionVersion == 0 || state->SessionVersion != session.Version) {
        endRefusedSession(w, carried->key, *deps, session);
        response::Error(w, apperr::Unauthenticated("auth.session_invalidated"));
        return;
      }
      result.State = *state;
    }
    // The identity comes from the token, while the names and the hostname come from the state
    // loaded above.
    result.Account.UserID = session.Subject;
    result.Account.PharmacyID = session.Tenant.String();
    result.Account.Role = authz::String(session.Role);
    response::JSON(w, 200,
                   deviceSessionView(r, deps->activityDeviceID,
                                     viewOf(session.ExpiresAt, wholeSeconds(*idle), result.State.SessionVersion,
                                            languageOf(*deps, r.Context()), station::From(r.Context()), result)));
  };
}

Context withDeviceSessionRequest(const Context& ctx) { return WithValue(ctx, deviceSessionContextKey, true); }

bool isDeviceSessionRequest(const Context& ctx) {
  const bool* marked = ctx.Value(deviceSessionContextKey);
  // The pointer is null when the context was never marked, which counts as an ordinary request.
  return marked && *marked;
}

void registerAuthRoutes(http::ServeMux& mux, const std::shared_ptr<const authDeps>& deps) {
  // Each handler keeps its own shared pointer to the dependencies, so they live as long as the
  // routes do.
  auto bind = [&deps](void (*fn)(http::ResponseWriter&, http::Request&, const authDeps&)) {
    return [deps, fn](http::ResponseWriter& w, http::Request& r) { fn(w, r, *deps); };
  };
  mux.HandleFunc("POST /api/v1/auth/login", bind(login));
  mux.HandleFunc("GET /api/v1/auth/pin", bind(pinRoster));
  mux.HandleFunc("POST /api/v1/auth/pin-login", bind(pinLogin));
  mux.HandleFunc("POST /api/v1/auth/logout", bind(logout));
  mux.HandleFunc("GET /api/v1/auth/session", handleSession(deps));
  mux.HandleFunc("GET /api/v1/accounts", bind(accounts));
  // Shares its handler with the GET route above; the POST method is what makes it refresh from the
  // directory.
  mux.HandleFunc("POST /api/v1/accounts/refresh", bind(accounts));
  mux.HandleFunc("POST /api/v1/auth/password", bind(changePassword));
}

}  // namespace veltrano::httpapi
