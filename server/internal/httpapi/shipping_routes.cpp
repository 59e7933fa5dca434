/*
 * Serves the shipping routes: acquiring an order's label, reading its document or receipt, keeping
 * the operator list, and recovering or discarding pending purchases. The handlers share one order
 * of steps: missing dependencies are refused first, then the tenant is taken from the session,
 * then the input is decoded and checked, and only then is the domain called. Domain errors go out
 * through domainfault::Shipping, and results are copied into view structs whose JsonFields fix the
 * JSON names and their order. RegisterShipping ties the handlers to one shared, constant
 * ShippingDeps, so they keep nothing between requests.
 */
#include "server/internal/httpapi/shipping_routes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/shipping/recovery.h"
#include "server/internal/domain/shipping/retention.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

namespace {

// Decoding refuses a body with a member that is not declared here, so stationId has to stay listed
// for clients that send it. Members that are absent or null keep their defaults, which makes force
// false and leaves serviceLevel blank, meaning the order's own level.
struct shippingLabelRequest {
  std::string orderNumber;
  std::string serviceLevel;
  bool force = false;
  std::string stationId;
  static void JsonFields(json::Fields<shippingLabelRequest>& f) {
    f.Field("orderNumber", &shippingLabelRequest::orderNumber);
    f.Field("serviceLevel", &shippingLabelRequest::serviceLevel);
    f.Field("force", &shippingLabelRequest::force);
    f.Field("stationId", &shippingLabelRequest::stationId);
  }
};

// The answer for a label that was bought, reused or simulated, and also for a purchase that failed
// but still left a label behind. The order of the Field calls is the order of the members in the
// JSON text.
struct shippingLabelView {
  std::string orderNumber, tracking, carrier, serviceLevel;
  bool reused = false, external = false, created = false, simulated = false, hasLabel = false;
  std::string filename;
  response::Instant createdAt;
  std::string labelBase64;
  bool recoverable = false;
  std::optional<analyticsErrorView> problem;  // the code, its parameters and help number
  static void JsonFields(json::Fields<shippingLabelView>& f) {
    using V = shippingLabelView;
    f.Field("orderNumber", &V::orderNumber);
    f.Field("tracking", &V::tracking);
    f.Field("carrier", &V::carrier);
    f.Field("serviceLevel", &V::serviceLevel);
    f.Field("reused", &V::reused);
    // With kOmitEmpty a false or empty value drops out of the JSON, while reused, created,
    // simulated and hasLabel are written even when false. Changing the flag on a field changes
    // what clients see for ordinary labels.
    f.Field("external", &V::external, json::kOmitEmpty);
    f.Field("created", &V::created);
    f.Field("simulated", &V::simulated);
    f.Field("hasLabel", &V::hasLabel);
    f.Field("filename", &V::filename, json::kOmitEmpty);
    f.Field("createdAt", &V::createdAt);
    // Written even without a document: a label with no PDF gives "labelBase64":"" together with
    // "hasLabel":false.
    f.Field("labelBase64", &V::labelBase64);
    f.Field("recoverable", &V::recoverable, json::kOmitEmpty);
    f.Field("problem", &V::problem, json::kOmitEmpty);
  }
};

// Answered with status 200 like a finished label, so a client has to tell the two apart by the
// queued member.
struct shippingLabelQueuedView {
  std::string orderNumber;
  bool queued = true;
  std::string jobId;
  static void JsonFields(json::Fields<shippingLabelQueuedView>& f) {
    f.Field("orderNumber", &shippingLabelQueuedView::orderNumber);
    f.Field("queued", &shippingLabelQueuedView::queued);
    f.Field("jobId", &shippingLabelQueuedView::jobId);
  }
};

struct shippingReceiptView {
  std::string orderNumber, tracking, carrier, serviceLevel;
  bool hasLabel = false, simulated = false, external = false;
  static void JsonFields(json::Fields<shippingReceiptView>& f) {
    using V = shippingReceiptView;
    f.Field("orderNumber", &V::orderNumber);
    f.Field("tracking", &V::tracking);
    f.Field("carrier", &V::carrier);
    f.Field("serviceLevel", &V::serviceLevel);
    f.Field("hasLabel", &V::hasLabel);
    f.Field("simulated", &V::simulated);
    f.Field("external", &V::external, json::kOmitEmpty);
  }
};

// The JSON name is "operator", a reserved word in C++, which is why the member is called
// operatorName.
struct shippingOperatorRequest {
  std::string operatorName;
  std::string stationId;
  static void JsonFields(json::Fields<shippingOperatorRequest>& f) {
    f.Field("operator", &shippingOperatorRequest::operatorName);
    f.Field("stationId", &shippingOperatorRequest::stationId);
  }
};

struct shippingRecordedView {
  bool recorded = false;
  static void JsonFields(json::Fields<shippingRecordedView>& f) {
    f.Field("recorded", &shippingRecordedView::recorded);
  }
};

struct shippingOperatorRow {
  std::string name;
  static void JsonFields(json::Fields<shippingOperatorRow>& f) { f.Field("name", &shippingOperatorRow::name); }
};

// An empty vector is written as [] here, unlike the orders of shippingRecoveryView, where an unset
// optional becomes null.
struct shippingOperatorListView {
  std::vector<shippingOperatorRow> operators;
  static void JsonFields(json::Fields<shippingOperatorListView>& f) {
    f.Field("operators", &shippingOperatorListView::operators);
  }
};

// Body of both the recovery run and the discarding of a claim. An empty body passes as well, since
// no member is required.
struct shippingRecoveryRequest {
  std::string stationId;
  static void JsonFields(json::Fields<shippingRecoveryRequest>& f) {
    f.Field("stationId", &shippingRecoveryRequest::stationId);
  }
};

struct shippingRecoveryView {
  std::int64_t pending = 0, recovered = 0, withoutDocument = 0, failed = 0, unresolved = 0;
  std::optional<std::vector<std::string>> orders;  // null when there is none
  static void JsonFields(json::Fields<shippingRecoveryView>& f) {
    using V = shippingRecoveryView;
    f.Field("pending", &V::pending);
    f.Field("recovered", &V::recovered);
    f.Field("withoutDocument", &V::withoutDocument);
    f.Field("failed", &V::failed);
    f.Field("unresolved", &V::unresolved);
    // Without kOmitEmpty the member stays in the JSON as "orders":null when nothing is unresolved.
    f.Field("orders", &V::orders);
  }
};

// An injected clock wins over the system clock, so the handlers' time rules can be driven by a
// fixed time.
time::Time shippingNow(const ShippingDeps& deps) { return deps.Now ? deps.Now->Now() : time::Now(); }

// Takes the order number from the parsed request and the rest from the outcome. It must cope with
// an outcome that came with an error, where the PDF may be empty; the caller then adds recoverable
// and problem.
shippingLabelView shippingLabelViewOf(const orders::OrderNumber& order, const shipping::Outcome& outcome) {
  const auto& label = outcome.Label;
  shippingLabelView v;
  v.orderNumber = order.String();
  v.tracking = label.Tracking;
  v.carrier = shipping::String(label.Carrier);
  v.serviceLevel = shipping::String(label.Level);
  v.reused = outcome.Reused;
  v.external = outcome.External;
  v.created = outcome.Created;
  v.simulated = label.Simulated;
  v.hasLabel = label.HasLabel();
  v.filename = label.Filename;
  v.createdAt = response::Instant(label.CreatedAt);
  v.labelBase64 = codec::Base64Encode(label.PDF);
  return v;
}

std::vector<shippingOperatorRow> shippingOperatorRowsOf(const std::vector<shipping::OperatorRow>& rows) {
  std::vector<shippingOperatorRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({row.Name});
  return out;
}

void answerShippingFault(http::ResponseWriter& w, const veltrano::Error& err) {
  response::Error(w, domainfault::Shipping(err));
}

// An acquisition ends in one of four ways: a label (200), a queued job (200 with the job id), a
// label that needs attention (200 with its problem), or a plain fault answered with the fault's
// own status.
void handleShippingLabelAcquire(http::ResponseWriter& w, http::Request& r, const ShippingDeps& deps) {
  if (!deps.Labels || !deps.Shipments || !deps.TestMode) return refuseUnavailable(w);
  // The helper has already written the refusal when ok is false, so the handler must return
  // without answering again. DecodeJSON below follows the same rule.
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  shippingLabelRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // From here on the parsed order is used, not the body text, so " A/1 " is looked up and answered
  // as "A/1".
  auto order = shippingOrderNumberParam(body.orderNumber);
  if (!order.has_value()) return response::Error(w, order.error());
  auto level = shippingServiceLevelParam(body.serviceLevel);
  if (!level.has_value()) return response::Error(w, level.error());
  auto [outcome, err] = shippinglabels::AcquireShippingLabel(
      r.Context(), pharmacy, *order, *level, shipping::Trigger::kOperator, body.force, shippingLabelDeps(deps));
  if (err) {
    // A queued purchase arrives as an error, so this test has to come before the fault handling;
    // otherwise a job that was accepted would be answered as a failure.
    if (auto [job, queued] = zeredivawrites::QueuedJob(err); queued) {
      return response::JSON(w, 200, shippingLabelQueuedView{order->String(), true, job});
    }
    // The error is answered alone only if the outcome holds nothing to act on. An unconfirmed
    // purchase does: its tracking number must reach the operator, so it continues to the view with
    // the error attached as problem.
    if (!outcome.NeedsAttention()) return answerShippingFault(w, err);
  }
  auto view = shippingLabelViewOf(*order, outcome);
  if (err) {
    view.recoverable = true;
    view.problem = analyticsErrorViewOf(domainfault::Shipping(err));
  }
  response::JSON(w, 200, view);
}

void handleShippingLabelDocument(http::ResponseWriter& w, http::Request& r, const ShippingDeps& deps) {
  const auto query = r.URL.Query();
  // Only the exact value "1" asks for the receipt; a different value, or none, asks for the PDF.
  const bool receipt = query.Get("metadata") == "1";
  // A receipt is read from the stored records alone, so Documents is required only for the PDF.
  // With just Records set, "?metadata=1" works while the plain path is answered as unavailable.
  if (!deps.Records || (!receipt && !deps.Documents)) return refuseUnavailable(w);
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  auto order = shippingOrderNumberParam(r.PathValue("orderNumber"));
  if (!order.has_value()) return response::Error(w, order.error());
  const auto labels = shippingLabelDeps(deps);
  // The external query parameter counts only for a receipt; the document lookup takes no such
  // choice.
  auto [located, err] = receipt
                            ? labels.ExistingLabel(r.Context(), pharmacy, *order, query.Get("external") == "1", false)
                            : labels.ExistingDocument(r.Context(), pharmacy, *order);
  if (err) return answerShippingFault(w, err);
  // An empty Order is how the lookup reports that it found no label. A receipt is answered even if
  // the label has no document, and then carries "hasLabel":false.
  if (receipt && !located.Order.empty()) {
    return response::JSON(
        w, 200,
        shippingReceiptView{order->String(), located.Tracking, shipping::String(located.Carrier),
                            shipping::String(located.Level), located.Available, located.Simulated, located.External});
  }
  // Reached by a receipt whose label was not found and by a document request without an available
  // PDF; both give the same 404.
  if (receipt || !located.Available) return response::Error(w, apperr::NotFound("document.not_found"));
  // Sets the headers, including the file name, so it has to run before WriteHeader sends them. A
  // label without a name is named after its order, for instance "A_1-dhl.pdf" for "A/1".
  response::PDF(w, located.Filename.empty() ? shipping::LabelFilename(order->String()) : located.Filename);
  w.WriteHeader(200);
  (void)w.Write(located.PDF);
}

void handleShippingOperatorRecord(http::ResponseWriter& w, http::Request& r, const ShippingDeps& deps) {
  if (!deps.Operators) return refuseUnavailable(w);
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  shippingOperatorRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // The retention is asked for on each request and for this tenant; without a source it is a zero
  // duration.
  const time::Duration retention =
      deps.MarkerRetention ? deps.MarkerRetention(r.Context(), pharmacy) : time::Duration{};
  // The log object is made per request and keeps its rows in the repository behind deps.Operators.
  // A blank name is no error: it is answered with "recorded":false.
  auto recorded = shipping::NewOperatorLog(deps.Operators)
                      .Record(r.Context(), pharmacy, body.operatorName, retention, shippingNow(deps));
  if (!recorded.has_value()) return answerShippingFault(w, recorded.error());
  response::JSON(w, 200, shippingRecordedView{*recorded});
}

void handleShippingOperatorList(http::ResponseWriter& w, http::Request& r, const ShippingDeps& deps) {
  if (!deps.Operators) return refuseUnavailable(w);
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  // Starts as refused, so access needs an Analytics check that is present and says yes. The
  // decision itself falls in All, which turns false into a fault; a failing check is answered
  // directly with its own error.
  bool allowed = false;
  if (deps.Analytics) {
    auto on = deps.Analytics(r.Context(), pharmacy);
    if (!on.has_value()) return response::Error(w, on.error());
    allowed = *on;
  }
  auto rows = shipping::NewOperatorLog(deps.Operators).All(r.Context(), pharmacy, allowed);
  if (!rows.has_value()) return answerShippingFault(w, rows.error());
  response::JSON(w, 200, shippingOperatorListView{shippingOperatorRowsOf(*rows)});
}

void handleShippingRecovery(http::ResponseWriter& w, http::Request& r, const ShippingDeps& deps) {
  if (!deps.Documents) return refuseUnavailable(w);
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  shippingRecoveryRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto report = deps.Documents->RecoverPending(r.Context(), pharmacy);
  if (!report.has_value()) return answerShippingFault(w, report.error());
  // The counts are matched by position and all have the same type, so a swapped pair would still
  // compile. Keep this order equal to the declaration in shippingRecoveryView.
  shippingRecoveryView view{report->Pending, report->Recovered,  report->WithoutDocument,
                            report->Failed,  report->Unresolved, std::nullopt};
  if (!report->UnresolvedOrders.empty()) view.orders = report->UnresolvedOrders;
  response::JSON(w, 200, view);
}

// Discarding depends on the claim's age at the time passed in: a fresh claim is refused with a
// conflict, an old one is removed. An order with no claim also gets 204, so repeating the request
// does no harm.
void handleShippingClaimDiscard(http::ResponseWriter& w, http::Request& r, const ShippingDeps& deps) {
  if (!deps.Documents) return refuseUnavailable(w);
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  shippingRecoveryRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  if (veltrano::Error err = deps.Documents->DiscardClaim(r.Context(), pharmacy, std::string(r.PathValue("orderNumber")),
                                                         shippingNow(deps))) {
    return answerShippingFault(w, err);
  }
  response::NoContent(w);
}

}  // namespace

