/*
 * Turns a stored product type into one of three printable documents. Document refuses in a fixed
 * order, by kind, by release and by letterhead, and only then reads the wording and fills the
 * input of a generator. The production instruction of an extract takes a path of its own, with a
 * run and extract options, while everything else shares one options struct. Both paths take the
 * approval from the type's signature and put dates through the same zone.
 */
#include "server/app/documents/producttypedocs.h"

#include "base/log/log.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/httpapi/producttypes.h"

namespace veltrano::app {
namespace {

// Stored weights are whole milligrams, so 10'000 becomes 10.0 grams. Zero counts as not recorded
// and gives no value rather than 0.0.
std::optional<double> gramsOrAbsent(const inventory::Grams& weight) {
  if (weight.Int() == 0) return std::nullopt;
  return static_cast<double>(weight.Int()) / 1000.0;
}

}  // namespace

std::string_view productTypeDocumentName(products::DocumentKind kind) {
  switch (kind) {
    case products::DocumentKind::kPlausibility: return "plausibilitaetspruefung";
    case products::DocumentKind::kManufacture: return "herstellungsanweisung";
    case products::DocumentKind::kInspection: return "pruefanweisung";
  }
  // Reached only by a value without an enumerator, such as one cast from a number. Document takes
  // the empty name as its sign to refuse.
  return "";
}

Result<httpapi::ProductTypeDocument> productTypeDocuments::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                                    const products::ProductType& type,
                                                                    products::DocumentKind kind) {
  // The name doubles as the check of the kind. It comes first, so an unknown kind costs neither a
  // verification nor a letterhead read.
  const std::string_view name = productTypeDocumentName(kind);
  if (name.empty()) return Fail(httpapi::kErrUnknownOneTimeDocument);

  // An open type passes whatever the verdict says; a released one needs a usable verdict. This
  // stands before the letterhead read, so an unverifiable release ends here.
  const products::Integrity verdict = products::VerifyRelease(pharmacy, verify, type);
  if (type.Released() && !verdict.Usable()) return Fail(httpapi::kErrProductTypeReleaseUnverifiable);

  // A missing source gives the same error as a letterhead without a name, but only the latter is
  // noted below. A failed read passes its own error on unchanged.
  if (!letterhead) return Fail(httpapi::kErrPharmacyUnnamed);
  auto head = letterhead->Letterhead(ctx, pharmacy);
  if (!head) return Fail(head.error());
  if (!head->Named()) {
    noteUnnamedPharmacy(ctx, pharmacy, "product-type:" + std::string(name));
    return Fail(httpapi::kErrPharmacyUnnamed);
  }
  // No error can come back from here, so unreadable wording does not stop the print.
  const protocoltemplates::Templates texts = wording(ctx, pharmacy);

  const std::string& number = type.DocumentNumberOf(kind);
  httpapi::ProductTypeDocument out;
  // With a number the name is "pruefanweisung-FA250601-01"; without one it stays "pruefanweisung",
  // with no hyphen left at the end.
  out.Name = number.empty() ? std::string(name) : std::string(name) + "-" + number;

  // Only this kind of an extract has its own generator. The plausibility check and the inspection
  // of an extract go on below and differ from a flower's by the wording group.
  if (kind == products::DocumentKind::kManufacture && type.Profile.IsExtract()) {
    out.Bytes = generators.ExtractProduction(runOf(type), extractOptionsOf(type, *head, texts, number));
    return out;
  }
  const auto& group = type.Profile.IsExtract() ? texts.ExtractInspection : texts.Inspection;
  const documents::producttype::Options options = optionsOf(type, *head, group, number);
  // The kind is one of the three by now, since any other has an empty name. A new kind needs a
  // case here as well as a name, or its document would come out with no bytes.
  switch (kind) {
    case products::DocumentKind::kPlausibility: out.Bytes = generators.Plausibility(options); break;
    case products::DocumentKind::kManufacture: out.Bytes = generators.Production(options); break;
    case products::DocumentKind::kInspection: out.Bytes = generators.Inspection(options); break;
  }
  return out;
}

protocoltemplates::Templates productTypeDocuments::wording(const Context& ctx, const tenant::ID& pharmacy) const {
  return savedProtocolTemplates(ctx, templates.get(), pharmacy, kProductTypeWordingUnread);
}

