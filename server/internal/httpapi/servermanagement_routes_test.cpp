// The report, analytics, inventory, staff, order-lock, write-queue, plug-in, specimen and update routes
// of the administration surface, through the whole surface chain, with fakes of the services behind them.
#include "server/internal/httpapi/servermanagement_routes.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/httpapi/analytics_test.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagementtest_test.h"

namespace veltrano::httpapi {
namespace {

using smhttptest::errorCode;
namespace smtest = servermanagement::smtest;

// call() puts this prefix before its path, so the paths in the tests below are relative to it.
constexpr std::string_view kBase = "/api/v1/server-management/";

Error setupIncomplete() { return apperr::New("setup.incomplete"); }

// Reports with three outcomes for the reader: failure gives an error, withReader == false gives a
// success that holds no reader, and otherwise a reader for kAnalyticsPharmacy is made. The other
// methods know only failure or a fixed answer.
class fakeReports final : public ServerReports {
 public:
  Result<std::optional<ServerAnalyticsReader>> AnalyticsReader(const Context&) override {
    if (failure) return Fail(failure);
    if (!withReader) return std::optional<ServerAnalyticsReader>();
    // The reader is made anew on each call from the rig's current deps, so a test can change
    // rig.deps between two requests and the next request sees it.
    auto reader = NewServerAnalyticsReader(kAnalyticsPharmacy, rig.deps);
    if (!reader) return Fail(reader.error());
    return std::optional<ServerAnalyticsReader>(std::move(*reader));
  }
  Result<analyticsPerformanceView> DailyPerformance(const Context&, const analytics::RangeRequest& range) override {
    if (failure) return Fail(failure);
    // Recorded after the failure check, so ranges holds only the requests that were answered.
    ranges.push_back(range);
    analyticsPerformanceView v;
    v.range = analytics::String(range.Range);
    return v;
  }
  Result<staffReportView> StaffReport(const Context&) override {
    if (failure) return Fail(failure);
    staffReportView v;
    v.fillings = 3;
    return v;
  }
  Result<staffStatusView> StaffStatus(const Context&) override {
    if (failure) return Fail(failure);
    return staffStatusView{true, false};
  }
  analyticsRig rig;
  bool withReader = true;
  Error failure;
  std::vector<analytics::RangeRequest> ranges;
};

// A catalogue of three products, product-a to product-c, that remembers which pharmacy was asked
// for. Three is enough for a page of one to have a neighbour on both sides.
class fakeCatalogue final : public Catalogue {
 public:
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context&, const tenant::ID& pharmacy) override {
    asked = pharmacy;
    std::vector<inventory::CatalogProduct> products;
    for (std::string id : {"a", "b", "c"}) {
      inventory::CatalogProduct p;
      p.ID = "product-" + id;
      p.Name = "Sorte " + id;
      p.Kind = inventory::Kind::kFlower;
      products.push_back(p);
    }
    auto catalog = inventory::NewCatalog(products);
    if (!catalog) return Fail(catalog.error());
    return std::shared_ptr<const inventory::Catalog>(std::make_shared<inventory::Catalog>(std::move(*catalog)));
  }
  tenant::ID asked;
};

// Inventory whose reader can be missing in two ways: withReader == false gives no reader at all,
// while a null catalogue gives a reader that carries the absence code for the route to answer.
class fakeInventory final : public ServerInventory {
 public:
  Result<std::optional<ServerInventoryReader>> ProductsReader(const Context&) override {
    if (failure) return Fail(failure);
    if (!withReader) return std::optional<ServerInventoryReader>();
    auto reader = NewServerInventoryReader(catalogue, absence, kAnalyticsPharmacy);
    if (!reader) return Fail(reader.error());
    return std::optional<ServerInventoryReader>(std::move(*reader));
  }
  // Held by its concrete type so that a test can read asked; setting it to null stands for a
  // pharmacy without a catalogue.
  std::shared_ptr<fakeCatalogue> catalogue = std::make_shared<fakeCatalogue>();
  apperr::Code absence;
  bool withReader = true;
  Error failure;
};

// Staff service that keeps the last account and request it received, so a test can tell an absent
// PIN from an empty one even though both lead to hasPin == false in the answer.
class fakeStaff final : public ServerStaff {
 public:
  Result<std::vector<StaffAccess>> Staff(const Context&) override {
    if (failure) return Fail(failure);
    return std::vector<StaffAccess>{{"acc-1", {"filling"}, true}};
  }
  Result<AdministeredPIN> UpdatePIN(const Context&, std::string_view account, const staffPINRequest& r) override {
    if (failure) return Fail(failure);
    accountID = account;
    request = r;
    AdministeredPIN out;
    // hasPin comes from the request alone, as the fake stores no earlier PIN: "1234" gives true,
    // while null, absent and "" give false.
    out.Access = {std::string(account), r.positions, r.pin.has_value() && !r.pin->empty()};
    // An entry left with neither PIN nor positions counts as removed. {"pin":null,"positions":[]}
    // therefore gives Removed, which the route answers with 204, while positions ["filling"] keep
    // the entry and give 200 with a body.
    out.Removed = !out.Access.hasPin && r.positions.empty();
    return out;
  }
  Error failure;
  std::string accountID;
  std::optional<staffPINRequest> request;
};

// Lock service that records each order number it is asked to release and answers with held,
// whatever the locks list contains.
class fakeLocks final : public ServerOrderLocks {
 public:
  Result<std::vector<stations::Lock>> List(const Context&) override {
    if (failure) return Fail(failure);
    return locks;
  }
  Result<bool> Release(const Context&, std::string_view order) override {
    if (failure) return Fail(failure);
    released.emplace_back(order);
    return held;
  }
  std::vector<stations::Lock> locks;
  std::vector<std::string> released;
  bool held = false;
  Error failure;
};

// A queue that records the recent-jobs limit and the decisions asked of it.
class recordingQueue final : public ZeredivaWriteQueue {
 public:
  zeredivawrites::Allowance Allowance(const Context&, const tenant::ID&) override { return {}; }
  Result<zeredivawrites::Job> Discard(const Context&, const tenant::ID& t, std::string_view id,
                                      const zeredivawrites::Actor& actor) override {
    return decide("discard", t, id, actor);
  }
  Result<std::vector<zeredivawrites::Job>> Pending(const Context&, const tenant::ID&) override {
    // Two copies of the job, while Recent returns one, so a "pending" count of 2 in a response
    // can't have come from the recent list.
    return std::vector<zeredivawrites::Job>(2, job);
  }
  Result<std::vector<zeredivawrites::Job>> Recent(const Context&, const tenant::ID& t, int limit) override {
    limits.push_back(limit);
    tenant = t;
    return std::vector<zeredivawrites::Job>{job};
  }
  Result<zeredivawrites::Job> Retry(const Context&, const tenant::ID& t, std::string_view id,
                                    const zeredivawrites::Actor& actor) override {
    return decide("retry", t, id, actor);
  }
  std::pair<time::Time, bool> ThrottledUntil(const tenant::ID&) override { return {}; }

