/*
 * Turns HTTP requests for printing into calls on the print services, and turns their outcomes into
 * JSON or PDF answers. RegisterPrint puts one shared printRoutes value behind the mux, while the
 * free handlers build a short-lived one from PrintDeps and run the same methods. A typical method
 * resolves the pharmacy, checks that its service exists, reads and checks the input, resolves the
 * station, calls the service and writes one answer. Helpers that take the response writer and
 * return a flag or an optional have already answered a refusal, so the caller must return without
 * writing again. Service errors pass through printFault, which gives them a code and parameters
 * for the client.
 */
#include "server/internal/httpapi/printing.h"

#include <set>
#include <string>

#include "base/log/log.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/json.h"
#include "server/internal/documents/documents.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/internal/domain/printing/legibility.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/printprofiles.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"

namespace veltrano::httpapi {

void printJobView::JsonFields(json::Fields<printJobView>& f) {
  using V = printJobView;
  f.Field("doctype", &V::doctype);
  f.Field("orderNumber", &V::orderNumber);
  f.Field("printer", &V::printer);
  f.Field("copies", &V::copies);
  f.Field("printed", &V::printed);
  f.Field("pending", &V::pending);
  f.Field("deduplicated", &V::deduplicated);
  f.Field("simulated", &V::simulated);
}

// params and code are left out when empty, so a document that printed without trouble carries
// neither.
void printBatchDocumentView::JsonFields(json::Fields<printBatchDocumentView>& f) {
  using V = printBatchDocumentView;
  f.Field("params", &V::params, json::kOmitEmpty);
  f.Field("doctype", &V::doctype);
  f.Field("copies", &V::copies);
  f.Field("ok", &V::ok);
  f.Field("printed", &V::printed);
  f.Field("code", &V::code, json::kOmitEmpty);
}

// code is left out for an order without a fault of its own. Faults of single documents sit in
// documents.
void printBatchOrderView::JsonFields(json::Fields<printBatchOrderView>& f) {
  using V = printBatchOrderView;
  f.Field("orderNumber", &V::orderNumber);
  f.Field("code", &V::code, json::kOmitEmpty);
  f.Field("documents", &V::documents);
}

void printBatchView::JsonFields(json::Fields<printBatchView>& f) {
  using V = printBatchView;
  f.Field("total", &V::total);
  f.Field("completed", &V::completed);
  f.Field("partial", &V::partial);
  f.Field("failed", &V::failed);
  f.Field("pending", &V::pending);
  f.Field("simulated", &V::simulated);
  f.Field("results", &V::results);
}

void printLogEntryView::JsonFields(json::Fields<printLogEntryView>& f) {
  using V = printLogEntryView;
  f.Field("id", &V::id);
  f.Field("at", &V::at);
  f.Field("orderNumber", &V::orderNumber);
  f.Field("doctype", &V::doctype);
  f.Field("printer", &V::printer);
  f.Field("station", &V::station);
  f.Field("copies", &V::copies);
  f.Field("itemIndex", &V::itemIndex);
  f.Field("charges", &V::charges);
  f.Field("ok", &V::ok);
  f.Field("deviceMessage", &V::deviceMessage);
}

void printLogSummaryView::JsonFields(json::Fields<printLogSummaryView>& f) {
  using V = printLogSummaryView;
  f.Field("total", &V::total);
  f.Field("ok", &V::ok);
  f.Field("failed", &V::failed);
}

void printLogView::JsonFields(json::Fields<printLogView>& f) {
  using V = printLogView;
  f.Field("summary", &V::summary);
  f.Field("entries", &V::entries);
  f.Field("nextCursor", &V::nextCursor);
}

// Takes document type and order from the request, but printer and copies from the plan, so the
// answer shows what was decided and not what was asked. The values are listed by position and must
// follow the field order of printJobView. Neighbouring fields of the same type would swap without
// a compile error.
printJobView printOutcomeView(const printing::Request& request, const printing::Outcome& outcome) {
  return printJobView{request.Doc.String(), request.Order,   outcome.Plan.Printer, outcome.Plan.Copies,
                      outcome.Printed,      outcome.Pending, outcome.Deduplicated, outcome.Simulated};
}

// A flag is set by any non-empty value: print=1, print=0 and print=false all count as set, while
// print= and a missing key do not.
bool printQueryFlag(const net::Values& query, std::string_view key) { return !query.Get(key).empty(); }

// HEAD is treated like GET here, so it leads to the same decision about delivery. The first member
// stays empty; reprint fills in the printer it wants afterwards.
printing::Intent printIntentOf(const http::Request& r, bool print_requested) {
  return printing::Intent{"", r.Method == "GET" || r.Method == "HEAD", print_requested};
}

namespace {

// Reads the station from the request context, not from the query or body. The flag tells whether
// the caller may go on, not whether there is a station: with required false, a blank station gives
// an empty id and true. A station that is present but malformed is refused in both modes.
std::pair<stations::StationID, bool> stationOf(http::ResponseWriter& w, const http::Request& r, bool required) {
  // The variable may share its name with the namespace, because the lookup of a name before ::
  // ignores variables.
  const std::string text(text::TrimSpace(station::From(r.Context())));
  if (text.empty()) {
    if (!required) return {stations::StationID(), true};
    response::Error(w, apperr::MissingParameter("stationId"));
    return {stations::StationID(), false};
  }
  auto id = stations::ParseStationID(text);
  if (!id.has_value()) {
    response::Error(w, invalidPrintParameter("stationId", id.error()));
    return {stations::StationID(), false};
  }
  return {*id, true};
}

}  // namespace

// For routes that cannot work without a station: a blank one is answered as a missing stationId.
std::pair<stations::StationID, bool> printStationOf(http::ResponseWriter& w, const http::Request& r) {
  return stationOf(w, r, true);
}

// For routes where the station is optional. Callers must expect an empty id together with true.
std::pair<stations::StationID, bool> optionalPrintStationOf(http::ResponseWriter& w, const http::Request& r) {
  return stationOf(w, r, false);
}

// Answers 200 with the document bytes. response::PDF has to come before WriteHeader, because
// headers set after the status no longer reach the client. The bytes are viewed as characters
// without a copy, so they must stay alive until Write returns.
void printWritePDF(http::ResponseWriter& w, std::string_view name, std::string_view /*format*/,
                   const std::vector<std::uint8_t>& bytes) {
  response::PDF(w, name);
  w.WriteHeader(200);
  (void)w.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Names the parameter at fault and keeps the parser's error as the cause if there is one. Checks
// made here after a successful parse, such as a negative index, have no cause to pass on.
apperr::Error invalidPrintParameter(std::string_view name, const Error& cause) {
  apperr::Error fault = apperr::InvalidParameter(name);
  if (cause) return fault.Wrap(cause);
  return fault;
}

// Collects the details of a printing error that a client can show. Parts that are not set add no
// key, so an error with nothing but a code gives an empty map. Printer and media names are
// clipped, as they are free text that has to fit the parameter rules.
apperr::ParamMap printFaultParams(const printing::Error& e) {
  apperr::ParamMap m;
  if (e.MediaSelection) {
    m["printer"] = apperr::ClipParamString(e.MediaSelection->Printer);
    m["media"] = apperr::ClipParamString(e.MediaSelection->Media);
  }
  // Written after the media selection, so if both are set, the printer and media of the paper
  // mismatch replace the earlier ones.
  if (e.PaperMismatch) {
    const auto& p = *e.PaperMismatch;
    m["printer"] = apperr::ClipParamString(p.Printer);
    m["media"] = apperr::ClipParamString(p.Media);
    m["expectedWidth"] = p.ExpectedWidthMM;
    m["expectedHeight"] = p.ExpectedHeightMM;
    m["actualWidth"] = p.ActualWidthMM;
    m["actualHeight"] = p.ActualHeightMM;
  }
  if (e.Doc != documents::Type()) m["document"] = e.Doc.String();
  // A maximum above zero marks that the error has a range. min is sent along even when it is 0,
  // for example 0 to 20.
  if (e.Max > 0) {
    m["min"] = e.Min;
    m["max"] = e.Max;
  }
  // The reason is stored under "missing" for an incomplete recipient and under "reason" for the
  // other codes.
  if (!e.Reason.empty()) m[e.Code == "shipping.recipient_incomplete" ? "missing" : "reason"] = e.Reason;
  return m;
}

namespace {

// The code with the error's parameters when the code table's rules accept them, else bare.
apperr::Error printCode(const printing::Error& e) {
  apperr::Error fault = apperr::New(e.Code);
  const apperr::ParamMap m = printFaultParams(e);
  if (m.empty()) return fault;
  auto params = apperr::NewParams(m);
  // Parameters that break the rules must not hide the fault itself, so the loss is logged and the
  // client still gets the code.
  if (!params.has_value()) {
    log::Error("httpapi: print error parameters were dropped", log::String("code", e.Code), log::Err(params.error()));
    return fault;
  }
  return fault.WithParams(*params);
}

}  // namespace

// Maps a service error to one with a client code. The order matters: an error that already carries
// such a code is returned as it is, even if a printing error is also found in its chain. A
// printing error gets its own code and keeps the original as cause, and the rest goes to the
// shipping mapping. No error in gives no error out.
Error printFault(const Error& err) {
  if (!err) return Error();
  if (apperr::From(err)) return err;
  if (const auto* e = errors::As<printing::Error>(err)) return printCode(*e).Wrap(err);
  return domainfault::Shipping(err);
}

// Adds the order to a coded error, so a client that sent several orders learns which one failed.
// If the error has no code, or the enlarged parameters are refused, the original comes back
// unchanged.
Error withOrderNumber(const Error& err, std::string_view order) {
  auto fault = apperr::From(err);
  if (!fault) return err;
  apperr::ParamMap m = fault->Params().Map();
  // try_emplace leaves an order number that the fault already names untouched.
  m.try_emplace("orderNumber", std::string(order));
  auto params = apperr::NewParams(m);
  if (!params.has_value()) return err;
  return fault->WithParams(*params);
}

// Trims the numbers, drops blanks and repeats, and keeps the order of first appearance: " A-1",
// "A-2", "", "A-1" becomes "A-1", "A-2". The result can be empty, which the caller has to check.
std::vector<std::string> mergedOrdersOf(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& v : values) {
    std::string number(text::TrimSpace(v));
    // insert stores a copy in the set, so number can still be moved into the result below.
    if (number.empty() || !seen.insert(number).second) continue;
    out.push_back(std::move(number));
  }
  return out;
}

// A single document is returned untouched, with its own name and format. Several are joined in the
// order given and named after the first and last entry of orders as listed, without sorting: A-3,
// A-1, A-2 gives abfuellprotokolle-A-3-bis-A-2.
Result<printing::Document> mergedDocumentOf(const std::vector<std::string>& orders,
                                            const std::vector<printing::Document>& documents) {
  if (documents.size() == 1) return documents.front();
  std::vector<std::string> pdfs;
  pdfs.reserve(documents.size());
  // Merge takes strings, so the bytes of each document are copied. For a moment, the documents,
  // their copies and the merged result are all in memory, which is a reason to limit the number of
  // orders.
  for (const auto& d : documents) pdfs.emplace_back(d.Bytes.begin(), d.Bytes.end());
  auto merged = documents::pdfwriter::Merge(pdfs);
  if (!merged.has_value()) return Fail(merged.error());
  printing::Document out;
  if (!orders.empty()) out.Name = "abfuellprotokolle-" + orders.front() + "-bis-" + orders.back();
  out.Format = "application/pdf";
  out.Bytes.assign(merged->begin(), merged->end());
  return out;
}

// Without a source the standard artwork is used, so callers may pass a null pointer.
printing::LabelArtwork labelArtworkOf(const Context& ctx, const std::shared_ptr<LabelArtworkSource>& source,
                                      const tenant::ID& pharmacy) {
  if (!source) return printing::StandardLabelArtwork();
  return source->LabelArtwork(ctx, pharmacy);
}

// Copies the run's totals and nests documents under their orders. A document can bring its code
// and parameters from three places, which are applied so that the later one wins: its own code,
// the parameters of its fault, then the mapped failure.
printBatchView printBatchViewOf(const printing::BatchRun& run) {
  printBatchView v;
  v.total = run.Summary.Total;
  v.completed = run.Summary.Completed;
  v.partial = run.Summary.Partial;
  v.failed = run.Summary.Failed;
  v.pending = run.Summary.Pending;
  v.simulated = run.Simulated;
  for (const auto& order : run.Orders) {
    printBatchOrderView ov{order.Order, order.Code, {}};
    for (const auto& d : order.Documents) {
      printBatchDocumentView dv;
      dv.doctype = d.Doc.String();
      dv.copies = d.Copies;
      dv.ok = d.OK;
      dv.printed = d.Printed;
      dv.code = d.Code;
      apperr::Params params;
      // Supplies parameters only; the code stays the one set on the document. Parameters that
      // break the rules are left out without touching the rest.
      if (d.Fault) {
        if (auto checked = apperr::NewParams(printFaultParams(*d.Fault)); checked.has_value()) params = *checked;
      }
      // A failure replaces both code and parameters, even with an empty set. Otherwise the
      // parameters of the fault could end up beside a code they do not belong to.
      if (d.Failure) {
        if (auto fault = apperr::From(printFault(d.Failure))) {
          dv.code = fault->Code();
          params = fault->Params();
        }
      }
      // The parameters are stored as finished JSON text. If they are empty or cannot be written,
      // params stays empty and is omitted from the answer, while the code still goes out.
      if (!params.empty()) {
        if (auto text = apperr::MarshalParams(params, {.escape_html = false}); text.has_value()) {
          dv.params = json::RawMessage(std::move(*text));
        }
      }
      ov.documents.push_back(std::move(dv));
    }
    v.results.push_back(std::move(ov));
  }
  return v;
}

// Copies one page of the print log, with times turned to UTC. nextCursor is handed through for the
// client to ask for the following page.
printLogView printLogViewOf(const printing::LogPage& page) {
  printLogView v;
  v.summary = {page.Summary.Total, page.Summary.OK, page.Summary.Failed};
  v.nextCursor = page.NextCursor;
  for (const auto& r : page.Records) {
    // Filled by position, so this list must keep the field order of printLogEntryView. The
    // record's Error text becomes deviceMessage.
    v.entries.push_back(printLogEntryView{r.ID, r.At.UTC(), r.Order, r.Doc.String(), r.Printer, r.Station, r.Copies,
                                          r.ItemIndex, r.Charges, r.OK, r.Error});
  }
  return v;
}

// ---- Routes ----

namespace {

// Input of the documents route. A POST decodes it from JSON, while GET and HEAD fill just doctype,
// orderNumber, blank and itemIndex from the query and leave the others at these defaults.
struct printDocumentBody {
  bool existingLabelOnly = false;
  std::string serviceLevel;
  std::string doctype;
  std::string orderNumber;
  std::string printer;
  std::int64_t copies = 0;
  // Optional because 0 is a valid index: a missing value must stay distinct from the index 0.
  std::optional<std::int64_t> itemIndex;
  // Optional, so that a body without charges can be told from one with an empty map.
  std::optional<std::map<std::string, std::string>> charges;
  bool blank = false;
  std::string stationId;

