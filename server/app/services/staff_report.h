// The analytics staff report (who filled, weighed, signed and shipped) from the newest weighing protocol
// records and, where the pharmacy allows naming operators, the shipping operator log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/staff.h"
#include "server/internal/domain/shipping/retention.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// How many protocol records one report reads at most.
inline constexpr int kStaffReportLimit = 2000;

// The weighing protocol records, newest first.
class staffProtocols {
 public:
  virtual ~staffProtocols() = default;
  virtual Result<std::vector<weighing::Record>> List(const Context& ctx, const tenant::ID& pharmacy, int limit) = 0;
};

// The shipping operator log.
class staffShipments {
 public:
  virtual ~staffShipments() = default;
  virtual Result<std::vector<shipping::OperatorRow>> All(const Context& ctx, const tenant::ID& pharmacy,
                                                         bool allowed) = 0;
};

// Whether the report may name operators.
using staffPrivacy = std::function<Result<bool>(const Context& ctx, const tenant::ID& pharmacy)>;

class staffReportSource final : public httpapi::AnalyticsStaffSource {
 public:
  // shipments and privacy may be absent: then no operator is named.
  staffReportSource(std::shared_ptr<staffProtocols> protocols, std::shared_ptr<staffShipments> shipments,
                    staffPrivacy privacy, int limit)
      : protocols_(std::move(protocols)),
        shipments_(std::move(shipments)),
        privacy_(std::move(privacy)),
        limit_(limit) {}

  Result<analytics::StaffReport> StaffReport(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<staffProtocols> protocols_;
  std::shared_ptr<staffShipments> shipments_;
  staffPrivacy privacy_;
  int limit_;
};

// The report over the weighing repository, the shipping operator log (may be absent) and the settings'
// operator analytics switch (may be absent), reading at most 2000 records.
std::shared_ptr<staffReportSource> newStaffReportSource(std::shared_ptr<repository::weighing::Repository> weighing,
                                                        std::optional<shipping::OperatorLog> operators,
                                                        std::shared_ptr<repository::settings::Repository> settings);

// Each order's newest revision at the position of its first record; records without an order number
// are all kept.
std::vector<weighing::Record> newestRevisions(const std::vector<weighing::Record>& records);
analytics::ProtocolRecord protocolRecordOf(const weighing::Record& record);
// "" for the zero time, else UTC to the second: "2024-05-03T14:07:09Z".
std::string staffTimestamp(time::Time t);

}  // namespace veltrano::app
