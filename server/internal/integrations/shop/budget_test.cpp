/*
 * Drives the request budget with a hand-set clock, a scripted rate ledger and a pace function that
 * moves the clock instead of sleeping. A table sends single requests through each gate from a
 * prepared state and checks the answer and both counters. The remaining tests follow a budget over
 * several calls: ceilings, the slowest request, the context's deadline and the ledger's gap.
 */
#include "server/internal/integrations/shop/budget.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// Answers the scripted gap and forecast; the forecast scales with n.
class scriptedRate final : public rateSignals {
 public:
  time::Duration Gap(time::Time) override { return gap; }
  time::Duration Forecast(time::Time, std::int64_t n) override { return n * perRequest; }
  time::Duration gap{0};
  time::Duration perRequest{0};
};

// The budget's lambdas capture this, so a run must stay where it was built and not be copied or
// moved. The order of the fields matters: the budget's constructor reads the clock and takes rate,
// so now and rate have to be initialized before it.
struct run {
  time::Time now = T0;
  std::vector<time::Duration> waits;
  Error paceErr;  // returned by pace instead of waiting
  std::shared_ptr<scriptedRate> rate = std::make_shared<scriptedRate>();
  orderRefreshBudget budget{[this](const Context&, time::Duration d) {
                              if (paceErr) return paceErr;
                              waits.push_back(d);
                              now = now + d;
                              return Error();
                            },
                            [this] { return now; }, std::shared_ptr<rateSignals>(rate)};
};

enum class gate { request, listing, continuation, reservationContinuation, optionalDetail };

// Lets a table row name its gate as a value.
Error pass(orderRefreshBudget& b, gate g, const Context& ctx = Context()) {
  switch (g) {
    case gate::request: return b.beforeRequest(ctx);
    case gate::listing: return b.beforeListing(ctx);
    case gate::continuation: return b.beforeContinuation(ctx);
    case gate::reservationContinuation: return b.beforeReservationContinuation(ctx);
    case gate::optionalDetail: return b.beforeOptionalDetail(ctx);
  }
  return Error();
}

TEST(OrderRefreshBudget, Gates) {
  // Matched by code: every refusal is a new application error.
  const Error spent = errors::New("data.run_budget_spent");
  struct row {
    std::string name;
    std::function<void(run&)> setup;
    gate g;
    Error want;  // empty: handed out
  };
  // Leaves the clock at T0 with 75 s to go and no slow request, so the margin of 4 s is met and
  // the counts alone decide.
  auto counters = [](std::int64_t total, std::int64_t listing, std::int64_t owed, std::int64_t details) {
    return [=](run& r) {
      r.budget.total = total;
      r.budget.listing = listing;
      r.budget.owed = owed;
      r.budget.owedDetails = details;
    };
  };
  // Sets the clock so that exactly left remains before the deadline. No request has been handed
  // out yet, so charge leaves the prepared slowest as it is.
  auto slow = [](time::Duration slowest, time::Duration left, std::int64_t details) {
    return [=](run& r) {
      r.budget.slowest = slowest;
      r.budget.owedDetails = details;
      r.now = r.budget.deadline - left;
    };
  };
  // The count rows sit on both sides of each ceiling. With 5 pages owed, a continuation at 15
  // needs 15 + 5 + 1 = 21 pages and is refused, while a first page ignores what is owed and
  // passes. The time rows use a slowest request of 2 s, so a single request needs 2 + 4 = 6 s.
  const std::vector<row> rows = {
      {"60th request", counters(59, 0, 0, 0), gate::request, Error()},
      {"61st request", counters(60, 0, 0, 0), gate::request, spent},
      {"61st request as a page", counters(60, 3, 0, 0), gate::listing, spent},
      {"20th page", counters(30, 19, 0, 0), gate::listing, Error()},
      {"21st page with requests left", counters(20, 20, 0, 0), gate::listing, spent},
      {"21st page as continuation", counters(20, 20, 0, 0), gate::continuation, kErrListingReserved},
      {"continuation eats the page reserve", counters(15, 15, 5, 0), gate::continuation, kErrListingReserved},
      {"first page beside the page reserve", counters(15, 15, 5, 0), gate::listing, Error()},
      {"continuation within the page reserve", counters(14, 14, 5, 0), gate::continuation, Error()},
      {"reservation continuation keeps the page reserve", counters(15, 15, 5, 0), gate::reservationContinuation,
       kErrListingReserved},
      // 4 s + 2 s x 41 = 86 s needed for the owed details and this page.
      {"continuation without time for owed details", slow(2s, 85s, 40), gate::continuation, kErrListingReserved},
      {"continuation with time for owed details", slow(2s, 86s, 40), gate::continuation, Error()},
      {"reservation continuation needs 6 s", slow(2s, 6s, 40), gate::reservationContinuation, Error()},
      {"reservation continuation short of 6 s", slow(2s, 6s - 1ns, 40), gate::reservationContinuation,
       kErrListingReserved},
      {"request short of its forecast", slow(2s, 6s - 1ns, 0), gate::request, spent},
      {"optional detail with time", slow(2s, 6s, 0), gate::optionalDetail, Error()},
      {"optional detail without time", slow(2s, 5s, 0), gate::optionalDetail, kErrNoTimeForOptionalDetail},
      {"optional detail past the ceiling", counters(60, 0, 0, 0), gate::optionalDetail, spent},
      {"ledger forecast beyond the deadline",
       [](run& r) {
         // One request is forecast at 72 s; with the 4 s margin that makes 76 s, one more than is
         // left.
         r.rate->perRequest = 72s;
         r.now = r.budget.deadline - 75s;
       },
       gate::request, spent},
  };
  for (const auto& c : rows) {
    run r;
    c.setup(r);
    const std::int64_t total = r.budget.total, listing = r.budget.listing;
    Error got = pass(r.budget, c.g);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << got.Text();
      // A passing gate counts one request, and the three list gates also count one page.
      EXPECT_EQ(r.budget.total, total + 1) << c.name;
      const bool page = c.g == gate::listing || c.g == gate::continuation || c.g == gate::reservationContinuation;
      EXPECT_EQ(r.budget.listing, listing + (page ? 1 : 0)) << c.name;
      continue;
    }
    if (c.want == spent) {
      EXPECT_TRUE(apperr::HasCode(got, "data.run_budget_spent")) << c.name << ": " << got.Text();
    } else {
      // These two refusals are shared constants, so the error itself and its text can be compared.
      EXPECT_TRUE(errors::Is(got, c.want)) << c.name << ": " << got.Text();
      EXPECT_EQ(got.Text(), c.want.Text()) << c.name;
    }
    // A refusal must leave both counters as they were, or refused attempts would use up the run.
    EXPECT_EQ(r.budget.total, total) << c.name;
    EXPECT_EQ(r.budget.listing, listing) << c.name;
  }
}

