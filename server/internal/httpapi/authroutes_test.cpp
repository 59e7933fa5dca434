/*
 * Sends in-process HTTP requests through the sign-in routes and compares status codes, JSON bodies
 * and headers, with fakes in place of the account service and the stores. The shared fixture
 * builds one set of dependencies; a test changes those objects between requests, and the next
 * request sees the change because the handler is rebuilt around the same pointers. Tokens taken
 * from a sign-in's cookie are sent back to reach the session, password, logout and account routes.
 * Signer, activity tracker and throttles read one fake clock, so expiry and retry times are exact.
 * Separate cases call the PIN wrapper for network devices and the language fallback directly.
 */
#include "server/internal/httpapi/authroutes.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/activity.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/networkdevice.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {
namespace {

using namespace std::chrono_literals;

// Account session that reports the state a test puts into its field and hands out empty
// credentials, so sign-in results can carry a session object without any account service behind
// it.
class NoSession final : public signin::AccountSession {
 public:
  signin::SessionState State() const override { return state; }
  profileauth::Credential ProfileCredential() const override { return {}; }
  Result<profileauth::Credential> FreshProfileCredential(const Context&) override { return profileauth::Credential(); }
  syncauth::Credential SyncCredential() const override { return {}; }
  signin::SessionState state;
};

// Builds a successful sign-in result. The session gets a copy of the state, so the state must be
// filled before that copy. The role is set only on the account and not on the profile, which lets
// the session view test see the token's role used instead. Session version 3 is the number that
// test's pharmacist token has to match.
signin::Result Signed(std::string user, std::string pharmacy = "apotheke") {
  signin::Result r;
  r.Account.UserID = std::move(user);
  r.Account.PharmacyID = std::move(pharmacy);
  r.Account.Username = "anna@apotheke.example";
  r.Account.Role = "admin";
  r.State.SessionVersion = 3;
  r.State.Profile.User.displayName = "Anna Apotheke";
  r.State.Profile.Pharmacy.Name = "Apotheke am Markt";
  r.State.Hostname = "server.apotheke.example";
  auto session = std::make_shared<NoSession>();
  session->state = r.State;
  r.Session = session;
  return r;
}

// Answers by e-mail address: a pharmacy account signs in, everything else is refused with its code.
class FakeSignIn final : public SignInService, public PINSignInService {
 public:
  Result<signin::Result> SignIn(const Context&, const accountservice::Credentials& c) override {
    // Password and PIN sign-ins share this counter, so an unchanged value proves that a request
    // was refused before it reached either service.
    ++calls;
    if (auto it = results.find(c.Email); it != results.end()) return it->second;
    // An address without a prepared result becomes the error code itself: signing in as
    // "internal.unavailable" fails with internal.unavailable. Tests pick the failure they want
    // through the e-mail field.
    return Fail(apperr::New(c.Email));
  }
  Error ChangePassword(const Context&, const accountservice::PasswordChange&) override { return {}; }
  Result<accountwire::PINAccountsResponse> PINAccounts(const Context&) override {
    // Fails on each call, which is what makes the PIN overview answer enabled false with an empty
    // account list.
    return Fail(errors::New("account service: down"));
  }
  Result<signin::Result> SignInWithPIN(const Context&, std::string_view user_id, std::string_view) override {
    ++calls;
    // Succeeds for any user id and PIN, and the pharmacy is the default "apotheke". A refusal seen
    // by a test therefore comes from the code around this service.
    return Signed(std::string(user_id));
  }
  std::map<std::string, signin::Result> results;
  int calls = 0;
};

// Keeps recorded entries in call order without merging duplicates, so the list size equals the
// number of writes.
class FakeRoster final : public AccountRoster {
 public:
  Error RecordAccount(const Context&, const tenant::ID&, const RosterEntry& e) override {
    entries.push_back(e);
    return {};
  }
  std::vector<RosterEntry> entries;
};

// One object plays the remote directory, the local cache and the staff records, which is why the
// account test passes it three times. The pharmacy argument is ignored: reads return the fields as
// the test set them.
class FakeAccounts final : public AccountDirectory, public AccountDirectoryCache, public StaffRecords {
 public:
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context&, const tenant::ID&,
                                                               std::string_view) override {
    return directory;
  }
  Error RecordAccount(const Context&, const tenant::ID&, const RosterEntry& e) override {
    // The check comes before the append, so the failing entry is not stored while entries written
    // earlier in the same refresh remain.
    if (e.ID == fail_on) return apperr::New("internal.unavailable");
    cache.push_back(e);
    return {};
  }
  Result<std::vector<RosterEntry>> Roster(const Context&, const tenant::ID&) override { return cache; }
  Result<std::vector<StaffEntry>> Entries(const Context&, const tenant::ID&) override { return staff; }
  std::vector<accountwire::DirectoryAccount> directory;
  std::vector<RosterEntry> cache;
  std::vector<StaffEntry> staff;
  std::string fail_on;
};

