/*
 * Turns the stored settings JSON into a complete Settings value by laying it over Defaults().
 * Merge parses the text, decodes it into the stored structs, where absence stays visible, and then
 * hands each section to a helper that writes into the matching part of the result. Text that does
 * not parse, is not an object, fails to decode or has a workflow part that workflow::Merge rejects
 * ends in an error. Beyond that, odd values in the raw members fall back one by one instead of
 * failing the load. The helpers share no state and see only the section and the output they are
 * given.
 */
#include "server/internal/domain/workflow/merge.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/merge_internal.h"
#include "server/internal/domain/settings/raw.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/personname/personname.h"

namespace veltrano::settings {

namespace {

using OptBool = std::optional<bool>;
using OptString = std::optional<std::string>;
using Raw = json::RawMessage;
using RawList = std::optional<std::vector<Raw>>;

// The decode side of the document: every member optional or raw, so that absence is visible and the
// rules below read the raw ones themselves.

struct storedPharmacy {
  OptString name, officialName, street, zip, city, licenseNumber, phone, email, logoText, logoUrl;
  // Kept raw so that a value of the wrong kind reaches normalizeBrandColor instead of being judged
  // while decoding.
  Raw brandColor;

  // Tells the decoder which JSON member fills which field. The quoted names are the stored format,
  // so changing one means that existing documents no longer fill that field.
  static void JsonFields(json::Fields<storedPharmacy>& f) {
    f.Name("storedPharmacy");
    f.Field("name", &storedPharmacy::name);
    f.Field("officialName", &storedPharmacy::officialName);
    f.Field("street", &storedPharmacy::street);
    f.Field("zip", &storedPharmacy::zip);
    f.Field("city", &storedPharmacy::city);
    f.Field("licenseNumber", &storedPharmacy::licenseNumber);
    f.Field("phone", &storedPharmacy::phone);
    f.Field("email", &storedPharmacy::email);
    f.Field("logoText", &storedPharmacy::logoText);
    f.Field("logoUrl", &storedPharmacy::logoUrl);
    f.Field("brandColor", &storedPharmacy::brandColor);
  }
};

// Shared by the label and protocol printers in both the cannabis and the print section.
// mergePrintConfig reads it on top of DefaultPrintConfig().
struct storedPrintConfig {
  OptString printer, paperSize, scale, orientation, agentId;

  static void JsonFields(json::Fields<storedPrintConfig>& f) {
    f.Name("storedPrintConfig");
    f.Field("printer", &storedPrintConfig::printer);
    f.Field("paperSize", &storedPrintConfig::paperSize);
    f.Field("scale", &storedPrintConfig::scale);
    f.Field("orientation", &storedPrintConfig::orientation);
    f.Field("agentId", &storedPrintConfig::agentId);
  }
};

// Mixes plain optionals, which are copied over when present, with raw members whose range, literal
// or shape mergeCannabis checks itself.
struct storedCannabis {
  OptBool cannabisEtikettEnabled, qrOnEtikettEnabled, protokollEnabled;
  Raw produkttypPflicht, staffPinTimeoutHours;
  OptString haNumber, defaultPackmittel;
  // The elements stay raw so that stringList can skip a single bad entry and keep the others.
  RawList packmittelOptions;
  OptBool preselectFirstPackmittel;
  Raw packmittelRules;
  RawList abfuellerOptions;
  OptBool bovedaEnabled, intakeApprovalEnabled, inboxScanDetailsEnabled;
  RawList bovedaOptions;
  OptBool bovedaOnProtocol;
  OptString weighToleranceUnit;
  // weighToleranceGrams is the older setting. It still feeds both the percent and the per-position
  // tolerance when the newer member is absent, see tolerancePercent and toleranceGramsPerPosition.
  Raw weighToleranceGrams, weighTolerancePercent, weighToleranceGramsPerPosition;
  OptBool blockStatusOnToleranceDeviation, fillingConfettiEnabled, fillingAutoTareEnabled, fillingAutoSaveEnabled;
  Raw defekturShelfLife, labelShelfLife;
  OptString labelPackageMarking, shippedOrderCompletion, responsiblePharmacist, dailyPharmacistName,
      dailyPharmacistDate;
  std::optional<storedPrintConfig> cannabisEtikettPrinter, protokollPrinter;
  OptString protokollMode, protokollPageSize;

