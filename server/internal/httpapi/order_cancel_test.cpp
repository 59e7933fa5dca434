/*
 * Drives the cancel route in process against a recording canceller and compares the answers, the
 * targets reached and the pauses taken. The fixture's cancel method builds fresh routes from deps_
 * on each call, so a test changes deps_ or the fake first and then sends a body. The recordings
 * add up over the calls of one test and have to be cleared between its phases. A base context
 * passed to cancel brings in a hang-up or a deadline, and cancelPause is tested separately with
 * real waiting.
 */
#include "server/internal/httpapi/order_cancel.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// Records every cancellation; an order listed in queued is taken by the write queue instead.
class fakeCanceller final : public orders::Canceller {
 public:
  Error CancelOrder(const Context&, const tenant::ID&, const orders::CancelTarget& target,
                    const orders::CancelOptions& options) override {
    // The target is recorded before the result is chosen, so queued and failing orders count as
    // reached too; seen keeps the options of the latest call.
    std::lock_guard lock(mu);
    targets.push_back(target);
    seen = options;
    // Being queued travels as an error value, which the route has to turn into a row with "queued"
    // and a job id instead of a problem.
    if (target.Number.String() == queued) return zeredivawrites::Queued("job-" + queued).ToError();
    if (target.Number.String() == failing) return orders::OrderError("order.not_found").ToError();
    return Error();
  }
  std::mutex mu;
  std::vector<orders::CancelTarget> targets;
  orders::CancelOptions seen;
  std::string queued, failing;
};

class OrderCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.Cancel.Canceller = canceller_;
    // Never really waits. The hook runs before the context is read, so a hook that ends the
    // context makes this same pause report it.
    deps_.Cancel.Sleep = [this](const Context& ctx, time::Duration span) -> Error {
      pauses_.push_back(span);
      if (onPause_) onPause_(static_cast<int>(pauses_.size()));
      return ctx.Err();
    };
  }
  http::ResponseRecorder cancel(std::string body, Context base = Context()) const {
    // The dependencies are copied here, so later changes to deps_ affect only later calls.
    areaRoutes routes([&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(deps_)); });
    auto r = http::NewRequest("POST", "/api/v1/orders/cancel", std::move(body));
    r.Header.Set("Content-Type", "application/json");
    // The session is laid over base, which keeps base's cancellation and deadline in force for the
    // handler.
    Context ctx = withCarriedSession(base, carriedSession{sessionOf(asWho::pharmacist, routes.pharmacy), "key"});
    return http::ServeInProcess(*routes.mux, r.WithContext(ctx)).value();
  }

  std::shared_ptr<fakeCanceller> canceller_ = std::make_shared<fakeCanceller>();
  std::vector<time::Duration> pauses_;
  std::function<void(int)> onPause_;
  OrdersDeps deps_;
};

TEST_F(OrderCancel, OneRowPerDistinctOrder) {
  canceller_->queued = "A-2";
  canceller_->failing = "A-3";
  // The third entry is A-1 again with a leading space; it folds into the first, so four entries
  // give three rows and the shop id of the first entry is kept.
  auto rec = cancel(R"({"entries":[{"orderNumber":"A-1","shopId":"s-1"},{"orderNumber":"A-2"},{"orderNumber":" A-1"},)"
                    R"({"orderNumber":"A-3"}],"mailSubject":"dropped","mailTemplateId":"t"})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body,
            R"({"results":[{"orderNumber":"A-1","cancelled":true},)"
            R"({"orderNumber":"A-2","cancelled":false,"queued":true,"jobId":"job-A-2"},)"
            R"({"orderNumber":"A-3","cancelled":false,"error":{"code":"order.not_found","number":"VT-1039"}}],)"
            R"("cancelled":1})"
            "\n");
  ASSERT_EQ(canceller_->targets.size(), 3u);
  EXPECT_EQ(canceller_->targets[0].ShopID, "s-1");
  EXPECT_EQ(canceller_->targets[1].ShopID, "");
  EXPECT_EQ(canceller_->seen, orders::CancelOptions{}) << "mail fields without a mail are dropped";
  // Pauses lie between orders: three targets give two, and the queued A-2 does not save the one
  // after it.
  EXPECT_EQ(pauses_, (std::vector<time::Duration>{orders::kCancelPause, orders::kCancelPause}));
}

