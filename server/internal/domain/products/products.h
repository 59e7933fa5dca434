// Product types: the pharmacy's master record of one Defektur product, with its key, profile, the texts of
// its three regulatory documents and their numbers. Plain values and pure operations; the release is in
// release.h, loading and storing in service.h.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/domain/signatures/signatures.h"

namespace veltrano::products {

// ---- Key ----

// The identity of a product type, always in normal form: lower-case words separated by single spaces,
// 1 to 200 code points, no control or format characters. The zero key is empty.
class Key {
 public:
  Key() = default;

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }

  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  explicit Key(std::string text) : text_(std::move(text)) {}
  friend std::optional<Key> KeyOf(std::string_view productKey, std::string_view productName);
  friend Result<Key> ParseKey(std::string_view text);

  std::string text_;
};

inline constexpr std::size_t kMaxKeyRunes = 200;

// The normal form of a text, or nothing when it has none (empty, control or format characters, too long).
std::optional<std::string> normalizeKey(std::string_view text);
// The product key's normal form when it has one, else the name's.
std::optional<Key> KeyOf(std::string_view productKey, std::string_view productName);
// Only a text already in normal form; anything else "product_type.key_invalid" with the text as key.
Result<Key> ParseKey(std::string_view text);

// ---- Vocabularies ----

enum class Status : std::uint8_t { kOpen = 1, kReleased = 2 };
// "open", "released"; "unknown" for any other value.
std::string String(Status s);

enum class DocumentKind : std::uint8_t { kPlausibility = 1, kManufacture = 2, kInspection = 3 };
// "plausibility", "manufacture", "inspection"; "unknown" for any other value.
std::string String(DocumentKind k);
// "PF", "FH", "FA"; empty for any other value.
std::string_view Prefix(DocumentKind k);
inline constexpr std::array<DocumentKind, 3> DocumentKinds() {
  return {DocumentKind::kPlausibility, DocumentKind::kManufacture, DocumentKind::kInspection};
}

// ---- Profile and content ----

// The product data that releases cover from payload version 2 on.
struct Profile {
  batchproduction::Kind Kind{};
  batchproduction::Route ApplicationRoute = batchproduction::Route::kNone;
  std::string THC;  // declared contents as entered
  std::string CBD;
  std::string Scale;
  std::string CorrectionFactor;  // empty or a decimal the correction-factor rule accepts

  // The stored form: anything but an extract is a flower, no route is inhalation, texts trimmed.
  Profile normalized() const;
  bool IsExtract() const { return Kind == batchproduction::Kind::kExtract; }

  friend bool operator==(const Profile&, const Profile&) = default;
};

// The member order of the three records is binding: the release's content hash walks it.
struct PlausibilityContent {
  std::string StartingMaterial;
  std::string ApplicationRoute;
  std::string DosageForm;
  std::string RiskClass;
  std::string RiskScore;
  std::string RiskQuantity;
  std::string Harmlessness;
  std::string Preservation;
  std::string ConcentrationDose;
  std::string Stability;
  std::string StabilityMeasures;
  std::string Compatibility;
  std::string ShelfLifeLeadIn;
  std::string ShelfLife;
  std::string FinalAssessment;

  friend bool operator==(const PlausibilityContent&, const PlausibilityContent&) = default;
};

struct ManufactureContent {
  std::string Workplace;
  std::string ProtectiveMeasures;
  std::string Technique;
  std::string Equipment;
  std::string Steps;
  std::string ProductionSurcharge;
  std::string PrimaryPackaging;
  std::string Scale;
  std::vector<std::string> InProcessControls;
  std::string LegalStatus;
  std::string IndicatedFor;
  std::string IntendedUse;
  std::string ModeOfApplication;
  std::string Dosage;
  std::string Storage;
  std::string Disposal;
  std::string Warnings;
  std::string AuthorisationNumber;
  std::string ShelfLife;
  std::string ShelfLifeAfterOpening;

  friend bool operator==(const ManufactureContent&, const ManufactureContent&) = default;
};

struct InspectionContent {
  std::string Method;
  std::string Limits;
  std::string Sampling;
  std::string SampleCount;
  std::string Conditions;
  std::string Organoleptic;
  std::string TargetColour;
  std::string TargetOdour;
  std::vector<std::string> Procedure;

  friend bool operator==(const InspectionContent&, const InspectionContent&) = default;
};

// The texts of the three documents, stored as entered.
struct Content {
  PlausibilityContent Plausibility;
  ManufactureContent Manufacture;
  InspectionContent Inspection;

  // Every text, a list's items in the list's place.
  std::vector<std::string_view> texts() const;
  // As texts, with each list's item count (decimal) before its items.
  std::vector<std::string> fields() const;
  // Every text blank after trimming.
  bool Empty() const;

  friend bool operator==(const Content&, const Content&) = default;
};

// ---- The record ----

// What a caller supplies to form a product type.
struct CreateInput {
  std::string ProductKey;  // wins over the name when it gives a key
  std::string ProductName;
  products::Profile Profile;
  products::Content Content;
  inventory::Grams FillWeight;
  std::int64_t PackageCount = 0;
  inventory::Grams TotalGrams;  // 0: fill weight times package count
  std::string Responsible;
  time::Time CreatedAtOverride;  // zero: the clock reading
  bool Force = false;            // replace a released product type of the same key
};

enum class SignatureKind : std::uint8_t { kInternal = 0, kQualified = 1 };
// "qes" for a qualified signature, "internal" for every other value.
std::string String(SignatureKind k);

// The release of a product type.
struct Signature {
  SignatureKind Kind = SignatureKind::kInternal;
  std::string Algorithm;
  std::string Value;
  std::string SignedBy;  // trimmed
  time::Time SignedAt;
  std::int64_t PayloadVersion = 0;
  std::string Container;  // qualified signatures only
  std::optional<signatures::Certificate> Certificate;

