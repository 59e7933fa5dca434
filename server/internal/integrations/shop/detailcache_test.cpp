/*
 * Tests the snapshot rules directly and the cache through a memory store that counts its loads,
 * can be made to fail and can run a hook during a load. The rule table applies each change to a
 * newly built valid snapshot and compares the verdict. The cache tests put a snapshot into the
 * store first and then compare what load, read, view and fetchTime make of it. The load counter
 * tells whether an answer came from memory or from the store.
 */
#include "server/internal/integrations/shop/detailcache.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/memorysnapshots_test.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
// The fetch time the helpers use; it has to be non-zero, because a zero time alone makes a
// snapshot invalid.
const time::Time T0 = kCacheT0;

// The default status holds stock, so an order made without one may stand in a queue or behind a
// reservation number.
Order Ordered(std::string number, std::string status = "new") {
  return cachedOrder(std::move(number), std::move(status));
}

// Nothing is checked here, so that tests can also build invalid snapshots, such as one with a
// number listed twice.
OrderDetailSnapshot Complete(std::vector<Order> orders, std::vector<std::string> numbers) {
  return OrderDetailSnapshot{std::move(orders), std::move(numbers), T0, true, std::nullopt};
}

ReservationQueueSnapshot Queue(std::vector<Order> orders) {
  return ReservationQueueSnapshot{std::move(orders), T0, true};
}

// Incomplete, carrying only its queue.
OrderDetailSnapshot Queued(std::vector<Order> orders) {
  return OrderDetailSnapshot{std::vector<Order>{}, std::vector<std::string>{}, T0, false, Queue(std::move(orders))};
}

TEST(DetailSnapshot, Validity) {
  struct row {
    std::string name;
    std::function<void(OrderDetailSnapshot&)> change;
    bool valid;
  };
  // Built anew for each row, so no change leaks into the next. B1 is delivered and not listed,
  // which shows that a complete snapshot may hold orders without a reservation.
  auto base = [] { return Complete({Ordered("A1"), Ordered("B1", "delivered")}, {"A1"}); };
  const std::vector<row> rows = {
      {"complete with a reservation", [](OrderDetailSnapshot&) {}, true},
      {"complete with both lists empty",
       [](OrderDetailSnapshot& s) {
         // Cleared lists are still present; that is what separates this valid row from the ones
         // that reset a list.
         s.Orders->clear();
         s.ReservationNumbers->clear();
       },
       true},
      {"complete without reservation numbers",
       [](OrderDetailSnapshot& s) {
         // With no orders left, the absent number list is the only thing that can make the row
         // fail.
         s.Orders->clear();
         s.ReservationNumbers.reset();
       },
       false},
      {"without orders", [](OrderDetailSnapshot& s) { s.Orders.reset(); }, false},
      {"zero fetch time", [](OrderDetailSnapshot& s) { s.FetchedAt = time::Time(); }, false},
      {"incomplete with only a queue", [](OrderDetailSnapshot& s) { s = Queued({Ordered("Q1")}); }, true},
      {"incomplete holding an order",
       [](OrderDetailSnapshot& s) {
         s.ReservationsComplete = false;
         // The number is removed so that the leftover orders alone cause the refusal; the next row
         // does the reverse and leaves only the number.
         s.ReservationNumbers->clear();
       },
       false},
      {"incomplete holding a number",
       [](OrderDetailSnapshot& s) {
         s.ReservationsComplete = false;
         s.Orders->clear();
       },
       false},
      {"blank order number", [](OrderDetailSnapshot& s) { s.Orders->push_back(Ordered(" ")); }, false},
      {"padded order number", [](OrderDetailSnapshot& s) { (*s.Orders)[1].Number = "B1 "; }, false},
      {"order number twice", [](OrderDetailSnapshot& s) { s.Orders->push_back(Ordered("B1")); }, false},
      {"reservation number with a leading blank", [](OrderDetailSnapshot& s) { (*s.ReservationNumbers)[0] = " A1"; },
       false},
      {"reservation number twice", [](OrderDetailSnapshot& s) { s.ReservationNumbers->push_back("A1"); }, false},
      {"reservation number without its order", [](OrderDetailSnapshot& s) { s.ReservationNumbers->push_back("C1"); },
       false},
      {"reservation number of a delivered order", [](OrderDetailSnapshot& s) { s.ReservationNumbers->push_back("B1"); },
       false},
      {"reservation number of an unknown status",
       [](OrderDetailSnapshot& s) {
         // The order is added together with its number, so the row fails for the status and not
         // for a missing order.
         s.Orders->push_back(Ordered("C1", "lost"));
         s.ReservationNumbers->push_back("C1");
       },
       false},
      {"reservation number of an on-hold order",
       [](OrderDetailSnapshot& s) {
         // On hold for missing goods still holds stock, so the number is accepted.
         s.Orders->push_back(Ordered("C1", "onhold_missing_goods"));
         s.ReservationNumbers->push_back("C1");
       },
       true},
      // The queue's rules.
      {"queue without orders",
       [](OrderDetailSnapshot& s) {
         // The snapshot around the queue stays complete and valid, so this row and the invalid
         // queue rows after it fail for the queue alone.
         s.Pending = ReservationQueueSnapshot{std::nullopt, T0, true};
       },
       false},
      {"queue with empty orders", [](OrderDetailSnapshot& s) { s.Pending = Queue({}); }, true},
      {"queue with a zero fetch time",
       [](OrderDetailSnapshot& s) {
         s.Pending = Queue({});
         s.Pending->FetchedAt = time::Time();
       },
       false},
      {"queue order padded", [](OrderDetailSnapshot& s) { s.Pending = Queue({Ordered("Q1\t")}); }, false},
      {"queue order twice",
       [](OrderDetailSnapshot& s) {
         // Both orders are fine by themselves; only the repeated number is refused.
         s.Pending = Queue({Ordered("Q1"), Ordered("Q1")});
       },
       false},
      {"queue order delivered", [](OrderDetailSnapshot& s) { s.Pending = Queue({Ordered("Q1", "delivered")}); }, false},
      {"queue order proven but never read",
       [](OrderDetailSnapshot& s) {
         Order o = Ordered("Q1");
         // Lines with a proof time but no read time contradict each other. The row after next to
         // this pair's first half leaves the proof time alone and is valid, since unread lines are
         // allowed.
         o.LinesReadAt = time::Time();
         o.LinesProvenAt = T0;
         s.Pending = Queue({o});
       },
       false},
      {"queue order unread",
       [](OrderDetailSnapshot& s) {
         Order o = Ordered("Q1");
         o.LinesReadAt = time::Time();
         s.Pending = Queue({o});
       },
       true},
  };
  for (const auto& c : rows) {
    OrderDetailSnapshot s = base();
    c.change(s);
    Error err = validateOrderDetailSnapshot(s);
    if (c.valid) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      // The exact error is compared, so a refusal for another reason would not pass.
      EXPECT_EQ(err, kErrLocalDetailSnapshotInvalid) << c.name;
    }
  }
  // Having no queue at all is valid, unlike a queue whose orders are absent.
  EXPECT_FALSE(validateReservationQueue(std::nullopt));
}

