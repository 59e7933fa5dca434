/*
 * Builds a complete made-up pharmacy around a given moment: products from the demo catalogue, 108
 * orders, lots and platform listings. Eleven orders are written out by hand to show particular
 * situations, and 97 are generated by cycling through short tables, so no random numbers are
 * involved. Two closing passes then fill in what depends on the finished lists, namely order
 * values, product strengths and lot expiries. Order and expiry dates are counted from the given
 * moment, so the data never looks old.
 */
#include "server/internal/integrations/shop/demopharmacy.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "base/format.h"
#include "server/internal/demodata/demodata.h"

namespace veltrano::shop {
namespace {

using inventory::CatalogProduct;

constexpr std::string_view kDemoCity = "Demostadt";

// The strengths THC and CBD are left out here; completeOrders copies them from the catalogue by
// slug.
shop::Line lineOf(const CatalogProduct& p, double grams, double euroPerGram) {
  shop::Line l;
  l.Name = p.Name;
  l.Slug = p.Slug;
  l.PZN = p.PZN;
  l.Kind = p.Kind;
  l.Amount = analytics::NewNum(grams);
  l.PricePerGram = analytics::NewNum(euroPerGram);
  return l;
}

shipping::Address demoAddress(std::string name) {
  shipping::Address a;
  a.Source = shipping::AddressSource::kDelivery;
  a.Name = std::move(name);
  a.Street = "Demostraße 1";
  a.StreetAdd = "Aufgang B";
  a.PostalCode = "00000";
  a.City = std::string(kDemoCity);
  a.Country = "DE";
  return a;
}

shop::Order numbered(int n) {
  shop::Order o;
  o.Number = Sprintf("DEMO-ORDER-%03d-[TEST]", n);
  o.ID = Sprintf("demo-order-%03d", n);
  o.Customer.FirstName = "Demo";
  return o;
}

// The customer name and its last name: the name without its first word "Demo".
void nameCustomer(shop::Order& o, std::string name) {
  o.CustomerName = std::move(name);
  // The name must begin with "Demo ". On a name shorter than these five characters substr throws,
  // which is why the fixed order with an empty name does not come through here.
  o.Customer.LastName = o.CustomerName.substr(std::string_view("Demo ").size());
}

// The date of at plus months calendar months, the day overflowing into the next month.
std::string expiryAt(time::Time at, int months) {
  const time::Civil c = time::Fields(at);
  // The month may leave the range 1 to 12 and time::Date carries it over: November plus 4 is month
  // 15, March of the next year, and January minus 1 is month 0, December of the year before.
  const time::Civil d = time::Fields(time::Date(c.year, c.month + months, c.day));
  return Sprintf("%04d-%02d-%02d", d.year, d.month, d.day);
}

// Stock is given in milligrams and the purchase price in cents per gram, so 150'000 and 430 mean
// 150 g at 4.30 euros.
Lot lotOf(std::string charge, std::int64_t milligrams, std::int64_t ekCents) {
  Lot l;
  l.Charge = std::move(charge);
  l.Remaining = inventory::Grams(milligrams);
  l.RemainingKnown = true;
  l.EKPricePerGram = inventory::PricePerGram(ekCents);
  return l;
}

PlatformListing listingOf(std::string platform, bool online, std::optional<std::int64_t> milligrams,
                          std::optional<std::int64_t> cents) {
  PlatformListing l;
  l.Platform = std::move(platform);
  l.Online = online;
  // A missing stock or price is stored as zero with its known flag off. Readers must check the
  // flag, since a listing with a known stock of 0 carries the same number.
  l.StockKnown = milligrams.has_value();
  l.Stock = inventory::Grams(milligrams.value_or(0));
  l.PriceKnown = cents.has_value();
  l.Price = inventory::PricePerGram(cents.value_or(0));
  return l;
}

// Needs at least three products in the catalogue, as the first three are taken by position without
// a check. The references stay valid because only the order list grows here.
void addFixedOrders(DemoPharmacy& d, time::Time at) {
  const CatalogProduct& flower = d.Products[0];
  const CatalogProduct& flower2 = d.Products[1];
  const CatalogProduct& extract = d.Products[2];
  const shop::Line f22 = lineOf(flower, 10, 9.50);
  const shop::Line f18 = lineOf(flower2, 15, 8.90);
  const shop::Line ext = lineOf(extract, 5, 18.00);
  struct Fixed {
    const char* status;
    const char* payment;
    const char* prescription;
    const char* delivery;
    const char* method;
    const char* name;
    time::Duration ago;
    std::vector<shop::Line> lines;
  };
  using std::chrono::hours;
  // The position in this table matters: it gives the order number, and the special cases in the
  // loop below are tied to rows 1, 2 and 7 counted from zero. A row inserted further up would move
  // them to other orders.
  const std::vector<Fixed> fixed = {
      {"new", "unpaid", "open", "STANDARD", "STANDARD", "Demo Patient A [TEST]", hours(3), {f22}},
      {"confirmed", "paid", "received", "PICKUP", "", "Demo Patient B [TEST]", hours(26), {f22, ext}},
      {"confirmed", "paid", "received", "STANDARD", "EXPRESS", "", hours(30), {f18}},
      {"inprocess", "paid", "received", "PICKUP", "", "Demo Patient C [TEST]", hours(48), {ext}},
      {"pickupready", "paid", "received", "PICKUP", "", "Demo Patient D [TEST]", hours(72), {f22}},
      {"complete", "paid", "received", "EXPRESS", "STANDARD", "Demo Patient E [TEST]", hours(9 * 24), {f18}},
      {"onhold_doc_feedback", "unpaid", "open", "STANDARD", "", "Demo Patient F [TEST]", hours(45 * 24), {f22}},
      {"manufactured", "paid", "received", "STANDARD", "DHL", "Demo Patient G [TEST]", hours(4 * 24), {ext}},
      {"delivered", "paid", "received", "EXPRESS", "EXPRESS", "Demo Patient H [TEST]", hours(6 * 24), {f22, f18}},
      {"onhold_missing_goods", "paid", "received", "PICKUP", "", "Demo Patient J [TEST]", hours(11 * 24), {f18}},
      {"canceled", "unpaid", "open", "PICKUP", "", "Demo Patient K [TEST]", hours(13 * 24), {ext}},
  };
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const Fixed& f = fixed[i];
    shop::Order o = numbered(static_cast<int>(i) + 1);
    o.Status = f.status;
    o.Payment = f.payment;
    o.Prescription = f.prescription;
    o.DeliveryType = f.delivery;
    o.Carrier.ShippingMethod = f.method;
    o.CreatedAt = at - f.ago;
    o.Lines = f.lines;
    // The row has no name of its own, so name and address are set here. The address has no postal
    // code or country, unlike the ones demoAddress builds.
    if (i == 2) {
      // An invented sample patient.
      o.CustomerName = "Mila Sonnberg [TEST]";
      o.Customer.FirstName = "Mila";
      o.Customer.LastName = "Sonnberg [TEST]";
      o.Delivery.Source = shipping::AddressSource::kDelivery;
      o.Delivery.Name = o.CustomerName;
      o.Delivery.Street = "Demoweg 12";
      o.Delivery.City = std::string(kDemoCity);
    } else {
      nameCustomer(o, f.name);
    }
    // A pickup order that has only a billing address, so the source of the address differs from
    // the delivery addresses elsewhere.
    if (i == 1) {
      o.Delivery.Source = shipping::AddressSource::kBilling;
      o.Delivery.Name = o.CustomerName;
      o.Delivery.Street = "Rechnungsweg 3";
      o.Delivery.PostalCode = "00000";
      o.Delivery.City = std::string(kDemoCity);
      o.Delivery.Country = "DE";
    }
    if (i == 7) o.Delivery = demoAddress(o.CustomerName);
    d.Orders.push_back(std::move(o));
  }
}

// The keys must equal the catalogue IDs of the first three products, because completeCatalogue
// looks the lots up by ID to date them and creates lots itself only from the fourth product on.
void addFirstLots(DemoPharmacy& d) {
  d.Lots["demo-product-flower"] = {lotOf("DEMO-AUR-001-[TEST]", 150'000, 430),
                                   lotOf("DEMO-AUR-002-[TEST]", 90'000, 445)};
  d.Lots["demo-product-flower-2"] = {lotOf("DEMO-NOR-001-[TEST]", 35'000, 390),
                                     lotOf("DEMO-NOR-002-[TEST]", 60'000, 0)};
  d.Lots["demo-product-extract"] = {lotOf("DEMO-EXT-001-[TEST]", 40'000, 910)};
  d.Platforms["demo-product-flower"] = {listingOf("demo-platform-nord", true, 120'000, 1040),
                                        listingOf("demo-platform-sued", false, 0, std::nullopt)};
  d.Platforms["demo-product-flower-2"] = {listingOf("demo-platform-sued", true, 34'000, 1150),
                                          listingOf("demo-platform-nord", true, std::nullopt, 920)};
}

void addGeneratedOrders(DemoPharmacy& d, time::Time at) {
  static constexpr std::array<const char*, 14> kStatuses = {
      "confirmed",           "confirmed",           "confirmed", "confirmed", "inprocess", "manufactured",
      "pickupready",         "delivered",           "complete",  "new",       "canceled",  "onhold_feedback",
      "onhold_doc_feedback", "onhold_missing_goods"};
  static constexpr std::array<const char*, 3> kDelivery = {"PICKUP", "STANDARD", "EXPRESS"};
  static constexpr std::array<double, 5> kGrams = {5, 10, 15, 7.5, 20};
  const std::size_t products = d.Products.size();
  // Numbering goes on where the eleven fixed orders end. Every property comes from a remainder of
  // i, and the table lengths differ, so the combinations vary: order 12 is a confirmed pickup of
  // 15 g of the first product.
  for (int i = 12; i <= 108; ++i) {
    const CatalogProduct& p = d.Products[static_cast<std::size_t>(i - 12) % products];
    shop::Order o = numbered(i);
    nameCustomer(o, Sprintf("Demo Patient %03d [TEST]", i));
    o.Status = kStatuses[static_cast<std::size_t>(i - 12) % kStatuses.size()];
    // New and canceled orders are the unpaid ones here, and they also have no prescription
    // received yet.
    const bool open = o.Status == "new" || o.Status == "canceled";
    o.Payment = open ? "unpaid" : "paid";
    o.Prescription = open ? "open" : "received";
    o.DeliveryType = kDelivery[static_cast<std::size_t>(i % 3)];
    if (o.DeliveryType != "PICKUP") o.Carrier.ShippingMethod = "DHL";
    o.Delivery = demoAddress(o.CustomerName);
    // The age is i % 28 days plus i % 12 hours. Order 28 is 4 hours old, order 12 exactly 12 days,
    // and the oldest, order 83, 27 days and 11 hours.
    o.CreatedAt = at - std::chrono::hours(i % 12 + 24 * (i % 28));
    o.Lines = {lineOf(p, kGrams[static_cast<std::size_t>(i % 5)], p.VKPricePerGram.Float64())};
    // Each ninth number, from 18 to 108, gets a second line, so that orders with several products
    // occur among the generated ones too.
    if (i % 9 == 0) {
      shop::Line second = lineOf(d.Products[1], 5, 8.90);
      second.Kind = inventory::Kind::kFlower;
      second.THC = "18";
      second.CBD = "<1";
      o.Lines.push_back(std::move(second));
    }
    if (i % 7 == 3) o.CustomerMessage = "Demo: Bitte vor der Übergabe kurz anrufen [TEST]";
    d.Orders.push_back(std::move(o));
  }
}

void completeOrders(DemoPharmacy& d) {
  static constexpr std::array<const char*, 5> kAttributes = {"open", "advanced", "local", "prepaid", "immediate"};
  for (std::size_t n = 0; n < d.Orders.size(); ++n) {
    shop::Order& o = d.Orders[n];
    if (o.Payment == "open") o.Payment = "unpaid";
    if (o.Payment == "received") o.Payment = "paid";
    if (o.Prescription == "ok") o.Prescription = "received";
    o.PaymentAttribute = kAttributes[n % kAttributes.size()];
    o.CustomerCity = std::string(kDemoCity);
    double value = 0;
    // The value is the sum of grams times price over all lines. The second fixed order has 10 g at
    // 9.50 and 5 g at 18.00, which makes 185.00.
    for (shop::Line& l : o.Lines) {
      for (const CatalogProduct& p : d.Products) {
        if (p.Slug != l.Slug) continue;
        l.THC = p.THC;
        l.CBD = p.CBD;
        break;
      }
      value += l.Amount.Value() * l.PricePerGram.Value();
    }
    // Cents rounded half away from zero.
    o.Value = analytics::NewNum(std::round(value * 100) / 100);
  }
  // Order 108 stands for a sale whose price was not sent. This has to follow the loop, which would
  // otherwise compute a value for it; of its two lines only the first loses its price.
  shop::Order& last = d.Orders.back();
  last.Lines.front().PricePerGram = analytics::Num();
  last.Value = analytics::Num();
  last.InternalNotes = "Demo: Verkaufspreis wurde nicht übermittelt [TEST]";
}

void completeCatalogue(DemoPharmacy& d, time::Time at) {
  for (std::size_t k = 0; k < d.Products.size(); ++k) {
    const CatalogProduct& p = d.Products[k];
    if (k >= 3) {
      // Half the sales price serves as the purchase price, cut to whole cents: 905 becomes 452.
      // The lot and the platform listing both show the catalogue's whole stock.
      d.Lots[p.ID] = {
          lotOf(Sprintf("DEMO-LOT-%03d-[TEST]", k + 1), p.StockAvailable.Int(), p.VKPricePerGram.Int() / 2)};
      d.Platforms[p.ID] = {listingOf("demo-platform-nord", p.Online, p.StockAvailable.Int(), p.VKPricePerGram.Int())};
    }
    std::vector<Lot>& lots = d.Lots[p.ID];
    for (std::size_t j = 0; j < lots.size(); ++j) {
      // Expiries lie 4 to 12 months ahead and repeat after nine products. Two lots depart from
      // this: the second lot of the first product runs out in a month, and the first lot of the
      // second product expired a month ago.
      int months = static_cast<int>(k % 9) + 4;
      if (k == 0 && j == 1) months = 1;
      if (k == 1 && j == 0) months = -1;
      lots[j].Expiry = expiryAt(at, months);
    }
  }
}

}  // namespace

// The order of the calls matters. The catalogue is needed by all later steps, generated orders
// must come after the fixed ones so that the last order is number 108, and the first lots must
// exist before completeCatalogue gives them expiry dates.
DemoPharmacy DemoPharmacyAt(time::Time at) {
  DemoPharmacy d;
  d.Products = demodata::Catalog();
  addFixedOrders(d, at);
  addFirstLots(d);
  addGeneratedOrders(d, at);
  completeOrders(d);
  completeCatalogue(d, at);
  return d;
}

}  // namespace veltrano::shop
