/*
 * Runs AcquireShippingLabel, ExistingLabel and ExistingDocument against a real coordinator and
 * recoverer over in-memory stores, with fakes for the carrier, the label fetcher, the shipment
 * source and the queue. Fixture wires these into one Deps and counts the calls, so a test can
 * check which sources were asked as well as the answer. Tests change fixture fields or Deps
 * entries after construction, and the next call sees the change. The table tests build a new
 * Fixture for each case, so stored labels and counters do not carry over.
 */
#include "server/internal/shippinglabels/shippinglabels.h"

#include <sstream>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/shipping/shippingtest/memory.h"
#include "server/internal/domain/zeredivawrites/marks.h"

namespace veltrano::shippinglabels {
namespace {

using shipping::Carrier;
using shipping::Label;
using shipping::ServiceLevel;
using shipping::Trigger;

const tenant::ID kTenant = tenant::MustParse("apo-1");
// Has to pass ValidateLabelPDF: ExistingDocument is expected to return a stored label with these
// bytes without a fetch.
const std::string kPDF = "%PDF-1.7 label";
const orders::OrderNumber kOrder = *orders::ParseOrderNumber("1001");

// Each call stands for a purchase at the carrier, so a count of 0 shows that nothing was bought.
class CountingCarrier final : public shipping::CarrierClient {
 public:
  int calls = 0;
  Result<Label> CreateLabel(const Context&, const tenant::ID&, const shipping::CarrierRequest&) override {
    ++calls;
    Label l;
    l.Tracking = "JJD NEW";
    l.PDF = kPDF;
    return l;
  }
};

class FakeFetcher final : public shipping::LabelFetcher {
 public:
  // Tests replace this to make a fetch fail, either with an error or with bytes that are no PDF.
  Result<std::string> answer = kPDF;
  int calls = 0;
  Result<std::string> FetchLabel(const Context&, const std::string&) override {
    ++calls;
    return answer;
  }
};

// Counts the reads made through Deps::Records. The coordinator is given the inner repository
// directly, so its own reads do not show up in this number.
class CountingRecords final : public ShippingLabelRecords {
 public:
  explicit CountingRecords(std::shared_ptr<shipping::LabelRepository> inner) : inner_(std::move(inner)) {}
  int reads = 0;
  // Empty by default, which lets reads through; once set, each read returns it.
  Error fail;
  Result<std::optional<shipping::Label>> Label(const Context& ctx, const tenant::ID& tenant,
                                               const std::string& order) override {
    ++reads;
    if (fail) return Fail(fail);
    return inner_->Label(ctx, tenant, order);
  }

 private:
  std::shared_ptr<shipping::LabelRepository> inner_;
};

class FakeShipments final : public ShipmentSource {
 public:
  // Fixture fills this with Parcel(); a case then sets Pickup on it or replaces it with a failure.
  Result<shippinglabels::Shipment> answer;
  Result<shippinglabels::Shipment> Shipment(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    return answer;
  }
};

// Keeps what it is given and runs nothing. It answers as a queue that has not finished the
// purchase inline, with an error, so a queued case expects an error text and no carrier call.
class FakeQueue final : public ShippingLabelQueue {
 public:
  std::vector<LabelAcquisition> queued;
  shipping::Acquisition QueueLabel(const Context&, const tenant::ID&, const LabelAcquisition& a) override {
    queued.push_back(a);
    return {{}, errors::New("queue: waits as job:1")};
  }
};

// A parcel complete enough for kStandard. The phone number is empty by default, which is what
// makes ValidateCreation refuse kExpress.
shippinglabels::Shipment Parcel(std::string phone = "") {
  shippinglabels::Shipment s;
  s.Carrier = Carrier::kDHL;
  // The values are positional, with the phone eighth of nine, so a change to the order of
  // Address's fields has to be followed here.
  s.Address = shipping::Address{
      shipping::AddressSource::kDelivery, "Erika", "Hauptstr. 1", "", "10115", "Berlin", "DE", std::move(phone), ""};
  s.WeightGrams = 300;
  s.Authoritative = true;
  return s;
}

// The coordinator, the recoverer and the counting records share one label store, so a label put
// there by Store is seen by all three.
struct Fixture {
  std::shared_ptr<CountingCarrier> carrier = std::make_shared<CountingCarrier>();
  std::shared_ptr<shipping::shippingtest::MemoryLabels> labels =
      std::make_shared<shipping::shippingtest::MemoryLabels>();
  std::shared_ptr<shipping::shippingtest::MemoryRecovery> recovery =
      std::make_shared<shipping::shippingtest::MemoryRecovery>();
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  // Built from labels, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::shared_ptr<CountingRecords> records = std::make_shared<CountingRecords>(labels);
  std::shared_ptr<FakeShipments> shipments = std::make_shared<FakeShipments>();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::ostringstream logs;
  bool testMode = false;
  std::optional<Label> dashboard;  // what the partner's dashboard shows
  int dashboardCalls = 0;
  int testModeCalls = 0;
  // Declared last and so destroyed first, while the log stream and the fields its lambdas use
  // still exist.
  Deps deps;

