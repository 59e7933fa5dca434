#include "server/internal/httpapi/batchproduction.h"

#include <cstdio>
#include <string>

#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/domain/approvals/approvals.h"
#include "server/internal/domain/batchproduction/planning.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/inventory/reorder.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/httpapi/batchdocuments.h"
#include "server/internal/httpapi/producttypes.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

namespace bp = batchproduction;

std::optional<response::Instant> instantUnlessZero(time::Time t) {
  if (t.IsZero()) return std::nullopt;
  return response::Instant(t);
}

bool digitsAt(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int numberAt(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

void batchProductView::JsonFields(json::Fields<batchProductView>& f) {
  f.Field("name", &batchProductView::name);
  f.Field("key", &batchProductView::key, json::kOmitEmpty);
  f.Field("id", &batchProductView::id, json::kOmitEmpty);
  f.Field("pzn", &batchProductView::pzn, json::kOmitEmpty);
  f.Field("category", &batchProductView::category, json::kOmitEmpty);
  f.Field("kind", &batchProductView::kind);
  f.Field("genetics", &batchProductView::genetics, json::kOmitEmpty);
  f.Field("producer", &batchProductView::producer, json::kOmitEmpty);
  f.Field("thc", &batchProductView::thc, json::kOmitEmpty);
  f.Field("cbd", &batchProductView::cbd, json::kOmitEmpty);
  f.Field("irradiated", &batchProductView::irradiated);
}

void batchProductTypeView::JsonFields(json::Fields<batchProductTypeView>& f) {
  f.Field("key", &batchProductTypeView::key);
  f.Field("plausibilityDocNumber", &batchProductTypeView::plausibilityDocNumber, json::kOmitEmpty);
  f.Field("manufactureDocNumber", &batchProductTypeView::manufactureDocNumber, json::kOmitEmpty);
  f.Field("inspectionDocNumber", &batchProductTypeView::inspectionDocNumber, json::kOmitEmpty);
  f.Field("releasedBy", &batchProductTypeView::releasedBy, json::kOmitEmpty);
  f.Field("releasedAt", &batchProductTypeView::releasedAt);
}

void batchReleaseView::JsonFields(json::Fields<batchReleaseView>& f) {
  f.Field("signatureImage", &batchReleaseView::signatureImage, json::kOmitEmpty);
  f.Field("kind", &batchReleaseView::kind);
  f.Field("algorithm", &batchReleaseView::algorithm, json::kOmitEmpty);
  f.Field("signedBy", &batchReleaseView::signedBy);
  f.Field("signedAt", &batchReleaseView::signedAt);
  f.Field("integrity", &batchReleaseView::integrity);
  f.Field("reason", &batchReleaseView::reason, json::kOmitEmpty);
  f.Field("restoredFrom", &batchReleaseView::restoredFrom, json::kOmitEmpty);
  f.Field("certificateSubject", &batchReleaseView::certificateSubject, json::kOmitEmpty);
  f.Field("certificateSerial", &batchReleaseView::certificateSerial, json::kOmitEmpty);
  f.Field("container", &batchReleaseView::container);
  f.Field("qualifiedContainer", &batchReleaseView::qualifiedContainer);
}

void batchDocument::JsonFields(json::Fields<batchDocument>& f) {
  f.Field("batchNumber", &batchDocument::batchNumber);
  f.Field("sourceBatch", &batchDocument::sourceBatch);
  f.Field("day", &batchDocument::day);
  f.Field("product", &batchDocument::product);
  f.Field("applicationRoute", &batchDocument::applicationRoute);
  f.Field("correctionFactor", &batchDocument::correctionFactor, json::kOmitEmpty);
  f.Field("targetContent", &batchDocument::targetContent, json::kOmitEmpty);
  f.Field("productType", &batchDocument::productType, json::kOmitEmpty);
  f.Field("fillWeightMg", &batchDocument::fillWeightMg);
  f.Field("packageCount", &batchDocument::packageCount);
  f.Field("totalWeightMg", &batchDocument::totalWeightMg);
  f.Field("producedAt", &batchDocument::producedAt);
  f.Field("useByDate", &batchDocument::useByDate);
  f.Field("expired", &batchDocument::expired);
  f.Field("operator", &batchDocument::op, json::kOmitEmpty);
  f.Field("inspection", &batchDocument::inspection, json::kOmitEmpty);
  f.Field("storageLocation", &batchDocument::storageLocation, json::kOmitEmpty);
  f.Field("notes", &batchDocument::notes, json::kOmitEmpty);
  f.Field("scale", &batchDocument::scale, json::kOmitEmpty);
  f.Field("weighedAmountsMg", &batchDocument::weighedAmountsMg, json::kOmitEmpty);
  f.Field("soldCount", &batchDocument::soldCount);
  f.Field("remaining", &batchDocument::remaining);
  f.Field("status", &batchDocument::status);
  f.Field("release", &batchDocument::release, json::kOmitEmpty);
  f.Field("createdAt", &batchDocument::createdAt);
  f.Field("updatedAt", &batchDocument::updatedAt);
}

void batchProductQuota::JsonFields(json::Fields<batchProductQuota>& f) {
  f.Field("key", &batchProductQuota::key);
  f.Field("productName", &batchProductQuota::productName);
  f.Field("pzn", &batchProductQuota::pzn, json::kOmitEmpty);
  f.Field("produced", &batchProductQuota::produced);
  f.Field("remaining", &batchProductQuota::remaining);
}

void batchQuota::JsonFields(json::Fields<batchQuota>& f) {
  f.Field("limit", &batchQuota::limit);
  f.Field("produced", &batchQuota::produced);
  f.Field("products", &batchQuota::products);
}

void batchShelfLifeView::JsonFields(json::Fields<batchShelfLifeView>& f) {
  f.Field("amount", &batchShelfLifeView::amount);
  f.Field("unit", &batchShelfLifeView::unit);
}

void batchSummary::JsonFields(json::Fields<batchSummary>& f) {
  f.Field("total", &batchSummary::total);
  f.Field("open", &batchSummary::open);
  f.Field("released", &batchSummary::released);
  f.Field("stock", &batchSummary::stock);
  f.Field("expired", &batchSummary::expired);
  f.Field("sold", &batchSummary::sold);
  f.Field("day", &batchSummary::day);
  f.Field("runs", &batchSummary::runs);
  f.Field("quota", &batchSummary::quota);
  f.Field("shelfLife", &batchSummary::shelfLife, json::kOmitEmpty);
}

void batchCollection::JsonFields(json::Fields<batchCollection>& f) {
  f.Embed(&batchCollection::page);
  f.Field("summary", &batchCollection::summary);
}

const paging::Columns<batchproduction::Batch>& batchColumns() {
  using B = batchproduction::Batch;
  static const paging::Columns<B> columns = [] {
    paging::Columns<B> c;
    c.push_back({"number", [](const B& a, const B& b) { return a.Nr.String() < b.Nr.String(); }, nullptr});
    c.push_back(paging::TextColumn<B>("product", [](const B& b) { return b.Product.Name; }));
    auto produced = [](const B& a, const B& b) { return a.ProducedAt < b.ProducedAt; };
    c.push_back({"producedAt", produced, nullptr});
    c.push_back({"dates", produced, nullptr});
    c.push_back({"filling", [](const B& a, const B& b) { return a.FillWeight < b.FillWeight; }, nullptr});
    paging::Column<B> storage = paging::TextColumn<B>("storage", [](const B& b) { return b.StorageLocation; });
    storage.Last = [](const B& b) { return text::TrimSpace(b.StorageLocation).empty(); };
    c.push_back(std::move(storage));
    c.push_back({"stock", [](const B& a, const B& b) { return a.Remaining() < b.Remaining(); },
                 [](const B& b) { return b.Status != batchproduction::Status::kReleased; }});
    paging::Column<B> signer = paging::TextColumn<B>(
        "signedBy", [](const B& b) { return b.Signature ? b.Signature->SignedBy : std::string(); });
    signer.Last = [](const B& b) { return !b.Signature || text::TrimSpace(b.Signature->SignedBy).empty(); };
    c.push_back(std::move(signer));
    return c;
  }();
  return columns;
}

void batchCreateRequest::JsonFields(json::Fields<batchCreateRequest>& f) {
  f.Field("productName", &batchCreateRequest::productName);
  f.Field("productKey", &batchCreateRequest::productKey);
  f.Field("productId", &batchCreateRequest::productId);
  f.Field("pzn", &batchCreateRequest::pzn);
  f.Field("category", &batchCreateRequest::category);
  f.Field("productKind", &batchCreateRequest::productKind);
  f.Field("genetics", &batchCreateRequest::genetics);
  f.Field("producer", &batchCreateRequest::producer);
  f.Field("thc", &batchCreateRequest::thc);
  f.Field("cbd", &batchCreateRequest::cbd);
  f.Field("irradiated", &batchCreateRequest::irradiated);
  f.Field("sourceBatch", &batchCreateRequest::sourceBatch);
  f.Field("fillWeightMg", &batchCreateRequest::fillWeightMg);
  f.Field("packageCount", &batchCreateRequest::packageCount);
  f.Field("applicationRoute", &batchCreateRequest::applicationRoute);
  f.Field("correctionFactor", &batchCreateRequest::correctionFactor);
  f.Field("targetContent", &batchCreateRequest::targetContent);
  f.Field("operator", &batchCreateRequest::op);
  f.Field("inspection", &batchCreateRequest::inspection);
  f.Field("storageLocation", &batchCreateRequest::storageLocation);
  f.Field("notes", &batchCreateRequest::notes);
  f.Field("scale", &batchCreateRequest::scale);
  f.Field("producedAt", &batchCreateRequest::producedAt);
  f.Field("usableUntil", &batchCreateRequest::usableUntil);
}

void batchWeightsRequest::JsonFields(json::Fields<batchWeightsRequest>& f) {
  f.Field("weighedAmountsMg", &batchWeightsRequest::weighedAmountsMg);
}

void batchSaleRequest::JsonFields(json::Fields<batchSaleRequest>& f) {
  f.Field("quantity", &batchSaleRequest::quantity);
}

batchReleaseView batchReleaseViewOf(const batchproduction::Signature& signature,
                                    const batchproduction::Integrity& integrity) {
  batchReleaseView v;
  v.kind = batchproduction::String(signature.Kind);
  v.algorithm = signature.Algorithm;
  v.signedBy = signature.SignedBy;
  v.signedAt = response::Instant(signature.SignedAt);
  v.integrity = batchproduction::String(integrity.Status);
  v.reason = integrity.Reason;
  v.restoredFrom = instantUnlessZero(integrity.RestoredFrom);
  if (signature.Certificate) {
    v.certificateSubject = signature.Certificate->Subject;
    v.certificateSerial = signature.Certificate->Serial;
  }
  v.container = signatures::String(signature.Container);
  v.qualifiedContainer = signature.Container == signatures::Container::kCAdES;
  return v;
}

batchDocument documentOf(time::Time now, const batchproduction::Batch& batch,
                         const batchproduction::Integrity& integrity) {
  batchDocument d;
  d.batchNumber = batch.Nr.String();
  d.sourceBatch = batch.Charge.String();
  d.day = batch.Day.String();
  const auto& p = batch.Product;
  d.product = {p.Name,     p.Key,      p.ID,  p.PZN, p.Category,  batchproduction::String(p.Kind),
               p.Genetics, p.Producer, p.THC, p.CBD, p.Irradiated};
  d.applicationRoute = batchproduction::String(batch.ApplicationRoute);
  d.correctionFactor = batch.CorrectionFactor;
  d.targetContent = batch.TargetContent;
  if (const auto& t = batch.ProductTypeRef) {
    d.productType = batchProductTypeView{t->Key,
                                         t->DocNrPlausibility,
                                         t->DocNrManufacture,
                                         t->DocNrInspection,
                                         t->ReleasedBy,
                                         response::Instant(t->ReleasedAt)};
  }
  d.fillWeightMg = batch.FillWeight.Count();
  d.packageCount = batch.PackageCount;
  d.totalWeightMg = batch.TotalWeight.Count();
  d.producedAt = response::Instant(batch.ProducedAt);
  d.useByDate = response::Instant(batch.UsableUntil);
  d.expired = batch.Expired(now);
  d.op = batch.Operator;
  d.inspection = batch.Inspection;
  d.storageLocation = batch.StorageLocation;
  d.notes = batch.Notes;
  d.scale = batch.Scale;
  if (batch.ActualWeights)
    for (const auto& w : *batch.ActualWeights) d.weighedAmountsMg.push_back(w.Count());
  d.soldCount = batch.SoldCount;
  d.remaining = batch.Remaining();
  d.status = batchproduction::String(batch.Status);
  if (batch.Signature) d.release = batchReleaseViewOf(*batch.Signature, integrity);
  d.createdAt = response::Instant(batch.CreatedAt);
  d.updatedAt = response::Instant(batch.UpdatedAt);
  return d;
}

std::pair<time::Time, bool> parseCalendarDay(std::string_view text, const time::Zone& location) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digitsAt(text, 0, 4) || !digitsAt(text, 5, 2) ||
      !digitsAt(text, 8, 2))
    return {time::Time(), false};
  const int year = numberAt(text, 0, 4);
  const int month = numberAt(text, 5, 2);
  const int day = numberAt(text, 8, 2);
  const time::Time t = time::FromCivil(location, year, month, day);
  const time::Civil back = time::InZone(t, location);
  if (back.year != year || back.month != month || back.day != day) return {time::Time(), false};
  return {t, true};
}

