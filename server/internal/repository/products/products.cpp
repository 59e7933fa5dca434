/*
 * Maps product types between their domain form and JSON records, and keeps those records per
 * pharmacy. Three sorts of record share one store collection and are told apart by the prefix of
 * their ID. A product type is written through EncodeProductType and a store put, and read back
 * through DecodeProductType, while wrap turns store and decoding failures into domain errors. A
 * released current version must go through Archive before Save may replace it, because Save looks
 * for the archived copy in its transaction. The repository holds nothing but the shared store
 * handle, so the rules that span calls rest on the stored records.
 */
#include "server/internal/repository/products/products.h"

#include <algorithm>

#include "base/format.h"
#include "base/json/record.h"
#include "base/panic.h"
#include "server/internal/repository/internal/reserve/reserve.h"

// The content records are written member by member as the domain holds them. Internal linkage: these
// forms belong to this store only.
namespace veltrano::products {

// These overloads sit in the namespace of the content types so that argument-dependent lookup can
// find them through the template argument of json::Fields. The quoted names are the stored format:
// a C++ member may be renamed freely, but a changed quoted name no longer matches records already
// written.
static void JsonFields(json::Fields<PlausibilityContent>& f) {
  using P = PlausibilityContent;
  f.Field("startingMaterial", &P::StartingMaterial);
  f.Field("applicationRoute", &P::ApplicationRoute);
  f.Field("dosageForm", &P::DosageForm);
  f.Field("riskClass", &P::RiskClass);
  f.Field("riskScore", &P::RiskScore);
  f.Field("riskQuantity", &P::RiskQuantity);
  f.Field("harmlessness", &P::Harmlessness);
  f.Field("preservation", &P::Preservation);
  f.Field("concentrationDose", &P::ConcentrationDose);
  f.Field("stability", &P::Stability);
  f.Field("stabilityMeasures", &P::StabilityMeasures);
  f.Field("compatibility", &P::Compatibility);
  f.Field("shelfLifeLeadIn", &P::ShelfLifeLeadIn);
  f.Field("shelfLife", &P::ShelfLife);
  f.Field("finalAssessment", &P::FinalAssessment);
}

static void JsonFields(json::Fields<ManufactureContent>& f) {
  using M = ManufactureContent;
  f.Field("workplace", &M::Workplace);
  f.Field("protectiveMeasures", &M::ProtectiveMeasures);
  f.Field("technique", &M::Technique);
  f.Field("equipment", &M::Equipment);
  f.Field("steps", &M::Steps);
  f.Field("productionSurcharge", &M::ProductionSurcharge);
  f.Field("primaryPackaging", &M::PrimaryPackaging);
  f.Field("scale", &M::Scale);
  f.Field("inProcessControls", &M::InProcessControls);
  f.Field("legalStatus", &M::LegalStatus);
  f.Field("indicatedFor", &M::IndicatedFor);
  f.Field("intendedUse", &M::IntendedUse);
  f.Field("modeOfApplication", &M::ModeOfApplication);
  f.Field("dosage", &M::Dosage);
  f.Field("storage", &M::Storage);
  f.Field("disposal", &M::Disposal);
  f.Field("warnings", &M::Warnings);
  f.Field("authorisationNumber", &M::AuthorisationNumber);
  f.Field("shelfLife", &M::ShelfLife);
  f.Field("shelfLifeAfterOpening", &M::ShelfLifeAfterOpening);
}

static void JsonFields(json::Fields<InspectionContent>& f) {
  using I = InspectionContent;
  f.Field("method", &I::Method);
  f.Field("limits", &I::Limits);
  f.Field("sampling", &I::Sampling);
  f.Field("sampleCount", &I::SampleCount);
  f.Field("conditions", &I::Conditions);
  f.Field("organoleptic", &I::Organoleptic);
  f.Field("targetColour", &I::TargetColour);
  f.Field("targetOdour", &I::TargetOdour);
  f.Field("procedure", &I::Procedure);
}

static void JsonFields(json::Fields<Content>& f) {
  // Each part becomes a nested object of its own, so the "shelfLife" of the plausibility part and
  // the "shelfLife" of the manufacture part do not collide.
  f.Field("plausibility", &Content::Plausibility);
  f.Field("manufacture", &Content::Manufacture);
  f.Field("inspection", &Content::Inspection);
}

}  // namespace veltrano::products

