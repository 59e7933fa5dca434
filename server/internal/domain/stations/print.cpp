/*
 * Decides which printer, paper, scale and orientation a document gets at a station, and stores
 * those settings. A profile is checked on its way in, then resolved by filling each unset field
 * from the document's own entry, a related document's entry and the profile default, in that
 * order; fixed rules per document kind come last. Except for reading a single raw profile, the
 * stored settings are used only together with the station table, so a station must be registered
 * before its settings count. Filling settings pass the same station check but are not interpreted
 * here.
 */
#include "server/internal/domain/stations/print.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::stations {
namespace {

struct PaperRow {
  std::string_view word;
  double width;
  double height;
};

// A row's position is the numeric value of its PaperSize, in both directions: "A6" at index 3
// parses to the enumerator with value 3 and prints back from it. Reordering rows without the enum
// would silently swap papers. The two arrays below depend on their enums in the same way.
constexpr std::array<PaperRow, 11> kPapers = {{
    {"", 0, 0},
    {"A4", 210, 297},
    {"A5", 148, 210},
    {"A6", 105, 148},
    {"A7", 74, 105},
    {"Letter", 215.9, 279.4},
    {"label36x89", 36, 89},
    {"dhl100x150", 100, 150},
    {"dhl104x210", 104, 210},
    {"label59x102", 58.76, 101.6},
    {"label104x159", 104.39, 159.43},
}};
constexpr std::array<std::string_view, 4> kScales = {"printerDefault", "noscale", "fit", "shrink"};
constexpr std::array<std::string_view, 3> kOrientations = {"auto", "portrait", "landscape"};

// A negative value would turn into a huge size_t, so the single comparison covers both ends of the
// range. Check this before indexing the tables.
bool known(PaperSize p) { return static_cast<std::size_t>(p) < kPapers.size(); }
bool known(PrintScale s) { return static_cast<std::size_t>(s) < kScales.size(); }
bool known(PrintOrientation o) { return static_cast<std::size_t>(o) < kOrientations.size(); }

// The fixed rules of one document kind.
struct documentPrint {
  PrintScale scale = PrintScale::kPrinterDefault;
  std::vector<PaperSize> papers;  // empty: any
};

const std::vector<PaperSize>& labelPapers() {
  static const std::vector<PaperSize> papers = {PaperSize::kLabel36x89, PaperSize::kLabel59x102,
                                                PaperSize::kLabel104x159};
  return papers;
}

// Without a default label the compiler can warn when a new Document has no case. A number cast
// from outside the enum ends in nullopt, which callers treat as an unknown document.
std::optional<documentPrint> rulesOf(Document d) {
  switch (d) {
    case Document::kLabel:
    case Document::kOrderDetailsLabel: return documentPrint{PrintScale::kFit, labelPapers()};
    case Document::kProtocol:
    case Document::kPrescription: return documentPrint{PrintScale::kPrinterDefault, {}};
    case Document::kInvoice:
    case Document::kDHL:
    case Document::kOrderConfirmation: return documentPrint{PrintScale::kFit, {}};
  }
  return std::nullopt;
}

// Goes one level up only; the resolver does not ask for the parent's parent.
std::optional<Document> inheritsFrom(Document d) {
  if (d == Document::kOrderDetailsLabel) return Document::kLabel;
  return std::nullopt;
}

bool allows(const std::vector<PaperSize>& papers, PaperSize p) {
  return papers.empty() || std::ranges::find(papers, p) != papers.end();
}

// A missing map and a missing entry both give an empty config, which the resolver reads as nothing
// set.
PrintConfig entryOf(const PrintProfile& profile, Document d) {
  if (!profile.Documents) return {};
  auto it = profile.Documents->find(d);
  return it == profile.Documents->end() ? PrintConfig{} : it->second;
}

// Bytes below U+0020, U+007F and the line and paragraph separators.
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast matters where char is signed: the bytes of "ü" would be negative there, pass the
    // below-0x20 test and be refused as control characters.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The length test keeps the look-ahead
    // inside the string, so a sequence cut off at the end is not matched.
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      return true;
    }
  }
  return false;
}

