/*
 * Turns weighing results and errors into HTTP answers and mounts the routes of the weighing area.
 * A scan passes begin, is decoded, goes to the service, becomes a view with tolerance bands and a
 * corrected patient name, and leaves as JSON. Domain errors go through weighingFault, which picks
 * a registered code and its parameters; the result is sent as the answer or, through
 * weighingProblemOf, placed inside a record answer as the reason why a step is refused. The
 * JsonFields functions fix the wire names and which fields are left out when empty.
 * RegisterWeighing runs last and answers unavailable on patterns that have no handler.
 */
#include "server/internal/httpapi/weighing.h"

#include <algorithm>
#include <string>

#include "base/log/log.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/weighing_protocols.h"
#include "server/internal/httpapi/weighingcapture.h"

namespace veltrano::httpapi {
namespace {

// A code counts as registered when the code table has an HTTP status for it.
bool registered(std::string_view code) { return apperr::StatusFor(code).has_value(); }

// The code with the error's parameters when the code table's rules accept them, else bare.
apperr::Error weighingCode(std::string code, const weighing::Error& e) {
  apperr::Error fault = apperr::New(std::move(code));
  auto params = apperr::NewParams(weighingParams(e));
  // Rejected parameters cost the client only the details: the code is still sent, and the log says
  // why they were dropped.
  if (!params.has_value()) {
    log::Error("httpapi: weighing error parameters were dropped", log::Err(params.error()));
    return fault;
  }
  return fault.WithParams(*params);
}

}  // namespace

// The code decides which parameters go out, since the other fields of the error may be unset. A
// code without a branch here carries the order number at most, and an empty order number is left
// out.
apperr::ParamMap weighingParams(const weighing::Error& e) {
  apperr::ParamMap m;
  if (!e.Order.empty()) m["orderNumber"] = e.Order;
  const std::string_view code = e.Code;
  const bool item_deviation = code == weighing::kCodeItemToleranceExceeded;
  if (code == weighing::kCodeNotStable || code == weighing::kCodeTargetUnknown ||
      code == weighing::kCodeWeightInvalid || code == weighing::kCodeBelowTare) {
    // A refused entry is no mass: echo the entry itself.
    m["measuredGrams"] = e.RefusedGrams.value_or(e.Measured.Grams());
  } else if (code == weighing::kCodeUnitUnknown) {
    m["unit"] = e.Unit;
  } else if (code == weighing::kCodeAlreadyRecorded) {
    m["measuredGrams"] = e.Measured.Grams();
    m["recordedAt"] = e.RecordedAt;
  } else if (code == weighing::kCodeItemWeightMissing || code == weighing::kCodePackageSplitChanged) {
    m["position"] = e.Line;
  }
  if (code == weighing::kCodeToleranceExceeded || item_deviation) {
    if (item_deviation) m["position"] = e.Line;
    m["targetGrams"] = e.Target.Grams();
    m["measuredGrams"] = e.Measured.Grams();
    m["deviationGrams"] = e.Deviation.Grams();
    m["toleranceGrams"] = e.Tolerance.Grams();
  }
  return m;
}

// Maps an error to one with an application code and keeps the cause wrapped inside. No error gives
// no error, and an error that already has a code passes unchanged, so mapping twice does no harm.
// The capture and release sentinels are tested before the general weighing error.
Error weighingFault(const Error& err) {
  if (!err) return Error();
  if (apperr::From(err)) return err;
  if (errors::Is(err, weighing::kErrCaptureConflict)) return apperr::New("authz.forbidden").Wrap(err);
  if (errors::Is(err, weighing::kErrCaptureNotFound)) return apperr::New("document.not_found").Wrap(err);
  if (errors::Is(err, weighing::kErrCaptureUnavailable) || errors::Is(err, weighing::kErrNoReleaseSigner) ||
      errors::Is(err, weighing::kErrNoReleasePayloads))
    return apperr::New("internal.unavailable").Wrap(err);
  // The parameters follow the code held in this error, not the code sent out, so a below-tare
  // entry answered as an invalid weight still carries its measuredGrams.
  const auto* e = errors::As<weighing::Error>(err);
  // An error of some other kind is returned as it came, without a code chosen here.
  if (e == nullptr) return err;
  // A negative mass is a bad entry like any other invalid weight, not a fault of the server.
  if (e->Code == weighing::kCodeBelowTare) return weighingCode(std::string(weighing::kCodeWeightInvalid), *e).Wrap(err);
  // A code missing from the table has no status to answer with, so it becomes an internal error
  // around the cause.
  if (!registered(e->Code)) return apperr::Internal(err);
  return weighingCode(e->Code, *e).Wrap(err);
}

// When the flag is false the answer has already been written and the handler must return at once.
// The service is checked first, so without one the request is refused before a tenant is resolved.
std::pair<tenant::ID, bool> WeighingDeps::begin(http::ResponseWriter& w, const http::Request& r) const {
  if (!Service) {
    refuseUnavailable(w);
    return {tenant::ID(), false};
  }
  return pharmacyTenant(w, r);
}

// Recording needs the tolerances as well, so their absence refuses the request here. A scan starts
// with begin instead and merely loses its bands.
std::pair<tenant::ID, bool> WeighingDeps::beginWrite(http::ResponseWriter& w, const http::Request& r) const {
  if (!Tolerances) {
    refuseUnavailable(w);
    return {tenant::ID(), false};
  }
  return begin(w, r);
}

// True means the request was refused and answered. Only a successful lookup that says false lets
// the caller go on; a missing TestMode function or a failed lookup refuses too, so a real write
// never happens while the mode is unknown.
bool WeighingDeps::rehearsalRefused(http::ResponseWriter& w, const http::Request& r, const tenant::ID& tenant,
                                    std::string_view order_number) const {
  if (!TestMode) {
    refuseUnavailable(w);
    return true;
  }
  auto rehearsal = TestMode(r.Context(), tenant);
  if (!rehearsal.has_value()) {
    response::Error(w, rehearsal.error());
    return true;
  }
  // Two different questions: has_value above told whether the lookup worked, and the value here is
  // the mode itself.
  if (!*rehearsal) return false;
  // Built as a weighing error so that weighingFault adds the order number to the parameters.
  weighing::Error refusal("weighing.rehearsal");
  refusal.Order = order_number;
  response::Error(w, weighingFault(refusal));
  return true;
}

// An empty station token means the operator is taken from the text in op. With a token, the name
// comes from the station alone and op is ignored.
Result<weighing::Operator> WeighingDeps::operatorOf(const Context& ctx, const tenant::ID& tenant, std::string_view op,
                                                    std::string_view station_token) const {
  if (station_token.empty()) return weighing::ParseOperator(op);
  const apperr::Error invalid = apperr::New("authz.station_token_invalid");
  // A token that cannot be checked is refused instead of falling back to op, which would let the
  // request choose its own name.
  if (!Stations) return Fail(invalid);
  auto name = Stations->StationOperator(ctx, tenant, station_token);
  if (!name.has_value()) {
    // An error with its own code keeps it. One without is reported as an invalid token, with the
    // cause wrapped inside.
    if (apperr::From(name.error())) return Fail(name.error());
    return Fail(invalid.Wrap(name.error()));
  }
  // The station's name passes the same parser as a typed one, so both obey the same rules.
  return weighing::ParseOperator(*name);
}

}  // namespace veltrano::httpapi

