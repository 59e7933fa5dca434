// The station and room area of the API: its registration, the small routes of the requesting station
// (filling profile, room printers, print policy, label artwork) and what the area's routes share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/printing/legibility.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The printers a station uses for each document a room switches on.
class RoomPrinterReader {
 public:
  virtual ~RoomPrinterReader() = default;
  virtual Result<std::map<stations::Document, stations::PrintConfig>> RoomPrinters(const Context& ctx,
                                                                                   const tenant::ID& tenant,
                                                                                   const stations::StationID& station,
                                                                                   stations::Room room) = 0;
};

// The room printers from the room's configuration and the station's print profile; the first failing
// lookup fails the whole reading.
class configuredRoomPrinters final : public RoomPrinterReader {
 public:
  explicit configuredRoomPrinters(StationsDeps deps) : deps_(std::move(deps)) {}
  Result<std::map<stations::Document, stations::PrintConfig>> RoomPrinters(const Context& ctx, const tenant::ID& tenant,
                                                                           const stations::StationID& station,
                                                                           stations::Room room) override;

 private:
  StationsDeps deps_;
};

struct fillingProfileView {
  std::string station;
  bool proposeBatch = false;
  static void JsonFields(json::Fields<fillingProfileView>& f);
};

struct roomPrinterRowView {
  std::string doctype, printer, paper, scale, orientation;
  static void JsonFields(json::Fields<roomPrinterRowView>& f);
};

struct roomPrinterView {
  std::string room, station;
  std::vector<roomPrinterRowView> documents;
  static void JsonFields(json::Fields<roomPrinterView>& f);
};

struct roomPrintPolicyView {
  std::string room;
  std::vector<std::string> documents;
  std::string protocolPaper;
  static void JsonFields(json::Fields<roomPrintPolicyView>& f);
};

struct labelArtworkView {
  double widthPt = 0, heightPt = 0, smallestTypePt = 0;
  static void JsonFields(json::Fields<labelArtworkView>& f);
};

// GET /api/v1/rooms/{room}/printers: the station's printer for each document the room prints, in
// document order; an empty list when none is configured.
void handleRoomPrinters(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<RoomPrinterReader>& reader);
// The room of the path value "room"; an unknown name is answered with 404 and gives false.
std::pair<stations::Room, bool> stationRoomParam(http::ResponseWriter& w, const http::Request& r);
// The room of the path and its effective configuration, after the pharmacy session; a refusal or a
// failure is answered when absent.
std::optional<std::pair<stations::Room, stations::RoomConfig>> requestRoomConfig(http::ResponseWriter& w,
                                                                                 const http::Request& r,
                                                                                 const StationsDeps& deps);
// The pharmacy of a session that may configure rooms; a refusal is answered when false.
std::pair<tenant::ID, bool> stationAdminTenant(http::ResponseWriter& w, const http::Request& r);
// The station the request names, parsed; a missing or malformed one is answered when false.
std::pair<stations::StationID, bool> requestStation(http::ResponseWriter& w, const http::Request& r);

// The source's artwork, or the standard patient label's without a source.
printing::LabelArtwork labelArtworkOf(const std::shared_ptr<LabelArtworkSource>& source, const Context& ctx,
                                      const tenant::ID& tenant);
// The workstation routes: GET /api/v1/workstation and GET and PUT /api/v1/workstation/print-profile.
void registerWorkstation(recordingMux& mux, const std::shared_ptr<const StationsDeps>& deps);

}  // namespace veltrano::httpapi