  static void JsonFields(json::Fields<printDocumentBody>& f) {
    using B = printDocumentBody;
    f.Field("existingLabelOnly", &B::existingLabelOnly);
    f.Field("serviceLevel", &B::serviceLevel);
    f.Field("doctype", &B::doctype);
    f.Field("orderNumber", &B::orderNumber);
    f.Field("printer", &B::printer);
    f.Field("copies", &B::copies);
    f.Field("itemIndex", &B::itemIndex);
    f.Field("charges", &B::charges);
    f.Field("blank", &B::blank);
    f.Field("stationId", &B::stationId);
  }
};

struct printTestBody {
  std::string doctype;
  static void JsonFields(json::Fields<printTestBody>& f) { f.Field("doctype", &printTestBody::doctype); }
};

// One document type of a batch with its own number of copies; 0 stands when the body names none.
struct printBatchDocumentBody {
  std::string doctype;
  std::int64_t copies = 0;
  static void JsonFields(json::Fields<printBatchDocumentBody>& f) {
    f.Field("doctype", &printBatchDocumentBody::doctype);
    f.Field("copies", &printBatchDocumentBody::copies);
  }
};

// Input of a batch run: the documents listed here are requested for the listed orders. runId is
// chosen by the client, which can then ask for the progress under the same id.
struct printBatchBody {
  std::string serviceLevel;
  bool existingLabelOnly = false;
  std::vector<std::string> orderNumbers;
  std::string channel;
  std::vector<printBatchDocumentBody> documents;
  std::string stationId;
  std::string runId;

