/*
 * Tests order status changes and cancellations as queue jobs against an in-memory partner, whose
 * recorded write attempts show what an executor really sent. One group hands hand-built jobs
 * straight to the executors and checks the outcome, the error code, the result text and the hooks.
 * Another goes through a real queue on the database fixture, where a call submits a job, the
 * registered executor runs it, and the caller gets the finished answer. The last group builds the
 * order source without a queue to check which writer takes a write and how a completion follows a
 * delivery. Hand-built jobs carry a base status of "inprocess" by default, so the status given to
 * the partner decides whether a case counts as changed meanwhile.
 */
#include "server/app/writes/writes_orders.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/orders/order_source.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using orders::Status;
using zeredivawrites::Outcome;

orders::OrderNumber number(std::string_view text) { return orders::ParseOrderNumber(text).value(); }

// The partner's orders: writes change the status unless an error is set.
class partnerOrders final : public orders::Source {
 public:
  // Replaces the whole order stored under the number, so a test can call it again to reset one.
  void put(std::string_view num, Status status) {
    std::lock_guard lock(mu_);
    orders::Order o;
    o.Number = number(num);
    o.Status = status;
    // Payment, prescription and channel are the same for every order, which leaves the status as
    // the one thing that differs between cases.
    o.Payment = orders::PaymentStatus::kPaid;
    o.Prescription = orders::PrescriptionStatus::kReceived;
    o.Channel = orders::Channel::kShipping;
    orders_[o.Number.String()] = o;
  }
  Result<orders::Order> Order(const Context&, const tenant::ID&, const orders::OrderNumber& n) override {
    std::lock_guard lock(mu_);
    // A set readErr wins over the lookup, so even a known order fails to read. Tests use this to
    // make the partner unreachable.
    if (readErr) return Fail(readErr);
    auto it = orders_.find(n.String());
    if (it == orders_.end()) return Fail(orders::kErrNotFound);
    return it->second;
  }
  Result<std::vector<orders::Order>> OrdersByStatus(const Context&, const tenant::ID&, Status,
                                                    const orders::Query&) override {
    // Always empty, whatever was put, so a test that lists orders by status needs more than this
    // fake.
    return std::vector<orders::Order>{};
  }
  Result<orders::StatusResult> SetStatus(const Context&, const tenant::ID&, const orders::OrderNumber& n, Status target,
                                         const orders::WriteOptions& options) override {
    std::lock_guard lock(mu_);
    // Recorded before the error checks, so refused and unconfirmed attempts count too. The text is
    // the target plus its flags in fixed order: a delivered write with both flags reads "delivered
    // unattended mail".
    writes.push_back(orders::String(target) + (options.Unattended ? " unattended" : "") +
                     (options.Mails() ? " mail" : ""));
    if (writeErr) return Fail(writeErr);
    // Fails the completing write alone, so a delivery can land while its follow-up is refused.
    if (target == Status::kComplete && completeErr) return Fail(completeErr);
    if (unconfirmed) {
      // The platform answered without saying whether it wrote.
      orders::StatusResult r;
      // Updated stays false and the status is the one still stored. No error is returned either,
      // which is what makes the attempt neither confirmed nor refused.
      r.Status = orders_[n.String()].Status;
      return r;
    }
    orders_[n.String()].Status = target;
    orders::StatusResult r;
    r.Updated = true;
    r.Changed = true;
    r.Status = target;
    return r;
  }

  Error readErr;
  Error writeErr;
  Error completeErr;
  // With this set, SetStatus leaves the stored order as it was. An error set in writeErr is still
  // returned first.
  bool unconfirmed = false;
  std::vector<std::string> writes;

 private:
  std::mutex mu_;
  std::map<std::string, orders::Order> orders_;
};

