// Passes of the office crawl over the listing engine: what a pass does by the checkpoint it finds,
// how it ends, and the stop rules.
#include <gtest/gtest.h>

#include "server/internal/integrations/shop/officeworld_test.h"

namespace veltrano::shop {
namespace {

using namespace officetest;

// What a pass that starts a new run must list, in this order; a resumed or refreshed pass lists
// fewer.
const std::vector<std::string> kAllStatuses(kOfficeStatuses.begin(), kOfficeStatuses.end());

std::vector<std::string> Numbers(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.Number);
  return out;
}

// The status listings of the crawl, in order (change listings carry no status).
std::vector<std::string> StatusListings(const World& w) {
  std::vector<std::string> out;
  for (auto& s : w.ListedStatuses())
    if (!s.empty()) out.push_back(s);
  return out;
}

// Each test starts with a new World and no checkpoint. Stored and Put go to the store directly, so
// a test can inspect or replace the checkpoint between passes without making a request.
class OfficeCrawlPass : public ::testing::Test {
 protected:
  Result<std::vector<Order>> Pass(const Context& ctx = Context()) { return w_.partner->crawlOffice(ctx, kPharmacy); }
  OfficeCrawl Stored() {
    auto got = w_.partner->officeCrawl->LoadOfficeCrawl(Context(), kPharmacy);
    EXPECT_TRUE(got && got->has_value());
    // A missing checkpoint has already failed the test at this point; the empty crawl only lets it
    // return. Its Next and Base are unset, so callers check them before use.
    return got && got->has_value() ? **got : OfficeCrawl{};
  }
  void Put(const OfficeCrawl& crawl, const std::map<std::int64_t, std::vector<Order>>& parts = {}) {
    ASSERT_FALSE(w_.partner->officeCrawl->SaveOfficeCrawl(Context(), kPharmacy, crawl, parts, {}));
  }
  bool PartStored(std::int64_t n) {
    return static_cast<bool>(w_.partner->officeCrawl->LoadOfficeCrawlPart(Context(), kPharmacy, n));
  }

  World w_;
};

// Each case saves a checkpoint, runs one pass and tells from the status listings which way it
// went: all ten for a new run, only the remaining one for a resumed run, none for a refreshed
// base.
TEST_F(OfficeCrawlPass, WhatAPassDoesByTheCheckpointItFinds) {
  // N1 is the order in the stored part and O1 can only come from a listing, so the result shows
  // where the pass took its orders from.
  const FakeOrder n1{"N1", "new", T0 - 48h};
  const FakeOrder o1{"O1", "onhold_other", T0 - 30h};
  struct Case {
    std::string name;
    std::optional<OfficeCrawlBase> base;
    std::optional<OfficeCrawlRun> run;
    std::vector<std::string> listed;  // the status listings of the pass
    std::vector<std::string> result;
    bool expired = false;
    bool large = false;  // of the base the pass leaves
  };
  // Exactly 24 hours old, with one window left and N1 already in part 1. The lifetime check uses
  // greater than, so this run still goes on, and one second more expires it.
  const OfficeCrawlRun resumed{T0 - 24h, {{"onhold_other", {}, {}}}, {1}, 1, 1, false, 0, 0, false};
  OfficeCrawlRun old = resumed;
  old.StartedAt = T0 - 24h - 1s;
  // Checked an hour ago and completed within six hours, so it is refreshed. The expected result is
  // N1 alone; an O1 in it would mean that the statuses had been listed again.
  const OfficeCrawlBase largeBase{{1}, 0, {}, T0 - 1h, T0 - 1h, true, false, 0, 0};
  OfficeCrawlBase smallBase = largeBase;
  smallBase.Large = false;
  OfficeCrawlBase oldLarge = largeBase;
  // Exactly six hours after completion. The check uses less than, so this base is already too old
  // to be refreshed.
  oldLarge.CompletedAt = T0 - 6h;
  const std::vector<Case> cases = {
      {"no run, no base", std::nullopt, std::nullopt, kAllStatuses, {"N1", "O1"}, false, false},
      {"run of at most 24 hours: resumed, with a catch-up",
       std::nullopt,
       resumed,
       {"onhold_other"},
       {"N1", "O1"},
       false,
       true},
      {"run of 24 hours and a second: expired", std::nullopt, old, kAllStatuses, {"N1", "O1"}, true, false},
      {"large base under 6 hours: refreshed", largeBase, std::nullopt, {}, {"N1"}, false, true},
      {"small base: read again", smallBase, std::nullopt, kAllStatuses, {"N1", "O1"}, false, false},
      {"large base of 6 hours: read again", oldLarge, std::nullopt, kAllStatuses, {"N1", "O1"}, false, false},
  };
  for (const auto& c : cases) {
    World w;
    w.Add(n1);
    w.Add(o1);
    // The part number starts at 1 even where no part is stored, so what the pass reads becomes
    // part 2, and a part 1 found afterwards can only be the old one.
    OfficeCrawl crawl{c.base, c.run, 1, false};
    std::map<std::int64_t, std::vector<Order>> parts;
    // A part is saved only when a base or run refers to it; its order carries details, as one read
    // by an earlier pass would.
    if (c.base || c.run) parts[1] = {Detailed(n1)};
    ASSERT_FALSE(w.partner->officeCrawl->SaveOfficeCrawl(Context(), kPharmacy, crawl, parts, {}));

    auto got = w.partner->crawlOffice(Context(), kPharmacy);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Numbers(*got), c.result) << c.name;
    EXPECT_EQ(StatusListings(w), c.listed) << c.name;
    auto stored = w.partner->officeCrawl->LoadOfficeCrawl(Context(), kPharmacy);
    ASSERT_TRUE(stored && stored->has_value()) << c.name;
    // Whatever the way, a finished pass leaves a base and no run.
    EXPECT_FALSE((*stored)->Next) << c.name;
    ASSERT_TRUE((*stored)->Base) << c.name;
    EXPECT_EQ((*stored)->Base->Large, c.large) << c.name;
    const auto messages = w.Messages();
    const bool expiredLogged = std::count(messages.begin(), messages.end(),
                                          "Zerediva office crawl: an unfinished crawl expired and starts over") == 1;
    EXPECT_EQ(expiredLogged, c.expired) << c.name;
    if (c.expired) {
      EXPECT_EQ(Keys(w.Only("Zerediva office crawl: an unfinished crawl expired and starts over")),
                (std::vector<std::string>{"startedAt", "read", "expected"}));
    }
    // A new run's parts replace the old ones, which go with the save.
    const bool kept = !c.listed.empty() && c.listed.size() == 1;
    // Part 1 must outlive a resumed run, which listed one status and still uses it, and a
    // refreshed base, which listed none. After all ten listings nothing refers to it any more.
    const bool refreshed = c.listed.empty();
    EXPECT_EQ(static_cast<bool>(w.partner->officeCrawl->LoadOfficeCrawlPart(Context(), kPharmacy, 1)),
              kept || refreshed)
        << c.name;
  }
}

