#include "server/internal/httpapi/inventory_products.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/httpapi/inventory.h"
#include "server/internal/httpapi/paging/paging.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {
namespace {

using inventory::CatalogProduct;

constexpr std::int64_t kProductPageSize = 50;
constexpr std::int64_t kProductPageCeiling = 2000;

std::string lower(std::string_view s) { return text::ToLower(s); }

bool containsText(std::string_view haystack_lower, std::string_view needle) {
  return haystack_lower.find(needle) != std::string_view::npos;
}

// Whether the lower-cased text contains needle (itself lower case); ASCII texts are compared in place,
// without a lowered copy.
bool lowerContains(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (!std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return containsText(lower(text), needle);
  }
  auto lowered = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  return !std::ranges::search(text, needle, [&](char a, char b) { return lowered(a) == b; }).empty();
}

bool equalFold(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

// 1 to 4 as the shop gave it, else 1 when online and 0 when not.
std::int64_t shopStatusOf(const CatalogProduct& p) {
  if (p.AvailabilityCode >= 1 && p.AvailabilityCode <= 4) return p.AvailabilityCode;
  return p.Online ? 1 : 0;
}

bool priced(inventory::PricePerGram p) { return p.Int() >= 1; }

struct catalogueRange {
  std::optional<double> Lower;
  std::optional<double> Upper;

  bool any() const { return Lower || Upper; }
  bool holds(double v) const { return (!Lower || v >= *Lower) && (!Upper || v <= *Upper); }
  bool matchesGrams(inventory::Grams g, bool known) const {
    if (!any()) return true;
    return known && holds(g.Float64());
  }
  bool matchesPrice(inventory::PricePerGram p) const {
    if (!any()) return true;
    return p.Int() > 0 && holds(p.Float64());
  }
};

struct catalogueFilters {
  std::string kind, producer, genetics, thc, cbd, status, shop, exactStatus;
  bool missingStatus = false;
  catalogueRange stock, available, cost, price;

  bool keeps(const CatalogProduct& p) const {
    if (!kind.empty() && inventory::ToString(p.Kind) != kind) return false;
    if (!producer.empty() && !equalFold(text::TrimSpace(p.Producer), producer)) return false;
    if (!genetics.empty() && !equalFold(text::TrimSpace(p.Genetics), genetics)) return false;
    if (!lowerContains(p.THC, thc) || !lowerContains(p.CBD, cbd)) return false;
    if (!lowerContains(p.OrderStatus, status)) return false;
    if (!exactStatus.empty() && !equalFold(text::TrimSpace(p.OrderStatus), exactStatus)) return false;
    if (missingStatus && !text::TrimSpace(p.OrderStatus).empty()) return false;
    if (!shop.empty() && std::to_string(shopStatusOf(p)) != shop) return false;
    return stock.matchesGrams(p.StockOnHand, p.StockOnHandKnown) &&
           available.matchesGrams(p.StockFree, p.StockFreeKnown) && cost.matchesPrice(p.EKPricePerGram) &&
           price.matchesPrice(p.VKPricePerGram);
  }
};

std::string firstTrimmed(const net::Values& q, std::string_view name) {
  return std::string(text::TrimSpace(q.Get(name)));
}

// A bound in grams or euros: "," reads as ".", and only finite numbers of at least 0 pass.
Result<std::optional<double>> boundOf(const net::Values& q, std::string_view name) {
  std::string text = firstTrimmed(q, name);
  if (text.empty()) return std::optional<double>();
  std::ranges::replace(text, ',', '.');
  auto v = strconv::ParseFloat(text);
  if (!v.has_value()) return Fail(apperr::InvalidParameter(name).Wrap(v.error()));
  if (!std::isfinite(*v) || *v < 0) return Fail(apperr::InvalidParameter(name));
  return std::optional<double>(*v);
}

Result<catalogueRange> rangeOf(const net::Values& q, std::string_view lower_name, std::string_view upper_name) {
  auto lo = boundOf(q, lower_name);
  if (!lo.has_value()) return Fail(lo.error());
  auto hi = boundOf(q, upper_name);
  if (!hi.has_value()) return Fail(hi.error());
  if (*lo && *hi && **lo > **hi) return Fail(apperr::InvalidParameter(upper_name));
  return catalogueRange{*lo, *hi};
}

// The twelve spellings of a Go boolean.
std::optional<bool> goBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) return false;
  return std::nullopt;
}

