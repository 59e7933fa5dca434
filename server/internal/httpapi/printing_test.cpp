/*
 * Sends requests through a mux that carries the print routes, with recording fakes in place of the
 * printing domain and the print history, and also calls printFault and mergedOrdersOf directly. A
 * test prepares the fakes of a rig, calls serve, and then compares both the HTTP answer and the
 * arguments the fakes noted down. Refusals run as tables through runChecks, which takes a new rig
 * for each case and demands that no fake was called. Tests of successful requests often reuse one
 * rig, so the recorded lists grow from request to request and an index such as intents[1] depends
 * on the order of the calls.
 */
#include "server/internal/httpapi/printing.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/apperr/json.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"

namespace veltrano::httpapi {
namespace {

namespace pdfwriter = documents::pdfwriter;

const tenant::ID kPharmacy = tenant::MustParse("apotheke");

// Returns a fresh session by value, so a test can change the scope or the tenant of its copy
// without touching other tests. It is also the default session of rig::serve.
auth::Session pharmacist() {
  auth::Session s;
  s.Subject = "user-1";
  s.Scope = authz::Scope::Tenant;
  s.Tenant = kPharmacy;
  s.Role = authz::Role::Pharmacist;
  s.Version = 1;
  return s;
}

// A one-page PDF of this system's writer that says text.
std::vector<std::uint8_t> pagePDF(const std::string& text) {
  // Escape is needed because the text stands between parentheses, which delimit a string in a PDF
  // content stream. The start point 20, 50 lies inside the 200 by 100 page, and F2 has to be a
  // name that FontResources() defines.
  const std::string content = "BT /F2 12 Tf 20 50 Td (" + pdfwriter::Escape(text) + ") Tj ET";
  const std::string pdf =
      pdfwriter::AssembleSinglePage(pdfwriter::MediaBoxOf(200, 100), pdfwriter::FontResources(), content);
  return {pdf.begin(), pdf.end()};
}

// Fills the document alone; the plan and the flags keep their defaults. A route that gets this
// outcome is expected to answer with the PDF instead of the job view.
printing::Outcome rendered(const std::string& name, const std::string& text) {
  printing::Outcome o;
  o.Document = printing::Document{name, "application/pdf", pagePDF(text)};
  return o;
}

// One object stands in for both services, so its lists are shared between the routes. Do, Batch,
// Reprint and Test all append to intents, while Specimen and BatchProgress do not; an index into
// intents therefore counts calls across those four methods.
class FakePrinter final : public PrintService, public PrinterTestService {
 public:
  // The call is recorded before an outcome is chosen, so failed orders count in requests as well.
  // A configured failure wins over a foreign PDF, and both win over the print and preview answers.
  Result<printing::Outcome> Do(const Context&, const tenant::ID&, const printing::Request& request,
                               const printing::Intent& intent) override {
    requests.push_back(request);
    intents.push_back(intent);
    if (auto it = failures.find(request.Order); it != failures.end()) return Fail(it->second);
    if (foreign.count(request.Order) != 0) {
      printing::Outcome o;
      // These eight bytes are just the header "%PDF-1.4" with no objects or pages behind it. Do
      // succeeds with it, so the trouble first shows when the documents are merged.
      o.Document = printing::Document{"fremd", "application/pdf", {'%', 'P', 'D', 'F', '-', '1', '.', '4'}};
      return o;
    }
    // The plan names a printer and 2 copies whatever the request asked for, and leaves order and
    // type unset. The expected job view thus shows which values come from the plan and which from
    // the request.
    if (intent.PrintRequested) {
      printing::Outcome o;
      o.Plan.Printer = "Zebra";
      o.Plan.Copies = 2;
      o.Printed = true;
      return o;
    }
    return rendered("abfuellprotokoll-" + request.Order, "Protokoll " + request.Order);
  }
  // Takes the key unchecked and records it even when printing is then refused. The refusal is a
  // printing error, not an API fault, so the route has to map it before it can answer 422.
  Result<printing::Document> Specimen(const Context&, const tenant::ID&, const std::string& key,
                                      const printing::Intent& intent) override {
    specimens.push_back(key);
    if (intent.PrintRequested) return Fail(printing::Error(printing::kCodeUnsupportedType));
    return rendered("muster-" + key, "Muster").Document;
  }
  // Gives back the run the test stored beforehand; nothing in it is derived from the request.
  // Tests check the recorded request and the rendered run separately.
  Result<printing::BatchRun> Batch(const Context&, const tenant::ID&, const printing::BatchRequest& request,
                                   const printing::Intent& intent) override {
    batches.push_back(request);
    intents.push_back(intent);
    return run;
  }
  // Unknown runs come with false and deliberately non-zero numbers. A handler that ignored the
  // flag would show 9 of 9 and "stale", where the test expects zeros and an empty current order.
  std::pair<printing::RunProgress, bool> BatchProgress(const tenant::ID&, const std::string& id) override {
    if (id == "run-1") return {printing::RunProgress{3, 1, "A-2"}, true};
    return {printing::RunProgress{9, 9, "stale"}, false};
  }
  // Compares the entry exactly, so " pl-7 " succeeds only if the route trimmed it first. Order and
  // type are set in the plan here because the request carries just the entry ID, and the answer
  // still has to name them.
  Result<printing::Outcome> Reprint(const Context&, const tenant::ID&, const std::string& entry,
                                    const printing::Intent& intent) override {
    reprints.push_back(entry);
    intents.push_back(intent);
    if (entry != "pl-7") return Fail(apperr::New("resource.not_found"));
    printing::Outcome o;
    o.Plan.Order = "A-1";
    o.Plan.Doc = documents::kLabel;
    o.Plan.Printer = intent.ReprintPrinter.empty() ? "Zebra" : intent.ReprintPrinter;
    o.Plan.Copies = 1;
    o.Pending = true;
    return o;
  }
  // Joins station and type into one string such as "tisch-1 label", so a single comparison checks
  // both. Simulated is set while Printed stays false, which shows that the two flags are reported
  // independently.
  Result<printing::Outcome> Test(const Context&, const tenant::ID&, const stations::StationID& station,
                                 documents::Type doc, const printing::Intent& intent) override {
    tests.emplace_back(station.String() + " " + doc.String());
    intents.push_back(intent);
    if (intent.PrintRequested) {
      printing::Outcome o;
      o.Plan.Printer = "Laser";
      o.Plan.Copies = 1;
      o.Simulated = true;
      return o;
    }
    return rendered("testseite", "Testseite");
  }