  static void JsonFields(json::Fields<storedCannabis>& f) {
    using C = storedCannabis;
    f.Name("storedCannabis");
    f.Field("cannabisEtikettEnabled", &C::cannabisEtikettEnabled);
    f.Field("qrOnEtikettEnabled", &C::qrOnEtikettEnabled);
    f.Field("protokollEnabled", &C::protokollEnabled);
    f.Field("produkttypPflicht", &C::produkttypPflicht);
    f.Field("staffPinTimeoutHours", &C::staffPinTimeoutHours);
    f.Field("haNumber", &C::haNumber);
    f.Field("defaultPackmittel", &C::defaultPackmittel);
    f.Field("packmittelOptions", &C::packmittelOptions);
    f.Field("preselectFirstPackmittel", &C::preselectFirstPackmittel);
    f.Field("packmittelRules", &C::packmittelRules);
    f.Field("abfuellerOptions", &C::abfuellerOptions);
    f.Field("bovedaEnabled", &C::bovedaEnabled);
    f.Field("intakeApprovalEnabled", &C::intakeApprovalEnabled);
    f.Field("inboxScanDetailsEnabled", &C::inboxScanDetailsEnabled);
    f.Field("bovedaOptions", &C::bovedaOptions);
    f.Field("bovedaOnProtocol", &C::bovedaOnProtocol);
    f.Field("weighToleranceUnit", &C::weighToleranceUnit);
    f.Field("weighToleranceGrams", &C::weighToleranceGrams);
    f.Field("weighTolerancePercent", &C::weighTolerancePercent);
    f.Field("weighToleranceGramsPerPosition", &C::weighToleranceGramsPerPosition);
    f.Field("blockStatusOnToleranceDeviation", &C::blockStatusOnToleranceDeviation);
    f.Field("fillingConfettiEnabled", &C::fillingConfettiEnabled);
    f.Field("fillingAutoTareEnabled", &C::fillingAutoTareEnabled);
    f.Field("fillingAutoSaveEnabled", &C::fillingAutoSaveEnabled);
    f.Field("defekturShelfLife", &C::defekturShelfLife);
    f.Field("labelShelfLife", &C::labelShelfLife);
    f.Field("labelPackageMarking", &C::labelPackageMarking);
    f.Field("shippedOrderCompletion", &C::shippedOrderCompletion);
    f.Field("responsiblePharmacist", &C::responsiblePharmacist);
    f.Field("dailyPharmacistName", &C::dailyPharmacistName);
    f.Field("dailyPharmacistDate", &C::dailyPharmacistDate);
    f.Field("cannabisEtikettPrinter", &C::cannabisEtikettPrinter);
    f.Field("protokollPrinter", &C::protokollPrinter);
    f.Field("protokollMode", &C::protokollMode);
    f.Field("protokollPageSize", &C::protokollPageSize);
  }
};

struct storedWatermark {
  OptBool enabled;
  OptString text;
  static void JsonFields(json::Fields<storedWatermark>& f) {
    f.Name("storedWatermark");
    f.Field("enabled", &storedWatermark::enabled);
    f.Field("text", &storedWatermark::text);
  }
};

struct storedPrint {
  std::optional<storedPrintConfig> etikett, protokoll;
  static void JsonFields(json::Fields<storedPrint>& f) {
    f.Name("storedPrint");
    f.Field("etikett", &storedPrint::etikett);
    f.Field("protokoll", &storedPrint::protokoll);
  }
};

struct storedZerediva {
  // Raw because mergeZerediva treats everything except a literal false as on, a missing member
  // included.
  Raw syncEnabled;
  OptString source, apiBase, partnerApiKey, catalogPath;
  Raw orderWindowDays;
  static void JsonFields(json::Fields<storedZerediva>& f) {
    f.Name("storedZerediva");
    f.Field("syncEnabled", &storedZerediva::syncEnabled);
    f.Field("source", &storedZerediva::source);
    f.Field("apiBase", &storedZerediva::apiBase);
    f.Field("partnerApiKey", &storedZerediva::partnerApiKey);
    f.Field("catalogPath", &storedZerediva::catalogPath);
    f.Field("orderWindowDays", &storedZerediva::orderWindowDays);
  }
};

struct storedQesAgent {
  OptString url, token;
  static void JsonFields(json::Fields<storedQesAgent>& f) {
    f.Name("storedQesAgent");
    f.Field("url", &storedQesAgent::url);
    f.Field("token", &storedQesAgent::token);
  }
};

// The two retention periods are tied together: mergePrivacy keeps the marker period at least as
// long as the payload period.
struct storedPrivacy {
  Raw labelPayloadRetentionDays, labelMarkerRetentionDays;
  OptBool staffOperatorAnalyticsEnabled, logSharingEnabled;
  static void JsonFields(json::Fields<storedPrivacy>& f) {
    f.Name("storedPrivacy");
    f.Field("labelPayloadRetentionDays", &storedPrivacy::labelPayloadRetentionDays);
    f.Field("labelMarkerRetentionDays", &storedPrivacy::labelMarkerRetentionDays);
    f.Field("staffOperatorAnalyticsEnabled", &storedPrivacy::staffOperatorAnalyticsEnabled);
    f.Field("logSharingEnabled", &storedPrivacy::logSharingEnabled);
  }
};

struct storedHub {
  OptString url, key;
  OptBool autoPush;
  Raw autoPushMinutes;
  static void JsonFields(json::Fields<storedHub>& f) {
    f.Name("storedHub");
    f.Field("url", &storedHub::url);
    f.Field("key", &storedHub::key);
    f.Field("autoPush", &storedHub::autoPush);
    f.Field("autoPushMinutes", &storedHub::autoPushMinutes);
  }
};

struct storedInterim {
  OptString url, email, password, siteUser, sitePassword;
  static void JsonFields(json::Fields<storedInterim>& f) {
    f.Name("storedInterim");
    f.Field("url", &storedInterim::url);
    f.Field("email", &storedInterim::email);
    f.Field("password", &storedInterim::password);
    f.Field("siteUser", &storedInterim::siteUser);
    f.Field("sitePassword", &storedInterim::sitePassword);
  }
};

struct storedWawi {
  OptBool writeEnabled;
  static void JsonFields(json::Fields<storedWawi>& f) {
    f.Name("storedWawi");
    f.Field("writeEnabled", &storedWawi::writeEnabled);
  }
};

struct storedTables {
  Raw defaultPageSize, searchResetsFilters;
  static void JsonFields(json::Fields<storedTables>& f) {
    f.Name("storedTables");
    f.Field("defaultPageSize", &storedTables::defaultPageSize);
    f.Field("searchResetsFilters", &storedTables::searchResetsFilters);
  }
};

struct storedOrderLocks {
  Raw heldOrders;
  static void JsonFields(json::Fields<storedOrderLocks>& f) {
    f.Name("storedOrderLocks");
    f.Field("heldOrders", &storedOrderLocks::heldOrders);
  }
};

struct storedDataRefresh {
  Raw intervalMinutes;
  static void JsonFields(json::Fields<storedDataRefresh>& f) {
    f.Name("storedDataRefresh");
    f.Field("intervalMinutes", &storedDataRefresh::intervalMinutes);
  }
};

// All members are raw, which lets mergeZeredivaQueue tell a JSON null from a missing member and
// replace each bad value on its own.
struct storedZeredivaQueue {
  Raw intervalSeconds, batchSize, sendImmediately, conflictPolicy, maxAttempts;
  static void JsonFields(json::Fields<storedZeredivaQueue>& f) {
    f.Name("storedZeredivaQueue");
    f.Field("intervalSeconds", &storedZeredivaQueue::intervalSeconds);
    f.Field("batchSize", &storedZeredivaQueue::batchSize);
    f.Field("sendImmediately", &storedZeredivaQueue::sendImmediately);
    f.Field("conflictPolicy", &storedZeredivaQueue::conflictPolicy);
    f.Field("maxAttempts", &storedZeredivaQueue::maxAttempts);
  }
};

struct storedStaff {
  OptString pinHash;
  RawList positions;
  static void JsonFields(json::Fields<storedStaff>& f) {
    f.Name("storedStaff");
    f.Field("pinHash", &storedStaff::pinHash);
    f.Field("positions", &storedStaff::positions);
  }
};

// Root of the decoded document. Sections are optional, so a missing one leaves its defaults alone.
// The raw members are checked by helpers or other modules, or carried on as JSON text.
struct stored {
  std::optional<storedPharmacy> pharmacy;
  std::optional<storedCannabis> cannabis;
  Raw workflow;
  std::optional<storedWatermark> watermark;
  OptBool barcodeOnPrescription;
  std::optional<storedPrint> print;
  Raw printAgents, scaleAgents, stationProfiles, roomConfig, protokollVorlagen;
  std::optional<storedZerediva> zerediva;
  std::optional<storedQesAgent> qesAgent;
  std::optional<storedPrivacy> privacy;
  std::optional<storedHub> hub;
  std::optional<storedInterim> interim;
  std::optional<storedWawi> wawi;
  std::optional<storedTables> tables;
  std::optional<storedOrderLocks> orderLocks;
  Raw plugins;
  std::optional<storedDataRefresh> dataRefresh;
  std::optional<storedZeredivaQueue> zeredivaQueue;
  OptString toolPasswordHash;
  Raw users;
  // The inner optional lets a station stored as null decode; normalizeStaffStations then skips it.
  std::optional<std::map<std::string, std::optional<storedStaff>>> staffStations;
  OptString auswertungAdminHash;
  OptBool testMode;
  OptString theme;

