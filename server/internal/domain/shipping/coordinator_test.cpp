/*
 * Runs the coordinator against in-memory repositories, a fake clock and a carrier whose answers
 * each test scripts. Tests drive Acquire and then check the error code, the outcome flags, the
 * number of carrier calls and what the repositories hold. Overlap tests need a fixed order: Hold
 * before the first caller starts, WaitForCall to know that it is inside the purchase, Let to
 * release it. The carrier's mutex guards its counter and hold flag, while the public fields are
 * set before the call that reads them.
 */
#include "server/internal/domain/shipping/coordinator.h"

#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/domain/shipping/shippingtest/memory.h"

namespace veltrano::shipping {
namespace {

using shippingtest::MemoryLabels;
using shippingtest::MemoryRecovery;

// A carrier that answers as the test scripts it; it can hold a call until the test lets it go.
class ScriptedCarrier final : public CarrierClient {
 public:
  // Counting and notifying come before the hold, so WaitForCall returns while the purchase is
  // still open. Waiting gives up mu_, which lets Let and Calls run meanwhile.
  Result<Label> CreateLabel(const Context& ctx, const tenant::ID&, const CarrierRequest& request) override {
    std::unique_lock lock(mu_);
    ++calls_;
    last_ = request;
    entered_cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (cancel_after_) cancel_after_();
    (void)ctx;
    if (fail_) return Fail(fail_);
    Label l;
    // The stray blanks and the tab give Settle something to tidy: the first call must come out as
    // JJD 1. The number tells purchases apart.
    l.Tracking = " JJD\t" + std::to_string(calls_) + " ";
    l.PDF = pdf_;
    l.Unconfirmed = unconfirmed_;
    return l;
  }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Let() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void WaitForCall() {
    std::unique_lock lock(mu_);
    // The count never goes back, so this waits for the first call only; after that it returns at
    // once.
    entered_cv_.wait(lock, [&] { return calls_ > 0; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  veltrano::Error fail_;
  bool unconfirmed_ = false;
  std::string pdf_ = "%PDF-1.7 label";
  std::function<void()> cancel_after_;
  CarrierRequest last_;

 private:
  std::mutex mu_;
  std::condition_variable cv_, entered_cv_;
  bool hold_ = false;
  int calls_ = 0;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c =
        NewCoordinator(carrier_, labels_, recovery_, clock_, log::Logger(std::make_shared<log::TextHandler>(logs_)));
    ASSERT_TRUE(c) << c.error().Text();
    coordinator_ = *c;
  }

  // A valid request with a delivery address. Level is left at its default, which resolves to
  // standard for this carrier.
  static Request Req(std::string_view order = "1001") {
    Request r;
    r.Order = *orders::ParseOrderNumber(order);
    r.Trigger = Trigger::kOperator;
    r.Carrier = Carrier::kDHL;
    r.Address = Address{AddressSource::kDelivery, "Erika", "Hauptstr. 1", "", "10115", "Berlin", "DE", "", ""};
    r.WeightGrams = 300;
    r.AddressAuthoritative = true;
    return r;
  }

  // An error of another kind comes back as its text, so a mismatch shows what arrived instead of
  // an empty code.
  static std::string Code(const veltrano::Error& err) {
    const auto* e = errors::As<Error>(err);
    return e == nullptr ? err.Text() : e->Code;
  }

  const tenant::ID tenant_ = tenant::MustParse("apo-1");
  std::shared_ptr<ScriptedCarrier> carrier_ = std::make_shared<ScriptedCarrier>();
  std::shared_ptr<MemoryLabels> labels_ = std::make_shared<MemoryLabels>();
  std::shared_ptr<MemoryRecovery> recovery_ = std::make_shared<MemoryRecovery>();
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>();
  std::ostringstream logs_;
  std::shared_ptr<Coordinator> coordinator_;
};

TEST_F(CoordinatorTest, RefusesMissingCollaborators) {
  EXPECT_EQ(NewCoordinator(nullptr, labels_, recovery_).error().Text(), "shipping: coordinator needs a carrier client");
  EXPECT_EQ(NewCoordinator(carrier_, nullptr, recovery_).error().Text(),
            "shipping: coordinator needs a label repository");
  EXPECT_EQ(NewCoordinator(carrier_, labels_, nullptr).error().Text(),
            "shipping: coordinator needs a recovery repository");
}

TEST_F(CoordinatorTest, BuysSettlesAndRecords) {
  auto [out, err] = coordinator_->Acquire(Context(), tenant_, Req());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(out.Created);
  EXPECT_FALSE(out.Reused);
  EXPECT_EQ(out.Label.Order, "1001");
  EXPECT_EQ(out.Label.Tracking, "JJD 1");
  EXPECT_EQ(out.Label.Level, ServiceLevel::kStandard);
  EXPECT_EQ(out.Label.Carrier, Carrier::kDHL);
  EXPECT_EQ(out.Label.Filename, "1001-dhl.pdf");
  EXPECT_EQ(out.Label.ContentType, "application/pdf");
  EXPECT_EQ(out.Label.CreatedAt, clock_->Now());
  EXPECT_EQ(carrier_->last_.Level, ServiceLevel::kStandard);
  EXPECT_TRUE(carrier_->last_.HasRecipient && carrier_->last_.HasShipTo);
  auto stored = labels_->Label(Context(), tenant_, "1001");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->Tracking, "JJD 1");
  EXPECT_TRUE(recovery_->Pending(Context(), tenant_)->empty()) << "the entry is released after storing";
  // No caller is inside and nothing is pinned, so Leave has removed the state. The reuse below
  // therefore comes from the store, not from memory.
  EXPECT_EQ(coordinator_->PendingKeys(), 0u);

  // A later acquisition reuses the stored label; Force buys again.
  auto [again, again_err] = coordinator_->Acquire(Context(), tenant_, Req());
  ASSERT_FALSE(again_err);
  EXPECT_TRUE(again.Reused);
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(carrier_->Calls(), 1);
  Request forced = Req();
  forced.Force = true;
  auto [bought, bought_err] = coordinator_->Acquire(Context(), tenant_, forced);
  ASSERT_FALSE(bought_err);
  EXPECT_TRUE(bought.Created);
  EXPECT_EQ(carrier_->Calls(), 2);

  Request express = Req();
  express.Level = ServiceLevel::kExpress;
  // The stored label is standard, so an express request is a conflict instead of a reuse or
  // another purchase.
  EXPECT_EQ(Code(coordinator_->Acquire(Context(), tenant_, express).second), "shipping.shipment_conflict");
}

TEST_F(CoordinatorTest, DropsAnInvalidDocumentButKeepsTheLabel) {
  // This is not a PDF, so Settle clears the document; the paid label and its tracking number still
  // come back without an error.
  carrier_->pdf_ = "<html>";
  auto [out, err] = coordinator_->Acquire(Context(), tenant_, Req());
  ASSERT_FALSE(err);
  EXPECT_TRUE(out.Label.PDF.empty());
  EXPECT_EQ(out.Label.Tracking, "JJD 1");
}

TEST_F(CoordinatorTest, ConcurrentAcquisitionsBuyOnce) {
  // Holding before the first thread starts keeps its purchase open until Let, which gives the
  // second caller time to arrive.
  carrier_->Hold();
  Acquisition first, second;
  std::jthread a([&] { first = coordinator_->Acquire(Context(), tenant_, Req()); });
  carrier_->WaitForCall();
  std::jthread b([&] { second = coordinator_->Acquire(Context(), tenant_, Req()); });
  while (coordinator_->PendingKeys() != 1) std::this_thread::yield();
  // Wait until the second caller is inside the key before letting the purchase finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  carrier_->Let();
  a.join();
  b.join();
  EXPECT_EQ(carrier_->Calls(), 1);
  ASSERT_FALSE(first.second) << first.second.Text();
  ASSERT_FALSE(second.second) << second.second.Text();
  EXPECT_TRUE(first.first.Created);
  EXPECT_TRUE(second.first.Reused);
  EXPECT_FALSE(second.first.Created);
  EXPECT_EQ(second.first.Label.Tracking, first.first.Label.Tracking);
  EXPECT_EQ(coordinator_->PendingKeys(), 0u);
}

TEST_F(CoordinatorTest, WaitingForTheGateEndsWithTheCallersContext) {
  carrier_->Hold();
  std::jthread a([&] { (void)coordinator_->Acquire(Context(), tenant_, Req()); });
  carrier_->WaitForCall();
  // The first caller keeps the gate until Let, so the 20 milliseconds run out while this one
  // waits.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  auto [out, err] = coordinator_->Acquire(ctx, tenant_, Req());
  cancel();
  // Without this the first thread would stay in the carrier, and joining it at the end of the test
  // would never finish.
  carrier_->Let();
  const auto* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "internal.error");
  EXPECT_EQ(e->Order, "1001");
}

TEST_F(CoordinatorTest, UnconfirmedLabels) {
  carrier_->unconfirmed_ = true;
  auto [out, err] = coordinator_->Acquire(Context(), tenant_, Req());
  EXPECT_EQ(Code(err), "shipping.shipment_unconfirmed");
  EXPECT_TRUE(out.Created && out.Unconfirmed);
  // The stored unconfirmed label is not reused: the next acquisition buys again.
  carrier_->unconfirmed_ = false;
  // The first state is gone from memory, so only the stored label could answer, and Gated passes
  // over it as unfinished.
  auto [next, next_err] = coordinator_->Acquire(Context(), tenant_, Req());
  ASSERT_FALSE(next_err) << next_err.Text();
  EXPECT_TRUE(next.Created);
  EXPECT_EQ(carrier_->Calls(), 2);
}

TEST_F(CoordinatorTest, EntriesRefuseEvenWithForce) {
  // The claim stands for a purchase still open elsewhere; it has no tracking number, which sets it
  // apart from the receipt below.
  ASSERT_TRUE(*recovery_->Claim(Context(), tenant_, "1001", clock_->Now()));
  Request forced = Req();
  forced.Force = true;
  EXPECT_EQ(Code(coordinator_->Acquire(Context(), tenant_, forced).second), "shipping.claim_unresolved");

  Label receipt;
  receipt.Order = "1001";
  receipt.Tracking = "JJD9";
  // Retain replaces the claim, so the same order now gets the other refusal, with the tracking
  // number of the bought label.
  ASSERT_FALSE(recovery_->Retain(Context(), tenant_, receipt));
  auto [out, err] = coordinator_->Acquire(Context(), tenant_, forced);
  const auto* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "shipping.label_recovery_pending");
  EXPECT_EQ(e->Tracking, "JJD9");
  EXPECT_EQ(carrier_->Calls(), 0);
}

TEST_F(CoordinatorTest, CarrierFailuresReleaseTheClaim) {
  // A shipping error keeps its own code and gains the order number, which the carrier left out.
  carrier_->fail_ = Error("shipping.carrier_refused").ToError();
  auto [out, err] = coordinator_->Acquire(Context(), tenant_, Req());
  const auto* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "shipping.carrier_refused");
  EXPECT_EQ(e->Order, "1001");
  EXPECT_TRUE(recovery_->Pending(Context(), tenant_)->empty());

