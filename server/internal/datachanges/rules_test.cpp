/*
 * Pins down the topic routing, payload comparison, textual blanking and deadline rules with tables
 * of inputs and expected results. Each table is walked by a loop that calls the rule directly,
 * without a store or a clock. Topics are written as literal names rather than through the
 * constants, so changing the text of a constant these rows cover makes a test fail.
 */
#include "server/internal/datachanges/rules.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrano::datachanges {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct TopicCase {
  std::string collection;
  std::string id;
  // Compared element by element, so the order in which topicsFor lists its topics is part of the
  // expectation.
  std::vector<std::string_view> topics;
};

// Several rows guard the edges between rules: "plugin-activation" must not fall under the
// "plugin." prefix, "Orders" fails because case counts, "foreign-snapshot:" leaves an empty kind,
// and "process:print-lease" has the lease text but not at the start. The last rows name
// collections without a rule, which must give an empty list.
TEST(TopicsFor, FirstMatchingRuleDecides) {
  const std::vector<TopicCase> cases = {
      {"plugin.pinboard.notes", "n1", {"plugin-data"}},
      {"plugin-activation", "pinboard", {"plugins"}},
      {"office-cache", "x", {"orders"}},
      {"order-intake-approvals", "x", {"orders"}},
      {"order-patient-names", "x", {"orders"}},
      {"order-package-splits", "x", {"orders"}},
      {"order-cache", "foreign-snapshot:orders:open:2", {"orders"}},
      {"order-cache", "order-details:123", {"orders"}},
      {"order-cache", "prescriptions", {"prescriptions"}},
      {"order-cache", "foreign-snapshot:filling-lots", {"inventory"}},
      {"order-cache", "shop-catalogue:v2", {"inventory"}},
      {"order-cache", "telemedicine-catalogue", {"inventory"}},
      {"order-cache", "mail-templates", {"settings"}},
      {"order-cache", "analytics-history:2026", {"analytics"}},
      {"order-cache", "foreign-snapshot:unknown:1", {}},
      {"order-cache", "Orders", {}},
      {"order-cache", "foreign-snapshot:", {}},
      {"batches", "b", {"batch-production", "inventory"}},
      {"shipping-labels", "s", {"shipping"}},
      {"shipping-label-recovery", "s", {"shipping"}},
      {"shipping-operator-log", "s", {"shipping", "analytics"}},
      {"zerediva-writes", "job:1", {"zerediva-writes"}},
      {"print-log", "p", {"printing"}},
      {"day-rollups", "d", {"analytics"}},
      {"staff", "s", {"staff", "accounts"}},
      {"products", "p", {"inventory", "product-types"}},
      {"product-types", "p", {"product-types"}},
      {"consumables", "c", {"consumables"}},
      {"stations", "s", {"stations", "settings"}},
      {"order-locks", "print-lease:o1", {}},
      {"order-locks", "o1", {"locks"}},
      {"order-locks", "process:print-lease", {"locks"}},
      {"pharmacy-logo", "logo", {"settings"}},
      {"network-pairing", "device:abc", {"clients", "access"}},
      {"network-pairing", "candidate:abc", {}},
      {"settings", "setup", {"settings"}},
      {"settings", "session-policy", {"settings"}},
      {"settings", "server-management", {"settings"}},
      {"settings", "server-pharmacy-binding", {"settings"}},
      {"settings", "settings", {"settings", "accounts", "staff"}},
      {"settings", "pharmacy-sync", {"data-freshness"}},
      {"settings", "server-pairing-candidates", {"clients"}},
      {"settings", "other", {}},
      {"feature-leases", "x", {}},
      {"server-update-schedule", "x", {}},
      {"tutorial-progress", "x", {}},
      {"appearance-preferences", "x", {}},
  };
  for (const auto& c : cases) {
    // All rows share this one check, so the message has to name the collection and id that failed.
    EXPECT_THAT(topicsFor(c.collection, c.id), ElementsAreArray(c.topics)) << c.collection << " " << c.id;
  }
}

// One comparison of two payloads stored under the same collection and id; name appears only in
// failure messages.
struct SameCase {
  std::string name;
  std::string collection;
  std::string id;
  std::string before;
  std::string after;
  // Expected for both argument orders.
  bool same;
};

// Both arguments are raw JSON, so a caller can pass null, a quoted text or a number. The filler
// alone is kMaxComparedCacheBytes long, so with the surrounding members each result is over the
// limit and sameContent never parses it.
std::string Big(std::string_view fetchedAt, std::string_view body) {
  return R"({"fetchedAt":)" + std::string(fetchedAt) + R"(,"rows":[")" + std::string(kMaxComparedCacheBytes, 'x') +
         R"("],"body":)" + std::string(body) + "}";
}

