// The prescription routes: the availability check, confirmation and status writes behind the
// workflow gate, and the assignment of a prescription to an order under the order hold check.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/httpapi/customer_mail.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// Body that carries nothing but prescription ids. The ids reach the service as sent: " rx-1" keeps
// its leading blank.
struct prescriptionIDsRequest {
  std::vector<std::string> prescriptionIds;
  static void JsonFields(json::Fields<prescriptionIDsRequest>& f);
};

// Body of a confirmation. Leaving out acceptUnknownStock keeps it false, so overriding unknown
// partner stock takes an explicit true.
struct prescriptionConfirmRequest {
  std::vector<std::string> prescriptionIds;
  mailRequest mail;
  bool acceptUnknownStock = false;
  static void JsonFields(json::Fields<prescriptionConfirmRequest>& f);
};

// Body of a status write. It shares mailRequest with the confirmation, but the mail defaults
// differ by route: a status write without mail fields sends no mail, a confirmation without them
// does.
struct prescriptionStatusRequest {
  mailRequest mail;
  std::vector<std::string> prescriptionIds;
  std::string status;
  static void JsonFields(json::Fields<prescriptionStatusRequest>& f);
};

// Verdict on one prescription item. The weights become fractional grams on the wire, so a domain
// weight of 12500 reads 12.5 and a weight of 3 reads 0.003.
struct prescriptionItemVerdictView {
  int position = 0;
  std::string name, catalogId;
  bool available = false;
  std::string reason;
  double requestedGrams = 0, availableGrams = 0;
  static void JsonFields(json::Fields<prescriptionItemVerdictView>& f);
};

// Check result of one prescription, with its item verdicts nested below it.
struct prescriptionCheckRowView {
  std::string prescriptionId;
  bool found = false;
  std::string reason;
  std::vector<prescriptionItemVerdictView> items;
  static void JsonFields(json::Fields<prescriptionCheckRowView>& f);
};

struct prescriptionCheckView {
  std::vector<prescriptionCheckRowView> results;
  static void JsonFields(json::Fields<prescriptionCheckView>& f);
};

// Result for one prescription. A queued write has ok false, queued true and a jobId to follow, so
// ok false alone does not mean that the write failed.
struct prescriptionOutcomeView {
  std::string prescriptionId;
  bool ok = false;
  std::string status, reason;
  bool simulated = false, queued = false;
  std::string jobId;
  std::vector<std::string> unknownStockCatalogIds;
  static void JsonFields(json::Fields<prescriptionOutcomeView>& f);
};

// Results of a confirmation or status write. confirmed counts outcomes that are ok and have the
// status confirmed: one confirmed, one queued and one canceled outcome give 1.
struct prescriptionOutcomesView {
  int confirmed = 0;
  std::vector<prescriptionOutcomeView> results;
  static void JsonFields(json::Fields<prescriptionOutcomesView>& f);
};

// Body shared by the assignment routes: the selection of prescription and order, plus the version
// text that goes to Assign beside it.
struct prescriptionAssignmentRequest {
  prescriptions::AssignmentSelection selection;
  std::string version;
  static void JsonFields(json::Fields<prescriptionAssignmentRequest>& f);
};

// Answer for an assignment that was put in the queue. It goes out with status 200, since a queued
// write counts as accepted.
struct queuedAssignmentView {
  std::string jobId;
  bool queued = true;
  static void JsonFields(json::Fields<queuedAssignmentView>& f);
};

// The reader's policy, or the default policy without a reader.
Result<workflow::Policy> readWorkflow(const Context& ctx, const tenant::ID& tenant, WorkflowReader* reader);
// Whether the policy allows the prescription action; a refusal or a failure is answered when false.
bool workflowAction(http::ResponseWriter& w, const http::Request& r, const PrescriptionsDeps& deps,
                    const tenant::ID& tenant, std::string_view action);
std::vector<prescriptionCheckRowView> prescriptionCheckRows(
    const std::vector<prescriptions::PrescriptionCheck>& checks);
// One info record per outcome that confirmed despite unknown partner stock.
void logUnknownStockOverrides(const http::Request& r, const PrescriptionsDeps& deps, const tenant::ID& tenant,
                              const std::vector<prescriptions::Outcome>& outcomes);

void handlePrescriptionAvailability(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps);
void handlePrescriptionConfirm(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps);
// The status word is checked before the workflow gate, so an unknown word gives 400 even where the
// policy would refuse the action with 412.
void handlePrescriptionStatus(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps);
void handlePrescriptionAssignmentPreview(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps);
void handlePrescriptionAssignment(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps);
// Defined with the list window.
void handlePrescriptionList(http::ResponseWriter& w, http::Request& r, const PrescriptionsDeps& deps);

}  // namespace veltrano::httpapi
