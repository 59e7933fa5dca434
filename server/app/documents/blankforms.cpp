/*
 * Produces PDFs that record no weighing: the blank production protocol for an order, and specimens
 * of the pharmacy's documents. A blank protocol starts from the order's form, gathers letterhead,
 * wording and product routes, and then goes to either the extract or the flower generator. A
 * specimen needs no order and is rendered from its kind and the pharmacy's settings. The two
 * factory functions at the end of each half check the sources that must exist, so the methods use
 * those without testing them again; other sources may be absent and fall back or refuse.
 */
#include "server/app/documents/blankforms.h"

#include "base/log/log.h"
#include "base/text.h"
#include "server/app/documents/wayofuse.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/printing/printing.h"

namespace veltrano::app {
namespace {

// Parallel lists: Names[i] and Kinds[i] describe the same form line, so they must be filled
// together and in the same order.
struct formPositions {
  std::vector<std::string> Names;
  std::vector<weighing::Kind> Kinds;
};

formPositions formPositionsOf(const printing::blank::Form& form) {
  formPositions out;
  for (const auto& line : form.Lines) {
    out.Names.push_back(line.Name);
    out.Kinds.push_back(line.Kind);
  }
  return out;
}

// Copies the PDF byte by byte. Values above 127 keep their bit pattern when converted to unsigned,
// so binary content survives.
std::vector<std::uint8_t> bytesOf(const std::string& pdf) { return {pdf.begin(), pdf.end()}; }

}  // namespace

// Without a clock the result is empty, which leaves the record's time blank instead of showing a
// made-up one.
std::string printedAt(const nowFunc& now, const time::Zone& zone) {
  if (!now) return "";
  return filedInstantOf(now(), zone);
}

// Fills in only what is known before weighing: the customer, the names and the expected grams per
// line and package. NoWeighing marks the record as holding no measured amounts.
documents::protocol::Record blankRecordOf(const printing::blank::Form& form, std::string_view printed) {
  documents::protocol::Record out;
  out.NoWeighing = true;
  out.OrderNumber = form.Order.String();
  out.FirstName = form.Customer.FirstName;
  out.LastName = form.Customer.LastName;
  out.RecordedAt = std::string(printed);
  for (const auto& line : form.Lines) {
    documents::protocol::Item item;
    item.Name = line.Name;
    item.ExpectedGrams = line.Grams;
    for (double grams : line.Packages) {
      documents::protocol::Package p;
      p.ExpectedGrams = grams;
      item.Packages.push_back(std::move(p));
    }
    out.Items.push_back(std::move(item));
  }
  out.ExpectedGrams = blankTotalGrams(form.Lines);
  // A product name for the whole record makes sense only with a single line. With none or several
  // it stays empty and the items carry the names.
  if (form.Lines.size() == 1) out.ProductName = form.Lines.front().Name;
  return out;
}

documents::protocol::Options blankOptionsOf(const repository::settings::Letterhead& letterhead,
                                            const protocoltemplates::Templates& templates, bool demo,
                                            const std::optional<time::Zone>& loc) {
  documents::protocol::Options options;
  options.Pharmacy = pharmacyPage(letterhead);
  options.Blank = true;
  options.Demo = demo;
  options.Wording = templates.Production;
  // An absent zone falls back through zoneOrLocal, the same choice Document makes for the extract
  // path.
  options.Zone = zoneOrLocal(loc);
  return options;
}

// Rewrites a refusal from the blank form service as a printing error for the protocol, keeping its
// code and its limit. Any other error passes through unchanged, so its cause is not lost.
Error blankFault(const Error& err) {
  const auto* refused = errors::As<printing::blank::Error>(err);
  if (refused == nullptr) return err;
  printing::Error out(refused->Code, documents::kProtocol);
  out.Max = refused->Max;
  return out;
}

// Parses the order number before any read, then loads the form, so a bad or refused order is
// reported ahead of problems with the pharmacy's settings.
Result<filedDocument> blankProtocols::Document(const Context& ctx, const tenant::ID& pharmacy,
                                               std::string_view order) const {
  auto number = weighing::ParseOrderNumber(order);
  if (!number) return Fail(printing::Error("validation.required", documents::kProtocol));
  auto form = forms->Form(ctx, pharmacy, {.Order = *number});
  if (!form) return Fail(blankFault(form.error()));
  // The demo check may be unset, as blankFormsOf does not insist on it. Without it the form is
  // refused, since it would be unknown whether to mark the page as a demo.
  if (!demo) return Fail(printing::Error("internal.not_implemented", documents::kProtocol));
  auto isDemo = demo(ctx);
  if (!isDemo) return Fail(isDemo.error());
  auto head = letterhead->Letterhead(ctx, pharmacy);
  if (!head) return Fail(head.error());
  // An unnamed pharmacy gets no form, even though its letterhead could be read.
  if (!head->Named()) return Fail(pharmacyUnnamed(ctx, pharmacy, documents::kProtocol));
  const auto wording = savedProtocolTemplates(ctx, templates.get(), pharmacy);
  const auto positions = formPositionsOf(*form);
  const auto routes = extractRoutesOf(ctx, products.get(), pharmacy);
  const auto zone = zoneOrLocal(loc);

  filedDocument doc{.Name = "abfuellprotokoll-blanko-" + form->Order.String(), .Format = "application/pdf", .PDF = {}};
  // The choice covers the whole order: once holdsAnExtract says yes, all lines go to the extract
  // generator in one document. Otherwise the flower record is built, and it alone receives the
  // printing time.
  if (holdsAnExtract(ctx, positions.Names, positions.Kinds, routes)) {
    doc.PDF = generators.Extract(blankExtractRunOf(ctx, routes, *form),
                                 extractOrderOptionsOf(*head, nullptr, wording, *isDemo, zone));
    return doc;
  }
  doc.PDF = generators.Flower(blankRecordOf(*form, printedAt(now, zone)), blankOptionsOf(*head, wording, *isDemo, loc));
  return doc;
}

std::shared_ptr<blankProtocols> blankFormsOf(std::shared_ptr<weighing::OrderSource> orders, const sourceParts& parts) {
  // Orders and letterhead are required, and a null result tells the caller that the feature is
  // unavailable. Missing templates only cause a warning.
  if (!orders || !parts.letterhead) return nullptr;
  if (!parts.templates)
    log::Default().Warn("app: the blank working form was built without the pharmacy's protocol wording");
  auto out = std::make_shared<blankProtocols>();
  out->forms = std::make_shared<printing::blank::Service>(std::move(orders));
  out->letterhead = parts.letterhead;
  out->demo = parts.demo;
  out->templates = parts.templates;
  out->products = parts.products;
  out->now = parts.now;
  out->loc = parts.loc;
  return out;
}

// Falls back to the default texts both without a source and after a failed read, but logs only the
// failure. A specimen is thus still produced when the settings cannot be read.
protocoltemplates::Templates specimenDocuments::wording(const Context& ctx, const tenant::ID& pharmacy) const {
  if (!templates) return protocoltemplates::Defaults();
  auto [saved, err] = templates->ProtocolTemplates(ctx, pharmacy);
  if (err) {
    log::Default().Error("app: the pharmacy's protocol wording could not be read for a specimen",
                         log::String("tenant", pharmacy.String()), log::Err(err));
    return protocoltemplates::Defaults();
  }
  return saved;
}

// Same rule as for the wording: no reader gives the fallback silently, a failed read gives it with
// an error in the log.
shelflife::Period specimenDocuments::period(const Context& ctx, const tenant::ID& pharmacy, const shelfLifeReader& read,
                                            const shelflife::Period& fallback) const {
  if (!read) return fallback;
  auto got = read(ctx, pharmacy);
  if (!got) {
    log::Default().Error("app: the pharmacy's shelf life could not be read for a specimen",
                         log::String("tenant", pharmacy.String()), log::Err(got.error()));
    return fallback;
  }
  return *got;
}

Result<printing::Document> specimenDocuments::Specimen(const Context& ctx, const tenant::ID& pharmacy,
                                                       const std::string& name) {
  auto kind = documents::specimen::Parse(name);
  // Refuses an unknown kind before the letterhead or any other setting is read.
  if (!kind) return Fail(printing::Error("document.unsupported_type"));
  auto head = letterhead->Letterhead(ctx, pharmacy);
  if (!head) return Fail(head.error());
  documents::specimen::Options options;
  options.Pharmacy = pharmacyPage(*head);
  options.Templates = wording(ctx, pharmacy);
  // The clock is tested again here, and a missing one gives a zero time, although specimensOf does
  // not build the object without it.
  options.Clock = documents::At(now ? now() : time::Time{}, zoneOrLocal(loc));
  options.LabelShelfLife = period(ctx, pharmacy, labelShelfLife, shelflife::DefaultLabelShelfLife);
  options.DefekturShelfLife = period(ctx, pharmacy, defekturShelfLife, shelflife::DefaultDefekturShelfLife);
  auto pdf = render(*kind, options);
  // An empty render result means that this kind has no output, which is reported as not
  // implemented instead of returning an empty file.
  if (!pdf) return Fail(printing::Error("internal.not_implemented"));
  return printing::Document{.Name = kind->FileName(), .Format = "application/pdf", .Bytes = bytesOf(*pdf)};
}

std::shared_ptr<specimenDocuments> specimensOf(const sourceParts& parts) {
  // Unlike blankFormsOf, this also requires the clock. The shelf life readers may be empty, in
  // which case period returns the defaults.
  if (!parts.letterhead || !parts.now) return nullptr;
  if (!parts.templates)
    log::Default().Warn("app: the specimen documents were built without the pharmacy's protocol wording");
  auto out = std::make_shared<specimenDocuments>();
  out->letterhead = parts.letterhead;
  out->templates = parts.templates;
  out->now = parts.now;
  out->loc = parts.loc;
  out->labelShelfLife = parts.labelShelfLife;
  out->defekturShelfLife = parts.defekturShelfLife;
  return out;
}

}  // namespace veltrano::app
