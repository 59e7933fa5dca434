/*
 * These tests drive the staff status, password and report routes through an analyticsRig, and the
 * one-shot objects directly, with password hashes in the settings repository of a test store and a
 * fake report source. A request goes from post() through the rig's routes to storedStaffAdmin and
 * staffSource, whose state the test then inspects. All requests of one test share one throttle, so
 * failures add up from step to step and the order of the steps matters. Dependencies have to be in
 * place before the rig builds its mux; a test that changes them later resets the mux first.
 */
#include "server/internal/httpapi/analytics_staff.h"

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/pin.h"
#include "server/internal/httpapi/analytics_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::httpapi {
namespace {

// The settings repository as the staff password store; with a latch, every read of the hash waits until
// that many reads have happened, so that parallel requests all read before any writes.
class storedStaffAdmin final : public AnalyticsStaffAdmin {
 public:
  explicit storedStaffAdmin(std::shared_ptr<repository::settings::Repository> repo) : repo_(std::move(repo)) {}
  Result<std::string> AnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant) override {
    auto hash = repo_->AnalyticsAdminHash(ctx, tenant);
    // The hash has already been read when the thread waits here, so both racers hold the old hash
    // before either can write. The latch counts reads, so its size must match the number of
    // requests, with one read each.
    if (readers) readers->arrive_and_wait();
    return hash;
  }
  veltrano::Error SetAnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant, std::string_view hash) override {
    return repo_->SetAnalyticsAdminHash(ctx, tenant, hash);
  }
  // This is the compare-and-set that decides a race: the caller passes the hash it read first, and
  // a write whose expected hash is no longer the stored one has to fail.
  veltrano::Error SetAnalyticsAdminHashIf(const Context& ctx, const tenant::ID& tenant, std::string_view expected,
                                          std::string_view hash) override {
    return repo_->SetAnalyticsAdminHashIf(ctx, tenant, expected, hash);
  }
  // Null by default, which lets reads pass straight through. Set it before the threads start and
  // clear it after they are joined, because nothing guards the pointer itself.
  std::shared_ptr<std::latch> readers;

 private:
  std::shared_ptr<repository::settings::Repository> repo_;
};

class staffSource final : public AnalyticsStaffSource {
 public:
  Result<analytics::StaffReport> StaffReport(const Context&, const tenant::ID&) override {
    // Counting the calls lets a test show that a refused request never got as far as the report.
    ++reads;
    analytics::StaffReport r;
    // Signatures stays 0 although the one pharmacist has 2, so the golden body shows that totals
    // are copied from the source and not summed from the rows.
    r.Fillings = 2;
    r.Grams = 1.5;
    r.Pharmacists = {{"Dr. Anna", 2, "2025-03-10T09:00:00Z"}};
    r.Sample = {500, 2, true};
    return r;
  }
  std::atomic<int> reads = 0;
};

const std::string kFirst = "erstes Passwort!";
const std::string kSecond = "zweites Passwort";

// The texts are pasted into the JSON unescaped, so a password with a quote or a backslash would
// break the body. The current password is sent as an empty string when it is left out.
std::string passwordBody(const std::string& next, const std::string& current = "") {
  return R"({"newPassword":")" + next + R"(","currentPassword":")" + current + R"("})";
}
std::string reportBody(const std::string& password) { return R"({"password":")" + password + R"("})"; }

class StaffAnalytics : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp does not end this function, so it has to be
    // checked before store_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    admin = std::make_shared<storedStaffAdmin>(repository::settings::New(store_));
    // A fresh tenant starts without a stored hash, which the first-setting tests depend on. The
    // session gets the same tenant so that the routes and stored() look at the same hash.
    tenant = FreshTenant();
    session = analyticsPharmacist();
    session.Tenant = tenant;
    rig.deps.StaffAdmin = admin;
    rig.deps.Staff = staff;
    rig.deps.Password = throttle;
  }
  http::ResponseRecorder post(std::string_view path, std::string body, std::string remote = "192.0.2.7:40000") {
    return rig.serve("POST", path, std::move(body), session, std::nullopt, std::move(remote));
  }
  std::string stored() { return admin->AnalyticsAdminHash(Context(), tenant).value(); }

  std::shared_ptr<storedStaffAdmin> admin;
  std::shared_ptr<staffSource> staff = std::make_shared<staffSource>();
  // GoogleTest builds a new fixture for each test, so the failure count starts at zero in each
  // one.
  std::shared_ptr<auth::Throttle> throttle = auth::NewThrottle(auth::Kind::Password).value();
  tenant::ID tenant;
  auth::Session session;
  analyticsRig rig;
};

