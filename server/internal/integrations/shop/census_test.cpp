// The created-range census and the span-cutting rule it shares with the office windows.
#include "server/internal/integrations/shop/census.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/integrations/shop/officeworld_test.h"

namespace veltrano::shop {
namespace {

using namespace officetest;

std::vector<std::string> Numbers(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.Number);
  return out;
}

// The expected starts fit windows of half the page budget: 100 pages at 15 each round up to 7
// parts, and 7 days over 7 parts give steps of 24 h. The smallest window then raises a step that
// is too short, as in the 3-hour case, where a seventh would be under 26 minutes and one hour is
// used instead.
TEST(SplitCreatedSpan, CutsIntoStepsWhoseLastTakesTheRemainder) {
  const time::Time from = time::Date(2026, 3, 1, 0, 0, 0);
  struct Case {
    std::string name;
    time::Duration span;
    std::int64_t pages;
    std::int64_t pageBudget;
    time::Duration minWindow;
    std::int64_t maxParts;
    // Only the starts are listed, because the windows must join without a gap: each one ends where
    // the next begins. With 10.5 s and a step of 2 s the last start is 8 s, so the last window is
    // 2.5 s long.
    std::vector<time::Duration> starts;  // every window's start after from; the last ends at from + span
  };
  const std::vector<Case> cases = {
      {"100 pages over 7 days", 7 * 24h, 100, 30, 1h, 0, {0h, 24h, 48h, 72h, 96h, 120h, 144h}},
      {"100 pages over 3 hours: one-hour floor", 3h, 100, 30, 1h, 0, {0h, 1h, 2h}},
      {"31 pages over one day", 24h, 31, 30, 1h, 0, {0h, 8h, 16h}},
      {"few pages still make two", 24h, 1, 30, 1h, 0, {0h, 12h}},
      {"a remainder below one step joins the last", 10h + 30min, 31, 30, 1h, 0, {0h, 3h + 30min, 7h}},
      {"step cut to whole seconds", 10s + 500ms, 4, 2, 1s, 0, {0s, 2s, 4s, 6s, 8s}},
      {"capped number of parts", 16h, 200, 10, 60s, 4, {0h, 4h, 8h, 12h}},
  };
  for (const auto& c : cases) {
    auto got = splitCreatedSpan(from, from + c.span, c.pages, c.pageBudget, c.minWindow, c.maxParts);
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->size(), c.starts.size()) << c.name;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_EQ((*got)[i].from, from + c.starts[i]) << c.name << " window " << i;
      // The expected end is the next window's start, or the end of the whole span for the last
      // window. This catches a lost remainder as well as a gap or an overlap.
      const time::Time end = i + 1 < c.starts.size() ? from + c.starts[i + 1] : from + c.span;
      EXPECT_EQ((*got)[i].to, end) << c.name << " window " << i;
    }
  }

  // Under two smallest windows cannot be cut; neither can an empty or backward span.
  EXPECT_FALSE(splitCreatedSpan(from, from + 90s, 20, 10, 60s, 16));
  // The limit is twice the smallest window: 119 minutes cannot hold two windows of one hour,
  // whatever the page count asks for.
  EXPECT_FALSE(splitCreatedSpan(from, from + 119min, 40, 30, 1h, 0));
  EXPECT_FALSE(splitCreatedSpan(from, from, 40, 30, 1h, 0));
  EXPECT_FALSE(splitCreatedSpan(from + 1h, from, 40, 30, 1h, 0));
  // A zero step would cut for ever.
  EXPECT_THROW((void)splitCreatedSpan(from, from + 24h, 40, 1, 1h, 0), Panic);
  // The two panicking calls differ in cause: the one before has a page budget of 1, this one a
  // smallest window of zero. Both are caller errors, so they panic instead of returning the empty
  // result that an uncuttable span gives.
  EXPECT_THROW((void)splitCreatedSpan(from, from + 24h, 40, 30, 0s, 0), Panic);
}

