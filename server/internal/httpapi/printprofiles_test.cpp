/*
 * Exercises the workstation print profile and printer bench routes together with the conversions
 * behind them. Most tests build a dependency set from in-memory fakes, register the real routes on
 * it and compare status, error code and JSON of the recorded answer; the conversion tests call the
 * functions directly. The fakes count or record their calls, which lets a test prove that a
 * refused request never reached them. The last two tests run the same routes over a real store,
 * where a later GET shows what a PUT really left behind.
 */
#include "server/internal/httpapi/printprofiles.h"

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/stations/stationstest/fakes.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::httpapi {
namespace {

// Only for texts known to parse, as the result is unwrapped unchecked. Malformed IDs such as
// "Bad/ID" are therefore handed to the code under test as plain text.
stations::StationID stationID(std::string_view text) { return stations::ParseStationID(text).value(); }

// Print profiles kept in memory; saves only when asked to offer saving.
class memoryProfiles : public PrintProfileService {
 public:
  // Ignores the tenant, so one instance stands for a single pharmacy.
  Result<std::map<stations::StationID, stations::PrintProfile>> List(const Context&, const tenant::ID&) override {
    return stored;
  }
  Result<stations::PrintConfig> Resolve(const Context&, const tenant::ID&, const stations::StationID&,
                                        stations::Document) override {
    // A default configuration whatever is stored; tests that depend on resolving need
    // storedProfiles instead.
    return stations::PrintConfig{};
  }
  std::map<stations::StationID, stations::PrintProfile> stored;
};

// Adding the second interface is all that separates this from memoryProfiles, which makes the pair
// suited to testing the gate on saving.
class savingProfiles final : public memoryProfiles, public currentPrintService {
 public:
  Result<stations::PrintProfile> Save(const Context&, const tenant::ID&, const stations::StationID& station,
                                      const stations::PrintProfile& profile) override {
    // Counted before anything else, so a zero proves that no request got as far as saving.
    ++saves;
    // Overwrites the station's entry as a whole; nothing of an earlier profile is merged in.
    stored[station] = profile;
    return profile;
  }
  int saves = 0;
};

// The domain's profiles over a station repository, as the composition root offers them.
class storedProfiles final : public PrintProfileService, public currentPrintService {
 public:
  // Forwards every call unchanged, so results and refusals in the store tests come from the domain
  // and not from this adapter.
  explicit storedProfiles(stations::PrintProfiles profiles) : profiles_(std::move(profiles)) {}
  Result<std::map<stations::StationID, stations::PrintProfile>> List(const Context& ctx,
                                                                     const tenant::ID& tenant) override {
    return profiles_.List(ctx, tenant);
  }
  Result<stations::PrintConfig> Resolve(const Context& ctx, const tenant::ID& tenant,
                                        const stations::StationID& station, stations::Document doc) override {
    return profiles_.Resolve(ctx, tenant, station, doc);
  }
  Result<stations::PrintProfile> Save(const Context& ctx, const tenant::ID& tenant, const stations::StationID& station,
                                      const stations::PrintProfile& profile) override {
    return profiles_.Save(ctx, tenant, station, profile);
  }

 private:
  stations::PrintProfiles profiles_;
};

class fixedArtwork final : public LabelArtworkSource {
 public:
  explicit fixedArtwork(printing::LabelArtwork art) : art_(art) {}
  printing::LabelArtwork LabelArtwork(const Context&, const tenant::ID&) override {
    // Lets the bench tests check that the artwork is fetched once per request at most, and only
    // when a medium needs it.
    ++asked;
    return art_;
  }
  int asked = 0;

 private:
  printing::LabelArtwork art_;
};

// Width, height and smallest type size in points. At 72 points to the inch, 200 by 100 is about
// 70.6 by 35.3 mm, so the artwork is wider than the 62 mm medium used further down.
const printing::LabelArtwork kPharmacyArt{200, 100, 7};

areaRoutes workstationRoutes(StationsDeps deps) {
  // The dependencies are moved out inside the callback, so it can run only once; a second
  // registration would receive emptied ones. Capturing by reference also means it must run before
  // this function returns.
  return areaRoutes(
      [&](recordingMux& mux) { RegisterStations(mux, std::make_shared<const StationsDeps>(std::move(deps))); });
}

// The identity given here is what the routes report: station "st-1" with the label "Kasse 1". Each
// call has its own repository, so tests share no stations.
std::shared_ptr<const stations::Workstation> fakeWorkstation() {
  auto repo = std::make_shared<stations::stationstest::FakeRepository>();
  return std::make_shared<const stations::Workstation>(
      stations::NewWorkstation(repo, stations::WorkstationIdentity{stationID("st-1"), "Kasse 1"}));
}

TEST(WorkstationRoutes, Gates) {
  StationsDeps full;
  full.Workstation = fakeWorkstation();
  full.Printers = std::make_shared<savingProfiles>();
  // Copies share the workstation and service pointers, and each variant then replaces exactly one
  // dependency. A differing answer can thus be traced to that one.
  StationsDeps readOnly = full;
  readOnly.Printers = std::make_shared<memoryProfiles>();
  StationsDeps noWorkstation = full;
  noWorkstation.Workstation = nullptr;
  // These must outlive the case table, which holds plain pointers to them.
  const auto withAll = workstationRoutes(full), withoutSave = workstationRoutes(readOnly),
             withoutWorkstation = workstationRoutes(noWorkstation);
  struct gate {
    const areaRoutes* routes;
    std::string method, target;
    asWho who;
    int status;
    // Empty for a successful answer, where ErrorCode is expected to find no code.
    std::string code;
  };
  const std::string body = R"({"default":{"printer":"P1"}})";
  // The rows go from missing sign-in (401) over the platform administrator (403) to missing
  // dependencies (503) and success. The 401 and 403 rows use the full dependency set, so nothing
  // but the caller can cause the refusal.
  const std::vector<gate> cases = {
      {&withAll, "GET", "/api/v1/workstation", asWho::nobody, 401, "auth.required"},
      {&withAll, "GET", "/api/v1/workstation/print-profile", asWho::nobody, 401, "auth.required"},
      {&withAll, "PUT", "/api/v1/workstation/print-profile", asWho::nobody, 401, "auth.required"},
      {&withAll, "GET", "/api/v1/workstation/print-profile", asWho::platform, 403,
       "authz.platform_admin_has_no_tenant_data"},
      {&withAll, "PUT", "/api/v1/workstation/print-profile", asWho::platform, 403,
       "authz.platform_admin_has_no_tenant_data"},
      {&withoutSave, "GET", "/api/v1/workstation/print-profile", asWho::pharmacist, 503, "internal.unavailable"},
      {&withoutSave, "PUT", "/api/v1/workstation/print-profile", asWho::pharmacist, 503, "internal.unavailable"},
      {&withoutWorkstation, "GET", "/api/v1/workstation", asWho::pharmacist, 503, "internal.unavailable"},
      {&withoutWorkstation, "GET", "/api/v1/workstation/print-profile", asWho::pharmacist, 503, "internal.unavailable"},
      {&withAll, "GET", "/api/v1/workstation", asWho::pharmacist, 200, ""},
      {&withAll, "GET", "/api/v1/workstation/print-profile", asWho::pharmacist, 200, ""},
      {&withAll, "PUT", "/api/v1/workstation/print-profile", asWho::pharmacist, 200, ""},
  };
  for (const auto& c : cases) {
    // The body goes with PUT only; a GET is sent empty.
    auto rec = c.routes->serve(c.method, c.target, c.method == "PUT" ? body : "", c.who);
    EXPECT_EQ(rec.Code, c.status) << c.method << " " << c.target << ": " << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code) << c.method << " " << c.target;
  }
  auto rec = withAll.serve("GET", "/api/v1/workstation");
  // Compared byte for byte, including the trailing newline. The empty room has to be present as
  // "".
  EXPECT_EQ(rec.Body, R"({"id":"st-1","label":"Kasse 1","room":""})"
                      "\n");
}

// Runs each body through decoding and conversion together, because the difference between absent,
// null and empty only shows when both steps take part.
TEST(PrintProfileConversion, ConfigKeys) {
  struct row {
    std::string body;
    std::string parameter;  // empty: accepted
    stations::PrintConfig want;
  };
  stations::PrintConfig a4;
  a4.Paper = stations::PaperSize::kA4;
  a4.Printer = "P1";
  stations::PrintConfig fit;
  fit.Scale = stations::PrintScale::kFit;
  fit.Orientation = stations::PrintOrientation::kLandscape;
  // The four "copies" rows expect the same result as if the key were missing, whatever its type.
  // The last row has two bad values and expects "paper", which fixes the order of the checks.
  const std::vector<row> rows = {
      {R"({})", "", {}},
      {R"({"paper":null,"scale":null,"orientation":null})", "", {}},
      {R"({"paper":""})", "", {}},
      {R"({"printer":"P1","paper":"A4","copies":2})", "", a4},
      {R"({"printer":"P1","paper":"A4","copies":"x"})", "", a4},
      {R"({"printer":"P1","paper":"A4","copies":{}})", "", a4},
      {R"({"printer":"P1","paper":"A4","copies":null})", "", a4},
      {R"({"scale":"fit","orientation":"landscape"})", "", fit},
      {R"({"paper":"a4"})", "paper", {}},
      {R"({"scale":"Fit"})", "scale", {}},
      {R"({"scale":""})", "scale", {}},
      {R"({"orientation":"Portrait"})", "orientation", {}},
      {R"({"paper":"a4","scale":"Fit"})", "paper", {}},
  };
  for (const auto& r : rows) {
    printConfigBody body;
    // Unmarshal returns an error, so false means success. Even the bodies with bad values must
    // decode, since refusing them is the job of printConfigOf.
    ASSERT_FALSE(json::Unmarshal(r.body, body)) << r.body;
    auto got = printConfigOf(body);
    if (r.parameter.empty()) {
      ASSERT_TRUE(got.has_value()) << r.body << ": " << got.error().Text();
      EXPECT_EQ(*got, r.want) << r.body;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << r.body;
    // Looks for the application error by type; a fault of another kind gives null and stops the
    // test before it is used.
    const auto* fault = errors::As<apperr::Error>(got.error());
    ASSERT_TRUE(fault) << r.body;
    EXPECT_EQ(fault->Code(), "request.invalid_parameter") << r.body;
    // Has to be an ASSERT, because the next line dereferences the result.
    ASSERT_NE(fault->Params().Find("parameter"), nullptr) << r.body;
    EXPECT_EQ(fault->Params().Find("parameter")->AsString(), r.parameter) << r.body;
  }
}

// Covers what a single configuration can't show: station IDs, repeated stations, document keys and
// the difference between missing and empty documents.
TEST(PrintProfileConversion, Entries) {
  auto entry = [](std::string station, std::optional<std::map<std::string, printConfigBody>> docs) {
    return printProfileEntry{std::move(station), {}, std::move(docs)};
  };
  printConfigBody label;
  label.paper = "label59x102";
  // Three shapes in one call: no documents, an empty map, and a map with entries. The call returns
  // one profile per entry, so each shape can be looked up by its station.
  auto ok = printProfilesOf({entry("st-1", std::nullopt), entry("st-2", std::map<std::string, printConfigBody>{}),
                             entry("st-3", std::map<std::string, printConfigBody>{{"dhl", {}}, {"label", label}})});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // Missing and empty must stay distinguishable after conversion: "st-1" has no map at all, while
  // "st-2" has one with nothing in it.
  EXPECT_FALSE(ok->at(stationID("st-1")).Documents.has_value());
  EXPECT_TRUE(ok->at(stationID("st-2")).Documents->empty());
  EXPECT_EQ(ok->at(stationID("st-3")).Documents->at(stations::Document::kLabel).Paper,
            stations::PaperSize::kLabel59x102);
  // A document sent with an empty configuration is still kept as an entry of its own.
  EXPECT_TRUE(ok->at(stationID("st-3")).Documents->contains(stations::Document::kDHL));

  printConfigBody badPaper;
  badPaper.paper = "a4";
  // Each list has a single fault. Document keys are matched exactly, so "Label" fails like the
  // unknown "shipping-label", both naming "documents". A bad value inside a valid document names
  // its own field, here "paper".
  const std::vector<std::pair<std::vector<printProfileEntry>, std::string>> faults = {
      {{entry("Bad/ID", std::nullopt)}, "station"},
      {{entry("st-1", std::nullopt), entry("st-1", std::nullopt)}, "station"},
      {{entry("st-1", std::map<std::string, printConfigBody>{{"shipping-label", {}}})}, "documents"},
      {{entry("st-1", std::map<std::string, printConfigBody>{{"Label", {}}})}, "documents"},
      {{entry("st-1", std::map<std::string, printConfigBody>{{"label", badPaper}})}, "paper"},
  };
  for (const auto& [entries, parameter] : faults) {
    auto got = printProfilesOf(entries);
    ASSERT_FALSE(got.has_value()) << parameter;
    const auto* fault = errors::As<apperr::Error>(got.error());
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->Code(), "request.invalid_parameter");
    ASSERT_NE(fault->Params().Find("parameter"), nullptr);
    EXPECT_EQ(fault->Params().Find("parameter")->AsString(), parameter);
  }
}

TEST(PrintProfileRoutes, BodyFaultsStoreNothing) {
  // Held by its concrete type so that the save counter can be read after the routes have taken the
  // service.
  auto profiles = std::make_shared<savingProfiles>();
  StationsDeps deps;
  deps.Workstation = fakeWorkstation();
  deps.Printers = profiles;
  const auto routes = workstationRoutes(deps);
  // Null counts as absent, so the second body is refused like the first. The two invalid values
  // sit at different depths, one in the default and one among the documents' keys.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "request.missing_parameter"},
      {R"({"default":null,"documents":null})", "request.missing_parameter"},
      {R"({"default":{"paper":"a4"}})", "request.invalid_parameter"},
      {R"({"documents":{"shipping-label":{}}})", "request.invalid_parameter"},
      {R"({"default":{},"extra":1})", "request.unknown_field"},
  };
  for (const auto& [body, code] : cases) {
    auto rec = routes.serve("PUT", "/api/v1/workstation/print-profile", body);
    EXPECT_EQ(rec.Code, 400) << body << ": " << rec.Body;
    if (code != "request.unknown_field") {
      EXPECT_EQ(ErrorCode(rec), code) << body;
    }
  }
  // Neither key was sent, so there is no single parameter to name and the answer must carry no
  // params at all.
  auto missing = routes.serve("PUT", "/api/v1/workstation/print-profile", "{}");
  EXPECT_EQ(missing.Body.find("params"), std::string::npos) << missing.Body;
  // Covers all six PUT requests above, which makes it the actual proof that nothing was stored.
  EXPECT_EQ(profiles->saves, 0);
}

