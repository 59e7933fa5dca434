/*
 * Sends requests through the session steps in process and checks the status, the error code, the
 * cookie headers and what the inner handler saw. The SessionChain tests start from a signed
 * cookie, with signer and idle tracker on one fake clock. The later tests put a ready session into
 * the context through ServeWith, so a single step or helper runs without a token. Where a status
 * is checked, the handler answers 204 on success, so a refusal shows as another code. Order
 * matters within a chain test, since clock moves and ended sessions carry over to the next
 * request.
 */
#include "server/internal/httpapi/sessions.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/stations/stationstest/fakes.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/networkpairing/clientversion.h"

namespace veltrano::httpapi {
namespace {

using namespace std::chrono_literals;

const std::string kKey(32, 'k');

// Filled in by the innermost handler. Serve resets it before a request, so the default values also
// stand for a handler that never ran.
struct Seen {
  bool session = false;
  std::string station;
};

class Policy final : public sessionpolicy::SessionPolicy {
 public:
  Result<std::int64_t> Load(const Context&) override {
    if (fail) return Fail(fail);
    return seconds;
  }
  Error Save(const Context&, std::int64_t) override { return {}; }
  // Ten minutes, shorter than the 15 that apply without a policy, so a test can tell which of the
  // two windows was used.
  std::int64_t seconds = 600;
  Error fail;
};

// A signer and idle tracker over one fake clock, and the chain's session steps in front of a handler
// that reports what reached it.
class SessionChain : public ::testing::Test {
 protected:
  SessionChain() {
    // Signer and idle tracker read the same clock, so one Advance moves token expiry and idle time
    // together.
    auto now = [this] { return clock_.Now(); };
    options_ = std::make_shared<SessionOptions>();
    options_->Signer = auth::NewSigner(kKey, {auth::WithClock(now)}).value();
    options_->Activity = auth::NewActivity({auth::WithActivityClock(now)}).value();
    options_->Cookie.Secure = true;
  }

  // Issues at the fake clock's current time, so moving the clock back first gives an older token.
  // Another pharmacy gives another session for the same user, which lets a test start over after
  // one has ended.
  std::string Token(std::string_view pharmacy = "apotheke") {
    auth::Identity id;
    id.Subject = "user-1";
    id.Scope = authz::Scope::Tenant;
    id.Tenant = tenant::MustParse(pharmacy);
    id.Role = authz::Role::Pharmacist;
    id.Version = 1;
    return options_->Signer->Issue(id).value();
  }

  http::ResponseRecorder Serve(std::string_view path, std::string_view token, std::string_view background = "",
                               bool with_header = false) {
    // Built anew for each request from the shared options_, so a Policy set halfway through a test
    // takes effect while the idle tracker keeps its memory. authenticateSession comes first
    // because the idle step judges the session it puts into the context.
    auto h = http::Chain(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
                           seen_.session = SessionFrom(r.Context()).has_value();
                           seen_.station = station::From(r.Context());
                           w.WriteHeader(204);
                         }),
                         {authenticateSession(options_), enforceIdleTimeout(options_)});
    auto r = http::NewRequest("GET", path);
    // An empty token means no Cookie header at all, not a cookie with an empty value.
    if (!token.empty()) r.Header.Set("Cookie", std::string(kSessionCookie) + "=" + std::string(token));
    // The flag tells a blank header from a missing one, which the text alone could not express.
    if (with_header) r.Header.Set(std::string(kBackgroundHeader), std::string(background));
    seen_ = Seen{};
    auto rec = http::ServeInProcess(*h, std::move(r));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(http::ResponseRecorder{});
  }

  // Declared before options_ and so destroyed after it: the signer and the tracker held there keep
  // a function that reads this clock.
  time::FakeClock clock_;
  std::shared_ptr<SessionOptions> options_;
  Seen seen_;
};

// Compared as a whole string, so a changed attribute or a changed order fails the tests. Max-Age=0
// makes a browser drop the cookie at once.
constexpr std::string_view kClearedCookie = "veltrano_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";

