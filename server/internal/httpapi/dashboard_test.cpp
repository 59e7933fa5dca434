/*
 * Sends dashboard summary requests through the registered route with fakes for the office reader,
 * the prescription inbox, the write queue and the log. The fakes count how often they are asked,
 * and those counts tell a cached answer from a computed one. The tests steer the caches in two
 * ways, by advancing the fake clock and by publishing topics on the tracker, which is built on the
 * same clock. One further test holds the office read open while several threads ask at once, and
 * the last covers prescription failures and absent collaborators.
 */
#include "server/internal/httpapi/dashboard.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/office_inbox_test.h"
#include "server/internal/httpapi/orders_routes_test.h"

namespace veltrano::httpapi {
namespace {

namespace zw = zeredivawrites;

// The fixture's clock starts here and order ages count back from here, so an age of 20 days means
// created on 28 February 2026.
const time::Time kNow = time::Date(2026, 3, 20, 12, 0, 0);

class fakePrescriptions final : public PrescriptionInbox {
 public:
  // Check, Confirm and SetStatus answer empty lists because the tests' expectations rest on List
  // alone.
  Result<std::vector<prescriptions::PrescriptionCheck>> Check(const Context&, const tenant::ID&,
                                                              const std::vector<std::string>&) override {
    return std::vector<prescriptions::PrescriptionCheck>{};
  }
  Result<std::vector<prescriptions::Outcome>> Confirm(const Context&, const tenant::ID&,
                                                      const std::vector<std::string>&,
                                                      const prescriptions::ConfirmOptions&) override {
    return std::vector<prescriptions::Outcome>{};
  }
  Result<std::vector<prescriptions::Outcome>> SetStatus(const Context&, const tenant::ID&,
                                                        const std::vector<std::string>&, const prescriptions::Status&,
                                                        const prescriptions::MailOptions&) override {
    return std::vector<prescriptions::Outcome>{};
  }
  Result<std::vector<prescriptions::Prescription>> List(const Context&, const tenant::ID&) override {
    // Counted before the failure check, so a failed read also shows up in the number of calls.
    ++calls;
    if (failure) return Fail(failure);
    return list;
  }
  std::vector<prescriptions::Prescription> list;
  Error failure;
  int calls = 0;
};

// Keeps each record's level and message.
class lines final : public log::Handler {
 public:
  // Accepts every level, otherwise the Debug record that a failed count leaves might not reach
  // got.
  bool Enabled(const Context&, log::Level) const override { return true; }
  Error Handle(const Context&, const log::Record& r) override {
    // Requests may be served from several threads, so records are appended under the mutex.
    std::lock_guard lock(mu);
    got.emplace_back(r.level, r.message);
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }
  std::mutex mu;
  std::vector<std::pair<log::Level, std::string>> got;
};

// Builds an order that the summary counts as ready: confirmed, paid and with its prescription in
// order. Just the number and the age vary, and the age alone decides whether it also counts as
// stale.
orders::OfficeRow confirmedPickup(std::string_view number, int age_days) {
  orders::OfficeRow r;
  r.Number = orders::ParseOrderNumber(number).value();
  r.Status = orders::Status::kConfirmed;
  r.Payment = orders::PaymentStatus::kPaid;
  r.Prescription = orders::PrescriptionStatus::kOk;
  r.Channel = orders::Channel::kPickup;
  r.DeliveryType = "PICKUP";
  // Goes back in steps of 24 hours, so age 20 lies 480 hours before kNow.
  r.CreatedAt = kNow.Add(-std::chrono::hours(24) * age_days);
  return r;
}

prescriptions::Prescription prescriptionIn(std::string id, std::string_view status) {
  prescriptions::Prescription p;
  p.ID = std::move(id);
  p.Status = prescriptions::Status(status);
  return p;
}

// The fakes are held by shared pointer, so a test can change their rows, lists or failures after
// the routes exist. The clock must stay declared before the tracker, whose initialiser reads it.
struct dashboardFixture {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(kNow);
  std::shared_ptr<datachanges::Tracker> tracker = std::make_shared<datachanges::Tracker>(clock);
  std::shared_ptr<fakeOffice> office = std::make_shared<fakeOffice>();
  std::shared_ptr<fakePrescriptions> inbox = std::make_shared<fakePrescriptions>();
  std::shared_ptr<FakeWriteQueue> writes = std::make_shared<FakeWriteQueue>();
  std::shared_ptr<lines> logged = std::make_shared<lines>();

