/*
 * Turns JSON print settings into station print profiles and back, and answers the workstation and
 * printer-list requests. A write is decoded into a body struct, parsed into stations types, saved,
 * and then answered through the same read path as a GET. Answers are assembled from small view
 * structs, whose JsonFields methods name the JSON keys. Label legibility is worked out on the way
 * out from the tenant's label artwork, once for the papers a document allows and once for the
 * media a printer reports. Handlers settle the tenant first and stop at the first step that fails.
 */
#include "server/internal/httpapi/printprofiles.h"

#include <array>
#include <optional>
#include <set>

#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/documents.h"
#include "server/internal/httpapi/printing.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/stations_routes.h"

namespace veltrano::httpapi {

void printConfigBody::JsonFields(json::Fields<printConfigBody>& f) {
  f.Field("deviceMedia", &printConfigBody::deviceMedia);
  f.Field("printer", &printConfigBody::printer);
  f.Field("paper", &printConfigBody::paper);
  f.Field("copies", &printConfigBody::copies, json::kOmitEmpty);
  f.Field("scale", &printConfigBody::scale);
  f.Field("orientation", &printConfigBody::orientation);
}

// Both members are optional. decodeCurrentPrintProfile refuses a body that has neither, so a
// request must name at least one of the two keys.
void currentPrintProfileBody::JsonFields(json::Fields<currentPrintProfileBody>& f) {
  f.Field("default", &currentPrintProfileBody::defaultConfig);
  f.Field("documents", &currentPrintProfileBody::documents);
}

void printConfigView::JsonFields(json::Fields<printConfigView>& f) {
  f.Field("deviceMedia", &printConfigView::deviceMedia, json::kOmitEmpty);
  f.Field("printer", &printConfigView::printer);
  f.Field("paper", &printConfigView::paper);
  f.Field("scale", &printConfigView::scale);
  f.Field("orientation", &printConfigView::orientation);
}

void printProfileView::JsonFields(json::Fields<printProfileView>& f) {
  f.Field("station", &printProfileView::station);
  f.Field("default", &printProfileView::defaultConfig);
  f.Field("documents", &printProfileView::documents);
}

// Has the same two keys as printProfileView but no station, because the caller is asking about its
// own workstation.
void currentPrintProfile::JsonFields(json::Fields<currentPrintProfile>& f) {
  f.Field("default", &currentPrintProfile::defaultConfig);
  f.Field("documents", &currentPrintProfile::documents);
}

void printLegibilityView::JsonFields(json::Fields<printLegibilityView>& f) {
  f.Field("paper", &printLegibilityView::paper);
  f.Field("scale", &printLegibilityView::scale);
  f.Field("driverDecides", &printLegibilityView::driverDecides);
  f.Field("factor", &printLegibilityView::factor);
  f.Field("smallestTypePt", &printLegibilityView::smallestTypePt);
  f.Field("fitsAtActualSize", &printLegibilityView::fitsAtActualSize);
  f.Field("documentWidthMm", &printLegibilityView::documentWidthMm);
  f.Field("documentHeightMm", &printLegibilityView::documentHeightMm);
  f.Field("paperWidthMm", &printLegibilityView::paperWidthMm);
  f.Field("paperHeightMm", &printLegibilityView::paperHeightMm);
  f.Field("floorPt", &printLegibilityView::floorPt);
  f.Field("legible", &printLegibilityView::legible);
  f.Field("loss", &printLegibilityView::loss);
}

void printDocumentView::JsonFields(json::Fields<printDocumentView>& f) {
  f.Field("key", &printDocumentView::key);
  f.Field("paper", &printDocumentView::paper);
  f.Field("scale", &printDocumentView::scale);
  f.Field("papers", &printDocumentView::papers, json::kOmitEmpty);
  f.Field("legibility", &printDocumentView::legibility, json::kOmitEmpty);
}

// The choice lists live in the nested assignment member. Computing them here puts them beside
// "profile" in one flat JSON object instead of under a key of their own.
void currentPrintAssignmentView::JsonFields(json::Fields<currentPrintAssignmentView>& f) {
  f.Field("profile", &currentPrintAssignmentView::profile);
  f.Computed("documents", [](const currentPrintAssignmentView& v) { return v.assignment.documents; });
  f.Computed("paperSizes", [](const currentPrintAssignmentView& v) { return v.assignment.paperSizes; });
  f.Computed("scales", [](const currentPrintAssignmentView& v) { return v.assignment.scales; });
  f.Computed("orientations", [](const currentPrintAssignmentView& v) { return v.assignment.orientations; });
}

void stationRowView::JsonFields(json::Fields<stationRowView>& f) {
  f.Field("id", &stationRowView::id);
  f.Field("label", &stationRowView::label);
  f.Field("room", &stationRowView::room);
}

void printerMediaView::JsonFields(json::Fields<printerMediaView>& f) {
  // Filled for media in a printer's capability list and left empty for the loaded medium, so there
  // the key drops out of the answer.
  f.Field("labelLegibility", &printerMediaView::labelLegibility, json::kOmitEmpty);
  f.Field("name", &printerMediaView::name);
  f.Field("widthMm", &printerMediaView::widthMm);
  f.Field("heightMm", &printerMediaView::heightMm);
}

void printerCapabilitiesView::JsonFields(json::Fields<printerCapabilitiesView>& f) {
  f.Field("media", &printerCapabilitiesView::media);
  f.Field("defaultMedia", &printerCapabilitiesView::defaultMedia);
  f.Field("readyMedia", &printerCapabilitiesView::readyMedia);
  f.Field("scaling", &printerCapabilitiesView::scaling);
}

void printerView::JsonFields(json::Fields<printerView>& f) {
  // Unset when the printer reported no capabilities, which a client can tell apart from
  // capabilities with an empty media list.
  f.Field("capabilities", &printerView::capabilities, json::kOmitEmpty);
  f.Field("name", &printerView::name);
  f.Field("default", &printerView::isDefault);
  f.Field("model", &printerView::model);
  f.Field("media", &printerView::media, json::kOmitEmpty);
}

void assignmentView::JsonFields(json::Fields<assignmentView>& f) {
  f.Field("doctype", &assignmentView::doctype);
  f.Field("printer", &assignmentView::printer);
  f.Field("known", &assignmentView::known);
}

void printBenchView::JsonFields(json::Fields<printBenchView>& f) {
  f.Field("ok", &printBenchView::ok);
  f.Field("configured", &printBenchView::configured);
  f.Field("reachable", &printBenchView::reachable);
  f.Field("simulated", &printBenchView::simulated);
  f.Field("partial", &printBenchView::partial);
  f.Field("problem", &printBenchView::problem, json::kOmitEmpty);
  f.Field("printers", &printBenchView::printers);
  f.Field("stationId", &printBenchView::stationId);
  f.Field("assignments", &printBenchView::assignments);
}

namespace {

// The order here is the order of the "documents" list in the answer. A new document type shows up
// there once it is added to this array; the compiler does not ask for it.
constexpr std::array kStationDocuments = {
    stations::Document::kLabel,        stations::Document::kOrderDetailsLabel, stations::Document::kProtocol,
    stations::Document::kPrescription, stations::Document::kInvoice,           stations::Document::kOrderConfirmation,
    stations::Document::kDHL,
};
constexpr std::array kPaperSizes = {
    stations::PaperSize::kDefault,    stations::PaperSize::kA4,          stations::PaperSize::kA5,
    stations::PaperSize::kA6,         stations::PaperSize::kA7,          stations::PaperSize::kLetter,
    stations::PaperSize::kLabel36x89, stations::PaperSize::kLabel59x102, stations::PaperSize::kLabel104x159,
    stations::PaperSize::kDHL100x150, stations::PaperSize::kDHL104x210,
};
// Serves two purposes: it is the "scales" choice list, and it is the set of scales the legibility
// loops try for a paper or medium. Adding a scale therefore also adds candidate legibility rows.
constexpr std::array kScales = {stations::PrintScale::kPrinterDefault, stations::PrintScale::kNoScale,
                                stations::PrintScale::kFit, stations::PrintScale::kShrink};
constexpr std::array kOrientations = {stations::PrintOrientation::kAuto, stations::PrintOrientation::kPortrait,
                                      stations::PrintOrientation::kLandscape};

// The values are matched to members by position, so this list must follow the declaration order in
// the header. The enum settings go out as their string forms.
printConfigView printConfigViewOf(const stations::PrintConfig& c) {
  return {c.DeviceMedia, c.Printer, stations::String(c.Paper), stations::String(c.Scale),
          stations::String(c.Orientation)};
}

// Filled by position as well: several neighbours are plain measurements, and swapping two of the
// same type would still compile but send wrong figures. The paper name is passed in because it may
// be a paper size or a printer's own medium name.
printLegibilityView legibilityViewOf(std::string paper, stations::PrintScale scale, const printing::Legibility& l) {
  return {std::move(paper),
          stations::String(scale),
          l.DriverDecides,
          l.Factor,
          l.SmallestTypePt,
          l.FitsAtActualSize,
          l.DocumentWidthMM,
          l.DocumentHeightMM,
          l.PaperWidthMM,
          l.PaperHeightMM,
          l.FloorPt,
          l.Legible,
          l.Loss};
}

// The artwork a document's legibility is judged on; none for documents without a label paper.
std::optional<printing::LabelArtwork> legibilityArtworkOf(stations::Document document,
                                                          const printing::LabelArtwork& artwork) {
  // The plain label is judged on the artwork passed in, while the order details label uses the
  // standard artwork whatever the tenant has. Other documents give nullopt, which ends up as no
  // legibility rows.
  if (document == stations::Document::kLabel) return artwork;
  if (document == stations::Document::kOrderDetailsLabel) return printing::StandardLabelArtwork();
  return std::nullopt;
}

void handleWorkstation(http::ResponseWriter& w, const http::Request& r, const StationsDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Workstation) return refuseUnavailable(w);
  auto current = deps.Workstation->Current(r.Context(), pharmacy);
  if (!current.has_value()) return response::Error(w, stationFault(current.error()));
  const stations::Station& s = current->Station;
  response::JSON(w, 200, stationRowView{s.ID.String(), s.Label, stations::String(s.Room)});
}

// Serves both GET and PUT. The write flag picks the tenant check, stationAdminTenant for a write
// and pharmacyTenant for a read, and adds the decode and save steps; the rest is shared, so both
// answers have the same shape.
void handleCurrentPrintProfile(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps, bool write) {
  auto [pharmacy, ok] = write ? stationAdminTenant(w, r) : pharmacyTenant(w, r);
  if (!ok) return;
  // Saving belongs to currentPrintService, so the printers service is cast to it. The cast yields
  // null both for a null pointer and for a service of another type, so the check below also
  // protects the List call further down. It applies to reads too.
  auto* saver = dynamic_cast<currentPrintService*>(deps.Printers.get());
  if (!deps.Workstation || saver == nullptr) return refuseUnavailable(w);
  auto current = deps.Workstation->Current(r.Context(), pharmacy);
  if (!current.has_value()) return response::Error(w, stationFault(current.error()));
  // The station comes from the workstation lookup and not from the request body, so a PUT changes
  // the profile of the station the caller is working at.
  const stations::StationID station = current->Station.ID;
  if (write) {
    auto profile = decodeCurrentPrintProfile(w, r, station);
    if (!profile) return;
    // The answer re-reads the store below, so what Save hands back is not needed.
    auto saved = saver->Save(r.Context(), pharmacy, station, *profile);
    if (!saved.has_value()) return response::Error(w, stationFault(saved.error()));
  }
  auto profiles = deps.Printers->List(r.Context(), pharmacy);
  if (!profiles.has_value()) return response::Error(w, stationFault(profiles.error()));
  // A station with no stored profile keeps this default-constructed one, so the client gets a 200
  // with default settings rather than an error.
  stations::PrintProfile profile;
  if (auto it = profiles->find(station); it != profiles->end()) profile = it->second;
  const printing::LabelArtwork artwork = labelArtworkOf(r.Context(), deps.LabelArtwork, pharmacy);
  response::JSON(w, 200, currentPrintAssignmentOf(station, artwork, profile));
}

}  // namespace

