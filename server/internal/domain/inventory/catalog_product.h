// The inventory domain's record of one shop catalogue product with the partner's stock figures.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/record.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/domain/inventory/vocabulary.h"

namespace veltrano::inventory {

namespace detail {
template <class Tag>
void to_json(json::Writer& w, const Amount<Tag>& a) {
  w.Int(a.Int());
}
template <class Tag>
Error from_json(const json::Value& j, Amount<Tag>& out, json::Decoder& d) {
  std::int64_t v = out.Int();
  if (Error err = d.Decode(j, v)) return err;
  out = Amount<Tag>(v);
  return Error();
}
}  // namespace detail

struct CatalogProduct {
  std::string PartnerProductID;  // as the source delivers it; may be empty
  std::string ID;                // never blank in a built catalogue
  std::string Name;
  std::string Slug;
  std::string PZN;  // as delivered, not normalised
  inventory::Kind Kind = inventory::Kind::kUndeclared;
  bool Variant = false;  // set by the source on variant rows; the goods logic does not read it
  std::string PartnerPharmacyID;
  std::string Genetics;
  std::string THC;
  std::string CBD;
  std::string Producer;
  std::string Strain;
  bool Irradiated = false;
  bool Online = false;
  std::int64_t AvailabilityCode = 0;  // the partner's code (1 to 4); 0 when not delivered
  std::string OrderStatus;
  Grams StockAvailable;
  bool StockKnown = false;
  Grams StockOnHand;
  bool StockOnHandKnown = false;
  Grams StockFree;
  bool StockFreeKnown = false;
  PricePerGram VKPricePerGram;  // sale price; 0 when unknown
  PricePerGram EKPricePerGram;  // purchase price; 0 when unknown

  friend bool operator==(const CatalogProduct&, const CatalogProduct&) = default;

  static void JsonFields(json::Fields<CatalogProduct>& f) {
    f.Field("PartnerProductID", &CatalogProduct::PartnerProductID);
    f.Field("ID", &CatalogProduct::ID);
    f.Field("Name", &CatalogProduct::Name);
    f.Field("Slug", &CatalogProduct::Slug);
    f.Field("PZN", &CatalogProduct::PZN);
    f.Field("Kind", &CatalogProduct::Kind);
    f.Field("Variant", &CatalogProduct::Variant, json::kOmitEmpty);
    f.Field("PartnerPharmacyID", &CatalogProduct::PartnerPharmacyID);
    f.Field("Genetics", &CatalogProduct::Genetics);
    f.Field("THC", &CatalogProduct::THC);
    f.Field("CBD", &CatalogProduct::CBD);
    f.Field("Producer", &CatalogProduct::Producer);
    f.Field("Strain", &CatalogProduct::Strain);
    f.Field("Irradiated", &CatalogProduct::Irradiated);
    f.Field("Online", &CatalogProduct::Online);
    f.Field("AvailabilityCode", &CatalogProduct::AvailabilityCode);
    f.Field("OrderStatus", &CatalogProduct::OrderStatus);
    f.Field("StockAvailable", &CatalogProduct::StockAvailable);
    f.Field("StockKnown", &CatalogProduct::StockKnown);
    f.Field("StockOnHand", &CatalogProduct::StockOnHand);
    f.Field("StockOnHandKnown", &CatalogProduct::StockOnHandKnown);
    f.Field("StockFree", &CatalogProduct::StockFree);
    f.Field("StockFreeKnown", &CatalogProduct::StockFreeKnown);
    f.Field("VKPricePerGram", &CatalogProduct::VKPricePerGram);
    f.Field("EKPricePerGram", &CatalogProduct::EKPricePerGram);
  }
};

}  // namespace veltrano::inventory
