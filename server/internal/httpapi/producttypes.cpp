/*
 * Serves the product type routes of the HTTP API: listing, creating, reading and removing records,
 * releasing them by password or qualified signature, and delivering or printing their documents.
 * Handlers check their services and the pharmacy of the session first, parse the key where the
 * path has one, call the domain through the shared dependencies and answer with a JSON view built
 * by viewOf. Domain errors go through productTypeFault, which swaps domain codes for API codes. A
 * helper that returns nothing has already written the answer, so its caller must return at once.
 * Between requests the handlers hold only the const dependencies captured at registration.
 */
#include "server/internal/httpapi/producttypes.h"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/net/url.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/printing.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"

namespace veltrano::httpapi {
namespace {

using products::ProductType;

// ---- Views ----

struct plausibilityView {
  // The declaration order is part of the contract: contentView fills this struct by position and
  // every member is a string, so swapping two members still compiles but puts texts under the
  // wrong JSON names.
  std::string startingMaterial, applicationRoute, dosageForm, riskClass, riskScore, riskQuantity, harmlessness,
      preservation, concentrationDose, stability, stabilityMeasures, compatibility, shelfLifeLeadIn, shelfLife,
      finalAssessment;
  // The same mapping serves both directions, since the view is nested in responses and in the
  // create body. kOmitEmpty matters for output, where a blank text is left out instead of sent as
  // an empty string.
  static void JsonFields(json::Fields<plausibilityView>& f) {
    using V = plausibilityView;
    f.Field("startingMaterial", &V::startingMaterial, json::kOmitEmpty);
    f.Field("applicationRoute", &V::applicationRoute, json::kOmitEmpty);
    f.Field("dosageForm", &V::dosageForm, json::kOmitEmpty);
    f.Field("riskClass", &V::riskClass, json::kOmitEmpty);
    f.Field("riskScore", &V::riskScore, json::kOmitEmpty);
    f.Field("riskQuantity", &V::riskQuantity, json::kOmitEmpty);
    f.Field("harmlessness", &V::harmlessness, json::kOmitEmpty);
    f.Field("preservation", &V::preservation, json::kOmitEmpty);
    f.Field("concentrationDose", &V::concentrationDose, json::kOmitEmpty);
    f.Field("stability", &V::stability, json::kOmitEmpty);
    f.Field("stabilityMeasures", &V::stabilityMeasures, json::kOmitEmpty);
    f.Field("compatibility", &V::compatibility, json::kOmitEmpty);
    f.Field("shelfLifeLeadIn", &V::shelfLifeLeadIn, json::kOmitEmpty);
    f.Field("shelfLife", &V::shelfLife, json::kOmitEmpty);
    f.Field("finalAssessment", &V::finalAssessment, json::kOmitEmpty);
  }
};

// Filled by position in contentView like the other two blocks. The list of in-process controls
// sits between two runs of strings, so a shift across it fails to compile, while a swap within a
// run does not.
struct manufactureView {
  std::string workplace, protectiveMeasures, technique, equipment, steps, productionSurcharge, primaryPackaging, scale;
  std::vector<std::string> inProcessControls;
  std::string legalStatus, indicatedFor, intendedUse, modeOfApplication, dosage, storage, disposal, warnings,
      authorisationNumber, shelfLife, shelfLifeAfterOpening;
  static void JsonFields(json::Fields<manufactureView>& f) {
    using V = manufactureView;
    f.Field("workplace", &V::workplace, json::kOmitEmpty);
    f.Field("protectiveMeasures", &V::protectiveMeasures, json::kOmitEmpty);
    f.Field("technique", &V::technique, json::kOmitEmpty);
    f.Field("equipment", &V::equipment, json::kOmitEmpty);
    f.Field("steps", &V::steps, json::kOmitEmpty);
    f.Field("productionSurcharge", &V::productionSurcharge, json::kOmitEmpty);
    f.Field("primaryPackaging", &V::primaryPackaging, json::kOmitEmpty);
    f.Field("scale", &V::scale, json::kOmitEmpty);
    f.Field("inProcessControls", &V::inProcessControls, json::kOmitEmpty);
    f.Field("legalStatus", &V::legalStatus, json::kOmitEmpty);
    f.Field("indicatedFor", &V::indicatedFor, json::kOmitEmpty);
    f.Field("intendedUse", &V::intendedUse, json::kOmitEmpty);
    f.Field("modeOfApplication", &V::modeOfApplication, json::kOmitEmpty);
    f.Field("dosage", &V::dosage, json::kOmitEmpty);
    f.Field("storage", &V::storage, json::kOmitEmpty);
    f.Field("disposal", &V::disposal, json::kOmitEmpty);
    f.Field("warnings", &V::warnings, json::kOmitEmpty);
    f.Field("authorisationNumber", &V::authorisationNumber, json::kOmitEmpty);
    f.Field("shelfLife", &V::shelfLife, json::kOmitEmpty);
    f.Field("shelfLifeAfterOpening", &V::shelfLifeAfterOpening, json::kOmitEmpty);
  }
};

// Here the one list comes last, after eight strings. A new text belongs in the same place in this
// struct, in contentView and in contentOf.
struct inspectionView {
  std::string method, limits, sampling, sampleCount, conditions, organoleptic, targetColour, targetOdour;
  std::vector<std::string> procedure;
  static void JsonFields(json::Fields<inspectionView>& f) {
    using V = inspectionView;
    f.Field("method", &V::method, json::kOmitEmpty);
    f.Field("limits", &V::limits, json::kOmitEmpty);
    f.Field("sampling", &V::sampling, json::kOmitEmpty);
    f.Field("sampleCount", &V::sampleCount, json::kOmitEmpty);
    f.Field("conditions", &V::conditions, json::kOmitEmpty);
    f.Field("organoleptic", &V::organoleptic, json::kOmitEmpty);
    f.Field("targetColour", &V::targetColour, json::kOmitEmpty);
    f.Field("targetOdour", &V::targetOdour, json::kOmitEmpty);
    f.Field("procedure", &V::procedure, json::kOmitEmpty);
  }
};

// The three blocks carry no kOmitEmpty, so a client finds the objects present even when a block
// has no text in it.
struct productTypeContentView {
  plausibilityView plausibility;
  manufactureView manufacture;
  inspectionView inspection;
  static void JsonFields(json::Fields<productTypeContentView>& f) {
    f.Field("plausibility", &productTypeContentView::plausibility);
    f.Field("manufacture", &productTypeContentView::manufacture);
    f.Field("inspection", &productTypeContentView::inspection);
  }
};

// Copies the domain content into the view by position, not by name. The order in each brace list
// must match the member order of the view struct, and a new member has to be added here and in
// contentOf, or it stays empty in one direction.
productTypeContentView contentView(const products::Content& c) {
  const auto& p = c.Plausibility;
  const auto& m = c.Manufacture;
  const auto& i = c.Inspection;
  return {
      {p.StartingMaterial, p.ApplicationRoute, p.DosageForm, p.RiskClass, p.RiskScore, p.RiskQuantity, p.Harmlessness,
       p.Preservation, p.ConcentrationDose, p.Stability, p.StabilityMeasures, p.Compatibility, p.ShelfLifeLeadIn,
       p.ShelfLife, p.FinalAssessment},
      {m.Workplace,
       m.ProtectiveMeasures,
       m.Technique,
       m.Equipment,
       m.Steps,
       m.ProductionSurcharge,
       m.PrimaryPackaging,
       m.Scale,
       m.InProcessControls,
       m.LegalStatus,
       m.IndicatedFor,
       m.IntendedUse,
       m.ModeOfApplication,
       m.Dosage,
       m.Storage,
       m.Disposal,
       m.Warnings,
       m.AuthorisationNumber,
       m.ShelfLife,
       m.ShelfLifeAfterOpening},
      {i.Method, i.Limits, i.Sampling, i.SampleCount, i.Conditions, i.Organoleptic, i.TargetColour, i.TargetOdour,
       i.Procedure},
  };
}

// The inverse of contentView, used for the create body. Here the positions must match the member
// order of the domain structs in products::Content. Blank texts are passed on as they are; whether
// content is required is left to the domain, which has its own fault code for it.
products::Content contentOf(const productTypeContentView& v) {
  const auto& p = v.plausibility;
  const auto& m = v.manufacture;
  const auto& i = v.inspection;
  return {
      {p.startingMaterial, p.applicationRoute, p.dosageForm, p.riskClass, p.riskScore, p.riskQuantity, p.harmlessness,
       p.preservation, p.concentrationDose, p.stability, p.stabilityMeasures, p.compatibility, p.shelfLifeLeadIn,
       p.shelfLife, p.finalAssessment},
      {m.workplace,
       m.protectiveMeasures,
       m.technique,
       m.equipment,
       m.steps,
       m.productionSurcharge,
       m.primaryPackaging,
       m.scale,
       m.inProcessControls,
       m.legalStatus,
       m.indicatedFor,
       m.intendedUse,
       m.modeOfApplication,
       m.dosage,
       m.storage,
       m.disposal,
       m.warnings,
       m.authorisationNumber,
       m.shelfLife,
       m.shelfLifeAfterOpening},
      {i.method, i.limits, i.sampling, i.sampleCount, i.conditions, i.organoleptic, i.targetColour, i.targetOdour,
       i.procedure},
  };
}

struct documentNumbersView {
  std::string plausibility, manufacture, inspection;
  static void JsonFields(json::Fields<documentNumbersView>& f) {
    f.Field("plausibility", &documentNumbersView::plausibility);
    f.Field("manufacture", &documentNumbersView::manufacture);
    f.Field("inspection", &documentNumbersView::inspection);
  }
};

// Holds the signature facts shown to clients. The certificate and signature value that Commit
// hands to the domain are not among them.
struct releaseView {
  std::string signedBy;
  time::Time signedAt;
  std::string algorithm;
  static void JsonFields(json::Fields<releaseView>& f) {
    f.Field("signedBy", &releaseView::signedBy);
    f.Field("signedAt", &releaseView::signedAt);
    f.Field("algorithm", &releaseView::algorithm, json::kOmitEmpty);
  }
};

// The answer shape shared by list, get, create, superseded and both kinds of release. Numbers,
// status, kind, route and times are written even when zero or default, while the optional texts
// and the release are dropped when empty.
struct productTypeView {
  std::string key, productName, productKey;
  std::int64_t sequence = 0;
  std::string status, kind, applicationRoute, thc, cbd, scale, correctionFactor;
  documentNumbersView documentNumbers;
  double fillWeightGrams = 0;
  std::int64_t packageCount = 0;
  double totalGrams = 0;
  std::string responsible;
  productTypeContentView documents;
  // Empty until the product type has a signature, so the presence of the JSON member tells a
  // client that a signature exists.
  std::optional<releaseView> release;
  time::Time createdAt, updatedAt;
  static void JsonFields(json::Fields<productTypeView>& f) {
    using V = productTypeView;
    f.Field("key", &V::key);
    f.Field("productName", &V::productName);
    f.Field("productKey", &V::productKey, json::kOmitEmpty);
    f.Field("sequence", &V::sequence);
    f.Field("status", &V::status);
    f.Field("kind", &V::kind);
    f.Field("applicationRoute", &V::applicationRoute);
    f.Field("thc", &V::thc, json::kOmitEmpty);
    f.Field("cbd", &V::cbd, json::kOmitEmpty);
    f.Field("scale", &V::scale, json::kOmitEmpty);
    f.Field("correctionFactor", &V::correctionFactor, json::kOmitEmpty);
    f.Field("documentNumbers", &V::documentNumbers);
    f.Field("fillWeightGrams", &V::fillWeightGrams);
    f.Field("packageCount", &V::packageCount);
    f.Field("totalGrams", &V::totalGrams);
    f.Field("responsible", &V::responsible, json::kOmitEmpty);
    f.Field("documents", &V::documents);
    f.Field("release", &V::release, json::kOmitEmpty);
    f.Field("createdAt", &V::createdAt);
    f.Field("updatedAt", &V::updatedAt);
  }
};

// The two named words are the ones createInputOf accepts. The fallback "unknown" is output only:
// posting it back as the kind is refused as malformed.
std::string kindName(batchproduction::Kind k) {
  switch (k) {
    case batchproduction::Kind::kFlower: return "flower";
    case batchproduction::Kind::kExtract: return "extract";
    default: return "unknown";
  }
}

// Unlike the fallback of kindName, "none" is also accepted by createInputOf, so a view without a
// route can be posted back unchanged.
std::string routeName(batchproduction::Route r) {
  switch (r) {
    case batchproduction::Route::kInhalation: return "inhalation";
    case batchproduction::Route::kPeroral: return "peroral";
    default: return "none";
  }
}

// The stored integer counts thousandths of a gram, so 2500 becomes 2.5. The cast comes before the
// division because an integer division would cut the result to 2.
double gramsOf(inventory::Grams mg) { return static_cast<double>(mg.Int()) / 1000.0; }

productTypeView viewOf(const ProductType& pt) {
  productTypeView v;
  v.key = pt.Key.String();
  v.productName = pt.ProductName;
  v.productKey = pt.ProductKey;
  v.sequence = pt.Sequence;
  v.status = products::String(pt.Status);
  v.kind = kindName(pt.Profile.Kind);
  v.applicationRoute = routeName(pt.Profile.ApplicationRoute);
  v.thc = pt.Profile.THC;
  v.cbd = pt.Profile.CBD;
  v.scale = pt.Profile.Scale;
  v.correctionFactor = pt.Profile.CorrectionFactor;
  v.documentNumbers = {pt.DocNrPlausibility, pt.DocNrManufacture, pt.DocNrInspection};
  v.fillWeightGrams = gramsOf(pt.FillWeight);
  v.packageCount = pt.PackageCount;
  v.totalGrams = gramsOf(pt.TotalGrams);
  v.responsible = pt.Responsible;
  v.documents = contentView(pt.Content);
  // The signature is optional in the domain, so it is only dereferenced inside this check. The
  // signing time is turned to UTC like the other two times, which keeps the offsets in one answer
  // uniform.
  if (pt.Signature)
    v.release = releaseView{pt.Signature->SignedBy, pt.Signature->SignedAt.UTC(), pt.Signature->Algorithm};
  v.createdAt = pt.CreatedAt.UTC();
  v.updatedAt = pt.UpdatedAt.UTC();
  return v;
}

struct productTypeList {
  std::vector<productTypeView> productTypes;
  static void JsonFields(json::Fields<productTypeList>& f) { f.Field("productTypes", &productTypeList::productTypes); }
};

// Wraps the earlier revisions together with their number, which the superseded handler takes from
// the same result, so the two agree.
struct revisionList {
  std::vector<productTypeView> revisions;
  std::int64_t count = 0;
  static void JsonFields(json::Fields<revisionList>& f) {
    f.Field("revisions", &revisionList::revisions);
    f.Field("count", &revisionList::count);
  }
};

std::vector<productTypeView> viewsOf(const std::vector<ProductType>& types) {
  std::vector<productTypeView> out;
  out.reserve(types.size());
  for (const auto& pt : types) out.push_back(viewOf(pt));
  return out;
}

// ---- Create body ----

struct productTypeRequest {
  // A body starts from these defaults, so quantities begin at zero and texts empty. Range and word
  // checks happen in createInputOf, the remaining rules in the domain.
  std::string productName, productKey, kind, applicationRoute, thc, cbd, scale, correctionFactor;
  double fillWeightGrams = 0;
  std::int64_t packageCount = 0;
  double totalGrams = 0;
  std::string responsible;
  // Optional so that an absent date can be told from a given one; only a given date overrides the
  // creation time.
  std::optional<time::Time> createdAt;
  bool force = false;
  productTypeContentView documents;
  static void JsonFields(json::Fields<productTypeRequest>& f) {
    using V = productTypeRequest;
    f.Field("productName", &V::productName);
    f.Field("productKey", &V::productKey);
    f.Field("kind", &V::kind);
    f.Field("applicationRoute", &V::applicationRoute);
    f.Field("thc", &V::thc);
    f.Field("cbd", &V::cbd);
    f.Field("scale", &V::scale);
    f.Field("correctionFactor", &V::correctionFactor);
    f.Field("fillWeightGrams", &V::fillWeightGrams);
    f.Field("packageCount", &V::packageCount);
    f.Field("totalGrams", &V::totalGrams);
    f.Field("responsible", &V::responsible);
    f.Field("createdAt", &V::createdAt);
    f.Field("force", &V::force);
    f.Field("documents", &V::documents);
  }
};

// Turns the body into domain input, gathering the faults of quantities, kind and route before
// failing, so that one answer can name several wrong fields. The error is already an API error,
// which is why create answers it without productTypeFault.
Result<products::CreateInput> createInputOf(const productTypeRequest& body) {
  auto v = apperr::NewValidation();
  // A failed conversion only records a fault here. The optional stays empty and is not touched
  // again until the check on the collected faults has passed.
  auto fill = inventory::GramsFromFloat(body.fillWeightGrams);
  if (!fill) v.Add(apperr::MustField("fillWeightGrams"), "validation.out_of_range");
  auto total = inventory::GramsFromFloat(body.totalGrams);
  if (!total) v.Add(apperr::MustField("totalGrams"), "validation.out_of_range");
  products::Profile profile;
  if (body.kind == "flower") {
    profile.Kind = batchproduction::Kind::kFlower;
  } else if (body.kind == "extract") {
    // The comparison is exact, so "Extract" with a capital letter is refused. An empty kind is no
    // fault at this point and leaves the profile at its default kind.
    profile.Kind = batchproduction::Kind::kExtract;
  } else if (!body.kind.empty()) {
    v.AddWithParams(apperr::MustField("kind"), "validation.malformed",
                    apperr::MustParams({{"pattern", std::string("flower|extract")}}));
  }
  if (body.applicationRoute == "inhalation") {
    profile.ApplicationRoute = batchproduction::Route::kInhalation;
  } else if (body.applicationRoute == "peroral") {
    // Both an empty route and "none" leave the default in place; any other word is reported with
    // the accepted pattern.
    profile.ApplicationRoute = batchproduction::Route::kPeroral;
  } else if (!body.applicationRoute.empty() && body.applicationRoute != "none") {
    v.AddWithParams(apperr::MustField("applicationRoute"), "validation.malformed",
                    apperr::MustParams({{"pattern", std::string("inhalation|peroral")}}));
  }
  // This return must stay ahead of the dereferences of fill and total below: an empty optional has
  // always added a fault, so past this line both hold a value.
  if (veltrano::Error err = v.Err()) return Fail(err);
  profile.THC = body.thc;
  profile.CBD = body.cbd;
  profile.Scale = body.scale;
  profile.CorrectionFactor = body.correctionFactor;
  products::CreateInput in;
  in.ProductKey = body.productKey;
  in.ProductName = body.productName;
  in.Profile = std::move(profile);
  in.Content = contentOf(body.documents);
  in.FillWeight = *fill;
  in.PackageCount = body.packageCount;
  in.TotalGrams = *total;
  in.Responsible = body.responsible;
  // Without a date in the body the override stays unset, and the domain still receives the current
  // time as a separate argument of Create.
  if (body.createdAt) in.CreatedAtOverride = *body.createdAt;
  in.Force = body.force;
  return in;
}

struct productTypeReleaseRequest {
  std::string password;
  static void JsonFields(json::Fields<productTypeReleaseRequest>& f) {
    f.Field("password", &productTypeReleaseRequest::password);
  }
};

// ---- Guards and steps ----

using Deps = std::shared_ptr<const ProductTypeDeps>;

// The clock is an optional dependency. A fixed one makes creation and release times predictable;
// without it the system clock is used.
time::Time nowOf(const ProductTypeDeps& deps) { return deps.Now ? deps.Now->Now() : time::SystemClock()->Now(); }

// For errors that come from the domain. Errors that are already in API form, such as validation or
// throttle errors, go to response::Error directly.
void answerFault(http::ResponseWriter& w, const veltrano::Error& err) { response::Error(w, productTypeFault(err)); }

// Returns false only after the refusal has been written, so the caller must not write a second
// answer.
bool serviceGuard(http::ResponseWriter& w, const ProductTypeDeps& deps) {
  if (deps.Types) return true;
  refuseUnavailable(w);
  return false;
}

// Service and caller guards: the pharmacy of the call, or nothing when answered.
std::optional<tenant::ID> callerOf(http::ResponseWriter& w, const http::Request& r, const ProductTypeDeps& deps) {
  // The service check comes first, so a server without the product type service answers as
  // unavailable whether or not the session has a pharmacy.
  if (!serviceGuard(w, deps)) return std::nullopt;
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return std::nullopt;
  return pharmacy;
}

void list(http::ResponseWriter& w, http::Request& r, const ProductTypeDeps& deps) {
  auto pharmacy = callerOf(w, r, deps);
  if (!pharmacy) return;
  auto types = deps.Types->List(r.Context(), *pharmacy);
  if (!types.has_value()) return answerFault(w, types.error());
  response::JSON(w, 200, productTypeList{viewsOf(*types)});
}

void create(http::ResponseWriter& w, http::Request& r, const ProductTypeDeps& deps) {
  auto pharmacy = callerOf(w, r, deps);
  if (!pharmacy) return;
  productTypeRequest body;
  // DecodeJSON receives the writer and answers a bad body itself, so there is nothing left to
  // write here.
  if (!response::DecodeJSON(w, r, body)) return;
  auto input = createInputOf(body);
  if (!input.has_value()) return response::Error(w, input.error());
  // The time is read once and passed in, so the domain works with the single instant chosen by
  // this handler.
  auto created = deps.Types->Create(r.Context(), *pharmacy, *input, nowOf(deps));
  if (!created.has_value()) return answerFault(w, created.error());
  response::JSON(w, 201, viewOf(*created));
}

void get(http::ResponseWriter& w, http::Request& r, const ProductTypeDeps& deps) {
  auto pharmacy = callerOf(w, r, deps);
  if (!pharmacy) return;
  auto key = productTypeKeyOf(w, r);
  if (!key) return;
  auto pt = deps.Types->Get(r.Context(), *pharmacy, *key);
  if (!pt.has_value()) return answerFault(w, pt.error());
  response::JSON(w, 200, viewOf(*pt));
}

void remove(http::ResponseWriter& w, http::Request& r, const ProductTypeDeps& deps) {
  auto pharmacy = callerOf(w, r, deps);
  if (!pharmacy) return;
  auto key = productTypeKeyOf(w, r);
  if (!key) return;
  // The error converts to true when there is a fault. An empty error means the removal succeeded
  // and leads to an answer without a body.
  if (veltrano::Error err = deps.Types->Remove(r.Context(), *pharmacy, *key)) return answerFault(w, err);
  response::NoContent(w);
}

void superseded(http::ResponseWriter& w, http::Request& r, const ProductTypeDeps& deps) {
  auto pharmacy = callerOf(w, r, deps);
  if (!pharmacy) return;
  auto key = productTypeKeyOf(w, r);
  if (!key) return;
  auto revisions = deps.Types->Superseded(r.Context(), *pharmacy, *key);
  if (!revisions.has_value()) return answerFault(w, revisions.error());
  auto count = static_cast<std::int64_t>(revisions->size());
  response::JSON(w, 200, revisionList{viewsOf(*revisions), count});
}

// The retry header has to be set before the error is written, because headers added after the
// response has started no longer reach the client.
void answerWithRetry(http::ResponseWriter& w, const veltrano::Error& err) {
  writeRetryAfter(w, err);
  response::Error(w, err);
}

// Releases a product type after the signed-in person has entered the password again. The order is:
// check services, pharmacy and key, reserve an attempt, check the password, settle the attempt,
// and only then call the domain. The reservation must be settled as failed or succeeded on the
// paths that judge the password.
void releaseByPassword(http::ResponseWriter& w, http::Request& r, const ProductTypeDeps& deps) {
  if (!serviceGuard(w, deps)) return;
  // Both services are needed before any password is looked at: without the throttle, attempts
  // would go uncounted, so the route refuses instead of carrying on.
  if (!deps.Approvals || !deps.Throttle) return refuseUnavailable(w);
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return;
  auto key = productTypeKeyOf(w, r);
  if (!key) return;
  // The attempt is reserved before the body is read, so a throttled caller is turned away without
  // its password being checked.
  auto reservation = reservePassword(deps.Throttle.get(), r);
  if (!reservation.has_value()) return answerWithRetry(w, reservation.error());
  // Covers exits that settle nothing themselves, such as the return on an undecodable body just
  // below. It must be created right after the reservation so that no return slips in between.
  releaseUnlessSettled guard(*reservation);
  productTypeReleaseRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // Trimming serves only this emptiness test: a password of three spaces counts as missing and as
  // a failed attempt, but any other password is passed on below with its spaces intact.
  if (text::TrimSpace(body.password).empty()) {
    reservation->Fail();
    auto v = apperr::NewValidation();
    v.Add(apperr::MustField("password"), "validation.required");
    return response::Error(w, v.Err());
  }
  // The session is dereferenced in the next call, so this step relies on the request context
  // carrying one, as the pharmacy check above does.
  auto session = SessionFrom(r.Context());
  auto name = deps.Approvals->Reauthenticate(r.Context(), *session, body.password);
  if (!name.has_value()) {
    // The kind of error decides how the attempt is settled, so the error is handed over instead of
    // calling Fail outright.
    settleFailure(*reservation, name.error());
    return answerWithRetry(w, name.error());
  }
  // The name returned by the password check becomes the signer of the release. A blank one would
  // give a release without a signer, so it is refused and the attempt counts as failed.
  if (text::TrimSpace(*name).empty()) {
    reservation->Fail();
    return response::Error(w, apperr::Unauthenticated("auth.reauthentication_required"));
  }
  // Settled before the domain call on purpose of order: the password was right, so a later
  // refusal, for example because the product type is already released, does not count as a failed
  // password attempt.
  reservation->Succeed();
  auto released = deps.Types->Release(r.Context(), pharmacy, *key, products::ReleaseRequest{*name}, nowOf(deps));
  if (!released.has_value()) return answerFault(w, released.error());
  response::JSON(w, 200, viewOf(*released));
}

// The common first step of both qualified-signature routes: the route record, or nothing when answered.
std::optional<qesRoute> qesRouteOf(http::ResponseWriter& w, const http::Request& r,
                                   const std::shared_ptr<const ProductTypeDeps>& deps) {
  // The pharmacy is checked before the services here, the reverse of callerOf. A call without a
  // usable session is therefore answered as such even when signing is not set up.
  auto [pharmacy, ok] = sessionTenantOrNoTenantData(w, r);
  if (!ok) return std::nullopt;
  if (!deps->QES || !deps->Identify || !deps->Tickets) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  auto key = productTypeKeyOf(w, r);
  if (!key) return std::nullopt;
  qesRoute route;
  // The key travels through the signing flow as text. Payload and Commit parse it back, so it has
  // to be the form that ParseKey accepts.
  route.subject = key->String();
  route.codes = productTypeQESCodes();
  // The codes are captured by copy because the closure leaves this function inside the returned
  // route; a reference to the local would dangle.
  route.fault = [codes = route.codes](const veltrano::Error& err) { return codes.fault(productTypeFault, err); };
  route.handshake = deps->Tickets;
  // The closure owns a share of the dependencies, so the raw pointer taken from Identify stays
  // valid while it runs. Its writer and request are its own parameters and hide the outer ones.
  route.signer = [deps](http::ResponseWriter& w, const http::Request& r) {
    return qesSigner(w, r, deps->Identify.get(), *SessionFrom(r.Context()));
  };
  // The approver is not needed here: the records get the signer's name and time from the signature
  // passed to Payload and Commit.
  route.open = [deps, pharmacy](const ReleaseApprover&) -> Result<qesOpened> {
    // One object is shared by the flow and the opened result. Commit stores the released product
    // type in it and answerReleased reads it back, so two separate objects would leave the answer
    // empty.
    auto records = std::make_shared<productTypeQESRecords>(deps, pharmacy);
    auto flow = productTypeQESFlow(*deps, records);
    if (!flow.has_value()) return Fail(flow.error());
    return qesOpened{std::move(*flow), std::move(records)};
  };
  return route;
}

// ---- Documents ----

void refuseMethod(http::ResponseWriter& w) {
  // HTTP requires a 405 answer to name the allowed methods, and the header must be set before the
  // error is written.
  w.Header().Set("Allow", "GET, POST");
  response::Error(w, apperr::New("request.method_not_allowed"));
}

std::string firstQueryValue(const http::Request& r, std::string_view name) { return r.URL.Query().Get(name); }

// Sends an already rendered document to the printer of the calling station and answers with the
// outcome of the job. It runs after rendering, so a fault in the document is reported ahead of a
// missing printer or station.
void printDocument(http::ResponseWriter& w, http::Request& r, const ProductTypeDeps& deps, const tenant::ID& pharmacy,
                   LocalProductDocument doc) {
  if (!deps.Printer) return refuseUnavailable(w);
  const std::string stationText(text::TrimSpace(station::From(r.Context())));
  // A blank station is reported as missing and an unreadable one as invalid, which lets a client
  // tell a station that was not sent from one that was mistyped.
  if (stationText.empty()) return response::Error(w, apperr::MissingParameter("stationId"));
  auto stationID = stations::ParseStationID(stationText);
  if (!stationID.has_value()) {
    return response::Error(w, apperr::InvalidParameter("stationId").Wrap(stationID.error()));
  }
  printing::Request request;
  request.Doc = documents::kProductTypeDocument;
  request.Station = *stationID;
  // The rendered bytes are copied into a vector of unsigned bytes because the printing interface
  // takes its own element type.
  printing::Document document{doc.Name, doc.ContentType, std::vector<std::uint8_t>(doc.Bytes.begin(), doc.Bytes.end())};
  printing::Intent intent{"", false, true};
  auto outcome = deps.Printer->Send(r.Context(), pharmacy, request, document, intent);
  if (!outcome.has_value()) return response::Error(w, printFault(outcome.error()));
  response::JSON(w, 200, printOutcomeView(request, *outcome));
}

// One handler for both methods: with a print parameter it prints, otherwise it returns the PDF.
// Printing has an effect outside the server, so it is only accepted with POST, while a POST
// without the parameter still returns the PDF.
void document(http::ResponseWriter& w, http::Request& r, const ProductTypeDeps& deps) {
  const bool safe = r.Method == "GET" || r.Method == "HEAD";
  if (!safe && r.Method != "POST") return refuseMethod(w);
  auto pharmacy = callerOf(w, r, deps);
  if (!pharmacy) return;
  // Any non-empty value asks for printing, so print=0 prints just as print=1 does; only a missing
  // or empty parameter does not.
  const bool print = !firstQueryValue(r, "print").empty();
  if (print && safe) return refuseMethod(w);
  if (!deps.Documents) return refuseUnavailable(w);
  // The raw text is kept because RenderLocalProduct takes the key as text and parses it again. The
  // check below only makes sure that a bad key is answered before the document word is looked at.
  const std::string keyText = r.PathValue("key");
  if (!productTypeKeyOf(w, r)) return;
  auto kind = ParseProductTypeDocument(r.PathValue("document"));
  if (!kind) return response::Error(w, apperr::InvalidParameter("document"));
  auto doc = RenderLocalProduct(r.Context(), deps, *pharmacy, keyText, *kind);
  if (!doc.has_value()) return response::Error(w, doc.error());
  if (print) return printDocument(w, r, deps, *pharmacy, std::move(*doc));
  response::PDF(w, doc->Name);
  // The status goes out after the PDF headers and before the bytes; headers set later would be
  // lost.
  w.WriteHeader(200);
  (void)w.Write(doc->Bytes);
}

// The views point at string literals, which live for the whole program, so the table can be
// constexpr and needs no allocation.
struct faultEntry {
  std::string_view domain;
  std::string_view api;
};

// Maps domain codes to the codes clients see. A code missing here is passed on in its domain form,
// so a new domain fault needs a row. The array size is written out and must be raised with it, or
// the extra row will not compile.
constexpr std::array<faultEntry, 15> kFaults = {{
    {"tenant.unknown", "tenant.unknown"},
    {"product_type.not_found", "producttype.not_found"},
    {"product_type.key_invalid", "producttype.key_invalid"},
    {"product_type.product_name_required", "producttype.product_name_required"},
    {"product_type.creation_date_invalid", "producttype.creation_date_invalid"},
    {"product_type.creation_date_in_future", "producttype.creation_date_in_future"},
    {"product_type.quantity_invalid", "producttype.quantity_invalid"},
    {"product_type.correction_factor_invalid", "producttype.correction_factor_invalid"},
    {"product_type.content_required", "producttype.content_required"},
    {"product_type.pharmacist_required", "producttype.pharmacist_required"},
    {"product_type.already_released", "producttype.already_released"},
    {"product_type.released_since_read", "producttype.released_since_read"},
    {"product_type.signer_missing", "producttype.signer_missing"},
    {"product_type.qes_payload_mismatch", "producttype.qes_payload_mismatch"},
    {"product_type.qes_failed", "producttype.qes_failed"},
}};

}  // namespace

// This and the other productTypeDomain methods forward their arguments unchanged to types_, which
// must be set before any of them is called. Errors stay in domain form; the handlers translate
// them.
Result<products::ProductType> productTypeDomain::Create(const Context& ctx, const tenant::ID& pharmacy,
                                                        const products::CreateInput& input, time::Time now) {
  return types_->Create(ctx, pharmacy, input, now);
}

Result<products::ProductType> productTypeDomain::Get(const Context& ctx, const tenant::ID& pharmacy,
                                                     const products::Key& key) {
  return types_->Get(ctx, pharmacy, key);
}

Result<std::vector<products::ProductType>> productTypeDomain::List(const Context& ctx, const tenant::ID& pharmacy) {
  return types_->List(ctx, pharmacy);
}

Result<products::ProductType> productTypeDomain::Release(const Context& ctx, const tenant::ID& pharmacy,
                                                         const products::Key& key,
                                                         const products::ReleaseRequest& request, time::Time now) {
  return types_->Release(ctx, pharmacy, key, request, now);
}

veltrano::Error productTypeDomain::Remove(const Context& ctx, const tenant::ID& pharmacy, const products::Key& key) {
  return types_->Remove(ctx, pharmacy, key);
}

Result<std::vector<products::ProductType>> productTypeDomain::Superseded(const Context& ctx, const tenant::ID& pharmacy,
                                                                         const products::Key& key) {
  return types_->Superseded(ctx, pharmacy, key);
}

Result<std::string> productTypeDomain::SigningPayload(const Context& ctx, const tenant::ID& pharmacy,
                                                      const products::Key& key, std::string_view signedBy,
                                                      time::Time signedAt) {
  return types_->SigningPayload(ctx, pharmacy, key, signedBy, signedAt);
}

Result<products::ProductType> productTypeDomain::ReleaseQES(const Context& ctx, const tenant::ID& pharmacy,
                                                            const products::Key& key,
                                                            const products::ReleaseRequest& request,
                                                            time::Time signedAt, std::string_view payload,
                                                            const products::QESResult& result) {
  return types_->ReleaseQES(ctx, pharmacy, key, request, signedAt, payload, result);
}

// Builds the text to be signed from the key, signer and signing time. Commit asks for it again
// with the same three values, so the signature must carry the same name and time in both steps.
Result<std::string> productTypeQESRecords::Payload(const Context& ctx, std::string_view subject,
                                                   const qes::Signature& sig) {
  auto key = products::ParseKey(subject);
  if (!key.has_value()) return Fail(key.error());
  return deps_->QES->SigningPayload(ctx, pharmacy_, *key, sig.SignedBy, sig.SignedAt);
}

// Finishes a qualified signature: it rebuilds the payload, releases the product type with the
// signature attached and keeps the result for answerReleased. An empty error means success, and
// released_ is only set on that path.
veltrano::Error productTypeQESRecords::Commit(const Context& ctx, std::string_view subject, const qes::Signature& sig) {
  auto key = products::ParseKey(subject);
  if (!key.has_value()) return key.error();
  // The payload is computed afresh from the current record instead of being remembered, and it is
  // handed to ReleaseQES next to the signature so the domain has both.
  auto payload = deps_->QES->SigningPayload(ctx, pharmacy_, *key, sig.SignedBy, sig.SignedAt);
  if (!payload.has_value()) return payload.error();
  products::QESResult result{sig.Value, sig.Algorithm, "raw", std::nullopt};
  // The certificate is optional and the signature is only borrowed here, so a clone goes into the
  // result and the signature is left untouched.
  if (sig.Certificate) result.Certificate = sig.Certificate->Clone();
  auto released = deps_->QES->ReleaseQES(ctx, pharmacy_, *key, products::ReleaseRequest{sig.SignedBy}, sig.SignedAt,
                                         *payload, result);
  if (!released.has_value()) return released.error();
  released_ = std::move(*released);
  return {};
}

void productTypeQESRecords::answerReleased(http::ResponseWriter& w) {
  // Must follow a successful Commit on the same object; without one there is nothing to show, and
  // the caller gets an internal error.
  if (!released_) return response::Error(w, apperr::Internal(errors::New("httpapi: no product type was released")));
  response::JSON(w, 200, viewOf(*released_));
}

Result<std::shared_ptr<const qes::Flow>> productTypeQESFlow(const ProductTypeDeps& deps,
                                                            std::shared_ptr<productTypeQESRecords> records) {
  // Tickets must be present, which qesRouteOf has checked by then. The flow uses the same clock
  // choice as nowOf, so a fixed clock governs both ways of releasing.
  return qes::NewFlow(kProductTypeReleaseKind, deps.Tickets, std::move(records),
                      {qes::WithFlowClock(deps.Now ? deps.Now : time::SystemClock())});
}

// Translates a domain error into its API form. Errors of another type and domain codes without a
// table row come back unchanged, so it can be applied to any error from the domain.
veltrano::Error productTypeFault(const veltrano::Error& err) {
  const auto* pe = errors::As<products::Error>(err);
  if (pe == nullptr) return err;
  for (const auto& f : kFaults) {
    if (f.domain != pe->Code) continue;
    // The domain error is wrapped, not replaced, so the original cause stays reachable behind the
    // public code.
    auto api = apperr::New(std::string(f.api)).Wrap(err);
    // Only this fault can carry the number of the existing document, and only when the domain
    // knows it, so clients must treat the parameter as optional.
    if (f.domain == products::kCodeAlreadyReleased && !pe->ExistingDocNr.empty()) {
      api = api.WithParams(apperr::MustParams({{"documentNumber", pe->ExistingDocNr}}));
    }
    return api;
  }
  return err;
}

// Handles the three faults that belong to rendering a document and hands everything else to
// productTypeFault, so a domain error raised while rendering gets the same code as on the other
// routes.
veltrano::Error productTypeDocumentFault(const veltrano::Error& err) {
  if (errors::Is(err, kErrProductTypeReleaseUnverifiable)) {
    return apperr::New("producttype.release_unverifiable").Wrap(err);
  }
  if (errors::Is(err, kErrPharmacyUnnamed)) return apperr::New("document.pharmacy_unnamed").Wrap(err);
  if (errors::Is(err, kErrUnknownOneTimeDocument)) return apperr::New("internal.not_implemented").Wrap(err);
  return productTypeFault(err);
}

// Parses the key from the path. On failure the translated fault has already been written and the
// caller only has to return.
std::optional<products::Key> productTypeKeyOf(http::ResponseWriter& w, const http::Request& r) {
  auto key = products::ParseKey(r.PathValue("key"));
  if (!key.has_value()) {
    response::Error(w, productTypeFault(key.error()));
    return std::nullopt;
  }
  return *key;
}

// Searches the domain's own list of kinds for an exact match, so a kind added there is recognised
// here without a change. No match gives an empty result, which the document handler reports as an
// invalid parameter.
std::optional<products::DocumentKind> ParseProductTypeDocument(std::string_view word) {
  for (auto kind : products::DocumentKinds()) {
    if (products::String(kind) == word) return kind;
  }
  return std::nullopt;
}

// Renders one document without needing an HTTP request, so it repeats the checks that the document
// handler has already made. Errors come back in API form and can be answered without another
// translation.
Result<LocalProductDocument> RenderLocalProduct(const Context& ctx, const ProductTypeDeps& deps,
                                                const tenant::ID& pharmacy, std::string_view key,
                                                products::DocumentKind kind) {
  if (veltrano::Error err = pharmacy.Validate()) return Fail(err);
  auto parsed = products::ParseKey(key);
  if (!parsed.has_value()) return Fail(productTypeFault(parsed.error()));
  // An enum can hold a value outside its named kinds. Turning it into a word and back proves that
  // it is one the domain lists.
  if (!ParseProductTypeDocument(products::String(kind))) return Fail(apperr::New("request.invalid_parameter"));
  // Comes after the input checks, so a malformed key or kind is reported as such even when the
  // services are not set up.
  if (!deps.Types || !deps.Documents) return Fail(apperr::New("internal.unavailable"));
  auto pt = deps.Types->Get(ctx, pharmacy, *parsed);
  if (!pt.has_value()) return Fail(productTypeFault(pt.error()));
  auto doc = deps.Documents->Document(ctx, pharmacy, *pt, kind);
  // Uses the document translation, whereas the lookup above can only need the plain one.
  if (!doc.has_value()) return Fail(productTypeDocumentFault(doc.error()));
  return LocalProductDocument{std::move(doc->Name), "application/pdf", std::move(doc->Bytes)};
}

// Registers the routes on the given mux. The closures hold the dependencies by shared pointer, so
// they remain valid after this function has returned and the caller has dropped its own pointer.
void RegisterProductTypes(recordingMux& mux, std::shared_ptr<const ProductTypeDeps> deps) {
  // Missing dependencies become an empty record, so the closures can dereference the pointer, and
  // the guards in the handlers answer as unavailable instead.
  if (!deps) deps = std::make_shared<const ProductTypeDeps>();
  // A plain function pointer is enough because these handlers share one signature and keep no
  // state. The mux is used by reference only while registering; the stored closure copies just the
  // dependencies and the handler.
  auto route = [&](std::string pattern, void (*handle)(http::ResponseWriter&, http::Request&, const ProductTypeDeps&)) {
    mux.HandleFunc(std::move(pattern),
                   [deps, handle](http::ResponseWriter& w, http::Request& r) { handle(w, r, *deps); });
  };
  route("GET /api/v1/product-types", list);
  route("POST /api/v1/product-types", create);
  route("GET /api/v1/product-types/{key}", get);
  route("DELETE /api/v1/product-types/{key}", remove);
  route("POST /api/v1/product-types/{key}/release", releaseByPassword);
  route("GET /api/v1/product-types/{key}/superseded", superseded);
  route("GET /api/v1/product-types/{key}/documents/{document}", document);
  // GET and POST share one handler, which decides by method and print parameter what to do.
  route("POST /api/v1/product-types/{key}/documents/{document}", document);
  // The signature routes are registered directly because qesRouteOf needs the shared pointer
  // itself, not a reference, for the closures it stores in the route. An empty result means the
  // answer is already written, so nothing is served.
  mux.HandleFunc("POST /api/v1/product-types/{key}/qes/prepare", [deps](http::ResponseWriter& w, http::Request& r) {
    if (auto route = qesRouteOf(w, r, deps)) serveQESPrepare(w, r, *route);
  });
  mux.HandleFunc("POST /api/v1/product-types/{key}/qes/finish", [deps](http::ResponseWriter& w, http::Request& r) {
    if (auto route = qesRouteOf(w, r, deps)) serveQESFinish(w, r, *route);
  });
}

}  // namespace veltrano::httpapi