  static void JsonFields(json::Fields<stored>& f) {
    f.Name("stored");
    f.Field("pharmacy", &stored::pharmacy);
    f.Field("cannabis", &stored::cannabis);
    f.Field("workflow", &stored::workflow);
    f.Field("watermark", &stored::watermark);
    f.Field("barcodeOnPrescription", &stored::barcodeOnPrescription);
    f.Field("print", &stored::print);
    f.Field("printAgents", &stored::printAgents);
    f.Field("scaleAgents", &stored::scaleAgents);
    f.Field("stationProfiles", &stored::stationProfiles);
    f.Field("roomConfig", &stored::roomConfig);
    f.Field("protokollVorlagen", &stored::protokollVorlagen);
    f.Field("zerediva", &stored::zerediva);
    f.Field("qesAgent", &stored::qesAgent);
    f.Field("privacy", &stored::privacy);
    f.Field("hub", &stored::hub);
    f.Field("interim", &stored::interim);
    f.Field("wawi", &stored::wawi);
    f.Field("tables", &stored::tables);
    f.Field("orderLocks", &stored::orderLocks);
    f.Field("plugins", &stored::plugins);
    f.Field("dataRefresh", &stored::dataRefresh);
    f.Field("zeredivaQueue", &stored::zeredivaQueue);
    f.Field("toolPasswordHash", &stored::toolPasswordHash);
    f.Field("users", &stored::users);
    f.Field("staffStations", &stored::staffStations);
    f.Field("auswertungAdminHash", &stored::auswertungAdminHash);
    f.Field("testMode", &stored::testMode);
    f.Field("theme", &stored::theme);
  }
};

// Copies a stored value over the default and leaves out untouched when the member was absent. A
// stored empty string counts as present and does replace the default.
template <class T>
void take(const std::optional<T>& v, T& out) {
  if (v) out = *v;
}

// Gives every failure of Merge the same validation code while the wrapped cause keeps the detail.
Error malformed(Error cause) { return apperr::Invalid("validation.malformed").Wrap(std::move(cause)); }

// Out-of-range values are replaced by the fallback, not clamped. With bounds 1 to 24 and fallback
// 8, a stored 30 gives 8, and so does 7.5, while 12.0 gives 12.
std::int64_t boundedInteger(const Raw& raw, std::int64_t min, std::int64_t max, std::int64_t fallback) {
  auto n = detail::number(raw.text);
  if (!n || std::trunc(*n) != *n) return fallback;
  if (*n < static_cast<double>(min) || *n > static_cast<double>(max)) return fallback;
  // The cast comes after the range check, because converting a double that does not fit the
  // integer type is undefined behaviour.
  return static_cast<std::int64_t>(*n);
}

// Same policy as boundedInteger, but fractions are allowed. Both bounds are inclusive.
double boundedNumber(const Raw& raw, double min, double max, double fallback) {
  auto n = detail::number(raw.text);
  if (!n || *n < min || *n > max) return fallback;
  return *n;
}

// Truncated toward zero; values beyond the integer's range saturate.
std::int64_t truncateSaturating(double v) {
  const double t = std::trunc(v);
  // The constant is 2^63, which a double holds exactly, whereas the largest int64 is 2^63 - 1 and
  // would round up to it. Hence >= here, but a strict < below, since -2^63 itself fits.
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

// Drops entries that are not strings or are empty. The rest keep their order and spelling: nothing
// is trimmed and duplicates stay.
std::vector<std::string> stringList(const std::vector<Raw>& items) {
  std::vector<std::string> out;
  for (const Raw& r : items) {
    auto v = json::Parse(r.text);
    if (v && v->IsString() && !v->Text().empty()) out.push_back(v->Text());
  }
  return out;
}

// Decodes rune by rune, not byte by byte, so that control and format characters outside ASCII are
// found too. Surrogate code points count as a hit as well.
bool hasControlRune(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::DecodedRune d = text::DecodeRune(s, i);
    if (text::IsControl(d.rune) || text::IsFormat(d.rune) || (d.rune >= 0xD800 && d.rune <= 0xDFFF)) return true;
    // Advances by the size of the decoded rune, so multi-byte characters are not split.
    i += static_cast<std::size_t>(d.size);
  }
  return false;
}

constexpr std::size_t kMaxOperatorNames = 50;
constexpr std::size_t kMaxOperatorNameRunes = 80;

// Cleans the operator name list: entries are trimmed, unusable ones skipped and repeats removed,
// in stored order.
std::vector<std::string> normalizeOperatorOptions(const std::vector<Raw>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Raw& r : items) {
    // The limit counts accepted names, not entries read, so skipped entries use up none of the 50
    // places.
    if (out.size() >= kMaxOperatorNames) break;
    auto v = json::Parse(r.text);
    if (!v || !v->IsString()) continue;
    const std::string name(text::TrimSpace(v->Text()));
    // Length is measured after trimming and in runes, so a name with umlauts gets the same 80
    // characters as a plain ASCII one.
    if (name.empty() || text::RuneCount(name) > kMaxOperatorNameRunes || hasControlRune(name)) continue;
    // Names are compared in their folded form, but the list keeps the spelling that came first.
    if (!seen.insert(personname::Fold(name)).second) continue;
    out.push_back(name);
  }
  return out;
}

// Accepts exactly '#' and six hex digits and lowercases them: "#A1B2C3" becomes "#a1b2c3". Short
// forms such as "#abc" and any other text give an empty string.
std::string normalizeBrandColor(const Raw& raw) {
  const std::string s = detail::stringOf(raw.text);
  if (s.size() != 7 || s[0] != '#') return "";
  std::string out = "#";
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if (c >= 'a' && c <= 'f') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'F') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      return "";
    }
  }
  return out;
}

