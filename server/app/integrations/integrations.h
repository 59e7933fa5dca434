// The foreign systems of the server: which of the shop, telemedicine, the carrier, the release signing and
// the local devices run live, simulated or not at all, decided once from the setup record and the
// integration settings, opened in a fixed order, and announced in the log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/log/log.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/app/common/identity.h"
#include "server/app/printers/bench.h"
#include "server/app/scale/running.h"
#include "server/app/writes/partner_traffic.h"
#include "server/internal/config/config.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/domain/analytics/filler.h"
#include "server/internal/domain/batchproduction/fulfilment.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/prescriptions/service.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/qesstation.h"
#include "server/internal/integrations/release/seam.h"
#include "server/internal/integrations/shop/localorders.h"
#include "server/internal/integrations/shop/mode.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/integrations/telemedicine/snapshots.h"
#include "server/internal/integrations/telemedicine/zerediva.h"
#include "server/internal/lease/lease.h"
#include "server/internal/platform/transport/transport.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/setup/repository.h"
#include "server/internal/shippinglabels/shippinglabels.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {
class Pharmacy;
}
namespace veltrano::foreignsnapshots {
class Store;
}

namespace veltrano::app {

class officeInvalidator;
class dashboardInterim;
class staffRosterGate;
class orderIntakeApprovals;
class liveDetailMemory;

// The encrypted setup record's connection: the pharmacy it binds and the partner credentials it holds.
class setupConnection {
 public:
  virtual ~setupConnection() = default;
  // The pharmacy of the installation identity; none when the identity is missing or the platform scope.
  virtual Result<std::optional<tenant::ID>> boundPharmacy(const Context& ctx) = 0;
};

// The shop pool: the bound shop adapters of each pharmacy; closing it closes every partner client.
class shopPool {
 public:
  virtual ~shopPool() = default;
  // Whether the pharmacy's orders are the demonstration's.
  virtual Result<bool> testMode(const Context& ctx, const tenant::ID& pharmacy) = 0;
  virtual Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context& ctx, const tenant::ID& pharmacy) = 0;
  virtual void Close() = 0;
};

// The opened foreign systems and the seams the domain wiring and the cycles take from them.
struct integrations {
  std::shared_ptr<installationIdentitySource> identity;
  std::shared_ptr<zeredivaTraffic> traffic;
  tenant::ID pharmacy;  // may be empty
  std::shared_ptr<const installationPharmacies> pharmacies;
  std::shared_ptr<const crypto::DerivedKey> stationKey;
  std::shared_ptr<repository::settings::Repository> settings;
  std::shared_ptr<zeredivawrites::Service> writes;
  std::shared_ptr<datachanges::Tracker> changes;
  bool demo = false;

  // Built once before the first opener and handed to every opener that takes them.
  telemedicine::SourceKeyFunc sourceKey;
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<sync::TaskRunner> searchRunner;
  std::shared_ptr<app::setupConnection> setup;

  // The shop (filled by the shop opener).
  std::shared_ptr<app::shopPool> shopPool;
  shop::Mode shopMode = shop::Mode::kNone;
  std::string shopVersion;
  std::shared_ptr<httpapi::Catalogue> catalogue;  // replaced by the preferred catalogue in one case
  std::shared_ptr<shop::RangeSource> rangeSource;
  std::shared_ptr<httpapi::BatchSource> batches;
  std::shared_ptr<inventory::ReservationSource> stock;
  std::shared_ptr<void> history;                        // the analytics history source, in one case
  std::shared_ptr<analytics::OrderRangeSource> ranges;  // the analytics order ranges
  // The shop seams under the ports the domain, the HTTP API and the cycles take.
  std::shared_ptr<orders::Source> orders;
  std::shared_ptr<httpapi::OfficeOrderReader> office;
  std::shared_ptr<httpapi::RoomOrderReader> rooms;
  std::shared_ptr<inventory::ReservationSource> reservations;
  std::shared_ptr<httpapi::AnalyticsOrderSnapshot> snapshot;
  std::shared_ptr<orders::OrderInvalidator> orderCache;
  std::shared_ptr<shop::PendingLocalOrderDetails> orderDetails;
  std::shared_ptr<shop::LocalOrderDetails> details;
  std::shared_ptr<shippinglabels::ShipmentSource> shipments;
  std::shared_ptr<app::officeInvalidator> officeCache;
  std::shared_ptr<batchproduction::OrderSource> coverage;
  std::shared_ptr<batchproduction::PreviewOrderSource> coveragePreview;

