// Expiry control of the inventory area: every stock batch with its expiry state, as a paged list and as
// a file for a spreadsheet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

void handleExpiry(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps);
void handleExpiryDownload(http::ResponseWriter& w, const http::Request& r, const InventoryDeps& deps);

// The file: byte order mark, header and one line per row, every line ending in CR LF.
std::string inventoryExpiryCSV(const std::vector<inventory::StockRow>& rows, const time::Zone& zone);
// A cell that no spreadsheet reads as a formula and that keeps the separator intact.
std::string inventorySpreadsheetCell(std::string_view text);
// The API headers, the CSV type, the attachment name, 200 and the bytes.
void inventoryWriteCSV(http::ResponseWriter& w, std::string_view file_name, std::string_view bytes);

}  // namespace veltrano::httpapi
