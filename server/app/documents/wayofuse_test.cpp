// The way of use of order positions from their names and the pharmacy's extract product types.
#include "server/app/documents/wayofuse.h"

#include <gtest/gtest.h>

#include "server/app/documents/capturedlog_test.h"

namespace veltrano::app {
namespace {

using batchproduction::Route;

// Stands in for the pharmacy's product types: List returns the error while fail is set and
// otherwise a copy of types, whatever context and tenant it is asked for.
class fakeTypes final : public productTypeSource {
 public:
  std::vector<products::ProductType> types;
  Error fail;
  Result<std::vector<products::ProductType>> List(const Context&, const tenant::ID&) const override {
    if (fail) return Fail(fail);
    return types;
  }
};

products::ProductType typeOf(std::string name, batchproduction::Kind kind, Route route) {
  products::ProductType t;
  t.ProductName = std::move(name);
  t.Profile.Kind = kind;
  t.Profile.ApplicationRoute = route;
  return t;
}

// Counts over the whole captured log, which is not emptied between calls, so a caller interested
// in one step has to compare the counts before and after it.
int warnings(CapturedLog& logged, std::string_view prefix) {
  int n = 0;
  for (const auto& r : logged.Records()) n += r.message.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(WayOfUse, ProductTypesDecideBeforeTheName) {
  using K = batchproduction::Kind;
  fakeTypes source;
  // The first two names each have a single extract route that contradicts the name. "Doppel
  // Tropfen" has two extract routes, and "Misch Öl" is both an extract and a flower, so neither
  // gets an entry and two keys remain.
  source.types = {typeOf("Vape Kartusche Sativa", K::kExtract, Route::kPeroral),
                  typeOf("Kapsel Indica", K::kExtract, Route::kInhalation),
                  typeOf("Doppel Tropfen", K::kExtract, Route::kPeroral),
                  typeOf("Doppel Tropfen", K::kExtract, Route::kInhalation),
                  typeOf("Misch Öl", K::kExtract, Route::kInhalation),
                  typeOf("Misch Öl", K::kFlower, Route::kNone)};
  CapturedLog logged;
  const auto routes = extractRoutesOf(Context(), &source, tenant::ID());
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->size(), 2U);  // the conflicting keys state nothing

  struct Case {
    std::string name;
    weighing::Kind kind;
    bool byMouth, extract, warned;
  };
  using W = weighing::Kind;
  // Without an entry the name and kind decide: "Cannabis Tropfen" is taken by mouth, and is an
  // extract when the kind is unknown but not when it is flowers. "kapsel  indica" finds "Kapsel
  // Indica" despite its case and double space, so the stated inhalation wins over the name and is
  // logged.
  const std::vector<Case> cases = {
      {"Cannabis Tropfen", W::kFlowers, true, false, false},
      {"Cannabis Tropfen", W::kUnknown, true, true, false},
      {"Bedrocan", W::kUnknown, false, false, false},
      {"Bedrocan", W::kExtract, false, true, false},
      {"Vape Kartusche Sativa", W::kFlowers, true, true, false},
      {"kapsel  indica", W::kFlowers, false, true, true},
      {"Doppel Tropfen", W::kFlowers, true, false, false},
      {"Misch Öl", W::kUnknown, true, true, false},
  };
  for (const auto& c : cases) {
    const int before = warnings(logged, "app: a product type states inhalation");
    const auto got = wayOfUseOf(Context(), c.name, c.kind, routes);
    EXPECT_EQ(got.TakenByMouth, c.byMouth) << c.name;
    EXPECT_EQ(got.Extract, c.extract) << c.name;
    EXPECT_EQ(warnings(logged, "app: a product type states inhalation") - before, c.warned ? 1 : 0) << c.name;
  }

  // No source and an unreadable source both give no map at all, not an empty one. The count of one
  // at the end covers both calls.
  EXPECT_EQ(extractRoutesOf(Context(), nullptr, tenant::ID()), std::nullopt);
  source.fail = errors::New("types unreadable");
  EXPECT_EQ(extractRoutesOf(Context(), &source, tenant::ID()), std::nullopt);
  EXPECT_EQ(warnings(logged, "app: the product types could not be read"), 1);
}

}  // namespace
}  // namespace veltrano::app
