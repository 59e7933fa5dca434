// The shared settings of the pharmacy that the server administrator edits: read and changed with one
// revision, kept as a draft in the management configuration until the server is bound to a pharmacy and
// in the pharmacy's settings document afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {

// The delivery methods the partner offers a pharmacy (the platform scope while unbound).
class DeliveryCatalogue {
 public:
  virtual ~DeliveryCatalogue() = default;
  virtual Result<std::vector<orders::DeliveryOption>> DeliveryOptions(const Context& ctx, const tenant::ID& tenant) = 0;
};

struct SharedSettingsView {
  std::string Revision;
  json::RawMessage Settings;                            // the shared part of the resolved settings
  std::vector<orders::DeliveryOption> DeliveryOptions;  // never null in JSON
  static void JsonFields(json::Fields<SharedSettingsView>& f);
};

// The pharmacy snapshot with the settings resolved from the working document: the settings document
// with the draft laid over it while unbound.
struct sharedSnapshot : pharmacySnapshot {
  std::string raw;

  // Revision and projection, without delivery options.
  Result<SharedSettingsView> view() const;
};

// Reads on the handle it is given; a bound server whose record still holds a draft is
// "internal.unavailable".
Result<sharedSnapshot> readSharedSnapshot(const Context& ctx, store::Store& st);
// Writes a validated patch as the settings model keeps it: into the document when bound, into the draft
// of the configuration otherwise, each at the version snap read.
[[nodiscard]] Error saveSharedPatch(const Context& ctx, store::Store& st, std::string_view patch,
                                    const sharedSnapshot& snap);
// The answer for an error out of a store transaction.
Error sharedSettingsError(const Error& err);

class SharedSettings {
 public:
  // The gate may be absent; changes then take no hold.
  SharedSettings(std::shared_ptr<store::Store> store, std::shared_ptr<DataGate> gate);

  // Sets the catalogue (none: no delivery options) and answers this service.
  SharedSettings& WithDeliveryCatalogue(std::shared_ptr<DeliveryCatalogue> catalogue);

  Result<SharedSettingsView> Read(const Context& ctx) const;
  // The stored settings, or while unbound the initial settings with the draft laid over them.
  Result<settings::Settings> Resolved(const Context& ctx) const;
  // Validates the patch, checks the revision before and inside the write and answers the new view.
  Result<SharedSettingsView> Update(const Context& ctx, std::string_view revision, std::string_view patch);

  Result<std::vector<orders::DeliveryOption>> readDeliveryOptions(const Context& ctx, const tenant::ID& tenant) const;
  Result<sharedSnapshot> snapshot(const Context& ctx) const;

 private:
  // A reader's hold of the gate, or a release that does nothing without a gate.
  Result<std::function<void()>> hold(const Context& ctx) const;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<DataGate> gate_;
  std::shared_ptr<DeliveryCatalogue> catalogue_;
};

std::shared_ptr<SharedSettings> NewSharedSettings(std::shared_ptr<store::Store> store, std::shared_ptr<DataGate> gate);

}  // namespace veltrano::servermanagement