// Builds a job as an executor would receive it, for order 1001. The base is the status seen when
// the write was accepted: with the default, a partner order at "complete" has changed since, while
// one at "inprocess" has not. An empty base leaves job.Base unset.
zeredivawrites::Job statusJob(std::string request, std::string base = R"({"status":"inprocess"})") {
  zeredivawrites::Job job;
  job.ID = "job:1";
  job.Kind = zeredivawrites::kOrderStatus;
  job.Subject = "1001";
  job.Request = json::RawMessage(std::move(request));
  if (!base.empty()) job.Base = json::RawMessage(std::move(base));
  return job;
}

// Tenant of the tests that run without a database; the queue tests use the tenant of their fixture
// instead.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// Holds the partner and the counters of both hooks for one executor run. The hooks capture this
// object by pointer, so the fixture has to outlive every executor it hands out.
struct executorFixture {
  std::shared_ptr<partnerOrders> partner = std::make_shared<partnerOrders>();
  std::vector<std::string> fulfilled;
  int landed = 0;

  orderStatusExecutor executor() {
    orderStatusExecutor::Deps deps;
    deps.source = partner;
    // Stands in for the completion that follows a delivery found to have landed in an earlier
    // attempt. It answers with kComplete as FollowedBy, so a result containing
    // "followedBy":"complete" shows that this hook's answer reached the job's data.
    deps.completeLanded = [this](const Context&, const tenant::ID&, const std::string&, const orders::Order& o) {
      ++landed;
      orders::StatusResult r;
      r.Updated = true;
      r.Status = o.Status;
      r.FollowedBy = Status::kComplete;
      return r;
    };
    deps.fulfilled = [this](const Context&, const tenant::ID&, const orders::OrderNumber& n) {
      fulfilled.push_back(n.String());
    };
    return orderStatusExecutor(std::move(deps));
  }
};