namespace veltrano::repository::products {

namespace {

using batchproduction::Kind;
using batchproduction::Route;

// List and Superseded sort records by these prefixes, so no prefix may be the beginning of
// another, and changing one hides or breaks the records stored under it.
constexpr std::string_view kTypePrefix = "type:";
constexpr std::string_view kSupersededPrefix = "superseded:";
constexpr std::string_view kSequencePrefix = "sequence:";
// Records asked for per store call, not a cap on the result: listRecords goes on until the cursor
// is empty.
constexpr int kPageSize = 200;

// ---- Stored records ----

struct profileRecord {
  // EncodeProductType fills this struct by position. All six members are strings, so a changed
  // order here would still compile and put values under the wrong names.
  std::string kind;
  std::string applicationRoute;
  std::string thc;
  std::string cbd;
  std::string scale;
  std::string correctionFactor;

  static void JsonFields(json::Fields<profileRecord>& f) {
    f.Field("kind", &profileRecord::kind);
    f.Field("applicationRoute", &profileRecord::applicationRoute);
    f.Field("thc", &profileRecord::thc);
    f.Field("cbd", &profileRecord::cbd);
    f.Field("scale", &profileRecord::scale);
    f.Field("correctionFactor", &profileRecord::correctionFactor);
  }
};

struct certificateRecord {
  std::string subject;
  std::string serial;
  std::vector<std::string> chain;

  static void JsonFields(json::Fields<certificateRecord>& f) {
    f.Field("subject", &certificateRecord::subject);
    f.Field("serial", &certificateRecord::serial);
    // An empty chain is left out of the JSON, so a certificate without one is stored as subject
    // and serial alone.
    f.Field("chain", &certificateRecord::chain, json::kOmitEmpty);
  }
};

struct signatureRecord {
  std::string kind;
  std::string algorithm;
  std::string value;
  std::string signedBy;
  time::Time signedAt;
  std::int64_t payloadVersion = 0;
  std::string container;
  std::optional<certificateRecord> certificate;

  static void JsonFields(json::Fields<signatureRecord>& f) {
    f.Field("kind", &signatureRecord::kind);
    f.Field("algorithm", &signatureRecord::algorithm);
    f.Field("value", &signatureRecord::value);
    f.Field("signedBy", &signatureRecord::signedBy);
    f.Field("signedAt", &signatureRecord::signedAt);
    f.Field("payloadVersion", &signatureRecord::payloadVersion);
    // The container and the certificate are optional parts of a signature and are not written when
    // empty; the members before them are written even when empty.
    f.Field("container", &signatureRecord::container, json::kOmitEmpty);
    f.Field("certificate", &signatureRecord::certificate, json::kOmitEmpty);
  }
};

struct productTypeRecord {
  std::string key;
  std::string productName;
  std::string productKey;
  std::int64_t sequence = 0;
  std::string docNrPlausibility;
  std::string docNrManufacture;
  std::string docNrInspection;
  profileRecord profile;
  // The domain type itself, described by the JsonFields overloads above. A member added to the
  // domain content also needs a line there, or it is not stored.
  dom::Content content;
  // The three numbers are stored as integers; weights pass through inventory::Grams without any
  // scaling in this store.
  std::int64_t fillWeightMg = 0;
  std::int64_t packageCount = 0;
  std::int64_t totalMg = 0;
  std::string responsible;
  std::string status;
  std::optional<signatureRecord> signature;
  time::Time createdAt;
  time::Time updatedAt;

