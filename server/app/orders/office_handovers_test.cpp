/*
 * Tests the handover queue, the patching of stored office rows and the cache that brings them
 * together. The first tests call plain functions on hand-made rows; the later ones run the
 * persistent cache over a migrated Postgres store. There a refresh or an observed change queues
 * numbers, a refresh also starts a booking on a thread kept by the fixture, and the fake booking
 * records the batch. Bookings run beside the test, so it joins them before it checks what was
 * booked, unless it holds one back on purpose.
 */
#include "server/app/orders/office_handovers.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/orders/office_cache.h"
#include "server/app/prescriptions/assignment_fakes_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/retention/retention.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

// Takes the status as text, as the stored rows keep it, so a test can also store one that is
// pending or belongs to a given shop id.
storedOfficeRow stored(std::string number, std::string status, bool pending = false, std::string shopID = "") {
  storedOfficeRow r;
  r.OrderNumber = std::move(number);
  r.Status = std::move(status);
  r.StatusPending = pending;
  r.ShopID = std::move(shopID);
  r.Payment = "paid";
  r.Prescription = "received";
  r.Channel = "shipping";
  return r;
}

orders::OfficeRow fresh(std::string_view number, orders::Status status) {
  orders::OfficeRow r;
  r.Number = orders::ParseOrderNumber(number).value();
  r.Status = status;
  return r;
}

// Leaves the creation time, the value and the time of the line read unset; tests that depend on
// one of them set it themselves.
shop::Order change(std::string number, std::string status, bool pending = false, std::string id = "") {
  shop::Order o;
  o.Number = std::move(number);
  o.Status = std::move(status);
  o.StatusPending = pending;
  o.ID = std::move(id);
  o.Payment = "paid";
  o.DeliveryType = "DELIVERY";
  return o;
}

// Puts a star behind a pending row, so one list comparison covers order, presence and the pending
// mark.
std::vector<std::string> numbersOf(const std::vector<storedOfficeRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.OrderNumber + (r.StatusPending ? "*" : ""));
  return out;
}

