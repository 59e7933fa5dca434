// The settings service: loads a pharmacy's settings document, applies a client's patch at the version it
// read and stores the result; and the values callers derive from the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::settings {

// A stored document and its version; no document is empty text at version 0.
struct Stored {
  std::string Document;
  std::int64_t Version = 0;
};

// Where the settings document lives; implemented over the settings store.
class Store {
 public:
  virtual ~Store() = default;
  // Empty text and version 0 for a pharmacy without a document.
  virtual Result<Stored> Load(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // Stores the text only while the stored version still equals version (0: none may exist yet);
  // otherwise "resource.conflict".
  [[nodiscard]] virtual Error Save(const Context& ctx, const tenant::ID& pharmacy, std::string_view document,
                                   std::int64_t version) = 0;
};

// One account of the pharmacy's roster, the settings member "users".
struct RosterEntry {
  std::string ID;
  std::string Name;
  std::string Username;
  std::string Role;
  bool Active = false;

  // The id is not blank.
  bool Valid() const;

  static void JsonFields(json::Fields<RosterEntry>& f);
  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

class Service {
 public:
  // A missing store is a wiring fault and stops the program.
  explicit Service(std::shared_ptr<Store> store);

  Result<Settings> Load(const Context& ctx, const tenant::ID& pharmacy) const;
  // The settings as stored after the patch. Saves once at the version read, also when nothing changed;
  // a concurrent writer makes it fail with the store's conflict.
  Result<Settings> Patch(const Context& ctx, const tenant::ID& pharmacy, std::string_view patch) const;
  // Switches the pharmacy to the demonstration source with test mode and the cannabis documents on.
  Result<Settings> EnableShowcase(const Context& ctx, const tenant::ID& pharmacy) const;

  // The roster's accounts with an id, in stored order.
  Result<std::vector<RosterEntry>> Roster(const Context& ctx, const tenant::ID& pharmacy) const;
  // Adds the account, or brings its five members up to date; other members of its element stay.
  [[nodiscard]] Error RecordAccount(const Context& ctx, const tenant::ID& pharmacy, const RosterEntry& entry) const;
  // Marks every account missing from the directory inactive and records the directory's accounts, provided
  // the roster still is what the caller read as expected ("resource.conflict" at once otherwise). Nothing
  // is ever removed.
  [[nodiscard]] Error ReconcileAccounts(const Context& ctx, const tenant::ID& pharmacy,
                                        const std::vector<RosterEntry>& expected,
                                        const std::vector<RosterEntry>& directory) const;
  // Sets the name of the first account with the id, exactly as given; an absent account stays absent.
  [[nodiscard]] Error UpdateAccountName(const Context& ctx, const tenant::ID& pharmacy, std::string_view id,
                                        std::string_view name) const;

 private:
  // The new roster text from the stored one; nullopt when nothing changes.
  using RosterChange = std::function<Result<std::optional<std::string>>(std::string_view users)>;
  // At most three attempts of read, change and save at the version read; a lost save retries, the third
  // one gives "resource.conflict" with the cause exhausted (none when empty).
  [[nodiscard]] Error writeRoster(const Context& ctx, const tenant::ID& pharmacy, const RosterChange& change,
                                  std::string_view exhausted) const;

  struct Current {
    Settings settings;
    std::int64_t version = 0;
  };
  Result<Stored> read(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<Current> current(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<Settings> save(const Context& ctx, const tenant::ID& pharmacy, std::int64_t version, const Settings& s) const;

  std::shared_ptr<Store> store_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store);

// Pharmacy data found at a source.
struct Discovered {
  std::string Name;
  std::string OfficialName;
  std::string Street;
  std::string ZIP;
  std::string City;
  std::string Phone;
  std::string Email;
  std::string LogoURL;

  // The trimmed name, street or city is not empty.
  bool Identified() const;
};

struct Adoption {
  std::string Patch;                 // empty: nothing to adopt
  std::vector<std::string> Adopted;  // member names, in document order
};

// The patch that fills blank pharmacy members from discovered data and takes a different logo address.
Result<Adoption> AdoptPharmacy(const Pharmacy& current, const Discovered& discovered);

struct DailyPharmacistNomination {
  std::string Name;
  std::string Date;  // YYYY-MM-DD

  static void JsonFields(json::Fields<DailyPharmacistNomination>& f);
};

struct DailyPharmacistPatch {
  DailyPharmacistNomination Cannabis;

  // The checked patch with trimmed name and date: "validation.required" when either is blank,
  // "validation.malformed" for a date that is not an existing YYYY-MM-DD day.
  Result<std::string> ValidatedJSON() const;

  static void JsonFields(json::Fields<DailyPharmacistPatch>& f);
};

// The pharmacist responsible at now: the one nominated for that local day in location, else the standing
// one. Without a location the standing one.
std::string ResponsiblePharmacist(const Settings& s, time::Time now, const std::optional<time::Zone>& location);

// The first enabled agent with the station's id, else the first enabled agent; nullopt when none is.
std::optional<StationAgent> ResolveStationAgent(const std::vector<StationAgent>& agents, std::string_view station);
std::optional<StationAgent> PrintAgentFor(const Settings& s, std::string_view station);
std::optional<StationAgent> ScaleAgentFor(const Settings& s, std::string_view station);

}  // namespace veltrano::settings
