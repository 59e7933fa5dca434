/*
 * Checks the protocol listings from two sides: small fixed lists with their expected rows written
 * out, and a long generated list compared with a plain reference. The fixed tests mostly file
 * records through a fake repository and read them back through the service, with rows turning the
 * result into short strings such as 1001/3*x3. The generated test feeds SummaryIndexBuilder
 * directly and holds each index against sortedRevisions and sortedOrders, which sort the rows
 * anew. Paging, sort order, matching, failures and the tenant check have tests of their own.
 */
#include <algorithm>
#include <map>
#include <unordered_map>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/summaryindex.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::weighing {
namespace {

using weighingtest::FakeOrderSource;
using weighingtest::FakeProtocolRepository;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-sued");

// The batch number goes to the second line and the first stays without one, so a search by batch
// must look beyond the first line.
Record filed(std::string_view order, int hour, int minute, std::string first, std::string last,
             std::string batch = "") {
  Record r;
  r.Order = ParseOrderNumber(order).value();
  r.RecordedAt = time::Date(2026, 4, 1, hour, minute);
  r.Source = Source::kManual;
  r.Customer = Customer{std::move(first), std::move(last)};
  r.Measured = Mass(10'000);
  r.Comparison.Target = Mass(10'000);
  r.Comparison.Status = ToleranceStatus::kWithin;
  r.Items.resize(2);
  r.Items[1].BatchNumber = std::move(batch);
  return r;
}

// Order 1001 in three revisions, the newest correcting the customer's name; 1003 and 1002 recorded at
// the same instant, 1003 filed first.
struct Listing {
  std::shared_ptr<FakeProtocolRepository> protocols = std::make_shared<FakeProtocolRepository>();
  std::shared_ptr<const Service> service;

  Listing() {
    const Context ctx;
    // The calls run in filing order, not in time order: 1003 of 9:30 is filed before 1001's
    // revision of 9:00. The last argument asks to replace, as a further revision of a filed order
    // does.
    EXPECT_TRUE(protocols->Append(ctx, kPharmacy, filed("1001", 8, 0, "Jörg", "Müler", "CH-7"), false));
    EXPECT_TRUE(protocols->Append(ctx, kPharmacy, filed("1003", 9, 30, "Eva", "Lind", "CH-8"), false));
    EXPECT_TRUE(protocols->Append(ctx, kPharmacy, filed("1001", 9, 0, "Jörg", "Mueller", "CH-7"), true));
    // The blanks around the names are there for the case that searches for karl brandt.
    EXPECT_TRUE(protocols->Append(ctx, kPharmacy, filed("1002", 9, 30, " Karl", "Brandt "), false));
    EXPECT_TRUE(protocols->Append(ctx, kPharmacy, filed("1001", 10, 0, "Jörg", "Müller", "CH-7"), true));
    auto orders = std::make_shared<FakeOrderSource>();
    service = Service::New(Deps{orders, orders, nullptr, protocols, std::make_shared<time::FakeClock>(), nullptr,
                                nullptr, nullptr})
                  .value();
  }
};

// "order/revision", with "*" for IsLatest and "xN" for a RevisionCount above 0.
std::vector<std::string> rows(const std::vector<Summary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string row = Sprintf("%s/%d", s.Order, s.Revision);
    if (s.IsLatest) row += "*";
    if (s.RevisionCount > 0) row += Sprintf("x%d", s.RevisionCount);
    out.push_back(row);
  }
  return out;
}

TEST(ProtocolListing, RowsPerRevisionAndPerOrder) {
  enum Op { kProtocols, kOrders };
  struct Case {
    const char* name;
    Op op;
    std::string query;
    int limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"every revision", kProtocols, "", 0, {"1001/3*", "1002/1*", "1003/1*", "1001/2", "1001/1"}},
      {"one row per order", kOrders, "", 0, {"1001/3*x3", "1002/1*x1", "1003/1*x1"}},
      {"limit 2", kProtocols, "", 2, {"1001/3*", "1002/1*"}},
      {"limit below 0 is none", kProtocols, "", -1, {"1001/3*", "1002/1*", "1003/1*", "1001/2", "1001/1"}},
      {"limit above the rows", kProtocols, "", 9, {"1001/3*", "1002/1*", "1003/1*", "1001/2", "1001/1"}},
      {"only revision 1's name", kProtocols, "müler", 0, {"1001/1"}},
      {"order listed by an old revision", kOrders, "müler", 0, {"1001/3*x3"}},
      {"trimmed and lowered", kProtocols, " MÜLLER ", 0, {"1001/3*"}},
      {"trimmed and lowered per order", kOrders, " MÜLLER ", 0, {"1001/3*x3"}},
      {"order number", kProtocols, "100", 1, {"1001/3*"}},
      {"batch number", kOrders, "ch-8", 0, {"1003/1*x1"}},
      {"customer trimmed", kProtocols, "karl brandt", 0, {"1002/1*"}},
      {"nothing matches", kOrders, "bedrocan", 0, {}},
  };
  Listing l;
  for (const auto& c : cases) {
    auto got = c.op == kProtocols ? l.service->Protocols(Context(), kPharmacy, c.limit, c.query)
                                  : l.service->ProtocolOrders(Context(), kPharmacy, c.query);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(rows(*got), c.want) << c.name;
  }
}

TEST(ProtocolListing, SummariesInTheOrderFiled) {
  Listing l;
  auto all = l.protocols->Summaries(Context(), kPharmacy);
  ASSERT_TRUE(all);
  // Nothing is starred or counted, because the repository leaves IsLatest and RevisionCount unset;
  // the index fills them in.
  EXPECT_EQ(rows(*all), (std::vector<std::string>{"1001/1", "1003/1", "1001/2", "1002/1", "1001/3"}));
  EXPECT_EQ((*all)[3].Customer, "Karl Brandt");
  EXPECT_EQ((*all)[0].BatchNumber, "CH-7");
}

// A repository that answers a fixed list, in the order given.
class FixedSummaries final : public FakeProtocolRepository {
 public:
  explicit FixedSummaries(std::vector<Summary> list) : list_(std::move(list)) {}
  Result<std::vector<Summary>> Summaries(const Context&, const tenant::ID&) override { return list_; }

