// The dashboard counters: GET /api/v1/dashboard/summary answers the office counters of the order
// inbox's judgement and the number of new prescriptions, each kept per pharmacy in a cache that the
// change tracker invalidates.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/datachanges/cache.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

struct OrdersDeps;
struct PrescriptionsDeps;

struct dashboardOfficeView {
  bool intakeApproval = false;
  int approvalRequired = 0, ready = 0, pickupReady = 0, stale = 0;
  friend bool operator==(const dashboardOfficeView&, const dashboardOfficeView&) = default;
  static void JsonFields(json::Fields<dashboardOfficeView>& f);
};

struct dashboardPrescriptionView {
  std::optional<int> newCount;
  // The problem record of why the count is unknown.
  std::optional<json::RawMessage> error;
  static void JsonFields(json::Fields<dashboardPrescriptionView>& f);
};

struct dashboardSummaryAnswer {
  dashboardOfficeView office;
  dashboardPrescriptionView prescriptions;
  static void JsonFields(json::Fields<dashboardSummaryAnswer>& f);
};

class dashboardSummary {
 public:
  // Empty records stand for records without collaborators; tracker may be empty (age limit only).
  dashboardSummary(std::shared_ptr<const OrdersDeps> orders, std::shared_ptr<const PrescriptionsDeps> prescriptions,
                   std::shared_ptr<datachanges::Tracker> tracker);

  void handle(http::ResponseWriter& w, http::Request& r) const;
  // The judgement's counters over the stored office list, stale after 14 days; pending partner writes
  // are not taken off.
  Result<dashboardOfficeView> computeOffice(const Context& ctx, const tenant::ID& tenant) const;
  Result<int> prescriptionPart(const Context& ctx, const tenant::ID& tenant) const;

 private:
  dashboardPrescriptionView prescriptionView(http::ResponseWriter& w, const http::Request& r,
                                             const tenant::ID& tenant) const;

  std::shared_ptr<const OrdersDeps> orders_;
  std::shared_ptr<const PrescriptionsDeps> prescriptions_;
  std::unique_ptr<datachanges::Cache<tenant::ID, dashboardOfficeView>> office_;
  std::unique_ptr<datachanges::Cache<tenant::ID, int>> prescriptionCount_;
};

}  // namespace veltrano::httpapi