// Checks the answer to a PUT, which holds the saved profile together with every choice offered for
// it.
TEST(PrintProfileRoutes, AssignmentView) {
  StationsDeps deps;
  deps.Workstation = fakeWorkstation();
  auto profiles = std::make_shared<savingProfiles>();
  deps.Printers = profiles;
  deps.LabelArtwork = std::make_shared<fixedArtwork>(kPharmacyArt);
  const auto routes = workstationRoutes(deps);
  auto rec =
      routes.serve("PUT", "/api/v1/workstation/print-profile",
                   R"({"default":{"printer":"P1","paper":"A4","copies":3},"documents":{"dhl":{"printer":"D"}}})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  auto v = json::Parse(rec.Body).value();
  // The 3 copies sent are gone from the answer, and the settings that were not sent appear with
  // their defaults. Marshalling only this member keeps the check independent of its place in the
  // body.
  EXPECT_EQ(json::Marshal(*v.Find("profile")).value(),
            R"({"default":{"printer":"P1","paper":"A4","scale":"printerDefault","orientation":"auto"},)"
            R"("documents":{"dhl":{"printer":"D","paper":"","scale":"printerDefault","orientation":"auto"}}})");
  // The leading empty entry is the choice of no particular paper. The order is part of the
  // contract checked here.
  EXPECT_EQ(json::Marshal(*v.Find("paperSizes")).value(),
            R"(["","A4","A5","A6","A7","Letter","label36x89","label59x102","label104x159","dhl100x150","dhl104x210"])");
  EXPECT_EQ(json::Marshal(*v.Find("scales")).value(), R"(["printerDefault","noscale","fit","shrink"])");
  EXPECT_EQ(json::Marshal(*v.Find("orientations")).value(), R"(["auto","portrait","landscape"])");
  // Built with the same function the route uses, so this comparison only shows that the route
  // passes the pharmacy's artwork through. The keys, papers and scales are checked separately
  // below.
  const auto want = printAssignmentViewOf(kPharmacyArt).documents;
  EXPECT_EQ(json::Marshal(*v.Find("documents")).value(), json::Marshal(want).value());
  std::vector<std::string> keys;
  for (const auto& d : want) {
    keys.push_back(d.key);
    EXPECT_EQ(d.paper, "");
    EXPECT_EQ(d.scale, "printerDefault");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "order-details-label", "protocol", "prescription", "invoice",
                                            "order-confirmation", "dhl"}));
  // Starts at 2 because the first two documents are the labels, the only ones with papers and
  // legibility.
  for (std::size_t i = 2; i < want.size(); ++i) EXPECT_TRUE(want[i].papers.empty() && want[i].legibility.empty());

  // Only the default: the stored document configurations are gone.
  rec = routes.serve("PUT", "/api/v1/workstation/print-profile", R"({"default":{"printer":"P2"}})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The body had no documents, yet the view writes an empty object and does not drop the key. The
  // "dhl" entry saved before must not show up again.
  EXPECT_NE(rec.Body.find(R"("documents":{})"), std::string::npos) << rec.Body;
}