// The first failing check decides the error, and device media comes before the printer. Lengths
// count bytes, not characters, and a value exactly at the limit passes.
Error checkPrintConfig(const PrintConfig& c) {
  if (c.DeviceMedia.size() > kMaxDeviceMediaBytes) {
    ValidationError e(kCodeTooLong, "paper");
    e.Limit = kMaxDeviceMediaBytes;
    return e;
  }
  // Device media only has meaning for a particular printer, so it must be set in the same config
  // as one, even if a printer could be inherited later.
  if (!c.DeviceMedia.empty() && (c.Printer.empty() || hasControl(c.DeviceMedia))) {
    return ValidationError(kCodeMalformed, "paper");
  }
  if (c.Printer.size() > kMaxPrinterBytes) {
    ValidationError e(kCodeTooLong, "printer");
    e.Value = c.Printer;
    e.Limit = kMaxPrinterBytes;
    return e;
  }
  if (hasControl(c.Printer)) {
    ValidationError e(kCodeMalformed, "printer");
    e.Value = c.Printer;
    return e;
  }
  if (!known(c.Paper)) return ValidationError(kCodeMalformed, "paper");
  if (!known(c.Scale)) return ValidationError(kCodeMalformed, "scale");
  if (!known(c.Orientation)) return ValidationError(kCodeMalformed, "orientation");
  return {};
}

// Callers reporting an unknown station leave the document at its default, so kLabel in such an
// error says nothing about what was printed.
StationError stationError(std::string_view code, const StationID& station, Document d = Document::kLabel) {
  StationError e;
  e.Code = code;
  e.Station = station;
  e.Doc = d;
  return e;
}

Result<PrintProfile> acceptPrintProfile(const StationID& station, const PrintProfile& profile) {
  if (Error err = checkPrintConfig(profile.Default)) return Fail(err);
  // Keeps the difference between no document map and an empty one. The default paper is not held
  // against any document's list here; ResolvePrintConfig deals with that.
  PrintProfile out{profile.Default, std::nullopt};
  if (!profile.Documents) return out;
  out.Documents.emplace();
  for (const auto& [d, config] : *profile.Documents) {
    auto rules = rulesOf(d);
    if (!rules) {
      ValidationError e(kCodeMalformed, "document");
      e.Value = Sprintf("%d", static_cast<int>(d));
      return Fail(e);
    }
    if (Error err = checkPrintConfig(config)) return Fail(err);
    // kDefault stands for unset and is not in the label list, so it has to be let through
    // explicitly.
    if (config.Paper != PaperSize::kDefault && !allows(rules->papers, config.Paper)) {
      return Fail(stationError(kCodePrintSettingEnforced, station, d));
    }
    (*out.Documents)[d] = config;
  }
  return out;
}

bool registered(const std::vector<Station>& table, const StationID& station) {
  return std::ranges::any_of(table, [&](const Station& s) { return s.ID == station; });
}

// The registered stations, after the pharmacy id passed.
Result<std::vector<Station>> stationTable(Repository& table, const Context& ctx, const tenant::ID& pharmacy,
                                          std::string_view scope) {
  if (Error err = pharmacy.Validate()) return Fail(errors::Errorf("%s: %w", scope, err));
  return table.List(ctx, pharmacy);
}

constexpr std::string_view kPrintScope = "stations: print assignment";
constexpr std::string_view kFillingScope = "stations: filling settings";

}  // namespace

std::string String(PaperSize p) { return known(p) ? std::string(kPapers[static_cast<std::size_t>(p)].word) : ""; }
std::string String(PrintScale s) { return known(s) ? std::string(kScales[static_cast<std::size_t>(s)]) : ""; }
std::string String(PrintOrientation o) {
  return known(o) ? std::string(kOrientations[static_cast<std::size_t>(o)]) : "";
}

PaperDimensions Millimetres(PaperSize p) {
  if (p == PaperSize::kDefault || !known(p)) return {};
  const PaperRow& row = kPapers[static_cast<std::size_t>(p)];
  return {row.width, row.height, true};
}

