/*
 * Checks the label fingerprint on its own, then the whole path from acquisition through queue and
 * executor back to the stored label. The fixture runs the write service over a migrated Postgres
 * store, while labels, recovery and carrier live in memory. Tests steer it through shared
 * switches, the armed record answer and the failing label store, and read the effect from the
 * carrier's call count and the recorded jobs. A switch set in a loop has to be cleared before the
 * next case books its first label.
 */
#include "server/app/writes/writes_shipments.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/domain/shipping/shippingtest/memory.h"
#include "server/internal/httpapi/shipping_routes.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

// Level and flags keep their defaults, so two of these labels differ only in the arguments given.
shipping::Label dhl(std::string tracking, std::string pdf = "", std::string url = "") {
  shipping::Label l;
  l.Order = "1001";
  l.Tracking = std::move(tracking);
  l.Carrier = shipping::Carrier::kDHL;
  l.PDF = std::move(pdf);
  l.URL = std::move(url);
  return l;
}

TEST(ShipmentLabelID, Vectors) {
  // The fixed digests pin the exact text that is hashed. A change of field order, quoting or
  // separators fails here, even where the comparisons below would still hold.
  EXPECT_EQ(shipmentLabelID(dhl("JJD0001")), "0fdbbd2658e65b2cca3469e298eb74c0085fb58b7f5fc5ad2919857ed4d578dd");
  EXPECT_EQ(shipmentLabelID(dhl("", "%PDF-1.4\n%%EOF")),
            "6bf809b31da3cb70bad70677cc6319d28749e7d875b09f20f8d7518bb740507f");
  shipping::Label unconfirmed = dhl("JJD0001");
  unconfirmed.Unconfirmed = true;
  // One flag is enough to change the fingerprint, although order, tracking number and carrier are
  // the same.
  EXPECT_NE(shipmentLabelID(unconfirmed), shipmentLabelID(dhl("JJD0001")));
  EXPECT_EQ(shipmentLabelID(dhl("JJD0001", "%PDF-a")), shipmentLabelID(dhl("JJD0001", "%PDF-b")))
      << "a tracking number leaves the document out";
  // The text does not record which of the two fields it came from, so the same string as PDF or as
  // URL gives one fingerprint.
  EXPECT_EQ(shipmentLabelID(dhl("", "", "https://x/l.pdf")), shipmentLabelID(dhl("", "https://x/l.pdf")))
      << "the URL stands in for a missing document";
  // With both present the PDF is hashed and the URL ignored: "%PDF-a" on the left, "u" on the
  // right.
  EXPECT_NE(shipmentLabelID(dhl("", "%PDF-a", "u")), shipmentLabelID(dhl("", "", "u")));
}

// Each booking returns the same tracking number and document, so a second booking shows only in
// calls, not in the label.
class countingCarrier final : public shipping::CarrierClient {
 public:
  int calls = 0;
  Result<shipping::Label> CreateLabel(const Context&, const tenant::ID&, const shipping::CarrierRequest&) override {
    ++calls;
    shipping::Label l;
    l.Tracking = "JJD NEW";
    l.PDF = "%PDF-1.7 label";
    return l;
  }
};

// The stored labels as the acquisition reads them; after arming, reads answer what a test sets.
class scriptedRecords final : public shippinglabels::ShippingLabelRecords {
 public:
  explicit scriptedRecords(std::shared_ptr<shipping::LabelRepository> inner) : inner_(std::move(inner)) {}
  std::function<Result<std::optional<shipping::Label>>()> armed;
  Result<std::optional<shipping::Label>> Label(const Context& ctx, const tenant::ID& t,
                                               const std::string& order) override {
    // The armed answer applies only once the order has a real stored label; before that, reads
    // pass through. A failing inner read counts as no label here and is then repeated unarmed.
    if (armed && inner_->Label(ctx, t, order).value_or(std::nullopt).has_value()) return armed();
    return inner_->Label(ctx, t, order);
  }

 private:
  std::shared_ptr<shipping::LabelRepository> inner_;
};

// Gives every order the same 300 g DHL shipment, so the cases differ only in labels, errors and
// queue state.
class parcel final : public shippinglabels::ShipmentSource {
 public:
  Result<shippinglabels::Shipment> Shipment(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    shippinglabels::Shipment s;
    s.Carrier = shipping::Carrier::kDHL;
    s.Address = shipping::Address{
        shipping::AddressSource::kDelivery, "Erika", "Hauptstr. 1", "", "10115", "Berlin", "DE", "", ""};
    s.WeightGrams = 300;
    s.Authoritative = true;
    return s;
  }
};

