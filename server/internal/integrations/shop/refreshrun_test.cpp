// Whole refresh runs against a scripted shop on the loopback stand-in.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/sync/sync.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/ordercaches.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/refreshworld_test.h"
#include "server/internal/integrations/shop/shoptest/partner.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::shop {
namespace {

using namespace runtest;

// Each case arranges a fresh world, runs one refresh and checks what was reported and what was
// stored. Replaced means that the run's lists and details took over the caches; Salvaged means
// that an incomplete run still stored what it had, with its reservation rows kept as pending.
TEST(RefreshRun, Outcomes) {
  struct row {
    std::string name;
    std::function<void(world&, CancelFunc&)> arrange;
    bool replaced, salvaged;
    std::vector<std::string> codes;  // each matched by the run's error; none for no error
    std::function<void(world&, const refreshResult&)> check;
  };
  const std::vector<row> rows = {
      {"every list loaded and every detail read",
       [](world&, CancelFunc&) {},
       true,
       false,
       {},
       [](world& w, const refreshResult& r) {
         // One coverage entry for each status crawled, in crawl order. Other cases rely on the
         // positions: "new" is at 0, "delivered" at 5 and "complete" at 6.
         ASSERT_EQ(r.report.Coverage.size(), 12u);
         EXPECT_TRUE(r.report.Missing().empty());
         auto snap = w.stored();
         ASSERT_TRUE(snap);
         EXPECT_TRUE(snap->ReservationsComplete);
         EXPECT_FALSE(snap->Pending);
         // The numbers follow the crawl order of the reservation lists, "new" before "confirmed".
         // The closed orders D1, K1 and X1 are not among them.
         EXPECT_EQ(*snap->ReservationNumbers, (std::vector<std::string>{"N1", "N2", "C1"}));
         // The reservation rows and the optional reads of the closed orders.
         EXPECT_EQ(w.detailReads(), 6u);
         auto news = w.partner->lists->read(Context(), kPharmacy, Status::kNew);
         ASSERT_TRUE(news && news->present);
         EXPECT_EQ(news->orders[0].LinesReadAt, T0);
       }},
      {"a failed closed list keeps its older cached list",
       [](world& w, CancelFunc&) {
         // The older list holds X0 while the shop has X1, so the check can tell a kept list from a
         // loaded one.
         w.prior({{Status::kCanceled, {Row("X0", "canceled")}}}, T0 - 5h);
         w.shop.listFault["canceled"] = Answer{500, "{}", {}};
       },
       true,
       false,
       {"partner.upstream"},
       [](world& w, const refreshResult& r) {
         // "canceled" reserves no stock, so its failure is reported but does not stop the
         // replacement. The lists that did load, such as "new", still take over.
         EXPECT_EQ(r.report.Missing(), std::vector<Status>{Status::kCanceled});
         EXPECT_EQ(w.cached(Status::kCanceled), std::vector<std::string>{"X0"});
         EXPECT_EQ(w.cached(Status::kNew), (std::vector<std::string>{"N1", "N2"}));
       }},
      {"a failed reservation list keeps details 59 minutes old",
       [](world& w, CancelFunc&) {
         // One minute under the age at which held details give way; the next case sits exactly on
         // that limit of 60 minutes. N0 and C0 differ from the shop's own N1, N2 and C1, which
         // shows whose rows survive.
         w.prior({{Status::kNew, {Row("N0", "new")}}, {Status::kConfirmed, {Row("C0", "confirmed")}}}, T0 - 59min);
         w.shop.listFault["new"] = Answer{500, "{}", {}};
       },
       false,
       false,
       {"partner.upstream"},
       [](world& w, const refreshResult&) {
         auto snap = w.stored();
         ASSERT_TRUE(snap && snap->Pending);
         // The held details keep their old time and numbers. What this run did load, C1, is only
         // attached to them as pending, and its total is unknown because the "new" list never
         // arrived.
         EXPECT_EQ(snap->FetchedAt, T0 - 59min);
         EXPECT_EQ(*snap->ReservationNumbers, (std::vector<std::string>{"N0", "C0"}));
         EXPECT_EQ(NumbersOf(*snap->Pending->Orders), std::vector<std::string>{"C1"});
         EXPECT_FALSE(snap->Pending->TotalKnown);
         // The status lists stay with the held details: "confirmed" loaded C1 in this run, yet the
         // cache still shows C0.
         EXPECT_EQ(w.cached(Status::kConfirmed), std::vector<std::string>{"C0"});
         EXPECT_EQ(w.detailReads(), 0u);
       }},
      {"a failed reservation list stores its own lists over details 60 minutes old",
       [](world& w, CancelFunc&) {
         w.prior({{Status::kNew, {Row("N0", "new")}}, {Status::kConfirmed, {Row("C0", "confirmed")}}}, T0 - 60min);
         w.shop.listFault["new"] = Answer{500, "{}", {}};
       },
       false,
       true,
       {"partner.upstream"},
       [](world& w, const refreshResult&) {
         auto snap = w.stored();
         ASSERT_TRUE(snap && snap->Pending);
         // The snapshot now bears the time of this run but holds no finished orders; the rows wait
         // in Pending until the reservation set is complete.
         EXPECT_EQ(snap->FetchedAt, T0);
         EXPECT_FALSE(snap->ReservationsComplete);
         EXPECT_TRUE(snap->Orders->empty());
         EXPECT_EQ(NumbersOf(*snap->Pending->Orders), std::vector<std::string>{"C1"});
         EXPECT_EQ(w.cached(Status::kConfirmed), std::vector<std::string>{"C1"});
         EXPECT_EQ(w.cached(Status::kNew), std::vector<std::string>{"N0"});  // not loaded, not replaced
       }},
      {"a reservation list cut short by the reserve is salvaged with the details read",
       [](world& w, CancelFunc&) {
         w.shop.orders["new"] = Numbered("T", 1000);
         // A count of 0 hides the end of the list. The crawl therefore goes on for as long as full
         // pages come and the budget allows.
         w.shop.pageCount["new"] = 0;
       },
       false,
       true,
       {"data.reservations_incomplete"},
       [](world& w, const refreshResult& r) {
         ASSERT_EQ(r.report.Truncated(), std::vector<Status>{Status::kNew});
         // Nine pages of 50 rows give 450. The nine pages and one for each of the 11 later
         // statuses make 20 list requests, which leaves 40 of the 60 for details.
         EXPECT_EQ(r.report.Coverage[0].Orders, 450);  // nine pages: one is kept for each later status
         EXPECT_LE(w.standin.Count(), 60u);
         auto snap = w.stored();
         ASSERT_TRUE(snap && snap->Pending);
         EXPECT_FALSE(snap->Pending->TotalKnown);
         // The 450 rows of "new" and the single C1. Rows whose details were not reached are kept
         // too, recognisable by a zero LinesReadAt.
         ASSERT_EQ(snap->Pending->Orders->size(), 451u);
         std::size_t read = 0;
         for (const auto& o : *snap->Pending->Orders) read += o.LinesReadAt.IsZero() ? 0 : 1;
         EXPECT_EQ(read, 40u);
       }},
      {"an ended context stores nothing and keeps the coverage so far",
       [](world& w, CancelFunc& cancel) {
         // The hook runs before the answer is made, so the context ends while the request for
         // "delivered" is under way.
         w.shop.before = [&cancel](const Seen& s) {
           if (s.RequestURI.find("reservationStatus=delivered") != std::string::npos) cancel();
         };
       },
       false,
       false,
       {},
       [](world& w, const refreshResult& r) {
         EXPECT_TRUE(errors::Is(r.err, kCanceled)) << r.err.Text();
         // Five lists were loaded before the cancellation, and the sixth entry is the interrupted
         // "delivered". This partial report is remembered although nothing was stored.
         ASSERT_EQ(r.report.Coverage.size(), 6u);
         for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(r.report.Coverage[i].Loaded);
         EXPECT_FALSE(w.stored());
         EXPECT_EQ(w.partner->LastOrderCoverage(kPharmacy).first, r.report);
       }},
      {"a refused pass reads nothing and is not remembered",
       [](world& w, CancelFunc&) { w.partner->orderMutations->interactive = 1; },
       false,
       false,
       {},
       [](world& w, const refreshResult& r) {
         EXPECT_TRUE(errors::Is(r.err, kCanceled)) << r.err.Text();
         EXPECT_TRUE(r.report.Coverage.empty());
         EXPECT_EQ(w.standin.Count(), 0u);
         // The second value tells whether any coverage is remembered. A pass refused at the start
         // must not overwrite or create one, unlike a run that was cut off midway.
         EXPECT_FALSE(w.partner->LastOrderCoverage(kPharmacy).second);
       }},
      {"an invalidation during the run stores nothing",
       [](world& w, CancelFunc&) {
         w.shop.before = [&w](const Seen& s) {
           // Detail reads come after the lists, so the caches are emptied once the run already
           // holds rows but before it stores them. Storing them then would bring back what the
           // invalidation had just removed.
           if (s.RequestURI != "/api/v1/orders/N1") return;
           const orderCaches caches{*w.partner->lists, *w.partner->details};
           ASSERT_FALSE(caches.invalidate(Context(), kPharmacy));
         };
       },
       false,
       false,
       {"internal.error"},
       [](world& w, const refreshResult& r) {
         EXPECT_TRUE(errors::Is(r.err, kErrRefreshInvalidated)) << r.err.Text();
         EXPECT_FALSE(w.stored());
         EXPECT_EQ(w.cached(Status::kNew), std::vector<std::string>{"<cold>"});
       }},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context());  // outlives the stand-in's handlers
    world w;
    c.arrange(w, cancel);
    const refreshResult got = w.partner->RefreshOrders(ctx, kPharmacy);
    EXPECT_EQ(got.report.Replaced, c.replaced);
    EXPECT_EQ(got.report.Salvaged, c.salvaged);
    for (const auto& code : c.codes) EXPECT_TRUE(CarriesCode(got.err, code)) << got.err.Text();
    // Cases without codes that replaced nothing are not checked for an error here; their own check
    // looks at the exact cause.
    if (c.codes.empty() && c.replaced) {
      EXPECT_FALSE(got.err) << got.err.Text();
    }
    c.check(w, got);
    cancel();
  }
}

