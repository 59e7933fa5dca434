// The pharmacy master data of the server: one consistent snapshot of what is shown, its revision, the
// administrator's edit and the one write path that every pharmacy operation shares, with the logo and
// synchronisation records and the hand-over of the draft at the first binding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/settings/service.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/repository/settings/letterhead.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/servermanagement/snapshot.h"
#include "server/internal/setup/setup.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {

// Asks the partner for the pharmacy's data of the refresh scope.
using PharmacyProbe =
    std::function<Result<settings::Discovered>(const Context&, const tenant::ID&, const settings::Zerediva&)>;
// Fetches a logo from its address.
using PharmacyLogoFetch = std::function<Result<repository::settings::Logo>(const Context&, std::string_view)>;
// The installation's key for the stored source digests of a storage scope: the bound pharmacy, or the
// platform scope while unbound.
using PharmacySourceKeys = std::function<Result<std::string>(const Context& ctx, const tenant::ID& scope)>;

// The nine strings the administrator edits; an empty string is a value.
struct PharmacyEdit {
  std::string Name, OfficialName, Street, ZIP, City, LicenseNumber, Phone, Email, LogoText;
  static void JsonFields(json::Fields<PharmacyEdit>& f);
};

struct PharmacyView {
  std::string Revision;
  settings::Pharmacy Pharmacy;
  bool LogoUploaded = false;
  static void JsonFields(json::Fields<PharmacyView>& f);
};

struct PharmacySyncView {
  PharmacyView View;
  std::vector<std::string> AppliedFields;  // never null in JSON
  static void JsonFields(json::Fields<PharmacySyncView>& f);
};

struct PharmacySourceStatus {
  time::Time FetchedAt;  // zero: no valid record
  bool Demo = false;     // not serialised
  static void JsonFields(json::Fields<PharmacySourceStatus>& f);
};

struct pharmacySnapshot : partnerSnapshot {
  std::int64_t logoVersion = 0;
  time::Time logoWrittenAt;
  bool uploadedLogo = false;

  // The partner revision and ":" with the logo's version "." its update time in Unix nanoseconds, or "0".
  std::string revisionWithLogo() const;
  const settings::Pharmacy& shown() const { return settings.Pharmacy; }
};

// The partner snapshot with the shown pharmacy (unbound: the draft or the discovered data) and the logo.
Result<pharmacySnapshot> readPharmacySnapshot(const Context& ctx, store::Store& st);

// The current pharmacy with the patch's members laid over it, through the settings merge.
Result<settings::Pharmacy> mergePharmacy(std::string_view patch, const settings::Pharmacy& current);
// The document with its "pharmacy" member replaced, members in key order; "internal.unavailable" for a
// document that is no JSON object.
Result<std::string> replacePharmacy(std::string_view document, const settings::Pharmacy& pharmacy);
// Writes the "server-management" record at the expected version (0: it must not exist); a version
// conflict is "resource.conflict".
[[nodiscard]] Error savePharmacyConfiguration(const Context& ctx, store::Store& st, std::int64_t expected,
                                              const Configuration& config);
// The hand-over at the first binding: the logo, the sync record and the draft move into the tenant.
[[nodiscard]] Error adoptPharmacyDraft(const Context& ctx, store::Store& st, const tenant::ID& pharmacy,
                                       const Configuration& config);
// Stores logo in scope unless an upload would be replaced by a fetch or the stored one is the same picture.
[[nodiscard]] Error saveChangedPharmacyLogo(const Context& ctx, store::Store& st, const tenant::ID& scope,
                                            const repository::settings::Logo& logo);
// The 64 hex digits that identify the partner source of the block under the installation's source key.
std::string pharmacySourceKey(std::string_view key, const settings::Zerediva& zerediva);
[[nodiscard]] Error savePharmacySync(const Context& ctx, store::Store& st, const tenant::ID& scope, time::Time at,
                                     std::string_view source);
[[nodiscard]] Error clearPharmacySync(const Context& ctx, store::Store& st, const tenant::ID& scope);
[[nodiscard]] Error adoptPharmacySync(const Context& ctx, store::Store& st, const tenant::ID& pharmacy);

// A fetched logo within the size and dimension bounds of an upload: "media.*" when it is not.
[[nodiscard]] Error checkFetchedLogo(const repository::settings::Logo& logo);

