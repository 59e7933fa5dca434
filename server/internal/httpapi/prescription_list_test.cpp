/*
 * Checks the prescription list at two levels. The window tests build rows by hand, turn a query
 * string into a window and compare the ids that remain after filter, sort and paging, so they need
 * neither a server nor an inbox. The last test sends GET requests through the registered routes
 * and searches the raw JSON answer. For that it swaps in an in-memory inbox and write queue, and
 * the inbox counts its reads so the test can tell how far a request got.
 */
#include "server/internal/httpapi/prescription_list.h"

#include <gtest/gtest.h>

#include "base/net/url.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/prescriptions_routes.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// Each quantity becomes one line of the row. A nullopt gives a line without a quantity, while an
// empty vector gives a row with no lines at all, and the amount sort has to cope with both.
prescriptionListRow rowOf(std::string id, std::string status, std::vector<std::optional<std::string>> quantities = {},
                          std::string created = "") {
  prescriptionListRow r;
  r.id = std::move(id);
  r.status = std::move(status);
  r.createdAt = std::move(created);
  for (auto& q : quantities) r.items.push_back({"Blüte", q});
  return r;
}

std::vector<std::string> idsOf(const prescriptionListView& v) {
  std::vector<std::string> ids;
  for (const auto& r : v.rows) ids.push_back(r.id);
  return ids;
}

// Uses EXPECT because gtest's ASSERT macros can only return from a void function. The error text
// is evaluated only when the expectation fails, so a good window never touches w.error(). After a
// refusal an empty window comes back and the calling test runs on.
prescriptionWindow windowOf(const std::string& query) {
  auto values = net::ParseQuery(query);
  EXPECT_TRUE(values.has_value());
  auto w = readPrescriptionWindow(*values);
  EXPECT_TRUE(w.has_value()) << query << ": " << w.error().Text();
  return w.has_value() ? *w : prescriptionWindow{};
}

// Pins the limits of the query: status values are case-sensitive, a size of 101 is too large and
// pages count from 1. An order without a sort is refused as well, and the fault then names
// "order".
TEST(PrescriptionWindow, RefusalsNameTheParameter) {
  struct Case {
    std::string query, parameter;
  } cases[] = {{"status=Open", "status"},         {"size=101", "size"},    {"page=0", "page"},
               {"sort=amount&order=up", "order"}, {"order=desc", "order"}, {"sort=price", "sort"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = readPrescriptionWindow(*net::ParseQuery(c.query));
    ASSERT_FALSE(w.has_value());
    auto fault = apperr::From(w.error());
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->Code(), "request.invalid_parameter");
    EXPECT_EQ(fault->Params().Find("parameter")->AsString(), c.parameter);
  }
}

// Rows fall into three groups: numeric sums, quantities that are no plain number, and rows without
// a quantity. "10" and "2,5" add up to 12.5 with a decimal comma, whereas "5 g" yields no amount.
// Descending reverses the first two groups, so "word" comes first and "five" fourth, but the blank
// rows stay last in their input order.
TEST(PrescriptionWindow, AmountSortPlacesUnknownAndBlankLast) {
  const std::vector<prescriptionListRow> rows = {
      rowOf("sum", "new", {"10", "2,5"}), rowOf("none", "new", {std::nullopt}), rowOf("five", "new", {"5"}),
      rowOf("unit", "new", {"5 g"}),      rowOf("word", "new", {"zehn"}),       rowOf("nolines", "new"),
  };
  EXPECT_EQ(prescriptionAmount(rows[0].sortRow()), 12.5);
  EXPECT_EQ(prescriptionAmount(rows[3].sortRow()), std::nullopt);
  EXPECT_EQ(idsOf(windowOf("sort=amount").apply(rows)),
            (std::vector<std::string>{"five", "sum", "unit", "word", "none", "nolines"}));
  EXPECT_EQ(idsOf(windowOf("sort=amount&order=desc").apply(rows)),
            (std::vector<std::string>{"word", "unit", "sum", "five", "none", "nolines"}));
}

TEST(PrescriptionWindow, StatusRankFilterSummaryAndTerms) {
  std::vector<prescriptionListRow> rows = {rowOf("a", "canceled"), rowOf("b", "weird"), rowOf("c", "new"),
                                           rowOf("d", "complete"), rowOf("e", "confirmed")};
  rows[2].customerName = "Anna MÜLLER";
  rows[4].platform = "Dr. Ansay";
  // The rank is new, confirmed, complete, canceled. An unrecognised status such as "weird" stays
  // last in both directions.
  EXPECT_EQ(idsOf(windowOf("sort=status").apply(rows)), (std::vector<std::string>{"c", "e", "d", "a", "b"}));
  EXPECT_EQ(idsOf(windowOf("sort=status&order=desc").apply(rows)), (std::vector<std::string>{"a", "d", "e", "c", "b"}));

  prescriptionListView open = windowOf("status=open").apply(rows);
  EXPECT_EQ(idsOf(open), (std::vector<std::string>{"b", "c", "e"}));
  // Read as total 5, open 3, new 1, confirmed 1, canceled 1. Open counts "new", "confirmed" and
  // "weird", while "complete" appears only in the total. The figures cover all five rows although
  // the filter keeps three.
  EXPECT_EQ(open.summary, (prescriptionSummaryView{5, 3, 1, 1, 1}));
  EXPECT_EQ(idsOf(windowOf("status=unknown").apply(rows)), std::vector<std::string>{"b"});
  // %C3%BC is the UTF-8 form of "ü" and has to match the capital "Ü" in the name, so case folding
  // must reach beyond ASCII. Spelling it "ue" finds nothing.
  EXPECT_EQ(idsOf(windowOf("query=m%C3%BCller").apply(rows)), std::vector<std::string>{"c"});
  EXPECT_EQ(idsOf(windowOf("query=mueller").apply(rows)), std::vector<std::string>{});
  EXPECT_EQ(idsOf(windowOf("query=ansay").apply(rows)), std::vector<std::string>{"e"});
}