TEST(OfficeHandovers, WhatLeavesThePharmacy) {
  const std::vector<storedOfficeRow> rows = {
      stored("B-1", "confirmed"),    stored("B-2", "pickupready"),  stored("B-3", "new", true),
      stored("B-4", "canceled"),     stored("B-5", "onhold_other"), stored("B-6", "delivered"),
      stored("B-7", "manufactured"), stored("B-8", "inprocess"),
  };
  // B-1 gone, B-2 delivered, B-3 pending (never), B-4 held nothing, B-5 now canceled (no handover),
  // B-7 complete, B-8 unchanged; a later fresh row of a number wins.
  const std::vector<orders::OfficeRow> now = {
      fresh("B-2", orders::Status::kDelivered), fresh("B-5", orders::Status::kCanceled),
      fresh("B-7", orders::Status::kInProcess), fresh("B-7", orders::Status::kComplete),
      fresh("B-8", orders::Status::kInProcess),
  };
  // B-3, B-4 and B-6 are absent from the fresh rows too, like B-1, but held no goods in the stored
  // ones. B-7 counts because its second fresh row, complete, replaces the first.
  EXPECT_EQ(leftSince(rows, now), (std::vector<std::string>{"B-1", "B-2", "B-7"}));

  struct Case {
    shop::Order change;
    std::vector<std::string> want;
  };
  // Only the first two move a row holding goods. The others are a pending change, a cancellation,
  // a status in other letter case, a pending row, a row already delivered and a number not stored.
  const Case cases[] = {
      {change("B-1", "delivered"), {"B-1"}},  {change("B-2", "complete"), {"B-2"}},
      {change("B-1", "delivered", true), {}}, {change("B-1", "canceled"), {}},
      {change("B-1", "Delivered"), {}},       {change("B-3", "delivered"), {}},
      {change("B-6", "complete"), {}},        {change("B-9", "delivered"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.Number + " " + c.change.Status);
    EXPECT_EQ(leftWith(rows, c.change), c.want);
  }
}

// Each case starts from the same two rows, settled B-1 with shop id s1 and pending B-2, and
// expects either the whole patched list or an error code.
TEST(OfficeMutations, PatchTable) {
  const std::vector<storedOfficeRow> rows = {stored("B-1", "confirmed", false, "s1"), stored("B-2", "new", true)};
  struct Case {
    std::string name;
    shop::Order change;
    bool add;
    std::vector<std::string> want;  // "*" marks a pending row
    std::string code;
    bool checked = false;  // the writer checked the attempt that left an earlier mark
  };
  // The add flag matters only for a number not in the rows: B-3 in process is appended with it and
  // ignored without it. A pending or complete B-3 is not appended even with it.
  const std::vector<Case> cases = {
      {"pending on a settled row", change("B-1", "confirmed", true), true, {"B-1*", "B-2*"}, ""},
      {"pending on a pending row", change("B-2", "new", true), true, {}, "resource.precondition_failed"},
      {"pending on pending, attempt checked", change("B-2", "new", true), true, {"B-1", "B-2*"}, "", true},
      {"pending on settled, attempt checked", change("B-1", "confirmed", true), true, {"B-1*", "B-2*"}, "", true},
      {"settled to complete", change("B-1", "complete"), true, {"B-2*"}, ""},
      {"settled to canceled", change("B-2", "canceled"), true, {"B-1"}, ""},
      {"settled, missing, adding", change("B-3", "inprocess"), true, {"B-1", "B-2*", "B-3"}, ""},
      {"settled, missing, display rows", change("B-3", "inprocess"), false, {"B-1", "B-2*"}, ""},
      {"settled complete, missing", change("B-3", "complete"), true, {"B-1", "B-2*"}, ""},
      {"pending, missing", change("B-3", "new", true), true, {"B-1", "B-2*"}, ""},
      {"another partner record", change("B-1", "inprocess", false, "s2"), true, {}, "order.source_mismatch"},
      {"unnamed status removes the row", change("B-1", "something-new"), true, {"B-2*"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = patchOfficeMutation(rows, c.add, c.change, c.checked);
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(numbersOf(*got), c.want);
  }
  // Two stored rows of one number leave open which one is meant, so the patch is refused rather
  // than applied to either.
  auto twice = patchOfficeMutation({stored("B-1", "new"), stored("B-1", "new")}, true, change("B-1", "inprocess"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(apperr::HasCode(twice.error(), "order.source_mismatch"));
  EXPECT_FALSE(patchOfficeMutation({}, true, change("", "new"))) << "a change without a number";
}

// The change carries no value or attribute of its own, so what the patched row shows of them must
// come from the old row.
TEST(OfficeMutations, CarriedFacts) {
  storedOfficeRow old = stored("B-1", "confirmed");
  old.Value = 42;
  old.ValueKnown = true;
  old.PaymentAttribute = "prepaid";
  old.HasInternalNote = true;
  old.HasCustomerMessage = true;

  // No line read time is set, which marks this as a list read: the status moves on and both
  // message flags stay.
  shop::Order settled = change("B-1", "inprocess");
  auto patched = patchOfficeMutation({old}, true, settled).value();
  ASSERT_EQ(patched.size(), 1u);
  EXPECT_EQ(patched[0].Status, "inprocess");
  EXPECT_TRUE(patched[0].ValueKnown);
  EXPECT_EQ(patched[0].Value, 42);
  EXPECT_EQ(patched[0].PaymentAttribute, "prepaid");
  EXPECT_TRUE(patched[0].HasInternalNote) << "a list read says nothing about the note";
  EXPECT_TRUE(patched[0].HasCustomerMessage);

  settled.LinesReadAt = time::Date(2026, 3, 1, 8, 0, 0);  // a detail read: its note flag stands
  patched = patchOfficeMutation({old}, true, settled).value();
  EXPECT_FALSE(patched[0].HasInternalNote);
  EXPECT_TRUE(patched[0].HasCustomerMessage);
}

// Records each booking's batch; can hold a booking until released and give numbers back.
class fakeBooking {
 public:
  // Captures this, so the fake has to outlive the handovers it is given to. The returned numbers
  // are the ones the queue keeps for a later batch.
  handoverBooking book() {
    return [this](const Context&, const tenant::ID&, const std::vector<std::string>& numbers) {
      std::unique_lock lock(mu);
      batches.push_back(numbers);
      ++started;
      cv.notify_all();
      // Waiting gives up the lock, so the test can still call seen or release while the booking is
      // held. The batch is recorded before that, which makes a held booking visible.
      cv.wait(lock, [&] { return !hold; });
      return giveBack;
    };
  }
  // Returns once n bookings have recorded their batch, held or not; started counts up and is not
  // reset.
  void waitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lock(mu);
    return batches;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> giveBack;
  int started = 0;
  bool hold = false;
};

// Both reads return the same rows and ignore filter and time, so a test describes the next refresh
// by assigning rows.
class fakeUpstream final : public officeSnapshotReader, public httpapi::OfficeOrderReader {
 public:
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context&, const tenant::ID&, time::Time) override {
    return rows;
  }
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context&, const tenant::ID&, const orders::OfficeFilter&,
                                                      time::Time) override {
    return rows;
  }
  std::vector<orders::OfficeRow> rows;
};

// Succeeds without doing anything, so a refresh depends on the upstream rows alone.
class passInvalidator final : public officeInvalidator {
 public:
  Error InvalidateOffice(const Context&, const tenant::ID&) override { return {}; }
};

// A dashboard answering one order for the targeted re-read.
class dashboardOrder final : public assignmentInterim {
 public:
  bool DryRun() const override { return false; }
  // Returns the prepared answer whatever number is asked, which lets a test answer with another
  // order. The asked number and the count of reads are kept for checking.
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view number) override {
    ++reads;
    asked = std::string(number);
    return answer;
  }
  shop::Order answer;
  std::string asked;
  int reads = 0;
};

// Each test gets its own tenant, store handle and fakes. Caches built within one test share these,
// so a second cache sees what the first one stored, much as after a restart.
class OfficeHandoversOnTheStore : public store::postgres::fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The base set-up may have skipped or failed the test, and then there may be no database to
    // open.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_NE(store_, nullptr);
  }
  // A cache whose bookings run on threads the test joins.
  std::shared_ptr<persistentOfficeCache> cache(std::shared_ptr<store::Store> s = nullptr) {
    // A test may pass a store of its own, for instance one with hooks; the handovers are given the
    // same store as the cache.
    officeCacheOptions o;
    o.store = s ? s : store_;
    o.upstream = upstream_;
    o.invalidate = std::make_shared<passInvalidator>();
    o.clock = clock_;
    // Answers with digest_ at call time, so assigning another text makes the existing cache see
    // another connection.
    o.deliverySource = [this](const Context&, const tenant::ID&) -> Result<std::string> { return digest_; };
    o.handovers = std::make_shared<officeHandovers>(
        o.store, booking_.book(), [this](std::function<void()> task) { threads_.emplace_back(std::move(task)); },
        log::Logger(logs_));
    o.logger = log::Logger(logs_);
    return std::make_shared<persistentOfficeCache>(std::move(o));
  }
  void joinBookings() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Releases first: a test that ended early may have left a booking held, and joining its thread
  // would then wait forever.
  void TearDown() override {
    booking_.release();
    joinBookings();
    MigratedTest::TearDown();
  }
  std::vector<std::string> waiting(persistentOfficeCache& c) { return c.handovers()->waiting(Context(), t_).value(); }
  storedOfficeSnapshot snapshot(persistentOfficeCache& c) { return c.readOfficeSnapshot(Context(), t_).value(); }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<fakeUpstream> upstream_ = std::make_shared<fakeUpstream>();
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 2, 9, 0, 0));
  std::shared_ptr<log::Recorder> logs_ = std::make_shared<log::Recorder>();
  std::string digest_ = "d1";
  fakeBooking booking_;
  std::vector<std::thread> threads_;
  tenant::ID t_ = FreshTenant();
};

