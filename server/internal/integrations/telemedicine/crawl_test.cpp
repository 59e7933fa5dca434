// The crawls against a scripted view of the fake dashboard, and the pure window and merge rules.
#include "server/internal/integrations/telemedicine/crawl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/adapter_fixture_test.h"
#include "server/internal/integrations/telemedicine/session.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::telemedicine {
namespace {

using dashboardtest::JSON;
using dashboardtest::Reply;
using prescriptions::Prescription;
using prescriptions::Status;

// pagesAsked counts only requests to this exact path. It ends in the same 4711 that the tests hand
// to ServeLogin.
const std::string kView = "/api/v1/views/prescriptions/prescriptions/4711";
const std::string kCatalogueView = "/api/v1/views/wawi/products/4711";
// Default creation time of a scripted row. It lies inside the 30 day history that open(true) sets,
// so rows carrying it are not dropped for their age.
const std::string kRecent = "2026-03-01T08:00:00Z";

// An error without an API code yields its plain text, so a failed comparison shows what really
// came back.
std::string codeOf(const Error& err) {
  auto api = apperr::From(err);
  return api ? api->Code() : err.Text();
}

// The default logger writes into a text the test reads.
struct capturedLog {
  std::ostringstream out;
  // Taken by the member initialiser, which runs before the constructor body installs the new
  // logger; read any later, it would hold the capturing logger itself.
  log::Logger previous = log::Default();
  capturedLog() { log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(out))); }
  // A destructor body runs before the members are destroyed, so the default logger no longer
  // writes into out by the time out goes away.
  ~capturedLog() { log::SetDefault(previous); }
  std::string text() const { return out.str(); }
};

class countingSink final : public progress::Sink {
 public:
  // Adds up instead of overwriting, so expected ends as the sum of all announcements a crawl
  // makes, and a later change of mind about the page count shows in it.
  void Expect(std::int64_t n) override { expected += n; }
  void Advance(std::int64_t n) override { done += n; }
  std::atomic<std::int64_t> expected{0}, done{0};
};

struct viewRow {
  std::string id, status, createdAt = kRecent;
};

// Builds one answer page of the view. Values are pasted in unescaped, so ids and statuses must not
// contain quotes or backslashes. A pageCount of 0 is still written out and stands in these tests
// for a dashboard that gives no page count.
std::string envelope(const std::vector<viewRow>& rows, int pageCount = 0) {
  std::string out = R"({"data":{"data":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ",";
    out += R"({"id":")" + rows[i].id + R"(","partnerId":"P-)" + rows[i].id + R"(","status":")" + rows[i].status +
           R"(","createdAt":")" + rows[i].createdAt + R"("})";
  }
  out += R"(],"meta":{"pagination":{"pageCount":)" + std::to_string(pageCount) + "}}}}";
  return out;
}

// n rows of status whose ids start at "rx-<from>".
std::vector<viewRow> rowsOf(int n, const std::string& status, int from = 1, const std::string& prefix = "rx-") {
  std::vector<viewRow> rows;
  // createdAt is left to its default. The callers pass page * 100 as from, so pages of 50 never
  // share an id: page 1 holds rx-100 to rx-149, page 2 starts at rx-200.
  for (int i = 0; i < n; ++i) rows.push_back({prefix + std::to_string(from + i), status});
  return rows;
}

// The filter value of field in a view request body, and the page asked for.
std::pair<std::string, int> asked(const std::string& body, const std::string& field) {
  viewRequest req;
  // A body that does not decode gives "?", which equals no status used here, so such a request is
  // not counted under any of them.
  if (json::Unmarshal(body, req)) return {"?", 0};
  std::string value;
  if (req.filters) {
    // There is no early exit: were a field filtered twice, the last value would be returned. A
    // field that is not filtered yields an empty value.
    for (const auto& f : req.filters->items) {
      if (f.field == field) value = f.value.Text();
    }
  }
  return {value, static_cast<int>(req.pagination.page)};
}

using pageScript = std::function<Reply(const std::string& filter, int page)>;

// Routes a path through asked(), so a script decides only by filter value and page number. Scripts
// that capture by reference can be steered between runs by changing the captured variables.
void serve(dashboardtest::Dashboard& dash, const std::string& path, const std::string& field, pageScript script) {
  dash.On(path, [field, script = std::move(script)](const dashboardtest::Seen& seen) {
    auto [value, page] = asked(seen.Body, field);
    return script(value, page);
  });
}