TEST(SplitOfficeWindow, OpenWindowsStartWithEverythingBeforeTheFloor) {
  const time::Time start = time::Date(2025, 6, 1, 8, 0, 0);
  const time::Time floor = time::Date(2018, 1, 1, 0, 0, 0);
  // Neither bound is set, so the cut has to supply both: the fixed floor of 2018 on the left and
  // the crawl's start on the right.
  auto got = splitOfficeWindow({"new", {}, {}}, 70, start);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 15u);
  EXPECT_EQ(got->front(), (OfficeCrawlWindow{"new", {}, floor}));
  EXPECT_EQ((*got)[1].From, floor);
  // The first window has no lower bound and is checked on its own above; the other 14 must join
  // end to end from the floor up to the start.
  for (std::size_t i = 1; i + 1 < got->size(); ++i) EXPECT_EQ((*got)[i].To, (*got)[i + 1].From);
  EXPECT_EQ(got->back().To, start);
  EXPECT_EQ(got->back().Status, "new");

  // Cutting the oldest window again has to fail, since it has no lower bound from which a span
  // could be measured. The error text then says "before" instead of naming two bounds.
  auto again = splitOfficeWindow(got->front(), 12, start);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), kErrOfficeWindowUnsplittable));
  EXPECT_EQ(again.error().Text(),
            "shop: an office window cannot be split into listings the budget allows (12 pages of new before "
            "2018-01-01T00:00:00Z)");

  const time::Time from = time::Date(2026, 3, 1, 10, 0, 0);
  // A window of 90 s is too short for two parts, and the message must name both bounds, the status
  // and the page count, so that the failing listing can be found from the log line alone.
  auto short_ = splitOfficeWindow({"confirmed", from, from + 90s}, 20, start);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Text(),
            "shop: an office window cannot be split into listings the budget allows (20 pages of confirmed from "
            "2026-03-01T10:00:00Z to 2026-03-01T10:01:30Z)");
}

class Census : public ::testing::Test {
 protected:
  Result<std::vector<Order>> Range(time::Time from, time::Time to) {
    return w_.partner->OrdersInRange(Context(), kPharmacy, from, to);
  }
  // The creation spans of the listings' first pages, in order.
  std::vector<std::pair<std::string, std::string>> Spans() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : w_.standin.Requests()) {
      auto u = net::ParseRequestURI(s.RequestURI);
      // Later pages repeat the bounds of their first page, so counting only page 1 gives one entry
      // per listing. The log is never cleared here: every call of Range in a test adds to the same
      // list.
      if (!u || u->Path != "/api/v1/orders" || u->Query().Get("page") != "1") continue;
      out.emplace_back(u->Query().Get("createdFrom"), u->Query().Get("createdTo"));
    }
    return out;
  }

  World w_;
};

TEST_F(Census, ListsTheSettledSpanAndTheLastTwoMinutesApart) {
  const time::Time from = T0 - 1h;
  // Orders younger than two minutes are listed separately. With T0 at 12:00:00 the range from
  // 11:00 is read as 11:00 to 11:58 and 11:58 to 12:00, and the asked end of 14:00 is cut back to
  // the present.
  const time::Time settle = T0 - 120s;
  w_.Add({"A1", "new", from});
  w_.Add({"A2", "confirmed", settle});  // on the boundary: the later listing reports it
  w_.Add({"A3", "complete", T0 - 1s});
  w_.Add({"B1", "new", from + 1min, 13});  // another pharmacy's order
  w_.Add({"A4", "new", T0 + 1h});          // in the future
  auto got = Range(from, T0 + 2h);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Numbers(*got), (std::vector<std::string>{"A1", "A2", "A3"}));
  EXPECT_EQ(Spans(),
            (std::vector<std::pair<std::string, std::string>>{{"2026-03-10T11:00:00Z", "2026-03-10T11:58:00Z"},
                                                              {"2026-03-10T11:58:00Z", "2026-03-10T12:00:00Z"}}));

  // The own pharmacy was looked up once; a span in the future, or empty, asks nothing.
  ASSERT_TRUE(Range(from, from + 30min));
  EXPECT_EQ(w_.RequestsTo("/api/v1/partner/pharmacies"), 1u);
  // The count covers requests to every path, so it also proves that no pharmacy lookup is made for
  // a span that needs no listing.
  const std::size_t before = w_.standin.Count();
  auto future = Range(w_.Now() + 1s, w_.Now() + 1h);
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->empty());
  EXPECT_TRUE(Range(from, from)->empty());
  EXPECT_EQ(w_.standin.Count(), before);

  // The settling moment on a bound: one listing.
  const time::Time at = w_.Now().Truncate(1s);
  ASSERT_TRUE(Range(at - 120s, at + 1h));
  EXPECT_EQ(Spans().back(), (std::pair<std::string, std::string>{(at - 120s).FormatRFC3339(), at.FormatRFC3339()}));
  // Four listings in the whole test: two from the first range, one from the settled half hour and
  // one from here. The future and the empty span added none.
  EXPECT_EQ(Spans().size(), 4u);
}

TEST_F(Census, ToleratesRowsUpToASecondPastTheEndAndDropsThem) {
  const time::Time from = T0 - 2h;
  const time::Time to = T0 - 1h;
  w_.engine.lateRows = 2s;
  w_.Add({"A1", "new", from + 10min});
  w_.Add({"A2", "new", to + 500ms});
  auto got = Range(from, to);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Numbers(*got), (std::vector<std::string>{"A1"}));

  w_.Add({"A3", "new", to + 1500ms});
  auto late = Range(from, to);
  ASSERT_FALSE(late);
  EXPECT_TRUE(apperr::HasCode(late.error(), "order.source_mismatch")) << late.error().Text();
}