TEST(PrintLegibility, LabelPapersAndArtworks) {
  const auto label = printLegibilityViewOf(stations::Document::kLabel, kPharmacyArt);
  // Three label papers by four scales.
  ASSERT_EQ(label.size(), 12u);
  const std::vector<std::string> papers = {"label36x89", "label59x102", "label104x159"};
  const std::vector<std::string> scales = {"printerDefault", "noscale", "fit", "shrink"};
  // Rows are grouped by paper with the scales running inside: row 6 is papers[1] and scales[2], so
  // "label59x102" at "fit".
  for (std::size_t i = 0; i < label.size(); ++i) {
    EXPECT_EQ(label[i].paper, papers[i / 4]);
    EXPECT_EQ(label[i].scale, scales[i % 4]);
    auto paper = stations::ParsePaperSize(label[i].paper).value();
    auto scale = stations::ParsePrintScale(label[i].scale).value();
    // Recomputed from the row's own paper and scale, so a row whose numbers belong to another
    // pairing fails even when its labels are right.
    auto [l, applies] =
        printing::LegibilityOfLabel(paper, scale, kPharmacyArt.WidthPt, kPharmacyArt.HeightPt, kPharmacyArt.SmallestPt);
    ASSERT_TRUE(applies);
    EXPECT_EQ(label[i].factor, l.Factor);
    EXPECT_EQ(label[i].smallestTypePt, l.SmallestTypePt);
    EXPECT_EQ(label[i].loss, l.Loss);
    EXPECT_EQ(label[i].legible, l.Legible);
    EXPECT_EQ(label[i].driverDecides, l.DriverDecides);
    EXPECT_EQ(label[i].paperWidthMm, l.PaperWidthMM);
    // The floor is the same in all rows, whatever the paper or scale.
    EXPECT_EQ(label[i].floorPt, 6);
  }
  // The order details label is judged on the standard label whatever the pharmacy's looks like.
  EXPECT_EQ(json::Marshal(printLegibilityViewOf(stations::Document::kOrderDetailsLabel, kPharmacyArt)).value(),
            json::Marshal(printLegibilityViewOf(stations::Document::kLabel, printing::StandardLabelArtwork())).value());
  // Without a width there is nothing to scale, so the result is an empty list and not rows of
  // zeros.
  EXPECT_TRUE(printLegibilityViewOf(stations::Document::kLabel, {0, 100, 7}).empty());
  EXPECT_TRUE(printLegibilityViewOf(stations::Document::kProtocol, kPharmacyArt).empty());
}

