/*
 * Turns the stored weighing record of an order into its filed protocol, and the form of an
 * unweighed order into a blank extract run. filedProtocols::Document reads the latest record,
 * corrects the customer's name, requires a named letterhead, gathers details, wording, zone and
 * routes, and fills in positions the record lacks. The kinds are settled after that, because they
 * belong to record.Items by index, and a single extract among them sends the whole order to the
 * extract generator instead of the flower one. Unknown masses travel as empty optionals, which
 * keeps them apart from zero. filedFillings reads the latest records of many orders for their
 * batch numbers.
 */
#include "server/app/documents/filed.h"

#include "base/format.h"
#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/products/products.h"

namespace veltrano::app {
namespace {

constexpr std::string_view kSeveralTargets = "siehe Wägeprotokoll";
constexpr std::string_view kBlankTarget = "____________";

// A position beyond the end has an unknown kind, so a list of kinds may be shorter than the list
// of names.
weighing::Kind kindAt(const std::vector<weighing::Kind>& kinds, std::size_t i) {
  return i < kinds.size() ? kinds[i] : weighing::Kind::kUnknown;
}

// The sum of one mass of every item when every item knows it; none without items.
std::optional<double> itemSumOf(const weighing::Record& record, bool weighing::RecordItem::*known,
                                weighing::Mass weighing::RecordItem::*mass) {
  // Without this, no items would add up to 0 g, which looks like a stated weight.
  if (record.Items.empty()) return std::nullopt;
  // Added in whole milligrams and converted once at the end: 100 + 200 mg give 0.3 g, which adding
  // 0.1 and 0.2 as doubles would miss.
  std::int64_t mg = 0;
  for (const auto& item : record.Items) {
    // One unknown mass makes the total unknown, since a partial sum would pass for the whole.
    if (!(item.*known)) return std::nullopt;
    mg += (item.*mass).Milligrams();
  }
  return weighing::Mass(mg).Grams();
}

// Items stated at 10000 and 5000 mg give 15 g; if either target is not stated there is no total.
std::optional<double> filedTotalOf(const weighing::Record& record) {
  return itemSumOf(record, &weighing::RecordItem::TargetStated, &weighing::RecordItem::Target);
}

// A count of 0 becomes an empty field instead of a printed zero.
std::optional<int> filedCountOf(int count) {
  if (count == 0) return std::nullopt;
  return count;
}

// Separates a known 0 g from an unknown mass: known with 0 mg gives 0.0, unknown gives nothing
// whatever the mass holds.
std::optional<double> gramsIf(bool known, weighing::Mass mass) {
  if (!known) return std::nullopt;
  return mass.Grams();
}

std::vector<documents::protocol::Package> filedPackagesOf(const std::vector<weighing::RecordPackage>& packages) {
  std::vector<documents::protocol::Package> out;
  out.reserve(packages.size());
  for (const auto& p : packages) {
    // A package's target is passed on without a check, while its weight appears only if it was
    // set.
    out.push_back({.ExpectedGrams = p.Target.Grams(),
                   .WeighedGrams = gramsIf(p.MeasuredSet, p.Measured),
                   .PackagingMaterial = p.Packmittel,
                   .Boveda = p.Boveda});
  }
  return out;
}

// Built on filedSignatureOf, which the flower protocol uses too, so both show a release in the
// same way. Without a signature there is no release.
std::optional<documents::extract::Release> extractReleaseOf(const weighing::Release& release, const time::Zone& zone) {
  auto sig = filedSignatureOf(release, zone);
  if (!sig) return std::nullopt;
  return documents::extract::Release{.SignedBy = sig->SignedBy,
                                     .SignedAt = sig->SignedAt,
                                     .Algorithm = sig->Algorithm,
                                     .ImagePNG = sig->ImagePNG,
                                     .Type = sig->Kind,
                                     .RestoredNote = {}};
}

// Keeps the order of the items, so name i goes with kind i. A record without items gives one
// entry, its product name, which goes with kind 0; the list is therefore never empty.
std::vector<std::string> positionNamesOf(const weighing::Record& record) {
  if (record.Items.empty()) return {record.ProductName};
  std::vector<std::string> names;
  names.reserve(record.Items.size());
  for (const auto& item : record.Items) names.push_back(item.Name);
  return names;
}

// Moves the production time into the zone before the period is applied: 23:30 UTC on 1 March is
// already 2 March in Berlin, another day to count from.
time::Time labelUseBy(time::Time producedAt, const shelflife::Period& shelfLife, const time::Zone& zone) {
  return shelflife::LabelUsableUntil(time::In(producedAt, zone), shelfLife, zone);
}

}  // namespace

// "peroral" needs both an extract and use by mouth. An extract used otherwise is "inhalativ", as
// is anything that is not an extract.
positionRoute positionUse(const Context& ctx, std::string_view name, weighing::Kind kind,
                          const std::optional<extractRoutes>& routes) {
  const auto use = wayOfUseOf(ctx, name, kind, routes);
  return {.Route = use.Extract && use.TakenByMouth ? "peroral" : "inhalativ", .Herbal = !use.Extract};
}

// One extract is enough and ends the search. The names set the length, so missing kinds count as
// unknown and an empty list gives false.
bool holdsAnExtract(const Context& ctx, const std::vector<std::string>& names, const std::vector<weighing::Kind>& kinds,
                    const std::optional<extractRoutes>& routes) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (wayOfUseOf(ctx, names[i], kindAt(kinds, i), routes).Extract) return true;
  }
  return false;
}

