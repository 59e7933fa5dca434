/*
 * Drives the settings routes in process and checks both their answers and what reaches the
 * services behind them. Each test fills a settingsRig, which hands fakes to RegisterSettings and
 * sends requests through the resulting mux with a session already in the context. The fakes record
 * patches and logo refreshes, so a test can tell a refused request from one that wrote something.
 * A rig's flags and service pointers have to be set before its first request, because the routes
 * are registered then and kept. The fault mapping for partner tests is also called directly,
 * without HTTP.
 */
#include "server/internal/httpapi/settings_routes.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/analytics_test.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// Keeps the text of each patch and answers with the unchanged current settings. Nothing is merged,
// so tests must look at patches, not at a later Load, to see what a route wrote.
class fakeSettings final : public SettingsService {
 public:
  Result<settings::Settings> Load(const Context&, const tenant::ID&) override { return current; }
  Result<settings::Settings> Patch(const Context&, const tenant::ID&, std::string_view patch) override {
    patches.emplace_back(patch);
    return current;
  }
  settings::Settings current = settings::Defaults();
  std::vector<std::string> patches;
};

// Stands in for the key test, the login test and the pharmacy discovery at once. All three share
// err: while it is set they fail with it, and discovered is returned only when it is empty.
class fakePartner final : public PartnerAPIKeyTest, public PartnerLoginTest, public PartnerPharmacySync {
 public:
  veltrano::Error Test(const Context&, const tenant::ID&, const settings::Zerediva&) override { return err; }
  veltrano::Error Test(const Context&, const tenant::ID&, const settings::Interim&) override { return err; }
  Result<settings::Discovered> Discover(const Context&, const tenant::ID&, const settings::Zerediva&) override {
    if (err) return Fail(err);
    return discovered;
  }
  veltrano::Error err;
  settings::Discovered discovered;
};

// Reports no stored logo and counts refreshes, so that a test can tell whether an adoption asked
// for a new logo.
class fakeLogo final : public LogoService {
 public:
  Result<std::pair<StoredLogo, bool>> Current(const Context&, const tenant::ID&) override {
    return std::pair{StoredLogo{}, false};
  }
  Result<StoredLogo> Refresh(const Context&, const tenant::ID&) override {
    ++refreshes;
    return StoredLogo{};
  }
  int refreshes = 0;
};

// Supplies one account with a non-empty hash and two positions and one with an empty hash and a
// single position, which covers both values of hasPin in the public view.
class fakeStaff final : public StaffRecords {
 public:
  Result<std::vector<StaffEntry>> Entries(const Context&, const tenant::ID&) override {
    return std::vector<StaffEntry>{{"acc-1", "$argon2id$x", {4, 1}}, {"acc-2", "", {2}}};
  }
};

// Holds the three managed flags, the fakes and the mux built from them. The fakes are shared
// pointers, so a test can still change their contents after registration, whereas a changed flag
// or a replaced pointer would no longer reach the routes. The staff records stay null unless a
// test sets them.
struct settingsRig {
  bool partnerManaged = false, pharmacyManaged = false, sharedManaged = false;
  std::shared_ptr<fakeSettings> service = std::make_shared<fakeSettings>();
  std::shared_ptr<fakePartner> partner = std::make_shared<fakePartner>();
  std::shared_ptr<fakeLogo> logo = std::make_shared<fakeLogo>();
  std::shared_ptr<StaffRecords> staff;
  std::shared_ptr<http::ServeMux> mux;

