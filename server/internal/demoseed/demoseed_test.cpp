// The demonstration seeding over the real repositories on PostgreSQL.
#include "server/internal/demoseed/demoseed.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/domain/products/productstest/signers.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/consumables/consumables.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/products/products.h"
#include "server/internal/repository/weighing/weighing.h"

namespace veltrano::demoseed {
namespace {

// Stands in for the setting that decides whether batches need released document sets. The gate
// built in SetUp and the fixture's requirement_ refer to the same object, so a test can flip the
// flag after the gate exists and the next Apply sees it.
class Requirement final : public products::DocumentRequirement {
 public:
  Result<bool> RequireReleasedProductTypes(const Context&, const tenant::ID&) override { return required; }
  bool required = false;
};

class Seeding : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here. Without this line the wiring below would go on with a store that was never
    // set up.
    if (IsSkipped() || HasFatalFailure()) return;
    auto zone = time::LoadZone("Europe/Berlin");
    ASSERT_TRUE(zone) << zone.error().Text();
    zone_ = *zone;
    consumables_ = std::make_shared<consumables::Service>(repository::consumables::New(store_));
    // The signer must use the same key as the verifier in openTypes, or sets signed here would not
    // verify there.
    types_ = openTypes(std::make_shared<products::productstest::HMACSigner>("demo-key"));
    ASSERT_TRUE(types_);
    auto gate = products::NewGate(types_, requirement_);
    ASSERT_TRUE(gate) << gate.error().Text();
    batches_ = std::make_shared<repository::batches::Repository>(store_);
    protocols_ = std::make_shared<repository::weighing::Repository>(store_);
    in_.Demonstration = true;
    in_.Tenant = tenant_;
    in_.Clock = clock_;
    in_.Location = zone_;
    // The adapters wrap the same service and repository objects that the tests read from, so
    // whatever Apply writes through in_ can be checked directly through consumables_, types_,
    // batches_ and protocols_.
    in_.Consumables = std::make_shared<ConsumablesOf<consumables::Service>>(consumables_);
    in_.ProductTypes = std::make_shared<ProductTypesOf<products::TypeService>>(types_);
    in_.Batches = std::make_shared<BatchesOf<repository::batches::Repository>>(batches_);
    in_.Protocols = std::make_shared<ProtocolsOf<repository::weighing::Repository>>(protocols_);
    in_.Gate = std::make_shared<GateOf<products::Gate>>(*gate);
    in_.Logger = &logger_;
  }

  // Opens a product-type service over the test store. A null signer is accepted at this point and
  // only shows when a set is to be released. The check is an EXPECT because ASSERT cannot be used
  // in a function that returns a value; callers therefore have to test the result for null.
  std::shared_ptr<products::TypeService> openTypes(std::shared_ptr<products::Signer> signer) {
    products::Verifiers verifiers;
    verifiers.Internal = std::make_shared<products::productstest::HMACVerifier>("demo-key");
    auto types = products::NewTypeService(std::make_shared<repository::products::ProductTypeRepository>(store_),
                                          std::move(signer), verifiers, zone_);
    EXPECT_TRUE(types) << types.error().Text();
    return types ? *types : nullptr;
  }

  // Runs the seeding with the current in_ and expects success. Tests that expect an error call
  // Apply themselves.
  Report applied() {
    auto [report, err] = Apply(Context(), in_);
    EXPECT_FALSE(err) << err.Text();
    return report;
  }

  // Reads the tenant's weighing records, newest first. A failed read is reported and gives an
  // empty list, so a size check in the caller fails as well.
  std::vector<weighing::Record> journal() {
    auto all = protocols_->List(Context(), tenant_, 0);
    EXPECT_TRUE(all) << all.error().Text();
    return all ? *all : std::vector<weighing::Record>{};
  }