// A run that starts and ends in one pass without a split needs no catch-up, so its base is not
// large. The next pass must then read all statuses again, even though the base is brand new.
TEST_F(OfficeCrawlPass, AFirstCrawlThatFitsFinishesInOnePassAndIsNotLarge) {
  w_.Add({"N1", "new", T0 - 48h});
  w_.Add({"C1", "confirmed", T0 - 47h, kOwnID, "unpaid", "received", "STANDARD"});
  auto got = Pass();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Numbers(*got), (std::vector<std::string>{"N1", "C1"}));
  EXPECT_EQ((*got)[1].Payment, "unpaid");
  EXPECT_FALSE((*got)[0].LinesReadAt.IsZero());
  // One detail batch for each status that has orders; the eight empty statuses ask for none.
  EXPECT_EQ(w_.RequestsTo("/api/v1/orders/batch"), 2u);
  const OfficeCrawl stored = Stored();
  ASSERT_TRUE(stored.Base);
  EXPECT_FALSE(stored.Base->Large);
  EXPECT_EQ(stored.Base->CheckedAt, T0);
  // Both orders share one part: a pass stores what it read as a single part, however many windows
  // it came from.
  EXPECT_EQ(stored.Base->Parts, std::vector<std::int64_t>{1});
  EXPECT_EQ(stored.NextPart, 1);

  // The next pass reads the office again rather than refreshing a small base.
  w_.standin.Serve([this](const Seen& s) { return w_.engine.answer(s); });
  const std::size_t before = StatusListings(w_).size();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(StatusListings(w_).size(), before + 10);
  // The second pass wrote part 2 and the save removed part 1, so no orders of the replaced base
  // stay in the store.
  EXPECT_FALSE(PartStored(1));
  EXPECT_EQ(Stored().Base->Parts, std::vector<std::int64_t>{2});
}