TEST_F(StaffAnalytics, FirstSettingThenChangesNeedTheCurrentPassword) {
  auto rec = rig.serve("GET", "/api/v1/analytics/staff/status", "", session);
  EXPECT_EQ(rec.Body, R"({"configured":false,"operatorAnalyticsEnabled":false})"
                      "\n");
  // The wrong current password does no harm here: with no hash stored yet, it is not looked at.
  rec = post("/api/v1/analytics/staff/password", passwordBody(kFirst, "whatever"));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"created":true})"
                      "\n");
  // VerifyPIN answers with an error that is empty on a match, so EXPECT_FALSE means that the
  // password fits the stored hash.
  EXPECT_FALSE(auth::VerifyPIN(kFirst, stored()));

  rec = post("/api/v1/analytics/staff/password", passwordBody(kSecond, "falsch falsch"));
  EXPECT_EQ(rec.Code, 401);
  EXPECT_EQ(ErrorCode(rec), "auth.invalid_credentials");
  rec = post("/api/v1/analytics/staff/password", passwordBody(kSecond, kFirst));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"created":false})"
                      "\n");
  EXPECT_FALSE(auth::VerifyPIN(kSecond, stored()));

  // The mux was built with the earlier dependencies; dropping it makes the next request use the
  // new StaffPrivacy.
  rig.mux.reset();
  rig.deps.StaffPrivacy = [](const Context&, const tenant::ID&) -> Result<bool> { return true; };
  rec = rig.serve("GET", "/api/v1/analytics/staff/status", "", session);
  EXPECT_EQ(rec.Body, R"({"configured":true,"operatorAnalyticsEnabled":true})"
                      "\n");
}

TEST_F(StaffAnalytics, RefusedPasswordsAndBodiesStoreNothingAndDoNotCount) {
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  };
  // Ten "ä" and one "a" are 11 code points but 21 bytes, so a check that counted bytes would let
  // them through. The unknown-member case carries a password that is long enough, so the extra
  // member is what gets it refused.
  const std::vector<Case> cases = {
      {"empty", passwordBody(""), 422, "validation.required"},
      {"eleven code points", passwordBody("ääääääääääa"), 422, "validation.too_short"},
      {"empty body", "", -1, ""},
      {"unknown member", R"({"newPassword":"zwölf Zeichen","x":1})", -1, ""},
      {"not an object", "[]", -1, ""},
  };
  // Two rounds of five cases make ten refusals, twice the five failures that block an address.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto rec = post("/api/v1/analytics/staff/password", c.body);
      if (c.status < 0) {
        // The body reader's own refusal.
        EXPECT_GE(rec.Code, 400) << rec.Body;
        EXPECT_LT(rec.Code, 500) << rec.Body;
      } else {
        EXPECT_EQ(rec.Code, c.status) << rec.Body;
      }
      if (!c.code.empty()) {
        EXPECT_EQ(ErrorCode(rec), c.code);
        EXPECT_EQ(rec.Body.find("params"), std::string::npos) << rec.Body;
      }
    }
  }
  EXPECT_EQ(stored(), "");
  // Ten refusals did not block the address; twelve blanks are a password.
  auto rec = post("/api/v1/analytics/staff/password", passwordBody("            "));
  EXPECT_EQ(rec.Code, 200) << rec.Body;
}

