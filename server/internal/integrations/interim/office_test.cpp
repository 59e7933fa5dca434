/*
 * Runs the office reads of a real Interim against a scripted dashboard and checks requests,
 * paging, refusals, caching, locking and progress. Fixture connects the Office script to a
 * FakeSession and supplies the clock, the history window and a log recorder through callbacks that
 * look at its members on every call. A test therefore fills office.pages, days and now first, then
 * reads, and afterwards compares rows, recorded requests and log records. Those callbacks hold the
 * addresses of the Fixture and its Office, so neither may be moved or copied while the transport
 * is in use.
 */
#include <map>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/interim/fakesession_test.h"
#include "server/internal/integrations/interim/interim.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/zeredivaview/zeredivaview.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::interim {
namespace {

using testing::FakeSession;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

struct Page {
  // Kept as finished JSON text, so a test can script rows that do not fit the status or order
  // asked for.
  std::vector<std::string> rows;  // wire orders
  // The count the dashboard claims, independent of how many pages are scripted, which lets a test
  // make the two disagree.
  std::int64_t pageCount = 1;
};

// The office as the dashboard lists it: pages per status; a status without pages answers none.
struct Office {
  std::map<std::string, std::vector<Page>> pages;
  // Collects the requests of all statuses and all reads in the order they came; nothing resets it
  // between two reads of one test.
  std::vector<zeredivaview::Request> asked;

  // The returned function refers to this Office and looks up pages on each request, so changes
  // made between two reads take effect at once.
  FakeSession::Answer answer() {
    return [this](const std::string& body) -> Result<std::string> {
      zeredivaview::Request req;
      if (Error err = json::Unmarshal(body, req)) return Fail(err);
      asked.push_back(req);
      // Relies on officeRequest putting the status filter first; the date filter, when sent, comes
      // second.
      const std::string status = req.filters->items.at(0).value.Text();
      const auto& list = pages[status];
      const auto index = static_cast<std::size_t>(req.pagination.page - 1);
      // A page beyond the script has no rows and a count of 0, which ends the read of that status
      // after one request without a refusal.
      const Page page = index < list.size() ? list[index] : Page{{}, 0};
      std::string rows;
      for (const std::string& r : page.rows) rows += (rows.empty() ? "" : ",") + r;
      return R"({"data":{"data":[)" + rows + R"(],"meta":{"pagination":{"pageCount":)" +
             std::to_string(page.pageCount) + "}}}}";
    };
  }
  std::int64_t pagesAsked(const std::string& status) const {
    std::int64_t n = 0;
    for (const auto& r : asked) n += r.filters->items.at(0).value.Text() == status;
    return n;
  }
};

// The values go into the JSON unescaped, so they must not contain quotes or backslashes. Without a
// creation time the field is left out entirely, which a read with a cut-off refuses.
std::string row(const std::string& number, const std::string& status, const std::string& created = "") {
  std::string out = R"({"orderNumber":")" + number + R"(","reservationStatus":")" + status + "\"";
  if (!created.empty()) out += R"(,"createdAt":")" + created + "\"";
  return out + "}";
}

// Numbers run from prefix0 to prefix49 by default. Pages in one test need different prefixes, or
// the duplicate check would drop the repeated orders and the expected sizes would not match. The
// rows carry no creation time, so they only suit reads without a cut-off unless one is added.
std::vector<std::string> fullPage(const std::string& prefix, const std::string& status, int n = 50) {
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) rows.push_back(row(prefix + std::to_string(i), status));
  return rows;
}

struct Fixture {
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  Office office;
  // With 30 days of history this clock puts the cut-off at 2026-03-01.
  time::Time now = time::Date(2026, 3, 31, 8, 0, 0);
  std::int64_t days = 0;
  std::shared_ptr<Interim> transport;
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
  // Initialised before the constructor body installs the recorder, so it holds the logger that was
  // active before this fixture.
  log::Logger previous = log::Default();

  Fixture() {
    session->On("orders/orders", office.answer());
    // Reads days when the transport asks, so a test may set it after construction. The initial 0
    // means no cut-off.
    History history = [this](const Context&, const tenant::ID&) -> Result<shop::OrderHistoryWindow> {
      return shop::OrderHistoryWindow{days};
    };
    transport = *NewInterim(
        kPharmacy, session, [this] { return now; }, false, nullptr, history);
    log::SetDefault(log::Logger(logs));
  }
  // The default logger is global; without this step later tests would log into this fixture's
  // recorder.
  ~Fixture() { log::SetDefault(previous); }