// Follows one run through four passes: two pauses, a failure on the third drift, then a clean read
// that finishes the same run.
TEST_F(OfficeCrawlPass, ADriftingListingPausesTwiceThenFailsAndAGoodReadResetsIt) {
  // A page holds 50 orders, so 51 make a second page necessary and give the listing time to change
  // between two requests.
  for (int i = 0; i < 51; ++i) w_.Add({Sprintf("N%02d", i), "new", T0 - 48h + std::chrono::minutes(i)});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Set again before each pass, because one drifting read uses it up; the last pass leaves it
    // alone and succeeds.
    w_.engine.drifting = 1;
    auto got = Pass();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), kErrOfficeCrawlPaused)) << got.error().Text();
    // The pause keeps the drift wrapped inside, so a caller can still see why the crawl paused.
    EXPECT_TRUE(errors::Is(got.error(), kErrListingChanged));
    // The count is read from the store, not from memory: it has to survive from pass to pass to
    // reach its limit.
    EXPECT_EQ(Stored().Next->DriftStops, attempt);
  }
  const auto infos = w_.Messages();
  EXPECT_EQ(std::count(infos.begin(), infos.end(),
                       "Zerediva office crawl: a listing changed while it was read; it is read again in the next pass"),
            2);

  w_.engine.drifting = 1;
  auto third = Pass();
  ASSERT_FALSE(third);
  // The third drift exceeds kStopsTolerated, so driftStop returns it without the budget code and
  // crawlOffice does not turn it into a pause.
  EXPECT_FALSE(errors::Is(third.error(), kErrOfficeCrawlPaused));
  EXPECT_TRUE(apperr::HasCode(third.error(), "order.source_mismatch")) << third.error().Text();
  EXPECT_TRUE(errors::Is(third.error(), kErrListingChanged));
  const log::Record r = w_.Only("Zerediva office crawl: a listing keeps changing while it is read");
  EXPECT_EQ(r.level, log::Level::Warn);
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"status", "from", "to", "attempts"}));
  EXPECT_EQ(Attr(r, "attempts").AsInt64(), 3);
  EXPECT_EQ(Attr(r, "status").AsString(), "new");

  // The failed pass saved its run too, so this one goes on with it. The count is already 3 by
  // then, but nothing drifts, so it does not matter.
  auto fine = Pass();
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_EQ(fine->size(), 51u);
}

TEST_F(OfficeCrawlPass, AGoodReadBetweenDriftsStartsTheCountAgain) {
  // Both statuses need two pages, so either listing can drift; the new orders drift in the first
  // two passes and the confirmed ones in the third.
  for (int i = 0; i < 51; ++i) {
    w_.Add({Sprintf("N%02d", i), "new", T0 - 48h + std::chrono::minutes(i)});
    w_.Add({Sprintf("C%02d", i), "confirmed", T0 - 48h + std::chrono::minutes(i)});
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    w_.engine.drifting = 1;
    auto got = Pass();
    ASSERT_FALSE(got);
    ASSERT_TRUE(errors::Is(got.error(), kErrListingChanged)) << got.error().Text();
    ASSERT_EQ(Stored().Next->DriftStops, attempt);
  }
  // The new orders read whole; then the confirmed ones change while they are read.
  w_.standin.Serve([this](const Seen& s) {
    // The drift is switched on only when page 2 of the confirmed orders is asked for. By then the
    // new orders are listed and their details read, which sets the count back to 0.
    auto u = net::ParseRequestURI(s.RequestURI);
    if (u && u->Query().Get("reservationStatus") == "confirmed" && u->Query().Get("page") == "2") {
      w_.engine.drifting = 1;
    }
    return w_.engine.answer(s);
  });
  auto third = Pass();
  ASSERT_FALSE(third);
  EXPECT_TRUE(errors::Is(third.error(), kErrListingChanged)) << third.error().Text();
  // This is the third drift in all, but the first since a good read. Without the reset it would
  // have counted as 3 and failed the pass.
  EXPECT_TRUE(errors::Is(third.error(), kErrOfficeCrawlPaused)) << third.error().Text();
  const OfficeCrawl stored = Stored();
  ASSERT_TRUE(stored.Next);
  // The run moved on to the confirmed orders, and their drift is counted from zero.
  EXPECT_EQ(stored.Next->DriftStops, 1);
  EXPECT_EQ(stored.Next->Windows.front().Status, "confirmed");
}