// Whether the partner source (host and API key, trimmed; the host without trailing "/") changed.
bool changedPharmacySource(const setup::Partner& before, const setup::Partner& after);
// Empties the logo address (in the document when bound, else in config's draft) and drops the logo and the
// sync record of the scope; answers the document, changed when bound.
Result<std::string> invalidatePharmacyLogo(const Context& ctx, store::Store& st, Configuration& config,
                                           std::string_view document, const partnerSnapshot& snapshot);

class Pharmacy {
 public:
  // sourceKey is the installation's key for stored source digests (at least 32 bytes).
  Pharmacy(std::shared_ptr<store::Store> store, std::shared_ptr<DataGate> gate, PharmacyProbe probe,
           PharmacyLogoFetch fetch, std::string sourceKey, std::function<time::Time()> now);

  // Replaces the clock when given one.
  Pharmacy& WithClock(std::function<time::Time()> now);
  // Keys each write and read of the sync record by the storage scope of its moment, so that a binding
  // while the server runs is followed; replaces the fixed key when given.
  Pharmacy& WithSourceKeys(PharmacySourceKeys keys);

  Result<PharmacyView> Read(const Context& ctx) const;
  Result<PharmacyView> Update(const Context& ctx, std::string_view revision, const PharmacyEdit& edit);
  Result<PharmacySyncView> Sync(const Context& ctx, std::string_view revision);
  // The "pharmacy" stage of the data refresh; the caller holds a retrieval of the gate.
  [[nodiscard]] Error RefreshHeld(const Context& ctx, const tenant::ID& pharmacy);
  Result<PharmacySourceStatus> SourceStatus(const Context& ctx, const tenant::ID& pharmacy) const;

  // The stored logo when it is current for the shown pharmacy.
  Result<std::pair<bool, repository::settings::Logo>> Logo(const Context& ctx) const;
  // Sanitises the picture (declared: its length, negative when unknown) and stores it as the upload.
  Result<PharmacyView> UploadLogo(const Context& ctx, std::string_view revision, io::Reader& picture,
                                  std::int64_t declared);
  // Deletes an uploaded logo; "resource.not_found" when none is stored.
  Result<PharmacyView> RemoveLogo(const Context& ctx, std::string_view revision);
  // Fetches the logo of the refresh scope's logo address while it is missing or stale.
  [[nodiscard]] Error EnsureLogo(const Context& ctx, const tenant::ID& pharmacy);
  // Whether the pharmacy misses its logo, with the snapshot that says so.
  Result<std::pair<bool, pharmacySnapshot>> missingLogo(const Context& ctx, const tenant::ID& pharmacy) const;

  // The one write path: inside one transaction, checked against before.
  Result<PharmacyView> commit(const Context& ctx, const std::optional<repository::settings::Logo>& logo,
                              time::Time syncedAt, const pharmacySnapshot& before, const settings::Pharmacy& pharmacy);
  Result<pharmacySnapshot> snapshot(const Context& ctx) const;

 private:
  // Runs then on a fresh snapshot under a hold of the gate (a writer's when exclusive) once revision is
  // still current.
  template <class F>
  auto asHolder(const Context& ctx, bool exclusive, std::string_view revision, F&& then)
      -> std::invoke_result_t<F&, const pharmacySnapshot&>;
  Result<PharmacyView> edited(const Context& ctx, const pharmacySnapshot& snap, const PharmacyEdit& edit);
  Result<settings::Discovered> discover(const Context& ctx, const pharmacySnapshot& snap) const;
  Result<PharmacySyncView> apply(const Context& ctx, const pharmacySnapshot& snap,
                                 const settings::Discovered& discovered, const PharmacyLogoFetch& fetch);
  Result<pharmacySnapshot> heldSnapshot(const Context& ctx, const tenant::ID& pharmacy) const;
  // The source key of the snapshot's partner connection under the key of its storage scope.
  Result<std::string> sourceOf(const Context& ctx, const partnerSnapshot& snap) const;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<DataGate> gate_;
  PharmacyProbe probe_;
  PharmacyLogoFetch fetch_;
  std::string sourceKey_;
  PharmacySourceKeys keys_;
  std::function<time::Time()> now_;
};

// The settings repository over the caller's handle, which outlives it.
repository::settings::Repository settingsOn(store::Store& st);

// The refresh scope: the bound pharmacy, or the staging scope before binding.
tenant::ID refreshScope(const partnerSnapshot& snapshot);

}  // namespace veltrano::servermanagement