  Fixture() {
    shipments->answer = Parcel();
    const log::Logger logger(std::make_shared<log::TextHandler>(logs));
    deps.Labels = *shipping::NewCoordinator(carrier, labels, recovery, nullptr, logger);
    // Takes the coordinator created on the line before, so the two cannot be swapped.
    deps.Documents = shipping::NewRecoverer(fetcher, labels, recovery, deps.Labels, logger);
    deps.Records = records;
    // Captures this, so a Fixture must stay where it was constructed. The wish for a document is
    // ignored and the dashboard label returned as it stands, which leaves completing it to the
    // code under test.
    deps.ExternalLabel = [this](const Context&, const tenant::ID&, const orders::OrderNumber&,
                                bool) -> Result<std::optional<Label>> {
      ++dashboardCalls;
      return dashboard;
    };
    deps.Queue = queue;
    deps.Shipments = shipments;
    deps.TestMode = [this](const Context&, const tenant::ID&) -> Result<bool> {
      ++testModeCalls;
      return testMode;
    };
  }

  // Writes straight to the shared store, past the read counter, and puts every label under kOrder,
  // the order the tests ask for.
  void Store(Label l) {
    l.Order = kOrder.String();
    ASSERT_FALSE(labels->Store(Context(), kTenant, l));
  }
  // A label with its PDF, so no recovery is needed unless a test clears it. Its tracking number
  // differs from the stored ones, and cases that need the same parcel set it to match.
  static Label OnDashboard(ServiceLevel level) {
    Label l;
    l.Order = kOrder.String();
    l.Tracking = "JJD DASH";
    l.Carrier = Carrier::kDHL;
    l.Level = level;
    l.PDF = kPDF;
    return l;
  }
};

// Reduces an error to one comparable string: the shipping code, else the application code, else
// the plain text. The queue's error has neither code and comes out as "queue: waits as job:1".
std::string CodeOf(const Error& err) {
  if (!err) return "";
  if (const auto* e = errors::As<shipping::Error>(err)) return e->Code;
  if (auto a = apperr::From(err)) return a->Code();
  return err.Text();
}

// The four counts beside the code tell the paths apart. A queued purchase shows queued 1 and
// carrierCalls 0; the same request inside the queue's run shows the reverse.
TEST(AcquireShippingLabel, WhereTheLabelComesFrom) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    ServiceLevel level;
    bool force;
    bool admitted;
    // expected
    std::string code;
    int carrierCalls;
    std::size_t queued;
    int recordReads;
    int dashboardCalls;
    bool reused;
    bool external;
  };
  // Two cases reach the same conflict code by different ways. With an unconfirmed record
  // ExistingLabel itself refuses; with nothing stored it returns the dashboard's express label,
  // and BookedServiceConflict then refuses it for a standard request.
  const std::vector<Case> cases = {
      {"test mode asks only the coordinator", [](Fixture& f) { f.testMode = true; }, ServiceLevel::kStandard, false,
       false, "", 0, 0, 0, 0, false, false},
      {"stored tracking without document is finished by the coordinator",
       [](Fixture& f) {
         // A tracking number alone is not a label at hand, so the dashboard is asked once. The
         // record still counts as finished, so ValidateCreation is skipped and express passes here
         // without a phone number.
         Label l;
         l.Tracking = "JJD OLD";
         l.Carrier = Carrier::kDHL;
         l.Level = ServiceLevel::kExpress;
         f.Store(l);
       },
       ServiceLevel::kExpress, false, false, "", 0, 0, 1, 1, true, false},
      {"unconfirmed stored label, dashboard empty: queued",
       [](Fixture& f) {
         // Unconfirmed makes the record unfinished, so with an empty dashboard the request goes on
         // to a purchase.
         Label l;
         l.Tracking = "JJD OLD";
         l.Unconfirmed = true;
         f.Store(l);
       },
       ServiceLevel::kStandard, false, false, "queue: waits as job:1", 0, 1, 1, 1, false, false},
      {"unconfirmed stored label, dashboard shows one: conflict",
       [](Fixture& f) {
         Label l;
         l.Tracking = "JJD OLD";
         l.Unconfirmed = true;
         f.Store(l);
         f.dashboard = Fixture::OnDashboard(ServiceLevel::kStandard);
       },
       ServiceLevel::kStandard, false, false, "shipping.shipment_conflict", 0, 0, 1, 1, false, false},
      {"dashboard label of another level",
       [](Fixture& f) { f.dashboard = Fixture::OnDashboard(ServiceLevel::kExpress); }, ServiceLevel::kStandard, false,
       false, "shipping.shipment_conflict", 0, 0, 1, 1, false, false},
      {"dashboard label of the same level is reused",
       [](Fixture& f) { f.dashboard = Fixture::OnDashboard(ServiceLevel::kStandard); }, ServiceLevel::kStandard, false,
       false, "", 0, 0, 1, 1, true, true},
      {"force skips records and dashboard; express needs a phone", [](Fixture&) {}, ServiceLevel::kExpress, true, false,
       "shipping.recipient_incomplete", 0, 0, 0, 0, false, false},
      {"nothing stored: queued", [](Fixture&) {}, ServiceLevel::kStandard, false, false, "queue: waits as job:1", 0, 1,
       1, 1, false, false},
      {"inside the queue's run the coordinator buys", [](Fixture&) {}, ServiceLevel::kStandard, false, true, "", 1, 0,
       1, 1, false, false},
      {"pickup order", [](Fixture& f) { f.shipments->answer->Pickup = true; }, ServiceLevel::kStandard, false, false,
       "shipping.pickup_order", 0, 0, 0, 0, false, false},
      {"refusing latch",
       [](Fixture& f) { f.deps.AssertWritable = [](const tenant::ID&) { return errors::New("blob: persistence"); }; },
       ServiceLevel::kStandard, false, false, "internal.unavailable", 0, 0, 0, 0, false, false},
      {"shipment unreadable", [](Fixture& f) { f.shipments->answer = Fail(errors::New("shop: down")); },
       ServiceLevel::kStandard, false, false, "shop: down", 0, 0, 0, 0, false, false},
      {"no coordinator", [](Fixture& f) { f.deps.Labels = nullptr; }, ServiceLevel::kStandard, false, false,
       "internal.unavailable", 0, 0, 0, 0, false, false},
      {"no records: queued", [](Fixture& f) { f.deps.Records = nullptr; }, ServiceLevel::kStandard, false, false,
       "queue: waits as job:1", 0, 1, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    // The admission mark makes the call look like the queue's own run, which sends the purchase to
    // the coordinator.
    const Context ctx = c.admitted ? zeredivawrites::withAdmission(Context(), "job:1") : Context();
    auto [out, err] = AcquireShippingLabel(ctx, kTenant, kOrder, c.level, Trigger::kOperator, c.force, f.deps);
    EXPECT_EQ(CodeOf(err), c.code);
    EXPECT_EQ(f.carrier->calls, c.carrierCalls);
    EXPECT_EQ(f.queue->queued.size(), c.queued);
    EXPECT_EQ(f.records->reads, c.recordReads);
    EXPECT_EQ(f.dashboardCalls, c.dashboardCalls);
    EXPECT_EQ(out.Reused, c.reused);
    EXPECT_EQ(out.External, c.external);
    // The queue has to receive level, trigger and force unchanged, as it is given nothing else to
    // repeat the request from.
    if (c.queued == 1) {
      EXPECT_EQ(f.queue->queued[0], (LabelAcquisition{kOrder, c.level, Trigger::kOperator, c.force}));
    }
    // The extra checks below are picked by the start of the case name, so renaming a case can
    // silently switch its check off.
    if (c.name.starts_with("test mode")) {
      EXPECT_TRUE(out.Label.Simulated);
    }
    if (c.name.starts_with("force")) {
      EXPECT_EQ(errors::As<shipping::Error>(err)->Missing, (std::vector<std::string>{"phone"}));
    }
    if (c.name.starts_with("refusing")) {
      // The code says just that the service is unavailable; the cause must survive in the text
      // through Wrap.
      EXPECT_NE(err.Text().find("blob: persistence"), std::string::npos);
    }
  }
}

// One fixture serves all steps, so their order matters: dashboardCalls adds up, and the check for
// zero stores has to come before the first Store.
TEST(ExistingLabel, StoredOrFromTheDashboard) {
  Fixture f;
  auto [missing, none] = f.deps.ExistingLabel(Context(), kTenant, kOrder, false, false);
  EXPECT_FALSE(none);
  // An order without a record gives an empty label and no error.
  EXPECT_EQ(missing, LocatedLabel{});
  EXPECT_EQ(f.dashboardCalls, 0);

  // Nothing at hand: the dashboard is asked, unless the pharmacy is in test mode.
  f.dashboard = Fixture::OnDashboard(ServiceLevel::kStandard);
  // The dashboard already holds a label here, so a count of 0 shows that test mode itself prevents
  // the lookup.
  f.testMode = true;
  EXPECT_FALSE(f.deps.ExistingLabel(Context(), kTenant, kOrder, true, false).first.External);
  EXPECT_EQ(f.dashboardCalls, 0);
  f.testMode = false;
  auto [found, ok] = f.deps.ExistingLabel(Context(), kTenant, kOrder, true, false);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(found.External && found.Available);
  EXPECT_EQ(found.Tracking, "JJD DASH");
  EXPECT_EQ(f.labels->Stores(), 0);  // never stored here

  // A stored URL is at hand: the dashboard is not asked.
  Label stored;
  // A URL without a PDF is enough to be at hand, even when a document is wanted; ExistingLabel
  // does not fetch for stored labels.
  stored.URL = "https://carrier.example/1";
  stored.Tracking = "JJD 1";
  f.Store(stored);
  auto [own, fine] = f.deps.ExistingLabel(Context(), kTenant, kOrder, true, true);
  EXPECT_FALSE(fine);
  EXPECT_TRUE(own.Available);
  EXPECT_FALSE(own.External);
  // Still the single lookup from the step above.
  EXPECT_EQ(f.dashboardCalls, 1);

  f.records->fail = errors::New("store down");
  EXPECT_EQ(CodeOf(f.deps.ExistingLabel(Context(), kTenant, kOrder, true, true).second), "internal.error");
  // The read failure is still set, but missing records are noticed before any read and give the
  // other code.
  f.deps.Records = nullptr;
  EXPECT_EQ(CodeOf(f.deps.ExistingLabel(Context(), kTenant, kOrder, true, true).second), "internal.unavailable");
}

// Each conflicting row differs from the dashboard's "JJD DASH" and kStandard in one respect, so
// each rule of Contradicts is tested by itself.
TEST(ExistingLabel, DashboardConflicts) {
  struct Case {
    std::string name;
    std::string tracking;
    ServiceLevel level;
    bool unconfirmed;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"empty stored tracking and level", "", ServiceLevel::kFromOrder, false, false},
      {"same tracking and level", "JJD DASH", ServiceLevel::kStandard, false, false},
      {"other tracking", "JJD 9", ServiceLevel::kFromOrder, false, true},
      {"other level", "", ServiceLevel::kExpress, false, true},
      {"unconfirmed", "", ServiceLevel::kFromOrder, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.dashboard = Fixture::OnDashboard(ServiceLevel::kStandard);
    Label stored;
    stored.Tracking = c.tracking;
    stored.Level = c.level;
    stored.Unconfirmed = c.unconfirmed;
    // Stored without URL or PDF, as a label at hand would be returned before the dashboard is
    // compared.
    f.Store(stored);
    auto [got, err] = f.deps.ExistingLabel(Context(), kTenant, kOrder, true, false);
    EXPECT_EQ(CodeOf(err), c.conflict ? "shipping.shipment_conflict" : "");
    // A conflict returns an empty label, so External is false as well.
    EXPECT_EQ(got.External, !c.conflict);
  }
}

TEST(ExistingLabel, WantedDocumentIsCompleted) {
  Fixture f;
  Label dash = Fixture::OnDashboard(ServiceLevel::kStandard);
  // Without bytes the label fails ValidateLabelPDF, and the wanted document has to be fetched from
  // the URL.
  dash.PDF.clear();
  dash.URL = "https://dashboard.example/label/1";
  f.dashboard = dash;
  auto [got, err] = f.deps.ExistingLabel(Context(), kTenant, kOrder, true, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.PDF, kPDF);
  EXPECT_EQ(f.fetcher->calls, 1);

  // The first call completed its own copy, so the dashboard's label still lacks a PDF and needs
  // recovery again.
  f.fetcher->answer = std::string("<html>");
  auto [kept, failed] = f.deps.ExistingLabel(Context(), kTenant, kOrder, true, true);
  EXPECT_EQ(CodeOf(failed), "shipping.label_recovery_failed");
  EXPECT_TRUE(kept.External && kept.Available);  // the label stays beside its error

  f.deps.Documents = nullptr;
  EXPECT_EQ(CodeOf(f.deps.ExistingLabel(Context(), kTenant, kOrder, true, true).second), "internal.unavailable");
}

// The stored label has a URL, so ExistingLabel returns it without asking the dashboard. A
// dashboard call counted here therefore comes from the second attempt, after the fetch has failed.
TEST(ExistingDocument, FetchedAgainOrFromTheDashboard) {
  struct Case {
    std::string name;
    bool simulated;
    bool fetchWorks;
    std::optional<Label> dashboard;
    std::string code;
    int dashboardCalls;
  };
  const std::vector<Case> cases = {
      {"own URL still serves", false, true, std::nullopt, "", 0},
      {"own URL gone, dashboard has it", false, false, Fixture::OnDashboard(ServiceLevel::kFromOrder), "", 1},
      {"own URL gone, dashboard empty", false, false, std::nullopt, "shipping.label_recovery_failed", 1},
      {"simulated label never asks the dashboard", true, false, Fixture::OnDashboard(ServiceLevel::kFromOrder),
       "shipping.label_recovery_failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Label stored;
    // Tracking number and URL together let a label that is neither simulated nor unconfirmed fall
    // back to the dashboard.
    stored.Tracking = "JJD 1";
    stored.URL = "https://carrier.example/1";
    stored.Simulated = c.simulated;
    f.Store(stored);
    if (c.dashboard) {
      f.dashboard = *c.dashboard;
      f.dashboard->Tracking = "JJD 1";  // the same parcel as stored
    }
    if (!c.fetchWorks) f.fetcher->answer = Fail(errors::New("410 gone"));
    auto [got, err] = f.deps.ExistingDocument(Context(), kTenant, kOrder);
    EXPECT_EQ(CodeOf(err), c.code);
    EXPECT_EQ(f.dashboardCalls, c.dashboardCalls);
    if (c.code.empty()) {
      EXPECT_EQ(got.PDF, kPDF);
      EXPECT_TRUE(got.Available);
      // In the cases that succeed, a dashboard call means that the label came from there.
      EXPECT_EQ(got.External, c.dashboardCalls == 1);
    } else {
      // Unlike ExistingLabel, which keeps a dashboard label beside a recovery error, a failed
      // document here returns no label.
      EXPECT_EQ(got, LocatedLabel{});
    }
  }

  Fixture f;
  Label stored;
  // With usable bytes stored, neither URL nor tracking number is needed and the fetcher stays
  // unused.
  stored.PDF = kPDF;
  f.Store(stored);
  auto [same, err] = f.deps.ExistingDocument(Context(), kTenant, kOrder);
  EXPECT_FALSE(err);
  EXPECT_EQ(same.PDF, kPDF);
  EXPECT_EQ(f.fetcher->calls, 0);
}

}  // namespace
}  // namespace veltrano::shippinglabels
