/*
 * Reads a pharmacy's catalogue and stock from the partner and joins the two. Products is lenient
 * and skips rows it cannot use, while Inventory refuses the whole answer when an item of a known
 * category is malformed. withPartnerStock takes products already read, derives the numeric
 * pharmacy id from them, asks the reader for the inventory and matches on kind and id. When stock
 * cannot be had, the catalogue is still returned with its stock marked unknown; only an ended
 * context makes the join fail.
 */
#include "server/internal/integrations/shop/catalogue.h"

#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "base/log/log.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/vocabularydrift.h"
#include "server/internal/integrations/shop/wire.h"
#include "server/internal/platform/enrichment/enrichment.h"

namespace veltrano::shop {
namespace {

constexpr std::string_view kDefaultCatalogPath = "/partner/catalog";

// Keeps the specific code and wraps kErrShopRefused, so the error carries both.
Error refused(std::string code) { return apperr::New(std::move(code)).Wrap(kErrShopRefused); }
Error unexpectedAnswer() { return refused("partner.unexpected_response"); }

std::string trimmed(std::string_view s) { return std::string(veltrano::text::TrimSpace(s)); }

struct wireProduct {
  text id;
  std::string name, genetic;
  text thc, cbd;
  std::string manufacturer, grower, strain;
  flag irradiated;
  std::string category;
  text pharmacy_id, pharmacy_domain;
  std::string pharmacy_name;
  number availibility, price;
  static void JsonFields(json::Fields<wireProduct>& f) {
    f.Field("id", &wireProduct::id);
    f.Field("name", &wireProduct::name);
    f.Field("genetic", &wireProduct::genetic);
    f.Field("thc", &wireProduct::thc);
    f.Field("cbd", &wireProduct::cbd);
    f.Field("manufacturer", &wireProduct::manufacturer);
    f.Field("grower", &wireProduct::grower);
    f.Field("strain", &wireProduct::strain);
    f.Field("irradiated", &wireProduct::irradiated);
    f.Field("category", &wireProduct::category);
    f.Field("pharmacy_id", &wireProduct::pharmacy_id);
    f.Field("pharmacy_domain", &wireProduct::pharmacy_domain);
    f.Field("pharmacy_name", &wireProduct::pharmacy_name);
    // The key has to match the answer letter for letter. Under another spelling the value would
    // stay unset and no product would be online.
    f.Field("availibility", &wireProduct::availibility);
    f.Field("price", &wireProduct::price);
  }
};

struct catalogueAnswer {
  // Optional, so that a missing list is told from an empty one: Products answers the first with
  // partner.unexpected_response and the second with inventory.catalog_unavailable.
  std::optional<std::vector<wireProduct>> catalog;
  static void JsonFields(json::Fields<catalogueAnswer>& f) { f.Field("catalog", &catalogueAnswer::catalog); }
};

// The availability when it is set and a whole number.
std::optional<std::int64_t> wholeAvailability(const number& n) {
  if (!n.v.IsSet()) return std::nullopt;
  const double v = n.v.Value();
  // A fraction such as 2.5 is dropped, and so is NaN, which is unequal to itself. The range check
  // also stops infinities and keeps the cast to an integer defined.
  if (v != std::floor(v) || v < -1e15 || v > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The numbers are optional so that Inventory can refuse an absent quantity and still accept a
// quantity of 0.
struct wireItem {
  std::optional<std::int64_t> productId;
  std::string category, slug;
  std::optional<std::int64_t> availableQuantity;
  std::string unit;
  static void JsonFields(json::Fields<wireItem>& f) {
    f.Field("productId", &wireItem::productId);
    f.Field("category", &wireItem::category);
    f.Field("slug", &wireItem::slug);
    f.Field("availableQuantity", &wireItem::availableQuantity);
    f.Field("unit", &wireItem::unit);
  }
};

struct inventoryAnswer {
  std::optional<std::int64_t> pharmacyId;
  std::optional<bool> stockTracked;
  std::optional<time::Time> generatedAt;
  std::optional<std::vector<wireItem>> items;
  static void JsonFields(json::Fields<inventoryAnswer>& f) {
    f.Field("pharmacyId", &inventoryAnswer::pharmacyId);
    f.Field("stockTracked", &inventoryAnswer::stockTracked);
    f.Field("generatedAt", &inventoryAnswer::generatedAt);
    f.Field("items", &inventoryAnswer::items);
  }
};

// The unit an item of a known category must carry; empty for any other category.
std::string_view unitOf(std::string_view category) {
  // Inventory also takes an empty unit as the sign of an unknown category, so a new category is
  // skipped or refused until it has a unit here.
  if (category == "flower") return "g";
  if (category == "extract") return "ml";
  return "";
}

}  // namespace

Result<std::vector<inventory::CatalogProduct>> Partner::Products(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  catalogueAnswer answer;
  const std::string path = catalog.empty() ? std::string(kDefaultCatalogPath) : catalog;
  if (Error err = call(ctx, "GET", path, net::Values(), static_cast<const NoJSON*>(nullptr), &answer)) {
    return Fail(err);
  }
  if (!answer.catalog) return Fail(unexpectedAnswer());
  // Looks at the whole answer before any row is filtered, so a second pharmacy is noticed even on
  // a row that would be skipped later. Rows without a pharmacy id are ignored here: "12", "", "12"
  // passes, "12", "13" is refused.
  std::string seen;
  for (const auto& row : *answer.catalog) {
    const std::string id = trimmed(row.pharmacy_id.v);
    if (id.empty()) continue;
    if (seen.empty()) {
      seen = id;
    } else if (id != seen) {
      return Fail(refused("partner.catalog_multi_pharmacy"));
    }
  }
  vocabularyCounts foreign;
  std::vector<inventory::CatalogProduct> out;
  for (const auto& row : *answer.catalog) {
    // Foreign categories are left out of the result and only counted for the log entry after the
    // loop.
    if (inventory::ForeignCategory(row.category)) {
      ++foreign[trimmed(row.category)];
      continue;
    }
    const std::string id = trimmed(row.id.v);
    if (id.empty()) continue;
    const auto availability = wholeAvailability(row.availibility);
    inventory::CatalogProduct p;
    // withPartnerStock later compares this id with the slug of an inventory item, so a change here
    // also changes which products find their stock.
    p.ID = id;
    p.Slug = id;
    p.Name = trimmed(row.name);
    p.PartnerPharmacyID = trimmed(row.pharmacy_id.v);
    p.Kind = inventory::KindOf("", row.category, "", row.name);
    p.Genetics = row.genetic;
    p.THC = row.thc.v;
    p.CBD = row.cbd.v;
    p.Strain = row.strain;
    // A manufacturer made up of spaces counts as missing and gives way to the grower.
    p.Producer = veltrano::text::TrimSpace(row.manufacturer).empty() ? row.grower : row.manufacturer;
    p.Irradiated = row.irradiated.v;
    // Only 1, 2 and 3 mean online; 0, 4 and a missing or fractional value do not.
    p.Online = availability && *availability >= 1 && *availability <= 3;
    p.VKPricePerGram = inventory::PricePerGram(row.price.PricePerGram());
    // A missing or fractional value also becomes 0, so the code alone does not tell it from a real
    // 0.
    p.AvailabilityCode = availability.value_or(0);
    out.push_back(std::move(p));
  }
  logUnknownVocabulary(ctx, "catalogue category", foreign);
  // When no row is left this is a failure, so a caller does not take an unusable answer for an
  // empty catalogue.
  if (out.empty()) return Fail(apperr::New("inventory.catalog_unavailable"));
  return out;
}

Result<PartnerInventory> Partner::Inventory(const Context& ctx, const tenant::ID& pharmacy,
                                            const PartnerInventoryQuery& query) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  // Refuses a bad query before any request goes out: the pharmacy id must be positive, and a
  // category, if given, must have a unit.
  if (query.PharmacyID <= 0 || (!query.Category.empty() && unitOf(query.Category).empty())) {
    return Fail(apperr::New(std::string(orders::kCodeMalformed)));
  }
  net::Values q;
  q.Set("pharmacyId", std::to_string(query.PharmacyID));
  if (!query.Category.empty()) q.Set("category", query.Category);
  inventoryAnswer answer;
  if (Error err = call(ctx, "GET", "/partner/inventory", q, static_cast<const NoJSON*>(nullptr), &answer)) {
    return Fail(err);
  }
  // The answer must name the pharmacy asked for and carry a tracking flag, a timestamp and an item
  // list. Items in an untracked answer contradict the flag and are refused as well.
  if (!answer.pharmacyId || *answer.pharmacyId != query.PharmacyID || !answer.stockTracked || !answer.generatedAt ||
      answer.generatedAt->IsZero() || !answer.items || (!*answer.stockTracked && !answer.items->empty())) {
    return Fail(unexpectedAnswer());
  }
  PartnerInventory out{query.PharmacyID, *answer.stockTracked, *answer.generatedAt, {}};
  vocabularyCounts skipped;
  // Uniqueness holds within a category: a flower and an extract may share a slug or an id, two
  // flowers may not.
  std::set<std::pair<std::string, std::string>> slugs;
  std::set<std::pair<std::string, std::int64_t>> ids;
  for (const auto& item : *answer.items) {
    const std::string_view unit = unitOf(item.category);
    if (unit.empty()) {
      // With a category in the query, an unknown one contradicts the request. Without one it is
      // merely counted and skipped.
      if (!query.Category.empty()) return Fail(unexpectedAnswer());
      ++skipped[item.category];
      continue;
    }
    // The order matters: each optional is checked before it is read, and a slug or id is recorded
    // only once the checks before it have passed. A failed emplace means a duplicate. A single bad
    // item refuses the whole answer, so no partial stock gets out.
    if ((!query.Category.empty() && query.Category != item.category) || item.unit != unit ||
        veltrano::text::TrimSpace(item.slug).empty() || !item.productId || *item.productId <= 0 ||
        !item.availableQuantity || *item.availableQuantity < 0 || !slugs.emplace(item.category, item.slug).second ||
        !ids.emplace(item.category, *item.productId).second) {
      return Fail(unexpectedAnswer());
    }
    out.Items.push_back({*item.productId, item.category, item.slug, *item.availableQuantity, item.unit});
  }
  logUnknownVocabulary(ctx, "inventory category", skipped);
  return out;
}

namespace {

// The kind is part of the key, so a flower and an extract with the same id text do not receive
// each other's stock.
struct stockKey {
  inventory::Kind kind = inventory::Kind::kUndeclared;
  std::string id;
  friend bool operator==(const stockKey&, const stockKey&) = default;
};
struct stockKeyHash {
  std::size_t operator()(const stockKey& k) const {
    return std::hash<std::string>()(k.id) ^ (static_cast<std::size_t>(k.kind) * 0x9e3779b97f4a7c15ULL);
  }
};

// The catalogue's one numeric partner pharmacy, if it names exactly one.
std::optional<std::int64_t> cataloguePharmacy(const std::vector<inventory::CatalogProduct>& products) {
  std::string seen;
  for (const auto& p : products) {
    const std::string id = trimmed(p.PartnerPharmacyID);
    if (id.empty()) continue;
    // Compares text, so "12" and "012" count as two pharmacies and give no result.
    if (!seen.empty() && id != seen) return std::nullopt;
    seen = id;
  }
  // Digits only, which rules out signs such as "-12" before parsing; a number too large for 64
  // bits fails in ParseInt.
  if (seen.empty() || seen.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto n = strconv::ParseInt(seen, 10, 64);
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

}  // namespace

Result<std::pair<std::vector<inventory::CatalogProduct>, inventory::CatalogueStockSource>> withPartnerStock(
    const Context& ctx, const tenant::ID& tenant, const StockReader& reader,
    const std::vector<inventory::CatalogProduct>& products) {
  std::vector<inventory::CatalogProduct> copies = products;
  // Clears whatever stock the given products carried. The early returns below hand out these
  // copies, and old figures would otherwise pass for current ones.
  for (auto& p : copies) {
    p.StockAvailable = inventory::Grams();
    p.StockKnown = false;
    p.StockFree = inventory::Grams();
    p.StockFreeKnown = false;
  }
  inventory::CatalogueStockSource source;
  // Holds for both early returns that follow; later branches overwrite it.
  source.State = "unavailable";
  const auto pharmacy = cataloguePharmacy(copies);
  if (!pharmacy) {
    log::Default().Warn("shop: the Partner catalogue names no numeric pharmacy; stock stays unknown",
                        log::String("tenant", tenant.String()));
    return std::pair{std::move(copies), source};
  }
  auto stock = reader.Inventory(ctx, tenant, PartnerInventoryQuery{*pharmacy, ""});
  // Checked before the stock error, because a failed read caused by an ended context must end the
  // call and not look like a catalogue with unknown stock.
  if (Error err = ctx.Err()) return Fail(err);
  if (!stock) {
    log::Default().Warn("shop: Partner inventory unavailable; catalogue kept with unknown stock",
                        log::String("tenant", tenant.String()), log::Err(stock.error()));
    return std::pair{std::move(copies), source};
  }
  // Set before the tracking check, so an untracked source still reports its time.
  source.GeneratedAt = stock->GeneratedAt;
  if (!stock->StockTracked) {
    source.State = "untracked";
    return std::pair{std::move(copies), source};
  }
  // A product without an id or a partner pharmacy gets no key and so cannot be matched by one.
  auto productKey = [](const inventory::CatalogProduct& p) -> std::optional<stockKey> {
    const std::string id = trimmed(p.ID);
    if (id.empty() || veltrano::text::TrimSpace(p.PartnerPharmacyID).empty()) return std::nullopt;
    return stockKey{p.Kind, id};
  };
  auto itemKey = [](const PartnerInventoryItem& i) -> std::optional<stockKey> {
    const auto kind = inventory::ParseKind(i.Category);
    // The bound also protects merge, which multiplies the quantity by 1000. The slug is trimmed
    // below because Inventory passes it on as received.
    if (!kind || i.AvailableQuantity > kMaxJoinedQuantity) return std::nullopt;
    return stockKey{*kind, trimmed(i.Slug)};
  };
  auto merge = [](const inventory::CatalogProduct& p, const PartnerInventoryItem& i) {
    inventory::CatalogProduct out = p;
    // A millilitre counts as a gram; the figures are in milligram units.
    out.StockAvailable = inventory::Grams(i.AvailableQuantity * 1000);
    // The item states a single quantity, so the free stock equals the available stock. A quantity
    // of 12 becomes 12000 in both.
    out.StockFree = out.StockAvailable;
    out.StockKnown = true;
    out.StockFreeKnown = true;
    return out;
  };
  auto joined = enrichment::Join(copies, stock->Items, productKey, itemKey, merge, stockKeyHash());
  std::vector<inventory::CatalogProduct> out;
  out.reserve(joined.size());
  for (auto& r : joined) {
    switch (r.State) {
      case enrichment::State::kMatched: ++source.Matched; break;
      case enrichment::State::kMissing: ++source.Missing; break;
      case enrichment::State::kAmbiguous: ++source.Ambiguous; break;
    }
    out.push_back(std::move(r.Value));
  }
  // One missing or ambiguous product is enough for "partial"; "ready" means that neither occurred.
  source.State = source.Missing == 0 && source.Ambiguous == 0 ? "ready" : "partial";
  return std::pair{std::move(out), source};
}

}  // namespace veltrano::shop