// Without a workstation service the result is a successful empty string, not a failure. Callers
// must treat an empty ID as "no current station"; a failed lookup is passed on as an error.
Result<std::string> currentWorkstationID(const Context& ctx, const stations::Workstation* workstation,
                                         const tenant::ID& tenant) {
  if (workstation == nullptr) return std::string();
  auto current = workstation->Current(ctx, tenant);
  if (!current.has_value()) return Fail(current.error());
  return current->Station.ID.String();
}

// Paper, scale and orientation are parsed when present; an absent one keeps the default of
// PrintConfig. Device media and printer are copied as given. The first value that does not parse
// ends the work, so a body with a bad paper and a bad scale is reported for "paper".
Result<stations::PrintConfig> printConfigOf(const printConfigBody& body) {
  stations::PrintConfig c;
  c.DeviceMedia = body.deviceMedia;
  c.Printer = body.printer;
  // Tests presence, not content: a paper sent as an empty string still goes to the parser.
  if (body.paper) {
    auto paper = stations::ParsePaperSize(*body.paper);
    if (!paper.has_value()) return Fail(invalidPrintParameter("paper", paper.error()));
    c.Paper = *paper;
  }
  if (body.scale) {
    auto scale = stations::ParsePrintScale(*body.scale);
    if (!scale.has_value()) return Fail(invalidPrintParameter("scale", scale.error()));
    c.Scale = *scale;
  }
  if (body.orientation) {
    auto orientation = stations::ParsePrintOrientation(*body.orientation);
    if (!orientation.has_value()) return Fail(invalidPrintParameter("orientation", orientation.error()));
    c.Orientation = *orientation;
  }
  return c;
}

