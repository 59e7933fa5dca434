/*
 * Runs the staff routes against a real settings repository, with a fake clock behind the throttle.
 * storedStaff adapts the repository to the record and timeout interfaces; the fixture mounts the
 * routes on first use and places a pharmacist's session straight into each request. The tests
 * change PINs through the HTTP route and then check the list, the throttling and the token
 * lifetime. Steps within a test build on the records and failure counts left by the earlier ones,
 * so their order matters.
 */
#include "server/internal/httpapi/staff_routes.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/pin.h"
#include "server/internal/auth/staff.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/httpapi/analytics_test.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::httpapi {
namespace {

namespace repo = repository::settings;

// The staff records and the check-in lifetime of the settings repository.
class storedStaff final : public StaffRecords, public StationTimeouts {
 public:
  explicit storedStaff(std::shared_ptr<repo::Repository> r) : repo_(std::move(r)) {}
  Result<std::vector<StaffEntry>> Entries(const Context& ctx, const tenant::ID& t) override {
    std::vector<StaffEntry> out;
    repo::EmployeeQuery q;
    // Reads page by page: NextAfter is the cursor for the next query, and an empty one marks the
    // last page. An error on a later page discards what was collected.
    for (;;) {
      auto page = repo_->Employees(ctx, t, q);
      if (!page.has_value()) return Fail(page.error());
      for (const auto& e : page->Employees) out.push_back(entryOf(e));
      if (page->NextAfter.empty()) return out;
      q.After = page->NextAfter;
    }
  }
  Result<StaffEntry> Entry(const Context& ctx, const tenant::ID& t, std::string_view id) override {
    auto e = repo_->Employee(ctx, t, id);
    if (!e.has_value()) return Fail(e.error());
    return entryOf(*e);
  }
  Result<StaffEntry> ChangeEntry(const Context& ctx, const tenant::ID& t, std::string_view id,
                                 const std::function<StaffEntry(const StaffEntry&)>& change) override {
    // The change runs inside the repository's callback on the current employee, so it is applied
    // to the record being updated and not to a copy read earlier.
    auto done =
        repo_->ChangeEmployee(ctx, t, id, [&](const repo::Employee& current, bool) -> Result<repo::EmployeeUpdate> {
          auto next = change(entryOf(current));
          repo::Employee e{next.AccountID, next.PINHash, {}};
          for (int p : next.Positions) e.Positions.push_back(static_cast<repo::Position>(p));
          // The second value asks for removal when neither a PIN nor a position is left.
          return repo::EmployeeUpdate{e, e.PINHash.empty() && e.Positions.empty()};
        });
    if (!done.has_value()) return Fail(done.error());
    // A removed employee is reported as an empty entry with its id, which is what AdministerPIN
    // recognises as a removal and setPIN answers with 204.
    if (done->Remove) return StaffEntry{std::string(id), "", {}};
    return entryOf(done->Employee);
  }
  Result<time::Duration> StationPINTimeout(const Context& ctx, const tenant::ID& t) override {
    return repo_->StationPINTimeout(ctx, t);
  }

