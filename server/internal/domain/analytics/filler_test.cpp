/*
 * Runs the filler against an in-memory store, a scripted order source and a clock that moves only
 * when a test moves it. The fixture puts the clock at noon of one March day in Berlin, so each
 * test can say exactly which days are finished, current or still to come. Tests set the orders, a
 * script or failures on the doubles, call the filler and then look at the returned rollups, the
 * stored days and the recorded source calls. Scripts may move the clock or start another fill in
 * the middle of a crawl, which reproduces overlaps and midnight without real waiting.
 */
#include "server/internal/domain/analytics/filler.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"

namespace veltrano::analytics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-1");
// The two causes are distinct values, so a test can tell with errors::Is which of them survived
// wrapping and joining.
const veltrano::Error kSourceDown = errors::New("source down");
const veltrano::Error kDiskFull = errors::New("disk full");

time::Zone berlin() { return *time::LoadZone("Europe/Berlin"); }

// Local wall time in Berlin.
time::Time local(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  // The moment is handed over in UTC, so the filler has to apply its own location to find the
  // right day.
  return time::FromCivil(berlin(), y, mo, d, h, mi, s, ns).UTC();
}

// The fixture's clock starts at noon of this day.
const DayKey kToday(2024, 3, 15);

// One item at a price of 10 per gram; a day's Grams is therefore the sum of the values passed
// here.
Order orderAt(time::Time created, double grams = 1, std::string number = "") {
  Order o{.Number = std::move(number), .CreatedAt = created, .DeliveryType = "pickup"};
  o.Items = {Item{.Name = "Alpha", .Amount = NewNum(grams), .PricePerGram = NewNum(10)}};
  return o;
}

// An in-memory store of finished days that can fail the read or the save of a given day.
class MemoryStore : public DayRollupStore {
 public:
  Result<RollupLookup> DayRollup(const Context&, const tenant::ID&, DayKey day) override {
    std::lock_guard lock(mu);
    // Counted before the failure check, so a read that fails is counted too.
    ++reads;
    if (failRead.contains(day.String())) return Fail(kDiskFull);
    auto it = days.find(day.String());
    if (it == days.end()) return RollupLookup{};
    return RollupLookup{it->second, true};
  }
  veltrano::Error SaveDayRollup(const Context&, const tenant::ID&, const analytics::DayRollup& r) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check: the list shows attempted saves, while days shows the
    // successful ones.
    saveOrder.push_back(r.Day.String());
    if (failSave.contains(r.Day.String())) return kDiskFull;
    days[r.Day.String()] = r;
    return {};
  }
  // Places a rollup directly, without an entry in saveOrder, as if it had been stored earlier.
  void put(DayKey day, std::int64_t orders) {
    analytics::DayRollup r;
    r.Day = day;
    r.Orders = orders;
    std::lock_guard lock(mu);
    days[day.String()] = r;
  }
  std::set<std::string> storedDays() {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (const auto& [k, v] : days) out.insert(k);
    return out;
  }

  // Guards the members below during calls. Tests read those members directly where no other thread
  // is running.
  std::mutex mu;
  // Keyed by the day's text, such as "2024-03-10", which also sorts by date.
  std::map<std::string, analytics::DayRollup> days;
  std::set<std::string> failRead, failSave;
  std::vector<std::string> saveOrder;
  int reads = 0;
};

// A source whose range answer is scripted; without a script it gives the fixed orders.
class ScriptedSource : public OrderRangeSource {
 public:
  using Script = std::function<Result<std::vector<Order>>(const Context&, time::Time, time::Time)>;

  Result<std::vector<Order>> OrdersInRange(const Context& ctx, const tenant::ID&, time::Time from,
                                           time::Time to) override {
    ++calls;
    {
      std::lock_guard lock(mu);
      spans.emplace_back(from, to);
    }
    // Runs after the lock is released: a script may start another fill that enters this method
    // again, and holding the mutex would then deadlock. The fixed orders are given whatever span
    // was asked for, so the filler has to drop those outside it.
    if (script) return script(ctx, from, to);
    return orders;
  }