// Pages are listed in the order of the requests, repeats included, and reach back to the last
// ForgetRequests. A test that wants the pages of one run must call that first.
std::vector<int> pagesAsked(dashboardtest::Dashboard& dash, const std::string& status) {
  std::vector<int> pages;
  for (const auto& seen : dash.RequestsTo(kView)) {
    auto [value, page] = asked(seen.Body, "status");
    if (value == status) pages.push_back(page);
  }
  return pages;
}

// Renders a row as "id:status", with a trailing "*" while its status is pending, so one comparison
// covers order, status and the pending mark.
std::vector<std::string> idsAndStatuses(const std::vector<Prescription>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID + ":" + r.Status.String() + (r.StatusPending ? "*" : ""));
  return out;
}

// Members are destroyed in reverse order: logs puts the default logger back first, then s and z
// are released before dash and f, from which open() builds them.
struct Crawls : ::testing::Test {
  AdapterFixture f;
  dashboardtest::Dashboard dash;
  std::shared_ptr<Zerediva> z;
  std::shared_ptr<zeredivaSession> s;
  capturedLog logs;

  // With history, the hook answers 30 days and the crawls also read statuses other than "new";
  // without it, the refreshes here ask for "new" only. A second call replaces adapter and session,
  // so nothing is held any more, but dash keeps its handlers and recorded requests.
  void open(bool history) {
    ZeredivaOptions o = onDashboard(f, dash);
    if (history) o.PrescriptionHistory = [](const Context&, const tenant::ID&) -> Result<int> { return 30; };
    z = f.adapter(std::move(o));
    s = f.session(*z);
  }
  // No publication yet and a publication of no rows both come back as an empty vector, so a test
  // that must tell them apart cannot use this.
  std::vector<Prescription> held() {
    auto [rows, at] = s->heldPrescriptionRows();
    return rows ? *rows : std::vector<Prescription>{};
  }
  time::Time heldAt() { return s->heldPrescriptionRows().second; }
};

TEST_F(Crawls, ViewsStopByTheirRules) {
  struct Case {
    std::string name;
    pageScript script;
    int pages;
    std::size_t rows;
    bool ceilingWarning;
    std::int64_t expected;
  };
  // The first case runs into the ceiling: 100 pages of 50 give 5000 rows and the warning. A page
  // count of 3 ends the second after 150 rows although its last page is full. A page count of 900
  // is announced as 100 only, and the short fifth page ends that crawl at 4 * 50 + 10 = 210 rows.
  // When "new" is asked and only "confirmed" rows come back, the crawl gives up after 20 pages,
  // without the ceiling warning.
  const Case cases[] = {
      {"always full, no page count",
       [](const std::string&, int p) { return JSON(envelope(rowsOf(50, "new", p * 100))); }, 100, 5000, true, 100},
      {"page count 3, full third page",
       [](const std::string&, int p) { return JSON(envelope(rowsOf(50, "new", p * 100), 3)); }, 3, 150, false, 3},
      {"page count lies above the ceiling",
       [](const std::string&, int p) { return JSON(envelope(rowsOf(p < 5 ? 50 : 10, "new", p * 100), 900)); }, 5, 210,
       false, 100},
      {"empty first page", [](const std::string&, int) { return JSON(envelope({})); }, 1, 0, false, 1},
      {"ignored filter", [](const std::string&, int p) { return JSON(envelope(rowsOf(50, "confirmed", p * 100))); }, 20,
       1000, false, 20},
  };
  for (const Case& c : cases) {
    // Each case needs a session of its own, so that held() counts only the rows of this case.
    open(false);
    serve(dash, kView, "status", c.script);
    dash.ForgetRequests();
    // Without this, the ceiling warning of the first case would still be in the text and fail the
    // cases that expect none.
    logs.out.str("");
    auto sink = std::make_shared<countingSink>();
    ASSERT_FALSE(z->RefreshPrescriptions(progress::With(Context(), sink), kPharmacy)) << c.name;
    EXPECT_EQ(pagesAsked(dash, "new").size(), static_cast<std::size_t>(c.pages)) << c.name;
    EXPECT_EQ(held().size(), c.rows) << c.name;
    EXPECT_EQ(sink->done.load(), c.pages) << c.name;
    EXPECT_EQ(sink->expected.load(), c.expected) << c.name;
    const bool warned = logs.text().find("reached its page ceiling") != std::string::npos;
    EXPECT_EQ(warned, c.ceilingWarning) << c.name << ": " << logs.text();
    if (c.ceilingWarning) {
      EXPECT_NE(logs.text().find("status=new page_limit=100 row_count=5000"), std::string::npos) << logs.text();
    }
  }
  // Only the last case's requests are left here. The comparison is on the raw text, so it also
  // pins the key order and that numbers are sent unquoted.
  const auto body = dash.RequestsTo(kView).at(0).Body;
  EXPECT_EQ(body, R"({"pagination":{"page":1,"pageSize":50},"filters":{"items":[{"field":"status","operator":"=",)"
                  R"("value":"new"}]}})");
}