TEST_F(SessionChain, CookieStatesOnAPIAndWebPaths) {
  auto other = auth::NewSigner(std::string(32, 'o')).value();
  auth::Identity id{"user-1", authz::Scope::Tenant, tenant::MustParse("apotheke"), authz::Role::Pharmacist, 1};
  const std::string foreign = other->Issue(id).value();
  const std::string valid = Token();
  // Steps back 31 days, issues a token and returns, so that token is 31 days old and past its
  // lifetime when the loop runs. The valid one was issued before the step back and has age zero.
  clock_.Advance(-31 * 24h);
  const std::string expired = Token();
  clock_.Advance(31 * 24h);

  // A session counts as ended where a cookie was sent but did not verify. No cookie and an empty
  // cookie are both plain absence, and nothing is cleared.
  struct Case {
    std::string name, cookie;
    bool carried, ended;
  } cases[] = {
      {"none", "", false, false},
      {"empty", "=", false, false},
      {"another installation's token", foreign, false, true},
      {"expired", expired, false, true},
      {"valid", valid, true, false},
  };
  for (const auto& c : cases) {
    for (std::string path : {"/api/v1/orders", "/orders"}) {
      std::string cookie = c.cookie == "=" ? "" : c.cookie;
      http::ResponseRecorder rec;
      // "=" marks a cookie that is present with an empty value. Serve would send no header for it,
      // so this branch builds its own request and runs authenticateSession alone.
      if (c.cookie == "=") {
        auto h = authenticateSession(options_)(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
          seen_.session = SessionFrom(r.Context()).has_value();
          w.WriteHeader(204);
        }));
        auto r = http::NewRequest("GET", path);
        r.Header.Set("Cookie", "veltrano_session=");
        rec = http::ServeInProcess(*h, std::move(r)).value();
      } else {
        rec = Serve(path, cookie);
      }
      EXPECT_EQ(rec.Code, 204) << c.name << " " << path << ": a bad cookie never fails the request";
      EXPECT_EQ(seen_.session, c.carried) << c.name << " " << path;
      EXPECT_EQ(rec.HeaderMap.Get(kSessionEndedHeader), c.ended ? "1" : "") << c.name << " " << path;
      EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"), c.ended ? kClearedCookie : "") << c.name << " " << path;
    }
  }
}

TEST_F(SessionChain, IdleWindowOnTheFakeClock) {
  // Foreground just inside the window passes and refreshes it.
  std::string token = Token();
  EXPECT_EQ(Serve("/api/v1/orders", token).Code, 204);
  clock_.Advance(15min - 1s);
  EXPECT_EQ(Serve("/api/v1/orders", token).Code, 204);
  EXPECT_TRUE(seen_.session);

  // Idle for exactly the window: refused and cleared.
  clock_.Advance(15min);
  // Exactly 15:00 after the last refresh is already too late, while 14:59 passed above, so the
  // limit itself counts as idle.
  auto rec = Serve("/api/v1/orders", token);
  EXPECT_EQ(rec.Code, 401);
  EXPECT_EQ(ErrorCode(rec), "auth.session_idle_timeout");
  EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"), kClearedCookie);
  EXPECT_EQ(rec.HeaderMap.Get(kSessionEndedHeader), "1");

  // The ended session stays ended; a web path is served without it.
  rec = Serve("/orders", token);
  EXPECT_EQ(rec.Code, 204);
  EXPECT_FALSE(seen_.session);
  EXPECT_EQ(rec.HeaderMap.Get(kSessionEndedHeader), "1");

  // Polling the change feed for an hour keeps nothing alive.
  token = Token("apotheke-zwei");
  EXPECT_EQ(Serve("/api/v1/orders", token).Code, 204);
  int served_polls = 0;
  // Polls come at 0:30, 1:00 and so on after the foreground request. The 29th, at 14:30, is inside
  // the window; the 30th, at 15:00, is refused and so are the later ones, which gives 29 of 120.
  for (int i = 0; i < 120; ++i) {
    clock_.Advance(30s);
    if (Serve("/api/v1/data-changes", token).Code == 204) ++served_polls;
  }
  EXPECT_EQ(served_polls, 29) << "polls pass only while the last foreground request is inside the window";
  EXPECT_EQ(Serve("/api/v1/orders", token).Code, 401) << "background polls must not refresh the last activity";

  // A blank background header counts as foreground and keeps the session alive; a real one does not.
  token = Token("apotheke-drei");
  EXPECT_EQ(Serve("/api/v1/orders", token).Code, 204);
  clock_.Advance(10min);
  EXPECT_EQ(Serve("/api/v1/orders", token, "   ", true).Code, 204);
  clock_.Advance(10min);
  // Passes because the blank header refreshed the session ten minutes ago, but refreshes nothing
  // itself. Six minutes later that refresh is 16 minutes old and the session has ended; had this
  // request counted, six minutes would still be inside.
  EXPECT_EQ(Serve("/api/v1/orders", token, "1", true).Code, 204);
  clock_.Advance(6min);
  EXPECT_EQ(Serve("/api/v1/orders", token).Code, 401);
}

