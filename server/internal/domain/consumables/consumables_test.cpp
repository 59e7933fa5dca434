/*
 * Exercises number reading, money rounding, name order and the service against an in-memory store.
 * Each service test builds a Fixture, whose store stays reachable, so a test can seed records,
 * make the store fail and check what was really written. Counters in the store show whether a
 * refused call got as far as drawing a number or saving. Expected figures are compared exactly,
 * without a tolerance, because rounding to cents must yield the same double as the literal.
 */
#include "server/internal/domain/consumables/consumables.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::consumables {
namespace {

// Records in insertion order, as the store lists them.
class MemoryStore final : public Store {
 public:
  Result<std::vector<Consumable>> List(const Context&, const tenant::ID&) override {
    // Once failWith is set, every operation returns it before touching the records or the
    // counters.
    if (failWith) return Fail(failWith);
    return items;
  }
  Result<std::optional<Consumable>> Get(const Context&, const tenant::ID&, std::string_view id) override {
    if (failWith) return Fail(failWith);
    for (const Consumable& c : items)
      if (c.ID == id) return std::optional<Consumable>(c);
    return std::optional<Consumable>();
  }
  veltrano::Error Save(const Context&, const tenant::ID&, const Consumable& c) override {
    if (failWith) return failWith;
    ++saves;
    // Replaces in place, so a changed record keeps its position and tests can go on looking at
    // items[0].
    for (Consumable& stored : items) {
      if (stored.ID == c.ID) {
        stored = c;
        return {};
      }
    }
    items.push_back(c);
    return {};
  }
  Result<bool> Delete(const Context&, const tenant::ID&, std::string_view id) override {
    if (failWith) return Fail(failWith);
    // erase_if returns the number of records removed, which tells a real deletion from an unknown
    // id.
    const auto n = std::erase_if(items, [&](const Consumable& c) { return c.ID == id; });
    return n > 0;
  }
  Result<std::int64_t> NextSequence(const Context&, const tenant::ID&) override {
    if (failWith) return Fail(failWith);
    // Incremented before it is returned, so the first ID of a fresh store is "vm-1" and 0 means
    // that no number was asked for.
    return ++sequencesAsked;
  }

  std::vector<Consumable> items;
  // Empty by default, which lets all operations through.
  veltrano::Error failWith;
  std::int64_t sequencesAsked = 0;
  // Counts successful saves, replacements as well as insertions.
  int saves = 0;
};

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

struct Fixture {
  // Must stay declared before svc: members are initialised in this order, and the service panics
  // on a null store.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Service svc{store};
};

// Null when the chain holds no Error of this package. That is so for malformed figures, which are
// apperr errors and are checked with HasCode instead.
const Error* asError(const veltrano::Error& err) { return errors::As<Error>(err); }

void expectError(const veltrano::Error& err, std::string_view code, std::string_view field) {
  const Error* e = asError(err);
  // Ends only this helper when it fails; the calling test carries on after it.
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Field, field);
}

// Reading applies no bound, so 1000000.01 comes through here and is refused only by the service.
// The optional keeps "no value" apart from 0, as in the empty and the blank quoted text.
TEST(ParseNumber, Table) {
  const double inf = HUGE_VAL;
  const struct {
    const char* raw;
    std::optional<double> want;
  } cases[] = {
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"null", std::nullopt},
      {" null ", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
      {"1000000", 1000000},
      {"1000000.01", 1000000.01},
      {"-2.5e1", -25},
      {"1e400", std::nullopt},
      {R"("12,50")", std::nullopt},
      {R"("  ")", 0},
      {R"("")", std::nullopt},
      {R"("Infinity")", inf},
      {R"(" +Infinity ")", inf},
      {R"("-Infinity")", -inf},
      {R"("inf")", std::nullopt},
      {R"("NaN")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("1_0")", std::nullopt},
      {R"("1p3")", std::nullopt},
      {R"("+1.5")", 1.5},
      {R"(" 4.50 ")", 4.5},
      {R"("1e400")", std::nullopt},
      {"12,50", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNumber(c.raw), c.want) << c.raw;
  }
}

