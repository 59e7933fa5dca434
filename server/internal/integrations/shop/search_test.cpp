/*
 * Checks the order search with in-memory snapshots, a fixed clock and a job store from
 * NewSearchJobs. Found drives the whole path: it starts a job, runs StartSearch on a runner, shuts
 * the runner down and reads the orders from the job's snapshot. The other tests cover an absent
 * source and a job cancelled before its scan.
 */
#include "server/internal/integrations/shop/search.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/orderstub_test.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time kNow = time::Date(2026, 3, 4, 10, 0, 0);  // the clock of adaptersOver
const time::Time kCutoff = kNow - 7 * 24h;

Order Made(std::string number, std::string status, time::Time created, std::string name = "Erika Muster [TEST]") {
  Order o;
  o.Number = std::move(number);
  o.Status = std::move(status);
  o.CreatedAt = created;
  o.CustomerName = std::move(name);
  return o;
}

// Order snapshots; each read runs a hook first.
class held final : public test::orderStub, public orderSnapshotSource {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(kErrOrderNotKnown);
  }
  Result<std::vector<shop::Order>> OrderSnapshots(const Context&, const tenant::ID&) const override { return orders; }
  std::vector<shop::Order> orders;
};

class OrderSearch : public ::testing::Test {
 protected:
  std::shared_ptr<orders::SearchJobs> jobs = orders::NewSearchJobs(
      std::make_shared<time::FakeClock>(kNow), [n = 0]() mutable { return "job-" + std::to_string(++n); },
      time::Duration::zero(), 0, 0, [](const tenant::ID&, const orders::JobID&, const Error&) {});
  std::shared_ptr<held> src = std::make_shared<held>();

  std::vector<std::string> Found(const std::string& query, std::int64_t days = 7) {
    auto id = jobs->Start(kPharmacy, orders::SearchFilter{days, query});
    if (!id) {
      // The fatal ASSERT macros need a void function, so a failed start is recorded this way and
      // gives an empty list.
      ADD_FAILURE() << id.error().Text();
      return {};
    }
    Adapters a = test::adaptersOver(src);
    sync::TaskRunner runner;
    a.Search(jobs.get(), &runner)->StartSearch(kPharmacy, *id, orders::SearchFilter{days, query});
    // StartSearch returns before the result is there, so the runner is shut down before the job is
    // read.
    runner.Shutdown();
    auto snap = jobs->Snapshot(kPharmacy, *id);
    EXPECT_TRUE(snap && snap->State == orders::SearchState::kDone);
    if (!snap) return {};
    // Statuses without orders are reported too, so progress reaches 12 of 12 whatever the query,
    // and the last report carries the final number of orders.
    EXPECT_EQ(snap->Progress, (orders::SearchProgress{12, 12, static_cast<std::int64_t>(snap->Orders.size())}));
    std::vector<std::string> out;
    for (const auto& o : snap->Orders) out.push_back(o.Number.String());
    return out;
  }
};

TEST_F(OrderSearch, FindsOlderOrdersByNumberOrName) {
  // A-100 lies 1 ns before the cutoff and is kept, while A-101 lies on it and is not. The second
  // A-100 repeats a number, "weird" is no known status and D-400 has no creation time.
  src->orders = {Made("A-100", "new", kCutoff - 1ns),
                 Made("A-101", "complete", kCutoff),
                 Made("B-200", "delivered", kCutoff - 48h, "Max Schmidt [TEST]"),
                 Made("A-100", "complete", kCutoff - 48h),
                 Made("C-300", "weird", kCutoff - 48h),
                 Made("D-400", "canceled", time::Time())};
  EXPECT_EQ(Found(""), (std::vector<std::string>{"A-100", "B-200"}));
  // Trimmed and lower-cased, this is "schmidt", which is found in the customer name of B-200.
  EXPECT_EQ(Found("  SCHMIDT "), std::vector<std::string>{"B-200"});
  EXPECT_EQ(Found("a-1"), std::vector<std::string>{"A-100"});
}

TEST_F(OrderSearch, WithoutSnapshotsTheJobFails) {
  auto id = jobs->Start(kPharmacy, orders::SearchFilter{7, ""});
  ASSERT_TRUE(id);
  sync::TaskRunner runner;
  // scan fails on the null source before it makes any report, and StartSearch passes that error to
  // the job.
  Search(
      nullptr, jobs.get(), [] { return kNow; }, &runner)
      .StartSearch(kPharmacy, *id, {7, ""});
  runner.Shutdown();
  EXPECT_EQ(jobs->Snapshot(kPharmacy, *id)->State, orders::SearchState::kError);
}

TEST_F(OrderSearch, ACancelledJobStopsAtTheNextReport) {
  src->orders = {Made("A-100", "new", kCutoff - 1h), Made("B-200", "complete", kCutoff - 1h)};
  auto id = jobs->Start(kPharmacy, orders::SearchFilter{7, ""});
  ASSERT_TRUE(id);
  ASSERT_TRUE(jobs->Cancel(kPharmacy, *id));
  // scan never touches the runner, so null will do here.
  Search s(
      src, jobs.get(), [] { return kNow; }, nullptr);
  // The context is still live, so the stop comes from the Report after the first status.
  auto got = s.scan(Context(), kPharmacy, *id, 7, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kCanceled));
  EXPECT_EQ(jobs->Snapshot(kPharmacy, *id)->State, orders::SearchState::kCancelled);
}

}  // namespace
}  // namespace veltrano::shop
