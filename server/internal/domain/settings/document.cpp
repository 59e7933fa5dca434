/*
 * Defines how the settings document is written as JSON, what its defaults are and how some stored
 * numbers become effective values. Encode hands a Settings to json::Marshal, which works from the
 * JsonFields registrations of the nested types. Defaults starts from the members' own initial
 * values and adds the workflow, the room profiles and the protocol templates. The room profiles
 * are rendered to JSON text on first use and reused from then on. Encoding writes the numbers as
 * stored; the corrections happen in the accessors that read them.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/panic.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/settings/merge_internal.h"
#include "server/internal/domain/settings/raw.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/domain/stations/room_config.h"

namespace veltrano::settings {

// Compares the whole text and its case: hidden is a mode, Hidden and the empty string are not.
bool IsHeldOrdersDisplay(std::string_view mode) {
  return std::find(HeldOrderModes.begin(), HeldOrderModes.end(), mode) != HeldOrderModes.end();
}

// The quoted keys are the stored form and stand apart from the member names, so a member can be
// renamed freely but a key cannot without losing touch with saved documents. The order of the
// calls is the order in the encoded text, here and in the functions below.
void Pharmacy::JsonFields(json::Fields<Pharmacy>& f) {
  f.Field("name", &Pharmacy::Name);
  f.Field("officialName", &Pharmacy::OfficialName);
  f.Field("street", &Pharmacy::Street);
  f.Field("zip", &Pharmacy::ZIP);
  f.Field("city", &Pharmacy::City);
  f.Field("licenseNumber", &Pharmacy::LicenseNumber);
  f.Field("phone", &Pharmacy::Phone);
  f.Field("email", &Pharmacy::Email);
  f.Field("logoText", &Pharmacy::LogoText);
  f.Field("logoUrl", &Pharmacy::LogoURL);
  f.Field("brandColor", &Pharmacy::BrandColor);
}

void PackagingRule::JsonFields(json::Fields<PackagingRule>& f) {
  // A rule without a maximum leaves the key out instead of writing null: a rule for Dose then
  // encodes as {"packmittel":"Dose"}.
  f.Field("maxGrams", &PackagingRule::MaxGrams, json::kOmitEmpty);
  f.Field("packmittel", &PackagingRule::Packaging);
}

void PrintConfig::JsonFields(json::Fields<PrintConfig>& f) {
  f.Field("printer", &PrintConfig::Printer);
  f.Field("paperSize", &PrintConfig::PaperSize);
  f.Field("scale", &PrintConfig::Scale);
  f.Field("orientation", &PrintConfig::Orientation);
  // Dropped while empty, so a printer without an agent encodes with four keys and one with an
  // agent has five.
  f.Field("agentId", &PrintConfig::AgentID, json::kOmitEmpty);
}

// The values come from the initialisers in the struct, which give the scale printerDefault and the
// orientation auto; change them there, and the printers nested in other settings follow.
PrintConfig DefaultPrintConfig() { return PrintConfig{}; }

// Several keys differ from their members, such as packmittelOptions for PackagingOptions and
// abfuellerOptions for OperatorOptions. Search for the key as well as the member before changing
// either.
void Cannabis::JsonFields(json::Fields<Cannabis>& f) {
  f.Field("cannabisEtikettEnabled", &Cannabis::LabelEnabled);
  f.Field("qrOnEtikettEnabled", &Cannabis::QROnLabelEnabled);
  f.Field("protokollEnabled", &Cannabis::ProtocolEnabled);
  f.Field("produkttypPflicht", &Cannabis::RequireProductType);
  f.Field("staffPinTimeoutHours", &Cannabis::StaffPinTimeoutHours);
  f.Field("haNumber", &Cannabis::HANumber);
  f.Field("defaultPackmittel", &Cannabis::DefaultPackaging);
  f.Field("packmittelOptions", &Cannabis::PackagingOptions);
  f.Field("preselectFirstPackmittel", &Cannabis::PreselectFirstPackaging);
  f.Field("packmittelRules", &Cannabis::PackagingRules);
  f.Field("abfuellerOptions", &Cannabis::OperatorOptions);
  f.Field("bovedaEnabled", &Cannabis::BovedaEnabled);
  f.Field("intakeApprovalEnabled", &Cannabis::IntakeApprovalEnabled);
  f.Field("inboxScanDetailsEnabled", &Cannabis::InboxScanDetailsEnabled);
  f.Field("bovedaOptions", &Cannabis::BovedaOptions);
  f.Field("bovedaOnProtocol", &Cannabis::BovedaOnProtocol);
  // The unit and both limits are written whichever unit is set, so switching between them does not
  // lose the other number.
  f.Field("weighToleranceUnit", &Cannabis::WeighToleranceUnit);
  f.Field("weighTolerancePercent", &Cannabis::WeighTolerancePercent);
  f.Field("weighToleranceGramsPerPosition", &Cannabis::WeighToleranceGramsPerPosition);
  f.Field("blockStatusOnToleranceDeviation", &Cannabis::BlockStatusOnToleranceDeviation);
  f.Field("fillingConfettiEnabled", &Cannabis::FillingConfettiEnabled);
  f.Field("fillingAutoTareEnabled", &Cannabis::FillingAutoTareEnabled);
  f.Field("fillingAutoSaveEnabled", &Cannabis::FillingAutoSaveEnabled);
  f.Field("defekturShelfLife", &Cannabis::DefekturShelfLife);
  f.Field("labelShelfLife", &Cannabis::LabelShelfLife);
  f.Field("labelPackageMarking", &Cannabis::LabelPackageMarking);
  f.Field("shippedOrderCompletion", &Cannabis::ShippedOrderCompletion);
  f.Field("responsiblePharmacist", &Cannabis::ResponsiblePharmacist);
  f.Field("dailyPharmacistName", &Cannabis::DailyPharmacistName);
  f.Field("dailyPharmacistDate", &Cannabis::DailyPharmacistDate);
  // These two printers are separate from the pair under print at the top level; changing one pair
  // leaves the other as it was.
  f.Field("cannabisEtikettPrinter", &Cannabis::LabelPrinter);
  f.Field("protokollPrinter", &Cannabis::ProtocolPrinter);
  f.Field("protokollMode", &Cannabis::ProtocolMode);
  f.Field("protokollPageSize", &Cannabis::ProtocolPageSize);
}

void Watermark::JsonFields(json::Fields<Watermark>& f) {
  f.Field("enabled", &Watermark::Enabled);
  f.Field("text", &Watermark::Text);
}

void Print::JsonFields(json::Fields<Print>& f) {
  f.Field("etikett", &Print::Label);
  f.Field("protokoll", &Print::Protocol);
}

void Zerediva::JsonFields(json::Fields<Zerediva>& f) {
  f.Field("syncEnabled", &Zerediva::SyncEnabled);
  f.Field("source", &Zerediva::Source);
  f.Field("apiBase", &Zerediva::APIBase);
  f.Field("partnerApiKey", &Zerediva::PartnerAPIKey);
  f.Field("catalogPath", &Zerediva::CatalogPath);
  f.Field("orderWindowDays", &Zerediva::OrderWindowDays);
}

void QesAgent::JsonFields(json::Fields<QesAgent>& f) {
  f.Field("url", &QesAgent::URL);
  f.Field("token", &QesAgent::Token);
}

void Privacy::JsonFields(json::Fields<Privacy>& f) {
  f.Field("labelPayloadRetentionDays", &Privacy::LabelPayloadRetentionDays);
  f.Field("labelMarkerRetentionDays", &Privacy::LabelMarkerRetentionDays);
  f.Field("staffOperatorAnalyticsEnabled", &Privacy::StaffOperatorAnalyticsEnabled);
  f.Field("logSharingEnabled", &Privacy::LogSharingEnabled);
}

// Turns the stored minutes into the interval to use. Zero stands for unset and becomes 60, which
// has to be decided before the lower bound or it would end up as 5. Anything below 6 then gives 5,
// negative numbers included: 1 and -3 become 5, 6 stays 6. There is no upper limit, so 90 stays
// 90.
std::int64_t Hub::EffectiveAutoPushMinutes() const {
  std::int64_t m = AutoPushMinutes == 0 ? 60 : AutoPushMinutes;
  return m < 6 ? 5 : m;
}

void Hub::JsonFields(json::Fields<Hub>& f) {
  f.Field("url", &Hub::URL);
  f.Field("key", &Hub::Key);
  f.Field("autoPush", &Hub::AutoPush);
  // Writes the stored number, not the effective one, so an unset 0 is still 0 after a round of
  // saving.
  f.Field("autoPushMinutes", &Hub::AutoPushMinutes);
}

void Interim::JsonFields(json::Fields<Interim>& f) {
  f.Field("url", &Interim::URL);
  f.Field("email", &Interim::Email);
  f.Field("password", &Interim::Password);
  f.Field("siteUser", &Interim::SiteUser);
  f.Field("sitePassword", &Interim::SitePassword);
}

void Wawi::JsonFields(json::Fields<Wawi>& f) { f.Field("writeEnabled", &Wawi::WriteEnabled); }

void Tables::JsonFields(json::Fields<Tables>& f) {
  f.Field("defaultPageSize", &Tables::DefaultPageSize);
  f.Field("searchResetsFilters", &Tables::SearchResetsFilters);
}

// Writes whatever mode is held. Checking it against the known modes is a separate call to
// IsHeldOrdersDisplay.
void OrderLocks::JsonFields(json::Fields<OrderLocks>& f) { f.Field("heldOrders", &OrderLocks::HeldOrders); }

void Plugins::JsonFields(json::Fields<Plugins>& f) {
  f.Field("defektur", &Plugins::BatchProduction);
  f.Field("wawi", &Plugins::Wawi);
  f.Field("auswertung", &Plugins::Analytics);
}

// A value outside 5 to 60 falls back to 10 and is not moved to the nearest bound: 4 and 61 both
// give 10 minutes, while 5 and 60 are kept. This differs from Hub, where small values are raised
// to 5.
time::Duration DataRefresh::Interval() const {
  const std::int64_t m = IntervalMinutes >= 5 && IntervalMinutes <= 60 ? IntervalMinutes : 10;
  return std::chrono::minutes(m);
}

void DataRefresh::JsonFields(json::Fields<DataRefresh>& f) {
  f.Field("intervalMinutes", &DataRefresh::IntervalMinutes);
}

// Translates the stored form into the settings type of the write queue. The plain number of
// seconds gets its unit here; no value is range-checked or corrected on the way.
zeredivawrites::Settings ZeredivaQueue::Queue() const {
  zeredivawrites::Settings s;
  s.Interval = std::chrono::seconds(IntervalSeconds);
  s.BatchSize = BatchSize;
  s.SendImmediately = SendImmediately;
  s.ConflictPolicy = ConflictPolicy;
  s.MaxAttempts = MaxAttempts;
  return s;
}

void ZeredivaQueue::JsonFields(json::Fields<ZeredivaQueue>& f) {
  f.Field("intervalSeconds", &ZeredivaQueue::IntervalSeconds);
  f.Field("batchSize", &ZeredivaQueue::BatchSize);
  f.Field("sendImmediately", &ZeredivaQueue::SendImmediately);
  // The policy is not a plain JSON value, so a function supplies its text, for example
  // refreshFirst for the default.
  f.Computed("conflictPolicy", [](const ZeredivaQueue& q) { return q.ConflictPolicy.String(); });
  f.Field("maxAttempts", &ZeredivaQueue::MaxAttempts);
}

void StaffStation::JsonFields(json::Fields<StaffStation>& f) {
  f.Field("pinHash", &StaffStation::PinHash);
  f.Field("positions", &StaffStation::Positions);
}

void StationAgent::JsonFields(json::Fields<StationAgent>& f) {
  f.Field("id", &StationAgent::ID);
  f.Field("label", &StationAgent::Label);
  // The one key here that is left out when empty; the others are written even if blank.
  f.Field("enabled", &StationAgent::Enabled, json::kOmitEmpty);
  f.Field("url", &StationAgent::URL);
  f.Field("token", &StationAgent::Token);
  f.Field("room", &StationAgent::Room);
  f.Field("defaultPrinter", &StationAgent::DefaultPrinter);
  f.Field("manual", &StationAgent::Manual);
  f.Field("operator", &StationAgent::Operator);
}

void Settings::JsonFields(json::Fields<Settings>& f) {
  f.Field("pharmacy", &Settings::Pharmacy);
  f.Field("cannabis", &Settings::Cannabis);
  f.Field("workflow", &Settings::Workflow);
  f.Field("watermark", &Settings::Watermark);
  f.Field("barcodeOnPrescription", &Settings::BarcodeOnPrescription);
  f.Field("print", &Settings::Print);
  f.Field("printAgents", &Settings::PrintAgents);
  f.Field("scaleAgents", &Settings::ScaleAgents);
  f.Field("stationProfiles", &Settings::StationProfiles);
  f.Field("roomConfig", &Settings::RoomConfig);
  // ToJSON already returns finished JSON. Wrapping it as a raw message puts it into the document
  // as it is; a plain string would be quoted and escaped.
  f.Computed("protokollVorlagen",
             [](const Settings& s) { return json::RawMessage(protocoltemplates::ToJSON(s.ProtocolTemplates)); });
  f.Field("zerediva", &Settings::Zerediva);
  f.Field("qesAgent", &Settings::QesAgent);
  f.Field("privacy", &Settings::Privacy);
  f.Field("hub", &Settings::Hub);
  f.Field("interim", &Settings::Interim);
  f.Field("wawi", &Settings::Wawi);
  f.Field("tables", &Settings::Tables);
  f.Field("orderLocks", &Settings::OrderLocks);
  f.Field("plugins", &Settings::Plugins);
  f.Field("dataRefresh", &Settings::DataRefresh);
  f.Field("zeredivaQueue", &Settings::ZeredivaQueue);
  f.Field("toolPasswordHash", &Settings::ToolPasswordHash);
  f.Field("users", &Settings::Users);
  f.Field("staffStations", &Settings::StaffStations);
  f.Field("auswertungAdminHash", &Settings::AuswertungAdminHash);
  f.Field("testMode", &Settings::TestMode);
  f.Field("theme", &Settings::Theme);
}

namespace {

// The shape of one room's entry in the default document. The map sorts documents by name, which
// keeps the text stable, while the statuses keep the order the resolver gave them.
struct RoomDefault {
  std::map<std::string, bool> Documents;
  std::vector<std::string> Statuses;

  static void JsonFields(json::Fields<RoomDefault>& f) {
    f.Field("documents", &RoomDefault::Documents);
    f.Field("statuses", &RoomDefault::Statuses);
  }
};

// Resolves each room against an empty saved configuration, which leaves just the built-in profile,
// and renders the result. Rooms are keyed by name in a sorted map, so batch-print comes before
// filling whatever order Rooms returns.
std::string buildRoomDefaults() {
  std::map<std::string, RoomDefault> rooms;
  for (stations::Room room : stations::Rooms()) {
    const stations::RoomConfig resolved = stations::ResolveRoomConfig(room, stations::SavedRoomConfig{});
    RoomDefault d;
    for (const auto& [doc, on] : resolved.Documents) d.Documents[stations::String(doc)] = on;
    for (orders::Status s : resolved.Statuses) d.Statuses.push_back(orders::String(s));
    rooms[stations::String(room)] = std::move(d);
  }
  auto text = json::Marshal(rooms);
  // The caller gets a plain string and has no way to receive an error, so a failure to encode is
  // raised as a panic.
  if (!text) throw Panic("settings: room defaults are not encodable: " + text.error().Text());
  return *text;
}

// The room profiles are fixed at build time, so the resolution is done once.
const std::string& defaultRoomConfig() {
  // A local static is initialised once even if several threads arrive together. If the builder
  // throws, it stays uninitialised and the next call tries again.
  static const std::string text = buildRoomDefaults();
  return text;
}

}  // namespace

// Returns a new value per call, so a caller may change its copy without touching later defaults.
// Members not assigned here keep the initial values from their types.
Settings Defaults() {
  Settings s;
  s.Workflow = workflow::Defaults();
  s.RoomConfig = json::RawMessage(defaultRoomConfig());
  s.ProtocolTemplates = protocoltemplates::Defaults();
  return s;
}

// Unlike the room defaults, a failure here goes back to the caller as a result.
Result<std::string> Encode(const Settings& s) { return json::Marshal(s); }

// Collects the stored JSON text of the scale agents and passes it on without parsing it, so
// members this code does not know are kept. The prefix goes to writeArray unchanged.
std::string detail::scaleAgentsArray(const Settings& s, std::string_view prefix) {
  std::vector<std::string> items;
  items.reserve(s.ScaleAgents.size());
  for (const json::RawMessage& a : s.ScaleAgents) items.push_back(a.text);
  return writeArray(items, prefix);
}

}  // namespace veltrano::settings
