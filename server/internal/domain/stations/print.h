// Print settings of the stations: the paper, scaling and orientation vocabularies, the resolution of a
// document's effective configuration from a station's profile, the checks of a profile, and the
// services over the stored print profiles and filling settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {

// 0 is the printer's default paper.
enum class PaperSize : std::uint8_t {
  kDefault = 0,
  kA4 = 1,
  kA5 = 2,
  kA6 = 3,
  kA7 = 4,
  kLetter = 5,
  kLabel36x89 = 6,
  kDHL100x150 = 7,
  kDHL104x210 = 8,
  kLabel59x102 = 9,
  kLabel104x159 = 10,
};

enum class PrintScale : std::uint8_t { kPrinterDefault = 0, kNoScale = 1, kFit = 2, kShrink = 3 };

enum class PrintOrientation : std::uint8_t { kAuto = 0, kPortrait = 1, kLandscape = 2 };

// The words; empty for an unknown value.
std::string String(PaperSize p);
std::string String(PrintScale s);
std::string String(PrintOrientation o);

struct PaperDimensions {
  double Width = 0;   // millimetres
  double Height = 0;  // millimetres
  bool OK = false;    // false for the printer default and unknown values
};
PaperDimensions Millimetres(PaperSize p);

// Exact, case-sensitive matches; only the paper accepts the empty word. Failures wrap
// kErrOutsideVocabulary.
Result<PaperSize> ParsePaperSize(std::string_view word);
Result<PrintScale> ParsePrintScale(std::string_view word);
Result<PrintOrientation> ParsePrintOrientation(std::string_view word);

inline constexpr std::size_t kMaxDeviceMediaBytes = 255;
inline constexpr std::size_t kMaxPrinterBytes = 128;

// The settings of one document at one station; zero values inherit.
struct PrintConfig {
  std::string DeviceMedia;  // the printer's own name of a medium; needs Printer
  std::string Printer;
  PaperSize Paper = PaperSize::kDefault;
  PrintScale Scale = PrintScale::kPrinterDefault;
  PrintOrientation Orientation = PrintOrientation::kAuto;

  friend bool operator==(const PrintConfig&, const PrintConfig&) = default;
  static void JsonFields(json::Fields<PrintConfig>& f);
};

struct PrintProfile {
  PrintConfig Default;
  std::optional<std::map<Document, PrintConfig>> Documents;

  friend bool operator==(const PrintProfile&, const PrintProfile&) = default;
};

// The form workstations keep their local profiles in: {"Default":{...},"Documents":{"1":{...}}} with each
// configuration as "DeviceMedia", "Printer", "Paper", "Scale", "Orientation" (the last three numbers)
// and absent documents as null. Reading matches member names without regard to case and leaves
// unknown members aside.
std::string EncodePrintProfile(const PrintProfile& profile);
Result<PrintProfile> DecodePrintProfile(std::string_view json);
// The same form inside records that carry a profile. Document keys are read as decimal numbers from 0 to
// 255; a strict decoder refuses unknown members here as everywhere.
void to_json(json::Writer& w, const PrintProfile& profile);
Error from_json(const json::Value& j, PrintProfile& profile, json::Decoder& d);

// The papers a document may use; empty: every paper.
std::vector<PaperSize> AllowedPapers(Document d);

// What the profile assigns to the document, inherited from a related document and the station default.
PrintConfig ResolvePrintAssignment(const PrintProfile& profile, Document d);
// The assignment corrected by the document's own rules: its default scale and its allowed papers.
PrintConfig ResolvePrintConfig(const PrintProfile& profile, Document d);

// The accepted copy of a profile, or the first problem.
Result<PrintProfile> AcceptPrintProfile(const StationID& station, const PrintProfile& profile);

class PrintProfileRepository {
 public:
  virtual ~PrintProfileRepository() = default;
  // The stored profiles by station; a station without one has no entry.
  virtual Result<std::map<StationID, PrintProfile>> PrintProfiles(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // Replaces the station's profile.
  [[nodiscard]] virtual Error SavePrintProfile(const Context& ctx, const tenant::ID& pharmacy, const StationID& station,
                                               const PrintProfile& profile) = 0;
};

struct FillingProfile {
  bool ProposeBatch = false;

  friend bool operator==(const FillingProfile&, const FillingProfile&) = default;
};

class FillingProfileRepository {
 public:
  virtual ~FillingProfileRepository() = default;
  // The zero setting when none is stored.
  virtual Result<stations::FillingProfile> FillingProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                          const StationID& station) = 0;
  [[nodiscard]] virtual Error SaveFillingProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                 const StationID& station, const stations::FillingProfile& profile) = 0;
};

// The paper the pharmacy chose for its in-house protocol document.
class HouseProtocolPaper {
 public:
  virtual ~HouseProtocolPaper() = default;
  virtual Result<PaperSize> ProtocolPaper(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// Print profiles of the registered stations.
class PrintProfiles {
 public:
  Result<std::map<StationID, PrintProfile>> List(const Context& ctx, const tenant::ID& pharmacy) const;
  // The stored profile of any station, registered or not; an unset profile when none is stored.
  Result<PrintProfile> Profile(const Context& ctx, const tenant::ID& pharmacy, const StationID& station) const;
  Result<PrintConfig> Resolve(const Context& ctx, const tenant::ID& pharmacy, const StationID& station,
                              Document d) const;
  Result<PrintProfile> Save(const Context& ctx, const tenant::ID& pharmacy, const StationID& station,
                            const PrintProfile& profile) const;

 private:
  PrintProfiles(std::shared_ptr<PrintProfileRepository> repo, std::shared_ptr<Repository> table)
      : repo_(std::move(repo)), table_(std::move(table)) {}
  friend PrintProfiles NewPrintProfiles(std::shared_ptr<PrintProfileRepository> repo,
                                        std::shared_ptr<Repository> table);

  std::shared_ptr<PrintProfileRepository> repo_;
  std::shared_ptr<Repository> table_;
};

// Stops the program without either repository.
PrintProfiles NewPrintProfiles(std::shared_ptr<PrintProfileRepository> repo, std::shared_ptr<Repository> table);

// Filling settings of the registered stations.
class FillingProfiles {
 public:
  Result<FillingProfile> Resolve(const Context& ctx, const tenant::ID& pharmacy, const StationID& station) const;
  Result<FillingProfile> Save(const Context& ctx, const tenant::ID& pharmacy, const StationID& station,
                              const FillingProfile& profile) const;

 private:
  FillingProfiles(std::shared_ptr<FillingProfileRepository> repo, std::shared_ptr<Repository> table)
      : repo_(std::move(repo)), table_(std::move(table)) {}
  friend FillingProfiles NewFillingProfiles(std::shared_ptr<FillingProfileRepository> repo,
                                            std::shared_ptr<Repository> table);

  std::shared_ptr<FillingProfileRepository> repo_;
  std::shared_ptr<Repository> table_;
};

// Stops the program without either repository.
FillingProfiles NewFillingProfiles(std::shared_ptr<FillingProfileRepository> repo, std::shared_ptr<Repository> table);

}  // namespace veltrano::stations