TEST(PrescriptionWindow, PagingAndItsDefaultSort) {
  std::vector<prescriptionListRow> rows;
  for (int i = 0; i < 25; ++i) {
    // The zero padding up to the ninth day makes text order equal to date order: p0 gets day 01,
    // p8 day 09 and p24 day 25.
    rows.push_back(
        rowOf("p" + std::to_string(i), "new", {}, "2026-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1)));
  }
  // Page 3 skips 20 rows and holds the remaining 5, while count still reports all 25. A page past
  // the end is empty rather than refused.
  prescriptionListView page3 = windowOf("page=3&size=10&sort=date").apply(rows);
  EXPECT_EQ(page3.count, 25);
  EXPECT_EQ(idsOf(page3), (std::vector<std::string>{"p20", "p21", "p22", "p23", "p24"}));
  prescriptionListView page4 = windowOf("page=4&size=10").apply(rows);
  EXPECT_TRUE(page4.rows.empty());
  EXPECT_EQ(page4.count, 25);
  EXPECT_EQ(page4.page, 4);
  // "size" alone pages and sorts by date descending; without it the inbox order stays.
  EXPECT_EQ(idsOf(windowOf("size=2").apply(rows)), (std::vector<std::string>{"p24", "p23"}));
  EXPECT_EQ(idsOf(windowOf("").apply(rows)).front(), "p0");
  // Page 0 stands for an unpaged answer, which is why the route test expects no "page" key.
  EXPECT_EQ(windowOf("").apply(rows).page, 0);
}

class listInbox final : public PrescriptionInbox {
 public:
  Result<std::vector<prescriptions::PrescriptionCheck>> Check(const Context&, const tenant::ID&,
                                                              const std::vector<std::string>&) override {
    return std::vector<prescriptions::PrescriptionCheck>{};
  }
  Result<std::vector<prescriptions::Outcome>> Confirm(const Context&, const tenant::ID&,
                                                      const std::vector<std::string>&,
                                                      const prescriptions::ConfirmOptions&) override {
    return std::vector<prescriptions::Outcome>{};
  }
  Result<std::vector<prescriptions::Prescription>> List(const Context&, const tenant::ID&) override {
    ++lists;
    return list;
  }
  Result<std::vector<prescriptions::Outcome>> SetStatus(const Context&, const tenant::ID&,
                                                        const std::vector<std::string>&, const prescriptions::Status&,
                                                        const prescriptions::MailOptions&) override {
    return std::vector<prescriptions::Outcome>{};
  }
  std::vector<prescriptions::Prescription> list;
  int lists = 0;
};

TEST(PrescriptionList, VisibleRowsPendingWritesAndActions) {
  auto inbox = std::make_shared<listInbox>();
  prescriptions::Prescription a;
  a.ID = "rx-1";
  a.Status = prescriptions::kStatusNew;
  a.DocumentID = "doc";
  prescriptions::Item item;
  item.Name = "Blüte";
  item.Quantity = {"10", true};
  a.Products = std::vector<prescriptions::Item>{item};
  prescriptions::Prescription b;
  b.ID = "rx-2";
  b.Status = prescriptions::Status("archived");
  inbox->list = {a, b};
  auto writes = std::make_shared<FakeWriteQueue>();
  writes->jobs = {jobOf("job-1", zeredivawrites::kPrescriptionStatus, "rx-1")};
  const areaRoutes routes(
      [&](recordingMux& mux) { RegisterPrescriptions(mux, writes, nullptr, nullptr, nullptr, inbox, std::nullopt); });
  auto rec = routes.serve("GET", "/api/v1/prescriptions?status=Open");
  EXPECT_EQ(rec.Code, 400);
  // The query is refused before the inbox is read, so a bad filter costs no List call.
  EXPECT_EQ(inbox->lists, 0);
  rec = routes.serve("GET", "/api/v1/prescriptions");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The default policy shows "unknown" statuses, so both rows are listed.
  EXPECT_NE(rec.Body.find("\"actions\":[\"accept\",\"reject\",\"assign\"]"), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find("\"pendingWrite\":{\"jobId\":\"job-1\""), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find("\"documentAvailable\":true,\"items\":[{\"name\":\"Blüte\",\"quantity\":\"10\"}]"),
            std::string::npos)
      << rec.Body;
  // The adjacent keys are part of the check: empty texts, a false statusPending and a missing
  // pendingWrite must be left out, yet items stays as an empty array.
  EXPECT_NE(rec.Body.find("\"id\":\"rx-2\",\"prepaid\":false,\"status\":\"archived\",\"documentAvailable\":false,"
                          "\"items\":[]"),
            std::string::npos)
      << rec.Body;
  EXPECT_EQ(rec.Body.find("\"page\""), std::string::npos);
}

}  // namespace
}  // namespace veltrano::httpapi