TEST_F(Census, RefusesNumbersTwiceAndOrdersWithoutPharmacy) {
  const time::Time from = T0 - 3h;
  w_.Add({"A1", "new", from});
  w_.Add({"D1", "new", from + 1h, 13});  // another pharmacy's order ...
  // Numbers are compared before other pharmacies' orders are dropped. If the filter ran first, the
  // foreign D1 would be gone and the clash between the two listings would go unnoticed.
  w_.Add({"D1", "new", T0 - 1min});      // ... whose number comes again in the later listing
  auto twice = Range(from, T0);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(apperr::HasCode(twice.error(), "order.source_mismatch"));
  EXPECT_EQ(Spans().size(), 2u);

  // An order with pharmacy 0 belongs to nobody. Dropping it like a foreign order would make the
  // census too low without a sign, so the range is refused.
  w_.engine.orders = {FakeOrder{"A1", "new", from, 0}};
  auto orphan = Range(from, T0);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(apperr::HasCode(orphan.error(), "order.source_mismatch"));
}

TEST_F(Census, CutsLongListingsAndRefusesWhatCannotBeCut) {
  const time::Time from = time::Date(2026, 3, 8, 0, 0, 0);
  const time::Time to = from + 24h;
  w_.Add({"A1", "new", from + 9h});
  // Spans over 8 hours claim 31 pages, one more than fits, while shorter ones answer with their
  // real content. The 24 hours are therefore cut once into three parts of 8 hours, and none of
  // these is cut again.
  w_.engine.claim = [](const ListingQuery& q) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (q.to.Sub(q.from) > 8h) return std::make_pair<std::int64_t, std::int64_t>(31, 1540);
    return std::nullopt;
  };
  auto got = Range(from, to);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Numbers(*got), (std::vector<std::string>{"A1"}));
  // The listing of the whole day comes first, because only its answer tells how many pages there
  // are; the three parts follow in time order.
  EXPECT_EQ(Spans(),
            (std::vector<std::pair<std::string, std::string>>{{"2026-03-08T00:00:00Z", "2026-03-09T00:00:00Z"},
                                                              {"2026-03-08T00:00:00Z", "2026-03-08T08:00:00Z"},
                                                              {"2026-03-08T08:00:00Z", "2026-03-08T16:00:00Z"},
                                                              {"2026-03-08T16:00:00Z", "2026-03-09T00:00:00Z"}}));

  // Under two hours a listing that is still too long cannot be cut.
  w_.engine.claim = [](const ListingQuery&) {
    return std::make_optional(std::make_pair<std::int64_t, std::int64_t>(31, 1540));
  };
  // Both the code seen by callers and the underlying sentinel are checked, so the error must wrap
  // the cause and not replace it.
  auto refused = Range(from, from + 119min);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "analytics.day_fill_failed"));
  EXPECT_TRUE(errors::Is(refused.error(), kErrCensusUnsplittable));
}

TEST_F(Census, AFailedLookupOfTheOwnPharmacyIsTriedAgain) {
  // One lookup fails and the next succeeds. The total of two requests after three ranges shows
  // both rules: a failure is not remembered, a success is.
  w_.engine.pharmaciesFailing = 1;
  auto failed = Range(T0 - 1h, T0);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(apperr::HasCode(failed.error(), "analytics.day_fill_failed")) << failed.error().Text();
  ASSERT_TRUE(Range(T0 - 1h, T0));
  ASSERT_TRUE(Range(T0 - 1h, T0));
  EXPECT_EQ(w_.RequestsTo("/api/v1/partner/pharmacies"), 2u);

  // A pharmacy the client is not bound to is refused before anything is read.
  auto other = w_.partner->OrdersInRange(Context(), tenant::MustParse("apotheke-sued"), T0 - 1h, T0);
  ASSERT_FALSE(other);
  EXPECT_TRUE(apperr::HasCode(other.error(), "tenant.unknown"));
}

TEST_F(Census, ASpentListingBudgetFailsTheDayFillAndARateRefusalStays) {
  // This range succeeds first so that the own pharmacy is already known; the failure below then
  // comes from the listing and not from the lookup.
  ASSERT_TRUE(Range(T0 - 3h, T0 - 2h));
  // The partner asks for two minutes' rest: no listing fits its 75 s.
  w_.partner->Rate().Refused(w_.Now(), 120s, true);
  auto spent = Range(T0 - 3h, T0 - 2h);
  ASSERT_FALSE(spent);
  EXPECT_TRUE(apperr::HasCode(spent.error(), "analytics.day_fill_failed")) << spent.error().Text();

  // Ten minutes outlast the two minutes' rest, so the next request is really sent and the refusal
  // comes from the partner. Its own code must survive instead of turning into a failed day fill.
  w_.Advance(10min);
  w_.engine.rateLimited = 1;
  auto refused = Range(T0 - 3h, T0 - 2h);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "partner.rate_limited")) << refused.error().Text();
}

}  // namespace
}  // namespace veltrano::shop
