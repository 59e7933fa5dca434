#include "server/internal/httpapi/weighing.h"

#include <string>

#include "base/log/log.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

bool registered(std::string_view code) { return apperr::StatusFor(code).has_value(); }

// The code with the error's parameters when the code table's rules accept them, else bare.
apperr::Error weighingCode(std::string code, const weighing::Error& e) {
  apperr::Error fault = apperr::New(std::move(code));
  auto params = apperr::NewParams(weighingParams(e));
  if (!params.has_value()) {
    log::Error("httpapi: weighing error parameters were dropped", log::Err(params.error()));
    return fault;
  }
  return fault.WithParams(*params);
}

}  // namespace

apperr::ParamMap weighingParams(const weighing::Error& e) {
  apperr::ParamMap m;
  if (!e.Order.empty()) m["orderNumber"] = e.Order;
  const std::string_view code = e.Code;
  const bool item_deviation = code == weighing::kCodeItemToleranceExceeded;
  if (code == weighing::kCodeNotStable || code == weighing::kCodeTargetUnknown ||
      code == weighing::kCodeWeightInvalid || code == weighing::kCodeBelowTare) {
    m["measuredGrams"] = e.Measured.Grams();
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

Error weighingFault(const Error& err) {
  if (!err) return Error();
  if (apperr::From(err)) return err;
  if (errors::Is(err, weighing::kErrCaptureConflict)) return apperr::New("authz.forbidden").Wrap(err);
  if (errors::Is(err, weighing::kErrCaptureNotFound)) return apperr::New("document.not_found").Wrap(err);
  if (errors::Is(err, weighing::kErrCaptureUnavailable) || errors::Is(err, weighing::kErrNoReleaseSigner) ||
      errors::Is(err, weighing::kErrNoReleasePayloads))
    return apperr::New("internal.unavailable").Wrap(err);
  const auto* e = errors::As<weighing::Error>(err);
  if (e == nullptr) return err;
  // A negative mass is a bad entry like any other invalid weight, not a fault of the server.
  if (e->Code == weighing::kCodeBelowTare) return weighingCode(std::string(weighing::kCodeWeightInvalid), *e).Wrap(err);
  if (!registered(e->Code)) return apperr::Internal(err);
  return weighingCode(e->Code, *e).Wrap(err);
}

std::pair<tenant::ID, bool> WeighingDeps::begin(http::ResponseWriter& w, const http::Request& r) const {
  if (!Service) {
    refuseUnavailable(w);
    return {tenant::ID(), false};
  }
  return pharmacyTenant(w, r);
}

std::pair<tenant::ID, bool> WeighingDeps::beginWrite(http::ResponseWriter& w, const http::Request& r) const {
  if (!Tolerances) {
    refuseUnavailable(w);
    return {tenant::ID(), false};
  }
  return begin(w, r);
}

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
  if (!*rehearsal) return false;
  weighing::Error refusal("weighing.rehearsal");
  refusal.Order = order_number;
  response::Error(w, weighingFault(refusal));
  return true;
}

Result<weighing::Operator> WeighingDeps::operatorOf(const Context& ctx, const tenant::ID& tenant, std::string_view op,
                                                    std::string_view station_token) const {
  if (station_token.empty()) return weighing::ParseOperator(op);
  const apperr::Error invalid = apperr::New("authz.station_token_invalid");
  if (!Stations) return Fail(invalid);
  auto name = Stations->StationOperator(ctx, tenant, station_token);
  if (!name.has_value()) {
    if (apperr::From(name.error())) return Fail(name.error());
    return Fail(invalid.Wrap(name.error()));
  }
  return weighing::ParseOperator(*name);
}

}  // namespace veltrano::httpapi