TEST(OrderStatusExecutor, Cases) {
  // Most cases are initialised by position, and the designated ones need declaration order as
  // well. Add a new field at the end with a default, or the values of existing cases shift.
  struct Case {
    std::string name;
    Status partnerStatus;
    std::string request;
    zeredivawrites::ConflictPolicy policy;
    // Marks the job as having an earlier attempt whose outcome is unknown, so the executor has to
    // find out from the partner's status whether that attempt landed.
    bool uncertain = false;
    std::string actorSource{};
    Outcome outcome;
    std::string code{};  // of the error, or empty
    std::string data{};  // the result data, or empty
    std::vector<std::string> writes{};
    // Expected calls of the fulfilled hook. It is 1 when this run wrote the delivery or found that
    // an uncertain attempt had landed, and 0 when the order was simply at the target already.
    int fulfilled = 0;
    int landed = 0;
    bool unconfirmed = false;  // the write is neither confirmed nor refused
  };
  // All jobs here have the base "inprocess". A partner at "complete" is therefore a conflict under
  // kRefreshFirst, while kOverwrite passes that check and fails on the invalid transition from
  // complete to delivered. A partner already at "delivered" also differs from the base, yet ends
  // Done with changed false and no write, because the goal is reached.
  const std::string toDelivered = R"({"number":"1001","to":"delivered"})";
  // The uncertain cases differ in what the partner shows. At "delivered" the earlier attempt
  // landed, so nothing is written and both hooks run once. At "inprocess" it did not, so the job
  // writes now and the landed completion stays out. An uncertain resend is not repeated, since its
  // mail may already have gone out, and it runs neither hook.
  const std::vector<Case> cases = {
      {"written",
       Status::kInProcess,
       toDelivered,
       zeredivawrites::kRefreshFirst,
       false,
       "",
       Outcome::Done,
       "",
       R"({"updated":true,"status":"delivered","changed":true})",
       {"delivered"},
       1,
       0},
      {"changed meanwhile, refreshFirst",
       Status::kComplete,
       toDelivered,
       zeredivawrites::kRefreshFirst,
       false,
       "",
       Outcome::Conflict,
       "resource.conflict",
       "",
       {},
       0,
       0},
      {"changed meanwhile, overwrite",
       Status::kComplete,
       toDelivered,
       zeredivawrites::kOverwrite,
       false,
       "",
       Outcome::Failed,
       "order.status_transition_invalid",
       "",
       {},
       0,
       0},
      {"already at target",
       Status::kDelivered,
       toDelivered,
       zeredivawrites::kRefreshFirst,
       false,
       "",
       Outcome::Done,
       "",
       R"({"updated":true,"status":"delivered","changed":false})",
       {},
       0,
       0},
      {"uncertain, landed",
       Status::kDelivered,
       toDelivered,
       zeredivawrites::kRefreshFirst,
       true,
       "",
       Outcome::Done,
       "",
       R"({"updated":true,"status":"delivered","changed":false,"followedBy":"complete"})",
       {},
       1,
       1},
      {.name = "uncertain, written now: no landed completion",
       .partnerStatus = Status::kInProcess,
       .request = toDelivered,
       .policy = zeredivawrites::kRefreshFirst,
       .uncertain = true,
       .outcome = Outcome::Done,
       .data = R"({"updated":true,"status":"delivered","changed":true})",
       .writes = {"delivered"},
       .fulfilled = 1},
      {.name = "neither confirmed nor refused",
       .partnerStatus = Status::kInProcess,
       .request = toDelivered,
       .policy = zeredivawrites::kRefreshFirst,
       .outcome = Outcome::Uncertain,
       .code = "order.status_unconfirmed",
       .writes = {"delivered"},
       .unconfirmed = true},
      {"uncertain resend",
       Status::kDelivered,
       R"({"number":"1001","to":"delivered","sendMail":true,"resend":true})",
       zeredivawrites::kRefreshFirst,
       true,
       "",
       Outcome::Done,
       "",
       R"({"updated":true,"status":"delivered","changed":false})",
       {},
       0,
       0},
      {"unknown to",
       Status::kInProcess,
       R"({"number":"1001","to":"shipped"})",
       zeredivawrites::kRefreshFirst,
       false,
       "",
       Outcome::Failed,
       "order.status_unknown",
       "",
       {},
       0,
       0},
      {"plugin actor",
       Status::kInProcess,
       toDelivered,
       zeredivawrites::kRefreshFirst,
       false,
       "plugin",
       Outcome::Done,
       "",
       R"({"updated":true,"status":"delivered","changed":true})",
       {"delivered unattended"},
       1,
       0},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, so the recorded writes and hook counts start from nothing.
    executorFixture f;
    f.partner->put("1001", c.partnerStatus);
    f.partner->unconfirmed = c.unconfirmed;
    zeredivawrites::Job job = statusJob(c.request);
    job.Uncertain = c.uncertain;
    // The source "plugin" makes the executor write unattended, which the partner records as
    // "delivered unattended". The other cases leave the source empty and write without that flag.
    job.Actor.Source = c.actorSource;
    const zeredivawrites::Result got = f.executor().Run(Context(), kPharmacy, job, c.policy);
    EXPECT_EQ(got.Outcome, c.outcome) << c.name << ": " << got.Err.Text();
    if (c.code.empty()) {
      EXPECT_FALSE(got.Err) << c.name << ": " << got.Err.Text();
    } else {
      EXPECT_TRUE(apperr::HasCode(got.Err, c.code)) << c.name << ": " << got.Err.Text();
    }
    // Empty expected data means unchecked, not that the result has to be empty.
    if (!c.data.empty()) {
      // Compares the serialised text, so the order of the keys and the omission of unset fields
      // such as followedBy are part of what is checked.
      EXPECT_EQ(got.Data.text, c.data) << c.name;
    }
    EXPECT_EQ(f.partner->writes, c.writes) << c.name;
    EXPECT_EQ(static_cast<int>(f.fulfilled.size()), c.fulfilled) << c.name;
    EXPECT_EQ(f.landed, c.landed) << c.name;
  }
}