  // An error without a shipping code is reported under a general one. Reaching the carrier again
  // also shows that the first claim was released.
  carrier_->fail_ = errors::New("connection reset");
  EXPECT_EQ(Code(coordinator_->Acquire(Context(), tenant_, Req()).second), "shipping.label_not_acquired");

  const veltrano::Error release_failed = errors::New("store down");
  // Now the claim cannot be released, so the reply joins two causes: the carrier's failure first,
  // the failed release second.
  recovery_->FailReleases(release_failed);
  auto [_, not_released] = coordinator_->Acquire(Context(), tenant_, Req());
  e = errors::As<Error>(not_released);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "shipping.claim_not_released");
  ASSERT_TRUE(errors::IsJoined(e->Cause));
  const auto causes = errors::Causes(e->Cause);
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(Code(causes[0]), "shipping.label_not_acquired");
  EXPECT_EQ(causes[1], release_failed);
}

TEST_F(CoordinatorTest, WritesAfterThePurchaseIgnoreTheCallersCancellation) {
  auto [ctx, cancel] = WithCancel(Context());
  // The cancel function runs while the carrier is at work, so the writes that follow start with a
  // cancelled caller.
  carrier_->cancel_after_ = cancel;
  auto [out, err] = coordinator_->Acquire(ctx, tenant_, Req());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(labels_->Stores(), 1);
  EXPECT_FALSE(labels_->LastStoreContextDone());
  EXPECT_FALSE(recovery_->LastReleaseContextDone());
  EXPECT_TRUE(recovery_->Pending(Context(), tenant_)->empty());
}