  static void JsonFields(json::Fields<printBatchBody>& f) {
    using B = printBatchBody;
    f.Field("serviceLevel", &B::serviceLevel);
    f.Field("existingLabelOnly", &B::existingLabelOnly);
    f.Field("orderNumbers", &B::orderNumbers);
    f.Field("channel", &B::channel);
    f.Field("documents", &B::documents);
    f.Field("stationId", &B::stationId);
    f.Field("runId", &B::runId);
  }
};

struct printSeamView {
  bool ok = true;
  bool configured = false;
  bool simulated = false;
  static void JsonFields(json::Fields<printSeamView>& f) {
    f.Field("ok", &printSeamView::ok);
    f.Field("configured", &printSeamView::configured);
    f.Field("simulated", &printSeamView::simulated);
  }
};

// Progress of one batch run. For a run that is not active, running is false and the counters stay
// 0.
struct printBatchProgressView {
  std::string runId;
  bool running = false;
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::string current;
  static void JsonFields(json::Fields<printBatchProgressView>& f) {
    using V = printBatchProgressView;
    f.Field("runId", &V::runId);
    f.Field("running", &V::running);
    f.Field("total", &V::total);
    f.Field("done", &V::done);
    f.Field("current", &V::current);
  }
};

// Decides where a handler reads its input: these methods use the query, the others a JSON body.
bool safeMethod(const http::Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// The shipping service level: blank is the order's own, else exactly "standard" or "express".
std::optional<shipping::ServiceLevel> serviceLevelOf(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return shipping::ServiceLevel::kFromOrder;
  if (t == "standard") return shipping::ServiceLevel::kStandard;
  if (t == "express") return shipping::ServiceLevel::kExpress;
  return std::nullopt;
}

// The pharmacy, then the route's dependency; a refusal is already answered when the flag is false.
template <class Dep>
std::pair<tenant::ID, bool> openPrint(http::ResponseWriter& w, const http::Request& r, const Dep& dep) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return {tenant::ID(), false};
  // Checked after the pharmacy, so a caller without access gets that refusal and does not learn
  // whether the service is set up.
  if (!dep) {
    refuseUnavailable(w);
    return {tenant::ID(), false};
  }
  return {pharmacy, true};
}

// Shared way out for service errors, so they go through the same mapping before they reach the
// client.
void answerFault(http::ResponseWriter& w, const Error& err) { response::Error(w, printFault(err)); }

void writeDocument(http::ResponseWriter& w, const printing::Document& d) {
  printWritePDF(w, d.Name, d.Format, d.Bytes);
}

}  // namespace

// The pharmacy is resolved for the access check alone; the answer depends on nothing but the seam.
// No service is needed, so the route also answers where printing is not set up.
void handlePrintStatus(http::ResponseWriter& w, const http::Request& r, PrintSeam seam) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  response::JSON(w, 200, printSeamView{true, seam.Configured, seam.Simulated});
}