  zeredivawrites::Job job;
  std::vector<int> limits;
  std::vector<std::string> decisions;
  zeredivawrites::Actor actor;
  tenant::ID tenant;

 private:
  // Common part of Retry and Discard. The decision, pharmacy and actor are recorded before the ID
  // is compared, so a decision on an unknown job still shows up in decisions although the call
  // fails.
  Result<zeredivawrites::Job> decide(std::string what, const tenant::ID& t, std::string_view id,
                                     const zeredivawrites::Actor& by) {
    decisions.push_back(std::move(what));
    tenant = t;
    actor = by;
    if (id != job.ID) return Fail(zeredivawrites::kErrJobNotFound);
    return job;
  }
};

// Hands out the recording queue and the pharmacy it is read for. Only Pharmacy can fail; Deps has
// no error to return.
class fakeWrites final : public ServerZeredivaWrites {
 public:
  ZeredivaWritesDeps Deps() override { return {queue}; }
  Result<tenant::ID> Pharmacy(const Context&) override {
    if (failure) return Fail(failure);
    return kAnalyticsPharmacy;
  }
  std::shared_ptr<recordingQueue> queue = std::make_shared<recordingQueue>();
  Error failure;
};

// Plug-in host over a plain list that the tests fill. Admit and Switch look a plug-in up by ID and
// answer "resource.not_found" when the list has no such entry.
class fakePlugins final : public ServerPlugins {
 public:
  // Admit stores the plug-in's ID under this key. A plug-in handler that finds it there must have
  // been given the context that Admit returned, not the one the request came with.
  static inline const ContextKey<std::string> kAdmitted;

