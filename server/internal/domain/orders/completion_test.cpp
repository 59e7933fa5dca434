/*
 * Drives the completion wrapper and the landed follow-up with a scripted source and a scripted
 * policy. The source answers writes from a queue whose first entry belongs to the delivered write
 * and whose later ones belong to the completing attempts, so a test spells out a whole run in
 * advance. The policy records which attempts it was asked about and which completions were missed.
 * The checks then compare the amended result, the number of writes and those records.
 */
#include "server/internal/domain/orders/completion.h"

#include <gtest/gtest.h>

#include "server/internal/domain/orders/fake_source_test.h"

namespace veltrano::orders {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CodeOf;
using testing::FakeSource;
using testing::Num;
using testing::OrderIn;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// Follows as the pharmacy's setting says, retries pending writes after a fixed delay.
class FakePolicy final : public ShippedCompletionPolicy {
 public:
  std::string setting = "immediate";
  Error follow_err;
  time::Duration delay = milliseconds(10);
  int max_retries = 3;
  // Runs inside RetryAfter, so before the wait begins; a test uses it to cancel the context at
  // that point.
  std::function<void()> on_retry;
  std::vector<int> asked;  // attempts asked about
  std::vector<Error> missed;

  Result<std::optional<WriteOptions>> FollowDelivery(const Context&, const tenant::ID&, const Order&) override {
    if (follow_err) return Fail(follow_err);
    if (ParseShippedCompletion(setting) != ShippedCompletion::kImmediate) return std::optional<WriteOptions>();
    WriteOptions o;
    o.SendMail = true;
    o.MailTemplateID = "tpl-complete";
    // Deliberately not delivered, so that the tests can see the wrapper replace it.
    o.From = Status::kNew;
    return std::optional<WriteOptions>(o);
  }
  std::optional<time::Duration> RetryAfter(const Error& err, int attempt) override {
    asked.push_back(attempt);
    if (on_retry) on_retry();
    // With max_retries at 3, attempts 0, 1 and 2 get a delay and attempt 3 gets none, which makes
    // four completing writes in all. An error with another code gets no retry.
    if (CodeOf(err) != kCodeStatusPending || attempt >= max_retries) return std::nullopt;
    return delay;
  }
  void CompletionMissed(const Context&, const tenant::ID&, const OrderNumber&, const Error& err) override {
    missed.push_back(err);
  }
};

// Carries the one code that FakePolicy retries.
Result<StatusResult> Pending() { return Fail(OrderError(kCodeStatusPending).ToError()); }

// The order of the members matters: source is built from inner and policy, so both have to be
// declared before it.
struct Fixture {
  std::shared_ptr<FakeSource> inner = std::make_shared<FakeSource>();
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  std::shared_ptr<Source> source = CompleteShipped(inner, policy);

  // Goes through SetStatus with a bare number, so the policy is asked about an order that has
  // nothing else filled in.
  Result<StatusResult> Deliver(const Context& ctx, Status target = Status::kDelivered) {
    WriteOptions o;
    o.ShopID = "shop-42";
    return source->SetStatus(ctx, kPharmacy, Num("D-1"), target, o);
  }
};

TEST(ShippedCompletion, ParsesOnlyTheExactWord) {
  EXPECT_EQ(ParseShippedCompletion("immediate"), ShippedCompletion::kImmediate);
  // Case and surrounding space count, and the empty text means manual as well.
  for (std::string_view other : {"Immediate", "manual", "", " immediate"}) {
    EXPECT_EQ(ParseShippedCompletion(other), ShippedCompletion::kManual) << other;
  }
  EXPECT_EQ(String(ShippedCompletion::kManual), "manual");
  EXPECT_EQ(String(ShippedCompletion::kImmediate), "immediate");
}

TEST(ShippedCompletion, FollowsOnlyAChangeToDelivered) {
  struct Case {
    std::string name{};
    std::string setting{};
    Status target{};
    // Without a value the fake source gives its default answer, Updated and Changed, which is what
    // lets the "immediate" case follow.
    std::optional<StatusResult> answer{};  // of the first write
    bool follows;
  };
  const std::vector<Case> cases = {
      {"manual", "manual", Status::kDelivered, std::nullopt, false},
      {"immediate", "immediate", Status::kDelivered, std::nullopt, true},
      {"already delivered", "immediate", Status::kDelivered,
       StatusResult{.Updated = true, .Status = Status::kDelivered, .Changed = false}, false},
      {"not accepted", "immediate", Status::kDelivered,
       StatusResult{.Updated = false, .Status = Status::kDelivered, .Changed = true}, false},
      {"ready for pickup", "immediate", Status::kPickupReady, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.policy->setting = c.setting;
    if (c.answer) f.inner->answers.push_back(*c.answer);
    auto got = f.Deliver(Context(), c.target);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->FollowedBy, c.follows ? Status::kComplete : Status::kNone);
    EXPECT_FALSE(got->FollowUpErr);
    // Has to stop the test on a mismatch, as writes[1] is read below.
    ASSERT_EQ(f.inner->writes.size(), c.follows ? 2U : 1U);
    if (!c.follows) continue;
    const auto& complete = f.inner->writes[1];
    EXPECT_EQ(complete.Target, Status::kComplete);
    EXPECT_EQ(complete.Options.ShopID, "shop-42");
    // The policy asked for kNew, so this shows the override.
    EXPECT_EQ(complete.Options.From, Status::kDelivered);
    EXPECT_EQ(complete.Options.MailTemplateID, "tpl-complete");
  }
}

TEST(ShippedCompletion, AFailedDeliveredWriteIsReturnedAsItIs) {
  Fixture f;
  const Error down = errors::New("shop: unreachable");
  f.inner->answers.push_back(Fail(down));
  auto got = f.Deliver(Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), down);
  EXPECT_EQ(f.inner->writes.size(), 1U);
}