// Runs a printer test. GET and HEAD answer with the test document as PDF, POST prints and answers
// with the outcome as JSON. The document type is checked before the station, so with both at fault
// the client hears about the type first.
void handlePrinterTest(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<PrinterTestService>& tests) {
  auto [pharmacy, ok] = openPrint(w, r, tests);
  if (!ok) return;
  // HEAD is GET without the body of the answer: it reads the query like GET.
  const bool safe = safeMethod(r);
  std::string doctype;
  if (safe) {
    doctype = r.URL.Query().Get("doctype");
  } else {
    printTestBody body;
    if (!response::DecodeJSON(w, r, body)) return;
    doctype = std::move(body.doctype);
  }
  auto type = documents::Parse(doctype);
  if (!type.has_value()) return response::Error(w, invalidPrintParameter("doctype", type.error()));
  // A type can parse and still not be canonical. Such a type is refused here, with the same code
  // as one that does not parse.
  if (!type->Canonical()) return response::Error(w, invalidPrintParameter("doctype"));
  auto [station, has_station] = printStationOf(w, r);
  if (!has_station) return;
  const printing::Intent intent{"", safe, r.Method == "POST"};
  auto outcome = tests->Test(r.Context(), pharmacy, station, *type, intent);
  if (!outcome.has_value()) return answerFault(w, outcome.error());
  if (r.Method == "POST") {
    // A test has no order, so just the type is set and orderNumber is empty in the answer.
    printing::Request tested;
    tested.Doc = *type;
    return response::JSON(w, 200, printOutcomeView(tested, *outcome));
  }
  writeDocument(w, outcome->Document);
}

