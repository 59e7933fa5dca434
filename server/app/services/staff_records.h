// The pharmacy's stored employee records as the staff entries of the station surface, and the staff
// dependencies of the HTTP API over them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The station staff entries over the settings repository; also the station check-in lifetime.
class staffRecords final : public httpapi::StaffRecords, public httpapi::StationTimeouts {
 public:
  explicit staffRecords(std::shared_ptr<repository::settings::Repository> repo) : repo_(std::move(repo)) {}

  // The first page of up to 1000 stored employees; a further page is never read.
  Result<std::vector<httpapi::StaffEntry>> Entries(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<httpapi::StaffEntry> Entry(const Context& ctx, const tenant::ID& pharmacy,
                                    std::string_view account_id) override;
  // The change runs inside the repository's transaction; the result always keeps the stored account id.
  Result<httpapi::StaffEntry> ChangeEntry(
      const Context& ctx, const tenant::ID& pharmacy, std::string_view account_id,
      const std::function<httpapi::StaffEntry(const httpapi::StaffEntry&)>& change) override;
  Result<time::Duration> StationPINTimeout(const Context& ctx, const tenant::ID& tenant) override {
    return repo_->StationPINTimeout(ctx, tenant);
  }

 private:
  std::shared_ptr<repository::settings::Repository> repo_;
};

// The staff dependencies of the API: the records, a station token signer over the station key (at least
// 32 bytes), the settings' check-in lifetime and a "password" failure throttle.
Result<httpapi::StaffDeps> openStaff(std::shared_ptr<repository::settings::Repository> settings,
                                     std::string_view stationKey);

// Positions correspond by number (1 filling, 2 shipping, 4 pharmacist); any other number is dropped.
std::optional<int> staffPositionOf(repository::settings::Position stored);
std::optional<repository::settings::Position> storedPositionOf(int position);
httpapi::StaffEntry staffEntryOf(const repository::settings::Employee& employee);
repository::settings::Employee storedEmployeeOf(const httpapi::StaffEntry& entry);

}  // namespace veltrano::app
