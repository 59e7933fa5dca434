/*
 * Produces the PDFs for a production batch: two labels, a production protocol and a test document.
 * Document is the way in: it checks the name, the integrity of the release and the letterhead, in
 * that order, and only then maps the batch to the types of a renderer. Labels are built through
 * Render, with or without a layout, while protocols go to the extract renderer for extracts and to
 * the batch portrait renderer for other products. The mapping helpers turn milligrams into grams,
 * times into one common zone and, for the protocols, zero amounts into absent ones.
 */
#include "server/app/documents/batchdocs.h"

#include <cstdio>
#include <utility>

#include "base/log/log.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/httpapi/batchdocuments.h"
#include "server/internal/httpapi/producttypes.h"

namespace veltrano::app {

namespace bp = batchproduction;
namespace portrait = documents::batchportrait;
namespace extract = documents::extract;
namespace label = documents::label;

// Dividing by 1000.0 keeps the fraction: 12500 mg become 12.5 g.
double gramsOf(bp::Milligrams weight) { return static_cast<double>(weight.Count()) / 1000.0; }

// For the protocols a weight of zero means no value, while 500 mg become 0.5. The labels call
// gramsOf directly and so carry a plain 0.
std::optional<double> gramsOrNil(bp::Milligrams weight) {
  if (weight.Count() == 0) return std::nullopt;
  return gramsOf(weight);
}

// Only zero counts as absent; any other count is passed on as it is.
std::optional<int> countOrNil(int count) {
  if (count == 0) return std::nullopt;
  return count;
}

namespace {

// A qualified release made by the simulated card station must not be shown as an eHBA signature.
bool qualified(const bp::Signature& signature) {
  // Both conditions are needed, since a simulated container may come with the qualified kind. A
  // release that fails here appears as kPlain in the portrait and with an empty type in the
  // extract run.
  return signature.Kind == bp::SignatureKind::kQESHBA && signature.Container != signatures::Container::kSimulated;
}

std::string drawingPNG(const bp::Signature& signature) {
  if (!signature.Drawing) return "";
  auto png = signatures::PNG(signature.Drawing);
  // A drawing that cannot be turned into a PNG is treated like a missing one: the document is
  // still made, without the picture.
  return png ? std::move(*png) : std::string();
}

}  // namespace

std::string extractReleaseType(const bp::Signature& signature) { return qualified(signature) ? "qes-hba" : ""; }

// The label has two cases here: peroral is taken by mouth, and any other value becomes inhaled.
// runRouteOf keeps a third case apart for the extract protocols.
label::RouteOfAdministration labelRouteOf(bp::Route route) {
  return route == bp::Route::kPeroral ? label::RouteOfAdministration::kTakenByMouth
                                      : label::RouteOfAdministration::kInhaled;
}

label::Pharmacy labelPharmacyOf(const repository::settings::Letterhead& head) { return labelPharmacy(head); }

// Labels, protocol dates and the restored note all use this zone, so they cannot disagree about
// the day of a time close to midnight.
time::Zone batchDocuments::location() const { return zoneOrLocal(loc); }

// Without a clock the render options carry the zero time.
time::Time batchDocuments::instant() const { return now ? now() : time::Time(); }

std::string batchDocuments::dateOf(time::Time t) const { return filedInstantOf(t, location()); }

bp::Integrity batchDocuments::integrityOf(const tenant::ID& pharmacy, const bp::Batch& batch) const {
  // A configured check replaces the built-in one entirely; without it the release is checked with
  // an empty set of verifiers.
  if (verify) return verify(pharmacy, batch);
  return bp::VerifyRelease(pharmacy, bp::Verifiers{}, batch);
}

protocoltemplates::Templates batchDocuments::wording(const Context& ctx, const tenant::ID& pharmacy) const {
  return savedProtocolTemplates(ctx, templates.get(), pharmacy, kDefekturWordingUnread);
}

// Fills in all that does not depend on the layout. The logo stays null here and is added by
// withLogo once the layout is known. Times are passed on as times in the common zone, not as
// finished text as in the protocols.
label::BatchLabel batchDocuments::batchLabelOf(const bp::Batch& batch,
                                               const repository::settings::Letterhead& head) const {
  const time::Zone zone = location();
  return label::BatchLabel{
      .Kind = batch.Product.Kind == bp::Kind::kExtract ? inventory::Kind::kExtract : inventory::Kind::kFlower,
      .Route = labelRouteOf(batch.ApplicationRoute),
      .BatchNumber = batch.Nr.String(),
      .ProductName = batch.Product.Name,
      .FillGrams = gramsOf(batch.FillWeight),
      .TotalGrams = gramsOf(batch.TotalWeight),
      .PackageCount = batch.PackageCount,
      .THC = batch.Product.THC,
      .CBD = batch.Product.CBD,
      .ProducedAt = time::In(batch.ProducedAt, zone),
      .UsableUntil = time::In(batch.UsableUntil, zone),
      .Pharmacy = labelPharmacyOf(head),
      .Logo = nullptr,
      .Sample = false,
  };
}

// Maps the batch for the two flower documents. integrity must be the result for this same batch,
// because the restored note next to the signature is taken from it.
portrait::Portrait batchDocuments::portraitOf(const bp::Batch& batch, const bp::Integrity& integrity) const {
  portrait::Portrait p{
      .BatchNumber = batch.Nr.String(),
      .Charge = batch.Charge.String(),
      .ProductName = batch.Product.Name,
      .FillGrams = gramsOrNil(batch.FillWeight),
      .PackageCount = countOrNil(batch.PackageCount),
      .TotalGrams = gramsOrNil(batch.TotalWeight),
      .CorrectionFactor = batch.CorrectionFactor,
      .ProducedAt = dateOf(batch.ProducedAt),
      .UsableUntil = dateOf(batch.UsableUntil),
      .Operator = batch.Operator,
      .StorageLocation = batch.StorageLocation,
      .Scale = batch.Scale,
      .WeighedGrams = {},
      .Signature = std::nullopt,
      .ProductTypeReference = std::nullopt,
  };
  // Keeps the recorded order of the weights; without recorded weights the list stays empty.
  if (batch.ActualWeights) {
    p.WeighedGrams.reserve(batch.ActualWeights->size());
    for (const auto& w : *batch.ActualWeights) p.WeighedGrams.push_back(gramsOf(w));
  }
  // An unsigned batch leaves the signature absent. The kind goes through qualified, so a release
  // from the simulated station is given as plain.
  if (const auto& s = batch.Signature) {
    p.Signature = portrait::Signature{
        .SignedBy = s->SignedBy,
        .SignedAt = dateOf(s->SignedAt),
        .Kind = qualified(*s) ? portrait::SignatureKind::kQualified : portrait::SignatureKind::kPlain,
        .ImagePNG = drawingPNG(*s),
        .RestoredNote = restoredNote(integrity),
    };
  }
  // Here all three document numbers are carried over; the extract run takes only the one for
  // inspection.
  if (const auto& ref = batch.ProductTypeRef) {
    p.ProductTypeReference = portrait::ProductTypeReference{
        .PlausibilityDocumentNumber = ref->DocNrPlausibility,
        .ProductionInstructionNumber = ref->DocNrManufacture,
        .TestInstructionNumber = ref->DocNrInspection,
        .ReleasedAt = dateOf(ref->ReleasedAt),
    };
  }
  return p;
}

namespace {

std::string runRouteOf(bp::Route route) {
  switch (route) {
    case bp::Route::kInhalation: return "inhalation";
    case bp::Route::kPeroral: return "peroral";
    // Any route other than the two named above ends here, so the result is never empty.
    default: return "none";
  }
}

}  // namespace

// Counterpart of portraitOf for extracts. It adds the route, the THC, CBD and target content, and
// leaves out the storage location, the scale and the single weights. As there, integrity must
// belong to this batch.
extract::Run batchDocuments::runOf(const bp::Batch& batch, const bp::Integrity& integrity) const {
  extract::Run run{
      .BatchNumber = batch.Nr.String(),
      .Charge = batch.Charge.String(),
      .ProductName = batch.Product.Name,
      .Route = runRouteOf(batch.ApplicationRoute),
      .THC = batch.Product.THC,
      .CBD = batch.Product.CBD,
      .TargetContent = batch.TargetContent,
      .FillGrams = gramsOrNil(batch.FillWeight),
      .PackageCount = countOrNil(batch.PackageCount),
      .TotalGrams = gramsOrNil(batch.TotalWeight),
      .CorrectionFactor = correctionFactorOrNil(batch.CorrectionFactor),
      .ProducedAt = dateOf(batch.ProducedAt),
      .UsableUntil = dateOf(batch.UsableUntil),
      .Operator = batch.Operator,
      .Release = std::nullopt,
      .ProductTypeReference = std::nullopt,
      .Compounding = std::nullopt,
  };
  // The algorithm is left empty; what tells a qualified release from others is Type, which is
  // empty unless qualified accepts the signature.
  if (const auto& s = batch.Signature) {
    run.Release = extract::Release{
        .SignedBy = s->SignedBy,
        .SignedAt = dateOf(s->SignedAt),
        .Algorithm = "",
        .ImagePNG = drawingPNG(*s),
        .Type = extractReleaseType(*s),
        .RestoredNote = restoredNote(integrity),
    };
  }
  if (const auto& ref = batch.ProductTypeRef) {
    run.ProductTypeReference = extract::ProductTypeReference{
        .InspectionInstructionNumber = ref->DocNrInspection,
        .ReleasedAt = dateOf(ref->ReleasedAt),
    };
  }
  return run;
}

// Serves both flower documents, which therefore get the same wording and options and differ only
// in the renderer that is called.
portrait::Options batchDocuments::portraitOptions(const repository::settings::Letterhead& head,
                                                  const protocoltemplates::Templates& texts) const {
  return portrait::Options{.Pharmacy = pharmacyPage(head),
                           .PharmacyName = head.Name,
                           .Wording = texts.Inspection,
                           .Now = instant(),
                           .Zone = location(),
                           .Sample = false};
}

// The caller picks the texts, because the production protocol and the test document of an extract
// use different templates.
extract::Options batchDocuments::extractOptions(const repository::settings::Letterhead& head,
                                                extract::Texts texts) const {
  extract::Options options;
  options.Pharmacy = pharmacyPage(head);
  options.PharmacyName = head.Name;
  options.Texts = std::move(texts);
  options.Now = instant();
  options.Zone = location();
  return options;
}

// Works on its own copy of the label, so the caller's label stays without a logo and can still be
// used for the form without a layout.
label::BatchLabel batchDocuments::withLogo(const Context& ctx, const tenant::ID& pharmacy, label::BatchLabel label,
                                           const labellayout::Layout& layout) const {
  // The logo is fetched only when the layout has a place for it, which spares the lookup for
  // layouts that show none.
  if (logo && !layout.Places("logo").empty()) label.Logo = logo->LabelLogo(ctx, pharmacy);
  return label;
}

std::string batchDocuments::restoredNote(const bp::Integrity& integrity) const {
  // A zero time means the batch does not come from a restored backup, and the documents then carry
  // an empty note.
  if (integrity.RestoredFrom.IsZero()) return "";
  // The day is taken in the common zone: a backup from 23:30 UTC on 4 March is dated 5 March in a
  // zone one hour ahead.
  const time::Civil day = time::InZone(integrity.RestoredFrom, location());
  // A date such as 05.03.2024 needs 10 characters and the terminator, and snprintf cuts off
  // anything beyond the 16 bytes.
  char date[16];
  std::snprintf(date, sizeof date, "%02d.%02d.%04d", day.day, day.month, day.year);
  return std::string("Signatur vor der Wiederherstellung geprüft (Sicherung vom ") + date +
         "), mit diesem Server nicht nachprüfbar.";
}

// The order of the checks decides which error a caller sees: an unknown name is refused before the
// release is verified, and a bad release before the letterhead is read. Nothing is rendered until
// all of them have passed.
Result<httpapi::BatchDocumentFile> batchDocuments::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                            std::string_view name, const bp::Batch& batch) {
  if (!httpapi::IsBatchDocument(name)) return Fail(httpapi::kErrUnknownBatchDocument);

  const bp::Integrity integrity = integrityOf(pharmacy, batch);
  // This and the next status stop labels as well as protocols; any other status goes on to
  // rendering.
  if (integrity.Status == bp::IntegrityStatus::kInvalid) return Fail(httpapi::kErrBatchReleaseInvalid);
  if (integrity.Status == bp::IntegrityStatus::kUnverifiable) return Fail(httpapi::kErrBatchReleaseUnverifiable);

  auto head = letterhead->Letterhead(ctx, pharmacy);
  if (!head) return Fail(head.error());
  // A document must name its pharmacy, so an empty name ends the request. The note records which
  // document was asked for, for example batch:label.
  if (head->Name.empty()) {
    noteUnnamedPharmacy(ctx, pharmacy, std::string("batch:") + std::string(name));
    return Fail(httpapi::kErrPharmacyUnnamed);
  }

  const protocoltemplates::Templates texts = wording(ctx, pharmacy);
  const std::string& nr = batch.Nr.String();
  const bool extractKind = batch.Product.Kind == bp::Kind::kExtract;

  if (name == "label" || name == "bulk-label") {
    const bool bulk = name == "bulk-label";
    // Built once and left unchanged, since both builders passed to Render start from it.
    const label::BatchLabel built = batchLabelOf(batch, *head);
    // The first builder draws into a given layout and adds the logo if there is a place for it;
    // the second draws the fixed form, without a logo. Both capture locals by reference, so they
    // must not be kept beyond this call.
    auto pdf = Render(
        layouts.get(), ctx, pharmacy, bulk ? "stock-bulk" : "stock",
        [&](const labellayout::Layout& layout) {
          const label::BatchLabel withImage = withLogo(ctx, pharmacy, built, layout);
          return bulk ? label::BatchBulkWith(layout, withImage) : label::BatchProductionWith(layout, withImage);
        },
        [&] { return bulk ? label::BatchBulk(built) : label::BatchProduction(built); });
    if (!pdf) return Fail(pdf.error());
    return httpapi::BatchDocumentFile{.Name = (bulk ? "defektur-vorratsetikett-" : "defektur-etikett-") + nr,
                                      .PDF = std::move(*pdf)};
  }
  // Extracts and flowers use different data types, so the kind decides on the mapping, the options
  // and the renderer together.
  if (name == "protocol") {
    std::string pdf =
        extractKind ? extract::ProductionProtocol(
                          runOf(batch, integrity),
                          extractOptions(*head, extract::TemplatesForProduction(texts.ExtractProduction)))
                    : portrait::FlowerProductionProtocol(portraitOf(batch, integrity), portraitOptions(*head, texts));
    return httpapi::BatchDocumentFile{.Name = "defektur-abfuellprotokoll-" + nr, .PDF = std::move(pdf)};
  }
  // Reached by each accepted name that was not handled above. A name newly accepted by
  // IsBatchDocument would therefore yield the test document until it gets a branch of its own.
  std::string pdf =
      extractKind
          ? extract::TestDocument(runOf(batch, integrity),
                                  extractOptions(*head, extract::TemplatesForInspection(texts.ExtractInspection)))
          : portrait::FlowerTestProtocol(portraitOf(batch, integrity), portraitOptions(*head, texts));
  return httpapi::BatchDocumentFile{.Name = "defektur-pruefdokument-" + nr, .PDF = std::move(pdf)};
}

}  // namespace veltrano::app
