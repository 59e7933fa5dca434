/*
 * Checks the order lookups against stubs that record what they were asked. The authoritative
 * reader and the local search are obtained through Adapters, so the choice of source is exercised
 * as well, while SelectTargeted and LookupOrder are called directly. The stubs' public fields set
 * the next answer or error, and a test changes them between calls to walk one object through
 * success and failure.
 */
#include "server/internal/integrations/shop/lookup.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/orderstub_test.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// The ID stays empty unless given, because several tests depend on rows without one. Status and
// delivery type are fixed and overwritten where a test needs others.
shop::Order listed(std::string number, std::string first = "", std::string last = "", std::string id = "") {
  shop::Order o;
  o.Number = std::move(number);
  o.ID = std::move(id);
  o.Status = "confirmed";
  o.DeliveryType = "PICKUP";
  o.Customer.FirstName = std::move(first);
  o.Customer.LastName = std::move(last);
  return o;
}

// Answers Order with one order or error and holds the snapshots for the search.
class snapshotSource final : public test::orderStub, public orderSnapshotSource {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view number) const override {
    // Noted before the error is considered, so failed calls are recorded too.
    asked.emplace_back(number);
    if (err) return Fail(err);
    return order;
  }
  Result<std::vector<shop::Order>> OrderSnapshots(const Context&, const tenant::ID&) const override {
    ++reads;
    if (snapshotErr) return Fail(snapshotErr);
    return snapshots;
  }
  // Has no ID, which is what lets StatusChange fill in the known one.
  shop::Order order = listed("A-1");
  Error err;
  std::vector<shop::Order> snapshots;
  Error snapshotErr;
  // Mutable because the overridden reads are const.
  mutable std::vector<std::string> asked;
  mutable int reads = 0;
};

// Does not implement orderSnapshotSource, so the cast in Adapters::Lookup yields null and the
// search runs without a source.
class withoutSnapshots final : public test::orderStub {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(kErrOrderNotKnown);
  }
};

Adapters over(std::shared_ptr<OrderSource> src) { return test::adaptersOver(std::move(src)); }

// Dereferences the parse result unchecked; pass only text that is a valid order number.
orders::OrderNumber number(std::string_view text) { return *orders::ParseOrderNumber(text); }

// Keeps the sequence of the answer, so comparisons check the sorting as well.
std::vector<std::string> numbersOf(const httpapi::OrderLookupResult& r) {
  std::vector<std::string> out;
  for (const httpapi::OrderLookupRow& row : r.orders) out.push_back(row.orderNumber);
  return out;
}

TEST(Authoritative, ReadsTheSourceUnchanged) {
  auto src = std::make_shared<snapshotSource>();
  auto reader = over(src).Authoritative();
  auto empty = reader->read(Context::Background(), kPharmacy, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(apperr::HasCode(empty.error(), "validation.required"));
  // The refusal must come before the source is called.
  EXPECT_TRUE(src->asked.empty());

  auto padded = reader->Invoice(Context::Background(), kPharmacy, " A-1 ");
  ASSERT_TRUE(padded) << padded.error().Text();
  EXPECT_EQ(src->asked, (std::vector<std::string>{" A-1 "})) << "the number is passed on as given";

  // A wrapped error is used so that the equal text below shows that the reader adds nothing of its
  // own.
  src->err = errors::Errorf("simulator: %w", kErrOrderNotKnown);
  auto unknown = reader->Details(Context::Background(), kPharmacy, "A-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), src->err.Text());
}

TEST(Authoritative, StatusChangeKeepsAKnownID) {
  auto src = std::make_shared<snapshotSource>();
  auto reader = over(src).Authoritative();
  auto filled = reader->StatusChange(Context::Background(), kPharmacy, "A-1", "known-7");
  ASSERT_TRUE(filled) << filled.error().Text();
  EXPECT_EQ(filled->ID, "known-7");

  // Once the shop names an ID, that one wins over the caller's.
  src->order.ID = "shop-9";
  auto kept = reader->StatusChange(Context::Background(), kPharmacy, "A-1", "known-7");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ID, "shop-9");

  // A failed read must stay a failure; the known ID may not turn it into an answer.
  src->err = kErrShopUnreachable;
  auto failed = reader->StatusChange(Context::Background(), kPharmacy, "A-1", "known-7");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), kErrShopUnreachable));
}

class Lookup : public ::testing::Test {
 protected:
  Result<httpapi::OrderLookupResult> search(std::string_view q, const Context& ctx = Context::Background()) {
    // Builds a new lookup for each search over the same src, so changes to src take effect at
    // once.
    return over(src).Lookup()->LookupOrders(ctx, kPharmacy, q);
  }
  std::shared_ptr<snapshotSource> src = std::make_shared<snapshotSource>();
};

