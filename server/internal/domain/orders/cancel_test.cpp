/*
 * Exercises CancelOrders, CancelOne and the route from NewCancelRoute against in-memory fakes. The
 * fakes for cancelling, queueing, invalidating and coordinating write into one shared Log by
 * reference, so comparing a single list proves the order of calls across collaborators. The tests
 * hand over just the collaborators they want, run the request, then check the log, the outcomes
 * and the run's own error separately, because a refused order shows in its outcome while the run
 * itself can still succeed. The Log has to outlive the fakes that refer to it.
 */
#include "server/internal/domain/orders/cancel.h"

#include <gtest/gtest.h>

#include "server/internal/domain/orders/fake_source_test.h"
#include "server/internal/domain/zeredivawrites/job.h"

namespace veltrano::orders {
namespace {

using testing::CodeOf;
using testing::Num;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// Records every step of the run in one log, so the order of things shows.
struct Log {
  std::vector<std::string> steps;
};

// Succeeds for a number that is not in refuse. The name tells two cancellers apart in one log, as
// in "api K-1" and "dashboard K-2".
class FakeCanceller final : public Canceller {
 public:
  explicit FakeCanceller(Log& log, std::string name = "cancel") : log_(log), name_(std::move(name)) {}
  std::map<std::string, Error> refuse;  // by number
  std::vector<CancelOptions> options;

  // The step and the options are recorded before the refusal is looked up, so a refused order
  // leaves its trace too.
  Error CancelOrder(const Context&, const tenant::ID&, const CancelTarget& target, const CancelOptions& o) override {
    log_.steps.push_back(name_ + " " + target.Number.String());
    options.push_back(o);
    auto it = refuse.find(target.Number.String());
    return it == refuse.end() ? Error() : it->second;
  }

 private:
  Log& log_;
  std::string name_;
};

class FakeQueue final : public CancelQueue {
 public:
  explicit FakeQueue(Log& log) : log_(log) {}
  // Acceptance into the queue is reported as an error: the Queued value is wrapped once more with
  // %w, so the run has to look through the error chain to find the job, "job:K-1" for K-1.
  Error QueueCancel(const Context&, const tenant::ID&, const CancelTarget& target, const CancelOptions&) override {
    log_.steps.push_back("queue " + target.Number.String());
    return errors::Errorf("queue: %w", zeredivawrites::Queued("job:" + target.Number.String()).ToError());
  }

 private:
  Log& log_;
};

class FakeInvalidator final : public OrderInvalidator {
 public:
  explicit FakeInvalidator(Log& log) : log_(log) {}
  // Empty by default, so the invalidation succeeds until a test sets it.
  Error fail;
  Error InvalidateOrders(const Context&, const tenant::ID&) override {
    log_.steps.push_back("invalidate");
    return fail;
  }

 private:
  Log& log_;
};

class FakeGate : public OrderMutationCoordinator {
 public:
  explicit FakeGate(Log& log) : log_(log) {}
  // The work runs inside this call, so steps logged after "gate" happened under coordination.
  Error MutateOrders(const Context& ctx, const tenant::ID&, const MutationWork& work) override {
    log_.steps.push_back("gate");
    return work(ctx);
  }

