// The inventory domain's record of one shop catalogue product with the partner's stock figures.
#pragma once

#include <cstdint>
#include <string>

namespace veltrano::inventory {

inline constexpr int kKindFlower = 1;
inline constexpr int kKindExtract = 2;

struct CatalogProduct {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string PZN;
  int Kind = 0;  // kKindFlower or kKindExtract
  std::string Genetics;
  std::string THC;
  std::string CBD;
  std::string Producer;
  std::string Strain;
  bool Irradiated = false;
  bool Online = false;
  std::int64_t StockAvailable = 0;  // milligrams
  bool StockKnown = false;          // the available stock is known
  std::int64_t VKPricePerGram = 0;  // selling price, cents per gram

  friend bool operator==(const CatalogProduct&, const CatalogProduct&) = default;
};

}  // namespace veltrano::inventory