Result<PaperSize> ParsePaperSize(std::string_view word) {
  for (std::size_t i = 0; i < kPapers.size(); ++i) {
    if (kPapers[i].word == word) return static_cast<PaperSize>(i);
  }
  return Fail(errors::Errorf("%w: paper size %q", kErrOutsideVocabulary, word));
}

Result<PrintScale> ParsePrintScale(std::string_view word) {
  for (std::size_t i = 0; i < kScales.size(); ++i) {
    if (kScales[i] == word) return static_cast<PrintScale>(i);
  }
  return Fail(errors::Errorf("%w: print scale %q", kErrOutsideVocabulary, word));
}

Result<PrintOrientation> ParsePrintOrientation(std::string_view word) {
  for (std::size_t i = 0; i < kOrientations.size(); ++i) {
    if (kOrientations[i] == word) return static_cast<PrintOrientation>(i);
  }
  return Fail(errors::Errorf("%w: print orientation %q", kErrOutsideVocabulary, word));
}

// An empty result has two meanings: any paper is allowed, or the document is unknown.
std::vector<PaperSize> AllowedPapers(Document d) {
  auto rules = rulesOf(d);
  return rules ? rules->papers : std::vector<PaperSize>{};
}

// Unset means an empty string or the default enumerator, so an entry that explicitly picks
// kPrinterDefault or kAuto still inherits. The order of the steps matters, because later
// conditions look at fields that earlier ones filled.
PrintConfig ResolvePrintAssignment(const PrintProfile& profile, Document d) {
  PrintConfig c = entryOf(profile, d);
  if (auto parent = inheritsFrom(d)) {
    const PrintConfig base = entryOf(profile, *parent);
    if (c.Printer.empty()) c.Printer = base.Printer;
    // Paper and media are taken as a pair, and only for the same printer. If the label entry has
    // printer P1 with label36x89, an empty order details entry gets both; one that names P2 gets
    // neither. The printer must be filled in before this comparison.
    if (c.Printer == base.Printer && c.Paper == PaperSize::kDefault && c.DeviceMedia.empty()) {
      c.Paper = base.Paper;
      c.DeviceMedia = base.DeviceMedia;
    }
    if (c.Scale == PrintScale::kPrinterDefault) c.Scale = base.Scale;
    if (c.Orientation == PrintOrientation::kAuto) c.Orientation = base.Orientation;
  }
  const PrintConfig& def = profile.Default;
  if (c.Printer.empty()) c.Printer = def.Printer;
  // Has to run before the default paper is filled in, since it tests for unset paper. With a
  // default of P1, A4 and some media, a document on P2 still receives A4 but not the media.
  if (c.DeviceMedia.empty() && c.Paper == PaperSize::kDefault && c.Printer == def.Printer) {
    c.DeviceMedia = def.DeviceMedia;
  }
  if (c.Paper == PaperSize::kDefault) c.Paper = def.Paper;
  if (c.Scale == PrintScale::kPrinterDefault) c.Scale = def.Scale;
  if (c.Orientation == PrintOrientation::kAuto) c.Orientation = def.Orientation;
  return c;
}

PrintConfig ResolvePrintConfig(const PrintProfile& profile, Document d) {
  PrintConfig c = ResolvePrintAssignment(profile, d);
  auto rules = rulesOf(d);
  if (c.Paper == PaperSize::kDefault || !rules) return c;
  // Fixed scale applies only once a paper is settled, and is set before the paper check. A label
  // whose only paper is a default of A4 ends up with kFit and its paper back at kDefault, because
  // A4 is not a label paper.
  if (c.Scale == PrintScale::kPrinterDefault) c.Scale = rules->scale;
  if (!allows(rules->papers, c.Paper)) c.Paper = PaperSize::kDefault;
  return c;
}

// Checks the profile without any store. The station is not looked up; it only has to be non-zero
// and is named in a refusal.
Result<PrintProfile> AcceptPrintProfile(const StationID& station, const PrintProfile& profile) {
  if (station.IsZero()) return Fail(ValidationError(kCodeRequired, "id"));
  return acceptPrintProfile(station, profile);
}

PrintProfiles NewPrintProfiles(std::shared_ptr<PrintProfileRepository> repo, std::shared_ptr<Repository> table) {
  if (!repo || !table) throw Panic("stations: print profiles require a profile store and a station table");
  return PrintProfiles(std::move(repo), std::move(table));
}

