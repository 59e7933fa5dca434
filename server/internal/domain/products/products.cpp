/*
 * Forms product-type records: it normalises the key, numbers the three documents, settles the
 * total quantity and turns a released record into the reference a batch receives. NewProductType
 * ties this together; it resolves the key, asks checkSupersede about the existing record, checks
 * the rest of the input and only then fills a new open record. Bad input comes back as an Error
 * with a code, while a missing zone or clock reading throws a Panic. Nothing is stored here, so
 * the sequence and the existing record come from the caller.
 */
#include "server/internal/domain/products/products.h"

#include "base/format.h"
#include "base/panic.h"
#include "base/text.h"

namespace veltrano::products {

namespace {

// Ten billion milligrams are 10,000 kg. The bound applies to a total given directly as well as to
// one computed from fill weight and count.
constexpr std::int64_t kMaxTotalMilligrams = 10'000'000'000;
constexpr auto kFutureTolerance = std::chrono::seconds(2);

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Gives DocumentNumberOf something lasting to return by reference for an unknown kind; a temporary
// would dangle.
const std::string kNoNumber;

}  // namespace

// ---- Key ----

std::optional<std::string> normalizeKey(std::string_view text) {
  // Rejoining the words with one space drops leading, trailing and repeated blanks, so "  Foo
  // BAR " and "foo bar" give the same key.
  std::string joined;
  for (std::string_view piece : text::Fields(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  std::string lower = text::ToLower(joined);
  if (lower.empty()) return std::nullopt;
  std::size_t runes = 0;
  for (std::size_t pos = 0; pos < lower.size();) {
    text::DecodedRune r = text::DecodeRune(lower, pos);
    if (text::IsControl(r.rune) || text::IsFormat(r.rune)) return std::nullopt;
    // Advances by the bytes of the decoded rune, so the limit counts code points: a two-byte
    // letter counts once.
    pos += static_cast<std::size_t>(r.size);
    ++runes;
  }
  if (runes > kMaxKeyRunes) return std::nullopt;
  return lower;
}

std::optional<Key> KeyOf(std::string_view productKey, std::string_view productName) {
  // A product key without a normal form, for example one over 200 code points, is passed over
  // silently and the name decides.
  if (auto k = normalizeKey(productKey)) return Key(std::move(*k));
  if (auto k = normalizeKey(productName)) return Key(std::move(*k));
  return std::nullopt;
}

Result<Key> ParseKey(std::string_view text) {
  std::optional<std::string> k = normalizeKey(text);
  // Accepts only what normalising leaves unchanged: "foo bar" passes, "Foo bar" is refused rather
  // than corrected.
  if (!k || *k != text) return Fail(Error(kCodeKeyInvalid, text));
  return Key(std::move(*k));
}

// ---- Vocabularies ----

std::string String(Status s) {
  switch (s) {
    case Status::kOpen: return "open";
    case Status::kReleased: return "released";
  }
  return "unknown";
}

std::string String(DocumentKind k) {
  switch (k) {
    case DocumentKind::kPlausibility: return "plausibility";
    case DocumentKind::kManufacture: return "manufacture";
    case DocumentKind::kInspection: return "inspection";
  }
  return "unknown";
}

std::string_view Prefix(DocumentKind k) {
  switch (k) {
    case DocumentKind::kPlausibility: return "PF";
    case DocumentKind::kManufacture: return "FH";
    case DocumentKind::kInspection: return "FA";
  }
  // DocumentNumber relies on this empty prefix to refuse an unknown kind.
  return {};
}

std::string String(SignatureKind k) { return k == SignatureKind::kQualified ? "qes" : "internal"; }

// ---- Profile and content ----

Profile Profile::normalized() const {
  Profile p;
  p.Kind = IsExtract() ? batchproduction::Kind::kExtract : batchproduction::Kind::kFlower;
  p.ApplicationRoute =
      ApplicationRoute == batchproduction::Route::kNone ? batchproduction::Route::kInhalation : ApplicationRoute;
  p.THC = trimmed(THC);
  p.CBD = trimmed(CBD);
  p.Scale = trimmed(Scale);
  p.CorrectionFactor = trimmed(CorrectionFactor);
  return p;
}

namespace {

// Walks the content in its binding order: each text, and each list with its items.
template <class OnText, class OnList>
void walk(const Content& c, OnText onText, OnList onList) {
  const PlausibilityContent& p = c.Plausibility;
  for (const std::string* s :
       {&p.StartingMaterial, &p.ApplicationRoute, &p.DosageForm, &p.RiskClass, &p.RiskScore, &p.RiskQuantity,
        &p.Harmlessness, &p.Preservation, &p.ConcentrationDose, &p.Stability, &p.StabilityMeasures, &p.Compatibility,
        &p.ShelfLifeLeadIn, &p.ShelfLife, &p.FinalAssessment}) {
    onText(*s);
  }
  const ManufactureContent& m = c.Manufacture;
  for (const std::string* s : {&m.Workplace, &m.ProtectiveMeasures, &m.Technique, &m.Equipment, &m.Steps,
                               &m.ProductionSurcharge, &m.PrimaryPackaging, &m.Scale}) {
    onText(*s);
  }
  // The list keeps its place between Scale and LegalStatus; moving this call would change the
  // sequence that texts and fields return.
  onList(m.InProcessControls);
  for (const std::string* s :
       {&m.LegalStatus, &m.IndicatedFor, &m.IntendedUse, &m.ModeOfApplication, &m.Dosage, &m.Storage, &m.Disposal,
        &m.Warnings, &m.AuthorisationNumber, &m.ShelfLife, &m.ShelfLifeAfterOpening}) {
    onText(*s);
  }
  const InspectionContent& i = c.Inspection;
  for (const std::string* s : {&i.Method, &i.Limits, &i.Sampling, &i.SampleCount, &i.Conditions, &i.Organoleptic,
                               &i.TargetColour, &i.TargetOdour}) {
    onText(*s);
  }
  onList(i.Procedure);
}

}  // namespace

// The views point into this Content, so they must not outlive it or a change to its strings.
std::vector<std::string_view> Content::texts() const {
  std::vector<std::string_view> out;
  walk(
      *this, [&](const std::string& s) { out.emplace_back(s); },
      [&](const std::vector<std::string>& list) { out.insert(out.end(), list.begin(), list.end()); });
  return out;
}

std::vector<std::string> Content::fields() const {
  std::vector<std::string> out;
  walk(
      *this, [&](const std::string& s) { out.push_back(s); },
      [&](const std::vector<std::string>& list) {
        // The count marks where a list ends: {"a", "b"} gives "2", "a", "b" and an empty list
        // gives "0". Without it, different splits of items between a list and its neighbours could
        // flatten to the same sequence.
        out.push_back(std::to_string(list.size()));
        out.insert(out.end(), list.begin(), list.end());
      });
  return out;
}

bool Content::Empty() const {
  for (std::string_view s : texts()) {
    if (!text::TrimSpace(s).empty()) return false;
  }
  return true;
}

// ---- The record ----

const std::string& ProductType::DocumentNumberOf(DocumentKind kind) const {
  switch (kind) {
    case DocumentKind::kPlausibility: return DocNrPlausibility;
    case DocumentKind::kManufacture: return DocNrManufacture;
    case DocumentKind::kInspection: return DocNrInspection;
  }
  return kNoNumber;
}

Result<std::string> DocumentNumber(DocumentKind kind, time::Time createdAt, const std::optional<time::Zone>& loc,
                                   std::int64_t sequence) {
  if (!loc) {
    throw Panic(
        "products: DocumentNumber requires an explicit location; an implicit UTC fallback misdates every document "
        "created after 22:00 local time");
  }
  std::string_view prefix = Prefix(kind);
  if (prefix.empty()) return Fail(Error(kCodeDocumentKindUnknown));
  if (sequence <= 0) return Fail(Error(kCodeSequenceInvalid, "", "sequence"));
  if (createdAt.IsZero()) return Fail(Error(kCodeCreationDateInvalid, "", "createdAt"));
  time::Civil local = time::InZone(createdAt, *loc);
  // The widths are minimums: sequence 7 prints as "07" and 123 as "123". The year keeps its last
  // two digits, so 5 March 2025 in the given zone becomes 250305.
  return Sprintf("%s%02d%02d%02d-%02d", prefix, local.year % 100, local.month, local.day, sequence);
}

Result<Key> inputKey(const CreateInput& input) {
  std::optional<Key> k = KeyOf(input.ProductKey, input.ProductName);
  if (!k) return Fail(Error(kCodeProductNameRequired, "", "productName"));
  return *k;
}

veltrano::Error checkSupersede(const std::optional<ProductType>& existing, bool force) {
  // Only a released record without force blocks; the error then carries that record's manufacture
  // number. The return type is qualified because plain Error means this namespace's own class.
  if (!existing || force || !existing->Released()) return {};
  return Error(kCodeAlreadyReleased, existing->Key.String()).WithDocNr(existing->DocNrManufacture);
}

namespace {

Result<inventory::Grams> totalGrams(const CreateInput& in) {
  const std::int64_t fill = in.FillWeight.Int();
  const std::int64_t count = in.PackageCount;
  const std::int64_t total = in.TotalGrams.Int();
  if (fill < 0 || count < 0 || total < 0) return Fail(Error(kCodeQuantityInvalid));
  // A positive total wins, and fill weight and count are then not compared with it.
  if (total > 0) {
    if (total > kMaxTotalMilligrams) return Fail(Error(kCodeQuantityInvalid, "", "totalGrams"));
    return in.TotalGrams;
  }
  // Zero in either factor means no total is known yet, and returning here also keeps the division
  // below from dividing by zero.
  if (fill == 0 || count == 0) return inventory::Grams(0);
  // Dividing the bound avoids overflow in the product: with a count of 3, a fill weight up to
  // 3,333,333,333 passes.
  if (fill > kMaxTotalMilligrams / count) return Fail(Error(kCodeQuantityInvalid, "", "fillWeight"));
  return inventory::Grams(fill * count);
}

}  // namespace

Result<ProductType> NewProductType(time::Time now, const std::optional<time::Zone>& loc, std::int64_t sequence,
                                   const std::optional<ProductType>& existing, const CreateInput& input) {
  if (!loc) {
    throw Panic(
        "products: NewProductType requires an explicit location; an implicit UTC fallback misdates every document "
        "created after 22:00 local time");
  }
  if (now.IsZero()) throw Panic("products: NewProductType requires an injected clock reading");

  Result<Key> key = inputKey(input);
  if (!key) return Fail(key.error());
  if (veltrano::Error err = checkSupersede(existing, input.Force)) return Fail(err);
  // Refers to the string inside key, so key must stay alive and must not be moved from while k is
  // in use.
  const std::string& k = key->String();
  if (sequence <= 0) return Fail(Error(kCodeSequenceInvalid, k, "sequence"));
  if (batchproduction::CheckCorrectionFactor(input.Profile.CorrectionFactor)) {
    return Fail(Error(kCodeCorrectionFactorInvalid, k, "correctionFactor"));
  }
  // An override may lie any time in the past but at most two seconds after now. It dates the
  // document numbers and CreatedAt, while UpdatedAt keeps the clock reading.
  const time::Time created = input.CreatedAtOverride.IsZero() ? now : input.CreatedAtOverride;
  if (created > now + kFutureTolerance) return Fail(Error(kCodeCreationDateInFuture, k, "erstelldatum"));
  Result<inventory::Grams> total = totalGrams(input);
  if (!total) return Fail(total.error());

  ProductType pt;
  pt.Status = Status::kOpen;
  pt.Key = *key;
  pt.ProductName = trimmed(input.ProductName);
  pt.ProductKey = trimmed(input.ProductKey);
  pt.Profile = input.Profile.normalized();
  pt.Sequence = sequence;
  pt.Content = input.Content;
  pt.FillWeight = input.FillWeight;
  pt.PackageCount = input.PackageCount;
  pt.TotalGrams = *total;
  pt.Responsible = trimmed(input.Responsible);
  pt.CreatedAt = created;
  pt.UpdatedAt = now;

  // Filled by position in the loop below, so the order and length must match DocumentKinds(); a
  // further kind there would write past the end of this array.
  std::string* numbers[] = {&pt.DocNrPlausibility, &pt.DocNrManufacture, &pt.DocNrInspection};
  std::size_t i = 0;
  for (DocumentKind kind : DocumentKinds()) {
    Result<std::string> nr = DocumentNumber(kind, created, loc, sequence);
    if (!nr) return Fail(nr.error());
    *numbers[i++] = std::move(*nr);
  }
  return pt;
}

std::optional<Reference> ReleasedReference(const ProductType& pt) {
  // The status alone is not enough: signer, signature value, signing time and all three numbers
  // must be present too. The optional signature is tested here before it is dereferenced below.
  if (!pt.Released() || pt.Key.IsZero() || !pt.Signature) return std::nullopt;
  const Signature& s = *pt.Signature;
  if (text::TrimSpace(s.SignedBy).empty() || s.Value.empty() || s.SignedAt.IsZero()) return std::nullopt;
  if (pt.DocNrPlausibility.empty() || pt.DocNrManufacture.empty() || pt.DocNrInspection.empty()) return std::nullopt;
  return Reference{
      .Key = pt.Key.String(),
      .DocNrPlausibility = pt.DocNrPlausibility,
      .DocNrManufacture = pt.DocNrManufacture,
      .DocNrInspection = pt.DocNrInspection,
      .ReleasedBy = s.SignedBy,
      .ReleasedAt = s.SignedAt,
      .TotalGrams = pt.TotalGrams,
  };
}

// ---- Errors ----

std::string Error::Message() const {
  std::string out = Code;
  // Parts that are not set are left out, so an error with nothing but a code reads as just that
  // code.
  if (!Key.empty()) out += Sprintf(" [key %q]", Key);
  if (!Field.empty()) out += Sprintf(" [field %q]", Field);
  if (!ExistingDocNr.empty()) out += " [document " + ExistingDocNr + "]";
  if (Cause) out += ": " + Cause.Text();
  return out;
}

std::vector<veltrano::Error> Error::Causes() const {
  // An unset Cause must give an empty list, not a list holding an empty error.
  if (!Cause) return {};
  return {Cause};
}

const Error* AsError(const veltrano::Error& err) { return errors::As<Error>(err); }

std::string CodeOf(const veltrano::Error& err) {
  const Error* e = AsError(err);
  // Empty also for a chain that holds only other error types, even if those carry a code of their
  // own.
  return e ? e->Code : std::string();
}

}  // namespace veltrano::products
