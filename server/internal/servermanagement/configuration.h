// The management configuration of a completed installation (platform record "server-management") and
// the read side that tells a fresh installation from a completed or a damaged one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/setup/setup.h"
#include "server/internal/store/store.h"

namespace veltrano::servermanagement {

// The administrator's shared-settings draft while the server is bound to no pharmacy: the accumulated
// settings patch (a JSON object) and the saved room configurations by room wire name.
struct SharedDraft {
  json::RawMessage Settings;
  std::map<std::string, json::RawMessage> Rooms;

  friend bool operator==(const SharedDraft&, const SharedDraft&) = default;
  static void JsonFields(json::Fields<SharedDraft>& f);
};

// What setup completion stored about the installation. Carries the partner credentials: every text form
// is the fixed redacted one.
struct Configuration {
  std::optional<servermanagement::SharedDraft> SharedDraft;
  std::optional<settings::Pharmacy> PharmacyDraft;
  bool Demo = false;
  std::string Language;
  setup::Partner Partner;
  setup::DiscoveredPharmacy Discovered;
  time::Time CompletedAt;

  std::string String() const { return "servermanagement.Configuration(redacted)"; }
  std::string GoString() const { return String(); }
  friend std::ostream& operator<<(std::ostream& os, const Configuration& c) { return os << c.String(); }
  friend bool operator==(const Configuration&, const Configuration&) = default;
  static void JsonFields(json::Fields<Configuration>& f);
};

// The read side over the store. A missing store answers "internal.unavailable" everywhere.
class StoreReadRepository final : public ReadRepository {
 public:
  explicit StoreReadRepository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // True while setup is still required; every failure is "internal.unavailable".
  Result<bool> Required(const Context& ctx) const;
  // The configuration of a completed installation; "setup.incomplete" while it is fresh, every other
  // failure "internal.unavailable".
  Result<Configuration> Load(const Context& ctx) const;
  // The binding read as a consistency check of record, pool and settings; failures as safePairingError
  // gives them.
  Result<std::pair<BoundInstallation, bool>> LoadBound(const Context& ctx) override;
  Result<std::pair<BoundInstallation, bool>> LoadData(const Context& ctx) override;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace veltrano::servermanagement