namespace {

// Holds the services behind the routes. The pointers may be null: openPrint turns a missing
// service into a refusal when a route needs it, so the other routes keep working. The methods are
// const and keep no state between requests, which lets one value serve them all.
struct printRoutes {
  std::shared_ptr<PrinterTestService> tests;
  std::shared_ptr<PrintService> printer;
  std::shared_ptr<PrintHistory> history;
  std::shared_ptr<PrintBench> bench;
  PrintSeam seam;
  std::shared_ptr<LabelArtworkSource> artwork;

  void status(http::ResponseWriter& w, const http::Request& r) const { handlePrintStatus(w, r, seam); }

  void test(http::ResponseWriter& w, http::Request& r) const { handlePrinterTest(w, r, tests); }

  // The print request of the documents route; a refusal is already answered when empty.
  std::optional<printing::Request> requestOf(http::ResponseWriter& w, http::Request& r) const {
    // The checks run in the order item index, document type, order number, station, service level.
    // The first fault ends the request, so a client with two mistakes sees them one after the
    // other.
    const net::Values query = r.URL.Query();
    printDocumentBody body;
    if (safeMethod(r)) {
      body.doctype = query.Get("doctype");
      body.orderNumber = query.Get("orderNumber");
      body.blank = printQueryFlag(query, "blank");
      // A blank index counts as absent. "0" is accepted, "x" fails to parse, and "-1" parses but
      // is refused below.
      const std::string index(text::TrimSpace(query.Get("itemIndex")));
      if (!index.empty()) {
        auto n = strconv::ParseInt(index);
        if (!n.has_value()) {
          response::Error(w, invalidPrintParameter("itemIndex", n.error()));
          return std::nullopt;
        }
        if (*n < 0) {
          response::Error(w, invalidPrintParameter("itemIndex"));
          return std::nullopt;
        }
        body.itemIndex = *n;
      }
    } else if (!response::DecodeJSON(w, r, body)) {
      return std::nullopt;
    }
    auto type = documents::Parse(body.doctype);
    if (!type.has_value()) {
      response::Error(w, invalidPrintParameter("doctype", type.error()));
      return std::nullopt;
    }
    const std::string order(text::TrimSpace(body.orderNumber));
    if (order.empty()) {
      response::Error(w, apperr::MissingParameter("orderNumber"));
      return std::nullopt;
    }
    auto [station, has_station] = printStationOf(w, r);
    if (!has_station) return std::nullopt;
    auto level = serviceLevelOf(body.serviceLevel);
    if (!level) {
      response::Error(w, invalidPrintParameter("serviceLevel"));
      return std::nullopt;
    }
    // Built only after the checks have passed. Printer and copies go on as the body gave them, so
    // a GET leaves the printer empty and the copies at 0.
    printing::Request req;
    req.ExistingLabelOnly = body.existingLabelOnly;
    req.ShippingService = *level;
    req.Order = order;
    req.Doc = *type;
    req.Station = station;
    req.Printer = std::move(body.printer);
    req.Copies = body.copies;
    req.ItemIndex = body.itemIndex;
    req.Charges = std::move(body.charges);
    req.Blank = body.blank;
    return req;
  }