// Resets out before reading, so whatever the caller had there is lost even when in is absent.
// Members missing from a present config come from DefaultPrintConfig() as well.
void mergePrintConfig(const std::optional<storedPrintConfig>& in, PrintConfig& out) {
  out = DefaultPrintConfig();
  if (!in) return;
  take(in->printer, out.Printer);
  take(in->paperSize, out.PaperSize);
  take(in->scale, out.Scale);
  take(in->orientation, out.Orientation);
  take(in->agentId, out.AgentID);
}

// Takes the period whole or not at all: if it is absent, fails to decode or is not Valid(), the
// fallback stands, and no single part of a bad period is used.
shelflife::Period shelfLife(const Raw& raw, const shelflife::Period& fallback) {
  if (raw.empty()) return fallback;
  shelflife::Period p;
  // Unmarshal returns an error object, so a true condition here means that decoding failed.
  if (json::Unmarshal(raw.text, p)) return fallback;
  return p.Valid() ? p : fallback;
}

// Picks the percent tolerance, with the newer member taking precedence over the older gram value.
double tolerancePercent(const storedCannabis& c) {
  if (auto p = detail::number(c.weighTolerancePercent.text);
      p && !detail::isLiteral(c.weighTolerancePercent.text, "null")) {
    // A percent that is present but outside 0.1 to 10 gives 1.0 and does not fall through to the
    // grams. With percent 12 and grams 0.5 the result is 1.0; with percent null, the 0.5 is
    // converted instead.
    return *p >= 0.1 && *p <= 10 ? *p : 1.0;
  }
  if (auto g = detail::number(c.weighToleranceGrams.text); g && *g >= 0.001 && *g <= 5) {
    return weighing::PercentFromLegacyGrams(*g);
  }
  return 1.0;
}