// Derives the run's heading from its positions, so it must be called after Compounding has been
// stored in the run. Without positions it changes nothing and an earlier product name stays.
void describePositions(documents::extract::Run& run) {
  if (!run.Compounding || run.Compounding->Positions.empty()) return;
  const auto& positions = run.Compounding->Positions;
  if (positions.size() == 1) {
    run.ProductName = positions.front().Name;
    // Stays empty when the sole position has no stated target.
    run.FillGrams = positions.front().Target;
    return;
  }
  // Three positions read "3 Positionen – s. Wägeprotokoll". FillGrams is left unset, since no
  // single fill amount covers them.
  run.ProductName = Sprintf("%d Positionen – s. Wägeprotokoll", positions.size());
}

// A known production time is counted as on the label. Without one the filing time starts the
// period, and with neither the result is the zero time.
time::Time extractUseBy(time::Time producedAt, const shelflife::Period& shelfLife, const time::Zone& zone,
                        const weighing::Record& record) {
  if (!producedAt.IsZero()) return labelUseBy(producedAt, shelfLife, zone);
  if (record.RecordedAt.IsZero()) return {};
  // This path does not go through labelUseBy, so it names the default label shelf life itself.
  const auto period = shelfLife.OrDefault(shelflife::DefaultLabelShelfLife);
  return period.UsableUntil(time::In(record.RecordedAt, zone), zone);
}