// A spent budget stops the pass before its first listing, so nothing is read or split and each
// pass counts as a stall.
TEST_F(OfficeCrawlPass, PassesWithoutProgressPauseTwiceThenReturnTheStop) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto got = Pass(Spent());
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), kErrOfficeCrawlPaused)) << got.error().Text();
    EXPECT_TRUE(apperr::HasCode(got.error(), "data.run_budget_spent"));
    // The stall count is saved with the run: 1, then 2, both still within kStopsTolerated.
    EXPECT_EQ(Stored().Next->Stalls, attempt);
  }
  auto third = Pass(Spent());
  ASSERT_FALSE(third);
  // The third stop comes back as it is, so the caller sees an error instead of one more promise to
  // continue.
  EXPECT_FALSE(errors::Is(third.error(), kErrOfficeCrawlPaused));
  EXPECT_TRUE(apperr::HasCode(third.error(), "data.run_budget_spent"));
  const log::Record r = w_.Only("Zerediva office crawl: passes keep stopping without progress");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"passes", "read", "expected", "error"}));
  EXPECT_EQ(Attr(r, "passes").AsInt64(), 3);
  // None of the three passes made a request: the budget is checked before a window is listed.
  EXPECT_EQ(w_.standin.Count(), 0u);

  // A pass that reads something resets the count.
  ASSERT_TRUE(Pass());
}

// The rate limit ends the first pass within the open window, which marks it cut off. The second
// pass then lists it with few pages and splits it at once instead of leaving it for later.
TEST_F(OfficeCrawlPass, AnOpenWindowStoppedShortIsCutOffAndSplitNextTime) {
  w_.Add({"N1", "new", T0 - 48h});
  w_.engine.rateLimited = 1;
  auto limited = Pass();
  ASSERT_FALSE(limited);
  EXPECT_TRUE(errors::Is(limited.error(), kErrOfficeCrawlPaused));
  EXPECT_TRUE(apperr::HasCode(limited.error(), "partner.rate_limited")) << limited.error().Text();
  EXPECT_TRUE(Stored().Next->CutOff);

  // Next time the window is listed with 10 pages; 45 pages do not fit, so it is split.
  w_.engine.claim = [](const ListingQuery& q) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    // Only the open window claims 45 pages with 2250 orders. The bounded windows made from it are
    // answered from the real orders, so the pass can finish.
    if (q.status == "new" && q.to.IsZero()) return std::make_pair<std::int64_t, std::int64_t>(45, 2250);
    return std::nullopt;
  };
  w_.Advance(10min);
  auto split = Pass();
  ASSERT_TRUE(split) << split.error().Text();
  EXPECT_EQ(Numbers(*split), std::vector<std::string>{"N1"});
  // Request 0 is the one that was rate limited, so request 1 opens the second pass. It asks for
  // the new orders again, since a window stopped short stays at the front.
  const auto seen = w_.standin.Requests();
  auto first = net::ParseRequestURI(seen[1].RequestURI);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Query().Get("reservationStatus"), "new");
  const OfficeCrawl stored = Stored();
  ASSERT_TRUE(stored.Base);
  EXPECT_TRUE(stored.Base->Large);  // split windows need a catch-up
}