// The auth routes behind the client-address, session and station steps, with the real signer,
// tracker and throttles.
class AuthRoutes : public ::testing::Test {
 protected:
  // The service, holder and roster fakes already exist here although they are declared last,
  // because default member initializers run before the constructor body. The clock lambda captures
  // the fixture, so the objects built with it must not be used after the fixture is gone.
  AuthRoutes() {
    auto now = [this] { return clock_.Now(); };
    auto sessions = std::make_shared<SessionOptions>();
    sessions->Signer = auth::NewSigner(std::string(32, 'k'), {auth::WithClock(now)}).value();
    sessions->Activity = auth::NewActivity({auth::WithActivityClock(now)}).value();
    // Gives the cookie its Secure attribute and its lifetime: 30 * 24 h is 2592000 seconds, the
    // Max-Age expected in the login test.
    sessions->Cookie = CookieOptions{true, 30 * 24h};
    sessions_ = sessions;
    deps_ = std::make_shared<authDeps>();
    deps_->SignIn = signin_;
    deps_->PINSignIn = signin_;
    deps_->Sessions = sessions_;
    deps_->AccountSessions = holder_;
    deps_->Roster = roster_;
    deps_->LoginThrottle = auth::NewThrottle(auth::Kind::Login, {auth::WithThrottleClock(now)}).value();
    deps_->PasswordThrottle = auth::NewThrottle(auth::Kind::Password, {auth::WithThrottleClock(now)}).value();
    deps_->pharmacyLanguage = [](const Context&) { return std::string("de"); };
    signin_->results["anna@apotheke.example"] = Signed("user-a");
  }

  // Builds a fresh mux and step chain around the shared dependencies. Nothing that must last
  // between requests may live in the chain itself; throttle counts, tracked sessions and fakes
  // survive because they hang off the fixture's pointers.
  std::shared_ptr<http::Handler> Handler() {
    auto mux = std::make_shared<http::ServeMux>();
    registerAuthRoutes(*mux, deps_);
    return http::Chain(mux, {noteClientAddress(false), authenticateSession(sessions_), enforceIdleTimeout(sessions_),
                             trustedWorkstation(nullptr)});
  }

  http::ResponseRecorder Do(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& cookie = "") {
    auto r = http::NewRequest(method, path, body);
    // A fixed client address puts the requests of a test into the same login bucket, which the
    // throttle test depends on.
    r.RemoteAddr = "192.0.2.10:4000";
    if (!body.empty()) r.Header.Set("Content-Type", "application/json");
    if (!cookie.empty()) r.Header.Set("Cookie", "veltrano_session=" + cookie);
    auto rec = http::ServeInProcess(*Handler(), std::move(r));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(http::ResponseRecorder{});
  }

  http::ResponseRecorder Login(const std::string& email) {
    // The address is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    return Do("POST", "/api/v1/auth/login", R"({"email":")" + email + R"(","password":"pw"})");
  }