  // Copies the fixture's pointers into fresh dependency records, so replacing a whole fake, such
  // as office, has to happen before this call. Without the inbox the prescription count has no
  // source and is answered as unavailable.
  areaRoutes routes(bool with_inbox = true) {
    auto orders = std::make_shared<OrdersDeps>();
    orders->Office = office;
    orders->Writes = writes;
    orders->Now = clock;
    auto rx = std::make_shared<PrescriptionsDeps>();
    if (with_inbox) rx->Inbox = inbox;
    rx->Log = log::Logger(logged);
    return areaRoutes([&](recordingMux& mux) { RegisterDashboard(mux, orders, rx, tracker); });
  }
};

// Follows one set of routes through hits, invalidations and expiry. The office is read 1, 1, 2, 2
// and 3 times after the successive requests, the inbox 1, 1, 1, 2 and 3 times.
TEST(Dashboard, CountersFromCachesThatFollowTheTracker) {
  dashboardFixture f;
  // Stale after 14 days whatever an inbox request asked; a pending status write still counts as ready.
  f.office->rows = {confirmedPickup("1001", 1), confirmedPickup("1002", 20), confirmedPickup("1003", 2)};
  f.writes->jobs = {jobOf("job:1", zw::kOrderStatus, "1003")};
  f.inbox->list = {prescriptionIn("rx-1", "new"), prescriptionIn("rx-2", "confirmed"), prescriptionIn("rx-3", "new")};
  const areaRoutes routes = f.routes();
  ASSERT_EQ(routes.registered, std::vector<std::string>{"GET /api/v1/dashboard/summary"});

  auto rec = routes.serve("GET", "/api/v1/dashboard/summary");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "private, no-store");
  // The counters overlap: order 1002 is 20 days old and counts both as ready and as stale, while
  // 1003 stays among the 3 ready ones despite its pending job. Two of the three prescriptions are
  // "new". The whole body is compared, so member order and the closing newline are fixed too.
  EXPECT_EQ(rec.Body, R"({"office":{"intakeApproval":false,"approvalRequired":0,"ready":3,"pickupReady":0,"stale":1},)"
                      R"("prescriptions":{"new":2}})"
                      "\n");

  // Within 10 s and without a change: one computation each.
  f.clock->Advance(std::chrono::seconds(9));
  EXPECT_EQ(routes.serve("GET", "/api/v1/dashboard/summary").Code, 200);
  EXPECT_EQ(f.office->calls, 1);
  EXPECT_EQ(f.inbox->calls, 1);

  // A change of the locks recomputes the office part at once, and only that part.
  f.tracker->Publish(routes.pharmacy, {"locks"});
  EXPECT_EQ(routes.serve("GET", "/api/v1/dashboard/summary").Code, 200);
  EXPECT_EQ(f.office->calls, 2);
  EXPECT_EQ(f.inbox->calls, 1);
  // The reverse case: this topic renews the prescription count and leaves the office counters
  // cached.
  f.tracker->Publish(routes.pharmacy, {"prescriptions"});
  EXPECT_EQ(routes.serve("GET", "/api/v1/dashboard/summary").Code, 200);
  EXPECT_EQ(f.office->calls, 2);
  EXPECT_EQ(f.inbox->calls, 2);
  // Older than 10 s: both again.
  f.clock->Advance(std::chrono::seconds(11));
  // Age counts from the last computation. Both parts were renewed at second 9 and the clock now
  // stands at second 20, so they are 11 seconds old.
  EXPECT_EQ(routes.serve("GET", "/api/v1/dashboard/summary").Code, 200);
  EXPECT_EQ(f.office->calls, 3);
  EXPECT_EQ(f.inbox->calls, 3);

  // An office failure fails the request through the orders mapping.
  f.office->failure = orders::OrderError(orders::kCodeNotFound).ToError();
  // Without this change the office counters computed a moment ago would still be fresh, and the
  // request would answer 200 from the cache.
  f.tracker->Publish(routes.pharmacy, {"orders"});
  rec = routes.serve("GET", "/api/v1/dashboard/summary");
  EXPECT_EQ(rec.Code, 404);
  EXPECT_NE(rec.Body.find(R"("code":"order.not_found")"), std::string::npos);

