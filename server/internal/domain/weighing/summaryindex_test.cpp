#include "server/internal/domain/weighing/summaryindex.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/text.h"
#include "base/time/time.h"

namespace veltrano::weighing {
namespace {

// The match rule written out: the trimmed, lowered query inside one of the three lowered fields.
bool plainMatch(const Summary& s, std::string_view query) {
  const std::string q = text::ToLower(text::TrimSpace(query));
  for (const std::string* field : {&s.Order, &s.Customer, &s.BatchNumber}) {
    if (text::ToLower(*field).find(q) != std::string::npos) return true;
  }
  return false;
}

// Every row, flag and count of a list.
std::vector<std::string> shown(const std::vector<Summary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    out.push_back(Sprintf("%s/%d%s x%d %s %s", s.Order, s.Revision, s.IsLatest ? "*" : "", s.RevisionCount, s.Customer,
                          s.BatchNumber));
  }
  return out;
}

// The index's unfiltered lists (a walk of every row) filtered by the plain rule: a revision when it
// matches, an order when any of its revisions does.
std::vector<Summary> plainRevisions(const SummaryIndex& index, int limit, std::string_view query) {
  std::vector<Summary> out;
  for (auto& s : index.Revisions(0, "")) {
    if (limit > 0 && out.size() == static_cast<std::size_t>(limit)) break;
    if (plainMatch(s, query)) out.push_back(std::move(s));
  }
  return out;
}
std::vector<Summary> plainOrders(const SummaryIndex& index, std::string_view query) {
  std::set<std::string> matched;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (plainMatch(index.Row(i), query)) matched.insert(index.Row(i).Order);
  }
  std::vector<Summary> out;
  for (auto& s : index.Orders("")) {
    if (matched.contains(s.Order)) out.push_back(std::move(s));
  }
  return out;
}

TEST(SummarySearch, TheIndexFindsWhatTheMatchRuleFindsAcrossFilings) {
  // Orders refiled with a corrected customer; umlauts, an upper-case letter that lowers to another
  // length, an invalid byte; one order whose number and batch together hold every trigram of "6-abc".
  const char* customers[] = {"Jörg Müler",  "Jörg Müller", "ÄNNE Weber",   "Eva Lind",
                             "Karl Brandt", "İlkay Şahin", "M\xffller Kai"};
  const char* batches[] = {"CH-7", "ch-8", "", "B-0042", "abc-9"};
  std::uint32_t seed = 11;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 16) % n;
  };
  const char* queries[] = {"",           "m",        "-7",        " CH-7 ",   "ch-8",
                           "2026-ab-17", "2026-AB-", "müler",     " MÜLLER ", "änne",
                           "ÄNNE WEB",   "i̇lkay",    "şahin",     "m\xffl",   "\xef\xbf\xbdller",
                           "6-abc",      "abc-9",    "eva lindx", "bedrocan", "müller kai",
                           "ab-1",       "kunde",    "lind",      "H-7",      "ind",
                           "026",        "ü",        "-17",       "6-a"};
  SummaryIndexBuilder builder;
  std::vector<std::shared_ptr<const SummaryIndex>> earlier;
  std::size_t filed = 0;
  while (filed < 700) {
    const std::size_t batch = 1 + next(filed < 30 ? 3 : 60);
    for (std::size_t k = 0; k < batch; ++k, ++filed) {
      Summary s;
      const std::uint32_t order = next(60);
      s.Order = Sprintf("2026-AB-%d", order);
      s.Revision = static_cast<int>(1 + next(3));
      s.Customer = customers[(order + next(2)) % std::size(customers)];
      s.BatchNumber = order == 6 ? "abc-9" : batches[next(std::size(batches))];
      s.RecordedAt = time::Date(2026, 4, 1, 9, static_cast<int>(next(8)));
      builder.Add(std::move(s));
    }
    auto index = builder.Index();
    ASSERT_EQ(index->size(), filed);
    for (const char* q : queries) {
      for (const int limit : {0, 1, 7}) {
        EXPECT_EQ(shown(index->Revisions(limit, q)), shown(plainRevisions(*index, limit, q)))
            << filed << " rows, query \"" << q << "\", limit " << limit;
      }
      EXPECT_EQ(shown(index->Orders(q)), shown(plainOrders(*index, q))) << filed << " rows, query \"" << q << "\"";
    }
    earlier.push_back(index);
  }
  // Indexes handed out earlier still search only their own rows.
  for (const auto& index : earlier) {
    for (const char* q : {"müler", "2026-ab-17", "6-abc"}) {
      EXPECT_EQ(shown(index->Revisions(0, q)), shown(plainRevisions(*index, 0, q))) << index->size() << " rows";
      EXPECT_EQ(shown(index->Orders(q)), shown(plainOrders(*index, q))) << index->size() << " rows";
    }
  }
}

TEST(SummarySearch, OneRowIndexedInOneCall) {
  Summary s;
  s.Order = "2026-VT-000123";
  s.Revision = 1;
  s.Customer = "Zoë Muster";
  s.BatchNumber = "B-77";
  auto index = IndexSummaries({s});
  struct Case {
    const char* query;
    std::size_t want;
  };
  for (const Case c :
       {Case{"vt-000123", 1}, Case{"ZOË", 1}, Case{"b-77", 1}, Case{"123zo", 0}, Case{"muster b", 0}, Case{"zoe", 0}}) {
    EXPECT_EQ(index->Revisions(0, c.query).size(), c.want) << c.query;
    EXPECT_EQ(index->Orders(c.query).size(), c.want) << c.query;
  }
}

}  // namespace
}  // namespace veltrano::weighing
