// The office inbox's judgement of its rows against the pharmacy's workflow and intake approvals:
// which rows it shows, their fulfilment room, readiness, staleness and outstanding approvals, and the
// counters of the inbox header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/workflow/facts.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

struct OrdersDeps;

inline constexpr std::string_view kFulfilmentPickup = "pickup";
inline constexpr std::string_view kFulfilmentShipping = "shipping";

struct officeRowJudgement {
  orders::IntakeApproval approval;
  // An intake approval is required and not yet given.
  bool required = false;
  bool ready = false;
  bool stale = false;
  bool pickupReady = false;
  // "pickup", "shipping" or empty.
  std::string fulfilment;
  bool canProgressWithoutIntakeApproval = false;
  bool canProgress = false;
};

struct officeInboxSummary {
  int pickupReady = 0, total = 0, approvalRequired = 0, ready = 0, stale = 0;
  friend bool operator==(const officeInboxSummary&, const officeInboxSummary&) = default;
  static void JsonFields(json::Fields<officeInboxSummary>& f);
};

struct officeJudgement {
  bool intakeApproval = false;
  // The shown rows, in the reader's order; they point into the rows that were judged.
  std::vector<const orders::OfficeRow*> rows;
  // One per shown row, in the same order.
  std::vector<officeRowJudgement> judgements;
  officeInboxSummary summary;
};

// The room that hands the order over: "shipping", "pickup" or empty.
std::string_view officeFulfillmentRoom(const workflow::Policy& policy, const orders::OfficeRow& row);
std::string_view officeFulfillmentRoom(const workflow::Policy& policy, const orders::OfficeRow& row,
                                       const workflow::Facts& facts);

// The judgement of all rows of one request; the rows must outlive it. A failing policy read or
// approvals service fails the whole judgement.
Result<officeJudgement> judgeOffice(const Context& ctx, const tenant::ID& tenant,
                                    const std::vector<orders::OfficeRow>& rows, std::int64_t stale_days,
                                    const OrdersDeps& deps, time::Time now);

}  // namespace veltrano::httpapi