TEST_F(Crawls, AKnownPageOfAClosedStatusEndsItWithTheHeldRows) {
  open(true);
  std::vector<Prescription> stored;
  for (int i = 1; i <= 60; ++i) {
    Prescription p;
    p.ID = "c-" + std::to_string(i);
    // The same value that envelope() writes as partnerId for this id, so the stored rows agree
    // with the rows the dashboard will answer.
    p.PrescriptionNumber = "P-" + p.ID;
    p.Status = prescriptions::kStatusComplete;
    p.CreatedAt = kRecent;
    stored.push_back(p);
  }
  ASSERT_FALSE(s->publishPrescriptions(Context(), stored, kStart));
  serve(dash, kView, "status", [](const std::string& status, int p) {
    if (status != "complete") return JSON(envelope({}));
    // Page 1 answers c-1 to c-50, all held already with the same status. The page is full, so its
    // size alone would not end the crawl; that every row is known does.
    return JSON(envelope(rowsOf(50, "complete", (p - 1) * 50 + 1, "c-")));
  });
  f.now = kStart + std::chrono::hours(1);
  ASSERT_FALSE(z->RefreshPrescriptions(Context(), kPharmacy));
  EXPECT_EQ(pagesAsked(dash, "complete"), std::vector<int>{1}) << "the first page is known";
  // The rows c-51 to c-60 were never read in this run. They are there because the crawl takes the
  // rest of a closed status from the held rows.
  EXPECT_EQ(held().size(), 60u);
  EXPECT_EQ(heldAt(), kStart + std::chrono::hours(1));
}

TEST(CrawlWindow, DatesAreTakenInTheClocksZone) {
  auto berlin = time::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Text();
  // 00:30 on 2 March in Berlin is still 1 March in UTC; the cut-off of 30 days is 31 January 00:00 UTC.
  const time::Time now = time::In(time::Date(2026, 3, 1, 23, 30), *berlin);
  // Zero days means no limit, so even an unreadable date is inside; with a limit it is outside.
  // The third date reads 31 January but is 30 January 23:30 in UTC, half an hour before the
  // cut-off.
  struct Case {
    std::string createdAt;
    int days;
    bool inside;
  } cases[] = {
      {"2026-01-31T00:00:00Z", 30, true},
      {"2026-01-30T23:59:59.999Z", 30, false},
      {"2026-01-31T00:30:00+01:00", 30, false},
      {"2026-01-01T00:00:00Z", 0, true},
      {"yesterday", 30, false},
      {"yesterday", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prescriptionInsideWindow(c.createdAt, now, c.days), c.inside) << c.createdAt << " " << c.days;
  }
  // Counted from the UTC date, 1 March, 30 days back is 30 January, and noon of that day would be
  // inside. Counted from the Berlin date, 2 March, it is not.
  EXPECT_FALSE(prescriptionInsideWindow("2026-01-30T12:00:00Z", now, 30)) << "the UTC date would keep it";

  prescriptionCrawlState st;
  st.days = 30;
  const auto rx = [](std::string id, std::string status, std::string created) {
    Prescription p;
    p.ID = std::move(id);
    p.Status = Status(status);
    p.CreatedAt = std::move(created);
    return p;
  };
  // The window does not apply to "new" rows: a is over a year old and c has no readable date, yet
  // both stay. The confirmed b and d fall out, one for its age, the other for its date.
  st.collect({rx("a", "new", "2025-01-01T00:00:00Z"), rx("b", "confirmed", "2026-01-29T10:00:00Z"),
              rx("c", "new", "garbled"), rx("d", "confirmed", "garbled"), rx("e", "new", "2026-02-20T10:00:00Z")},
             now);
  // Row e moved from "new" to "confirmed" between two reads. It must appear once, with the status
  // read last.
  st.collect({rx("e", "confirmed", "2026-02-20T10:00:00Z"), rx("f", "confirmed", "2026-02-25T10:00:00Z")}, now);
  EXPECT_EQ(idsAndStatuses(st.rows), (std::vector<std::string>{"a:new", "c:new", "e:confirmed", "f:confirmed"}));

  // x and z have the same time and must keep their given order, so the sort has to be stable.
  const auto sorted = newestFirst({rx("x", "new", "2026-02-01T00:00:00Z"), rx("y", "new", "2026-02-02T00:00:00Z"),
                                   rx("z", "new", "2026-02-01T00:00:00Z")});
  EXPECT_EQ(idsAndStatuses(sorted), (std::vector<std::string>{"y:new", "x:new", "z:new"}));
}