  std::mutex mu;
  // Atomic because it is raised outside the lock and read by scripts and tests.
  std::atomic<int> calls{0};
  std::vector<std::pair<time::Time, time::Time>> spans;
  std::vector<Order> orders;
  Script script;
};

// A source that also continues crawls and takes acknowledgements.
class ContinuingSource : public ScriptedSource, public ContinuingOrderRange, public AcknowledgingOrderRange {
 public:
  // Gives the same answer on every call; nothing is used up by an acknowledgement.
  ContinuedOrders ContinueRange(const Context&, const tenant::ID&) override { return continued; }
  veltrano::Error AcknowledgeRange(const Context&, const tenant::ID&) override {
    ++acks;
    return ackErr;
  }
  ContinuedOrders continued;
  veltrano::Error ackErr;
  int acks = 0;
};

// Finds the analytics error inside a wrapped or joined one; null when there is none.
const Error* analyticsError(const veltrano::Error& err) { return errors::As<Error>(err); }

struct FillerTest : ::testing::Test {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(local(2024, 3, 15, 12, 0, 0));
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<ContinuingSource> source = std::make_shared<ContinuingSource>();

  // A zero window and a zero timeout select the defaults of 90 s and 180 s.
  std::shared_ptr<Filler> filler(std::shared_ptr<OrderRangeSource> src, time::Duration timeout = {}) {
    return NewFiller(store, std::move(src), clock, berlin(), time::Duration::zero(), timeout);
  }
  std::shared_ptr<Filler> filler() { return filler(source); }
};

TEST_F(FillerTest, NothingToFillNeedsNoSource) {
  auto f = filler(nullptr);
  EXPECT_FALSE(f->Supports());
  // An empty list and a list of zero keys amount to the same request, since zero keys are removed
  // before anything else is decided.
  for (const auto& days : {std::vector<DayKey>{}, std::vector<DayKey>{DayKey(), DayKey()}}) {
    FillResult r = f->Fill(Context(), kPharmacy, days);
    EXPECT_TRUE(r.Rollups.empty());
    EXPECT_FALSE(r.Err);
  }
  FillResult r = f->Fill(Context(), kPharmacy, {kToday});
  ASSERT_NE(analyticsError(r.Err), nullptr);
  EXPECT_EQ(analyticsError(r.Err)->Code, kCodeSourceUnsupported);
  // Warm and Continue treat a missing source as nothing to do, unlike Fill with a real day.
  EXPECT_FALSE(f->Warm(Context(), kPharmacy).Err);
  EXPECT_FALSE(f->Continue(Context(), kPharmacy).Err);
}

TEST_F(FillerTest, InvalidPharmacyDoesNothing) {
  auto f = filler();
  const tenant::ID none;
  // The pharmacy is checked first in all four entry points, so neither the source nor the store
  // sees the call.
  for (const veltrano::Error& err : {f->Fill(Context(), none, {kToday}).Err, f->Continue(Context(), none).Err,
                                     f->Warm(Context(), none).Err, f->Lookup(Context(), none, kToday).error()}) {
    ASSERT_NE(analyticsError(err), nullptr);
    EXPECT_EQ(analyticsError(err)->Code, kCodeTenantUnknown);
  }
  EXPECT_EQ(source->calls, 0);
  EXPECT_EQ(store->reads, 0);
}

TEST(Filler, MissingLocationIsAWiringFault) {
  // The store, source and clock may be null here; the missing location alone causes the panic.
  EXPECT_THROW(NewFiller(nullptr, nullptr, nullptr, std::nullopt, {}, {}), Panic);
}