 private:
  // Positions pass through as plain integers in both directions, so the numbering of
  // repo::Position and staff::Position must agree.
  static StaffEntry entryOf(const repo::Employee& e) {
    StaffEntry out{e.AccountID, e.PINHash, {}};
    for (auto p : e.Positions) out.Positions.push_back(static_cast<int>(p));
    return out;
  }
  std::shared_ptr<repo::Repository> repo_;
};

TEST(StaffRoutes, AccountBucketKey) {
  // The fixed key shows any change to the subject or its derivation, which would move accounts to
  // other buckets.
  EXPECT_EQ(staffAccountBucket(tenant::Demo(), "acc-1"), "Z8UopWnhxz9wqGYHnURlZ7xruanOV8jcnvfsP-BUthk");
  // The throttle's own derivation over the same 35 bytes.
  std::string subject("station-account\0demo\0acc-1", 26);
  // The length 26 is given because the subject contains NULs: 15 + 1 + 4 + 1 + 5. Without it the
  // string would end after the first 15 characters.
  EXPECT_EQ(staffAccountBucket(tenant::Demo(), "acc-1"), auth::BucketKey(auth::Kind::Password, subject));
}

class StaffRouteTest : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp can skip or fail, and a return there does not stop this one, so nothing below
    // may touch the store in that case.
    if (IsSkipped() || HasFatalFailure()) return;
    records = std::make_shared<storedStaff>(repo::New(store_));
    pharmacy = FreshTenant();
    session = analyticsPharmacist();
    // A fresh tenant for each test keeps its records apart from those of other tests.
    session.Tenant = pharmacy;
    // The clock is captured as a shared pointer copy, so the throttle can use it independently of
    // the fixture. The signer below is not given this clock; advancing it moves only the throttle.
    throttle =
        auth::NewThrottle(auth::Kind::Password, {auth::WithThrottleClock([c = clock] { return c->Now(); })}).value();
    signer = std::const_pointer_cast<auth::StaffSigner>(auth::NewStaffSigner(std::string(32, 'k')).value());
  }
  // The managed flag is copied into the handlers' dependencies here, so changing it later has no
  // effect until the mux is built again. The records object is passed twice, as records and as
  // timeouts.
  void build() {
    mux = std::make_shared<http::ServeMux>();
    recordingMux rec(*mux);
    RegisterStaff(rec, managed, records, signer, records, throttle);
    // Compares the mounted patterns with the declared list, so adding or renaming a route needs
    // both places changed.
    EXPECT_EQ(rec.registered(), mountList("staff"));
  }
  // All requests come from one address unless the test names another, so failures add up in a
  // single address bucket. The session is put into the context directly, with no login involved.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "",
                               std::string remote = "192.0.2.7:40000") {
    if (!mux) build();
    auto r = http::NewRequest(method, target, std::move(body));
    r.RemoteAddr = std::move(remote);
    if (method != "GET") r.Header.Set("Content-Type", "application/json");
    return http::ServeInProcess(*mux, r.WithContext(withCarriedSession(r.Context(), carriedSession{session, "k"})))
        .value();
  }
  http::ResponseRecorder setPIN(std::string_view account, std::string body) {
    return serve("PUT", "/api/v1/staff/" + std::string(account) + "/pin", std::move(body));
  }
  // Account and PIN are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  http::ResponseRecorder checkIn(std::string_view account, std::string_view pin,
                                 std::string remote = "192.0.2.7:40000") {
    return serve("POST", "/api/v1/staff/checkin",
                 R"({"accountId":")" + std::string(account) + R"(","pin":")" + std::string(pin) + R"("})",
                 std::move(remote));
  }

  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<storedStaff> records;
  std::shared_ptr<auth::Throttle> throttle;
  std::shared_ptr<auth::StaffSigner> signer;
  std::shared_ptr<http::ServeMux> mux;
  tenant::ID pharmacy;
  auth::Session session;
  bool managed = false;
};

