/*
 * Checks how the list cache loads, shares and drops its entries, using an in-memory snapshot store
 * that counts loads and can fail or run a hook during a load. The hook lets the tests fix the
 * order of two racing lookups, or place an invalidation in the middle of a load. Blocking and
 * dropping entries is done by hand on the cache's public fields, under its mutex.
 */
#include "server/internal/integrations/shop/listcache.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "server/internal/integrations/shop/memorysnapshots_test.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;
using orders::Status;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = kCacheT0;

Order Ordered(std::string number, std::string status = "new") {
  return cachedOrder(std::move(number), std::move(status));
}

// The default fetch time is a valid one; a test passes an empty time to make the snapshot invalid.
OrderStatusSnapshot Stored(Status s, std::vector<Order> orders, time::Time at = T0) {
  return OrderStatusSnapshot{s, std::move(orders), at};
}

// Drops the pharmacy's entries the way an invalidation does, with the store's copies deleted.
void invalidate(listCache& c, memorySnapshots& store) {
  {
    std::lock_guard lock(c.mu);
    std::erase_if(c.entries, [](const auto& kv) { return kv.first.tenant == kPharmacy; });
    // The new generation lets a load that is still running notice that its result is out of date.
    ++c.generation[kPharmacy];
    // Keeps later lookups away from the store until the flag is cleared, so they cannot bring back
    // a list about to be deleted.
    c.blocked[kPharmacy] = true;
  }
  // Runs after the mutex is released; the blocked flag covers the gap.
  ASSERT_FALSE(store.DeleteOrderSnapshots(Context(), kPharmacy));
}

// Walks through the outcomes of a lookup: loaded, cached, invalid, cold and failed.
TEST(ListCache, LoadsLazilyAndChecksTheStoredList) {
  auto store = std::make_shared<memorySnapshots>();
  store->putList(kPharmacy, Stored(Status::kNew, {Ordered("A1"), Ordered("A2")}));
  store->putList(kPharmacy, Stored(Status::kConfirmed, {Ordered("B1")}));  // another status than asked below
  // The empty time makes this list invalid, although its status is right.
  store->putList(kPharmacy, Stored(Status::kInProcess, {}, time::Time()));
  listCache c(0s, store);
  EXPECT_EQ(c.ttl, 120s);
  EXPECT_EQ(listCache(-1s, nullptr).ttl, 120s);
  EXPECT_EQ(listCache(5s, nullptr).ttl, 5s);
  EXPECT_EQ(c.generationOf(kPharmacy), 0u);

  auto got = c.read(Context(), kPharmacy, Status::kNew);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->present);
  EXPECT_EQ(got->orders, (std::vector<Order>{Ordered("A1"), Ordered("A2")}));
  EXPECT_EQ(c.fetchTimeOf(kPharmacy, Status::kNew), std::make_pair(T0, true));
  // Cached now: the store is not asked again.
  ASSERT_TRUE(c.read(Context(), kPharmacy, Status::kNew));
  EXPECT_EQ(store->loads, 1);

  EXPECT_EQ(c.read(Context(), kPharmacy, Status::kInProcess).error(), kErrLocalSnapshotInvalid);
  // The refused list must not be left behind as an entry.
  EXPECT_FALSE(c.fetchTimeOf(kPharmacy, Status::kInProcess).second);

  // A stored list naming another status than the one asked.
  auto other = std::make_shared<memorySnapshots>();
  other->putList(kPharmacy, Stored(Status::kConfirmed, {Ordered("B1")}));
  // Answers each request with the confirmed list, so a request for new gets a snapshot that names
  // another status.
  class relabel final : public OrderSnapshotStore {
   public:
    explicit relabel(std::shared_ptr<memorySnapshots> s) : s_(std::move(s)) {}
    Result<std::optional<OrderStatusSnapshot>> LoadOrderStatusSnapshot(const Context& ctx, const tenant::ID& t,
                                                                       Status) const override {
      return s_->LoadOrderStatusSnapshot(ctx, t, Status::kConfirmed);
    }
    Result<std::optional<OrderDetailSnapshot>> LoadOrderDetailSnapshot(const Context&,
                                                                       const tenant::ID&) const override {
      return std::optional<OrderDetailSnapshot>();
    }
    Error ReplaceOrderSnapshots(const Context&, const tenant::ID&, const std::vector<OrderStatusSnapshot>&,
                                const OrderDetailSnapshot&) const override {
      return Error();
    }
    Error DeleteOrderSnapshots(const Context&, const tenant::ID&) const override { return Error(); }

   private:
    std::shared_ptr<memorySnapshots> s_;
  };
  listCache mislabelled(0s, std::make_shared<relabel>(other));
  EXPECT_EQ(mislabelled.read(Context(), kPharmacy, Status::kNew).error(), kErrLocalSnapshotInvalid);

  // Cold: nothing stored, and no store at all.
  auto cold = c.read(Context(), kPharmacy, Status::kCanceled);
  ASSERT_TRUE(cold);
  EXPECT_FALSE(cold->present);
  listCache memoryOnly(0s, nullptr);
  EXPECT_FALSE(memoryOnly.read(Context(), kPharmacy, Status::kNew)->present);

  // A store error reaches the caller unchanged.
  const Error down = errors::New("store down");
  // Only this status fails, and it was not read before, so the lookup has to reach the store.
  store->failing = {Status::kDelivered};
  store->loadErr = down;
  EXPECT_EQ(c.read(Context(), kPharmacy, Status::kDelivered).error(), down);
}