TEST(CrawlMerge, NewerOpenRowsWinOverTheFullCrawl) {
  const time::Time now = time::Date(2026, 3, 2, 9);
  const auto rx = [](std::string id, std::string status, std::string created = "2026-03-01T00:00:00Z",
                     bool pending = false) {
    Prescription p;
    p.ID = std::move(id);
    p.Status = Status(status);
    p.CreatedAt = std::move(created);
    p.StatusPending = pending;
    return p;
  };
  // Of the crawled rows, b is closed and beats its open held row, while a gives way to the held
  // status. c disappears, as its held row dates from 1 January, outside the 30 days. d is just as
  // old but stays because its held status is pending. e is known only to the crawl and is kept.
  const std::vector<Prescription> full = {rx("a", "new"), rx("b", "complete"), rx("c", "confirmed"),
                                          rx("d", "new", "2026-01-01T00:00:00Z"), rx("e", "new")};
  const std::vector<Prescription> held = {rx("a", "confirmed"), rx("b", "confirmed"),
                                          rx("c", "confirmed", "2026-01-01T00:00:00Z"),
                                          rx("d", "confirmed", "2026-01-01T00:00:00Z", true)};
  EXPECT_EQ(idsAndStatuses(keepNewerOpenRows(full, held, now, 30)),
            (std::vector<std::string>{"b:complete", "a:confirmed", "e:new", "d:confirmed*"}));
}