  time::Zone zone_;
  // The clock stands still, so expected times can be written as exact offsets from Now(). For
  // example, 72 hours earlier is 12 August 2026, 09:30.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 8, 15, 9, 30, 0));
  std::shared_ptr<Requirement> requirement_ = std::make_shared<Requirement>();
  std::shared_ptr<consumables::Service> consumables_;
  std::shared_ptr<products::TypeService> types_;
  std::shared_ptr<repository::batches::Repository> batches_;
  std::shared_ptr<repository::weighing::Repository> protocols_;
  std::shared_ptr<log::Recorder> recorder_ = std::make_shared<log::Recorder>();
  log::Logger logger_{recorder_};
  Inputs in_;
};

TEST_F(Seeding, SeedsEveryPartOnceAndSkipsThemAllTheSecondTime) {
  // The counts are consumables, document sets, batches and protocols, in that order; the list
  // after them names the parts that were skipped.
  EXPECT_EQ(applied(), (Report{10, 3, 3, 24, {}}));

  auto listed = consumables_->All(Context(), tenant_);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 10u);
  auto box = std::find_if(listed->begin(), listed->end(),
                          [](const consumables::Consumable& c) { return c.Name == "Versandkarton S (Vorführung)"; });
  ASSERT_NE(box, listed->end());
  // Reads the raw stored document instead of the decoded consumable, because the search below pins
  // the JSON itself: the price is a plain number, and perOrder follows it directly.
  auto stored = store_->Documents().Get(Context(), tenant_, store::kConsumables, box->ID);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_NE(stored->Payload.find(R"("pricePerUnit":0.42,"perOrder":1,)"), std::string::npos) << stored->Payload;

  auto types = types_->List(Context(), tenant_);
  ASSERT_TRUE(types) << types.error().Text();
  ASSERT_EQ(types->size(), 3u);
  for (const products::ProductType& pt : *types) {
    EXPECT_TRUE(pt.Released()) << pt.ProductName;
    EXPECT_EQ(pt.Responsible, "Demo-Apotheke (Vorführung)");
    EXPECT_EQ(pt.CreatedAt, clock_->Now().Add(-std::chrono::hours(72)));
  }

  auto batches = batches_->List(Context(), tenant_);
  ASSERT_TRUE(batches) << batches.error().Text();
  ASSERT_EQ(batches->size(), 3u);
  // The map holds pointers into *batches, so that list must stay alive and unchanged while
  // byCharge is in use.
  std::map<std::string, const batchproduction::Batch*> byCharge;
  for (const auto& b : *batches) byCharge[b.Charge.String()] = &b;
  ASSERT_TRUE(byCharge.contains("VORFUEHRUNG-02"));
  const batchproduction::Batch& second = *byCharge["VORFUEHRUNG-02"];
  EXPECT_EQ(second.Nr.String(), "VORFUEHRUNG-02-D01");
  EXPECT_EQ(second.Product.Name, "Demo Blüte 18/1 [TEST]");
  EXPECT_EQ(second.ProducedAt, clock_->Now().Add(-std::chrono::hours(24)));
  EXPECT_EQ(second.PackageCount, 20);
  EXPECT_EQ(second.FillWeight, batchproduction::Milligrams(5000));
  ASSERT_TRUE(second.ProductTypeRef) << "a released document set is always cited";
  EXPECT_EQ(second.ProductTypeRef->ReleasedBy, "Demo-Apotheke (Vorführung)");

  const std::vector<weighing::Record> records = journal();
  ASSERT_EQ(records.size(), 24u);
  EXPECT_EQ(records.front().Order.String(), "DEMO-PROTOCOL-024-[TEST]") << "newest first";
  // Record 024 lies 7 hours back and the oldest 7 * 24 = 168 hours back. The 161 hours between
  // them fit 24 records spaced 7 hours apart, as 23 * 7 = 161.
  EXPECT_EQ(records.front().RecordedAt, clock_->Now().Add(-std::chrono::hours(7)));
  EXPECT_EQ(records.back().RecordedAt, clock_->Now().Add(-std::chrono::hours(7 * 24)));

  // Checked before the second run, so the single line can only come from the first.
  ASSERT_EQ(recorder_->records.size(), 1u);
  EXPECT_EQ(recorder_->records[0].message, "demonstration seeded");

  // The second run finds all four parts present: nothing is counted, each part is named as skipped
  // in seeding order, and the journal still holds 24 records rather than 48.
  EXPECT_EQ(applied(), (Report{0, 0, 0, 0, {"consumables", "productTypes", "batches", "protocols"}}));
  EXPECT_EQ(journal().size(), 24u);
}