// A resend repeats the mail for a status the order already has. When the partner refuses it the
// status still stands, so the job ends Done and carries the refusal in its data instead of
// failing.
TEST(OrderStatusExecutor, RefusedResendEndsDoneWithTheRefusal) {
  executorFixture f;
  f.partner->put("1001", Status::kDelivered);
  f.partner->writeErr = apperr::New("order.mail_unsupported");
  const zeredivawrites::Job job = statusJob(R"({"number":"1001","to":"delivered","sendMail":true,"resend":true})");
  const zeredivawrites::Result got = f.executor().Run(Context(), kPharmacy, job, zeredivawrites::kRefreshFirst);
  EXPECT_EQ(got.Outcome, Outcome::Done) << got.Err.Text();
  EXPECT_EQ(got.Data.text,
            R"({"updated":true,"status":"delivered","changed":false,"refused":"order.mail_unsupported"})");
  EXPECT_EQ(f.partner->writes, std::vector<std::string>{"delivered mail"});  // a resend skips the conflict view's base

  // Turns the executor's output into the finished job a caller would be answered from. This checks
  // that the refusal survives the trip through JSON and comes back as an error, although the job's
  // state is Done.
  zeredivawrites::Job done = job;
  done.State = zeredivawrites::State::Done;
  done.Result = got.Data;
  auto answer = statusResultOf(Status::kDelivered, done);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(apperr::HasCode(answer.error(), "order.mail_unsupported"));
}

// Takes one job through its states and checks the answer built from each. A queued job has no
// result yet, so the answer names the job and the requested target.
TEST(StatusResultOf, JobStates) {
  zeredivawrites::Job job;
  job.ID = "job:9";
  job.State = zeredivawrites::State::Queued;
  auto queued = statusResultOf(Status::kDelivered, job).value();
  EXPECT_TRUE(queued.Queued);
  EXPECT_EQ(queued.JobID, "job:9");
  EXPECT_EQ(queued.Status, Status::kDelivered);

  job.State = zeredivawrites::State::Done;
  job.Result = json::RawMessage(
      R"({"updated":true,"status":"delivered","changed":true,"viaDashboard":true,"followedBy":"complete","followUpError":"order.status_pending"})");
  // The follow-up error travels as a bare code in the JSON and comes back as an error holding that
  // code. The call itself still succeeds, because the delivery was written.
  auto done = statusResultOf(Status::kDelivered, job).value();
  EXPECT_TRUE(done.Updated && done.Changed && done.ViaDashboard);
  EXPECT_EQ(done.FollowedBy, Status::kComplete);
  EXPECT_TRUE(apperr::HasCode(done.FollowUpErr, "order.status_pending"));

  // "shipped" is not a known status. An unreadable follow-up becomes kNone rather than turning a
  // successful write into an error.
  job.Result = json::RawMessage(R"({"updated":true,"status":"delivered","changed":true,"followedBy":"shipped"})");
  EXPECT_EQ(statusResultOf(Status::kDelivered, job).value().FollowedBy, Status::kNone);

  // job.Result still holds the successful data from the step before, so this also shows that the
  // state decides: a conflict is answered from the problem's code, not from the result.
  job.State = zeredivawrites::State::Conflict;
  job.Problem = zeredivawrites::Problem{"resource.conflict", {}, {}};
  auto conflict = statusResultOf(Status::kDelivered, job);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(apperr::HasCode(conflict.error(), "resource.conflict"));
}

// Records the cancellations that reach the partner.
class recordingCanceller final : public orders::Canceller {
 public:
  // The empty error it returns means success, so every cancellation that gets this far counts as
  // carried out.
  Error CancelOrder(const Context&, const tenant::ID&, const orders::CancelTarget& target,
                    const orders::CancelOptions&) override {
    cancelled.push_back(target.Number.String());
    return {};
  }
  std::vector<std::string> cancelled;
};