TEST_F(SessionChain, PolicyStoreWindowAndFailure) {
  auto policy = std::make_shared<Policy>();
  options_->Policy = policy;
  const std::string token = Token();
  EXPECT_EQ(Serve("/api/v1/orders", token).Code, 204);
  clock_.Advance(10min);
  EXPECT_EQ(Serve("/api/v1/orders", token).Code, 401) << "the stored ten minutes apply";

  // A failing store answers API requests with its error and keeps the cookie.
  policy->fail = errors::New("store: connection refused");
  const std::string second = Token("apotheke-zwei");
  // A store failure says nothing about the session, so the API answers 500 and, unlike after an
  // idle timeout, the client is not told to drop its cookie.
  auto rec = Serve("/api/v1/orders", second);
  EXPECT_EQ(rec.Code, 500);
  EXPECT_EQ(ErrorCode(rec), "internal.error");
  EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"), "");
  EXPECT_EQ(rec.HeaderMap.Get(kSessionEndedHeader), "");
  // A web path is still served, but without the session, whose idle window could not be
  // determined.
  rec = Serve("/orders", second);
  EXPECT_EQ(rec.Code, 204);
  EXPECT_FALSE(seen_.session);

  // A damaged stored policy falls back to 15 minutes, with an error line.
  auto lines = std::make_shared<Levels>();
  // The default logger is shared by the whole process, so it is kept here and put back below. The
  // checks in between are EXPECT, which carry on after a failure; an ASSERT would leave the test
  // with the replacement still installed.
  log::Logger previous = log::Default();
  log::SetDefault(log::Logger(lines));
  policy->fail = apperr::Internal(sessionpolicy::kErrDamaged);
  const std::string third = Token("apotheke-drei");
  EXPECT_EQ(Serve("/api/v1/orders", third).Code, 204);
  // Fourteen minutes lie between the stored ten and the fallback of fifteen, so passing here
  // proves that the fallback applies.
  clock_.Advance(14min);
  EXPECT_EQ(Serve("/api/v1/orders", third).Code, 204);
  log::SetDefault(previous);
  ASSERT_FALSE(lines->levels.empty());
  EXPECT_EQ(lines->levels[0], log::Level::Error);
}

auth::Session PharmacySession(std::string_view pharmacy = "apotheke") {
  auth::Session s;
  s.Subject = "user-1";
  s.Scope = authz::Scope::Tenant;
  s.Tenant = tenant::MustParse(pharmacy);
  s.Role = authz::Role::Pharmacist;
  s.Version = 1;
  s.ExpiresAt = time::Date(2030, 1, 1);
  return s;
}

// Keeps the user of the pharmacy session. The tenant is the empty ID, not tenant::PlatformScope,
// which is a separate case in PharmacyTenantRefusals.
auth::Session PlatformSession() {
  auth::Session s = PharmacySession();
  s.Scope = authz::Scope::Platform;
  s.Tenant = tenant::ID();
  s.Role = authz::Role::Admin;
  return s;
}

http::ResponseRecorder ServeWith(const std::shared_ptr<http::Handler>& h, std::optional<auth::Session> s,
                                 std::string_view path = "/api/v1/orders", Context ctx = Context()) {
  auto r = http::NewRequest("GET", path);
  // The session is added to the given context, so a station, device or client version already in
  // it reaches the handler too.
  if (s) ctx = withCarriedSession(ctx, carriedSession{*s, "key-1"});
  r.SetContext(ctx);
  auto rec = http::ServeInProcess(*h, std::move(r));
  EXPECT_TRUE(rec.has_value());
  return rec.value_or(http::ResponseRecorder{});
}

