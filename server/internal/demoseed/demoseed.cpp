/*
 * Fills a demonstration tenant with sample data in four steps that run in a fixed order and share
 * one reading of the clock. Each step first lists its own store and leaves it alone if anything is
 * there; otherwise it writes through the store's interface and counts in the shared report.
 * Document sets come before batches because each batch asks the gate for a released one to cite.
 * Products come from the demonstration catalogue, so the same names link document sets, batches
 * and weighing records. Errors are wrapped with the failing step and passed up, without undoing
 * earlier writes.
 */
#include "server/internal/demoseed/demoseed.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "base/format.h"
#include "server/internal/demodata/demodata.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::demoseed {
namespace {

// Serves as responsible person, releaser, batch operator and weighing operator. It must stay
// acceptable to weighing::ParseOperator, or the journal step fails.
constexpr std::string_view kPharmacist = "Demo-Apotheke (Vorführung)";
// 5 g per package. Document sets and batches both use this and kPackages, so a batch matches the
// set it cites.
constexpr std::int64_t kFillMilligrams = 5000;
constexpr int kPackages = 20;
// Also sets how far back the journal reaches: 24 records at 7 h spacing begin 168 h, or seven
// days, before now.
constexpr int kProtocolCount = 24;

struct consumableRow {
  std::string_view name;
  std::string_view price;  // as written: point, two decimals
  // A whole number as text; "0" lists the item without using it up in an order.
  std::string_view perOrder;
};

constexpr std::array<consumableRow, 10> kConsumables{{
    {"Versandkarton S (Vorführung)", "0.42", "1"},
    {"Luftpolsterfolie, Bogen (Vorführung)", "0.08", "2"},
    {"Sicherheitsklebeband, Abschnitt (Vorführung)", "0.05", "1"},
    {"Braunglas 100 ml (Vorführung)", "1.10", "0"},
    {"Braunglas 50 ml (Vorführung)", "0.85", "0"},
    {"Versandkarton M (Vorführung)", "0.65", "0"},
    {"Originalitätsverschluss (Vorführung)", "0.12", "1"},
    {"Patientenetikett (Vorführung)", "0.04", "1"},
    {"Dosierhilfe (Vorführung)", "0.30", "0"},
    {"Papierpolster (Vorführung)", "0.09", "1"},
}};

// The first, second and fourth products of the demonstration catalogue.
std::vector<inventory::CatalogProduct> demoProducts() {
  // at() throws std::out_of_range if the catalogue becomes shorter than four entries. Index 3 is
  // the first generated product; index 2, the extract, is left out because the texts and records
  // here describe flowers.
  std::vector<inventory::CatalogProduct> all = demodata::Catalog();
  return {all.at(0), all.at(1), all.at(3)};
}

// The same text goes into each document set; p, m and i are references into c, so filling them
// fills the returned value.
products::Content demoContent() {
  products::Content c;
  auto& p = c.Plausibility;
  p.StartingMaterial = "Cannabisblüten, unzerkleinert";
  p.DosageForm = "Blüten zur Inhalation nach Verdampfung";
  p.RiskClass = "Vorführung: geringes Risiko (Abfüllen eines Fertigarzneimittels)";
  p.Harmlessness = "Vorführung: unbedenklich bei bestimmungsgemäßem Gebrauch";
  p.ShelfLife = "Vorführung: 6 Monate im verschlossenen Originalbehältnis";
  p.FinalAssessment = "Vorführung: plausibel; kein echter Herstellungsauftrag";
  auto& m = c.Manufacture;
  m.Workplace = "Defekturarbeitsplatz (Vorführung)";
  m.Technique = "Abfüllen, Verschließen, Etikettieren";
  m.Steps = "Vorführung: Blüten abwiegen, in Braunglas abfüllen, verschließen und etikettieren";
  m.PrimaryPackaging = "Braunglas mit Originalitätsverschluss";
  auto& i = c.Inspection;
  i.Method = "Organoleptische Prüfung (Vorführung)";
  i.Limits = "Vorführung: Aussehen und Geruch entsprechen der Sorte";
  i.Organoleptic = "Aussehen, Geruch";
  return c;
}

// Appends the part's name when its store already holds something for the tenant.
template <class T>
Result<bool> alreadySeeded(const Result<std::vector<T>>& listed, std::string_view reading, std::string_view part,
                           Report& report) {
  // A failed read must not pass for an empty store, or the step would write on top of data it
  // could not see.
  if (!listed) return Fail(errors::Errorf("demoseed: reading the %s: %w", reading, listed.error()));
  // A single stored entry is enough to count as seeded; the content is not compared.
  if (listed->empty()) return false;
  report.Skipped.emplace_back(part);
  return true;
}

// Takes an unused time so that its signature matches the other steps, which Apply calls through
// one pointer type.
Error seedConsumables(const Context& ctx, const Inputs& in, time::Time, Report& report) {
  auto seeded = alreadySeeded(in.Consumables->All(ctx, in.Tenant), "consumables", kPartConsumables, report);
  if (!seeded) return seeded.error();
  if (*seeded) return {};
  for (const consumableRow& row : kConsumables) {
    consumables::Input input;
    input.Name = std::string(row.name);
    // The quotes are part of the value: 0.42 becomes "0.42" in quotes, while the amount per order
    // is passed bare.
    input.PricePerUnit = Sprintf("\"%s\"", row.price);  // a JSON string holding the decimal
    input.PerOrder = std::string(row.perOrder);         // a JSON number
    auto made = in.Consumables->Create(ctx, in.Tenant, input);
    if (!made) return errors::Errorf("demoseed: %s: %w", row.name, made.error());
    // Counts only after the store accepted the row, so the report stays right when a later row
    // fails.
    ++report.Consumables;
  }
  return {};
}

// Creates and releases each set in turn, since the batch step looks for released sets.
Error seedProductTypes(const Context& ctx, const Inputs& in, time::Time now, Report& report) {
  auto seeded = alreadySeeded(in.ProductTypes->List(ctx, in.Tenant), "document sets", kPartProductTypes, report);
  if (!seeded) return seeded.error();
  if (*seeded) return {};
  // Three days back, ahead of the oldest batch, which is dated 48 h before now. A later date would
  // put a release after production that relies on it.
  const time::Time at = now.Add(-std::chrono::hours(3 * 24));
  for (const inventory::CatalogProduct& product : demoProducts()) {
    products::CreateInput input;
    input.ProductName = product.Name;
    input.Profile.THC = product.THC;
    input.Profile.CBD = product.CBD;
    input.Content = demoContent();
    input.FillWeight = inventory::Grams(kFillMilligrams);
    input.PackageCount = kPackages;
    input.Responsible = std::string(kPharmacist);
    auto made = in.ProductTypes->Create(ctx, in.Tenant, input, at);
    if (!made) return errors::Errorf("demoseed: the document set: %w", made.error());
    // Counted before the release, because the set is already stored if releasing it fails.
    ++report.ProductTypes;
    auto released =
        in.ProductTypes->Release(ctx, in.Tenant, made->Key, products::ReleaseRequest{std::string(kPharmacist)}, at);
    if (!released) return errors::Errorf("demoseed: releasing the document set: %w", released.error());
  }
  return {};
}

// The quota refusals of a batch run given the packages already made that day.
batchproduction::CreateCheck quotaCheck(int requested) {
  // Captures the requested number by value, so the check stays valid after this function returns.
  // The packages already made arrive when the check is called.
  return [requested](int already) { return production::CheckRun(already, requested); };
}

// Makes one batch per demonstration product. For each, the gate's answer, the sequence and the
// day's package count must be in hand before NewBatch can be called.
Error seedBatches(const Context& ctx, const Inputs& in, time::Time now, Report& report) {
  auto seeded = alreadySeeded(in.Batches->List(ctx, in.Tenant), "batches", kPartBatches, report);
  if (!seeded) return seeded.error();
  if (*seeded) return {};
  const std::vector<inventory::CatalogProduct> list = demoProducts();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // One day apart, going back: the first product now, the second 24 h ago, the third 48 h ago.
    const time::Time at = now.Add(-std::chrono::hours(24 * static_cast<std::int64_t>(i)));
    // The product key is left empty, so the name is what identifies the product to the gate; it is
    // the name the document set was created with.
    const products::GateAnswer gate = in.Gate->ProductType(ctx, in.Tenant, "", list[i].Name);
    if (gate.Err) return errors::Errorf("demoseed: asking the product-type gate: %w", gate.Err);
    // Only a required but absent set stops the batch. If none is required, the batch goes on with
    // an empty reference. The note is added per product, so it can appear up to three times.
    if (gate.Required && !gate.Ref) {
      report.Skipped.emplace_back(kPartBatchesUncited);
      continue;
    }
    // Numbered from 1, so the first product gets VORFUEHRUNG-01.
    auto charge = batchproduction::ParseCharge(Sprintf("VORFUEHRUNG-%02d", i + 1));
    if (!charge) return errors::Errorf("demoseed: the charge: %w", charge.error());
    auto sequence = in.Batches->NextBatchSequence(ctx, in.Tenant, *charge);
    if (!sequence) return errors::Errorf("demoseed: the batch sequence: %w", sequence.error());
    batchproduction::BatchSpec spec;
    spec.Product.Name = list[i].Name;
    // The calendar day depends on the zone: an instant shortly before midnight UTC can belong to
    // the next day locally.
    const production::Day day = production::DayOf(at, in.Location);
    auto already = in.Batches->PackagesOfProductOnDay(ctx, in.Tenant, day, spec.Product);
    if (!already) return errors::Errorf("demoseed: today's packages: %w", already.error());
    spec.Charge = charge->String();
    spec.FillWeight = batchproduction::Milligrams(kFillMilligrams);
    spec.PackageCount = kPackages;
    spec.Operator = std::string(kPharmacist);
    spec.StorageLocation = "Defekturschrank (Vorführung)";
    spec.Notes = "Vorführungsdatensatz. Kein echter Herstellungsvorgang.";
    spec.Scale = "Vorführungswaage";
    spec.ProductTypeRef = gate.Ref;
    batchproduction::BatchFacts facts;
    facts.Now = at;
    facts.Location = in.Location;
    facts.Already = *already;
    facts.Sequence = *sequence;
    facts.RequireProductType = gate.Required;
    auto batch = batchproduction::NewBatch(spec, facts);
    if (!batch) return errors::Errorf("demoseed: the batch: %w", batch.error());
    // Taken from the finished batch rather than from at, so the day passed to the store agrees
    // with the production time in the record.
    const production::Day produced = production::DayOf(batch->ProducedAt, in.Location);
    // Passes the quota rule along with the batch, so the store can apply it to its own count
    // instead of relying on the one read earlier.
    if (Error err = in.Batches->Create(ctx, in.Tenant, *batch, produced, quotaCheck(batch->PackageCount))) {
      return errors::Errorf("demoseed: storing the batch: %w", err);
    }
    ++report.Batches;
  }
  return {};
}