TEST(Money, CostPerCustomerAndSummary) {
  // Only price and units matter to the cost, so the other members keep their defaults.
  auto item = [](std::optional<double> price, double perOrder) {
    Consumable c;
    c.PricePerUnit = price;
    c.PerOrder = perOrder;
    return c;
  };
  const struct {
    const char* name;
    Consumable c;
    std::optional<double> want;
  } cases[] = {
      {"0.1 x 3", item(0.1, 3), 0.3},
      {"half cent up", item(0.125, 1), 0.13},
      {"negative half cent up", item(-0.125, 1), -0.12},
      {"no price", item(std::nullopt, 3), std::nullopt},
      {"zero units", item(4.5, 0), 0},
      {"beyond a double", item(1e300, 1e300), std::nullopt},
  };
  for (const auto& c : cases) {
    // In doubles 0.1 * 3 is 0.30000000000000004; the exact comparison with 0.3 passes only because
    // the product is rounded.
    EXPECT_EQ(c.c.CostPerCustomer(), c.want) << c.name;
  }

  // An empty list is a valid summary of zeros.
  EXPECT_EQ(Summarise({}), (Summary{0, 0, 0}));
  // Each cost is rounded before it is added: 0.13 + 0.13, not round2(0.125 + 0.125).
  EXPECT_EQ(Summarise({item(0.125, 1), item(std::nullopt, 2), item(0.125, 1)}), (Summary{3, 2, 0.26}));
  // An addition that would leave the double range is skipped, the item still counts as priced.
  EXPECT_EQ(Summarise({item(1e308, 1.5), item(1e308, 1.5), item(1, 1)}).Priced, 3);
  // Each cost is 1.5e308. The second would overflow the sum and is skipped, and the remaining
  // total is too large to scale by 100, so round2 returns it unrounded.
  EXPECT_TRUE(std::isfinite(Summarise({item(1e308, 1.5), item(1e308, 1.5)}).CostPerCustomer));
}

TEST(CompareNames, GermanOrder) {
  EXPECT_LT(CompareNames("Apfel", "Äpfel"), 0) << "equal keys fall back to the bytes";
  EXPECT_GT(CompareNames("Äpfel", "Apfel"), 0);
  EXPECT_EQ(CompareNames("Dose", "Dose"), 0);
  EXPECT_LT(CompareNames("  Öl", "Pappe"), 0) << "trimmed; Ö as O";
  EXPECT_LT(CompareNames("Straße", "Strasse1"), 0) << "ß as ss";
  EXPECT_LT(CompareNames("etikett", "Faltschachtel"), 0) << "case does not count";

  // The store lists in insertion order, so the sorted result can only come from All.
  Fixture f;
  for (const char* name : {"Zipbeutel", "Äpfel", "etikett", "Apfel", "Öl"}) {
    Consumable c;
    c.ID = name;
    c.Name = name;
    f.store->items.push_back(c);
  }
  auto all = f.svc.All(Context(), kPharmacy);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> names;
  for (const Consumable& c : *all) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Apfel", "Äpfel", "etikett", "Öl", "Zipbeutel"}));
}

TEST(Service, Create) {
  Fixture f;
  Input in;
  in.Name = "  Braunglas 10 ml ";
  // Figures are raw JSON, here bare numbers; a quoted number needs its quotes inside the string.
  in.PricePerUnit = "0.1";
  in.PerOrder = "3";
  in.Supplier = Supplier{" Glaswerk ", " 0301 ", " info@glas.example ", " glas.example "};
  in.Notes = "  kühl lagern ";
  auto c = f.svc.Create(Context(), kPharmacy, in);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ID, "vm-1");
  EXPECT_EQ(c->Name, "Braunglas 10 ml");
  EXPECT_EQ(c->Supplier, (Supplier{"Glaswerk", "0301", "info@glas.example", "glas.example"}));
  EXPECT_EQ(c->Notes, "kühl lagern");
  EXPECT_EQ(c->CostPerCustomer(), 0.3);
  ASSERT_EQ(f.store->items.size(), 1u);
  // The returned record is the one that was stored, trimmed and with its ID.
  EXPECT_EQ(f.store->items[0], *c);

  // Units per order: absent, null and true give 1; 0 stays and costs nothing.
  for (const char* raw : {"", "null", "true"}) {
    Input u{"Karton", "2", raw, {}, ""};
    auto got = f.svc.Create(Context(), kPharmacy, u);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->PerOrder, 1) << raw;
  }
  auto zero = f.svc.Create(Context(), kPharmacy, Input{"Karton", "2", "0", {}, ""});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->CostPerCustomer(), 0);
  // The first creation took 1 and the loop took 2 to 4.
  EXPECT_EQ(zero->ID, "vm-5");

  // A price with a decimal comma is no price at creation; nothing stored is lost.
  auto comma = f.svc.Create(Context(), kPharmacy, Input{"Etikett", R"("12,50")", "", {}, ""});
  ASSERT_TRUE(comma);
  EXPECT_FALSE(comma->PricePerUnit);
}