// Two closed lists fail and one reservation list is cut short. Each failure keeps its own cause,
// "delivered" before "canceled", and the incomplete set is added once at the end, wherever its
// list stood in the crawl.
TEST(RefreshRun, ErrorsAreJoinedInCrawlOrderWithTheIncompleteSetLast) {
  world w;
  w.shop.orders["confirmed"] = Numbered("C", 1000);  // cut short by the reserve
  w.shop.pageCount["confirmed"] = 0;
  w.shop.listFault["delivered"] = Answer{403, "{}", {}};
  w.shop.listFault["canceled"] = Answer{500, "{}", {}};
  const refreshResult got = w.partner->RefreshOrders(Context(), kPharmacy);
  ASSERT_TRUE(errors::IsJoined(got.err)) << got.err.Text();
  const auto causes = errors::Causes(got.err);
  ASSERT_EQ(causes.size(), 3u) << got.err.Text();
  EXPECT_TRUE(apperr::HasCode(causes[0], "partner.forbidden"));
  EXPECT_TRUE(apperr::HasCode(causes[1], "partner.upstream"));
  EXPECT_TRUE(apperr::HasCode(causes[2], "data.reservations_incomplete"));
  EXPECT_TRUE(got.report.Salvaged);
}

// Details read two hours ago may be reused if the shop's change listing does not name their
// orders. The three closed orders are read in each case, so the counts are 3 with all held details
// proven, 3 + 1 with N2 changed, and 3 + 3 when the listing proves nothing.
TEST(RefreshRun, HeldDetailsAreProvenOrReadAgain) {
  struct row {
    std::string name;
    std::vector<std::string> changed;
    std::size_t reads;
    bool unproven;
  };
  const std::vector<row> rows = {
      {"a clean change listing proves the held details", {}, 3, false},  // the three closed orders
      {"a changed order is read again", {"N2"}, 4, false},
      {"a change row without a number proves nothing", {" "}, 6, true},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    world w;
    Order n1 = Row("N1", "new"), n2 = Row("N2", "new"), c1 = Row("C1", "confirmed");
    // The read time has to be set before prior copies the rows into the caches; a zero time would
    // mark them as never read.
    for (Order* o : {&n1, &n2, &c1}) o->LinesReadAt = T0 - 2h;
    w.prior({{Status::kNew, {n1, n2}}, {Status::kConfirmed, {c1}}}, T0 - 2h);
    w.shop.changed = c.changed;
    const refreshResult got = w.partner->RefreshOrders(Context(), kPharmacy);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_TRUE(got.report.Replaced);
    // A blank number could belong to any held order, so the whole listing is discarded as proof.
    // The run itself still succeeds and replaces the caches.
    EXPECT_EQ(got.report.ReuseUnproven, c.unproven);
    EXPECT_EQ(w.detailReads(), c.reads);
    auto news = w.partner->lists->read(Context(), kPharmacy, Status::kNew);
    ASSERT_TRUE(news && news->present);
    if (!c.unproven && c.changed.empty()) {
      // A proven order gets the time of this run as its proof, without a detail request for it.
      EXPECT_EQ(news->orders[0].LinesProvenAt, T0);
    }
  }
}