// Protocol i of the demonstration journal, recorded at now + (i - 24) x 7 h.
Result<weighing::Record> demoProtocol(int i, time::Time now, const weighing::Operator& op,
                                      const std::vector<inventory::CatalogProduct>& list) {
  // Numbered from 1 although i starts at 0: the first record is DEMO-PROTOCOL-001-[TEST].
  const std::string text = Sprintf("DEMO-PROTOCOL-%03d-[TEST]", i + 1);
  auto number = weighing::ParseOrderNumber(text);
  if (!number) return Fail(errors::Errorf("demoseed: the order number %q: %w", text, number.error()));
  const inventory::CatalogProduct& product = list[static_cast<std::size_t>(i % 3)];
  // Cycles through 5000, 10000 and 15000 mg in step with the product, so a product keeps its
  // target.
  const weighing::Mass target((5 * static_cast<std::int64_t>(i % 3) + 5) * 1000);

  weighing::RecordItem position;
  position.Name = product.Name;
  position.THC = product.THC;
  position.CBD = product.CBD;
  position.Target = target;
  position.TargetStated = true;
  position.BatchNumber = Sprintf("[TEST]-DEMO-%02d", i % 3 + 1);
  weighing::Source source = weighing::Source::kManual;
  weighing::Mass measured;
  // Cycles through four outcomes: 20 mg over, 250 mg over, exact without a stated target, and not
  // weighed. With the cycle of three products, a combination repeats only after 12 records. For i
  // = 1 the target is 10000 mg and the reading 10250 mg.
  switch (i % 4) {
    case 0: measured = weighing::Mass(target.Milligrams() + 20); break;
    case 1: measured = weighing::Mass(target.Milligrams() + 250); break;
    case 2:
      measured = target;
      position.TargetStated = false;
      break;
    // measured keeps its default value here; MeasuredSet below tells this apart from a real
    // reading of zero.
    default: source = weighing::Source::kNotWeighed; break;
  }
  position.Measured = measured;
  position.MeasuredSet = source == weighing::Source::kManual;

  // Carries the same target and stated flag as the stored position, so the comparison is computed
  // from what the record shows.
  weighing::Item line;
  line.Target = position.Target;
  line.TargetStated = position.TargetStated;
  auto comparison = weighing::Compare(weighing::TargetOf({line}),
                                      weighing::NewMeasurement(source, measured, weighing::Stability::kUnknown),
                                      weighing::DefaultPercentTolerance());
  if (!comparison) return Fail(errors::Errorf("demoseed: building %s: %w", number->String(), comparison.error()));

  weighing::Record r;
  r.Order = *number;
  // Record 0 lies 168 h back and record 23 lies 7 h back, so the journal ascends in time and none
  // is in the future.
  r.RecordedAt = now.Add(std::chrono::hours(7 * static_cast<std::int64_t>(i - kProtocolCount)));
  r.Operator = op;
  r.Source = source;
  r.Measured = measured;
  r.Comparison = *comparison;
  r.Kind = weighing::Kind::kFlowers;
  r.Packmittel = "Braunglas 100 ml (Vorführung)";
  r.PackageCount = 1;
  r.ProductName = product.Name;
  r.Items = {position};
  r.Customer = weighing::Customer{"[TEST] Demo", "Vorführpatient"};
  return r;
}

