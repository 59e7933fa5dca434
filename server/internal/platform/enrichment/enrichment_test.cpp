/*
 * Checks Join on small lists in memory: the outcome of each row, the merged stock, the order of
 * the rows and the number of merges. Rows and entries are keyed by kind and slug, with a hasher
 * passed in. A second test feeds the results of one join into another, where the state from the
 * first pass decides which rows get a key in the second. The last test parses the texts of the
 * states back.
 */
#include "server/internal/platform/enrichment/enrichment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::enrichment {
namespace {

struct Row {
  std::string id;
  std::string kind;
  std::string slug;
  std::string stock;
};

struct Entry {
  std::string kind;
  std::string slug;
  std::string stock;
};

// A small record as key, hashed by a hasher handed to Join.
struct ProductKey {
  std::string kind;
  std::string slug;
  friend bool operator==(const ProductKey&, const ProductKey&) = default;
};
struct ProductKeyHash {
  // Equal keys hash alike because just the two compared fields enter the hash; the factor 31 makes
  // the order of the two texts count.
  std::size_t operator()(const ProductKey& k) const {
    return std::hash<std::string>()(k.kind) * 31 + std::hash<std::string>()(k.slug);
  }
};

// An empty slug gives no key, so a row and an entry that both lack one do not meet. An empty kind
// is still a valid part of a key.
std::optional<ProductKey> KeyOf(const std::string& kind, const std::string& slug) {
  if (slug.empty()) return std::nullopt;
  return ProductKey{kind, slug};
}

struct Want {
  std::string id;
  std::string stock;
  State state;
};

struct JoinCase {
  const char* name;
  std::vector<Row> rows;
  std::vector<Entry> entries;
  std::vector<Want> want;
};

TEST(Join, MarksEveryRowInOrder) {
  // In the case with the unused entries, row 1 is an extract and the entry for "a" a flower, so
  // the equal slug alone does not match. The two "q" entries share a key that no row has and leave
  // no trace.
  const std::vector<JoinCase> cases = {
      {"no rows", {}, {{"flower", "a", "5"}}, {}},
      {"no entries",
       {{"1", "flower", "a", ""}, {"2", "flower", "b", ""}, {"3", "flower", "b", ""}},
       {},
       {{"1", "", State::kMissing}, {"2", "", State::kAmbiguous}, {"3", "", State::kAmbiguous}}},
      {"row without key",
       {{"1", "flower", "", ""}},
       {{"flower", "", "5"}, {"flower", "a", "6"}},
       {{"1", "", State::kMissing}}},
      {"two rows share a key with one entry",
       {{"1", "flower", "a", ""}, {"2", "flower", "a", ""}},
       {{"flower", "a", "5"}},
       {{"1", "", State::kAmbiguous}, {"2", "", State::kAmbiguous}}},
      {"one row with two entries",
       {{"1", "flower", "a", ""}},
       {{"flower", "a", "5"}, {"flower", "a", "6"}},
       {{"1", "", State::kAmbiguous}}},
      {"matched row merged, unused entries change nothing",
       {{"1", "extract", "a", ""}, {"2", "flower", "a", ""}, {"3", "flower", "z", ""}},
       {{"flower", "q", "1"}, {"flower", "a", "7"}, {"extract", "b", "2"}, {"flower", "q", "3"}},
       {{"1", "", State::kMissing}, {"2", "7", State::kMatched}, {"3", "", State::kMissing}}},
      {"entry without key", {{"1", "flower", "a", ""}}, {{"flower", "", "5"}}, {{"1", "", State::kMissing}}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    int merges = 0;
    const std::vector<Row> before = c.rows;
    auto got = Join(
        c.rows, c.entries, [](const Row& r) { return KeyOf(r.kind, r.slug); },
        [](const Entry& e) { return KeyOf(e.kind, e.slug); },
        [&](const Row& r, const Entry& e) {
          // Counts the calls, to show below that merge runs once for each matched row and for no
          // other.
          ++merges;
          Row out = r;
          out.stock = e.stock;
          return out;
        },
        ProductKeyHash());
    // Stops the test on a wrong length, as the loop indexes want by the positions of got.
    ASSERT_EQ(got.size(), c.want.size());
    int matched = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.want[i].id);
      EXPECT_EQ(got[i].Value.id, c.want[i].id);
      EXPECT_EQ(got[i].Value.stock, c.want[i].stock);
      EXPECT_EQ(String(got[i].State), String(c.want[i].state));
      matched += got[i].State == State::kMatched;
    }
    EXPECT_EQ(merges, matched);
    ASSERT_EQ(c.rows.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(c.rows[i].stock, before[i].stock);
  }
}

// Historical prices: a first pass by kind and slug, then a second pass by slug alone that may only fill
// rows the first pass left missing.
TEST(Join, SecondPassFillsOnlyRowsStillMissing) {
  const std::vector<Row> rows = {
      {"1", "flower", "a", ""}, {"2", "flower", "b", ""}, {"3", "flower", "c", ""}, {"4", "flower", "d", ""}};
  // The rows all say "flower", so lines with an empty kind cannot match in the first pass. By slug
  // alone "a" has two lines, "b" one, "c" two and "d" none.
  const std::vector<Entry> lines = {
      {"flower", "a", "10"}, {"", "a", "99"}, {"", "b", "20"}, {"", "c", "30"}, {"", "c", "31"}};
  auto set_stock = [](const Row& r, const Entry& e) {
    Row out = r;
    out.stock = e.stock;
    return out;
  };
  auto first = Join(
      rows, lines, [](const Row& r) { return KeyOf(r.kind, r.slug); },
      [](const Entry& e) { return KeyOf(e.kind, e.slug); }, set_stock, ProductKeyHash());

  // The rows are now the results of the first pass, so the outcomes nest: second[i].Value is the
  // first result and second[i].State the mark of this pass.
  auto second = Join(
      first, lines,
      [](const Result<Row>& r) -> std::optional<std::string> {
        // A settled row gets no key, so Join marks it missing and copies it through. Row 1 keeps
        // its stock of 10 this way, although two lines carry its slug.
        if (r.State != State::kMissing) return std::nullopt;
        return r.Value.slug;
      },
      [](const Entry& e) -> std::optional<std::string> { return e.slug; },
      [&](const Result<Row>& r, const Entry& e) {
        return Result<Row>{set_stock(r.Value, e), State::kMatched};
      });

  const std::vector<Want> want = {
      {"1", "10", State::kMatched},  // first pass; the slug-only line "99" is not consulted again
      {"2", "20", State::kMatched},  // second pass
      {"3", "", State::kAmbiguous},  // two lines with the slug
      {"4", "", State::kMissing},    // no line at all
  };
  ASSERT_EQ(second.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    // A row the second pass could not key keeps the first pass's outcome.
    const Result<Row>& r = second[i].Value;
    EXPECT_EQ(r.Value.id, want[i].id);
    EXPECT_EQ(r.Value.stock, want[i].stock);
    // Missing here means either not keyed or not found, and in both cases the first state stands.
    // For row 3 the second pass says ambiguous, which replaces the first pass's missing.
    State final_state = second[i].State == State::kMissing ? r.State : second[i].State;
    EXPECT_EQ(String(final_state), String(want[i].state));
  }
}

TEST(State, TextsRoundTrip) {
  for (State s : {State::kMatched, State::kMissing, State::kAmbiguous}) EXPECT_EQ(ParseState(String(s)), s);
  EXPECT_EQ(String(State::kAmbiguous), "ambiguous");
  // Parsing is case-sensitive.
  EXPECT_FALSE(ParseState("Matched").has_value());
}

}  // namespace
}  // namespace veltrano::enrichment
