/*
 * Checks when an order write runs directly, when it is refused, and which route the order writer
 * takes through its coordinator. Hand-written fakes stand in for the pool, the writer and the
 * coordinators, and they count or record their calls so that a test can tell a write that was
 * refused from one that ran and failed. The first two tests drive the gate through both mutation
 * methods; the last one walks the order writer through its routes in sequence, reusing one writer
 * and one coordinator for the final three calls.
 */
#include "server/app/services/mutations.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

// Answers from its public fields, which a test sets before the call.
class fakePool final : public shopPool {
 public:
  Result<bool> test = false;
  // Refusing by default means a case that gets as far as binding ends in this error, so no real
  // adapters are needed.
  Result<std::shared_ptr<shop::Adapters>> adapters = Fail(errors::New("bound adapters refused"));
  // Counts binding requests only; a test-mode question leaves it at 0.
  int asked = 0;

  Result<bool> testMode(const Context&, const tenant::ID&) override { return test; }
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context&, const tenant::ID&) override {
    ++asked;
    return adapters;
  }
  void Close() override {}
};

TEST(DashboardOrderMutations, WhenTheWorkRunsDirectly) {
  struct Case {
    std::string name;
    bool pool, dryRun;
    Result<bool> test;
    std::string error;  // empty: the work ran directly
    bool bound;         // the pool's adapters were asked for
  };
  // The rows follow the order of the checks in gate. The dry run row would fail with the adapter
  // error if the pool were consulted, and the test-mode error row must stop before binding, hence
  // its false in the last column.
  const std::vector<Case> cases = {
      {"no pool", false, false, false, "", false},
      {"a dry run", true, true, false, "", false},
      {"test mode", true, false, true, "", false},
      {"a test-mode error", true, false, Fail(errors::New("no setup record")), "no setup record", false},
      {"an adapter error", true, false, false, "bound adapters refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<fakePool>();
    pool->test = c.test;
    // The pool is built even for the row without one, so that asked can be read afterwards in the
    // same way.
    dashboardOrderMutations m(c.pool ? pool : nullptr, c.dryRun);
    int ran = 0;
    Error err = m.MutateOrders(Context::Background(), kPharmacy, [&](const Context&) -> Error {
      ++ran;
      // The work fails on purpose: seeing this very text again proves that the callback ran and
      // that its error came back unchanged.
      return errors::New("the work's own error");
    });
    auto status = m.MutateOrderStatus(Context::Background(), kPharmacy, orders::OrderNumber(), orders::Status::kNew,
                                      orders::Status::kConfirmed, [&](const Context&) -> Result<orders::StatusResult> {
                                        ++ran;
                                        orders::StatusResult r;
                                        r.Updated = true;
                                        return r;
                                      });
    EXPECT_EQ(pool->asked > 0, c.bound);
    if (c.error.empty()) {
      // One run from MutateOrders and one from MutateOrderStatus make 2.
      EXPECT_EQ(ran, 2);
      EXPECT_EQ(err.Text(), "the work's own error");
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_TRUE(status->Updated);
      continue;
    }
    EXPECT_EQ(ran, 0) << "the write does not run";
    EXPECT_EQ(err.Text(), c.error);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.error);
  }
}

TEST(DashboardOrderMutations, NoWork) {
  // With no pool the gate would let work run directly, so only the check made before the gate can
  // produce this error.
  dashboardOrderMutations m(nullptr, false);
  EXPECT_EQ(m.MutateOrders(Context::Background(), kPharmacy, nullptr).Text(), kErrMissingMutation.Text());
  auto status = m.MutateOrderStatus(Context::Background(), kPharmacy, orders::OrderNumber(), orders::Status::kNew,
                                    orders::Status::kConfirmed, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), kErrMissingMutation.Text());
}

// Notes the target before it looks at fail, so targets counts attempts, failed ones included.
class recordingWriter final : public orders::Writer {
 public:
  Error fail;
  std::vector<orders::Status> targets;
  Result<orders::StatusResult> SetStatus(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                         orders::Status target, const orders::WriteOptions&) override {
    targets.push_back(target);
    if (fail) return Fail(fail);
    orders::StatusResult r;
    r.Updated = true;
    r.Status = target;
    return r;
  }
};

// Offers only MutateOrders.
class plainCoordinator final : public orders::OrderMutationCoordinator {
 public:
  // When false, the coordinator refuses without calling the work, as a gate that cannot be entered
  // would.
  bool run = true;
  Error MutateOrders(const Context& ctx, const tenant::ID&, const orders::MutationWork& work) override {
    if (!run) return errors::New("gate closed");
    return work(ctx);
  }
};

// Offers both and records the status it was asked to start from.
class statusCoordinator final : public orders::OrderMutationCoordinator, public orders::OrderStatusMutationCoordinator {
 public:
  std::vector<orders::Status> froms;
  // Returns an error so that a writer choosing this route over the per-order one makes the test
  // fail.
  Error MutateOrders(const Context&, const tenant::ID&, const orders::MutationWork&) override {
    return errors::New("MutateOrders must not be used");
  }
  Result<orders::StatusResult> MutateOrderStatus(const Context& ctx, const tenant::ID&, const orders::OrderNumber&,
                                                 orders::Status from, orders::Status,
                                                 const orders::StatusMutationWork& work) override {
    froms.push_back(from);
    return work(ctx);
  }
};

TEST(CoordinatedOrderWriter, Table) {
  orders::WriteOptions options;
  // Differs from the target set below, so a mix-up of the two statuses would show in froms.
  options.From = orders::Status::kInProcess;
  const auto set = [&](coordinatedOrderWriter& w) {
    return w.SetStatus(Context::Background(), kPharmacy, orders::OrderNumber(), orders::Status::kManufactured, options);
  };

  // The missing writer is reported although a working coordinator is present, because that check
  // comes first.
  coordinatedOrderWriter none(nullptr, std::make_shared<plainCoordinator>());
  auto missing = set(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), kErrMissingMutation.Text());

  auto direct = std::make_shared<recordingWriter>();
  // Without a coordinator the call goes straight to the writer.
  coordinatedOrderWriter uncoordinated(direct, nullptr);
  ASSERT_TRUE(set(uncoordinated));
  EXPECT_EQ(direct->targets.size(), 1U);

  auto inner = std::make_shared<recordingWriter>();
  auto status = std::make_shared<statusCoordinator>();
  coordinatedOrderWriter perOrder(inner, status);
  auto got = set(perOrder);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Status, orders::Status::kManufactured);
  // The starting status comes from options.From, not from a read of the order.
  EXPECT_EQ(status->froms, std::vector<orders::Status>{orders::Status::kInProcess});

  auto kept = std::make_shared<recordingWriter>();
  auto plain = std::make_shared<plainCoordinator>();
  coordinatedOrderWriter gated(kept, plain);
  got = set(gated);
  ASSERT_TRUE(got) << got.error().Text();
  // The plain coordinator hands back only an Error, so Updated can be true only if the callback's
  // result was carried out separately.
  EXPECT_TRUE(got->Updated) << "the kept result";
  plain->run = false;
  got = set(gated);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "gate closed");
  // The single entry is left from the successful call before the gate was closed; a second would
  // mean that the write ran anyway.
  EXPECT_EQ(kept->targets.size(), 1U) << "the write did not run behind a closed gate";
  // With the gate open again, the writer's own error has to travel through the callback and the
  // coordinator to the caller.
  kept->fail = errors::New("partner refused");
  plain->run = true;
  got = set(gated);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "partner refused");
}

}  // namespace
}  // namespace veltrano::app