TEST_F(FillerTest, TodayIsServedFromMemoryForTheWindowOnly) {
  // The second order falls on 14 March, outside the requested day, and must not be counted
  // although the source delivers it.
  source->orders = {orderAt(local(2024, 3, 15, 9, 0, 0)), orderAt(local(2024, 3, 14, 23, 0, 0))};
  auto f = filler();
  FillResult r = f->Fill(Context(), kPharmacy, {kToday});
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(r.Rollups.size(), 1u);
  EXPECT_EQ(r.Rollups[0].Orders, 1);
  ASSERT_EQ(source->spans.size(), 1u);
  EXPECT_EQ(source->spans[0].first, kToday.Start(berlin()));
  EXPECT_EQ(source->spans[0].second, kToday.End(berlin()));
  EXPECT_TRUE(store->storedDays().empty());

  // A rollup of today that reached the store by other means is never read.
  store->put(kToday, 42);
  // Just inside the 90 s window. The answer has to be the remembered count of 1, not the 42 placed
  // in the store.
  clock->Advance(milliseconds(89'999));
  auto hit = f->Lookup(Context(), kPharmacy, kToday);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->Found);
  EXPECT_EQ(hit->Rollup.Orders, 1);
  // The age is now exactly 90 s, which no longer counts as inside the window.
  clock->Advance(milliseconds(1));
  auto miss = f->Lookup(Context(), kPharmacy, kToday);
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->Found);
  // The stale entry is gone, also when the clock goes back.
  clock->Set(local(2024, 3, 15, 12, 0, 1));
  EXPECT_FALSE(f->Lookup(Context(), kPharmacy, kToday)->Found);
  EXPECT_EQ(store->reads, 0);

  // Any other day is the store's answer unchanged.
  store->put(DayKey(2024, 3, 1), 7);
  auto past = f->Lookup(Context(), kPharmacy, DayKey(2024, 3, 1));
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Found);
  EXPECT_EQ(past->Rollup.Orders, 7);
}

TEST_F(FillerTest, OneCrawlOverTheWholeSpan) {
  auto f = filler();
  // Unordered with a duplicate: the crawl runs from 1 to 10 March, and two rollups come back in
  // day order. The eight days between are part of the crawl but are not stored, because nobody
  // asked for them.
  FillResult r = f->Fill(Context(), kPharmacy, {DayKey(2024, 3, 10), DayKey(2024, 3, 1), DayKey(2024, 3, 10)});
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(source->spans.size(), 1u);
  EXPECT_EQ(source->spans[0].first, DayKey(2024, 3, 1).Start(berlin()));
  EXPECT_EQ(source->spans[0].second, DayKey(2024, 3, 10).End(berlin()));
  ASSERT_EQ(r.Rollups.size(), 2u);
  EXPECT_EQ(r.Rollups[0].Day, DayKey(2024, 3, 1));
  EXPECT_EQ(store->storedDays(), (std::set<std::string>{"2024-03-01", "2024-03-10"}));
}

TEST_F(FillerTest, AFillOvertakenByMidnightKeepsOnlyFinishedDays) {
  clock->Set(local(2024, 3, 15, 23, 59, 59));
  source->script = [&](const Context&, time::Time, time::Time) -> Result<std::vector<Order>> {
    // Moves the clock from 23:59:59 to 00:00:01 on 16 March while the crawl is running.
    clock->Advance(seconds(2));
    return std::vector<Order>{orderAt(local(2024, 3, 14, 10, 0, 0)), orderAt(local(2024, 3, 15, 23, 59, 0))};
  };
  auto f = filler();
  FillResult r = f->Fill(Context(), kPharmacy, {DayKey(2024, 3, 14), kToday});
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(r.Rollups.size(), 2u);
  EXPECT_EQ(r.Rollups[1].Orders, 1);
  EXPECT_EQ(store->storedDays(), (std::set<std::string>{"2024-03-14"}));
  // Back on 15 March, half a second after the fill began. A remembered rollup would still be
  // fresh, so the miss proves that none was kept.
  clock->Set(local(2024, 3, 15, 23, 59, 59, 500'000'000));
  EXPECT_FALSE(f->Lookup(Context(), kPharmacy, kToday)->Found);
}

