/*
 * Checks that the pending mark of an order survives until its write is proven settled. The tests
 * seed older caches through world, run one operation of the partner and read the caches back. Two
 * hand replaceOrderCaches a rebuild's lists directly, two run the pass that reads marked orders
 * one by one, and the last runs a whole refresh, where that pass comes before the rebuild. Times
 * are set relative to T0, the clock of the run, so a renewed read time can be told from a seeded
 * one.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/memorysnapshots_test.h"
#include "server/internal/integrations/shop/orderobserve.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/refreshworld_test.h"

namespace veltrano::shop {
namespace {

using namespace runtest;

Order Pending(std::string number, std::string status, time::Time readAt = T0 - 3h) {
  Order o = Row(std::move(number), std::move(status));
  o.StatusPending = true;
  o.LinesReadAt = readAt;
  return o;
}

// A failed read and an absent list both come back empty, so a test that expects orders has to
// check the size before it indexes.
std::vector<Order> CachedIn(const Partner& p, Status s) {
  auto got = p.lists->read(Context(), kPharmacy, s);
  return got && got->present ? got->orders : std::vector<Order>{};
}

// P1 is cached as confirmed, marked and with id-1, and each row varies what the rebuild found. The
// identifier afterwards shows which copy won: id-1 is the cached order, an empty one is the
// rebuild's own row.
TEST(ReplaceOrderCaches, PendingMarksAreCarriedOverOrSettled) {
  struct row {
    std::string name;
    std::map<Status, std::vector<Order>> fresh;  // the rebuild's lists besides the empty ones
    Status cachedUnder;                          // where the order is found afterwards
    bool pending;
    std::string id;  // its shop identifier afterwards
    bool told;
  };
  // These two differ in LinesReadAt alone, which decides between keeping the mark and settling it.
  Order moved = Row("P1", "inprocess");
  Order movedRead = moved;
  movedRead.LinesReadAt = T0;
  // Its identifier differs from the cached id-1, so the shared number P1 does not make it the same
  // order.
  Order other = Row("P1", "complete");
  other.ID = "id-other";
  const std::vector<row> rows = {
      {"a rebuild without the order appends it, still marked", {}, Status::kConfirmed, true, "id-1", false},
      {"a new status without a detail read keeps the mark",
       {{Status::kInProcess, {moved}}},
       Status::kInProcess,
       true,
       "",
       false},
      {"another partner order under the number is replaced by the cached one",
       {{Status::kComplete, {other}}},
       Status::kConfirmed,
       true,
       "id-1",
       false},
      {"a new status read in detail settles the write",
       {{Status::kInProcess, {movedRead}}},
       Status::kInProcess,
       false,
       "",
       true},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<observedSnapshots>();
    world w(store);
    Order cached = Pending("P1", "confirmed");
    cached.ID = "id-1";
    w.prior({{Status::kConfirmed, {cached}}}, T0 - 3h);
    StatusLists fresh;
    // Each status gets a list, if an empty one, because a pending order is appended just where the
    // rebuild has a list for its status.
    for (Status s : orders::AllStatuses()) fresh[s] = {};
    std::vector<Order> freshDetails;
    std::vector<std::string> numbers;
    for (const auto& [s, list] : c.fresh) {
      fresh[s] = list;
      if (!orders::ReservesStock(s)) continue;
      for (const auto& o : list) {
        freshDetails.push_back(o);
        numbers.push_back(o.Number);
      }
    }
    const Error err = w.partner->replaceOrderCaches(Context(), kPharmacy, w.partner->lists->generationOf(kPharmacy),
                                                    w.partner->details->generationOf(kPharmacy), fresh,
                                                    OrderDetailSnapshot{freshDetails, numbers, T0, true, std::nullopt});
    ASSERT_FALSE(err) << err.Text();
    // Counted over all statuses, so an order left under confirmed as well as placed under
    // inprocess would give 2 and fail.
    std::size_t found = 0;
    for (Status s : orders::AllStatuses()) {
      for (const Order& o : CachedIn(*w.partner, s)) {
        if (o.Number != "P1") continue;
        ++found;
        EXPECT_EQ(s, c.cachedUnder);
        EXPECT_EQ(o.StatusPending, c.pending);
        EXPECT_EQ(o.ID, c.id);
      }
    }
    EXPECT_EQ(found, 1u);
    auto snap = w.stored();
    ASSERT_TRUE(snap);
    const auto& held = *snap->ReservationNumbers;
    // Holds for the first row too, where the rebuild brings no reservation numbers and P1 has to
    // be added from the cache.
    EXPECT_NE(std::find(held.begin(), held.end(), "P1"), held.end());
    // The observer hears of a settled write and of nothing else.
    EXPECT_EQ(store->told.size(), c.told ? 1u : 0u);
  }
}

// A status whose list the rebuild could not read keeps its older cached list whole: the pending order
// is not appended to a list of its own that would replace it.
TEST(ReplaceOrderCaches, AListTheRebuildLacksKeepsItsCachedOrders) {
  world w;
  w.prior({{Status::kDelivered, {Pending("P1", "delivered"), Row("D2", "delivered")}}}, T0 - 3h);
  StatusLists fresh;
  // Delivered is left out rather than set to an empty list: an empty list counts as read and would
  // replace the cached one.
  for (Status s : orders::AllStatuses())
    if (s != Status::kDelivered) fresh[s] = {};
  const Error err = w.partner->replaceOrderCaches(Context(), kPharmacy, w.partner->lists->generationOf(kPharmacy),
                                                  w.partner->details->generationOf(kPharmacy), fresh,
                                                  OrderDetailSnapshot{{}, {}, T0, true, std::nullopt});
  ASSERT_FALSE(err) << err.Text();
  const auto delivered = CachedIn(*w.partner, Status::kDelivered);
  // Comparing the whole list also shows that P1 was not added a second time.
  EXPECT_EQ(NumbersOf(delivered), (std::vector<std::string>{"P1", "D2"}));
  ASSERT_FALSE(delivered.empty());
  EXPECT_TRUE(delivered[0].StatusPending);
  EXPECT_EQ(w.cached(Status::kConfirmed), std::vector<std::string>{});  // the lists it read are replaced
}

// The shop still answers confirmed, the cached status, so the outcome rests on the writeLands
// check alone.
TEST(ReconcilePending, TheOldestMarksAreSettledByReading) {
  struct row {
    std::string name;
    std::function<Result<bool>()> mayLand;  // absent: no check configured
    bool pending;
    std::size_t told;
  };
  const std::vector<row> rows = {
      {"a write that may still land keeps the mark", [] { return Result<bool>(true); }, true, 0},
      {"a write that can no longer land releases it", [] { return Result<bool>(false); }, false, 1},
      {"a failing check keeps the mark", [] { return Result<bool>(Fail(errors::New("queue down"))); }, true, 0},
      {"without a check the mark is kept", nullptr, true, 0},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<observedSnapshots>();
    world w(store);
    // An empty function leaves writeLands unset, which covers the case of no configured check.
    if (c.mayLand)
      w.partner->writeLands = [&c](const Context&, const tenant::ID&, const std::string&) { return c.mayLand(); };
    w.shop.orders = {{"confirmed", {"P1"}}};
    w.prior({{Status::kConfirmed, {Pending("P1", "confirmed")}}}, T0 - 3h);
    // Deferred beforehand, so the last check can tell whether settling took the number out.
    w.partner->deferReconciliation("P1");
    ASSERT_FALSE(w.partner->reconcilePendingOrderChanges(Context(), kPharmacy));
    const auto cached = CachedIn(*w.partner, Status::kConfirmed);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].StatusPending, c.pending);
    EXPECT_EQ(cached[0].LinesReadAt, T0);  // renewed either way
    EXPECT_EQ(store->told.size(), c.told);
    // True means the number was still deferred: it stays exactly as long as the mark does.
    EXPECT_EQ(w.partner->takeDeferred("P1"), c.pending);
  }
}

// Six orders are marked and a pass reads four. C has no read time and goes first, then B at six
// hours, E at five and D at two; A at one hour and F at thirty minutes wait.
TEST(ReconcilePending, APassReadsTheFourLeastRecentlyRead) {
  world w;
  w.shop.orders = {{"new", {"A", "B", "C", "D", "E", "F"}}};
  // The shop answers confirmed for orders cached as new, so each read finds a moved status and
  // settles the order without a writeLands check.
  w.shop.detailStatus = {{"A", "confirmed"}, {"B", "confirmed"}, {"C", "confirmed"},
                         {"D", "confirmed"}, {"E", "confirmed"}, {"F", "confirmed"}};
  w.prior({{Status::kNew,
            {Pending("A", "new", T0 - 1h), Pending("B", "new", T0 - 6h), Pending("C", "new", time::Time()),
             Pending("D", "new", T0 - 2h), Pending("E", "new", T0 - 5h), Pending("F", "new", T0 - 30min)}}},
          T0 - 3h);
  ASSERT_FALSE(w.partner->reconcilePendingOrderChanges(Context(), kPharmacy));
  std::vector<std::string> read;
  // Cutting the path prefix leaves the order number. All requests are compared, so any call
  // besides the four reads would fail the test.
  for (const auto& s : w.standin.Requests()) read.push_back(s.RequestURI.substr(std::string("/api/v1/orders/").size()));
  EXPECT_EQ(read, (std::vector<std::string>{"C", "B", "E", "D"}));
  // The settled ones moved to their new status, unmarked; the two others still wait.
  std::vector<std::string> confirmed;
  for (const Order& o : CachedIn(*w.partner, Status::kConfirmed)) {
    EXPECT_FALSE(o.StatusPending);
    confirmed.push_back(o.Number);
  }
  EXPECT_EQ(confirmed, (std::vector<std::string>{"C", "B", "E", "D"}));
  EXPECT_EQ(NumbersOf(CachedIn(*w.partner, Status::kNew)), (std::vector<std::string>{"A", "F"}));
}

// With no writeLands check and an unchanged status, neither the pass before the refresh nor the
// rebuild can settle the mark.
TEST(ReconcilePending, ARefreshKeepsAMarkTheRebuildCannotSettle) {
  world w;
  w.shop.orders = {{"confirmed", {"P1"}}};
  w.prior({{Status::kConfirmed, {Pending("P1", "confirmed")}}}, T0 - 3h);
  const refreshResult got = w.partner->RefreshOrders(Context(), kPharmacy);
  ASSERT_FALSE(got.err) << got.err.Text();
  // Shows the caches were really rewritten, so the mark below was carried over and did not just
  // survive in an untouched cache.
  EXPECT_TRUE(got.report.Replaced);
  const auto cached = CachedIn(*w.partner, Status::kConfirmed);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_TRUE(cached[0].StatusPending);
  auto snap = w.stored();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Orders->size(), 1u);
  // The detail copy has to carry the mark as well as the list row.
  EXPECT_TRUE((*snap->Orders)[0].StatusPending);
}

}  // namespace
}  // namespace veltrano::shop