Result<catalogueFilters> readCatalogueFilters(const net::Values& q) {
  catalogueFilters f;
  f.thc = lower(text::TrimSpace(q.Get("thc")));
  f.cbd = lower(text::TrimSpace(q.Get("cbd")));
  f.status = lower(text::TrimSpace(q.Get("orderStatus")));
  f.shop = q.Get("shopStatus");
  f.exactStatus = firstTrimmed(q, "orderStatusExact");
  f.kind = firstTrimmed(q, "kind");
  f.producer = firstTrimmed(q, "producer");
  f.genetics = firstTrimmed(q, "genetics");
  const std::string missing = q.Get("orderStatusMissing");
  if (!f.kind.empty() && f.kind != "flower" && f.kind != "extract") return Fail(apperr::InvalidParameter("kind"));
  if (!missing.empty()) {
    auto b = goBool(missing);
    if (!b) return Fail(apperr::InvalidParameter("orderStatusMissing"));
    f.missingStatus = *b;
  }
  if (!f.shop.empty() && (f.shop.size() != 1 || f.shop[0] < '0' || f.shop[0] > '4')) {
    return Fail(apperr::InvalidParameter("shopStatus"));
  }
  const std::pair<catalogueRange*, std::pair<std::string_view, std::string_view>> ranges[] = {
      {&f.stock, {"stockTotalMin", "stockTotalMax"}},
      {&f.available, {"availableMin", "availableMax"}},
      {&f.cost, {"ekPriceMin", "ekPriceMax"}},
      {&f.price, {"priceMin", "priceMax"}},
  };
  for (const auto& [target, names] : ranges) {
    auto r = rangeOf(q, names.first, names.second);
    if (!r.has_value()) return Fail(r.error());
    *target = *r;
  }
  return f;
}

// The products the search text and the online switch keep, in their order.
std::vector<CatalogProduct> inventorySelect(std::vector<CatalogProduct> products, std::string_view text,
                                            bool online_only) {
  if (text.empty() && !online_only) return products;
  std::erase_if(products, [&](const CatalogProduct& p) {
    if (online_only && !p.Online) return true;
    if (text.empty()) return false;
    return !(lowerContains(p.Name, text) || lowerContains(p.Producer, text) || lowerContains(p.PZN, text));
  });
  return products;
}

void withKeptPZNs(const Context& ctx, const tenant::ID& pharmacy, const InventoryDeps& deps,
                  std::vector<CatalogProduct>& products) {
  if (!deps.LocalCatalogue) return;
  auto local = deps.LocalCatalogue->All(ctx, pharmacy);
  if (!local.has_value()) return;  // a refinement only: the shop's PZNs stand
  std::map<std::pair<inventory::Kind, std::string>, std::string, std::less<>> kept;
  for (const auto& p : *local) {
    std::string id(text::TrimSpace(p.PartnerID));
    std::string pzn(text::TrimSpace(p.PZN));
    if (id.empty() || pzn.empty()) continue;
    kept[{p.Kind, std::move(id)}] = std::move(pzn);
  }
  if (kept.empty()) return;
  for (auto& p : products) {
    if (auto it = kept.find(std::pair{p.Kind, p.ID}); it != kept.end()) p.PZN = it->second;
  }
}

// Distinct trimmed texts without regard to case, each in its smallest spelling, by lower-cased value.
std::vector<std::string> catalogueValues(const std::vector<CatalogProduct>& products,
                                         std::string CatalogProduct::*pick) {
  std::map<std::string, std::string> by_lower;
  std::set<std::string_view, std::less<>> seen;  // spellings already counted: most values repeat
  for (const auto& p : products) {
    const std::string_view v = text::TrimSpace(p.*pick);
    if (v.empty() || !seen.insert(v).second) continue;
    auto [it, fresh] = by_lower.try_emplace(lower(v), v);
    if (!fresh && v < it->second) it->second = std::string(v);
  }
  std::vector<std::string> out;
  out.reserve(by_lower.size());
  for (auto& [_, spelling] : by_lower) out.push_back(std::move(spelling));
  return out;
}