TEST_F(Crawls, AFailedRunIsResumedOnThePageBeforeWithinTwoHours) {
  open(false);
  std::atomic<bool> failSeventh{true};
  // The flag is captured by reference, so the same script first breaks at page 7 and later, once
  // the flag is cleared, ends there with a short page of 3 rows.
  serve(dash, kView, "status", [&](const std::string&, int p) {
    if (p == 7 && failSeventh) return Reply{500};
    return JSON(envelope(rowsOf(p < 7 ? 50 : 3, "new", p * 100)));
  });
  auto sink = std::make_shared<countingSink>();
  // Runs one refresh with cleared requests and a new sink, ignores its outcome and returns the
  // first "new" page asked for. 0 means that the run ended before it asked for any page.
  const auto firstPageOfNextRun = [&]() {
    dash.ForgetRequests();
    sink = std::make_shared<countingSink>();
    (void)z->RefreshPrescriptions(progress::With(Context(), sink), kPharmacy);
    auto pages = pagesAsked(dash, "new");
    return pages.empty() ? 0 : pages.front();
  };
  EXPECT_EQ(firstPageOfNextRun(), 1);
  EXPECT_NE(logs.text().find("crawl=prescriptions phase=pages list=0 page=7 pagesRead=6 pagesKnown=6 "
                             "deadline=false preempted=false"),
            std::string::npos)
      << logs.text();
  f.now = kStart + std::chrono::hours(1);
  EXPECT_EQ(firstPageOfNextRun(), 6) << "resumed within two hours";
  EXPECT_EQ(sink->done.load(), 7) << "the six pages of the first run and page 6 again";
  EXPECT_EQ(sink->expected.load(), 7);
  f.now = kStart + std::chrono::hours(3);
  EXPECT_EQ(firstPageOfNextRun(), 1) << "the saved crawl of three hours ago is dropped";
  EXPECT_TRUE(held().empty()) << "nothing is published by a failed crawl";

  // A resumed crawl failing at its login is kept again; the publication keeps its first start time.
  const time::Time failedAt = f.now;
  // Ends the session's login, so the next run has to log in again and meets the failing route
  // below before it can read a page.
  s->invalidate();
  dash.On("/api/auth/csrf", Reply{500});
  f.now = failedAt + std::chrono::minutes(10);
  EXPECT_EQ(firstPageOfNextRun(), 0);
  dash.ServeLogin("4711");
  failSeventh = false;
  f.now = failedAt + std::chrono::minutes(20);
  // Every resumption steps back one page, even one that read nothing: the crawl stopped at page 7,
  // the run that failed at its login would have begun at 6, and this one begins at 5.
  EXPECT_EQ(firstPageOfNextRun(), 5);
  // Six pages of 50 plus the 3 rows of page 7. Pages 5 and 6 were read twice, but their rows count
  // once.
  EXPECT_EQ(held().size(), 303u);
  // The publication bears the time the crawl first started, not that of the run that finished it
  // twenty minutes later, since its oldest rows date from then.
  EXPECT_EQ(heldAt(), failedAt);

  // A fresh crawl failing at its login is not kept: the next one starts afresh, at its own time.
  s->invalidate();
  dash.On("/api/auth/csrf", Reply{500});
  f.now = failedAt + std::chrono::minutes(30);
  EXPECT_EQ(firstPageOfNextRun(), 0);
  dash.ServeLogin("4711");
  f.now = failedAt + std::chrono::minutes(40);
  // Had the crawl that failed at its login been saved, this run would count as its continuation
  // and publish under the time ten minutes earlier.
  EXPECT_EQ(firstPageOfNextRun(), 1);
  EXPECT_EQ(heldAt(), failedAt + std::chrono::minutes(40));
}

TEST_F(Crawls, AStopIsLoggedWithItsPhaseAndCause) {
  open(false);
  // A timeout of zero has run out before the crawl starts, so it stops in the connection phase,
  // with every page counter at 0.
  auto [expired, cancel] = WithTimeout(Context(), time::Duration(0));
  EXPECT_TRUE(errors::Is(z->RefreshPrescriptions(expired, kPharmacy), kDeadlineExceeded));
  cancel();
  EXPECT_NE(logs.text().find("msg=\"Zerediva crawl stopped before it was complete\" crawl=prescriptions "
                             "phase=connection list=0 page=0 pagesRead=0 pagesKnown=0 deadline=true preempted=false"),
            std::string::npos)
      << logs.text();
}

TEST_F(Crawls, APageOfTheWrongShapeFailsAndIsReadAgain) {
  open(false);
  std::atomic<bool> garbled{true};
  serve(dash, kView, "status", [&](const std::string&, int p) {
    // Valid JSON in which a string stands where the array of rows belongs. It must count as a
    // failure and not as an empty page, which would end the crawl as complete.
    if (p == 2 && garbled) return JSON(R"({"data":{"data":"rows"}})");
    return JSON(envelope(rowsOf(p == 1 ? 50 : 2, "new", p * 100)));
  });
  auto failed = z->RefreshPrescriptions(Context(), kPharmacy);
  // To the caller this looks like a dashboard that gave no answer: same API code, and kErrNoAnswer
  // is found in the chain.
  EXPECT_EQ(codeOf(failed), "partner.unreachable");
  EXPECT_TRUE(errors::Is(failed, kErrNoAnswer)) << failed.Text();
  EXPECT_TRUE(held().empty());
  garbled = false;
  dash.ForgetRequests();
  ASSERT_FALSE(z->RefreshPrescriptions(Context(), kPharmacy));
  EXPECT_EQ(pagesAsked(dash, "new"), (std::vector<int>{1, 2})) << "resumed on the page before the failed one";
  // 50 rows of page 1 and 2 of page 2; reading page 1 a second time adds no duplicates.
  EXPECT_EQ(held().size(), 52u);
}