  static void JsonFields(json::Fields<productTypeRecord>& f) {
    using R = productTypeRecord;
    f.Field("key", &R::key);
    f.Field("productName", &R::productName);
    f.Field("productKey", &R::productKey);
    f.Field("sequence", &R::sequence);
    f.Field("docNrPlausibility", &R::docNrPlausibility);
    f.Field("docNrManufacture", &R::docNrManufacture);
    f.Field("docNrInspection", &R::docNrInspection);
    f.Field("profile", &R::profile);
    f.Field("content", &R::content);
    f.Field("fillWeightMg", &R::fillWeightMg);
    f.Field("packageCount", &R::packageCount);
    f.Field("totalMg", &R::totalMg);
    f.Field("responsible", &R::responsible);
    f.Field("status", &R::status);
    // Written without the omit option, unlike the certificate inside it, so an unsigned record
    // still goes through this field.
    f.Field("signature", &R::signature);
    f.Field("createdAt", &R::createdAt);
    f.Field("updatedAt", &R::updatedAt);
  }
};

// The payload of a counter record. The key is written along with the number, but decoding uses the
// number alone, since the record ID already ties the counter to its key.
struct sequenceRecord {
  std::string key;
  std::int64_t sequence = 0;

  static void JsonFields(json::Fields<sequenceRecord>& f) {
    f.Field("key", &sequenceRecord::key);
    f.Field("sequence", &sequenceRecord::sequence);
  }
};

// ---- Errors ----

veltrano::Error tenantUnknown(veltrano::Error cause) {
  return dom::Error(dom::kCodeTenantUnknown).WithCause(std::move(cause));
}

// A failure that already holds a product-type error passes unchanged; anything else is internal.
veltrano::Error wrap(std::string_view key, veltrano::Error err) {
  // An empty error stays empty, so callers may wrap a result without testing it first. Wrapping
  // twice is harmless too: the first call makes a domain error, the second passes it on, and the
  // key named closest to the failure is kept.
  if (!err || dom::AsError(err)) return err;
  return dom::Error(dom::kCodeInternal, key).WithCause(std::move(err));
}

// The pharmacy, then the key; empty when both pass.
veltrano::Error checkScope(const tenant::ID& pharmacy, const dom::Key& key) {
  // The pharmacy is tested first, so when both are bad the caller gets the tenant error. List has
  // no key and runs the pharmacy test on its own.
  if (veltrano::Error err = pharmacy.Validate()) return tenantUnknown(err);
  if (key.IsZero()) return dom::Error(dom::kCodeKeyInvalid);
  return {};
}

// ---- Vocabularies ----

// An empty word is the default of records written before the member existed. "unknown" and "none" are
// what the writer spells for an unset kind and route; they are read back as unset, so that such a record
// never locks the pharmacy out of its list.
Result<Kind> kindOf(std::string_view word) {
  // For example, "" and "flower" both give kFlower and "unknown" gives the zero value, while a
  // word such as "Flower" is refused because the comparison is exact.
  if (word == "flower" || word.empty()) return Kind::kFlower;
  if (word == "extract") return Kind::kExtract;
  if (word == "unknown") return Kind(0);
  return Fail(errors::New(Sprintf("stored document set %s %q is outside the vocabulary", "kind", word)));
}

Result<Route> routeOf(std::string_view word) {
  if (word == "inhalation" || word.empty()) return Route::kInhalation;
  if (word == "peroral") return Route::kPeroral;
  if (word == "none") return Route::kNone;
  return Fail(errors::New(Sprintf("stored document set %s %q is outside the vocabulary", "applicationRoute", word)));
}

// Unlike kind and route, a status has no default: an empty word fails, because a record must not
// be taken for open or released without saying so.
Result<dom::Status> statusOf(std::string_view word) {
  if (word == "open") return dom::Status::kOpen;
  if (word == "released") return dom::Status::kReleased;
  if (word == "unknown") return dom::Status(0);
  return Fail(errors::New(Sprintf("stored document set status %q is outside the vocabulary", word)));
}

// ---- Listing ----

Result<std::vector<store::Record>> listRecords(const Context& ctx, store::Store& st, const tenant::ID& pharmacy) {
  // Collects the whole collection of the pharmacy, whatever the prefix; the callers pick the
  // records they need. A failure on a later page discards the pages already read, so a caller
  // never gets a partial list.
  std::vector<store::Record> out;
  store::ListQuery q;
  q.Limit = kPageSize;
  while (true) {
    auto page = st.Documents().List(ctx, pharmacy, store::kProductTypes, q);
    if (!page) return Fail(page.error());
    for (store::Record& r : page->Records) out.push_back(std::move(r));
    // The empty cursor marks the last page. This test has to come before the comparison below,
    // because q.After is itself empty on the first round and a single page would otherwise look
    // like a repeated cursor.
    if (page->NextCursor.empty()) break;
    // A store that hands back the cursor it was given would make this loop run forever and gather
    // the same page again and again.
    if (page->NextCursor == q.After) {
      return Fail(errors::New(Sprintf("%s listing repeated its cursor", store::kProductTypes.String())));
    }
    q.After = std::move(page->NextCursor);
  }
  return out;
}

// The current record of the key as stored, with its version; nothing when there is none.
struct Stored {
  dom::ProductType pt;
  // Save passes this on as the expected version of its put, so it must come from the same read as
  // pt.
  std::int64_t version = 0;
};

// The store is a parameter so that Save and NextDocumentSequence can read through their
// transaction handle and Get through the plain store. Failures come back already wrapped with the
// key.
Result<std::optional<Stored>> readCurrent(const Context& ctx, store::Store& st, const tenant::ID& pharmacy,
                                          const dom::Key& key) {
  auto rec = st.Documents().Get(ctx, pharmacy, store::kProductTypes, TypeID(key));
  if (!rec) {
    // A missing record is a successful result holding an empty optional. Callers therefore test
    // twice: first the Result for failure, then the optional for absence.
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::optional<Stored>();
    return Fail(wrap(key.String(), rec.error()));
  }
  auto pt = DecodeProductType(rec->Payload);
  if (!pt) return Fail(wrap(key.String(), pt.error()));
  return std::optional<Stored>(Stored{std::move(*pt), rec->Version});
}

}  // namespace

// ---- Stored forms ----

std::string TypeID(const dom::Key& key) { return std::string(kTypePrefix) + key.String(); }

// Sequence 3 gives "superseded:3:" followed by the key, so there is one archived copy for each
// sequence of a key. Save builds the same ID to look for the copy, so the form must stay the same
// for both.
std::string SupersededID(std::int64_t sequence, const dom::Key& key) {
  return std::string(kSupersededPrefix) + std::to_string(sequence) + ":" + key.String();
}

std::string SequenceID(const dom::Key& key) { return std::string(kSequencePrefix) + key.String(); }

// A new member of the domain type has to be added to productTypeRecord, to its JsonFields, here
// and in DecodeProductType. Left out of any of them, it is lost on the way through the store
// without an error.
Result<std::string> EncodeProductType(const dom::ProductType& pt) {
  productTypeRecord r;
  r.key = pt.Key.String();
  r.productName = pt.ProductName;
  r.productKey = pt.ProductKey;
  r.sequence = pt.Sequence;
  r.docNrPlausibility = pt.DocNrPlausibility;
  r.docNrManufacture = pt.DocNrManufacture;
  r.docNrInspection = pt.DocNrInspection;
  // Filled by position, in the member order of profileRecord.
  r.profile = profileRecord{batchproduction::String(pt.Profile.Kind),
                            batchproduction::String(pt.Profile.ApplicationRoute),
                            pt.Profile.THC,
                            pt.Profile.CBD,
                            pt.Profile.Scale,
                            pt.Profile.CorrectionFactor};
  r.content = pt.Content;
  r.fillWeightMg = pt.FillWeight.Int();
  r.packageCount = pt.PackageCount;
  r.totalMg = pt.TotalGrams.Int();
  r.responsible = pt.Responsible;
  r.status = dom::String(pt.Status);
  if (pt.Signature) {
    const dom::Signature& s = *pt.Signature;
    signatureRecord sr;
    sr.kind = dom::String(s.Kind);
    sr.algorithm = s.Algorithm;
    sr.value = s.Value;
    sr.signedBy = s.SignedBy;
    // Times are brought to UTC before writing, so the stored text does not depend on the zone the
    // caller worked in.
    sr.signedAt = s.SignedAt.UTC();
    sr.payloadVersion = s.PayloadVersion;
    sr.container = s.Container;
    if (s.Certificate)
      sr.certificate = certificateRecord{s.Certificate->Subject, s.Certificate->Serial, s.Certificate->Chain};
    r.signature = std::move(sr);
  }
  r.createdAt = pt.CreatedAt.UTC();
  r.updatedAt = pt.UpdatedAt.UTC();
  return json::Marshal(r);
}

// Checks everything that can fail before it builds the domain object. Apart from what ParseKey
// gives, errors leave here unwrapped, and the repository's methods add the key or record ID.
Result<dom::ProductType> DecodeProductType(std::string_view payload) {
  productTypeRecord r;
  if (veltrano::Error err = json::Unmarshal(payload, r)) return Fail(err);
  Result<dom::Key> key = dom::ParseKey(r.key);
  if (!key) return Fail(key.error());
  Result<dom::Status> status = statusOf(r.status);
  if (!status) return Fail(status.error());
  Result<Kind> kind = kindOf(r.profile.kind);
  if (!kind) return Fail(kind.error());
  Result<Route> route = routeOf(r.profile.applicationRoute);
  if (!route) return Fail(route.error());

  // Nothing fails from here on. The strings are moved out of r, which is local, so a member of r
  // must not be read again after its move.
  dom::ProductType pt;
  pt.Key = *key;
  pt.ProductName = std::move(r.productName);
  pt.ProductKey = std::move(r.productKey);
  pt.Profile.Kind = *kind;
  pt.Profile.ApplicationRoute = *route;
  pt.Profile.THC = std::move(r.profile.thc);
  pt.Profile.CBD = std::move(r.profile.cbd);
  pt.Profile.Scale = std::move(r.profile.scale);
  pt.Profile.CorrectionFactor = std::move(r.profile.correctionFactor);
  pt.Sequence = r.sequence;
  pt.DocNrPlausibility = std::move(r.docNrPlausibility);
  pt.DocNrManufacture = std::move(r.docNrManufacture);
  pt.DocNrInspection = std::move(r.docNrInspection);
  pt.Content = std::move(r.content);
  pt.FillWeight = inventory::Grams(r.fillWeightMg);
  pt.PackageCount = r.packageCount;
  pt.TotalGrams = inventory::Grams(r.totalMg);
  pt.Responsible = std::move(r.responsible);
  pt.Status = *status;
  pt.CreatedAt = r.createdAt;
  pt.UpdatedAt = r.updatedAt;
  if (r.signature) {
    signatureRecord& sr = *r.signature;
    dom::Signature s;
    // Only "qes" gives a qualified signature. Any other word reads as internal without an error,
    // so an unfamiliar word cannot raise the rank of a signature.
    s.Kind = sr.kind == "qes" ? dom::SignatureKind::kQualified : dom::SignatureKind::kInternal;
    s.Algorithm = std::move(sr.algorithm);
    s.Value = std::move(sr.value);
    s.SignedBy = std::move(sr.signedBy);
    s.SignedAt = sr.signedAt;
    s.PayloadVersion = sr.payloadVersion;
    s.Container = std::move(sr.container);
    if (sr.certificate) {
      s.Certificate = signatures::Certificate{std::move(sr.certificate->subject), std::move(sr.certificate->serial),
                                              std::move(sr.certificate->chain)};
    }
    pt.Signature = std::move(s);
  }
  return pt;
}

// ---- Operations ----

ProductTypeRepository::ProductTypeRepository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  // The test is on the member because the parameter has already been emptied by the move. The
  // methods rely on it and use store_ without testing again.
  if (!store_) throw Panic("products: nil store");
}