TEST(ShippedCompletion, RetriesAPendingCompletionWithinTheDeadline) {
  Fixture f;
  // In order: the delivered write, two pending completions, and a completion that succeeds through
  // the dashboard.
  f.inner->answers = {StatusResult{.Updated = true, .Status = Status::kDelivered, .Changed = true}, Pending(),
                      Pending(), StatusResult{.Updated = true, .Status = Status::kComplete, .ViaDashboard = true}};
  // Leaves 2 s above the reserve of 15 s, ample for two waits of 10 ms.
  auto [ctx, cancel] = WithTimeout(Context(), seconds(17));
  auto got = f.Deliver(ctx);
  cancel();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->FollowedBy, Status::kComplete);
  EXPECT_FALSE(got->FollowUpErr);
  EXPECT_TRUE(got->CachePending) << "a failed attempt leaves the caches behind";
  EXPECT_TRUE(got->ViaDashboard);
  EXPECT_EQ(f.inner->writes.size(), 4U);
  // Asked only after the two failures, counted from 0; the successful third attempt raises no
  // question.
  EXPECT_EQ(f.policy->asked, (std::vector<int>{0, 1}));
  EXPECT_TRUE(f.policy->missed.empty());
}

// Each case ends the completion in a different way, while the delivered write keeps its success
// and its status.
TEST(ShippedCompletion, GivesUpWithoutFailingTheDeliveredWrite) {
  const Error other = errors::New("shop: refused");
  struct Case {
    std::string name{};
    time::Duration left{};  // zero: no deadline
    time::Duration delay{};
    std::vector<Result<StatusResult>> completions{};
    bool cancel_in_wait = false;
    std::string code{};  // of the follow-up error
    // When set, it is compared in place of code, for errors that are expected back unchanged.
    Error exactly{};
    // Counts the delivered write too: "retries exhausted" is 1 plus 4 completing attempts, so 5.
    std::size_t writes{};
    // True where a completing write failed. It stays false when none was started or when one was
    // answered without confirmation.
    bool cache_pending;
  };
  const std::vector<Case> cases = {
      {.name = "no time for the first attempt",
       .left = seconds(15) - milliseconds(100),
       .delay = milliseconds(10),
       .exactly = kErrNoTimeLeft,
       .writes = 1,
       .cache_pending = false},
      {.name = "no time for the wait",
       .left = seconds(15) + milliseconds(500),
       .delay = seconds(1),
       .completions = {Pending()},
       .code = "order.status_pending",
       .writes = 2,
       .cache_pending = true},
      {.name = "retries exhausted",
       .left = time::Duration::zero(),
       .delay = milliseconds(1),
       .completions = {Pending(), Pending(), Pending(), Pending()},
       .code = "order.status_pending",
       .writes = 5,
       .cache_pending = true},
      {.name = "not confirmed",
       .left = time::Duration::zero(),
       .delay = milliseconds(10),
       .completions = {StatusResult{.Updated = false, .Status = Status::kComplete}},
       .code = "order.status_unconfirmed",
       .writes = 2,
       .cache_pending = false},
      {.name = "another error",
       .left = time::Duration::zero(),
       .delay = milliseconds(10),
       .completions = {Fail(other)},
       .exactly = other,
       .writes = 2,
       .cache_pending = true},
      {.name = "cancelled in the wait",
       .left = time::Duration::zero(),
       .delay = seconds(2),
       .completions = {Pending()},
       .cancel_in_wait = true,
       .code = "order.status_pending",
       .writes = 2,
       .cache_pending = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.policy->delay = c.delay;
    // Takes the first place in the queue, so the case's completions answer from the second write
    // on.
    f.inner->answers.push_back(StatusResult{.Updated = true, .Status = Status::kDelivered, .Changed = true});
    for (const auto& r : c.completions) f.inner->answers.push_back(r);
    auto [cancellable, cancel] = WithCancel(Context());
    Context ctx = cancellable;
    // Does nothing unless a deadline is set, so it can be called in every case.
    CancelFunc stop_deadline = [] {};
    // Derived from the cancellable context, so cancel ends this one as well.
    if (c.left != time::Duration::zero()) std::tie(ctx, stop_deadline) = WithTimeout(cancellable, c.left);
    // The context is already cancelled when the 2 s wait begins, so the test does not sit through
    // it.
    if (c.cancel_in_wait) f.policy->on_retry = cancel;

    auto got = f.Deliver(ctx);
    stop_deadline();
    cancel();
    ASSERT_TRUE(got) << "the delivered write stands: " << got.error().Text();
    EXPECT_EQ(got->Status, Status::kDelivered);
    EXPECT_EQ(got->FollowedBy, Status::kNone);
    EXPECT_EQ(got->CachePending, c.cache_pending);
    EXPECT_EQ(f.inner->writes.size(), c.writes);
    ASSERT_TRUE(got->FollowUpErr);
    if (c.exactly) {
      EXPECT_EQ(got->FollowUpErr, c.exactly) << got->FollowUpErr.Text();
    } else {
      EXPECT_EQ(CodeOf(got->FollowUpErr), c.code) << got->FollowUpErr.Text();
    }
    EXPECT_FALSE(errors::Is(got->FollowUpErr, kCanceled)) << "the write's error, not the context's";
    // Reported once for the whole completion, however many attempts failed.
    ASSERT_EQ(f.policy->missed.size(), 1U);
    EXPECT_EQ(f.policy->missed[0], got->FollowUpErr);
  }
}

TEST(ShippedCompletion, APolicyErrorMissesTheCompletion) {
  Fixture f;
  f.policy->follow_err = errors::New("settings: unreadable");
  auto got = f.Deliver(Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FollowUpErr, f.policy->follow_err);
  EXPECT_EQ(f.policy->missed.size(), 1U);
  // The single write is the delivered one: without options from the policy no completing write is
  // started.
  EXPECT_EQ(f.inner->writes.size(), 1U);
}

TEST(ShippedCompletion, LandedCompletionAmendsTheLandedWrite) {
  for (const std::string setting : {"manual", "immediate"}) {
    SCOPED_TRACE(setting);
    Fixture f;
    f.policy->setting = setting;
    const LandedCompletion landed = CompleteLanded(f.inner, f.policy);
    const StatusResult got = landed(Context(), kPharmacy, "shop-7", OrderIn("L-1", Status::kDelivered));
    EXPECT_TRUE(got.Updated);
    EXPECT_EQ(got.Status, Status::kDelivered);
    // The follow-up does not claim a change of its own, as the landed write happened before it was
    // called.
    EXPECT_FALSE(got.Changed);
    EXPECT_FALSE(got.FollowUpErr);
    if (setting == "manual") {
      EXPECT_EQ(got.FollowedBy, Status::kNone);
      EXPECT_TRUE(f.inner->writes.empty());
      continue;
    }
    EXPECT_EQ(got.FollowedBy, Status::kComplete);
    // The delivered write did not pass through this source, so the completing write is the only
    // one recorded.
    ASSERT_EQ(f.inner->writes.size(), 1U);
    EXPECT_EQ(f.inner->writes[0].Number, Num("L-1"));
    EXPECT_EQ(f.inner->writes[0].Options.ShopID, "shop-7");
  }
  Fixture f;
  f.inner->answers.push_back(Fail(errors::New("shop: refused")));
  // The order's status is kNone and the completion is tried all the same. The plain error has no
  // pending code, so the policy gives up after one attempt.
  const StatusResult got = CompleteLanded(f.inner, f.policy)(Context(), kPharmacy, "", OrderIn("L-2", Status::kNone));
  EXPECT_EQ(got.FollowUpErr.Text(), "shop: refused");
  EXPECT_TRUE(got.CachePending);
  EXPECT_EQ(f.policy->missed.size(), 1U);
}

}  // namespace
}  // namespace veltrano::orders
