/*
 * Tests the paging toolkit from query text to finished page. Query and Refused translate between
 * raw strings and results, so that the tables can state a query beside either the expected value
 * or the name of the refused parameter. Row and Table supply a small sortable record with a text,
 * a date, a ranked and a deliberately unusable column. The sorting cases compare only names, which
 * is enough because each row's name is spelled differently.
 */
#include "server/internal/httpapi/paging/paging.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::paging {
namespace {

// A query that does not parse fails the test without stopping it, and the case goes on with no
// parameters.
net::Values Query(std::string_view raw) {
  auto q = net::ParseQuery(raw);
  EXPECT_TRUE(q.has_value()) << raw;
  return q.value_or(net::Values{});
}

// "" for success, else the refused parameter.
template <class T>
std::string Refused(const Result<T>& r) {
  if (r.has_value()) return "";
  auto ae = apperr::From(r.error());
  // Only an invalid-parameter error counts as a refusal; any other error fails the test here,
  // whatever name is returned below.
  EXPECT_TRUE(ae && ae->Code() == "request.invalid_parameter") << r.error().Text();
  // The "?" matches no expected name, so an error of the wrong kind also fails the caller's
  // comparison.
  if (!ae) return "?";
  auto it = ae->Params().Map().find("parameter");
  return it == ae->Params().Map().end() ? "?" : it->second.AsString();
}

// The route has a default size of 10 and a ceiling of 100, so 100 is accepted and 101 refused. The
// two longest numbers are INT64_MAX, which still passes, and one above it, which no longer fits.
// "page=2&page=3" shows that the last value counts.
TEST(Read, PageAndSize) {
  struct Case {
    std::string query;
    Window want;
    std::string refused;
  } cases[] = {
      {"", {1, 10}, ""},
      {"page=0", {}, "page"},
      {"page=-1", {}, "page"},
      {"page=abc", {}, "page"},
      {"page=", {}, "page"},
      {"page=1.5", {}, "page"},
      {"size=0", {}, "size"},
      {"size=100", {1, 100}, ""},
      {"size=101", {}, "size"},
      {"page=%202%20", {2, 10}, ""},
      {"page=%2B2", {2, 10}, ""},
      {"page=2&page=3", {3, 10}, ""},
      {"page=9223372036854775807", {INT64_MAX, 10}, ""},
      {"page=9223372036854775808", {}, "page"},
      {"page=2&size=x", {}, "size"},
  };
  for (const auto& c : cases) {
    auto got = Read(Query(c.query), 10, 100);
    EXPECT_EQ(Refused(got), c.refused) << c.query;
    // The expected window of a refused case is left at its defaults and is not compared.
    if (c.refused.empty() && got) {
      EXPECT_EQ(*got, c.want) << c.query;
    }
  }
}

// Each pair breaks one limit rule: a default below 1, or a ceiling below the default. These are
// faults of the route and not of the request, so Read must throw rather than return an error.
TEST(Read, RouteLimitsMustBeSound) {
  for (auto [def, ceiling] : {std::pair<std::int64_t, std::int64_t>{0, 10}, {10, 9}, {-1, 5}}) {
    try {
      (void)Read(net::Values{}, def, ceiling);
      // Reached only when Read returned normally.
      ADD_FAILURE() << def << "/" << ceiling << " did not stop";
    } catch (const Panic& p) {
      EXPECT_EQ(std::any_cast<std::string>(p.Value()),
                "paging: a route needs a default size and a ceiling at or above it");
    }
  }
}

// A query with only a sort yields success with no window inside, which differs from an error. One
// of the two parameters is enough for a window, and the other takes its default.
TEST(ReadWindow, OnlyWhenAskedFor) {
  auto none = ReadWindow(Query("sort=name"), 10, 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto sized = ReadWindow(Query("size=5"), 10, 100);
  ASSERT_TRUE(sized && sized->has_value());
  EXPECT_EQ(**sized, (Window{1, 5}));
  EXPECT_EQ(Refused(ReadWindow(Query("page=0"), 10, 100)), "page");
}

struct Row {
  std::string name;
  std::string date;
  int rank = 0;
  friend bool operator==(const Row&, const Row&) = default;
};

// The "broken" column has no Less, so a sort by it must leave the rows as they are. "date" is
// written out by hand, with empty dates last.
Columns<Row> Table() {
  return {TextColumn<Row>("name", [](const Row& r) { return r.name; }),
          Column<Row>{"date", [](const Row& a, const Row& b) { return a.date < b.date; },
                      [](const Row& r) { return r.date.empty(); }},
          RankedColumn<Row>("rank", [](const Row& r) { return r.rank; }), Column<Row>{"broken", nullptr, nullptr}};
}

// Unlike page and size, the first of several values counts here. Keys and directions are
// case-sensitive, and a blank order means ascending.
TEST(ReadSorting, KeysAndDirections) {
  struct Case {
    std::string query;
    Sorting want;
    std::string refused;
  } cases[] = {
      {"", {}, ""},
      {"sort=name", {"name", false}, ""},
      {"sort=name&order=%20", {"name", false}, ""},
      {"sort=name&order=asc", {"name", false}, ""},
      {"sort=%20date%20&order=desc", {"date", true}, ""},
      {"sort=name&sort=date", {"name", false}, ""},
      {"sort=name&order=desc&order=asc", {"name", true}, ""},
      {"sort=Name", {}, "sort"},
      {"sort=unknown", {}, "sort"},
      {"sort=name&order=ASC", {}, "order"},
      {"sort=name&order=Desc", {}, "order"},
      {"order=desc", {}, "order"},
      {"sort=%20&order=%20", {}, ""},
  };
  auto table = Table();
  for (const auto& c : cases) {
    auto got = ReadSorting(Query(c.query), table);
    EXPECT_EQ(Refused(got), c.refused) << c.query;
    if (c.refused.empty() && got) {
      EXPECT_EQ(*got, c.want) << c.query;
    }
  }
}

std::vector<std::string> Names(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// "apfel" and "Äpfel" fold to the same key, as do "Birne" and "birne", so their order shows
// stability or the tie-break. With dates descending, "Äpfel" of 3 January comes before "apfel" of
// 1 January. The two blank names stay at the end in both directions.
TEST(SortThen, LastPlacementTieBreakAndStability) {
  const std::vector<Row> rows = {
      {"Birne", "2026-01-02", 1}, {"  ", "2026-01-05", 0},    {"apfel", "2026-01-01", -1},
      {"Äpfel", "2026-01-03", 2}, {"birne", "2026-01-04", 0}, {"", "", 3},
  };
  auto table = Table();
  using V = std::vector<std::string>;
  struct Case {
    std::string name, key;
    bool desc;
    std::string tie;
    bool tie_desc;
    V want;
  } cases[] = {
      {"text ascending, equal folded names keep their order, blanks last",
       "name",
       false,
       "",
       false,
       {"apfel", "Äpfel", "Birne", "birne", "  ", ""}},
      {"text descending, blanks still last in their order",
       "name",
       true,
       "",
       false,
       {"Birne", "birne", "apfel", "Äpfel", "  ", ""}},
      {"tie-break by date descending", "name", false, "date", true, {"Äpfel", "apfel", "birne", "Birne", "  ", ""}},
      {"tie-break equal to the sort is dropped",
       "name",
       true,
       "name",
       true,
       {"Birne", "birne", "apfel", "Äpfel", "  ", ""}},
      {"ranked: unknown last", "rank", false, "", false, {"  ", "birne", "Birne", "Äpfel", "", "apfel"}},
      {"ranked descending: unknown still last",
       "rank",
       true,
       "",
       false,
       {"", "Äpfel", "Birne", "  ", "birne", "apfel"}},
      {"unknown key leaves the rows and skips the tie-break", "nope", false, "date", false, Names(rows)},
      {"empty key", "", false, "date", false, Names(rows)},
      {"column without Less", "broken", false, "date", false, Names(rows)},
  };
  for (const auto& c : cases) {
    // SortThen must sort a copy, so the input is compared with its state before the call.
    const std::vector<Row> before = rows;
    EXPECT_EQ(Names(SortThen(rows, c.key, c.desc, c.tie, c.tie_desc, table)), c.want) << c.name;
    EXPECT_EQ(rows, before) << c.name;
  }
}

// The 25 rows hold their own index, so the expected items read as row numbers. Pages beyond the
// end are empty, yet they still report the requested number and the full total; the INT64_MAX
// cases would expose an overflow in the range arithmetic.
TEST(Of, WindowsOfRows) {
  std::vector<int> rows(25);
  for (int i = 0; i < 25; ++i) rows[i] = i;
  struct Case {
    std::size_t n;
    std::int64_t page, size;
    std::vector<int> want;
  } cases[] = {
      {25, 1, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {25, 3, 10, {20, 21, 22, 23, 24}},
      {25, 4, 10, {}},
      {0, 1, 10, {}},
      {25, INT64_MAX, 10, {}},
      {25, INT64_MAX, 100, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> in(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.n));
    auto p = Of(in, c.page, c.size);
    EXPECT_EQ(p.Items, c.want) << c.page;
    EXPECT_EQ(p.Number, c.page);
    EXPECT_EQ(p.Size, c.size);
    EXPECT_EQ(p.Total, static_cast<std::int64_t>(c.n));
  }
  // An empty page must be written with an empty array and not with null.
  auto empty = json::Marshal(Of(std::vector<int>{}, 1, 10));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"items":[],"page":1,"size":10,"total":0})");
  // Map converts only the rows of the page, here 20 to 24, while the total still counts all 25.
  auto mapped = Map(rows, 3, 10, [](int v) { return std::to_string(v); });
  EXPECT_EQ(mapped.Items, (std::vector<std::string>{"20", "21", "22", "23", "24"}));
  EXPECT_EQ(mapped.Total, 25);
}

// Only ä, ö, ü and ß are spelled out, so "Crème" keeps its accent. The capital ẞ becomes "ss"
// because lowering comes before the replacement.
TEST(Fold, TrimLowerAndGermanLetters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Äpfel ", "apfel"}, {"STRASSE", "strasse"}, {"Straße", "strasse"}, {"Crème", "crème"},
      {"\xC4\xB0", "i"},     {"ÖLÜ", "olu"},         {"\t\n", ""},          {"ẞ", "ss"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fold(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace veltrano::paging