TEST(RefreshRun, AnotherPharmacyIsRefusedBeforeAnythingIsRead) {
  world w;
  const refreshResult got = w.partner->RefreshOrders(Context(), tenant::MustParse("apotheke-sued"));
  EXPECT_TRUE(apperr::HasCode(got.err, "tenant.unknown"));
  EXPECT_TRUE(got.report.Coverage.empty());
  EXPECT_EQ(w.standin.Count(), 0u);
  EXPECT_FALSE(w.partner->LastOrderCoverage(kPharmacy).second);
}

// Refreshes and continuations of one pharmacy share a single flight. A refresh that arrives while
// a continuation runs waits for it and returns its result, without a request of its own and
// without touching the remembered coverage.
TEST(RefreshRun, ARefreshDuringAContinuationGetsItsResult) {
  world w;
  OrderRefreshReport earlier;
  earlier.Coverage.resize(1);
  earlier.Coverage[0].Status = Status::kNew;
  earlier.Coverage[0].Loaded = true;
  // Gives the last assertion something to compare with; with nothing remembered, an overwritten
  // coverage would be harder to tell from a kept one.
  w.partner->coverage->remember(earlier);
  const auto before = w.partner->LastOrderCoverage(kPharmacy);
  const Error continuationErr = apperr::New("data.reservations_incomplete");
  sync::Event started, release;
  std::thread continuation([&] {
    (void)w.partner->refresh->Do(Context(), kPharmacy, [&](const Context&) -> Result<refreshResult> {
      // Set inside the flight, so the refresher below starts only when the continuation already
      // holds it.
      started.Set();
      (void)release.Wait(Context());
      return refreshResult{OrderRefreshReport{}, continuationErr};
    });
  });
  ASSERT_FALSE(started.Wait(Context()));
  // Written by the refresher thread and read only after its join.
  refreshResult joined;
  std::thread refresher([&] { joined = w.partner->RefreshOrders(Context(), kPharmacy); });
  // The joiner cannot be observed inside the group; give it time to arrive.
  std::this_thread::sleep_for(100ms);
  // A refresher that came later than this would start a run of its own, and the request count of 0
  // below would fail.
  release.Set();
  refresher.join();
  continuation.join();
  EXPECT_TRUE(errors::Is(joined.err, continuationErr));
  EXPECT_TRUE(joined.report.Coverage.empty());
  EXPECT_EQ(w.standin.Count(), 0u);
  EXPECT_EQ(w.partner->LastOrderCoverage(kPharmacy), before);
}

