// The pharmacy's settings document: its typed form with the built-in defaults, the lenient reader that
// lays stored JSON over them, and the strict checks of the packaging rules and the package marking.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/domain/zeredivawrites/settings.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"

namespace veltrano::settings {

// ---- Fixed word lists ----

inline constexpr std::array<std::int64_t, 4> TablePageSizes{10, 20, 50, 100};
inline constexpr std::array<std::string_view, 3> HeldOrderModes{"marked", "disabled", "hidden"};
inline constexpr std::array<std::string_view, 3> StaffStationPositions{"abfueller", "versand", "apotheker"};

// True for the three ways of showing held orders, exactly.
bool IsHeldOrdersDisplay(std::string_view mode);

// ---- The document ----

struct Pharmacy {
  std::string Name;
  std::string OfficialName;
  std::string Street;
  std::string ZIP;
  std::string City;
  std::string LicenseNumber;
  std::string Phone;
  std::string Email;
  std::string LogoText;
  std::string LogoURL;
  std::string BrandColor;  // empty, or "#" and six lower-case hex digits

  static void JsonFields(json::Fields<Pharmacy>& f);
  friend bool operator==(const Pharmacy&, const Pharmacy&) = default;
};

struct PackagingRule {
  std::optional<double> MaxGrams;  // none: no upper bound (only the last rule)
  std::string Packaging;

  static void JsonFields(json::Fields<PackagingRule>& f);
  friend bool operator==(const PackagingRule&, const PackagingRule&) = default;
};

// Where one document is printed.
struct PrintConfig {
  std::string Printer;
  std::string PaperSize;
  std::string Scale = "printerDefault";
  std::string Orientation = "auto";
  std::string AgentID;

  static void JsonFields(json::Fields<PrintConfig>& f);
  friend bool operator==(const PrintConfig&, const PrintConfig&) = default;
};

// The print configuration of a document nobody configured.
PrintConfig DefaultPrintConfig();

struct Cannabis {
  bool LabelEnabled = true;
  bool QROnLabelEnabled = true;
  bool ProtocolEnabled = true;
  bool RequireProductType = false;
  std::int64_t StaffPinTimeoutHours = 4;
  std::string HANumber = "HA-01";
  std::string DefaultPackaging;
  std::vector<std::string> PackagingOptions{"Terploc Beutel", "Apothekenglas 30 ml", "Apothekenglas 50 ml",
                                            "Weithalsdose 100 ml"};
  bool PreselectFirstPackaging = false;
  std::vector<PackagingRule> PackagingRules;
  std::vector<std::string> OperatorOptions;
  bool BovedaEnabled = true;
  bool IntakeApprovalEnabled = true;
  bool InboxScanDetailsEnabled = true;
  std::vector<std::string> BovedaOptions{"4 g", "8 g"};
  bool BovedaOnProtocol = true;
  std::string WeighToleranceUnit = "percent";
  double WeighTolerancePercent = 1.0;
  double WeighToleranceGramsPerPosition = 0.1;
  bool BlockStatusOnToleranceDeviation = true;
  bool FillingConfettiEnabled = true;
  bool FillingAutoTareEnabled = true;
  bool FillingAutoSaveEnabled = false;
  shelflife::Period DefekturShelfLife = shelflife::DefaultDefekturShelfLife;
  shelflife::Period LabelShelfLife = shelflife::DefaultLabelShelfLife;
  std::string LabelPackageMarking = "Packung {{ package }}/{{ packages }}";
  std::string ShippedOrderCompletion = "manual";
  std::string ResponsiblePharmacist;
  std::string DailyPharmacistName;
  std::string DailyPharmacistDate;  // YYYY-MM-DD
  PrintConfig LabelPrinter;
  PrintConfig ProtocolPrinter;
  std::string ProtocolMode = "combined";
  std::string ProtocolPageSize = "A5";

