/*
 * Checks how prescription lines become verdicts and allocations against one small catalogue.
 * CheckMode asks evaluatePrescriptionItems for a verdict on each line, and ConfirmationMode asks
 * evaluateAvailability for a single answer on the whole prescription, given reservations and a
 * switch for unknown stock. Both build their index through Catalogue. The last test covers
 * productsUnassigned and ConfirmationOrderProducts, which read the assigned products and need no
 * index. Quantities go in as text in grams and come out in milligrams, so "4" is expected as 4000.
 */
#include <gtest/gtest.h>

#include "server/internal/domain/prescriptions/fakes_test.h"

namespace veltrano::prescriptions {
namespace {

using testing::Line;
using testing::Qty;
using testing::Stocked;

// a: 10 g; big: 2,000 g; z: nothing left; u: unknown; off: not orderable; bad: unreadable figure;
// r: refused by the partner stock; f: reached through the partner reference "ref-f".
Index Catalogue() {
  // The figure of 5 g stays in place to show that the flag outweighs it: the verdict for u expects
  // 0 available.
  CatalogProduct u = Stocked("u", "5");
  u.StockUnknown = true;
  CatalogProduct off = Stocked("off", "5");
  off.Online = false;
  CatalogProduct r = Stocked("r", "5");
  // Set by hand here, where overlayPartnerStock would otherwise set it. The verdict has to pass
  // this reason on unchanged.
  r.PartnerRefusal = kReasonProductAmbiguous;
  CatalogProduct f = Stocked("f", "3");
  // The partner reference differs from the row's own id, so a verdict naming "f" proves that the
  // reference was resolved to the catalogue id.
  f.PartnerProductID = "ref-f";
  f.Category = "flower";
  // The extra row b holds exactly 1 g, which the first confirmation case uses up completely.
  return BuildIndex({Stocked("a", "10"), Stocked("big", "2000"), Stocked("z", "0"), u, off, Stocked("bad", "x"), r, f,
                     Stocked("b", "1")});
}

Prescription NewPrescription(std::vector<Item> items) {
  // Id and status are valid here, so a case that spoils one of them through With fails for that
  // reason alone.
  Prescription p;
  p.ID = "rx-1";
  p.Status = kStatusNew;
  p.Products = std::move(items);
  return p;
}

// Without q the product carries nothing but its reference, the form that productsUnassigned
// accepts without a quantity.
ZeredivaProduct AssignedRef(std::string reference, Quantity q = {}) {
  ZeredivaProduct z;
  z.ID = std::move(reference);
  z.Quantity = std::move(q);
  return z;
}

// Both figures are in milligrams. An empty catalogID means the line was invalid or matched
// nothing; a filled one with ok false means the product was found but cannot be supplied.
struct VerdictWant {
  std::string catalogID;
  bool ok;
  Reason reason;
  std::int64_t requested;
  std::int64_t available;
};

TEST(CheckMode, LinesJudgedAlone) {
  const Index index = Catalogue();
  // The lines share product a on purpose: 4 g and 10.001 g both see the full 10000 mg, as nothing
  // is deducted between lines. A line without a quantity passes if there is any stock, so it is
  // accepted for a and refused for z. 1000 g is the largest valid line and fails on stock alone,
  // while 1000.001 g is already invalid.
  const Prescription p = NewPrescription({
      Line("a", Qty("4")),
      Line("a", Qty("10.001")),
      Line("a", Quantity{}),
      Line("z", Quantity{}),
      Line("a", Qty("1000.001")),
      Line("a", Qty("abc")),
      Line("a", Qty("1000")),
      Line("u", Qty("1")),
      Line("off", Qty("1")),
      Line("bad", Qty("1")),
      Line("r", Qty("1")),
      Line("missing", Qty("1")),
  });
  // Available stays 0 when the refusal comes before the stock comparison, even for off, whose row
  // shows 5 g. An unmatched line still reports its requested 1000 mg, whereas an unreadable or too
  // large quantity reports 0.
  const std::vector<VerdictWant> want = {
      {"a", true, kReasonAccepted, 4000, 10000},
      {"a", false, kReasonStockInsufficient, 10001, 10000},
      {"a", true, kReasonAccepted, 0, 10000},
      {"z", false, kReasonStockInsufficient, 0, 0},
      {"", false, kReasonPrescriptionInvalid, 0, 0},
      {"", false, kReasonPrescriptionInvalid, 0, 0},
      {"a", false, kReasonStockInsufficient, 1000000, 10000},
      {"u", false, kReasonStockUnknown, 1000, 0},
      {"off", false, kReasonProductOffline, 1000, 0},
      {"bad", false, kReasonCatalogInvalid, 1000, 0},
      {"r", false, kReasonProductAmbiguous, 1000, 0},
      {"", false, kReasonProductUnmatched, 1000, 0},
  };
  const std::vector<ItemVerdict> got = evaluatePrescriptionItems(index, p);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // Positions count from zero in the order of the lines, refused lines included.
    EXPECT_EQ(got[i].Position, static_cast<int>(i));
    EXPECT_EQ(got[i].CatalogID, want[i].catalogID);
    EXPECT_EQ(got[i].OK, want[i].ok);
    EXPECT_EQ(got[i].Reason.String(), want[i].reason.String());
    EXPECT_EQ(got[i].Requested.Milligrams(), want[i].requested);
    EXPECT_EQ(got[i].Available.Milligrams(), want[i].available);
  }

