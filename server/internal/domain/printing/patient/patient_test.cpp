/*
 * Tests the patient labels against a fake order source. A table drives Labels through successes
 * and refusals, comparing either a short text per label or the code, line and limit of the error.
 * Two further tests check which order fields reach a label unchanged and how the errors read as
 * text.
 */
#include "server/internal/domain/printing/patient/patient.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::printing::patient {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-ost");

// Masses are in milligrams. The target counts as stated even when it is 0, so a zero amount and an
// unstated target can be tested apart.
weighing::Item position(std::string name, std::int64_t mg, const std::vector<std::int64_t>& packages = {}) {
  weighing::Item item;
  item.Name = std::move(name);
  item.Kind = weighing::Kind::kFlowers;
  item.THC = "20 %";
  item.CBD = "< 1 %";
  item.Target = weighing::Mass(mg);
  item.TargetStated = true;
  for (auto p : packages) item.Packages.emplace_back(p);
  return item;
}

// "name grams package/packages" per label.
std::vector<std::string> summary(const std::vector<Label>& labels) {
  // Grams print in their shortest form: 5000 mg gives "5" and 2500 mg gives "2.5". A position
  // without packages ends in "0/0".
  std::vector<std::string> out;
  for (const auto& l : labels) out.push_back(Sprintf("%s %v %d/%d", l.ProductName, l.Grams, l.Package, l.Packages));
  return out;
}

TEST(PatientLabels, LabelsOrRefusals) {
  const veltrano::Error unreachable = errors::New("shop unreachable");
  const weighing::Item two = position("Nordlicht", 10000, {5000, 5000});
  const weighing::Item none = position("Sonnentau", 2500);
  // Only blanks, which trimming turns into an empty name.
  weighing::Item unnamed = position("  ", 1000);
  weighing::Item noTarget = position("Bergwiese", 0);
  struct Case {
    const char* name;
    std::string number;
    std::vector<weighing::Item> items;
    std::optional<int> pos;
    // Left empty when the source should answer normally.
    veltrano::Error sourceFails;
    std::vector<std::string> want;  // when code is empty
    // Empty expects labels. The marker "<passed>" expects the source's own error unchanged; other
    // values are the code of a patient Error.
    std::string code = "";
    int line = 0;
    int max = 0;
  };
  const Case cases[] = {
      {"two packages and none",
       "P-1",
       {two, none},
       {},
       {},
       {"Nordlicht 5 1/2", "Nordlicht 5 2/2", "Sonnentau 2.5 0/0"}},
      {"only the second position", "P-1", {two, none}, 1, {}, {"Sonnentau 2.5 0/0"}},
      {"position 2 of 2", "P-1", {two, none}, 2, {}, {}, "document.label_position_unknown", 0, 2},
      {"negative position", "P-1", {two, none}, -1, {}, {}, "document.label_position_unknown", 0, 2},
      {"no positions", "P-1", {}, {}, {}, {}, "document.label_position_unknown", 0, 0},
      {"second position invalid, labelled alone",
       "P-1",
       {two, noTarget},
       1,
       {},
       {},
       "document.label_amount_missing",
       2},
      {"an empty name after a valid position", "P-1", {two, unnamed}, {}, {}, {}, "document.label_product_missing", 2},
      {"target not stated",
       "P-1",
       {[&] {
         // The copy keeps its two packages of 5000 mg, so the refusal shows that package masses do
         // not replace a stated target.
         auto i = two;
         i.TargetStated = false;
         return i;
       }()},
       {},
       {},
       {},
       "document.label_amount_missing",
       1},
      {"no number", "", {two}, {}, {}, {}, "validation.required"},
      {"unknown order", "P-404", {}, {}, {}, {}, "order.not_found"},
      {"unknown order, wrapped",
       "P-1",
       {two},
       {},
       errors::Errorf("shop: %w", weighing::kErrOrderUnknown),
       {},
       "order.not_found"},
      {"other source error", "P-1", {two}, {}, unreachable, {}, "<passed>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto orders = std::make_shared<weighing::weighingtest::FakeOrderSource>();
    weighing::Order order;
    // The source knows P-1 alone, whichever number the case asks for; that makes P-404 an unknown
    // order.
    order.Number = weighing::ParseOrderNumber("P-1").value();
    order.Items = c.items;
    orders->Put(kPharmacy, order);
    if (c.sourceFails) orders->FailWith(c.sourceFails);
    Request req;
    // For an empty text the number keeps its zero value, which Read refuses before it asks the
    // source.
    if (!c.number.empty()) req.Order = weighing::ParseOrderNumber(c.number).value();
    req.Position = c.pos;
    auto labels = Service(orders).Labels(Context(), kPharmacy, req);
    if (c.code.empty()) {
      ASSERT_TRUE(labels) << labels.error().Text();
      EXPECT_EQ(summary(*labels), c.want);
      continue;
    }
    ASSERT_FALSE(labels);
    if (c.code == "<passed>") {
      // The same error must come back, neither wrapped nor turned into a patient Error.
      EXPECT_EQ(labels.error(), unreachable);
      continue;
    }
    const auto* e = errors::As<Error>(labels.error());
    ASSERT_NE(e, nullptr) << labels.error().Text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Line, c.line);
    EXPECT_EQ(e->Max, c.max);
  }
}