// Follows the comparison of one refresh with the one before it, and the case in which the two must
// not be compared.
TEST_F(OfficeHandoversOnTheStore, ARefreshBooksTheOrdersThatLeft) {
  auto c = cache();
  upstream_->rows = {fresh("B-1", orders::Status::kConfirmed), fresh("B-2", orders::Status::kPickupReady),
                     fresh("B-3", orders::Status::kInProcess)};
  // This call is how the tests trigger a refresh. It returns an Error, so false means success.
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();
  EXPECT_TRUE(booking_.seen().empty()) << "the first refresh has nothing to compare with";

  // B-1 left the list, B-2 was canceled, B-3 is still there.
  upstream_->rows = {fresh("B-2", orders::Status::kCanceled), fresh("B-3", orders::Status::kInProcess)};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();
  // B-2 held goods before but was canceled, so only B-1 is handed over, and the empty queue shows
  // that its batch was settled.
  EXPECT_EQ(booking_.seen(), (std::vector<std::vector<std::string>>{{"B-1"}}));
  EXPECT_TRUE(waiting(*c).empty());

  // Under another connection the fresh list says nothing about the stored orders.
  digest_ = "d2";
  upstream_->rows = {};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();
  // B-3 would count as gone under the old digest; the count stays at one because the digest
  // changed.
  EXPECT_EQ(booking_.seen().size(), 1u);
}