TEST_F(FillerTest, FutureDaysAreReturnedNeverStored) {
  // The order lies on the day after the clock's today; its rollup is computed and returned, but it
  // is not final.
  source->orders = {orderAt(local(2024, 3, 16, 8, 0, 0))};
  auto f = filler();
  FillResult r = f->Fill(Context(), kPharmacy, {DayKey(2024, 3, 16)});
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(r.Rollups.size(), 1u);
  EXPECT_EQ(r.Rollups[0].Orders, 1);
  EXPECT_TRUE(store->storedDays().empty());
  EXPECT_FALSE(f->Lookup(Context(), kPharmacy, kToday)->Found);
}

TEST_F(FillerTest, AnOlderComputationNeverReplacesANewerOne) {
  auto f = filler();
  // The fill started at 12:00:00 is still crawling while one started at 12:00:05 completes.
  source->script = [&](const Context&, time::Time, time::Time) -> Result<std::vector<Order>> {
    // The outer crawl is call 1. It moves the clock and starts a second fill, whose crawl is call
    // 2 and gets the two orders below; then the outer one returns its older, shorter answer.
    if (source->calls == 1) {
      clock->Set(local(2024, 3, 15, 12, 0, 5));
      EXPECT_FALSE(f->Fill(Context(), kPharmacy, {kToday}).Err);
      return std::vector<Order>{orderAt(local(2024, 3, 15, 8, 0, 0))};
    }
    return std::vector<Order>{orderAt(local(2024, 3, 15, 8, 0, 0)), orderAt(local(2024, 3, 15, 12, 0, 3))};
  };
  // The outer fill finishes last but started at 12:00:00, before the remembered start of 12:00:05,
  // so its single order must not replace the count of 2.
  ASSERT_FALSE(f->Fill(Context(), kPharmacy, {kToday}).Err);
  auto hit = f->Lookup(Context(), kPharmacy, kToday);
  ASSERT_TRUE(hit->Found);
  EXPECT_EQ(hit->Rollup.Orders, 2);
  // Served for the window counted from 12:00:05.
  clock->Set(local(2024, 3, 15, 12, 1, 34));
  EXPECT_TRUE(f->Lookup(Context(), kPharmacy, kToday)->Found);
}

TEST_F(FillerTest, AFailedSaveStopsTheFill) {
  // The third of five days fails. The two before it stay stored and are returned, and the two
  // after it are not attempted, as saveOrder shows.
  store->failSave = {"2024-03-12"};
  auto f = filler();
  FillResult r = f->Fill(
      Context(), kPharmacy,
      {DayKey(2024, 3, 10), DayKey(2024, 3, 11), DayKey(2024, 3, 12), DayKey(2024, 3, 13), DayKey(2024, 3, 14)});
  ASSERT_EQ(r.Rollups.size(), 2u);
  EXPECT_EQ(r.Rollups[1].Day, DayKey(2024, 3, 11));
  const Error* e = analyticsError(r.Err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeDayFillFailed);
  EXPECT_EQ(e->Value, "2024-03-12");
  EXPECT_TRUE(errors::Is(r.Err, kDiskFull));
  EXPECT_EQ(store->storedDays(), (std::set<std::string>{"2024-03-10", "2024-03-11"}));
  EXPECT_EQ(store->saveOrder, (std::vector<std::string>{"2024-03-10", "2024-03-11", "2024-03-12"}));
}