// Keeps two sets of dependencies: plain_ has no label queue and is what the executor gets, while
// deps has the queue and is what acquire uses.
class ShipmentWritesOnTheQueue : public store::postgres::fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The base fixture may have skipped or failed, and then the rest is not set up. TearDown
    // checks writes for null for the same reason.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_NE(store_, nullptr);
    writes = newZeredivaWrites(store_, nullptr, log::Logger(std::make_shared<log::DiscardHandler>()));
    const log::Logger quiet(std::make_shared<log::DiscardHandler>());
    // Filled through a reference to the member, because reopen and the direct executor test need
    // the queue-free dependencies again later.
    httpapi::ShippingDeps& plain = plain_;
    plain.Labels = *shipping::NewCoordinator(carrier, labels, recovery, nullptr, quiet);
    plain.Records = records;
    plain.ExternalLabel = [this](const Context&, const tenant::ID&, const orders::OrderNumber&,
                                 bool) -> Result<std::pair<shipping::Label, bool>> {
      // Counts the lookups and reports no external label, so a label found in a test comes from
      // the records.
      ++dashboardAsked;
      return std::pair<shipping::Label, bool>{{}, false};
    };
    plain.Shipments = std::make_shared<parcel>();
    plain.TestMode = [](const Context&, const tenant::ID&) -> Result<bool> { return false; };
    // The dependencies are passed by value, so plain_ keeps its null queue.
    deps = queuedShipments(writes, plain);
  }
  void TearDown() override {
    if (writes) writes->Close();
    MigratedTest::TearDown();
  }

  shipping::Acquisition acquire(const tenant::ID& t, bool force = false) {
    return shippinglabels::AcquireShippingLabel(Context(), t, *orders::ParseOrderNumber("1001"),
                                                shipping::ServiceLevel::kStandard, shipping::Trigger::kOperator, force,
                                                httpapi::shippingLabelDeps(deps));
  }
  // The queue's own start of the last job may still hold its lane after the job settled, and a write
  // submitted then waits for a pass; a fresh service over the same store starts the next one at once.
  void reopen() {
    // The old service is closed before its successor opens on the same store. deps has to be
    // rebuilt as well, since its queue still points to the closed service.
    writes->Close();
    writes = newZeredivaWrites(store_, nullptr, log::Logger(std::make_shared<log::DiscardHandler>()));
    deps = queuedShipments(writes, plain_);
  }
  std::vector<zeredivawrites::Job> jobs(const tenant::ID& t) { return writes->Recent(Context(), t, 10).value(); }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<zeredivawrites::Service> writes;
  std::shared_ptr<countingCarrier> carrier = std::make_shared<countingCarrier>();
  std::shared_ptr<shipping::shippingtest::MemoryLabels> labels =
      std::make_shared<shipping::shippingtest::MemoryLabels>();
  std::shared_ptr<shipping::shippingtest::MemoryRecovery> recovery =
      std::make_shared<shipping::shippingtest::MemoryRecovery>();
  // Declared after labels because its initializer copies that pointer, and members are initialized
  // in order of declaration.
  std::shared_ptr<scriptedRecords> records = std::make_shared<scriptedRecords>(labels);
  int dashboardAsked = 0;
  httpapi::ShippingDeps plain_;
  httpapi::ShippingDeps deps;
};

TEST_F(ShipmentWritesOnTheQueue, ABookingOutsideAJobIsAJobThatBooksDirectly) {
  ASSERT_NE(deps.Queue, nullptr);
  const tenant::ID t = FreshTenant();
  auto [outcome, err] = acquire(t);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(outcome.Created);
  EXPECT_EQ(outcome.Label.Tracking, "JJD NEW");
  // Exactly one call: the job booked, and the acquisition that submitted it did not book a second
  // time.
  EXPECT_EQ(carrier->calls, 1);
  const auto made = jobs(t);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].Kind, zeredivawrites::kShipment);
  EXPECT_EQ(made[0].Subject, "1001");
  // force is false and therefore absent from the request.
  EXPECT_EQ(made[0].Request.text, R"({"number":"1001","level":1,"trigger":1})");
  EXPECT_EQ(made[0].State, zeredivawrites::State::Done);
  // reused is false and left out, and the fingerprint is that of the label the caller received.
  EXPECT_EQ(made[0].Result.text, R"({"created":true,"labelId":")" + shipmentLabelID(outcome.Label) + R"("})");
}

// In the first case JJD OTHER has another fingerprint than the booked JJD NEW, which is a
// conflict. In the second neither the records nor the dashboard has a label, so it is missing.
TEST_F(ShipmentWritesOnTheQueue, ADoneJobIsCheckedAgainstTheStoredLabel) {
  struct Case {
    std::string name;
    std::function<Result<std::optional<shipping::Label>>()> stored;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"changed since",
       [] { return Result<std::optional<shipping::Label>>(std::optional<shipping::Label>(dhl("JJD OTHER"))); },
       "shipping.shipment_conflict"},
      {"gone", [] { return Result<std::optional<shipping::Label>>(std::nullopt); }, "shipping.label_missing"},
  };
  for (const Case& c : cases) {
    const tenant::ID t = FreshTenant();
    // Left armed from the case before, the check after this first booking would read JJD OTHER and
    // end in a conflict.
    records->armed = nullptr;
    ASSERT_FALSE(acquire(t).second);
    reopen();
    // Forced: the job books anew, and the label read afterwards is not the one it booked.
    records->armed = c.stored;
    auto [outcome, err] = acquire(t, true);
    const auto* fault = errors::As<shipping::Error>(err);
    ASSERT_NE(fault, nullptr) << c.name << ": " << err.Text();
    EXPECT_EQ(fault->Code, c.code) << c.name;
  }
  records->armed = nullptr;
}