// The whole run through the client: paged lists with totals, the history window, a rate refusal
// whose Retry-After paces the next request, and a replacement within 60 requests.
TEST(RefreshRun, ThroughTheClientWithAWindowAndARateRefusal) {
  // No snapshot store is given, and the history window is 30 days. With T0 at 10 March 12:00, the
  // windowed lists start at 8 February 12:00.
  world w(nullptr, 30);
  w.shop.orders["complete"] = Numbered("K", 60);
  w.shop.orders["new"] = Numbered("N", 30);
  w.shop.listFault["delivered"] = Answer{429, "{}", {{"Retry-After", "2"}}};
  const refreshResult got = w.partner->RefreshOrders(Context(), kPharmacy);
  EXPECT_TRUE(got.report.Replaced);
  EXPECT_TRUE(apperr::HasCode(got.err, "partner.rate_limited")) << got.err.Text();
  EXPECT_EQ(got.report.Missing(), std::vector<Status>{Status::kDelivered});
  for (const auto& c : got.report.Coverage) {
    // The window applies to these two statuses only; the other lists are asked for whole and
    // report 0 days.
    const bool windowed = c.Status == Status::kComplete || c.Status == Status::kCanceled;
    EXPECT_EQ(c.WindowDays, windowed ? 30 : 0) << orders::String(c.Status);
  }
  EXPECT_EQ(got.report.Coverage[6].Orders, 60);
  const auto seen = w.standin.Requests();
  EXPECT_LE(seen.size(), 60u);
  std::size_t windowedPages = 0;
  for (const auto& s : seen) {
    if (s.RequestURI.find("updatedSince") == std::string::npos) continue;
    ++windowedPages;
    EXPECT_TRUE(s.RequestURI.find("reservationStatus=complete") != std::string::npos ||
                s.RequestURI.find("reservationStatus=canceled") != std::string::npos)
        << s.RequestURI;
  }
  // The 60 "complete" orders take two pages, 50 and 10, and the one "canceled" order takes one.
  EXPECT_EQ(windowedPages, 3u);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
    return s.RequestURI ==
           "/api/v1/orders?page=2&pageSize=50&reservationStatus=complete&updatedSince=2026-02-08T12%3A00%3A00Z";
  }));
  // Requests are spaced by the ledger; the refusal holds the next ones for its Retry-After.
  EXPECT_NE(std::find(w.paced.begin(), w.paced.end(), 2s), w.paced.end());
  auto all = w.partner->OrderSnapshots(Context(), kPharmacy);
  ASSERT_FALSE(all);  // "delivered" was never cached
  EXPECT_TRUE(apperr::HasCode(all.error(), "data.snapshot_cold"));
  auto snap = w.stored();
  ASSERT_TRUE(snap);
  // The 30 "new" orders and C1. The refused "delivered" list reserves no stock, so the reservation
  // set still counts as complete.
  EXPECT_EQ(snap->ReservationNumbers->size(), 31u);
  EXPECT_TRUE(snap->ReservationsComplete);
  EXPECT_EQ(w.partner->LastOrderCoverage(kPharmacy).first, got.report);
}