Result<std::map<StationID, PrintProfile>> PrintProfiles::List(const Context& ctx, const tenant::ID& pharmacy) const {
  auto table = stationTable(*table_, ctx, pharmacy, kPrintScope);
  if (!table) return Fail(table.error());
  auto stored = repo_->PrintProfiles(ctx, pharmacy);
  if (!stored) return stored;
  std::map<StationID, PrintProfile> out;
  for (auto& [station, profile] : *stored) {
    // Profiles of stations that have left the table are omitted from the result but remain in the
    // store. Moving is fine because stored is this call's own result.
    if (registered(*table, station)) out.emplace(station, std::move(profile));
  }
  return out;
}

// Does not consult the station table, unlike Resolve: an unregistered station with nothing stored
// gets an empty profile rather than an error.
Result<PrintProfile> PrintProfiles::Profile(const Context& ctx, const tenant::ID& pharmacy,
                                            const StationID& station) const {
  if (Error err = pharmacy.Validate()) return Fail(errors::Errorf("%s: %w", kPrintScope, err));
  auto stored = repo_->PrintProfiles(ctx, pharmacy);
  if (!stored) return Fail(stored.error());
  auto it = stored->find(station);
  return it == stored->end() ? PrintProfile{} : it->second;
}

Result<PrintConfig> PrintProfiles::Resolve(const Context& ctx, const tenant::ID& pharmacy, const StationID& station,
                                           Document d) const {
  auto table = stationTable(*table_, ctx, pharmacy, kPrintScope);
  if (!table) return Fail(table.error());
  if (!registered(*table, station)) return Fail(stationError(kCodeStationUnknown, station));
  auto stored = repo_->PrintProfiles(ctx, pharmacy);
  if (!stored) return Fail(stored.error());
  auto it = stored->find(station);
  // A registered station without a stored profile is normal and resolves from an empty one.
  return ResolvePrintConfig(it == stored->end() ? PrintProfile{} : it->second, d);
}

Result<PrintProfile> PrintProfiles::Save(const Context& ctx, const tenant::ID& pharmacy, const StationID& station,
                                         const PrintProfile& profile) const {
  auto table = stationTable(*table_, ctx, pharmacy, kPrintScope);
  if (!table) return Fail(table.error());
  if (!registered(*table, station)) return Fail(stationError(kCodeStationUnknown, station));
  // The station's registration is confirmed before the profile is examined, so an unknown station
  // is reported even when the profile is bad too. Nothing is written until both pass.
  auto accepted = acceptPrintProfile(station, profile);
  if (!accepted) return accepted;
  if (Error err = repo_->SavePrintProfile(ctx, pharmacy, station, *accepted)) return Fail(err);
  return accepted;
}

FillingProfiles NewFillingProfiles(std::shared_ptr<FillingProfileRepository> repo, std::shared_ptr<Repository> table) {
  if (!repo || !table) throw Panic("stations: filling profiles require a profile store and a station table");
  return FillingProfiles(std::move(repo), std::move(table));
}

Result<FillingProfile> FillingProfiles::Resolve(const Context& ctx, const tenant::ID& pharmacy,
                                                const StationID& station) const {
  auto table = stationTable(*table_, ctx, pharmacy, kFillingScope);
  if (!table) return Fail(table.error());
  if (!registered(*table, station)) return Fail(stationError(kCodeStationUnknown, station));
  // Returned as the repository gives it, so the answer for a station with nothing stored is
  // decided there.
  return repo_->FillingProfile(ctx, pharmacy, station);
}

Result<FillingProfile> FillingProfiles::Save(const Context& ctx, const tenant::ID& pharmacy, const StationID& station,
                                             const FillingProfile& profile) const {
  auto table = stationTable(*table_, ctx, pharmacy, kFillingScope);
  if (!table) return Fail(table.error());
  if (!registered(*table, station)) return Fail(stationError(kCodeStationUnknown, station));
  if (Error err = repo_->SaveFillingProfile(ctx, pharmacy, station, profile)) return Fail(err);
  return profile;
}

}  // namespace veltrano::stations