// kinds must match record.Items by index, or hold the record's own kind at 0 when there are no
// items. The record should have been through withOrderPositions before.
documents::extract::Run filedExtractRunOf(const Context& ctx, const std::vector<weighing::Kind>& kinds,
                                          const std::optional<extractRoutes>& routes, time::Time useBy,
                                          const weighing::Record& record, const time::Zone& zone) {
  documents::extract::Run run;
  // The order number serves as the batch number of the run; the items' own batch numbers go with
  // their positions.
  run.BatchNumber = record.Order.String();
  run.ProductName = record.ProductName;
  if (record.PackageCount > 0) run.PackageCount = record.PackageCount;
  run.TotalGrams = filedTotalOf(record);
  run.ProducedAt = filedInstantOf(record.RecordedAt, zone);
  run.UsableUntil = filedInstantOf(useBy, zone);
  run.Operator = record.Operator.String();

  documents::extract::Compounding compounding;
  compounding.Patient = record.Customer.FullName();
  compounding.Packaging = record.Packmittel;
  // Judged for the whole record: if it has no weight, an item's measurement is left out even when
  // its flag is set.
  const bool weighed = record.HasWeight();
  for (std::size_t i = 0; i < record.Items.size(); ++i) {
    const auto& item = record.Items[i];
    const auto use = positionUse(ctx, item.Name, kindAt(kinds, i), routes);
    auto [thc, cbd] = documents::label::Content(item.Name, item.THC, item.CBD);
    documents::extract::Position pos{.Name = item.Name,
                                     .Route = use.Route,
                                     .Herbal = use.Herbal,
                                     .BatchNumber = item.BatchNumber,
                                     .THC = std::move(thc),
                                     .CBD = std::move(cbd),
                                     .Target = gramsIf(item.TargetStated, item.Target),
                                     .Weighed = gramsIf(item.MeasuredSet && weighed, item.Measured),
                                     .Unread = false};
    // The order was weighed but this item has no weight of its own. For a sole item the record's
    // total is its weight, so 9980 mg in all gives 9.98 g. Among several items the total cannot be
    // divided, so the position is marked unread.
    if (!pos.Weighed && weighed) {
      if (record.Items.size() == 1) {
        pos.Weighed = record.Measured.Grams();
      } else {
        pos.Unread = true;
      }
    }
    compounding.Positions.push_back(std::move(pos));
  }
  // A record without items still gets one position, made from the fields of the record itself.
  if (record.Items.empty()) {
    const auto use = positionUse(ctx, record.ProductName, kindAt(kinds, 0), routes);
    const auto target = record.Comparison.Target;
    documents::extract::Position pos;
    pos.Name = record.ProductName;
    pos.Route = use.Route;
    pos.Herbal = use.Herbal;
    // This target has no flag to say it was stated, so 0 mg is taken as unknown, whereas an item
    // can state 0.
    pos.Target = gramsIf(target.Milligrams() > 0, target);
    pos.Weighed = gramsIf(weighed, record.Measured);
    // filedTotalOf found no items and gave no total, so the target of the one position takes its
    // place.
    run.TotalGrams = pos.Target;
    compounding.Positions.push_back(std::move(pos));
  }
  run.Compounding = std::move(compounding);
  // Has to follow the move, because it reads run.Compounding. With one or more positions it
  // replaces the product name set at the top.
  describePositions(run);

  if (record.Items.empty()) {
    auto [thc, cbd] = documents::label::Content(record.ProductName, "", "");
    run.THC = std::move(thc);
    run.CBD = std::move(cbd);
  } else if (record.Items.size() == 1) {
    run.THC = run.Compounding->Positions.front().THC;
    run.CBD = run.Compounding->Positions.front().CBD;
  } else {
    // Each of several positions has its own THC and CBD, so the heading refers to the weighing
    // protocol instead of giving one value.
    run.TargetContent = kSeveralTargets;
  }
  run.Release = extractReleaseOf(record.Release, zone);
  return run;
}

// Fills in what the order already tells: customer, names, routes and targets. Dates, operator,
// weights, batch numbers of positions and release stay unset because nothing has been filled yet.
documents::extract::Run blankExtractRunOf(const Context& ctx, const std::optional<extractRoutes>& routes,
                                          const printing::blank::Form& form) {
  documents::extract::Run run;
  run.BatchNumber = form.Order.String();
  run.TargetContent = kBlankTarget;
  run.TotalGrams = blankTotalGrams(form.Lines);
  documents::extract::Compounding compounding;
  compounding.Patient = form.Customer.FullName();
  compounding.Blank = true;
  for (const auto& line : form.Lines) {
    const auto use = positionUse(ctx, line.Name, line.Kind, routes);
    documents::extract::Position pos;
    pos.Name = line.Name;
    pos.Route = use.Route;
    pos.Herbal = use.Herbal;
    pos.Target = line.Grams;
    compounding.Positions.push_back(std::move(pos));
  }
  run.Compounding = std::move(compounding);
  // The run has no product name before this call; a form without lines keeps it empty.
  describePositions(run);
  return run;
}