TEST_F(OrderCancel, RefusalsBeforeAnyCancellation) {
  // In the first case a good order precedes the bad one, which shows that the whole body is
  // checked before the first cancellation.
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"entries":[{"orderNumber":"A-1"},{"orderNumber":""}]})", 422, "validation.malformed"},
      {R"({"entries":[]})", 422, "validation.required"},
      {R"({"entries":[{"orderNumber":"A-1","room":"office"}]})", 400, "request.invalid_parameter"},
      {R"({"entries":[{"orderNumber":"A-1"}],"mailTemplateId":")" + std::string(257, 't') + R"("})", 400,
       "request.invalid_parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto rec = cancel(c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
  }
  // Without a canceller the run fails before it has any outcome, so the answer is an error status
  // and not a list of rows.
  deps_.Cancel.Canceller = nullptr;
  auto rec = cancel(R"({"entries":[{"orderNumber":"A-1"}]})");
  EXPECT_EQ(rec.Code, 501) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "order.cancel_unsupported");
  // Covers the table above as well, since targets is not cleared anywhere in this test.
  EXPECT_TRUE(canceller_->targets.empty());
}

TEST_F(OrderCancel, TheBudgetAndTheRequestEndStopFurtherCancellations) {
  // The request ends during the second pause: the rows so far.
  auto [client, hangUp] = WithCancel(Context());
  // Pauses are counted from 1, so the second one follows A-2 and the run ends before A-3 is tried;
  // A-3 therefore gets no row.
  onPause_ = [&, hangUp = hangUp](int n) {
    if (n == 2) hangUp();
  };
  auto rec = cancel(R"({"entries":[{"orderNumber":"A-1"},{"orderNumber":"A-2"},{"orderNumber":"A-3"}]})", client);
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"results":[{"orderNumber":"A-1","cancelled":true},{"orderNumber":"A-2","cancelled":true}],)"
                      R"("cancelled":2})"
                      "\n");

  // 17 s left: no room for any cancellation, and no pacing for ones that are not sent.
  canceller_->targets.clear();
  // The first phase left two pauses behind, which would spoil the check for none below.
  pauses_.clear();
  onPause_ = nullptr;
  // The deadline is not meant to pass: the time left is merely too short for a further write. The
  // request stays alive, so both orders get a row of their own.
  auto [tight, stop] = WithTimeout(Context(), std::chrono::seconds(17));
  rec = cancel(R"({"entries":[{"orderNumber":"A-1"},{"orderNumber":"A-2"}]})", tight);
  stop();
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(
      rec.Body,
      R"({"results":[{"orderNumber":"A-1","cancelled":false,"error":{"code":"internal.timeout","number":"VT-9007"}},)"
      R"({"orderNumber":"A-2","cancelled":false,"error":{"code":"internal.timeout","number":"VT-9007"}}],)"
      R"("cancelled":0})"
      "\n");
  EXPECT_TRUE(canceller_->targets.empty());
  EXPECT_TRUE(pauses_.empty());

  // With a cancel queue there is no pause at all.
  class queue final : public orders::CancelQueue {
   public:
    Error QueueCancel(const Context&, const tenant::ID&, const orders::CancelTarget& t,
                      const orders::CancelOptions&) override {
      return zeredivawrites::Queued("q-" + t.Number.String()).ToError();
    }
  };
  // This call has no deadline, so the missing pauses come from the queue and not from a short
  // budget.
  deps_.Cancel.Queue = std::make_shared<queue>();
  rec = cancel(R"({"entries":[{"orderNumber":"A-1"},{"orderNumber":"A-2"}]})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // Finding the job id of the last order shows that the run went through the whole selection.
  EXPECT_NE(rec.Body.find(R"("jobId":"q-A-2")"), std::string::npos) << rec.Body;
  EXPECT_TRUE(pauses_.empty());
}

TEST(CancelPause, WaitsOrEndsWithTheContext) {
  EXPECT_FALSE(cancelPause(Context(), std::chrono::milliseconds(1)));
  auto [ctx, cancel] = WithCancel(Context());
  // Ended before the wait begins, so the hour below must not be waited out; a pause that ignored
  // its context would hang the test.
  cancel();
  EXPECT_TRUE(errors::Is(cancelPause(ctx, std::chrono::hours(1)), kCanceled));
}

}  // namespace
}  // namespace veltrano::httpapi