  Result<Context> Admit(const Context& ctx, std::string_view id) override {
    for (const auto& s : list) {
      if (s.ID != id) continue;
      // A plug-in that is not effective is refused with its own Blocked code, so the caller learns
      // the reason, such as "plugin.disabled".
      if (!s.Effective) return Fail(apperr::Forbidden(std::string(s.Blocked)));
      return WithValue(ctx, kAdmitted, std::string(id));
    }
    return Fail(apperr::NotFound("resource.not_found"));
  }
  Result<std::vector<pluginhost::Status>> List(const Context&) override { return list; }
  Result<pluginhost::Status> Switch(const Context&, std::string_view id, bool enable, std::int64_t revision) override {
    // Recorded before the lookup and the revision check, so refused switches are listed as well.
    revisions.push_back(revision);
    for (auto& s : list) {
      if (s.ID != id) continue;
      // The caller must name the revision it last saw. With the entry at 0, a switch with 4 is a
      // conflict and changes nothing; one with 0 succeeds and moves the entry to 1, after which 0
      // no longer fits.
      if (revision != s.Revision) return Fail(apperr::Conflict("resource.conflict"));
      s.Enabled = s.Effective = enable;
      s.Blocked = enable ? apperr::Code() : apperr::Code("plugin.disabled");
      s.Revision++;
      s.ChangedAt = smtest::kMark;
      s.ChangedBy = "admin";
      return s;
    }
    return Fail(apperr::NotFound("resource.not_found"));
  }

  std::vector<pluginhost::Status> list;
  std::vector<std::int64_t> revisions;
};

// One name gives a document of a single byte, one is not implemented, and the remaining names are
// unsupported, so the success and both error codes can be told apart.
class fakeSpecimens final : public ServerSpecimens {
 public:
  Result<printing::Document> Specimen(const Context&, std::string_view name) override {
    if (name == "batch-protocol-flower")
      return printing::Document{"muster-defektur-protokoll", "application/pdf", {'%'}};
    if (name == "batch-test-document-extract") return Fail(apperr::New("internal.not_implemented"));
    return Fail(apperr::New("document.unsupported_type"));
  }
};

// Records the name of each call in order and returns it as the phase, which shows which method a
// route reached and how often.
class fakeUpdates final : public Updates {
 public:
  Result<UpdateStatus> Check(const Context&) override { return called("check"); }
  Result<UpdateStatus> Download(const Context&) override { return called("download"); }
  Result<UpdateStatus> Install(const Context&) override { return called("install"); }
  UpdateStatus Status() override { return called("status"); }
  std::vector<std::string> calls;

 private:
  UpdateStatus called(std::string what) {
    calls.push_back(what);
    UpdateStatus s;
    s.phase = std::move(what);
    return s;
  }
};

// Fixture that puts a fake behind every service of these routes, builds the surface and signs an
// administrator in. The fakes are shared with options_, so a test may change their fields at any
// time; replacing a service in options_ itself is followed by another build().
class AdministrationRoutes : public smhttptest::ServerAdministration {
 protected:
  void SetUp() override {
    ServerAdministration::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the rest of the setup relies on it.
    if (IsSkipped() || HasFatalFailure()) return;
    install();
    options_.ServerReports = reports_;
    options_.ServerInventory = inventory_;
    options_.ServerStaff = staff_;
    options_.ServerOrderLocks = locks_;
    options_.ServerZeredivaWrites = writes_;
    options_.ServerPlugins = plugins_;
    options_.ServerSpecimens = specimens_;
    options_.Updates = updates_;
    // The plug-in starts disabled at revision 0, so its route is refused until a test enables it.
    pluginhost::Status labels;
    labels.ID = "labels";
    labels.Blocked = "plugin.disabled";
    plugins_->list = {labels};
    options_.Plugins.Administration = {{"labels", "GET /api/v1/server-management/plugins/labels/layouts",
                                        [this](http::ResponseWriter& w, http::Request& r) {
                                          // Writes "-" when the context carries no admitted ID, so
                                          // a handler reached without admission leaves a visible
                                          // mark instead of reading a null pointer.
                                          const std::string* admitted = r.Context().Value(fakePlugins::kAdmitted);
                                          pluginCalls_.push_back((admitted ? *admitted : "-") + "?" + r.URL.RawQuery);
                                          response::NoContent(w);
                                        }}};
    build();
    cookie_ = login();
    ASSERT_FALSE(cookie_.empty());
  }