TEST_F(FillerTest, CrawlFailures) {
  // A source that outlives the limit.
  source->script = [](const Context& ctx, time::Time, time::Time) -> Result<std::vector<Order>> {
    // Blocks until the crawl's own 20 ms limit ends the context.
    ctx.Wait();
    return Fail(ctx.Err());
  };
  FillResult r = filler(source, milliseconds(20))->Fill(Context(), kPharmacy, {DayKey(2024, 3, 1)});
  const Error* e = analyticsError(r.Err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeTimeout);
  EXPECT_EQ(e->Timeout, "20ms");
  EXPECT_TRUE(errors::Is(r.Err, kDeadlineExceeded));

  // The caller gives up while the source runs: the default limit is named.
  auto [ctx, cancel] = WithCancel(Context());
  source->script = [&](const Context&, time::Time, time::Time) -> Result<std::vector<Order>> {
    // Cancelling the caller's context also ends the crawl context derived from it, before the
    // source returns its own error. The result is therefore a timeout that still carries that
    // error as its cause.
    cancel();
    return Fail(kSourceDown);
  };
  r = filler()->Fill(ctx, kPharmacy, {DayKey(2024, 3, 1)});
  e = analyticsError(r.Err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeTimeout);
  // The default of 180 s in the text form of FormatDuration.
  EXPECT_EQ(e->Timeout, "3m0s");
  EXPECT_TRUE(errors::Is(r.Err, kSourceDown));

  source->script = [](const Context&, time::Time, time::Time) -> Result<std::vector<Order>> {
    return Fail(kSourceDown);
  };
  r = filler()->Fill(Context(), kPharmacy, {DayKey(2024, 3, 1)});
  e = analyticsError(r.Err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeDayFillFailed);
  // A failed crawl belongs to no single day, so none is named.
  EXPECT_EQ(e->Value, "");
  EXPECT_TRUE(errors::Is(r.Err, kSourceDown));
  EXPECT_TRUE(store->storedDays().empty());
}

TEST_F(FillerTest, ContinueReplacesStoredDaysByTheContinuedOrders) {
  store->put(DayKey(2024, 3, 10), 99);
  store->put(kToday, 5);
  // The two orders of 10 March weigh 2 and 3 grams and replace the stored figures of 99 orders. 11
  // March has no stored rollup, 15 March is today, and the last order has no creation time, so
  // these three change nothing.
  source->continued.Orders = {orderAt(local(2024, 3, 10, 9, 0, 0), 2), orderAt(local(2024, 3, 10, 10, 0, 0), 3),
                              orderAt(local(2024, 3, 11, 9, 0, 0)), orderAt(local(2024, 3, 15, 9, 0, 0)),
                              orderAt(time::Time())};
  source->continued.Err = kSourceDown;
  source->ackErr = kDiskFull;
  FillResult r = filler()->Continue(Context(), kPharmacy);
  ASSERT_EQ(r.Rollups.size(), 1u);
  EXPECT_EQ(r.Rollups[0].Day, DayKey(2024, 3, 10));
  EXPECT_EQ(store->days["2024-03-10"].Orders, 2);
  EXPECT_EQ(store->days["2024-03-10"].Grams, 5);
  EXPECT_EQ(store->storedDays(), (std::set<std::string>{"2024-03-10", "2024-03-15"}));
  EXPECT_EQ(store->days["2024-03-15"].Orders, 5);
  // The saves succeeded, so the orders are acknowledged even though the source also reported an
  // error. That error and the one from the acknowledgement must both reach the caller.
  EXPECT_EQ(source->acks, 1);
  EXPECT_TRUE(errors::Is(r.Err, kSourceDown));
  EXPECT_TRUE(errors::Is(r.Err, kDiskFull));
  // Continuing works on the delivered orders alone and asks for no range.
  EXPECT_EQ(source->calls, 0);
}

