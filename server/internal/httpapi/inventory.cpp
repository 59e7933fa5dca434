/*
 * Answers the stock and filling routes and supplies query parsers, day formatting and row views
 * for inventory answers. A handler here first calls begin, which settles pharmacy, time and zone
 * for the whole request, then checks that its sources exist, reads the query, loads the lots and
 * writes a view. Whole-shelf and product stock share shelf and answerStock, while the filling
 * route picks its lots itself. A helper that refuses has already written the answer, so the
 * handler must return at once.
 */
#include "server/internal/httpapi/inventory.h"

#include <cstdio>
#include <string>

#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/inventory_expiry.h"
#include "server/internal/httpapi/inventory_products.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

namespace {

// Used only when a view is filled; sums and differences are taken in inventory::Grams before this
// turns them into a double.
double grams(inventory::Grams g) { return g.Float64(); }

}  // namespace

// ---- Opening and readers ----

std::optional<inventoryOpening> InventoryDeps::begin(http::ResponseWriter& w, const http::Request& r) const {
  // A missing clock or zone is refused before the session is looked at, so this answer comes even
  // to a request without one. An empty result means the refusal is already written.
  if (!Now || !Location) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  auto session = SessionFrom(r.Context());
  if (!session) {
    response::Error(w, apperr::Unauthenticated("auth.required"));
    return std::nullopt;
  }
  // The platform administrator holds no pharmacy's stock, not even the pseudo-pharmacy of its scope.
  if (session->Scope == authz::Scope::Platform || session->Tenant == tenant::PlatformScope) {
    response::Error(w, apperr::Forbidden("authz.platform_admin_has_no_tenant_data"));
    return std::nullopt;
  }
  // Without a pharmacy there is nothing to read stock for, so a zero tenant must not reach the
  // sources.
  if (session->Tenant.IsZero()) {
    response::Error(w, apperr::New("tenant.unknown"));
    return std::nullopt;
  }
  // The clock is read once, so all rows of an answer are judged at the same moment.
  return inventoryOpening{session->Tenant, Now->Now(), *Location};
}

// Absence, when set, is the error code that explains why a source is not there; otherwise the
// general unavailable answer is used.
void InventoryDeps::missingSeam(http::ResponseWriter& w) const {
  if (Absence.empty()) return refuseUnavailable(w);
  response::Error(w, apperr::New(Absence));
}

// Both sources are used without a check, so callers must have tested Batches and Reservations
// first. The query narrows only the lots; reservations are read for the whole pharmacy. The first
// failing read ends the call with its error.
Result<std::vector<inventory::StockRow>> InventoryDeps::shelf(const Context& ctx, const tenant::ID& pharmacy,
                                                              const inventoryOpening& at, int soon_days,
                                                              const BatchQuery& query) const {
  auto lots = Batches->Batches(ctx, pharmacy, query);
  if (!lots.has_value()) return Fail(lots.error());
  auto reserved = Reservations->ReservedGrams(ctx, pharmacy);
  if (!reserved.has_value()) return Fail(reserved.error());
  return inventory::BuildStock(*lots, *reserved, at.Now, soon_days, &at.Location);
}

// Both bounds are inclusive, but def is returned without a range check. With bounds 1 to 365, " 30
// " gives 30, "0" is an invalid parameter and a blank value gives def.
Result<std::int64_t> inventoryIntQuery(const net::Values& query, std::string_view name, std::int64_t def,
                                       std::int64_t min, std::int64_t max) {
  // The trimmed text is a view into this string, so the string needs a name that lives as long as
  // the view is used.
  const std::string value = query.Get(name);
  const std::string_view text = text::TrimSpace(value);
  if (text.empty()) return def;
  auto n = strconv::ParseInt(text);
  if (!n.has_value()) return Fail(apperr::InvalidParameter(name).Wrap(n.error()));
  if (*n < min || *n > max) return Fail(apperr::InvalidParameter(name));
  return *n;
}

// Only these four spellings count, in lower case; "TRUE" or "yes" is an invalid parameter rather
// than the default.
Result<bool> inventoryBoolQuery(const net::Values& query, std::string_view name, bool def) {
  const std::string value = query.Get(name);
  const std::string_view text = text::TrimSpace(value);
  if (text.empty()) return def;
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return Fail(apperr::InvalidParameter(name));
}

// A blank kind means flower. An undeclared kind is refused although ParseKind can return it, so
// callers never get it from here.
Result<inventory::Kind> inventoryKindOf(std::string_view text) {
  if (text::TrimSpace(text).empty()) return inventory::Kind::kFlower;
  auto kind = inventory::ParseKind(text);
  if (!kind || *kind == inventory::Kind::kUndeclared) return Fail(apperr::InvalidParameter("kind"));
  return *kind;
}

