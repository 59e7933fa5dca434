// The setup service: whether the installation is completed, the administrator's sign-in check and the
// management configuration, with the paired workstations and the partner data gate it carries.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/domain/workflowpreset/workflowpreset.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/serveradmin/sessions.h"
#include "server/internal/servermanagement/clients.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/setup/partner.h"
#include "server/internal/store/store.h"

namespace veltrano::servermanagement {

// What the server window's setup completion carries.
struct SetupCompletion {
  std::string Language;
  setup::Partner Partner;  // empty for a demonstration
  std::string Password;
  bool Demo = false;
  std::string Preset;  // a workflow preset key; empty for none
};

// The partner connection as the window shows it: secrets only as flags.
struct PartnerView {
  std::string Revision;
  std::string Host;
  std::string Email;
  bool APIKeyConfigured = false;
  bool PasswordConfigured = false;
  std::string SiteUser;
  bool SitePasswordConfigured = false;
  static void JsonFields(json::Fields<PartnerView>& f);
};

// The settings document after a partner edit: whether the connection changed and the partner it leads to.
struct partnerSettingsUpdate {
  std::string document;
  bool changed = false;
  setup::Partner effective;
};
Result<partnerSettingsUpdate> updatedPartnerSettings(std::string_view document, const settings::Settings& current,
                                                     const setup::Partner& update);

// Writes a workflow preset into the shared settings inside the caller's transaction.
using WorkflowPresetWriter =
    std::function<Error(const Context& ctx, store::Store& tx, const workflowpreset::Preset& preset)>;

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // True while setup is still required.
  Result<bool> Required(const Context& ctx) const;
  // "setup.incomplete" while setup is required; otherwise the credential's answer for the pair.
  [[nodiscard]] Error Authenticate(const Context& ctx, std::string_view username, std::string_view password) const;
  Result<Configuration> Load(const Context& ctx) const;
  // Authenticates under the service lock and issues a session token. A tracker full of ended sessions
  // would lock the one administrator out until they expire, so then every session is ended and the
  // token issued once more.
  Result<std::string> Login(const Context& ctx, std::string_view username, std::string_view password,
                            serveradmin::Sessions* sessions);
  // Replaces the password under the service lock and ends every administrator session; on an error the
  // sessions stay as they were.
  [[nodiscard]] Error ChangePassword(const Context& ctx, std::string_view current, std::string_view next,
                                     serveradmin::Sessions* sessions);

  // No error while setup is required; "setup.already_completed" once it is completed.
  [[nodiscard]] Error admitSetup(const Context& ctx) const;
  // Verifies the partner credentials of a fresh installation and remembers the success for an hour.
  Result<setup::DiscoveredPharmacy> CheckPartner(const Context& ctx, const setup::Partner& partner);
  // Completes a fresh installation once, under the service lock, in one store transaction.
  [[nodiscard]] Error CompleteSetup(const Context& ctx, const SetupCompletion& input);
  // The partner connection of the completed installation.
  Result<PartnerView> Partner(const Context& ctx) const;
  // Changes the partner connection after verifying the credentials it leads to; empty members keep
  // the stored values.
  [[nodiscard]] Error UpdatePartner(const Context& ctx, std::string_view revision, const setup::Partner& update);

  // Replaces the writer of a chosen preset (the shared presets' own writer without one).
  void SetWorkflowPresetWriter(WorkflowPresetWriter writer) { presetWriter_ = std::move(writer); }

  // The gate the pairing and pharmacy services get as well; set once while the runtime is built.
  void SetDataGate(std::shared_ptr<DataGate> gate) { dataGate_ = std::move(gate); }
  const std::shared_ptr<DataGate>& dataGate() const { return dataGate_; }
  const std::shared_ptr<PairedClients>& clients() const { return clients_; }

 private:
  Service() = default;
  friend Result<std::shared_ptr<Service>> New(std::shared_ptr<store::Store>, std::shared_ptr<rand::Source>,
                                              std::function<time::Time()>, std::shared_ptr<setup::PartnerVerification>);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<rand::Source> entropy_;
  std::function<time::Time()> now_;
  std::shared_ptr<setup::PartnerVerification> proof_;
  // Serialises setup completion, sign-in and password change.
  std::mutex mu_;
  std::shared_ptr<PairedClients> clients_;
  std::shared_ptr<DataGate> dataGate_;
  WorkflowPresetWriter presetWriter_;
};

// Every argument is required ("internal.unavailable"); the workstations are built over the same store,
// clock and random source.
Result<std::shared_ptr<Service>> New(std::shared_ptr<store::Store> store, std::shared_ptr<rand::Source> entropy,
                                     std::function<time::Time()> now,
                                     std::shared_ptr<setup::PartnerVerification> proof);

}  // namespace veltrano::servermanagement