  Result<std::vector<orders::OfficeRow>> snapshot() {
    return transport->OfficeSnapshotRows(Context(), kPharmacy, time::Time());
  }
  Result<std::vector<orders::OfficeRow>> display() {
    return transport->OfficeDisplaySnapshotRows(Context(), kPharmacy, time::Time());
  }
};

std::vector<std::string> numbers(const std::vector<orders::OfficeRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Number.String());
  return out;
}

// A failed ASSERT here leaves only this helper, not the calling test. Both the code and the
// wrapped kErrShopRefused are checked, since callers can test for either.
void expectRefused(const Result<std::vector<orders::OfficeRow>>& got) {
  ASSERT_FALSE(got);
  EXPECT_TRUE(apperr::HasCode(got.error(), "order.source_mismatch")) << got.error().Text();
  EXPECT_TRUE(errors::Is(got.error(), shop::kErrShopRefused));
}

TEST(InterimOfficeCutoff, CalendarDaysInTheOwnZoneThenMidnightUTC) {
  // 08:00 UTC is 10:00 at +02:00, the same date, so 31 less 30 gives 1 March.
  const time::Time berlinSummer = time::Date(2026, 3, 31, 8, 0, 0).WithOffset(2 * 3600);
  EXPECT_EQ(OfficeCutoff(berlinSummer, 30), time::Date(2026, 3, 1));
  // 00:30 at +02:00 is still the previous day in UTC; the local date counts.
  const time::Time earlyLocal = time::Date(2026, 3, 30, 22, 30, 0).WithOffset(2 * 3600);
  // The local date is 31 March, so one day back is the 30th; counting from the UTC date would give
  // the 29th.
  EXPECT_EQ(OfficeCutoff(earlyLocal, 1), time::Date(2026, 3, 30));
  EXPECT_TRUE(OfficeCutoff(berlinSummer, 0).IsZero());
  EXPECT_TRUE(OfficeCutoff(berlinSummer, -3).IsZero());
}

TEST(InterimOffice, RequestsAndPagesWithoutCutoff) {
  Fixture f;
  // The three prefixes differ, so all 150 numbers are distinct and none is dropped as a duplicate.
  f.office.pages["new"] = {{fullPage("N", "new"), 3}, {fullPage("M", "new"), 3}, {fullPage("L", "new"), 3}};
  f.office.pages["confirmed"] = {{fullPage("C", "confirmed"), 1}};
  f.office.pages["inprocess"] = {{fullPage("P", "inprocess", 49), 61}};
  auto got = f.display();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(f.office.pagesAsked("new"), 3);        // stops after page 3 though it is full
  EXPECT_EQ(f.office.pagesAsked("confirmed"), 1);  // one page counted, full
  EXPECT_EQ(f.office.pagesAsked("inprocess"), 1);  // 61 pages but not full: taken, then stop
  EXPECT_EQ(f.office.pagesAsked("complete"), 0);
  EXPECT_EQ(got->size(), 150u + 50u + 49u);

  std::vector<std::string> statuses;
  for (const auto& r : f.office.asked) {
    // Counting first pages only lists each status once, although new is asked three times.
    if (r.pagination.page == 1) statuses.push_back(r.filters->items.at(0).value.Text());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"new", "confirmed", "inprocess", "manufactured", "pickupready",
                                                "delivered", "canceled", "onhold_feedback", "onhold_doc_feedback",
                                                "onhold_missing_goods", "onhold_other"}));
  // Compares the whole body, so the field order, the page size and the absence of a date filter
  // are all pinned.
  EXPECT_EQ(
      f.session->Calls().front().body,
      R"({"pagination":{"page":1,"pageSize":50},"filters":{"items":[{"field":"reservation","operator":"=","value":"new"}]},"sort":[{"field":"createdAt","dir":"desc"}]})");
}