TEST_F(OfficeHandoversOnTheStore, ObservedHandoversSurviveARestartAndARetentionSweep) {
  upstream_->rows = {fresh("B-1", orders::Status::kConfirmed), fresh("B-2", orders::Status::kConfirmed)};
  {
    auto c = cache();
    ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
    joinBookings();
    ASSERT_FALSE(c->observeOrderChange(Context(), t_, change("B-1", "delivered")));
    EXPECT_EQ(waiting(*c), std::vector<std::string>{"B-1"});
    EXPECT_TRUE(booking_.seen().empty()) << "an observation only queues";
    EXPECT_EQ(numbersOf(snapshot(*c).Rows), (std::vector<std::string>{"B-1", "B-2"}));
    // The row stays in the snapshot as delivered. It holds no goods any more, so no later
    // comparison would find B-1 again and the queue is its only record.
    EXPECT_EQ(snapshot(*c).Rows[0].Status, "delivered");
  }

  // The daily sweep 31 days later removes the untouched office cache, never the queue.
  auto docs = std::shared_ptr<store::Documents>(store_, &store_->Documents());
  // The sweep is given a time 31 days ahead, so documents written just now count as that old
  // without any waiting.
  auto [report, err] = store::retention::NewSweeper(docs).Sweep(Context(), t_, time::Now().Add(31 * 24h), {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(store_->Documents().Get(Context(), t_, store::kOfficeCache, kOfficeSnapshotID));

  // A new cache with new handovers has no memory of the first, so B-1 can only come from the
  // store.
  auto reopened = cache();
  EXPECT_EQ(waiting(*reopened), std::vector<std::string>{"B-1"});
  upstream_->rows = {fresh("B-2", orders::Status::kConfirmed)};
  ASSERT_FALSE(reopened->InvalidateOffice(Context(), t_));
  joinBookings();
  // The snapshot was swept, so this refresh has nothing to compare with; it books B-1 because a
  // refresh also starts a booking of what already waits.
  EXPECT_EQ(booking_.seen(), (std::vector<std::vector<std::string>>{{"B-1"}}));
  EXPECT_TRUE(waiting(*reopened).empty());
}

TEST_F(OfficeHandoversOnTheStore, BatchesOfFiveHundredDropNothing) {
  auto c = cache();
  // B-1 stays listed in each refresh of this test, so it never joins the queue and the numbers
  // below add up exactly.
  upstream_->rows = {fresh("B-1", orders::Status::kNew)};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("Q-" + std::to_string(i));
  ASSERT_FALSE(
      store_->InTx(Context(), [&](store::Store& tx) { return c->handovers()->wait(Context(), tx, t_, many); }));
  // Q-7 is part of the first batch of Q-0 to Q-499, so it is taken off the queue and then appended
  // again behind Q-599.
  booking_.giveBack = {"Q-7"};

  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();
  ASSERT_EQ(booking_.seen().size(), 1u);
  EXPECT_EQ(booking_.seen()[0].size(), 500u);
  EXPECT_EQ(waiting(*c).size(), 101u) << "the hundred left over and the one given back";
  EXPECT_EQ(waiting(*c).back(), "Q-7");

  booking_.giveBack.clear();
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();
  ASSERT_EQ(booking_.seen().size(), 2u);
  const auto batches = booking_.seen();
  std::vector<std::string> all = batches[0];
  all.insert(all.end(), batches[1].begin(), batches[1].end());
  std::sort(all.begin(), all.end());
  // The two batches hold 500 and 101 numbers. Q-7 is in both, so 601 entries shrink to 600
  // distinct ones.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 600u);
  EXPECT_TRUE(waiting(*c).empty());
}

TEST_F(OfficeHandoversOnTheStore, ARefreshDuringABookingQueuesForTheNextOne) {
  auto c = cache();
  upstream_->rows = {fresh("B-1", orders::Status::kNew), fresh("B-2", orders::Status::kNew)};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();

  // May be set without the lock, because the earlier bookings were joined and no thread reads it
  // now.
  booking_.hold = true;
  upstream_->rows = {fresh("B-2", orders::Status::kNew)};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  // Without this wait the second refresh could queue B-2 before the first booking reads the queue,
  // and both would go in one batch.
  booking_.waitStarted(1);
  upstream_->rows = {};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_)) << "settles while the first booking runs";
  EXPECT_EQ(waiting(*c), (std::vector<std::string>{"B-1", "B-2"})) << "the running batch stays stored";
  booking_.release();
  joinBookings();
  // The second refresh found the running flag set and started nothing, so B-2 waits until another
  // refresh asks for a booking.
  EXPECT_EQ(booking_.seen(), (std::vector<std::vector<std::string>>{{"B-1"}})) << "no booking starts another";
  EXPECT_EQ(waiting(*c), std::vector<std::string>{"B-2"});

  upstream_->rows = {};
  // The list is as empty as before, so nothing new is queued; the refresh only sets off the
  // booking of B-2.
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();
  EXPECT_EQ(booking_.seen().back(), std::vector<std::string>{"B-2"});
}