TEST_F(StaffAnalytics, TwoParallelFirstSettingsKeepOnePassword) {
  admin->readers = std::make_shared<std::latch>(2);
  // Built up front so that the two threads do not both find the mux missing and build it at once.
  rig.build();
  http::ResponseRecorder results[2];
  const std::string passwords[2] = {kFirst, kSecond};
  {
    // The jthreads join at the end of this block, so both results are complete before they are
    // read below.
    std::jthread a([&] { results[0] = post("/api/v1/analytics/staff/password", passwordBody(passwords[0])); });
    std::jthread b(
        [&] { results[1] = post("/api/v1/analytics/staff/password", passwordBody(passwords[1]), "192.0.2.8:40000"); });
  }
  // The latch is used up once both requests have arrived, and a further arrival is not allowed.
  // stored() and the report requests below read the hash again, so it has to go first.
  admin->readers.reset();
  // Either request may win. If neither answered 200, the winner is taken to be the second and the
  // next check fails.
  const int winner = results[0].Code == 200 ? 0 : 1;
  EXPECT_EQ(results[winner].Code, 200) << results[winner].Body;
  EXPECT_EQ(results[1 - winner].Code, 409) << results[1 - winner].Body;
  EXPECT_EQ(ErrorCode(results[1 - winner]), "resource.conflict");
  EXPECT_FALSE(auth::VerifyPIN(passwords[winner], stored()));
  // The conflict was not counted: the loser's address has its five attempts.
  for (int i = 0; i < 5; ++i) {
    auto rec = post("/api/v1/analytics/staff", reportBody("falsch"), "192.0.2.8:40000");
    EXPECT_EQ(rec.Code, 401) << i << rec.Body;
  }
}

TEST_F(StaffAnalytics, ReportBehindItsPasswordAndTheThrottle) {
  // Six tries are one more than the throttle allows for wrong passwords, so the sixth 403 shows
  // that an unset password does not count.
  for (int i = 0; i < 6; ++i) {
    auto rec = post("/api/v1/analytics/staff", reportBody("egal"));
    EXPECT_EQ(rec.Code, 403);
    EXPECT_EQ(ErrorCode(rec), "analytics.admin_password_unset");
  }
  ASSERT_EQ(post("/api/v1/analytics/staff/password", passwordBody(kFirst)).Code, 200);
  auto rec = post("/api/v1/analytics/staff", reportBody(kFirst));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body,
            R"({"fillings":2,"flowers":0,"grams":1.5,"weighed":0,"signatures":0,)"
            R"("sample":{"limit":500,"records":2,"complete":true},)"
            R"("pharmacists":[{"name":"Dr. Anna","signatures":2,"lastAt":"2025-03-10T09:00:00Z"}],)"
            R"("operators":[],"shipping":[],"shippingTotal":0,"operatorsSkipped":0,"operatorsIncluded":false})"
            "\n");
  for (int i = 0; i < 5; ++i) {
    rec = post("/api/v1/analytics/staff", reportBody("falsch"));
    EXPECT_EQ(rec.Code, 401);
  }
  const int readsBefore = staff->reads;
  // The password is right this time, yet the block is checked first: the answer is 429 and the
  // report source is not read.
  rec = post("/api/v1/analytics/staff", reportBody(kFirst));
  EXPECT_EQ(rec.Code, 429);
  EXPECT_EQ(ErrorCode(rec), "auth.rate_limited");
  const auto retry = std::stoi(rec.HeaderMap.Get("Retry-After"));
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 900);
  EXPECT_EQ(staff->reads, readsBefore);
  // The password route shares the address's bucket.
  EXPECT_EQ(post("/api/v1/analytics/staff/password", passwordBody(kSecond, kFirst)).Code, 429);
  // Another address is not blocked.
  EXPECT_EQ(post("/api/v1/analytics/staff", reportBody(kFirst), "192.0.2.9:1").Code, 200);
}

