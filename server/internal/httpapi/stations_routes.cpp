/*
 * Answers the HTTP routes for stations and rooms: filling profile, room printers, print policy and
 * label artwork, with the room list, configuration and orders handled by functions declared
 * elsewhere. A handler first settles the tenant, then what the request names, such as room and
 * station, and only then asks a service. The helpers here that return a flag or an optional have
 * already written the refusal when they fail, so the caller must just return. RegisterStations
 * binds the routes to one copy of the dependencies, and a service missing there is answered per
 * request.
 */
#include "server/internal/httpapi/stations_routes.h"

#include <functional>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/authz/authz.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/room_config_write.h"
#include "server/internal/httpapi/room_views.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"

namespace veltrano::httpapi {

// The quoted names are what clients see in the JSON; renaming a C++ member must not change them.
void fillingProfileView::JsonFields(json::Fields<fillingProfileView>& f) {
  f.Field("station", &fillingProfileView::station);
  f.Field("proposeBatch", &fillingProfileView::proposeBatch);
}

void roomPrinterRowView::JsonFields(json::Fields<roomPrinterRowView>& f) {
  f.Field("doctype", &roomPrinterRowView::doctype);
  f.Field("printer", &roomPrinterRowView::printer);
  f.Field("paper", &roomPrinterRowView::paper);
  f.Field("scale", &roomPrinterRowView::scale);
  f.Field("orientation", &roomPrinterRowView::orientation);
}

void roomPrinterView::JsonFields(json::Fields<roomPrinterView>& f) {
  f.Field("room", &roomPrinterView::room);
  f.Field("station", &roomPrinterView::station);
  f.Field("documents", &roomPrinterView::documents);
}

void roomPrintPolicyView::JsonFields(json::Fields<roomPrintPolicyView>& f) {
  f.Field("room", &roomPrintPolicyView::room);
  f.Field("documents", &roomPrintPolicyView::documents);
  f.Field("protocolPaper", &roomPrintPolicyView::protocolPaper);
}

void labelArtworkView::JsonFields(json::Fields<labelArtworkView>& f) {
  f.Field("widthPt", &labelArtworkView::widthPt);
  f.Field("heightPt", &labelArtworkView::heightPt);
  f.Field("smallestTypePt", &labelArtworkView::smallestTypePt);
}

namespace {

// Optional, so that a body without the member can be told from one that sends false: {} is
// refused, {"proposeBatch":false} is saved.
struct fillingProfileBodyIn {
  std::optional<bool> proposeBatch;
  static void JsonFields(json::Fields<fillingProfileBodyIn>& f) {
    f.Field("proposeBatch", &fillingProfileBodyIn::proposeBatch);
  }
};

// The documents a configuration switches on, in the fixed order.
std::vector<stations::Document> switchedOn(const stations::RoomConfig& config) {
  std::vector<stations::Document> out;
  // Walks the fixed list and not the map, so the order does not depend on how the configuration is
  // stored. A document missing from the map counts as switched off, the same as one set to false.
  for (stations::Document d : stations::Documents()) {
    auto it = config.Documents.find(d);
    if (it != config.Documents.end() && it->second) out.push_back(d);
  }
  return out;
}

using stationHandler = std::function<void(http::ResponseWriter&, http::Request&, const StationsDeps&)>;

// Serves both reading and saving, which differ only in the middle: save decodes the body and
// stores it, otherwise the profile is resolved. Tenant, service and station are checked before the
// body is decoded, so a request failing there changes nothing.
void handleFillingProfile(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps, bool save) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Filling) {
    refuseUnavailable(w);
    return;
  }
  // The station may have come from the JSON body; the step that looked it up put the bytes back,
  // so DecodeJSON below can still read them.
  auto [station, named] = requestStation(w, r);
  if (!named) return;
  Result<stations::FillingProfile> profile;
  if (save) {
    fillingProfileBodyIn body;
    if (!response::DecodeJSON(w, r, body)) return;
    if (!body.proposeBatch) {
      response::Error(w, apperr::MissingParameter("proposeBatch"));
      return;
    }
    profile = deps.Filling->Save(r.Context(), pharmacy, station, stations::FillingProfile{*body.proposeBatch});
  } else {
    profile = deps.Filling->Resolve(r.Context(), pharmacy, station);
  }
  if (!profile.has_value()) {
    response::Error(w, stationFault(profile.error()));
    return;
  }
  // Shows the profile the service returned, after a save too, and not the value the client sent.
  response::JSON(w, 200, fillingProfileView{station.String(), profile->ProposeBatch});
}

}  // namespace