 protected:
  Log& log_;
};

// Offers both coordination interfaces in one object. If the run took the whole-run path, "gate"
// would show in the log in place of the "mutate" steps.
class FakePerOrderGate final : public FakeGate, public OrderStatusMutationCoordinator {
 public:
  using FakeGate::FakeGate;
  // Kept so that a test can see what the work told the coordinator, apart from what the run told
  // its caller.
  std::vector<Result<StatusResult>> results;
  Result<StatusResult> MutateOrderStatus(const Context& ctx, const tenant::ID&, const OrderNumber& number, Status from,
                                         Status to, const StatusMutationWork& work) override {
    // Logged before the work runs, with the statuses as plain numbers, so "mutate K-1 0->8" comes
    // before "cancel K-1".
    log_.steps.push_back("mutate " + number.String() + " " + std::to_string(static_cast<int>(from)) + "->" +
                         std::to_string(static_cast<int>(to)));
    results.push_back(work(ctx));
    return results.back();
  }
};

CancelTarget Target(std::string_view number, std::string shop = "") { return {Num(number), std::move(shop)}; }

// Keeps the order of the outcomes, so a comparison checks sequence and duplicates as well as
// membership.
std::vector<std::string> Numbers(const BulkCancelResult& r) {
  std::vector<std::string> out;
  for (const auto& o : r.Outcomes) out.push_back(o.Number.String());
  return out;
}

TEST(CancelOrders, RefusesBeforeCancelling) {
  Log log;
  auto canceller = std::make_shared<FakeCanceller>(log);
  std::vector<CancelTarget> many;
  // K-0 to K-20 are all distinct, so dropping duplicates cannot bring the count below 21.
  for (int i = 0; i < 21; ++i) many.push_back(Target("K-" + std::to_string(i)));
  struct Case {
    std::string name{};
    tenant::ID tenant{};
    bool with_canceller;
    std::vector<CancelTarget> targets{};
    // Empty where the error is no OrderError, since CodeOf then returns an empty text; that case
    // is checked against tenant::kErrInvalid instead.
    std::string code{};
  };
  const std::vector<Case> cases = {
      {"no tenant", tenant::ID(), true, {Target("K-1")}, ""},
      {"no canceller", kPharmacy, false, {Target("K-1")}, "order.cancel_unsupported"},
      {"no target", kPharmacy, true, {}, "validation.required"},
      {"an empty number", kPharmacy, true, {Target("K-1"), CancelTarget{}}, "validation.malformed"},
      {"21 orders", kPharmacy, true, many, "order.too_many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelDeps deps;
    if (c.with_canceller) deps.Canceller = canceller;
    auto [result, err] = CancelOrders(Context(), c.tenant, deps, BulkCancelRequest{.Targets = c.targets});
    ASSERT_TRUE(err);
    EXPECT_EQ(CodeOf(err), c.code) << err.Text();
    if (c.code.empty()) {
      EXPECT_TRUE(errors::Is(err, tenant::kErrInvalid));
    }
    EXPECT_TRUE(result.Outcomes.empty());
  }
  // One check for all cases, as they share the log. In "an empty number" the valid K-1 comes
  // first, so an empty log also shows that the whole list is checked before the first cancel.
  EXPECT_TRUE(log.steps.empty());
}

TEST(CancelOrders, PacesDistinctOrdersAndClearsUnusedMailFields) {
  Log log;
  auto canceller = std::make_shared<FakeCanceller>(log);
  canceller->refuse["K-2"] = errors::New("shop: already shipped");
  CancelDeps deps{.Canceller = canceller};
  // Stands in for the real wait: the pause is logged in milliseconds and takes no time.
  deps.Sleep = [&](const Context&, time::Duration span) {
    log.steps.push_back("pause " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()));
    return Error();
  };
  // K-1 comes twice with different shops, which shows that duplicates are recognised by number
  // alone. The template and the subject are set although no mail is asked for.
  BulkCancelRequest req{.Targets = {Target("K-1", "s-1"), Target("K-2"), Target("K-1", "s-other"), Target("K-3")},
                        .MailTemplateID = "tpl",
                        .MailSubject = "Storno"};
  auto [result, err] = CancelOrders(Context(), kPharmacy, deps, req);
  ASSERT_FALSE(err) << err.Text();
  // Three distinct orders give two pauses, none before the first or after the last. The refusal of
  // K-2 neither ends the run nor skips the pause after it.
  EXPECT_EQ(log.steps, (std::vector<std::string>{"cancel K-1", "pause 400", "cancel K-2", "pause 400", "cancel K-3"}));
  EXPECT_EQ(Numbers(result), (std::vector<std::string>{"K-1", "K-2", "K-3"}));
  EXPECT_EQ(result.Cancelled, 2);
  EXPECT_TRUE(result.Outcomes[0].Cancelled);
  EXPECT_FALSE(result.Outcomes[1].Cancelled);
  EXPECT_EQ(result.Outcomes[1].Err.Text(), "shop: already shipped");
  for (const CancelOptions& o : canceller->options) EXPECT_EQ(o, CancelOptions{}) << "no mail, no mail fields";
}

TEST(CancelOrders, AnInterruptedPauseEndsTheRun) {
  Log log;
  auto canceller = std::make_shared<FakeCanceller>(log);
  int pauses = 0;
  CancelDeps deps{.Canceller = canceller};
  // The first pause passes and the second fails, so K-1 and K-2 are cancelled and K-3 is not
  // started.
  deps.Sleep = [&](const Context&, time::Duration) { return ++pauses == 2 ? kCanceled : Error(); };
  auto [result, err] = CancelOrders(Context(), kPharmacy, deps,
                                    BulkCancelRequest{.Targets = {Target("K-1"), Target("K-2"), Target("K-3")}});
  // The error comes together with the outcomes so far. K-3 has no outcome, which is how a caller
  // can tell that it was not tried.
  EXPECT_EQ(err, kCanceled);
  EXPECT_EQ(Numbers(result), (std::vector<std::string>{"K-1", "K-2"}));
  EXPECT_EQ(result.Cancelled, 2);
}

TEST(CancelOrders, QueuedCancellationsAreAcceptedWithoutPause) {
  Log log;
  auto canceller = std::make_shared<FakeCanceller>(log);
  // Both fakes write to the same log, so a direct cancel beside the queued one would show as a
  // "cancel" step.
  CancelDeps deps{.Canceller = canceller, .Queue = std::make_shared<FakeQueue>(log)};
  deps.Sleep = [&](const Context&, time::Duration) {
    log.steps.push_back("pause");
    return Error();
  };
  auto [result, err] =
      CancelOrders(Context(), kPharmacy, deps, BulkCancelRequest{.Targets = {Target("K-1"), Target("K-2")}});
  ASSERT_FALSE(err);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"queue K-1", "queue K-2"}));
  // Queued orders do not count as cancelled. The error from the queue is translated into Queued
  // and JobID, and Err stays empty.
  EXPECT_EQ(result.Cancelled, 0);
  for (const CancelOutcome& o : result.Outcomes) {
    EXPECT_TRUE(o.Queued);
    EXPECT_FALSE(o.Cancelled);
    EXPECT_FALSE(o.Err);
    EXPECT_EQ(o.JobID, "job:" + o.Number.String());
  }
}