TEST_F(Seeding, ProtocolsCoverEachWayOfWeighing) {
  (void)applied();
  std::map<std::string, weighing::Record> byOrder;
  // Copies each record, since the vector returned by journal() is gone once the loop ends.
  for (const weighing::Record& r : journal()) byOrder[r.Order.String()] = r;

  struct Case {
    const char* order;
    weighing::Source source;
    std::int64_t measured;
    // Tells a missing measurement from a measured zero: an item that was not weighed also carries
    // mass 0.
    bool measuredSet;
    bool targetStated;
    weighing::ToleranceStatus status;
    const char* batch;
  };
  for (const Case& c : {
           // The first four protocols give four different outcomes: within tolerance, exceeded,
           // weighed without a stated target, and not weighed at all. Their batch numbers run 01,
           // 02, 03 and then start again at 01.
           Case{"DEMO-PROTOCOL-001-[TEST]", weighing::Source::kManual, 5020, true, true,
                weighing::ToleranceStatus::kWithin, "[TEST]-DEMO-01"},
           Case{"DEMO-PROTOCOL-002-[TEST]", weighing::Source::kManual, 10250, true, true,
                weighing::ToleranceStatus::kExceeded, "[TEST]-DEMO-02"},
           Case{"DEMO-PROTOCOL-003-[TEST]", weighing::Source::kManual, 15000, true, false,
                weighing::ToleranceStatus::kTargetUnknown, "[TEST]-DEMO-03"},
           Case{"DEMO-PROTOCOL-004-[TEST]", weighing::Source::kNotWeighed, 0, false, true,
                weighing::ToleranceStatus::kNotApplicable, "[TEST]-DEMO-01"},
       }) {
    SCOPED_TRACE(c.order);
    // Must come before the lookup, because operator[] would insert an empty record for a missing
    // order and the checks below would then fail in a misleading way.
    ASSERT_TRUE(byOrder.contains(c.order));
    const weighing::Record& r = byOrder[c.order];
    EXPECT_EQ(r.Revision, 1);
    EXPECT_EQ(r.Source, c.source);
    EXPECT_EQ(r.Measured, weighing::Mass(c.measured));
    EXPECT_EQ(r.Comparison.Status, c.status);
    EXPECT_EQ(r.Operator.String(), "Demo-Apotheke (Vorführung)");
    EXPECT_EQ(r.Kind, weighing::Kind::kFlowers);
    EXPECT_EQ(r.Packmittel, "Braunglas 100 ml (Vorführung)");
    EXPECT_EQ(r.PackageCount, 1);
    EXPECT_TRUE(r.Customer.FirstName.starts_with("[TEST] "));
    ASSERT_EQ(r.Items.size(), 1u);
    EXPECT_EQ(r.Items[0].MeasuredSet, c.measuredSet);
    EXPECT_EQ(r.Items[0].TargetStated, c.targetStated);
    // The flower kind is expected on the record only; its single item keeps kUnknown.
    EXPECT_EQ(r.Items[0].Kind, weighing::Kind::kUnknown);
    EXPECT_EQ(r.Items[0].BatchNumber, c.batch);
    EXPECT_EQ(r.ProductName, r.Items[0].Name);
  }
}