  // Serves a document as PDF or prints it. The print flag comes from the query for POST as well,
  // so the delivery can be decided before the body is read.
  void documents(http::ResponseWriter& w, http::Request& r) const {
    auto [pharmacy, ok] = openPrint(w, r, printer);
    if (!ok) return;
    const net::Values query = r.URL.Query();
    const printing::Intent intent = printIntentOf(r, printQueryFlag(query, "print"));
    // A combination of method and flag that has no delivery is answered as a wrong method, before
    // any input is parsed.
    if (!printing::DecideDelivery(intent).has_value()) return response::MethodNotAllowed(w, {"GET", "POST"});
    // A specimen needs no order, type or station, so this branch leaves before requestOf would
    // demand them. It is answered as PDF.
    if (const std::string sample = query.Get("sample"); !sample.empty()) {
      auto specimen = printer->Specimen(r.Context(), pharmacy, sample, intent);
      if (!specimen.has_value()) return answerFault(w, specimen.error());
      return writeDocument(w, *specimen);
    }
    auto request = requestOf(w, r);
    if (!request) return;
    auto outcome = printer->Do(r.Context(), pharmacy, *request, intent);
    if (!outcome.has_value()) return answerFault(w, outcome.error());
    // A print request is answered with its outcome; without the flag the document itself is the
    // answer.
    if (intent.PrintRequested) return response::JSON(w, 200, printOutcomeView(*request, *outcome));
    writeDocument(w, outcome->Document);
  }

  // Joins the protocols of several orders into one PDF. The answer is written after every order
  // has been rendered, so one failing order gives an error and no partial document.
  void merged(http::ResponseWriter& w, const http::Request& r) const {
    auto [pharmacy, ok] = openPrint(w, r, printer);
    if (!ok) return;
    const net::Values query = r.URL.Query();
    auto type = documents::Parse(query.Get("doctype"));
    if (!type.has_value()) return response::Error(w, invalidPrintParameter("doctype", type.error()));
    // A known type other than the protocol is refused with the same code as an unknown one.
    if (*type != documents::kProtocol) return response::Error(w, invalidPrintParameter("doctype"));
    const std::vector<std::string> orders = mergedOrdersOf(query.GetAll("orderNumber"));
    if (orders.empty()) return response::Error(w, apperr::MissingParameter("orderNumber"));
    // Counts the cleaned list, so repeated or blank numbers do not use up the limit.
    if (orders.size() > kMaxMergedOrders) {
      return response::Error(
          w, apperr::New("order.too_many")
                 .WithParams(apperr::MustParams({{"count", static_cast<std::int64_t>(orders.size())},
                                                 {"limit", static_cast<std::int64_t>(kMaxMergedOrders)}})));
    }
    auto [station, has_station] = printStationOf(w, r);
    if (!has_station) return;
    // Print is fixed to false: this route renders and does not send anything to a printer.
    const printing::Intent intent = printIntentOf(r, false);
    std::vector<printing::Document> rendered;
    rendered.reserve(orders.size());
    for (const auto& number : orders) {
      printing::Request req;
      req.Order = number;
      req.Doc = documents::kProtocol;
      req.Station = station;
      req.FiledOnly = true;
      auto outcome = printer->Do(r.Context(), pharmacy, req, intent);
      // The order number is added because the service error alone may not tell which of the orders
      // failed. The loop stops at the first failure.
      if (!outcome.has_value()) return response::Error(w, withOrderNumber(printFault(outcome.error()), number));
      rendered.push_back(std::move(outcome->Document));
    }
    auto doc = mergedDocumentOf(orders, rendered);
    // The client's input has already been accepted at this point, so a failed merge is reported as
    // an internal error.
    if (!doc.has_value()) return response::Error(w, apperr::Internal(doc.error()));
    writeDocument(w, *doc);
  }