  friend bool operator==(const Signature&, const Signature&) = default;
};

struct ProductType {
  products::Key Key;
  std::string ProductName;
  std::string ProductKey;
  products::Profile Profile;
  std::int64_t Sequence = 0;
  std::string DocNrPlausibility;
  std::string DocNrManufacture;
  std::string DocNrInspection;
  products::Content Content;
  inventory::Grams FillWeight;
  std::int64_t PackageCount = 0;
  inventory::Grams TotalGrams;
  std::string Responsible;
  products::Status Status = products::Status::kOpen;
  std::optional<products::Signature> Signature;
  time::Time CreatedAt;
  time::Time UpdatedAt;

  // The number of that document; empty for an unknown kind.
  const std::string& DocumentNumberOf(DocumentKind kind) const;
  bool Released() const { return Status == products::Status::kReleased; }

  friend bool operator==(const ProductType&, const ProductType&) = default;
};

// What a batch learns of a released product type.
struct Reference {
  std::string Key;
  std::string DocNrPlausibility;
  std::string DocNrManufacture;
  std::string DocNrInspection;
  std::string ReleasedBy;
  time::Time ReleasedAt;
  inventory::Grams TotalGrams;

  friend bool operator==(const Reference&, const Reference&) = default;
};

// The document number of one kind, "FH250305-07": prefix, the local date in loc and the sequence. No zone
// is a programming fault.
Result<std::string> DocumentNumber(DocumentKind kind, time::Time createdAt, const std::optional<time::Zone>& loc,
                                   std::int64_t sequence);

// Forms a new open product type. existing is the current record of the key, if any. No zone and a zero
// clock reading are programming faults.
Result<ProductType> NewProductType(time::Time now, const std::optional<time::Zone>& loc, std::int64_t sequence,
                                   const std::optional<ProductType>& existing, const CreateInput& input);

// The key of the input: "product_type.product_name_required" when neither key nor name gives one.
Result<Key> inputKey(const CreateInput& input);
// A released existing record blocks unless force is set.
[[nodiscard]] veltrano::Error checkSupersede(const std::optional<ProductType>& existing, bool force);

// The reference of a released, signed and numbered product type; nothing otherwise.
std::optional<Reference> ReleasedReference(const ProductType& pt);

// ---- Errors ----

inline constexpr std::string_view kCodeTenantUnknown = "tenant.unknown";
inline constexpr std::string_view kCodeProductNameRequired = "product_type.product_name_required";
inline constexpr std::string_view kCodeAlreadyReleased = "product_type.already_released";
inline constexpr std::string_view kCodeSequenceInvalid = "product_type.sequence_invalid";
inline constexpr std::string_view kCodeCorrectionFactorInvalid = "product_type.correction_factor_invalid";
inline constexpr std::string_view kCodeCreationDateInFuture = "product_type.creation_date_in_future";
inline constexpr std::string_view kCodeCreationDateInvalid = "product_type.creation_date_invalid";
inline constexpr std::string_view kCodeQuantityInvalid = "product_type.quantity_invalid";
inline constexpr std::string_view kCodeDocumentKindUnknown = "product_type.document_kind_unknown";
inline constexpr std::string_view kCodeKeyInvalid = "product_type.key_invalid";
inline constexpr std::string_view kCodeNotFound = "product_type.not_found";
inline constexpr std::string_view kCodePayloadVersionUnknown = "product_type.payload_version_unknown";
inline constexpr std::string_view kCodePharmacistRequired = "product_type.pharmacist_required";
inline constexpr std::string_view kCodeContentRequired = "product_type.content_required";
inline constexpr std::string_view kCodeSignerMissing = "product_type.signer_missing";
inline constexpr std::string_view kCodeSignatureFailed = "product_type.signature_failed";
inline constexpr std::string_view kCodeQESPayloadMismatch = "product_type.qes_payload_mismatch";
inline constexpr std::string_view kCodeQESFailed = "product_type.qes_failed";
inline constexpr std::string_view kCodeReleasedSinceRead = "product_type.released_since_read";
inline constexpr std::string_view kCodeInternal = "internal.error";
// Reasons of a release that does not verify.
inline constexpr std::string_view kCodeReleaseIntegrityInvalid = "product_type.release_integrity_invalid";
inline constexpr std::string_view kCodeReleaseUnverifiable = "product_type.release_unverifiable";

// The package's error, also used by the product-type store. Its codes are the package's own: the
// product-type API's fault mapper translates them into registered API errors.
class Error final : public ErrorNode, public FailureCoder {
 public:
  std::string Code;
  std::string Key;            // the product type concerned
  std::string Field;          // the input member concerned
  std::string ExistingDocNr;  // the number of the record that blocks the operation
  veltrano::Error Cause;

  Error() = default;
  explicit Error(std::string_view code, std::string_view key = {}, std::string_view field = {})
      : Code(code), Key(key), Field(field) {}

  std::string Message() const override;
  std::string TypeName() const override { return "*products.Error"; }
  std::vector<veltrano::Error> Causes() const override;
  std::string FailureCode() const override { return Code; }

  Error& WithCause(veltrano::Error cause) {
    Cause = std::move(cause);
    return *this;
  }
  Error& WithDocNr(std::string_view nr) {
    ExistingDocNr = std::string(nr);
    return *this;
  }

  operator veltrano::Error() const { return MakeError<Error>(*this); }  // NOLINT: implicit on purpose
};

// The first Error in err's chain, or nullptr.
const Error* AsError(const veltrano::Error& err);
// The Code of the first Error in err's chain; empty when there is none.
std::string CodeOf(const veltrano::Error& err);

}  // namespace veltrano::products