const paging::Columns<CatalogProduct>& productSortColumns() {
  using P = CatalogProduct;
  auto folded = [](std::string P::*m) {
    return [m](const P& a, const P& b) { return paging::Fold(a.*m) < paging::Fold(b.*m); };
  };
  auto margin = [](const P& p) { return p.VKPricePerGram.Int() - p.EKPricePerGram.Int(); };
  auto percent = [](const P& p) {
    return static_cast<double>(p.VKPricePerGram.Int() - p.EKPricePerGram.Int()) /
           static_cast<double>(p.VKPricePerGram.Int()) * 100;
  };
  auto unpriced = [](const P& p) { return !priced(p.VKPricePerGram) || !priced(p.EKPricePerGram); };
  static const paging::Columns<P> columns = {
      {"name", folded(&P::Name), nullptr},
      {"pzn", [](const P& a, const P& b) { return a.PZN < b.PZN; }, nullptr},
      {"thcCbd",
       [](const P& a, const P& b) { return paging::Fold(a.THC + "/" + a.CBD) < paging::Fold(b.THC + "/" + b.CBD); },
       nullptr},
      {"orderStatus", folded(&P::OrderStatus), nullptr},
      {"producer", folded(&P::Producer), nullptr},
      {"kind", [](const P& a, const P& b) { return inventory::ToString(a.Kind) < inventory::ToString(b.Kind); },
       nullptr},
      {"stock", [](const P& a, const P& b) { return a.StockAvailable < b.StockAvailable; },
       [](const P& p) { return !p.StockKnown; }},
      {"stockTotal", [](const P& a, const P& b) { return a.StockOnHand < b.StockOnHand; },
       [](const P& p) { return !p.StockOnHandKnown; }},
      {"available", [](const P& a, const P& b) { return a.StockFree < b.StockFree; },
       [](const P& p) { return !p.StockFreeKnown; }},
      {"status", [](const P& a, const P& b) { return a.StockAvailable < b.StockAvailable; },
       [](const P& p) { return !p.StockKnown; }},
      {"price", [](const P& a, const P& b) { return a.VKPricePerGram < b.VKPricePerGram; },
       [](const P& p) { return !priced(p.VKPricePerGram); }},
      {"ekPrice", [](const P& a, const P& b) { return a.EKPricePerGram < b.EKPricePerGram; },
       [](const P& p) { return !priced(p.EKPricePerGram); }},
      {"online", [](const P& a, const P& b) { return !a.Online && b.Online; }, nullptr},
      {"margin", [margin](const P& a, const P& b) { return margin(a) < margin(b); }, unpriced},
      {"marginPercent", [percent](const P& a, const P& b) { return percent(a) < percent(b); }, unpriced},
      {"shopStatus", [](const P& a, const P& b) { return a.AvailabilityCode < b.AvailabilityCode; }, nullptr},
  };
  return columns;
}

struct inventoryProductView {
  std::string id, name, slug, pzn, kind, genetics, thc, cbd, producer, strain;
  bool irradiated = false;
  bool online = false;
  std::int64_t availabilityCode = 0;
  std::string orderStatus;
  std::optional<double> stockGrams, stockTotalGrams, availableGrams, ekPricePerGram, vkPricePerGram, marginPerGram,
      marginPercent;

  static void JsonFields(json::Fields<inventoryProductView>& f) {
    using V = inventoryProductView;
    f.Field("id", &V::id);
    f.Field("name", &V::name);
    f.Field("slug", &V::slug, json::kOmitEmpty);
    f.Field("pzn", &V::pzn, json::kOmitEmpty);
    f.Field("kind", &V::kind);
    f.Field("genetics", &V::genetics, json::kOmitEmpty);
    f.Field("thc", &V::thc, json::kOmitEmpty);
    f.Field("cbd", &V::cbd, json::kOmitEmpty);
    f.Field("producer", &V::producer, json::kOmitEmpty);
    f.Field("strain", &V::strain, json::kOmitEmpty);
    f.Field("irradiated", &V::irradiated);
    f.Field("online", &V::online);
    f.Field("availabilityCode", &V::availabilityCode, json::kOmitEmpty);
    f.Field("orderStatus", &V::orderStatus, json::kOmitEmpty);
    f.Field("stockGrams", &V::stockGrams, json::kOmitEmpty);
    f.Field("stockTotalGrams", &V::stockTotalGrams, json::kOmitEmpty);
    f.Field("availableGrams", &V::availableGrams, json::kOmitEmpty);
    f.Field("ekPricePerGram", &V::ekPricePerGram, json::kOmitEmpty);
    f.Field("vkPricePerGram", &V::vkPricePerGram, json::kOmitEmpty);
    f.Field("marginPerGram", &V::marginPerGram, json::kOmitEmpty);
    f.Field("marginPercent", &V::marginPercent, json::kOmitEmpty);
  }
};