Result<std::optional<dom::ProductType>> ProductTypeRepository::Get(const Context& ctx, const tenant::ID& pharmacy,
                                                                   const dom::Key& key) {
  if (veltrano::Error err = checkScope(pharmacy, key)) return Fail(err);
  auto stored = readCurrent(ctx, *store_, pharmacy, key);
  if (!stored) return Fail(stored.error());
  if (!*stored) return std::optional<dom::ProductType>();
  return std::optional<dom::ProductType>(std::move((*stored)->pt));
}

Result<std::vector<dom::ProductType>> ProductTypeRepository::List(const Context& ctx, const tenant::ID& pharmacy) {
  if (veltrano::Error err = pharmacy.Validate()) return Fail(tenantUnknown(err));
  auto records = listRecords(ctx, *store_, pharmacy);
  if (!records) return Fail(wrap("", records.error()));
  // The store lists by creation time; the key order comes from the ids.
  std::stable_sort(records->begin(), records->end(),
                   [](const store::Record& a, const store::Record& b) { return a.ID < b.ID; });
  std::vector<dom::ProductType> out;
  for (const store::Record& rec : *records) {
    // Only current versions are decoded; archived copies and counters are skipped. As the records
    // are already sorted by ID and share this prefix, the result follows the text order of the
    // keys.
    if (rec.ID.starts_with(kTypePrefix)) {
      auto pt = DecodeProductType(rec.Payload);
      // The record ID is named in the error, since the key inside the payload may be the very
      // thing that could not be read.
      if (!pt) return Fail(wrap(rec.ID, pt.error()));
      out.push_back(std::move(*pt));
    } else if (!rec.ID.starts_with(kSupersededPrefix) && !rec.ID.starts_with(kSequencePrefix)) {
      // An ID with none of the three prefixes fails the whole listing instead of being passed
      // over. A further sort of record in this collection therefore has to be added to the
      // condition above first.
      return Fail(wrap(rec.ID, errors::New(Sprintf("record of an unknown kind in %s", store::kProductTypes.String()))));
    }
  }
  return out;
}

