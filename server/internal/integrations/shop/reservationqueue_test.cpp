#include "server/internal/integrations/shop/reservationqueue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/ordercaches.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/refreshworld_test.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::shop {
namespace {

using namespace runtest;

std::vector<Order> Queued(const std::vector<std::string>& numbers, const std::string& status = "new") {
  std::vector<Order> out;
  for (const auto& n : numbers) out.push_back(Row(n, status));
  return out;
}

// A salvaged state: every list cached (the queued orders under "new"), an empty detail snapshot and
// the queue.
void StoreQueue(Partner& p, const tenant::ID& pharmacy, std::vector<Order> queued, bool totalKnown) {
  StatusLists lists;
  // An empty list is still a cached list, so the later pass finds each status present.
  for (Status s : orders::AllStatuses()) lists[s] = {};
  lists[Status::kNew] = queued;
  // Lists and queue get the same rows, and both snapshot times lie an hour before T0. A test can
  // thus tell a kept queue time from the time of the pass.
  const Error err = p.storeOrderCaches(
      Context(), pharmacy, p.lists->generationOf(pharmacy), p.details->generationOf(pharmacy), lists, nullptr,
      OrderDetailSnapshot{std::vector<Order>{}, std::vector<std::string>{}, T0 - 1h, false,
                          ReservationQueueSnapshot{std::move(queued), T0 - 1h, totalKnown}});
  // The assertion leaves only this helper and not the calling test, which goes on with whatever is
  // stored.
  ASSERT_FALSE(err) << err.Text();
}

analytics::ReservationProgress ProgressOf(const Partner& p, const tenant::ID& pharmacy) {
  auto got = p.ReservationProgress(Context(), pharmacy);
  EXPECT_TRUE(got && got->has_value());
  // Without progress the held count is -1, which no expected count equals, so the caller's
  // comparison fails too instead of passing by chance.
  return got && got->has_value() ? **got : analytics::ReservationProgress{-1, std::nullopt};
}

// Order numbers in stored sequence. A missing queue gives an empty vector, which no row of the
// table below expects.
std::vector<std::string> QueueNumbers(const Partner& p) {
  auto got = p.details->load(Context(), kPharmacy);
  if (!got || !got->has_value() || !(*got)->Pending) return {};
  return NumbersOf(*(*got)->Pending->Orders);
}

// 100 orders need three passes of 40, 40 and 20 reads. The first two report an incomplete set,
// though nothing failed.
TEST(ReservationQueue, AKnownQueueIsReadInBatchesOfFortyAndPromoted) {
  world w;
  w.shop.orders = {{"new", Numbered("Q", 100)}};
  StoreQueue(*w.partner, kPharmacy, Queued(Numbered("Q", 100)), true);
  for (std::int64_t held : {40, 80}) {
    const Error err = w.partner->ContinueReservations(Context(), kPharmacy);
    EXPECT_TRUE(apperr::HasCode(err, "data.reservations_incomplete")) << err.Text();
    const auto progress = ProgressOf(*w.partner, kPharmacy);
    EXPECT_EQ(progress.Held, held);
    EXPECT_EQ(progress.Total, 100);
  }
  // The pass that reads the last 20 orders also promotes the queue, so it returns no error and no
  // fourth pass is needed.
  const Error last = w.partner->ContinueReservations(Context(), kPharmacy);
  EXPECT_FALSE(last) << last.Text();
  // Exactly one read per order over the three passes: rows read earlier are passed over.
  EXPECT_EQ(w.detailReads(), 100u);
  auto snap = w.stored();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->ReservationsComplete);
  EXPECT_FALSE(snap->Pending);
  EXPECT_EQ(*snap->ReservationNumbers, Numbered("Q", 100));
  // The promoted snapshot keeps the queue's time, not the time of the last pass.
  EXPECT_EQ(snap->FetchedAt, T0 - 1h);
  auto news = w.partner->lists->read(Context(), kPharmacy, Status::kNew);
  ASSERT_TRUE(news && news->present);
  ASSERT_EQ(news->orders.size(), 100u);
  // The last row of the cached list carries a read time, so promotion replaced the bare list rows
  // with the read details.
  EXPECT_EQ(news->orders[99].LinesReadAt, T0);
  auto none = w.partner->ReservationProgress(Context(), kPharmacy);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Each row runs two passes and expects the same state after both, so a repeated pass must neither
// lose a read nor reorder the queue again.
TEST(ReservationQueue, PassesThatCannotComplete) {
  struct row {
    std::string name;
    std::vector<Order> queue;
    bool totalKnown;
    std::function<void(fakeShop&)> arrange;
    std::vector<std::string> codes;
    std::int64_t held;
    std::optional<std::int64_t> total;
    std::vector<std::string> after;  // the queue's order after the pass
  };
  std::vector<Order> pending = Queued({"P1", "Q1"});
  // P1 stands first on purpose: skipping it must not keep Q1 behind it from being read.
  pending[0].StatusPending = true;
  const std::vector<row> rows = {
      {"a queue not known whole is read but never promoted",
       Queued({"Q1", "Q2", "Q3"}),
       false,
       nullptr,
       {"data.reservations_incomplete"},
       3,
       std::nullopt,
       {"Q1", "Q2", "Q3"}},
      {"an order with a pending change is skipped",
       pending,
       true,
       nullptr,
       {"data.reservations_incomplete"},
       1,
       2,
       {"P1", "Q1"}},
      {"failed reads and closed orders move to the end",
       Queued({"F1", "D1", "Q1"}),
       true,
       [](fakeShop& s) {
         // F1 fails at the partner, while D1 is answered but has left the reservation statuses.
         // Both count as failed, so only Q1 is held, yet the total stays 3.
         s.failing.insert("F1");
         s.detailStatus["D1"] = "delivered";
       },
       {"partner.upstream", "data.reservations_incomplete"},
       1,
       3,
       {"Q1", "F1", "D1"}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    world w;
    std::vector<std::string> numbers;
    for (const auto& o : c.queue) numbers.push_back(o.Number);
    w.shop.orders = {{"new", numbers}};
    if (c.arrange) c.arrange(w.shop);
    StoreQueue(*w.partner, kPharmacy, c.queue, c.totalKnown);
    for (int pass = 0; pass < 2; ++pass) {
      const Error err = w.partner->ContinueReservations(Context(), kPharmacy);
      // Looks for each code within the joined error, because a pass can return several causes at
      // once.
      for (const auto& code : c.codes) EXPECT_TRUE(CarriesCode(err, code)) << pass << ": " << err.Text();
      const auto progress = ProgressOf(*w.partner, kPharmacy);
      EXPECT_EQ(progress.Held, c.held) << pass;
      EXPECT_EQ(progress.Total, c.total) << pass;
      // In the second pass F1 and D1 fail again. They already stand behind Q1, so the partition
      // changes nothing.
      EXPECT_EQ(QueueNumbers(*w.partner), c.after) << pass;
    }
  }
}

TEST(ReservationQueue, AnInvalidationEndsThePassAndKeepsTheReadsStored) {
  world w;
  w.shop.orders = {{"new", Numbered("Q", 5)}};
  StoreQueue(*w.partner, kPharmacy, Queued(Numbered("Q", 5)), true);
  // The hook raises the detail generation when Q3 is requested, after the pass has taken its own
  // copy. Q1 and Q2 are stored by then; the store after Q3 is refused, which gives three reads but
  // only two held.
  w.shop.before = [&w](const Seen& s) {
    if (s.RequestURI != "/api/v1/orders/Q3") return;
    std::lock_guard lock(w.partner->details->mu);
    ++w.partner->details->generation[kPharmacy];
  };
  const Error err = w.partner->ContinueReservations(Context(), kPharmacy);
  EXPECT_TRUE(apperr::HasCode(err, "internal.error")) << err.Text();
  // The cause must remain recognisable beneath the internal error that wraps it.
  EXPECT_TRUE(errors::Is(err, kErrRefreshInvalidated));
  EXPECT_EQ(w.detailReads(), 3u);
  EXPECT_EQ(ProgressOf(*w.partner, kPharmacy).Held, 2);
}

TEST(ReservationQueue, NothingQueuedAndAnotherPharmacy) {
  world w;
  EXPECT_FALSE(w.partner->ContinueReservations(Context(), kPharmacy));
  auto none = w.partner->ReservationProgress(Context(), kPharmacy);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const tenant::ID other = tenant::MustParse("apotheke-sued");
  EXPECT_TRUE(apperr::HasCode(w.partner->ContinueReservations(Context(), other), "tenant.unknown"));
  EXPECT_TRUE(apperr::HasCode(w.partner->ReservationProgress(Context(), other).error(), "tenant.unknown"));
  // Neither the empty queue nor the foreign tenant led to a request to the partner.
  EXPECT_EQ(w.standin.Count(), 0u);
}

TEST(ReservationQueue, QueueOfTheListsAndTheCoverageTest) {
  Order first = Row("A1", "new");
  // A line sets this row apart from the A1 under "confirmed", so the comparison below proves which
  // of the two was kept.
  first.Lines = {Line{}};
  StatusLists lists;
  lists[Status::kNew] = {first};
  lists[Status::kConfirmed] = {Row("A1", "confirmed"), Row("B1", "confirmed")};
  // K1 lies in a list that reserves no stock and must not appear in the queue.
  lists[Status::kComplete] = {Row("K1", "complete")};
  std::vector<OrderCoverage> coverage;
  for (Status s : orders::AllStatuses()) coverage.push_back(OrderCoverage{s, true, 0, {}, 0, false});

  auto q = reservationQueueOf(lists, T0, coverage);
  ASSERT_TRUE(q.Orders);
  EXPECT_EQ(NumbersOf(*q.Orders), (std::vector<std::string>{"A1", "B1"}));
  EXPECT_EQ((*q.Orders)[0], first);
  EXPECT_EQ(q.FetchedAt, T0);
  EXPECT_FALSE(q.TotalKnown);  // the other reservation lists are missing
  // Indexing creates the missing lists as empty ones. That is enough for a known total, since only
  // an absent list leaves it open.
  for (Status s : orders::AllStatuses()) lists[s];
  EXPECT_TRUE(reservationQueueOf(lists, T0, coverage).TotalKnown);

  EXPECT_TRUE(reservationCoverageComplete(coverage));
  coverage.push_back(OrderCoverage{Status::kConfirmed, true, 0, {}, 0, true});  // a later entry counts
  EXPECT_FALSE(reservationCoverageComplete(coverage));
  // The later "confirmed" entry is whole again, so the missing entry for "new" is the sole reason
  // for the last result.
  coverage.back().Truncated = false;
  coverage.erase(coverage.begin());  // no entry for "new"
  EXPECT_FALSE(reservationCoverageComplete(coverage));
}

namespace fixture = store::postgres::fixture;

class ReservationQueueStore : public fixture::AppStoreTest {};

// Every call of client() builds a new Partner, and the state passes between them through the
// shared snapshots. The queue must therefore be found again with its 40 read details.
TEST_F(ReservationQueueStore, ProgressSurvivesARestart) {
  sourceid::Digest source{};
  source.fill(0x6b);
  auto snapshots = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
  fakeShop shop;
  shoptest::StandIn standin;
  shop.orders = {{"new", Numbered("Q", 50)}};
  standin.Serve([&](const Seen& s) { return shop.answer(s); });
  auto client = [&] {
    PartnerSettings s = shoptest::StandInSettings(standin, tenant_, T0);
    // Returns at once, so the reads of the test run without waiting between requests.
    s.Pace = [](const Context&, time::Duration) { return Error(); };
    s.Snapshots = std::make_shared<foreignsnapshots::BoundShop>(snapshots, source);
    return *NewPartner(std::move(s));
  };
  StoreQueue(*client(), tenant_, Queued(Numbered("Q", 50)), true);
  EXPECT_TRUE(apperr::HasCode(client()->ContinueReservations(Context(), tenant_), "data.reservations_incomplete"));

  auto restarted = client();
  const auto progress = ProgressOf(*restarted, tenant_);
  EXPECT_EQ(progress.Held, 40);
  EXPECT_EQ(progress.Total, 50);
  EXPECT_FALSE(restarted->ContinueReservations(Context(), tenant_));
  // 40 reads before the restart and 10 after it: the new partner repeats none of them.
  EXPECT_EQ(standin.Count(), 50u);
  // Yet another partner reads the result, which shows that the promotion was stored and not just
  // kept in the memory of the one that made it.
  auto snap = client()->details->read(Context(), tenant_);
  ASSERT_TRUE(snap) << snap.error().Text();
  ASSERT_TRUE(snap->has_value());
  EXPECT_EQ((*snap)->ReservationNumbers->size(), 50u);
}

}  // namespace
}  // namespace veltrano::shop
