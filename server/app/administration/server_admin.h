// The administration surface's views of pharmacy data: each finds the one pharmacy the server is bound
// to and hands the work to the service that already serves the workstations, so the administrator sees
// what the staff see.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/documents/specimen/specimen.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/servermanagement/sharedsettings.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The bound pharmacy: "setup.incomplete" before the binding, "internal.unavailable" without a reader or
// for a binding that names no usable pharmacy.
Result<tenant::ID> serverBoundOwner(const Context& ctx, servermanagement::ReadRepository* bound);

// A usable pharmacy: a valid scope, not the platform's, the demonstration flag set exactly for "demo".
bool usableBoundPharmacy(const servermanagement::BoundInstallation& binding);

class serverInventory final : public httpapi::ServerInventory {
 public:
  serverInventory(std::shared_ptr<servermanagement::ReadRepository> bound, httpapi::InventoryDeps deps)
      : bound_(std::move(bound)), deps_(std::move(deps)) {}
  Result<std::optional<httpapi::ServerInventoryReader>> ProductsReader(const Context& ctx) override;

 private:
  std::shared_ptr<servermanagement::ReadRepository> bound_;
  httpapi::InventoryDeps deps_;
};

class serverOrderLocks final : public httpapi::ServerOrderLocks {
 public:
  serverOrderLocks(std::shared_ptr<servermanagement::ReadRepository> bound,
                   std::shared_ptr<const stations::LockRegistry> locks, std::shared_ptr<time::Clock> now,
                   std::optional<log::Logger> logger = std::nullopt)
      : bound_(std::move(bound)),
        locks_(std::move(locks)),
        now_(std::move(now)),
        log_(logger ? *logger : log::Default()) {}
  Result<std::vector<stations::Lock>> List(const Context& ctx) override;
  Result<bool> Release(const Context& ctx, std::string_view order_number) override;

 private:
  time::Time now() const;

  std::shared_ptr<servermanagement::ReadRepository> bound_;
  std::shared_ptr<const stations::LockRegistry> locks_;
  std::shared_ptr<time::Clock> now_;
  log::Logger log_;
};

class serverReports final : public httpapi::ServerReports {
 public:
  serverReports(std::shared_ptr<servermanagement::ReadRepository> bound, httpapi::AnalyticsDeps deps)
      : bound_(std::move(bound)), deps_(std::move(deps)) {}
  Result<std::optional<httpapi::ServerAnalyticsReader>> AnalyticsReader(const Context& ctx) override;
  Result<httpapi::analyticsPerformanceView> DailyPerformance(const Context& ctx,
                                                             const analytics::RangeRequest& range) override;
  Result<httpapi::staffReportView> StaffReport(const Context& ctx) override;
  Result<httpapi::staffStatusView> StaffStatus(const Context& ctx) override;

 private:
  std::shared_ptr<servermanagement::ReadRepository> bound_;
  httpapi::AnalyticsDeps deps_;
};

class serverStaffAdministration final : public httpapi::ServerStaff {
 public:
  serverStaffAdministration(std::shared_ptr<servermanagement::ReadRepository> bound,
                            std::shared_ptr<servermanagement::DataGate> gate, httpapi::StaffDeps staff)
      : bound_(std::move(bound)), gate_(std::move(gate)), staff_(std::move(staff)) {}
  Result<std::vector<httpapi::StaffAccess>> Staff(const Context& ctx) override;
  // Holds the data gate as a reader throughout, so a change of the partner connection waits for it.
  Result<httpapi::AdministeredPIN> UpdatePIN(const Context& ctx, std::string_view account_id,
                                             const httpapi::staffPINRequest& request) override;

 private:
  std::shared_ptr<servermanagement::ReadRepository> bound_;
  std::shared_ptr<servermanagement::DataGate> gate_;
  httpapi::StaffDeps staff_;
};

// The blank sample documents under the shared settings' letterhead, wording and shelf lives.
class serverSpecimens final : public httpapi::ServerSpecimens {
 public:
  using renderer = std::function<Result<std::string>(documents::specimen::Kind, const documents::specimen::Options&)>;

  serverSpecimens(std::shared_ptr<const servermanagement::SharedSettings> settings, std::shared_ptr<time::Clock> now,
                  time::Zone loc, renderer render = documents::specimen::Render)
      : settings_(std::move(settings)), now_(std::move(now)), loc_(std::move(loc)), render_(std::move(render)) {}
  Result<printing::Document> Specimen(const Context& ctx, std::string_view name) override;

 private:
  std::shared_ptr<const servermanagement::SharedSettings> settings_;
  std::shared_ptr<time::Clock> now_;
  time::Zone loc_;
  renderer render_;
};

class Config;

// The running master key's recovery key. Every rendering is redacted: the adapter holds the key.
class serverRecoveryKey final : public httpapi::ServerRecoveryKey, public log::LogValuer {
 public:
  // origin: the server listener's origin, empty without one; bound may be null (no "installation").
  serverRecoveryKey(std::shared_ptr<store::Store> store, std::string masterKey, bool ephemeral, std::string origin,
                    std::shared_ptr<time::Clock> now, std::shared_ptr<servermanagement::ReadRepository> bound);
  ~serverRecoveryKey() override;
  serverRecoveryKey(const serverRecoveryKey&) = delete;
  serverRecoveryKey& operator=(const serverRecoveryKey&) = delete;

  Result<httpapi::RecoveryKeyStatus> Confirm(const Context& ctx) override;
  Result<httpapi::RecoveryKeyReveal> Reveal(const Context& ctx) override;
  Result<httpapi::RecoveryKeyStatus> Status(const Context& ctx) override;

  std::string String() const { return "server recovery key (redacted)"; }
  std::string GoString() const { return String(); }
  log::Value LogValue() const override { return log::Value::String(String()); }
  friend std::ostream& operator<<(std::ostream& os, const serverRecoveryKey& k) { return os << k.String(); }

 private:
  time::Time now() const;

  std::shared_ptr<store::Store> store_;
  std::string key_;
  std::string fingerprint_;  // empty: no usable key
  std::string origin_;
  std::shared_ptr<time::Clock> now_;
  std::shared_ptr<servermanagement::ReadRepository> bound_;
};

// The adapter over the configuration's master key and listener.
std::shared_ptr<serverRecoveryKey> newServerRecoveryKey(std::shared_ptr<store::Store> store, const Config& cfg,
                                                        std::shared_ptr<time::Clock> now,
                                                        std::shared_ptr<servermanagement::ReadRepository> bound);

}  // namespace veltrano::app