// Calls the queue directly instead of going through acquire, so that the stored label is found
// inside the job and the result comes back with reused set.
TEST_F(ShipmentWritesOnTheQueue, AReusedLabelIsLocatedWithTheDashboardAsked) {
  const tenant::ID t = FreshTenant();
  shipmentQueue queue(writes, deps);
  // A stored label without a document: the job reuses it, the check asks the dashboard too.
  shipping::Label marker = dhl("JJD OLD");
  // Store returns an error value, so false means the label was stored.
  ASSERT_FALSE(labels->Store(Context(), t, marker));
  auto [outcome, err] = queue.QueueLabel(
      Context(), t,
      {*orders::ParseOrderNumber("1001"), shipping::ServiceLevel::kStandard, shipping::Trigger::kOperator});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(outcome.Reused);
  EXPECT_FALSE(outcome.Created);
  EXPECT_EQ(outcome.Label.Tracking, "JJD OLD");
  EXPECT_EQ(carrier->calls, 0);
  EXPECT_EQ(dashboardAsked, 2) << "once by the job, once by the check of its label";
}

// The first booking succeeds and leaves a stored label; the forced second one reaches the carrier
// but cannot be stored.
TEST_F(ShipmentWritesOnTheQueue, ABookingThatMayHaveReachedTheCarrierIsHeldNotBookedAgain) {
  const tenant::ID t = FreshTenant();
  ASSERT_FALSE(acquire(t).second);
  ASSERT_EQ(carrier->calls, 1);
  reopen();
  // The carrier books, the record of it fails: a label may exist that the server does not hold.
  labels->FailStores(errors::New("labels: disk full"));
  auto [outcome, err] = acquire(t, true);
  ASSERT_TRUE(err);
  // The job has settled as failed. A Queued error would mean that it still waits and could run
  // later.
  EXPECT_FALSE(zeredivawrites::QueuedJob(err).second) << err.Text();
  EXPECT_TRUE(outcome.Recoverable) << "the stored label is answered with the problem";
  // This is the label of the first booking, since storing the second failed. The carrier repeats
  // its tracking number, so the call count below is what proves the second booking.
  EXPECT_EQ(outcome.Label.Tracking, "JJD NEW");
  EXPECT_EQ(carrier->calls, 2);
  const auto made = jobs(t);
  ASSERT_EQ(made.size(), 2u);
  // The latest job comes first in the list; the other one is the first booking, which ended done.
  EXPECT_EQ(made[0].State, zeredivawrites::State::Failed);

  // With storing possible again, only the held state keeps the next pass from booking a third
  // time.
  labels->FailStores({});
  ASSERT_FALSE(writes->Pass(Context(), t));
  EXPECT_EQ(carrier->calls, 2) << "a held booking waits for a person";
  EXPECT_EQ(writes->Get(Context(), t, made[0].ID)->State, zeredivawrites::State::Failed);
}

// Runs the executor without the service around it, so its raw outcome is visible before the queue
// acts on it. Both cases fail at the same step and differ only in the error the store gives.
TEST_F(ShipmentWritesOnTheQueue, ARecoverableBookingIsHeldUnlessItsErrorProvesNothingWasSent) {
  struct Case {
    std::string name;
    Error storeFails;
    zeredivawrites::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"a label may exist at the carrier", errors::New("labels: disk full"), zeredivawrites::Outcome::Failed},
      {"provably never sent", shop::NotSent(errors::New("labels: refused before sending")),
       zeredivawrites::Outcome::Retry},
  };
  for (const Case& c : cases) {
    const tenant::ID t = FreshTenant();
    ASSERT_FALSE(acquire(t).second) << c.name;
    labels->FailStores(c.storeFails);
    zeredivawrites::Job job;
    job.Kind = zeredivawrites::kShipment;
    job.Subject = "1001";
    job.Request = json::RawMessage(R"({"number":"1001","level":1,"trigger":1,"force":true})");
    // The carrier is shared by the cases, so each counts from its own start: 1 to 2 in the first,
    // 3 to 4 in the second.
    const int before = carrier->calls;
    auto r = shipmentExecutor(plain_).Run(Context(), t, job, zeredivawrites::ConflictPolicy());
    // Cleared before the checks, so that the next case can store its first label.
    labels->FailStores({});
    EXPECT_EQ(carrier->calls, before + 1) << c.name << ": the forced booking reached the carrier";
    EXPECT_EQ(r.Outcome, c.outcome) << c.name << ": " << r.Err.Text();
    const auto* fault = errors::As<shipping::Error>(r.Err);
    ASSERT_NE(fault, nullptr) << c.name << ": " << r.Err.Text();
    // The code is the same in both cases, so it cannot tell a held booking from one to retry; the
    // outcome does.
    EXPECT_EQ(fault->Code, "shipping.label_unpersisted") << c.name;
  }
}

}  // namespace
}  // namespace veltrano::app