inventoryProductView productViewOf(const CatalogProduct& p) {
  inventoryProductView v;
  v.id = p.ID;
  v.name = p.Name;
  v.slug = p.Slug;
  v.pzn = p.PZN;
  v.kind = inventory::ToString(p.Kind);
  v.genetics = p.Genetics;
  v.thc = p.THC;
  v.cbd = p.CBD;
  v.producer = p.Producer;
  v.strain = p.Strain;
  v.irradiated = p.Irradiated;
  v.online = p.Online;
  v.availabilityCode = p.AvailabilityCode;
  v.orderStatus = p.OrderStatus;
  if (p.StockKnown) v.stockGrams = p.StockAvailable.Float64();
  if (p.StockOnHandKnown) v.stockTotalGrams = p.StockOnHand.Float64();
  if (p.StockFreeKnown) v.availableGrams = p.StockFree.Float64();
  const std::int64_t ek = p.EKPricePerGram.Int(), vk = p.VKPricePerGram.Int();
  if (ek > 0) v.ekPricePerGram = p.EKPricePerGram.Float64();
  if (vk > 0) v.vkPricePerGram = p.VKPricePerGram.Float64();
  if (vk >= 1 && ek >= 1) {
    v.marginPerGram = static_cast<double>(vk - ek) / 100;
    v.marginPercent = static_cast<double>(vk - ek) / static_cast<double>(vk) * 100;
  }
  return v;
}

struct inventoryCatalogueSummary {
  std::int64_t online = 0;
  double stockTotalGrams = 0;
  std::int64_t stockTotalUnknown = 0;
  double stockGrams = 0;
  std::int64_t stockUnknown = 0;

  static void JsonFields(json::Fields<inventoryCatalogueSummary>& f) {
    using V = inventoryCatalogueSummary;
    f.Field("online", &V::online);
    f.Field("stockTotalGrams", &V::stockTotalGrams);
    f.Field("stockTotalUnknown", &V::stockTotalUnknown);
    f.Field("stockGrams", &V::stockGrams);
    f.Field("stockUnknown", &V::stockUnknown);
  }
};

inventoryCatalogueSummary summaryOf(const std::vector<CatalogProduct>& products) {
  inventoryCatalogueSummary s;
  inventory::Grams total, stock;
  for (const auto& p : products) {
    if (p.Online) ++s.online;
    if (p.StockOnHandKnown)
      total += p.StockOnHand;
    else
      ++s.stockTotalUnknown;
    if (p.StockKnown)
      stock += p.StockAvailable;
    else
      ++s.stockUnknown;
  }
  s.stockTotalGrams = total.Float64();
  s.stockGrams = stock.Float64();
  return s;
}

// The supplement's view, or with "generatedAt" for the time the stock source's view.
template <bool StockSource>
struct inventorySourceView {
  std::string state;
  std::optional<time::Time> at;
  std::int64_t matched = 0, missing = 0, ambiguous = 0;

  static void JsonFields(json::Fields<inventorySourceView>& f) {
    using V = inventorySourceView;
    f.Field("state", &V::state);
    f.Field(StockSource ? "generatedAt" : "fetchedAt", &V::at, json::kOmitEmpty);
    f.Field("matched", &V::matched);
    f.Field("missing", &V::missing);
    f.Field("ambiguous", &V::ambiguous);
  }
};
using inventorySupplementView = inventorySourceView<false>;
using inventoryStockSourceView = inventorySourceView<true>;