TEST_F(OfficeCrawlPass, ALongOpenWindowAfterAnotherWaitsButOverSixtyPagesIsSplitAtOnce) {
  w_.Add({"N1", "new", T0 - 48h});
  w_.engine.claim = [](const ListingQuery& q) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (q.status == "confirmed" && q.to.IsZero()) return std::make_pair<std::int64_t, std::int64_t>(45, 2250);
    if (q.status == "inprocess" && q.to.IsZero()) return std::make_pair<std::int64_t, std::int64_t>(61, 3020);
    return std::nullopt;
  };
  // A pass that has spent 150 requests affords 40 pages for the second window.
  auto used = std::make_shared<officePass>();
  used->budget = w_.partner->newOfficeRunBudget(Context());
  // 90 of the 240 requests are left. The first window takes one listing and one batch, which
  // leaves 88: 40 pages cost 81 and fit, 50 would cost 101.
  used->budget->total = 150;
  auto waits = Pass(WithValue(Context(), officePassKey, used));
  ASSERT_FALSE(waits);
  EXPECT_TRUE(errors::Is(waits.error(), kErrOfficeCrawlPaused)) << waits.error().Text();
  EXPECT_TRUE(apperr::HasCode(waits.error(), "data.run_budget_spent"));
  OfficeCrawl stored = Stored();
  ASSERT_TRUE(stored.Next);
  // The window is still open and whole: 45 pages exceed the 40 afforded but not kMaxOpenPages, and
  // the pass had already made requests, so it was neither split nor marked cut off.
  EXPECT_EQ(stored.Next->Windows.front(), (OfficeCrawlWindow{"confirmed", {}, {}}));
  EXPECT_FALSE(stored.Next->CutOff);
  EXPECT_EQ(stored.Next->Parts, std::vector<std::int64_t>{1});
  EXPECT_EQ(stored.Next->Read, 1);
  // The new order was read before the stop, so the pass made progress and the stall count stays at
  // 0.
  EXPECT_EQ(stored.Next->Stalls, 0);

  // Over 60 pages a window is split even as the first of a pass.
  w_.engine.claim = [](const ListingQuery& q) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (q.status == "inprocess" && q.to.IsZero()) return std::make_pair<std::int64_t, std::int64_t>(61, 3020);
    return std::nullopt;
  };
  OfficeCrawl next = stored;
  // Takes the confirmed window out, so that the one of 61 pages is the first of the next pass.
  next.Next->Windows.erase(next.Next->Windows.begin());
  Put(next);
  // advanceCrawl is called directly with an unused budget, so neither the base nor the finishing
  // steps can add requests to those counted below.
  auto budget = newOfficeRefreshBudget(
      nullptr, [this] { return w_.Now(); }, nullptr);
  auto pass = std::make_shared<officePass>();
  pass->budget = std::move(budget);
  pendingParts pending;
  OfficeCrawl crawl = Stored();
  Error err = w_.partner->advanceCrawl(Context(), kPharmacy, crawl, pending, *pass, 0, crawlMode::allWindows);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(crawl.Next->Windows.empty());
  EXPECT_TRUE(crawl.Next->NeedsCatchUp);
  // The 1 is the new order read in the earlier pass, and 3020 is the total the open window claimed
  // when it was split. The bounded windows add nothing more.
  EXPECT_EQ(crawl.Next->Expected, 1 + 3020);
  EXPECT_TRUE(pass->advanced);
  std::vector<std::string> inprocess;
  for (const auto& s : w_.standin.Requests()) {
    auto u = net::ParseRequestURI(s.RequestURI);
    if (u && u->Query().Get("reservationStatus") == "inprocess") inprocess.push_back(u->Query().Get("createdTo"));
  }
  // The open window, then the floor window and ceil(61 / 5) = 13 split windows.
  ASSERT_EQ(inprocess.size(), 1u + 1u + 13u);
  EXPECT_EQ(inprocess[0], "");
  EXPECT_EQ(inprocess[1], "2018-01-01T00:00:00Z");
}

// The first open window of a pass that has spent nothing is split at once, even under sixty pages.
TEST_F(OfficeCrawlPass, TheFirstOpenWindowOfAnUnspentPassIsSplitNotLeft) {
  w_.Add({"N1", "new", T0 - 48h});
  w_.engine.claim = [](const ListingQuery& q) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (q.status == "new" && q.to.IsZero()) return std::make_pair<std::int64_t, std::int64_t>(45, 2250);
    return std::nullopt;
  };
  auto pass = std::make_shared<officePass>();
  pass->budget = newOfficeRefreshBudget(
      nullptr, [this] { return w_.Now(); }, nullptr);
  ASSERT_EQ(pass->budget->total, 0);
  // 150 requests kept back leave 40 pages for the window.
  constexpr std::int64_t kReserve = 150;
  // 240 requests less 150 kept back leave 90, enough for 40 pages at 81 but not for 50 at 101. The
  // claimed 45 pages are therefore too long.
  ASSERT_EQ(affordablePages(*pass->budget, kReserve), 40);
  OfficeCrawl crawl;
  crawl.Next = OfficeCrawlRun{};
  crawl.Next->StartedAt = w_.Now();
  // The same windows a new run gets, built by hand because advanceCrawl expects the run to exist.
  for (std::string_view status : kOfficeStatuses) crawl.Next->Windows.push_back({std::string(status), {}, {}});
  pendingParts pending;
  Error err = w_.partner->advanceCrawl(Context(), kPharmacy, crawl, pending, *pass, kReserve, crawlMode::allWindows);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(crawl.Next->NeedsCatchUp) << "the window was not split";
  // Only the claimed total of the split window counts. N1 is read from a bounded window, so it
  // raises Read to 1 and leaves Expected as it is.
  EXPECT_EQ(crawl.Next->Expected, 2250);
  EXPECT_EQ(crawl.Next->Read, 1);
  EXPECT_TRUE(crawl.Next->Windows.empty());
}