TEST(DetailSnapshot, CloneMakesAbsentListsEmpty) {
  // Both lists are left absent, which validation would refuse; cloning doesn't validate, it fills
  // them in.
  OrderDetailSnapshot s;
  s.FetchedAt = T0;
  s.ReservationsComplete = true;
  OrderDetailSnapshot c = cloneOrderDetailSnapshot(s);
  ASSERT_TRUE(c.Orders && c.ReservationNumbers);
  EXPECT_TRUE(c.Orders->empty() && c.ReservationNumbers->empty());
  EXPECT_FALSE(c.Pending);
  EXPECT_EQ(c.FetchedAt, T0);
  EXPECT_TRUE(c.ReservationsComplete);

  OrderDetailSnapshot q = Queued({Ordered("Q1")});
  q.Pending->TotalKnown = false;
  OrderDetailSnapshot qc = cloneOrderDetailSnapshot(q);
  // The queue is copied as it stands, with TotalKnown still false.
  EXPECT_EQ(qc.Pending, q.Pending);
}

TEST(DetailCache, WhatEachLookupFinds) {
  struct row {
    std::string name;
    std::optional<OrderDetailSnapshot> stored;
    // loads is what load and view should find, reads what read and fetchTime should find. They
    // differ only for the incomplete snapshot with a queue.
    bool loads, reads;
  };
  const std::vector<row> rows = {
      {"nothing stored", std::nullopt, false, false},
      {"complete", Complete({Ordered("A1")}, {"A1"}), true, true},
      {"incomplete without a queue",
       OrderDetailSnapshot{std::vector<Order>{}, std::vector<std::string>{}, T0, false, std::nullopt}, false, false},
      // Ignored before it is checked: an invalid one without a queue is no error either.
      {"incomplete and invalid without a queue",
       OrderDetailSnapshot{std::vector<Order>{Ordered("A1")}, std::nullopt, time::Time(), false, std::nullopt}, false,
       false},
      {"incomplete with a queue", Queued({Ordered("Q1")}), true, false},
  };
  for (const auto& c : rows) {
    // A new store and cache for each row, so that an entry kept for one row can't answer the next.
    auto store = std::make_shared<memorySnapshots>();
    if (c.stored) store->putDetails(kPharmacy, *c.stored);
    detailCache cache(store);
    auto loaded = cache.load(Context(), kPharmacy);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().Text();
    EXPECT_EQ(loaded->has_value(), c.loads) << c.name;
    auto read = cache.read(Context(), kPharmacy);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->has_value(), c.reads) << c.name;
    // view must call the visitor once when it returns true and not at all when it returns false.
    int visits = 0;
    auto viewed = cache.view(Context(), kPharmacy, [&](const OrderDetailSnapshot&) { ++visits; });
    ASSERT_TRUE(viewed) << c.name;
    EXPECT_EQ(*viewed, c.loads) << c.name;
    EXPECT_EQ(visits, c.loads ? 1 : 0) << c.name;
    auto at = cache.fetchTime(Context(), kPharmacy);
    ASSERT_TRUE(at) << c.name;
    EXPECT_EQ(at->has_value(), c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(**at, T0) << c.name;
    }
  }
}

