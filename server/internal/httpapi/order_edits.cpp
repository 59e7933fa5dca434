/*
 * Serves a pharmacy's edits to an order (internal note, patient name, package split) and computes
 * a filling sequence. A handler settles the session and, for a single order, its number, turns the
 * decoded body into domain values or a validation error, and calls a service from OrdersDeps;
 * fault functions map the service's error to the answer. Steps that return false or an empty
 * optional have already written the refusal, so the handler just returns. The not-found helpers
 * also serve the document handlers.
 */
#include "server/internal/httpapi/order_edits.h"

#include <span>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/authz/authz.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/order_holds.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/weighing.h"

namespace veltrano::httpapi {

void internalNoteRequest::JsonFields(json::Fields<internalNoteRequest>& f) {
  f.Field("internalNotes", &internalNoteRequest::internalNotes);
}

void internalNoteAnswer::JsonFields(json::Fields<internalNoteAnswer>& f) {
  f.Field("orderNumber", &internalNoteAnswer::orderNumber);
  f.Field("internalNotes", &internalNoteAnswer::internalNotes);
  // Left out when false, as jobId is when empty, so a note that was stored directly is answered
  // with orderNumber and internalNotes alone.
  f.Field("queued", &internalNoteAnswer::queued, json::kOmitEmpty);
  f.Field("jobId", &internalNoteAnswer::jobId, json::kOmitEmpty);
}

void patientNameRequest::JsonFields(json::Fields<patientNameRequest>& f) {
  f.Field("firstName", &patientNameRequest::firstName);
  f.Field("lastName", &patientNameRequest::lastName);
}

void patientNameView::JsonFields(json::Fields<patientNameView>& f) {
  f.Field("firstName", &patientNameView::firstName);
  f.Field("lastName", &patientNameView::lastName);
}

void patientNameAnswer::JsonFields(json::Fields<patientNameAnswer>& f) {
  f.Field("orderNumber", &patientNameAnswer::orderNumber);
  f.Field("customer", &patientNameAnswer::customer);
  f.Field("patientNameCorrection", &patientNameAnswer::patientNameCorrection, json::kOmitEmpty);
}

void packageSplitRequest::JsonFields(json::Fields<packageSplitRequest>& f) {
  f.Field("itemIndex", &packageSplitRequest::itemIndex);
  f.Field("packagesGrams", &packageSplitRequest::packagesGrams);
}

void packageSplitPositionView::JsonFields(json::Fields<packageSplitPositionView>& f) {
  f.Field("itemIndex", &packageSplitPositionView::itemIndex);
  f.Field("packagesGrams", &packageSplitPositionView::packagesGrams);
}

void packageSplitAnswer::JsonFields(json::Fields<packageSplitAnswer>& f) {
  f.Field("orderNumber", &packageSplitAnswer::orderNumber);
  f.Field("positions", &packageSplitAnswer::positions);
  f.Field("changedByName", &packageSplitAnswer::changedByName, json::kOmitEmpty);
  f.Field("changedAt", &packageSplitAnswer::changedAt, json::kOmitEmpty);
}

void fillingSequenceRequest::JsonFields(json::Fields<fillingSequenceRequest>& f) {
  f.Field("mode", &fillingSequenceRequest::mode);
  f.Field("orderNumbers", &fillingSequenceRequest::orderNumbers);
}

void fillingSequenceAnswer::JsonFields(json::Fields<fillingSequenceAnswer>& f) {
  f.Field("orderNumbers", &fillingSequenceAnswer::orderNumbers);
}

namespace {

const apperr::Field& internalNotesField() {
  static const apperr::Field f = apperr::MustField("internalNotes");
  return f;
}

// Pharmacy session, capability 4, the path's order number parsed by parse, and the service present.
template <class Number, class Parse>
std::optional<std::pair<tenant::ID, Number>> editScope(http::ResponseWriter& w, const http::Request& r, Parse parse,
                                                       Error (*fault)(const Error&), bool available) {
  // The order of the checks fixes which refusal wins: session, capability, order number, service.
  // A malformed number is therefore answered as such even when the service is absent. The fault
  // mapping comes from the caller because orders and weighing each have their own OrderNumber and
  // parser.
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return std::nullopt;
  if (!requireCapability(w, r, authz::Capability::OperatePharmacy, pharmacy)) return std::nullopt;
  auto number = parse(r.PathValue("orderNumber"));
  if (!number.has_value()) {
    response::Error(w, fault(number.error()));
    return std::nullopt;
  }
  if (!available) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  return std::make_pair(pharmacy, std::move(*number));
}

std::optional<std::pair<tenant::ID, orders::OrderNumber>> patientNameScope(http::ResponseWriter& w,
                                                                           const http::Request& r,
                                                                           const OrdersDeps& deps) {
  return editScope<orders::OrderNumber>(w, r, orders::ParseOrderNumber, domainfault::Order,
                                        deps.PatientNames != nullptr);
}

std::optional<std::pair<tenant::ID, weighing::OrderNumber>> packageSplitScope(http::ResponseWriter& w,
                                                                              const http::Request& r,
                                                                              const OrdersDeps& deps) {
  return editScope<weighing::OrderNumber>(w, r, weighing::ParseOrderNumber, weighingFault,
                                          deps.PackageSplits != nullptr);
}

void answerPatientName(http::ResponseWriter& w, const orders::OrderNumber& number,
                       const Result<orders::PatientNameState>& state) {
  if (!state.has_value()) {
    response::Error(w, patientNameFault(number, state.error()));
    return;
  }
  response::JSON(w, 200, patientNameAnswerOf(number, *state));
}

}  // namespace

// A not-found arrives in two shapes, as the sentinel kErrNotFound or as an OrderError with code
// kCodeNotFound. Testing for one alone would send the other through the general mapping without
// the order number.
bool isOrderNotFound(const Error& err) {
  if (errors::Is(err, orders::kErrNotFound)) return true;
  const auto* oe = errors::As<orders::OrderError>(err);
  return oe != nullptr && oe->Code == orders::kCodeNotFound;
}

// Builds a fresh error with the order number as its Value, so both shapes end in the same answer,
// and keeps the original as Cause.
Error orderNotFound(std::string_view number, const Error& cause) {
  orders::OrderError e(orders::kCodeNotFound);
  e.Value = std::string(number);
  e.Cause = cause;
  return domainfault::Order(e.ToError());
}

// Either field may stay empty: Account without a session in the context, Name without a
// LockIdentity function. Nothing is refused here, so a handler has to check the session
// beforehand.
OrderEditor orderEditor(const OrdersDeps& deps, const http::Request& r, const tenant::ID& pharmacy) {
  OrderEditor editor;
  if (auto session = SessionFrom(r.Context())) editor.Account = session->Subject;
  if (deps.LockIdentity) editor.Name = deps.LockIdentity(r.Context(), pharmacy, "").UserName;
  return editor;
}

// ---- internal note ----

void handleOrderInternalNote(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  auto number = orders::ParseOrderNumber(r.PathValue("orderNumber"));
  if (!number.has_value()) {
    response::Error(w, domainfault::Order(number.error()));
    return;
  }
  internalNoteRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // A missing field is refused, but an empty string is a value and passes.
  if (!body.internalNotes) {
    response::Error(w, apperr::New("validation.required").WithParams(apperr::FieldParam(internalNotesField())));
    return;
  }
  // Trimmed before counting, so blanks at the ends do not use up the limit. The count is in runes,
  // not bytes: "für" is 3 runes but 4 bytes in UTF-8. A note of exactly kMaxInternalNoteRunes
  // passes.
  const std::string text(text::TrimSpace(*body.internalNotes));
  if (text::RuneCount(text) > kMaxInternalNoteRunes) {
    response::Error(w, apperr::New("validation.too_long")
                           .WithParams(apperr::WithField(
                               internalNotesField(),
                               apperr::MustParams({{"max", static_cast<std::int64_t>(kMaxInternalNoteRunes)}}))));
    return;
  }
  if (!deps.InternalNotes) {
    response::Error(w, apperr::New("order.internal_note_unsupported"));
    return;
  }
  // Filled in the callback once the write succeeded; the answer then shows the note as the service
  // returned it, not as it was sent.
  std::string stored;
  // The write is handed over as a callback to run under the hold on the order. The outcome is read
  // first: without the hold the answer is a lock fault built from the holder and the time, and err
  // is not looked at.
  auto [outcome, err] = holdOrder(deps, r, pharmacy, *number, "internal-note", [&](const Context& ctx) -> Error {
    auto written = deps.InternalNotes->SetInternalNote(ctx, pharmacy, *number, text);
    if (!written.has_value()) return written.error();
    stored = std::move(*written);
    return Error();
  });
  if (!outcome.Held()) {
    response::Error(w, orderLockFault(number->String(), outcome.Refused, outcome.HeldBy, outcome.Since));
    return;
  }
  if (err) {
    // A queued write also arrives as an error. It is answered with 200 and the job id, and with
    // the trimmed text, because stored is still empty in this case.
    auto [job, queued] = zeredivawrites::QueuedJob(err);
    if (!queued) {
      response::Error(w, domainfault::Order(err));
      return;
    }
    response::JSON(w, 200, internalNoteAnswer{number->String(), text, true, job});
    return;
  }
  response::JSON(w, 200, internalNoteAnswer{number->String(), stored, false, ""});
}

// ---- patient name ----

Result<orders::PatientName> patientNameOf(const patientNameRequest& body) {
  static const apperr::Field first = apperr::MustField("firstName");
  static const apperr::Field last = apperr::MustField("lastName");
  apperr::ValidationError v;
  // With both names missing, both fields are reported and the normaliser is not called. A single
  // missing name goes on as an empty string, and NormalizePatientName decides about it.
  if (!body.firstName && !body.lastName) {
    v.Add(first, "validation.required").Add(last, "validation.required");
    return Fail(v.Err());
  }
  auto [firstName, lastName, faults] =
      orders::NormalizePatientName(body.firstName.value_or(""), body.lastName.value_or(""));
  for (const orders::PatientNameFault& fault : faults) {
    apperr::Params params;
    // A Max of 0 means the fault has no limit to report, so its params stay empty.
    if (fault.Max > 0) params = apperr::MustParams({{"max", fault.Max}});
    v.AddWithParams(fault.Field == "lastName" ? last : first, fault.Code, std::move(params));
  }
  if (Error err = v.Err()) return Fail(err);
  return orders::PatientName{std::move(firstName), std::move(lastName)};
}

patientNameAnswer patientNameAnswerOf(const orders::OrderNumber& number, const orders::PatientNameState& state) {
  patientNameAnswer answer;
  answer.orderNumber = number.String();
  const orders::PatientNameCorrection& correction = state.Correction;
  // An active correction wins over the uncorrected name. The answer then carries the uncorrected
  // name in patientNameCorrection, so the client can show both; without a correction that field
  // stays unset.
  const orders::PatientName& shown = correction.Active() ? correction.Name : state.Zerediva;
  answer.customer = {shown.FirstName, shown.LastName};
  if (correction.Active()) {
    answer.patientNameCorrection =
        PatientNameCorrectionView{state.Zerediva.FirstName, state.Zerediva.LastName, correction.CorrectedByName,
                                  instantIfSet(correction.CorrectedAt)};
  }
  return answer;
}

Error patientNameFault(const orders::OrderNumber& number, const Error& err) {
  if (isOrderNotFound(err)) return orderNotFound(number.String(), err);
  return domainfault::Order(err);
}

void handleOrderPatientName(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto scope = patientNameScope(w, r, deps);
  if (!scope) return;
  const auto& [pharmacy, number] = *scope;
  patientNameRequest body;
  // Decoding comes after the scope, so a caller without session or capability is refused before
  // the body is looked at.
  if (!response::DecodeJSON(w, r, body)) return;
  auto name = patientNameOf(body);
  if (!name.has_value()) {
    response::Error(w, name.error());
    return;
  }
  answerPatientName(
      w, number,
      deps.PatientNames->CorrectPatientName(r.Context(), pharmacy, number, *name, orderEditor(deps, r, pharmacy)));
}

void handleOrderPatientNameReset(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto scope = patientNameScope(w, r, deps);
  if (!scope) return;
  const auto& [pharmacy, number] = *scope;
  const OrderEditor editor = orderEditor(deps, r, pharmacy);
  answerPatientName(w, number,
                    deps.PatientNames->ResetPatientName(r.Context(), pharmacy, number, editor.Account, editor.Name));
}

// ---- package split ----

Result<weighing::RequestedSplit> requestedSplitOf(const packageSplitRequest& body) {
  static const apperr::Field item = apperr::MustField("itemIndex");
  static const apperr::Field packages = apperr::MustField("packagesGrams");
  apperr::ValidationError v;
  // Missing fields and a negative index are collected first, so one answer can name both fields.
  // Index 0 is valid, -1 is out of range.
  if (!body.itemIndex) {
    v.Add(item, "validation.required");
  } else if (*body.itemIndex < 0) {
    v.Add(item, "validation.out_of_range");
  }
  if (!body.packagesGrams) v.Add(packages, "validation.required");
  // Has to come before the dereferences below: past this point both optionals are set.
  if (Error err = v.Err()) return Fail(err);
  weighing::RequestedSplit split;
  split.Line = *body.itemIndex;
  split.Packages.reserve(body.packagesGrams->size());
  // Stops at the first amount MassIn refuses, so the field is reported once however many are bad.
  // An empty list passes and gives a split without packages.
  for (double grams : *body.packagesGrams) {
    auto mass = weighing::MassIn(weighing::Unit::kGrams, grams);
    if (!mass.has_value()) {
      v.Add(packages, "validation.out_of_range");
      return Fail(v.Err());
    }
    split.Packages.push_back(*mass);
  }
  return split;
}

packageSplitAnswer packageSplitAnswerOf(const weighing::OrderNumber& number, const weighing::PackageSplit& split) {
  packageSplitAnswer answer;
  answer.orderNumber = number.String();
  for (const weighing::PositionSplit& position : split.Positions) {
    // A position without packages keeps packagesGrams unset instead of holding an empty list,
    // which sets it apart from a split one.
    packageSplitPositionView view{position.Line, std::nullopt};
    if (!position.Packages.empty()) view.packagesGrams = weighing::GramsOf(position.Packages);
    answer.positions.push_back(std::move(view));
  }
  answer.changedByName = split.ChangedByName;
  answer.changedAt = instantIfSet(split.ChangedAt);
  return answer;
}

Error packageSplitFault(const weighing::OrderNumber& number, const Error& err) {
  // The answer shows one fault, the first of the list; err is wrapped, so the others stay with the
  // cause. A refusal with an empty list skips this branch and is mapped further down.
  if (const auto* refusal = errors::As<weighing::SplitRefusal>(err); refusal && !refusal->Faults.empty()) {
    const weighing::SplitFault& first = refusal->Faults.front();
    if (first.Code == weighing::kCodeSplitSum || first.Code == weighing::kCodeSplitPosition) {
      return apperr::New(first.Code).WithParams(apperr::MustParams({{"position", first.Line + 1}})).Wrap(err);
    }
    apperr::Params params;
    if (first.Max > 0) params = apperr::MustParams({{"min", first.Min}, {"max", first.Max}});
    apperr::ValidationError v;
    v.AddWithParams(apperr::MustField("packagesGrams"), first.Code, std::move(params));
    return apperr::From(v.Err())->Wrap(err);
  }
  if (errors::Is(err, weighing::kErrSplitFiled)) return apperr::New("order.package_split_filed").Wrap(err);
  const auto* we = errors::As<weighing::Error>(err);
  // Weighing has its own not-found code, so three shapes lead to the same answer here.
  if (isOrderNotFound(err) || (we != nullptr && we->Code == weighing::kCodeOrderNotFound)) {
    return orderNotFound(number.String(), err);
  }
  return weighingFault(err);
}

void handleOrderPackageSplit(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto scope = packageSplitScope(w, r, deps);
  if (!scope) return;
  const auto& [pharmacy, number] = *scope;
  packageSplitRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto requested = requestedSplitOf(body);
  if (!requested.has_value()) {
    response::Error(w, requested.error());
    return;
  }
  // requestedSplitOf saw the request alone. Whether the position and the sum fit the order is
  // judged by the service, whose SplitRefusal packageSplitFault turns into the answer.
  auto split =
      deps.PackageSplits->SplitPackages(r.Context(), pharmacy, number, *requested, orderEditor(deps, r, pharmacy));
  if (!split.has_value()) {
    response::Error(w, packageSplitFault(number, split.error()));
    return;
  }
  response::JSON(w, 200, packageSplitAnswerOf(number, *split));
}

// ---- filling sequence ----

void handleOrderFillingSequence(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.FillingCandidates) {
    refuseUnavailable(w);
    return;
  }
  fillingSequenceRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto [mode, known] = orders::ParseFillingMode(body.mode);
  if (!known) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return;
  }
  // Counts the raw list, duplicates included: a list one entry over the limit is refused even if
  // dropping a repeat would make it fit. The error carries both the limit and the count.
  if (body.orderNumbers.size() > kMaxFillingOrderNumbers) {
    orders::OrderError tooMany(orders::kCodeTooMany);
    tooMany.Limit = static_cast<std::int64_t>(kMaxFillingOrderNumbers);
    tooMany.Count = static_cast<std::int64_t>(body.orderNumbers.size());
    response::Error(w, domainfault::Order(tooMany.ToError()));
    return;
  }
  // Gets w to write the refusal itself, hence the bare return when valid is false.
  auto [numbers, valid] = distinctOrderNumbers(w, body.orderNumbers, kMaxFillingOrderNumbers);
  if (!valid) return;
  std::vector<std::string> keys;
  keys.reserve(numbers.size());
  for (const orders::OrderNumber& n : numbers) keys.push_back(n.String());
  auto candidates = deps.FillingCandidates->FillingCandidates(r.Context(), pharmacy, keys);
  if (!candidates.has_value()) {
    response::Error(w, domainfault::Order(candidates.error()));
    return;
  }
  // The sequence is computed from the mode and the candidates the service returned, not from the
  // requested list, which served to select them.
  response::JSON(w, 200, fillingSequenceAnswer{orders::FillingSequence(mode, *candidates)});
}

}  // namespace veltrano::httpapi
