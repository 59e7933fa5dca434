/*
 * Sends requests through the registered station and room routes, with in-memory services behind
 * them, and compares status, error code and exact JSON. The fakes are held by shared pointer, so a
 * test can change what they answer after the routes are built and the next request sees it. Two of
 * them also record what they were asked, which lets a test show that a refused request stopped
 * before its service. The last test maps a validation error directly, without any route.
 */
#include "server/internal/httpapi/stations_routes.h"

#include <gtest/gtest.h>

#include "agentkit/httpresponse/httpresponse.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// Holds a single profile whatever tenant or station is asked for. Save overwrites it and notes the
// station, so an empty saved means that no PUT got through.
class fakeFilling final : public FillingProfileService {
 public:
  Result<stations::FillingProfile> Resolve(const Context&, const tenant::ID&, const stations::StationID&) override {
    return stored;
  }
  Result<stations::FillingProfile> Save(const Context&, const tenant::ID&, const stations::StationID& station,
                                        const stations::FillingProfile& profile) override {
    saved = station.String();
    stored = profile;
    return stored;
  }
  stations::FillingProfile stored;
  std::string saved;
};

// Answers the same configuration for every room. Save accepts its input but stores nothing; tests
// write to config directly.
class fakeRoomConfig final : public RoomConfigService {
 public:
  Result<stations::RoomConfig> Config(const Context&, const tenant::ID&, stations::Room) override { return config; }
  Result<stations::RoomConfig> Save(const Context&, const tenant::ID&, stations::Room,
                                    const stations::SavedRoomConfig&) override {
    return config;
  }
  stations::RoomConfig config;
};

// Derives each printer's name from the document asked for, so a row in an answer shows which
// lookup it came from: the label document gives "P-label".
class fakePrinters final : public PrintProfileService {
 public:
  Result<std::map<stations::StationID, stations::PrintProfile>> List(const Context&, const tenant::ID&) override {
    return std::map<stations::StationID, stations::PrintProfile>{};
  }
  Result<stations::PrintConfig> Resolve(const Context&, const tenant::ID&, const stations::StationID&,
                                        stations::Document doc) override {
    // Noted before the failure check, so a lookup that fails is counted as asked too.
    asked.push_back(doc);
    // An empty optional never equals a document, so every lookup succeeds until a test sets
    // failing.
    if (doc == failing) return Fail(errors::New("profile store down"));
    stations::PrintConfig c;
    c.Printer = "P-" + stations::String(doc);
    // The expected rows have no member for this value, so the exact comparison of the body also
    // shows that it is not sent to the client.
    c.DeviceMedia = "media";
    // Only this document gets explicit settings. The others keep the defaults of PrintConfig,
    // which the route is expected to write as "", "printerDefault" and "auto".
    if (doc == stations::Document::kDHL) {
      c.Paper = stations::PaperSize::kDHL100x150;
      c.Scale = stations::PrintScale::kFit;
      c.Orientation = stations::PrintOrientation::kPortrait;
    }
    return c;
  }
  std::vector<stations::Document> asked;
  std::optional<stations::Document> failing;
};

// The lambda moves out of the local deps through a reference, so it must run once only and before
// this function returns.
areaRoutes stationRoutesOf(StationsDeps deps) {
  return areaRoutes(
      [&](recordingMux& mux) { RegisterStations(mux, std::make_shared<const StationsDeps>(std::move(deps))); });
}

// Reads as a pharmacist. An empty station stands for a request that names none.
http::ResponseRecorder get(const areaRoutes& routes, const std::string& target, const std::string& station = "") {
  return routes.serve("GET", target, "", asWho::pharmacist, "", station);
}

// Compares whole lists, so a route that is added, dropped or moved fails here. The empty
// dependencies also show that registration itself needs no service.
TEST(StationRoutes, RegistersTheMountListInOrder) { EXPECT_EQ(stationRoutesOf({}).registered, mountList("stations")); }