 private:
  std::vector<Summary> list_;
};

Summary row(std::string order, int revision, int minute, std::string customer = "") {
  Summary s;
  s.Order = std::move(order);
  s.Revision = revision;
  s.RecordedAt = time::Date(2026, 4, 1, 9, minute);
  s.Customer = std::move(customer);
  return s;
}

TEST(ProtocolListing, GroupsKeepTheStrictlyHigherRevision) {
  // Revisions out of order, and a repeated revision whose second row must not replace the first.
  auto repo = std::make_shared<FixedSummaries>(
      std::vector<Summary>{row("7", 2, 0, "first"), row("7", 1, 0, "old"), row("7", 2, 0, "second"), row("8", 1, 0)});
  auto orders = std::make_shared<FakeOrderSource>();
  auto service =
      Service::New(Deps{orders, orders, nullptr, repo, std::make_shared<time::FakeClock>(), nullptr, nullptr, nullptr})
          .value();
  // Only revision 1 matches, yet the order is shown by its highest revision. The count of 3
  // includes the repeated row, and of the two rows for revision 2 the one listed first is kept.
  auto got = service->ProtocolOrders(Context(), kPharmacy, "old");
  ASSERT_TRUE(got);
  ASSERT_EQ(rows(*got), (std::vector<std::string>{"7/2*x3"}));
  EXPECT_EQ((*got)[0].Customer, "first");

  auto all = service->Protocols(Context(), kPharmacy, 0, "");
  ASSERT_TRUE(all);
  // IsLatest goes by revision number, so both rows of revision 2 carry the star. All rows share
  // one instant, so those of order 7 stay in the given sequence.
  EXPECT_EQ(rows(*all), (std::vector<std::string>{"7/2*", "7/1", "7/2*", "8/1*"}));
  EXPECT_EQ((*all)[0].Customer, "first");
}

// Every row, customer and flag of a list.
std::vector<std::string> full(const std::vector<Summary>& list) {
  std::vector<std::string> out = rows(list);
  for (std::size_t i = 0; i < list.size(); ++i) out[i] += " " + list[i].Customer;
  return out;
}

// The lists as a sort of every row gives them; all is newest filed first.
std::vector<Summary> sortedRevisions(const std::vector<Summary>& all, int limit, std::string_view query) {
  // The first pass finds each order's highest revision over all rows, so IsLatest does not depend
  // on the query: with müler, 1001/1 is listed without a star.
  std::unordered_map<std::string, int> newest;
  for (const auto& s : all) newest[s.Order] = std::max(newest[s.Order], s.Revision);
  std::vector<Summary> out;
  for (const auto& s : all) {
    if (!s.Matches(query)) continue;
    out.push_back(s);
    out.back().IsLatest = s.Revision == newest[s.Order];
  }
  SortSummaries(out);
  // Cut only after sorting, or the limit would pick rows by filing order instead of recording
  // time. Zero and below mean no limit.
  if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(static_cast<std::size_t>(limit));
  return out;
}
// Gives one row per order, again from rows with the newest filed first. Every row counts and can
// match, but only the highest revision is shown: a match on revision 1 still lists revision 3.
std::vector<Summary> sortedOrders(const std::vector<Summary>& all, std::string_view query) {
  std::vector<std::string> seen;
  std::unordered_map<std::string, Summary> kept;
  std::unordered_map<std::string, bool> matched;
  for (const auto& s : all) {
    auto [it, added] = kept.try_emplace(s.Order, s);
    if (added) seen.push_back(s.Order);
    ++it->second.RevisionCount;
    // Strictly higher, so of equal revisions the row met first stays, which is the one filed last.
    if (s.Revision > it->second.Revision) {
      // The assignment overwrites the whole row, so the running count is saved and put back.
      const int count = it->second.RevisionCount;
      it->second = s;
      it->second.RevisionCount = count;
    }
    matched[s.Order] = matched[s.Order] || s.Matches(query);
  }
  std::vector<Summary> out;
  for (const auto& order : seen) {
    if (!matched[order]) continue;
    out.push_back(kept[order]);
    out.back().IsLatest = true;
  }
  SortSummaries(out);
  return out;
}

TEST(ProtocolListing, AnIndexGrownInStepsListsAsASortOfEveryRow) {
  // Orders refiled in new revisions, now and then with a repeated or lower revision; few instants, so
  // rows tie on time and on order number. Enough rows to fill several chunks.
  std::uint32_t seed = 7;
  // The fixed seed gives the same rows in every run. The high half of the state is used because
  // the low bits of such a generator repeat quickly; the product wraps, which unsigned arithmetic
  // allows.
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 16) % n;
  };
  std::map<std::string, int> revision;
  std::vector<Summary> filed;
  SummaryIndexBuilder builder;
  struct Seen {
    std::shared_ptr<const SummaryIndex> index;
    std::vector<std::string> revisions, orders;
  };
  std::vector<Seen> earlier;
  const char* queries[] = {"", "kunde-3", "o-1"};
  while (filed.size() < 1300) {
    // Steps of one to three rows cover the small indexes closely; from 20 rows on, steps of 1 to
    // 90 reach the 1300 sooner.
    const std::size_t batch = 1 + next(filed.size() < 20 ? 3 : 90);
    for (std::size_t k = 0; k < batch; ++k) {
      const std::string order = "o-" + std::to_string(next(40));
      int& rev = revision[order];
      const std::uint32_t dice = next(10);
      // From revision 4 a roll of 0 gives 3, a roll of 1 repeats 4 and the other eight give 5. The
      // max lifts a new order, which starts at 0, to revision 1.
      rev = dice == 0 ? std::max(1, rev - 1) : dice == 1 ? std::max(1, rev) : rev + 1;
      // The customer number is the row's place in filed, so no two rows look alike and a wrong
      // sequence among ties shows.
      Summary s = row(order, rev, static_cast<int>(next(6)), "kunde-" + std::to_string(filed.size()));
      filed.push_back(s);
      builder.Add(std::move(s));
    }
    auto index = builder.Index();
    ASSERT_EQ(index->size(), filed.size());
    // The reference functions take the last filed row first, so ties in time and order number must
    // come out of the index that way too.
    const std::vector<Summary> newestFirst(filed.rbegin(), filed.rend());
    for (const char* q : queries) {
      for (int limit : {0, 1, 50}) {
        EXPECT_EQ(full(index->Revisions(limit, q)), full(sortedRevisions(newestFirst, limit, q)))
            << filed.size() << " rows, query " << q << ", limit " << limit;
      }
      EXPECT_EQ(full(index->Orders(q)), full(sortedOrders(newestFirst, q))) << filed.size() << " rows, query " << q;
    }
    earlier.push_back(Seen{index, full(index->Revisions(0, "")), full(index->Orders(""))});
    // This compares pointers, so an equal but rebuilt index would fail.
    ASSERT_EQ(builder.Index(), index) << "nothing added: the same index";
  }
  // An index already handed out never changes under its reader.
  for (const auto& e : earlier) {
    EXPECT_EQ(full(e.index->Revisions(0, "")), e.revisions) << e.index->size() << " rows";
    EXPECT_EQ(full(e.index->Orders("")), e.orders) << e.index->size() << " rows";
  }
  // Reset empties the builder but not the indexes it gave out: the last one still holds all its
  // rows.
  builder.Reset();
  EXPECT_EQ(builder.Index()->size(), 0U);
  EXPECT_EQ(earlier.back().index->size(), filed.size());
}