  // Sends the request with the session cookie from SetUp. Tests that need a signed-out request use
  // serve() without a cookie.
  http::ResponseRecorder call(std::string_view method, std::string_view path, std::string body = "") {
    return serve(method, std::string(kBase) + std::string(path), std::move(body), cookie_);
  }
  // The error's "parameter" value, or "" when the body is not JSON or any step on the way to it is
  // absent or of another type, so a wrong answer fails the comparison and does not crash the test.
  static std::string parameterOf(const http::ResponseRecorder& rec) {
    auto parsed = json::Parse(rec.Body);
    const json::Value* problem = parsed && parsed->IsObject() ? parsed->Find("error") : nullptr;
    const json::Value* params = problem && problem->IsObject() ? problem->Find("params") : nullptr;
    const json::Value* name = params && params->IsObject() ? params->Find("parameter") : nullptr;
    return name && name->IsString() ? name->Text() : "";
  }

  std::shared_ptr<fakeReports> reports_ = std::make_shared<fakeReports>();
  std::shared_ptr<fakeInventory> inventory_ = std::make_shared<fakeInventory>();
  std::shared_ptr<fakeStaff> staff_ = std::make_shared<fakeStaff>();
  std::shared_ptr<fakeLocks> locks_ = std::make_shared<fakeLocks>();
  std::shared_ptr<fakeWrites> writes_ = std::make_shared<fakeWrites>();
  std::shared_ptr<fakePlugins> plugins_ = std::make_shared<fakePlugins>();
  std::shared_ptr<fakeSpecimens> specimens_ = std::make_shared<fakeSpecimens>();
  std::shared_ptr<fakeUpdates> updates_ = std::make_shared<fakeUpdates>();
  std::vector<std::string> pluginCalls_;
  std::string cookie_;
};

// Routes of one family differ in what they accept: analytics takes a date while its insights
// refuse one, and the write queue ignores a parameter it does not know while the order locks
// refuse even a bare "x".
TEST_F(AdministrationRoutes, EachRouteKeepsItsOwnQueryRule) {
  struct queryCase {
    std::string method, path, body;
    bool refused;
  };
  // The bodies are valid for their routes, so the query is what a refused row is refused for.
  const queryCase cases[] = {
      {"GET", "analytics?date=2025-03-09", "", false},
      {"GET", "analytics?range=7tage&from=&to=", "", false},
      {"GET", "analytics/insights?date=2025-03-09", "", true},
      {"GET", "analytics/insights?range=monat", "", false},
      {"GET", "analytics/daily-performance?date=2025-03-09", "", true},
      {"GET", "analytics/daily-performance?range=7tage", "", false},
      {"POST", "analytics/daily-performance/fill?range=heute", R"({"dayKey":"2025-03-09"})", true},
      {"POST", "analytics/daily-performance/fill-range?x=1", R"({"dayKeys":["2025-03-09"]})", true},
      {"POST", "analytics/daily-performance/fill-jobs?x=1", R"({"dayKeys":["2025-03-09"]})", true},
      {"GET", "analytics/staff/status?range=heute", "", true},
      {"GET", "analytics/staff?password=x", "", true},
      {"GET", "inventory/products?page=1&size=2", "", false},
      {"GET", "inventory/products?sort=name", "", true},
      {"GET", "staff?position=filling", "", true},
      {"PUT", "staff/acc-1/pin?x=1", R"({"pin":null})", true},
      {"GET", "order-locks?x", "", true},
      {"POST", "order-locks/release?x=1", R"({"orderNumber":"A-1"})", true},
      {"GET", "zerediva-writes?other=1", "", false},
      {"GET", "plugins?x=1", "", true},
      {"POST", "plugins/labels/enable?x=1", "{}", true},
      {"GET", "specimens/batch-protocol-flower?download=1", "", true},
  };
  for (const queryCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto rec = call(c.method, c.path, c.body);
    if (c.refused) {
      EXPECT_EQ(rec.Code, 400) << rec.Body;
      EXPECT_EQ(errorCode(rec), "request.invalid_parameter");
    } else {
      EXPECT_LT(rec.Code, 300) << rec.Body;
    }
  }
}

// Three rounds over the same routes: without a session, with services that fail, and with no
// services at all. Each must give its own answer.
TEST_F(AdministrationRoutes, RefusesWithoutSessionOrServiceAndPassesTheServicesCodes) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "analytics/daily-performance"},
      {"GET", "analytics"},
      {"GET", "analytics/staff/status"},
      {"GET", "analytics/staff"},
      {"GET", "inventory/products"},
      {"GET", "staff"},
      {"GET", "order-locks"},
      {"GET", "zerediva-writes"},
      {"GET", "plugins"},
      {"GET", "specimens/batch-protocol-flower"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    // No cookie is passed here, which is what makes the request signed out.
    auto signedOut = serve(method, std::string(kBase) + path);
    EXPECT_EQ(signedOut.Code, 401) << signedOut.Body;
  }

  // The same error goes into all five fakes that have a failure field; the routes must pass its
  // code on unchanged.
  reports_->failure = inventory_->failure = staff_->failure = locks_->failure = writes_->failure = setupIncomplete();
  for (const auto& [method, path] : routes) {
    // The plug-in and specimen fakes have no failure field, so those two routes would succeed in
    // this round.
    if (path == "plugins" || path.starts_with("specimens")) continue;
    SCOPED_TRACE(path);
    EXPECT_EQ(errorCode(call(method, path)), "setup.incomplete");
  }

  options_.ServerReports = nullptr;
  options_.ServerInventory = nullptr;
  options_.ServerStaff = nullptr;
  options_.ServerOrderLocks = nullptr;
  options_.ServerZeredivaWrites = nullptr;
  options_.ServerPlugins = nullptr;
  options_.ServerSpecimens = nullptr;
  options_.Updates = nullptr;
  // The surface is built again so that the emptied options take effect; the cookie from SetUp is
  // still used for the calls that follow.
  build();
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    EXPECT_EQ(errorCode(call(method, path)), "internal.unavailable");
  }
  // The update routes are absent from the list above, so their missing service is checked
  // separately, once for reading and once for an action.
  EXPECT_EQ(errorCode(call("GET", "updates")), "internal.unavailable");
  EXPECT_EQ(errorCode(call("POST", "updates/check", "{}")), "internal.unavailable");
}