// Pages are requests too: 20 pages leave 40 of the 60 requests. The refused 21st page takes none
// of them, so the second loop still gets all 40.
TEST(OrderRefreshBudget, CeilingsAcrossARun) {
  run r;
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(r.budget.beforeListing(Context())) << i;
  EXPECT_TRUE(apperr::HasCode(r.budget.beforeListing(Context()), "data.run_budget_spent"));
  for (int i = 20; i < 60; ++i) ASSERT_FALSE(r.budget.beforeRequest(Context())) << i;
  EXPECT_TRUE(apperr::HasCode(r.budget.beforeRequest(Context()), "data.run_budget_spent"));
  EXPECT_EQ(r.budget.total, 60);
  EXPECT_EQ(r.budget.listing, 20);
}

// The first request is charged 3 s at the second gate. The second is charged only 1 s by the
// direct call, so the maximum stays at 3 s.
TEST(OrderRefreshBudget, SlowestTracksTheTimeToTheNextGate) {
  run r;
  EXPECT_FALSE(r.budget.beforeRequest(Context()));
  r.now = r.now + 3s;
  EXPECT_FALSE(r.budget.beforeRequest(Context()));
  r.now = r.now + 1s;
  r.budget.charge();
  EXPECT_EQ(r.budget.slowest, 3s);
  // 4 s margin + 3 s: the deadline reached exactly still affords one request.
  r.now = r.budget.deadline - 7s;
  EXPECT_TRUE(r.budget.affords(1));
  // Two requests need 4 + 2 x 3 = 10 s and only 7 s are left.
  EXPECT_FALSE(r.budget.affords(2));
  r.now = r.budget.deadline + 1s;
  // Asking for no requests is affordable even after the deadline.
  EXPECT_TRUE(r.budget.affords(0));
  EXPECT_TRUE(r.budget.affords(-1));
  EXPECT_FALSE(r.budget.affords(1));
}

TEST(OrderRefreshBudget, WithinOnlyMovesTheDeadlineEarlier) {
  {
    run r;
    auto [ctx, cancel] = WithTimeout(Context(), 30s);
    r.budget.within(ctx);
    // Real time passes between making the context and reading it, so the deadline lands slightly
    // before T0 + 30s. The second bound allows for up to a second of that and rules out a larger
    // shift.
    EXPECT_LE(r.budget.deadline, T0 + 30s);
    EXPECT_GT(r.budget.deadline, T0 + 29s);
    cancel();
  }
  {
    run r;
    auto [ctx, cancel] = WithTimeout(Context(), 120s);
    // The context ends after the run's own 75 s, so the deadline stays; a context without a
    // deadline changes nothing either.
    EXPECT_EQ(r.budget.within(ctx).deadline, T0 + 75s);
    EXPECT_EQ(r.budget.within(Context()).deadline, T0 + 75s);
    cancel();
  }
}

// The first request meets no gap and does not wait. The second waits 1500 ms, and handedOut shows
// the time after the wait, not the time the gate was called.
TEST(OrderRefreshBudget, PacesByTheLedgerGap) {
  {
    run r;
    EXPECT_FALSE(r.budget.beforeRequest(Context()));
    EXPECT_TRUE(r.waits.empty());
    r.rate->gap = 1500ms;
    EXPECT_FALSE(r.budget.beforeRequest(Context()));
    EXPECT_EQ(r.waits, std::vector<time::Duration>{1500ms});
    EXPECT_EQ(r.budget.handedOut, T0 + 1500ms);
    EXPECT_EQ(r.budget.total, 2);
  }
  {
    // The context ends during the wait: its error comes back as it is and nothing is counted.
    run r;
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    // The scripted pace does not look at the context, so its error is handed over by hand.
    r.paceErr = ctx.Err();
    r.rate->gap = 1s;
    Error got = r.budget.beforeListing(ctx);
    EXPECT_TRUE(errors::Is(got, kCanceled)) << got.Text();
    EXPECT_FALSE(apperr::HasCode(got, "data.run_budget_spent"));
    EXPECT_EQ(r.budget.total, 0);
    EXPECT_EQ(r.budget.listing, 0);
    EXPECT_TRUE(r.budget.handedOut.IsZero());
  }
}

}  // namespace
}  // namespace veltrano::shop
