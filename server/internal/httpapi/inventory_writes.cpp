// The writes of the inventory area (a kept PZN, the shop's availability and stock adjustments) and the
// reorder suggestions.
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/analytics/days.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/reorder.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/httpapi/inventory.h"
#include "server/internal/httpapi/paging/paging.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

// Both the kind and the ID must match, so the same ID under another kind is not found. The
// incoming ID is trimmed first and then compared exactly, and the first match wins. A blank ID
// ends the search before the scan, so it can't match a product whose own ID is empty. The entry is
// returned as a copy, which lets callers keep it after the product list is gone.
std::optional<inventory::CatalogProduct> catalogueEntry(const std::vector<inventory::CatalogProduct>& products,
                                                        inventory::Kind kind, std::string_view product_id) {
  const std::string_view id = text::TrimSpace(product_id);
  if (id.empty()) return std::nullopt;
  for (const auto& p : products) {
    if (p.Kind == kind && p.ID == id) return p;
  }
  return std::nullopt;
}

namespace {

struct inventoryPZNRequest {
  std::string productId, kind, pzn;
  static void JsonFields(json::Fields<inventoryPZNRequest>& f) {
    f.Field("productId", &inventoryPZNRequest::productId);
    f.Field("kind", &inventoryPZNRequest::kind);
    f.Field("pzn", &inventoryPZNRequest::pzn);
  }
};
using inventoryPZNView = inventoryPZNRequest;

// The default availability of 0 is neither 1 nor 4, so a body that leaves it untouched is refused
// by handleAvailability.
struct inventoryAvailabilityRequest {
  std::string productId, kind;
  std::int64_t availability = 0;
  double pricePerGram = 0;
  static void JsonFields(json::Fields<inventoryAvailabilityRequest>& f) {
    using B = inventoryAvailabilityRequest;
    f.Field("productId", &B::productId);
    f.Field("kind", &B::kind);
    f.Field("availability", &B::availability);
    f.Field("pricePerGram", &B::pricePerGram);
  }
};

// As with the availability, the default reasonId of 0 lies outside the accepted range, so an
// adjustment has to name its reason.
struct inventoryAdjustmentRequest {
  std::string productId, kind, charge;
  double quantityGrams = 0;
  std::int64_t reasonId = 0;
  std::string note;
  static void JsonFields(json::Fields<inventoryAdjustmentRequest>& f) {
    using B = inventoryAdjustmentRequest;
    f.Field("productId", &B::productId);
    f.Field("kind", &B::kind);
    f.Field("charge", &B::charge);
    f.Field("quantityGrams", &B::quantityGrams);
    f.Field("reasonId", &B::reasonId);
    f.Field("note", &B::note);
  }
};

// The opening of a shop write: the pharmacy, the write service, the body and its kind; a refusal is
// already answered when empty.
template <class Body>
std::optional<std::pair<inventoryOpening, inventory::Kind>> openShopWrite(http::ResponseWriter& w, http::Request& r,
                                                                          const InventoryDeps& deps, Body& body) {
  auto at = deps.begin(w, r);
  if (!at) return std::nullopt;
  // Checked before the body is read, so a pharmacy without the write service gets the same answer
  // whatever it sent.
  if (!deps.Writes) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  if (!response::DecodeJSON(w, r, body)) return std::nullopt;
  auto kind = inventoryKindOf(body.kind);
  if (!kind.has_value()) {
    response::Error(w, kind.error());
    return std::nullopt;
  }
  // Only the opening and the parsed kind travel in the pair; the decoded body reaches the handler
  // through its own reference.
  return std::pair{*at, *kind};
}

}  // namespace

// Keeps a PZN for one catalogue product. It goes through its own opening instead of openShopWrite
// because it needs the catalogue and the local store, not the write service. The product is looked
// up in the pharmacy's snapshot first, so no PZN is stored for an ID the catalogue doesn't hold.
void handleProductPZN(http::ResponseWriter& w, http::Request& r, const InventoryDeps& deps) {
  auto at = deps.begin(w, r);
  if (!at) return;
  if (!deps.Catalogue || !deps.LocalCatalogue) return refuseUnavailable(w);
  inventoryPZNRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto kind = inventoryKindOf(body.kind);
  if (!kind.has_value()) return response::Error(w, kind.error());
  auto snapshot = deps.Catalogue->Snapshot(r.Context(), at->Tenant);
  if (!snapshot.has_value()) return response::Error(w, snapshot.error());
  std::optional<inventory::CatalogProduct> entry;
  // A snapshot call can succeed and still hold nothing. The entry then stays empty and the answer
  // is the same not-found as for an unknown ID.
  if (*snapshot) entry = catalogueEntry((*snapshot)->Products(), *kind, body.productId);
  if (!entry) return response::Error(w, apperr::NotFound("resource.not_found"));
  auto saved = deps.LocalCatalogue->SetCataloguePZN(r.Context(), at->Tenant, body.pzn, *entry, at->Now);
  if (!saved.has_value()) return response::Error(w, saved.error());
  // The answer is built from the catalogue entry and the saved record, not from the request, so
  // the client sees the ID without stray blanks and the PZN as it was stored.
  response::JSON(w, 200, inventoryPZNView{entry->ID, inventory::ToString(*kind), saved->PZN});
}