// The blanks around the name are trimmed, but the THC text keeps its own and an empty CBD stays
// empty: both are passed on as the order states them.
TEST(PatientLabels, LabelContents) {
  auto orders = std::make_shared<weighing::weighingtest::FakeOrderSource>();
  weighing::Order order;
  order.Number = weighing::ParseOrderNumber("P-9").value();
  order.Customer = {"Karl", "Lind"};
  order.Items = {position(" Nordlicht Blüte ", 3000)};
  order.Items[0].THC = " 22 % ";
  order.Items[0].CBD = "";
  order.Items[0].Kind = weighing::Kind::kExtract;
  orders->Put(kPharmacy, order);
  auto labels = Service(orders).Labels(Context(), kPharmacy, Request{order.Number, std::nullopt});
  ASSERT_TRUE(labels) << labels.error().Text();
  ASSERT_EQ(labels->size(), 1U);
  const Label& l = labels->front();
  EXPECT_EQ(l.Order.String(), "P-9");
  EXPECT_EQ(l.Customer, (weighing::Customer{"Karl", "Lind"}));
  EXPECT_EQ(l.Kind, weighing::Kind::kExtract);
  EXPECT_EQ(l.ProductName, "Nordlicht Blüte");
  EXPECT_EQ(l.THC, " 22 % ");
  EXPECT_EQ(l.CBD, "");
  // There are no packages, so the target of 3000 mg supplies the 3 grams.
  EXPECT_EQ(l.Grams, 3.0);

  // The order exists, but the zero pharmacy is refused before the number or the source is looked
  // at.
  auto foreign = Service(orders).Labels(Context(), tenant::ID(), Request{order.Number, std::nullopt});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(errors::As<Error>(foreign.error())->Code, "tenant.unknown");
}

TEST(PatientLabels, Texts) {
  struct Case {
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {Error("document.label_position_unknown", 0, 2),
       "patient: document.label_position_unknown: order has 2 positions"},
      {Error("document.label_position_unknown"), "patient: document.label_position_unknown: order has 0 positions"},
      {Error("document.label_product_missing", 2), "patient: position 2: document.label_product_missing"},
      {Error("order.not_found"), "patient: order.not_found"},
      {Error("validation.required", 0), "patient: validation.required"},
  };
  // The conversion to the general error type must keep the message, since callers receive the
  // error in that form.
  for (const auto& c : cases) EXPECT_EQ(veltrano::Error(c.err).Text(), c.want);
}

}  // namespace
}  // namespace veltrano::printing::patient