TEST_F(OfficeCrawlPass, AWindowThatCannotBeSplitFailsEveryPassAndStays) {
  // Ninety seconds long, yet the engine claims 20 pages for it, more than a bounded window may
  // have, and it is too short to be divided again.
  const OfficeCrawlWindow tiny{"new", T0 - 2h, T0 - 2h + 90s};
  Put(OfficeCrawl{std::nullopt, OfficeCrawlRun{T0 - 1h, {tiny, {"confirmed", {}, {}}}, {}, 0, 0, true, 0, 0, false}, 0,
                  false});
  w_.engine.claim = [](const ListingQuery& q) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (!q.to.IsZero()) return std::make_pair<std::int64_t, std::int64_t>(20, 1000);
    return std::nullopt;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The error is no crawl stop, so each pass fails outright. No pause and no stall is counted,
    // and the base is not asked for in its place.
    auto got = Pass();
    ASSERT_FALSE(got);
    EXPECT_TRUE(apperr::HasCode(got.error(), "order.source_mismatch")) << got.error().Text();
    EXPECT_TRUE(errors::Is(got.error(), kErrOfficeWindowUnsplittable));
    EXPECT_FALSE(errors::Is(got.error(), kErrOfficeCrawlPaused));
    // advanceCrawl returns before it erases the window, so the run keeps it in front and does not
    // pass over its orders.
    EXPECT_EQ(Stored().Next->Windows.front(), tiny);
  }
  const auto messages = w_.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Zerediva office crawl: a window cannot be split further"), 2);
  log::Record r;
  // Both passes logged the message; the loop keeps the last record.
  for (const auto& rec : w_.logs->records)
    if (rec.message == "Zerediva office crawl: a window cannot be split further") r = rec;
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"status", "from", "to", "pages", "total"}));
  EXPECT_EQ(Attr(r, "pages").AsInt64(), 20);
}

// Covers the three outcomes a failed save can meet: a complete result and a pause are replaced by
// the save's error, while a real failure is still reported as itself.
TEST_F(OfficeCrawlPass, AFailedSaveReplacesSuccessButNotAnotherError) {
  auto store = std::make_shared<failingStore>();
  World w(store);
  w.Add({"N1", "new", T0 - 48h});
  store->saveErr = errors::New("disk full");
  auto got = w.partner->crawlOffice(Context(), kPharmacy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(apperr::HasCode(got.error(), "internal.error")) << got.error().Text();
  // The outer error carries the code; the step that failed and the store's own message are one
  // level below.
  EXPECT_EQ(errors::Unwrap(got.error()).Text(), "office crawl: save the checkpoint: disk full");

  // Cleared before the next checkpoint is placed in the inner store, then set again so that only
  // the pass's own save fails.
  store->saveErr = Error();
  ASSERT_FALSE(store->inner.SaveOfficeCrawl(
      Context(), kPharmacy,
      OfficeCrawl{std::nullopt, OfficeCrawlRun{T0 - 1h, {{"new", T0 - 2h, T0 - 2h + 90s}}, {}, 0, 0, true, 0, 0, false},
                  0, false},
      {}, {}));
  w.engine.claim = [](const ListingQuery& q) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (!q.to.IsZero()) return std::make_pair<std::int64_t, std::int64_t>(20, 1000);
    return std::nullopt;
  };
  store->saveErr = errors::New("disk full");
  // The window cannot be split, so the pass already has an error of its own, and the failing save
  // must not hide it.
  auto failed = w.partner->crawlOffice(Context(), kPharmacy);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(apperr::HasCode(failed.error(), "order.source_mismatch")) << failed.error().Text();

  // A pause is replaced as well.
  auto paused = w.partner->crawlOffice(Spent(), kPharmacy);
  ASSERT_FALSE(paused);
  EXPECT_FALSE(errors::Is(paused.error(), kErrOfficeCrawlPaused));
  // A pause promises that the next pass continues from the checkpoint, which was not written here.
  EXPECT_TRUE(apperr::HasCode(paused.error(), "internal.error"));
}