// The room is checked before the reader, so an unknown room gets "not found" even when no reader
// is set up.
void handleRoomPrinters(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<RoomPrinterReader>& reader) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  auto [room, known] = stationRoomParam(w, r);
  if (!known) return;
  if (!reader) {
    refuseUnavailable(w);
    return;
  }
  auto [station, named] = requestStation(w, r);
  if (!named) return;
  auto printers = reader->RoomPrinters(r.Context(), pharmacy, station, room);
  if (!printers.has_value()) {
    response::Error(w, stationFault(printers.error()));
    return;
  }
  roomPrinterView view{stations::String(room), station.String(), {}};
  // Lists the printers in the fixed document order; a document the reader left out gets no row,
  // not an empty one.
  for (stations::Document d : stations::Documents()) {
    auto it = printers->find(d);
    if (it == printers->end()) continue;
    const stations::PrintConfig& c = it->second;
    view.documents.push_back({stations::String(d), c.Printer, stations::String(c.Paper), stations::String(c.Scale),
                              stations::String(c.Orientation)});
  }
  response::JSON(w, 200, view);
}

namespace {

void handleRoomPrintPolicy(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps) {
  // The policy is per room, so no station is needed here. An empty result means the refusal has
  // already been written.
  auto config = requestRoomConfig(w, r, deps);
  if (!config) return;
  roomPrintPolicyView view{stations::String(config->first), {}, ""};
  for (stations::Document d : switchedOn(config->second)) view.documents.push_back(stations::String(d));
  response::JSON(w, 200, view);
}

void handleLabelArtwork(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  // The route takes no parameters, and ForceQuery also catches a bare "?" with nothing after it.
  if (!r.URL.RawQuery.empty() || r.URL.ForceQuery) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return;
  }
  // A missing source is no refusal here, unlike in the other handlers: the standard artwork is
  // used instead.
  const printing::LabelArtwork art = labelArtworkOf(deps.LabelArtwork, r.Context(), pharmacy);
  response::JSON(w, 200, labelArtworkView{art.WidthPt, art.HeightPt, art.SmallestPt});
}

}  // namespace

// Reads the room's configuration, then resolves a printer for each switched-on document; with two
// of three switched on, Resolve runs twice. The first error ends the call, so a caller never gets
// a partial map. Both services are used without a check, so they must be set, which
// RegisterStations ensures before building this reader.
Result<std::map<stations::Document, stations::PrintConfig>> configuredRoomPrinters::RoomPrinters(
    const Context& ctx, const tenant::ID& tenant, const stations::StationID& station, stations::Room room) {
  auto config = deps_.Config->Config(ctx, tenant, room);
  if (!config.has_value()) return Fail(config.error());
  std::map<stations::Document, stations::PrintConfig> out;
  for (stations::Document d : switchedOn(*config)) {
    auto resolved = deps_.Printers->Resolve(ctx, tenant, station, d);
    if (!resolved.has_value()) return Fail(resolved.error());
    out.emplace(d, std::move(*resolved));
  }
  return out;
}

std::pair<stations::Room, bool> stationRoomParam(http::ResponseWriter& w, const http::Request& r) {
  auto room = stations::ParseRoom(r.PathValue("room"));
  if (!room.has_value()) {
    // A room that does not parse is treated as an address that does not exist, not as a bad
    // parameter. The room returned with false is only a filler and must not be used.
    response::Error(w, apperr::New("resource.not_found"));
    return {stations::Room::kNone, false};
  }
  return {*room, true};
}