// A bench read that answers what the test sets.
class fixedBench final : public PrintBench {
 public:
  Result<printing::Bench> Bench(const Context&, const tenant::ID&, const stations::StationID& station) override {
    // Recorded before the failure check, so a failing read counts as asked too.
    asked = station.String();
    if (fail) return Fail(fail);
    printing::Bench b = bench;
    // The requested station overrides whatever the test put into the bench, so an answer shows the
    // station that was really passed on.
    b.Station = station;
    return b;
  }
  printing::Bench bench;
  Error fail;
  // A value no request produces here: it separates a bench that was never asked from one asked
  // with an empty station.
  std::string asked = "-";
};

// A new instance per case starts the counters afresh; several calls of get on one instance would
// add up.
struct benchRoutes {
  std::shared_ptr<fixedBench> bench = std::make_shared<fixedBench>();
  std::shared_ptr<fixedArtwork> artwork = std::make_shared<fixedArtwork>(kPharmacyArt);
  http::ResponseRecorder get(PrintSeam seam, const std::string& station = "") {
    // Only the bench, the seam and the artwork are given. The other print dependencies stay null,
    // as the printers route is the only one called.
    areaRoutes routes([&](recordingMux& mux) { RegisterPrint(mux, nullptr, nullptr, nullptr, bench, seam, artwork); });
    return routes.serve("GET", "/api/v1/print/printers", "", asWho::pharmacist, "", station);
  }
};