std::pair<time::Time, bool> parseProductionDate(std::string_view text, const time::Zone& location) {
  if (text.size() == 10) return parseCalendarDay(text, location);
  if (text.empty() || text.back() != 'Z') return {time::Time(), false};
  if (const auto point = text.find('.'); point != std::string_view::npos && text.size() - 1 - point - 1 > 3)
    return {time::Time(), false};
  auto t = time::ParseRFC3339(text);
  if (!t.has_value()) return {time::Time(), false};
  return {*t, true};
}

namespace {

// The API code of a quota error, without its cause.
apperr::Error quotaCode(const production::QuotaError& q) {
  if (!apperr::StatusFor(q.Code).has_value()) return apperr::Internal();
  apperr::ParamMap m{{"limit", q.Limit}, {"requested", q.Requested}};
  if (q.Code == production::kCodeDailyLimitExceeded) {
    m["already"] = q.Already;
    m["remaining"] = q.Remaining;
  }
  return apperr::New(q.Code).WithParams(apperr::MustParams(std::move(m)));
}

// "YYYY-MM-DD" of t at its own offset.
std::string dayText(time::Time t) {
  const time::Civil c = time::Fields(t);
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", c.year, c.month, c.day);
  return out;
}

apperr::Error usableUntilCode(const batchproduction::UsableUntilError& u) {
  Error failed = apperr::NewValidation()
                     .AddWithParams(apperr::MustField("usableUntil"), "validation.out_of_range",
                                    apperr::MustParams({{"min", dayText(u.First)}, {"max", dayText(u.Last)}}))
                     .Err();
  return *apperr::From(failed);
}

}  // namespace