// The newer member wins once it holds a number, even one out of range: 7 gives 0.1 although
// weighToleranceGrams may hold a usable 0.2. Only when it is missing, null or not a number does
// the older value apply.
double toleranceGramsPerPosition(const storedCannabis& c) {
  if (detail::number(c.weighToleranceGramsPerPosition.text) &&
      !detail::isLiteral(c.weighToleranceGramsPerPosition.text, "null")) {
    return boundedNumber(c.weighToleranceGramsPerPosition, 0.001, 5, 0.1);
  }
  return boundedNumber(c.weighToleranceGrams, 0.001, 5, 0.1);
}

// Expects out to hold the defaults already, since take and several fallbacks rely on them. The
// order matters near the end, where the packaging fields must be final before preselection and
// rules are worked out.
void mergeCannabis(const storedCannabis& c, Cannabis& out) {
  take(c.cannabisEtikettEnabled, out.LabelEnabled);
  take(c.qrOnEtikettEnabled, out.QROnLabelEnabled);
  take(c.protokollEnabled, out.ProtocolEnabled);
  // Only a literal true switches this on. A missing member sets it to false whatever the default
  // was.
  out.RequireProductType = detail::isLiteral(c.produkttypPflicht.text, "true");
  out.StaffPinTimeoutHours = boundedInteger(c.staffPinTimeoutHours, 1, 24, out.StaffPinTimeoutHours);
  take(c.haNumber, out.HANumber);
  take(c.defaultPackmittel, out.DefaultPackaging);
  if (c.packmittelOptions) out.PackagingOptions = stringList(*c.packmittelOptions);
  take(c.preselectFirstPackmittel, out.PreselectFirstPackaging);
  // Unlike the packaging and Boveda lists, a missing list here empties the options instead of
  // keeping the default.
  out.OperatorOptions = c.abfuellerOptions ? normalizeOperatorOptions(*c.abfuellerOptions) : std::vector<std::string>{};
  take(c.bovedaEnabled, out.BovedaEnabled);
  take(c.intakeApprovalEnabled, out.IntakeApprovalEnabled);
  take(c.inboxScanDetailsEnabled, out.InboxScanDetailsEnabled);
  if (c.bovedaOptions) out.BovedaOptions = stringList(*c.bovedaOptions);
  take(c.bovedaOnProtocol, out.BovedaOnProtocol);
  // Compared exactly, without trimming or case folding, so "Grams" ends up as percent.
  out.WeighToleranceUnit = c.weighToleranceUnit && *c.weighToleranceUnit == "grams" ? "grams" : "percent";
  out.WeighTolerancePercent = tolerancePercent(c);
  out.WeighToleranceGramsPerPosition = toleranceGramsPerPosition(c);
  take(c.blockStatusOnToleranceDeviation, out.BlockStatusOnToleranceDeviation);
  take(c.fillingConfettiEnabled, out.FillingConfettiEnabled);
  take(c.fillingAutoTareEnabled, out.FillingAutoTareEnabled);
  take(c.fillingAutoSaveEnabled, out.FillingAutoSaveEnabled);
  out.DefekturShelfLife = shelfLife(c.defekturShelfLife, out.DefekturShelfLife);
  out.LabelShelfLife = shelfLife(c.labelShelfLife, out.LabelShelfLife);
  take(c.labelPackageMarking, out.LabelPackageMarking);
  take(c.shippedOrderCompletion, out.ShippedOrderCompletion);
  // Runs on the default as well as on a stored value, so the field can only hold one of the two
  // words. " immediate " with blanks is accepted; anything else becomes "manual".
  out.ShippedOrderCompletion = text::TrimSpace(out.ShippedOrderCompletion) == "immediate" ? "immediate" : "manual";
  take(c.responsiblePharmacist, out.ResponsiblePharmacist);
  take(c.dailyPharmacistName, out.DailyPharmacistName);
  take(c.dailyPharmacistDate, out.DailyPharmacistDate);
  mergePrintConfig(c.cannabisEtikettPrinter, out.LabelPrinter);
  mergePrintConfig(c.protokollPrinter, out.ProtocolPrinter);
  take(c.protokollMode, out.ProtocolMode);
  take(c.protokollPageSize, out.ProtocolPageSize);

  // Needs the three packaging fields after they were merged above, because the flag, the options
  // and the default are settled together and written back as a pair.
  const Preselection pre =
      PreselectedPackaging(out.PreselectFirstPackaging, out.PackagingOptions, out.DefaultPackaging);
  out.PreselectFirstPackaging = pre.Preselect;
  out.DefaultPackaging = pre.DefaultPackaging;

  // Rules are all or nothing. They are checked against the merged PackagingOptions, and one fault
  // leaves the list empty instead of keeping the remaining rules.
  out.PackagingRules.clear();
  if (auto rules = detail::decodePackagingRules(c.packmittelRules.text)) {
    if (detail::packagingRulesFault(*rules, out.PackagingOptions).empty()) out.PackagingRules = std::move(*rules);
  }
}

