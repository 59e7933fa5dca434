// Linking a prescription and its shop order on the dashboard, and the patch of the held prescriptions
// once both records name each other.
#include "server/internal/integrations/telemedicine/assignment.h"

#include <utility>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/rows.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::telemedicine {
namespace {

using prescriptions::AssignmentSelection;
using prescriptions::AssignmentState;

struct assignmentCustomer {
  flexString firstName, lastName;
  static void JsonFields(json::Fields<assignmentCustomer>& f) {
    f.Field("firstName", &assignmentCustomer::firstName);
    f.Field("lastName", &assignmentCustomer::lastName);
  }
};

// The order's half of the link: prescriptionId points back at the prescription, as the
// prescription's orderNr points at the order.
struct assignmentOrder {
  flexString orderNr, prescriptionId;
  assignmentCustomer customer;
  static void JsonFields(json::Fields<assignmentOrder>& f) {
    f.Field("orderNr", &assignmentOrder::orderNr);
    f.Field("prescriptionId", &assignmentOrder::prescriptionId);
    f.Field("customer", &assignmentOrder::customer);
  }
};

// The member names double as the wire keys, so their mixed spelling has to stay.
struct assignmentWrite {
  std::string orderNr, prescription_id, status;
  static void JsonFields(json::Fields<assignmentWrite>& f) {
    f.Field("orderNr", &assignmentWrite::orderNr);
    f.Field("prescription_id", &assignmentWrite::prescription_id);
    f.Field("status", &assignmentWrite::status);
  }
};

struct assignmentWriteAnswer {
  bool error = false;
  static void JsonFields(json::Fields<assignmentWriteAnswer>& f) { f.Field("error", &assignmentWriteAnswer::error); }
};

// Unlocks the gate on every way out of the scope. Build it only after lock has succeeded, since a
// failed lock leaves nothing to release.
struct connRelease {
  connGate& gate;
  ~connRelease() { gate.unlock(); }
};

}  // namespace

// The value goes out as a JSON string, and the pagination keeps its defaults. For ("orderNr",
// "is", "B-200") the one item is {"field":"orderNr","operator":"is","value":"B-200"}.
assignmentRequest singleFilter(std::string field, std::string op, std::string value) {
  assignmentRequest r;
  r.filters.items.push_back({std::move(field), std::move(op), json::Value::String(std::move(value))});
  return r;
}

// Looks up the prescription, then the order, and demands exactly one matching row from each. A
// blank selection or a mismatch is kErrAssignmentChanged, while failed requests keep their own
// errors, so a caller can tell a changed link from an unreachable dashboard.
Result<AssignmentState> Zerediva::ReadAssignment(const Context& ctx, const tenant::ID& tenant,
                                                 const AssignmentSelection& selection) {
  if (selection.PrescriptionID.empty() || selection.PrescriptionNumber.empty() || selection.OrderNumber.empty()) {
    return Fail(prescriptions::kErrAssignmentChanged);
  }
  auto dashboard = DashboardSession(ctx, tenant);
  if (!dashboard) return Fail(dashboard.error());
  zeredivaSession& s = *dashboard->session();
  if (Error err = s.conn.lock(ctx)) return Fail(err);
  // Held across login, both lookups and the patch. Declared after dashboard, it is destroyed
  // first, so the gate opens before dashboard goes.
  connRelease release{s.conn};
  // If the context has ended, its own error is returned instead of blaming the dashboard for the
  // broken request.
  const auto classified = [&ctx](const Error& err) -> Error {
    if (Error done = ctx.Err()) return done;
    return upstreamFault(err);
  };
  if (Error err = s.login(ctx)) return Fail(classified(err));
  auto found = lookupPrescription<rawPrescription>(ctx, s, selection.PrescriptionNumber);
  if (!found) return Fail(classified(found.error()));
  // The search is "contains", so P-100 may find P-1000 as its only hit. The exact comparison
  // rejects that, and the id comparison rejects another prescription under the same number.
  if (!*found || (*found)->id.String() != selection.PrescriptionID ||
      (*found)->partnerId.String() != selection.PrescriptionNumber) {
    return Fail(prescriptions::kErrAssignmentChanged);
  }
  const rawPrescription& row = **found;
  assignmentEnvelope<assignmentOrder> orders;
  if (Error err = s.postJSONProbe(ctx, "/api/v1/views/orders/orders/" + s.pharmacyID,
                                  singleFilter("orderNr", "is", selection.OrderNumber), into(orders))) {
    return Fail(classified(err));
  }
  // uniqueHit is tested first, so front() is only reached when a row exists.
  if (!orders.uniqueHit() || orders.data.data.front().orderNr.String() != selection.OrderNumber) {
    return Fail(prescriptions::kErrAssignmentChanged);
  }
  const assignmentOrder& order = orders.data.data.front();
  // Patched only when both records name each other: an order pointing at rx-1 is not enough while
  // the prescription still names B-999. A failed patch fails the whole read, and its error skips
  // classified and keeps its own code.
  if (row.orderNr.String() == selection.OrderNumber && order.prescriptionId.String() == selection.PrescriptionID) {
    if (Error err = s.patchAssignedPrescription(ctx, row)) return Fail(err);
  }
  AssignmentState state;
  state.PrescriptionID = row.id.String();
  state.PrescriptionNumber = row.partnerId.String();
  state.OrderNumber = order.orderNr.String();
  state.LinkedOrderNumber = row.orderNr.String();
  state.OrderPrescriptionID = order.prescriptionId.String();
  state.PrescriptionCustomer = row.userName.String();
  // Only the ends are trimmed: "Erika" and " Muster " give "Erika  Muster" with two spaces inside,
  // and a single name keeps no stray space.
  state.OrderCustomer =
      std::string(text::TrimSpace(order.customer.firstName.String() + " " + order.customer.lastName.String()));
  state.Status = prescriptions::Status(row.status);
  state.Prepaid = truthyWireValue(row.prepaid.String());
  return state;
}

// Test mode is checked before the state, so it sends nothing and answers the same even for a blank
// state. PrescriptionNumber is not required because the body does not carry it.
Error Zerediva::WriteAssignment(const Context& ctx, const tenant::ID& tenant, const AssignmentState& state) {
  if (opts_.TestMode) return prescriptions::kErrAssignmentUnavailable;
  if (state.PrescriptionID.empty() || state.OrderNumber.empty() || state.Status.empty()) {
    return prescriptions::kErrAssignmentChanged;
  }
  auto dashboard = DashboardSession(ctx, tenant);
  if (!dashboard) return dashboard.error();
  const assignmentWrite body{state.OrderNumber, state.PrescriptionID, state.Status.String()};
  json::RawMessage raw;
  Error err = dashboard->Write(ctx, "/api/account/dashboard/prescription", body, into(raw));
  // Only a not-found answer leads to the second route. After any other error the first write may
  // have taken effect, so it is returned and nothing is sent again.
  if (apperr::HasCode(err, "resource.not_found")) {
    err = dashboard->Write(ctx, "/api/v1/views/prescriptions/update/{pharmacyId}", body, into(raw));
  }
  if (err) return err;
  assignmentWriteAnswer answer;
  // Decoded once for whichever route answered. An answer that is no object, such as [1], returns
  // the decoding error.
  if (Error decodeErr = json::Unmarshal(raw.text, answer)) return decodeErr;
  if (answer.error) return prescriptions::kErrAssignmentNotConfirmed;
  return {};
}

}  // namespace veltrano::telemedicine