  static void JsonFields(json::Fields<Cannabis>& f);
  friend bool operator==(const Cannabis&, const Cannabis&) = default;
};

struct Watermark {
  bool Enabled = false;
  std::string Text = "Rezept entwertet";

  static void JsonFields(json::Fields<Watermark>& f);
  friend bool operator==(const Watermark&, const Watermark&) = default;
};

struct Print {
  PrintConfig Label;
  PrintConfig Protocol;

  static void JsonFields(json::Fields<Print>& f);
  friend bool operator==(const Print&, const Print&) = default;
};

struct Zerediva {
  bool SyncEnabled = true;
  std::string Source;  // empty, "demo", "interim" or "partner-api"
  std::string APIBase;
  std::string PartnerAPIKey;  // secret
  std::string CatalogPath;
  std::int64_t OrderWindowDays = 30;

  static void JsonFields(json::Fields<Zerediva>& f);
  friend bool operator==(const Zerediva&, const Zerediva&) = default;
};

struct QesAgent {
  std::string URL;
  std::string Token;  // secret

  static void JsonFields(json::Fields<QesAgent>& f);
  friend bool operator==(const QesAgent&, const QesAgent&) = default;
};

struct Privacy {
  std::int64_t LabelPayloadRetentionDays = 7;
  std::int64_t LabelMarkerRetentionDays = 180;
  bool StaffOperatorAnalyticsEnabled = false;
  bool LogSharingEnabled = true;

  static void JsonFields(json::Fields<Privacy>& f);
  friend bool operator==(const Privacy&, const Privacy&) = default;
};

struct Hub {
  std::string URL;
  std::string Key;  // secret
  bool AutoPush = false;
  std::int64_t AutoPushMinutes = 60;

  // The push interval in minutes: 0 means 60, and it is never below 5.
  std::int64_t EffectiveAutoPushMinutes() const;

  static void JsonFields(json::Fields<Hub>& f);
  friend bool operator==(const Hub&, const Hub&) = default;
};

struct Interim {
  std::string URL;
  std::string Email;
  std::string Password;  // secret
  std::string SiteUser;
  std::string SitePassword;  // secret

  static void JsonFields(json::Fields<Interim>& f);
  friend bool operator==(const Interim&, const Interim&) = default;
};

struct Wawi {
  bool WriteEnabled = false;

  static void JsonFields(json::Fields<Wawi>& f);
  friend bool operator==(const Wawi&, const Wawi&) = default;
};

struct Tables {
  std::int64_t DefaultPageSize = 10;
  bool SearchResetsFilters = true;

  static void JsonFields(json::Fields<Tables>& f);
  friend bool operator==(const Tables&, const Tables&) = default;
};

struct OrderLocks {
  std::string HeldOrders = "marked";

  static void JsonFields(json::Fields<OrderLocks>& f);
  friend bool operator==(const OrderLocks&, const OrderLocks&) = default;
};

struct Plugins {
  bool BatchProduction = true;
  bool Wawi = true;
  bool Analytics = true;

  static void JsonFields(json::Fields<Plugins>& f);
  friend bool operator==(const Plugins&, const Plugins&) = default;
};

struct DataRefresh {
  std::int64_t IntervalMinutes = 10;

  // 5 to 60 minutes as set, anything else 10 minutes.
  time::Duration Interval() const;

  static void JsonFields(json::Fields<DataRefresh>& f);
  friend bool operator==(const DataRefresh&, const DataRefresh&) = default;
};

struct ZeredivaQueue {
  std::int64_t IntervalSeconds = 60;
  std::int64_t BatchSize = 10;
  bool SendImmediately = true;
  zeredivawrites::ConflictPolicy ConflictPolicy = zeredivawrites::kRefreshFirst;
  std::int64_t MaxAttempts = 5;

  // The write queue's own settings record.
  zeredivawrites::Settings Queue() const;