  std::vector<printing::Request> requests;
  std::vector<printing::BatchRequest> batches;
  std::vector<printing::Intent> intents;
  std::vector<std::string> specimens, reprints, tests;
  // Keyed by the order number exactly as it reaches Do, after any trimming by the route. The same
  // holds for foreign.
  std::map<std::string, veltrano::Error> failures;
  std::set<std::string> foreign;
  printing::BatchRun run;
};

// Records the query before it can fail, and otherwise returns page, which a test may replace
// between two requests.
class FakeHistory final : public PrintHistory {
 public:
  Result<printing::LogPage> History(const Context&, const tenant::ID&, const printing::LogQuery& q) override {
    queries.push_back(q);
    if (q.After == "x") return Fail(apperr::InvalidParameter("after"));
    return page;
  }
  std::vector<printing::LogQuery> queries;
  printing::LogPage page;
};

// Holds everything one test needs to serve requests. The with... flags and the seam are read when
// the first request builds the mux, so they must be set before it; the contents of the fakes may
// change at any time, since the routes share the same objects.
struct rig {
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  bool withTests = true, withPrinter = true, withHistory = true;
  PrintSeam seam{true, false};
  std::shared_ptr<http::ServeMux> mux;

  // Serves one request in process and returns the recorded answer. A nullopt session and an empty
  // stationID each leave their value out of the context, which is how tests reach the refusals for
  // a missing session or station.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "",
                               std::optional<auth::Session> session = pharmacist(), std::string stationID = "tisch-1") {
    if (!mux) {
      mux = std::make_shared<http::ServeMux>();
      recordingMux rec(*mux);
      // A null pointer stands for a dependency that is not configured. The routes are still
      // registered then and are expected to answer 503.
      RegisterPrint(rec, withTests ? printer : nullptr, withPrinter ? printer : nullptr,
                    withHistory ? history : nullptr, nullptr, seam, nullptr);
      // Compares the routes just registered with the declared list for "print". A route added in
      // one place and not in the other fails each test that serves a request.
      EXPECT_TRUE(routeListDrift(rec.registered(), mountList("print")).empty());
    }
    auto r = http::NewRequest(method, target, std::move(body));
    if (method == "POST") r.Header.Set("Content-Type", "application/json");
    Context ctx = r.Context();
    if (session) ctx = withCarriedSession(ctx, carriedSession{*session, "key-1"});
    // The ID goes into the context as plain text without being parsed. Malformed values such as
    // "Bad/ID" therefore reach the handler, whose own check has to refuse them.
    if (!stationID.empty()) ctx = station::WithID(ctx, stationID);
    return http::ServeInProcess(*mux, r.WithContext(ctx)).value();
  }
  // Sums the recorded calls to the domain. intents is left out because those calls are already
  // counted by their own lists, and BatchProgress is not seen here since it records nothing.
  std::size_t calls() const {
    return printer->requests.size() + printer->batches.size() + printer->specimens.size() + printer->reprints.size() +
           printer->tests.size() + history->queries.size();
  }
};

// A JSON answer without the line end the writer adds.
std::string jsonOf(const http::ResponseRecorder& rec) {
  std::string body = rec.Body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// The value of a top-level parameter in an error envelope, as JSON text.
std::string param(const http::ResponseRecorder& rec, std::string_view name) {
  auto doc = json::Parse(rec.Body);
  if (!doc.has_value()) return "<no json>";
  const json::Value* envelope = doc->Find("error");
  // Falls back to the top level of the document when there is no "error" member, so both shapes of
  // an error body can be read.
  const json::Value* params = (envelope != nullptr ? envelope : &*doc)->Find("params");
  if (params == nullptr) return "";
  const json::Value* v = params->Find(name);
  if (v == nullptr) return "";
  return v->Marshal();
}

// Crosses each session or dependency case with each route of the mount list, so a newly listed
// route is covered without a change here. The requests carry no query and an empty JSON object,
// which means a route that checked its parameters first would answer 400 instead of the expected
// status.
TEST(PrintRoutes, OpeningOfEveryRoute) {
  auto platform = pharmacist();
  platform.Scope = authz::Scope::Platform;
  platform.Tenant = tenant::ID();
  auto tenantless = pharmacist();
  // Keeps the tenant scope but has no tenant, unlike the platform session above. The two must give
  // different codes, although both answer 403.
  tenantless.Tenant = tenant::ID();
  struct Case {
    std::string name;
    std::optional<auth::Session> session;
    bool deps;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no session", std::nullopt, true, 401, "auth.required"},
      {"platform", platform, true, 403, "authz.platform_admin_has_no_tenant_data"},
      {"no tenant", tenantless, true, 403, "authz.forbidden"},
      {"no dependency", pharmacist(), false, 503, "internal.unavailable"},
  };
  for (const auto& c : cases) {
    for (const std::string& route : mountList("print")) {
      SCOPED_TRACE(c.name + ": " + route);
      rig rg;
      rg.withTests = rg.withPrinter = rg.withHistory = c.deps;
      // A list entry reads "METHOD /path", so the blank splits it into the method and the path.
      const auto blank = route.find(' ');
      std::string path = route.substr(blank + 1);
      // Puts "x" in place of the first {placeholder}, turning ".../log/{...}/reprint" into
      // ".../log/x/reprint". A route with a second placeholder would need a loop here.
      if (auto p = path.find('{'); p != std::string::npos)
        path = path.substr(0, p) + "x" + path.substr(path.find('}', p) + 1);
      auto rec = rg.serve(route.substr(0, blank), path, "{}", c.session);
      // The status route reads the seam, which is a plain value, and so answers 200 even when the
      // services and the history are null.
      if (route == "GET /api/v1/print/status" && c.deps == false) {
        EXPECT_EQ(rec.Code, 200) << "the status needs no dependency";
        continue;
      }
      EXPECT_EQ(rec.Code, c.status);
      EXPECT_EQ(ErrorCode(rec), c.code);
    }
  }
  EXPECT_EQ(jsonOf(rig().serve("GET", "/api/v1/print/status")), R"({"ok":true,"configured":true,"simulated":false})");
}

// One refused request and the answer expected for it. An empty station sends none, and an empty
// parameter skips the comparison of the error's parameter.
struct checkCase {
  std::string name, method, target, body, station;
  int status;
  std::string code, parameter;
};

void runChecks(const std::vector<checkCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig rg;
    auto rec = rg.serve(c.method, c.target, c.body, pharmacist(), c.station);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    if (!c.parameter.empty()) {
      // A 405 carries the permitted methods under "allowed", while the other refusals name the
      // offending input under "parameter". The column parameter of the table serves for both.
      const std::string key = c.code == "request.method_not_allowed" ? "allowed" : "parameter";
      EXPECT_EQ(param(rec, key), "\"" + c.parameter + "\"");
    }
    if (c.status >= 400) {
      EXPECT_EQ(rg.calls(), 0u) << "nothing may reach the domain";
    }
  }
}

// The table follows the order in which the route checks a request, and several cases break a later
// rule too. With doctype "Label", no order and no station, for example, the answer must name
// doctype; with a valid type and a blank order it must name orderNumber. Moving a check changes
// which error a client sees first.
TEST(PrintRoutes, DocumentsCheckOrder) {
  const std::string docs = "/api/v1/print/documents";
  runChecks({
      {"print by GET before all else", "GET", docs + "?print=0&doctype=%20x", "", "", 405, "request.method_not_allowed",
       "GET, HEAD, POST"},
      {"unknown member", "POST", docs, R"({"doctype":"label","orderNumber":"A","price":1})", "tisch-1", 400,
       "request.invalid_parameter", ""},
      {"item index -1", "GET", docs + "?doctype=label&orderNumber=A&itemIndex=-1", "", "tisch-1", 400,
       "request.invalid_parameter", "itemIndex"},
      {"item index not a number", "GET", docs + "?doctype=label&orderNumber=A&itemIndex=x", "", "tisch-1", 400,
       "request.invalid_parameter", "itemIndex"},
      {"type with a blank", "GET", docs + "?doctype=%20label&orderNumber=A", "", "", 400, "request.invalid_parameter",
       "doctype"},
      {"type before order", "POST", docs, R"({"doctype":"Label"})", "", 400, "request.invalid_parameter", "doctype"},
      {"order before station", "POST", docs, R"({"doctype":"label","orderNumber":"  "})", "", 400,
       "request.missing_parameter", "orderNumber"},
      {"station missing", "POST", docs, R"({"doctype":"label","orderNumber":"A","serviceLevel":"x"})", "", 400,
       "request.missing_parameter", "stationId"},
      {"station malformed", "POST", docs, R"({"doctype":"label","orderNumber":"A","serviceLevel":"x"})", "Bad/ID", 400,
       "request.invalid_parameter", "stationId"},
      {"service level", "POST", docs, R"({"doctype":"label","orderNumber":"A","serviceLevel":"Express"})", "tisch-1",
       400, "request.invalid_parameter", "serviceLevel"},
  });
}

TEST(PrintRoutes, DocumentsPreviewPrintAndSpecimen) {
  {
    rig rg;
    auto rec = rg.serve("POST", "/api/v1/print/documents?print=1",
                        R"({"doctype":"label","orderNumber":" A-1 ","printer":" Zebra ","copies":3,)"
                        R"("itemIndex":2,"charges":{"0":"CH-1"},"serviceLevel":"express","blank":true})");
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    // Copies is 2 although the request asked for 3, and the printer has lost its blanks, because
    // both come from the fake's plan. Type and order come from the request, where the order number
    // was already trimmed.
    EXPECT_EQ(jsonOf(rec), R"({"doctype":"label","orderNumber":"A-1","printer":"Zebra","copies":2,"printed":true,)"
                           R"("pending":false,"deduplicated":false,"simulated":false})");
    ASSERT_EQ(rg.printer->requests.size(), 1u);
    const auto& req = rg.printer->requests[0];
    EXPECT_EQ(req.Order, "A-1");
    EXPECT_EQ(req.Printer, " Zebra ") << "the printer goes as given";
    EXPECT_EQ(req.Copies, 3);
    EXPECT_EQ(req.ItemIndex, std::optional<std::int64_t>(2));
    EXPECT_EQ(req.ShippingService, shipping::ServiceLevel::kExpress);
    EXPECT_EQ(req.Station.String(), "tisch-1");
    EXPECT_TRUE(req.Blank);
    EXPECT_FALSE(req.FiledOnly);
    EXPECT_FALSE(rg.printer->intents[0].Safe);
    EXPECT_TRUE(rg.printer->intents[0].PrintRequested);
  }
  {
    rig rg;
    auto rec = rg.serve("POST", "/api/v1/print/documents", R"({"doctype":"invoice","orderNumber":"A/1"})");
    ASSERT_EQ(rec.Code, 200);
    EXPECT_EQ(rec.Header().Get("Content-Type"), "application/pdf");
    // The file name follows the document's own name, not the requested type "invoice". The slash
    // in "A/1" becomes an underscore, so the order number cannot add a path to the name.
    EXPECT_EQ(rec.Header().Get("Content-Disposition"), "inline; filename=\"abfuellprotokoll-A_1.pdf\"");
    EXPECT_EQ(rec.Body.substr(0, 5), "%PDF-");
  }
  {
    rig rg;
    // An itemIndex that is present but empty counts as not given: it is neither refused like "x"
    // nor read as 0.
    auto rec = rg.serve("GET", "/api/v1/print/documents?doctype=label&orderNumber=A&itemIndex=", "");
    ASSERT_EQ(rec.Code, 200);
    EXPECT_FALSE(rg.printer->requests[0].ItemIndex.has_value());
    EXPECT_TRUE(rg.printer->intents[0].Safe);
  }
  {
    rig rg;  // the specimen ignores type, order and station
    auto rec = rg.serve("GET", "/api/v1/print/documents?sample=rezept&doctype=nope", "", pharmacist(), "");
    ASSERT_EQ(rec.Code, 200);
    EXPECT_EQ(rg.printer->specimens, std::vector<std::string>{"rezept"});
    EXPECT_TRUE(rg.printer->requests.empty());
    // Print requests for a specimen reach the domain, which refuses them. The 422 therefore checks
    // the mapping of a printing error and not a check of the route itself.
    rec = rg.serve("POST", "/api/v1/print/documents?sample=rezept&print=1", "{}");
    EXPECT_EQ(rec.Code, 422);
    EXPECT_EQ(ErrorCode(rec), "document.unsupported_type");
  }
}

// The refused types are spelled correctly but have no test page. The station cases use a valid
// type, which shows that the type is checked independently of the station, and "Tisch" fails on
// its capital letter.
TEST(PrintRoutes, TestPage) {
  const std::string test = "/api/v1/print/test";
  runChecks({
      {"unknown member", "POST", test, R"({"doctype":"label","x":1})", "tisch-1", 400, "request.invalid_parameter", ""},
      {"barcode", "GET", test + "?doctype=barcode", "", "tisch-1", 400, "request.invalid_parameter", "doctype"},
      {"qr", "POST", test, R"({"doctype":"qr"})", "tisch-1", 400, "request.invalid_parameter", "doctype"},
      {"product type", "GET", test + "?doctype=product-type-document", "", "tisch-1", 400, "request.invalid_parameter",
       "doctype"},
      {"no station", "GET", test + "?doctype=label", "", "", 400, "request.missing_parameter", "stationId"},
      {"bad station", "GET", test + "?doctype=label", "", "Tisch", 400, "request.invalid_parameter", "stationId"},
  });
  rig rg;
  auto rec = rg.serve("POST", test, R"({"doctype":"shipping-label"})");
  // orderNumber is present and empty because a test page belongs to no order; the field is not
  // dropped from the job view.
  EXPECT_EQ(jsonOf(rec), R"({"doctype":"shipping-label","orderNumber":"","printer":"Laser","copies":1,)"
                         R"("printed":false,"pending":false,"deduplicated":false,"simulated":true})");
  rec = rg.serve("GET", test + "?doctype=protocol");
  EXPECT_EQ(rec.Header().Get("Content-Type"), "application/pdf");
  rec = rg.serve("HEAD", test + "?doctype=protocol");
  EXPECT_EQ(rec.Code, 200) << "HEAD reads the query like GET";
  EXPECT_EQ(rg.printer->tests,
            (std::vector<std::string>{"tisch-1 shipping-label", "tisch-1 protocol", "tisch-1 protocol"}));
  // Index 1 is the GET, as the POST came first and the HEAD last.
  EXPECT_TRUE(rg.printer->intents[1].Safe);
  EXPECT_FALSE(rg.printer->intents[1].PrintRequested);
}

// Sets a media selection and a paper mismatch with different media, "roll-a" and "roll-b", so a
// test can tell which one the mapping used. The four numbers are expected width and height, then
// actual width and height.
printing::Error paperMismatch(std::string printer) {
  printing::Error e("print.paper_mismatch");
  e.MediaSelection = printing::MediaSelection{"Wahl", "roll-a"};
  e.PaperMismatch = printing::PaperMismatch{std::move(printer), "roll-b", 59, 102, 62, 100};
  return e;
}

TEST(PrintFault, Mapping) {
  // Tests the cut at a character border. 300 times "p" becomes 197 bytes plus the three-byte
  // ellipsis, 200 in all. Here byte 197 would fall in the middle of "ä", so the whole letter has
  // to go and 196 letters remain before the ellipsis; half a letter would be invalid UTF-8.
  const std::string umlaut = std::string(196, 'a') + "ä" + std::string(50, 'b');  // "ä" takes bytes 196 and 197
  printing::Error range("validation.out_of_range", documents::kInvoice);
  range.Min = 1;
  range.Max = 20;
  printing::Error recipient("shipping.recipient_incomplete");
  // For this code the reason lists the missing address fields and is sent as "missing". For
  // print.printer_reason the same member is sent as "reason", and the table checks that the other
  // name is absent in each case.
  recipient.Reason = "street,city";
  printing::Error other("print.printer_reason");
  other.Reason = "toner-low";
  printing::Error refused("print.failed");
  // An overlong reason is left out entirely, unlike a printer name, which is shortened.
  refused.Reason = std::string(300, 'r');  // too long for a parameter
  shipping::Error ship("shipping.recipient_incomplete");
  ship.Missing = {"street"};
  struct Case {
    std::string name;
    veltrano::Error err;
    std::string code;
    // An empty text means the parameter must not exist. Parameters that a case does not list are
    // not checked, so a new one added by the mapping would go unnoticed here.
    std::map<std::string, std::string> params;  // name -> JSON text
  };
  const std::vector<Case> cases = {
      {"api fault", veltrano::Error(apperr::New("order.not_found")), "order.not_found", {}},
      {"mismatch wins over selection",
       veltrano::Error(paperMismatch("Laser")),
       "print.paper_mismatch",
       {{"printer", R"("Laser")"},
        {"media", R"("roll-b")"},
        {"expectedWidth", "59"},
        {"expectedHeight", "102"},
        {"actualWidth", "62"},
        {"actualHeight", "100"}}},
      {"long printer",
       veltrano::Error(paperMismatch(std::string(300, 'p'))),
       "print.paper_mismatch",
       {{"printer", "\"" + std::string(197, 'p') + "…\""}}},
      {"umlaut at the cut",
       veltrano::Error(paperMismatch(umlaut)),
       "print.paper_mismatch",
       {{"printer", "\"" + std::string(196, 'a') + "…\""}}},
      {"range and document",
       veltrano::Error(range),
       "validation.out_of_range",
       {{"min", "1"}, {"max", "20"}, {"document", R"("invoice")"}}},
      {"recipient",
       veltrano::Error(recipient),
       "shipping.recipient_incomplete",
       {{"missing", R"("street,city")"}, {"reason", ""}}},
      {"reason", veltrano::Error(other), "print.printer_reason", {{"reason", R"("toner-low")"}, {"missing", ""}}},
      {"refused set", veltrano::Error(refused), "print.failed", {{"reason", ""}}},
      {"shipping", ship.ToError(), "shipping.recipient_incomplete", {{"missing", R"("street")"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps each error first, so the mapping has to find the API, printing or shipping error
    // inside the chain rather than at its surface.
    veltrano::Error mapped = printFault(errors::Wrap("printing", c.err));
    auto fault = apperr::From(mapped);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->Code(), c.code);
    for (const auto& [name, want] : c.params) {
      const apperr::ParamValue* v = fault->Params().Find(name);
      if (want.empty()) {
        EXPECT_EQ(v, nullptr) << name;
        continue;
      }
      ASSERT_NE(v, nullptr) << name;
      EXPECT_EQ(apperr::MarshalParamValue(*v, {.escape_html = false}).value(), want) << name;
    }
  }
  // An empty error means success and must stay empty, or a caller that maps unconditionally would
  // turn success into a failure.
  EXPECT_FALSE(printFault(veltrano::Error()));
  const veltrano::Error plain = errors::New("disk gone");
  // The unmapped error keeps its identity, so the original cause can still be recognised further
  // up.
  EXPECT_TRUE(errors::Is(printFault(plain), plain));
  EXPECT_FALSE(apperr::From(printFault(plain)).has_value()) << "unmapped errors answer as internal.error";
}

TEST(PrintMerged, OrdersAndNames) {
  EXPECT_EQ(mergedOrdersOf({"A", " A ", "", "B", "A"}), (std::vector<std::string>{"A", "B"}));
  {
    rig rg;
    // The three values are "A", " A " and an empty one, which leave a single order. That one
    // document is passed through byte for byte under its own name, without the "-bis-" form and
    // without a merge.
    auto rec = rg.serve("GET",
                        "/api/v1/print/documents/merged?doctype=protocol&orderNumber=A&orderNumber=%20A%20"
                        "&orderNumber=");
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(rec.Header().Get("Content-Disposition"), "inline; filename=\"abfuellprotokoll-A.pdf\"");
    const auto single = pagePDF("Protokoll A");
    EXPECT_EQ(rec.Body, std::string(single.begin(), single.end()));
    ASSERT_EQ(rg.printer->requests.size(), 1u);
    EXPECT_TRUE(rg.printer->requests[0].FiledOnly);
    EXPECT_EQ(rg.printer->requests[0].Doc, documents::kProtocol);
    EXPECT_FALSE(rg.printer->intents[0].PrintRequested);
  }
  // Leaves the test here when the PDF tools are absent. Checks that need no tools must stay above
  // this line, or they would be skipped as well.
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << documents::pdftest::kMissingTools;
  rig rg;
  auto rec = rg.serve("GET", "/api/v1/print/documents/merged?doctype=protocol&orderNumber=B%231&orderNumber=A");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The orders keep the sequence of the query and are not sorted: B#1 comes first in the name and
  // on page one, A last. In the name "#" turns into "_", while the page text keeps the real
  // number.
  EXPECT_EQ(rec.Header().Get("Content-Disposition"), "inline; filename=\"abfuellprotokolle-B_1-bis-A.pdf\"");
  const auto reading = documents::pdftest::Read(rec.Body);
  EXPECT_TRUE(reading.Valid) << reading.Check;
  ASSERT_EQ(reading.Pages, 2);
  EXPECT_NE(reading.PageTexts[0].find("Protokoll B#1"), std::string::npos);
  EXPECT_NE(reading.PageTexts[1].find("Protokoll A"), std::string::npos);
}

TEST(PrintMerged, FailuresAndLimits) {
  const std::string merged = "/api/v1/print/documents/merged?doctype=protocol";
  std::string fifty, fiftyOne, sixty;
  // Builds two queries in one pass. fifty holds N0 to N49; sixty repeats N0 to N9 after them, so
  // it has 60 values but 50 different orders. fiftyOne below has 51 different ones and is the
  // smallest list over the limit.
  for (int i = 0; i < 60; ++i) {
    const std::string n = "&orderNumber=N" + std::to_string(i % 50);
    sixty += n;
    if (i < 50) fifty += n;
  }
  for (int i = 0; i < 51; ++i) fiftyOne += "&orderNumber=N" + std::to_string(i);
  // The case with 51 orders also lacks a station, and the limit must be reported first. With 50
  // orders the same request gets past the limit and fails on the station.
  runChecks({
      {"label", "GET", "/api/v1/print/documents/merged?doctype=label&orderNumber=A", "", "", 400,
       "request.invalid_parameter", "doctype"},
      {"no type", "GET", "/api/v1/print/documents/merged?orderNumber=A", "", "", 400, "request.invalid_parameter",
       "doctype"},
      {"no orders", "GET", merged + "&orderNumber=%20", "", "", 400, "request.missing_parameter", "orderNumber"},
      {"51 before the station", "GET", merged + fiftyOne, "", "", 422, "order.too_many", ""},
      {"station", "GET", merged + fifty, "", "", 400, "request.missing_parameter", "stationId"},
  });
  {
    rig rg;
    auto rec = rg.serve("GET", merged + fiftyOne);
    EXPECT_EQ(param(rec, "count"), "51");
    EXPECT_EQ(param(rec, "limit"), "50");
    // The limit applies after repeats are dropped: 60 values pass, and the domain is asked for 50
    // documents.
    rec = rg.serve("GET", merged + sixty);
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(rg.printer->requests.size(), 50u);
  }
  {
    rig rg;  // the third of five is not filed
    // The failure is wrapped, yet its code and status 409 must come through, with the order number
    // added by the route. The count of 3 includes the failed order C, because the fake records
    // before it fails; D and E are not asked for.
    rg.printer->failures["C"] = errors::Wrap("render", apperr::New("weighing.not_recorded"));
    auto rec = rg.serve("GET", merged + "&orderNumber=A&orderNumber=B&orderNumber=C&orderNumber=D&orderNumber=E");
    EXPECT_EQ(rec.Code, 409);
    EXPECT_EQ(ErrorCode(rec), "weighing.not_recorded");
    EXPECT_EQ(param(rec, "orderNumber"), R"("C")");
    EXPECT_EQ(rg.printer->requests.size(), 3u) << "no render after the failure";
  }
  {
    rig rg;  // the fault's own order number wins
    rg.printer->failures["B"] =
        apperr::New("order.not_found").WithParams(apperr::MustParams({{"orderNumber", std::string("B-alt")}}));
    auto rec = rg.serve("GET", merged + "&orderNumber=A&orderNumber=B");
    EXPECT_EQ(rec.Code, 404);
    EXPECT_EQ(param(rec, "orderNumber"), R"("B-alt")");
  }
  // Both cases end as internal.error without an order number, since that is added to API faults
  // and these errors are none. The foreign PDF needs a second order beside it: a single document
  // is passed on as it is and would not be read.
  for (const bool foreignPDF : {true, false}) {
    SCOPED_TRACE(foreignPDF ? "foreign PDF" : "unmapped error");
    rig rg;
    if (foreignPDF)
      rg.printer->foreign.insert("B");
    else
      rg.printer->failures["B"] = errors::New("disk gone");
    auto rec = rg.serve("GET", merged + "&orderNumber=A&orderNumber=B");
    EXPECT_EQ(rec.Code, 500);
    EXPECT_EQ(ErrorCode(rec), "internal.error");
    EXPECT_EQ(param(rec, "orderNumber"), "");
  }
}

// The refusals again follow the order of the checks: members of the body, channel, document types,
// station, service level. The channel cases also hold the invalid type "x", and the missing
// station comes with the invalid level "x", so each shows which error wins.
TEST(PrintBatch, ChecksAndView) {
  const std::string batch = "/api/v1/print/batch";
  const std::string docs = R"("documents":[{"doctype":"label","copies":2},{"doctype":"protocol","copies":1}])";
  runChecks({
      {"unknown member", "POST", batch, R"({"channel":"versand","x":1})", "tisch-1", 400, "request.invalid_parameter",
       ""},
      {"unbekannt", "POST", batch, R"({"channel":"unbekannt","documents":[{"doctype":"x"}]})", "", 400,
       "request.invalid_parameter", "channel"},
      {"empty channel", "POST", batch, R"({"documents":[{"doctype":"x"}]})", "", 400, "request.invalid_parameter",
       "channel"},
      {"document key", "POST", batch, R"({"channel":"versand","documents":[{"doctype":"label"},{"doctype":"Qr"}]})", "",
       400, "request.invalid_parameter", "doctype"},
      {"station", "POST", batch, R"({"channel":"abholung",)" + docs + R"(,"serviceLevel":"x"})", "", 400,
       "request.missing_parameter", "stationId"},
      {"level", "POST", batch, R"({"channel":"abholung",)" + docs + R"(,"serviceLevel":"Express"})", "tisch-1", 400,
       "request.invalid_parameter", "serviceLevel"},
  });
  rig rg;
  printing::DocumentOutcome ok{{}, std::nullopt, documents::kLabel, 2, true, true, ""};
  printing::DocumentOutcome jam{{},    paperMismatch("Zebra"), documents::kProtocol, 1, false,
                                false, "print.paper_mismatch"};
  // The outcome carries the general code "print.failed", but its error wraps an API fault. The
  // answer must show the more precise "weighing.not_recorded" from that fault.
  printing::DocumentOutcome failed{errors::Wrap("render", apperr::New("weighing.not_recorded")),
                                   std::nullopt,
                                   documents::kProtocol,
                                   1,
                                   false,
                                   false,
                                   "print.failed"};
  // The summary says 2 orders while three are listed below. The view has to copy the domain's
  // counts and must not recount the results.
  rg.printer->run.Summary = printing::BatchSummary{2, 0, 1, 1, 0};
  rg.printer->run.Orders = {printing::OrderOutcome{"A-1", "", {ok, jam}},
                            printing::OrderOutcome{"A-2", "order.not_found", {failed}},
                            printing::OrderOutcome{"A-3", "order.not_found", {}}};
  auto rec = rg.serve("POST", batch,
                      R"({"channel":"versand","orderNumbers":[" A-1 ","","A-1"],)" + docs +
                          R"(,"runId":" r1 ","existingLabelOnly":true})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // An empty code and absent params are left out of the JSON, but documents stays as [] for an
  // order that has none. The names inside params come in alphabetical order, so this text
  // comparison is stable.
  EXPECT_EQ(jsonOf(rec),
            R"({"total":2,"completed":0,"partial":1,"failed":1,"pending":0,"simulated":false,"results":[)"
            R"({"orderNumber":"A-1","documents":[)"
            R"({"doctype":"label","copies":2,"ok":true,"printed":true},)"
            R"({"params":{"actualHeight":100,"actualWidth":62,"expectedHeight":102,"expectedWidth":59,)"
            R"("media":"roll-b","printer":"Zebra"},"doctype":"protocol","copies":1,"ok":false,"printed":false,)"
            R"("code":"print.paper_mismatch"}]},)"
            R"({"orderNumber":"A-2","code":"order.not_found","documents":[)"
            R"({"doctype":"protocol","copies":1,"ok":false,"printed":false,"code":"weighing.not_recorded"}]},)"
            R"({"orderNumber":"A-3","code":"order.not_found","documents":[]}]})");
  ASSERT_EQ(rg.printer->batches.size(), 1u);
  const auto& req = rg.printer->batches[0];
  // Each number is trimmed, " A-1 " to "A-1", but the list keeps its length and order. This
  // differs from the merged route, which drops blanks and repeats itself.
  EXPECT_EQ(req.Orders, (std::vector<std::string>{"A-1", "", "A-1"})) << "blanks and repeats are the domain's";
  EXPECT_EQ(req.RunID, "r1");
  EXPECT_EQ(req.Channel, stations::Channel::kShipping);
  EXPECT_TRUE(req.ExistingLabelOnly);
  ASSERT_EQ(req.Documents.size(), 2u);
  EXPECT_EQ(req.Documents[0], (printing::BatchDocument{documents::kLabel, 2}));
  // A batch counts as a print request although the URL has no print flag.
  EXPECT_TRUE(rg.printer->intents[0].PrintRequested);

  rec = rg.serve("GET", "/api/v1/print/batch/run-1");
  EXPECT_EQ(jsonOf(rec), R"({"runId":"run-1","running":true,"total":3,"done":1,"current":"A-2"})");
  // The ID is decoded but not trimmed, so the answer repeats " gone" with its blank. An unknown
  // run is a normal 200 with running false, not a 404.
  rec = rg.serve("GET", "/api/v1/print/batch/%20gone");
  EXPECT_EQ(jsonOf(rec), R"({"runId":" gone","running":false,"total":0,"done":0,"current":""})");
}

// None of the refused requests carries a station, and the reprint further down succeeds without
// one, so these routes must not demand it.
TEST(PrintLog, QueryViewAndReprint) {
  runChecks({
      {"limit 0", "GET", "/api/v1/print/log?limit=0", "", "", 400, "request.invalid_parameter", "limit"},
      {"limit text", "GET", "/api/v1/print/log?limit=zehn", "", "", 400, "request.invalid_parameter", "limit"},
      {"blank entry", "POST", "/api/v1/print/log/%20/reprint", "{}", "", 400, "request.missing_parameter", "entryId"},
  });
  rig rg;
  // The first record fills the optional fields and the second leaves them unset. Index 0 must
  // appear as 0, whereas an unset index and unset charges must appear as null.
  printing::Record a;
  a.ID = "pl-9";
  // This is 2026-01-01T00:00:00 UTC plus half a second, written as ".5Z" without trailing zeros.
  // The second record lies 600 seconds earlier, at 23:50:00 on the day before, and shows no
  // fraction.
  a.At = time::Time::FromUnix(1767225600, 500000000);
  a.Order = "A-1";
  a.Doc = documents::kLabel;
  a.Printer = "Zebra";
  a.Station = "tisch-1";
  a.Copies = 2;
  a.ItemIndex = 0;
  a.Charges = std::map<std::string, std::string>{{"0", "CH-1"}};
  a.OK = true;
  printing::Record b;
  b.ID = "pl-8";
  b.At = time::Time::FromUnix(1767225000, 0);
  b.Order = "A-2";
  b.Doc = documents::kInvoice;
  b.Error = "out of paper";
  rg.history->page.Records = {a, b};
  rg.history->page.NextCursor = "pl-8";
  // The summary counts more than the two entries of this page, so it must be taken from the domain
  // as it is.
  rg.history->page.Summary = {10, 7, 3};
  // limit and after arrive with blanks around them and must be trimmed before use. onlyFailed=0
  // switches the filter on, because the flag looks at whether a value is present and not at what
  // it says.
  auto rec = rg.serve("GET", "/api/v1/print/log?limit=%201000%20&after=%20pl-10%20&onlyFailed=0");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(jsonOf(rec),
            R"({"summary":{"total":10,"ok":7,"failed":3},"entries":[)"
            R"({"id":"pl-9","at":"2026-01-01T00:00:00.5Z","orderNumber":"A-1","doctype":"label","printer":"Zebra",)"
            R"("station":"tisch-1","copies":2,"itemIndex":0,"charges":{"0":"CH-1"},"ok":true,"deviceMessage":""},)"
            R"({"id":"pl-8","at":"2025-12-31T23:50:00Z","orderNumber":"A-2","doctype":"invoice","printer":"",)"
            R"("station":"","copies":0,"itemIndex":null,"charges":null,"ok":false,"deviceMessage":"out of paper"}],)"
            R"("nextCursor":"pl-8"})");
  ASSERT_EQ(rg.history->queries.size(), 1u);
  EXPECT_EQ(rg.history->queries[0].Limit, 1000) << "no ceiling here";
  EXPECT_EQ(rg.history->queries[0].After, "pl-10");
  EXPECT_TRUE(rg.history->queries[0].OnlyFailed);
  rg.history->page = {};
  rec = rg.serve("GET", "/api/v1/print/log?limit=");
  EXPECT_EQ(jsonOf(rec), R"({"summary":{"total":0,"ok":0,"failed":0},"entries":[],"nextCursor":""})");
  // An empty limit is passed on as 0, meaning none was given, while an explicit limit=0 is refused
  // above. The two must not be treated alike.
  EXPECT_EQ(rg.history->queries[1].Limit, 0);
  rec = rg.serve("GET", "/api/v1/print/log?after=x");
  EXPECT_EQ(param(rec, "parameter"), R"("after")");

  // The printer from the query replaces the one the fake would use, "Zebra". The blanks around the
  // entry ID are trimmed, and the blank inside "Laser 2" has to survive.
  rec = rg.serve("POST", "/api/v1/print/log/%20pl-7%20/reprint?printer=Laser%202", "{}", pharmacist(), "");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(jsonOf(rec), R"({"doctype":"label","orderNumber":"A-1","printer":"Laser 2","copies":1,"printed":false,)"
                         R"("pending":true,"deduplicated":false,"simulated":false})");
  rec = rg.serve("POST", "/api/v1/print/log/pl-1/reprint", "{}");
  EXPECT_EQ(rec.Code, 404);
}

}  // namespace
}  // namespace veltrano::httpapi