Error seedProtocols(const Context& ctx, const Inputs& in, time::Time now, Report& report) {
  // A limit of 1 is enough, as only emptiness matters.
  auto seeded = alreadySeeded(in.Protocols->List(ctx, in.Tenant, 1), "journal", kPartProtocols, report);
  if (!seeded) return seeded.error();
  if (*seeded) return {};
  // Parsed once, before the loop, so a rejected name ends the step with nothing written.
  auto op = weighing::ParseOperator(kPharmacist);
  if (!op) return errors::Errorf("demoseed: the operator name: %w", op.error());
  const std::vector<inventory::CatalogProduct> list = demoProducts();
  for (int i = 0; i < kProtocolCount; ++i) {
    auto record = demoProtocol(i, now, *op, list);
    if (!record) return record.error();
    // Passes false for replace: these are new records and are not meant to overwrite one.
    auto appended = in.Protocols->Append(ctx, in.Tenant, *record, false);
    if (!appended) return errors::Errorf("demoseed: appending %s: %w", record->Order.String(), appended.error());
    ++report.Protocols;
  }
  return {};
}

// A missing store would leave its part half-seeded at best: refused before anything is written.
Error missingStore(const Inputs& in) {
  if (!in.Consumables) return errors::New("demoseed: no consumables store");
  if (!in.ProductTypes) return errors::New("demoseed: no product-type service");
  if (!in.Batches) return errors::New("demoseed: no batch store");
  if (!in.Protocols) return errors::New("demoseed: no protocol store");
  if (!in.Gate) return errors::New("demoseed: no product-type gate");
  return {};
}

}  // namespace

