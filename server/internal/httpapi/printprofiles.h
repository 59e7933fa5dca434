// The workstation routes (the requesting workstation's station and its print profile, with the label
// legibility on every label paper) and the views of the printer bench.
#pragma once

#include <functional>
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
#include "server/internal/domain/printing/bench.h"
#include "server/internal/domain/printing/inventory.h"
#include "server/internal/domain/printing/legibility.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// What a print profile service offers beyond reading: replacing a station's whole profile.
class currentPrintService {
 public:
  virtual ~currentPrintService() = default;
  // Kept apart from reading so that a service can be offered without it. The tests pin the
  // consequence: with a service that lacks this interface, GET of the workstation's print profile
  // answers 503 just as PUT does.
  virtual Result<stations::PrintProfile> Save(const Context& ctx, const tenant::ID& tenant,
                                              const stations::StationID& station,
                                              const stations::PrintProfile& profile) = 0;
};

// The optional fields keep a key that is absent or null apart from one sent as text. That matters
// because an empty scale is refused while a missing one leaves the default.
struct printConfigBody {
  std::string deviceMedia;
  std::string printer;
  // An empty string is accepted and gives the same result as leaving the key out. Other values
  // must match a known size exactly: "A4" passes, "a4" is a fault.
  std::optional<std::string> paper;
  // Raw JSON lets a number, text, object or null decode without a type error. The field has to
  // stay declared, since the PUT route refuses a body with an undeclared key.
  json::RawMessage copies;  // accepted for older clients and ignored
  std::optional<std::string> scale;
  std::optional<std::string> orientation;
  static void JsonFields(json::Fields<printConfigBody>& f);
};

// Either key alone is enough to get past decoding, but a body with both absent or null is answered
// with request.missing_parameter.
struct currentPrintProfileBody {
  std::optional<printConfigBody> defaultConfig;
  std::optional<std::map<std::string, printConfigBody>> documents;
  static void JsonFields(json::Fields<currentPrintProfileBody>& f);
};

// One station's profile as a body carries it; documents absent when the body has none.
struct printProfileEntry {
  // Unparsed text; printProfilesOf turns it into a station ID and names the parameter "station"
  // when it is malformed or repeated.
  std::string station;
  printConfigBody defaultConfig;
  std::optional<std::map<std::string, printConfigBody>> documents;
};

// Scale and orientation are always spelled out, as "printerDefault" and "auto" when nothing was
// chosen. An empty paper is still written, whereas an empty deviceMedia leaves its key out.
struct printConfigView {
  std::string deviceMedia, printer, paper, scale, orientation;
  static void JsonFields(json::Fields<printConfigView>& f);
};

struct printProfileView {
  std::string station;
  printConfigView defaultConfig;
  std::map<std::string, printConfigView> documents;
  static void JsonFields(json::Fields<printProfileView>& f);
};

// A profile without its station.
struct currentPrintProfile {
  printConfigView defaultConfig;
  std::map<std::string, printConfigView> documents;
  static void JsonFields(json::Fields<currentPrintProfile>& f);
};

// One judgement of a label artwork at one scale on one paper or medium. For a printer's medium,
// paper holds the medium's name instead of a known paper size.
struct printLegibilityView {
  std::string paper, scale;
  bool driverDecides = false;
  double factor = 0, smallestTypePt = 0;
  bool fitsAtActualSize = false;
  double documentWidthMm = 0, documentHeightMm = 0, paperWidthMm = 0, paperHeightMm = 0, floorPt = 0;
  bool legible = false;
  std::string loss;
  static void JsonFields(json::Fields<printLegibilityView>& f);
};

// Papers and legibility are filled for the two label documents only; the other documents carry
// empty lists.
struct printDocumentView {
  std::string key, paper, scale;
  std::vector<std::string> papers;
  std::vector<printLegibilityView> legibility;
  static void JsonFields(json::Fields<printDocumentView>& f);
};

// Has no JSON fields of its own, because its members are written by the view that contains it.
struct printAssignmentView {
  std::vector<printDocumentView> documents;
  std::vector<std::string> paperSizes, scales, orientations;
};