// A copy may be changed freely, down to its lines and shipments, without the cache noticing; view
// has to show the same list object each time.
TEST(ListCache, ReadCopiesAndViewSharesTheList) {
  auto store = std::make_shared<memorySnapshots>();
  store->putList(kPharmacy, Stored(Status::kNew, {Ordered("A1")}));
  listCache c(0s, store);
  auto got = c.read(Context(), kPharmacy, Status::kNew);
  ASSERT_TRUE(got);
  got->orders[0].Number = "changed";
  got->orders[0].Lines[0].Name = "changed";
  got->orders[0].Shipments.clear();
  got->orders.push_back(Ordered("A2"));

  // Kept only to compare addresses: two equal addresses show that view made no copy.
  const std::vector<Order>* first = nullptr;
  ASSERT_FALSE(c.view(Context(), kPharmacy, Status::kNew, [&](const std::vector<Order>& l) {
    first = &l;
    EXPECT_EQ(l, std::vector<Order>{Ordered("A1")});
  }));
  ASSERT_FALSE(c.view(Context(), kPharmacy, Status::kNew, [&](const std::vector<Order>& l) { EXPECT_EQ(&l, first); }));

  int calls = 0;
  ASSERT_FALSE(c.view(Context(), kPharmacy, Status::kCanceled, [&](const std::vector<Order>& l) {
    ++calls;
    EXPECT_TRUE(l.empty());
  }));
  // A cold status still calls the visitor, once and with an empty list, so callers need no
  // separate branch.
  EXPECT_EQ(calls, 1);
}

// Forces two lookups of one key to miss the cache together. The first load waits until the second
// has begun, and the second waits until the first lookup has finished, so the second always comes
// back to an entry already in place.
TEST(ListCache, ConcurrentColdLookupsAnswerTheFirstStoredEntry) {
  auto store = std::make_shared<memorySnapshots>();
  store->putList(kPharmacy, Stored(Status::kNew, {Ordered("A1")}));
  // Gives each load its own fetch time, which shows whose entry an answer came from.
  store->stampByCall = true;
  sync::Event secondLoading, firstDone;
  store->onLoad = [&](int call) {
    if (call == 0) {
      ASSERT_FALSE(secondLoading.Wait(Context()));
    } else {
      secondLoading.Set();
      ASSERT_FALSE(firstDone.Wait(Context()));
    }
  };
  listCache c(0s, store);
  time::Time answers[2];
  auto lookup = [&](int i) {
    auto got = c.shared(Context(), kPharmacy, Status::kNew);
    ASSERT_TRUE(got && *got != nullptr);
    answers[i] = (*got)->fetchedAt;
    // Both threads set the event, but only the first lookup can get here while the other still
    // waits.
    firstDone.Set();
  };
  std::thread a(lookup, 0), b(lookup, 1);
  a.join();
  b.join();
  EXPECT_EQ(store->loads, 2);
  // The first load stored T0; the second loaded T0 + 1 s and kept the entry it found.
  EXPECT_EQ(answers[0], T0);
  EXPECT_EQ(answers[1], T0);
  EXPECT_EQ(c.fetchTimeOf(kPharmacy, Status::kNew).first, T0);
}