  // Telemedicine (filled by the telemedicine opener).
  std::string provider;
  bool dashboardPrescriptions = false;  // the prescription source is the partner dashboard
  std::shared_ptr<const telemedicine::CredentialSource> rxCredentials;  // the dashboard login
  std::shared_ptr<prescriptions::Source> rxSource;
  std::shared_ptr<lease::Leases> leases;
  std::shared_ptr<prescriptions::Lease> rxLease;  // the same leases as the inbox's acceptance lease
  std::shared_ptr<prescriptions::ManualService> inbox;

  // The interim dashboard session (filled by its opener), and the cancellation over it or the partner API.
  std::shared_ptr<dashboardInterim> interim;
  bool interimDryRun = false;
  std::shared_ptr<orders::Canceller> cancel;
  std::shared_ptr<orders::Canceller> partnerCancel;
  std::shared_ptr<orders::OrderMutationCoordinator> cancelMutations;
  std::shared_ptr<orders::Writer> orderWriter;  // the dashboard status writer under the mutation gate

  // The mail templates and filling lots with their refresh stages (a cache's, once the snapshot wiring
  // installed one), the pharmacy's master data, and what the data refresh cycle hands back.
  std::shared_ptr<httpapi::MailTemplateSource> mailTemplates;
  std::function<Error(const Context&, const tenant::ID&)> mailTemplatesRefresh;
  std::shared_ptr<httpapi::FillingSource> filling;
  std::function<Error(const Context&, const tenant::ID&)> fillingRefresh;
  std::shared_ptr<servermanagement::Pharmacy> pharmacyData;
  std::shared_ptr<staffRosterGate> staffRoster;
  std::function<time::Duration()> refreshInterval;  // the data refresh cycle's period; empty before it

  // The carrier and the release integration (filled by their openers).
  std::shared_ptr<shipping::CarrierClient> carrier;
  std::string carrierKind;
  std::optional<release::Adapters> release;
  bool approves = false;

  // The local devices; never on a native server.
  std::shared_ptr<printclient::Client> printers;
  std::string printerKind;
  std::shared_ptr<runningScale> scale;
  bool scaleSimulated = false;
  std::shared_ptr<httpapi::CardStation> cardStation;

  // The partner-data snapshot store the shop pool keeps its copies in, when the inputs hold one; the
  // domain wiring hands its order changes to the office cache.
  std::shared_ptr<foreignsnapshots::Store> partnerSnapshots;

  // Added by the domain wiring for the builders and cycles after it: the intake approvals (none in a
  // demonstration or without an order source), the live order details' memory and the label records.
  std::shared_ptr<orderIntakeApprovals> intake;
  std::shared_ptr<liveDetailMemory> liveDetails;
  std::shared_ptr<shippinglabels::ShippingLabelRecords> labelRecords;
};

// What the composition hands the foreign systems.
struct integrationInputs {
  config::Integrations integrationSettings;
  std::string masterKey;  // the configured master key; the source key is derived from it
  std::shared_ptr<zeredivaTraffic> traffic;
  std::shared_ptr<time::Clock> clock;
  std::optional<time::Zone> zone;
  std::shared_ptr<telemedicine::SnapshotStore> snapshots;
  std::shared_ptr<setup::Repository> setup;
  std::shared_ptr<installationIdentitySource> identity;  // replaces the legacy source when given
  std::shared_ptr<repository::settings::Repository> settings;
  std::shared_ptr<datachanges::Tracker> changes;
  std::shared_ptr<const crypto::DerivedKey> stationKey;
  std::shared_ptr<lease::Records> leases;
  std::shared_ptr<release::Registry> reauth;
  std::shared_ptr<zeredivawrites::Service> writes;
  log::Logger* logger = nullptr;
  // The partner shop's HTTP client; the pinned partner client when empty.
  std::function<std::shared_ptr<http::Client>()> partnerClient;
};

