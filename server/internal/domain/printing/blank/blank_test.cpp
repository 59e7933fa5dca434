/*
 * Runs the blank form service against an in-memory order source and checks which orders yield
 * lines, which are refused with what code, position and maximum, and how a refusal reads as text.
 * The helpers build valid positions, and the cases then spoil single fields of them, so a refusal
 * points to the field that was changed. Every case of the table gets its own source, because a
 * stored order or a configured failure would otherwise carry over to the next one.
 */
#include "server/internal/domain/printing/blank/blank.h"

#include <gtest/gtest.h>

#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::printing::blank {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-west");

// Masses go in as whole milligrams and come out of the form in grams, so 1500 here is expected as
// 1.5 there. TargetStated is set because a position without a stated target is refused.
weighing::Item position(std::string name, std::int64_t mg, const std::vector<std::int64_t>& packages = {}) {
  weighing::Item item;
  item.Name = std::move(name);
  item.Kind = weighing::Kind::kFlowers;
  item.Target = weighing::Mass(mg);
  item.TargetStated = true;
  for (auto p : packages) item.Packages.emplace_back(p);
  return item;
}

std::vector<weighing::Item> positions(int n) {
  std::vector<weighing::Item> out;
  for (int i = 0; i < n; ++i) out.push_back(position("Nordlicht " + std::to_string(i + 1), 5000));
  return out;
}

TEST(BlankForm, LinesOrRefusals) {
  const veltrano::Error unreachable = errors::New("shop unreachable");
  struct Case {
    const char* name;
    std::string number;
    std::vector<weighing::Item> items;
    veltrano::Error sourceFails;
    std::string code;  // empty: the form is built
    // Positions count from 1, and 0 means the refusal concerns the order as a whole.
    int line = 0;
    int max = 0;
  };
  std::vector<weighing::Item> nine = positions(9);
  nine[0].Name = " ";
  std::vector<weighing::Item> zeroThird = positions(4);
  // Index 2 is position 3 in the refusal.
  zeroThird[2].Target = weighing::Mass(0);
  std::vector<weighing::Item> unstated = positions(2);
  unstated[1].TargetStated = false;
  std::vector<weighing::Item> unnamed = positions(2);
  unnamed[1].Name = " \t";
  const Case cases[] = {
      {"exactly 8 positions", "W-1", positions(8), {}, ""},
      {"9 positions, the first invalid", "W-1", nine, {}, "validation.out_of_range", 0, 8},
      {"position 3 targets 0 mg", "W-1", zeroThird, {}, "validation.out_of_range", 3},
      {"no target stated", "W-1", unstated, {}, "validation.out_of_range", 2},
      {"no name", "W-1", unnamed, {}, "validation.required", 2},
      {"no positions", "W-1", {}, {}, "validation.required"},
      {"no number", "", positions(1), {}, "validation.required"},
      {"unknown order", "W-404", {}, {}, "order.not_found"},
      {"unknown order, wrapped", "W-1", positions(1), errors::Errorf("shop: %w", weighing::kErrOrderUnknown),
       "order.not_found"},
      {"other source error", "W-1", positions(1), unreachable, "<passed>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto orders = std::make_shared<weighing::weighingtest::FakeOrderSource>();
    weighing::Order order;
    // The stored order is W-1 in all cases, so asking for W-404 finds nothing, while a case with
    // an empty number leaves the request's order at its zero value.
    order.Number = weighing::ParseOrderNumber("W-1").value();
    order.Items = c.items;
    orders->Put(kPharmacy, order);
    if (c.sourceFails) orders->FailWith(c.sourceFails);
    Request req;
    if (!c.number.empty()) req.Order = weighing::ParseOrderNumber(c.number).value();
    auto form = Service(orders).Form(Context(), kPharmacy, req);
    if (c.code.empty()) {
      ASSERT_TRUE(form) << form.error().Text();
      EXPECT_EQ(form->Lines.size(), c.items.size());
      continue;
    }
    ASSERT_FALSE(form);
    // This marker is not a code: the source's own error has to come back equal to the one
    // configured, not turned into a blank Error.
    if (c.code == "<passed>") {
      EXPECT_EQ(form.error(), unreachable);
      continue;
    }
    const auto* e = errors::As<Error>(form.error());
    ASSERT_NE(e, nullptr) << form.error().Text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Line, c.line);
    EXPECT_EQ(e->Max, c.max);
  }
}

TEST(BlankForm, LineContents) {
  auto orders = std::make_shared<weighing::weighingtest::FakeOrderSource>();
  weighing::Order order;
  order.Number = weighing::ParseOrderNumber("W-7").value();
  order.Customer = {"Ilse", "Brandt"};
  order.Items = {position("  Nordlicht Blüte ", 1500, {1000, 500}), position("Sonnentau", 250)};
  // The kinds differ so that the form's kind, taken from the first position, can be told from the
  // kind of a line.
  order.Items[1].Kind = weighing::Kind::kExtract;
  orders->Put(kPharmacy, order);
  Request req{weighing::ParseOrderNumber(" W-7 ").value()};
  auto form = Service(orders).Form(Context(), kPharmacy, req);
  ASSERT_TRUE(form) << form.error().Text();
  EXPECT_EQ(form->Order.String(), "W-7");
  EXPECT_EQ(form->Customer, (weighing::Customer{"Ilse", "Brandt"}));
  EXPECT_EQ(form->Kind, weighing::Kind::kFlowers);
  ASSERT_EQ(form->Lines.size(), 2U);
  EXPECT_EQ(form->Lines[0].Name, "Nordlicht Blüte");
  EXPECT_EQ(form->Lines[0].Grams, 1.5);
  EXPECT_EQ(form->Lines[0].Packages, (std::vector<double>{1, 0.5}));
  EXPECT_EQ(form->Lines[1].Kind, weighing::Kind::kExtract);
  EXPECT_EQ(form->Lines[1].Grams, 0.25);
  EXPECT_TRUE(form->Lines[1].Packages.empty());

  // The empty pharmacy has to be refused before the source is asked, so Asked still holds just the
  // one call of the successful form above.
  auto foreign = Service(orders).Form(Context(), tenant::ID(), req);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(errors::As<Error>(foreign.error())->Code, "tenant.unknown");
  EXPECT_TRUE(orders->Asked().size() == 1) << "an unchecked pharmacy reached the source";
}

TEST(BlankForm, Texts) {
  struct Case {
    Error err;
    std::string want;
  };
  // A maximum selects the sentence about room on the form. Otherwise the code is printed, preceded
  // by the position if there is one.
  const Case cases[] = {
      {Error("validation.out_of_range", 0, 8), "blank: a working form takes at most 8 positions"},
      {Error("validation.out_of_range", 3), "blank: position 3: validation.out_of_range"},
      {Error("validation.required"), "blank: validation.required"},
      {Error("validation.required", 2), "blank: position 2: validation.required"},
      {Error("order.not_found"), "blank: order.not_found"},
  };
  for (const auto& c : cases) EXPECT_EQ(veltrano::Error(c.err).Text(), c.want);
}

}  // namespace
}  // namespace veltrano::printing::blank