// The rows show which stage decides. Identical "not json" texts are equal because the bytes match
// before any parsing. In "fetch times at depth" FetchedAt is a number and attemptedAt is missing
// on one side, so blanking can't make the texts equal and only the parsed comparison does. "Large
// cache, escaped fetch time" differs because an escaped text isn't blanked and the size rules out
// parsing; the same pair in a small payload would be equal.
TEST(SameContent, Cases) {
  const std::vector<SameCase> cases = {
      {"identical bytes", "products", "p", "not json", "not json", true},
      {"not json against json", "products", "p", "not json", "{}", false},
      {"member order", "products", "p", R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {"literal numbers", "products", "p", R"({"a":1.0})", R"({"a":1})", false},
      {"array order", "products", "p", R"([1,2])", R"([2,1])", false},
      {"trailing text ignored", "products", "p", R"({"a":1} trailing)", R"({"a":1})", true},
      {"later duplicate wins", "products", "p", R"({"a":1,"a":2})", R"({"a":2})", true},
      {"lock claim time", "order-locks", "o1", R"({"station":"s1","claimedAt":"2026-01-01T10:00:00Z"})",
       R"({"station":"s1","claimedAt":"2026-01-01T10:01:00Z"})", true},
      {"lock station", "order-locks", "o1", R"({"station":"s1","claimedAt":"2026-01-01T10:00:00Z"})",
       R"({"station":"s2","claimedAt":"2026-01-01T10:00:00Z"})", false},
      {"claim time elsewhere counts", "products", "p", R"({"claimedAt":"a"})", R"({"claimedAt":"b"})", false},
      {"nested claim time counts", "order-locks", "o1", R"({"x":{"claimedAt":"a"}})", R"({"x":{"claimedAt":"b"}})",
       false},
      {"fetch time text", "office-cache", "o", R"({"fetchedAt":"2026-01-01T10:00:00Z","n":1})",
       R"({"fetchedAt":"2026-01-02T10:00:00Z","n":1})", true},
      {"fetch time null", "office-cache", "o", R"({"fetchedAt":null,"n":1})", R"({"fetchedAt":"t","n":1})", true},
      {"fetch times at depth", "order-cache", "orders",
       R"({"a":[{"LinesReadAt":"1","attemptedAt":"x"}],"FetchedAt":1})", R"({"a":[{"LinesReadAt":"2"}],"FetchedAt":2})",
       true},
      {"fetch time of a plain collection", "products", "p", R"({"fetchedAt":"a"})", R"({"fetchedAt":"b"})", false},
      {"other member of a cache", "office-cache", "o", R"({"fetchedAt":"a","n":1})", R"({"fetchedAt":"a","n":2})",
       false},
      {"large cache, fetch time only", "office-cache", "o", Big(R"("2026-01-01T00:00:00Z")", "1"), Big("null", "1"),
       true},
      {"large cache, other member", "office-cache", "o", Big(R"("a")", "1"), Big(R"("a")", "1.0"), false},
      {"large cache, escaped fetch time", "office-cache", "o", Big(R"("a\n")", "1"), Big(R"("b")", "1"), false},
      {"pool high water", "settings", "server-pairing-candidates", R"({"HighWater":1,"Candidates":[]})",
       R"({"HighWater":2,"Candidates":[]})", true},
      {"high water elsewhere", "settings", "settings", R"({"HighWater":1})", R"({"HighWater":2})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameContent(c.collection, c.id, c.before, c.after), c.same) << c.name;
    // The rule must be symmetric: swapping old and new payload may not change the answer, even
    // when only one side holds null or lacks a member.
    EXPECT_EQ(sameContent(c.collection, c.id, c.after, c.before), c.same) << c.name << " (reversed)";
  }
}

// The unchanged rows matter as much as the blanked ones. A space after the colon, an escape inside
// the text, a number, an unterminated text, a cut-off "nul" and a name in other case all have to
// pass through byte for byte. In the row with "x", the quote before fetchedAt follows a backslash,
// so it doesn't open a member name.
TEST(BlankFetchTimes, TextualRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"fetchedAt":"2026-01-01T10:00:00Z","n":1})", R"({"fetchedAt":"","n":1})"},
      {R"({"fetchedAt":null})", R"({"fetchedAt":""})"},
      {R"({"fetchedAt": "t"})", R"({"fetchedAt": "t"})"},
      {R"({"fetchedAt":"a\"b"})", R"({"fetchedAt":"a\"b"})"},
      {R"({"fetchedAt":12})", R"({"fetchedAt":12})"},
      {R"({"FetchedAt":"a","LinesReadAt":"b","attemptedAt":null})",
       R"({"FetchedAt":"","LinesReadAt":"","attemptedAt":""})"},
      {R"({"x":"\"fetchedAt":"t"})", R"({"x":"\"fetchedAt":"t"})"},
      {R"({"fetchedAt":"unterminated)", R"({"fetchedAt":"unterminated)"},
      {R"({"fetchedat":"t"})", R"({"fetchedat":"t"})"},
      {R"("fetchedAt":nul)", R"("fetchedAt":nul)"},
      {"", ""},
  };
  // The input is printed on failure, since the rows have no names.
  for (const auto& [in, want] : cases) EXPECT_EQ(blankFetchTimes(in), want) << in;
}