// The setup connection's inputs.
struct setupConnectionInputs {
  std::shared_ptr<setup::Repository> setup;
  std::shared_ptr<repository::settings::Repository> settings;
  std::shared_ptr<installationIdentitySource> identity;
  std::shared_ptr<zeredivaTraffic> traffic;
  std::function<std::shared_ptr<http::Client>()> partnerClient;  // the pinned partner client when empty
};

// What every opener of the record sees: the settings as adjusted for a demonstration, the inputs, and
// whether the setup record owns the shop and telemedicine.
struct integrationOpening {
  const config::Integrations& settings;
  const integrationInputs& inputs;
  bool setupOwnsShop = false;
  bool setupOwnsTelemedicine = false;
  const shop::Surfaces* surfaces = nullptr;
};

using integrationStep = std::function<Error(const Context& ctx, integrations& rec, const integrationOpening& in)>;

// The openers, each owned by the wiring of its foreign system. A member left empty fails the opening
// with "internal.not_implemented" naming it, so a composition that needs it does not run half wired.
struct integrationOpeners {
  std::function<Result<std::shared_ptr<app::setupConnection>>(const setupConnectionInputs&)> setupConnection;
  std::function<bool(const config::ShopConfig&)> setupOwnsShop;
  std::function<bool(const config::TelemedicineConfig&)> setupOwnsTelemedicine;
  std::function<Error(const tenant::ID& pharmacy, const config::ShopConfig&)> validateShopOverride;
  std::function<Error(const tenant::ID& pharmacy, const config::TelemedicineConfig&)> validateTelemedicineOverride;
  integrationStep openShop;
  integrationStep openTelemedicine;
  integrationStep preferredCatalogue;  // runs only in its one case
  integrationStep openInterim;
  integrationStep attachFillingSource;
  integrationStep wireUISnapshots;
  integrationStep historySource;  // runs only in its one case
  integrationStep wirePartnerCancellation;
  integrationStep openCarrier;
  integrationStep openRelease;
  // The local devices.
  std::function<std::pair<std::shared_ptr<printclient::Client>, std::string>(std::string_view,
                                                                             const std::shared_ptr<time::Clock>&)>
      openPrinters;
  std::function<setup::Devices(const Context&, setup::Repository*)> storedDevices;
  std::function<Result<std::shared_ptr<runningScale>>(const Context&, std::shared_ptr<time::Clock>,
                                                      const config::ScaleConfig&, const setup::Devices&)>
      openScale;
  std::function<Result<std::shared_ptr<httpapi::CardStation>>(const config::ReleaseConfig&)> openCardStation;
};

// The production openers of every foreign system; the interface snapshot wiring is its owner's.
integrationOpeners productionIntegrationOpeners();

// The record, or the first failing step's error unchanged.
Result<std::shared_ptr<integrations>> openIntegrations(const Context& ctx, const integrationInputs& in,
                                                       const integrationOpeners& openers);

// The source key of each pharmacy over the key ring of the master key; nothing is stored.
Result<telemedicine::SourceKeyFunc> sourceKeyOf(std::string_view masterKey);

// The tenant named by VELTRANO_PHARMACY; none for a blank text.
Result<std::optional<tenant::ID>> configuredPharmacy(std::string_view text);
// The shop mode VELTRANO_SHOP_MODE forces; kNone when blank.
Result<shop::Mode> forcedShopMode(std::string_view text);
// "partner-api", "demo" or "off".
std::string shopSource(const integrations* rec);
// One entry saying what runs live and what simulated; nothing without a logger.
void announce(const integrations* rec, const log::Logger* logger);

}  // namespace veltrano::app
