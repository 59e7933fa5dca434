/*
 * Pins how the stock of released batches is dealt out to orders, how an order line is matched to a
 * product, and how a pharmacy's batches are summed up for one day. Most tests build batches and
 * orders with the small helpers below, run them through PlanOrders at the fixed moment kNow and
 * compare the matches reduced to number, packages and remainder. Two tests go through
 * PlanOrdersRespectingDeclines instead and also watch how often, or about which orders, the
 * decline reader is asked. Plans come back in the order of the input orders, so the tests address
 * them by index.
 */
#include "server/internal/domain/batchproduction/planning.h"

#include <gtest/gtest.h>

#include "server/internal/domain/batchproduction/batchproductiontest/fulfilment_fakes.h"
#include "server/internal/domain/batchproduction/batchproductiontest/shelf.h"

namespace veltrano::batchproduction {
namespace {

using batchproductiontest::CountingDeclineReader;
using batchproductiontest::OpenBatch;
using batchproductiontest::ReleaseVerifiers;
using batchproductiontest::Signed;
using batchproductiontest::TestProduct;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time kNow = time::Date(2026, 4, 1, 12, 0, 0);
const time::Time kMay = time::Date(2026, 5, 1);
const time::Time kJune = time::Date(2026, 6, 1);

// A released, verified batch with left packages of fillMg each still unsold.
Batch onShelf(std::string_view nr, std::int64_t fillMg, int left, time::Time until = kMay,
              const Product& product = TestProduct()) {
  // Signing comes first, selling second: SoldCount is not part of the signed payload, so the batch
  // still verifies afterwards. With left = 3, SoldCount becomes 7 of the 10 packages; left has to
  // stay within 0 to 10.
  Batch b = Signed(kPharmacy, OpenBatch(nr, fillMg, 10, until, product));
  b.SoldCount = 10 - left;
  return b;
}

OrderItem line(std::int64_t mg) { return batchproductiontest::TestLine(mg); }

PlanOrder order(std::string number, std::vector<OrderItem> items) {
  PlanOrder o;
  o.Number = std::move(number);
  o.Items = std::move(items);
  return o;
}

// The part of a Match that the tests compare. The defaulted equality lets whole vectors be
// compared, so an extra match, a missing one or another order of draws fails the test.
struct Took {
  std::string nr;
  int packages;
  int remaining;
  friend bool operator==(const Took&, const Took&) = default;
};

std::vector<Took> took(const OrderPlan& plan) {
  std::vector<Took> out;
  for (const Match& m : plan.Matches) out.push_back({m.Nr.String(), m.Packages, m.Remaining});
  return out;
}

// Uses the pharmacy that onShelf signs for. The tenant is part of the signed payload, so planning
// for another pharmacy would make these batches fail verification.
std::vector<OrderPlan> plan(const std::vector<PlanOrder>& orders, const std::vector<Batch>& batches) {
  return PlanOrders(kPharmacy, orders, batches, ReleaseVerifiers(), kNow);
}

TEST(PlanOrders, FirstExpiringBatchServesFirst) {
  struct Case {
    int may, june;
    std::vector<Took> want;
  };
  // The line asks for 10'000 mg, which is two packages of 5'000 mg. With 3 and 3 both batches
  // could serve it and May goes first, keeping 3 - 2 = 1. With 1 and 3 May cannot cover the line
  // alone, so June serves it whole instead of a split. With 1 and 1 neither can, and the line is
  // drawn from both, May first.
  const Case cases[] = {
      {3, 3, {{"MAY-D01", 2, 1}}},
      {1, 3, {{"JUNE-D01", 2, 1}}},
      {1, 1, {{"MAY-D01", 1, 0}, {"JUNE-D01", 1, 0}}},
  };
  for (const Case& c : cases) {
    // The June batch comes first in the list: the shelf orders by usable-until, not by input.
    const auto plans = plan({order("1", {line(10'000)})},
                            {onShelf("JUNE-D01", 5'000, c.june, kJune), onShelf("MAY-D01", 5'000, c.may, kMay)});
    // Fatal on a wrong size, because the checks below index plans[0].
    ASSERT_EQ(plans.size(), 1U);
    EXPECT_TRUE(plans[0].Covered) << c.may << "/" << c.june << " " << plans[0].Code;
    EXPECT_EQ(took(plans[0]), c.want) << c.may << "/" << c.june;
    // Lines are numbered from one, so the order's single line is 1, not 0.
    EXPECT_EQ(plans[0].Matches[0].Line, 1);
    EXPECT_EQ(plans[0].Matches[0].StorageLocation, "Tresor 1");
  }
}

TEST(PlanOrders, PackageSizes) {
  struct Case {
    const char* name;
    std::int64_t amount;
    std::vector<Batch> shelf;
    std::vector<Took> want;
    std::string code;
  };
  // In the first case two packages of A would be needed and one is left, so a single package of B
  // wins although it expires later. In the second, 15'000 mg is three packages: two from A, one
  // from B. 7'000 is a multiple of neither 5'000 nor 10'000, hence no match. In the last, one
  // package of 5'000 and ten of 1'000 would add up to exactly 15'000, yet they are not combined;
  // the sizes do divide the amount, so the code speaks of stock and not of a missing match.
  const Case cases[] = {
      {"one batch covering the line alone wins",
       10'000,
       {onShelf("A-D01", 5'000, 1, kMay), onShelf("B-D01", 10'000, 3, kJune)},
       {{"B-D01", 1, 2}},
       ""},
      {"one size drawn from two batches",
       15'000,
       {onShelf("A-D01", 5'000, 2, kMay), onShelf("B-D01", 5'000, 2, kJune)},
       {{"A-D01", 2, 0}, {"B-D01", 1, 1}},
       ""},
      {"no size divides the amount",
       7'000,
       {onShelf("A-D01", 5'000, 9), onShelf("B-D01", 10'000, 9)},
       {},
       "batch.plan_no_match"},
      {"sizes never mix",
       15'000,
       {onShelf("A-D01", 5'000, 1, kMay), onShelf("B-D01", 15'000, 0, kMay), onShelf("C-D01", 1'000, 10, kJune)},
       {},
       "batch.plan_insufficient_stock"},
  };
  for (const Case& c : cases) {
    const auto plans = plan({order("1", {line(c.amount)})}, c.shelf);
    EXPECT_EQ(took(plans[0]), c.want) << c.name;
    EXPECT_EQ(plans[0].Code, c.code) << c.name;
    // Covered and Code must agree: a covered order has no code, a refused one has one.
    EXPECT_EQ(plans[0].Covered, c.code.empty()) << c.name;
  }
}

TEST(PlanOrders, OrdersShareThePassStock) {
  // Three packages for a demand of 2 + 1 + 1. Each order sees what the earlier ones left, so
  // Remaining goes from 1 to 0 and the third order finds nothing. The shelf is const: the
  // draw-down lives inside the pass, not in SoldCount.
  const std::vector<Batch> shelf = {onShelf("A-D01", 5'000, 3)};
  const auto plans = plan({order("1", {line(10'000)}), order("2", {line(5'000)}), order("3", {line(5'000)})}, shelf);
  EXPECT_EQ(took(plans[0]), (std::vector<Took>{{"A-D01", 2, 1}}));
  EXPECT_EQ(took(plans[1]), (std::vector<Took>{{"A-D01", 1, 0}}));
  EXPECT_TRUE(plans[2].Matches.empty());
  EXPECT_EQ(plans[2].Code, "batch.plan_insufficient_stock");
}

TEST(PlanOrders, PartialOrderKeepsItsPackagesAndInvalidOrderKeepsNone) {
  const std::vector<Batch> shelf = {onShelf("A-D01", 5'000, 2)};
  OrderItem unknown = line(5'000);
  // A well-formed PZN that no batch carries. The ID and key are cleared as well, so that they
  // cannot identify the product in its place.
  unknown.PZN = "99999999";
  unknown.ProductID = "";
  unknown.ProductKey = "";
  OrderItem noDigits = line(5'000);
  // A PZN without a single digit makes the line malformed, not merely unknown, and that decides
  // between plan_invalid_item and plan_no_match.
  noDigits.PZN = "PZN";

  // The first order takes one of the two packages and keeps it although its second line finds
  // nothing. The next order needs two packages, finds one and fails.
  auto plans = plan({order("partial", {line(5'000), unknown}), order("next", {line(10'000)})}, shelf);
  EXPECT_TRUE(plans[0].Partial());
  EXPECT_EQ(plans[0].Code, "batch.plan_no_match");
  EXPECT_EQ(took(plans[0]), (std::vector<Took>{{"A-D01", 1, 1}}));
  EXPECT_EQ(plans[1].Code, "batch.plan_insufficient_stock");

  // A bad line refuses the whole order, also the stock its earlier lines took.
  plans = plan({order("bad", {line(5'000), noDigits}), order("next", {line(10'000)})}, shelf);
  EXPECT_EQ(plans[0].Code, "batch.plan_invalid_item");
  EXPECT_TRUE(plans[0].Matches.empty());
  // Both packages are free again, and 10'000 mg needs exactly two.
  EXPECT_TRUE(plans[1].Covered);

  EXPECT_EQ(plan({order("empty", {})}, shelf)[0].Code, "batch.plan_no_items");
  // The number of lines outranks the stock: 101 lines of one package each, against two packages on
  // the shelf, report an invalid item and not insufficient stock.
  EXPECT_EQ(plan({order("long", std::vector<OrderItem>(101, line(5'000)))}, shelf)[0].Code, "batch.plan_invalid_item");
}

TEST(PlanOrders, RecognisesTheProduct) {
  Product otherKey = TestProduct();
  otherKey.Key = "bedrocan-other";
  // Outer blanks, letter case and the hyphens have to drop out before this equals the test
  // product's name.
  OrderItem byName{"  BEDROCAN -- flos ", "", "", "", Milligrams(5'000)};
  OrderItem byOtherName{"Pedanios", "", "", "", Milligrams(5'000)};
  // Without the prefix and the hyphen, the digits left are the test product's PZN.
  OrderItem pznOnly{"", "PZN 1234-5678", "", "", Milligrams(5'000)};
  Product otherID = TestProduct();
  otherID.ID = "p-2";

  struct Case {
    const char* name;
    OrderItem item;
    std::vector<Batch> shelf;
    std::string code;
  };
  // A differing key outweighs an equal PZN. With the PZN alone, two usable batches with different
  // product IDs leave the choice open, so the line is refused instead of served from the first. A
  // batch usable until exactly kNow already counts as expired. Expired and sold-out batches still
  // make the product known, which gives insufficient stock, whereas a product found in an open
  // batch only gives no match.
  const Case cases[] = {
      {"equal PZN but another key", line(5'000), {onShelf("A-D01", 5'000, 2, kMay, otherKey)}, "batch.plan_no_match"},
      {"name only, case and punctuation aside", byName, {onShelf("A-D01", 5'000, 2)}, ""},
      {"another name", byOtherName, {onShelf("A-D01", 5'000, 2)}, "batch.plan_no_match"},
      {"usable batches disagree on the identifier",
       pznOnly,
       {onShelf("A-D01", 5'000, 2), onShelf("B-D01", 5'000, 2, kJune, otherID)},
       "batch.plan_ambiguous_product"},
      {"expired", line(5'000), {onShelf("A-D01", 5'000, 2, kNow)}, "batch.plan_insufficient_stock"},
      {"sold out", line(5'000), {onShelf("A-D01", 5'000, 0)}, "batch.plan_insufficient_stock"},
      {"release not verifiable",
       line(5'000),
       {[] {
         Batch b = onShelf("A-D01", 5'000, 2);
         // The storage location is part of the signed payload, so changing it after signing makes
         // the payload formed at verification differ from the signed one.
         b.StorageLocation = "moved after the release";
         return b;
       }()},
       "batch.plan_release_integrity_invalid"},
      {"open batch only", line(5'000), {OpenBatch("A-D01", 5'000, 10, kMay)}, "batch.plan_no_match"},
  };
  for (const Case& c : cases) {
    const auto plans = plan({order("1", {c.item})}, c.shelf);
    EXPECT_EQ(plans[0].Code, c.code) << c.name;
  }
}

TEST(PlanOrders, LineIdentityBounds) {
  const std::string astral = "\xF0\x90\x90\x80";  // a letter of two UTF-16 code units
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    OrderItem item;
    bool valid;
  };
  // Amounts run from 1 to 10'000'000 mg. The name is measured after trimming: 150 astral letters
  // are 300 UTF-16 units but 600 bytes, and they pass even with blanks around them, while one more
  // letter does not. A PZN without digits spoils the line even beside a usable name, and a name of
  // punctuation alone identifies nothing.
  const Case cases[] = {
      {{"x", "", "", "", Milligrams(10'000'000)}, true},
      {{"x", "", "", "", Milligrams(10'000'001)}, false},
      {{"x", "", "", "", Milligrams(0)}, false},
      {{" " + repeat(astral, 150) + " ", "", "", "", Milligrams(1)}, true},
      {{repeat(astral, 150) + "a", "", "", "", Milligrams(1)}, false},
      {{"", "", repeat("i", 128), "", Milligrams(1)}, true},
      {{"", "", repeat("i", 129), "", Milligrams(1)}, false},
      {{"", "", "", repeat("k", 201), Milligrams(1)}, false},
      {{"", repeat("1", 65), "", "", Milligrams(1)}, false},
      {{"x", "PZN -", "", "", Milligrams(1)}, false},
      {{" -- ", "  ", "", "", Milligrams(1)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::IdentityOfLine(c.item).has_value(), c.valid) << c.item.Name << "|" << c.item.PZN;
  }
}

TEST(PlanOrders, ShelfOrderWithoutUsableUntilCreationAndNumber) {
  Batch older = OpenBatch("Y-D01", 5'000, 1, kMay);
  // Changed before signing, because CreatedAt is part of the signed payload.
  older.CreatedAt = older.CreatedAt - std::chrono::hours(1);
  const Batch unset = Signed(kPharmacy, OpenBatch("Z-D01", 5'000, 1, time::Time()));
  const Batch byNumber = Signed(kPharmacy, OpenBatch("X-D01", 5'000, 1, kMay));
  // None covers the line alone: drawn in shelf order, one package each.
  const auto plans = plan({order("1", {line(15'000)})}, {byNumber, Signed(kPharmacy, older), unset});
  std::vector<std::string> drawn;
  for (const Match& m : plans[0].Matches) drawn.push_back(m.Nr.String());
  // Z comes first because it has no usable-until, then Y because it was created an hour before X.
  // The batches went in as X, Y, Z, so neither input order nor number alone would give this
  // result.
  EXPECT_EQ(drawn, (std::vector<std::string>{"Z-D01", "Y-D01", "X-D01"}));
}

TEST(PlanOrdersRespectingDeclines, DecliningTheFirstOrderGivesTheSecondItsPackages) {
  const std::vector<Batch> shelf = {onShelf("A-D01", 5'000, 2)};
  CountingDeclineReader declines;
  // Order 1 takes both packages in the first pass and leaves order 2 with none. Only planning
  // again without the declined order lets order 2 be covered.
  declines.Declined = {"1"};
  auto plans =
      PlanOrdersRespectingDeclines(Context(), kPharmacy, {order("1", {line(10'000)}), order("2", {line(10'000)})},
                                   declines, shelf, ReleaseVerifiers(), kNow);
  ASSERT_TRUE(plans) << plans.error().Text();
  ASSERT_EQ(plans->size(), 2U);
  EXPECT_EQ((*plans)[0].Code, "batch.plan_declined");
  EXPECT_FALSE((*plans)[0].Covered);
  EXPECT_TRUE((*plans)[0].Matches.empty());
  EXPECT_TRUE((*plans)[1].Covered);
  EXPECT_EQ(took((*plans)[1]), (std::vector<Took>{{"A-D01", 2, 0}}));
  // Only the matched order first; once one is declined, every current order not asked yet.
  EXPECT_EQ(declines.Asked, (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
}

TEST(PlanOrdersRespectingDeclines, DeclinedOrderWithoutMatchesKeepsItsPlan) {
  CountingDeclineReader declines;
  declines.Declined = {"2"};
  auto plans =
      PlanOrdersRespectingDeclines(Context(), kPharmacy, {order("1", {line(5'000)}), order("2", {line(7'000)})},
                                   declines, {onShelf("A-D01", 5'000, 2)}, ReleaseVerifiers(), kNow);
  ASSERT_TRUE(plans);
  EXPECT_TRUE((*plans)[0].Covered);
  // Order 2 is on the declined list too, but 7'000 mg is no multiple of 5'000, so it has no
  // matches and nothing to give back. It keeps its own code, and the single call to the reader is
  // the one made for order 1.
  EXPECT_EQ((*plans)[1].Code, "batch.plan_no_match");
  EXPECT_EQ(declines.Calls(), 1);

  // A reader that fails must fail the whole planning with its own error, not count as an answer
  // that nothing was declined.
  declines.Failure = errors::New("ledger gone");
  auto failed = PlanOrdersRespectingDeclines(Context(), kPharmacy, {order("1", {line(5'000)})}, declines,
                                             {onShelf("A-D01", 5'000, 2)}, ReleaseVerifiers(), kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), declines.Failure);
}

TEST(Summarise, DailyLimitIsSharedAcrossKeys) {
  Product noPZN = TestProduct();
  // With PZN and ID both empty, the product is grouped by its lower-cased name, as the second
  // quota below shows.
  noPZN.PZN = "";
  noPZN.ID = "";
  Batch withPZN = Signed(kPharmacy, OpenBatch("A-D01", 5'000, 60, kMay));
  withPZN.SoldCount = 10;
  Batch expired = Signed(kPharmacy, OpenBatch("C-D01", 5'000, 5, kNow));
  // An empty day keeps this batch out of the day's runs and produced packages. Day is not in the
  // signed payload, so the release stays valid.
  expired.Day = production::Day();
  Batch open = OpenBatch("B-D01", 5'000, 30, kMay, noPZN);

  const BatchSummary s = Summarise(kPharmacy, {withPZN, open, expired}, withPZN.Day, ReleaseVerifiers(), kNow);
  EXPECT_EQ(s.Total, 3);
  EXPECT_EQ(s.Open, 1);
  EXPECT_EQ(s.Released, 2);
  // 60 packages less 10 sold. The 5 expired packages are counted apart, and the 30 of the open
  // batch are not stock yet.
  EXPECT_EQ(s.Stock, 50);
  EXPECT_EQ(s.Expired, 5);
  EXPECT_EQ(s.Sold, 10);
  EXPECT_EQ(s.Runs, 2);
  // 60 + 30: the open batch counts towards the day's production, the expired one with its empty
  // day does not.
  EXPECT_EQ(s.Produced, 90);
  ASSERT_EQ(s.Products.size(), 2U);
  EXPECT_EQ(s.Products[0], (ProductQuota{"pzn:12345678", "Bedrocan Flos", "12345678", 60, 10}));
  // Packages are counted per key, 60 and 30, but the last figure is the same under both keys.
  EXPECT_EQ(s.Products[1], (ProductQuota{"name:bedrocan flos", "Bedrocan Flos", "", 30, 10}));
}

TEST(Customer, FullNameLeavesNoStrayBlank) {
  // Each part is trimmed before joining, and the blank goes in only between two non-empty parts,
  // so a part made of blanks counts as missing.
  EXPECT_EQ((Customer{" Anna ", " Weber "}).FullName(), "Anna Weber");
  EXPECT_EQ((Customer{"", "Weber"}).FullName(), "Weber");
  EXPECT_EQ((Customer{"Anna", " "}).FullName(), "Anna");
}

}  // namespace
}  // namespace veltrano::batchproduction