  // Prints several documents for several orders in one run. Just a failure of the run as a whole
  // becomes an error answer. Orders that fail on their own are reported in the results with status
  // 200, so a client has to read the counts.
  void batch(http::ResponseWriter& w, http::Request& r) const {
    auto [pharmacy, ok] = openPrint(w, r, printer);
    if (!ok) return;
    printBatchBody body;
    if (!response::DecodeJSON(w, r, body)) return;
    auto channel = stations::ParseChannel(body.channel);
    if (!channel.has_value()) return response::Error(w, invalidPrintParameter("channel", channel.error()));
    // The parser can return the unknown channel without an error, so it is refused separately.
    if (*channel == stations::Channel::kUnknown) return response::Error(w, invalidPrintParameter("channel"));
    printing::BatchRequest req;
    // One unknown type refuses the whole request before anything is printed.
    for (const auto& d : body.documents) {
      auto type = documents::Parse(d.doctype);
      if (!type.has_value()) return response::Error(w, invalidPrintParameter("doctype", type.error()));
      req.Documents.push_back(printing::BatchDocument{*type, d.copies});
    }
    // Numbers are trimmed but not filtered, unlike in mergedOrdersOf, so the service receives as
    // many entries as the client sent.
    for (const auto& n : body.orderNumbers) req.Orders.emplace_back(text::TrimSpace(n));
    auto [station, has_station] = printStationOf(w, r);
    if (!has_station) return;
    auto level = serviceLevelOf(body.serviceLevel);
    if (!level) return response::Error(w, invalidPrintParameter("serviceLevel"));
    req.ShippingService = *level;
    req.ExistingLabelOnly = body.existingLabelOnly;
    req.Channel = *channel;
    req.Station = station;
    req.RunID = std::string(text::TrimSpace(body.runId));
    auto run = printer->Batch(r.Context(), pharmacy, req, printIntentOf(r, true));
    if (!run.has_value()) return answerFault(w, run.error());
    response::JSON(w, 200, printBatchViewOf(*run));
  }

  // Reports how far a run has got. An id without an active run is not an error: it answers 200
  // with running false, so a client that polls can stop there. The path value is looked up
  // untrimmed, while batch trims the runId it stores.
  void progress(http::ResponseWriter& w, const http::Request& r) const {
    auto [pharmacy, ok] = openPrint(w, r, printer);
    if (!ok) return;
    const std::string run = r.PathValue("runId");
    auto [p, running] = printer->BatchProgress(pharmacy, run);
    printBatchProgressView v{run, running, 0, 0, ""};
    if (running) {
      v.total = p.Total;
      v.done = p.Done;
      v.current = p.Current;
    }
    response::JSON(w, 200, v);
  }

  // Answers one page of the print log. after is the cursor from an earlier page, and onlyFailed is
  // a presence flag, so onlyFailed=false filters as well.
  void log(http::ResponseWriter& w, const http::Request& r) const {
    auto [pharmacy, ok] = openPrint(w, r, history);
    if (!ok) return;
    const net::Values query = r.URL.Query();
    printing::LogQuery q;
    q.After = std::string(text::TrimSpace(query.Get("after")));
    q.OnlyFailed = printQueryFlag(query, "onlyFailed");
    // Without a limit the query keeps its own default. A limit of 0 or less is refused instead of
    // being read as no limit.
    if (const std::string limit(text::TrimSpace(query.Get("limit"))); !limit.empty()) {
      auto n = strconv::ParseInt(limit);
      if (!n.has_value()) return response::Error(w, invalidPrintParameter("limit", n.error()));
      if (*n < 1) return response::Error(w, invalidPrintParameter("limit"));
      q.Limit = *n;
    }
    auto page = history->History(r.Context(), pharmacy, q);
    if (!page.has_value()) return answerFault(w, page.error());
    response::JSON(w, 200, printLogViewOf(*page));
  }

