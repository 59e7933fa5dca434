// The range history over an in-memory store and source: coverage, censuses by calendar week, the
// continuation with its batches and pauses, acknowledgements and progress.
#include "server/internal/integrations/rangehistory/rangehistory.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::rangehistory {
namespace {

// Shared by every test below. The store and source doubles ignore the tenant they are given, so
// this ID matters only to the tenant check in RangeHistory itself.
const tenant::ID kTenant = tenant::MustParse("apo-range");

// Fixture times are Berlin wall clock, because days and weeks in the history end at local midnight
// and not after a fixed number of hours.
time::Zone Berlin() { return time::LoadZone("Europe/Berlin").value(); }
time::Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return time::FromCivil(Berlin(), y, mo, d, h, mi, s);
}

// Keeps one snapshot for whichever tenant asks. The interface methods are const, so the snapshot
// and the counters are mutable; tests also edit stored directly between calls to set up a state.
class MemoryStore final : public HistoryStore {
 public:
  Result<std::optional<HistorySnapshot>> LoadHistory(const Context&, const tenant::ID&) const override {
    // Counted before the error check, so a failing load counts as well.
    ++loads;
    if (loadErr) return Fail(loadErr);
    return stored;
  }
  Error SaveHistory(const Context&, const tenant::ID&, const HistorySnapshot& h) const override {
    // A refused save leaves stored and saves as they were. Since saves counts only successes,
    // failSaveFrom = 1 lets the first save through and refuses those after it, while the default 0
    // refuses from the first one once saveErr is set.
    if (saveErr && saves >= failSaveFrom) return saveErr;
    ++saves;
    stored = h;
    return Error();
  }
  mutable std::optional<HistorySnapshot> stored;
  mutable int loads = 0;
  mutable int saves = 0;
  Error loadErr;
  Error saveErr;
  int failSaveFrom = 0;
};

// A listing request as RangeSource received it, with from included and to excluded; equality lets
// a test compare the whole call list at once.
struct Span {
  time::Time from;
  time::Time to;
  friend bool operator==(const Span&, const Span&) = default;
};

class ListSource final : public shop::RangeSource {
 public:
  Result<std::vector<shop::Order>> OrdersInRange(const Context&, const tenant::ID&, time::Time from,
                                                 time::Time to) const override {
    // Recorded before the failure check, so a failed listing shows up in calls too. It also makes
    // failCall an index from zero: 1 fails the second call. Clearing calls restarts that count.
    calls.push_back({from, to});
    if (failCall >= 0 && static_cast<int>(calls.size()) - 1 == failCall) return Fail(errors::New("listing failed"));
    std::vector<shop::Order> out;
    for (const auto& o : orders) {
      // The upper bound is exclusive, so an order created exactly on the border of two census
      // steps is listed by the later one only.
      if (!o.CreatedAt.Before(from) && o.CreatedAt.Before(to)) out.push_back(o);
    }
    return out;
  }
  std::vector<shop::Order> orders;
  mutable std::vector<Span> calls;
  int failCall = -1;
};

// Builds a line in one of three states: named only, measured (grams above 0), or measured and
// priced. Amount and PricePerGram stay unset when not given, and which of them are set decides
// whether a row still needs a full read.
shop::Line Named(std::string name, double grams = 0, std::optional<double> price = std::nullopt) {
  shop::Line l;
  l.Name = std::move(name);
  if (grams > 0) l.Amount = analytics::NewNum(grams);
  if (price) l.PricePerGram = analytics::NewNum(*price);
  return l;
}

// Derives the ID from the number, "A" giving "id-A", so a listed row and a detail row with the
// same number agree unless a test overwrites the ID.
shop::Order Row(std::string number, time::Time created, std::vector<shop::Line> lines = {}) {
  shop::Order o;
  o.Number = std::move(number);
  o.ID = "id-" + o.Number;
  o.CreatedAt = created;
  o.Lines = std::move(lines);
  return o;
}

class History : public ::testing::Test {
 protected:
  // Options whose callbacks capture the fixture. Now reads the member now on each call, so a test
  // moves the clock by assigning to it, even after the RangeHistory was made.
  HistoryOptions Options() {
    HistoryOptions o;
    o.Source = source;
    o.Store = store;
    o.Now = [this] { return now; };
    o.Location = Berlin();
    // The number is noted before the lookup, so detailReads holds failed reads as well, in the
    // order they were tried. A number without an entry in details fails with "detail failed".
    o.Detail = [this](const Context&, const tenant::ID&, const std::string& number) -> Result<shop::Order> {
      detailReads.push_back(number);
      auto it = details.find(number);
      if (it == details.end()) return Fail(errors::New("detail failed"));
      return it->second;
    };
    return o;
  }
  std::unique_ptr<RangeHistory> Make(HistoryOptions o) { return std::make_unique<RangeHistory>(std::move(o)); }
  std::unique_ptr<RangeHistory> Make() { return Make(Options()); }