documents::extract::Options extractOrderOptionsOf(const repository::settings::Letterhead& letterhead,
                                                  const repository::settings::ProtocolDetails* details,
                                                  const protocoltemplates::Templates& templates, bool demo,
                                                  const time::Zone& zone) {
  documents::extract::Options options;
  options.Pharmacy = pharmacyPage(letterhead);
  // details may be null, and then the pharmacist stays empty. With details, a missing responsible
  // pharmacist is replaced by the name on the letterhead.
  if (details != nullptr) options.Pharmacist = firstNonEmptyString({details->ResponsiblePharmacist, letterhead.Name});
  options.Demo = demo;
  options.Texts = documents::extract::TemplatesForCompounding(templates.CompoundingExtractProduction);
  options.Zone = zone;
  return options;
}

documents::protocol::Record filedRecordOf(const weighing::Record& record, const time::Zone& zone) {
  documents::protocol::Record out;
  out.OrderNumber = record.Order.String();
  out.FirstName = record.Customer.FirstName;
  out.LastName = record.Customer.LastName;
  out.ProductName = record.ProductName;
  // A sole item lends its name and batch number to the heading. With several, the heading keeps
  // the filed product name and has no batch number; each item lists its own.
  if (record.Items.size() == 1) {
    out.ProductName = record.Items.front().Name;
    out.BatchNumber = record.Items.front().BatchNumber;
  }
  out.ExpectedGrams = filedTotalOf(record);
  // Empty as soon as one item lacks a weight; the record's own total is not used in its place.
  out.WeighedGrams = itemSumOf(record, &weighing::RecordItem::MeasuredSet, &weighing::RecordItem::Measured);
  out.RecordedAt = filedInstantOf(record.RecordedAt, zone);
  out.PackagingMaterial = record.Packmittel;
  out.PackagingUnitCount = filedCountOf(record.PackageCount);
  out.Boveda = record.Boveda;
  out.Operator = record.Operator.String();
  out.NoWeighing = !record.HasWeight();
  for (const auto& item : record.Items) {
    out.Items.push_back({.Name = item.Name,
                         .ExpectedGrams = gramsIf(item.TargetStated, item.Target),
                         .WeighedGrams = gramsIf(item.MeasuredSet, item.Measured),
                         .BatchNumber = item.BatchNumber,
                         .PackagingMaterial = item.Packmittel,
                         .Boveda = item.Boveda,
                         .Packages = filedPackagesOf(item.Packages)});
  }
  out.Signature = filedSignatureOf(record.Release, zone);
  return out;
}

documents::protocol::Options filedOptionsOf(const repository::settings::Letterhead& letterhead,
                                            const repository::settings::ProtocolDetails& details,
                                            const protocoltemplates::Templates& templates, bool demo,
                                            const time::Zone& zone, const shelflife::Period& shelfLife) {
  documents::protocol::Options options;
  options.Pharmacy = pharmacyPage(letterhead);
  options.Pharmacist = firstNonEmptyString({details.ResponsiblePharmacist, letterhead.Name});
  options.ProductionInstructionNumber = details.HANumber;
  options.Packaging = details.DefaultPackaging;
  // The setting says whether to show it and the option whether to omit it, hence the negation.
  options.OmitBoveda = !details.ShowBoveda;
  options.Demo = demo;
  options.Wording = templates.Production;
  options.Zone = zone;
  options.ShelfLife = shelfLife;
  return options;
}

// A missing source or a failed read yields default details, so the protocol can still be printed.
repository::settings::ProtocolDetails filedProtocols::protocolDetails(const Context& ctx,
                                                                      const tenant::ID& pharmacy) const {
  if (!details) return {};
  auto [stored, err] = details->ProtocolDetails(ctx, pharmacy);
  if (err) {
    // Logged apart from the request, as the wording is.
    log::Default().Error("app: the pharmacy's protocol details could not be read",
                         log::String("tenant", pharmacy.String()), log::Err(err));
    return {};
  }
  return stored;
}