TEST_F(OfficeCrawlPass, InsideTheCompleteReadSplitWindowsWaitForTheReadOutsideTheGate) {
  w_.Add({"N1", "new", T0 - 48h});
  // The window spans the creation time of N1, 48 hours ago, so reading it yields exactly that
  // order.
  const OfficeCrawlWindow bounded{"new", T0 - 72h, T0 - 24h};
  Put(OfficeCrawl{std::nullopt, OfficeCrawlRun{T0 - 1h, {bounded, {"confirmed", {}, {}}}, {}, 0, 0, true, 0, 0, false},
                  0, false});
  auto pass = std::make_shared<officePass>();
  pass->budget = w_.partner->newOfficeRunBudget(Context());
  Context ctx = WithValue(Context(), officePassKey, pass);
  // This key alone switches crawlOffice to leaving bounded windows; the pass in the other key is
  // shared, so what happens outside the gate can be seen inside.
  ctx = WithValue(ctx, completeOfficeReadKey, std::make_shared<completeOfficeRead>());

  auto waits = w_.partner->crawlOffice(ctx, kPharmacy);
  ASSERT_FALSE(waits);
  EXPECT_TRUE(errors::Is(waits.error(), kErrOfficeCrawlPaused));
  EXPECT_TRUE(errors::Is(waits.error(), kErrSplitWindowWaits));
  // The bounded window is in front, so the pass waits before its first request, although an open
  // window follows.
  EXPECT_EQ(w_.standin.Count(), 0u);

  const Error outside = apperr::New("partner.unreachable");
  // Stands for a failed read outside the gate. It explains why the window still waits, so it must
  // take the place of the waiting error, and it is not a stop, so the crawl does not pause.
  pass->outsideErr = outside;
  auto reported = w_.partner->crawlOffice(ctx, kPharmacy);
  ASSERT_FALSE(reported);
  EXPECT_TRUE(errors::Is(reported.error(), outside));
  EXPECT_FALSE(errors::Is(reported.error(), kErrSplitWindowWaits));

  // Outside the gate the bounded window is read, and the read stops at the open one.
  pass->outsideErr = Error();
  // The pass is handed over directly, with no completeOfficeRead in the context. The order read
  // here is saved as a part of the run.
  w_.partner->advanceOfficeOutsideGate(Context(), kPharmacy, *pass);
  EXPECT_FALSE(pass->outsideErr) << pass->outsideErr.Text();
  const OfficeCrawl stored = Stored();
  ASSERT_TRUE(stored.Next);
  EXPECT_EQ(stored.Next->Windows.front(), (OfficeCrawlWindow{"confirmed", {}, {}}));
  EXPECT_EQ(stored.Next->Read, 1);
  EXPECT_EQ(stored.Next->Expected, 0);  // bounded windows were counted when they were split
  EXPECT_EQ(StatusListings(w_), std::vector<std::string>{"new"});

  // Inside the gate the open windows follow.
  auto done = w_.partner->crawlOffice(ctx, kPharmacy);
  // N1 comes from the part saved outside the gate; this pass lists only the remaining open window
  // before it finishes the run.
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(Numbers(*done), std::vector<std::string>{"N1"});
}

TEST_F(OfficeCrawlPass, AWaitingPassLeavesWhenItsContextEnds) {
  // The test holds the turn itself, so the pass cannot get it and has to give up when its 20 ms
  // are over.
  ASSERT_TRUE(w_.partner->officeCrawlTurn->TryLock());
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  auto got = Pass(ctx);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kDeadlineExceeded)) << got.error().Text();
  EXPECT_EQ(w_.standin.Count(), 0u);
  auto stored = w_.partner->officeCrawl->LoadOfficeCrawl(Context(), kPharmacy);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());  // nothing loaded, nothing saved

  // Released, the turn serves the next pass.
  w_.partner->officeCrawlTurn->Unlock();
  // Would hang or fail if the pass that gave up had kept a claim on the turn.
  EXPECT_TRUE(Pass());
}