// The day depends on the zone: 23:30 UTC on 31 January is already 1 February in a zone one hour
// ahead. The text takes 10 characters and a terminator, which fits the buffer.
std::string inventoryDay(time::Time t, const time::Zone& zone) {
  const time::Civil c = time::InZone(t, zone);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

// ---- Views ----

void inventoryStockRowView::JsonFields(json::Fields<inventoryStockRowView>& f) {
  using V = inventoryStockRowView;
  f.Field("charge", &V::charge);
  f.Field("name", &V::name);
  f.Field("slug", &V::slug, json::kOmitEmpty);
  f.Field("expiry", &V::expiry, json::kOmitEmpty);
  f.Field("expiresAt", &V::expiresAt, json::kOmitEmpty);
  f.Field("expiryState", &V::expiryState);
  f.Field("daysLeft", &V::daysLeft, json::kOmitEmpty);
  f.Field("onHandGrams", &V::onHandGrams);
  f.Field("reservedGrams", &V::reservedGrams);
  f.Field("availableGrams", &V::availableGrams);
  f.Field("valueEk", &V::valueEk, json::kOmitEmpty);
}

inventoryStockRowView inventoryStockRowViewOf(const inventory::StockRow& row, const time::Zone& zone) {
  inventoryStockRowView v;
  v.charge = row.Batch.Charge;
  v.name = row.Batch.Name;
  v.slug = row.Batch.Slug;
  v.expiry = row.Batch.Expiry;
  v.expiryState = inventory::ToString(row.Expiry.State);
  // With an unknown expiry only the state and the recorded text are reported; no day or remaining
  // days are made up.
  if (row.Expiry.Known()) {
    v.expiresAt = inventoryDay(row.Expiry.At, zone);
    v.daysLeft = row.Expiry.DaysLeft;
  }
  v.onHandGrams = grams(row.OnHand);
  v.reservedGrams = grams(row.Reserved);
  v.availableGrams = grams(row.Available);
  // An unknown purchase value stays unset instead of appearing as a figure.
  if (row.ValueKnown) v.valueEk = row.ValueEK.Float64();
  return v;
}

void inventorySummaryView::JsonFields(json::Fields<inventorySummaryView>& f) {
  using V = inventorySummaryView;
  f.Field("onHandGrams", &V::onHandGrams);
  f.Field("reservedGrams", &V::reservedGrams);
  f.Field("availableGrams", &V::availableGrams);
  f.Field("expiredGrams", &V::expiredGrams);
  f.Field("expiringSoonGrams", &V::expiringSoonGrams);
  f.Field("stockValueEk", &V::stockValueEk);
}

// Expired and soon-expiring amounts count what is on hand, reservations included, and are also
// part of the on-hand total. Lots of 100 g expired, 50 g expiring soon and 30 g neither give 180
// on hand, 100 expired and 50 soon.
inventorySummaryView inventorySummaryOf(const std::vector<inventory::StockRow>& rows) {
  inventory::Grams on_hand, reserved, available, expired, soon;
  inventory::Cents value;
  for (const auto& r : rows) {
    on_hand += r.OnHand;
    reserved += r.Reserved;
    available += r.Available;
    if (r.Expiry.State == inventory::ExpiryState::kExpired) expired += r.OnHand;
    if (r.Expiry.State == inventory::ExpiryState::kSoon) soon += r.OnHand;
    // Rows without a known value add nothing, so the total covers only the valued part of the
    // stock.
    if (r.ValueKnown) value += r.ValueEK;
  }
  // The values are matched by position and share one type, so a swapped pair would compile
  // unnoticed.
  return {grams(on_hand), grams(reserved), grams(available), grams(expired), grams(soon), value.Float64()};
}

namespace {

struct inventoryStockView {
  // Product and kind stay empty for the whole shelf and are then left out of the JSON.
  std::string productId;
  std::string kind;
  std::vector<inventoryStockRowView> rows;
  inventorySummaryView summary;

  static void JsonFields(json::Fields<inventoryStockView>& f) {
    using V = inventoryStockView;
    f.Field("productId", &V::productId, json::kOmitEmpty);
    f.Field("kind", &V::kind, json::kOmitEmpty);
    f.Field("rows", &V::rows);
    f.Field("summary", &V::summary);
  }
};

struct inventoryFillingLotView {
  std::string batchNumber;
  // The expiry as the lot records it; expiresAt is the day worked out from it and is missing when
  // that fails.
  std::string expiry;
  std::string expiresAt;
  std::string expiryState;
  double onHandGrams = 0;

  static void JsonFields(json::Fields<inventoryFillingLotView>& f) {
    using V = inventoryFillingLotView;
    f.Field("batchNumber", &V::batchNumber);
    f.Field("expiry", &V::expiry, json::kOmitEmpty);
    f.Field("expiresAt", &V::expiresAt, json::kOmitEmpty);
    f.Field("expiryState", &V::expiryState);
    f.Field("onHandGrams", &V::onHandGrams);
  }
};

struct inventoryFillingView {
  // The defaults are the complete answer for a product that was not resolved.
  bool resolved = false;
  std::string matchedBy = "none";
  std::string productId;
  std::string productName;
  std::optional<inventoryFillingLotView> proposal;
  std::vector<inventoryFillingLotView> batches;

  static void JsonFields(json::Fields<inventoryFillingView>& f) {
    using V = inventoryFillingView;
    f.Field("resolved", &V::resolved);
    f.Field("matchedBy", &V::matchedBy);
    f.Field("productId", &V::productId, json::kOmitEmpty);
    f.Field("productName", &V::productName, json::kOmitEmpty);
    // Written even when unset, so a client reads null when no lot is proposed.
    f.Field("proposal", &V::proposal);
    f.Field("batches", &V::batches);
  }
};

constexpr int kDefaultSoonDays = 60;
// Limits only the listed lots; the proposal is chosen from all that qualify.
constexpr std::size_t kFillingLots = 10;

void answerStock(http::ResponseWriter& w, const inventoryOpening& at, const std::vector<inventory::StockRow>& rows,
                 std::string product, std::string kind) {
  inventoryStockView v{std::move(product), std::move(kind), {}, inventorySummaryOf(rows)};
  v.rows.reserve(rows.size());
  for (const auto& r : rows) v.rows.push_back(inventoryStockRowViewOf(r, at.Location));
  response::JSON(w, 200, v);
}

void handleShelf(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps) {
  auto at = deps.begin(w, r);
  if (!at) return;
  // Checked after begin, so a caller without a session is refused for that and does not learn
  // which sources are present.
  if (!deps.Batches || !deps.Reservations) return deps.missingSeam(w);
  auto rows = deps.shelf(r.Context(), at->Tenant, *at, kDefaultSoonDays, BatchQuery{});
  if (!rows.has_value()) return response::Error(w, rows.error());
  answerStock(w, *at, *rows, "", "");
}

void handleProductStock(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps) {
  auto at = deps.begin(w, r);
  if (!at) return;
  if (!deps.Batches || !deps.Reservations) return deps.missingSeam(w);
  const net::Values query = r.URL.Query();
  // Copies the trimmed text at once, because the string returned by Get is gone after this
  // statement.
  const std::string id(text::TrimSpace(query.Get("id")));
  if (id.empty()) return response::Error(w, apperr::MissingParameter("id"));
  auto kind = inventoryKindOf(query.Get("kind"));
  if (!kind.has_value()) return response::Error(w, kind.error());
  auto rows = deps.shelf(r.Context(), at->Tenant, *at, kDefaultSoonDays, BatchQuery{id, {*kind}});
  if (!rows.has_value()) return response::Error(w, rows.error());
  // The answer names the kind that was used, so a request without one sees "flower" stock labelled
  // as such.
  answerStock(w, *at, *rows, id, inventory::ToString(*kind));
}

inventoryFillingLotView fillingLotViewOf(const inventory::Batch& b, const inventoryOpening& at) {
  inventoryFillingLotView v;
  v.batchNumber = b.Charge;
  v.expiry = b.Expiry;
  const inventory::Expiry e = inventory::ExpiryOf(b.Expiry, at.Now, kDefaultSoonDays, &at.Location);
  v.expiryState = inventory::ToString(e.State);
  if (e.Known()) v.expiresAt = inventoryDay(e.At, at.Location);
  // Reservations are not deducted here: 500 g received and 120 g sold give 380 g even if part of
  // that is reserved.
  v.onHandGrams = grams(b.InitialGrams - b.SoldGrams);
  return v;
}

void handleFillingBatches(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps) {
  auto at = deps.begin(w, r);
  if (!at) return;
  Catalogue* catalogue = deps.Catalogue.get();
  BatchSource* lots = deps.Batches.get();
  std::shared_ptr<FillingSource> local;
  // A filling source replaces both the catalogue and the lots, so product and lots come from the
  // same place.
  if (deps.Filling) {
    catalogue = deps.Filling.get();
    lots = deps.Filling.get();
  }
  if (!text::TrimSpace(r.Header.Get("X-Veltrano-Background")).empty()) {
    // Polling must not reach the shop: only the local variant serves it.
    local = deps.Filling ? deps.Filling->LocalFilling() : nullptr;
    // Both pointers are replaced even when there is no local variant; the check below then refuses
    // instead of falling back to the ordinary source. The shared pointer keeps the variant alive
    // while the raw pointers are in use.
    catalogue = local.get();
    lots = local.get();
  }
  if (catalogue == nullptr || lots == nullptr) return deps.missingSeam(w);
  const net::Values query = r.URL.Query();
  const std::string pzn(text::TrimSpace(query.Get("pzn")));
  const std::string name(text::TrimSpace(query.Get("name")));
  // Either value is enough. When both are blank the error names pzn.
  if (pzn.empty() && name.empty()) return response::Error(w, apperr::MissingParameter("pzn"));
  auto snapshot = catalogue->Snapshot(r.Context(), at->Tenant);
  if (!snapshot.has_value()) return response::Error(w, snapshot.error());
  inventoryFillingView v;
  const inventory::ProductMatch match =
      *snapshot ? (*snapshot)->ResolveFillingProduct(pzn, name) : inventory::ProductMatch{};
  // No match and several matches are not errors: the answer is 200 with resolved false, matchedBy
  // "none" and no lots.
  if (match.Outcome != inventory::MatchOutcome::kUnique) return response::JSON(w, 200, v);
  const auto& product = match.Product;
  auto batches = lots->Batches(r.Context(), at->Tenant, BatchQuery{product.ID, {product.Kind}});
  if (!batches.has_value()) return response::Error(w, batches.error());
  v.resolved = true;
  // The match does not say which value decided it, so the number is looked up again alone;
  // anything but a unique hit is reported as a match by name.
  v.matchedBy = (*snapshot)->ByPZN(pzn).Outcome == inventory::MatchOutcome::kUnique ? "pzn" : "name";
  v.productId = product.ID;
  v.productName = product.Name;
  std::vector<inventory::Batch> kept;
  for (const auto& b : *batches) {
    // Drops lots with unknown stock or nothing left, such as 100 g received and 100 g sold. Lots
    // without a batch number and expired lots follow; an unknown expiry does not exclude a lot.
    if (!b.StockKnown || b.InitialGrams - b.SoldGrams <= inventory::Grams(0)) continue;
    if (text::TrimSpace(b.Charge).empty()) continue;
    if (inventory::ExpiryOf(b.Expiry, at->Now, kDefaultSoonDays, &at->Location).State ==
        inventory::ExpiryState::kExpired)
      continue;
    kept.push_back(b);
  }
  // Sorting must come before the cut, so that of 14 qualifying lots the first 10 in this order are
  // listed and not an arbitrary 10.
  inventory::SortBatchesFEFO(kept, &at->Location);
  for (std::size_t i = 0; i < kept.size() && i < kFillingLots; ++i) v.batches.push_back(fillingLotViewOf(kept[i], *at));
  if (auto lot = inventory::FillingLot(kept, &at->Location)) v.proposal = fillingLotViewOf(*lot, *at);
  response::JSON(w, 200, v);
}

}  // namespace

void RegisterInventory(recordingMux& mux, std::shared_ptr<const InventoryDeps> deps) {
  // Each route's handler holds its own shared pointer to deps, so the record lives as long as the
  // routes do. The outer capture by reference is enough because bind is used only during
  // registration.
  auto bind = [&deps](auto h) { return [deps, h](http::ResponseWriter& w, http::Request& r) { h(w, r, *deps); }; };
  // These patterns are remembered by the recording router and must agree with the group's mount
  // list, or mount throws; a route added here needs its list entry too.
  mux.HandleFunc("GET /api/v1/inventory/stock", bind(handleShelf));
  mux.HandleFunc("GET /api/v1/inventory/products", bind(handleProducts));
  mux.HandleFunc("GET /api/v1/inventory/products/stock", bind(handleProductStock));
  mux.HandleFunc("POST /api/v1/inventory/products/availability", bind(handleAvailability));
  mux.HandleFunc("POST /api/v1/inventory/products/stock-adjustment", bind(handleStockAdjustment));
  mux.HandleFunc("PUT /api/v1/inventory/products/pzn", bind(handleProductPZN));
  mux.HandleFunc("GET /api/v1/inventory/reorder", bind(handleReorder));
  mux.HandleFunc("GET /api/v1/inventory/expiry", bind(handleExpiry));
  mux.HandleFunc("GET /api/v1/inventory/expiry.csv", bind(handleExpiryDownload));
  mux.HandleFunc("GET /api/v1/filling/batches", bind(handleFillingBatches));
}

}  // namespace veltrano::httpapi