// Settles the kind of each item. The record's kind stands for the first item, and a kind stored
// with an item overrides it. The order is asked only when no item has a kind and there are at
// least two, since the record's kind already covers a sole one.
std::vector<weighing::Kind> filedProtocols::positionKinds(const Context& ctx, const tenant::ID& pharmacy,
                                                          const weighing::Record& record) const {
  // At least one entry, so kinds[0] exists for a record without items too.
  std::vector<weighing::Kind> kinds(std::max<std::size_t>(record.Items.size(), 1), weighing::Kind::kUnknown);
  kinds[0] = record.Kind;
  bool given = false;
  for (std::size_t i = 0; i < record.Items.size(); ++i) {
    if (record.Items[i].Kind == weighing::Kind::kUnknown) continue;
    kinds[i] = record.Items[i].Kind;
    given = true;
  }
  if (given || record.Items.size() < 2 || !orders) return kinds;
  auto order = orders->Order(ctx, pharmacy, record.Order);
  // If the order cannot be read or its items differ in number or name, its kinds cannot be
  // assigned by index. The first position then keeps the record's kind and the others stay
  // unknown.
  if (!order || order->Items.size() != record.Items.size()) return kinds;
  for (std::size_t i = 0; i < record.Items.size(); ++i) {
    if (text::TrimSpace(order->Items[i].Name) != text::TrimSpace(record.Items[i].Name)) return kinds;
  }
  // Starts at 1 so that the first position keeps the kind filed with the record.
  for (std::size_t i = 1; i < record.Items.size(); ++i) kinds[i] = order->Items[i].Kind;
  return kinds;
}

// Adds the order's items to a record that names nothing, neither items nor a product name that is
// more than spaces. Other records come back untouched, as does this one when the order cannot be
// read.
weighing::Record filedProtocols::withOrderPositions(const Context& ctx, const tenant::ID& pharmacy,
                                                    weighing::Record record,
                                                    const std::optional<extractRoutes>& routes) const {
  if (!orders || !record.Items.empty() || !text::TrimSpace(record.ProductName).empty()) return record;
  // A flower record is filled in only when there are extract routes to look its names up in.
  if (record.Kind == weighing::Kind::kFlowers && (!routes || routes->empty())) return record;
  auto order = orders->Order(ctx, pharmacy, record.Order);
  if (!order) {
    log::Default().Log(ctx, log::Level::Warn,
                       "app: the order of a protocol filed without names could not be read; the protocol names "
                       "no position",
                       log::Err(order.error()));
    return record;
  }
  for (const auto& item : order->Items) {
    // Takes over names, contents and targets but no batch number, which the order is not asked
    // for. The item's kind is left to positionKinds.
    weighing::RecordItem ri;
    ri.Name = item.Name;
    ri.THC = item.THC;
    ri.CBD = item.CBD;
    ri.Target = item.Target;
    ri.TargetStated = item.TargetStated;
    record.Items.push_back(std::move(ri));
  }
  // The filed weight can be given to a sole item; with several it cannot be shared out, so they
  // stay unmeasured.
  if (record.Items.size() == 1 && record.HasWeight()) {
    record.Items.front().Measured = record.Measured;
    record.Items.front().MeasuredSet = true;
  }
  // Matters later, because positionKinds puts the record's kind at index 0.
  if (record.Kind == weighing::Kind::kUnknown) record.Kind = order->Kind();
  return record;
}