  // Returns the first cookie's value, or "" when the response set none. Passing "" on to a request
  // sends no Cookie header, so a failed sign-in shows up later as a request without a session.
  static std::string TokenOf(const http::ResponseRecorder& rec) {
    auto cookies = http::ParseSetCookies(rec.HeaderMap);
    return cookies.empty() ? "" : cookies.front().Value;
  }

  time::FakeClock clock_;
  std::shared_ptr<SessionOptions> sessions_;
  std::shared_ptr<authDeps> deps_;
  std::shared_ptr<FakeSignIn> signin_ = std::make_shared<FakeSignIn>();
  std::shared_ptr<FakeHolder> holder_ = std::make_shared<FakeHolder>();
  std::shared_ptr<FakeRoster> roster_ = std::make_shared<FakeRoster>();
};

TEST_F(AuthRoutes, LoginBucketCountsOnlyRealGuesses) {
  // Twelve failures that must leave the bucket untouched: malformed JSON, blank PIN fields, a
  // missing second factor and an unavailable service, three times each. Had they counted, the
  // wrong passwords below would be throttled too early.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Do("POST", "/api/v1/auth/login", "{not json").Code, 400);
    EXPECT_EQ(ErrorCode(Do("POST", "/api/v1/auth/pin-login", R"({"userId":" ","pin":""})")), "validation.failed");
    EXPECT_EQ(ErrorCode(Login("auth.second_factor_required")), "auth.second_factor_required");
    EXPECT_EQ(ErrorCode(Login("internal.unavailable")), "internal.unavailable");
  }
  // Four wrong passwords here and one after the success make five, and the next attempt is
  // refused. The success in between does not clear the earlier failures.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ErrorCode(Login("auth.invalid_credentials")), "auth.invalid_credentials");
  EXPECT_EQ(Login("anna@apotheke.example").Code, 200) << "a success of another account";
  EXPECT_EQ(ErrorCode(Login("auth.invalid_credentials")), "auth.invalid_credentials");

  // Taken before the blocked attempts and compared after both, to show that a throttled request
  // never reaches the sign-in service, not even with valid credentials.
  const int calls = signin_->calls;
  auto rec = Login("auth.invalid_credentials");
  EXPECT_EQ(rec.Code, 429);
  EXPECT_EQ(ErrorCode(rec), "auth.rate_limited");
  EXPECT_EQ(rec.HeaderMap.Get("Retry-After"), "900");
  EXPECT_EQ(Login("anna@apotheke.example").Code, 429) << "the address stays blocked for every account";
  EXPECT_EQ(signin_->calls, calls);
}