  // Registers the routes on the first call and reuses the mux afterwards, so that several requests
  // in one test meet the same fakes. The session is placed straight into the request context,
  // which spares the tests a login.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "") {
    if (!mux) {
      mux = std::make_shared<http::ServeMux>();
      recordingMux rec(*mux);
      RegisterSettings(rec, partnerManaged, pharmacyManaged, sharedManaged, service, partner, partner, partner, logo,
                       staff);
      // Comparing the recorded routes with the mount list makes every test that uses the rig fail
      // when a settings route is added or dropped on one side only.
      EXPECT_EQ(rec.registered(), mountList("settings"));
    }
    auto r = http::NewRequest(method, target, std::move(body));
    if (method != "GET") r.Header.Set("Content-Type", "application/json");
    auto ctx = withCarriedSession(r.Context(), carriedSession{analyticsPharmacist(), "k"});
    return http::ServeInProcess(*mux, r.WithContext(ctx)).value();
  }
};

// The blanks around the name are deliberate: the patch test expects the stored name without them.
const std::string kDaily = R"({"cannabis":{"dailyPharmacistName":" Dr. Anna ","dailyPharmacistDate":"2025-03-10"}})";

// Checks which requests each flag closes. The partner flag refuses the partner and interim blocks
// and both credential tests but leaves the sync open. The pharmacy flag refuses the pharmacy
// block, the login test and the sync but leaves the key test open. The shared flag refuses the
// general patch, while the pharmacist of the day can be changed under each of the three.
TEST(SettingsRoutes, ManagedFlags) {
  struct Case {
    std::string name;
    int flag;  // 1 partner connection, 2 pharmacy, 3 shared
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"partner block", 1, "PATCH", "/api/v1/settings", R"({"zerediva":{"syncEnabled":true}})", 403},
      {"interim block", 1, "PATCH", "/api/v1/settings", R"({"interim":{"url":"x"}})", 403},
      {"theme beside a managed partner", 1, "PATCH", "/api/v1/settings", R"({"theme":"dark"})", 200},
      {"pharmacy block beside a managed partner", 1, "PATCH", "/api/v1/settings", R"({"pharmacy":{"name":"x"}})", 200},
      {"pharmacy block", 2, "PATCH", "/api/v1/settings", R"({"pharmacy":{"name":"x"}})", 403},
      {"nested pharmacy name is no block", 2, "PATCH", "/api/v1/settings", R"({"theme":{"pharmacy":1}})", 200},
      {"shared settings", 3, "PATCH", "/api/v1/settings", R"({"theme":"dark"})", 403},
      {"key test, partner managed", 1, "POST", "/api/v1/settings/partner/test-api-key", "", 403},
      {"key test, pharmacy managed", 2, "POST", "/api/v1/settings/partner/test-api-key", "", 204},
      {"login test, partner managed", 1, "POST", "/api/v1/settings/partner/test-login", "", 403},
      {"login test, pharmacy managed", 2, "POST", "/api/v1/settings/partner/test-login", "", 403},
      {"sync, pharmacy managed", 2, "POST", "/api/v1/settings/partner/sync-pharmacy", "", 403},
      {"sync, partner managed", 1, "POST", "/api/v1/settings/partner/sync-pharmacy", "", 200},
      {"daily pharmacist, partner managed", 1, "PATCH", "/api/v1/settings/daily-pharmacist", kDaily, 200},
      {"daily pharmacist, pharmacy managed", 2, "PATCH", "/api/v1/settings/daily-pharmacist", kDaily, 200},
      {"daily pharmacist, shared", 3, "PATCH", "/api/v1/settings/daily-pharmacist", kDaily, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case is needed because the flags are fixed at registration and the recorded
    // patches must start empty.
    settingsRig rig;
    rig.partnerManaged = c.flag == 1;
    rig.pharmacyManaged = c.flag == 2;
    rig.sharedManaged = c.flag == 3;
    auto rec = rig.serve(c.method, c.path, c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    if (c.status == 403) {
      EXPECT_EQ(ErrorCode(rec), "authz.forbidden");
      // A refusal has to come before the write, so the service must not have seen a patch.
      EXPECT_TRUE(rig.service->patches.empty());
    }
    if (c.status == 200 && c.method == "PATCH") {
      // A successful patch answers with the public view, whose flag must follow the partner
      // connection alone: true for flag 1, false for flags 2 and 3.
      EXPECT_NE(rec.Body.find(std::string(R"("partnerConnectionManaged":)") + (c.flag == 1 ? "true" : "false")),
                std::string::npos);
    }
  }
}

// Separates three outcomes: a body of the wrong shape is 400, a well-formed body with a bad value
// is 422, and an accepted one reaches the service.
TEST(SettingsRoutes, PatchBodiesAndThePharmacistOfTheDay) {
  settingsRig rig;
  // Valid JSON is not enough. An array is refused because a patch must be an object, and the next
  // request because a second object follows the first.
  EXPECT_EQ(rig.serve("PATCH", "/api/v1/settings", "[1]").Code, 400);
  EXPECT_EQ(rig.serve("PATCH", "/api/v1/settings", R"({"theme":"dark"} {})").Code, 400);
  EXPECT_TRUE(rig.service->patches.empty());
  ASSERT_EQ(rig.serve("PATCH", "/api/v1/settings", R"({"theme": "dark"})").Code, 200);
  // The general patch is handed on as received; the blank after the colon would be lost if the
  // body were parsed and written again.
  EXPECT_EQ(rig.service->patches.back(), R"({"theme": "dark"})");

  ASSERT_EQ(rig.serve("PATCH", "/api/v1/settings/daily-pharmacist", kDaily).Code, 200);
  EXPECT_NE(rig.service->patches.back().find(R"("Dr. Anna")"), std::string::npos) << rig.service->patches.back();
  // 31 February has the right form but is no calendar day, and 2025-03-1 lacks a digit, so both
  // are malformed. A name of two blanks is empty after trimming and therefore counts as missing.
  for (const auto& [body, code] : std::vector<std::pair<std::string, std::string>>{
           {R"({"cannabis":{"dailyPharmacistName":"A","dailyPharmacistDate":"2025-02-31"}})", "validation.malformed"},
           {R"({"cannabis":{"dailyPharmacistName":"A","dailyPharmacistDate":"2025-03-1"}})", "validation.malformed"},
           {R"({"cannabis":{"dailyPharmacistName":"  ","dailyPharmacistDate":"2025-03-10"}})", "validation.required"},
       }) {
    SCOPED_TRACE(body);
    auto rec = rig.serve("PATCH", "/api/v1/settings/daily-pharmacist", body);
    EXPECT_EQ(rec.Code, 422);
    EXPECT_EQ(ErrorCode(rec), code);
  }
  EXPECT_EQ(rig.serve("PATCH", "/api/v1/settings/daily-pharmacist", R"({"cannabis":{"x":1}})").Code, 400);
  // The two patches are the theme and the valid pharmacist of the day; the refused bodies added
  // none.
  EXPECT_EQ(rig.service->patches.size(), 2u);
}

TEST(SettingsRoutes, ReadReplacesStaffStationsFromTheRecords) {
  settingsRig rig;
  rig.staff = std::make_shared<fakeStaff>();
  // The key is set to a recognisable text so that the search at the end of the test would find it
  // anywhere in the answer.
  rig.service->current.Zerediva.PartnerAPIKey = "geheimer-schluessel";
  auto rec = rig.serve("GET", "/api/v1/settings");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  auto v = json::Parse(rec.Body).value();
  // Positions 4 and 1 appear as pharmacist and filling, position 2 as shipping. Of the hash only
  // its presence is shown: acc-1 has one and gets hasPin true, acc-2 has an empty string and gets
  // false.
  EXPECT_EQ(
      v.Find("staffStations")->Marshal(),
      R"({"acc-1":{"positions":["pharmacist","filling"],"hasPin":true},"acc-2":{"positions":["shipping"],"hasPin":false}})");
  EXPECT_FALSE(v.Find("partnerConnectionManaged")->AsBool());
  EXPECT_EQ(rec.Body.find("geheimer-schluessel"), std::string::npos);
}

// Covers the mapping of partner errors, first called directly and then through the routes.
TEST(SettingsRoutes, PartnerTestFault) {
  // No error must stay no error, since callers can pass on the result of a successful test as it
  // is.
  EXPECT_FALSE(settingsPartnerTestFault({}));
  // The deadline is wrapped in another error, so the mapping has to look through the chain and not
  // only at the outermost error.
  auto timeout = apperr::From(settingsPartnerTestFault(errors::Wrap("partner", kDeadlineExceeded)));
  EXPECT_EQ(timeout->Code(), "internal.timeout");
  auto withParams = apperr::New("partner.key_rejected").WithParams(apperr::MustParams({{"parameter", "key"}}));
  auto mapped = apperr::From(settingsPartnerTestFault(errors::Wrap("test", withParams)));
  EXPECT_EQ(mapped->Code(), "partner.key_rejected");
  EXPECT_TRUE(mapped->Params().empty());
  EXPECT_FALSE(mapped->Cause());
  // The text of a foreign error may quote what the partner said, so neither a code of its own nor
  // a cause may survive.
  auto plain = apperr::From(settingsPartnerTestFault(errors::New("the dashboard said: wrong password for x")));
  EXPECT_EQ(plain->Code(), "internal.error");
  EXPECT_FALSE(plain->Cause());

  settingsRig rig;
  rig.partner->err = withParams;
  auto rec = rig.serve("POST", "/api/v1/settings/partner/test-api-key");
  EXPECT_EQ(ErrorCode(rec), "partner.key_rejected");
  EXPECT_EQ(rec.Body.find("params"), std::string::npos) << rec.Body;
  // Clearing err on the same fake is enough, as the routes hold the same object. The login test
  // then succeeds with an empty discovery, which leaves no field to apply.
  rig.partner->err = {};
  rec = rig.serve("POST", "/api/v1/settings/partner/test-login");
  EXPECT_EQ(rec.Body, R"({"appliedFields":[]})"
                      "\n");
}

// Checks that writing settings and refreshing the logo are decided separately: each can happen or
// stay out depending on the stored data and on what the partner reports.
TEST(SettingsRoutes, PharmacyAdoption) {
  struct Case {
    std::string name;
    settings::Pharmacy stored;
    settings::Discovered discovered;
    std::string answer;
    bool patched;
    int refreshes;
  };
  // The values are given by position, so a member inserted into settings::Pharmacy would shift
  // them. Three members are empty, yet the cases expect no text field to be filled from the
  // discoveries used with it.
  settings::Pharmacy complete{"Apotheke", "Apotheke OHG",       "Weg 1", "10115", "Berlin", "", "030", "a@b.de",
                              "",         "https://a/logo.png", ""};
  const std::vector<Case> cases = {
      {"nothing to fill, no logo",
       complete,
       {"Apotheke", "", "", "", "", "", "", ""},
       R"({"appliedFields":[]})",
       false,
       0},
      {"complete data, another logo",
       complete,
       {"Apotheke", "", "Weg 1", "", "Berlin", "", "", " https://b/logo.png "},
       R"({"appliedFields":["logoUrl"]})",
       true,
       1},
      {"unidentified with a logo",
       {},
       {"", "Amtlich", " ", "10115", "", "", "", "https://b/logo.png"},
       R"({"appliedFields":[]})",
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settingsRig rig;
    rig.service->current.Pharmacy = c.stored;
    rig.partner->discovered = c.discovered;
    auto rec = rig.serve("POST", "/api/v1/settings/partner/sync-pharmacy");
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(rec.Body, c.answer + "\n");
    EXPECT_EQ(!rig.service->patches.empty(), c.patched);
    EXPECT_EQ(rig.logo->refreshes, c.refreshes);
  }
}

}  // namespace
}  // namespace veltrano::httpapi