// Each analytics path is recognised by something only its own handler produces: a recorded range,
// a read of the rig, or a member of the body.
TEST_F(AdministrationRoutes, AnalyticsRoutesReachThePharmacysHandlerOfTheirPath) {
  auto rec = call("GET", "analytics/daily-performance?range=7tage");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  ASSERT_EQ(reports_->ranges.size(), 1u);
  EXPECT_EQ(reports_->ranges[0].Range, analytics::Range::kSevenDays);
  ASSERT_EQ(call("GET", "analytics/daily-performance").Code, 200);
  // Without a range parameter the request means today.
  EXPECT_EQ(reports_->ranges[1].Range, analytics::Range::kToday);

  rec = call("GET", "analytics?date=2025-03-09");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(reports_->rig.range->calls.size(), 1u);  // the order report read the range's orders

  rec = call("GET", "analytics/insights");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find("\"insights\""), std::string::npos) << rec.Body;

  rec = call("POST", "analytics/daily-performance/fill", R"({"dayKey":"2025-03-09"})");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find("\"dayKey\":\"2025-03-09\""), std::string::npos) << rec.Body;

  rec = call("POST", "analytics/daily-performance/fill-range", R"({"dayKeys":["2025-03-08","2025-03-09"]})");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find("\"filled\""), std::string::npos) << rec.Body;

  // The reader's deps share this rollup fake with the rig, so clearing the flag reaches the next
  // request, and a fill job is then refused with the source's own code.
  reports_->rig.rollups->supports = false;
  EXPECT_EQ(errorCode(call("POST", "analytics/daily-performance/fill-jobs", R"({"dayKeys":["2025-03-09"]})")),
            "analytics.source_unsupported");

  rec = call("GET", "analytics/staff/status");
  EXPECT_EQ(rec.Body, R"({"configured":true,"operatorAnalyticsEnabled":false})"
                      "\n");
  // The 3 is the fixed count of the fake's StaffReport, so the body must come from the service and
  // not from a default.
  EXPECT_NE(call("GET", "analytics/staff").Body.find("\"fillings\":3"), std::string::npos);

  // Insights need the clock; with Now unset the route answers "internal.unavailable" and does not
  // call an empty function.
  reports_->rig.deps.Now = nullptr;
  EXPECT_EQ(errorCode(call("GET", "analytics/insights")), "internal.unavailable");
  // A service that succeeds but returns no reader is answered like a missing service.
  reports_->withReader = false;
  EXPECT_EQ(errorCode(call("GET", "analytics")), "internal.unavailable");
}