  // Line 101 and later get no verdict.
  Prescription many = NewPrescription(std::vector<Item>(101, Line("a", Qty("1"))));
  many.Products->back().Name = "last";
  const std::vector<ItemVerdict> capped = evaluatePrescriptionItems(index, many);
  ASSERT_EQ(capped.size(), 100u);
  EXPECT_EQ(capped.back().Position, 99);

  // Complete assigned products replace the items and are named by the product.
  Prescription assigned = NewPrescription({Line("missing", Qty("1"))});
  ZeredivaProduct z = AssignedRef("ref-f", Qty("2"));
  z.Name = "Alpha";
  assigned.ZeredivaProducts = std::vector<ZeredivaProduct>{z};
  // The item "missing" would be refused as unmatched, so one accepted verdict for f shows that it
  // was not judged at all. The 2 g asked for fit into the 3 g in stock.
  const std::vector<ItemVerdict> byReference = evaluatePrescriptionItems(index, assigned);
  ASSERT_EQ(byReference.size(), 1u);
  EXPECT_EQ(byReference[0].Name, "Alpha");
  EXPECT_EQ(byReference[0].CatalogID, "f");
  EXPECT_TRUE(byReference[0].OK);
}

// One row of the confirmation table: the input, the two settings and the full expected answer. A
// refused prescription expects no allocations, even if some of its lines could have been supplied.
struct AvailabilityCase {
  std::string name;
  Prescription prescription;
  // Milligrams already held, by catalogue id; they reduce what this prescription may take.
  std::map<std::string, std::int64_t> reserved;
  // Lets lines with unknown stock pass. They are then listed in unknown and get no allocation.
  bool acceptUnknown = false;
  bool accepted = false;
  Reason reason;
  std::vector<Allocation> allocations;
  // Filled when unknown stock was the reason for refusal or was accepted. It stays empty when a
  // shortage decides first.
  std::vector<std::string> unknown;
};

// Takes the prescription by value, so the change applies to a copy and a case can be altered
// inside the table itself.
Prescription With(Prescription p, const std::function<void(Prescription&)>& change) {
  change(p);
  return p;
}

// Here the lines count together: one bad line refuses the whole prescription with a single reason.
// The rules are also stricter than in CheckMode, since a missing quantity is invalid and so is a
// quantity of zero.
TEST(ConfirmationMode, WholePrescription) {
  const Index index = Catalogue();
  // Lines of one product are summed: 2 g and 3 g of a give 5000 mg, listed before b although b
  // came first. Twice 600 g of big makes 1,200,000 mg, which is invalid although each line is
  // within 1,000,000 mg and 2,000 g are in stock. With 4000 of 10000 mg of a reserved, 6 g is
  // accepted and 6.001 g is refused. Lines are matched in order, so "missing" decides before the
  // unreadable quantity behind it.
  const std::vector<AvailabilityCase> cases = {
      {"accepted, allocations by id",
       NewPrescription({Line("b", Qty("1")), Line("a", Qty("2")), Line("a", Qty("3"))}),
       {},
       false,
       true,
       kReasonAccepted,
       {{"a", Weight(5000)}, {"b", Weight(1000)}},
       {}},
      {"600,000 mg twice",
       NewPrescription({Line("big", Qty("600")), Line("big", Qty("600"))}),
       {},
       false,
       false,
       kReasonPrescriptionInvalid,
       {},
       {}},
      {"stock left after reservations suffices",
       NewPrescription({Line("a", Qty("6"))}),
       {{"a", 4000}},
       false,
       true,
       kReasonAccepted,
       {{"a", Weight(6000)}},
       {}},
      {"stock left after reservations too small",
       NewPrescription({Line("a", Qty("6.001"))}),
       {{"a", 4000}},
       false,
       false,
       kReasonStockInsufficient,
       {},
       {}},
      {"unknown stock refused",
       NewPrescription({Line("a", Qty("1")), Line("u", Qty("1"))}),
       {},
       false,
       false,
       kReasonStockUnknown,
       {},
       {"u"}},
      {"unknown stock accepted",
       NewPrescription({Line("u", Qty("1")), Line("a", Qty("1"))}),
       {},
       true,
       true,
       kReasonAccepted,
       {{"a", Weight(1000)}},
       {"u"}},
      {"shortage before unknown stock",
       NewPrescription({Line("u", Qty("1")), Line("z", Qty("1"))}),
       {},
       true,
       false,
       kReasonStockInsufficient,
       {},
       {}},
      {"line without quantity",
       NewPrescription({Line("a", Qty("1")), Line("a", Quantity{})}),
       {},
       false,
       false,
       kReasonPrescriptionInvalid,
       {},
       {}},
      {"line of zero", NewPrescription({Line("a", Qty("0"))}), {}, false, false, kReasonPrescriptionInvalid, {}, {}},
      {"line above 1,000,000 mg",
       NewPrescription({Line("big", Qty("1000.001"))}),
       {},
       false,
       false,
       kReasonPrescriptionInvalid,
       {},
       {}},
      {"match reason unchanged",
       NewPrescription({Line("a", Qty("1")), Line("missing", Qty("1"))}),
       {},
       false,
       false,
       kReasonProductUnmatched,
       {},
       {}},
      {"first failing line decides",
       NewPrescription({Line("missing", Qty("1")), Line("a", Qty("x"))}),
       {},
       false,
       false,
       kReasonProductUnmatched,
       {},
       {}},
      {"not sellable", NewPrescription({Line("off", Qty("1"))}), {}, false, false, kReasonProductOffline, {}, {}},
      {"partner refusal", NewPrescription({Line("r", Qty("1"))}), {}, false, false, kReasonProductAmbiguous, {}, {}},
      {"unreadable stock", NewPrescription({Line("bad", Qty("1"))}), {}, false, false, kReasonCatalogInvalid, {}, {}},
      {"status not new",
       With(NewPrescription({Line("a", Qty("1"))}), [](Prescription& p) { p.Status = Status("New"); }),
       {},
       false,
       false,
       kReasonPrescriptionInvalid,
       {},
       {}},
      {"unusable id",
       With(NewPrescription({Line("a", Qty("1"))}), [](Prescription& p) { p.ID = " \t"; }),
       {},
       false,
       false,
       kReasonPrescriptionInvalid,
       {},
       {}},
      {"empty products with complete assigned products",
       With(NewPrescription({}),
            [](Prescription& p) { p.ZeredivaProducts = std::vector<ZeredivaProduct>{AssignedRef("ref-f", Qty("1"))}; }),
       {},
       false,
       false,
       kReasonPrescriptionEmpty,
       {},
       {}},
      {"no products at all",
       With(NewPrescription({}), [](Prescription& p) { p.Products.reset(); }),
       {},
       false,
       false,
       kReasonPrescriptionEmpty,
       {},
       {}},
      {"101 products",
       NewPrescription(std::vector<Item>(101, Line("a", Qty("0.001")))),
       {},
       false,
       false,
       kReasonPrescriptionInvalid,
       {},
       {}},
      {"assigned products decide the lines",
       With(NewPrescription({Line("missing", Qty("1"))}),
            [](Prescription& p) {
              // A reference with a quantity is enough here, even without a name. Both products
              // lead to f, so 2000 and 1000 mg add up to exactly the 3 g in stock, and the
              // unmatched item plays no part.
              p.ZeredivaProducts =
                  std::vector<ZeredivaProduct>{AssignedRef("ref-f", Qty("2")), AssignedRef("ref-f", Qty("1"))};
            }),
       {},
       false,
       true,
       kReasonAccepted,
       {{"f", Weight(3000)}},
       {}},
      {"101 assigned products",
       With(NewPrescription({Line("a", Qty("1"))}),
            [](Prescription& p) {
              // 101 times 1 mg would fit into the stock of f, and the item line for a is valid, so
              // the number of assigned products alone causes the refusal.
              p.ZeredivaProducts = std::vector<ZeredivaProduct>(101, AssignedRef("ref-f", Qty("0.001")));
            }),
       {},
       false,
       false,
       kReasonPrescriptionInvalid,
       {},
       {}},
  };
  for (const AvailabilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reservations reserved;
    // Reservations have the shape of allocations: a catalogue id and a weight.
    for (const auto& [id, mg] : c.reserved) reserved.Add(Allocation{id, Weight(mg)});
    const Availability got = evaluateAvailability(index, reserved, c.prescription, c.acceptUnknown);
    EXPECT_EQ(got.Accepted, c.accepted);
    EXPECT_EQ(got.Reason.String(), c.reason.String());
    // The order is compared too, so allocations have to arrive sorted by id.
    EXPECT_EQ(got.Allocations, c.allocations);
    EXPECT_EQ(got.UnknownStock, c.unknown);
  }

  // An index without rows makes the request invalid rather than unmatched, although the line is
  // well formed and unknown stock is accepted.
  const Availability emptyIndex =
      evaluateAvailability(BuildIndex({}), Reservations{}, NewPrescription({Line("a", Qty("1"))}), true);
  EXPECT_EQ(emptyIndex.Reason, kReasonPrescriptionInvalid);
}

TEST(Assignment, ProductsUnassigned) {
  // The item line stays valid throughout, so the result depends on the assigned products and the
  // raw dashboard list.
  auto withAssigned = [](std::vector<ZeredivaProduct> products, std::string dashboard = "") {
    Prescription p = NewPrescription({Line("a", Qty("1"))});
    p.ZeredivaProducts = std::move(products);
    p.DashboardOrderProducts = json::RawMessage(std::move(dashboard));
    return p;
  };
  // With a name and a quantity this product has the fuller form. Next to it, ref-2 without a
  // quantity counts as unassigned, while two bare references are fine.
  ZeredivaProduct november = AssignedRef("ref-1", Qty("1"));
  november.Name = "Alpha";
  // Holds the product constant, so that the raw list alone changes between the dashboard cases.
  auto dashboard = [&](std::string raw) { return withAssigned({november}, std::move(raw)); };
  struct Case {
    std::string name;
    Prescription prescription;
    bool unassigned;
  };
  // A numeric id equal to zero means no product in whatever spelling: 0, 0.0 or -0e3. As text, "0"
  // means the same but "0.0" is an ordinary id. Outer blanks and the case of the keys do not
  // matter. One entry without a product spoils the whole list, and so does an empty array or
  // broken JSON.
  const std::vector<Case> cases = {
      {"references only", withAssigned({AssignedRef("ref-1"), AssignedRef("ref-2")}), false},
      {"no assigned products", withAssigned({}), true},
      {"assigned products absent", With(NewPrescription({}), [](Prescription& p) { p.ZeredivaProducts.reset(); }),
       true},
      {"an empty reference", withAssigned({AssignedRef("ref-1"), AssignedRef(" ")}), true},
      {"november form without a quantity", withAssigned({november, AssignedRef("ref-2")}), true},
      {"november form, no dashboard list", dashboard(""), false},
      {"dashboard id \"0\"", dashboard(R"([{"zeredivaProduct":{"id":"0"}}])"), true},
      {"dashboard id 0", dashboard(R"([{"zeredivaProduct":{"id":0}}])"), true},
      {"dashboard id 0.0", dashboard(R"([{"zeredivaProduct":{"id":0.0}}])"), true},
      {"dashboard id -0e3", dashboard(R"([{"zeredivaProduct":{"id":-0e3}}])"), true},
      {"dashboard id \"0.0\"", dashboard(R"([{"zeredivaProduct":{"id":"0.0"}}])"), false},
      {"dashboard id \" 7 \"", dashboard(R"([{"zeredivaProduct":{"id":" 7 "}}])"), false},
      {"dashboard id 7, any case", dashboard(R"([{"other":1,"ZeredivaPRODUCT":{"ID":7}}])"), false},
      {"dashboard id blank", dashboard(R"([{"zeredivaProduct":{"id":"  "}}])"), true},
      {"dashboard id null", dashboard(R"([{"zeredivaProduct":{"id":null}}])"), true},
      {"dashboard id true", dashboard(R"([{"zeredivaProduct":{"id":true}}])"), true},
      {"dashboard product missing", dashboard(R"([{"zeredivaProduct":{"id":"1"}},{}])"), true},
      {"dashboard product not an object", dashboard(R"([{"zeredivaProduct":"1"}])"), true},
      {"dashboard object instead of array", dashboard(R"({"zeredivaProduct":{"id":"1"}})"), true},
      {"dashboard empty array", dashboard("[]"), true},
      {"dashboard not JSON", dashboard("[{"), true},
      {"101 products", withAssigned(std::vector<ZeredivaProduct>(101, AssignedRef("ref-1"))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(productsUnassigned(c.prescription), c.unassigned);
  }

  const Prescription many = withAssigned(std::vector<ZeredivaProduct>(101, AssignedRef(" ref-1 ")));
  // The list is cut at 100 entries rather than refused, references are trimmed, and repeats are
  // kept.
  const std::vector<OrderProduct> refs = ConfirmationOrderProducts(many);
  ASSERT_EQ(refs.size(), 100u);
  EXPECT_EQ(refs.front().Reference, "ref-1");
  // A blank reference is left out and the next one moves up.
  EXPECT_EQ(ConfirmationOrderProducts(withAssigned({AssignedRef(""), AssignedRef("x")})),
            std::vector<OrderProduct>{OrderProduct{"x"}});
}

}  // namespace
}  // namespace veltrano::prescriptions