TEST(DeadlineRule, OrderLocks) {
  // The reference instant for the table: two minutes later for the process lock, five for the
  // others.
  const time::Time ten = time::Date(2026, 1, 1, 10, 0, 0);
  struct Case {
    std::string id;
    std::string payload;
    // nullopt means that the payload must yield no deadline at all.
    std::optional<time::Time> at;
  };
  // Member names match in any case here, unlike in the blanking rules. 12:00 at +02:00 is the same
  // instant as 10:00 UTC, so it also ends at 10:05. Year 1 is the zero time and counts as no claim
  // time. The trailing x makes decoding fail, although sameContent ignores text after the first
  // value.
  const std::vector<Case> cases = {
      {"o1", R"({"claimedAt":"2026-01-01T10:00:00Z","station":"s1","process":true})", ten + std::chrono::minutes(2)},
      {"o1", R"({"claimedAt":"2026-01-01T10:00:00Z","station":"s1"})", ten + std::chrono::minutes(5)},
      {"o1", R"({"CLAIMEDAT":"2026-01-01T10:00:00Z","Station":"s1","PROCESS":false})", ten + std::chrono::minutes(5)},
      {"o1", R"({"claimedAt":"2026-01-01T12:00:00+02:00","station":"s1","other":[1]})", ten + std::chrono::minutes(5)},
      {"o1", R"({"claimedAt":"2026-01-01T10:00:00Z","station":""})", std::nullopt},
      {"o1", R"({"station":"s1"})", std::nullopt},
      {"o1", R"({"claimedAt":"0001-01-01T00:00:00Z","station":"s1"})", std::nullopt},
      {"o1", R"({"claimedAt":"yesterday","station":"s1"})", std::nullopt},
      {"o1", R"({"claimedAt":"2026-01-01T10:00:00Z","station":7})", std::nullopt},
      {"o1", R"({"claimedAt":"2026-01-01T10:00:00Z","station":"s1"} x)", std::nullopt},
      {"o1", "[]", std::nullopt},
      {"print-lease:o1", R"({"claimedAt":"2026-01-01T10:00:00Z","station":"s1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = deadlineOf("order-locks", c.id, c.payload);
    // Has to be an ASSERT: after a mismatch the code below could dereference an empty c.at.
    ASSERT_EQ(got.has_value(), c.at.has_value()) << c.payload;
    if (got) {
      EXPECT_EQ(got->topic, "locks");
      EXPECT_EQ(got->at, *c.at) << c.payload;
    }
    // The combined entry point must agree with the single rule: one deadline where it gives one,
    // otherwise none.
    EXPECT_EQ(deadlinesFor("order-locks", c.id, c.payload).size(), c.at ? 1u : 0u);
  }
  // The first payload gives a deadline under order-locks, so only the collection can be the reason
  // for nullopt here.
  EXPECT_FALSE(deadlineOf("stations", "o1", cases[0].payload));
}

TEST(DeadlineRule, PairingCandidates) {
  const time::Time ten = time::Date(2026, 1, 1, 10, 0, 0);
  // Of the three candidates, the first is consumed and the third has no expiry, so just the second
  // yields a deadline. Its members are spelled in other case and it carries an extra Code, which
  // shows that neither hinders decoding.
  EXPECT_THAT(deadlinesFor("settings", "server-pairing-candidates",
                           R"({"HighWater":3,"Candidates":[{"ExpiresAt":"2026-01-01T10:00:00Z","Consumed":true},
                               {"expiresat":"2026-01-01T10:00:00Z","CONSUMED":false,"Code":"x"},
                               {"Consumed":false}]})"),
              ElementsAre(deadline{"clients", ten}));
  // One undecodable candidate spoils the pool.
  EXPECT_THAT(
      pairingCandidateDeadlines(R"({"Candidates":[{"ExpiresAt":"2026-01-01T10:00:00Z"},{"ExpiresAt":"soon"}]})"),
      IsEmpty());
  // Text that isn't JSON gives an empty list, not an error the caller has to handle.
  EXPECT_THAT(pairingCandidateDeadlines("not json"), IsEmpty());
  // Only that settings document follows the rule.
  EXPECT_THAT(deadlinesFor("settings", "settings", R"({"Candidates":[{"ExpiresAt":"2026-01-01T10:00:00Z"}]})"),
              IsEmpty());
}

}  // namespace
}  // namespace veltrano::datachanges