TEST_F(AdministrationRoutes, InventoryPagesTheBoundPharmacysCatalogue) {
  // Pages count from 1: with products a, b and c and a size of 1, page 2 holds only product-b,
  // while the total still counts all three.
  auto rec = call("GET", "inventory/products?page=2&size=1");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(inventory_->catalogue->asked, kAnalyticsPharmacy);
  EXPECT_NE(rec.Body.find("product-b"), std::string::npos) << rec.Body;
  EXPECT_EQ(rec.Body.find("product-a"), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find("\"total\":3"), std::string::npos) << rec.Body;

  // With a null catalogue the reader is still made, and the route answers the code the reader
  // carries for that case.
  inventory_->catalogue = nullptr;
  inventory_->absence = "inventory.endpoint_missing";
  EXPECT_EQ(errorCode(call("GET", "inventory/products")), "inventory.endpoint_missing");
  // The absence code is still set here, but without a reader there is nothing to carry it, so the
  // general code is answered.
  inventory_->withReader = false;
  EXPECT_EQ(errorCode(call("GET", "inventory/products")), "internal.unavailable");
}

// Null, absent and "" must stay distinct up to the service, because the first two keep the PIN and
// the last removes it.
TEST_F(AdministrationRoutes, StaffPINKeepsRemovesOrSetsThePIN) {
  EXPECT_EQ(call("GET", "staff").Body, R"({"staff":[{"accountId":"acc-1","positions":["filling"],"hasPin":true}]})"
                                       "\n");

  auto rec = call("PUT", "staff/acc-1/pin", R"({"pin":null,"positions":[]})");
  EXPECT_EQ(rec.Code, 204) << rec.Body;
  EXPECT_EQ(staff_->accountID, "acc-1");
  EXPECT_FALSE(staff_->request->pin.has_value());

  // "pin" is left out altogether here, which must reach the service just as null does. Positions
  // remain, so the entry is kept and returned with 200.
  rec = call("PUT", "staff/acc-2/pin", R"({"positions":["filling"]})");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"accountId":"acc-2","positions":["filling"],"hasPin":false})"
                      "\n");
  EXPECT_FALSE(staff_->request->pin.has_value());

  ASSERT_EQ(call("PUT", "staff/acc-2/pin", R"({"pin":"","positions":["filling"]})").Code, 200);
  // An empty string arrives as a present but empty value; turning it into no value would make a
  // removal look like "keep".
  EXPECT_EQ(staff_->request->pin, std::optional<std::string>(""));

  // An unknown member makes the whole body invalid, even next to a valid PIN.
  rec = call("PUT", "staff/acc-2/pin", R"({"pin":"1234","extra":1})");
  EXPECT_EQ(rec.Code, 400) << rec.Body;
}

TEST_F(AdministrationRoutes, OrderLocksListAndRelease) {
  // An empty list is written as [] and not as null.
  EXPECT_EQ(call("GET", "order-locks").Body, R"({"locks":[],"count":0})"
                                             "\n");

  stations::Lock lock;
  lock.Order = "A-1";
  lock.Holder.Station = stations::ParseStationID("station-1").value();
  lock.ClaimedAt = lock.Since = smtest::kMark;
  lock.ExpiresAt = smtest::kMark;
  locks_->locks = {lock};
  auto rec = call("GET", "order-locks");
  EXPECT_NE(rec.Body.find("\"own\":false"), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find("\"count\":1"), std::string::npos) << rec.Body;

  // 128 characters is the longest order number accepted; the case with one more "7" has 129 and is
  // refused.
  const std::string longest(128, '7');
  struct releaseCase {
    std::string order;
    bool refused;
  };
  // Surrounding blanks are cut before the check, so "  A-1 " passes and a number made only of
  // blanks is refused like an empty one.
  for (const releaseCase& c : std::vector<releaseCase>{
           {"  A-1 ", false}, {longest, false}, {longest + "7", true}, {"   ", true}, {"", true}}) {
    SCOPED_TRACE(c.order.size());
    rec = call("POST", "order-locks/release", R"({"orderNumber":")" + c.order + R"("})");
    if (c.refused) {
      EXPECT_EQ(errorCode(rec), "request.invalid_parameter");
      EXPECT_EQ(parameterOf(rec), "orderNumber");
    } else {
      EXPECT_EQ(rec.Body, R"({"released":false})"
                          "\n");
    }
  }
  // Only the two accepted numbers reached the service, the first already without its blanks.
  EXPECT_EQ(locks_->released, (std::vector<std::string>{"A-1", longest}));

  locks_->held = true;
  EXPECT_EQ(call("POST", "order-locks/release", R"({"orderNumber":"A-1"})").Body, R"({"released":true})"
                                                                                  "\n");
  EXPECT_EQ(call("POST", "order-locks/release", R"({"orderNumber":"A-1","station":"x"})").Code, 400);
}