  static void JsonFields(json::Fields<ZeredivaQueue>& f);
  friend bool operator==(const ZeredivaQueue&, const ZeredivaQueue&) = default;
};

struct StaffStation {
  std::string PinHash;
  std::vector<std::string> Positions;

  static void JsonFields(json::Fields<StaffStation>& f);
  friend bool operator==(const StaffStation&, const StaffStation&) = default;
};

// One print or scale agent of a station, as read from its stored object.
struct StationAgent {
  std::string ID;
  std::string Label;
  std::optional<bool> Enabled;  // absent: enabled
  std::string URL;
  std::string Token;  // secret
  std::string Room;
  std::string DefaultPrinter;
  bool Manual = false;
  std::string Operator;

  bool IsEnabled() const { return !Enabled.has_value() || *Enabled; }

  static void JsonFields(json::Fields<StationAgent>& f);
  friend bool operator==(const StationAgent&, const StationAgent&) = default;
};

struct Settings {
  settings::Pharmacy Pharmacy;
  settings::Cannabis Cannabis;
  workflow::Policy Workflow;
  settings::Watermark Watermark;
  bool BarcodeOnPrescription = false;
  settings::Print Print;
  json::RawMessage PrintAgents{"[]"};         // an array
  std::vector<json::RawMessage> ScaleAgents;  // objects
  json::RawMessage StationProfiles{"{}"};     // an object
  json::RawMessage RoomConfig;                // an object; Defaults gives the built-in one
  protocoltemplates::Templates ProtocolTemplates;
  settings::Zerediva Zerediva;
  settings::QesAgent QesAgent;
  settings::Privacy Privacy;
  settings::Hub Hub;
  settings::Interim Interim;
  settings::Wawi Wawi;
  settings::Tables Tables;
  settings::OrderLocks OrderLocks;
  settings::Plugins Plugins;
  settings::DataRefresh DataRefresh;
  settings::ZeredivaQueue ZeredivaQueue;
  std::string ToolPasswordHash;
  json::RawMessage Users{"[]"};  // an array
  std::map<std::string, StaffStation> StaffStations;
  std::string AuswertungAdminHash;
  bool TestMode = false;
  std::string Theme = "sky";

  static void JsonFields(json::Fields<Settings>& f);
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The default document; a fresh value on every call.
Settings Defaults();

// The document as stored: all 28 members in their order.
Result<std::string> Encode(const Settings& s);

// ---- Reading ----

// text laid over Defaults member by member; blank text gives Defaults. Refuses, with
// "validation.malformed", only text that is not a JSON object, a member of a JSON type the document
// does not declare there, and a workflow policy that its reader refuses; on refusal an empty record.
Result<Settings> Merge(std::string_view text);

// "validation.failed" with the single field "cannabis.packmittelRules" when the document's packaging
// rules are faulty against its offered packagings.
[[nodiscard]] Error ValidatePackagingRules(std::string_view document);

// "validation.failed" with the single field "cannabis.labelPackageMarking" when the document's package
// marking template is too long or malformed; a document without one passes.
[[nodiscard]] Error ValidatePackageMarking(std::string_view document);

// The template with its package placeholders filled in; blank gives "".
std::string ExpandPackageMarking(std::string_view tmpl, std::int64_t package, std::int64_t packages);

struct Preselection {
  bool Preselect = false;
  std::string DefaultPackaging;
};

// With preselection on, the first offered packaging (trimmed) becomes the default; without any, the
// preselection is switched off.
Preselection PreselectedPackaging(bool preselect, const std::vector<std::string>& options,
                                  std::string_view defaultPackaging);

// ---- Patches from clients ----

// The members of a client's patch that it may change, each with its stored secrets kept while their
// address stays the same; "request.body_not_object" when the patch is not a JSON object.
Result<std::map<std::string, std::string>> Sanitize(std::string_view patch, const Settings& current);

}  // namespace veltrano::settings