// All or nothing: one bad station, document key or setting fails the whole list, and no partial
// map is returned. The error names the parameter at fault.
Result<std::map<stations::StationID, stations::PrintProfile>> printProfilesOf(
    const std::vector<printProfileEntry>& entries) {
  std::map<stations::StationID, stations::PrintProfile> out;
  for (const auto& entry : entries) {
    auto station = stations::ParseStationID(entry.station);
    if (!station.has_value()) return Fail(invalidPrintParameter("station", station.error()));
    // Compares parsed IDs, so two spellings that parse to the same station count as a duplicate.
    // Without this check the emplace below would keep the first entry and silently drop the
    // second.
    if (out.contains(*station)) return Fail(invalidPrintParameter("station"));
    stations::PrintProfile profile;
    auto def = printConfigOf(entry.defaultConfig);
    if (!def.has_value()) return Fail(def.error());
    profile.Default = *def;
    // Absent documents leave profile.Documents unset, while an empty object sets it to an empty
    // map. The two stay distinct in the domain type.
    if (entry.documents) {
      std::map<stations::Document, stations::PrintConfig> docs;
      for (const auto& [key, body] : *entry.documents) {
        auto doc = stations::ParseDocument(key);
        if (!doc.has_value()) return Fail(invalidPrintParameter("documents", doc.error()));
        auto config = printConfigOf(body);
        if (!config.has_value()) return Fail(config.error());
        // If two keys parse to the same document, the one visited later wins.
        docs[*doc] = *config;
      }
      profile.Documents = std::move(docs);
    }
    out.emplace(*station, std::move(profile));
  }
  return out;
}

