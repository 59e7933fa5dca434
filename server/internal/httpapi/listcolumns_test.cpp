/*
 * Runs small hand-made rows and query strings through the list routes' sort columns, filters,
 * ranks and vocabularies and compares the outcome with fixed answers. Sort checks go through
 * Sorted, which hands the rows to paging::SortThen and keeps one label per row, so an expected
 * order reads as a list of names. Several of those orders contain rows that rank equal, and they
 * hold only while such rows stay in input order. The tables of the prescription, office and
 * protocol lists come from their accessors, while columnsFor is tried on a local row type.
 */
#include "server/internal/httpapi/listcolumns.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::httpapi {
namespace {

// An empty tie names no second key, so the order in which a test lists its rows then decides
// between equal ones. R is deduced from both rows and table, which keeps a table from being used
// with another row type.
template <class R, class F>
std::vector<std::string> Sorted(const std::vector<R>& rows, const paging::Columns<R>& table, std::string_view key,
                                bool desc, std::string_view tie, bool tie_desc, F label) {
  std::vector<std::string> out;
  for (const auto& r : paging::SortThen(rows, key, desc, tie, tie_desc, table)) out.push_back(label(r));
  return out;
}

using Names = std::vector<std::string>;

// No quantities gives a row without items, which is a different case from one item with a blank
// quantity. Every item gets the same name because the tests vary only the quantities.
prescriptionRowView Prescription(std::string id, std::vector<std::string> quantities, std::string status = "new",
                                 std::string name = "", std::string created = "") {
  prescriptionRowView r;
  r.id = std::move(id);
  r.status = std::move(status);
  r.customerName = std::move(name);
  r.createdAt = std::move(created);
  for (auto& q : quantities) r.items.push_back({"Blüte", std::move(q)});
  return r;
}

TEST(PrescriptionColumns, AmountsStatusesAndTheDateTieBreak) {
  const auto& table = prescriptionColumns();
  auto id = [](const prescriptionRowView& r) { return r.id; };

  // Only "sum" and "five" have amounts, 12.5 and 5. "ca. 10" is not plain digits, so it sorts as
  // text with "a x1" and "b", and "none" and "blank" have nothing to show.
  std::vector<prescriptionRowView> amounts = {
      Prescription("approx", {"ca. 10"}), Prescription("sum", {"10", " 2,5 "}), Prescription("none", {}),
      Prescription("five", {"5.0"}),      Prescription("b-text", {"b"}),        Prescription("a-text", {"a", "x1"}),
      Prescription("blank", {"  "}),
  };
  EXPECT_EQ(prescriptionAmount(amounts[1]).value_or(0), 12.5);
  EXPECT_FALSE(prescriptionAmount(amounts[0]));
  EXPECT_FALSE(prescriptionAmount(amounts[2])) << "no items, no amount";
  // The quantities are joined untrimmed: "10", the joining blank and " 2,5 " give two blanks in
  // the middle and one at the end.
  EXPECT_EQ(prescriptionStatedAmount(amounts[1]), "10  2,5 ");
  EXPECT_EQ(Sorted(amounts, table, "amount", false, "", false, id),
            (Names{"five", "sum", "a-text", "b-text", "approx", "none", "blank"}))
      << "amounts first by value, then stated texts bytewise, blank ones last";

  std::vector<prescriptionRowView> statuses = {
      Prescription("c", {}, "canceled"), Prescription("x", {}, "weird"),     Prescription("n", {}, "new"),
      Prescription("k", {}, "complete"), Prescription("f", {}, "confirmed"), Prescription("y", {}, ""),
  };
  // Descending turns round the ranks 0 to 3 but not the placement of unknown statuses: "weird" and
  // "" share rank -1 and close both orders, in input order.
  EXPECT_EQ(Sorted(statuses, table, "status", false, "", false, id), (Names{"n", "f", "k", "c", "x", "y"}));
  EXPECT_EQ(Sorted(statuses, table, "status", true, "", false, id), (Names{"c", "k", "f", "n", "x", "y"}));

  std::vector<prescriptionRowView> named = {
      Prescription("old", {}, "new", "Müller", "2026-01-01T10:00:00Z"),
      Prescription("other", {}, "new", "Albers", "2026-01-03T10:00:00Z"),
      Prescription("new", {}, "new", "müller ", "2026-01-02T10:00:00Z"),
      Prescription("undated", {}, "new", "MULLER", ""),
  };
  // "Müller" and "müller " have to count as one name here, so that the tie-break puts 2 January
  // before 1 January although "old" is listed first. The row without a date ends both orders, even
  // with "date" descending.
  EXPECT_EQ(Sorted(named, table, "name", false, kDateTieBreak, true, id), (Names{"other", "new", "old", "undated"}));
  EXPECT_EQ(Sorted(named, table, "date", true, kDateTieBreak, true, id), (Names{"other", "new", "old", "undated"}));
}

TEST(PrescriptionColumns, StatusFilter) {
  struct Case {
    std::string query, want;
    // The cases fix three rules: blanks around the word are trimmed, the first of repeated
    // parameters counts even when a later one is bogus, and capitals are not folded, so "Open" is
    // refused.
    bool refused;
  } cases[] = {
      {"", "", false},           {"status=%20open%20", "open", false}, {"status=any&status=bogus", "any", false},
      {"status=Open", "", true}, {"status=bogus", "", true},
  };
  for (const auto& c : cases) {
    auto q = net::ParseQuery(c.query);
    ASSERT_TRUE(q);
    auto got = prescriptionStatusFilter(*q);
    EXPECT_EQ(!got.has_value(), c.refused) << c.query;
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(apperr::From(got.error())->Params().Map().at("parameter").AsString(), "status");
    }
  }
  // "open" spans several statuses and "unknown" keeps just those outside the known words, so a
  // plain comparison of filter and status would not do. An empty filter keeps even an odd status.
  EXPECT_TRUE(prescriptionStatusKept("open", "confirmed"));
  EXPECT_FALSE(prescriptionStatusKept("open", "canceled"));
  EXPECT_TRUE(prescriptionStatusKept("unknown", "odd"));
  EXPECT_FALSE(prescriptionStatusKept("unknown", "new"));
  EXPECT_TRUE(prescriptionStatusKept("", "odd"));
  EXPECT_FALSE(prescriptionStatusKept("new", "confirmed"));
}