TEST_F(AuthRoutes, LoginSetsTheCookieAfterEveryStep) {
  auto rec = Login("anna@apotheke.example");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const std::string token = TokenOf(rec);
  EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"),
            "veltrano_session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(rec.Body, R"({"user":{"id":"user-a","displayName":"Anna Apotheke","avatarUrl":"/api/v1/account/avatar",)"
                      R"("role":"admin"},"pharmacy":{"id":"apotheke","name":"Apotheke am Markt","language":"de"},)"
                      R"("session":{"expiresAt":"2026-02-01T03:04:05Z","idleTimeoutSeconds":900,"sessionVersion":3},)"
                      R"("workstation":{"id":"","hostname":"server.apotheke.example"}})"
                      "\n");
  // The holder adopts the session under the activity key derived from the issued token, so the
  // cookie value alone is enough to find it again.
  ASSERT_EQ(holder_->adopted.size(), 1u);
  EXPECT_EQ(holder_->adopted[0], auth::ActivityKey(token));
  ASSERT_EQ(roster_->entries.size(), 1u);
  EXPECT_EQ(roster_->entries[0].ID, "user-a");
  EXPECT_EQ(sessions_->Activity->Len(), 1u);
}

TEST_F(AuthRoutes, EstablishSessionRefusals) {
  signin_->results["reserved"] = Signed("user-r", "demo");
  auto rec = Login("reserved");
  EXPECT_EQ(ErrorCode(rec), "tenant.reserved");
  EXPECT_NE(rec.Body.find(R"("pharmacy":"demo")"), std::string::npos) << rec.Body;
  EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"), "");

  deps_->currentWorkstationID = [](const Context&, const tenant::ID&) -> Result<std::string> {
    stations::RoomError err;
    err.Code = std::string(stations::kCodeRoomHasNoInbox);
    return Fail(Error(err));
  };
  rec = Login("anna@apotheke.example");
  EXPECT_EQ(ErrorCode(rec), stations::kCodeRoomHasNoInbox);
  EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"), "");
  // Must be cleared, or the next login would stop at the workstation lookup and never reach the
  // failing policy store.
  deps_->currentWorkstationID = nullptr;

  // A policy store that fails after the token was issued: no cookie, no tracked session.
  class Broken final : public sessionpolicy::SessionPolicy {
   public:
    Result<std::int64_t> Load(const Context&) override { return Fail(errors::New("store: down")); }
    Error Save(const Context&, std::int64_t) override { return {}; }
  };
  sessions_->Policy = std::make_shared<Broken>();
  rec = Login("anna@apotheke.example");
  EXPECT_EQ(rec.Code, 500);
  EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"), "");
  // Nothing has cleared the tracker or the holder since the start, so these two checks cover all
  // three refused sign-ins, not just the last.
  EXPECT_EQ(sessions_->Activity->Len(), 0u);
  EXPECT_TRUE(holder_->adopted.empty());
}

TEST_F(AuthRoutes, SessionView) {
  // The demonstration pharmacy needs no holder and compares no version.
  deps_->AccountSessions = nullptr;
  // The token carries version 9 but the answer reports 1, which shows that the demonstration
  // pharmacy's version does not come from the token.
  auth::Identity demo{"demo-user", authz::Scope::Tenant, tenant::Demo(), authz::Role::Admin, 9};
  auto rec = Do("GET", "/api/v1/auth/session", "", sessions_->Signer->Issue(demo).value());
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("sessionVersion":1)"), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("avatarUrl":"")"), std::string::npos) << rec.Body;
  deps_->AccountSessions = holder_;

  auth::Identity pharmacist{"user-p", authz::Scope::Tenant, tenant::MustParse("apotheke"), authz::Role::Pharmacist, 3};
  const std::string token = sessions_->Signer->Issue(pharmacist).value();
  // Held version 3 equals the token's version 3, so the view is granted. Raising the held version
  // to 4 further down makes the same token invalid.
  holder_->state = Signed("x").State;
  rec = Do("GET", "/api/v1/auth/session", "", token);
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("role":"pharmacist")"), std::string::npos) << "the token's role without a profile role";
  EXPECT_NE(rec.Body.find(R"("workstation":{"id":"",)"), std::string::npos) << rec.Body;

  EXPECT_EQ(rec.Body.find("device_id"), std::string::npos) << "only the device-session request names the device";

  // The device handler's session request names its device.
  deps_->activityDeviceID = "device-7";
  // Built by hand because the mark lives in the request context, which the fixture's request
  // helper gives no access to.
  auto marked = http::NewRequest("GET", "/api/v1/auth/session");
  marked.Header.Set("Cookie", "veltrano_session=" + token);
  marked.SetContext(withDeviceSessionRequest(marked.Context()));
  auto device = http::ServeInProcess(*Handler(), std::move(marked));
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->Code, 200) << device->Body;
  EXPECT_NE(device->Body.find(R"("device_id":"device-7")"), std::string::npos) << device->Body;

  holder_->state.SessionVersion = 4;
  rec = Do("GET", "/api/v1/auth/session", "", token);
  EXPECT_EQ(rec.Code, 401);
  EXPECT_EQ(ErrorCode(rec), "auth.session_invalidated");
  EXPECT_EQ(rec.HeaderMap.Get(kSessionEndedHeader), "1");
  EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"), "veltrano_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  ASSERT_EQ(holder_->ended.size(), 1u);
  // The code differs from the first refusal: ending the session also ended its activity key, so
  // the idle check now answers before versions are compared.
  EXPECT_EQ(ErrorCode(Do("GET", "/api/v1/auth/session", "", token)), "auth.session_idle_timeout")
      << "the ended session stays ended";
}