Error quotaFault(const production::QuotaError& q) { return quotaCode(q).Wrap(MakeError<production::QuotaError>(q)); }

Error usableUntilFault(const batchproduction::UsableUntilError& u) {
  return usableUntilCode(u).Wrap(MakeError<batchproduction::UsableUntilError>(u));
}

Error batchFault(const Error& err) {
  if (!err) return Error();
  if (auto coded = apperr::From(err); coded && coded->Code() == "data.snapshot_cold") return err;
  if (const auto* q = errors::As<production::QuotaError>(err)) return quotaCode(*q).Wrap(err);
  if (const auto* u = errors::As<batchproduction::UsableUntilError>(err)) return usableUntilCode(*u).Wrap(err);
  const auto* e = errors::As<batchproduction::Error>(err);
  if (e == nullptr) return err;
  if (!apperr::StatusFor(e->Code).has_value()) return apperr::Internal(err);
  apperr::ParamMap m;
  if (e->Code == batchproduction::kCodeStockInsufficient) {
    m["remaining"] = e->Remaining;
  } else if (e->Code == batchproduction::kCodeSoldCountNegative) {
    m["soldCount"] = e->Got;
  } else if (e->Code == batchproduction::kCodeWeightCountMismatch) {
    m["expected"] = e->Expected;
    m["got"] = e->Got;
  }
  apperr::Error fault = apperr::New(e->Code);
  if (!m.empty()) fault = fault.WithParams(apperr::MustParams(std::move(m)));
  return fault.Wrap(err);
}

bool batchReady(http::ResponseWriter& w, const BatchProductionDeps& deps) {
  if (deps.Batches && deps.Clock && deps.Location) return true;
  refuseUnavailable(w);
  return false;
}

std::pair<tenant::ID, bool> batchScope(http::ResponseWriter& w, const http::Request& r) {
  auto s = SessionFrom(r.Context());
  if (!s) {
    response::Error(w, apperr::Unauthenticated("auth.required"));
    return {tenant::ID(), false};
  }
  if (s->Scope == authz::Scope::Tenant && !s->Tenant.IsPlatform()) {
    if (Error invalid = s->Tenant.Validate()) {
      response::Error(w, apperr::New("tenant.unknown").Wrap(invalid));
      return {tenant::ID(), false};
    }
    return {s->Tenant, true};
  }
  response::Error(w, apperr::Forbidden("authz.platform_admin_has_no_tenant_data"));
  return {tenant::ID(), false};
}

std::pair<batchproduction::Batch, bool> loadBatch(http::ResponseWriter& w, const http::Request& r,
                                                  const BatchProductionDeps& deps, const tenant::ID& pharmacy) {
  auto nr = batchproduction::ParseNr(r.PathValue("batchNumber"));
  if (!nr.has_value()) {
    response::Error(w, apperr::New("batch.number_invalid").Wrap(nr.error()));
    return {batchproduction::Batch(), false};
  }
  auto stored = deps.Batches->Get(r.Context(), pharmacy, *nr);
  if (!stored.has_value()) {
    response::Error(w, stored.error());
    return {batchproduction::Batch(), false};
  }
  if (!stored->has_value()) {
    response::Error(w, apperr::New("batch.not_found"));
    return {batchproduction::Batch(), false};
  }
  return {std::move(**stored), true};
}

void answerBatch(http::ResponseWriter& w, const BatchProductionDeps& deps, const tenant::ID& pharmacy, int status,
                 const batchproduction::Batch& batch) {
  const batchproduction::Integrity integrity = batchproduction::VerifyRelease(pharmacy, deps.Verifiers, batch);
  if (batch.Signature || batch.Status == batchproduction::Status::kReleased)
    response::ReleaseIntegrity(w, batchproduction::String(integrity.Status));
  batchDocument view = documentOf(deps.Clock->Now(), batch, integrity);
  if (view.release && integrity.Status == batchproduction::IntegrityStatus::kVerified &&
      batch.Signature->Kind == batchproduction::SignatureKind::kDrawn && batch.Signature->Drawing)
    view.release->signatureImage = batch.Signature->Drawing->Image;
  response::JSON(w, status, view);
}