// Each refusal is tried against the set of services that isolates its cause: a missing service, a
// missing or malformed station, an unknown room or an unacceptable body.
TEST(StationRoutes, RefusalsBeforeAnyWork) {
  auto filling = std::make_shared<fakeFilling>();
  auto config = std::make_shared<fakeRoomConfig>();
  auto printers = std::make_shared<fakePrinters>();
  StationsDeps full;
  full.Filling = filling;
  full.Config = config;
  full.Printers = printers;
  StationsDeps configOnly;
  configOnly.Config = config;
  // The half set has a room configuration but no print profiles, so its 503 can only come from the
  // missing profiles.
  const areaRoutes none = stationRoutesOf({}), all = stationRoutesOf(full), half = stationRoutesOf(configOnly);
  // A station that is absent gives 400, one that is present but malformed, such as "Theke" with
  // its capital, gives 422. In the PUT bodies a null member is refused exactly like an absent one.
  struct Case {
    std::string name;
    const areaRoutes* routes;
    std::string method, target, body, station;
    int status;
    // Left empty where only the status is fixed, as for the body with an extra member.
    std::string code;
  } cases[] = {
      {"filling without service", &none, "GET", "/api/v1/stations/filling-profile", "", "", 503,
       "internal.unavailable"},
      {"filling without station", &all, "GET", "/api/v1/stations/filling-profile", "", "", 400,
       "request.missing_parameter"},
      {"filling with upper case station", &all, "GET", "/api/v1/stations/filling-profile", "", "Theke", 422,
       "validation.malformed"},
      {"filling put null", &all, "PUT", "/api/v1/stations/filling-profile", R"({"proposeBatch":null})", "st-1", 400,
       "request.missing_parameter"},
      {"filling put empty", &all, "PUT", "/api/v1/stations/filling-profile", "{}", "st-1", 400,
       "request.missing_parameter"},
      {"filling put with station member", &all, "PUT", "/api/v1/stations/filling-profile",
       R"({"proposeBatch":true,"stationId":"st-1"})", "st-1", 400, ""},
      {"printers of lager", &all, "GET", "/api/v1/rooms/lager/printers", "", "st-1", 404, "resource.not_found"},
      {"policy of lager", &all, "GET", "/api/v1/rooms/lager/print-policy", "", "", 404, "resource.not_found"},
      {"config of lager", &all, "GET", "/api/v1/rooms/lager/config", "", "", 404, "resource.not_found"},
      {"orders of lager", &all, "GET", "/api/v1/rooms/lager/orders", "", "", 404, "resource.not_found"},
      {"printers without profiles", &half, "GET", "/api/v1/rooms/office/printers", "", "st-1", 503,
       "internal.unavailable"},
      {"printers without station", &all, "GET", "/api/v1/rooms/office/printers", "", "", 400,
       "request.missing_parameter"},
      {"policy without config", &none, "GET", "/api/v1/rooms/office/print-policy", "", "", 503, "internal.unavailable"},
      {"label artwork with a query", &none, "GET", "/api/v1/print/label-artwork?x=1", "", "", 400,
       "request.invalid_parameter"},
      {"label artwork with an empty query", &none, "GET", "/api/v1/print/label-artwork?", "", "", 400,
       "request.invalid_parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = c.routes->serve(c.method, c.target, c.body, asWho::pharmacist, "", c.station);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(rec), c.code);
    }
  }
  // The cases that use the full set share these fakes, so one look after the loop covers them
  // together: no profile was saved and no printer was looked up.
  EXPECT_TRUE(filling->saved.empty());
  EXPECT_TRUE(printers->asked.empty());
  // The station is well formed here, so the 403 is due to the session alone.
  auto rec = all.serve("GET", "/api/v1/stations/filling-profile", "", asWho::platform, "", "st-1");
  EXPECT_EQ(rec.Code, 403);
  // The refusal must also name the parameter that is missing.
  rec = all.serve("GET", "/api/v1/stations/filling-profile", "", asWho::pharmacist);
  EXPECT_NE(rec.Body.find("\"parameter\":\"stationId\""), std::string::npos) << rec.Body;
}

// The PUT uses another station than the GET, so "st-2" in the answer and in the fake can only come
// from the second request.
TEST(StationRoutes, FillingProfileReadsAndSavesForTheStation) {
  auto filling = std::make_shared<fakeFilling>();
  StationsDeps deps;
  deps.Filling = filling;
  const areaRoutes routes = stationRoutesOf(deps);
  // The closing newline is part of the expected body, since the comparison is exact.
  EXPECT_EQ(get(routes, "/api/v1/stations/filling-profile", "st-1").Body,
            "{\"station\":\"st-1\",\"proposeBatch\":false}\n");
  auto rec = routes.serve("PUT", "/api/v1/stations/filling-profile", R"({"proposeBatch":true})", asWho::pharmacist, "",
                          "st-2");
  EXPECT_EQ(rec.Body, "{\"station\":\"st-2\",\"proposeBatch\":true}\n");
  EXPECT_EQ(filling->saved, "st-2");
}

