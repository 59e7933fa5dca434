// Where the pharmacy's telemedicine prescriptions come from (the partner dashboard, the simulator or
// nothing), decided by the setup record or the start-up settings, with the leases and the prescription
// inbox built over that source.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/integrations.h"
#include "server/internal/lease/lease.h"

namespace veltrano::app {

// The lease time of the server's named leases.
inline constexpr time::Duration kServerLeaseTTL = std::chrono::seconds(1800);
// The prescription history without a shop window of its own.
inline constexpr int kDefaultPrescriptionHistoryDays = 30;

// Lease records kept in memory, for a server without a lease store.
class memoryLeaseRecords final : public lease::Records {
 public:
  Result<lease::Versioned> Get(const Context& ctx, const tenant::ID& tenant, std::string_view name) override;
  [[nodiscard]] Error Put(const Context& ctx, const tenant::ID& tenant, const lease::Record& record,
                          lease::Revision revision) override;

 private:
  std::mutex mu_;
  std::map<std::pair<tenant::ID, std::string>, lease::Versioned> records_;
};

// The named leases as the prescription inbox's acceptance lease.
class inboxLease final : public prescriptions::Lease {
 public:
  explicit inboxLease(std::shared_ptr<lease::Leases> leases) : leases_(std::move(leases)) {}
  std::pair<bool, Error> RunExclusive(const Context& ctx, const tenant::ID& tenant, std::string_view name,
                                      const Work& work) override {
    return leases_->RunExclusive(ctx, tenant, name, work);
  }

 private:
  std::shared_ptr<lease::Leases> leases_;
};

// The shop configuration's order-history window when above 0, else 30 days.
using shopHistoryFunc = std::function<Result<std::int64_t>(const Context&, const tenant::ID&)>;
std::function<Result<int>(const Context&, const tenant::ID&)> prescriptionHistoryWindow(shopHistoryFunc shop);

// The provider word of the start-up settings: trimmed; blank is "off" beside a partner-api shop, else
// "simulator"; anything but the three words fails naming VELTRANO_TELEMEDICINE_PROVIDER.
Result<std::string> startupProvider(std::string_view configured, shop::Mode shopMode);

// The opener step: sets provider, rxSource, credentials, leases, rxLease and inbox of rec.
[[nodiscard]] Error openTelemedicine(const Context& ctx, integrations& rec, const integrationOpening& in);

}  // namespace veltrano::app