// ---- Views ----

namespace veltrano::httpapi {
namespace {

double grams(weighing::Mass m) { return m.Grams(); }
double grams(weighing::Deviation d) { return d.Grams(); }

// An unset percentage stays apart from a percentage of 0: the first gives no value, the second
// gives 0.
std::optional<double> percentOf(const weighing::Tolerance& t) {
  auto [percent, set] = t.Percent();
  if (!set) return std::nullopt;
  return percent;
}

}  // namespace

// The strings in the JsonFields functions are the contract with the clients, so a member can be
// renamed freely but its wire name cannot.
void weighingCustomerView::JsonFields(json::Fields<weighingCustomerView>& f) {
  f.Field("firstName", &weighingCustomerView::firstName);
  f.Field("lastName", &weighingCustomerView::lastName);
}

// The two zerediva fields hold the name as it stood before the correction, filled by
// withPatientName; the corrected name is in the view's customer.
void weighingPatientNameCorrectionView::JsonFields(json::Fields<weighingPatientNameCorrectionView>& f) {
  f.Field("zeredivaFirstName", &weighingPatientNameCorrectionView::zeredivaFirstName);
  f.Field("zeredivaLastName", &weighingPatientNameCorrectionView::zeredivaLastName);
  f.Field("correctedByName", &weighingPatientNameCorrectionView::correctedByName, json::kOmitEmpty);
  f.Field("correctedAt", &weighingPatientNameCorrectionView::correctedAt, json::kOmitEmpty);
}

void weighingOrderItemView::JsonFields(json::Fields<weighingOrderItemView>& f) {
  f.Field("name", &weighingOrderItemView::name);
  f.Field("pzn", &weighingOrderItemView::pzn, json::kOmitEmpty);
  f.Field("kind", &weighingOrderItemView::kind);
  // Written even without a value, unlike the optional fields around it, so clients can tell that
  // the target was not stated.
  f.Field("targetGrams", &weighingOrderItemView::targetGrams);
  f.Field("toleranceGrams", &weighingOrderItemView::toleranceGrams);
  f.Field("batchNumber", &weighingOrderItemView::batchNumber, json::kOmitEmpty);
  f.Field("packagesGrams", &weighingOrderItemView::packagesGrams, json::kOmitEmpty);
}

void weighingTargetView::JsonFields(json::Fields<weighingTargetView>& f) {
  f.Field("totalGrams", &weighingTargetView::totalGrams);
  f.Field("complete", &weighingTargetView::complete);
  f.Field("lines", &weighingTargetView::lines);
}

// The three masses are not omitted when empty, because weighingComparisonViewOf leaves them unset
// on purpose for some statuses. Only the two descriptions of how the tolerance was set may
// disappear.
void weighingComparisonView::JsonFields(json::Fields<weighingComparisonView>& f) {
  f.Field("status", &weighingComparisonView::status);
  f.Field("targetGrams", &weighingComparisonView::targetGrams);
  f.Field("measuredGrams", &weighingComparisonView::measuredGrams);
  f.Field("deviationGrams", &weighingComparisonView::deviationGrams);
  f.Field("toleranceGrams", &weighingComparisonView::toleranceGrams);
  f.Field("tolerancePercent", &weighingComparisonView::tolerancePercent, json::kOmitEmpty);
  f.Field("tolerancePerPositionGrams", &weighingComparisonView::tolerancePerPositionGrams, json::kOmitEmpty);
}

void weighingRecordPackageView::JsonFields(json::Fields<weighingRecordPackageView>& f) {
  f.Field("targetGrams", &weighingRecordPackageView::targetGrams);
  f.Field("measuredGrams", &weighingRecordPackageView::measuredGrams);
  f.Field("packagingMaterial", &weighingRecordPackageView::packagingMaterial, json::kOmitEmpty);
  f.Field("boveda", &weighingRecordPackageView::boveda, json::kOmitEmpty);
}

void weighingRecordItemView::JsonFields(json::Fields<weighingRecordItemView>& f) {
  f.Field("name", &weighingRecordItemView::name);
  f.Field("targetGrams", &weighingRecordItemView::targetGrams);
  f.Field("measuredGrams", &weighingRecordItemView::measuredGrams);
  f.Field("batchNumber", &weighingRecordItemView::batchNumber, json::kOmitEmpty);
  f.Field("batchProposed", &weighingRecordItemView::batchProposed, json::kOmitEmpty);
  f.Field("batchDeviates", &weighingRecordItemView::batchDeviates);
  f.Field("packagingMaterial", &weighingRecordItemView::packagingMaterial, json::kOmitEmpty);
  f.Field("boveda", &weighingRecordItemView::boveda, json::kOmitEmpty);
  f.Field("status", &weighingRecordItemView::status, json::kOmitEmpty);
  f.Field("toleranceGrams", &weighingRecordItemView::toleranceGrams, json::kOmitEmpty);
  f.Field("packages", &weighingRecordItemView::packages, json::kOmitEmpty);
}

void weighingCertificateView::JsonFields(json::Fields<weighingCertificateView>& f) {
  f.Field("subject", &weighingCertificateView::subject);
  f.Field("serial", &weighingCertificateView::serial);
}

void weighingReleaseView::JsonFields(json::Fields<weighingReleaseView>& f) {
  f.Field("signatureImage", &weighingReleaseView::signatureImage, json::kOmitEmpty);
  f.Field("type", &weighingReleaseView::type);
  f.Field("algorithm", &weighingReleaseView::algorithm);
  f.Field("value", &weighingReleaseView::value);
  f.Field("signedBy", &weighingReleaseView::signedBy);
  f.Field("signedAt", &weighingReleaseView::signedAt);
  f.Field("container", &weighingReleaseView::container, json::kOmitEmpty);
  f.Field("certificate", &weighingReleaseView::certificate, json::kOmitEmpty);
}

void weighingRecordView::JsonFields(json::Fields<weighingRecordView>& f) {
  f.Field("orderNumber", &weighingRecordView::orderNumber);
  f.Field("revision", &weighingRecordView::revision);
  f.Field("recordedAt", &weighingRecordView::recordedAt);
  // The member is called op because operator is a reserved word in C++; the wire keeps the full
  // word.
  f.Field("operator", &weighingRecordView::op);
  f.Field("source", &weighingRecordView::source);
  f.Field("kind", &weighingRecordView::kind);
  f.Field("customer", &weighingRecordView::customer);
  f.Field("measuredGrams", &weighingRecordView::measuredGrams);
  f.Field("comparison", &weighingRecordView::comparison);
  f.Field("packagingMaterial", &weighingRecordView::packagingMaterial, json::kOmitEmpty);
  f.Field("boveda", &weighingRecordView::boveda, json::kOmitEmpty);
  f.Field("packageCount", &weighingRecordView::packageCount, json::kOmitEmpty);
  f.Field("productName", &weighingRecordView::productName, json::kOmitEmpty);
  f.Field("items", &weighingRecordView::items);
  // Not omitted when empty, so a record without a release still shows the field.
  f.Field("release", &weighingRecordView::release);
}

void weighingScanView::JsonFields(json::Fields<weighingScanView>& f) {
  f.Field("orderNumber", &weighingScanView::orderNumber);
  f.Field("customer", &weighingScanView::customer);
  f.Field("patientNameCorrection", &weighingScanView::patientNameCorrection, json::kOmitEmpty);
  f.Field("customerMessage", &weighingScanView::customerMessage, json::kOmitEmpty);
  f.Field("internalNotes", &weighingScanView::internalNotes, json::kOmitEmpty);
  f.Field("deliveryValue", &weighingScanView::deliveryValue, json::kOmitEmpty);
  f.Field("kind", &weighingScanView::kind);
  f.Field("items", &weighingScanView::items);
  f.Field("target", &weighingScanView::target);
  f.Field("toleranceGrams", &weighingScanView::toleranceGrams);
  f.Field("tolerancePercent", &weighingScanView::tolerancePercent);
  f.Field("alreadyRecorded", &weighingScanView::alreadyRecorded);
  f.Field("record", &weighingScanView::record);
}

void weighingStatusQueuedView::JsonFields(json::Fields<weighingStatusQueuedView>& f) {
  f.Field("jobId", &weighingStatusQueuedView::jobId);
}

void weighingRecordAnswer::JsonFields(json::Fields<weighingRecordAnswer>& f) {
  f.Field("record", &weighingRecordAnswer::record);
  f.Field("recorded", &weighingRecordAnswer::recorded);
  f.Field("simulated", &weighingRecordAnswer::simulated);
  f.Field("releasePermitted", &weighingRecordAnswer::releasePermitted);
  f.Field("statusChangePermitted", &weighingRecordAnswer::statusChangePermitted);
  f.Field("releaseRefusal", &weighingRecordAnswer::releaseRefusal, json::kOmitEmpty);
  f.Field("statusRefusal", &weighingRecordAnswer::statusRefusal, json::kOmitEmpty);
  f.Field("statusQueued", &weighingRecordAnswer::statusQueued, json::kOmitEmpty);
  f.Field("defekturAlreadyBooked", &weighingRecordAnswer::defekturAlreadyBooked, json::kOmitEmpty);
}

void weighingCaptureAnswer::JsonFields(json::Fields<weighingCaptureAnswer>& f) {
  // Embedded without a key of its own, so the record answer is extended by the capture fields
  // instead of being nested under a name.
  f.Embed(&weighingCaptureAnswer::answer);
  f.Field("captureId", &weighingCaptureAnswer::captureId);
  f.Field("requestDigest", &weighingCaptureAnswer::requestDigest);
  f.Field("committed", &weighingCaptureAnswer::committed);
}

// Has no record field, since a cancelled capture has none to show. weighingReceiptAnswerOf sets
// only the ID and the digest; committed and cancelled keep the defaults of their members.
void weighingCancelledReceiptAnswer::JsonFields(json::Fields<weighingCancelledReceiptAnswer>& f) {
  f.Field("captureId", &weighingCancelledReceiptAnswer::captureId);
  f.Field("requestDigest", &weighingCancelledReceiptAnswer::requestDigest);
  f.Field("committed", &weighingCancelledReceiptAnswer::committed);
  f.Field("cancelled", &weighingCancelledReceiptAnswer::cancelled);
}

void weighingProtocolReleaseView::JsonFields(json::Fields<weighingProtocolReleaseView>& f) {
  f.Field("type", &weighingProtocolReleaseView::type);
  f.Field("signedBy", &weighingProtocolReleaseView::signedBy);
  f.Field("signedAt", &weighingProtocolReleaseView::signedAt);
}

void weighingProtocolRow::JsonFields(json::Fields<weighingProtocolRow>& f) {
  f.Field("revisionCount", &weighingProtocolRow::revisionCount, json::kOmitEmpty);
  f.Field("orderNumber", &weighingProtocolRow::orderNumber);
  f.Field("revision", &weighingProtocolRow::revision);
  f.Field("isLatest", &weighingProtocolRow::isLatest);
  f.Field("customer", &weighingProtocolRow::customer);
  f.Field("measuredGrams", &weighingProtocolRow::measuredGrams);
  f.Field("targetGrams", &weighingProtocolRow::targetGrams);
  f.Field("status", &weighingProtocolRow::status);
  f.Field("batchNumber", &weighingProtocolRow::batchNumber);
  f.Field("boveda", &weighingProtocolRow::boveda, json::kOmitEmpty);
  f.Field("recordedAt", &weighingProtocolRow::recordedAt);
  f.Field("released", &weighingProtocolRow::released);
  f.Field("release", &weighingProtocolRow::release, json::kOmitEmpty);
}

void weighingScanRequest::JsonFields(json::Fields<weighingScanRequest>& f) {
  f.Field("qr", &weighingScanRequest::qr);
  f.Field("room", &weighingScanRequest::room);
}

// These words are part of the wire format and independent of the enumerator names. A value outside
// the four cases is sent as "unset".
std::string weighingSourceWord(weighing::Source s) {
  switch (s) {
    case weighing::Source::kScale: return "scale";
    case weighing::Source::kManual: return "manual";
    case weighing::Source::kNotWeighed: return "not-weighed";
    case weighing::Source::kSimulated: return "simulated";
    default: return "unset";
  }
}

// The wire word is the singular "flower" although the enumerator is plural. Kinds without a case
// become "unknown", for single items as well as for the whole order.
std::string weighingKindWord(weighing::Kind k) {
  switch (k) {
    case weighing::Kind::kFlowers: return "flower";
    case weighing::Kind::kExtract: return "extract";
    default: return "unknown";
  }
}

std::string weighingStatusWord(weighing::ToleranceStatus s) { return weighing::ToString(s); }

// Builds the view from the scan and the tolerance alone, without lookups. No tolerance means it
// could not be had, and the view then shows targets without bands. The patient name is still the
// one from the order; handleScan applies a correction afterwards.
weighingScanView weighingScanViewOf(const std::optional<weighing::Tolerance>& tolerance,
                                    const weighing::ScanResult& scan) {
  const weighing::Order& order = scan.Order;
  // A zero tolerance gives no bands, just like a missing one, but its percentage is still looked
  // up further down.
  const bool banded = tolerance.has_value() && !tolerance->IsZero();
  weighingScanView v;
  v.orderNumber = order.Number.String();
  v.customer = {order.Customer.FirstName, order.Customer.LastName};
  v.customerMessage = order.CustomerMessage;
  v.internalNotes = order.InternalNotes;
  v.deliveryValue = order.Delivery;
  v.kind = weighingKindWord(order.Kind());
  for (const auto& item : order.Items) {
    weighingOrderItemView line;
    line.name = item.Name;
    line.pzn = item.PZN;
    line.kind = weighingKindWord(item.Kind);
    // Without a stated target there is nothing to compute a band from, so both fields stay unset.
    if (item.TargetStated) {
      line.targetGrams = grams(item.Target);
      // One line's band: the per-position flag does not multiply it.
      if (banded) line.toleranceGrams = grams(tolerance->Band(item.Target));
    }
    line.batchNumber = item.BatchNumber;
    line.packagesGrams = weighing::GramsOf(item.Packages);
    v.items.push_back(std::move(line));
  }
  const weighing::Target& target = scan.Target;
  // The total of an incomplete target could be mistaken for the weight of the whole order, so it
  // is held back. The complete flag and the line count are sent either way.
  if (target.Complete()) v.target.totalGrams = grams(target.Total());
  v.target.complete = target.Complete();
  v.target.lines = target.Lines();
  // The band of the whole order, computed by BandOf from the full target, not by adding up the
  // line bands above.
  if (banded && target.Complete()) v.toleranceGrams = grams(tolerance->BandOf(target));
  if (tolerance.has_value()) v.tolerancePercent = percentOf(*tolerance);
  // Flag and record come from the same optional, so they cannot disagree.
  v.alreadyRecorded = scan.Existing.has_value();
  if (scan.Existing) v.record = weighingRecordViewOf(*scan.Existing);
  return v;
}

// The status decides which masses are shown. Within and exceeded show target, deviation and
// measured; an unknown target shows only the measured mass; other statuses show none. So 10 g
// weighed against an unknown target gives measuredGrams 10 and leaves targetGrams and
// deviationGrams unset.
weighingComparisonView weighingComparisonViewOf(const weighing::Record& record) {
  const weighing::Comparison& c = record.Comparison;
  weighingComparisonView v;
  v.status = weighingStatusWord(c.Status);
  if (c.Status == weighing::ToleranceStatus::kWithin || c.Status == weighing::ToleranceStatus::kExceeded) {
    v.targetGrams = grams(c.Target);
    v.deviationGrams = grams(c.Deviation);
  }
  if (c.Status == weighing::ToleranceStatus::kWithin || c.Status == weighing::ToleranceStatus::kExceeded ||
      c.Status == weighing::ToleranceStatus::kTargetUnknown)
    v.measuredGrams = grams(c.Measured);
  // Set for every status, as the band belongs to the record and not to the outcome of the
  // comparison.
  v.toleranceGrams = grams(record.ToleranceBand());
  v.tolerancePercent = percentOf(c.Tolerance);
  // The pair holds a mass and a flag, and the mass is shown only when the flag says the tolerance
  // applies per position.
  if (auto [m, per_position] = c.Tolerance.PerPosition(); per_position) v.tolerancePerPositionGrams = grams(m);
  return v;
}

// A zero release means the record is not released and gives no view, which is how clients tell the
// two apart.
std::optional<weighingReleaseView> weighingReleaseViewOf(const weighing::Release& release) {
  if (release.IsZero()) return std::nullopt;
  weighingReleaseView v;
  // Both conditions are needed: the kind can say drawn while no drawing is attached, and then
  // there is nothing to dereference.
  if (release.Kind == weighing::ReleaseKind::kDrawn && release.Drawing) v.signatureImage = release.Drawing->Image;
  v.type = weighing::ToString(release.Kind);
  v.algorithm = release.Algorithm;
  v.value = release.Value;
  v.signedBy = release.SignedBy;
  v.signedAt = response::Instant(release.SignedAt);
  // An unknown container is left empty, and the field then drops out of the JSON.
  if (release.Container != signatures::Container::kUnknown) v.container = signatures::String(release.Container);
  if (release.Certificate)
    v.certificate = weighingCertificateView{release.Certificate->Subject, release.Certificate->Serial};
  return v;
}

std::vector<weighingRecordPackageView> weighingRecordPackagesOf(const std::vector<weighing::RecordPackage>& packages) {
  std::vector<weighingRecordPackageView> out;
  out.reserve(packages.size());
  for (const auto& p : packages) {
    weighingRecordPackageView v;
    v.targetGrams = grams(p.Target);
    // Without this check a package nobody weighed would be shown with a measured mass.
    if (p.MeasuredSet) v.measuredGrams = grams(p.Measured);
    v.packagingMaterial = p.Packmittel;
    v.boveda = p.Boveda;
    out.push_back(std::move(v));
  }
  return out;
}

// Reads only the record, so the answer after recording, a repeated scan and a capture receipt show
// the same record in the same way. Masses are copied only where the record says they were stated
// or measured.
weighingRecordView weighingRecordViewOf(const weighing::Record& record) {
  weighingRecordView v;
  v.orderNumber = record.Order.String();
  v.revision = record.Revision;
  v.recordedAt = response::Instant(record.RecordedAt);
  v.op = record.Operator.String();
  v.source = weighingSourceWord(record.Source);
  v.kind = weighingKindWord(record.Kind);
  v.customer = {record.Customer.FirstName, record.Customer.LastName};
  if (record.HasWeight()) v.measuredGrams = grams(record.Measured);
  v.comparison = weighingComparisonViewOf(record);
  v.packagingMaterial = record.Packmittel;
  v.boveda = record.Boveda;
  v.packageCount = record.PackageCount;
  v.productName = record.ProductName;
  for (const auto& item : record.Items) {
    weighingRecordItemView i;
    i.name = item.Name;
    if (item.TargetStated) i.targetGrams = grams(item.Target);
    if (item.MeasuredSet) i.measuredGrams = grams(item.Measured);
    i.batchNumber = item.BatchNumber;
    i.batchProposed = item.BatchProposed;
    i.batchDeviates = item.BatchDeviates();
    i.packagingMaterial = item.Packmittel;
    i.boveda = item.Boveda;
    // The flag tells whether the item could be compared. If not, status and tolerance both stay
    // unset, so one never appears without the other.
    if (auto [c, compared] = record.CompareItem(item); compared) {
      i.status = weighingStatusWord(c.Status);
      // The tolerance stored with the record is used, not the present setting that scanTolerance
      // reads, so a later change of the setting does not alter old records.
      i.toleranceGrams = grams(record.Comparison.Tolerance.Band(item.Target));
    }
    i.packages = weighingRecordPackagesOf(item.Packages);
    v.items.push_back(std::move(i));
  }
  v.release = weighingReleaseViewOf(record.Release);
  return v;
}

// Gives an error the form it would have as an answer of its own, as JSON text that can sit inside
// another answer. The error goes through weighingFault first, so callers pass the plain domain
// error.
json::RawMessage weighingProblemOf(const Error& err) {
  auto text = response::MarshalProblem(response::Describe(weighingFault(err)));
  if (!text.has_value()) {
    log::Error("httpapi: encoding a weighing problem failed", log::Err(text.error()));
    // Written out by hand because encoding has just failed; the field stays valid JSON with a
    // code.
    return json::RawMessage(R"({"code":"internal.error"})");
  }
  return json::RawMessage(std::move(*text));
}

// A rehearsal is reported as simulated and not recorded, and it returns before any release check
// with weighing.rehearsal as the reason. For a real record CheckRelease decides: no error permits
// the release, an error becomes releaseRefusal.
weighingRecordAnswer weighingRecordAnswerOf(bool rehearsal, const weighing::Record& record) {
  weighingRecordAnswer a;
  a.record = weighingRecordViewOf(record);
  a.recorded = !rehearsal;
  a.simulated = rehearsal;
  if (rehearsal) {
    weighing::Error refusal("weighing.rehearsal");
    refusal.Order = record.Order.String();
    a.releaseRefusal = weighingProblemOf(refusal);
    return a;
  }
  const Error refused = weighing::CheckRelease(record);
  a.releasePermitted = !refused;
  if (refused) a.releaseRefusal = weighingProblemOf(refused);
  // Starting value only: weighingCaptureAnswerOf may widen it when a deviation is permitted.
  a.statusChangePermitted = a.releasePermitted;
  return a;
}

// Adds the outcome of the status change and, if there is a capture, its ID and digest to the
// record answer. Without a capture the plain record answer is returned, so callers must handle
// both alternatives.
std::variant<weighingRecordAnswer, weighingCaptureAnswer> weighingCaptureAnswerOf(
    bool rehearsal, const std::optional<weighing::CaptureRequest>& capture, bool deviation_permitted,
    const weighingStatusOutcome& status, bool already_booked, const weighing::Record& record) {
  weighingRecordAnswer a = weighingRecordAnswerOf(rehearsal, record);
  a.defekturAlreadyBooked = already_booked;
  // A permitted deviation opens the status change, not the release. If the release is refused but
  // CheckStatusChange finds no objection, the answer has releasePermitted false and
  // statusChangePermitted true, with releaseRefusal still in place.
  if (!rehearsal && deviation_permitted && !a.releasePermitted)
    a.statusChangePermitted = !weighing::CheckStatusChange(true, record);
  // A queued job wins over a refusal, so at most one of the two fields is set. With neither, both
  // stay empty.
  if (!status.QueuedJob.empty()) {
    a.statusQueued = weighingStatusQueuedView{status.QueuedJob};
  } else if (status.Refusal) {
    a.statusRefusal = weighingProblemOf(status.Refusal);
  }
  if (!capture) return a;
  // A rehearsal never counts as committed, even when it came in as a capture.
  return weighingCaptureAnswer{std::move(a), capture->Key.ID, capture->Digest, !rehearsal};
}

// Rebuilds the answer of an earlier capture from its receipt. The deviation permission, the status
// outcome and the booking flag are not taken from the receipt, so statusChangePermitted here
// equals releasePermitted.
std::variant<weighingCaptureAnswer, weighingCancelledReceiptAnswer> weighingReceiptAnswerOf(
    const weighing::CaptureReceipt& receipt) {
  if (receipt.Cancelled) return weighingCancelledReceiptAnswer{receipt.Request.Key.ID, receipt.Request.Digest};
  // std::get cannot throw here: the request passed in always fills the optional, and the function
  // then returns the capture alternative.
  return std::get<weighingCaptureAnswer>(
      weighingCaptureAnswerOf(false, receipt.Request, false, weighingStatusOutcome{}, false, receipt.Record));
}

weighingProtocolRow weighingProtocolRowOf(const weighing::Summary& summary) {
  weighingProtocolRow row;
  row.revisionCount = summary.RevisionCount;
  row.orderNumber = summary.Order;
  row.revision = summary.Revision;
  row.isLatest = summary.IsLatest;
  row.customer = summary.Customer;
  const auto status = summary.Status;
  // The same choice by status as in weighingComparisonViewOf, so list and record agree on which
  // masses are shown; the row just has no deviation.
  if (status == weighing::ToleranceStatus::kWithin || status == weighing::ToleranceStatus::kExceeded) {
    row.measuredGrams = grams(summary.Measured);
    row.targetGrams = grams(summary.Target);
  } else if (status == weighing::ToleranceStatus::kTargetUnknown) {
    row.measuredGrams = grams(summary.Measured);
  }
  row.status = weighingStatusWord(status);
  row.batchNumber = summary.BatchNumber;
  row.boveda = summary.Boveda;
  row.recordedAt = response::Instant(summary.RecordedAt);
  row.released = summary.Released();
  // The release details are filled only when released is true, so clients can rely on the flag.
  if (row.released) {
    row.release = weighingProtocolReleaseView{weighing::ToString(summary.Release.Kind), summary.Release.SignedBy,
                                              response::Instant(summary.Release.SignedAt)};
  }
  return row;
}

// ---- The scan route and the area ----

std::optional<weighing::Tolerance> WeighingDeps::scanTolerance(const Context& ctx, const tenant::ID& tenant) const {
  // Both a missing source and a failed lookup end as no tolerance. The scan is still answered
  // then, only without bands and percentage.
  if (!Tolerances) return std::nullopt;
  auto tolerance = Tolerances->WeighingTolerance(ctx, tenant);
  if (!tolerance.has_value()) return std::nullopt;
  return *tolerance;
}

// Replaces the customer's name in the view by an active correction and keeps the previous one
// beside it. With no source, an order number that does not parse or no active correction, the view
// stays as it is. A failed lookup is returned as an error, because showing the uncorrected name
// without a hint could mislead.
Error WeighingDeps::withPatientName(const Context& ctx, const tenant::ID& tenant, weighingScanView& view) const {
  if (!Orders || !Orders->PatientNames) return Error();
  auto number = orders::ParseOrderNumber(view.orderNumber);
  if (!number.has_value()) return Error();
  auto correction = Orders->PatientNames->PatientNameCorrection(ctx, tenant, *number);
  if (!correction.has_value()) return correction.error();
  if (!correction->Active()) return Error();
  weighingPatientNameCorrectionView shown;
  // The old name has to be copied before customer is overwritten below; the other way round both
  // places would show the corrected name.
  shown.zeredivaFirstName = view.customer.firstName;
  shown.zeredivaLastName = view.customer.lastName;
  shown.correctedByName = correction->CorrectedByName;
  // A zero time means the moment is not known, and the field is left out instead of showing a
  // meaningless date.
  if (!correction->CorrectedAt.IsZero()) shown.correctedAt = response::Instant(correction->CorrectedAt);
  view.patientNameCorrection = std::move(shown);
  view.customer = {correction->Name.FirstName, correction->Name.LastName};
  return Error();
}

// Starts with begin and not beginWrite, since a scan works without tolerances. Each failing step
// writes its own answer and returns, so exactly one answer goes out.
void WeighingDeps::handleScan(http::ResponseWriter& w, http::Request& r) const {
  auto [tenant, ok] = begin(w, r);
  if (!ok) return;
  weighingScanRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // A request without a room is allowed and scans with kUnknown. A room that is given but does not
  // parse is refused instead of being treated as unknown.
  weighing::Room room = weighing::Room::kUnknown;
  if (!body.room.empty()) {
    auto parsed = weighing::ParseRoom(body.room);
    if (!parsed.has_value()) {
      response::Error(w, weighingFault(parsed.error()));
      return;
    }
    room = *parsed;
  }
  const Context& ctx = r.Context();
  auto scan = Service->Scan(ctx, tenant, body.qr, room);
  if (!scan.has_value()) {
    response::Error(w, weighingFault(scan.error()));
    return;
  }
  weighingScanView view = weighingScanViewOf(scanTolerance(ctx, tenant), *scan);
  // Runs after the view is built because it reads the order number and the name from it. On
  // failure the whole scan is refused and the view is discarded.
  if (Error err = withPatientName(ctx, tenant, view)) {
    response::Error(w, err);
    return;
  }
  response::JSON(w, 200, view);
}

void RegisterWeighing(recordingMux& mux, std::shared_ptr<const WeighingDeps> deps) {
  // Empty dependencies stand in for missing ones, so the routes still exist; begin then finds no
  // service and answers unavailable instead of dereferencing null.
  if (!deps) deps = std::make_shared<const WeighingDeps>();
  constexpr std::string_view kScan = "POST /api/v1/scan";
  // The handler holds its own copy of the shared pointer, which keeps the dependencies alive as
  // long as the route.
  mux.HandleFunc(kScan, [deps](http::ResponseWriter& w, http::Request& r) { deps->handleScan(w, r); });
  // Returns the patterns it has mounted, which the loop needs in order to skip them and not mount
  // them again.
  const std::vector<std::string> captures = registerWeighingCaptures(mux, deps);
  for (const std::string& pattern : mountList("weighing")) {
    if (pattern == kScan || std::ranges::find(captures, pattern) != captures.end()) continue;
    // An empty result means the pattern is no protocol route, and it falls through to the refusal
    // below.
    if (auto protocols = weighingProtocolRoute(pattern, deps)) {
      mux.HandleFunc(pattern, std::move(protocols));
      continue;
    }
    // What is left over in the mount list gets a clear refusal, so a known path does not look as
    // if it did not exist.
    mux.HandleFunc(pattern, [](http::ResponseWriter& w, http::Request&) { refuseUnavailable(w); });
  }
}

}  // namespace veltrano::httpapi