TEST(OfficeCrawlStops, BudgetPagesAndTheStopRules) {
  // 30 requests left with 12 reserved: 2·5 + 1 fits 18, 2·10 + 1 does not.
  auto budget = newOfficeRefreshBudget(
      nullptr, [] { return T0; }, nullptr);
  EXPECT_EQ(budget->maxRequests, 240);
  EXPECT_EQ(budget->deadline, T0 + 300s);
  struct Pages {
    std::int64_t made, reserve, want;
  };
  // One page costs 3 requests, the least a window can take: with 237 made exactly 3 are left and
  // it fits, with 238 it does not. With 200 made, 40 are left and 20 pages at 41 just miss. With
  // 230 made, the reserve of 12 exceeds the 10 left.
  for (const auto& c : std::vector<Pages>{
           {0, 0, 60}, {0, 12, 60}, {210, 12, 5}, {200, 0, 10}, {236, 0, 1}, {237, 0, 1}, {238, 0, 0}, {230, 12, 0}}) {
    budget->total = c.made;
    EXPECT_EQ(affordablePages(*budget, c.reserve), c.want) << c.made << " made, " << c.reserve << " reserved";
  }

  const OfficeCrawlWindow open{"new", {}, {}};
  const OfficeCrawlWindow bounded{"new", T0 - 1h, T0};
  const Error spent = apperr::New("data.run_budget_spent");
  const Error limited = apperr::New("partner.rate_limited");
  // Built like a drift from a listing: the mismatch code outside, kErrListingChanged within, which
  // is what driftStop looks for.
  const Error drift = apperr::New("order.source_mismatch").Wrap(kErrListingChanged);
  struct Stop {
    std::string name;
    Error err;
    OfficeCrawlWindow window;
    bool cutOff;
    bool stop;
  };
  // cutOff is what the run shows afterwards, stop is how the returned error is classed. The drift
  // is a stop only because driftStop wrapped it as a spent budget on its first count; the run is
  // new for each case.
  for (const auto& c : std::vector<Stop>{{"budget, open", spent, open, true, true},
                                         {"budget, bounded", spent, bounded, false, true},
                                         {"rate, open", limited, open, true, true},
                                         {"deadline, open", kDeadlineExceeded, open, true, true},
                                         {"cancelled, open", kCanceled, open, false, true},
                                         {"drift, open", drift, open, false, true},
                                         {"other, open", apperr::New("partner.unreachable"), open, false, false}}) {
    OfficeCrawlRun run;
    Error err = windowStopped(Context(), run, c.err, c.window);
    EXPECT_EQ(run.CutOff, c.cutOff) << c.name;
    EXPECT_EQ(isCrawlStop(err), c.stop) << c.name;
  }

  // A cancelled pass neither counts nor resets; one that advanced resets.
  OfficeCrawlRun run;
  // Two stalls are tolerated, so the next one that counts is returned. The cancellation comes
  // first to show that it leaves the 2 alone.
  run.Stalls = 2;
  officePass idle, moved;
  moved.advanced = true;
  EXPECT_FALSE(countStall(Context(), run, idle, kCanceled));
  EXPECT_EQ(run.Stalls, 2);
  EXPECT_TRUE(errors::Is(countStall(Context(), run, idle, spent), spent));
  // The same stop after a pass that advanced returns nothing and clears the count, even though the
  // limit was already exceeded.
  EXPECT_FALSE(countStall(Context(), run, moved, spent));
  EXPECT_EQ(run.Stalls, 0);

  // The base refresh's stops: a drift neither counts nor resets.
  OfficeCrawlBase base;
  // Starts at one stall, so the drift pause must leave 1, the next stop makes 2 and still pauses,
  // and the one after makes 3 and is returned itself.
  base.Stalls = 1;
  EXPECT_TRUE(errors::Is(baseStop(Context(), base, drift), drift));  // not a stop: as it is
  // The form driftStop gives a tolerated drift. It carries the budget code, so it pauses, but the
  // drift inside keeps it out of the stall count.
  Error driftPause = apperr::New("data.run_budget_spent").Wrap(drift);
  EXPECT_TRUE(errors::Is(baseStop(Context(), base, driftPause), kErrOfficeCrawlPaused));
  EXPECT_EQ(base.Stalls, 1);
  EXPECT_TRUE(errors::Is(baseStop(Context(), base, spent), kErrOfficeCrawlPaused));
  Error third = baseStop(Context(), base, spent);
  EXPECT_FALSE(errors::Is(third, kErrOfficeCrawlPaused));
  EXPECT_EQ(base.Stalls, 3);
}

TEST(OfficeCrawlStops, TheRunBudgetLeavesTheCallerAThirdOfItsTimeAtMostTwoMinutes) {
  World w;
  const time::Time at = w.Now();
  // Without a deadline in the context the budget keeps its own limit of 300 s.
  EXPECT_EQ(w.partner->newOfficeRunBudget(Context())->deadline, at + 300s);
  auto [long_, cancelLong] = WithTimeout(Context(), std::chrono::seconds(900));
  EXPECT_EQ(w.partner->newOfficeRunBudget(long_)->deadline, at + 300s);  // 780 s would be later
  auto [mid, cancelMid] = WithTimeout(Context(), std::chrono::seconds(390));
  const time::Time midEnd = w.partner->newOfficeRunBudget(mid)->deadline;  // 390 − 120 = 270 s
  // Real time passes between making the context and reading its deadline, so the end may fall
  // slightly short of 270 s; the two checks allow one second.
  EXPECT_LE(midEnd, at + 270s);
  EXPECT_GT(midEnd, at + 269s);
  auto [short_, cancelShort] = WithTimeout(Context(), std::chrono::seconds(90));
  const time::Time shortEnd = w.partner->newOfficeRunBudget(short_)->deadline;  // 90 − 30 = 60 s
  EXPECT_LE(shortEnd, at + 60s);
  EXPECT_GT(shortEnd, at + 59s);
  cancelLong();
  cancelMid();
  cancelShort();
}

}  // namespace
}  // namespace veltrano::shop