namespace {

using batchDeps = std::shared_ptr<const BatchProductionDeps>;

// The gates of a route on one batch: method, readiness, scope, the batch. On false it has answered.
struct batchGate {
  tenant::ID pharmacy;
  batchproduction::Batch batch;
};
// Method, readiness and scope: the pharmacy, or nothing when answered.
std::optional<tenant::ID> passScopeGates(http::ResponseWriter& w, const http::Request& r, const BatchProductionDeps& d,
                                         const std::vector<std::string>& methods) {
  if (!response::Allow(w, r, methods)) return std::nullopt;
  if (!batchReady(w, d)) return std::nullopt;
  auto [pharmacy, ok] = batchScope(w, r);
  if (!ok) return std::nullopt;
  return pharmacy;
}

std::optional<batchGate> passBatchGates(http::ResponseWriter& w, const http::Request& r, const BatchProductionDeps& d,
                                        const std::vector<std::string>& methods) {
  auto scoped = passScopeGates(w, r, d, methods);
  if (!scoped) return std::nullopt;
  const tenant::ID pharmacy = *scoped;
  auto [batch, found] = loadBatch(w, r, d, pharmacy);
  if (!found) return std::nullopt;
  return batchGate{pharmacy, std::move(batch)};
}

void removeBatch(http::ResponseWriter& w, const http::Request& r, const BatchProductionDeps& d, const batchGate& gate) {
  if (Error refused = gate.batch.CheckRemovable()) {
    response::Error(w, batchFault(refused));
    return;
  }
  if (Error err = d.Batches->Delete(r.Context(), gate.pharmacy, gate.batch.Nr)) {
    response::Error(w, err);
    return;
  }
  response::NoContent(w);
}

void handleBatch(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  auto gate = passBatchGates(w, r, d, {"GET", "DELETE"});
  if (!gate) return;
  if (r.Method == "DELETE") {
    removeBatch(w, r, d, *gate);
    return;
  }
  answerBatch(w, d, gate->pharmacy, 200, gate->batch);
}

// Runs change on the stored batch inside the store's update and answers the result.
void updateBatch(http::ResponseWriter& w, const http::Request& r, const BatchProductionDeps& d, const batchGate& gate,
                 const batchproduction::BatchChange& change) {
  auto updated = d.Batches->Update(r.Context(), gate.pharmacy, gate.batch.Nr, change);
  if (!updated.has_value()) {
    response::Error(w, batchFault(updated.error()));
    return;
  }
  answerBatch(w, d, gate.pharmacy, 200, *updated);
}

void handleWeights(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  auto gate = passBatchGates(w, r, d, {"PUT"});
  if (!gate) return;
  batchWeightsRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  std::vector<batchproduction::Milligrams> weights;
  weights.reserve(body.weighedAmountsMg.size());
  for (auto mg : body.weighedAmountsMg) weights.emplace_back(mg);
  const time::Time now = d.Clock->Now();
  updateBatch(w, r, d, *gate, [&](batchproduction::Batch stored) -> Result<batchproduction::Batch> {
    if (Error refused = stored.RecordWeighing(weights, now)) return Fail(refused);
    return stored;
  });
}

void handleSales(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  auto gate = passBatchGates(w, r, d, {"POST"});
  if (!gate) return;
  batchSaleRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  const time::Time now = d.Clock->Now();
  const tenant::ID pharmacy = gate->pharmacy;
  updateBatch(w, r, d, *gate, [&](batchproduction::Batch stored) -> Result<batchproduction::Batch> {
    // The stored release decides, not the one the gate read.
    const auto integrity = batchproduction::VerifyRelease(pharmacy, d.Verifiers, stored);
    if (Error refused = stored.Sell(body.quantity, now, integrity)) return Fail(refused);
    return stored;
  });
}

// The batch description of a creation body, or the field problems of its kind, route and dates (already answered).
struct creationInput {
  bp::BatchSpec spec;
  time::Time produced_at;  // zero: now
};
std::optional<creationInput> readCreation(http::ResponseWriter& w, const batchCreateRequest& body,
                                          const time::Zone& location) {
  auto v = apperr::NewValidation();
  auto malformed = [&v](std::string_view field, std::string_view pattern) {
    v.AddWithParams(apperr::MustField(field), "validation.malformed",
                    apperr::MustParams({{"pattern", std::string(pattern)}}));
  };
  creationInput in;
  bp::Product& p = in.spec.Product;
  if (body.productKind == "flower") {
    p.Kind = bp::Kind::kFlower;
  } else if (body.productKind == "extract") {
    p.Kind = bp::Kind::kExtract;
  } else {
    malformed("productKind", "flower|extract");
  }
  if (body.applicationRoute == "inhalation") {
    in.spec.ApplicationRoute = bp::Route::kInhalation;
  } else if (body.applicationRoute == "peroral") {
    in.spec.ApplicationRoute = bp::Route::kPeroral;
  } else if (!body.applicationRoute.empty() && body.applicationRoute != "none") {
    malformed("applicationRoute", "inhalation|peroral");
  }
  if (!body.producedAt.empty()) {
    auto [t, ok] = parseProductionDate(body.producedAt, location);
    if (ok) {
      in.produced_at = t;
    } else {
      malformed("producedAt", "YYYY-MM-DD | YYYY-MM-DDThh:mm:ss[.sss]Z");
    }
  }
  if (!body.usableUntil.empty()) {
    auto [t, ok] = parseCalendarDay(body.usableUntil, location);
    if (ok) {
      in.spec.UsableUntil = t;
    } else {
      malformed("usableUntil", "YYYY-MM-DD");
    }
  }
  if (Error failed = v.Err()) {
    response::Error(w, failed);
    return std::nullopt;
  }
  p.Name = body.productName;
  p.Key = body.productKey;
  p.ID = body.productId;
  p.PZN = body.pzn;
  p.Category = body.category;
  p.Genetics = body.genetics;
  p.Producer = body.producer;
  p.THC = body.thc;
  p.CBD = body.cbd;
  p.Irradiated = body.irradiated;
  in.spec.Charge = body.sourceBatch;
  in.spec.FillWeight = bp::Milligrams(body.fillWeightMg);
  in.spec.PackageCount = body.packageCount;
  in.spec.CorrectionFactor = body.correctionFactor;
  in.spec.TargetContent = body.targetContent;
  in.spec.Operator = body.op;
  in.spec.Inspection = body.inspection;
  in.spec.StorageLocation = body.storageLocation;
  in.spec.Notes = body.notes;
  in.spec.Scale = body.scale;
  return in;
}

void createBatch(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d, const tenant::ID& pharmacy) {
  batchCreateRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto in = readCreation(w, body, *d.Location);
  if (!in) return;
  const Context& ctx = r.Context();
  bp::BatchFacts facts;
  facts.Now = d.Clock->Now();
  facts.Location = d.Location;
  facts.ProducedAt = in->produced_at;
  if (d.ShelfLife) {
    auto period = d.ShelfLife->DefekturShelfLife(ctx, pharmacy);
    if (!period.has_value()) {
      response::Error(w, period.error());
      return;
    }
    facts.ShelfLife = *period;
  }
  if (d.Types) {
    auto gate = d.Types->ProductType(ctx, pharmacy, body.productKey, body.productName);
    if (gate.Err) {
      response::Error(w, gate.Err);
      return;
    }
    in->spec.ProductTypeRef = gate.Ref;
    facts.RequireProductType = gate.Required;
  }
  facts.Sequence = 1;
  // Without a charge the domain names the missing charge; nothing is counted or reserved.
  if (auto charge = bp::ParseCharge(body.sourceBatch); charge.has_value()) {
    const auto day = production::DayOf(facts.ProducedAt.IsZero() ? facts.Now : facts.ProducedAt, facts.Location);
    auto already = d.Batches->PackagesOfProductOnDay(ctx, pharmacy, day, in->spec.Product);
    if (!already.has_value()) {
      response::Error(w, already.error());
      return;
    }
    facts.Already = *already;
    auto sequence = d.Batches->NextBatchSequence(ctx, pharmacy, *charge);
    if (!sequence.has_value()) {
      response::Error(w, sequence.error());
      return;
    }
    facts.Sequence = *sequence;
  }
  auto batch = bp::NewBatch(in->spec, facts);
  if (!batch.has_value()) {
    response::Error(w, batchFault(batch.error()));
    return;
  }
  // The store counts the day again inside its write, so parallel runs cannot pass the limit together.
  const int requested = batch->PackageCount;
  if (Error err = d.Batches->Create(ctx, pharmacy, *batch, batch->Day,
                                    [requested](int already) { return production::CheckRun(already, requested); })) {
    response::Error(w, batchFault(err));
    return;
  }
  answerBatch(w, d, pharmacy, 201, *batch);
}

constexpr std::int64_t kBatchPageSize = 50;
constexpr std::int64_t kBatchPageCeiling = 200;

std::optional<batchShelfLifeView> shelfLifeProposal(const Context& ctx, const BatchProductionDeps& d,
                                                    const tenant::ID& pharmacy) {
  shelflife::Period period;
  if (d.ShelfLife) {
    auto stored = d.ShelfLife->DefekturShelfLife(ctx, pharmacy);
    if (!stored.has_value()) {
      log::Warn("the Defektur shelf life could not be read for the form's proposal",
                log::String("pharmacy", pharmacy.String()), log::Err(stored.error()));
      return std::nullopt;
    }
    period = *stored;
  }
  const shelflife::Period proposal = period.OrDefault(shelflife::DefaultDefekturShelfLife);
  return batchShelfLifeView{proposal.Amount, proposal.Unit};
}

void listBatches(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d, const tenant::ID& pharmacy) {
  const net::Values query = r.URL.Query();
  const time::Time now = d.Clock->Now();
  production::Day day = production::DayOf(now, d.Location);
  if (const std::string text = query.Get("day"); !text.empty()) {
    auto [midnight, ok] = parseCalendarDay(text, *d.Location);
    if (!ok) {
      response::Error(w, apperr::InvalidParameter("day"));
      return;
    }
    day = production::DayOf(midnight, d.Location);
  }
  auto window = paging::Read(query, kBatchPageSize, kBatchPageCeiling);
  if (!window.has_value()) {
    response::Error(w, window.error());
    return;
  }
  auto sorting = paging::ReadSorting(query, batchColumns());
  if (!sorting.has_value()) {
    response::Error(w, sorting.error());
    return;
  }
  const Context& ctx = r.Context();
  auto batches = d.Batches->List(ctx, pharmacy);
  if (!batches.has_value()) {
    response::Error(w, batches.error());
    return;
  }
  const bp::BatchSummary figures = bp::Summarise(pharmacy, *batches, day, d.Verifiers, now);
  // One sort key only: the tie keeps the store's order.
  const std::vector<bp::Batch> rows =
      paging::SortThen(*batches, sorting->Key, sorting->Descending, sorting->Key, sorting->Descending, batchColumns());
  batchCollection answer;
  // Only the page's rows are verified and shown.
  answer.page = paging::Map(rows, window->Page, window->Size, [&](const bp::Batch& b) {
    return documentOf(now, b, bp::VerifyRelease(pharmacy, d.Verifiers, b));
  });
  batchSummary& s = answer.summary;
  s.total = figures.Total;
  s.open = figures.Open;
  s.released = figures.Released;
  s.stock = figures.Stock;
  s.expired = figures.Expired;
  s.sold = figures.Sold;
  s.day = figures.Day.String();
  s.runs = figures.Runs;
  s.quota.produced = figures.Produced;
  for (const auto& q : figures.Products) s.quota.products.push_back({q.Key, q.Name, q.PZN, q.Produced, q.Remaining});
  s.shelfLife = shelfLifeProposal(ctx, d, pharmacy);
  response::JSON(w, 200, answer);
}

void handleCollection(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  if (!response::Allow(w, r, {"GET", "POST"})) return;
  if (!batchReady(w, d)) return;
  auto [pharmacy, ok] = batchScope(w, r);
  if (!ok) return;
  if (r.Method == "POST") {
    createBatch(w, r, d, pharmacy);
    return;
  }
  listBatches(w, r, d, pharmacy);
}

}  // namespace