TEST_F(StaffAnalytics, WrongCurrentPasswordsCountAndBlock) {
  ASSERT_EQ(post("/api/v1/analytics/staff/password", passwordBody(kFirst)).Code, 200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post("/api/v1/analytics/staff/password", passwordBody(kSecond, "falsch")).Code, 401);
  }
  // Five failures have filled the bucket, so even the right current password is refused and the
  // stored hash stays as it was.
  auto rec = post("/api/v1/analytics/staff/password", passwordBody(kSecond, kFirst));
  EXPECT_EQ(rec.Code, 429);
  EXPECT_FALSE(rec.HeaderMap.Get("Retry-After").empty());
  EXPECT_FALSE(auth::VerifyPIN(kFirst, stored()));
}

TEST_F(StaffAnalytics, OneShotObjectsServeOneAttempt) {
  auto changer = NewStaffPasswordChanger(rig.deps, Context(), tenant, "admin-console").value();
  EXPECT_TRUE(changer->Change(Context(), "", kFirst).value());
  // The object was used up by the first Change, so this correct change is refused too and kFirst
  // remains the password.
  EXPECT_EQ(apperr::From(changer->Change(Context(), kFirst, kSecond).error())->Code(), "internal.unavailable");
  changer->Release();
  EXPECT_FALSE(auth::VerifyPIN(kFirst, stored()));

  // ReadStaffReport makes a new reader for each call, so the same client key can be used again at
  // once.
  EXPECT_EQ(ReadStaffReport(rig.deps, Context(), tenant, kFirst, "admin-console").value().fillings, 2);
  auto wrong = ReadStaffReport(rig.deps, Context(), tenant, "falsch", "admin-console");
  EXPECT_EQ(apperr::From(wrong.error())->Code(), "auth.invalid_credentials");

  auto reader = NewStaffReportReader(rig.deps, Context(), tenant, "admin-console").value();
  // Releasing without reading also uses the reader up; a later Read has no reservation to settle.
  reader->Release();
  EXPECT_EQ(apperr::From(reader->Read(Context(), kFirst).error())->Code(), "internal.unavailable");

  for (const auto& bad : {tenant::ID(), tenant::PlatformScope}) {
    EXPECT_EQ(apperr::From(NewStaffPasswordChanger(rig.deps, Context(), bad, "k").error())->Code(), "authz.forbidden");
    EXPECT_EQ(apperr::From(StaffStatusSnapshot(rig.deps, Context(), bad).error())->Code(), "authz.forbidden");
  }
  EXPECT_EQ(apperr::From(NewStaffReportReader(rig.deps, Context(), tenant, "").error())->Code(),
            "internal.unavailable");
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // A context that has already ended comes back as kCanceled itself, not wrapped in an API error.
  EXPECT_EQ(NewStaffReportReader(rig.deps, ended, tenant, "k").error(), kCanceled);
}

TEST(StaffAnalyticsRoutes, Guards) {
  auto platform = analyticsPharmacist();
  platform.Scope = authz::Scope::Platform;
  platform.Tenant = tenant::ID();
  for (const std::string path : {"/api/v1/analytics/staff/password", "/api/v1/analytics/staff"}) {
    SCOPED_TRACE(path);
    analyticsRig rig;
    auto rec = rig.serve("POST", path, "{}", platform);
    EXPECT_EQ(ErrorCode(rec), "authz.platform_admin_has_no_tenant_data");
    rec = rig.serve("POST", path, "{}");
    EXPECT_EQ(rec.Code, 503);
    // The repository is null, so this passes only if the missing throttle is noticed before the
    // hash is read.
    rig.deps.StaffAdmin = std::make_shared<storedStaffAdmin>(nullptr);
    rig.deps.Staff = std::make_shared<staffSource>();
    rig.mux.reset();
    rec = rig.serve("POST", path, "{}");
    EXPECT_EQ(rec.Code, 503) << "without a throttle";
  }
  // Twelve "ä" are exactly the minimum in code points, though 24 bytes; one code point fewer is
  // refused.
  EXPECT_EQ(analyticsPasswordPolicy("ääääääääääää"), veltrano::Error());
  EXPECT_EQ(apperr::From(analyticsPasswordPolicy("ääääääääääa"))->Code(), "validation.too_short");
}

}  // namespace
}  // namespace veltrano::httpapi
