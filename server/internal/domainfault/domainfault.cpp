/*
 * Turns errors of the order, prescription and shipping domains into apperr faults with a code and
 * parameters for the client. Each mapper looks for its domain's error in the chain, collects the
 * parameters that are set and wraps the original error in the fault. Errors it doesn't recognise
 * are returned unchanged. WithCheckedParams is the shared last step for faults with parameters: if
 * the set is refused, the fault keeps its code and loses all of them.
 */
#include "server/internal/domainfault/domainfault.h"

#include <algorithm>
#include <string>

#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/shipping/shipping.h"

namespace veltrano::domainfault {
namespace {

constexpr std::string_view kCodeInternalUnavailable = "internal.unavailable";
constexpr std::string_view kCodeAssignmentUnconfirmed = "prescription.assignment_unconfirmed";
constexpr std::string_view kCodeAssignmentChanged = "prescription.assignment_changed";
constexpr std::string_view kCodeCarrierUnknown = "shipping.carrier_unknown";
constexpr std::string_view kCodeClaimNotReleased = "shipping.claim_not_released";

// The fault with params when the registry's rules accept them; otherwise the fault alone and the
// refusal.
apperr::Error WithCheckedParams(std::string_view code, const apperr::ParamMap& map, Error* refusal) {
  apperr::Error fault = apperr::New(std::string(code));
  auto params = apperr::NewParams(map);
  if (!params) {
    // Order passes a refusal and logs it; the other mappers pass null, and the parameters are
    // dropped silently.
    if (refusal != nullptr) *refusal = params.error();
    return fault;
  }
  return fault.WithParams(*params);
}

apperr::ParamMap OrderParams(const orders::OrderError& e) {
  apperr::ParamMap m;
  if (e.Limit > 0) m["limit"] = e.Limit;
  if (e.Count > 0) m["count"] = e.Count;
  if (orders::IsKnown(e.From)) m["from"] = orders::String(e.From);
  if (orders::IsKnown(e.To)) m["to"] = orders::String(e.To);
  // Text with a control character is left out whole, not cleaned up. The unsigned parameter
  // matters: UTF-8 bytes such as 0xC3 would be negative as signed char, and so count as below
  // 0x20.
  if (e.Code == orders::kCodeStatusUnknown && !e.Value.empty() &&
      std::ranges::none_of(e.Value, [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    // The refused text tells the client which status it sent.
    m["value"] = apperr::ClipParamString(e.Value);
  }
  if (e.Code == orders::kCodeRequired) {
    m["field"] = "orderNumbers";
  } else if (e.Code == orders::kCodeTooLong || e.Code == orders::kCodeMalformed) {
    m["field"] = "orderNumber";
  } else if (e.Code == orders::kCodeOutOfRange) {
    m["field"] = "minAgeDays";
    m["min"] = 1;
    m["max"] = 36500;
  }
  return m;
}

// The order of checks decides the code. The three assignment errors come first, so they win even
// when the chain also holds a registered fault, and that fault in turn wins over a BoundaryFailure
// or RequestError.
Error MapPrescription(const Error& err, bool keep_chain) {
  if (!err) return Error();
  if (errors::Is(err, prescriptions::kErrAssignmentNotConfirmed)) {
    return apperr::New(std::string(kCodeAssignmentUnconfirmed)).Wrap(err);
  }
  if (errors::Is(err, prescriptions::kErrAssignmentChanged)) {
    return apperr::New(std::string(kCodeAssignmentChanged)).Wrap(err);
  }
  if (errors::Is(err, prescriptions::kErrAssignmentUnavailable)) {
    return apperr::New(std::string(kCodeInternalUnavailable)).Wrap(err);
  }
  if (auto fault = errors::AsShared<apperr::Error>(err); fault && RegisteredCode(fault->Code())) {
    // Without keep_chain the caller gets the fault found in the chain, without the errors wrapped
    // around it.
    if (!keep_chain) return Error(fault);
    // When err is itself the fault, wrapping it would only nest the fault in itself.
    if (err.node() == fault.get()) return err;
    return fault->Wrap(err);
  }
  if (errors::As<prescriptions::BoundaryFailure>(err) != nullptr) {
    return apperr::New(std::string(kCodeInternalUnavailable)).Wrap(err);
  }
  if (const auto* re = errors::As<prescriptions::RequestError>(err)) {
    if (!RegisteredCode(re->Code)) return apperr::Internal(err);
    apperr::ParamMap m;
    if (auto field = apperr::LookupField(re->Field)) m["field"] = field->String();
    // Index 0 is a real position, so only negative values mean none; for Limit, zero already means
    // unset.
    if (re->Index >= 0) m["index"] = re->Index;
    if (re->Limit > 0) m["limit"] = re->Limit;
    return WithCheckedParams(re->Code, m, nullptr).Wrap(err);
  }
  return err;
}

std::string JoinMissing(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// A code counts as registered when apperr has a status for it. Prescription and shipping errors
// with other codes become internal faults.
bool RegisteredCode(std::string_view code) { return apperr::StatusFor(code).has_value(); }

Error Order(const Error& err) {
  if (!err) return Error();
  // An error that already yields a fault stays as it is, so mapping twice adds no second layer.
  if (apperr::From(err)) return err;
  const auto* oe = errors::As<orders::OrderError>(err);
  if (oe == nullptr) return err;
  Error refusal;
  apperr::Error fault = WithCheckedParams(oe->Code, OrderParams(*oe), &refusal);
  if (refusal) log::Error("httpapi: order error parameters were dropped", log::String("error", refusal.Text()));
  return fault.Wrap(err);
}

Error Prescription(const Error& err) { return MapPrescription(err, false); }

Error PrescriptionKeepingChain(const Error& err) { return MapPrescription(err, true); }

Error Shipping(const Error& err) {
  const auto* se = errors::As<shipping::Error>(err);
  if (se == nullptr) return err;
  if (!RegisteredCode(se->Code)) return apperr::Internal(err);
  apperr::ParamMap m;
  if (!se->Tracking.empty()) m["tracking"] = se->Tracking;
  // Points into the error's own list and moves to the inner error's list only for an unreleased
  // claim that wraps one; otherwise the outer list is used. Two items "a" and "b" reach the client
  // as "a, b".
  const std::vector<std::string>* missing = &se->Missing;
  if (se->Code == kCodeClaimNotReleased) {
    // The claim names what kept it back through the shipping error it wraps.
    if (const auto* inner = errors::As<shipping::Error>(se->Cause)) missing = &inner->Missing;
  }
  if (!missing->empty()) m["missing"] = JoinMissing(*missing);
  if (se->Code == kCodeCarrierUnknown) m["carrier"] = shipping::String(se->Carrier);
  return WithCheckedParams(se->Code, m, nullptr).Wrap(err);
}

}  // namespace veltrano::domainfault