TEST_F(Seeding, PresentConsumablesAreLeftAlone) {
  consumables::Input own;
  own.Name = "Eigener Karton";
  own.PricePerUnit = "1";
  ASSERT_TRUE(consumables_->Create(Context(), tenant_, own));

  // One consumable of the tenant's own is enough to skip that whole part, while the other three
  // are still seeded in full.
  EXPECT_EQ(applied(), (Report{0, 3, 3, 24, {"consumables"}}));
  auto listed = consumables_->All(Context(), tenant_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(Seeding, RequiredDocumentSetsThatAreNotReleasedLeaveTheBatchesOut) {
  // An open document set of the pharmacy's own: the document sets are skipped and none is released.
  products::CreateInput open;
  open.ProductName = "Demo Blüte 22/1 [TEST]";
  open.FillWeight = inventory::Grams(1000);
  open.PackageCount = 1;
  ASSERT_TRUE(types_->Create(Context(), tenant_, open, clock_->Now()));
  // Set after SetUp built the gate, which works because the gate asks this shared object.
  requirement_->required = true;

  const std::string uncited(kPartBatchesUncited);
  // The uncited entry appears once for each of the three batches left out. The protocols do not
  // depend on the batches being written, so all 24 are still there.
  EXPECT_EQ(applied(), (Report{10, 0, 0, 24, {"productTypes", uncited, uncited, uncited}}));
  auto batches = batches_->List(Context(), tenant_);
  ASSERT_TRUE(batches);
  EXPECT_TRUE(batches->empty());
}

TEST_F(Seeding, PreconditionsRefuseBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    // Compared as a prefix, so the tenant case pins only the package name in front of the message.
    std::string text;
  };
  // The case that lacks both zone and clock fixes the order of the checks: the zone is reported
  // first.
  for (const Case& c : std::vector<Case>{
           {"no demonstration", [](Inputs& in) { in.Demonstration = false; },
            "demoseed: this installation is not a demonstration"},
           {"no tenant", [](Inputs& in) { in.Tenant = tenant::ID(); }, "demoseed: "},
           {"no time zone", [](Inputs& in) { in.Location.reset(); },
            "demoseed: no time zone; the § 1a day boundary would move"},
           {"no clock", [](Inputs& in) { in.Clock = nullptr; }, "demoseed: no clock"},
           {"no clock after no zone", [](Inputs& in) { in.Clock = nullptr, in.Location.reset(); },
            "demoseed: no time zone; the § 1a day boundary would move"},
           {"no gate", [](Inputs& in) { in.Gate = nullptr; }, "demoseed: no product-type gate"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy of the inputs, so no change leaks into the next one. The
    // services behind the pointers are still shared, which lets the check after the loop see
    // consumables written by any of the cases.
    Inputs in = in_;
    c.change(in);
    auto [report, err] = Apply(Context(), in);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.text)) << err.Text();
    EXPECT_EQ(report, Report{});
  }
  // With everything left at its default, the demonstration check is the one that answers.
  auto [report, err] = Apply(Context(), Inputs{});
  EXPECT_TRUE(errors::Is(err, kErrNotDemonstration));
  auto listed = consumables_->All(Context(), tenant_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(Seeding, AFailingPartEndsTheRunAndKeepsWhatWasWritten) {
  // Without the release signer the document sets cannot be released.
  types_ = openTypes(nullptr);
  ASSERT_TRUE(types_);
  // in_ still points to the service that can sign, so replacing types_ alone would not make the
  // release fail.
  in_.ProductTypes = std::make_shared<ProductTypesOf<products::TypeService>>(types_);

  auto [report, err] = Apply(Context(), in_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("demoseed: releasing the document set: ")) << err.Text();
  // Consumables run first and are complete with 10. The first document set is created, its release
  // fails, and the batches and protocols are never reached. Nothing is rolled back.
  EXPECT_EQ(report, (Report{10, 1, 0, 0, {}})) << "the set created before the failure counts";
  auto listed = consumables_->All(Context(), tenant_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 10u);
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(recorder_->records.empty()) << "the success line is not logged";
}

}  // namespace
}  // namespace veltrano::demoseed