void handleAvailability(http::ResponseWriter& w, http::Request& r, const InventoryDeps& deps) {
  inventoryAvailabilityRequest body;
  auto opened = openShopWrite(w, r, deps, body);
  if (!opened) return;
  // These names refer into opened, which therefore has to stay alive until the handler returns.
  auto& [at, kind] = *opened;
  // The wire knows two values, 1 for online and 4 for offline. Refusing the rest here is what lets
  // the conditional further down treat everything other than 1 as offline.
  if (body.availability != 1 && body.availability != 4) {
    return response::Error(w, apperr::InvalidParameter("availability"));
  }
  auto price = inventory::PricePerGramFromFloat(body.pricePerGram);
  if (!price) return response::Error(w, apperr::InvalidParameter("pricePerGram"));
  inventory::AvailabilityChange change;
  // The ID is handed on as sent. Unlike handleProductPZN, this handler neither trims it nor looks
  // it up in the catalogue.
  change.ProductID = body.productId;
  change.Kind = kind;
  change.Availability = body.availability == 1 ? inventory::Availability::kOnline : inventory::Availability::kOffline;
  change.PricePerGram = *price;
  if (Error err = deps.Writes->SetAvailability(r.Context(), at.Tenant, change)) return response::Error(w, err);
  response::NoContent(w);
}

void handleStockAdjustment(http::ResponseWriter& w, http::Request& r, const InventoryDeps& deps) {
  inventoryAdjustmentRequest body;
  auto opened = openShopWrite(w, r, deps, body);
  if (!opened) return;
  auto& [at, kind] = *opened;
  // The conversion yields nothing for a number it can't represent as grams, and the request is
  // refused before any stock is touched.
  auto quantity = inventory::GramsFromFloat(body.quantityGrams);
  if (!quantity) return response::Error(w, apperr::InvalidParameter("quantityGrams"));
  // The check has to come before the cast below, since a static_cast would turn any integer into a
  // reason. Accepted are 1 to 4 and 6 to 11; 0, 5 and 12 are refused.
  if (body.reasonId < 1 || body.reasonId > 11 || body.reasonId == 5) {
    return response::Error(w, apperr::InvalidParameter("reasonId"));
  }
  inventory::StockAdjustment adjustment;
  adjustment.ProductID = body.productId;
  adjustment.Kind = kind;
  adjustment.Charge = body.charge;
  adjustment.Quantity = *quantity;
  adjustment.Reason = static_cast<inventory::AdjustmentReason>(body.reasonId);
  adjustment.Note = body.note;
  if (Error err = deps.Writes->AdjustStock(r.Context(), at.Tenant, adjustment)) return response::Error(w, err);
  response::NoContent(w);
}

// ---- Reorder suggestions ----