template <class View, class Source>
View sourceView(const Source& s, time::Time at) {
  View v;
  v.state = s.State;
  if (!at.IsZero()) v.at = at.UTC();
  v.matched = s.Matched;
  v.missing = s.Missing;
  v.ambiguous = s.Ambiguous;
  return v;
}

struct inventoryCatalogueView {
  std::vector<inventoryProductView> items;
  std::int64_t page = 1, size = 0, total = 0;
  inventoryCatalogueSummary summary;
  std::vector<std::string> orderStatuses, producers, genetics;
  std::optional<inventorySupplementView> supplement;
  std::optional<inventoryStockSourceView> stockSource;

  static void JsonFields(json::Fields<inventoryCatalogueView>& f) {
    using V = inventoryCatalogueView;
    f.Field("items", &V::items);
    f.Field("page", &V::page);
    f.Field("size", &V::size);
    f.Field("total", &V::total);
    f.Field("summary", &V::summary);
    f.Field("orderStatuses", &V::orderStatuses);
    f.Field("producers", &V::producers);
    f.Field("genetics", &V::genetics);
    f.Field("supplement", &V::supplement, json::kOmitEmpty);
    f.Field("stockSource", &V::stockSource, json::kOmitEmpty);
  }
};

}  // namespace

void handleProducts(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps) {
  auto at = deps.begin(w, r);
  if (!at) return;
  serveProducts(w, r, at->Tenant, deps);
}

void serveProducts(http::ResponseWriter& w, const http::Request& r, const tenant::ID& pharmacy,
                   const InventoryDeps& deps) {
  if (!deps.Catalogue) return deps.missingSeam(w);
  const net::Values query = r.URL.Query();
  auto window = paging::Read(query, kProductPageSize, kProductPageCeiling);
  if (!window.has_value()) return response::Error(w, window.error());
  const auto& columns = productSortColumns();
  auto sorting = paging::ReadSorting(query, columns);
  if (!sorting.has_value()) return response::Error(w, sorting.error());
  auto online_only = inventoryBoolQuery(query, "onlineOnly", false);
  if (!online_only.has_value()) return response::Error(w, online_only.error());
  auto filters = readCatalogueFilters(query);
  if (!filters.has_value()) return response::Error(w, filters.error());
  auto snapshot = deps.Catalogue->Snapshot(r.Context(), pharmacy);
  if (!snapshot.has_value()) return response::Error(w, snapshot.error());
  // No catalogue without an error reads as an empty one.
  std::vector<CatalogProduct> products;
  if (*snapshot) products = (*snapshot)->Products();
  inventoryCatalogueView v;
  // The choosers show the whole catalogue as the shop gave it.
  v.orderStatuses = catalogueValues(products, &CatalogProduct::OrderStatus);
  v.producers = catalogueValues(products, &CatalogProduct::Producer);
  v.genetics = catalogueValues(products, &CatalogProduct::Genetics);
  withKeptPZNs(r.Context(), pharmacy, deps, products);
  products = inventorySelect(std::move(products), lower(text::TrimSpace(query.Get("query"))), *online_only);
  std::erase_if(products, [&](const CatalogProduct& p) { return !filters->keeps(p); });
  v.summary = summaryOf(products);
  // Sorted by reference: the rows are large and only a page of them is shown.
  std::vector<const CatalogProduct*> order;
  order.reserve(products.size());
  for (const auto& p : products) order.push_back(&p);
  if (auto compare = paging::detail::ComparisonOf(sorting->Key, sorting->Descending, columns)) {
    std::ranges::stable_sort(order,
                             [&](const CatalogProduct* a, const CatalogProduct* b) { return compare(*a, *b) < 0; });
  }
  auto page = paging::Map(order, window->Page, window->Size, [](const CatalogProduct* p) { return productViewOf(*p); });
  v.items = std::move(page.Items);
  v.page = page.Number;
  v.size = page.Size;
  v.total = page.Total;
  if (*snapshot) {
    if (const auto& s = (*snapshot)->Supplement) v.supplement = sourceView<inventorySupplementView>(*s, s->FetchedAt);
    if (const auto& s = (*snapshot)->StockSource) {
      v.stockSource = sourceView<inventoryStockSourceView>(*s, s->GeneratedAt);
    }
  }
  response::JSON(w, 200, v);
}

}  // namespace veltrano::httpapi
