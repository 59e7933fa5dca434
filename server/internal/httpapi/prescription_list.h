// The prescription list: the rows of the inbox that the workflow shows, with a status summary, a
// status filter, search terms, eight sort columns and paging, all applied in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/listcolumns.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/paging/paging.h"

namespace veltrano::httpapi {

struct prescriptionLineView {
  std::string name;
  std::optional<std::string> quantity;
  static void JsonFields(json::Fields<prescriptionLineView>& f);
};

// One row of the list answer; the sorting reads its prescriptionRowView.
struct prescriptionListRow {
  std::string id, name, prescriptionNumber, orderNumber, createdAt, customerName, doctorName;
  bool prepaid = false;
  std::string status;
  bool statusPending = false;
  std::optional<pendingWriteView> pendingWrite;
  bool documentAvailable = false;
  std::string telemediziner, platform;
  std::vector<prescriptionLineView> items;
  static void JsonFields(json::Fields<prescriptionListRow>& f);
  prescriptionRowView sortRow() const;
};

struct prescriptionSummaryView {
  int total = 0, open = 0, new_ = 0, confirmed = 0, canceled = 0;
  friend bool operator==(const prescriptionSummaryView&, const prescriptionSummaryView&) = default;
  static void JsonFields(json::Fields<prescriptionSummaryView>& f);
};

struct prescriptionListView {
  std::vector<std::string> actions;
  std::vector<prescriptionListRow> rows;
  int count = 0;
  prescriptionSummaryView summary;
  std::int64_t page = 0, size = 0;
  static void JsonFields(json::Fields<prescriptionListView>& f);
};

// What one list request asks for.
struct prescriptionWindow {
  std::optional<paging::Window> paged;
  paging::Sorting sorting;
  std::string status;
  std::vector<std::string> terms;

  bool keep(const prescriptionListRow& row) const;
  // The summary over all rows, then the filter, the sort and the page; "actions" is left to the caller.
  prescriptionListView apply(const std::vector<prescriptionListRow>& rows) const;
};

// The window of the query; a fault is "request.invalid_parameter" naming the parameter.
Result<prescriptionWindow> readPrescriptionWindow(const net::Values& query);

std::vector<prescriptionListRow> prescriptionListViewOf(const std::vector<prescriptions::Prescription>& list);

// The prescriptions the inbox shows under the pharmacy's policy, in inbox order, and that policy; the
// inbox's or the policy reader's error as it is.
Result<std::pair<std::vector<prescriptions::Prescription>, workflow::Policy>> visiblePrescriptions(
    const Context& ctx, const PrescriptionsDeps& deps, const tenant::ID& tenant);

}  // namespace veltrano::httpapi