namespace {

// Both day counts feed the calculation and are also sent to the client through reorderView, so
// changing one here changes the figures and their stated basis together.
constexpr int kWindowDays = 30;
constexpr int kReorderDays = 21;
constexpr std::int64_t kReorderPageSize = 50;
constexpr std::int64_t kReorderPageCeiling = 200;
// The one error code that lets reorderShelf and catalogueShelf fall back to the catalogue; other
// failures are passed on.
constexpr std::string_view kEndpointMissing = "inventory.endpoint_missing";

// The comparisons are all ascending, and a descending request is handled by the paging code. The
// third member marks rows without a comparable value: a product with unbounded coverage has no
// meaningful number of days, so it must not be ranked by CoverageDays.
const paging::Columns<inventory::ReorderSuggestion>& reorderSortColumns() {
  using S = inventory::ReorderSuggestion;
  static const paging::Columns<S> columns = {
      {"name", [](const S& a, const S& b) { return paging::Fold(a.Name) < paging::Fold(b.Name); }, nullptr},
      {"available", [](const S& a, const S& b) { return a.AvailableGrams < b.AvailableGrams; }, nullptr},
      {"sold", [](const S& a, const S& b) { return a.SoldGrams < b.SoldGrams; }, nullptr},
      {"coverage", [](const S& a, const S& b) { return a.CoverageDays < b.CoverageDays; },
       [](const S& s) { return !s.CoverageBounded; }},
      {"suggested", [](const S& a, const S& b) { return a.SuggestedGrams < b.SuggestedGrams; }, nullptr},
  };
  return columns;
}

struct reorderSuggestionView {
  std::string key, name;
  double availableGrams = 0, soldGrams = 0;
  // Stays empty when the coverage is unbounded, so the client can tell that case from a coverage
  // of 0 days.
  std::optional<std::int64_t> coverageDays;
  double suggestedGrams = 0;
  static void JsonFields(json::Fields<reorderSuggestionView>& f) {
    using V = reorderSuggestionView;
    f.Field("key", &V::key);
    f.Field("name", &V::name);
    f.Field("availableGrams", &V::availableGrams);
    f.Field("soldGrams", &V::soldGrams);
    f.Field("coverageDays", &V::coverageDays);
    f.Field("suggestedGrams", &V::suggestedGrams);
  }
};

reorderSuggestionView reorderViewOf(const inventory::ReorderSuggestion& s) {
  // The values are matched to the members by position, so reordering the fields of
  // reorderSuggestionView means reordering this list. Several neighbours are doubles, and a swap
  // among them would still compile.
  reorderSuggestionView v{
      s.Key, s.Name, s.AvailableGrams.Float64(), s.SoldGrams.Float64(), std::nullopt, s.SuggestedGrams.Float64()};
  if (s.CoverageBounded) v.coverageDays = s.CoverageDays;
  return v;
}

struct reorderView {
  std::vector<reorderSuggestionView> items;
  std::int64_t page = 1, size = 0, total = 0;
  int windowDays = kWindowDays, reorderDays = kReorderDays;
  bool salesHistory = false;
  std::string source;
  static void JsonFields(json::Fields<reorderView>& f) {
    using V = reorderView;
    f.Field("items", &V::items);
    f.Field("page", &V::page);
    f.Field("size", &V::size);
    f.Field("total", &V::total);
    f.Field("windowDays", &V::windowDays);
    f.Field("reorderDays", &V::reorderDays);
    f.Field("salesHistory", &V::salesHistory);
    f.Field("source", &V::source);
  }
};

// The source is either "lots" or "catalogue". It is sent to the client and also decides in
// handleReorder whether sold-out products have to be added.
struct shelfRows {
  std::vector<inventory::StockRow> rows;
  std::string source;
};

// Every catalogue product with known stock as one row; only a shop without stock batches gets here.
Result<shelfRows> catalogueShelf(const Context& ctx, const InventoryDeps& deps, const tenant::ID& pharmacy,
                                 const Error& earlier) {
  // The fallback needs both the missing-endpoint code and a catalogue. Otherwise the caller's
  // original error is returned, so a real outage isn't hidden behind catalogue figures.
  if (!apperr::HasCode(earlier, kEndpointMissing) || !deps.Catalogue) return Fail(earlier);
  auto snapshot = deps.Catalogue->Snapshot(ctx, pharmacy);
  if (!snapshot.has_value()) return Fail(snapshot.error());
  shelfRows out{{}, "catalogue"};
  // An absent snapshot gives an empty shelf that still names the catalogue as its source; it is
  // not an error.
  if (!*snapshot) return out;
  for (const auto& p : (*snapshot)->Products()) {
    // An unknown stock is not a stock of zero. Keeping such a product would make it look sold out
    // and distort its suggestion.
    if (!p.StockKnown) continue;
    inventory::StockRow row;
    row.Batch.Slug = p.Slug;
    row.Batch.Name = p.Name;
    // The catalogue has a single stock figure, so it serves as both the amount on hand and the
    // amount available.
    row.OnHand = p.StockAvailable;
    row.Available = p.StockAvailable;
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Picks the best stock source there is. Batches with their reservations come first, and the
// catalogue steps in only when that endpoint is missing.
Result<shelfRows> reorderShelf(const Context& ctx, const InventoryDeps& deps, const inventoryOpening& at) {
  if (deps.Batches && deps.Reservations) {
    auto rows = deps.shelf(ctx, at.Tenant, at, 60, BatchQuery{});
    if (rows.has_value()) return shelfRows{std::move(*rows), "lots"};
    if (!apperr::HasCode(rows.error(), kEndpointMissing)) return Fail(rows.error());
    return catalogueShelf(ctx, deps, at.Tenant, rows.error());
  }
  // Nothing was called here, so there is no error to pass on and one is made from deps.Absence. If
  // that holds the missing-endpoint code, the catalogue is tried; if it is empty,
  // internal.unavailable fails the test in catalogueShelf and becomes the answer.
  const Error absent =
      deps.Absence.empty() ? Error(apperr::New("internal.unavailable")) : Error(apperr::New(deps.Absence));
  return catalogueShelf(ctx, deps, at.Tenant, absent);
}

// Both maps use the same product key, but a product sold only under empty names has an entry in
// sold and none in names.
struct sales {
  inventory::GramsByKey sold;
  std::unordered_map<std::string, std::string> names;
};

// The grams sold on each of the thirty days before today; today never counts.
Result<sales> soldInWindow(const Context& ctx, AnalyticsRollups& rollups, const inventoryOpening& at) {
  sales out;
  // The day is taken in the pharmacy's own location, so a sale near midnight belongs to its local
  // date.
  const analytics::DayKey today = analytics::DayOf(at.Now, at.Location);
  // Starting at 1 leaves out the unfinished current day. On 31 March the loop reads 30 March first
  // and 1 March last.
  for (int i = 1; i <= kWindowDays; ++i) {
    auto day = rollups.Lookup(ctx, at.Tenant, today.AddDays(-i));
    // One failed lookup fails the whole sum, because a partial total would pass for low sales and
    // shrink the suggestions.
    if (!day.has_value()) return Fail(day.error());
    // A day without a rollup adds nothing, yet the calculation still divides its sales over the
    // full window length it is given.
    if (!*day) continue;
    for (const auto& line : (*day)->Products) {
      auto grams = inventory::GramsFromFloat(line.Grams);
      if (!grams) continue;
      const std::string key = inventory::ReservationKey(line.Slug, line.Name);
      out.sold[key] += *grams;
      // The first name stays. As the loop runs backwards from yesterday, that is the most recent
      // non-empty name of a renamed product that kept its key.
      if (!line.Name.empty()) out.names.try_emplace(key, line.Name);
    }
  }
  return out;
}

// The catalogue's stock by product key; empty when it cannot be read.
inventory::GramsByKey catalogueStock(const Context& ctx, const InventoryDeps& deps, const tenant::ID& pharmacy) {
  if (!deps.Catalogue) return {};
  auto snapshot = deps.Catalogue->Snapshot(ctx, pharmacy);
  // A failed read and an absent snapshot both end as an empty map, so this extra source can't make
  // the reorder request fail.
  if (!snapshot.has_value() || !*snapshot) return {};
  auto stock = (*snapshot)->StockByKey();
  return inventory::GramsByKey(stock.begin(), stock.end());
}

}  // namespace

// Paging and sorting are checked before any stock or sales are read, so a bad query is refused
// cheaply. After that the order is fixed: shelf, sales, sold-out products, suggestions, sorting
// and finally the page.
void handleReorder(http::ResponseWriter& w, http::Request& r, const InventoryDeps& deps) {
  auto at = deps.begin(w, r);
  if (!at) return;
  if (!deps.Rollups) return refuseUnavailable(w);
  const net::Values query = r.URL.Query();
  auto window = paging::Read(query, kReorderPageSize, kReorderPageCeiling);
  if (!window.has_value()) return response::Error(w, window.error());
  const auto& columns = reorderSortColumns();
  auto sorting = paging::ReadSorting(query, columns);
  if (!sorting.has_value()) return response::Error(w, sorting.error());
  reorderView v;
  v.page = window->Page;
  v.size = window->Size;
  // Without rollup support the client gets a 200 with an empty list and its own page and size, and
  // the shelf is not read at all.
  if (!deps.Rollups->Supports()) return response::JSON(w, 200, v);
  auto shelf = reorderShelf(r.Context(), deps, *at);
  if (!shelf.has_value()) return response::Error(w, shelf.error());
  auto sold = soldInWindow(r.Context(), *deps.Rollups, *at);
  if (!sold.has_value()) return response::Error(w, sold.error());
  std::vector<inventory::StockRow> rows = std::move(shelf->rows);
  // A product that has sold out may have no batch left and so no row, though it is the one most in
  // need of reordering. The sales and their names bring it back. The catalogue shelf needs no such
  // step, as it already lists known stock of zero.
  if (shelf->source == "lots") {
    rows = inventory::WithSoldOutProducts(std::move(rows), sold->sold, sold->names,
                                          catalogueStock(r.Context(), deps, at->Tenant));
  }
  auto suggestions = inventory::ReorderSuggestions(rows, sold->sold, kWindowDays, kReorderDays);
  // Without a sort key the order given by ReorderSuggestions is kept.
  if (!sorting->Key.empty()) {
    suggestions = paging::SortThen(suggestions, sorting->Key, sorting->Descending, "", false, columns);
  }
  // The page is cut last, so the sort covers all suggestions and not just the rows of one page.
  auto page = paging::Map(suggestions, window->Page, window->Size, reorderViewOf);
  v.items = std::move(page.Items);
  v.total = page.Total;
  v.source = shelf->source;
  response::JSON(w, 200, v);
}

}  // namespace veltrano::httpapi