namespace fixture = store::postgres::fixture;

class RefreshSalvageStore : public fixture::AppStoreTest {};

// A salvaged run is written through one client and read back through another. The two share only
// the snapshot repository and the source digest, so what the second one finds must come from the
// store.
TEST_F(RefreshSalvageStore, ASalvagedQueueSurvivesARestart) {
  sourceid::Digest source{};
  source.fill(0x5a);
  auto snapshots = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
  const tenant::ID pharmacy = tenant_;
  // Each call binds anew over the same repository, with the digest that both clients must share to
  // find the same rows.
  auto bound = [&] { return std::make_shared<foreignsnapshots::BoundShop>(snapshots, source); };
  fakeShop shop;
  shoptest::StandIn standin;
  shop.orders = {{"new", {"N1"}}, {"confirmed", {"C1", "C2"}}};
  shop.listFault["new"] = Answer{500, "{}", {}};
  standin.Serve([&](const Seen& s) { return shop.answer(s); });
  auto client = [&] {
    PartnerSettings s = shoptest::StandInSettings(standin, pharmacy, T0);
    s.Pace = [](const Context&, time::Duration) { return Error(); };
    s.Snapshots = bound();
    return *NewPartner(std::move(s));
  };
  // This client is a temporary and is gone after the statement, along with its in-memory caches.
  const refreshResult got = client()->RefreshOrders(Context(), pharmacy);
  EXPECT_TRUE(got.report.Salvaged);
  EXPECT_TRUE(apperr::HasCode(got.err, "partner.upstream"));

  auto restarted = client();
  auto snap = restarted->details->load(Context(), pharmacy);
  ASSERT_TRUE(snap) << snap.error().Text();
  // Three things are asked in turn: that the load worked, which the line above settles, that a
  // snapshot exists, and that it has a pending part.
  ASSERT_TRUE(snap->has_value() && (*snap)->Pending);
  EXPECT_EQ(NumbersOf(*(*snap)->Pending->Orders), (std::vector<std::string>{"C1", "C2"}));
  EXPECT_FALSE((*snap)->Pending->TotalKnown);
  auto confirmed = restarted->lists->read(Context(), pharmacy, Status::kConfirmed);
  ASSERT_TRUE(confirmed && confirmed->present);
  EXPECT_EQ(confirmed->orders.size(), 2u);
}

}  // namespace
}  // namespace veltrano::shop