printProfileView printProfileViewOf(const stations::StationID& station, const stations::PrintProfile& profile) {
  printProfileView v;
  v.station = station.String();
  v.defaultConfig = printConfigViewOf(profile.Default);
  // An unset map and an empty one look the same from here on: both leave v.documents empty.
  if (profile.Documents) {
    for (const auto& [doc, config] : *profile.Documents) v.documents[stations::String(doc)] = printConfigViewOf(config);
  }
  return v;
}

// Pairs each allowed paper with each scale, paper by paper, and keeps the pairs that apply. With
// two allowed papers and the four scales that is at most eight rows, the first paper's rows coming
// first. A document without artwork gives an empty list.
std::vector<printLegibilityView> printLegibilityViewOf(stations::Document document,
                                                       const printing::LabelArtwork& artwork) {
  std::vector<printLegibilityView> out;
  const auto art = legibilityArtworkOf(document, artwork);
  if (!art) return out;
  for (stations::PaperSize paper : stations::AllowedPapers(document)) {
    for (stations::PrintScale scale : kScales) {
      auto [l, applies] = printing::LegibilityOfLabel(paper, scale, art->WidthPt, art->HeightPt, art->SmallestPt);
      // When applies is false the legibility value has no meaning for this pair, so the row is
      // left out rather than sent with blank figures.
      if (applies) out.push_back(legibilityViewOf(stations::String(paper), scale, l));
    }
  }
  return out;
}