TEST(InterimOffice, CutoffFilterStopsAtTheFirstOlderRowAndChecksTheSort) {
  Fixture f;
  f.days = 30;  // cut-off 2026-03-01
  // The cut-off falls between B and C. C and D pass the sort check, being in descending order, but
  // are not collected.
  f.office.pages["new"] = {{{row("A", "new", "2026-03-20T10:00:00Z"), row("B", "new", "2026-03-10T10:00:00Z"),
                             row("C", "new", "2026-02-20T10:00:00Z"), row("D", "new", "2026-02-10T10:00:00Z")},
                            5}};
  auto got = f.snapshot();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(numbers(*got), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(f.office.pagesAsked("new"), 1);
  EXPECT_EQ(
      f.session->Calls().front().body,
      R"({"pagination":{"page":1,"pageSize":50},"filters":{"items":[{"field":"reservation","operator":"=","value":"new"},{"field":"createdAt","operator":"onOrAfter","value":"2026-03-01T00:00:00Z"}]},"sort":[{"field":"createdAt","dir":"desc"}]})");

  struct Case {
    std::string name;
    std::vector<std::string> rows;
  };
  const std::vector<Case> unsorted = {
      {"no time", {row("A", "new", "2026-03-20T10:00:00Z"), row("B", "new")}},
      {"ascending", {row("A", "new", "2026-03-10T10:00:00Z"), row("B", "new", "2026-03-20T10:00:00Z")}},
      // The older row is still checked after the cut-off was reached.
      {"after the cut-off", {row("A", "new", "2026-02-10T10:00:00Z"), row("B", "new", "2026-03-20T10:00:00Z")}},
  };
  for (const Case& c : unsorted) {
    // A new fixture for each case keeps the recorder empty, so the single record expected below
    // belongs to this case.
    Fixture g;
    g.days = 30;
    g.office.pages["new"] = {{c.rows, 1}};
    SCOPED_TRACE(c.name);
    expectRefused(g.snapshot());
    // The first refusal ends the read, so the remaining statuses add no further record.
    ASSERT_EQ(g.logs->records.size(), 1u);
    const auto& r = g.logs->records[0];
    EXPECT_EQ(r.message, "Zerediva office date sort mismatch");
    std::vector<std::string> keys;
    for (const auto& a : r.attrs) keys.push_back(a.key);
    // The attributes given by the date check stand between the requested status and the page
    // counters, as refuse arranges them.
    EXPECT_EQ(keys, (std::vector<std::string>{"requested_status", "requested_cutoff", "previous_created_at",
                                              "returned_created_at", "page", "page_count", "row_count"}));
  }
}

TEST(InterimOffice, MisbehavingPagesAreRefused) {
  struct Case {
    std::string name;
    std::vector<Page> pages;
    std::int64_t days;
    std::string message;
  };
  std::vector<Page> sixtyFull;
  // The dash keeps the numbers apart: without it page 1 with row 11 and page 11 with row 1 would
  // both be P111.
  for (int i = 0; i < 60; ++i) sixtyFull.push_back({fullPage("P" + std::to_string(i) + "-", "new"), 61});
  std::vector<std::string> tooMany = fullPage("X", "new", 51);
  const std::vector<Case> cases = {
      {"61 full pages", {{fullPage("N", "new"), 61}}, 0, "Zerediva office page limit reached"},
      {"a 61st page needed", sixtyFull, 30, "Zerediva office page limit reached"},
      {"rows without pages", {{{row("A", "new")}, 0}}, 0, "Zerediva office pagination mismatch"},
      {"more than 50 rows", {{tooMany, 2}}, 0, "Zerediva office page exceeds requested size"},
      {"another status", {{{row("A", "confirmed")}, 1}}, 0, "Zerediva office status filter mismatch"},
  };
  // Taken by value because the rows are edited below, while the case list is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.days = c.days;
    if (c.days > 0) {
      // Rows inside the window, none newer than the one before.
      for (auto& page : c.pages) {
        for (auto& r : page.rows) {
          // Removes the closing brace so that the creation time can be appended as one more field;
          // the added text closes the object again.
          r.pop_back();
          r += R"(,"createdAt":"2026-03-30T10:00:00Z"})";
        }
      }
    }
    f.office.pages["new"] = c.pages;
    expectRefused(f.display());
    ASSERT_EQ(f.logs->records.size(), 1u);
    EXPECT_EQ(f.logs->records[0].message, c.message);
    EXPECT_EQ(f.logs->records[0].attrs.front().key, "requested_status");
  }
}