TEST_F(StaffRouteTest, PINsAndPositions) {
  struct Step {
    std::string name, account, body;
    int status;
    std::string answer;  // exact body, or the error code
  };
  // The steps for acc-1 form one story: PIN and two positions, then shipping only, then no
  // positions but still a PIN, and finally an empty PIN that removes the entry. Duplicate and
  // unknown positions disappear and the order is normalised. The four umlauts take eight bytes in
  // UTF-8 but pass as four characters; three characters are too few and 33 too many.
  const std::vector<Step> steps = {
      {"first PIN", "acc-1", R"({"pin":"1234","positions":["pharmacist","filling","filling","cook"]})", 200,
       R"({"accountId":"acc-1","positions":["filling","pharmacist"],"hasPin":true})"},
      {"null keeps the PIN", "acc-1", R"({"pin":null,"positions":["shipping"]})", 200,
       R"({"accountId":"acc-1","positions":["shipping"],"hasPin":true})"},
      {"absent keeps the PIN, no list removes positions", "acc-1", R"({})", 200,
       R"({"accountId":"acc-1","positions":[],"hasPin":true})"},
      {"three characters", "acc-2", R"({"pin":"123","positions":["filling"]})", 422, "validation.too_short"},
      {"33 characters", "acc-2", R"({"pin":")" + std::string(33, '1') + R"(","positions":["filling"]})", 422,
       "validation.too_long"},
      {"four umlauts", "acc-2", R"({"pin":"äöüß","positions":["filling"]})", 200,
       R"({"accountId":"acc-2","positions":["filling"],"hasPin":true})"},
      {"blank account", "%20", R"({"pin":"1234"})", 400, "request.missing_parameter"},
      {"emptied entry", "acc-1", R"({"pin":"","positions":[]})", 204, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto rec = setPIN(s.account, s.body);
    EXPECT_EQ(rec.Code, s.status) << rec.Body;
    if (s.status == 200) {
      // The JSON answer ends with a newline, which is part of the exact comparison.
      EXPECT_EQ(rec.Body, s.answer + "\n");
    } else if (!s.answer.empty()) {
      EXPECT_EQ(ErrorCode(rec), s.answer);
    }
  }
  auto rec = setPIN("acc-3", R"({"pin":"123"})");
  EXPECT_NE(rec.Body.find(R"("params":{"field":"pin","minLength":4})"), std::string::npos) << rec.Body;
  // A refused PIN must not leave an entry behind, not even an empty one.
  EXPECT_EQ(apperr::From(records->Entry(Context(), pharmacy, "acc-3").error())->Code(), "resource.not_found");

  rec = serve("GET", "/api/v1/staff");
  // acc-1 was removed by the last step and acc-3 was never stored, so only acc-2 is left.
  EXPECT_EQ(rec.Body, R"({"staff":[{"accountId":"acc-2","hasPin":true,"positions":["filling"]}]})"
                      "\n");
  EXPECT_EQ(serve("GET", "/api/v1/staff?position=shipping").Body, R"({"staff":[]})"
                                                                  "\n");
  rec = serve("GET", "/api/v1/staff?position=Filling");
  EXPECT_EQ(rec.Code, 400);
  EXPECT_EQ(ErrorCode(rec), "request.invalid_parameter");

  // The administration still sets PINs while the route refuses.
  managed = true;
  // Dropping the mux makes the next request mount the routes again with the new flag.
  mux.reset();
  rec = setPIN("acc-4", R"({"pin":"1234"})");
  EXPECT_EQ(rec.Code, 403);
  EXPECT_EQ(ErrorCode(rec), "authz.forbidden");
  StaffDeps deps{true, records, signer, records, throttle};
  auto done = AdministerPIN(deps, Context(), {pharmacy, " acc-4 ", std::string("5678"), {"shipping"}});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->Access.accountId, "acc-4");
  // The two are acc-2 and acc-4. The refused route call stored nothing for acc-4; its entry comes
  // from the direct call, under the trimmed name.
  EXPECT_EQ(AdministrationEntries(deps, Context(), pharmacy).value().size(), 2u);
  EXPECT_EQ(apperr::From(AdministrationEntries(deps, Context(), tenant::PlatformScope).error())->Code(),
            "authz.forbidden");
}