// Bundles the checks shared by room routes in a fixed order: tenant, room, service, then the
// configuration itself. An empty result means the answer is already written, and writing another
// would spoil it.
std::optional<std::pair<stations::Room, stations::RoomConfig>> requestRoomConfig(http::ResponseWriter& w,
                                                                                 const http::Request& r,
                                                                                 const StationsDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return std::nullopt;
  auto [room, known] = stationRoomParam(w, r);
  if (!known) return std::nullopt;
  if (!deps.Config) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  auto config = deps.Config->Config(r.Context(), pharmacy, room);
  if (!config.has_value()) {
    response::Error(w, stationFault(config.error()));
    return std::nullopt;
  }
  return std::pair{room, std::move(*config)};
}

// The capability is checked against the very pharmacy the request resolved to. On refusal the
// pharmacy is still returned, so callers must go by the flag.
std::pair<tenant::ID, bool> stationAdminTenant(http::ResponseWriter& w, const http::Request& r) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return {pharmacy, false};
  if (!requireCapability(w, r, authz::Capability::ManageStations, pharmacy)) return {pharmacy, false};
  return {pharmacy, true};
}

// Relies on station::Resolve having run earlier in the chain; without it the context is empty and
// every request is told that stationId is missing. Blanks are trimmed there, so a header of only
// spaces also counts as missing, while a value that does not parse gets its own error.
std::pair<stations::StationID, bool> requestStation(http::ResponseWriter& w, const http::Request& r) {
  const std::string sent = station::From(r.Context());
  if (sent.empty()) {
    response::Error(w, apperr::MissingParameter("stationId"));
    return {{}, false};
  }
  auto id = stations::ParseStationID(sent);
  if (!id.has_value()) {
    response::Error(w, stationFault(id.error()));
    return {{}, false};
  }
  return {*id, true};
}

printing::LabelArtwork labelArtworkOf(const std::shared_ptr<LabelArtworkSource>& source, const Context& ctx,
                                      const tenant::ID& tenant) {
  return source ? source->LabelArtwork(ctx, tenant) : printing::StandardLabelArtwork();
}

// Without deps an empty record is used, so the routes still exist and answer that the service is
// unavailable, rather than being unknown addresses.
void RegisterStations(recordingMux& mux, std::shared_ptr<const StationsDeps> deps) {
  // The handlers read a copy: later changes to the caller's record do not reach them.
  auto copy = std::make_shared<const StationsDeps>(deps ? *deps : StationsDeps{});
  registerWorkstation(mux, copy);
  std::shared_ptr<RoomPrinterReader> printers;
  // Needs both services; with either missing the pointer stays null and handleRoomPrinters refuses
  // the request.
  if (copy->Config && copy->Printers) printers = std::make_shared<configuredRoomPrinters>(*copy);
  const std::pair<const char*, stationHandler> routes[] = {
      {"GET /api/v1/stations/filling-profile",
       [](http::ResponseWriter& w, http::Request& r, const StationsDeps& d) { handleFillingProfile(w, r, d, false); }},
      {"PUT /api/v1/stations/filling-profile",
       [](http::ResponseWriter& w, http::Request& r, const StationsDeps& d) { handleFillingProfile(w, r, d, true); }},
      {"GET /api/v1/rooms", handleRoomList},
      {"GET /api/v1/rooms/{room}/config", handleRoomConfig},
      {"PUT /api/v1/rooms/{room}/config", handleRoomConfigSave},
      {"GET /api/v1/rooms/{room}/orders", handleRoomOrders},
      {"GET /api/v1/rooms/{room}/printers", [printers](http::ResponseWriter& w, http::Request& r,
                                                       const StationsDeps&) { handleRoomPrinters(w, r, printers); }},
      {"GET /api/v1/rooms/{room}/print-policy", handleRoomPrintPolicy},
      {"GET /api/v1/print/label-artwork", handleLabelArtwork},
  };
  for (const auto& [pattern, handler] : routes) {
    // Captures copy and handler by value, because the handlers run long after this function and
    // its routes array are gone.
    mux.HandleFunc(pattern, [copy, handler](http::ResponseWriter& w, http::Request& r) { handler(w, r, *copy); });
  }
}

}  // namespace veltrano::httpapi