// ---- Release ----

void batchReleaseRequest::JsonFields(json::Fields<batchReleaseRequest>& f) {
  f.Field("password", &batchReleaseRequest::password);
  f.Field("method", &batchReleaseRequest::method);
  f.Field("signatureImage", &batchReleaseRequest::signatureImage);
}

void collectiveReleaseRequest::JsonFields(json::Fields<collectiveReleaseRequest>& f) {
  f.Field("batchNumbers", &collectiveReleaseRequest::batchNumbers);
  f.Field("method", &collectiveReleaseRequest::method);
  f.Field("password", &collectiveReleaseRequest::password);
  f.Field("signatureImage", &collectiveReleaseRequest::signatureImage);
}

void collectiveOutcomeView::JsonFields(json::Fields<collectiveOutcomeView>& f) {
  f.Field("batchNumber", &collectiveOutcomeView::batchNumber);
  f.Field("ok", &collectiveOutcomeView::ok);
  f.Field("error", &collectiveOutcomeView::error, json::kOmitEmpty);
}

void collectiveReleaseView::JsonFields(json::Fields<collectiveReleaseView>& f) {
  f.Field("ok", &collectiveReleaseView::ok);
  f.Field("partial", &collectiveReleaseView::partial);
  f.Field("method", &collectiveReleaseView::method);
  f.Field("signedCount", &collectiveReleaseView::signedCount);
  f.Field("failedCount", &collectiveReleaseView::failedCount);
  f.Field("outcomes", &collectiveReleaseView::outcomes);
}

namespace {

veltrano::Error batchRefusal(std::string_view code, const batchproduction::Nr& nr) {
  batchproduction::Error e(code);
  e.Nr = nr;
  return MakeError<batchproduction::Error>(e);
}

std::string batchMethodWord(std::uint8_t method) {
  if (method == approvals::kMethodQES) return "qes";
  if (method == approvals::kMethodDrawn) return "drawn";
  return "internal";
}

// Signs the batch in memory: by the card for "qes", else internally (drawn with a drawing).
veltrano::Error releaseBy(const Context& ctx, const BatchProductionDeps& d, const tenant::ID& pharmacy,
                          batchproduction::Batch& batch, const ReleaseApprover& approver, const releaseProof& proof) {
  batchproduction::ReleaseRequest request;
  request.Pharmacist = approver.Name;
  request.Account = approver.Account;
  if (proof.Method == approvals::kMethodDrawn) request.Drawing = proof.Drawing;
  if (proof.Method == approvals::kMethodQES) return d.Releaser->ReleaseWithQES(ctx, pharmacy, &batch, request);
  return d.Releaser->Release(pharmacy, &batch, request);
}

}  // namespace

Result<batchproduction::Batch> commitRelease(const Context& ctx, const BatchProductionDeps& deps,
                                             const tenant::ID& pharmacy, const batchproduction::Batch& loaded,
                                             const batchproduction::Batch& released) {
  return deps.Batches->Update(ctx, pharmacy, released.Nr,
                              [&](batchproduction::Batch stored) -> Result<batchproduction::Batch> {
                                if (stored.UpdatedAt != loaded.UpdatedAt)
                                  return Fail(batchRefusal("batch.release_changed_under_signature", released.Nr));
                                return released;
                              });
}

Result<collectiveRelease> readCollectiveRelease(const std::vector<std::string>& batch_numbers,
                                                std::optional<std::string_view> method, std::string_view password,
                                                std::string_view signature_image) {
  apperr::ValidationError validation;
  collectiveRelease out;
  out.proof = readReleaseProof(method, password, signature_image, true, validation);
  auto ids = approvals::NormaliseIdentifiers(batch_numbers, "batchNumbers");
  if (ids.has_value()) {
    out.identifiers = std::move(*ids);
  } else {
    addApprovalFault(validation, "batchNumbers", ids.error());
  }
  if (Error err = validation.Err()) return Fail(err);
  return out;
}