printDocumentView printDocumentViewOf(stations::Document document, const printing::LabelArtwork& artwork) {
  // Resolving an empty profile yields the paper and scale the document gets when a station has set
  // nothing. The station's own choices are sent separately, under "profile".
  const stations::PrintConfig resolved = stations::ResolvePrintConfig(stations::PrintProfile{}, document);
  printDocumentView v;
  v.key = stations::String(document);
  v.paper = stations::String(resolved.Paper);
  v.scale = stations::String(resolved.Scale);
  for (stations::PaperSize paper : stations::AllowedPapers(document)) v.papers.push_back(stations::String(paper));
  v.legibility = printLegibilityViewOf(document, artwork);
  return v;
}

// Nothing here depends on a station: the lists come from the fixed arrays above, and the artwork
// affects just the legibility rows of the documents.
printAssignmentView printAssignmentViewOf(const printing::LabelArtwork& artwork) {
  printAssignmentView v;
  for (stations::Document d : kStationDocuments) v.documents.push_back(printDocumentViewOf(d, artwork));
  for (stations::PaperSize p : kPaperSizes) v.paperSizes.push_back(stations::String(p));
  for (stations::PrintScale s : kScales) v.scales.push_back(stations::String(s));
  for (stations::PrintOrientation o : kOrientations) v.orientations.push_back(stations::String(o));
  return v;
}

// Returns nullopt once an error answer is on its way, so the caller must just return and write
// nothing more.
std::optional<stations::PrintProfile> decodeCurrentPrintProfile(http::ResponseWriter& w, http::Request& r,
                                                                const stations::StationID& station) {
  currentPrintProfileBody body;
  if (!response::DecodeJSON(w, r, body)) return std::nullopt;
  if (!body.defaultConfig && !body.documents) {
    response::Error(w, apperr::New("request.missing_parameter"));
    return std::nullopt;
  }
  // Wraps the body as a one-entry list so that printProfilesOf applies the same parsing and the
  // same error names. A body with documents alone gets a blank default config here; the stored
  // default is not merged in.
  printProfileEntry entry{station.String(), body.defaultConfig.value_or(printConfigBody{}), body.documents};
  auto profiles = printProfilesOf({entry});
  if (!profiles.has_value()) {
    response::Error(w, profiles.error());
    return std::nullopt;
  }
  // Relies on the station's string form parsing back to the same ID; otherwise at would throw.
  return profiles->at(station);
}

currentPrintAssignmentView currentPrintAssignmentOf(const stations::StationID& station,
                                                    const printing::LabelArtwork& artwork,
                                                    const stations::PrintProfile& profile) {
  // Reuses the full profile view and moves out the two parts needed, leaving the station ID
  // behind.
  printProfileView p = printProfileViewOf(station, profile);
  return {currentPrintProfile{std::move(p.defaultConfig), std::move(p.documents)}, printAssignmentViewOf(artwork)};
}