// The executor reads the order before it cancels. An order that is already cancelled ends Done
// without a second call, and one moved from "inprocess" to manufactured is a conflict under
// kRefreshFirst. Under kOverwrite the same order is cancelled, unlike a status write, which the
// transition rules can still stop.
TEST(OrderCancelExecutor, ReadsFirst) {
  struct Case {
    std::string name;
    Status partnerStatus;
    zeredivawrites::ConflictPolicy policy;
    Outcome outcome;
    int cancelled;
  };
  const std::vector<Case> cases = {
      {"cancelled", Status::kInProcess, zeredivawrites::kRefreshFirst, Outcome::Done, 1},
      {"already cancelled", Status::kCanceled, zeredivawrites::kRefreshFirst, Outcome::Done, 0},
      {"changed, refreshFirst", Status::kManufactured, zeredivawrites::kRefreshFirst, Outcome::Conflict, 0},
      {"changed, overwrite", Status::kManufactured, zeredivawrites::kOverwrite, Outcome::Done, 1},
  };
  for (const Case& c : cases) {
    auto partner = std::make_shared<partnerOrders>();
    partner->put("1001", c.partnerStatus);
    auto canceller = std::make_shared<recordingCanceller>();
    orders::CancelDeps deps;
    deps.Canceller = canceller;
    // Returns an error so that an executor running the hold step would show up as a wrong outcome
    // in the cases that expect a cancellation.
    deps.Hold = [](const Context&, const orders::OrderNumber&, const orders::MutationWork&) {
      return errors::New("the hold step must not run");
    };
    orderCancelExecutor executor(deps, partner);
    zeredivawrites::Job job = statusJob(R"({"number":"1001"})");
    // The status job serves as a template: only the kind and the request differ, and the base
    // stays "inprocess".
    job.Kind = zeredivawrites::kOrderCancel;
    const zeredivawrites::Result got = executor.Run(Context(), kPharmacy, job, c.policy);
    EXPECT_EQ(got.Outcome, c.outcome) << c.name << ": " << got.Err.Text();
    EXPECT_EQ(static_cast<int>(canceller->cancelled.size()), c.cancelled) << c.name;
  }
}

// Runs the queue on the migrated database of the base fixture. Each test registers the executor it
// needs by building the order source or the cancel queue over queue_.
class QueuedOrdersTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before store_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    queue_ = newZeredivaWrites(store_, nullptr, log::Default());
    partner_->put("1001", Status::kInProcess);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when queue_ is still null. The queue is closed
    // before the base fixture is torn down because it works on that fixture's store.
    if (queue_) queue_->Close();
    AppStoreTest::TearDown();
  }

  std::shared_ptr<zeredivawrites::Service> queue_;
  std::shared_ptr<partnerOrders> partner_ = std::make_shared<partnerOrders>();
};

// SetStatus returns the finished result rather than a queued one, so the partner's write can be
// checked straight away. The stored job shows both ends of the change: the base is the status read
// at submission, "inprocess", and the expectation is the target, "delivered".
TEST_F(QueuedOrdersTest, StatusWritesRunAsJobs) {
  auto source = orderSourceOf({.orders = partner_, .queue = queue_});
  ASSERT_TRUE(source);
  auto got = source->SetStatus(Context(), tenant_, number("1001"), Status::kDelivered, {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Updated && got->Changed) << got->Queued;
  EXPECT_EQ(partner_->writes, std::vector<std::string>{"delivered"});
  auto recent = queue_->Recent(Context(), tenant_, 5).value();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].Kind, zeredivawrites::kOrderStatus);
  EXPECT_EQ(recent[0].Base.text, R"({"status":"inprocess"})");
  EXPECT_EQ(recent[0].Expect.text, R"({"status":"delivered"})");
}