  // Shared by each instance a test makes, so a second RangeHistory picks up what the first one
  // saved.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<ListSource> source = std::make_shared<ListSource>();
  std::map<std::string, shop::Order> details;
  std::vector<std::string> detailReads;
  time::Time now = Local(2026, 3, 10, 10, 0, 0);
};

// True when one of the joined errors carries code.
bool HasJoinedCode(const Error& err, std::string_view code) {
  for (const Error& e : errors::Causes(err)) {
    if (apperr::HasCode(e, code)) return true;
  }
  return apperr::HasCode(err, code);
}

std::vector<std::string> Numbers(const std::vector<shop::Order>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Number);
  return out;
}

// Asks missingRange directly with hand-made snapshots, leaving store and source out of it. An
// empty want means the range is fully covered; otherwise it gives the span to list again and the
// flag true.
TEST_F(History, MissingRange) {
  const time::Time d = Local(2026, 3, 10);
  auto snap = [](std::vector<HistoryWindow> w) {
    HistorySnapshot s;
    s.Windows = std::move(w);
    return s;
  };
  // The older form has no Windows, only Start, End and ReadAt. It spans 8 March 00:00 to 10 March
  // 10:00, the same as recent, so both must give the same results.
  HistorySnapshot legacy;
  legacy.Start = d - std::chrono::hours(48);
  legacy.End = Local(2026, 3, 10, 10);
  legacy.ReadAt = Local(2026, 3, 10, 10);
  struct Case {
    std::string name;
    HistorySnapshot snapshot;
    time::Time now;
    time::Time start;
    time::Time end;
    MissingSpan want;
  };
  // Days before the day of reading stay covered; the day of reading itself and what follows it
  // hold for less than 90 s. Read at 10:00:00, the window still covers everything at 10:01:00, but
  // at 10:01:31 the span from midnight of 10 March is missing, while 8 and 9 March are not listed
  // again.
  const time::Time read = Local(2026, 3, 10, 10);
  const auto recent = snap({{Local(2026, 3, 8), read, read}});
  // The edges sit in the later rows. At 89 s a window is fresh, at exactly 90 s it is not. A read
  // at 23:59:30 is stale by 00:00:10, only 40 s later, because the calendar day changed. Two
  // holes, 5 to 10 February and 15 to 20 February, come back as one span from 5 to 20, so the
  // covered days between them are listed again. A window with a zero read time covers nothing.
  const std::vector<Case> cases = {
      {"own day within 90 s", recent, Local(2026, 3, 10, 10, 1, 0), Local(2026, 3, 8), read, {}},
      {"own day after 90 s", recent, Local(2026, 3, 10, 10, 1, 31), Local(2026, 3, 8), read, {d, read, true}},
      {"legacy form is one window", legacy, Local(2026, 3, 10, 10, 1, 0), Local(2026, 3, 8), read, {}},
      {"legacy form after 90 s", legacy, Local(2026, 3, 10, 10, 1, 31), Local(2026, 3, 8), read, {d, read, true}},
      {"read yesterday",
       snap({{Local(2026, 3, 5), Local(2026, 3, 9, 20), Local(2026, 3, 9, 20)}}),
       Local(2026, 3, 10, 9),
       Local(2026, 3, 5),
       Local(2026, 3, 9, 20),
       {Local(2026, 3, 9), Local(2026, 3, 9, 20), true}},
      {"holes between and at the end are one span",
       snap({{Local(2026, 2, 1), Local(2026, 2, 5), read}, {Local(2026, 2, 10), Local(2026, 2, 15), read}}),
       now,
       Local(2026, 2, 1),
       Local(2026, 2, 20),
       {Local(2026, 2, 5), Local(2026, 2, 20), true}},
      {"windows are sorted by start",
       snap({{Local(2026, 2, 10), Local(2026, 2, 20), read}, {Local(2026, 2, 1), Local(2026, 2, 10), read}}),
       now,
       Local(2026, 2, 1),
       Local(2026, 2, 20),
       {}},
      {"never read window is skipped",
       snap({{Local(2026, 2, 1), Local(2026, 2, 20), time::Time()}}),
       now,
       Local(2026, 2, 1),
       Local(2026, 2, 20),
       {Local(2026, 2, 1), Local(2026, 2, 20), true}},
      {"future end within 90 s",
       snap({{Local(2026, 3, 8), Local(2026, 3, 12), read}}),
       read + std::chrono::seconds(89),
       Local(2026, 3, 8),
       Local(2026, 3, 12),
       {}},
      {"future end later",
       snap({{Local(2026, 3, 8), Local(2026, 3, 12), read}}),
       read + std::chrono::seconds(90),
       Local(2026, 3, 8),
       Local(2026, 3, 12),
       {d, Local(2026, 3, 12), true}},
      {"fresh read but the next day began",
       snap({{Local(2026, 3, 8), Local(2026, 3, 11), Local(2026, 3, 10, 23, 59, 30)}}),
       Local(2026, 3, 11, 0, 0, 10),
       Local(2026, 3, 8),
       Local(2026, 3, 11),
       {d, Local(2026, 3, 11), true}},
  };
  for (const Case& c : cases) {
    // The clock has to be set per case, since freshness is measured from the Now callback and not
    // from an argument.
    now = c.now;
    auto h = Make();
    EXPECT_EQ(h->missingRange(c.start, c.end, c.snapshot), c.want) << c.name;
  }
}