TEST_F(AuthRoutes, PINLoginValidationAndRoster) {
  // Eight digits are the longest PIN accepted and nine are refused with maxLength 8. Blanks around
  // the user id do not prevent the sign-in.
  EXPECT_EQ(Do("POST", "/api/v1/auth/pin-login", R"({"userId":" user-a ","pin":"12345678"})").Code, 200);
  auto rec = Do("POST", "/api/v1/auth/pin-login", R"({"userId":"user-a","pin":"123456789"})");
  EXPECT_EQ(ErrorCode(rec), "validation.failed");
  EXPECT_NE(rec.Body.find(R"("maxLength":8)"), std::string::npos) << rec.Body;

  rec = Do("GET", "/api/v1/auth/pin");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, "{\"enabled\":false,\"accounts\":[]}\n") << "a failing roster offers no PIN";
  deps_->PINSignIn = nullptr;
  EXPECT_EQ(ErrorCode(Do("POST", "/api/v1/auth/pin-login", R"({"userId":"u","pin":"1"})")),
            "auth.pin_sign_in_disabled");
}

TEST_F(AuthRoutes, LogoutAndPasswordChangeEndTheSession) {
  const std::string token = TokenOf(Login("anna@apotheke.example"));
  auto rec = Do("POST", "/api/v1/auth/password", R"({"password":"a","newPassword":"b"})", token);
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, "{\"needsLogin\":true}\n");
  EXPECT_EQ(rec.HeaderMap.Get(kSessionEndedHeader), "1");
  EXPECT_EQ(ErrorCode(Do("GET", "/api/v1/auth/session", "", token)), "auth.session_idle_timeout");

  EXPECT_EQ(Do("POST", "/api/v1/auth/logout").Code, 204) << "logout always answers 204";
  // Without this step both sign-ins would happen at the same instant of the fake clock for the
  // same account. The second token must not share the key that the password change has ended.
  clock_.Advance(1s);
  const std::string second = TokenOf(Login("anna@apotheke.example"));
  EXPECT_EQ(Do("POST", "/api/v1/auth/logout", "", second).Code, 204);
  EXPECT_EQ(holder_->ended.back(), auth::ActivityKey(second));
  EXPECT_EQ(Do("GET", "/api/v1/auth/session", "", second).Code, 401);
}

TEST_F(AuthRoutes, AccountDirectory) {
  auto accounts = std::make_shared<FakeAccounts>();
  deps_->Accounts = AccountsDeps{accounts, accounts, accounts};
  accounts->cache = {{"user-a", "Anna", "anna", "admin", true}};
  // The second user has staff data but no roster entry and still appears under staffStations. Only
  // the record with a non-empty second field reports a PIN.
  accounts->staff = {{"user-a", "hash", {4, 1}}, {"user-b", "", {2}}};
  // This sign-in writes to the fixture's roster, not to the account fake's cache, so the cache
  // sizes below count refresh writes alone.
  const std::string admin = TokenOf(Login("anna@apotheke.example"));

  auto rec = Do("GET", "/api/v1/accounts", "", admin);
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"users":[{"id":"user-a","name":"Anna","username":"anna","role":"admin","active":true}],)"
                      R"("staffStations":{"user-a":{"positions":["pharmacist","filling"],"hasPin":true},)"
                      R"("user-b":{"positions":["shipping"],"hasPin":false}}})"
                      "\n");

  rec = Do("POST", "/api/v1/accounts/refresh", "", admin);
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"({"users":[],)"), std::string::npos) << rec.Body;
  EXPECT_EQ(accounts->cache.size(), 1u) << "an empty directory leaves the cached roster";

  accounts->directory = {{"user-c", "carl", "Carl", "pharmacist", true}, {"user-d", "dora", "Dora", "admin", true}};
  accounts->fail_on = "user-d";
  rec = Do("POST", "/api/v1/accounts/refresh", "", admin);
  EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
  // One cached entry plus the new user-c makes two; user-d failed. A refresh is not rolled back.
  ASSERT_EQ(accounts->cache.size(), 2u) << "the write before the failure stays";
  EXPECT_EQ(accounts->cache[1].ID, "user-c");

  auth::Identity other{"user-x", authz::Scope::Tenant, tenant::MustParse("andere"), authz::Role::Admin, 3};
  EXPECT_EQ(Do("GET", "/api/v1/accounts", "", sessions_->Signer->Issue(other).value()).Code, 200)
      << "an administrator of another pharmacy sees that pharmacy's list";
  EXPECT_EQ(ErrorCode(Do("GET", "/api/v1/accounts")), "auth.required");
}

