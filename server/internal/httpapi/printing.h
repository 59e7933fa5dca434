// The print area of the API: documents of an order as PDF or on the station's printer, test pages,
// merged filling protocols, batch runs, the print log and reprints. The helpers here (station, intent,
// PDF answer, job view, fault mapping) are shared by every route that prints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/printing/batch.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

inline constexpr std::size_t kMaxMergedOrders = 50;

// The answer of a print that went to a printer.
struct printJobView {
  std::string doctype;
  std::string orderNumber;
  std::string printer;
  std::int64_t copies = 0;
  bool printed = false;
  bool pending = false;
  bool deduplicated = false;
  bool simulated = false;

  friend bool operator==(const printJobView&, const printJobView&) = default;
  static void JsonFields(json::Fields<printJobView>& f);
};

// The job view of a request and the outcome the printing domain gave for it.
printJobView printOutcomeView(const printing::Request& request, const printing::Outcome& outcome);

// True when the query has key with a non-empty first value; "0" and "false" count as set.
bool printQueryFlag(const net::Values& query, std::string_view key);

// Safe exactly for GET and HEAD; no reprint printer.
printing::Intent printIntentOf(const http::Request& r, bool print_requested);

// The station the frame resolved for the request; a missing or malformed one is answered and gives false.
std::pair<stations::StationID, bool> printStationOf(http::ResponseWriter& w, const http::Request& r);
// The same, but no station at all is allowed (an empty ID and true).
std::pair<stations::StationID, bool> optionalPrintStationOf(http::ResponseWriter& w, const http::Request& r);

// 200 with the PDF shown inline under the safe form of name; the format is not used.
void printWritePDF(http::ResponseWriter& w, std::string_view name, std::string_view format,
                   const std::vector<std::uint8_t>& bytes);

// "request.invalid_parameter" naming the parameter; the cause is kept for the log.
apperr::Error invalidPrintParameter(std::string_view name, const Error& cause = {});

// The parameters a client needs to explain a printing error; overlong printer and media names are cut.
apperr::ParamMap printFaultParams(const printing::Error& e);

// An error of the printing domain as an API fault: API faults pass unchanged, printing errors take
// their code and parameters, anything else goes to the shipping mapper.
Error printFault(const Error& err);

// The fault with "orderNumber" added (the fault's own value wins); anything else unchanged.
Error withOrderNumber(const Error& err, std::string_view order);

// Trimmed, blanks and repeats dropped, the first occurrence keeping its place.
std::vector<std::string> mergedOrdersOf(const std::vector<std::string>& values);

// One document as it is, several merged in order under "abfuellprotokolle-<first>-bis-<last>".
Result<printing::Document> mergedDocumentOf(const std::vector<std::string>& orders,
                                            const std::vector<printing::Document>& documents);

// The standard label artwork when no source is configured.
printing::LabelArtwork labelArtworkOf(const Context& ctx, const std::shared_ptr<LabelArtworkSource>& source,
                                      const tenant::ID& pharmacy);

// GET /api/v1/print/status: {"ok", "configured", "simulated"} of the seam for a pharmacy session.
void handlePrintStatus(http::ResponseWriter& w, const http::Request& r, PrintSeam seam);
// GET (the page as PDF) and POST (printed, the job view) /api/v1/print/test for a canonical doctype.
void handlePrinterTest(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<PrinterTestService>& tests);

// ---- Batch runs and the log ----

struct printBatchDocumentView {
  std::optional<json::RawMessage> params;
  std::string doctype;
  std::int64_t copies = 0;
  bool ok = false;
  bool printed = false;
  std::string code;

  static void JsonFields(json::Fields<printBatchDocumentView>& f);
};

struct printBatchOrderView {
  std::string orderNumber;
  std::string code;
  std::vector<printBatchDocumentView> documents;

  static void JsonFields(json::Fields<printBatchOrderView>& f);
};

struct printBatchView {
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::int64_t partial = 0;
  std::int64_t failed = 0;
  std::int64_t pending = 0;
  bool simulated = false;
  std::vector<printBatchOrderView> results;

  static void JsonFields(json::Fields<printBatchView>& f);
};

printBatchView printBatchViewOf(const printing::BatchRun& run);

// The print routes over deps.Printer, for a handler that serves them outside the API's mux.
void handlePrintDocument(http::ResponseWriter& w, http::Request& r, const PrintDeps& deps);
void handlePrintBatch(http::ResponseWriter& w, http::Request& r, const PrintDeps& deps);
void handlePrintBatchProgress(http::ResponseWriter& w, http::Request& r, const PrintDeps& deps);
void handlePrintReprint(http::ResponseWriter& w, http::Request& r, const PrintDeps& deps);

struct printLogEntryView {
  std::string id;
  time::Time at;
  std::string orderNumber;
  std::string doctype;
  std::string printer;
  std::string station;
  std::int64_t copies = 0;
  std::optional<std::int64_t> itemIndex;
  std::optional<std::map<std::string, std::string>> charges;
  bool ok = false;
  std::string deviceMessage;

  static void JsonFields(json::Fields<printLogEntryView>& f);
};

struct printLogSummaryView {
  std::int64_t total = 0;
  std::int64_t ok = 0;
  std::int64_t failed = 0;

  static void JsonFields(json::Fields<printLogSummaryView>& f);
};

struct printLogView {
  printLogSummaryView summary;
  std::vector<printLogEntryView> entries;
  std::string nextCursor;

  static void JsonFields(json::Fields<printLogView>& f);
};

printLogView printLogViewOf(const printing::LogPage& page);

}  // namespace veltrano::httpapi