TEST_F(Crawls, TheFirstCrawlPublishesItsNewRowsEarly) {
  open(true);
  serve(dash, kView, "status", [](const std::string& status, int) {
    if (status == "confirmed") return Reply{500};
    return JSON(envelope(status == "new" ? rowsOf(3, "new") : std::vector<viewRow>{}));
  });
  // The run as a whole must fail, at "confirmed", for the rows checked next to prove an early
  // publication.
  ASSERT_TRUE(z->RefreshPrescriptions(Context(), kPharmacy));
  EXPECT_EQ(held().size(), 3u) << "the new rows are held before the crawl completes";
  EXPECT_EQ(heldAt(), kStart);
}

// A full crawl interrupted at status failAt, an open refresh published meanwhile, then the crawl resumed.
struct OpenRefreshes : Crawls {
  std::string failAt;
  std::vector<viewRow> newRows, confirmedRows;

  void SetUp() override {
    open(true);
    // The script reads the members at each request, so a test changes what the dashboard answers
    // by assigning them. An empty failAt lets every status succeed.
    serve(dash, kView, "status", [this](const std::string& status, int) {
      if (status == failAt) return Reply{500};
      if (status == "new") return JSON(envelope(newRows));
      if (status == "confirmed") return JSON(envelope(confirmedRows));
      return JSON(envelope({}));
    });
    // Something is held, so that the crawl does not publish early.
    ASSERT_FALSE(s->publishPrescriptions(Context(), {}, kStart - std::chrono::hours(1)));
    newRows = {{"rx-1", "new"}, {"rx-2", "new"}};
  }
  // Leaves behind a saved crawl that has read all statuses before the given one, and clears failAt
  // so that the next run can finish. An ASSERT in here returns only from this helper; the test
  // itself carries on.
  void interruptAt(std::string status) {
    failAt = std::move(status);
    ASSERT_TRUE(z->RefreshPrescriptions(Context(), kPharmacy));
    failAt.clear();
  }
  // The dashboard confirmed rx-1 and the open refresh has published it.
  void refreshOpen() {
    newRows = {{"rx-2", "new"}};
    confirmedRows = {{"rx-1", "confirmed"}};
    ASSERT_FALSE(z->RefreshOpenPrescriptions(Context(), kPharmacy));
    ASSERT_EQ(idsAndStatuses(held()), (std::vector<std::string>{"rx-2:new", "rx-1:confirmed"}));
  }
};

TEST_F(OpenRefreshes, AnOpenRefreshRestartsACrawlStillAtItsOpenStatusesOnce) {
  // At this point the saved crawl has read rx-1 as "new". Simply continuing at "confirmed" would
  // build on a list that the open refresh has since overtaken.
  interruptAt("confirmed");
  refreshOpen();
  const time::Time heldTime = heldAt();
  EXPECT_EQ(heldTime, kStart - std::chrono::hours(1)) << "the open refresh keeps the held fetch time";
  dash.ForgetRequests();
  ASSERT_FALSE(z->RefreshPrescriptions(Context(), kPharmacy));
  EXPECT_EQ(pagesAsked(dash, "new"), std::vector<int>{1}) << "read again from the first status";
  EXPECT_EQ(idsAndStatuses(held()), (std::vector<std::string>{"rx-2:new", "rx-1:confirmed"}));
  // The restarted crawl bears its own start time again; the clock is not moved in this test, so
  // that is kStart.
  EXPECT_EQ(heldAt(), kStart);
}

TEST_F(OpenRefreshes, ACrawlPastItsOpenStatusesMergesTheNewerOpenRows) {
  // "canceled" is read after both open statuses, so the saved crawl holds rx-1 as "new" and will
  // not look at it again. Only the merge with the held rows can correct that.
  interruptAt("canceled");
  refreshOpen();
  dash.ForgetRequests();
  ASSERT_FALSE(z->RefreshPrescriptions(Context(), kPharmacy));
  EXPECT_TRUE(pagesAsked(dash, "new").empty()) << "no restart at a closed status";
  EXPECT_EQ(idsAndStatuses(held()), (std::vector<std::string>{"rx-2:new", "rx-1:confirmed"}))
      << "rx-1 as the open refresh saw it, not as the crawl read it before";
}

