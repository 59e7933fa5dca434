/*
 * Builds the patient labels of an order as a PDF. The label service supplies one entry per label,
 * and pages() joins each with what the labels share: letterhead, logo, production time, barcode
 * switch and package marking. Document() then draws the result with a designed layout or the
 * built-in one and names the file. Refusals leave as printing errors of the label type, while
 * errors from the other sources pass through as they are.
 */
#include "server/app/documents/patientlabels.h"

#include <limits>
#include <utility>

#include "server/app/documents/wayofuse.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/settings/settings.h"

namespace veltrano::app {

namespace {

// Limits the position before narrowing it. A plain cast could turn an absurd value into a real
// position: 4294967296 would become 0 and print the first one.
std::optional<int> positionOf(std::optional<std::int64_t> position) {
  if (!position) return std::nullopt;
  // Beyond int every position is unknown to the label service, which answers it with the order's count.
  if (*position < 0) return -1;
  if (*position > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(*position);
}

}  // namespace

std::shared_ptr<patientLabels> newPatientLabels(std::shared_ptr<weighing::OrderSource> orders,
                                                std::shared_ptr<const letterheadSource> letterhead,
                                                std::shared_ptr<labelLogoSource> logo, labelClock now,
                                                std::optional<time::Zone> loc, documentSwitches switches,
                                                std::shared_ptr<const labelLayouts> layouts,
                                                std::shared_ptr<const productTypeSource> products,
                                                packageMarkingReader marking) {
  // Checked before anything is moved, because the other sources may stay empty but these three are
  // used without a further test.
  if (!orders || !letterhead || !now) return nullptr;
  auto out = std::make_shared<patientLabels>();
  out->labels = std::make_shared<printing::patient::Service>(std::move(orders));
  out->letterhead = std::move(letterhead);
  out->logo = std::move(logo);
  out->now = std::move(now);
  out->loc = std::move(loc);
  out->switches = std::move(switches);
  out->layouts = std::move(layouts);
  out->products = std::move(products);
  out->marking = std::move(marking);
  return out;
}

// The position counts from 0 in the call and from 1 in the name: order 1001 with position 2 gives
// "etikett-1001-position-3".
std::string patientLabelFileName(std::string_view order, std::optional<std::int64_t> position) {
  std::string name = "etikett-" + std::string(order);
  if (position) name += "-position-" + std::to_string(*position + 1);
  return name;
}

// An empty error means no objection.
Error allowLabelReprint(const Context&, const tenant::ID&, const weighing::Order&) { return {}; }

// Only the code and Max are carried over, and an error of another kind keeps its type so that
// callers can still recognise it.
Error patientFault(const Error& err) {
  const auto* refusal = errors::As<printing::patient::Error>(err);
  if (refusal == nullptr) return err;
  printing::Error out(refusal->Code, documents::kLabel);
  out.Max = refusal->Max;
  return out;
}

Result<patientLabelPages> patientLabels::pages(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                               std::optional<std::int64_t> position, time::Time producedAt,
                                               const shelflife::Period& shelfLife) const {
  auto number = weighing::ParseOrderNumber(order);
  if (!number) return Fail(printing::Error("validation.required", documents::kLabel));
  auto found = labels->Labels(ctx, pharmacy, {.Order = *number, .Position = positionOf(position)});
  if (!found) return Fail(patientFault(found.error()));

  auto head = letterhead->Letterhead(ctx, pharmacy);
  if (!head) return Fail(head.error());
  // A label must name the pharmacy, so an empty name ends the job before anything is drawn.
  if (head->Name.empty()) return Fail(pharmacyUnnamed(ctx, pharmacy, documents::kLabel));

  const time::Zone zone = zoneOrLocal(loc);
  // A zero time means that the caller gave none, and the clock is used. The value is fixed once
  // here, so all labels of the job carry the same production time.
  const time::Time production = time::In(producedAt.IsZero() ? now() : producedAt, zone);
  documents::label::Logo image = logo ? logo->LabelLogo(ctx, pharmacy) : nullptr;

  bool noBarcode = false;
  if (switches) {
    // A failed read is ignored and leaves the barcode on; only a setting that was read and is off
    // removes it.
    if (auto read = switches(ctx, pharmacy)) noBarcode = !read->BarcodeOnLabel;
  }

  std::string tmpl(kDefaultPackageMarking);
  bool packaged = false;
  // The marking is read only if at least one label belongs to a numbered package. Unlike the
  // barcode switch, a failed read here stops the job.
  for (const auto& l : *found) packaged = packaged || l.Packages > 0;
  if (packaged && marking) {
    auto read = marking(ctx, pharmacy);
    if (!read) return Fail(read.error());
    tmpl = std::move(*read);
  }

  // Fetched once before the loop and reused for each label, as are the pharmacy block and the
  // logo.
  const auto routes = extractRoutesOf(ctx, products.get(), pharmacy);
  const auto pharmacyBlock = labelPharmacy(*head);
  patientLabelPages out{.Order = number->String(), .Labels = {}, .ProducedAt = production};
  out.Labels.reserve(found->size());
  for (const auto& l : *found) {
    documents::label::PatientLabel p;
    p.CustomerName = l.Customer.FullName();
    p.ProductName = l.ProductName;
    p.THC = l.THC;
    p.CBD = l.CBD;
    p.AmountGrams = l.Grams;
    p.OrderNumber = l.Order.String();
    p.NoBarcode = noBarcode;
    // The label uses plain numbers for the kind: 1 for flowers, 2 for extracts and 0 for
    // everything else.
    p.Kind = l.Kind == weighing::Kind::kFlowers ? 1 : l.Kind == weighing::Kind::kExtract ? 2 : 0;
    const auto use = wayOfUseOf(ctx, l.ProductName, l.Kind, routes);
    p.Route = use.TakenByMouth ? documents::label::RouteOfAdministration::kTakenByMouth
                               : documents::label::RouteOfAdministration::kInhaled;
    // Has to come after the kind is set, since the way of use can mark a product as an extract
    // although the order lists it as something else.
    if (use.Extract) p.Kind = 2;
    p.ProducedAt = production;
    p.ShelfLife = shelfLife;
    // Without packages the marking stays empty. With the default template, package 2 of 3 reads
    // "Packung 2/3".
    if (l.Packages > 0) p.PackageMarking = settings::ExpandPackageMarking(tmpl, l.Package, l.Packages);
    p.Pharmacy = pharmacyBlock;
    p.Logo = image;
    out.Labels.push_back(std::move(p));
  }
  return out;
}

Result<printing::Document> patientLabels::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                   std::string_view order, std::optional<std::int64_t> position,
                                                   time::Time producedAt, const shelflife::Period& shelfLife) {
  auto built = pages(ctx, pharmacy, order, position, producedAt, shelfLife);
  if (!built) return Fail(built.error());
  const time::Zone zone = zoneOrLocal(loc);
  // Both callbacks receive the same finished labels, so a designed layout changes the look but not
  // the data.
  auto pdf = Render(
      layouts.get(), ctx, pharmacy, "patient",
      [&](const labellayout::Layout& layout) {
        return documents::label::patientPages(layout, built->Labels, built->ProducedAt, zone);
      },
      [&] { return documents::label::Patients(built->Labels, built->ProducedAt, zone); });
  // The cause of a drawing failure is replaced by one general refusal, whereas the errors of
  // pages() above are returned unchanged.
  if (!pdf) return Fail(printing::Error("document.unsupported_type", documents::kLabel));
  // The name uses the parsed order number, not the text the caller passed in.
  return printing::Document{.Name = patientLabelFileName(built->Order, position),
                            .Format = "application/pdf",
                            .Bytes = std::vector<std::uint8_t>(pdf->begin(), pdf->end())};
}

}  // namespace veltrano::app