// A bad number, a missing record, a failed name correction, an unusable letterhead or a failing
// demonstration switch ends the call in that order, before any generator runs.
Result<filedDocument> filedProtocols::Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                               time::Time producedAt, const shelflife::Period& shelfLife) const {
  auto number = weighing::ParseOrderNumber(order);
  if (!number) return Fail(printing::Error("validation.required", documents::kProtocol));
  auto latest = records->Latest(ctx, pharmacy, *number);
  if (!latest) {
    // Only a missing record is reported as not weighed. Other failures pass unchanged, so an
    // outage does not look like an order without a protocol.
    if (errors::Is(latest.error(), weighing::kErrNoProtocolRecord)) {
      return Fail(printing::Error("weighing.not_recorded", documents::kProtocol));
    }
    return Fail(latest.error());
  }
  weighing::Record record = std::move(*latest);
  // Done before either protocol is built, so both show the corrected name. If a correction is set
  // and fails, no document is made.
  if (correct) {
    auto corrected =
        correct(ctx, names.get(), pharmacy, number->String(), record.Customer.FirstName, record.Customer.LastName);
    if (!corrected) return Fail(corrected.error());
    record.Customer.FirstName = std::move(corrected->first);
    record.Customer.LastName = std::move(corrected->second);
  }
  auto head = letterhead->Letterhead(ctx, pharmacy);
  if (!head) return Fail(head.error());
  if (!head->Named()) return Fail(pharmacyUnnamed(ctx, pharmacy, documents::kProtocol));
  // Without a switch the protocol counts as a real one; a switch that fails stops the document
  // instead of being taken as no.
  bool isDemo = false;
  if (demo) {
    auto flag = demo(ctx);
    if (!flag) return Fail(flag.error());
    isDemo = *flag;
  }
  const auto stored = protocolDetails(ctx, pharmacy);
  const auto wording = savedProtocolTemplates(ctx, templates.get(), pharmacy);
  const auto zone = zoneOrLocal(loc);
  const auto routes = extractRoutesOf(ctx, products.get(), pharmacy);
  // Must come before the kinds and names are worked out, as both follow record.Items, which this
  // call may fill.
  record = withOrderPositions(ctx, pharmacy, std::move(record), routes);
  const auto kinds = positionKinds(ctx, pharmacy, record);

  filedDocument doc{.Name = "abfuellprotokoll-" + number->String(), .Format = "application/pdf", .PDF = {}};
  // In a mixed order the flowers go onto the extract protocol as well.
  if (holdsAnExtract(ctx, positionNamesOf(record), kinds, routes)) {
    const auto run =
        filedExtractRunOf(ctx, kinds, routes, extractUseBy(producedAt, shelfLife, zone, record), record, zone);
    doc.PDF = generators.Extract(run, extractOrderOptionsOf(*head, &stored, wording, isDemo, zone));
    return doc;
  }
  auto flower = filedRecordOf(record, zone);
  // A flower protocol gets a use-by date only from a known production time. The fallback to the
  // filing time in extractUseBy applies to extracts alone.
  if (!producedAt.IsZero()) flower.UseByDate = filedInstantOf(labelUseBy(producedAt, shelfLife, zone), zone);
  doc.PDF = generators.Flower(flower, filedOptionsOf(*head, stored, wording, isDemo, zone, shelfLife));
  return doc;
}

// Keyed by the text passed in, not by the parsed number, so a caller finds its own spelling again.
// Texts that are no order number and orders without a record are left out, while any other failure
// discards the whole result.
Result<std::map<std::string, std::vector<std::string>>> filedFillings::FilledBatches(
    const Context& ctx, const tenant::ID& pharmacy, const std::vector<std::string>& orderNumbers) {
  std::map<std::string, std::vector<std::string>> batches;
  for (const auto& text : orderNumbers) {
    auto number = weighing::ParseOrderNumber(text);
    if (!number) continue;
    auto record = protocols_->Latest(ctx, pharmacy, *number);
    if (!record) {
      if (errors::Is(record.error(), weighing::kErrNoProtocolRecord)) continue;
      return Fail(record.error());
    }
    std::vector<std::string> numbers;
    numbers.reserve(record->Items.size());
    // One entry for each item, empty batch numbers included, so index i stays item i. A record
    // without items gives an empty list, which differs from an absent key.
    for (const auto& item : record->Items) numbers.push_back(item.BatchNumber);
    batches[text] = std::move(numbers);
  }
  return batches;
}

}  // namespace veltrano::app