// Fixes the exact JSON of the bench, above all which keys disappear when empty and which are
// written regardless.
TEST(PrinterBench, Goldens) {
  // No capabilities and no medium, so both keys have to be missing from the answer.
  printing::PrinterInfo bare;
  bare.Name = "Zebra";
  bare.Model = "ZD";
  printing::PrinterInfo flat;
  flat.Name = "Brother";
  flat.Default = true;
  // The zero is the height, both here and in the capability medium below. Such a medium must still
  // be listed, only without legibility rows.
  flat.Media = {"62mm", 62, 0};
  flat.Capabilities = printing::PrinterCapabilities{{{"62mm", 62, 0}}, "62mm", {}, {}};
  printing::Assignment a{documents::kLabel, "Zebra", true};
  struct golden {
    std::string name;
    PrintSeam seam;
    printing::Inventory inventory;
    std::vector<printing::Assignment> assignments;
    std::string station;
    std::string body;
  };
  // The seam's flags and the inventory are set separately. In the simulated case the seam's first
  // flag is false, yet the answer says configured, and simulated is true as in the seam's second
  // flag. The first and third cases have no station and still answer 200 with an empty stationId.
  const std::vector<golden> cases = {
      {"no station",
       {true, false},
       {false, true, false, false, "", {}},
       {},
       "",
       R"({"ok":true,"configured":true,"reachable":true,"simulated":false,"partial":false,"printers":[],)"
       R"("stationId":"","assignments":[]})"},
      {"simulated seam",
       {false, true},
       {true, true, false, true, "", {bare}},
       {a},
       "st-1",
       R"({"ok":true,"configured":true,"reachable":true,"simulated":true,"partial":true,)"
       R"("printers":[{"name":"Zebra","default":false,"model":"ZD"}],"stationId":"st-1",)"
       R"("assignments":[{"doctype":"label","printer":"Zebra","known":true}]})"},
      {"medium of width 0",
       {},
       {true, true, false, false, "", {flat}},
       {},
       "",
       R"({"ok":true,"configured":true,"reachable":true,"simulated":false,"partial":false,)"
       R"("printers":[{"capabilities":{"media":[{"name":"62mm","widthMm":62,"heightMm":0}],)"
       R"("defaultMedia":"62mm","readyMedia":[],"scaling":[]},"name":"Brother","default":true,"model":"",)"
       R"("media":{"name":"62mm","widthMm":62,"heightMm":0}}],"stationId":"","assignments":[]})"},
      {"unreachable",
       {true, false},
       {true, false, false, false, "print.inventory_unavailable", {}},
       {},
       "",
       R"({"ok":true,"configured":true,"reachable":false,"simulated":false,"partial":false,)"
       R"("problem":"print.inventory_unavailable","printers":[],"stationId":"","assignments":[]})"},
  };
  for (const auto& c : cases) {
    benchRoutes r;
    r.bench->bench.Inventory = c.inventory;
    r.bench->bench.Assignments = c.assignments;
    auto rec = r.get(c.seam, c.station);
    EXPECT_EQ(rec.Code, 200) << c.name;
    EXPECT_EQ(rec.Body, c.body + "\n") << c.name;
    // Without a station in the request the bench is still read, with an empty ID and not the "-"
    // that stands for no read.
    EXPECT_EQ(r.bench->asked, c.station) << c.name;
    // Only capability media need the artwork, and once.
    EXPECT_EQ(r.artwork->asked, c.name == "medium of width 0" ? 1 : 0) << c.name;
  }
}