Result<orders::OrderNumber> shippingOrderNumberParam(std::string_view text) {
  auto order = orders::ParseOrderNumber(text);
  // The parse error is wrapped, so the answer names the parameter while the cause stays attached.
  if (!order.has_value()) return Fail(apperr::InvalidParameter("orderNumber").Wrap(order.error()));
  return *order;
}

Result<shipping::ServiceLevel> shippingServiceLevelParam(std::string_view text) {
  // Trimming serves only this blank test. The comparisons below use the text as sent, so "   "
  // gives kFromOrder while " express" and "Express" end in the refusal.
  if (text::TrimSpace(text).empty()) return shipping::ServiceLevel::kFromOrder;
  if (text == "standard") return shipping::ServiceLevel::kStandard;
  if (text == "express") return shipping::ServiceLevel::kExpress;
  return Fail(apperr::InvalidParameter("serviceLevel"));
}

shippinglabels::Deps shippingLabelDeps(const ShippingDeps& deps) {
  shippinglabels::Deps out;
  out.Labels = deps.Labels;
  out.Documents = deps.Documents;
  out.Records = deps.Records;
  // Left unset when there is no external source, so that the label operations receive an empty
  // function and not a wrapper around one.
  if (deps.ExternalLabel) {
    // The source is copied into the closure because the returned Deps may outlive the reference
    // passed in.
    out.ExternalLabel = [external = deps.ExternalLabel](const Context& ctx, const tenant::ID& tenant,
                                                        const orders::OrderNumber& order,
                                                        bool want_document) -> Result<std::optional<shipping::Label>> {
      auto found = external(ctx, tenant, order, want_document);
      if (!found.has_value()) return Fail(found.error());
      // The source answers a pair whose second part says whether a label was found; the first part
      // is ignored when it is false. This turns {label, false} into an empty optional and keeps
      // errors apart from "not found".
      if (!found->second) return std::optional<shipping::Label>();
      return std::optional<shipping::Label>(std::move(found->first));
    };
  }
  out.Queue = deps.Queue;
  out.Shipments = deps.Shipments;
  out.TestMode = deps.TestMode;
  out.AssertWritable = deps.AssertWritable;
  return out;
}