// The limit must lie between 1 and 200, and a decision must carry the administration as its actor.
TEST_F(AdministrationRoutes, WriteQueueReadsItsLimitAndDecidesAsTheAdministration) {
  writes_->queue->job.ID = "job-1";
  struct limitCase {
    std::string query;
    int limit;  // 0: refused
  };
  // A missing or blank limit means 200, and blanks around a number are cut, so "%205%20" gives 5.
  // When the parameter is repeated the first value counts: "5" then "x" gives 5, while "x" then
  // "5" is refused.
  const limitCase cases[] = {
      {"", 200},       {"?limit=200", 200}, {"?limit=%20", 200}, {"?limit=%205%20", 5},  {"?limit=5&limit=x", 5},
      {"?limit=0", 0}, {"?limit=201", 0},   {"?limit=x", 0},     {"?limit=x&limit=5", 0}};
  for (const limitCase& c : cases) {
    SCOPED_TRACE(c.query);
    // Emptied for each case, so the comparison sees only the limit of this request and a refused
    // one must leave the list empty.
    writes_->queue->limits.clear();
    auto rec = call("GET", "zerediva-writes" + c.query);
    if (c.limit == 0) {
      EXPECT_EQ(errorCode(rec), "request.invalid_parameter");
      EXPECT_EQ(parameterOf(rec), "limit");
      EXPECT_TRUE(writes_->queue->limits.empty());
    } else {
      EXPECT_EQ(rec.Code, 200) << rec.Body;
      EXPECT_EQ(writes_->queue->limits, std::vector<int>{c.limit});
      EXPECT_NE(rec.Body.find("\"pending\":2"), std::string::npos) << rec.Body;
    }
  }
  EXPECT_EQ(writes_->queue->tenant, kAnalyticsPharmacy);

  auto rec = call("POST", "zerediva-writes/job-1/retry");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  // Only Source is set, so the comparison also demands that the actor's other fields keep their
  // defaults.
  zeredivawrites::Actor administration;
  administration.Source = "server-administration";
  EXPECT_EQ(writes_->queue->actor, administration);
  // The queue's own "job not found" error is translated to the general "resource.not_found".
  EXPECT_EQ(errorCode(call("POST", "zerediva-writes/job-9/discard")), "resource.not_found");
  // The discard of the unknown job-9 is listed too, which shows that the queue made the refusal
  // and not the route.
  EXPECT_EQ(writes_->queue->decisions, (std::vector<std::string>{"retry", "discard"}));
}

// Follows one plug-in from disabled to enabled; the steps build on each other, since the revision
// and the admission both depend on the switch before.
TEST_F(AdministrationRoutes, PluginsShowTheirStateSwitchAndGuardTheirRoutes) {
  EXPECT_EQ(call("GET", "plugins").Body,
            R"({"plugins":[{"id":"labels","requires":[],"enabled":false,"revision":0,"changedAt":null,)"
            R"("changedBy":"","effective":false,"blocked":"plugin.disabled"}]})"
            "\n");

  EXPECT_EQ(errorCode(call("GET", "plugins/labels/layouts")), "plugin.disabled");
  // The refusal must come before the plug-in's handler, which has not run at this point.
  EXPECT_TRUE(pluginCalls_.empty());

  EXPECT_EQ(errorCode(call("POST", "plugins/labels/enable", R"({"revision":4})")), "resource.conflict");
  // A body without "revision" counts as revision 0, which matches the fresh entry, so the switch
  // succeeds and the revision becomes 1.
  auto rec = call("POST", "plugins/labels/enable", "{}");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("revision":1,"changedAt":"2026-03-04T05:06:07.1234567Z","changedBy":"admin")"),
            std::string::npos)
      << rec.Body;
  EXPECT_EQ(plugins_->revisions, (std::vector<std::int64_t>{4, 0}));
  // The revision would fit; the unknown member "x" alone makes this a 400.
  EXPECT_EQ(call("POST", "plugins/labels/enable", R"({"revision":1,"x":1})").Code, 400);
  EXPECT_EQ(errorCode(call("POST", "plugins/other/disable", R"({"revision":0})")), "resource.not_found");

  // Unlike the surface's own plug-in routes, the plug-in's route may carry a query, and its
  // handler receives it unchanged along with the admitted ID.
  EXPECT_EQ(call("GET", "plugins/labels/layouts?size=a4").Code, 204);
  EXPECT_EQ(pluginCalls_, std::vector<std::string>{"labels?size=a4"});
}