namespace {

// A rehearsing pharmacy signs no batch: its releases are refused before any proof is asked for.
bool refusedAsRehearsal(http::ResponseWriter& w, const http::Request& r, const BatchProductionDeps& d,
                        const tenant::ID& pharmacy) {
  if (!d.TestMode) return false;
  auto rehearsal = d.TestMode(r.Context(), pharmacy);
  if (!rehearsal.has_value()) {
    response::Error(w, rehearsal.error());
    return true;
  }
  if (!*rehearsal) return false;
  response::Error(w, apperr::New("weighing.rehearsal"));
  return true;
}

void handleRelease(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  auto scoped = passScopeGates(w, r, d, {"POST"});
  if (!scoped) return;
  const tenant::ID pharmacy = *scoped;
  if (refusedAsRehearsal(w, r, d, pharmacy)) return;
  const auto session = SessionFrom(r.Context());
  const releaseAuthority authority = releaseAuthorityOf(d);
  if (!d.Releaser || !authority.available()) return refuseUnavailable(w);
  auto [loaded, found] = loadBatch(w, r, d, pharmacy);
  if (!found) return;
  batchReleaseRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  apperr::ValidationError validation;
  const std::optional<std::string_view> method =
      body.method.empty() ? std::nullopt : std::optional<std::string_view>(body.method);
  const releaseProof proof = readReleaseProof(method, body.password, body.signatureImage, true, validation);
  if (Error err = validation.Err()) return response::Error(w, err);
  auto [approver, confirmed] = authority.authenticate(w, r, *session, proof);
  if (!confirmed) return;
  const Context& ctx = r.Context();
  batchproduction::Batch signed_batch = loaded;
  if (Error err = releaseBy(ctx, d, pharmacy, signed_batch, approver, proof))
    return response::Error(w, batchFault(err));
  auto stored = commitRelease(ctx, d, pharmacy, loaded, signed_batch);
  if (!stored.has_value()) return response::Error(w, batchFault(stored.error()));
  answerBatch(w, d, pharmacy, 200, *stored);
}

// One entry of a collective release.
Result<approvals::Approval> approveBatch(const Context& ctx, const BatchProductionDeps& d, const tenant::ID& pharmacy,
                                         const std::string& identifier, const ReleaseApprover& approver,
                                         const releaseProof& proof) {
  auto nr = batchproduction::ParseNr(identifier);
  if (!nr.has_value()) return Fail(nr.error());
  auto stored = d.Batches->Get(ctx, pharmacy, *nr);
  if (!stored.has_value()) return Fail(stored.error());
  if (!stored->has_value()) return Fail(batchRefusal(batchproduction::kCodeNotFound, *nr));
  batchproduction::Batch signed_batch = **stored;
  if (Error err = releaseBy(ctx, d, pharmacy, signed_batch, approver, proof)) return Fail(err);
  auto committed = commitRelease(ctx, d, pharmacy, **stored, signed_batch);
  if (!committed.has_value()) return Fail(committed.error());
  return approvals::Approval{};
}

collectiveReleaseView collectiveReleaseViewOf(http::ResponseWriter& w, const http::Request& r,
                                              const approvals::BatchResult& result, std::uint8_t method) {
  collectiveReleaseView view;
  view.ok = result.OK();
  view.partial = result.Partial();
  view.method = batchMethodWord(method);
  view.signedCount = result.SignedCount;
  view.failedCount = result.FailedCount;
  view.outcomes.reserve(result.Outcomes.size());
  for (const auto& o : result.Outcomes)
    view.outcomes.push_back({o.Identifier, o.OK, collectiveEntryFailure(w, r, batchFault, o.Identifier, o.OK, o.Err)});
  return view;
}

void handleCollectiveRelease(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  auto scoped = passScopeGates(w, r, d, {"POST"});
  if (!scoped) return;
  const tenant::ID pharmacy = *scoped;
  if (refusedAsRehearsal(w, r, d, pharmacy)) return;
  const auto session = SessionFrom(r.Context());
  const releaseAuthority authority = releaseAuthorityOf(d);
  if (!d.Releaser || !d.Queue || !authority.available()) return refuseUnavailable(w);
  collectiveReleaseRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto checked = readCollectiveRelease(body.batchNumbers, body.method, body.password, body.signatureImage);
  if (!checked.has_value()) return response::Error(w, checked.error());
  auto [approver, confirmed] = authority.authenticate(w, r, *session, checked->proof);
  if (!confirmed) return;
  const Context& ctx = r.Context();
  approvals::BatchResult result;
  Error queued = d.Queue->Do(ctx, pharmacy, [&]() -> Error {
    result = approvals::Run(ctx, checked->identifiers, [&](const Context& c, const std::string& id) {
      return approveBatch(c, d, pharmacy, id, approver, checked->proof);
    });
    return Error();
  });
  if (queued) return response::Error(w, apperr::Internal(queued));
  response::JSON(w, 200, collectiveReleaseViewOf(w, r, result, checked->proof.Method));
}

// ---- Qualified signature ----

veltrano::Error qesFault(const veltrano::Error& err) { return batchQESCodes().fault(batchFault, err); }

Result<qesOpened> qesFlow(const batchDeps& deps, const tenant::ID& pharmacy, const ReleaseApprover& approver) {
  auto records = std::make_shared<batchQESRecords>(deps, pharmacy, approver);
  auto flow = qes::NewFlow("defektur-release", deps->Tickets, records, {qes::WithFlowClock(deps->Clock)});
  if (!flow.has_value()) return Fail(flow.error());
  return qesOpened{std::move(*flow), std::move(records)};
}

// The route record of both steps; the batch itself is read by the flow's records.
std::optional<qesRoute> batchQESRoute(http::ResponseWriter& w, const http::Request& r, const batchDeps& deps) {
  auto scoped = passScopeGates(w, r, *deps, {"POST"});
  if (!scoped) return std::nullopt;
  const tenant::ID pharmacy = *scoped;
  if (refusedAsRehearsal(w, r, *deps, pharmacy)) return std::nullopt;
  if (!deps->Releaser || !deps->Identify || !deps->Tickets) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  auto nr = batchproduction::ParseNr(r.PathValue("batchNumber"));
  if (!nr.has_value()) {
    response::Error(w, batchFault(nr.error()));
    return std::nullopt;
  }
  qesRoute route;
  route.subject = nr->String();
  route.codes = batchQESCodes();
  route.fault = qesFault;
  route.handshake = deps->Tickets;
  route.signer = [deps](http::ResponseWriter& w, const http::Request& r) {
    return qesSigner(w, r, deps->Identify.get(), *SessionFrom(r.Context()));
  };
  route.open = [deps, pharmacy](const ReleaseApprover& approver) { return qesFlow(deps, pharmacy, approver); };
  return route;
}

}  // namespace