// Checks run before the first write, starting with the demonstration flag, so a refused call
// returns an empty report.
std::pair<Report, Error> Apply(const Context& ctx, const Inputs& in) {
  Report report;
  if (!in.Demonstration) return {report, kErrNotDemonstration};
  if (Error err = in.Tenant.Validate()) return {report, errors::Errorf("demoseed: %w", err)};
  if (!in.Location) return {report, errors::New("demoseed: no time zone; the § 1a day boundary would move")};
  if (!in.Clock) return {report, errors::New("demoseed: no clock")};
  if (Error err = missingStore(in)) return {report, err};

  // Read once, so that offsets between document sets, batches and records hold however long the
  // run takes.
  const time::Time now = in.Clock->Now();
  // The order is binding: batches cite what the product-type step released. The braced list needs
  // the four functions to have the same type.
  for (auto part : {&seedConsumables, &seedProductTypes, &seedBatches, &seedProtocols}) {
    if (Error err = part(ctx, in, now, report)) return {report, err};
  }
  // The logger is optional, and only a completed run is logged.
  if (in.Logger) {
    in.Logger->Info("demonstration seeded", log::Int("consumables", report.Consumables),
                    log::Int("productTypes", report.ProductTypes), log::Int("batches", report.Batches),
                    log::Int("protocols", report.Protocols), log::Any("skipped", report.Skipped));
  }
  return {report, {}};
}

}  // namespace veltrano::demoseed