TEST_F(QueuedOrdersTest, ResendWhileAStatusJobWaitsIsRefused) {
  auto source = orderSourceOf({.orders = partner_, .queue = queue_});
  // Submitted directly to the queue, so that a status job for the same order is pending when the
  // resend arrives.
  zeredivawrites::Spec waiting;
  waiting.Kind = zeredivawrites::kOrderStatus;
  waiting.Subject = "1001";
  waiting.Request = json::RawMessage(R"({"number":"1001","to":"delivered"})");
  ASSERT_TRUE(queue_->Submit(Context(), tenant_, waiting));

  orders::WriteOptions resend;
  resend.Resend = true;
  resend.SendMail = true;
  // The target is the order's current status, as a resend needs. It is refused because the pending
  // job may change that status before the mail would go out.
  auto got = source->SetStatus(Context(), tenant_, number("1001"), Status::kInProcess, resend);
  ASSERT_FALSE(got);
  const auto* e = errors::As<orders::OrderError>(got.error());
  ASSERT_TRUE(e) << got.error().Text();
  EXPECT_EQ(e->Code, orders::kCodeStatusPending);
  EXPECT_EQ(e->Value, "1001");
  // Still just the job submitted above: the refused resend left no job behind and, as the next
  // check shows, wrote nothing to the partner.
  EXPECT_EQ(queue_->Pending(Context(), tenant_).value().size(), 1u);
  EXPECT_TRUE(partner_->writes.empty());
}

TEST_F(QueuedOrdersTest, CancelQueue) {
  orders::CancelDeps deps;
  auto canceller = std::make_shared<recordingCanceller>();
  deps.Canceller = canceller;
  deps = queuedCancellations(queue_, deps, partner_);
  ASSERT_TRUE(deps.Queue);
  const orders::CancelTarget target{number("1001"), "sh-1"};
  // An empty error means the cancellation went through. The canceller's record on the next line
  // shows that the job had already run when the call returned.
  EXPECT_FALSE(deps.Queue->QueueCancel(Context(), tenant_, target, {}));
  EXPECT_EQ(canceller->cancelled, std::vector<std::string>{"1001"});

  // QueueCancel reads the order for the job's base before submitting. If that read fails, the
  // caller gets the read error and no job is stored, so the count below stays at the one from the
  // first cancellation.
  partner_->readErr = apperr::New("partner.unreachable");
  Error failed = deps.Queue->QueueCancel(Context(), tenant_, target, {});
  EXPECT_TRUE(apperr::HasCode(failed, "partner.unreachable")) << failed.Text();
  EXPECT_EQ(queue_->Recent(Context(), tenant_, 5).value().size(), 1u);  // nothing queued for the failed read

  // Without a queue the dependencies come back as given, so the Queue set earlier in this test is
  // still in place.
  EXPECT_EQ(queuedCancellations(nullptr, deps, partner_).Queue, deps.Queue);
}

// Records the mails of the dashboard writer.
class dashboardWriter final : public orders::Writer {
 public:
  Result<orders::StatusResult> SetStatus(const Context&, const tenant::ID&, const orders::OrderNumber&, Status target,
                                         const orders::WriteOptions&) override {
    ++writes;
    orders::StatusResult r;
    r.Updated = true;
    r.Changed = true;
    r.Status = target;
    // Marks the answer so that a test can tell which writer took the write.
    r.ViaDashboard = true;
    return r;
  }
  int writes = 0;
};