Result<batchproduction::Batch> batchQESRecords::open(const Context& ctx, std::string_view subject) const {
  auto nr = batchproduction::ParseNr(subject);
  if (!nr.has_value()) return Fail(nr.error());
  auto stored = deps_->Batches->Get(ctx, scope_, *nr);
  if (!stored.has_value()) return Fail(stored.error());
  if (!stored->has_value()) return Fail(batchRefusal(batchproduction::kCodeNotFound, *nr));
  if ((*stored)->Signature) return Fail(batchRefusal(batchproduction::kCodeAlreadyReleased, *nr));
  return std::move(**stored);
}

batchproduction::Signature batchQESRecords::signatureOf(const qes::Signature& sig) const {
  batchproduction::Signature s;
  s.Kind = batchproduction::SignatureKind::kQESHBA;
  s.PayloadVersion = 2;
  s.SignedBy = sig.SignedBy;
  s.SignedAt = sig.SignedAt;
  s.Account = approver_.Account;
  return s;
}

Result<std::string> batchQESRecords::Payload(const Context& ctx, std::string_view subject, const qes::Signature& sig) {
  auto batch = open(ctx, subject);
  if (!batch.has_value()) return Fail(batch.error());
  return batchproduction::ReleasePayload(scope_, *batch, signatureOf(sig));
}

veltrano::Error batchQESRecords::Commit(const Context& ctx, std::string_view subject, const qes::Signature& sig) {
  auto loaded = open(ctx, subject);
  if (!loaded.has_value()) return loaded.error();
  auto payload = batchproduction::ReleasePayload(scope_, *loaded, signatureOf(sig));
  if (!payload.has_value()) return payload.error();
  batchproduction::QESAttachment attachment;
  attachment.SignedAt = sig.SignedAt;
  attachment.Payload = std::move(*payload);
  attachment.Result.Value = sig.Value;
  attachment.Result.Algorithm = sig.Algorithm;
  attachment.Result.Certificate = signatures::Clone(sig.Certificate);
  attachment.Result.Container = signatures::Container::kRawPKCS11;
  attachment.Result.SignerName = sig.CertificateName();
  batchproduction::ReleaseRequest request;
  request.Pharmacist = sig.SignedBy;
  request.Account = approver_.Account;
  batchproduction::Batch signed_batch = *loaded;
  if (Error err = deps_->Releaser->AttachQES(scope_, &signed_batch, request, attachment)) return err;
  auto stored = commitRelease(ctx, *deps_, scope_, *loaded, signed_batch);
  if (!stored.has_value()) return stored.error();
  released_ = std::move(*stored);
  return {};
}

void batchQESRecords::answerReleased(http::ResponseWriter& w) {
  if (!released_) return response::Error(w, apperr::Internal(errors::New("httpapi: no batch was released")));
  answerBatch(w, *deps_, scope_, 200, *released_);
}

// ---- Documents ----

Error batchDocumentFault(const Error& err) {
  if (errors::Is(err, kErrBatchReleaseInvalid)) return apperr::New("batch.release_integrity_invalid").Wrap(err);
  if (errors::Is(err, kErrBatchReleaseUnverifiable)) return apperr::New("batch.release_unverifiable").Wrap(err);
  if (errors::Is(err, kErrPharmacyUnnamed)) return apperr::New("document.pharmacy_unnamed").Wrap(err);
  if (errors::Is(err, kErrUnknownBatchDocument)) return apperr::New("internal.not_implemented").Wrap(err);
  return err;
}

namespace {

void handleDocument(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  auto scoped = passScopeGates(w, r, d, {"GET"});
  if (!scoped) return;
  const tenant::ID pharmacy = *scoped;
  if (!d.Documents) return refuseUnavailable(w);
  const std::string kind = r.PathValue("document");
  if (!IsBatchDocument(kind)) return response::Error(w, apperr::InvalidParameter("document"));
  auto [batch, found] = loadBatch(w, r, d, pharmacy);
  if (!found) return;
  auto document = d.Documents->Document(r.Context(), pharmacy, kind, batch);
  if (!document.has_value()) return response::Error(w, batchDocumentFault(document.error()));
  response::PDF(w, document->Name);
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(document->PDF);
}

void handleQESPrepare(http::ResponseWriter& w, http::Request& r, const batchDeps& deps) {
  if (auto route = batchQESRoute(w, r, deps)) serveQESPrepare(w, r, *route);
}

void handleQESFinish(http::ResponseWriter& w, http::Request& r, const batchDeps& deps) {
  if (auto route = batchQESRoute(w, r, deps)) serveQESFinish(w, r, *route);
}

}  // namespace

// ---- Coverage, fulfilment, operators and products ----

void coverageRequest::JsonFields(json::Fields<coverageRequest>& f) {
  f.Field("orderNumbers", &coverageRequest::orderNumbers);
}

void coverageMatchView::JsonFields(json::Fields<coverageMatchView>& f) {
  f.Field("batchProductionNumber", &coverageMatchView::batchProductionNumber);
  f.Field("storageLocation", &coverageMatchView::storageLocation);
  f.Field("name", &coverageMatchView::name);
  f.Field("packages", &coverageMatchView::packages);
  f.Field("remaining", &coverageMatchView::remaining);
  f.Field("line", &coverageMatchView::line);
}

void coverageOrderView::JsonFields(json::Fields<coverageOrderView>& f) {
  f.Field("orderNumber", &coverageOrderView::orderNumber);
  f.Field("covered", &coverageOrderView::covered);
  f.Field("customer", &coverageOrderView::customer);
  f.Field("code", &coverageOrderView::code, json::kOmitEmpty);
  f.Field("matches", &coverageOrderView::matches);
}

void coverageView::JsonFields(json::Fields<coverageView>& f) { f.Field("orders", &coverageView::orders); }

void fulfilmentRequest::JsonFields(json::Fields<fulfilmentRequest>& f) {
  f.Field("orderNumber", &fulfilmentRequest::orderNumber);
}

void fulfilmentAllocationView::JsonFields(json::Fields<fulfilmentAllocationView>& f) {
  f.Field("batchProductionNumber", &fulfilmentAllocationView::batchProductionNumber);
  f.Field("packages", &fulfilmentAllocationView::packages);
}

void fulfilmentView::JsonFields(json::Fields<fulfilmentView>& f) {
  f.Field("alreadyApplied", &fulfilmentView::alreadyApplied);
  f.Field("appliedAt", &fulfilmentView::appliedAt, json::kOmitEmpty);
  f.Field("allocations", &fulfilmentView::allocations);
}

void batchOperatorView::JsonFields(json::Fields<batchOperatorView>& f) {
  f.Field("id", &batchOperatorView::id);
  f.Field("name", &batchOperatorView::name);
}

void batchOperatorsView::JsonFields(json::Fields<batchOperatorsView>& f) {
  f.Field("operators", &batchOperatorsView::operators);
}

void productPickerRow::JsonFields(json::Fields<productPickerRow>& f) {
  f.Field("id", &productPickerRow::id);
  f.Field("name", &productPickerRow::name);
  f.Field("kind", &productPickerRow::kind);
  f.Field("slug", &productPickerRow::slug, json::kOmitEmpty);
  f.Field("pzn", &productPickerRow::pzn, json::kOmitEmpty);
  f.Field("thc", &productPickerRow::thc, json::kOmitEmpty);
  f.Field("cbd", &productPickerRow::cbd, json::kOmitEmpty);
  f.Field("stockGrams", &productPickerRow::stockGrams);
  f.Field("stockBasis", &productPickerRow::stockBasis);
}