TEST(TrustedWorkstation, BindsTheWorkstationStationForPharmacySessions) {
  auto repo = std::make_shared<stations::stationstest::FakeRepository>();
  auto ws = std::make_shared<const stations::Workstation>(
      stations::NewWorkstation(repo, stations::WorkstationIdentity{stations::MustStationID("theke-1"), "Theke 1"}));
  std::string seen;
  bool ran = false;
  auto h = trustedWorkstation(ws)(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    ran = true;
    seen = station::From(r.Context());
    w.WriteHeader(204);
  }));

  EXPECT_EQ(ServeWith(h, PharmacySession()).Code, 204);
  EXPECT_EQ(seen, "theke-1");
  seen.clear();
  EXPECT_EQ(ServeWith(h, PlatformSession()).Code, 204);
  EXPECT_EQ(seen, "") << "a platform session has no station of a pharmacy";
  EXPECT_EQ(ServeWith(h, std::nullopt).Code, 204);
  EXPECT_EQ(seen, "");

  stations::ValidationError v(stations::kCodeTooLong, "label");
  v.Limit = 240;
  // Asking for the current workstation fails from here on, so the sign-out that follows can pass
  // only if it does without that lookup.
  repo->FailWith(stations::stationstest::FakeRepository::Op::kCurrentWorkstation, v);
  EXPECT_EQ(ServeWith(h, PharmacySession(), "/api/v1/auth/logout").Code, 204) << "sign-out never asks the station";
  // The sign-out request has just set this flag; the reset lets it show that the failing request
  // stops before the handler.
  ran = false;
  auto rec = ServeWith(h, PharmacySession());
  EXPECT_FALSE(ran);
  EXPECT_EQ(rec.Code, 422);
  EXPECT_EQ(ErrorCode(rec), "validation.too_long");
  EXPECT_NE(rec.Body.find("\"limit\":240"), std::string::npos) << rec.Body;
}

TEST(StationFault, MapsStationErrorsAndKeepsOthers) {
  const Error plain = errors::New("store: down");
  EXPECT_TRUE(errors::Is(stationFault(plain), plain));
  EXPECT_FALSE(stationFault(Error()));
  const Error coded = apperr::New("resource.not_found");
  EXPECT_TRUE(apperr::HasCode(stationFault(coded), "resource.not_found"));

  stations::RoomError room;
  room.Code = std::string(stations::kCodeRoomHasNoInbox);
  Error mapped = stationFault(room);
  EXPECT_TRUE(apperr::HasCode(mapped, stations::kCodeRoomHasNoInbox));
  EXPECT_NE(errors::As<stations::RoomError>(mapped), nullptr) << "the station error stays the cause";

  stations::ValidationError range(stations::kCodeOutOfRange, "not-a-registered-field");
  // Zero is a real lower bound, not an unset one, so min has to appear among the parameters below.
  range.Min = 0;
  range.Max = 5;
  mapped = stationFault(range);
  auto app = apperr::From(mapped);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Params().Find("field"), nullptr);
  ASSERT_NE(app->Params().Find("min"), nullptr);
  ASSERT_NE(app->Params().Find("max"), nullptr);
}