TEST(ProtocolListing, ARevisionBetweenTwoPages) {
  Listing l;
  auto first = l.service->Protocols(Context(), kPharmacy, 2, "");
  ASSERT_TRUE(first);
  ASSERT_EQ(rows(*first), (std::vector<std::string>{"1001/3*", "1002/1*"}));
  // 1003 is corrected after the first page was read: it now leads, and its first revision is no longer
  // the latest on the next page.
  ASSERT_TRUE(l.protocols->Append(Context(), kPharmacy, filed("1003", 11, 0, "Eva", "Linde", "CH-8"), true));
  auto second = l.service->Protocols(Context(), kPharmacy, 4, "");
  ASSERT_TRUE(second);
  // There is no offset: the second page is read as a longer list from the start, so the new
  // revision moves 1001/3 and 1002/1 down and both are seen again.
  EXPECT_EQ(rows(*second), (std::vector<std::string>{"1003/2*", "1001/3*", "1002/1*", "1003/1"}));
  auto orders = l.service->ProtocolOrders(Context(), kPharmacy, "");
  ASSERT_TRUE(orders);
  EXPECT_EQ(rows(*orders), (std::vector<std::string>{"1003/2*x2", "1001/3*x3", "1002/1*x1"}));
}

TEST(ProtocolListing, SortIsStableNewestFirstThenOrderNumber) {
  std::vector<Summary> list{row("20", 1, 5, "a"), row("3", 1, 5), row("20", 1, 5, "b"), row("9", 1, 7)};
  SortSummaries(list);
  // Minute 7 leads. The three rows of minute 5 follow by order number as text, so 20 comes before
  // 3, and the two equal rows keep a before b.
  EXPECT_EQ(rows(list), (std::vector<std::string>{"9/1", "20/1", "20/1", "3/1"}));
  EXPECT_EQ(list[1].Customer, "a");
  EXPECT_EQ(list[2].Customer, "b");
}

