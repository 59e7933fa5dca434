/*
 * Turns a needed label booking into a queued job and runs that job against the shipping
 * coordinator. queuedShipments wires both ends: the shipmentQueue encodes an acquisition as a job
 * request and waits, and the shipmentExecutor decodes it and acquires the label without a queue.
 * The job's result carries only flags and a fingerprint of the label, so the waiting side reads
 * the label back and accepts it only when its fingerprint is the same.
 */
#include "server/app/writes/writes_shipments.h"

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/format.h"
#include "server/app/writes/writes_queue.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/shipping_routes.h"

namespace veltrano::app {

namespace {

using zeredivawrites::Outcome;

Error shippingFault(std::string code, const orders::OrderNumber& order) {
  return shipping::Error(std::move(code), order.String()).ToError();
}

// The labels of the dependencies without their queue: inside a job a booking goes to the coordinator.
shippinglabels::Deps directLabels(const httpapi::ShippingDeps& deps) {
  shippinglabels::Deps out = httpapi::shippingLabelDeps(deps);
  out.Queue = nullptr;
  return out;
}

// A tracking number or a payload is enough. QueueLabel answers a label with neither as
// "shipping.label_missing".
bool located(const shippinglabels::LocatedLabel& label) { return !label.Tracking.empty() || label.HasPayload(); }

}  // namespace

void shipmentRequest::JsonFields(json::Fields<shipmentRequest>& f) {
  f.Field("number", &shipmentRequest::Number);
  // Level 0 and a false force are left out of the JSON, while trigger is written even when it is
  // 0. Decoding restores the omitted ones from the struct's defaults.
  f.Field("level", &shipmentRequest::Level, json::kOmitEmpty);
  f.Field("trigger", &shipmentRequest::Trigger);
  f.Field("force", &shipmentRequest::Force, json::kOmitEmpty);
}

void shipmentResult::JsonFields(json::Fields<shipmentResult>& f) {
  f.Field("created", &shipmentResult::Created, json::kOmitEmpty);
  f.Field("reused", &shipmentResult::Reused, json::kOmitEmpty);
  f.Field("labelId", &shipmentResult::LabelID, json::kOmitEmpty);
}

std::string shipmentLabelID(const shipping::Label& label) {
  // %q quotes both strings, so a slash or quote inside one cannot shift the field borders: order
  // 1001 with tracking JJD0001 starts as "1001"/"JJD0001"/. The executor and QueueLabel each
  // compute this text for their own copy of the label, so a field added here must survive storing
  // and reading back, or finished jobs end in a conflict.
  std::string text = Sprintf("%q/%q/%d/%d/%t/%t", label.Order, label.Tracking, static_cast<int>(label.Carrier),
                             static_cast<int>(label.Level), label.Simulated, label.Unconfirmed);
  // Labels without a tracking number would otherwise share one fingerprint per order, carrier,
  // level and flags. The URL counts only when there is no PDF.
  if (label.Tracking.empty()) text += label.PDF.empty() ? label.URL : label.PDF;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Blocks in submitWrite until the job ends or is reported as queued, then checks the job's result
// against the label that can be read now.
shipping::Acquisition shipmentQueue::QueueLabel(const Context& ctx, const tenant::ID& pharmacy,
                                                const shippinglabels::LabelAcquisition& acquisition) {
  auto request = json::Marshal(shipmentRequest{acquisition.Order.String(), static_cast<std::int64_t>(acquisition.Level),
                                               static_cast<std::int64_t>(acquisition.Trigger), acquisition.Force});
  if (!request) return {{}, apperr::Internal(request.error())};
  zeredivawrites::Spec spec;
  spec.Kind = zeredivawrites::kShipment;
  spec.Subject = acquisition.Order.String();
  spec.Request = json::RawMessage(std::move(*request));
  auto job = submitWrite(ctx, *writes_, pharmacy, std::move(spec));
  if (!job) {
    const Error err = job.error();
    // A job that still waits is no failed booking, so its Queued error goes back at once without
    // looking for a stored label.
    if (zeredivawrites::QueuedJob(err).second) return {{}, err};
    // A held booking may have bought a label: the stored one is shown with its problem.
    if (deps_.Records) {
      // A failed read or a missing label is passed over here, and the caller then gets the job's
      // own error without a label.
      auto stored = deps_.Records->Label(ctx, pharmacy, acquisition.Order.String());
      if (stored && stored->has_value() && (*stored)->HasLabel()) {
        shipping::Outcome outcome;
        outcome.Label = **stored;
        outcome.Recoverable = true;
        return {outcome, err};
      }
    }
    return {{}, err};
  }
  shipmentResult result;
  if (Error err = json::Unmarshal(job->Result.text, result)) return {{}, apperr::Internal(err)};
  // A result without a fingerprint cannot be matched to a label, so it ends as a conflict before
  // the lookup.
  if (result.LabelID.empty()) return {{}, shippingFault("shipping.shipment_conflict", acquisition.Order)};
  shipping::Outcome outcome;
  outcome.Created = result.Created;
  outcome.Reused = result.Reused;
  // Without records there is nothing to compare, so the outcome carries the job's flags and an
  // empty label.
  if (!deps_.Records) return {outcome, {}};
  auto [label, err] = directLabels(deps_).ExistingLabel(ctx, pharmacy, acquisition.Order, result.Reused, true);
  if (err) return {{}, err};
  // Tested before the fingerprint, so that an absent label is reported as missing and not as a
  // conflict.
  if (!located(label)) return {{}, shippingFault("shipping.label_missing", acquisition.Order)};
  // Catches a label replaced between the job's booking and this read: a job that booked JJD NEW
  // does not answer with a stored JJD OTHER.
  if (shipmentLabelID(label) != result.LabelID) {
    return {{}, shippingFault("shipping.shipment_conflict", acquisition.Order)};
  }
  outcome.Label = label;
  outcome.External = label.External;
  return {outcome, {}};
}

zeredivawrites::Result shipmentExecutor::Run(const Context& ctx, const tenant::ID& pharmacy,
                                             const zeredivawrites::Job& job, const zeredivawrites::ConflictPolicy&) {
  shipmentRequest request;
  if (Error err = json::Unmarshal(job.Request.text, request)) return undecodable(err);
  auto number = orders::ParseOrderNumber(request.Number);
  // The acquisition has not started yet, so the result can state that nothing was sent.
  if (!number) return failedUnsent(domainfault::Order(number.error()));
  auto [outcome, err] = shippinglabels::AcquireShippingLabel(
      ctx, pharmacy, *number, static_cast<shipping::ServiceLevel>(request.Level),
      static_cast<shipping::Trigger>(request.Trigger), request.Force, directLabels(deps_));
  if (err) {
    const Error fault = domainfault::Shipping(err);
    // writeVerdict settles errors that leave no possible label behind, and those that prove
    // nothing was sent even though the outcome is recoverable or unconfirmed. The proof is looked
    // for in the original error, not in the converted fault.
    if ((!outcome.Recoverable && !outcome.Unconfirmed) || provablyNotSent(err)) return writeVerdict(fault);
    // A label may exist at the carrier: a person looks before anything is booked again.
    return writeResult(Outcome::Failed, fault);
  }
  zeredivawrites::Result r = doneWith(shipmentResult{outcome.Created, outcome.Reused, shipmentLabelID(outcome.Label)});
  r.Simulated = outcome.Label.Simulated;
  return r;
}

httpapi::ShippingDeps queuedShipments(std::shared_ptr<zeredivawrites::Service> writes, httpapi::ShippingDeps deps) {
  if (!writes || !deps.Labels) return deps;
  // Both the executor and the shipmentQueue copy deps while its queue is null, so neither holds a
  // label queue itself.
  deps.Queue = nullptr;
  // Registered before the queue is handed out, so the first job submitted through it already has
  // its executor.
  writes->Register(zeredivawrites::kShipment, std::make_shared<shipmentExecutor>(deps));
  deps.Queue = std::make_shared<shipmentQueue>(writes, deps);
  return deps;
}

}  // namespace veltrano::app