veltrano::Error ProductTypeRepository::Save(const Context& ctx, const tenant::ID& pharmacy,
                                            const dom::ProductType& pt) {
  if (veltrano::Error err = checkScope(pharmacy, pt.Key)) return err;
  const std::string& key = pt.Key.String();
  // Encoded before the transaction opens, so a version that cannot be encoded fails without
  // touching the store.
  auto payload = EncodeProductType(pt);
  if (!payload) return wrap(key, payload.error());
  veltrano::Error err = store_->InTx(ctx, [&](store::Store& tx) -> veltrano::Error {
    // Refuse to overwrite a release nobody archived, or a newer version.
    auto stored = readCurrent(ctx, tx, pharmacy, pt.Key);
    if (!stored) return stored.error();
    // Stays 0 when the key has no current record yet; otherwise it becomes the version read in
    // this transaction.
    std::int64_t expected = 0;
    if (*stored) {
      const dom::ProductType& current = (*stored)->pt;
      // A released version may be replaced only once its archived copy exists. With a released
      // sequence 3 stored, the record "superseded:3:" plus the key must be found; if not, the save
      // is refused and the error carries the manufacture document number of the stored version.
      if (current.Released()) {
        auto copy = tx.Documents().Get(ctx, pharmacy, store::kProductTypes, SupersededID(current.Sequence, pt.Key));
        if (!copy) {
          // Only a missing copy means that the release was not archived. Other read failures prove
          // nothing about that and are reported as such.
          if (!errors::Is(copy.error(), store::kErrNotFound)) return wrap(key, copy.error());
          return dom::Error(dom::kCodeReleasedSinceRead, key).WithDocNr(current.DocNrManufacture);
        }
      }
      // With sequence 4 stored, a save of 3 is refused, while 4 and 5 go on. Equality has to pass
      // so that the current version can be saved again under its own number.
      if (pt.Sequence < current.Sequence) return dom::Error(dom::kCodeReleasedSinceRead, key);
      expected = (*stored)->version;
    }
    store::PutRequest req;
    req.ID = TypeID(pt.Key);
    // Copied, not moved, so the callback leaves the encoded payload intact and would write the
    // same bytes if it ran again.
    req.Payload = *payload;
    req.ExpectedVersion = expected;
    auto put = tx.Documents().Put(ctx, pharmacy, store::kProductTypes, req);
    if (!put) return wrap(key, put.error());
    return {};
  });
  // Covers failures of the transaction itself. Domain errors pass through unchanged, and an empty
  // error stays empty, which is the success case.
  return wrap(key, err);
}