TEST(DetailCache, RefusesAnInvalidStoredSnapshotAndPassesStoreErrors) {
  auto store = std::make_shared<memorySnapshots>();
  // Listing A1 twice breaks the rule against repeated numbers, while the order itself is fine.
  store->putDetails(kPharmacy, Complete({Ordered("A1")}, {"A1", "A1"}));
  detailCache cache(store);
  EXPECT_EQ(cache.load(Context(), kPharmacy).error(), kErrLocalDetailSnapshotInvalid);
  EXPECT_EQ(cache.load(Context(), kPharmacy).error(), kErrLocalDetailSnapshotInvalid);
  EXPECT_EQ(store->loads, 2);  // nothing was cached; each lookup tries the store again

  const Error down = errors::New("store down");
  // This reaches the caller only because nothing was cached before; a kept entry would have
  // answered without asking the store.
  store->detailErr = down;
  EXPECT_EQ(cache.read(Context(), kPharmacy).error(), down);
  // Without a store the lookup succeeds and finds nothing.
  EXPECT_EQ(detailCache(nullptr).load(Context(), kPharmacy)->has_value(), false);
}

TEST(DetailCache, LoadHandsOutACopy) {
  auto store = std::make_shared<memorySnapshots>();
  store->putDetails(kPharmacy, Complete({Ordered("A1")}, {"A1"}));
  detailCache cache(store);
  // The copy is changed below, its order's lines as well as its number list, so a copy that shared
  // either with the cache would show.
  auto got = cache.load(Context(), kPharmacy);
  ASSERT_TRUE(got && got->has_value());
  (*got)->Orders->at(0).Lines.clear();
  (*got)->ReservationNumbers->push_back("B1");
  auto again = cache.read(Context(), kPharmacy);
  ASSERT_TRUE(again && again->has_value());
  // The second lookup must still give the snapshot as stored.
  EXPECT_EQ(*(*again)->Orders, std::vector<Order>{Ordered("A1")});
  EXPECT_EQ(*(*again)->ReservationNumbers, std::vector<std::string>{"A1"});
  // One load for two lookups: the second answer came from memory, so it does test the cached
  // entry.
  EXPECT_EQ(store->loads, 1);
}

TEST(DetailCache, ALoadThatRacedAnInvalidationFindsNothing) {
  auto store = std::make_shared<memorySnapshots>();
  store->putDetails(kPharmacy, Complete({Ordered("A1")}, {"A1"}));
  detailCache cache(store);
  // The hook runs inside the store's load, after the lookup began and before its result can be
  // kept. It takes cache.mu itself, so the lookup must not hold that mutex while it loads, or this
  // would deadlock.
  store->onLoad = [&](int call) {
    // Calls count from 0; only the first load is disturbed, so the later one can succeed.
    if (call != 0) return;
    std::lock_guard lock(cache.mu);
    cache.entries.erase(kPharmacy);
    // An invalidation erases the entry and raises the generation. Erasing alone would leave the
    // running load no sign that its result is outdated.
    ++cache.generation[kPharmacy];
  };
  auto got = cache.load(Context(), kPharmacy);
  ASSERT_TRUE(got);
  // The outdated result is dropped and reported as nothing found, not as an error.
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(cache.generationOf(kPharmacy), 1u);
  // Not blocked: the next lookup loads and keeps it.
  auto next = cache.read(Context(), kPharmacy);
  ASSERT_TRUE(next && next->has_value());
  // One load was lost to the race and one was made by the second lookup.
  EXPECT_EQ(store->loads, 2);
}

}  // namespace
}  // namespace veltrano::shop