// Three set-ups run the same request, in which K-2 is refused: a coordinator for single orders,
// one for the whole run, and no coordinator but an invalidator.
TEST(CancelOrders, TheRunGoesThroughTheCoordinatorOrAfterInvalidation) {
  Log log;
  auto canceller = std::make_shared<FakeCanceller>(log);
  canceller->refuse["K-2"] = errors::New("shop: refused");
  const BulkCancelRequest req{.Targets = {Target("K-1"), Target("K-2")}};
  {
    log.steps.clear();
    auto per_order = std::make_shared<FakePerOrderGate>(log);
    auto [result, err] = CancelOrders(Context(), kPharmacy, {.Canceller = canceller, .Mutations = per_order}, req);
    ASSERT_FALSE(err);
    EXPECT_EQ(log.steps, (std::vector<std::string>{"mutate K-1 0->8", "cancel K-1", "mutate K-2 0->8", "cancel K-2"}))
        << "orders coordinated one by one, never all at once";
    ASSERT_EQ(per_order->results.size(), 2U);
    ASSERT_TRUE(per_order->results[0]);
    EXPECT_TRUE(per_order->results[0]->Updated && per_order->results[0]->Changed);
    EXPECT_EQ(per_order->results[0]->Status, Status::kCanceled);
    // The refusal reaches the coordinator as a failed result as well as the caller's outcome, so
    // the coordinator does not take K-2 for changed.
    EXPECT_FALSE(per_order->results[1]);
    EXPECT_EQ(result.Outcomes[1].Err.Text(), "shop: refused");
  }
  {
    log.steps.clear();
    auto invalidator = std::make_shared<FakeInvalidator>(log);
    auto [result, err] = CancelOrders(
        Context(), kPharmacy,
        {.Canceller = canceller, .Invalidator = invalidator, .Mutations = std::make_shared<FakeGate>(log)}, req);
    ASSERT_FALSE(err);
    // An invalidator is supplied too, yet no "invalidate" step appears: with a coordinator present
    // the run leaves invalidation out.
    EXPECT_EQ(log.steps, (std::vector<std::string>{"gate", "cancel K-1", "cancel K-2"}));
    EXPECT_EQ(result.Cancelled, 1);
  }
  {
    log.steps.clear();
    auto invalidator = std::make_shared<FakeInvalidator>(log);
    auto [result, err] = CancelOrders(Context(), kPharmacy, {.Canceller = canceller, .Invalidator = invalidator}, req);
    ASSERT_FALSE(err);
    // Without a coordinator the invalidation comes before the first cancel, once for the whole
    // run.
    EXPECT_EQ(log.steps, (std::vector<std::string>{"invalidate", "cancel K-1", "cancel K-2"}));
    invalidator->fail = errors::New("cache: locked");
    log.steps.clear();
    std::tie(result, err) =
        CancelOrders(Context(), kPharmacy, {.Canceller = canceller, .Invalidator = invalidator}, req);
    // A failed invalidation ends the run with that error before any order is touched, hence no
    // outcomes and no "cancel" step.
    EXPECT_EQ(err, invalidator->fail);
    EXPECT_TRUE(result.Outcomes.empty());
    EXPECT_EQ(log.steps, (std::vector<std::string>{"invalidate"}));
  }
}