// Invalidates in the middle of the first load. The list being loaded must neither be returned nor
// cached, or an invalidated list would come back.
TEST(ListCache, ALoadThatRacedAnInvalidationAnswersCold) {
  auto store = std::make_shared<memorySnapshots>();
  store->putList(kPharmacy, Stored(Status::kNew, {Ordered("A1")}));
  listCache c(0s, store);
  store->onLoad = [&](int call) {
    if (call == 0) invalidate(c, *store);
  };
  auto got = c.read(Context(), kPharmacy, Status::kNew);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->present);
  EXPECT_EQ(c.generationOf(kPharmacy), 1u);
  EXPECT_FALSE(c.fetchTimeOf(kPharmacy, Status::kNew).second);

  // Blocked: cold without asking the store.
  EXPECT_FALSE(c.read(Context(), kPharmacy, Status::kNew)->present);
  // Still one load, so the second read was answered from the blocked flag alone.
  EXPECT_EQ(store->loads, 1);
  {
    std::lock_guard lock(c.mu);
    // With the block lifted, the store is asked again, which the load count of 2 below confirms.
    c.blocked[kPharmacy] = false;
  }
  EXPECT_FALSE(c.read(Context(), kPharmacy, Status::kNew)->present);  // the deletion left nothing stored
  EXPECT_EQ(store->loads, 2);
}

// Nine of the twelve statuses have a stored list, so nine times come back. The list of the other
// pharmacy must not be counted.
TEST(ListCache, FetchTimes) {
  auto store = std::make_shared<memorySnapshots>();
  for (Status s : orders::AllStatuses()) {
    if (s != Status::kComplete && s != Status::kCanceled && s != Status::kDelivered)
      store->putList(kPharmacy, Stored(s, {}, T0 + std::chrono::seconds(static_cast<int>(s))));
  }
  store->putList(tenant::MustParse("apotheke-sued"), Stored(Status::kNew, {}));
  listCache c(0s, store);
  auto times = c.fetchTimes(Context(), kPharmacy);
  ASSERT_TRUE(times) << times.error().Text();
  EXPECT_EQ(times->size(), 9u);
  // Cold statuses cost a load as well: each of the twelve is looked up once.
  EXPECT_EQ(store->loads, 12);

  // A new cache, because c already holds the confirmed list in memory and would not ask the
  // failing store for it.
  listCache failing(0s, store);
  const Error down = errors::New("store down");
  store->failing = {Status::kConfirmed, Status::kOnHoldOther};
  store->loadErr = down;
  auto got = failing.fetchTimes(Context(), kPharmacy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), down));
  // One text per failed status, which shows that the first failure does not end the loop.
  EXPECT_EQ(got.error().Text(), "store down\nstore down");
}

// reload returns what the loader gives, list or error, and the status stays cold afterwards;
// storing the list is left to the caller.
TEST(ListCache, ReloadHandsOutTheLoadedListWithoutCaching) {
  listCache c(0s, nullptr);
  auto got = c.reload(Context(), kPharmacy, Status::kNew,
                      [](const Context&) -> Result<std::vector<Order>> { return std::vector<Order>{Ordered("A1")}; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<Order>{Ordered("A1")});
  EXPECT_FALSE(c.read(Context(), kPharmacy, Status::kNew)->present);
  const Error refused = errors::New("listing refused");
  EXPECT_EQ(c.reload(Context(), kPharmacy, Status::kNew,
                     [&](const Context&) -> Result<std::vector<Order>> { return Fail(refused); })
                .error(),
            refused);
}

}  // namespace
}  // namespace veltrano::shop