TEST_F(AuthRoutes, SessionViewOverTheHeldAccountSession) {
  auto holder = std::make_shared<signin::Holder>([this] { return clock_.Now(); });
  // The real holder must be in place before the sign-in, because that is when the session is
  // adopted; otherwise the view would find no session for the token.
  deps_->AccountSessions = heldAccountSessions(holder);
  const std::string token = TokenOf(Login("anna@apotheke.example"));
  auto rec = Do("GET", "/api/v1/auth/session", "", token);
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("displayName":"Anna Apotheke")"), std::string::npos) << rec.Body;

  holder->End(auth::ActivityKey(token));
  rec = Do("GET", "/api/v1/auth/session", "", token);
  EXPECT_EQ(ErrorCode(rec), "auth.required") << "a key the holder forgot is refused";
  EXPECT_EQ(rec.HeaderMap.Get(kSessionEndedHeader), "1");
}

TEST(NetworkDevicePINSignIn, RefusesResultsOfAnotherPharmacy) {
  auto next = std::make_shared<FakeSignIn>();
  networkDevicePINSignIn device(next, tenant::MustParse("apotheke"));
  auto got = device.SignInWithPIN(Context(), "user-a", "1234");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Account.UserID, "user-a");

  // The service still succeeds for "apotheke", so the wrapper bound to "andere" has to compare the
  // pharmacy of the result and turn a success into authz.forbidden.
  networkDevicePINSignIn elsewhere(next, tenant::MustParse("andere"));
  got = elsewhere.SignInWithPIN(Context(), "user-a", "1234");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(apperr::HasCode(got.error(), "authz.forbidden"));
}

}  // namespace
}  // namespace veltrano::httpapi

namespace veltrano::httpapi {
namespace {

// Setup store that answers each load with the result given at construction, either a record or a
// failure.
class languageSetup final : public setup::Repository {
 public:
  explicit languageSetup(Result<setup::Config> config) : config_(std::move(config)) {}
  Result<bool> Required(const Context&) override { return false; }
  Result<setup::Config> Load(const Context&) override { return config_; }
  Error Complete(const Context&, const setup::Config&) override { return Error(); }
  Result<bool> Demo(const Context&) override { return false; }

 private:
  Result<setup::Config> config_;
};

// Walks the order of precedence: no source gives "", the setup record gives "de", a failing load
// gives "" instead of an error, and an explicit language function wins over the record with "en".
TEST(AuthDeps, PharmacyLanguageFallsBackToTheSetupRecord) {
  setup::Config german;
  german.Language = "de";
  Options o;
  EXPECT_EQ(authDepsOf(o).pharmacyLanguage(Context()), "");
  o.Setup = std::make_shared<languageSetup>(german);
  EXPECT_EQ(authDepsOf(o).pharmacyLanguage(Context()), "de");
  o.Setup = std::make_shared<languageSetup>(Fail(apperr::New("setup.incomplete")));
  EXPECT_EQ(authDepsOf(o).pharmacyLanguage(Context()), "");
  o.Setup = std::make_shared<languageSetup>(german);
  o.PharmacyLanguage = [](const Context&) { return std::string("en"); };
  EXPECT_EQ(authDepsOf(o).pharmacyLanguage(Context()), "en");
}

}  // namespace
}  // namespace veltrano::httpapi