TEST_F(CoordinatorTest, AFailedReceiptPinsTheLabelUntilRecovered) {
  const veltrano::Error disk = errors::New("disk full");
  // Only the receipt fails, so Buy stops before the label store and pins the label.
  recovery_->FailRetains(disk);
  auto [out, err] = coordinator_->Acquire(Context(), tenant_, Req());
  const auto* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "shipping.label_unpersisted");
  EXPECT_EQ(e->Tracking, "JJD 1");
  EXPECT_EQ(e->Cause, disk);
  EXPECT_TRUE(out.Created && out.Recoverable);
  EXPECT_EQ(coordinator_->PendingKeys(), 1u) << "a pinned key stays";
  const std::string logged = logs_.str();
  EXPECT_NE(logged.find("shipping: a bought label could not be recorded"), std::string::npos) << logged;
  EXPECT_NE(logged.find("tracking=\"JJD 1\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("%PDF"), std::string::npos) << "the document is never logged";

  // Writes work again, yet the key stays pinned, as only Recovered lifts it. The forced request is
  // therefore answered from memory with the first label.
  recovery_->FailRetains({});
  Request forced = Req();
  forced.Force = true;
  auto [again, again_err] = coordinator_->Acquire(Context(), tenant_, forced);
  EXPECT_EQ(Code(again_err), "shipping.label_unpersisted");
  EXPECT_TRUE(again.Reused && again.Recoverable);
  EXPECT_EQ(again.Label.Tracking, "JJD 1");
  EXPECT_EQ(carrier_->Calls(), 1);

  // No caller is inside, so Recovered removes the state at once.
  coordinator_->Recovered(tenant_, "1001");
  EXPECT_EQ(coordinator_->PendingKeys(), 0u);
}

TEST_F(CoordinatorTest, TestModeTouchesNoCollaborator) {
  Request r = Req();
  r.TestMode = true;
  auto [out, err] = coordinator_->Acquire(Context(), tenant_, r);
  ASSERT_FALSE(err);
  EXPECT_EQ(out.Label.Tracking, "TEST-1001-standard");
  EXPECT_TRUE(out.Label.Simulated);
  EXPECT_FALSE(out.Created || out.Reused);
  r.Carrier = Carrier::kOther;
  r.Level = ServiceLevel::kExpress;
  EXPECT_EQ(coordinator_->Acquire(Context(), tenant_, r).first.Label.Tracking, "TEST-1001-express");
  EXPECT_EQ(carrier_->Calls(), 0);
  // Not even a claim is made, since test mode returns before the gate.
  EXPECT_EQ(recovery_->Calls(), 0);
  EXPECT_EQ(labels_->Stores(), 0);
  EXPECT_EQ(coordinator_->PendingKeys(), 0u);
}

TEST_F(CoordinatorTest, ChecksTenantAndRequestFirst) {
  // The tenant is checked before the order is used, so the error names no order.
  auto [out, err] = coordinator_->Acquire(Context(), tenant::ID(), Req());
  const auto* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "internal.error");
  EXPECT_TRUE(e->Order.empty());
  Request bad = Req();
  bad.WeightGrams = 0;
  EXPECT_EQ(Code(coordinator_->Acquire(Context(), tenant_, bad).second), "validation.out_of_range");
  EXPECT_EQ(recovery_->Calls(), 0);
}

}  // namespace
}  // namespace veltrano::shipping