// Passes the raw JSON on unchanged when it opens with the expected bracket. Only the kind is
// judged here; what is inside the array or object is not looked at.
json::RawMessage keepIfKind(const Raw& raw, char open, std::string_view fallback) {
  if (!raw.empty() && detail::startsWith(raw.text, open)) return raw;
  return json::RawMessage(std::string(fallback));
}

// Rebuilds each agent object with a trimmed id and a strict boolean chargeAuto, and writes the
// members that objectMembers returned back with it. An agent {"id":" s1 ","chargeAuto":1} comes
// out with id "s1" and chargeAuto false. Input that is not an array gives an empty list.
std::vector<json::RawMessage> normalizeScaleAgents(const Raw& raw) {
  std::vector<json::RawMessage> out;
  auto v = json::Parse(raw.text);
  if (!v || !v->IsArray()) return out;
  for (const json::Value& item : v->Items()) {
    if (!item.IsObject()) continue;
    // The source offsets count from the start of raw.text, the string that was parsed above, so
    // the slice must be cut from that same text.
    const std::string_view itemText =
        std::string_view(raw.text).substr(item.SourceBegin(), item.SourceEnd() - item.SourceBegin());
    auto members = detail::objectMembers(itemText);
    if (!members) continue;
    const json::Value* id = item.Find("id");
    if (id == nullptr || !id->IsString()) continue;
    // Agents without a usable id are dropped. Ids are not compared with each other, so two agents
    // with the same id both remain.
    const std::string trimmed(text::TrimSpace(id->Text()));
    if (trimmed.empty()) continue;
    auto charge = members->find("chargeAuto");
    // Only a literal true counts; a missing member, a number or the string "true" all give false.
    const bool chargeAuto = charge != members->end() && detail::isLiteral(charge->second, "true");
    (*members)["id"] = json::Quoted(trimmed);
    (*members)["chargeAuto"] = chargeAuto ? "true" : "false";
    out.emplace_back(detail::writeObject(*members));
  }
  return out;
}

// Keeps stations that have a usable key and at least a PIN hash or one known position. Entries
// that fail this are left out without an error.
std::map<std::string, StaffStation> normalizeStaffStations(
    const std::optional<std::map<std::string, std::optional<storedStaff>>>& in) {
  std::map<std::string, StaffStation> out;
  if (!in) return out;
  for (const auto& [id, value] : *in) {
    // The limit of 128 is in bytes, and an id that is too long is skipped, not shortened.
    if (id.empty() || id.size() > 128 || !value) continue;
    StaffStation st;
    take(value->pinHash, st.PinHash);
    if (value->positions) {
      for (const Raw& r : *value->positions) {
        auto p = json::Parse(r.text);
        if (!p || !p->IsString()) continue;
        // Positions must match a known name exactly. The break leaves only this inner loop, so the
        // next stored position is still looked at.
        for (std::string_view known : StaffStationPositions) {
          if (p->Text() == known) {
            st.Positions.push_back(p->Text());
            break;
          }
        }
      }
    }
    if (!st.PinHash.empty() || !st.Positions.empty()) out.emplace(id, std::move(st));
  }
  return out;
}

// Ignores case and surrounding blanks and folds the two partner spellings into one: " Partner "
// becomes "partner-api". Unknown values give the empty string.
std::string normalizeZeredivaSource(const OptString& s) {
  if (!s) return "";
  const std::string v = text::ToLower(text::TrimSpace(*s));
  if (v == "demo" || v == "interim") return v;
  if (v == "partner" || v == "partner-api") return "partner-api";
  return "";
}