// Has to run before Save replaces a released version. The ID is made from the sequence of the
// version passed in, so the caller must hand over the version being replaced, not its successor.
veltrano::Error ProductTypeRepository::Archive(const Context& ctx, const tenant::ID& pharmacy,
                                               const dom::ProductType& pt) {
  if (veltrano::Error err = checkScope(pharmacy, pt.Key)) return err;
  const std::string& key = pt.Key.String();
  auto payload = EncodeProductType(pt);
  if (!payload) return wrap(key, payload.error());
  store::PutRequest req;
  req.ID = SupersededID(pt.Sequence, pt.Key);
  req.Payload = std::move(*payload);
  // No record is read beforehand, so there is no version to expect; -1 stands in its place, where
  // Save passes 0 or the version it read.
  req.ExpectedVersion = -1;
  auto put = store_->Documents().Put(ctx, pharmacy, store::kProductTypes, req);
  if (!put) return wrap(key, put.error());
  return {};
}

// The ID begins with the sequence, not the key, so the copies of one key cannot be picked by
// prefix. The whole collection is read and filtered here.
Result<std::vector<dom::ProductType>> ProductTypeRepository::Superseded(const Context& ctx, const tenant::ID& pharmacy,
                                                                        const dom::Key& key) {
  if (veltrano::Error err = checkScope(pharmacy, key)) return Fail(err);
  auto records = listRecords(ctx, *store_, pharmacy);
  if (!records) return Fail(wrap(key.String(), records.error()));
  std::vector<dom::ProductType> out;
  for (const store::Record& rec : *records) {
    if (!rec.ID.starts_with(kSupersededPrefix)) continue;
    auto pt = DecodeProductType(rec.Payload);
    if (!pt) return Fail(wrap(rec.ID, pt.error()));
    // The key is compared in its decoded form, so a copy that cannot be decoded fails the call
    // whichever key it belongs to.
    if (pt->Key == key) out.push_back(std::move(*pt));
  }
  // Newest first: sequences 2, 10 and 3 come out as 10, 3, 2. The numbers are compared because in
  // the IDs they are unpadded text, where "10" would come before "2".
  std::stable_sort(out.begin(), out.end(),
                   [](const dom::ProductType& a, const dom::ProductType& b) { return a.Sequence > b.Sequence; });
  return out;
}