TEST_F(Lookup, EmptyQueryAndRefusals) {
  // A blank query is answered even without a snapshot source; the same setup with "1" below is
  // refused as cold.
  auto blank =
      over(std::make_shared<withoutSnapshots>()).Lookup()->LookupOrders(Context::Background(), kPharmacy, " \t ");
  ASSERT_TRUE(blank) << blank.error().Text();
  EXPECT_TRUE(blank->orders.empty());
  EXPECT_FALSE(blank->truncated);
  EXPECT_EQ(src->reads, 0);

  auto cold = over(std::make_shared<withoutSnapshots>()).Lookup()->LookupOrders(Context::Background(), kPharmacy, "1");
  ASSERT_FALSE(cold);
  EXPECT_TRUE(apperr::HasCode(cold.error(), "data.snapshot_cold"));

  // The tenant's own validation error comes back unchanged, without a code put around it.
  auto noTenant = over(src).Lookup()->LookupOrders(Context::Background(), tenant::ID(), "1");
  ASSERT_FALSE(noTenant);
  EXPECT_EQ(noTenant.error().Text(), tenant::ID().Validate().Text());

  src->snapshotErr = errors::New("snapshots unreadable");
  auto failed = search("1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), src->snapshotErr));

  src->snapshotErr = Error();
  // One row is needed: the context is checked inside the loop over the rows, so with an empty list
  // the cancellation would go unnoticed. The stub itself ignores the context.
  src->snapshots = {listed("1001")};
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ended = search("1", ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), ctx.Err()));
}

TEST_F(Lookup, RowsAndMatches) {
  shop::Order named = listed("2002");
  // This row has no first or last name, so both the match and the shown name must come from here,
  // trimmed.
  named.CustomerName = "  Erika Muster [TEST] ";
  named.DeliveryType = "express";
  shop::Order unknownChannel = listed("2003", "Max", "Muster [TEST]");
  // The leading blank keeps the type from being recognised, which gives the channel "unknown" and
  // not "pickup".
  unknownChannel.DeliveryType = " PICKUP";
  shop::Order repeated = listed("2003", "Max", "Other");
  // Six of the seven names contain the query. The second 2003 does not, being "Max Other"; it
  // would be skipped anyway, as its number is already listed. The rows numbered "" and "30\n04"
  // match by name but drop out because their numbers do not parse.
  src->snapshots = {listed("1001", " Anna", "Muster [TEST] "),
                    named,
                    unknownChannel,
                    repeated,
                    listed("", "Muster"),
                    listed("30\n04", "Muster"),
                    listed("4005", "Nobody")};
  auto got = search("  MUSTER ");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(numbersOf(*got), (std::vector<std::string>{"1001", "2002", "2003"}));
  EXPECT_EQ(got->orders[0].name, "Anna Muster [TEST]");
  EXPECT_EQ(got->orders[0].reservationStatus, "confirmed");
  EXPECT_EQ(got->orders[0].channel, "pickup");
  EXPECT_EQ(got->orders[1].name, "Erika Muster [TEST]") << "without first and last name the customer name";
  EXPECT_EQ(got->orders[1].channel, "shipping");
  EXPECT_EQ(got->orders[2].name, "Max Muster [TEST]") << "the first row of a repeated number";
  EXPECT_EQ(got->orders[2].channel, "unknown");

  // Part of a number is enough, and of these rows only 4005 contains "400".
  auto byNumber = search("400");
  ASSERT_TRUE(byNumber);
  EXPECT_EQ(numbersOf(*byNumber), (std::vector<std::string>{"4005"}));
}

TEST_F(Lookup, ExactMatchFirstThenByteOrder) {
  // "b-1" is contained in B-12, B-1 and b-1, ignoring case. The last two equal the query and go
  // first, "B" before "b" by byte value; B-12 follows although its bytes sort before "b-1".
  src->snapshots = {listed("B-12"), listed("a-120"), listed("B-1"), listed("b-1"), listed("A-1"), listed("C-9")};
  auto got = search("b-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(numbersOf(*got), (std::vector<std::string>{"B-1", "b-1", "B-12"}));
}

TEST_F(Lookup, AtMostFiftyRows) {
  // The limit itself and one above it: 50 rows fit untruncated, 51 lose one.
  for (int n : {50, 51}) {
    SCOPED_TRACE(n);
    src->snapshots.clear();
    // Filled from the highest number down, so the answer is right only if sorting precedes the
    // cut. For 51 rows K-1051 comes first in the input and is the one dropped.
    for (int i = n; i > 0; --i) src->snapshots.push_back(listed("K-" + std::to_string(1000 + i)));
    auto got = search("k-");
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->orders.size(), 50u);
    EXPECT_EQ(got->truncated, n > 50);
    EXPECT_EQ(got->orders.front().orderNumber, "K-1001");
    EXPECT_EQ(got->orders.back().orderNumber, "K-1050");
  }
}