TEST_F(OpenRefreshes, AChangedLoginPublishesTheCrawlUnmerged) {
  interruptAt("canceled");
  f.source->SetPassword("second password");
  ASSERT_FALSE(z->Reconfigure(Context(), kPharmacy));
  refreshOpen();
  ASSERT_FALSE(z->RefreshPrescriptions(Context(), kPharmacy));
  // The dashboard no longer lists rx-1 as "new", so this row can only come from the pages read
  // before the interruption. After a change of login, the held rows are not merged into it.
  EXPECT_EQ(idsAndStatuses(held()), (std::vector<std::string>{"rx-1:new", "rx-2:new"}));
}

TEST_F(OpenRefreshes, WithoutHistoryOnlyNewRowsAreRefreshed) {
  // SetUp opened an adapter with history; this replaces it and its session, so the rows published
  // there play no part.
  ZeredivaOptions o = onDashboard(f, dash);
  z = f.adapter(std::move(o));
  s = f.session(*z);
  // rx-3 was "new" and is no longer: the refresh does not find it.
  Prescription gone;
  gone.ID = "rx-3";
  gone.Status = prescriptions::kStatusNew;
  gone.CreatedAt = kRecent;
  ASSERT_FALSE(s->publishPrescriptions(Context(), {gone}, kStart));
  dash.ForgetRequests();
  ASSERT_FALSE(z->RefreshOpenPrescriptions(Context(), kPharmacy));
  EXPECT_TRUE(pagesAsked(dash, "confirmed").empty());
  EXPECT_EQ(idsAndStatuses(held()), (std::vector<std::string>{"rx-1:new", "rx-2:new"}));
}

// The name ends in the row's position in the answer, which shows which of several rows with one id
// survived: "p-1-2" is the third row.
std::string products(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = R"({"data":{"data":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ",";
    out += R"({"id":")" + rows[i].first + R"(","name":")" + rows[i].first + "-" + std::to_string(i) +
           R"(","category_slug":")" + rows[i].second + R"("})";
  }
  return out + R"(],"meta":{"pagination":{"pageCount":1}}}})";
}

TEST_F(Crawls, TheCatalogueKeepsEachPassAndRefusesForeignCategories) {
  open(false);
  std::string flowerAnswer = products({{"p-1", "flower"}, {"p-2", "flower"}, {"p-1", "flower"}});
  serve(dash, kCatalogueView, "category_slug", [&](const std::string& category, int) {
    return JSON(category == "flower" ? flowerAnswer : products({{"p-1", "extract"}}));
  });
  ASSERT_FALSE(z->RefreshCatalogue(Context(), kPharmacy));
  auto [rows, at] = s->heldCatalogue();
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& p : *rows) got.push_back(p.ID + ":" + p.Category + ":" + p.Name);
  // Within one pass the last row of an id wins but keeps the place of the first, hence p-1-2
  // before p-2-1. The extract pass also has a p-1, which stays beside the flower one, so an id is
  // unique only within its category.
  EXPECT_EQ(got, (std::vector<std::string>{"p-1:flower:p-1-2", "p-2:flower:p-2-1", "p-1:extract:p-1-0"}));
  EXPECT_EQ(dash.RequestsTo(kCatalogueView).at(0).Body,
            R"({"pagination":{"page":1,"pageSize":50},"filters":{"items":[{"field":"is_flower","operator":"=",)"
            R"("value":1},{"field":"category_slug","operator":"=","value":"flower"},)"
            R"({"field":"just_visible","operator":"=","value":1}]}})");

  // The single foreign row p-4 makes the whole refresh fail; p-3, which does fit, is not taken
  // over either.
  flowerAnswer = products({{"p-3", "flower"}, {"p-4", " extract "}});
  auto refused = z->RefreshCatalogue(Context(), kPharmacy);
  EXPECT_EQ(codeOf(refused), "partner.unexpected_response");
  EXPECT_NE(logs.text().find("another category; the catalogue is not replaced\" category=flower"), std::string::npos)
      << logs.text();
  EXPECT_EQ(s->heldCatalogue().first->size(), 3u) << "the held catalogue stays";
}