// Absent capabilities stay absent instead of becoming an empty view. Every reported medium is
// listed, even one for which no scale gives a legibility row.
std::optional<printerCapabilitiesView> printerCapabilitiesViewOf(
    const std::optional<printing::PrinterCapabilities>& capabilities, const labelArtworkFunc& artwork) {
  if (!capabilities) return std::nullopt;
  printerCapabilitiesView v{{}, capabilities->DefaultMedia, capabilities->ReadyMedia, capabilities->Scaling};
  for (const auto& m : capabilities->Media) {
    printerMediaView mv{{}, m.Name, m.WidthMM, m.HeightMM};
    // Asked for inside the loop, so a printer that reports no media causes no artwork lookup. It
    // runs once per medium, which is why the caller passes a function that remembers its result.
    const printing::LabelArtwork art = artwork();
    for (stations::PrintScale scale : kScales) {
      // Judges the artwork against the medium's reported size in millimetres, where
      // printLegibilityViewOf works from a known paper size.
      auto [l, applies] =
          printing::LegibilityForArtwork(scale, art.WidthPt, art.HeightPt, art.SmallestPt, m.WidthMM, m.HeightMM);
      if (applies) mv.labelLegibility.push_back(legibilityViewOf(m.Name, scale, l));
    }
    v.media.push_back(std::move(mv));
  }
  return v;
}

printBenchView printBenchViewOf(bool configured, bool simulated, const labelArtworkFunc& artwork,
                                const printing::Bench& bench) {
  const printing::Inventory& inv = bench.Inventory;
  printBenchView v;
  // Either side can set this flag: with configured false and inv.Configured true the answer says
  // true. The simulated flag is joined the same way, while reachable and partial come from the
  // inventory alone.
  v.configured = configured || inv.Configured;
  v.reachable = inv.Reachable;
  v.simulated = simulated || inv.Simulated;
  v.partial = inv.Partial;
  v.problem = inv.Problem;
  for (const auto& p : inv.Printers) {
    printerView pv{printerCapabilitiesViewOf(p.Capabilities, artwork), p.Name, p.Default, p.Model, std::nullopt};
    // The loaded medium is shown as reported; its legibility is the capability list's business.
    if (!p.Media.IsZero()) pv.media = printerMediaView{{}, p.Media.Name, p.Media.WidthMM, p.Media.HeightMM};
    v.printers.push_back(std::move(pv));
  }
  v.stationId = bench.Station.String();
  for (const auto& a : bench.Assignments) v.assignments.push_back({a.Doc.String(), a.Printer, a.Known});
  return v;
}

void handlePrintPrinters(http::ResponseWriter& w, const http::Request& r, const std::shared_ptr<PrintBench>& bench,
                         PrintSeam seam, const std::shared_ptr<LabelArtworkSource>& label_artwork) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!bench) return refuseUnavailable(w);
  // The station is optional, but one that is given and not valid ends the request here, before the
  // bench is read.
  auto [station, valid] = optionalPrintStationOf(w, r);
  if (!valid) return;
  auto read = bench->Bench(r.Context(), pharmacy, station);
  if (!read.has_value()) return response::Error(w, printFault(read.error()));
  std::optional<printing::LabelArtwork> artwork;
  // Loads the artwork on first use and keeps it for the rest of the request: three printers with
  // five media each ask fifteen times but cause one lookup, and a bench without media causes none.
  // The lambda holds references to locals of this handler, so it must not be stored beyond the
  // call below.
  const labelArtworkFunc once = [&]() -> printing::LabelArtwork {
    if (!artwork) artwork = labelArtworkOf(r.Context(), label_artwork, pharmacy);
    return *artwork;
  };
  response::JSON(w, 200, printBenchViewOf(seam.Configured, seam.Simulated, once, *read));
}

// Each handler captures its own copy of the shared pointer, which keeps the dependencies alive as
// long as the route exists. The GET and PUT on the print profile differ in the final flag alone.
void registerWorkstation(recordingMux& mux, const std::shared_ptr<const StationsDeps>& deps) {
  mux.HandleFunc("GET /api/v1/workstation",
                 [deps](http::ResponseWriter& w, http::Request& r) { handleWorkstation(w, r, *deps); });
  mux.HandleFunc("GET /api/v1/workstation/print-profile",
                 [deps](http::ResponseWriter& w, http::Request& r) { handleCurrentPrintProfile(w, r, *deps, false); });
  mux.HandleFunc("PUT /api/v1/workstation/print-profile",
                 [deps](http::ResponseWriter& w, http::Request& r) { handleCurrentPrintProfile(w, r, *deps, true); });
}

}  // namespace veltrano::httpapi
