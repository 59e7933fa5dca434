// Status writes of the orders area: one order, a selection to one target and parking, each tested
// against the room workflow and written under the order's hold; selections stay within the request's
// budget and answer one row per order.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/httpapi/customer_mail.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The answer is written within this span before the request budget ends.
inline constexpr std::chrono::seconds kStatusAnswerReserve{2};
// A further write of a selection starts only with more than this left before the reserve.
inline constexpr std::chrono::seconds kStatusWriteRoom{15};
// The most a single write that outlives its client may take.
inline constexpr std::chrono::seconds kDetachedStatusWriteLimit{120};

struct singleOrderStatusRequest {
  std::string room;
  std::string orderNumber;
  std::string status;
  std::string shopId;
  mailRequest mail;
  static void JsonFields(json::Fields<singleOrderStatusRequest>& f);
};

struct bulkOrderStatusRequest {
  std::string room;
  std::vector<std::string> orderNumbers;
  std::string targetStatus;
  std::string shopId;
  mailRequest mail;
  static void JsonFields(json::Fields<bulkOrderStatusRequest>& f);
};

struct parkOrdersRequest {
  std::vector<std::string> orderNumbers;
  mailRequest mail;
  static void JsonFields(json::Fields<parkOrdersRequest>& f);
};

// One order's result; the problems are embedded {"code", "params", "number"} records.
struct orderStatusRow {
  bool cachePending = false;
  std::string orderNumber;
  bool attempted = false;
  bool updated = false;
  bool changed = false;
  std::string status;
  bool queued = false;
  std::string jobId;
  bool viaDashboard = false;
  std::string followedBy;
  json::RawMessage followUpError;
  json::RawMessage error;
  static void JsonFields(json::Fields<orderStatusRow>& f);
};

struct batchStatusAnswer {
  std::vector<orderStatusRow> results;
  int updated = 0;
  int notAttempted = 0;
  static void JsonFields(json::Fields<batchStatusAnswer>& f);
};

// The room workflow test of a status change: whether it skips the intake approval, or the refusal.
Result<bool> workflowStatusAction(const OrdersDeps& deps, const Context& ctx, const tenant::ID& tenant,
                                  std::string_view room, orders::Status target);

using statusOptionsFunc = std::function<orders::WriteOptions(const orders::StatusWrite& write)>;
// The shop id and mail part of the write, with the release guard.
orders::WriteOptions writeOptionsFor(const OrdersDeps& deps, const orders::StatusWrite& write);
// writeOptionsFor that also requires the release in the filling room and skips the intake approval
// as the workflow test said.
statusOptionsFunc writeOptionsForRoom(const OrdersDeps& deps, std::string_view room, bool skip_intake_approval);

// The rooms whose single writes hand over to the partner write queue and outlive the client.
bool handsOverWithoutWaiting(std::string_view room);

// ctx with its deadline moved kStatusAnswerReserve earlier; without a deadline only a cancellation.
std::pair<Context, CancelFunc> withinStatusAnswerReserve(const Context& ctx);
// Whether another write may start under the reserve context ctx.
bool roomForAnotherStatusWrite(const Context& ctx);

// Runs the write under the order's hold on a request carrying ctx.
using statusHoldFunc = std::function<std::pair<stations::HoldOutcome, Error>(
    const Context& ctx, const orders::OrderNumber& number, const stations::HoldWork& write)>;

struct statusWritesOutcome {
  std::vector<orderStatusRow> rows;
  int updated = 0;
  int notAttempted = 0;
};

// The planned writes one after another within the budget of ctx; a failed order becomes its row.
statusWritesOutcome applyStatusWrites(const Context& ctx, const tenant::ID& tenant, orders::Source& source,
                                      const std::vector<orders::StatusWrite>& writes, const statusHoldFunc& hold,
                                      const statusOptionsFunc& options);

orderStatusRow statusRowOf(const orders::OrderNumber& number, const orders::StatusResult& result);
// err through the orders fault mapping as an embedded problem without request id.
json::RawMessage orderProblemOf(const Error& err);

void handleOrderStatus(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderBulkStatus(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderPark(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);

}  // namespace veltrano::httpapi