TEST_F(AdministrationRoutes, SpecimensAnswerAnInlinePDF) {
  auto rec = call("GET", "specimens/batch-protocol-flower");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/pdf");
  // The file name is the document's name with ".pdf" added; the name itself carries no extension.
  EXPECT_EQ(rec.HeaderMap.Get("Content-Disposition"), "inline; filename=\"muster-defektur-protokoll.pdf\"");
  EXPECT_EQ(rec.Body, "%");
  EXPECT_EQ(errorCode(call("GET", "specimens/blank")), "document.unsupported_type");
  EXPECT_EQ(errorCode(call("GET", "specimens/batch-test-document-extract")), "internal.not_implemented");
}

TEST_F(AdministrationRoutes, UpdatesTakeOnlyAnEmptyBody) {
  // The body must have no members; this one is refused before the service is called, which is why
  // "check" is missing from the calls compared at the end.
  EXPECT_EQ(call("POST", "updates/check", R"({"force":true})").Code, 400);
  EXPECT_TRUE(updates_->calls.empty());
  // No body at all and an empty object are accepted alike.
  for (std::string body : {"", "{}"}) {
    auto rec = call("POST", "updates/download", body);
    EXPECT_EQ(rec.Code, 200) << rec.Body;
  }
  EXPECT_EQ(call("POST", "updates/install", "{}").Code, 200);
  EXPECT_EQ(call("GET", "updates").Code, 200);
  EXPECT_EQ(updates_->calls, (std::vector<std::string>{"download", "download", "install", "status"}));
}

// Neither an empty tenant ID nor the platform scope is a pharmacy, so both reader constructors and
// the administrator's report must refuse them.
TEST(ServerReaders, RefuseAnythingButAPharmacy) {
  AnalyticsDeps deps;
  for (const tenant::ID& pharmacy : {tenant::ID(), tenant::PlatformScope}) {
    SCOPED_TRACE(pharmacy.String());
    auto reader = NewServerAnalyticsReader(pharmacy, deps);
    ASSERT_FALSE(reader);
    EXPECT_TRUE(apperr::HasCode(reader.error(), "authz.forbidden"));
    auto inventory = NewServerInventoryReader(nullptr, "", pharmacy);
    ASSERT_FALSE(inventory);
    EXPECT_TRUE(apperr::HasCode(inventory.error(), "authz.forbidden"));
    // These deps have no staff source, which would give "internal.unavailable" for a real
    // pharmacy. Getting "authz.forbidden" shows that the pharmacy is checked first.
    auto report = AdministrativeStaffReport(deps, Context::Background(), pharmacy);
    ASSERT_FALSE(report);
    EXPECT_TRUE(apperr::HasCode(report.error(), "authz.forbidden"));
  }
}

// Staff source that ignores its context, remembers the pharmacy and reports 7 fillings.
class staffSource final : public AnalyticsStaffSource {
 public:
  Result<analytics::StaffReport> StaffReport(const Context&, const tenant::ID& pharmacy) override {
    asked = pharmacy;
    analytics::StaffReport r;
    r.Fillings = 7;
    return r;
  }
  tenant::ID asked;
};

TEST(ServerReaders, AdministrativeStaffReportAsksForNoPassword) {
  AnalyticsDeps deps;
  EXPECT_TRUE(apperr::HasCode(AdministrativeStaffReport(deps, Context::Background(), kAnalyticsPharmacy).error(),
                              "internal.unavailable"));
  auto source = std::make_shared<staffSource>();
  deps.Staff = source;  // no staff-analytics password store, no throttle
  auto report = AdministrativeStaffReport(deps, Context::Background(), kAnalyticsPharmacy);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(report->fillings, 7);
  EXPECT_EQ(source->asked, kAnalyticsPharmacy);

  // The source would answer despite the cancelled context, so the error has to come from
  // AdministrativeStaffReport checking the context itself.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(AdministrativeStaffReport(deps, ended, kAnalyticsPharmacy));
}

}  // namespace
}  // namespace veltrano::httpapi