TEST_F(FillerTest, ContinueFailures) {
  // No continuing capability: nothing at all.
  auto plain = std::make_shared<ScriptedSource>();
  FillResult r = filler(plain)->Continue(Context(), kPharmacy);
  EXPECT_TRUE(r.Rollups.empty());
  EXPECT_FALSE(r.Err);

  // Nothing delivered: the source's error alone.
  source->continued.Err = kSourceDown;
  r = filler()->Continue(Context(), kPharmacy);
  EXPECT_TRUE(r.Rollups.empty());
  EXPECT_TRUE(errors::Is(r.Err, kSourceDown));

  // A read failure names the day and keeps the source's error.
  source->continued.Orders = {orderAt(local(2024, 3, 10, 9, 0, 0))};
  store->failRead = {"2024-03-10"};
  r = filler()->Continue(Context(), kPharmacy);
  EXPECT_TRUE(r.Rollups.empty());
  EXPECT_TRUE(errors::Is(r.Err, kSourceDown));
  EXPECT_TRUE(errors::Is(r.Err, kDiskFull));
  ASSERT_NE(analyticsError(r.Err), nullptr);
  EXPECT_EQ(analyticsError(r.Err)->Code, kCodeDayFillFailed);
  EXPECT_EQ(analyticsError(r.Err)->Value, "2024-03-10");

  // A failed save is not acknowledged.
  store->failRead.clear();
  // The day needs a stored rollup; otherwise it would be filtered out before the save that is
  // meant to fail.
  store->put(DayKey(2024, 3, 10), 1);
  store->failSave = {"2024-03-10"};
  source->continued.Err = {};
  r = filler()->Continue(Context(), kPharmacy);
  ASSERT_NE(analyticsError(r.Err), nullptr);
  EXPECT_EQ(analyticsError(r.Err)->Value, "2024-03-10");
  // The count covers all the calls above: neither the empty delivery nor the failed read or save
  // led to an acknowledgement.
  EXPECT_EQ(source->acks, 0);
}

TEST_F(FillerTest, WarmFillsOnlyMissingPastDays) {
  auto f = filler();
  // Covers the 29 days before today. Today itself is left out and must not count as missing.
  for (int i = 1; i <= 29; ++i) store->put(kToday.AddDays(-i), 1);
  FillResult r = f->Warm(Context(), kPharmacy);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Rollups.empty());
  EXPECT_EQ(source->calls, 0);

  // Leaves gaps on 12 and 10 March. The single crawl spans both and so includes 11 March, which
  // the store already holds and which is not saved again.
  store->days.erase(kToday.AddDays(-3).String());
  store->days.erase(kToday.AddDays(-5).String());
  r = f->Warm(Context(), kPharmacy);
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(r.Rollups.size(), 2u);
  ASSERT_EQ(source->spans.size(), 1u);
  EXPECT_EQ(source->spans[0].first, kToday.AddDays(-5).Start(berlin()));
  EXPECT_EQ(source->spans[0].second, kToday.AddDays(-3).End(berlin()));
  // 27 days were left after the two removals, and the fill puts both back.
  EXPECT_EQ(store->storedDays().size(), 29u);

  store->failRead = {kToday.AddDays(-7).String()};
  r = f->Warm(Context(), kPharmacy);
  ASSERT_NE(analyticsError(r.Err), nullptr);
  EXPECT_EQ(analyticsError(r.Err)->Value, kToday.AddDays(-7).String());
  // Still the one crawl from the step before: a failed read ends the warm-up before the source is
  // asked.
  EXPECT_EQ(source->calls, 1);
}

TEST_F(FillerTest, ConcurrentFillsAndLookups) {
  source->orders = {orderAt(local(2024, 3, 15, 9, 0, 0)), orderAt(local(2024, 3, 14, 9, 0, 0))};
  auto f = filler();
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  // Four threads fill and four look up, 50 rounds each, all on the same two days, so that the
  // store and the remembered day are used from several threads at once.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          if (f->Fill(Context(), kPharmacy, {DayKey(2024, 3, 14), kToday}).Err) ++failures;
        } else {
          auto r = f->Lookup(Context(), kPharmacy, i % 2 ? kToday : DayKey(2024, 3, 14));
          // Not found is allowed, because a lookup may come before the first fill has finished.
          // Once found, each of the two days must show exactly its one order.
          if (!r || (r->Found && r->Rollup.Orders != 1)) ++failures;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the failure count is final before it is read.
  threads.clear();
  EXPECT_EQ(failures, 0);
  // The clock has not moved, so the remembered rollup has age zero and must still be served.
  EXPECT_TRUE(f->Lookup(Context(), kPharmacy, kToday)->Found);
}

}  // namespace
}  // namespace veltrano::analytics
