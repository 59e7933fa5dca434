/*
 * Exercises status writes against a fake shop and checks three things together: the outcome
 * returned, the order's place and mark in the caches, and the number of detail reads spent. Most
 * tests fill the caches through prior, make one write and inspect what is left. Background series
 * are usually collected in started and run by hand, with pauses recorded in paced, so no real time
 * passes. The last test uses a database store instead, to show that a mark survives a restart of
 * the client.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/refreshworld_test.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::shop {
namespace {

using namespace runtest;

// Searches the lists in the order of AllStatuses and returns the first one holding the number,
// together with the order's mark. Lists that fail to read or are absent are skipped; kNone with
// false means that no list has the order.
std::pair<Status, bool> CachedState(const Partner& p, const std::string& number) {
  for (Status s : orders::AllStatuses()) {
    auto got = p.lists->read(Context(), kPharmacy, s);
    if (!got || !got->present) continue;
    for (const auto& o : got->orders)
      if (o.Number == number) return {s, o.StatusPending};
  }
  return {Status::kNone, false};
}

// Each row is one way a write can end. The expected values separate what the caller is told from
// what the cache keeps, because the two may differ: the deferring row reports no pending cache
// while the mark is still stored.
TEST(OrderWrite, Outcomes) {
  const Error timeout = apperr::New("partner.unreachable");
  // The reads count covers detail reads by the whole call, including one made before the write.
  // The background count is the number of series handed over, none of which is run in this test.
  struct row {
    std::string name;
    Status from, to;
    std::function<void(world&)> arrange;
    std::function<Error()> fn;
    bool defers;
    bool landed, cachePending;
    std::function<bool(const Error&)> err;  // the error's test; absent for none
    std::pair<Status, bool> cached;         // where the order is cached afterwards, and its mark
    std::size_t reads, background;
    bool fnCalled = true;
  };
  const auto none = [] { return Error(); };
  // The specific error is returned, but the rows test for kErrStatusWriteNotApplied, so it has to
  // match that one through errors::Is.
  const auto refused = [] { return kErrStatusWriteNotAppliedUnknown; };
  const auto isRefusal = [](const Error& e) { return errors::Is(e, kErrStatusWriteNotApplied); };
  const auto isUnreachable = [](const Error& e) { return apperr::HasCode(e, "partner.unreachable"); };
  const std::vector<row> rows = {
      {"the same status releases the mark unread",
       Status::kConfirmed,
       Status::kConfirmed,
       nullptr,
       none,
       false,
       false,
       false,
       nullptr,
       {Status::kConfirmed, false},
       0,
       0},
      {"a success not visible yet stays marked and is reconciled later",
       Status::kConfirmed,
       Status::kInProcess,
       nullptr,
       none,
       false,
       false,
       true,
       nullptr,
       {Status::kConfirmed, true},
       1,
       1},
      {"a timed out write the read shows landed",
       Status::kConfirmed,
       Status::kInProcess,
       [](world& w) { w.shop.detailStatus["A1"] = "inprocess"; },
       [timeout] { return timeout; },
       false,
       true,
       false,
       nullptr,
       {Status::kInProcess, false},
       1,
       0},
      {"a refusal whose read fails releases the mark",
       Status::kConfirmed,
       Status::kInProcess,
       [](world& w) { w.shop.failing.insert("A1"); },
       refused,
       false,
       false,
       false,
       isRefusal,
       {Status::kConfirmed, false},
       1,
       0},
      {"a refusal whose read shows a third status keeps the mark",
       Status::kConfirmed,
       Status::kInProcess,
       [](world& w) { w.shop.detailStatus["A1"] = "onhold_feedback"; },
       refused,
       false,
       false,
       true,
       isRefusal,
       {Status::kConfirmed, true},
       1,
       0},
      {"a read-back under another shop id adopts nothing and keeps the mark",
       Status::kConfirmed,
       Status::kInProcess,
       [](world& w) {
         // The status alone would confirm the write. The differing id makes it an identity
         // conflict, so the read is not adopted and the timeout is still returned.
         w.shop.detailStatus["A1"] = "inprocess";
         w.shop.detailID["A1"] = "id-2";
       },
       [timeout] { return timeout; },
       false,
       false,
       true,
       isUnreachable,
       {Status::kConfirmed, true},
       1,
       0},
      {"a refusal whose read shows the old status under another shop id keeps the mark",
       Status::kConfirmed,
       Status::kInProcess,
       [](world& w) { w.shop.detailID["A1"] = "id-2"; },
       refused,
       false,
       false,
       true,
       isRefusal,
       {Status::kConfirmed, true},
       1,
       0},
      {"a deferring context skips the read",
       Status::kConfirmed,
       Status::kInProcess,
       nullptr,
       none,
       true,
       false,
       false,
       nullptr,
       {Status::kConfirmed, true},
       0,
       1},
      {"a mail that could not be prepared releases the mark",
       Status::kConfirmed,
       Status::kInProcess,
       nullptr,
       [] { return customermail::Unsent(errors::New("no template")); },
       false,
       false,
       false,
       [](const Error& e) { return customermail::IsUnsent(e); },
       {Status::kConfirmed, false},
       0,
       0},
      {"an error the read cannot settle keeps the mark",
       Status::kConfirmed,
       Status::kInProcess,
       nullptr,
       [timeout] { return timeout; },
       false,
       false,
       true,
       isUnreachable,
       {Status::kConfirmed, true},
       1,
       0},
      {"an order already marked is not written",
       Status::kConfirmed,
       Status::kInProcess,
       [](world& w) {
         // This replaces the unmarked list set up by the loop. The first preparation is refused,
         // markPending reconciles once, which is the one read expected, and as the shop still
         // shows the old status the second preparation is refused too.
         Order marked = Row("A1", "confirmed");
         marked.StatusPending = true;
         w.prior({{Status::kConfirmed, {marked}}}, T0 - 1h);
       },
       none,
       false,
       false,
       false,
       [](const Error& e) { return apperr::HasCode(e, "order.status_pending"); },
       {Status::kConfirmed, true},
       1,
       0,
       false},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    world w;
    w.shop.orders = {{"confirmed", {"A1"}}};
    Order cached = Row("A1", "confirmed");
    // The cached order needs an id of its own, or the rows that answer with id-2 would have
    // nothing to conflict with.
    cached.ID = "id-1";
    w.prior({{Status::kConfirmed, {cached}}}, T0 - 1h);
    // Runs after the default cache has been filled, so that a row can replace it.
    if (c.arrange) c.arrange(w);
    Context ctx;
    if (c.defers) ctx = orders::DeferCacheRefresh(ctx);
    StatusWrite write;
    write.From = c.from;
    write.To = c.to;
    // Tells a write that was refused beforehand from one that was sent and failed, since both
    // return an error.
    bool called = false;
    const MutationOutcome got = w.partner->mutateOneOrder(
        ctx, kPharmacy, "A1",
        [&](const Context&) {
          called = true;
          return c.fn();
        },
        write);
    EXPECT_EQ(called, c.fnCalled);
    EXPECT_EQ(got.adopted, c.landed);
    EXPECT_EQ(got.pending, c.cachePending);
    if (c.err) {
      EXPECT_TRUE(c.err(got.err)) << got.err.Text();
    } else {
      EXPECT_FALSE(got.err) << got.err.Text();
    }
    // Reads the cache itself and not the outcome, so a mark that was left behind or released
    // wrongly shows up even when the returned flags are right.
    EXPECT_EQ(CachedState(*w.partner, "A1"), c.cached);
    EXPECT_EQ(w.detailReads(), c.reads);
    EXPECT_EQ(w.started.size(), c.background);
    // The collected series has not run, so the deferral note must still be there exactly when a
    // series was started. The call also removes the note, which is why it comes last.
    EXPECT_EQ(w.partner->takeDeferred("A1"), c.background > 0);
  }
}

// No list was cached beforehand, so there is nothing to mark and run returns right after the
// callback. The cache is still reported as pending, because markPending sets that flag with or
// without a patch.
TEST(OrderWrite, NoCacheWritesUnmarked) {
  world w;
  w.shop.orders = {{"confirmed", {"A1"}}};
  StatusWrite write;
  write.From = Status::kConfirmed;
  write.To = Status::kInProcess;
  const MutationOutcome got = w.partner->mutateOneOrder(
      Context(), kPharmacy, "A1", [](const Context&) { return Error(); }, write);
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.pending);
  EXPECT_FALSE(got.adopted);
  // Without a patch the success is not read back, although the status moves.
  EXPECT_EQ(w.detailReads(), 0u);
  // An absent callback is refused before the gate is entered, and its cause is reported under the
  // internal error code.
  EXPECT_TRUE(
      apperr::HasCode(w.partner->mutateOneOrder(Context(), kPharmacy, "A1", nullptr, write).err, "internal.error"));
}

// The background series after an unconfirmed write: a change that shows at the partner 3 s later
// leaves the mark at the attempts at once and after 2 s, and the one after 5 s more clears it; a
// change that never shows gets four pauses and five attempts, and the mark stays for the refresh passes.
TEST(OrderWrite, TheBackgroundSeries) {
  // An absent showsAfter means that the change never appears. The paced list holds the pauses
  // asked for, in order, and so also fixes the number of attempts.
  struct row {
    std::string name;
    std::optional<time::Duration> showsAfter;
    std::vector<time::Duration> paced;
    std::size_t reads;  // the write's read-back and the attempts
    std::pair<Status, bool> cached;
  };
  const std::vector<row> rows = {
      {"clears the mark once the change shows", 3s, {2s, 5s}, 4, {Status::kInProcess, false}},
      {"gives up after five attempts", std::nullopt, {2s, 5s, 15s, 30s}, 6, {Status::kConfirmed, true}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    world w;
    w.shop.orders = {{"confirmed", {"A1"}}};
    w.prior({{Status::kConfirmed, {Row("A1", "confirmed")}}}, T0 - 1h);
    StatusWrite write;
    write.From = Status::kConfirmed;
    write.To = Status::kInProcess;
    const MutationOutcome wrote = w.partner->mutateOneOrder(
        Context(), kPharmacy, "A1", [](const Context&) { return Error(); }, write);
    // The write has to succeed without being visible, since a failed one would start no series and
    // leave nothing to run below.
    ASSERT_FALSE(wrote.err) << wrote.err.Text();
    ASSERT_EQ(w.started.size(), 1u);
    // The sum of the recorded pauses serves as the clock. With a change due after 3 s, the first
    // attempt sees 0 s and the second 2 s, both too early; the third sees 7 s and gets the new
    // status.
    w.shop.before = [&w, &c](const Seen&) {
      time::Duration waited{0};
      for (auto d : w.paced) waited += d;
      if (c.showsAfter && waited >= *c.showsAfter) w.shop.detailStatus["A1"] = "inprocess";
    };
    // Runs the whole series on this thread, so its results can be checked directly afterwards.
    w.started[0]();
    EXPECT_EQ(w.paced, c.paced);
    // The first row expects one read-back and three attempts, 4 reads; the second expects one
    // read-back and five attempts, 6 reads.
    EXPECT_EQ(w.detailReads(), c.reads);
    EXPECT_EQ(CachedState(*w.partner, "A1"), c.cached);
  }
}

// Close cuts the series' pause short and returns only once the series has ended; afterwards no
// attempt runs, neither of that series nor of a later write.
TEST(OrderWrite, CloseEndsTheBackgroundSeries) {
  // In this world the client's own runner carries the series, so it runs alongside the test
  // without being called from started.
  world w(nullptr, 0, true);
  w.shop.orders = {{"confirmed", {"A1", "A2"}}};
  w.prior({{Status::kConfirmed, {Row("A1", "confirmed"), Row("A2", "confirmed")}}}, T0 - 1h);
  sync::Event pausing;
  // Holds the series in its pause until the context ends and then returns the context's error,
  // which makes reconcileChangedOrder return. Without a cancellation by Close it would wait on.
  w.onPace = [&pausing](const Context& ctx) {
    pausing.Set();
    ctx.Wait();
    return ctx.Err();
  };
  StatusWrite write;
  write.From = Status::kConfirmed;
  write.To = Status::kInProcess;
  const auto succeeds = [](const Context&) { return Error(); };
  ASSERT_FALSE(w.partner->mutateOneOrder(Context(), kPharmacy, "A1", succeeds, write).err);
  // Waits until the first attempt is over and the pause has begun; closing earlier could stop the
  // series before that attempt and change the read count.
  ASSERT_TRUE(pausing.WaitFor(std::chrono::seconds(30)));
  w.partner->Close();
  EXPECT_EQ(w.partner->tasks->runner.Running(), 0u);
  {
    // The list of pauses was filled from the runner's side, so it is read under the lock.
    std::lock_guard lock(w.shop.mu);
    EXPECT_EQ(w.paced, (std::vector<time::Duration>{2s}));
  }
  EXPECT_EQ(w.detailReads(), 2u);  // the read-back and the first attempt

  // A later unconfirmed write keeps its mark for the refresh passes and starts no series; a second
  // Close would wait for one.
  const MutationOutcome later = w.partner->mutateOneOrder(Context(), kPharmacy, "A2", succeeds, write);
  EXPECT_FALSE(later.err);
  EXPECT_TRUE(later.pending);
  w.partner->Close();
  // Two reads from before plus the read-back of A2; an attempt by a new series would have made it
  // four.
  EXPECT_EQ(w.detailReads(), 3u);
  EXPECT_EQ(CachedState(*w.partner, "A2"), (std::pair<Status, bool>{Status::kConfirmed, true}));

  // A series handed to another runner and run after Close attempts nothing either.
  world injected;
  injected.shop.orders = {{"confirmed", {"A1"}}};
  injected.prior({{Status::kConfirmed, {Row("A1", "confirmed")}}}, T0 - 1h);
  ASSERT_FALSE(injected.partner->mutateOneOrder(Context(), kPharmacy, "A1", succeeds, write).err);
  // The series was handed over before Close, so what stops it is the ended context it captured and
  // not a refusal to start.
  ASSERT_EQ(injected.started.size(), 1u);
  injected.partner->Close();
  injected.started[0]();
  // Only the write's own read-back is counted, because reconcileChangedOrder checks the context
  // before its first attempt.
  EXPECT_EQ(injected.detailReads(), 1u);
  EXPECT_TRUE(injected.paced.empty());
}

// The shop and the caches hold A1 as confirmed; its detail read shows shown.
void ConfirmedA1(world& w, const std::string& shown) {
  w.shop.orders = {{"confirmed", {"A1"}}};
  // The detail read may differ from the list: the list still has the order as confirmed while the
  // read-back already shows the status given here.
  w.shop.detailStatus["A1"] = shown;
  w.prior({{Status::kConfirmed, {Row("A1", "confirmed")}}}, T0 - 1h);
}

// The writer returns an empty result, which counts as unconfirmed, so the read-back alone decides.
// If it shows the target, the result is filled in as updated and changed; if not, the empty result
// comes back without an error.
TEST(OrderWrite, MutateOrderStatusReportsWhatTheReadShows) {
  struct row {
    std::string name;
    std::string shown;  // the status the read-back shows
    bool updated;
    Status status;
    bool changed, cachePending;
  };
  const std::vector<row> rows = {
      {"a writer without confirmation whose read shows the target", "inprocess", true, Status::kInProcess, true, false},
      {"a writer without confirmation whose read shows the old status", "confirmed", false, Status::kNone, false,
       false},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    world w;
    ConfirmedA1(w, c.shown);
    // The empty result becomes kErrExternalWriteNotConfirmed inside the call. That error leads to
    // the read-back but must not reach the caller.
    auto got = w.partner->MutateOrderStatus(
        Context(), kPharmacy, *orders::ParseOrderNumber("A1"), Status::kConfirmed, Status::kInProcess,
        [](const Context&) { return Result<orders::StatusResult>(orders::StatusResult{}); });
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Updated, c.updated);
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->Changed, c.changed);
    EXPECT_EQ(got->CachePending, c.cachePending);
  }
  // A fresh world with no orders is enough, since the absent callback is refused before the shop
  // or the caches are consulted.
  world w;
  EXPECT_TRUE(errors::Is(w.partner
                             ->MutateOrderStatus(Context(), kPharmacy, *orders::ParseOrderNumber("A1"),
                                                 Status::kConfirmed, Status::kInProcess, nullptr)
                             .error(),
                         kErrMutationCallbackMissing));
}

// Uses the client under test as the order source, with a fixed clock, so that calls through the
// adapters reach the same caches the test inspects.
Result<Adapters> AdaptersOver(std::shared_ptr<OrderSource> src) {
  AdaptersInputs in;
  in.Orders = std::move(src);
  in.Now = [] { return T0; };
  return NewAdapters(std::move(in));
}

// The adapters hand a dashboard write to the client, which settles it by reading the order back.
TEST(OrderWrite, AdaptersMutateOrderStatusThroughTheClient) {
  // Confirmed means both Updated and the target status; either one alone would not pass the check
  // in MutateOrderStatus.
  orders::StatusResult confirmed;
  confirmed.Updated = true;
  confirmed.Status = Status::kInProcess;
  confirmed.Changed = true;
  // A queued result leaves Updated false, so it takes the unconfirmed path although the writer
  // reported no error.
  orders::StatusResult queued;
  queued.Queued = true;
  queued.JobID = "job-1";
  // Here cachePending is what the caller is told and cached is what the cache holds. They differ
  // for the queued and the failed write, which keep their mark while no pending cache is reported.
  struct row {
    std::string name;
    std::string shown;  // the status the read-back shows
    Result<orders::StatusResult> reported;
    bool updated;
    Status status;
    bool queued, cachePending;
    std::pair<Status, bool> cached;
  };
  const std::vector<row> rows = {
      {"a confirmed write the read shows",
       "inprocess",
       confirmed,
       true,
       Status::kInProcess,
       false,
       false,
       {Status::kInProcess, false}},
      {"a confirmed write the read does not show yet",
       "confirmed",
       confirmed,
       true,
       Status::kInProcess,
       false,
       true,
       {Status::kConfirmed, true}},
      {"a queued write the read does not show: the writer's result, no error",
       "confirmed",
       queued,
       false,
       Status::kNone,
       true,
       false,
       {Status::kConfirmed, true}},
      {"a failed write the read cannot settle",
       "confirmed",
       Fail(apperr::New("partner.unreachable")),
       false,
       Status::kNone,
       false,
       false,
       {Status::kConfirmed, true}},
  };
  const auto number = *orders::ParseOrderNumber("A1");
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    world w;
    ConfirmedA1(w, c.shown);
    auto adapters = AdaptersOver(w.partner);
    ASSERT_TRUE(adapters) << adapters.error().Text();
    auto got = adapters->MutateOrderStatus(Context(), kPharmacy, number, Status::kConfirmed, Status::kInProcess,
                                           [&](const Context&) { return c.reported; });
    // Checked before the branch for failed writes, so that every row proves its cache state and
    // its single read-back.
    EXPECT_EQ(CachedState(*w.partner, "A1"), c.cached);
    EXPECT_EQ(w.detailReads(), 1u);
    if (!c.reported) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(apperr::HasCode(got.error(), "partner.unreachable")) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Updated, c.updated);
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->Queued, c.queued);
    EXPECT_EQ(got->CachePending, c.cachePending);
  }

  // An absent writer is refused bare before the pharmacy is looked at; another pharmacy is refused
  // before anything is marked or sent.
  world w;
  w.prior({{Status::kConfirmed, {Row("A1", "confirmed")}}}, T0 - 1h);
  auto adapters = AdaptersOver(w.partner);
  ASSERT_TRUE(adapters);
  const tenant::ID other = tenant::MustParse("apotheke-sued");
  // Both the pharmacy and the writer are wrong here, so the error returned shows which check comes
  // first.
  EXPECT_EQ(
      adapters->MutateOrderStatus(Context(), other, number, Status::kConfirmed, Status::kInProcess, nullptr).error(),
      kErrMutationCallbackMissing);
  bool called = false;
  auto foreign = adapters->MutateOrderStatus(Context(), other, number, Status::kConfirmed, Status::kInProcess,
                                             [&](const Context&) {
                                               called = true;
                                               return Result<orders::StatusResult>(confirmed);
                                             });
  EXPECT_TRUE(apperr::HasCode(foreign.error(), "tenant.unknown"));
  // The untouched flag, the unmarked order and the zero reads together show that the refusal came
  // before the gate's work began.
  EXPECT_FALSE(called);
  EXPECT_EQ(CachedState(*w.partner, "A1"), (std::pair<Status, bool>{Status::kConfirmed, false}));
  EXPECT_EQ(w.detailReads(), 0u);
}

}  // namespace
}  // namespace veltrano::shop

namespace veltrano::shop {
namespace {

namespace fixture = store::postgres::fixture;

// Supplies the store and the tenant that the test below builds its snapshots on.
class OrderWriteStore : public fixture::AppStoreTest {};

// An uncertain write leaves its mark stored; after a restart the next refresh reads the order and
// settles it. The office cache's hook hears of the mark after it is stored and of the settled order
// before it is.
TEST_F(OrderWriteStore, AStoredMarkIsReconciledAfterARestart) {
  sourceid::Digest source{};
  // The same digest binds the clients and the direct look into the store, so all of them see the
  // same stored lists.
  source.fill(0x7c);
  auto snapshots = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
  // One entry for each hook call about A1, pairing the order as announced with the state of the
  // store at that moment.
  struct heard {
    std::string status;
    bool pending;
    bool storedPending;  // the mark in the stored list of the old status when the hook ran
  };
  std::vector<heard> told;
  // Loads the stored list itself and not a client's memory, so it can show whether the hook ran
  // before or after the save. A missing list or a missing order counts as unmarked.
  const auto storedMark = [&] {
    auto stored =
        foreignsnapshots::BoundShop(snapshots, source).LoadOrderStatusSnapshot(Context(), tenant_, Status::kConfirmed);
    if (!stored || !stored->has_value() || !(*stored)->Orders) return false;
    for (const Order& o : *(*stored)->Orders)
      if (o.Number == "A1") return o.StatusPending;
    return false;
  };
  // Records inside the hook, because the order of storing and telling could no longer be seen once
  // the call has returned.
  snapshots->OnOrderChange([&](const Context&, const tenant::ID& t, const Order& o) {
    EXPECT_EQ(t, tenant_);
    if (o.Number == "A1") told.push_back({o.Status, o.StatusPending, storedMark()});
    return Error();
  });
  fakeShop shop;
  shoptest::StandIn standin;
  shop.orders = {{"confirmed", {"A1"}}};
  standin.Serve([&](const Seen& s) { return shop.answer(s); });
  // Each call builds a client with empty list caches of its own over the shared snapshots, which
  // is how the test imitates a restart. Background work is dropped, so only a refresh can settle
  // the mark.
  auto client = [&] {
    PartnerSettings s = shoptest::StandInSettings(standin, tenant_, T0);
    s.Pace = [](const Context&, time::Duration) { return Error(); };
    s.Background = [](std::function<void()>) {};
    s.Snapshots = std::make_shared<foreignsnapshots::BoundShop>(snapshots, source);
    return *NewPartner(std::move(s));
  };
  auto first = client();
  // The first refresh stores the confirmed list; without it the write would find no cached order
  // to mark.
  ASSERT_FALSE(first->RefreshOrders(Context(), tenant_).err);
  StatusWrite write;
  write.From = Status::kConfirmed;
  write.To = Status::kInProcess;
  // The write fails while the read-back still shows the old status. That is not a refusal, so the
  // outcome stays uncertain and the mark is kept.
  const MutationOutcome wrote = first->mutateOneOrder(
      Context(), tenant_, "A1", [](const Context&) { return apperr::New("partner.unreachable"); }, write);
  EXPECT_TRUE(wrote.pending);
  // A single call also shows that the first refresh told the hook nothing about A1.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].status, "confirmed");
  EXPECT_TRUE(told[0].pending);
  EXPECT_TRUE(told[0].storedPending);

  // The new client can know the mark only from the store, as it shares no list cache with the
  // first one.
  auto restarted = client();
  auto cached = restarted->lists->read(Context(), tenant_, Status::kConfirmed);
  ASSERT_TRUE(cached && cached->present);
  ASSERT_EQ(cached->orders.size(), 1u);
  EXPECT_TRUE(cached->orders[0].StatusPending);

  shop.orders = {{"inprocess", {"A1"}}};
  const refreshResult got = restarted->RefreshOrders(Context(), tenant_);
  ASSERT_FALSE(got.err) << got.err.Text();
  // Another new client is used, so the moved order is read from the store and not from the memory
  // of the client that refreshed.
  auto moved = client()->lists->read(Context(), tenant_, Status::kInProcess);
  ASSERT_TRUE(moved && moved->present);
  ASSERT_EQ(moved->orders.size(), 1u);
  EXPECT_FALSE(moved->orders[0].StatusPending);
  EXPECT_TRUE(client()->lists->read(Context(), tenant_, Status::kConfirmed)->orders.empty());
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].status, "inprocess");
  EXPECT_FALSE(told[1].pending);
  // When the hook heard of the settled order, the old list in the store still carried the mark, so
  // the announcement came before the save.
  EXPECT_TRUE(told[1].storedPending);
}

}  // namespace
}  // namespace veltrano::shop