void productPickerView::JsonFields(json::Fields<productPickerView>& f) {
  f.Field("products", &productPickerView::products);
  f.Field("total", &productPickerView::total);
  f.Field("truncated", &productPickerView::truncated);
}

coverageView coverageViewOf(const std::vector<batchproduction::CoverageOrder>& orders) {
  coverageView view;
  view.orders.reserve(orders.size());
  for (const auto& o : orders) {
    coverageOrderView v;
    v.orderNumber = o.Number;
    v.covered = o.Covered;
    v.customer = o.Customer.FullName();
    v.code = o.Code;
    for (const auto& m : o.Matches)
      v.matches.push_back({m.Nr.String(), m.StorageLocation, m.Name, m.Packages, m.Remaining, m.Line});
    view.orders.push_back(std::move(v));
  }
  return view;
}

fulfilmentView fulfilmentViewOf(const batchproduction::FulfilmentResult& result) {
  fulfilmentView view;
  view.alreadyApplied = result.AlreadyApplied;
  if (!result.AppliedAt.IsZero()) view.appliedAt = response::Instant(result.AppliedAt);
  for (const auto& a : result.Allocations) view.allocations.push_back({a.Nr.String(), a.Packages});
  return view;
}

batchOperatorsView batchOperatorsOf(const std::vector<RosterEntry>& roster) {
  batchOperatorsView view;
  for (const auto& e : roster) {
    const std::string_view name = text::TrimSpace(e.Name);
    if (!e.Active || text::TrimSpace(e.ID).empty() || name.empty()) continue;
    view.operators.push_back({e.ID, std::string(name)});
  }
  std::ranges::sort(view.operators, [](const batchOperatorView& a, const batchOperatorView& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return view;
}

productPickerView productPickerOf(const inventory::Catalog& catalogue) {
  const inventory::ProductionChoice choice = inventory::PickProductionProducts(catalogue.Products());
  productPickerView view;
  view.total = static_cast<std::int64_t>(choice.Total);
  view.truncated = choice.Truncated;
  view.products.reserve(choice.Products.size());
  for (const auto& p : choice.Products) {
    productPickerRow row;
    row.id = p.ID;
    row.name = p.Name;
    row.kind = p.Kind == inventory::Kind::kFlower    ? "flower"
               : p.Kind == inventory::Kind::kExtract ? "extract"
                                                     : "undeclared";
    row.slug = p.Slug;
    row.pzn = p.PZN;
    row.thc = p.THC;
    row.cbd = p.CBD;
    if (p.StockFreeKnown) {
      row.stockGrams = p.StockFree.Float64();
      row.stockBasis = "available";
    } else if (p.StockKnown) {
      row.stockGrams = p.StockAvailable.Float64();
      row.stockBasis = "available";
    } else {
      row.stockGrams = p.StockOnHand.Float64();
      row.stockBasis = "physical";
    }
    view.products.push_back(std::move(row));
  }
  return view;
}

namespace {

void handleCoverage(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  if (!response::Allow(w, r, {"POST"})) return;
  if (!d.Fulfilment) return refuseUnavailable(w);
  auto [pharmacy, ok] = batchScope(w, r);
  if (!ok) return;
  coverageRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto orders = d.Fulfilment->Classify(r.Context(), pharmacy, body.orderNumbers);
  if (!orders.has_value()) return response::Error(w, batchFault(orders.error()));
  response::JSON(w, 200, coverageViewOf(*orders));
}

void handleFulfilment(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  if (!response::Allow(w, r, {"POST"})) return;
  if (!d.Fulfilment) return refuseUnavailable(w);
  auto [pharmacy, ok] = batchScope(w, r);
  if (!ok) return;
  fulfilmentRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto result = d.Fulfilment->Fulfil(r.Context(), pharmacy, body.orderNumber);
  if (!result.has_value()) return response::Error(w, batchFault(result.error()));
  response::JSON(w, 200, fulfilmentViewOf(*result));
}

void handleOperators(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  if (!response::Allow(w, r, {"GET"})) return;
  auto [pharmacy, ok] = batchScope(w, r);
  if (!ok) return;
  if (!d.OperatorDirectory) return refuseUnavailable(w);
  auto roster = d.OperatorDirectory->Roster(r.Context(), pharmacy);
  if (!roster.has_value()) return response::Error(w, roster.error());
  response::JSON(w, 200, batchOperatorsOf(*roster));
}

void handleProducts(http::ResponseWriter& w, http::Request& r, const BatchProductionDeps& d) {
  if (!response::Allow(w, r, {"GET"})) return;
  auto [pharmacy, ok] = batchScope(w, r);
  if (!ok) return;
  if (!d.Catalogue) return refuseUnavailable(w);
  auto catalogue = d.Catalogue->Snapshot(r.Context(), pharmacy);
  if (!catalogue.has_value()) return response::Error(w, catalogue.error());
  if (!*catalogue) return response::JSON(w, 200, productPickerView{});
  response::JSON(w, 200, productPickerOf(**catalogue));
}

}  // namespace

void RegisterBatchProduction(recordingMux& mux, std::shared_ptr<const BatchProductionDeps> deps) {
  if (!deps) deps = std::make_shared<const BatchProductionDeps>();
  auto bind = [deps](void (*handler)(http::ResponseWriter&, http::Request&, const BatchProductionDeps&)) {
    return [deps, handler](http::ResponseWriter& w, http::Request& r) { handler(w, r, *deps); };
  };
  const std::string base = "/api/v1/batch-production";
  mux.HandleFunc(base, bind(handleCollection));
  mux.HandleFunc(base + "/{batchNumber}", bind(handleBatch));
  mux.HandleFunc(base + "/{batchNumber}/weights", bind(handleWeights));
  mux.HandleFunc(base + "/{batchNumber}/sales", bind(handleSales));
  auto withDeps = [deps](void (*handler)(http::ResponseWriter&, http::Request&, const batchDeps&)) {
    return [deps, handler](http::ResponseWriter& w, http::Request& r) { handler(w, r, deps); };
  };
  mux.HandleFunc(base + "/{batchNumber}/release", bind(handleRelease));
  mux.HandleFunc(base + "/{batchNumber}/documents/{document}", bind(handleDocument));
  mux.HandleFunc(base + "/{batchNumber}/qes/prepare", withDeps(handleQESPrepare));
  mux.HandleFunc(base + "/{batchNumber}/qes/finish", withDeps(handleQESFinish));
  mux.HandleFunc(base + "/releases", bind(handleCollectiveRelease));
  mux.HandleFunc(base + "/coverage", bind(handleCoverage));
  mux.HandleFunc(base + "/fulfilment", bind(handleFulfilment));
  mux.HandleFunc(base + "/products", bind(handleProducts));
  mux.HandleFunc(base + "/operators", bind(handleOperators));
}

}  // namespace veltrano::httpapi