// Both early exits come before the store is touched: from equal to to gives an empty list, and an
// empty tenant gives kErrInvalid from all four public calls. The load counter staying at 0 proves
// it.
TEST_F(History, EmptyRangeTouchesNothingAndTenantIsChecked) {
  auto h = Make();
  auto rows = h->OrdersInRange(Context(), kTenant, now, now);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(store->loads, 0);
  EXPECT_TRUE(errors::Is(h->OrdersInRange(Context(), tenant::ID(), now - std::chrono::hours(1), now).error(),
                         tenant::kErrInvalid));
  EXPECT_TRUE(errors::Is(h->ContinueRange(Context(), tenant::ID()).second, tenant::kErrInvalid));
  EXPECT_TRUE(errors::Is(h->AcknowledgeRange(Context(), tenant::ID()), tenant::kErrInvalid));
  EXPECT_TRUE(errors::Is(h->HistoryProgress(Context(), tenant::ID()).error(), tenant::kErrInvalid));
  EXPECT_EQ(store->loads, 0);
}

// Twenty days split into steps of 7, 7 and 6, the last one cut at the end of the range. Each step
// is saved by itself, raises the revision by one and adds its own window; adjoining windows are
// not merged.
TEST_F(History, CensusesStepSevenCalendarDaysAndSaveEach) {
  source->orders = {Row("A", Local(2026, 2, 1, 12)), Row("B", Local(2026, 2, 12, 12)),
                    Row("C", Local(2026, 2, 20, 12))};
  auto h = Make();
  auto rows = h->OrdersInRange(Context(), kTenant, Local(2026, 2, 1), Local(2026, 2, 21));
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(Numbers(*rows), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(source->calls, (std::vector<Span>{{Local(2026, 2, 1), Local(2026, 2, 8)},
                                              {Local(2026, 2, 8), Local(2026, 2, 15)},
                                              {Local(2026, 2, 15), Local(2026, 2, 21)}}));
  EXPECT_EQ(store->saves, 3);
  ASSERT_TRUE(store->stored);
  EXPECT_EQ(store->stored->Revision, 3u);
  EXPECT_EQ(store->stored->Windows.size(), 3u);

  // Asked again within 90 s: one load, no listing.
  now = now + std::chrono::seconds(30);
  // The narrower question starts at 10 February, so A from 1 February is filtered out of the
  // answer though it remains stored.
  const int loads = store->loads;
  rows = h->OrdersInRange(Context(), kTenant, Local(2026, 2, 10), Local(2026, 2, 21));
  ASSERT_TRUE(rows);
  EXPECT_EQ(Numbers(*rows), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(source->calls.size(), 3u);
  EXPECT_EQ(store->loads, loads + 1);
}

// Both ranges last eleven days and cross a clock change, so the first step must end seven calendar
// days later at local midnight, which is 167 hours in spring and 169 in autumn.
TEST_F(History, CensusWeeksAcrossDaylightSavingEndAtLocalMidnight) {
  for (auto [from, to, mid] : std::vector<std::tuple<time::Time, time::Time, time::Time>>{
           {Local(2024, 3, 28), Local(2024, 4, 8), Local(2024, 4, 4)},
           {Local(2024, 10, 24), Local(2024, 11, 4), Local(2024, 10, 31)}}) {
    // Calls and stored history are emptied for each pair, so that the second one starts uncovered
    // and its calls are counted from zero.
    source->calls.clear();
    store->stored.reset();
    auto h = Make();
    ASSERT_TRUE(h->OrdersInRange(Context(), kTenant, from, to));
    ASSERT_EQ(source->calls.size(), 2u);
    EXPECT_EQ(source->calls[0].to, mid) << source->calls[0].to.String();
    // Guards the test data: if the week had exactly 168 hours, a step of fixed length would pass
    // unnoticed.
    EXPECT_NE(mid - from, std::chrono::hours(7 * 24));
    EXPECT_EQ(source->calls[1].from, mid);
  }
}

// The second of three steps fails. The call as a whole returns an error and no rows, but the first
// week is already saved, so the repeat lists only the second and third.
TEST_F(History, FailedStepKeepsEarlierStepsAndRereadsOnlyTheRest) {
  source->failCall = 1;
  auto h = Make();
  auto rows = h->OrdersInRange(Context(), kTenant, Local(2026, 2, 1), Local(2026, 2, 21));
  EXPECT_FALSE(rows);
  EXPECT_EQ(store->saves, 1);
  source->failCall = -1;
  source->calls.clear();
  ASSERT_TRUE(h->OrdersInRange(Context(), kTenant, Local(2026, 2, 1), Local(2026, 2, 21)));
  EXPECT_EQ(source->calls,
            (std::vector<Span>{{Local(2026, 2, 8), Local(2026, 2, 15)}, {Local(2026, 2, 15), Local(2026, 2, 21)}}));
}

// Covers what a stored row keeps and what a second census of the same span does to it. Lines carry
// over only when number and ID both match, since the listing may come without them.
TEST_F(History, CensusReducesRowsReusesMeasuredLinesAndDropsVanishedOrders) {
  shop::Order full = Row("A", Local(2026, 2, 2), {Named("Blüte", 5)});
  full.CustomerName = "Erika Muster";
  full.InternalNotes = "note";
  full.Customer.Email = "e@example.org";
  full.Status = "new";
  full.Payment = "paid";
  full.DeliveryType = "PICKUP";
  full.Carrier.Carrier = "dhl";
  source->orders = {full, Row("B", Local(2026, 2, 3))};
  auto h = Make();
  ASSERT_TRUE(h->OrdersInRange(Context(), kTenant, Local(2026, 2, 1), Local(2026, 2, 8)));
  ASSERT_TRUE(store->stored);
  // Holds just the fields expected to survive. The whole row is compared, so the customer's name,
  // email or the internal notes reaching the store would fail the test.
  shop::Order want;
  want.ID = full.ID;
  want.Number = "A";
  want.CreatedAt = full.CreatedAt;
  want.Status = "new";
  want.Payment = "paid";
  want.DeliveryType = "PICKUP";
  want.Carrier = full.Carrier;
  want.Lines = full.Lines;
  EXPECT_EQ(store->stored->Rows[0], want);

  // Read again a day later: A is listed without lines (kept from before), B is gone, C is new; an order
  // whose ID changed does not keep the old lines.
  now = Local(2026, 3, 11, 10);
  // Same ID and number as the stored A but without lines, so the measured lines from the first
  // census must reappear in the result.
  shop::Order bare = full;
  bare.Lines.clear();
  shop::Order other = Row("D", Local(2026, 2, 4), {});
  source->orders = {bare, Row("C", Local(2026, 2, 5)), other};
  // Planted with lines under "old-id", while the source lists D as "id-D". The differing ID makes
  // it another order, so these lines must not be carried over.
  store->stored->Rows.push_back(Row("D", Local(2026, 2, 4), {Named("Alt", 2)}));
  store->stored->Rows.back().ID = "old-id";
  // Forget what was read, so that the span is listed again.
  store->stored->Windows.clear();
  // An empty window list makes Start, End and ReadAt count as one window, as the legacy cases
  // above show, so the read time is zeroed too.
  store->stored->ReadAt = time::Time();
  auto rows = h->OrdersInRange(Context(), kTenant, Local(2026, 2, 1), Local(2026, 2, 8));
  ASSERT_TRUE(rows);
  EXPECT_EQ(Numbers(*rows), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ((*rows)[0].Lines, full.Lines);
  EXPECT_TRUE((*rows)[2].Lines.empty());
  // The marks are keyed by number and have to go with the row. contains is used because operator[]
  // would add the key it looks for.
  EXPECT_FALSE(store->stored->Complete.contains("B"));
  EXPECT_FALSE(store->stored->Attempted.contains("B"));
}

// Follows the window list from the legacy form through a narrow and then a wide census. A step
// removes the windows lying wholly within it and leaves those it only overlaps.
TEST_F(History, CensusDropsWindowsInsideItsSpanAndConvertsTheLegacyForm) {
  HistorySnapshot legacy;
  legacy.Start = Local(2026, 1, 1);
  legacy.End = Local(2026, 1, 5);
  legacy.ReadAt = Local(2026, 1, 6);
  legacy.Revision = 4;
  legacy.Published = 4;
  store->stored = legacy;
  auto h = Make();
  // The legacy span alone answers this range, so nothing is listed.
  ASSERT_TRUE(h->OrdersInRange(Context(), kTenant, Local(2026, 1, 1), Local(2026, 1, 5)));
  EXPECT_TRUE(source->calls.empty());
  ASSERT_TRUE(h->OrdersInRange(Context(), kTenant, Local(2026, 1, 1), Local(2026, 1, 8)));
  // Only the uncovered tail is listed. The legacy span turns into a window that keeps its own read
  // time of 6 January, beside the new one.
  EXPECT_EQ(source->calls, (std::vector<Span>{{Local(2026, 1, 5), Local(2026, 1, 8)}}));
  EXPECT_EQ(store->stored->Windows,
            (std::vector<HistoryWindow>{{Local(2026, 1, 1), Local(2026, 1, 5), Local(2026, 1, 6)},
                                        {Local(2026, 1, 5), Local(2026, 1, 8), now}}));
  // A wider census replaces both.
  now = Local(2026, 3, 11, 12);
  source->calls.clear();
  ASSERT_TRUE(h->OrdersInRange(Context(), kTenant, Local(2025, 12, 31), Local(2026, 1, 9)));
  // The gaps on both sides are joined into 31 December to 9 January and split after seven days, at
  // 7 January.
  EXPECT_EQ(source->calls,
            (std::vector<Span>{{Local(2025, 12, 31), Local(2026, 1, 7)}, {Local(2026, 1, 7), Local(2026, 1, 9)}}));
  // The first step encloses the window of 1 to 5 January and removes it. The window of 5 to 8
  // January reaches past the border at 7 January, so neither step encloses it and it stays.
  EXPECT_EQ(store->stored->Windows,
            (std::vector<HistoryWindow>{{Local(2026, 1, 5), Local(2026, 1, 8), Local(2026, 3, 10, 10)},
                                        {Local(2025, 12, 31), Local(2026, 1, 7), now},
                                        {Local(2026, 1, 7), Local(2026, 1, 9), now}}));
  // Revision 4, plus one for the narrow census and two for the wide one. Published stays at 4, as
  // only an acknowledgement moves it.
  EXPECT_EQ(store->stored->Revision, 7u);
  EXPECT_EQ(store->stored->Published, 4u);
}

// A stored history of n rows, none complete, revision 1.
HistorySnapshot Pending(int n, time::Time day) {
  HistorySnapshot s;
  s.Start = day;
  s.End = day + std::chrono::hours(24);
  // Read at the midnight that ends the day, so the day was over when it was read and stays covered
  // however far the clock moves. A read time within the day would make it stale after 90 s.
  s.ReadAt = s.End;
  s.Revision = 1;
  s.Windows = {{s.Start, s.End, s.ReadAt}};
  for (int i = 0; i < n; ++i) {
    s.Rows.push_back(Row("N" + std::to_string(i), day + std::chrono::minutes(i)));
    // A zero time means never attempted, which puts the row ahead of those that have been tried.
    s.Attempted[s.Rows.back().Number] = time::Time();
  }
  return s;
}

// A batch is at most 40 rows, those never attempted first and then the oldest attempts. Row 0 was
// tried 100 minutes ago and row 59 41 minutes ago, so the first batch is N60 to N99 and the second
// N0 to N39.
TEST_F(History, ContinuationReadsTheFortyLeastRecentlyAttemptedAndPauses) {
  store->stored = Pending(100, Local(2026, 2, 1));
  // Rows 0..59 were attempted, the older the higher; rows 60..99 never.
  for (int i = 0; i < 60; ++i) store->stored->Attempted["N" + std::to_string(i)] = now - std::chrono::minutes(100 - i);
  for (int i = 0; i < 100; ++i) {
    const std::string n = "N" + std::to_string(i);
    details[n] = Row(n, Local(2026, 2, 1) + std::chrono::minutes(i), {Named("Blüte", 1, 10)});
  }
  auto h = Make();
  auto [rows, err] = h->ContinueRange(Context(), kTenant);
  EXPECT_FALSE(err) << err.Text();
  // All rows are handed out, including the 60 that are still incomplete.
  EXPECT_EQ(rows.size(), 100u);
  std::vector<std::string> want;
  for (int i = 60; i < 100; ++i) want.push_back("N" + std::to_string(i));
  EXPECT_EQ(detailReads, want);
  EXPECT_EQ(store->stored->NextBatch, now + std::chrono::seconds(120));
  // The revision rises from 1 to 41, one for each row read. There is one save more than that,
  // which leaves the revision alone.
  EXPECT_EQ(store->stored->Revision, 41u);
  EXPECT_EQ(store->saves, 41);

  detailReads.clear();
  // One second short of the pause. The call gives no rows and no error, even though the rows from
  // before were never acknowledged.
  now = now + std::chrono::seconds(119);
  auto paused = h->ContinueRange(Context(), kTenant);
  EXPECT_TRUE(paused.first.empty());
  EXPECT_FALSE(paused.second);
  EXPECT_TRUE(detailReads.empty());

  // Exactly 120 s after the first batch, which is already late enough for the next.
  now = now + std::chrono::seconds(1);
  auto next = h->ContinueRange(Context(), kTenant);
  want.clear();
  for (int i = 0; i < 40; ++i) want.push_back("N" + std::to_string(i));
  EXPECT_EQ(detailReads, want);
  auto progress = h->HistoryProgress(Context(), kTenant);
  ASSERT_TRUE(progress && progress->has_value());
  // Total, complete and remaining: two batches of 40 leave 20 of 100.
  EXPECT_EQ(**progress, (analytics::HistoryProgress{100, 80, 20}));
}

// One row succeeds and three fail, each in its own way: N1 has a blank line name, N2 comes back
// under a foreign ID, and N3 has no detail at all. A failing row neither stops the batch nor hides
// the other errors, and all four rows are still returned.
TEST_F(History, RowFailuresJoinAndRowsAreStillHandedOut) {
  store->stored = Pending(4, Local(2026, 2, 1));
  details["N0"] = Row("N0", Local(2026, 2, 1), {Named("Blüte", 1, 10)});
  details["N1"] = Row("N1", Local(2026, 2, 1) + std::chrono::minutes(1), {Named(" ")});
  details["N2"] = Row("N2", Local(2026, 2, 1) + std::chrono::minutes(2), {Named("Blüte", 1, 10)});
  details["N2"].ID = "another";
  auto h = Make();
  auto [rows, err] = h->ContinueRange(Context(), kTenant);
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_TRUE(HasJoinedCode(err, "inventory.unavailable")) << err.Text();
  EXPECT_TRUE(HasJoinedCode(err, "order.source_mismatch")) << err.Text();
  EXPECT_NE(err.Text().find("detail failed"), std::string::npos) << err.Text();
  // A failed read counts as an attempt too, so the row moves behind the others and cannot block
  // the queue.
  EXPECT_EQ(store->stored->Attempted["N3"], now);
  EXPECT_TRUE(store->stored->Complete["N0"]);
  EXPECT_FALSE(store->stored->Complete["N3"]);
  auto progress = h->HistoryProgress(Context(), kTenant);
  ASSERT_TRUE(progress && progress->has_value());
  EXPECT_EQ(**progress, (analytics::HistoryProgress{4, 1, 3}));

  // Without a detail function a needed full read is "internal.unavailable".
  now = now + std::chrono::hours(1);
  auto o = Options();
  // The clock was moved an hour on first, since within the 120 s pause no row would be tried and
  // no error would appear.
  o.Detail = nullptr;
  auto bare = Make(o);
  auto [more, err2] = bare->ContinueRange(Context(), kTenant);
  EXPECT_TRUE(HasJoinedCode(err2, "internal.unavailable")) << err2.Text();
}

// The first save of the batch goes through and the next one is refused after a single detail read.
// The batch stops there and returns no rows. The error joins the refused save with the earlier
// failure of N0, so neither is lost.
TEST_F(History, FailedSaveAfterARowReturnsNoRows) {
  store->stored = Pending(3, Local(2026, 2, 1));
  for (int i = 0; i < 3; ++i) {
    const std::string n = "N" + std::to_string(i);
    details[n] = Row(n, Local(2026, 2, 1) + std::chrono::minutes(i), {Named("Blüte", 1, 10)});
  }
  details.erase("N0");
  store->saveErr = errors::New("disk full");
  store->failSaveFrom = 1;
  auto h = Make();
  auto [rows, err] = h->ContinueRange(Context(), kTenant);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(errors::Is(err, store->saveErr));
  EXPECT_NE(err.Text().find("detail failed"), std::string::npos) << err.Text();
  EXPECT_EQ(detailReads.size(), 1u);
}

// AcknowledgeRange sets Published to the revision that ContinueRange last handed out, and only
// while that is still the stored one. Otherwise a change made in between would count as delivered
// without anybody having received it.
TEST_F(History, AcknowledgementPublishesOnlyTheRevisionHandedOut) {
  store->stored = Pending(1, Local(2026, 2, 1));
  // Complete and fully priced, so ContinueRange hands the row out without reading details or
  // raising the revision.
  store->stored->Complete["N0"] = true;
  store->stored->Rows[0].Lines = {Named("Blüte", 1, 10)};
  auto h = Make();
  // Nothing handed out yet: no acknowledgement.
  ASSERT_FALSE(h->AcknowledgeRange(Context(), kTenant));
  // Acknowledging too early is no error; it just changes nothing.
  EXPECT_EQ(store->stored->Published, 0u);

  auto [rows, err] = h->ContinueRange(Context(), kTenant);
  ASSERT_FALSE(err);
  EXPECT_EQ(rows.size(), 1u);
  // A census in between raises the revision: the acknowledgement does nothing.
  now = Local(2026, 3, 11, 12);
  // The day lies outside the stored window and lists no orders, yet its census still raises the
  // revision from 1 to 2.
  ASSERT_TRUE(h->OrdersInRange(Context(), kTenant, Local(2026, 2, 5), Local(2026, 2, 6)));
  ASSERT_FALSE(h->AcknowledgeRange(Context(), kTenant));
  EXPECT_EQ(store->stored->Published, 0u);

  rows = h->ContinueRange(Context(), kTenant).first;
  EXPECT_EQ(rows.size(), 1u);
  ASSERT_FALSE(h->AcknowledgeRange(Context(), kTenant));
  // Revision 2 was handed out again and is now published. With Published equal to Revision, the
  // next call has nothing to give.
  EXPECT_EQ(store->stored->Published, 2u);
  EXPECT_TRUE(h->ContinueRange(Context(), kTenant).first.empty());
}

// Whether a row without prices is complete depends on NoPriceSource, so changing that option must
// revise marks that are already stored.
TEST_F(History, PriceRuleFollowsNoPriceSource) {
  // Named and measured, no prices, marked complete by an earlier rule.
  store->stored = Pending(2, Local(2026, 2, 1));
  for (auto& row : store->stored->Rows) {
    row.Lines = {Named("Blüte", 2)};
    store->stored->Complete[row.Number] = true;
  }
  auto o = Options();
  o.NoPriceSource = true;
  auto without = Make(o);
  auto progress = without->HistoryProgress(Context(), kTenant);
  ASSERT_TRUE(progress && progress->has_value());
  EXPECT_EQ(**progress, (analytics::HistoryProgress{2, 2, 0}));
  // With the marks gone, ContinueRange sets them again from the stored lines alone: name and
  // amount are enough here, so no detail is read.
  store->stored->Complete.clear();
  without->ContinueRange(Context(), kTenant);
  EXPECT_TRUE(detailReads.empty());
  EXPECT_TRUE(store->stored->Complete["N0"] && store->stored->Complete["N1"]);

  // With a price source the marks are cleared at the next load and the rows read again.
  now = now + std::chrono::hours(1);
  // Equal values mean nothing is waiting to be handed out, so the rows returned below come from
  // the new reads, which raise the revision to 7.
  store->stored->Revision = store->stored->Published = 5;
  for (int i = 0; i < 2; ++i) {
    const std::string n = "N" + std::to_string(i);
    details[n] = Row(n, Local(2026, 2, 1) + std::chrono::minutes(i), {Named("Blüte", 2, 9.5)});
  }
  auto priced = Make();
  progress = priced->HistoryProgress(Context(), kTenant);
  EXPECT_EQ(**progress, (analytics::HistoryProgress{2, 0, 2}));
  auto [rows, err] = priced->ContinueRange(Context(), kTenant);
  EXPECT_FALSE(err);
  EXPECT_EQ(detailReads, (std::vector<std::string>{"N0", "N1"}));
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(store->stored->Revision, 7u);
}

// Lines that have a name and an amount lack only the price. Supplement is tried before Detail, and
// if it completes the row the full read is skipped, which the empty detailReads shows.
TEST_F(History, SupplementPricesMeasuredLinesWithoutAFullRead) {
  store->stored = Pending(1, Local(2026, 2, 1));
  store->stored->Rows[0].Lines = {Named("Blüte", 2)};
  auto o = Options();
  o.Supplement = [](const Context&, const tenant::ID&, const shop::Order& in) -> Result<shop::Order> {
    shop::Order out = in;
    for (auto& l : out.Lines) l.PricePerGram = analytics::NewNum(8);
    return out;
  };
  auto h = Make(o);
  auto [rows, err] = h->ContinueRange(Context(), kTenant);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(detailReads.empty());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Lines[0].PricePerGram, analytics::NewNum(8));
  EXPECT_TRUE(store->stored->Complete["N0"]);
}

// Covers a context that has already ended, a store that fails, and a tenant without history, in
// that order.
TEST_F(History, DoneContextGivesNoTokenAndStoreErrorsReturn) {
  store->stored = Pending(1, Local(2026, 2, 1));
  auto h = Make();
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(errors::Is(h->ContinueRange(ctx, kTenant).second, kCanceled));
  EXPECT_TRUE(errors::Is(h->AcknowledgeRange(ctx, kTenant), kCanceled));
  // The token was given back: a live call goes through.
  details["N0"] = Row("N0", Local(2026, 2, 1), {Named("Blüte", 1, 1)});
  EXPECT_FALSE(h->ContinueRange(Context(), kTenant).second);

  store->loadErr = errors::New("store down");
  EXPECT_TRUE(
      errors::Is(h->OrdersInRange(Context(), kTenant, Local(2026, 1, 1), Local(2026, 1, 2)).error(), store->loadErr));
  EXPECT_TRUE(errors::Is(h->HistoryProgress(Context(), kTenant).error(), store->loadErr));
  store->loadErr = Error();
  // No stored history is not an error: progress succeeds with an empty optional, and ContinueRange
  // returns neither rows nor an error.
  store->stored.reset();
  auto progress = h->HistoryProgress(Context(), kTenant);
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->has_value());
  auto [rows, err] = h->ContinueRange(Context(), kTenant);
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace veltrano::rangehistory

namespace veltrano::rangehistory {
namespace {

// Holds ContinueRange inside Detail on a second thread and checks which calls get through
// meanwhile. MemoryStore has no lock; the test relies on the held step leaving the store alone
// until it is released.
TEST_F(History, CoveredReadsAndProgressDoNotWaitForARunningStep) {
  store->stored = Pending(1, Local(2026, 2, 1));
  sync::Event entered;
  sync::Event release;
  auto o = Options();
  o.Detail = [&](const Context&, const tenant::ID&, const std::string& number) -> Result<shop::Order> {
    entered.Set();
    // The time limit lets the step finish by itself if release is never set.
    release.WaitFor(std::chrono::seconds(60));
    return Row(number, Local(2026, 2, 1), {Named("Blüte", 1, 1)});
  };
  auto h = Make(o);
  std::thread step([&] { (void)h->ContinueRange(Context(), kTenant); });
  // Waits until the step is inside Detail and so holds the token; without this the calls below
  // could run before it had started.
  ASSERT_FALSE(entered.Wait(Context()));
  auto rows = h->OrdersInRange(Context(), kTenant, Local(2026, 2, 1), Local(2026, 2, 2));
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_TRUE(h->HistoryProgress(Context(), kTenant));
  // The token is taken: a waiter whose context ends gets its error and leaves the token alone.
  auto [ctx, cancel] = WithCancel(Context());
  // Cancels from another thread, as AcknowledgeRange blocks this one. It does not matter whether
  // the cancel comes before or during the wait, since both end in kCanceled. It relies on entered
  // staying set after the first Wait.
  std::thread stop([&, cancel = cancel] {
    ASSERT_FALSE(entered.Wait(Context()));
    cancel();
  });
  EXPECT_TRUE(errors::Is(h->AcknowledgeRange(ctx, kTenant), kCanceled));
  stop.join();
  release.Set();
  step.join();
  // Read only after the join, when the step has made its last save and no other thread uses the
  // store.
  EXPECT_TRUE(store->stored->Complete["N0"]);
}

}  // namespace
}  // namespace veltrano::rangehistory