// Covers an observation without a snapshot, one with a bad number, one overtaken by a refresh, and
// repeated pending marks. The steps build on each other's stored rows.
TEST_F(OfficeHandoversOnTheStore, ObservationsPatchUnderTheVersionRead) {
  auto c = cache();
  EXPECT_FALSE(c->observeOrderChange(Context(), t_, change("B-1", "delivered"))) << "no snapshot: nothing to patch";
  upstream_->rows = {fresh("B-1", orders::Status::kConfirmed)};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();

  Error bad = c->observeOrderChange(Context(), t_, change("B-1\n2", "delivered"));
  EXPECT_TRUE(bad) << "an unparsable number";
  EXPECT_TRUE(waiting(*c).empty());

  // A refresh commits between the observation's read and its put: the stale write is refused (or, when
  // the database reports it as a serialisation conflict, made again over the refreshed snapshot).
  bool raceOnce = true;
  // Works on the plain store, so the writes of the refresh inside the hook do not pass through the
  // hook again.
  auto refresher = cache();
  auto raced = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call& call) {
    store::storetest::Action a;
    // The exchange stands last, so the flag falls only at the first write of the snapshot; a
    // repeated attempt then goes through without another refresh.
    if (call.op == "Put" && call.id == kOfficeSnapshotID && std::exchange(raceOnce, false)) {
      a.before = [&] {
        upstream_->rows = {fresh("B-1", orders::Status::kConfirmed), fresh("B-9", orders::Status::kNew)};
        ASSERT_FALSE(refresher->InvalidateOffice(Context(), t_));
      };
    }
    return a;
  });
  Error stale = cache(raced)->observeOrderChange(Context(), t_, change("B-1", "delivered"));
  joinBookings();
  EXPECT_FALSE(raceOnce);
  EXPECT_EQ(numbersOf(snapshot(*c).Rows), (std::vector<std::string>{"B-1", "B-9"})) << "the refresh stands";
  // Both outcomes are accepted, and in each the row and the queue must agree: refused means still
  // confirmed and nothing queued, repeated means delivered and B-1 queued.
  if (stale) {
    EXPECT_TRUE(errors::Is(stale, store::kErrVersionConflict)) << stale.Text();
    EXPECT_EQ(snapshot(*c).Rows[0].Status, "confirmed");
    EXPECT_TRUE(waiting(*c).empty()) << "nothing queued by the refused observation";
  } else {
    EXPECT_EQ(snapshot(*c).Rows[0].Status, "delivered");
    EXPECT_EQ(waiting(*c), std::vector<std::string>{"B-1"});
  }
  // Brings B-1 back to confirmed, so the later checks start from the same rows after either
  // outcome.
  ASSERT_FALSE(c->observeOrderChange(Context(), t_, change("B-1", "confirmed")));

  // Pending on pending is refused and the row keeps its one mark.
  ASSERT_FALSE(c->observeOrderChange(Context(), t_, change("B-9", "confirmed", true)));
  Error twice = c->observeOrderChange(Context(), t_, change("B-9", "confirmed", true));
  EXPECT_TRUE(apperr::HasCode(twice, "resource.precondition_failed"));
  EXPECT_EQ(numbersOf(snapshot(*c).Rows), (std::vector<std::string>{"B-1", "B-9*"}));
  // The write queue's resend of an uncertain write has checked that attempt: its mark is the same one.
  EXPECT_FALSE(c->observeOrderChange(orders::LandingChecked(Context()), t_, change("B-9", "confirmed", true)));
  EXPECT_EQ(numbersOf(snapshot(*c).Rows), (std::vector<std::string>{"B-1", "B-9*"}));
}