// The routes are built once and the configuration changes between requests, so this also relies on
// the configuration being read anew for each request.
TEST(StationRoutes, DocumentsFollowTheFixedOrder) {
  auto config = std::make_shared<fakeRoomConfig>();
  auto printers = std::make_shared<fakePrinters>();
  StationsDeps deps;
  deps.Config = config;
  deps.Printers = printers;
  const areaRoutes routes = stationRoutesOf(deps);

  // Nothing switched on.
  EXPECT_EQ(get(routes, "/api/v1/rooms/shipping/print-policy").Body,
            "{\"room\":\"shipping\",\"documents\":[],\"protocolPaper\":\"\"}\n");
  // Without documents the list is an empty array, not null, and the station is still echoed.
  EXPECT_EQ(get(routes, "/api/v1/rooms/shipping/printers", "st-1").Body,
            "{\"room\":\"shipping\",\"station\":\"st-1\",\"documents\":[]}\n");

  // Written as dhl, invoice, label, but expected as label, dhl: the answer follows the document
  // order, and the invoice, present but switched off, drops out.
  config->config.Documents = {
      {stations::Document::kDHL, true}, {stations::Document::kInvoice, false}, {stations::Document::kLabel, true}};
  // Switched on as well, yet expected in neither answer: both list the built-in documents only.
  config->config.PluginDocuments = {{"plugin:extra", true}};
  EXPECT_EQ(get(routes, "/api/v1/rooms/shipping/print-policy").Body,
            "{\"room\":\"shipping\",\"documents\":[\"label\",\"dhl\"],\"protocolPaper\":\"\"}\n");
  EXPECT_EQ(get(routes, "/api/v1/rooms/shipping/printers", "st-1").Body,
            "{\"room\":\"shipping\",\"station\":\"st-1\",\"documents\":["
            "{\"doctype\":\"label\",\"printer\":\"P-label\",\"paper\":\"\",\"scale\":\"printerDefault\","
            "\"orientation\":\"auto\"},"
            "{\"doctype\":\"dhl\",\"printer\":\"P-dhl\",\"paper\":\"dhl100x150\",\"scale\":\"fit\","
            "\"orientation\":\"portrait\"}]}\n");

  // One failing lookup fails the route; no partial list.
  printers->failing = stations::Document::kDHL;
  // The label lookup would still succeed, so the absence of "P-label" shows that good results are
  // discarded along with the failing one.
  auto rec = get(routes, "/api/v1/rooms/shipping/printers", "st-1");
  EXPECT_EQ(rec.Code, 500) << rec.Body;
  EXPECT_EQ(rec.Body.find("P-label"), std::string::npos);
}

// No artwork source is configured and no station is named, and the route still answers 200. The
// expected body is encoded from the standard label itself, so new standard measurements need no
// change here.
TEST(StationRoutes, LabelArtworkFallsBackToTheStandardLabel) {
  auto rec = get(stationRoutesOf({}), "/api/v1/print/label-artwork");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const printing::LabelArtwork standard = printing::StandardLabelArtwork();
  EXPECT_EQ(
      rec.Body,
      httpresponse::EncodeJSON(labelArtworkView{standard.WidthPt, standard.HeightPt, standard.SmallestPt}).value());
}

// No bounds are given to the error, and the mapped fault must still carry min and max as 0 instead
// of leaving them out. The field name "unregistered-field" is not passed on.
TEST(StationFault, OutOfRangeKeepsZeroBounds) {
  stations::ValidationError v(stations::kCodeOutOfRange, "unregistered-field");
  Error mapped = stationFault(v);
  auto fault = apperr::From(mapped);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Code(), "validation.out_of_range");
  // Asserted, not merely expected, because the next line dereferences the result.
  ASSERT_NE(fault->Params().Find("min"), nullptr);
  EXPECT_EQ(fault->Params().Find("min")->AsInt(), 0);
  EXPECT_EQ(fault->Params().Find("max")->AsInt(), 0);
  EXPECT_EQ(fault->Params().Find("field"), nullptr);
  EXPECT_EQ(fault->Params().Find("limit"), nullptr);
}

}  // namespace
}  // namespace veltrano::httpapi