// With no orders there is no source at all. With a dashboard writer, a write that sends mail goes
// there and a plain one goes to the partner. The partner's record holding just "delivered" proves
// that the mailed write did not reach it as well.
TEST(OrderSourceOf, Layers) {
  EXPECT_FALSE(orderSourceOf({}));

  auto partner = std::make_shared<partnerOrders>();
  partner->put("1001", Status::kInProcess);
  auto dashboard = std::make_shared<dashboardWriter>();
  auto source = orderSourceOf({.orders = partner, .dashboardWriter = dashboard});
  ASSERT_TRUE(source);
  orders::WriteOptions mail;
  mail.SendMail = true;
  auto mailed = source->SetStatus(Context(), kPharmacy, number("1001"), Status::kPickupReady, mail);
  ASSERT_TRUE(mailed) << mailed.error().Text();
  EXPECT_TRUE(mailed->ViaDashboard);
  EXPECT_EQ(dashboard->writes, 1);
  auto plain = source->SetStatus(Context(), kPharmacy, number("1001"), Status::kDelivered, {});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_FALSE(plain->ViaDashboard);
  EXPECT_EQ(partner->writes, std::vector<std::string>{"delivered"});
}

// Follows every delivery; retries "order.status_pending" after a nanosecond, at most twice.
class followingPolicy final : public orders::ShippedCompletionPolicy {
 public:
  Result<std::optional<orders::WriteOptions>> FollowDelivery(const Context&, const tenant::ID&,
                                                             const orders::Order&) override {
    // Options present mean the delivery is to be followed by a completing write; an empty optional
    // would mean no follow-up.
    return std::optional<orders::WriteOptions>(orders::WriteOptions{});
  }
  // Attempts count from 0. A pending error gets a delay at attempts 0 and 1 and none at 2, which
  // makes three completing writes in all. An error with any other code ends the retries at once.
  std::optional<time::Duration> RetryAfter(const Error& err, int attempt) override {
    retries.push_back(attempt);
    if (!apperr::HasCode(err, "order.status_pending") || attempt >= 2) return std::nullopt;
    return std::chrono::nanoseconds(1);
  }
  void CompletionMissed(const Context&, const tenant::ID&, const orders::OrderNumber& number,
                        const Error& err) override {
    missed.push_back(number.String() + ": " + err.Text());
  }
  std::vector<int> retries;
  std::vector<std::string> missed;
};

// A completion that fails does not undo or fail the delivery; its error is reported beside the
// result in FollowUpErr.
TEST(OrderSourceOf, CompletionRetriedWhilePendingThenMissed) {
  auto partner = std::make_shared<partnerOrders>();
  partner->put("1001", Status::kInProcess);
  partner->completeErr = apperr::New("order.status_pending");
  auto policy = std::make_shared<followingPolicy>();
  auto source = orderSourceOf({.orders = partner, .completion = policy});
  auto got = source->SetStatus(Context(), kPharmacy, number("1001"), Status::kDelivered, {});
  ASSERT_TRUE(got) << got.error().Text();  // the delivered write stands
  EXPECT_EQ(got->Status, Status::kDelivered);
  EXPECT_TRUE(apperr::HasCode(got->FollowUpErr, "order.status_pending"));
  // One delivery, the first completing write and two retries. Each failed completion asks the
  // policy once, with attempts 0, 1 and 2, and the last answer ends the loop and reports a single
  // missed completion.
  EXPECT_EQ(partner->writes, (std::vector<std::string>{"delivered", "complete", "complete", "complete"}));
  EXPECT_EQ(policy->retries, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(policy->missed.size(), 1u);

  // Less than the reserve before the deadline: no completing write at all.
  partner->put("1002", Status::kInProcess);
  // Cleared so that the check at the end sees the second order's writes alone. completeErr stays
  // set, so a completing write that was tried would still be recorded.
  partner->writes.clear();
  auto [short_ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
  auto late = source->SetStatus(short_ctx, kPharmacy, number("1002"), Status::kDelivered, {});
  cancel();
  ASSERT_TRUE(late) << late.error().Text();
  // The error is the one for lack of time and not "order.status_pending", which shows that the
  // deadline was checked before the partner was asked.
  EXPECT_TRUE(errors::Is(late->FollowUpErr, orders::kErrNoTimeLeft)) << late->FollowUpErr.Text();
  EXPECT_EQ(partner->writes, std::vector<std::string>{"delivered"});
}

}  // namespace
}  // namespace veltrano::app