// Two printers with two media each give four media to judge. One fetch of the artwork has to serve
// them all.
TEST(PrinterBench, ArtworkOnceAndLegibilityPerMedium) {
  benchRoutes r;
  printing::PrinterInfo p;
  p.Name = "Zebra";
  // One medium narrower than the artwork and one wider, so the scales are tried in both
  // situations.
  p.Capabilities = printing::PrinterCapabilities{{{"62x100", 62, 100}, {"A6", 105, 148}}, "", {"62x100"}, {"fit"}};
  r.bench->bench.Inventory = {true, true, false, false, "", {p, p}};
  auto rec = r.get({});
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(r.artwork->asked, 1);
  // Converted directly with the same artwork, then checked field by field. The route's body is
  // compared with this result at the end.
  auto caps = printerCapabilitiesViewOf(p.Capabilities, [] { return kPharmacyArt; }).value();
  ASSERT_EQ(caps.media.size(), 2u);
  for (const auto& m : caps.media) {
    ASSERT_EQ(m.labelLegibility.size(), 4u) << m.name;
    // Four rows per medium in the fixed order of the scales, also when the printer itself reports
    // only "fit" as its scaling.
    for (std::size_t i = 0; i < 4; ++i) {
      const auto scale =
          std::vector<stations::PrintScale>{stations::PrintScale::kPrinterDefault, stations::PrintScale::kNoScale,
                                            stations::PrintScale::kFit, stations::PrintScale::kShrink}[i];
      // Judged on the medium's own measurements; no known paper size is involved, which is why
      // "62x100" works.
      auto [l, applies] = printing::LegibilityForArtwork(scale, kPharmacyArt.WidthPt, kPharmacyArt.HeightPt,
                                                         kPharmacyArt.SmallestPt, m.widthMm, m.heightMm);
      ASSERT_TRUE(applies);
      EXPECT_EQ(m.labelLegibility[i].paper, m.name);
      EXPECT_EQ(m.labelLegibility[i].scale, stations::String(scale));
      EXPECT_EQ(m.labelLegibility[i].factor, l.Factor);
      EXPECT_EQ(m.labelLegibility[i].loss, l.Loss);
    }
  }
  // Looks for the complete capabilities JSON, so a route that computed different rows for its
  // printers would be noticed.
  EXPECT_NE(rec.Body.find(json::Marshal(caps).value()), std::string::npos) << rec.Body;
}