veltrano::Error ProductTypeRepository::Delete(const Context& ctx, const tenant::ID& pharmacy, const dom::Key& key) {
  if (veltrano::Error err = checkScope(pharmacy, key)) return err;
  veltrano::Error err = store_->Documents().Delete(ctx, pharmacy, store::kProductTypes, TypeID(key));
  // Handled before wrap, which would turn the store's own not-found error into an internal one.
  if (errors::Is(err, store::kErrNotFound)) return dom::Error(dom::kCodeNotFound, key.String());
  return wrap(key.String(), err);
}

// Describes the counter record and a lower bound for it, and leaves the reservation to
// reserve::Next. The functions below capture by reference, so neither they nor the counter may be
// kept beyond this call.
Result<std::int64_t> ProductTypeRepository::NextDocumentSequence(const Context& ctx, const tenant::ID& pharmacy,
                                                                 const dom::Key& key) {
  if (veltrano::Error err = checkScope(pharmacy, key)) return Fail(err);
  reserve::Counter counter;
  counter.Collection = store::kProductTypes;
  counter.ID = SequenceID(key);
  counter.Decode = [&key](std::string_view payload) -> Result<std::int64_t> {
    sequenceRecord r;
    if (veltrano::Error err = json::Unmarshal(payload, r)) return Fail(err);
    // Zero, the default of the struct, and negative numbers are refused, so a damaged counter
    // record is reported instead of being counted on from.
    if (r.sequence <= 0) return Fail(dom::Error(dom::kCodeSequenceInvalid, key.String(), "sequence"));
    return r.sequence;
  };
  counter.Encode = [&key](std::int64_t next) -> Result<store::Bytes> {
    return json::Marshal(sequenceRecord{key.String(), next});
  };
  // The sequence printed on the current version.
  const reserve::Floor printedSequence = [&](const Context& c, store::Store& tx) -> Result<std::int64_t> {
    // Read through the handle that reserve::Next passes in, not through store_, so the lower bound
    // comes from the same view of the store as the reservation.
    auto stored = readCurrent(c, tx, pharmacy, key);
    if (!stored) return Fail(stored.error());
    // With a current version at sequence 7 the bound is 7, even if the counter record is gone.
    // Without a current version, as after Delete, it is 0 and the counter alone decides.
    return *stored ? (*stored)->pt.Sequence : 0;
  };
  auto next = reserve::Next(ctx, *store_, pharmacy, printedSequence, counter);
  if (!next) return Fail(wrap(key.String(), next.error()));
  return next;
}

}  // namespace veltrano::repository::products