  // Prints an earlier log entry again. The entry id is the main input; the request has no body,
  // and a different printer can be named in the query.
  void reprint(http::ResponseWriter& w, const http::Request& r) const {
    auto [pharmacy, ok] = openPrint(w, r, printer);
    if (!ok) return;
    const std::string entry(text::TrimSpace(r.PathValue("entryId")));
    if (entry.empty()) return response::Error(w, apperr::MissingParameter("entryId"));
    printing::Intent intent = printIntentOf(r, true);
    // Empty when the query names no printer.
    intent.ReprintPrinter = r.URL.Query().Get("printer");
    auto outcome = printer->Reprint(r.Context(), pharmacy, entry, intent);
    if (!outcome.has_value()) return answerFault(w, outcome.error());
    // The request carries no type or order, so both are taken from the plan of the reprint to fill
    // the answer.
    printing::Request planned;
    planned.Doc = outcome->Plan.Doc;
    planned.Order = outcome->Plan.Order;
    response::JSON(w, 200, printOutcomeView(planned, *outcome));
  }

  void printers(http::ResponseWriter& w, const http::Request& r) const {
    handlePrintPrinters(w, r, bench, seam, artwork);
  }
};

}  // namespace

namespace {
// Filled by position in the field order of printRoutes. The shared pointers are copied, so the
// services stay alive for the length of the call.
printRoutes routesOf(const PrintDeps& deps) {
  return printRoutes{deps.Tests, deps.Printer, deps.History, deps.Bench, deps.Seam, deps.LabelArtwork};
}
}  // namespace

// Entry points for callers that hold PrintDeps instead of a mux. They run the same methods as the
// registered routes, so both ways check and answer alike.
void handlePrintDocument(http::ResponseWriter& w, http::Request& r, const PrintDeps& deps) {
  routesOf(deps).documents(w, r);
}
void handlePrintBatch(http::ResponseWriter& w, http::Request& r, const PrintDeps& deps) { routesOf(deps).batch(w, r); }
void handlePrintBatchProgress(http::ResponseWriter& w, http::Request& r, const PrintDeps& deps) {
  routesOf(deps).progress(w, r);
}
void handlePrintReprint(http::ResponseWriter& w, http::Request& r, const PrintDeps& deps) {
  routesOf(deps).reprint(w, r);
}

// Mounts the print routes. The handlers capture the shared pointer by value, so printRoutes and
// its services live as long as a handler does, also after this function has returned.
void RegisterPrint(recordingMux& mux, std::shared_ptr<PrinterTestService> tests, std::shared_ptr<PrintService> printer,
                   std::shared_ptr<PrintHistory> history, std::shared_ptr<PrintBench> bench, PrintSeam seam,
                   std::shared_ptr<LabelArtworkSource> label_artwork) {
  auto routes = std::make_shared<const printRoutes>(printRoutes{
      std::move(tests), std::move(printer), std::move(history), std::move(bench), seam, std::move(label_artwork)});
  // Named because two patterns use it: GET and POST share one handler, which looks at the method
  // itself. The same holds for docs.
  auto test = [routes](http::ResponseWriter& w, http::Request& r) { routes->test(w, r); };
  auto docs = [routes](http::ResponseWriter& w, http::Request& r) { routes->documents(w, r); };
  mux.HandleFunc("GET /api/v1/print/test", test);
  mux.HandleFunc("POST /api/v1/print/test", test);
  mux.HandleFunc("GET /api/v1/print/documents", docs);
  mux.HandleFunc("POST /api/v1/print/documents", docs);
  mux.HandleFunc("GET /api/v1/print/documents/merged",
                 [routes](http::ResponseWriter& w, http::Request& r) { routes->merged(w, r); });
  mux.HandleFunc("POST /api/v1/print/batch",
                 [routes](http::ResponseWriter& w, http::Request& r) { routes->batch(w, r); });
  // The name in braces must match the one that progress passes to PathValue. The same goes for
  // entryId in the reprint route.
  mux.HandleFunc("GET /api/v1/print/batch/{runId}",
                 [routes](http::ResponseWriter& w, http::Request& r) { routes->progress(w, r); });
  mux.HandleFunc("GET /api/v1/print/log", [routes](http::ResponseWriter& w, http::Request& r) { routes->log(w, r); });
  mux.HandleFunc("POST /api/v1/print/log/{entryId}/reprint",
                 [routes](http::ResponseWriter& w, http::Request& r) { routes->reprint(w, r); });
  mux.HandleFunc("GET /api/v1/print/printers",
                 [routes](http::ResponseWriter& w, http::Request& r) { routes->printers(w, r); });
  mux.HandleFunc("GET /api/v1/print/status",
                 [routes](http::ResponseWriter& w, http::Request& r) { routes->status(w, r); });
}

}  // namespace veltrano::httpapi