TEST(WriteActor, FromCarriedActorContextAndSession) {
  zeredivawrites::Actor server;
  server.Source = "server";
  EXPECT_EQ(WriteActor(Context()), server) << "a background job";

  zeredivawrites::Actor ready;
  ready.UserID = "job-owner";
  ready.Source = "partner";
  // The context holds a session of user-1 and an actor for job-owner. The actor is taken whole,
  // with nothing of the session mixed in.
  Context ctx = zeredivawrites::WithActor(withCarriedSession(Context(), {PharmacySession(), "k"}), ready);
  EXPECT_EQ(WriteActor(ctx), ready);

  auto repo = std::make_shared<stations::stationstest::FakeRepository>();
  ASSERT_TRUE(repo->Register(Context(), tenant::MustParse("apotheke"), stations::Draft{"waage-2", "Waage 2"}));
  auto options = std::make_shared<Options>();
  options->Stations = std::make_shared<const stations::Manager>(repo);

  // Blanks around an id are trimmed before the lookup, so " waage-2 " yields waage-2 and its
  // label. Text that is no valid station id is still recorded as the id, but with an empty label.
  struct Case {
    std::string name, station;
    std::string workstation;
  } cases[] = {
      {"valid station", " waage-2 ", "Waage 2"},
      {"invalid station id", "Waage 2!", ""},
  };
  for (const auto& c : cases) {
    zeredivawrites::Actor got;
    auto h = noteWriteIdentity(options)(
        http::MakeHandler([&](http::ResponseWriter&, http::Request& r) { got = WriteActor(r.Context()); }));
    Context base =
        networkpairing::WithClientVersion(withDeviceID(station::WithID(Context(), c.station), "device-7"), "2.4.0");
    ServeWith(h, PharmacySession(), "/api/v1/orders", base);
    EXPECT_EQ(got.UserID, "user-1") << c.name;
    EXPECT_EQ(got.DeviceID, "device-7") << c.name;
    EXPECT_EQ(got.WorkstationID, std::string(text::TrimSpace(c.station))) << c.name;
    EXPECT_EQ(got.ClientVersion, "2.4.0") << c.name;
    EXPECT_EQ(got.Workstation, c.workstation) << c.name;
    EXPECT_EQ(got.Source, "") << c.name;
  }
}

TEST(PharmacyScope, PharmacyTenantRefusals) {
  // The scope alone would pass for a pharmacy here, so this case shows that the tenant is checked
  // as well.
  auth::Session platform_tenant = PharmacySession();
  platform_tenant.Tenant = tenant::PlatformScope;
  auth::Session unset_scope = PharmacySession();
  unset_scope.Scope = authz::Scope{};
  auth::Session no_tenant = PharmacySession();
  no_tenant.Tenant = tenant::ID();
  struct Case {
    std::string name;
    std::optional<auth::Session> session;
    int status;
    std::string code;
  } cases[] = {
      {"no session", std::nullopt, 401, "auth.required"},
      {"platform scope", PlatformSession(), 403, "authz.platform_admin_has_no_tenant_data"},
      {"platform tenant", platform_tenant, 403, "authz.platform_admin_has_no_tenant_data"},
      {"other scope", unset_scope, 403, "authz.forbidden"},
      {"invalid tenant", no_tenant, 403, "authz.forbidden"},
      {"pharmacy", PharmacySession(), 204, ""},
  };
  for (const auto& c : cases) {
    tenant::ID got;
    auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
      auto [pharmacy, ok] = pharmacyTenant(w, r);
      // pharmacyTenant has already written the refusal, so the handler returns without touching
      // the response.
      if (!ok) return;
      got = pharmacy;
      w.WriteHeader(204);
    });
    auto rec = ServeWith(h, c.session);
    EXPECT_EQ(rec.Code, c.status) << c.name;
    EXPECT_EQ(ErrorCode(rec), c.code) << c.name;
    if (c.status == 204) {
      EXPECT_EQ(got, tenant::MustParse("apotheke"));
    }
  }
}

TEST(PharmacyScope, CapabilityFromTheCarriedSession) {
  auto h = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    if (requireCapability(w, r, authz::Capability::ManageStaff, tenant::MustParse("apotheke"))) w.WriteHeader(204);
  });
  auth::Session admin = PharmacySession();
  admin.Role = authz::Role::Admin;
  EXPECT_EQ(ServeWith(h, admin).Code, 204);
  EXPECT_EQ(ServeWith(h, PharmacySession("andere")).Code, 403) << "another pharmacy's staff";
  // Without a session the capability check answers 403, whereas pharmacyTenant answers 401.
  EXPECT_EQ(ServeWith(h, std::nullopt).Code, 403) << "no session is an empty principal";

  auth::Session platform_tenant = PlatformSession();
  auto unknown = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    if (sessionTenantOrUnknown(w, r).second) w.WriteHeader(204);
  });
  // pharmacyTenant refuses the same platform session with a different code, so the two helpers are
  // not interchangeable for clients.
  EXPECT_EQ(ErrorCode(ServeWith(unknown, platform_tenant)), "tenant.unknown");
  EXPECT_EQ(ServeWith(unknown, PharmacySession()).Code, 204);
}

}  // namespace
}  // namespace veltrano::httpapi