void mergeZerediva(const storedZerediva& z, Zerediva& out) {
  out.SyncEnabled = !detail::isLiteral(z.syncEnabled.text, "false");
  out.Source = normalizeZeredivaSource(z.source);
  // A blank address keeps the default, while a missing or blank key or path below becomes empty.
  if (z.apiBase && !text::TrimSpace(*z.apiBase).empty()) out.APIBase = std::string(text::TrimSpace(*z.apiBase));
  out.PartnerAPIKey = z.partnerApiKey ? std::string(text::TrimSpace(*z.partnerApiKey)) : "";
  out.CatalogPath = z.catalogPath ? std::string(text::TrimSpace(*z.catalogPath)) : "";
  out.OrderWindowDays = boundedInteger(z.orderWindowDays, 1, 365, out.OrderWindowDays);
}

void mergePrivacy(const storedPrivacy& p, Privacy& out) {
  out.LabelPayloadRetentionDays = boundedInteger(p.labelPayloadRetentionDays, 1, 30, out.LabelPayloadRetentionDays);
  out.LabelMarkerRetentionDays = boundedInteger(p.labelMarkerRetentionDays, 30, 365, out.LabelMarkerRetentionDays);
  // In-range stored values cannot break this rule, as the payload period ends at 30 days and the
  // marker period starts there. The check matters when one of them came from the fallback.
  if (out.LabelMarkerRetentionDays < out.LabelPayloadRetentionDays) {
    out.LabelMarkerRetentionDays = out.LabelPayloadRetentionDays;
  }
  take(p.staffOperatorAnalyticsEnabled, out.StaffOperatorAnalyticsEnabled);
  take(p.logSharingEnabled, out.LogSharingEnabled);
}

void mergeHub(const storedHub& h, Hub& out) {
  take(h.url, out.URL);
  take(h.key, out.Key);
  take(h.autoPush, out.AutoPush);
  // The fraction is cut off, so 7.9 becomes 7. No range is applied here, and values too large for
  // the integer saturate.
  if (auto n = detail::number(h.autoPushMinutes.text)) out.AutoPushMinutes = truncateSaturating(*n);
}

void mergeInterim(const storedInterim& i, Interim& out) {
  take(i.url, out.URL);
  take(i.email, out.Email);
  take(i.password, out.Password);
  take(i.siteUser, out.SiteUser);
  take(i.sitePassword, out.SitePassword);
}

void mergeTables(const storedTables& t, Tables& out) {
  // Using front and back as bounds relies on TablePageSizes being in ascending order.
  const std::int64_t size = boundedInteger(t.defaultPageSize, TablePageSizes.front(), TablePageSizes.back(), 10);
  out.DefaultPageSize = 10;
  // Being within the bounds is not enough: a size that lies between two allowed ones falls back to
  // 10.
  for (std::int64_t allowed : TablePageSizes) {
    if (size == allowed) out.DefaultPageSize = size;
  }
  out.SearchResetsFilters = !detail::isLiteral(t.searchResetsFilters.text, "false");
}

void mergeOrderLocks(const storedOrderLocks& o, OrderLocks& out) {
  auto v = json::Parse(o.heldOrders.text);
  out.HeldOrders = v && v->IsString() && IsHeldOrdersDisplay(v->Text()) ? v->Text() : "marked";
}

// Each member falls back separately to the queue module's own default settings, so one bad number
// does not discard the others.
void mergeZeredivaQueue(const storedZeredivaQueue& q, ZeredivaQueue& out) {
  const zeredivawrites::Settings def = zeredivawrites::DefaultSettings();
  out.IntervalSeconds = boundedInteger(q.intervalSeconds, 10, 600,
                                       std::chrono::duration_cast<std::chrono::seconds>(def.Interval).count());
  out.BatchSize = boundedInteger(q.batchSize, 1, 50, def.BatchSize);
  out.MaxAttempts = boundedInteger(q.maxAttempts, 1, 20, def.MaxAttempts);
  auto send = json::Parse(q.sendImmediately.text);
  if (send && send->IsBool()) {
    out.SendImmediately = send->AsBool();
  } else if (send && send->IsNull()) {
    out.SendImmediately = false;
  } else {
    out.SendImmediately = true;
  }
  auto policy = json::Parse(q.conflictPolicy.text);
  // Only the exact names of the two policies are accepted; everything else falls back to
  // refreshing first.
  if (policy && policy->IsString() &&
      (policy->Text() == zeredivawrites::kRefreshFirst.String() ||
       policy->Text() == zeredivawrites::kOverwrite.String())) {
    out.ConflictPolicy = zeredivawrites::ConflictPolicy(policy->Text());
  } else {
    out.ConflictPolicy = zeredivawrites::kRefreshFirst;
  }
}

// A switch is taken only when stored as a JSON boolean; anything else keeps it on.
void mergePlugins(const Raw& raw, Plugins& out) {
  auto v = json::Parse(raw.text);
  if (!v || !v->IsObject()) return;
  const auto flag = [&](std::string_view name, bool& field) {
    const json::Value* m = v->Find(name);
    // A skipped switch keeps the value that the caller passed in, which for Merge is the one from
    // Defaults().
    if (m != nullptr && m->IsBool()) field = m->AsBool();
  };
  flag("defektur", out.BatchProduction);
  flag("wawi", out.Wawi);
  flag("auswertung", out.Analytics);
}

}  // namespace