TEST(ProtocolListing, FailuresAndTheTenantGuard) {
  Listing l;
  const auto boom = errors::New("journal unreadable");
  l.protocols->FailWith(FakeProtocolRepository::Op::kSummaries, boom);
  auto revisions = l.service->Protocols(Context(), kPharmacy, 0, "");
  ASSERT_FALSE(revisions);
  EXPECT_EQ(revisions.error().Text(), "weighing: listing the protocol: journal unreadable");
  EXPECT_TRUE(errors::Is(revisions.error(), boom));
  auto orders = l.service->ProtocolOrders(Context(), kPharmacy, "");
  ASSERT_FALSE(orders);
  EXPECT_EQ(orders.error().Text(), "weighing: listing the protocol: journal unreadable");

  const OrderNumber n = ParseOrderNumber("1001").value();
  // The injected failure covers Summaries alone, so History still answers, with the newest
  // revision last.
  auto history = l.service->History(Context(), kPharmacy, n);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3U);
  EXPECT_EQ(history->back().Customer.LastName, "Müller");
  l.protocols->FailWith(FakeProtocolRepository::Op::kHistory, boom);
  EXPECT_EQ(l.service->History(Context(), kPharmacy, n).error(), boom);

  const tenant::ID none;
  EXPECT_TRUE(errors::Is(l.service->History(Context(), none, n).error(), kErrMissingTenantScope));
  EXPECT_TRUE(errors::Is(l.service->Protocols(Context(), none, 0, "").error(), kErrMissingTenantScope));
  EXPECT_TRUE(errors::Is(l.service->ProtocolOrders(Context(), none, "").error(), kErrMissingTenantScope));
}

// The query is trimmed, lowered and looked for inside the order number, customer and batch number,
// so ab-1 finds 2026-AB-17; a blank query matches.
TEST(ProtocolListing, MatchesAndReleased) {
  Summary s = row("2026-AB-17", 1, 0, "Ärzte Öl");
  s.BatchNumber = "CH-42";
  EXPECT_TRUE(s.Matches(""));
  EXPECT_TRUE(s.Matches("   "));
  EXPECT_TRUE(s.Matches(" ab-1"));
  EXPECT_TRUE(s.Matches("ÄRZTE"));
  EXPECT_TRUE(s.Matches("h-4"));
  // Case is folded but accents are not, so arzte does not find Ärzte.
  EXPECT_FALSE(s.Matches("arzte"));
  EXPECT_FALSE(s.Released());
  s.Release.SignedBy = "Lena Roth";
  EXPECT_TRUE(s.Released());
}

}  // namespace
}  // namespace veltrano::weighing