documents::extract::Run productTypeDocuments::runOf(const products::ProductType& type) const {
  documents::extract::Run run;
  run.ProductName = type.ProductName;
  run.Route = type.Content.Plausibility.ApplicationRoute;
  // The text entered in the content wins: "sublingual" stays even if the profile says peroral. The
  // profile fills in for an empty text with these two routes; with another one the route stays
  // empty.
  if (run.Route.empty()) {
    if (type.Profile.ApplicationRoute == batchproduction::Route::kInhalation) run.Route = "inhalativ";
    if (type.Profile.ApplicationRoute == batchproduction::Route::kPeroral) run.Route = "peroral";
  }
  run.THC = type.Profile.THC;
  run.CBD = type.Profile.CBD;
  run.FillGrams = gramsOrAbsent(type.FillWeight);
  if (type.PackageCount != 0) run.PackageCount = static_cast<int>(type.PackageCount);
  run.TotalGrams = gramsOrAbsent(type.TotalGrams);
  // The factor is stored as text: "1,04" gives 1.04, while "0" and "abc" give no value.
  run.CorrectionFactor = correctionFactorOrNil(type.Profile.CorrectionFactor);
  return run;
}

documents::extract::Options productTypeDocuments::extractOptionsOf(const products::ProductType& type,
                                                                   const repository::settings::Letterhead& head,
                                                                   const protocoltemplates::Templates& texts,
                                                                   std::string_view documentNumber) const {
  const auto& m = type.Content.Manufacture;
  documents::extract::Options o;
  o.Pharmacy = pharmacyPage(head);
  // The person responsible for the type comes first; the letterhead's name stands in when that
  // field is empty.
  o.Pharmacist = firstNonEmptyString({type.Responsible, head.Name});
  o.Texts = documents::extract::TemplatesForProduction(texts.ExtractProduction);
  o.ManufactureTexts = documents::extract::ManufactureTexts{
      .Workplace = m.Workplace,
      .Technique = m.Technique,
      .Steps = m.Steps,
      .Storage = m.Storage,
      .Warnings = m.Warnings,
      .ModeOfApplication = m.ModeOfApplication,
  };
  o.Release = extractReleaseOf(type);
  o.DocumentNumber = std::string(documentNumber);
  o.Zone = zone();
  return o;
}

documents::producttype::Options productTypeDocuments::optionsOf(const products::ProductType& type,
                                                                const repository::settings::Letterhead& head,
                                                                const protocoltemplates::InspectionTemplate& group,
                                                                std::string_view documentNumber) const {
  documents::producttype::Options o;
  o.Pharmacy = pharmacyPage(head);
  o.Pharmacist = firstNonEmptyString({type.Responsible, head.Name});
  o.Wording = group;
  o.Content = type.Content;
  o.Profile = type.Profile;
  // Milligrams here, unlike the extract run, which takes grams. Zero is handed on as zero and not
  // as an absent value.
  o.TotalMilligrams = type.TotalGrams.Int();
  o.Approval = productTypeApprovalOf(type);
  o.ProductName = type.ProductName;
  o.DocumentNumber = std::string(documentNumber);
  o.Date = productTypeDateOf(type.CreatedAt);
  return o;
}

std::optional<documents::producttype::Approval> productTypeDocuments::productTypeApprovalOf(
    const products::ProductType& type) const {
  // The signature decides, not Released(): without one there is no approval to print.
  if (!type.Signature) return std::nullopt;
  const products::Signature& s = *type.Signature;
  // A simulated card makes no qualified signature, whatever the release recorded.
  const bool qualified = s.Kind == products::SignatureKind::kQualified &&
                         s.Container != signatures::String(signatures::Container::kSimulated);
  // Payloads from version 2 on cover the profile; a release signed with version 1 is still shown,
  // with CoversProfile false.
  return documents::producttype::Approval{
      .SignedBy = s.SignedBy,
      .SignedAt = productTypeDateOf(s.SignedAt),
      .Qualified = qualified,
      .CoversProfile = s.PayloadVersion >= 2,
  };
}

// Carries signer, date and algorithm only; the other fields of the release keep their defaults.
std::optional<documents::extract::Release> productTypeDocuments::extractReleaseOf(
    const products::ProductType& type) const {
  if (!type.Signature) return std::nullopt;
  documents::extract::Release r;
  r.SignedBy = type.Signature->SignedBy;
  r.SignedAt = productTypeDateOf(type.Signature->SignedAt);
  r.Algorithm = type.Signature->Algorithm;
  return r;
}

std::string productTypeDocuments::productTypeDateOf(time::Time t) const {
  if (t.IsZero()) return "";
  // The zone can move the day: 23:30 UTC on 4 March 2025 prints as 04.03.2025 in UTC and as
  // 05.03.2025 in Berlin.
  return documents::page::DayOf(t, zone());
}

}  // namespace veltrano::app
