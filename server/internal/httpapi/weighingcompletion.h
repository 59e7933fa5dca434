// The completion after weighing: the record filed and the order's status changed in one step under the
// order's lock for the filling step, the record always first; the deviation permission; the timing line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/time/time.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/weighing.h"
#include "server/internal/httpapi/weighingcapture.h"
#include "server/internal/platform/timing/timing.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The status change after a filed record has this long, whatever the caller does.
inline constexpr std::chrono::seconds kCompletionStatusLimit{120};

struct completionTiming {
  time::Time requestStart, completionStart, lockAcquired, end;
  time::Duration status{};
  std::shared_ptr<timing::Stages> stages = std::make_shared<timing::Stages>();

  // "filling: completion timed" at information level.
  void log(const Context& ctx, http::ResponseWriter& w, const mailRequest& mail) const;
};

// Whether a tolerance deviation may still permit the status change; false without the switch.
Result<bool> allowDeviation(const WeighingDeps& deps, const Context& ctx, const tenant::ID& tenant);

// Files (or gives the stored record): the rehearsal flag and the record.
using weighingRecordSource = std::function<Result<std::pair<bool, weighing::Record>>(const Context& ctx)>;

struct weighingFiling {
  weighingStatusOutcome status;
  weighing::Record record;
  Error err;
};

// Files through source under the order's lock and changes the status; the record stays filed whatever
// the status change answers.
weighingFiling completeAfter(const WeighingDeps& deps, http::ResponseWriter& w, const http::Request& r,
                             const tenant::ID& tenant, std::string_view order_number,
                             const weighingCompletionRequest& completion, bool deviation_permitted, time::Time start,
                             const weighingRecordSource& source);

// The status change of a filed record, as its outcome.
weighingStatusOutcome completeStatus(const WeighingDeps& deps, http::ResponseWriter& w, const Context& ctx,
                                     const tenant::ID& tenant, const orders::OrderNumber& number, orders::Status status,
                                     const weighing::Record& record, bool deviation_permitted,
                                     bool skip_intake_approval, const weighingCompletionRequest& completion);

// The weight route's filing: with a completion under the lock, else only refused while another holds it.
weighingFiling recordCompleted(const WeighingDeps& deps, http::ResponseWriter& w, const http::Request& r,
                               const tenant::ID& tenant, const std::optional<weighingCompletionRequest>& completion,
                               bool deviation_permitted, const weighing::RecordRequest& request, time::Time start);

}  // namespace veltrano::httpapi
