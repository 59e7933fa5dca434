/*
 * Serves the single-order endpoints and builds the JSON views that other handlers reuse. Each
 * handler resolves the pharmacy first, then checks its input and services, calls one service and
 * stops at the first failure, so a request gets one answer. Domain errors go through domainfault
 * before they reach the client. Open partner writes are read separately from the order and laid
 * over it, which is why losing them never fails a request. The functions keep no state between
 * calls; everything they need arrives in the deps record or as arguments.
 */
#include "server/internal/httpapi/order_details.h"

#include <algorithm>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/approvals/approvals.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/orders_routes.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/zeredivawrites_routes.h"

namespace veltrano::httpapi {
namespace {

// Excludes one kind instead of listing the others, so a kind added later counts as holding the
// status unless it is named here. pendingWritesOf relies on this to choose between jobs of one
// subject.
bool holdsStatus(const zeredivawrites::Kind& kind) { return kind != zeredivawrites::kInternalNote; }

// Body of the approval request. The two optional members keep "not sent" apart from "sent but
// empty", a difference that is passed on to readReleaseProof; the password has no such distinction
// and is empty when absent.
struct intakeApprovalRequest {
  std::string password;
  std::optional<std::string> method;
  std::optional<std::string> signatureImage;
  static void JsonFields(json::Fields<intakeApprovalRequest>& f) {
    f.Field("password", &intakeApprovalRequest::password);
    f.Field("method", &intakeApprovalRequest::method);
    f.Field("signatureImage", &intakeApprovalRequest::signatureImage);
  }
};

}  // namespace

// The zero time stands for "not set". Returning no value lets members registered with kOmitEmpty
// vanish from the JSON instead of showing a meaningless date.
std::optional<response::Instant> instantIfSet(time::Time t) {
  if (t.IsZero()) return std::nullopt;
  return response::Instant(t);
}

void OrderCustomerView::JsonFields(json::Fields<OrderCustomerView>& f) {
  f.Field("firstName", &OrderCustomerView::firstName);
  f.Field("lastName", &OrderCustomerView::lastName);
  f.Field("email", &OrderCustomerView::email);
  f.Field("phoneNumber", &OrderCustomerView::phoneNumber);
  f.Field("street", &OrderCustomerView::street);
  f.Field("streetAdd", &OrderCustomerView::streetAdd);
  f.Field("postalCode", &OrderCustomerView::postalCode);
  f.Field("city", &OrderCustomerView::city);
  f.Field("country", &OrderCustomerView::country);
}

void OrderDeliveryAddressView::JsonFields(json::Fields<OrderDeliveryAddressView>& f) {
  f.Field("name", &OrderDeliveryAddressView::name);
  f.Field("street", &OrderDeliveryAddressView::street);
  f.Field("streetAdd", &OrderDeliveryAddressView::streetAdd);
  f.Field("postalCode", &OrderDeliveryAddressView::postalCode);
  f.Field("city", &OrderDeliveryAddressView::city);
  f.Field("country", &OrderDeliveryAddressView::country);
  f.Field("phoneNumber", &OrderDeliveryAddressView::phoneNumber);
  f.Field("email", &OrderDeliveryAddressView::email);
}

// An undeclared amount or price stays in the object, since neither is registered with kOmitEmpty;
// only an empty package list is left out.
void OrderItemView::JsonFields(json::Fields<OrderItemView>& f) {
  f.Field("name", &OrderItemView::name);
  f.Field("slug", &OrderItemView::slug);
  f.Field("pzn", &OrderItemView::pzn);
  f.Field("type", &OrderItemView::type);
  f.Field("amount", &OrderItemView::amount);
  f.Field("pricePerGram", &OrderItemView::pricePerGram);
  f.Field("packagesGrams", &OrderItemView::packagesGrams, json::kOmitEmpty);
}

void PatientNameCorrectionView::JsonFields(json::Fields<PatientNameCorrectionView>& f) {
  f.Field("zeredivaFirstName", &PatientNameCorrectionView::zeredivaFirstName);
  f.Field("zeredivaLastName", &PatientNameCorrectionView::zeredivaLastName);
  f.Field("correctedByName", &PatientNameCorrectionView::correctedByName, json::kOmitEmpty);
  f.Field("correctedAt", &PatientNameCorrectionView::correctedAt, json::kOmitEmpty);
}

// target disappears when it is empty, while holdsStatus is written even when false, so a client
// can read it without testing for its presence.
void pendingWriteView::JsonFields(json::Fields<pendingWriteView>& f) {
  f.Field("jobId", &pendingWriteView::jobId);
  f.Field("kind", &pendingWriteView::kind);
  f.Field("state", &pendingWriteView::state);
  f.Field("target", &pendingWriteView::target, json::kOmitEmpty);
  f.Field("holdsStatus", &pendingWriteView::holdsStatus);
  f.Field("acceptedAt", &pendingWriteView::acceptedAt);
}

// Members are written in the order they are registered here, and the tests compare the whole body,
// so moving a line changes the output. deliveryAddress deliberately lacks kOmitEmpty: an order
// without one answers null, whereas an absent pendingWrite or patientNameCorrection has no key at
// all.
void OrderDetailsView::JsonFields(json::Fields<OrderDetailsView>& f) {
  f.Field("shipments", &OrderDetailsView::shipments);
  f.Field("shipmentsKnown", &OrderDetailsView::shipmentsKnown);
  f.Field("orderNumber", &OrderDetailsView::orderNumber);
  f.Field("createdAt", &OrderDetailsView::createdAt, json::kOmitEmpty);
  f.Field("reservationStatus", &OrderDetailsView::reservationStatus);
  f.Field("paymentStatus", &OrderDetailsView::paymentStatus);
  f.Field("paymentAttribute", &OrderDetailsView::paymentAttribute);
  f.Field("prescriptionStatus", &OrderDetailsView::prescriptionStatus);
  f.Field("prescriptionAvailable", &OrderDetailsView::prescriptionAvailable);
  f.Field("deliveryType", &OrderDetailsView::deliveryType);
  f.Field("carrier", &OrderDetailsView::carrier);
  f.Field("deliveryValue", &OrderDetailsView::deliveryValue, json::kOmitEmpty);
  f.Field("customerMessage", &OrderDetailsView::customerMessage, json::kOmitEmpty);
  f.Field("internalNotes", &OrderDetailsView::internalNotes, json::kOmitEmpty);
  f.Field("customer", &OrderDetailsView::customer);
  f.Field("deliveryAddress", &OrderDetailsView::deliveryAddress);
  f.Field("items", &OrderDetailsView::items);
  f.Field("pendingWrite", &OrderDetailsView::pendingWrite, json::kOmitEmpty);
  f.Field("patientNameCorrection", &OrderDetailsView::patientNameCorrection, json::kOmitEmpty);
}

void OrderLookupRow::JsonFields(json::Fields<OrderLookupRow>& f) {
  f.Field("orderNumber", &OrderLookupRow::orderNumber);
  f.Field("name", &OrderLookupRow::name);
  f.Field("reservationStatus", &OrderLookupRow::reservationStatus);
  f.Field("channel", &OrderLookupRow::channel);
}

void intakeApprovalView::JsonFields(json::Fields<intakeApprovalView>& f) {
  f.Field("method", &intakeApprovalView::method, json::kOmitEmpty);
  f.Field("required", &intakeApprovalView::required);
  f.Field("approved", &intakeApprovalView::approved);
  f.Field("signedBy", &intakeApprovalView::signedBy, json::kOmitEmpty);
  f.Field("signedAt", &intakeApprovalView::signedAt, json::kOmitEmpty);
}

// truncated and missing are written even when empty, as [], so clients can iterate over them
// without a check.
void orderCoverageView::JsonFields(json::Fields<orderCoverageView>& f) {
  f.Field("windowDays", &orderCoverageView::windowDays);
  f.Field("oldestCreatedAt", &orderCoverageView::oldestCreatedAt, json::kOmitEmpty);
  f.Field("truncated", &orderCoverageView::truncated);
  f.Field("missing", &orderCoverageView::missing);
  f.Field("orders", &orderCoverageView::orders);
}

Result<std::vector<orders::IntakeApproval>> intakeApprovalsOf(const Context& ctx, OrderIntakeApprovals* intake,
                                                              const tenant::ID& tenant,
                                                              const std::vector<orders::Order>& list) {
  // Keeps the result parallel to the list: two orders without a service give two default
  // approvals. Callers can therefore index both by the same position.
  if (!intake) return std::vector<orders::IntakeApproval>(list.size());
  return intake->Approvals(ctx, tenant, list);
}

intakeApprovalView intakeApprovalViewOf(const orders::IntakeApproval& a) {
  return {a.Method, a.Required, a.Approved, a.SignedBy, instantIfSet(a.SignedAt)};
}

pendingWriteView pendingWriteViewOf(const zeredivawrites::Job& job) {
  // The members are filled by position, so this order must match the declaration of
  // pendingWriteView. Swapping two of the leading strings would still compile.
  return {job.ID,
          job.Kind.String(),
          zeredivawrites::ToString(job.State),
          zeredivaWriteTarget(job),
          holdsStatus(job.Kind),
          response::Instant(job.AcceptedAt)};
}

// Walks the jobs once in queue order and keeps one view per subject. The result is only as "last"
// as the order in which Pending returns the jobs, because nothing is sorted here.
std::map<std::string, pendingWriteView> pendingWritesOf(const Context& ctx, ZeredivaWriteQueue* queue,
                                                        const tenant::ID& tenant, bool prescriptions) {
  std::map<std::string, pendingWriteView> out;
  if (!queue) return out;
  auto jobs = queue->Pending(ctx, tenant);
  // The marks are a hint beside the answer: a queue that cannot be read leaves them out.
  if (!jobs.has_value()) return out;
  for (const auto& job : *jobs) {
    // Jobs fall into exactly two groups, prescription and everything else. A new kind lands in the
    // order group unless it is added to this test.
    const bool prescription =
        job.Kind == zeredivawrites::kPrescriptionStatus || job.Kind == zeredivawrites::kPrescriptionAssignment;
    if (prescription != prescriptions) continue;
    pendingWriteView view = pendingWriteViewOf(job);
    auto it = out.find(job.Subject);
    if (it == out.end()) {
      // The iterator from find is only used for the other branch; here the subject is new and its
      // first job is taken whatever its kind.
      out.emplace(job.Subject, std::move(view));
    } else if (!it->second.holdsStatus || view.holdsStatus) {
      it->second = std::move(view);
    }
  }
  return out;
}

std::map<std::string, pendingWriteView> pendingOrderWrites(const Context& ctx, ZeredivaWriteQueue* queue,
                                                           const tenant::ID& tenant) {
  return pendingWritesOf(ctx, queue, tenant, false);
}

// Folds the per-status reports into one summary: orders are added up, the window is the largest
// one, and the creation date is the earliest one.
orderCoverageView orderCoverageViewOf(const OrderCoverageReport& report) {
  orderCoverageView v;
  time::Time oldest;
  for (const auto& s : report.Statuses) {
    // A status that did not load is only named as missing. Its counts, dates and truncation flag
    // are skipped, so leftover numbers in the report cannot distort the totals.
    if (!s.Loaded) {
      v.missing.push_back(s.Status);
      continue;
    }
    v.orders += s.Orders;
    if (s.Truncated) v.truncated.push_back(s.Status);
    v.windowDays = std::max(v.windowDays, s.WindowDays);
    // Both zero checks matter: an unset date in the report must not win as the earliest, and an
    // unset running value must accept the first real date. With 1 February, 15 January and an
    // unset date the result is 15 January.
    if (!s.OldestCreatedAt.IsZero() && (oldest.IsZero() || s.OldestCreatedAt.Before(oldest)))
      oldest = s.OldestCreatedAt;
  }
  v.oldestCreatedAt = instantIfSet(oldest);
  return v;
}

void handleOrderDetails(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  const auto local = r.URL.Query().GetAll("local");
  // Only the first "local" value counts, and it must be exactly "1". The chosen reader is not
  // backed up by the other: if it is absent the request is refused.
  OrderDetailsReader* reader = !local.empty() && local.front() == "1" ? deps.CachedDetails.get() : deps.Details.get();
  if (!reader) {
    refuseUnavailable(w);
    return;
  }
  auto number = orders::ParseOrderNumber(orderQueryValue(r, "orderNumber"));
  if (!number.has_value()) {
    response::Error(w, domainfault::Order(number.error()));
    return;
  }
  auto view = reader->OrderDetails(r.Context(), pharmacy, *number);
  if (!view.has_value()) {
    // Not found is singled out to give it its own code, and the original error stays wrapped
    // inside. errors::Is also matches when the reader has wrapped kErrNotFound in a longer
    // message.
    if (errors::Is(view.error(), orders::kErrNotFound)) {
      response::Error(w, apperr::New("order.not_found").Wrap(view.error()));
    } else {
      response::Error(w, domainfault::Order(view.error()));
    }
    return;
  }
  // Read only after the order itself was found, so failed requests do not touch the queue. The
  // mark is looked up by the normalised number, which has to equal the job's subject.
  auto pending = pendingOrderWrites(r.Context(), deps.Writes.get(), pharmacy);
  if (auto it = pending.find(number->String()); it != pending.end()) view->pendingWrite = it->second;
  response::JSON(w, 200, *view);
}

void handleOrderLookup(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  const std::string q = orderQueryValue(r, "q");
  // Comes before the service check on purpose of order: an empty search gets an empty result with
  // status 200 even when no lookup service is configured.
  if (q.empty()) {
    response::JSON(w, 200, OrderLookupResult{});
    return;
  }
  if (!deps.Lookup) {
    refuseUnavailable(w);
    return;
  }
  auto result = deps.Lookup->LookupOrders(r.Context(), pharmacy, q);
  if (!result.has_value()) {
    response::Error(w, domainfault::Order(result.error()));
    return;
  }
  response::JSON(w, 200, *result);
}

// Records a release signature for an order's intake. The steps run from cheap to binding:
// services, number, body, proof, session, authentication, and only then the approval, so nothing
// is stored for a request that fails earlier.
void handleOrderIntakeApproval(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  const releaseAuthority authority = releaseAuthorityOf(deps);
  if (!deps.Intake || !authority.available()) {
    refuseUnavailable(w);
    return;
  }
  auto number = orders::ParseOrderNumber(r.PathValue("orderNumber"));
  if (!number.has_value()) {
    response::Error(w, domainfault::Order(number.error()));
    return;
  }
  intakeApprovalRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto problems = apperr::NewValidation();
  // These views point into body's strings, so body must stay alive and unchanged while they are in
  // use.
  std::optional<std::string_view> method, image;
  if (body.method) method = *body.method;
  if (body.signatureImage) image = *body.signatureImage;
  // Collects every problem with the proof into problems instead of stopping at the first, so the
  // client can correct all fields in one go.
  const releaseProof proof = readReleaseProof(method, body.password, image, false, problems);
  if (problems.Len() > 0) {
    response::Error(w, problems.Err());
    return;
  }
  const auto session = SessionFrom(r.Context());
  if (!session) {
    response::Error(w, apperr::New("auth.required"));
    return;
  }
  auto [approver, authenticated] = authority.authenticate(w, r, *session, proof);
  // No answer is written here, because authenticate was handed the response writer and reports its
  // own refusal.
  if (!authenticated) return;
  Result<orders::IntakeApproval> state;
  if (proof.Method == approvals::kMethodDrawn) {
    // Drawn approval is a separate interface that an intake service may also implement, so support
    // is discovered at run time. The cast pointer is borrowed; deps.Intake keeps the ownership.
    auto* drawn = dynamic_cast<OrderIntakeDrawnApprovals*>(deps.Intake.get());
    if (!drawn || !proof.Drawing) {
      refuseUnavailable(w);
      return;
    }
    state = drawn->ApproveDrawn(r.Context(), pharmacy, *number, approver, *proof.Drawing);
  } else {
    state = deps.Intake->Approve(r.Context(), pharmacy, *number, approver);
  }
  if (!state.has_value()) {
    response::Error(w, domainfault::Order(state.error()));
    return;
  }
  response::JSON(w, 200, intakeApprovalViewOf(*state));
}

void handleOrderMailPreparation(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  auto number = orders::ParseOrderNumber(r.PathValue("orderNumber"));
  if (!number.has_value()) {
    response::Error(w, domainfault::Order(number.error()));
    return;
  }
  // The service is optional: without it a valid number still gets 204, while a malformed one has
  // already been refused above.
  if (deps.MailPreparation) {
    if (Error err = deps.MailPreparation->PrepareOrderMail(r.Context(), pharmacy, *number)) {
      response::Error(w, domainfault::Order(err));
      return;
    }
  }
  response::NoContent(w);
}

}  // namespace veltrano::httpapi