// A is listed under two statuses and keeps the earlier one, new. OLD and GONE both lie before the
// cut-off of 2026-03-01: the display keeps OLD, because inprocess is not cut, and drops the
// canceled GONE. The snapshot drops both.
TEST(InterimOffice, FirstStatusWinsAndModesCutDifferently) {
  Fixture f;
  f.days = 30;
  f.office.pages["new"] = {{{row("A", "new", "2026-03-20T10:00:00Z")}, 1}};
  f.office.pages["confirmed"] = {{{row("A", "confirmed", "2026-03-21T10:00:00Z")}, 1}};
  f.office.pages["inprocess"] = {{{row("OLD", "inprocess", "2025-03-01T10:00:00Z")}, 1}};
  f.office.pages["canceled"] = {{{row("GONE", "canceled", "2025-03-01T10:00:00Z")}, 1}};
  auto display = f.display();
  ASSERT_TRUE(display) << display.error().Text();
  EXPECT_EQ(numbers(*display), (std::vector<std::string>{"A", "OLD"}));
  EXPECT_EQ((*display)[0].Status, orders::Status::kNew);
  auto snapshot = f.snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ(numbers(*snapshot), (std::vector<std::string>{"A"}));
}

TEST(InterimOffice, SnapshotIsCachedFor90SecondsAndKeptOnFailure) {
  Fixture f;
  f.office.pages["new"] = {{{row("A", "new")}, 1}};
  ASSERT_TRUE(f.snapshot());
  const auto oneRead = f.session->Calls().size();
  // One request for each of the 11 statuses, since every one of them answers with a single short
  // page.
  EXPECT_EQ(oneRead, 11u);
  f.now = f.now + std::chrono::seconds(89);
  ASSERT_TRUE(f.snapshot());
  // At 89 seconds the age is still below the limit, so no request is added. One second later the
  // comparison is no longer true and the office is read again.
  EXPECT_EQ(f.session->Calls().size(), oneRead);

  // Expired, and the dashboard now misbehaves: the error, and the old rows stay for the next caller.
  f.now = f.now + std::chrono::seconds(1);
  f.office.pages["new"] = {{{row("A", "confirmed")}, 1}};
  expectRefused(f.snapshot());
  // Looks at the cache member itself, because a call would try to read again instead of returning
  // the old rows.
  EXPECT_EQ(numbers(f.transport->officeRows), (std::vector<std::string>{"A"}));
  f.office.pages["new"] = {{{row("B", "new")}, 1}};
  ASSERT_FALSE(f.transport->InvalidateOffice(Context(), kPharmacy));
  auto again = f.snapshot();
  ASSERT_TRUE(again);
  EXPECT_EQ(numbers(*again), (std::vector<std::string>{"B"}));
  // An empty tenant is turned away before the cache is touched.
  EXPECT_TRUE(apperr::HasCode(f.transport->InvalidateOffice(Context(), tenant::ID()), "tenant.unknown"));
}

TEST(InterimOffice, WaitingSnapshotLeavesWhenItsContextEnds) {
  Fixture f;
  // The test holds the lock itself, so the snapshot call below can return only because its context
  // has already ended.
  f.transport->officeMu.Lock();
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto got = f.transport->OfficeSnapshotRows(ctx, kPharmacy, time::Time());
  EXPECT_FALSE(got);
  // The wait was given up before any page was asked for.
  EXPECT_TRUE(f.session->Calls().empty());
  f.transport->officeMu.Unlock();
}

// Adds up what is reported, so totals announced by several statuses accumulate.
struct countingSink : progress::Sink {
  void Expect(std::int64_t n) override { expected += n; }
  void Advance(std::int64_t n) override { advanced += n; }
  std::int64_t expected = 0, advanced = 0;
};

TEST(InterimOffice, ProgressPerPage) {
  Fixture f;
  f.office.pages["new"] = {{fullPage("N", "new"), 2}, {fullPage("M", "new", 3), 2}};
  f.office.pages["confirmed"] = {{fullPage("C", "confirmed"), 90}};
  f.office.pages["confirmed"][0].pageCount = 0;  // no count, rows: refused after its progress
  auto sink = std::make_shared<countingSink>();
  expectRefused(f.transport->OfficeDisplaySnapshotRows(progress::With(Context(), sink), kPharmacy, time::Time()));
  // new announces 2 pages and reads both. confirmed has no page count, so it announces 1, advances
  // by 1 and is then refused: 3 expected and 3 advanced.
  EXPECT_EQ(sink->expected, 2 + 1);
  EXPECT_EQ(sink->advanced, 3);
}

}  // namespace
}  // namespace veltrano::interim
