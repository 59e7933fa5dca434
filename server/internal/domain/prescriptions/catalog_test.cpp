/*
 * Checks product matching, normalisation, the partner stock overlay and the choice of stock
 * source. The matching and overlay tests run tables of small catalogues through BuildIndex and
 * overlayPartnerStock directly. The last test goes through loadStockedCatalog with a fake source
 * and a fake stock that records its calls, so it can tell which figure was used and also whether
 * the cached or the live stock was read.
 */
#include <gtest/gtest.h>

#include "server/internal/domain/prescriptions/fakes_test.h"

namespace veltrano::prescriptions {
namespace {

using testing::FakeSource;
using testing::FakeStock;
using testing::kTenant;
using testing::Qty;

// Fills nothing but id and name; the helpers below add one identifier at a time, so a case shows
// exactly what it matches on.
CatalogProduct Row(std::string id, std::string name = "") {
  CatalogProduct row;
  row.ID = std::move(id);
  row.Name = std::move(name);
  return row;
}

CatalogProduct WithPZN(CatalogProduct row, std::string pzn) {
  row.PZN = std::move(pzn);
  return row;
}

CatalogProduct WithKey(CatalogProduct row, std::string key) {
  row.ProductKey = std::move(key);
  return row;
}

CatalogProduct Partner(std::string id, std::string category, std::string partnerID) {
  CatalogProduct row = Row(std::move(id));
  row.Category = std::move(category);
  row.PartnerProductID = std::move(partnerID);
  return row;
}

Item Named(std::string name) {
  Item item;
  item.Name = std::move(name);
  return item;
}

Item ByPZN(std::string pzn, std::string name = "") {
  Item item = Named(std::move(name));
  item.PZN = std::move(pzn);
  return item;
}

Item ByKey(std::string key) {
  Item item;
  item.ProductKey = std::move(key);
  return item;
}

ZeredivaProduct Assigned(std::string reference, std::string category) {
  ZeredivaProduct z;
  z.ID = std::move(reference);
  z.Category = std::move(category);
  return z;
}

// Success is an id with an empty reason and a refusal is a reason with an empty id, the same two
// shapes that the index returns.
CatalogMatch Found(std::string id) { return CatalogMatch{std::move(id), Reason()}; }
CatalogMatch Refused(Reason r) { return CatalogMatch{std::string(), std::move(r)}; }

// The probe hides which lookup is called, so match and matchAssigned share one table and one loop.
struct MatchCase {
  std::string name;
  std::vector<CatalogProduct> rows;
  std::function<CatalogMatch(const Index&)> probe;
  CatalogMatch want;
};

// The item is moved into the closure, because the argument is gone by the time the loop runs the
// probe.
auto Match(Item item) {
  return [item = std::move(item)](const Index& index) { return index.match(item); };
}
auto MatchAssigned(ZeredivaProduct z) {
  return [z = std::move(z)](const Index& index) { return index.matchAssigned(z); };
}

TEST(Matching, Cases) {
  // The longer name in row a serves the containment cases. "Flos Alpha 22/1" has its four words
  // there in another order, while "Alpha" alone is one word and must not match by containment.
  const std::vector<CatalogProduct> alpha = {Row("x", "Beta Extrakt 25"), Row("a", "Alpha Flos 22/1 granulated")};
  // Names show three outcomes when repeated. Two ids with one exact name are ambiguous, two
  // different names containing the searched words are ambiguous as well, but one name given twice
  // under the same id still leads to that id. A shared PZN is ambiguous only for lines that use
  // it, so the key "ka" still finds a.
  const std::vector<MatchCase> cases = {
      {"pzn written loosely meets plain pzn", {WithPZN(Row("a"), "PZN12345")}, Match(ByPZN("pzn 123-45")), Found("a")},
      {"unknown pzn is not rescued by the name",
       {WithPZN(Row("a", "Alpha Flos"), "PZN1")},
       Match(ByPZN("PZN9", "Alpha Flos")),
       Refused(kReasonProductUnmatched)},
      {"pzn and key name different rows",
       {WithPZN(Row("a"), "P1"), WithKey(Row("b"), "kb")},
       Match([] {
         // P1 leads to a and KB, lowered to kb, leads to b. Two identifiers that disagree refuse
         // the line.
         Item i = ByPZN("P1");
         i.ProductKey = "KB";
         return i;
       }()),
       Refused(kReasonProductAmbiguous)},
      {"pzn and key agree",
       {WithKey(WithPZN(Row("a"), "P1"), "ka")},
       Match([] {
         // After normalising, "p1" and " KA " become P1 and ka, which both lead to row a.
         Item i = ByPZN("p1");
         i.ProductKey = " KA ";
         return i;
       }()),
       Found("a")},
      {"shared pzn",
       {WithKey(WithPZN(Row("a"), "P1"), "ka"), WithPZN(Row("b"), "P1")},
       Match(ByPZN("P1")),
       Refused(kReasonProductAmbiguous)},
      {"shared pzn, key of one row",
       {WithKey(WithPZN(Row("a"), "P1"), "ka"), WithPZN(Row("b"), "P1")},
       Match(ByKey("ka")),
       Found("a")},
      {"product id blank falls back to the partner id",
       {[] {
         // With no other field set, ZeredivaID becomes the catalogue id and keeps its capital
         // letter, while the lookup key is "z-7".
         CatalogProduct r;
         r.ZeredivaID = "Z-7";
         return r;
       }()},
       Match([] {
         // The blank ProductID must not block the search, so ZeredivaID is tried in its place.
         Item i;
         i.ProductID = "  ";
         i.ZeredivaID = "z-7";
         return i;
       }()),
       Found("Z-7")},
      {"row without identifier is matched by name",
       {Row("x", "Other"), Row(" ", "Beta Extract")},
       Match(Named("BETA-extract")),
       Found("invalid-1")},
      {"token containment", alpha, Match(Named("Flos Alpha 22/1")), Found("a")},
      {"one-word name only exactly", alpha, Match(Named("Alpha")), Refused(kReasonProductUnmatched)},
      {"one-word name exactly", {Row("a", "Alpha")}, Match(Named("alpha!")), Found("a")},
      {"two containing names",
       {Row("a", "Alpha Flos 22/1 granulated"), Row("b", "Alpha Flos 22/1 whole")},
       Match(Named("Flos Alpha 22/1")),
       Refused(kReasonProductAmbiguous)},
      {"one name repeated by two rows",
       {Row("a", "Alpha Flos"), Row("b", "alpha flos")},
       Match(Named("Alpha Flos")),
       Refused(kReasonProductAmbiguous)},
      {"contained name repeated by one id",
       {Row("a", "Alpha Flos 22"), Row("a", "Alpha Flos 22")},
       Match(Named("Flos Alpha")),
       Found("a")},
      {"empty name", alpha, Match(Named(" / ")), Refused(kReasonProductUnmatched)},
      {"reference in its own category",
       {Partner("a", "flower", "r1"), Partner("b", " Extract ", "r1")},
       MatchAssigned(Assigned(" r1 ", "extract")),
       Found("b")},
      {"reference without category",
       {Partner("a", "flower", "r1"), Partner("b", "extract", "r1")},
       MatchAssigned(Assigned("r1", "")),
       Refused(kReasonProductAmbiguous)},
      {"reference of another category",
       {Partner("a", "flower", "r1")},
       MatchAssigned(Assigned("r1", "extract")),
       Refused(kReasonProductUnmatched)},
      {"assigned products ignore names",
       {Partner("a", "flower", "r1")},
       MatchAssigned([] {
         // The name equals the id of the row, yet without a reference the product stays unmatched.
         ZeredivaProduct z = Assigned("", "");
         z.Name = "a";
         return z;
       }()),
       Refused(kReasonProductUnmatched)},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new index for each case keeps rows of one case from making another ambiguous.
    const Index index = BuildIndex(c.rows);
    const CatalogMatch got = c.probe(index);
    EXPECT_EQ(got.CatalogID, c.want.CatalogID);
    EXPECT_EQ(got.Reason.String(), c.want.Reason.String());
  }
}

TEST(Matching, Normalisation) {
  EXPECT_EQ(normalizedPZN(" pzn 123-45\t"), "PZN12345");
  // A control character empties the whole value; it is not just cut out.
  EXPECT_EQ(normalizedPZN("\x01pzn"), "");
  EXPECT_EQ(normalizedKey(" Ab-C "), "ab-c");
  // The capital Ö takes two bytes in UTF-8, so this also checks that characters are decoded before
  // their case is changed. The closing bracket leaves no blank at the end.
  EXPECT_EQ(normalizedName("  Flos-Alpha  22/1 (Ölig) "), "flos alpha 22 1 ölig");
  EXPECT_EQ(normalizedName("--"), "");
  EXPECT_EQ(catalogID(3, CatalogProduct{}), "invalid-3");
  CatalogProduct slugOnly;
  slugOnly.Slug = " alpha-flos ";
  // A PZN is set as well, to show that the slug comes first when the catalogue id is chosen.
  slugOnly.PZN = "P1";
  EXPECT_EQ(catalogID(0, slugOnly), "alpha-flos");
  // A blank PZN yields no candidate, which is what lets match go on to the name.
  EXPECT_EQ(identifiers(ByPZN(" ")), std::vector<identifierCandidate>{});
}

// The weight is in milligrams, while the overlay writes it back as text in grams.
PartnerStock Entry(std::string kind, std::string id, std::int64_t mg, bool known = true, bool online = true) {
  return PartnerStock{std::move(kind), std::move(id), Weight(mg), known, online};
}

CatalogProduct Offered(std::string id, std::string category, std::string partnerID, bool online = true) {
  CatalogProduct row = Partner(std::move(id), std::move(category), std::move(partnerID));
  row.Online = online;
  row.StockAvailable = Qty("99");  // the catalogue's own figure, never used under partner stock
  return row;
}

// The defaults describe a row for which the overlay found no usable figure; an empty refusal means
// the partner entry itself was found.
struct OverlayWant {
  std::string stock;  // empty: no figure
  bool unknown = true;
  Reason refusal;
  bool online = true;
};

TEST(PartnerStockOverlay, Cases) {
  struct Case {
    std::string name;
    std::vector<CatalogProduct> rows;
    std::vector<PartnerStock> stock;
    std::vector<OverlayWant> want;
  };
  // An entry that is unknown or negative leaves the stock unknown but is no refusal, whereas a
  // missing or doubled entry is one. "accessory" is refused even though an entry of that kind
  // exists, because it is no partner kind. In the last case a and b share p1 and both are refused,
  // while c gets its 2.500 g and stays offline because its own row is offline.
  const std::vector<Case> cases = {
      {"kind without regard to case",
       {Offered("a", "flower", "p1")},
       {Entry(" Flower ", "p1", 12345)},
       {{"12.345", false, Reason(), true}}},
      {"zero is a known figure",
       {Offered("a", "extract", "p1")},
       {Entry("extract", "p1", 0)},
       {{"0.000", false, Reason(), true}}},
      {"unknown entry",
       {Offered("a", "flower", "p1")},
       {Entry("flower", "p1", 5000, false)},
       {{"", true, Reason(), true}}},
      {"negative figure", {Offered("a", "flower", "p1")}, {Entry("flower", "p1", -1)}, {{"", true, Reason(), true}}},
      {"offline at the partner",
       {Offered("a", "flower", "p1")},
       {Entry("flower", "p1", 1000, true, false)},
       {{"1.000", false, Reason(), false}}},
      {"other category",
       {Offered("a", "accessory", "p1")},
       {Entry("accessory", "p1", 1000)},
       {{"", true, kReasonProductUnmatched, true}}},
      {"no entry",
       {Offered("a", "flower", "p1")},
       {Entry("extract", "p1", 1000)},
       {{"", true, kReasonProductUnmatched, true}}},
      {"two entries",
       {Offered("a", "flower", "p1")},
       {Entry("flower", "p1", 1000), Entry("FLOWER", " p1", 2000)},
       {{"", true, kReasonProductAmbiguous, true}}},
      {"two rows share an identity",
       {Offered("a", "flower", "p1"), Offered("b", "Flower", "p1"), Offered("c", "flower", "p2", false)},
       {Entry("flower", "p1", 1000), Entry("flower", "p2", 2500)},
       {{"", true, kReasonProductAmbiguous, true},
        {"", true, kReasonProductAmbiguous, true},
        {"2.500", false, Reason(), false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CatalogProduct> got = overlayPartnerStock(c.rows, c.stock);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      // Rows come back in the order given and none is dropped, refused ones included.
      EXPECT_EQ(got[i].ID, c.rows[i].ID);
      EXPECT_EQ(got[i].StockAvailable.Raw, c.want[i].stock);
      // Tells a known zero, written as "0.000", from no figure at all.
      EXPECT_EQ(got[i].StockAvailable.Present, !c.want[i].stock.empty());
      EXPECT_EQ(got[i].StockUnknown, c.want[i].unknown);
      EXPECT_EQ(got[i].PartnerRefusal.String(), c.want[i].refusal.String());
      EXPECT_EQ(got[i].Online, c.want[i].online);
    }
  }
}

TEST(StockedCatalog, Modes) {
  // The cached answer holds 1 g and the live one 2 g, so the resulting figure shows which of them
  // was used.
  const PartnerStockAnswer cached{{Entry("flower", "p1", 1000)}, true};
  const PartnerStockAnswer live{{Entry("flower", "p1", 2000)}, true};
  struct Case {
    std::string name;
    SourceMode mode;
    bool withStock;
    bool live;
    Result<PartnerStockAnswer> answer;  // served for the stock read asked for
    // The stock reads expected, in order; empty means the stock source must not be asked.
    std::vector<std::string> calls;
    std::string stock;  // of row "a"; "99" is the catalogue's own
    Reason reason;      // of a failure
    bool final = false;
  };
  // With the answer flagged false the live stock is still read, but its 2 g are ignored and the
  // catalogue's "99" remains. A failing stock source is final, since reading the prescription
  // source again would not help; a cancelled read is not.
  const std::vector<Case> cases = {
      {"not interim", kModeDemo, true, true, live, {}, "99", Reason()},
      {"no stock source", kModeInterim, false, true, live, {}, "99", Reason()},
      {"flag false",
       kModeInterim,
       true,
       true,
       PartnerStockAnswer{{Entry("flower", "p1", 2000)}, false},
       {"live"},
       "99",
       Reason()},
      {"live", kModeInterim, true, true, live, {"live"}, "2.000", Reason()},
      {"cached", kModeInterim, true, false, cached, {"cached"}, "1.000", Reason()},
      {"stock fails",
       kModeInterim,
       true,
       false,
       Fail(errors::New("stock: down")),
       {"cached"},
       "",
       kReasonCatalogUnavailable,
       true},
      {"stock cancelled",
       kModeInterim,
       true,
       true,
       Fail(errors::Errorf("stock: %w", kCanceled)),
       {"live"},
       "",
       kReasonCancelled,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<FakeSource>();
    source->caps.Mode = c.mode;
    source->catalogue = {Offered("a", "flower", "p1")};
    auto stock = std::make_shared<FakeStock>();
    // The read that is not asked for gets a valid answer too, so a call to the wrong one shows up
    // in the calls and the figure.
    stock->cached = c.live ? Result<PartnerStockAnswer>(cached) : c.answer;
    stock->live = c.live ? c.answer : Result<PartnerStockAnswer>(live);
    // Without stock a null pointer is passed, and the unused fake then has to show no calls.
    Result<Index> index = loadStockedCatalog(Context::Background(), kTenant, source,
                                             c.withStock ? stock : std::shared_ptr<FakeStock>(), c.live);
    EXPECT_EQ(stock->calls, c.calls);
    if (!c.reason.empty()) {
      ASSERT_FALSE(index);
      const auto* failure = errors::As<BoundaryFailure>(index.error());
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->Reason, c.reason);
      EXPECT_EQ(failure->Final, c.final);
      // The cause travels with the failure and is not replaced by the reason.
      EXPECT_TRUE(failure->Err);
      continue;
    }
    ASSERT_TRUE(index) << index.error().Text();
    const CatalogProduct* row = index->row("a");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->StockAvailable.Raw, c.stock);
  }

  auto empty = std::make_shared<FakeSource>();
  // The source has no catalogue rows, so loading fails before the stock matters, and the error
  // text names the reason.
  Result<Index> none = loadStockedCatalog(Context::Background(), kTenant, empty, std::make_shared<FakeStock>(), true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "prescriptions: catalog_unavailable");
}

}  // namespace
}  // namespace veltrano::prescriptions