TEST(Service, CreateRefusals) {
  const struct {
    const char* name;
    Input in;
    std::string_view code;
    std::string_view field;
    const char* text;
  } cases[] = {
      {"blank name", {"   ", "1", "1", {}, ""}, kCodeRequired, "name", "consumables: name is required"},
      {"price beyond",
       {"a", "1000000.01", "", {}, ""},
       kCodeOutOfRange,
       "pricePerUnit",
       "consumables: pricePerUnit is outside ±1000000"},
      {"price Infinity", {"a", R"("Infinity")", "", {}, ""}, kCodeOutOfRange, "pricePerUnit", nullptr},
      {"units beyond",
       {"a", "", "-1000001", {}, ""},
       kCodeOutOfRange,
       "perOrder",
       "consumables: perOrder is outside ±1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so the counters below start at 0.
    Fixture f;
    auto got = f.svc.Create(Context(), kPharmacy, c.in);
    ASSERT_FALSE(got);
    expectError(got.error(), c.code, c.field);
    // Cases without a text check only the code and the field.
    if (c.text) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
    EXPECT_EQ(f.store->sequencesAsked, 0) << "refused before a number is drawn";
    EXPECT_EQ(f.store->saves, 0);
  }
  // The bound itself and negative prices pass.
  Fixture f;
  // Both ends of the range in one item, as the bound is inclusive.
  auto edge = f.svc.Create(Context(), kPharmacy, Input{"a", "-1000000", "1000000", {}, ""});
  ASSERT_TRUE(edge) << edge.error().Text();
  EXPECT_EQ(edge->PricePerUnit, -1000000);
}

TEST(Service, Update) {
  Fixture f;
  Consumable stored;
  stored.ID = "vm-7";
  stored.Name = "Zipbeutel";
  stored.PricePerUnit = 4.5;
  stored.PerOrder = 2;
  stored.Supplier = Supplier{"A", "1", "a@x", "x"};
  stored.Notes = "alt";
  f.store->items.push_back(stored);

  // Nothing present: only saved again.
  auto same = f.svc.Update(Context(), kPharmacy, "vm-7", Patch{});
  ASSERT_TRUE(same) << same.error().Text();
  // With an empty patch each member keeps its stored value, the price of 4.5 and the 2 units
  // included.
  EXPECT_EQ(*same, stored);

  // A decimal comma or another unreadable text is refused and the stored figures stay.
  for (const char* raw : {R"("12,50")", R"("inf")", R"("0x10")"}) {
    for (const bool units : {false, true}) {
      Patch p;
      // A valid change next to the unreadable figure: the name must not be saved either, because
      // one refusal stops the whole update.
      p.Name = "Neu";
      (units ? p.PerOrder : p.PricePerUnit) = raw;
      auto got = f.svc.Update(Context(), kPharmacy, "vm-7", p);
      ASSERT_FALSE(got) << raw;
      EXPECT_TRUE(apperr::HasCode(got.error(), "validation.malformed")) << got.error().Text();
      const auto app = apperr::From(got.error());
      ASSERT_TRUE(app);
      const apperr::ParamValue* field = app->Params().Find("field");
      ASSERT_NE(field, nullptr);
      // The error names the JSON member, so the parameter tells which of the two figures was
      // refused.
      EXPECT_EQ(field->AsString(), units ? "perOrder" : "pricePerUnit");
      EXPECT_EQ(f.store->items[0], stored) << raw << " nothing stored";
    }
  }

  // Every member replaced in order; the id stays.
  Patch p;
  p.Name = "  Zipbeutel groß ";
  p.PricePerUnit = R"(" 0.125 ")";
  p.PerOrder = "4";
  // Phone, email and website are sent empty and so replace the stored "1", "a@x" and "x".
  p.Supplier = Supplier{" B ", "", "", ""};
  p.Notes = " neu ";
  auto changed = f.svc.Update(Context(), kPharmacy, "vm-7", p);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(changed->ID, "vm-7");
  EXPECT_EQ(changed->Name, "Zipbeutel groß");
  // 100 * 0.125 + 0.5 is 13, so the half cent goes up. The blanks inside the quoted text do not
  // matter.
  EXPECT_EQ(changed->PricePerUnit, 0.13);
  EXPECT_EQ(changed->PerOrder, 4);
  EXPECT_EQ(changed->Supplier, (Supplier{"B", "", "", ""}));
  EXPECT_EQ(changed->Notes, "neu");
  EXPECT_EQ(f.store->items[0], *changed);

  // null removes the price and resets the units; a blank text sets the price to 0.
  auto cleared = f.svc.Update(Context(), kPharmacy, "vm-7", Patch{std::nullopt, "null", "null", {}, {}});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->PricePerUnit);
  EXPECT_EQ(cleared->PerOrder, 1);
  // The empty units text means absent here, so only the price changes.
  auto blank = f.svc.Update(Context(), kPharmacy, "vm-7", Patch{std::nullopt, R"("  ")", "", {}, {}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->PricePerUnit, 0);

  // A blank name and figures beyond the bound are refused.
  auto noName = f.svc.Update(Context(), kPharmacy, "vm-7", Patch{" ", "", "", {}, {}});
  ASSERT_FALSE(noName);
  expectError(noName.error(), kCodeRequired, "name");
  auto beyond = f.svc.Update(Context(), kPharmacy, "vm-7", Patch{std::nullopt, "2e6", "", {}, {}});
  ASSERT_FALSE(beyond);
  expectError(beyond.error(), kCodeOutOfRange, "pricePerUnit");
  // Still the 0 from the blank text above: neither refused change was saved.
  EXPECT_EQ(f.store->items[0].PricePerUnit, 0);
}

TEST(Service, NotFoundAndStoreErrors) {
  Fixture f;
  // The quote mark in the id shows that the message escapes it while the error's ID keeps it raw.
  auto upd = f.svc.Update(Context(), kPharmacy, "vm-\"9", Patch{});
  ASSERT_FALSE(upd);
  const Error* e = asError(upd.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeNotFound);
  EXPECT_EQ(e->ID, "vm-\"9");
  EXPECT_EQ(upd.error().Text(), R"(consumables: no item "vm-\"9")");
  veltrano::Error rm = f.svc.Remove(Context(), kPharmacy, "vm-1");
  EXPECT_EQ(rm.Text(), R"(consumables: no item "vm-1")");
  // A Result is false on failure, so this expects an error.
  EXPECT_FALSE(f.svc.Get(Context(), kPharmacy, "vm-1"));

  f.store->items.push_back(Consumable{"vm-1", "Karton", {}, std::nullopt, 1, ""});
  // An Error is false when there is none, so this expects the removal to succeed.
  EXPECT_FALSE(f.svc.Remove(Context(), kPharmacy, "vm-1"));
  EXPECT_TRUE(f.store->items.empty());

  const veltrano::Error down = errors::New("store down");
  // Compared with the very error put into the store, which shows that the service passes it on
  // without wrapping it.
  f.store->failWith = down;
  EXPECT_EQ(f.svc.All(Context(), kPharmacy).error(), down);
  EXPECT_EQ(f.svc.Summary(Context(), kPharmacy).error(), down);
  EXPECT_EQ(f.svc.Remove(Context(), kPharmacy, "vm-1"), down);
  // A name alone is valid input, so the failure comes from the store, when the number is drawn.
  EXPECT_EQ(f.svc.Create(Context(), kPharmacy, Input{"a", "", "", {}, ""}).error(), down);

  // The store is still failing, so getting "tenant.unknown" proves that the pharmacy is checked
  // first.
  auto bad = f.svc.All(Context(), tenant::ID());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(apperr::HasCode(bad.error(), "tenant.unknown"));
}

TEST(Service, Summary) {
  Fixture f;
  auto empty = f.svc.Summary(Context(), kPharmacy);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Summary{0, 0, 0}));
  f.store->items = {
      Consumable{"vm-1", "Karton", {}, 0.1, 3, ""},
      Consumable{"vm-2", "Etikett", {}, std::nullopt, 1, ""},
      Consumable{"vm-3", "Glas", {}, 0.25, 2, ""},
  };
  auto three = f.svc.Summary(Context(), kPharmacy);
  ASSERT_TRUE(three);
  // 0.1 * 3 gives 0.3 and 0.25 * 2 gives 0.5, together 0.8. The item without a price is counted
  // but not priced.
  EXPECT_EQ(*three, (Summary{3, 2, 0.8}));
}

TEST(Form, JSON) {
  Consumable c{"vm-1", "Karton", Supplier{"A", "", "", ""}, 4.5, 1, ""};
  // Compares the whole text, so it also pins the member names, their order and that empty strings
  // are written out.
  EXPECT_EQ(json::Marshal(c).value(),
            R"({"id":"vm-1","name":"Karton","supplier":{"name":"A","phone":"","email":"","website":""},)"
            R"("pricePerUnit":4.5,"perOrder":1,"notes":""})");
  EXPECT_EQ(json::Marshal(Summary{2, 1, 0.3}).value(), R"({"count":2,"priced":1,"costPerCustomer":0.3})");
}

}  // namespace
}  // namespace veltrano::consumables