// Returns either complete settings or an error, never a partly merged result. Blank text is not an
// error and gives the plain defaults, without running any of the helpers.
Result<Settings> Merge(std::string_view text) {
  Settings out = Defaults();
  // The parameter shares its name with the text namespace. That works because name lookup in front
  // of :: ignores variables.
  if (text::TrimSpace(text).empty()) return out;

  auto tree = json::Parse(text);
  if (!tree) return Fail(malformed(tree.error()));
  if (!tree->IsObject()) {
    return Fail(
        malformed(errors::Errorf("settings: the document is a JSON %s, not an object", std::string(tree->KindName()))));
  }
  stored s;
  {
    json::DecodeOptions opts;
    json::Decoder d(opts, text);
    // A decode error refuses the whole document, in contrast to the raw members, whose contents
    // are judged later, one by one.
    if (Error err = json::Decode(*tree, s, d)) return Fail(malformed(err));
  }
  // Runs even when the member is missing, in which case it receives empty text. Its error fails
  // the whole merge, unlike a bad value in most other raw members.
  auto policy = workflow::Merge(s.workflow.text);
  if (!policy) return Fail(malformed(policy.error()));
  out.Workflow = std::move(*policy);

  if (s.pharmacy) {
    const storedPharmacy& p = *s.pharmacy;
    take(p.name, out.Pharmacy.Name);
    take(p.officialName, out.Pharmacy.OfficialName);
    take(p.street, out.Pharmacy.Street);
    take(p.zip, out.Pharmacy.ZIP);
    take(p.city, out.Pharmacy.City);
    take(p.licenseNumber, out.Pharmacy.LicenseNumber);
    take(p.phone, out.Pharmacy.Phone);
    take(p.email, out.Pharmacy.Email);
    take(p.logoText, out.Pharmacy.LogoText);
    take(p.logoUrl, out.Pharmacy.LogoURL);
    // Not a take: once the section exists, a missing or unusable colour clears the field.
    out.Pharmacy.BrandColor = normalizeBrandColor(p.brandColor);
  }
  if (s.cannabis) mergeCannabis(*s.cannabis, out.Cannabis);

  if (s.watermark) {
    take(s.watermark->enabled, out.Watermark.Enabled);
    take(s.watermark->text, out.Watermark.Text);
  }
  take(s.barcodeOnPrescription, out.BarcodeOnPrescription);
  // When this section exists, both printers are reset first, so storing only etikett puts
  // protokoll back to DefaultPrintConfig().
  if (s.print) {
    mergePrintConfig(s.print->etikett, out.Print.Label);
    mergePrintConfig(s.print->protokoll, out.Print.Protocol);
  }
  take(s.testMode, out.TestMode);
  take(s.theme, out.Theme);

  // This block runs without a presence check. A missing list or object becomes "[]", "{}" or an
  // empty container, whatever Defaults() held there.
  out.PrintAgents = keepIfKind(s.printAgents, '[', "[]");
  out.Users = keepIfKind(s.users, '[', "[]");
  out.StationProfiles = keepIfKind(s.stationProfiles, '{', "{}");
  // Here the fallback is the field's own default text. The view points into the field being
  // assigned, but keepIfKind copies it into a new string before the assignment happens.
  out.RoomConfig = keepIfKind(s.roomConfig, '{', out.RoomConfig.text);
  out.ScaleAgents = normalizeScaleAgents(s.scaleAgents);
  out.StaffStations = normalizeStaffStations(s.staffStations);
  out.ProtocolTemplates = protocoltemplates::Resolve(s.protokollVorlagen.text);

  if (s.zerediva) mergeZerediva(*s.zerediva, out.Zerediva);
  if (s.qesAgent) {
    // With the section present, a missing url or token is set to empty instead of keeping the
    // default.
    out.QesAgent.URL = s.qesAgent->url ? std::string(text::TrimSpace(*s.qesAgent->url)) : "";
    out.QesAgent.Token = s.qesAgent->token ? std::string(text::TrimSpace(*s.qesAgent->token)) : "";
  }
  if (s.privacy) mergePrivacy(*s.privacy, out.Privacy);
  if (s.hub) mergeHub(*s.hub, out.Hub);
  if (s.interim) mergeInterim(*s.interim, out.Interim);
  if (s.wawi) take(s.wawi->writeEnabled, out.Wawi.WriteEnabled);

  if (s.tables) mergeTables(*s.tables, out.Tables);
  if (s.orderLocks) mergeOrderLocks(*s.orderLocks, out.OrderLocks);
  if (s.dataRefresh) {
    // The fallback is a fixed 10, not the default already in out, so an interval of 90 gives 10.
    out.DataRefresh.IntervalMinutes = boundedInteger(s.dataRefresh->intervalMinutes, 5, 60, 10);
  }
  if (s.zeredivaQueue) mergeZeredivaQueue(*s.zeredivaQueue, out.ZeredivaQueue);
  mergePlugins(s.plugins, out.Plugins);

  take(s.toolPasswordHash, out.ToolPasswordHash);
  take(s.auswertungAdminHash, out.AuswertungAdminHash);
  return out;
}

}  // namespace veltrano::settings