TEST_F(StaffRouteTest, CheckInThrottlesAddressAndAccount) {
  ASSERT_EQ(setPIN("acc-1", R"({"pin":"1234","positions":["filling"]})").Code, 200);
  ASSERT_EQ(setPIN("acc-2", R"({"pin":"2345"})").Code, 200);
  // Three accounts allow the address block and the account block to be reached separately.
  ASSERT_EQ(setPIN("acc-3", R"({"pin":"3456"})").Code, 200);

  // A malformed body does not count.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(serve("POST", "/api/v1/staff/checkin", "[]").Code, 400);
  // An unknown account and a wrong PIN answer alike; four failures from one address over several accounts.
  for (const auto& [account, pin] : std::vector<std::pair<std::string, std::string>>{
           {"nobody", "1234"}, {"acc-1", "0000"}, {"acc-2", "0000"}, {"acc-1", "9999"}}) {
    // These are four failures for the address, one below the limit, with two of them on acc-1.
    auto rec = checkIn(account, pin);
    EXPECT_EQ(rec.Code, 401);
    EXPECT_EQ(ErrorCode(rec), "auth.invalid_credentials");
  }
  // A success clears both buckets.
  auto rec = checkIn("acc-1", "1234");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  auto v = json::Parse(rec.Body).value();
  EXPECT_EQ(v.Find("accountId")->Text(), "acc-1");
  EXPECT_EQ(v.Find("positions")->Items().size(), 1u);
  EXPECT_TRUE(signer->Verify(v.Find("staffToken")->Text()).has_value());

  // Five failures from one address over several accounts block the address.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(checkIn(i % 2 ? "acc-1" : "acc-2", "0000").Code, 401);
  // The right PIN is refused because of the address: since the success acc-1 has only two
  // failures, and acc-2 has four in total, so neither account is blocked by itself.
  rec = checkIn("acc-1", "1234");
  EXPECT_EQ(rec.Code, 429);
  EXPECT_EQ(ErrorCode(rec), "auth.rate_limited");
  EXPECT_FALSE(rec.HeaderMap.Get("Retry-After").empty());
  EXPECT_NE(rec.Body.find("retryAfterSeconds"), std::string::npos);

  // Five wrong PINs for one account from many addresses block the account, also with the right PIN.
  for (int i = 0; i < 5; ++i) {
    // Each attempt uses another address, so every address has one failure and only the account
    // reaches five.
    EXPECT_EQ(checkIn("acc-3", "0000", "198.51.100." + std::to_string(i + 1) + ":1").Code, 401);
  }
  // A sixth, unused address with the right PIN shows that the refusal comes from the account
  // bucket.
  EXPECT_EQ(checkIn("acc-3", "3456", "198.51.100.77:1").Code, 429);
  // Another account from a new address still gets in, so the block does not spread across the
  // pharmacy.
  EXPECT_EQ(checkIn("acc-1", "1234", "198.51.100.78:1").Code, 200);
  // The block ends after 15 minutes.
  clock->Advance(std::chrono::minutes(16));
  EXPECT_EQ(checkIn("acc-3", "3456", "198.51.100.77:1").Code, 200);
}

TEST_F(StaffRouteTest, CheckInLifetime) {
  ASSERT_EQ(setPIN("acc-1", R"({"pin":"1234"})").Code, 200);
  struct Case {
    std::string hours;
    time::Duration want;
  };
  // 48 hours is cut to 24 and 2.9 is rounded down to 2. Both 0.5 and 0 lead to the default of 4
  // hours.
  for (const auto& c : std::vector<Case>{{"48", std::chrono::hours(24)},
                                         {"2.9", std::chrono::hours(2)},
                                         {"0.5", std::chrono::hours(4)},
                                         {"0", std::chrono::hours(4)}}) {
    SCOPED_TRACE(c.hours);
    auto doc = repo::NewDocument(R"({"cannabis":{"staffPinTimeoutHours":)" + c.hours + "}}").value();
    // From the second round on a document is already stored, so the new value is laid over that
    // one and saved.
    if (auto stored = repository::settings::New(store_)->Load(Context(), pharmacy)) {
      doc = stored->With(R"({"cannabis":{"staffPinTimeoutHours":)" + c.hours + "}}").value();
    }
    ASSERT_TRUE(repository::settings::New(store_)->Save(Context(), pharmacy, doc).has_value());
    auto rec = checkIn("acc-1", "1234");
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    auto v = json::Parse(rec.Body).value();
    auto issued = signer->Verify(v.Find("staffToken")->Text()).value();
    // The lifetime is measured inside the token, between issue and expiry, so it does not depend
    // on how long the test takes.
    EXPECT_EQ(issued.ExpiresAt.Sub(issued.IssuedAt), c.want);
    const auto written = json::Marshal(response::Instant(issued.ExpiresAt)).value();
    // Marshalling gives a quoted JSON string; the substr removes the first and last character to
    // compare the bare text.
    EXPECT_EQ(v.Find("expiresAt")->Text(), written.substr(1, written.size() - 2));
  }
}

}  // namespace
}  // namespace veltrano::httpapi