TEST(PrinterBench, Faults) {
  benchRoutes r;
  auto rec = r.get({}, "Bad/ID");
  EXPECT_EQ(rec.Code, 400);
  EXPECT_NE(rec.Body.find(R"("parameter":"stationId")"), std::string::npos) << rec.Body;
  // The station ID is parsed before the bench is read, so a malformed one must leave the marker
  // untouched.
  EXPECT_EQ(r.bench->asked, "-");
  // Registering without a bench must work; the route then exists and answers that it is
  // unavailable.
  areaRoutes none([](recordingMux& mux) { RegisterPrint(mux, nullptr, nullptr, nullptr, nullptr, {}, nullptr); });
  EXPECT_EQ(ErrorCode(none.serve("GET", "/api/v1/print/printers")), "internal.unavailable");
}

// The PUT-then-read path over the stored stations and profiles.
class PrintProfileStore : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up may skip or fail, and a return there doesn't end this function. Without the
    // check the code below would go on with a store that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    auto repo = repository::stations::New(store_);
    deps_.Workstation = std::make_shared<const stations::Workstation>(
        stations::NewWorkstation(repo, stations::WorkstationIdentity{stationID("st-1"), "Kasse 1"}));
    // One repository serves as both arguments, so the profiles and the workstation above work on
    // the same stations.
    deps_.Printers = std::make_shared<storedProfiles>(stations::NewPrintProfiles(repo, repo));
  }
  // Sends a GET when the body is empty and a PUT otherwise, so put("") reads the profile back.
  // Routes are built anew for each call, which leaves the store as the only place where state can
  // survive.
  http::ResponseRecorder put(const std::string& body) {
    areaRoutes routes([&](recordingMux& mux) { RegisterStations(mux, std::make_shared<const StationsDeps>(deps_)); });
    // Must be set before serving, so that the request acts for the tenant of this test's store.
    routes.pharmacy = tenant_;
    return routes.serve(body.empty() ? "GET" : "PUT", "/api/v1/workstation/print-profile", body);
  }
  StationsDeps deps_;
};

