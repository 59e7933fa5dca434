/*
 * Builds the sample products in memory, with no input and no state kept between calls apart from
 * one constant instant. A lambda appends the hand-picked entries first, then a loop derives the
 * rest from its counter by modular arithmetic, so equal calls give equal lists. Order matters to
 * callers that pick products by position.
 */
#include "server/internal/demodata/demodata.h"

#include <string>

#include "base/format.h"

namespace veltrano::demodata {

// The local static is built on the first call, which C++ makes thread-safe; callers get a copy.
time::Time ReferenceTime() {
  static const time::Time t = time::Date(2026, 8, 15, 9, 0, 0);
  return t;
}

std::vector<inventory::CatalogProduct> Catalog() {
  using inventory::CatalogProduct;
  std::vector<CatalogProduct> out;
  out.reserve(24);

  // Captures out by reference and appends to it, so call order is list order. CBD and StockKnown
  // are the same for the fixed products and therefore not parameters.
  auto fixed = [&](std::string id, std::string name, std::string slug, std::string pzn, inventory::Kind kind,
                   std::string genetics, std::string thc, std::string producer, std::string strain, bool irradiated,
                   bool online, std::int64_t stock, std::int64_t price) {
    CatalogProduct p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Slug = std::move(slug);
    p.PZN = std::move(pzn);
    p.Kind = kind;
    p.Genetics = std::move(genetics);
    p.THC = std::move(thc);
    p.CBD = "<1";
    p.Producer = std::move(producer);
    p.Strain = std::move(strain);
    p.Irradiated = irradiated;
    p.Online = online;
    p.StockAvailable = inventory::Grams(stock);
    p.StockKnown = true;
    p.VKPricePerGram = inventory::PricePerGram(price);
    out.push_back(std::move(p));
  };
  fixed("demo-product-flower", "Demo Blüte 22/1 [TEST]", "demo-bluete-22-1", "00000001", inventory::Kind::kFlower,
        "Sativa", "22", "Demo Cultivation", "Demo Afina", true, true, 240'000, 950);
  fixed("demo-product-flower-2", "Demo Blüte 18/1 [TEST]", "demo-bluete-18-1", "00000002", inventory::Kind::kFlower,
        "Indica", "18", "Demo Cultivation", "Demo Nordica", false, true, 95'000, 890);
  fixed("demo-product-extract", "Demo Extrakt 10 % [TEST]", "demo-extrakt-10", "00000003", inventory::Kind::kExtract,
        "", "10", "Demo Labs", "", false, false, 40'000, 1800);

  static constexpr const char* kGenetics[] = {"Sativa", "Indica", "Hybrid"};
  // Starts at 4 so that ids and PZNs continue after the three fixed entries.
  for (int i = 4; i <= 24; ++i) {
    CatalogProduct p;
    p.Kind = inventory::Kind::kFlower;
    p.CBD = "<1";
    p.Producer = "Demo Cultivation";
    p.StockKnown = true;

    p.ID = Sprintf("demo-product-%03d", i);
    p.Slug = p.ID;
    p.Name = Sprintf("Demo Blüte Auswahl %02d [TEST]", i);
    p.PZN = Sprintf("0000%04d", i);
    p.Genetics = kGenetics[i % 3];
    // Keeps the value between 16 and 29: 13 gives 29, then 14 starts again at 16.
    p.THC = std::to_string(i < 14 ? i + 16 : i + 2);
    p.Strain = Sprintf("Demo Sorte %02d", i);
    p.Online = i % 7 != 0;
    p.Irradiated = i % 3 == 0;
    // In milligrams: product 4 gets (28 + 25) x 1000 = 53000.
    p.StockAvailable = inventory::Grams((7 * static_cast<std::int64_t>(i) + 25) * 1000);
    p.VKPricePerGram = inventory::PricePerGram(23 * static_cast<std::int64_t>(i) + 650);
    // Must follow the flower defaults, which it overwrites. Products 6, 12, 18 and 24 become
    // extracts; THC, stock and flags stay. Product 6 costs 186 + 1400 = 1586.
    if (i % 6 == 0) {
      p.Kind = inventory::Kind::kExtract;
      p.Name = Sprintf("Demo Extrakt Auswahl %02d [TEST]", i);
      p.Genetics.clear();
      p.Strain.clear();
      p.Producer = "Demo Labs";
      p.VKPricePerGram = inventory::PricePerGram(31 * static_cast<std::int64_t>(i) + 1400);
    }
    if (i == 23) p.StockAvailable = inventory::Grams(0);  // one product is out of stock
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace veltrano::demodata