TEST_F(Crawls, TheSelectedSourceServesTheInboxOfItsSession) {
  open(true);
  std::vector<Prescription> rows;
  for (int i = 0; i < 120; ++i) {
    Prescription p;
    p.ID = "rx-" + std::to_string(i);
    p.Status = i % 2 ? prescriptions::kStatusComplete : prescriptions::kStatusNew;
    rows.push_back(p);
  }
  ASSERT_FALSE(s->publishPrescriptions(Context(), rows, kStart));
  auto source = z->SelectedSource(Context(), kPharmacy);
  ASSERT_TRUE(source);
  auto* inbox = dynamic_cast<prescriptions::InboxSource*>(source->get());
  ASSERT_NE(inbox, nullptr);
  // Page 3 at 50 rows a page: 120 rows make three pages, the last with 120 - 100 = 20.
  auto page = inbox->ListPrescriptionInbox(Context(), kPharmacy, {3, 50});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Rows.size(), 20u);
  EXPECT_EQ(page->PageCount, 3);

  // From here the credential source refuses. The second pharmacy can still choose its source; the
  // missing login surfaces only when the inbox is listed.
  f.source->Refuse(kErrNotConfigured);
  const tenant::ID other = tenant::MustParse("apotheke-ohne-login");
  auto unbound = z->SelectedSource(Context(), other);
  ASSERT_TRUE(unbound) << "choosing the source never fails";
  auto* unboundInbox = dynamic_cast<prescriptions::InboxSource*>(unbound->get());
  ASSERT_NE(unboundInbox, nullptr);
  auto failed = unboundInbox->ListPrescriptionInbox(Context(), other, {1, 50});
  ASSERT_FALSE(failed);
  EXPECT_EQ(codeOf(failed.error()), "partner.not_configured");
}

// Crawls over the snapshot store on PostgreSQL: a second adapter on the same store stands for a restart.
class StoredCrawls : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or failure in the base SetUp returns only from that function, so a null store has to
    // be caught here before a repository is built on it.
    if (!store_) return;
    snapshots_ = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
  }
  // Each call gives a new adapter with nothing in memory, on the same snapshots; whatever it can
  // list without a refresh was therefore read from the store.
  std::shared_ptr<Zerediva> open() { return f_.adapter(storedOnDashboard(f_, dash_, snapshots_)); }

  AdapterFixture f_;
  dashboardtest::Dashboard dash_;
  std::shared_ptr<SnapshotStore> snapshots_;
  capturedLog logs_;
};

TEST_F(StoredCrawls, CrawledRowsAreStoredAndAFailedCrawlStoresNothing) {
  auto first = open();
  serve(dash_, kView, "status", [](const std::string&, int) { return JSON(envelope(rowsOf(3, "new"))); });
  std::string flower = products({{"p-1", "flower"}});
  serve(dash_, kCatalogueView, "category_slug", [&](const std::string& category, int) {
    return JSON(category == "flower" ? flower : products({{"p-2", "extract"}}));
  });
  ASSERT_FALSE(first->RefreshPrescriptions(Context(), tenant_));
  ASSERT_FALSE(first->RefreshCatalogue(Context(), tenant_));
  // The flower pass now answers an extract product, which refuses the whole refresh. The clock
  // moves on five minutes so that a wrongly stored catalogue would show in its fetch time.
  flower = products({{"p-3", "extract"}});
  f_.now = kStart + std::chrono::minutes(5);
  EXPECT_EQ(codeOf(first->RefreshCatalogue(Context(), tenant_)), "partner.unexpected_response");

  auto restarted = open();
  auto times = restarted->PrescriptionFetchTimes(Context(), tenant_);
  ASSERT_TRUE(times) << times.error().Text();
  EXPECT_EQ(*times, std::vector<time::Time>{kStart});
  auto page = restarted->ListPrescriptionInbox(Context(), tenant_, {1, 50});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(idsAndStatuses(page->Rows), (std::vector<std::string>{"rx-1:new", "rx-2:new", "rx-3:new"}));
  auto catalogue = restarted->ListInventoryProducts(Context(), tenant_, {1, 50});
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  ASSERT_EQ(catalogue->Rows.size(), 2u) << "the refused pass stored nothing";
  EXPECT_EQ(catalogue->Rows[0].ID, "p-1");
  // Still the time of the first refresh, not five minutes later: the refused one left the stored
  // fetch time alone as well.
  EXPECT_EQ(catalogue->FetchedAt, kStart);
}

}  // namespace
}  // namespace veltrano::telemedicine