// The second PUT leaves out the documents, and the label configuration from the first must be gone
// afterwards.
TEST_F(PrintProfileStore, ReplacesTheWholeProfile) {
  auto rec = put(R"({"default":{"printer":"P1"},"documents":{"label":{"printer":"L","paper":"label59x102"}}})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("label":{"printer":"L","paper":"label59x102")"), std::string::npos) << rec.Body;
  rec = put(R"({"default":{"printer":"P2"}})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // Reads back through the store, because the answer to a PUT alone could merely repeat what was
  // sent.
  rec = put("");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("profile":{"default":{"printer":"P2","paper":"","scale":"printerDefault",)"
                          R"("orientation":"auto"},"documents":{}})"),
            std::string::npos)
      << rec.Body;
}

TEST_F(PrintProfileStore, RefusalsStoreNothing) {
  // Gives the store a known profile, so the last check can tell an untouched profile from one that
  // was never saved.
  ASSERT_EQ(put(R"({"default":{"printer":"P1"}})").Code, 200);
  const std::string long_media(256, 'm');
  struct refusal {
    std::string body;
    int status;
    // The field the answer must name, empty when none is checked. Faults in deviceMedia are
    // reported under "paper", not under its own name.
    std::string code, field;
  };
  const std::vector<refusal> cases = {
      {R"({"documents":{"label":{"printer":"P","paper":"A6"}}})", 409, "station.print_setting_enforced", ""},
      {R"({"default":{"printer":"P","deviceMedia":")" + long_media + R"("}})", 422, "validation.too_long", "paper"},
      {R"({"default":{"printer":"P","deviceMedia":"a\u2028b"}})", 422, "validation.malformed", "paper"},
      {R"({"default":{"deviceMedia":"roll"}})", 422, "validation.malformed", "paper"},
      {R"({"default":{"printer":")" + std::string(129, 'p') + R"("}})", 422, "validation.too_long", "printer"},
  };
  for (const auto& c : cases) {
    auto rec = put(c.body);
    // Shortened to 80 characters, as one body holds a 256-character medium and would flood the
    // message.
    EXPECT_EQ(rec.Code, c.status) << c.body.substr(0, 80) << ": " << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code) << rec.Body;
    if (!c.field.empty()) {
      EXPECT_NE(rec.Body.find(R"("field":")" + c.field + "\""), std::string::npos) << rec.Body;
    }
  }
  // Read once after all refusals, so a partial write by any of them that changed the default
  // printer would show here.
  auto rec = put("");
  EXPECT_NE(rec.Body.find(R"("profile":{"default":{"printer":"P1",)"), std::string::npos) << rec.Body;
}

}  // namespace
}  // namespace veltrano::httpapi