TEST(SelectTargeted, OnlyOneOrder) {
  // One more than kMaxTargetedRows. All rows share number and ID, so nothing but their count can
  // cause the refusal.
  std::vector<shop::Order> sixteen(16, listed("A-1", "", "", "id-1"));
  struct Case {
    std::string name;
    std::vector<shop::Order> rows;
    bool hasMore;
    std::string code;  // empty: an answer
    Error cause;
    std::string wantFirst;  // "Customer.FirstName" of the answer
  };
  // A page with a foreign number is refused as a mismatch, one with doubtful identity as
  // ambiguous. Two rows pass only with the same non-empty ID, and then the first one is answered.
  const std::vector<Case> cases = {
      {"sixteen rows of the right number", sixteen, false, "order.source_mismatch", kErrFilterNotApplied, ""},
      {"a foreign number", {listed("A-1"), listed("A-12")}, false, "order.source_mismatch", kErrFilterNotApplied, ""},
      {"a padded number is foreign", {listed(" A-1")}, false, "order.source_mismatch", kErrFilterNotApplied, ""},
      {"more rows exist", {listed("A-1")}, true, "order.ambiguous", kErrAmbiguousNumber, ""},
      {"one row", {listed("A-1", "one")}, false, "", {}, "one"},
      {"one order listed twice",
       {listed("A-1", "first", "", "id-1"), listed("A-1", "second", "", "id-1")},
       false,
       "",
       {},
       "first"},
      {"two rows without ids", {listed("A-1"), listed("A-1")}, false, "order.ambiguous", kErrAmbiguousNumber, ""},
      {"two ids",
       {listed("A-1", "", "", "id-1"), listed("A-1", "", "", "id-2")},
       false,
       "order.ambiguous",
       kErrAmbiguousNumber,
       ""},
      {"an id and none",
       {listed("A-1", "", "", "id-1"), listed("A-1")},
       false,
       "order.ambiguous",
       kErrAmbiguousNumber,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number is the same for every case, so the rows and the flag alone decide the outcome.
    auto got = SelectTargeted(c.rows, c.hasMore, number("A-1"));
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Customer.FirstName, c.wantFirst);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << got.error().Text();
    // The code is what callers see; the wrapped cause must remain reachable beneath it.
    EXPECT_TRUE(errors::Is(got.error(), c.cause)) << got.error().Text();
  }
  // An empty page means the order is unknown, not that the filter failed.
  auto none = SelectTargeted({}, false, number("A-1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "shop: the order is not known to the shop");
}

// Records each requested number, then answers err if it is set and page otherwise.
class pageSource final : public TargetedSource {
 public:
  Result<FilteredPage> OrderPage(const Context&, const tenant::ID&, const orders::OrderNumber& n) const override {
    asked.push_back(n.String());
    if (err) return Fail(err);
    return page;
  }
  FilteredPage page;
  Error err;
  mutable std::vector<std::string> asked;
};

TEST(LookupOrder, ChecksThenSelects) {
  pageSource src;
  auto noTenant = LookupOrder(Context::Background(), tenant::ID(), src, number("A-1"));
  ASSERT_FALSE(noTenant);
  EXPECT_TRUE(apperr::HasCode(noTenant.error(), "tenant.unknown"));
  auto noNumber = LookupOrder(Context::Background(), kPharmacy, src, orders::OrderNumber());
  ASSERT_FALSE(noNumber);
  EXPECT_TRUE(apperr::HasCode(noNumber.error(), "validation.required"));
  // Neither the missing tenant nor the missing number may reach the transport.
  EXPECT_TRUE(src.asked.empty());

  src.err = kErrShopUnreachable;
  auto failed = LookupOrder(Context::Background(), kPharmacy, src, number("A-1"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), kErrShopUnreachable));

  src.err = Error();
  // The single row would do, but the flag says more exist. Clearing just the flag below turns the
  // refusal into an answer.
  src.page = {{listed("A-1", "found")}, true};
  auto more = LookupOrder(Context::Background(), kPharmacy, src, number("A-1"));
  ASSERT_FALSE(more);
  EXPECT_TRUE(apperr::HasCode(more.error(), "order.ambiguous"));
  src.page.HasMore = false;
  auto got = LookupOrder(Context::Background(), kPharmacy, src, number("A-1"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Customer.FirstName, "found");
  // Three entries for three calls: the failed page, the ambiguous one and the answered one. The
  // two refused at the start left none.
  EXPECT_EQ(src.asked, (std::vector<std::string>{"A-1", "A-1", "A-1"}));
}

}  // namespace
}  // namespace veltrano::shop