TEST(NaturalOrder, DigitRunsByValue) {
  struct Case {
    std::string a, b;
    // Both flags false means the texts rank equal, as with "a007" and "A7", where case and leading
    // zeros drop out. "Z" comes after "[" because it is compared as "z", byte 122 against 91;
    // unfolded it would be 90 and come first.
    bool less, greater;
  } cases[] = {
      {"A2", "A10", true, false},    {"a007", "A7", false, false}, {"A7", "A7-1", true, false},
      {"B1", "a9", false, true},     {"", "A", true, false},       {"A0", "A00", false, false},
      {"A10b", "A10a", false, true}, {"Z", "[", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(naturalLess(c.b, c.a), c.greater) << c.b << " < " << c.a;
  }
}

TEST(OfficeColumns, UndatedLastAndRanks) {
  // Takes a day of January 2026, so the rows differ by date alone. A row that skips this helper
  // keeps an empty createdAt.
  auto at = [](int day) { return std::optional<response::Instant>(response::Instant(time::Date(2026, 1, day))); };
  std::vector<officeOrderRow> rows(4);
  rows[0].orderNumber = "A10";
  rows[0].createdAt = at(2);
  rows[1].orderNumber = "A2";
  rows[2].orderNumber = "A3";
  rows[2].createdAt = at(1);
  rows[3].orderNumber = "A4";
  rows[3].createdAt = at(3);
  const auto& table = officeOrderColumns();
  auto number = [](const officeOrderRow& r) { return r.orderNumber; };
  // "A2" has no date and stays last in both directions; only the dated rows swap ends.
  EXPECT_EQ(Sorted(rows, table, "date", false, "", false, number), (Names{"A3", "A10", "A4", "A2"}));
  EXPECT_EQ(Sorted(rows, table, "date", true, "", false, number), (Names{"A4", "A10", "A3", "A2"}));
  EXPECT_EQ(Sorted(rows, table, "orderNumber", false, "", false, number), (Names{"A2", "A3", "A4", "A10"}));

  officeOrderRow r;
  // The two ends of the status list are checked, 1 and 12, so a status added or dropped in between
  // shows up here. Matching is exact, hence "New" gives -1.
  r.reservationStatus = "onhold_other";
  EXPECT_EQ(officeStatusRank(r), 12);
  r.reservationStatus = "new";
  EXPECT_EQ(officeStatusRank(r), 1);
  r.reservationStatus = "New";
  EXPECT_EQ(officeStatusRank(r), -1);
  r.paymentStatus = "billed";
  EXPECT_EQ(officePaymentRank(r), 0);
  // The payment word is spelled "cancelled"; the spelling with one "l", which prescriptions use,
  // is unknown here.
  r.paymentStatus = "canceled";
  EXPECT_EQ(officePaymentRank(r), -1);
  r.intakeApproval.required = true;
  r.intakeApproval.approved = false;
  EXPECT_EQ(officeApprovalRank(r), 0);
  // An approval counts even when none was required, so the required flag matters only while
  // approved is false.
  r.intakeApproval.required = false;
  r.intakeApproval.approved = true;
  EXPECT_EQ(officeApprovalRank(r), 1);
  r.intakeApproval.approved = false;
  EXPECT_EQ(officeApprovalRank(r), 2);
  r.delivery = "dhl";
  EXPECT_EQ(officeDeliverySortKey(r), "dhl");

  // The default steps in only when a window was asked for and no key was given; a sort the caller
  // chose is left as it is.
  EXPECT_EQ(windowedDefaultSorting({}, true), (paging::Sorting{"date", true}));
  EXPECT_EQ(windowedDefaultSorting({}, false), paging::Sorting{});
  EXPECT_EQ(windowedDefaultSorting({"name", false}, true), (paging::Sorting{"name", false}));
}

TEST(ProtocolColumns, StatusOrderAndUnevaluatedMassesLast) {
  using weighing::ToleranceStatus;
  // Target and measured mass get the same number, so any difference between the two orders below
  // comes from the status.
  auto row = [](std::string order, ToleranceStatus s, std::int64_t target) {
    weighing::Summary r;
    r.Order = std::move(order);
    r.Status = s;
    r.Target = weighing::Mass(target);
    r.Measured = weighing::Mass(target);
    return r;
  };
  std::vector<weighing::Summary> rows = {
      row("within", ToleranceStatus::kWithin, 5),         row("none", ToleranceStatus::kNotEvaluated, 1),
      row("exceeded", ToleranceStatus::kExceeded, 9),     row("na", ToleranceStatus::kNotApplicable, 2),
      row("unknown", ToleranceStatus::kTargetUnknown, 3),
  };
  const auto& table = protocolColumns();
  auto order = [](const weighing::Summary& r) { return r.Order; };
  EXPECT_EQ(Sorted(rows, table, "status", false, "", false, order),
            (Names{"exceeded", "unknown", "within", "na", "none"}));
  // Only "exceeded" with 9 and "within" with 5 have a target that counts. The others hold 1, 2 and
  // 3 but follow in input order, also when descending.
  EXPECT_EQ(Sorted(rows, table, "target", true, "", false, order),
            (Names{"exceeded", "within", "none", "na", "unknown"}));
  // A measured mass still counts when the target is unknown, so "unknown" leads with 3, and only
  // the unevaluated and not applicable rows go last.
  EXPECT_EQ(Sorted(rows, table, "measured", false, "", false, order),
            (Names{"unknown", "within", "exceeded", "none", "na"}));

  auto release = protocolReleaseFilter(*net::ParseQuery("release=pending"));
  EXPECT_EQ(release.value_or(""), "pending");
  EXPECT_FALSE(protocolReleaseFilter(*net::ParseQuery("release=open")));
}

TEST(AreaColumnKeys, DeclaredTablesRefuseOtherKeys) {
  struct Row {
    int v = 0;
  };
  std::vector<std::string> placed_last;
  // The second callback records each key it is asked for, which shows that a placement is fetched
  // only for keys marked as placed last.
  auto table = columnsFor<Row>(
      kReorderColumnKeys, [](std::string_view) { return [](const Row& a, const Row& b) { return a.v < b.v; }; },
      [&](std::string_view key) {
        placed_last.emplace_back(key);
        return [](const Row&) { return false; };
      });
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(placed_last, (Names{"coverage"}));
  // "margin" is a sort key of the product list, but each table accepts just its own keys, and the
  // refusal names the parameter "sort".
  auto margin = paging::ReadSorting(*net::ParseQuery("sort=margin"), table);
  ASSERT_FALSE(margin);
  EXPECT_EQ(apperr::From(margin.error())->Params().Map().at("parameter").AsString(), "sort");
  EXPECT_TRUE(paging::ReadSorting(*net::ParseQuery("sort=coverage&order=desc"), table));
  // An empty comparison has to stop the building of the table; the very first key already throws,
  // so no half-filled table gets out.
  EXPECT_THROW((columnsFor<Row>(
                   kBatchColumnKeys, [](std::string_view) { return std::function<bool(const Row&, const Row&)>(); },
                   [](std::string_view) { return std::function<bool(const Row&)>(); })),
               Panic);
}

TEST(Vocabularies, WordsAndWireNames) {
  EXPECT_EQ(documentKindOf("manufacture"), products::DocumentKind::kManufacture);
  EXPECT_FALSE(documentKindOf("Manufacture"));
  EXPECT_FALSE(documentKindOf("unknown"));
  EXPECT_EQ(serviceLevelOf("express"), shipping::ServiceLevel::kExpress);
  EXPECT_FALSE(serviceLevelOf("from_order"));
  auto name = [](products::DocumentKind k) { return products::String(k); };
  // No values must give an empty list, and the next check shows that names follow the order of the
  // input and not that of the enum.
  EXPECT_EQ(wireNames(std::vector<products::DocumentKind>{}, name), Names{});
  EXPECT_EQ(wireNames(std::vector{products::DocumentKind::kInspection, products::DocumentKind::kPlausibility}, name),
            (Names{"inspection", "plausibility"}));
}

}  // namespace
}  // namespace veltrano::httpapi