void RegisterShipping(recordingMux& mux, std::shared_ptr<const ShippingDeps> deps) {
  // Null dependencies become empty ones, so the routes are still registered and answer as
  // unavailable instead of dereferencing null.
  if (!deps) deps = std::make_shared<const ShippingDeps>();
  // Each registered closure holds its own share of deps, which keeps the dependencies alive as
  // long as the mux holds the handler.
  auto route = [&](std::string pattern, void (*handle)(http::ResponseWriter&, http::Request&, const ShippingDeps&)) {
    mux.HandleFunc(std::move(pattern),
                   [deps, handle](http::ResponseWriter& w, http::Request& r) { handle(w, r, *deps); });
  };
  route("POST /api/v1/shipping/labels", handleShippingLabelAcquire);
  // The path value arrives decoded, so an order with a slash can be asked for as "A%2F1".
  route("GET /api/v1/shipping/labels/{orderNumber}", handleShippingLabelDocument);
  route("POST /api/v1/shipping/operators", handleShippingOperatorRecord);
  route("GET /api/v1/shipping/operators", handleShippingOperatorList);
  route("POST /api/v1/shipping/recovery", handleShippingRecovery);
  route("DELETE /api/v1/shipping/recovery/{orderNumber}", handleShippingClaimDiscard);
}

}  // namespace veltrano::httpapi
