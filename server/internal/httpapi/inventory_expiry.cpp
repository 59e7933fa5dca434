#include "server/internal/httpapi/inventory_expiry.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/inventory.h"
#include "server/internal/httpapi/paging/paging.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {
namespace {

using inventory::StockRow;

constexpr std::int64_t kExpiryPageSize = 50;
constexpr std::int64_t kExpiryPageCeiling = 500;
constexpr std::int64_t kDefaultSoon = 60;
constexpr std::int64_t kMaxSoon = 3650;

const paging::Columns<StockRow>& expirySortColumns() {
  using R = StockRow;
  auto unknown = [](const R& r) { return !r.Expiry.Known(); };
  static const paging::Columns<R> columns = {
      {"product", [](const R& a, const R& b) { return paging::Fold(a.Batch.Name) < paging::Fold(b.Batch.Name); },
       nullptr},
      {"charge", [](const R& a, const R& b) { return a.Batch.Charge < b.Batch.Charge; }, nullptr},
      {"expiry", [](const R& a, const R& b) { return a.Expiry.At.Before(b.Expiry.At); }, unknown},
      {"daysLeft", [](const R& a, const R& b) { return a.Expiry.DaysLeft < b.Expiry.DaysLeft; }, unknown},
      {"onHand", [](const R& a, const R& b) { return a.OnHand < b.OnHand; }, nullptr},
      {"reserved", [](const R& a, const R& b) { return a.Reserved < b.Reserved; }, nullptr},
      {"value", [](const R& a, const R& b) { return a.ValueEK < b.ValueEK; }, [](const R& r) { return !r.ValueKnown; }},
  };
  return columns;
}

struct expiryRead {
  std::vector<StockRow> rows;
  inventoryOpening at;
  int soon_days = 0;
};

// The rows both expiry routes show; a refusal is already answered when empty.
std::optional<expiryRead> expiryRows(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps,
                                     bool expiring_only_default) {
  auto at = deps.begin(w, r);
  if (!at) return std::nullopt;
  if (!deps.Batches || !deps.Reservations) {
    deps.missingSeam(w);
    return std::nullopt;
  }
  const net::Values query = r.URL.Query();
  auto soon = inventoryIntQuery(query, "soonDays", kDefaultSoon, 0, kMaxSoon);
  if (!soon.has_value()) {
    response::Error(w, soon.error());
    return std::nullopt;
  }
  auto expiring_only = inventoryBoolQuery(query, "expiringOnly", expiring_only_default);
  if (!expiring_only.has_value()) {
    response::Error(w, expiring_only.error());
    return std::nullopt;
  }
  auto extracts = inventoryBoolQuery(query, "extracts", false);
  if (!extracts.has_value()) {
    response::Error(w, extracts.error());
    return std::nullopt;
  }
  BatchQuery q;
  if (!*extracts) q.Kinds = {inventory::Kind::kFlower};
  const int soon_days = static_cast<int>(*soon);
  auto rows = deps.shelf(r.Context(), at->Tenant, *at, soon_days, q);
  if (!rows.has_value()) {
    response::Error(w, rows.error());
    return std::nullopt;
  }
  inventory::SortByExpiry(*rows);
  if (*expiring_only) {
    std::erase_if(*rows, [](const StockRow& row) {
      return row.Expiry.State != inventory::ExpiryState::kExpired && row.Expiry.State != inventory::ExpiryState::kSoon;
    });
  }
  return expiryRead{std::move(*rows), *at, soon_days};
}

struct inventoryExpiryView {
  std::vector<inventoryStockRowView> items;
  std::int64_t page = 1, size = 0, total = 0;
  std::int64_t soonDays = 0;

  static void JsonFields(json::Fields<inventoryExpiryView>& f) {
    using V = inventoryExpiryView;
    f.Field("items", &V::items);
    f.Field("page", &V::page);
    f.Field("size", &V::size);
    f.Field("total", &V::total);
    f.Field("soonDays", &V::soonDays);
  }
};

// The decimal text with "," for the point.
std::string commaDecimal(std::string text) {
  std::ranges::replace(text, '.', ',');
  return text;
}

}  // namespace

void handleExpiry(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps) {
  const net::Values query = r.URL.Query();
  auto window = paging::Read(query, kExpiryPageSize, kExpiryPageCeiling);
  if (!window.has_value()) return response::Error(w, window.error());
  const auto& columns = expirySortColumns();
  auto sorting = paging::ReadSorting(query, columns);
  if (!sorting.has_value()) return response::Error(w, sorting.error());
  auto read = expiryRows(w, r, deps, false);
  if (!read) return;
  std::vector<StockRow> rows =
      sorting->Key.empty() ? std::move(read->rows)
                           : paging::SortThen(read->rows, sorting->Key, sorting->Descending, "", false, columns);
  const time::Zone zone = read->at.Location;
  auto page = paging::Map(rows, window->Page, window->Size,
                          [&zone](const StockRow& row) { return inventoryStockRowViewOf(row, zone); });
  response::JSON(w, 200,
                 inventoryExpiryView{std::move(page.Items), page.Number, page.Size, page.Total, read->soon_days});
}

void handleExpiryDownload(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps) {
  auto read = expiryRows(w, r, deps, true);
  if (!read) return;
  const std::string file = "expiry-" + inventoryDay(read->at.Now, read->at.Location) + ".csv";
  inventoryWriteCSV(w, file, inventoryExpiryCSV(read->rows, read->at.Location));
}

std::string inventorySpreadsheetCell(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  std::string cell(text);
  if (first != std::string_view::npos) {
    const char c = text[first];
    if (c == '=' || c == '+' || c == '-' || c == '@') cell.insert(cell.begin(), '\'');
  }
  if (cell.find_first_of("\";\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  quoted.reserve(cell.size() + 2);
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string inventoryExpiryCSV(const std::vector<StockRow>& rows, const time::Zone& zone) {
  std::string out = "\xEF\xBB\xBFName;Chargennummer;Verfall;Menge (g);Warenwert (EUR)\r\n";
  out.reserve(out.size() + rows.size() * 64);
  for (const auto& row : rows) {
    out += inventorySpreadsheetCell(row.Batch.Name);
    out += ';';
    out += inventorySpreadsheetCell(row.Batch.Charge);
    out += ';';
    if (row.Expiry.Known()) out += inventorySpreadsheetCell(inventoryDay(row.Expiry.At, zone));
    out += ';';
    out += commaDecimal(row.OnHand.String());
    out += ';';
    if (row.ValueKnown) out += commaDecimal(row.ValueEK.String());
    out += "\r\n";
  }
  return out;
}

void inventoryWriteCSV(http::ResponseWriter& w, std::string_view file_name, std::string_view bytes) {
  httpresponse::APIHeaders(w);
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(file_name) + "\"");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

}  // namespace veltrano::httpapi