// The JSON is flatter than the struct: documents, paperSizes, scales and orientations appear
// beside "profile", not under an "assignment" key.
struct currentPrintAssignmentView {
  currentPrintProfile profile;
  printAssignmentView assignment;
  static void JsonFields(json::Fields<currentPrintAssignmentView>& f);
};

struct stationRowView {
  std::string id, label, room;
  static void JsonFields(json::Fields<stationRowView>& f);
};

struct printerMediaView {
  // Left out of the JSON when there are no rows, as for a medium with a height of 0.
  std::vector<printLegibilityView> labelLegibility;
  std::string name;
  double widthMm = 0, heightMm = 0;
  static void JsonFields(json::Fields<printerMediaView>& f);
};

struct printerCapabilitiesView {
  std::vector<printerMediaView> media;
  std::string defaultMedia;
  std::vector<std::string> readyMedia, scaling;
  static void JsonFields(json::Fields<printerCapabilitiesView>& f);
};

// Capabilities and media vanish from the JSON when unset, while an empty model is still written as
// "".
struct printerView {
  std::optional<printerCapabilitiesView> capabilities;
  std::string name;
  bool isDefault = false;
  std::string model;
  std::optional<printerMediaView> media;
  static void JsonFields(json::Fields<printerView>& f);
};

struct assignmentView {
  std::string doctype, printer;
  bool known = false;
  static void JsonFields(json::Fields<assignmentView>& f);
};

// An unreachable inventory is no failed request: ok stays true, reachable turns false and problem
// carries the code. An empty problem is left out.
struct printBenchView {
  bool ok = true;
  bool configured = false, reachable = false, simulated = false, partial = false;
  std::string problem;
  std::vector<printerView> printers;
  std::string stationId;
  std::vector<assignmentView> assignments;
  static void JsonFields(json::Fields<printBenchView>& f);
};

// Yields the label artwork; asked only when a medium needs it.
using labelArtworkFunc = std::function<printing::LabelArtwork()>;

// The station bound to the workstation; an empty ID and no error without a workstation.
Result<std::string> currentWorkstationID(const Context& ctx, const stations::Workstation* workstation,
                                         const tenant::ID& tenant);

// The profiles of body entries, one per entry; the first unknown key or repeated station fails it.
Result<std::map<stations::StationID, stations::PrintProfile>> printProfilesOf(
    const std::vector<printProfileEntry>& entries);
// Checks the paper before the scale and stops at the first bad value, so a body with both wrong
// names "paper".
Result<stations::PrintConfig> printConfigOf(const printConfigBody& body);

printProfileView printProfileViewOf(const stations::StationID& station, const stations::PrintProfile& profile);
printDocumentView printDocumentViewOf(stations::Document document, const printing::LabelArtwork& artwork);
// Gives a row for each pairing of label paper and scale, 3 papers by 4 scales making 12. The order
// details label is judged on the standard artwork whatever is passed. Other documents, and an
// artwork of width 0, give no rows.
std::vector<printLegibilityView> printLegibilityViewOf(stations::Document document,
                                                       const printing::LabelArtwork& artwork);
printAssignmentView printAssignmentViewOf(const printing::LabelArtwork& artwork);

// The station's profile from a PUT body; a fault is answered when absent.
std::optional<stations::PrintProfile> decodeCurrentPrintProfile(http::ResponseWriter& w, http::Request& r,
                                                                const stations::StationID& station);
currentPrintAssignmentView currentPrintAssignmentOf(const stations::StationID& station,
                                                    const printing::LabelArtwork& artwork,
                                                    const stations::PrintProfile& profile);

// Calls artwork at most once for the whole bench, however many printers and media there are, and
// not at all when no printer lists capability media.
printBenchView printBenchViewOf(bool configured, bool simulated, const labelArtworkFunc& artwork,
                                const printing::Bench& bench);
std::optional<printerCapabilitiesView> printerCapabilitiesViewOf(
    const std::optional<printing::PrinterCapabilities>& capabilities, const labelArtworkFunc& artwork);

// GET /api/v1/print/printers.
void handlePrintPrinters(http::ResponseWriter& w, const http::Request& r, const std::shared_ptr<PrintBench>& bench,
                         PrintSeam seam, const std::shared_ptr<LabelArtworkSource>& label_artwork);

}  // namespace veltrano::httpapi