  // The office failure is still set, yet the answer is 403 and not 404, so a session without a
  // pharmacy is refused before the counters matter.
  EXPECT_EQ(routes.serve("GET", "/api/v1/dashboard/summary", "", asWho::platform).Code, 403);
}

// Holds the first read until the test opens the gate.
class gatedOffice final : public fakeOffice {
 public:
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context& ctx, const tenant::ID& tenant,
                                                      const orders::OfficeFilter& filter, time::Time now) override {
    std::unique_lock lock(mu);
    // Counted before waiting at the gate, so a second computation started alongside the first
    // would be seen as well.
    ++entered;
    changed.notify_all();
    // The wait gives up the mutex, which lets the test look at entered and open the gate. The
    // condition also lets a read that comes after the opening pass straight through.
    changed.wait(lock, [&] { return open; });
    return fakeOffice::OfficeOrders(ctx, tenant, filter, now);
  }
  std::mutex mu;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
};

// Eight requests start while the first office read is held. Whether a request joins the running
// computation or arrives after it and finds the cached counters, the office must be entered once;
// the clock stands still, so nothing expires in between.
TEST(Dashboard, ConcurrentRequestsComputeTheOfficeOnce) {
  dashboardFixture f;
  auto gated = std::make_shared<gatedOffice>();
  gated->rows = {confirmedPickup("1001", 1)};
  // Must come before routes(), which copies the pointer.
  f.office = gated;
  const areaRoutes routes = f.routes();
  std::vector<std::thread> requests;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    requests.emplace_back([&] {
      if (routes.serve("GET", "/api/v1/dashboard/summary").Code == 200) ++answered;
    });
  }
  {
    std::unique_lock lock(gated->mu);
    // Opens the gate only once a read is inside, so the computation is really under way while
    // other requests can arrive.
    gated->changed.wait(lock, [&] { return gated->entered > 0; });
    gated->open = true;
    gated->changed.notify_all();
  }
  // All threads have ended after this, so entered can be read below without the mutex.
  for (auto& t : requests) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(gated->entered, 1);
}

// Where the office part fails the whole request, an unknown prescription count keeps status 200
// and carries its problem record instead of a number.
TEST(Dashboard, PrescriptionFailuresNeverFailTheRequest) {
  dashboardFixture f;
  {
    const areaRoutes routes = f.routes(false);
    auto rec = routes.serve("GET", "/api/v1/dashboard/summary");
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_NE(rec.Body.find(R"("prescriptions":{"error":{"code":"internal.unavailable")"), std::string::npos)
        << rec.Body;
    // The count is left out and not sent as 0, so a client can tell "unknown" from "none".
    EXPECT_EQ(rec.Body.find(R"("new")"), std::string::npos);
  }

  const areaRoutes routes = f.routes();
  f.inbox->failure = apperr::New("data.snapshot_cold");
  auto rec = routes.serve("GET", "/api/v1/dashboard/summary");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("prescriptions":{"error":{"code":"data.snapshot_cold")"), std::string::npos) << rec.Body;
  {
    std::lock_guard lock(f.logged->mu);
    // Both sets of routes log to the same handler, so this is the total over the two requests so
    // far.
    ASSERT_EQ(f.logged->got.size(), 1U);
    EXPECT_EQ(f.logged->got[0].first, log::Level::Debug);
    EXPECT_EQ(f.logged->got[0].second, "dashboard: prescription count failed");
  }

  // Any other failure is described the same way (and logged as an error answer is, not here).
  f.inbox->failure = errors::New("inbox down");
  // The next answer carries the new failure's code, which shows that the inbox was asked again.
  f.tracker->Publish(routes.pharmacy, {"settings"});
  rec = routes.serve("GET", "/api/v1/dashboard/summary");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("prescriptions":{"error":{"code":"internal.error")"), std::string::npos) << rec.Body;
  EXPECT_EQ(f.logged->got.size(), 1U);

  // Neither an office reader, a prescription record nor a tracker: registering still works, and
  // the lack is reported when the route is called.
  OrdersDeps none;
  areaRoutes bare(
      [&](recordingMux& mux) { RegisterDashboard(mux, std::make_shared<const OrdersDeps>(none), nullptr, nullptr); });
  EXPECT_NE(bare.serve("GET", "/api/v1/dashboard/summary").Body.find("internal.unavailable"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::httpapi