// Starts with a whole assignment, which must end in a re-read of the linked order, and then calls
// the re-read directly with different answers and cut-offs.
TEST_F(OfficeHandoversOnTheStore, TheAssignedOrderIsReadAgainThroughTheAssignment) {
  auto c = cache();
  upstream_->rows = {fresh("1001", orders::Status::kNew), fresh("1002", orders::Status::kNew)};
  ASSERT_FALSE(c->InvalidateOffice(Context(), t_));
  joinBookings();

  auto dashboard = std::make_shared<dashboardOrder>();
  dashboard->answer = change("1001", "confirmed");
  dashboard->answer.CreatedAt = time::Date(2026, 3, 1, 10, 0, 0);
  dashboard->answer.PaymentAttribute = "invoice";
  assignmentfakes::fixture f;
  // The same cache and dashboard serve the assignment, so its effect can be read from the stored
  // snapshot. The 21 is the number of days for the cut-off; the order of 1 March lies well within
  // it on the clock's 2 March.
  auto assignment = newPrescriptionAssignment(
      false, prescriptions::AssignmentService{f.source, f.lease}, c, dashboard, f.pool,
      [](const Context&, const tenant::ID&) -> Result<int> { return 21; },
      [](const Context&, const tenant::ID&) -> Result<bool> { return false; });
  ASSERT_NE(assignment, nullptr);
  auto preview = assignment->Preview(Context(), t_, assignmentfakes::kSelection);
  ASSERT_TRUE(preview) << preview.error().Text();
  // Assign is given the version that the preview returned, so the preview has to come first.
  auto linked = assignment->Assign(Context(), t_, assignmentfakes::kSelection, preview->Version);
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_EQ(dashboard->asked, "1001");
  auto rows = snapshot(*c).Rows;
  // The re-read order is taken out and appended, so 1001 now stands behind 1002.
  EXPECT_EQ(numbersOf(rows), (std::vector<std::string>{"1002", "1001"}));
  EXPECT_EQ(rows[1].Status, "confirmed");
  EXPECT_EQ(rows[1].PaymentAttribute, "invoice");

  struct Case {
    std::string name;
    shop::Order answer;
    int days;
    std::vector<std::string> want;
    std::string code;
  };
  // Going back 21 days from 2 March leads to 9 February, so an order of 1 January lies before the
  // cut-off.
  shop::Order old = change("1001", "confirmed");
  old.CreatedAt = time::Date(2026, 1, 1, 10, 0, 0);
  shop::Order undated = change("1001", "confirmed");
  // With 0 days there is no cut-off and an undated order stays; with 21 an undated order is
  // dropped. An answer for another number is an error and leaves the rows alone.
  const std::vector<Case> cases = {
      {"created before the cut-off", old, 21, {"1002"}, ""},
      {"no cut-off keeps an undated order", undated, 0, {"1002", "1001"}, ""},
      {"undated under a cut-off", undated, 21, {"1002"}, ""},
      {"canceled", change("1001", "canceled"), 0, {"1002"}, ""},
      {"another order answered", change("1003", "new"), 0, {"1002", "1001"}, "order.source_mismatch"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    dashboard->answer = cs.answer;
    Error err = c->RefreshAssignedOrder(Context(), t_, orders::ParseOrderNumber("1001").value(), dashboard, cs.days);
    if (!cs.code.empty()) {
      EXPECT_TRUE(apperr::HasCode(err, cs.code)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(numbersOf(snapshot(*c).Rows), cs.want);
    // Puts 1001 back behind 1002 for the next case. The answer has no date, so this needs 0 days.
    dashboard->answer = change("1001", "new");
    ASSERT_FALSE(c->RefreshAssignedOrder(Context(), t_, orders::ParseOrderNumber("1001").value(), dashboard, 0));
  }

  // While a status write of the order is under way the snapshot is left alone.
  ASSERT_FALSE(c->observeOrderChange(Context(), t_, change("1001", "confirmed", true)));
  const int reads = dashboard->reads;
  dashboard->answer = change("1001", "canceled");
  ASSERT_FALSE(c->RefreshAssignedOrder(Context(), t_, orders::ParseOrderNumber("1001").value(), dashboard, 0));
  // The unchanged count shows that the dashboard was not even asked, so its canceled answer cannot
  // remove the pending row.
  EXPECT_EQ(dashboard->reads, reads);
  EXPECT_EQ(numbersOf(snapshot(*c).Rows), (std::vector<std::string>{"1002", "1001*"}));
  // The row is still pending here, yet a null dashboard is reported as an error instead of being
  // passed over like the call before.
  EXPECT_TRUE(
      apperr::HasCode(c->RefreshAssignedOrder(Context(), t_, orders::ParseOrderNumber("1001").value(), nullptr, 0),
                      "internal.unavailable"));
}

}  // namespace
}  // namespace veltrano::app