TEST(CancelOrders, ARefusingHoldFailsOnlyItsOrder) {
  Log log;
  auto canceller = std::make_shared<FakeCanceller>(log);
  const Error held = errors::New("locks: held by Labor rechts");
  CancelDeps deps{.Canceller = canceller};
  // The hold wraps one order at a time and decides whether its work runs. For K-2 it returns
  // without calling work, so no "cancel K-2" follows and the error lands in that order's outcome.
  deps.Hold = [&](const Context& ctx, const OrderNumber& number, const MutationWork& work) {
    log.steps.push_back("hold " + number.String());
    if (number.String() == "K-2") return held;
    return work(ctx);
  };
  auto [result, err] = CancelOrders(Context(), kPharmacy, deps,
                                    BulkCancelRequest{.Targets = {Target("K-1"), Target("K-2"), Target("K-3")}});
  ASSERT_FALSE(err);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"hold K-1", "cancel K-1", "hold K-2", "hold K-3", "cancel K-3"}));
  EXPECT_EQ(result.Outcomes[1].Err, held);
  EXPECT_EQ(result.Cancelled, 2);
}

TEST(CancelRoute, MailNeedsTheDashboard) {
  Log log;
  auto authorised = std::make_shared<FakeCanceller>(log, "api");
  auto dashboard = std::make_shared<FakeCanceller>(log, "dashboard");
  const CancelOptions bcc{.SendBcc = true};

  // Through the bulk run: every outcome carries the refusal, nothing reaches the partner API.
  auto without = NewCancelRoute(authorised, nullptr);
  // The run itself succeeds although both orders fail, because the route refuses order by order.
  auto [result, err] = CancelOrders(Context(), kPharmacy, {.Canceller = without},
                                    BulkCancelRequest{.Targets = {Target("K-1"), Target("K-2")}, .SendBcc = true});
  ASSERT_FALSE(err);
  ASSERT_EQ(result.Outcomes.size(), 2U);
  for (const CancelOutcome& o : result.Outcomes) EXPECT_EQ(CodeOf(o.Err), "order.mail_unsupported");
  EXPECT_TRUE(log.steps.empty());

  // The same route without a dashboard still cancels when no mail option is set, through the
  // authorised canceller.
  EXPECT_FALSE(without->CancelOrder(Context(), kPharmacy, Target("K-1"), {}));
  auto with = NewCancelRoute(authorised, dashboard);
  EXPECT_FALSE(with->CancelOrder(Context(), kPharmacy, Target("K-2"), bcc));
  // Plain options go to "api" and the bcc option to "dashboard"; the bulk run above added no step.
  EXPECT_EQ(log.steps, (std::vector<std::string>{"api K-1", "dashboard K-2"}));
  EXPECT_TRUE(errors::Is(with->CancelOrder(Context(), tenant::ID(), Target("K-3"), {}), tenant::kErrInvalid));
}

TEST(CancelOne, RunsOnlyTheCoordinatedOrPlainCancel) {
  Log log;
  auto canceller = std::make_shared<FakeCanceller>(log);
  CancelDeps deps{.Canceller = canceller, .Queue = std::make_shared<FakeQueue>(log)};
  // This hold would refuse any order, and the queue would log a "queue" step. Both cancels
  // succeeding with neither trace shows that CancelOne consults neither.
  deps.Hold = [&](const Context&, const OrderNumber&, const MutationWork&) { return errors::New("held"); };
  EXPECT_FALSE(CancelOne(Context(), kPharmacy, Num("K-1"), "s-1", deps, {}));
  // From here on the same deps carry a coordinator, so the second cancel runs inside its "mutate"
  // step while the first ran plainly.
  deps.Mutations = std::make_shared<FakePerOrderGate>(log);
  EXPECT_FALSE(CancelOne(Context(), kPharmacy, Num("K-2"), "", deps, {}));
  EXPECT_EQ(log.steps, (std::vector<std::string>{"cancel K-1", "mutate K-2 0->8", "cancel K-2"}));
}

}  // namespace
}  // namespace veltrano::orders
