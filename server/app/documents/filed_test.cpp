/*
 * Checks the filed protocols mostly without a store: in-memory records, details and orders stand
 * behind a filedProtocols, and the two generators are replaced by captures that keep what they
 * were handed. The printing tests file a record under order 1001, print it and inspect the flower
 * record or extract run that reached the capture, together with its options. Other tests call the
 * helpers for position kinds, ways of use, blank forms and filled batches directly. One test puts
 * the real generators back and reads the text out of the PDFs they produce.
 */
#include "server/app/documents/filed.h"

#include <map>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "server/app/documents/capturedlog_test.h"
#include "server/app/documents/sourcefakes_test.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::app {
namespace {

using weighing::Kind;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-filed");

// Dereferences the parse result unchecked, so the text must be a valid order number.
weighing::OrderNumber number(std::string_view text) { return *weighing::ParseOrderNumber(text); }
// Amounts are filed in milligrams and printed in grams: 10005 here is expected as 10.005 in the
// generator's record.
weighing::Mass mg(std::int64_t v) { return weighing::Mass(v); }

// Holds at most one record per order, keyed by the parsed number's text, so keys must be written
// without surrounding blanks.
class fakeRecords final : public filedProtocolSource {
 public:
  std::map<std::string, weighing::Record> records;
  // When set, it wins over any stored record.
  Error fail;
  // Every lookup is noted, failing ones too, so a test can check both the number asked for and how
  // often.
  std::vector<std::string> asked;
  Result<weighing::Record> Latest(const Context&, const tenant::ID&, const weighing::OrderNumber& n) override {
    asked.push_back(n.String());
    if (fail) return Fail(fail);
    auto it = records.find(n.String());
    // The sentinel is wrapped, so the code under test has to look inside the error to tell a
    // missing record from a broken journal.
    if (it == records.end()) return Fail(errors::Wrap("journal", weighing::kErrNoProtocolRecord));
    return it->second;
  }
};

// Hands out stored details, or an error together with details that must not be used.
class fakeDetails final : public protocolDetailsSource {
 public:
  // ShowBoveda is false because the fallback for unreadable details shows Boveda; the OmitBoveda
  // option therefore tells which of the two was used.
  repository::settings::ProtocolDetails stored{
      .ResponsiblePharmacist = "Dr. Weber", .HANumber = "HA-7", .DefaultPackaging = "Dose", .ShowBoveda = false};
  Error fail;
  std::pair<repository::settings::ProtocolDetails, Error> ProtocolDetails(const Context&,
                                                                          const tenant::ID&) const override {
    // The details beside the error are filled in, so a caller that ignored the error would print
    // "never" as pharmacist and instruction number.
    if (fail) return {{"never", "never", "never", false}, fail};
    return {stored, {}};
  }
};

using captured = capturedProtocols;

// Wires a filedProtocols to fakes it shares by pointer, so a test can change records, letterhead
// or details after construction and the next print sees it. Templates, products, demo, names and
// correct stay unset, and printing has to work without them.
struct fixture {
  std::shared_ptr<fakeRecords> records = std::make_shared<fakeRecords>();
  std::shared_ptr<fakeLetterhead> head = std::make_shared<fakeLetterhead>();
  std::shared_ptr<fakeDetails> details = std::make_shared<fakeDetails>();
  std::shared_ptr<weighing::weighingtest::FakeOrderSource> orders =
      std::make_shared<weighing::weighingtest::FakeOrderSource>();
  std::shared_ptr<captured> seen = std::make_shared<captured>();
  filedProtocols source;

  fixture() {
    source.records = records;
    source.letterhead = head;
    source.details = details;
    source.orders = orders;
    // The zone decides the expected texts: 09:30:15Z on 1 March is printed as 10:30:15+01:00.
    source.loc = berlin();
    source.generators = captured::into(seen);
  }
  // The captures are emptied in place before each call, so the generators keep writing to the same
  // object and an empty capture afterwards means that this call reached no generator.
  Result<filedDocument> print(std::string_view order, time::Time producedAt = {},
                              const shelflife::Period& shelfLife = {}) {
    *seen = {};
    return source.Document(Context(), kPharmacy, order, producedAt, shelfLife);
  }
};

// The weight and its flag are set separately: measured 4990 with set false is an item that carries
// a number which must not be printed as weighed.
weighing::RecordItem item(std::string name, std::int64_t target, bool stated, std::int64_t measured, bool set,
                          std::string batch = "", Kind kind = Kind::kUnknown) {
  weighing::RecordItem i;
  i.Name = std::move(name);
  i.Kind = kind;
  i.Target = mg(target);
  i.TargetStated = stated;
  i.Measured = mg(measured);
  i.MeasuredSet = set;
  i.BatchNumber = std::move(batch);
  return i;
}

// The base record that the cases vary. Product name and batch stand only on its single item, not
// on the record itself.
weighing::Record flowerRecord() {
  weighing::Record r;
  r.Order = number("1001");
  r.RecordedAt = at("2026-03-01T09:30:15Z");
  r.Operator = *weighing::ParseOperator("Anna");
  r.Source = weighing::Source::kScale;
  r.Customer = {.FirstName = "Eva", .LastName = "Muster"};
  r.Kind = Kind::kFlowers;
  r.Measured = mg(10005);
  r.Packmittel = "Glas";
  r.Boveda = "62%";
  r.Items = {item("Bedrocan", 10000, true, 10005, true, "B-1")};
  return r;
}

// Each case changes a copy of the base record or the fixture, then checks what the flower
// generator received.
TEST(FiledProtocols, FlowerRecord) {
  struct Case {
    std::string name;
    std::function<void(weighing::Record&)> change;
    std::function<void(fixture&)> setup;
    time::Time producedAt;
    shelflife::Period shelfLife;
    std::function<void(const documents::protocol::Record&, const documents::protocol::Options&)> check;
  };
  const std::vector<Case> cases{
      {"one item lifts name and batch",
       nullptr,
       nullptr,
       {},
       {},
       [](const auto& r, const auto& o) {
         EXPECT_EQ(r.OrderNumber, "1001");
         // Name and batch are taken from the only item; the next case has two items, and there
         // both stay empty.
         EXPECT_EQ(r.ProductName, "Bedrocan");
         EXPECT_EQ(r.BatchNumber, "B-1");
         EXPECT_EQ(r.ExpectedGrams, 10.0);
         EXPECT_EQ(r.WeighedGrams, 10.005);
         EXPECT_EQ(r.RecordedAt, "2026-03-01T10:30:15+01:00");
         // With neither a production time nor a shelf life the flower protocol names no use-by
         // date. The extract protocol differs: it falls back to the filing time.
         EXPECT_EQ(r.UseByDate, "");
         EXPECT_EQ(r.PackagingUnitCount, std::nullopt);
         EXPECT_FALSE(r.NoWeighing);
         EXPECT_EQ(r.Operator, "Anna");
         EXPECT_EQ(r.Signature, std::nullopt);
         EXPECT_EQ(o.Pharmacist, "Dr. Weber");
         EXPECT_EQ(o.ProductionInstructionNumber, "HA-7");
         EXPECT_EQ(o.Packaging, "Dose");
         // The option is the reverse of the stored ShowBoveda.
         EXPECT_TRUE(o.OmitBoveda);
         EXPECT_FALSE(o.Demo);
         EXPECT_EQ(o.Pharmacy.Name, "Linden-Apotheke");
       }},
      {"a missing stated target drops the expected total",
       [](auto& r) {
         r.Items = {item("Bedrocan", 10000, true, 10005, true, "B-1"), item("Pedanios", 5000, false, 4990, true)};
       },
       nullptr,
       {},
       {},
       [](const auto& r, const auto&) {
         // One unstated target makes the whole total unknown; a sum of 10 g would leave out
         // Pedanios, and 15 g would count a target nobody stated.
         EXPECT_EQ(r.ExpectedGrams, std::nullopt);
         // The items are summed, 10005 + 4990 = 14995 mg; the record's own Measured still says
         // 10005.
         EXPECT_EQ(r.WeighedGrams, 14.995);
         EXPECT_EQ(r.ProductName, "");
         EXPECT_EQ(r.BatchNumber, "");
         ASSERT_EQ(r.Items.size(), 2u);
         EXPECT_EQ(r.Items[0].ExpectedGrams, 10.0);
         EXPECT_EQ(r.Items[1].ExpectedGrams, std::nullopt);
       }},
      {"an unweighed position shows no weighed amount",
       [](auto& r) {
         // Pedanios keeps its 4990 mg but without the flag, so its weighed amount must come out
         // empty while its target stays.
         r.Items = {item("Bedrocan", 10000, true, 10005, true, "B-1"), item("Pedanios", 5000, true, 4990, false)};
       },
       nullptr,
       {},
       {},
       [](const auto& r, const auto&) {
         ASSERT_EQ(r.Items.size(), 2u);
         EXPECT_EQ(r.Items[0].WeighedGrams, 10.005);
         EXPECT_EQ(r.Items[1].WeighedGrams, std::nullopt);
         EXPECT_EQ(r.Items[1].ExpectedGrams, 5.0);
       }},
      {"simulated is not weighed but item weights show",
       [](auto& r) {
         r.Source = weighing::Source::kSimulated;
         r.PackageCount = 3;
       },
       nullptr,
       {},
       {},
       [](const auto& r, const auto&) {
         // A simulated scale marks the protocol as not weighed, yet the item keeps its 10.005 g.
         // The extract protocol of a record filed as not weighed drops item weights instead.
         EXPECT_TRUE(r.NoWeighing);
         EXPECT_EQ(r.Items.at(0).WeighedGrams, 10.005);
         EXPECT_EQ(r.PackagingUnitCount, 3);
       }},
      {"production time gives the label's use-by date",
       nullptr,
       nullptr,
       at("2026-03-01T09:00:00Z"),
       {6, "weeks"},
       [](const auto& r, const auto& o) {
         // Six weeks are 42 calendar days, from 1 March to 12 April. Adding fixed hours instead
         // would give 11:00, because the offset grows by an hour on the way.
         EXPECT_EQ(r.UseByDate, "2026-04-12T10:00:00+02:00");  // same wall clock across the change
         EXPECT_EQ(o.ShelfLife, (shelflife::Period{6, "weeks"}));
       }},
      {"drawn release",
       [](auto& r) {
         r.Release.Kind = weighing::ReleaseKind::kDrawn;
         r.Release.SignedBy = "Dr. Weber";
         r.Release.SignedAt = at("2026-03-01T10:00:00Z");
       },
       nullptr,
       {},
       {},
       [](const auto& r, const auto&) {
         ASSERT_TRUE(r.Signature);
         // A drawn release still yields a signature with signer and time; only its kind stays
         // empty.
         EXPECT_EQ(r.Signature->Kind, "");
         EXPECT_EQ(r.Signature->SignedAt, "2026-03-01T11:00:00+01:00");
       }},
      {"qes release",
       [](auto& r) {
         r.Release.Kind = weighing::ReleaseKind::kQESHBA;
         // The container counts as well as the release kind: in the extract cases a simulated
         // container takes the "qes-hba" type away.
         r.Release.Container = signatures::Container::kRawPKCS11;
         r.Release.SignedBy = "Dr. Weber";
       },
       nullptr,
       {},
       {},
       [](const auto& r, const auto&) { EXPECT_EQ(r.Signature.value().Kind, "qes-hba"); }},
      {"details unreadable",
       nullptr,
       [](fixture& f) { f.details->fail = errors::New("settings down"); },
       {},
       {},
       [](const auto&, const auto& o) {
         // Unreadable details do not stop the print: the pharmacist becomes the pharmacy's name
         // from the letterhead, and Boveda is shown.
         EXPECT_EQ(o.Pharmacist, "Linden-Apotheke");
         EXPECT_FALSE(o.OmitBoveda);
         EXPECT_EQ(o.ProductionInstructionNumber, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    auto record = flowerRecord();
    if (c.change) c.change(record);
    f.records->records["1001"] = record;
    if (c.setup) c.setup(f);
    // The blanks around the number must be gone both from the journal lookup and from the
    // document's name, as the checks below require.
    auto doc = f.print(" 1001 ", c.producedAt, c.shelfLife);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(doc->Name, "abfuellprotokoll-1001");
    EXPECT_EQ(doc->Format, "application/pdf");
    EXPECT_EQ(doc->PDF, "flower-pdf");
    EXPECT_EQ(f.records->asked, std::vector<std::string>{"1001"});
    // Asserted before the check dereferences it; it also proves that the record went to the flower
    // generator and not to the extract one.
    ASSERT_TRUE(f.seen->flower);
    c.check(*f.seen->flower, *f.seen->flowerOptions);
  }
}

TEST(FiledProtocols, Refusals) {
  // Expects a failed result, as it reads the error without asking first. An error of another type
  // gives a marker text, so the comparison fails readably instead of dereferencing null.
  auto code = [](const Result<filedDocument>& r) {
    const auto* pe = errors::As<printing::Error>(r.error());
    if (pe == nullptr) return std::string("<not printing>");
    EXPECT_EQ(pe->Doc, documents::kProtocol);
    return pe->Code;
  };
  fixture f;
  // An order of blanks only is refused as missing input.
  EXPECT_EQ(code(f.print("  ")), "validation.required");
  EXPECT_EQ(code(f.print("1001")), "weighing.not_recorded");
  f.records->fail = errors::New("journal broken");
  // Only a missing record turns into "not_recorded"; another journal failure keeps its own text,
  // so an outage is not reported as an order that was never weighed.
  auto broken = f.print("1001");
  EXPECT_EQ(broken.error().Text(), "journal broken");

  fixture unnamed;
  unnamed.records->records["1001"] = flowerRecord();
  // Without a pharmacy name the protocol is refused even though the record exists.
  unnamed.head->head.Name = "";
  EXPECT_EQ(code(unnamed.print("1001")), "document.pharmacy_unnamed");

  fixture demoFails;
  demoFails.records->records["1001"] = flowerRecord();
  // An unreadable demo state fails the print rather than counting as false, which would print a
  // protocol without its demo mark.
  demoFails.source.demo = [](const Context&) -> Result<bool> { return Fail(errors::New("setup unreadable")); };
  EXPECT_EQ(demoFails.print("1001").error().Text(), "setup unreadable");
  EXPECT_FALSE(demoFails.seen->flower);
}

TEST(FiledProtocols, CorrectedPatientNames) {
  fixture f;
  f.records->records["1001"] = flowerRecord();
  std::string asked;
  // Notes its arguments: the order arrives as the parsed "1001", not as the " 1001 " passed to
  // print.
  f.source.correct = [&](const Context&, const patientNameSource*, const tenant::ID&, std::string_view order,
                         std::string_view first, std::string_view last) -> Result<std::pair<std::string, std::string>> {
    asked = std::string(order) + "|" + std::string(first) + "|" + std::string(last);
    return std::pair<std::string, std::string>{"Eva-Maria", "Muster-Lang"};
  };
  ASSERT_TRUE(f.print(" 1001 "));
  EXPECT_EQ(asked, "1001|Eva|Muster");
  EXPECT_EQ(f.seen->flower->FirstName, "Eva-Maria");
  EXPECT_EQ(f.seen->flower->LastName, "Muster-Lang");

  // A failing correction fails the document; it must not fall back to the names in the record,
  // which may be the ones the pharmacy corrected.
  f.source.correct = [](const Context&, const patientNameSource*, const tenant::ID&, std::string_view, std::string_view,
                        std::string_view) -> Result<std::pair<std::string, std::string>> {
    return Fail(errors::New("corrections unreadable"));
  };
  auto failed = f.print("1001");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "corrections unreadable");
  // Holds although the first print filled the capture, because each print empties it.
  EXPECT_FALSE(f.seen->flower);
}

// The record's own kind is unknown, so the choice of the extract protocol rests on its items. Its
// total of 12000 mg is fixed, whatever the items add up to.
weighing::Record extractRecord(std::vector<weighing::RecordItem> items) {
  auto r = flowerRecord();
  r.Kind = Kind::kUnknown;
  r.Measured = mg(12000);
  r.PackageCount = 2;
  r.Items = std::move(items);
  return r;
}

// The cases share a few records that differ in one aspect each; every one of them must end at the
// extract generator.
TEST(FiledProtocols, ExtractRuns) {
  struct Case {
    std::string name;
    weighing::Record record;
    std::function<void(fixture&)> setup;
    time::Time producedAt;
    shelflife::Period shelfLife;
    std::function<void(const documents::extract::Run&)> check;
  };
  // A single extract among flowers puts the whole order on the extract protocol. Only that extract
  // has a weight of its own.
  auto mixed = extractRecord({item("Bedrocan", 5000, true, 0, false, "", Kind::kFlowers),
                              item("Pedanios", 5000, true, 0, false, "", Kind::kFlowers),
                              item("Vollspektrum Extrakt", 2000, true, 2010, true, "E-9", Kind::kExtract)});
  // Two positions without weights: the record's 12 g cannot be assigned to either of them.
  auto twoUnread = extractRecord({item("Extrakt A", 6000, true, 0, false, "", Kind::kExtract),
                                  item("Extrakt B", 6000, true, 0, false, "", Kind::kExtract)});
  auto notWeighed = twoUnread;
  notWeighed.Source = weighing::Source::kNotWeighed;
  // The first item has a reading of 6 g, which must still not be printed, because the record was
  // filed as not weighed.
  notWeighed.Items[0].Measured = mg(6000);
  notWeighed.Items[0].MeasuredSet = true;
  // The kind is left unknown, so only the name can mark this item as an extract taken by mouth.
  auto drops = extractRecord({item("CBD Tropfen 10%", 10000, true, 0, false)});
  auto simulatedCard = drops;
  simulatedCard.Release.Kind = weighing::ReleaseKind::kQESHBA;
  simulatedCard.Release.Container = signatures::Container::kSimulated;
  simulatedCard.Release.SignedBy = "Dr. Weber";
  simulatedCard.Release.SignedAt = at("2026-03-01T10:00:00Z");
  // Differs from the simulated card in the container alone, so the release type in the two cases
  // depends on nothing else.
  auto card = simulatedCard;
  card.Release.Container = signatures::Container::kRawPKCS11;
  auto fallback = drops;
  // Filed late enough in March that 56 days lead across the change to summer time.
  fallback.RecordedAt = at("2026-03-20T10:00:00Z");
  const std::vector<Case> cases{
      {"two flowers and one extract",
       mixed,
       nullptr,
       {},
       {},
       [](const auto& run) {
         const auto& p = run.Compounding.value().Positions;
         ASSERT_EQ(p.size(), 3u);
         EXPECT_TRUE(p[0].Herbal);
         EXPECT_EQ(p[0].Route, "inhalativ");
         EXPECT_FALSE(p[2].Herbal);
         EXPECT_EQ(p[2].Weighed, 2.01);
         // The order was weighed on a scale, but this flower has no reading of its own: that is
         // what Unread marks.
         EXPECT_TRUE(p[0].Unread);
         // Several positions have no common name or content, so both texts refer to the weighing
         // protocol.
         EXPECT_EQ(run.ProductName, "3 Positionen – s. Wägeprotokoll");
         EXPECT_EQ(run.TargetContent, "siehe Wägeprotokoll");
         EXPECT_EQ(run.TotalGrams, 12.0);
         EXPECT_EQ(run.PackageCount, 2);
         // The batch of the compounded product is the order number, not the "E-9" of the extract
         // that went into it.
         EXPECT_EQ(run.BatchNumber, "1001");
         EXPECT_EQ(run.Compounding->Patient, "Eva Muster");
         EXPECT_EQ(run.THC, "");
       }},
      {"drops taken by mouth",
       drops,
       nullptr,
       {},
       {},
       [](const auto& run) {
         const auto& p = run.Compounding.value().Positions.at(0);
         EXPECT_EQ(p.Route, "peroral");
         EXPECT_FALSE(p.Herbal);
         EXPECT_EQ(p.Weighed, 12.0);  // the record's weight for its one position
         EXPECT_EQ(run.ProductName, "CBD Tropfen 10%");
         // The fill amount is the target of 10000 mg, not the 12 g weighed.
         EXPECT_EQ(run.FillGrams, 10.0);
         EXPECT_EQ(run.TargetContent, "");
       }},
      {"several scale-weighed items without their own weights",
       twoUnread,
       nullptr,
       {},
       {},
       [](const auto& run) {
         for (const auto& p : run.Compounding.value().Positions) {
           EXPECT_TRUE(p.Unread);
           EXPECT_EQ(p.Weighed, std::nullopt);
         }
       }},
      {"filed not weighed",
       notWeighed,
       nullptr,
       {},
       {},
       [](const auto& run) {
         for (const auto& p : run.Compounding.value().Positions) {
           // Nothing was weighed, so no reading is missing either: both the weight and the Unread
           // mark stay off, also for the item that holds 6000 mg.
           EXPECT_FALSE(p.Unread);
           EXPECT_EQ(p.Weighed, std::nullopt);
         }
       }},
      {"a simulated card's release is no eHBA signature",
       simulatedCard,
       nullptr,
       {},
       {},
       [](const auto& run) {
         ASSERT_TRUE(run.Release);
         // The release is still printed with signer and time; only the claim of a card signature
         // is dropped.
         EXPECT_EQ(run.Release->Type, "");
         EXPECT_EQ(run.Release->SignedBy, "Dr. Weber");
         EXPECT_EQ(run.Release->SignedAt, "2026-03-01T11:00:00+01:00");
       }},
      {"a card's release",
       card,
       nullptr,
       {},
       {},
       [](const auto& run) { EXPECT_EQ(run.Release.value().Type, "qes-hba"); }},
      {"production time and shelf life give the label's date",
       drops,
       nullptr,
       at("2026-03-01T09:00:00Z"),
       {6, "weeks"},
       [](const auto& run) { EXPECT_EQ(run.UsableUntil, "2026-04-12T10:00:00+02:00"); }},
      {"no production time, invalid shelf life: 56 calendar days",
       fallback,
       nullptr,
       {},
       {13, "months"},
       [](const auto& run) {
         EXPECT_EQ(run.ProducedAt, "2026-03-20T11:00:00+01:00");
         // 20 March plus 56 days is 15 May: 11 days to the end of March, 30 in April, 15 in May.
         // The clock time stays 11:00 while the offset changes. The 13 months passed in are not
         // used.
         EXPECT_EQ(run.UsableUntil, "2026-05-15T11:00:00+02:00");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.records->records["1001"] = c.record;
    if (c.setup) c.setup(f);
    auto doc = f.print("1001", c.producedAt, c.shelfLife);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(doc->PDF, "extract-pdf");
    EXPECT_EQ(doc->Name, "abfuellprotokoll-1001");
    // Set only when the extract generator ran, so it also checks the choice of protocol.
    ASSERT_TRUE(f.seen->run);
    c.check(*f.seen->run);
    EXPECT_EQ(f.seen->runOptions->Pharmacist, "Dr. Weber");
  }
}

// All targets are 4000 mg while the record compared with it states 1000, so a match by position
// shows that amounts play no part.
weighing::Order orderOf(const std::vector<std::pair<std::string, Kind>>& items) {
  weighing::Order o;
  o.Number = number("1001");
  for (const auto& [name, kind] : items) {
    weighing::Item i;
    i.Name = name;
    i.Kind = kind;
    i.Target = mg(4000);
    i.TargetStated = true;
    o.Items.push_back(i);
  }
  return o;
}

TEST(FiledProtocols, PositionKindsFromTheOrder) {
  auto record = extractRecord(
      {item("Alpha", 1000, true, 0, false), item("Beta", 1000, true, 0, false), item("Gamma", 1000, true, 0, false)});
  // The record's kind belongs to its first position and stands against the order: Alpha stays a
  // flower though the order calls it an extract.
  record.Kind = Kind::kFlowers;
  struct Case {
    std::string name;
    weighing::Order order;
    std::vector<Kind> want;
  };
  // Names are compared place by place after trimming, and it is all or nothing: in "another order"
  // Gamma stands at its own place, yet its kind is not taken over, because the two names before it
  // are swapped.
  for (const auto& c : std::vector<Case>{
           {"same names, blanks ignored",
            orderOf({{" Alpha", Kind::kExtract}, {"Beta ", Kind::kExtract}, {"Gamma", Kind::kFlowers}}),
            {Kind::kFlowers, Kind::kExtract, Kind::kFlowers}},
           {"another order",
            orderOf({{"Beta", Kind::kExtract}, {"Alpha", Kind::kExtract}, {"Gamma", Kind::kExtract}}),
            {Kind::kFlowers, Kind::kUnknown, Kind::kUnknown}},
           {"other count",
            orderOf({{"Alpha", Kind::kExtract}, {"Beta", Kind::kExtract}}),
            {Kind::kFlowers, Kind::kUnknown, Kind::kUnknown}},
       }) {
    fixture f;
    f.orders->Put(kPharmacy, c.order);
    EXPECT_EQ(f.source.positionKinds(Context(), kPharmacy, record), c.want) << c.name;
  }
  fixture failing;
  failing.orders->FailWith(errors::New("shop down"));
  // An order that cannot be read is no error here; the positions after the first just stay
  // unknown.
  EXPECT_EQ(failing.source.positionKinds(Context(), kPharmacy, record),
            (std::vector<Kind>{Kind::kFlowers, Kind::kUnknown, Kind::kUnknown}));
  weighing::Record bare = record;
  bare.Items.clear();
  // Without items there is still one kind, the record's own.
  EXPECT_EQ(failing.source.positionKinds(Context(), kPharmacy, bare), std::vector<Kind>{Kind::kFlowers});
}

TEST(FiledProtocols, PositionsOfARecordFiledWithoutNames) {
  auto bare = flowerRecord();
  bare.Items.clear();
  // A blank product name counts as none, so the record names no position at all and the order has
  // to supply one.
  bare.ProductName = " ";
  bare.Kind = Kind::kUnknown;
  fixture f;
  f.orders->Put(kPharmacy, orderOf({{"CBD Öl", Kind::kExtract}}));
  auto done = f.source.withOrderPositions(Context(), kPharmacy, bare, std::nullopt);
  ASSERT_EQ(done.Items.size(), 1u);
  EXPECT_EQ(done.Items[0].Name, "CBD Öl");
  // The kind read from the order goes to the record, as the last check shows, while the item's own
  // kind stays unknown.
  EXPECT_EQ(done.Items[0].Kind, Kind::kUnknown);
  EXPECT_TRUE(done.Items[0].MeasuredSet);
  // With a single position the record's whole weight can be given to it; with several it could not
  // be divided.
  EXPECT_EQ(done.Items[0].Measured, bare.Measured);
  EXPECT_EQ(done.Kind, Kind::kExtract);

  auto flower = bare;
  flower.Kind = Kind::kFlowers;
  // A record filed as flowers is left as it is, although the order could name a position.
  EXPECT_TRUE(f.source.withOrderPositions(Context(), kPharmacy, flower, extractRoutes{}).Items.empty());

  // Has to exist before the failing call, so that the warning is captured.
  CapturedLog logged;
  fixture failing;
  failing.orders->FailWith(errors::New("shop down"));
  EXPECT_TRUE(failing.source.withOrderPositions(Context(), kPharmacy, bare, std::nullopt).Items.empty());
  const auto records = logged.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "app: the order of a protocol filed without names could not be read; the protocol names no position");
}

// A catalogue held in memory; a set error wins over the types.
class fakeProductTypes final : public productTypeSource {
 public:
  std::vector<products::ProductType> types;
  Error fail;
  Result<std::vector<products::ProductType>> List(const Context&, const tenant::ID&) const override {
    if (fail) return Fail(fail);
    return types;
  }
};

products::ProductType productType(std::string name, batchproduction::Kind kind, batchproduction::Route route) {
  products::ProductType t;
  t.ProductName = std::move(name);
  t.Profile.Kind = kind;
  t.Profile.ApplicationRoute = route;
  return t;
}

TEST(FiledProtocols, WaysOfUseFromProductTypes) {
  using BK = batchproduction::Kind;
  using R = batchproduction::Route;
  fakeProductTypes types;
  // "Mix" is listed with two different routes, which makes its name useless as a key, and Bedrocan
  // is a flower. That leaves CBD Tropfen and Harz Extrakt.
  types.types = {productType("CBD Tropfen", BK::kExtract, R::kInhalation),
                 productType("Harz Extrakt", BK::kExtract, R::kPeroral), productType("Mix", BK::kExtract, R::kPeroral),
                 productType("Mix", BK::kExtract, R::kInhalation), productType("Bedrocan", BK::kFlower, R::kNone)};
  const auto routes = extractRoutesOf(Context(), &types, kPharmacy);
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->size(), 2u) << "a key of two routes and a flower decide nothing";

  CapturedLog logged;
  struct Case {
    std::string name;
    Kind kind;
    std::string route;
    bool herbal;
  };
  // The product type decides first, then the filed kind, then the name. Harz Extrakt is an extract
  // although filed as flowers; "Unbekannte Tropfen" goes by its name when the kind is unknown and
  // by the kind when that says flowers. "Mix" has no usable route and nothing telling in its name,
  // so it ends as a flower to inhale.
  for (const auto& c : std::vector<Case>{
           {"CBD Tropfen", Kind::kUnknown, "inhalativ", false},  // the product type wins over the name
           {"Harz Extrakt", Kind::kFlowers, "peroral", false},
           {"Mix", Kind::kUnknown, "inhalativ", true},
           {"Bedrocan", Kind::kUnknown, "inhalativ", true},
           {"Unbekannte Tropfen", Kind::kUnknown, "peroral", false},
           {"Unbekannte Tropfen", Kind::kFlowers, "inhalativ", true},
           {"Vape Cartridge", Kind::kExtract, "inhalativ", false},
       }) {
    const auto use = positionUse(Context(), c.name, c.kind, routes);
    EXPECT_EQ(use.Route, c.route) << c.name;
    EXPECT_EQ(use.Herbal, c.herbal) << c.name;
  }
  const auto records = logged.Records();
  // Seven calls, one warning: only CBD Tropfen has a product type that contradicts its name.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "app: a product type states inhalation for a product whose name says it is taken by mouth; the "
            "order's label and protocol follow the product type");

  EXPECT_FALSE(holdsAnExtract(Context(), {}, {}, routes));
  // The list of kinds is shorter than the list of names; the second position counts as unknown,
  // and its name makes it an extract.
  EXPECT_TRUE(holdsAnExtract(Context(), {"Bedrocan", "Unbekannte Tropfen"}, {Kind::kFlowers}, routes));
  EXPECT_FALSE(holdsAnExtract(Context(), {"Bedrocan", "Pedanios"}, {}, std::nullopt));

  types.fail = errors::New("catalogue down");
  // A catalogue that fails and one that is not there both give no routes instead of an error, so
  // positions are then judged by kind and name.
  EXPECT_EQ(extractRoutesOf(Context(), &types, kPharmacy), std::nullopt);
  EXPECT_EQ(extractRoutesOf(Context(), nullptr, kPharmacy), std::nullopt);
}

TEST(FiledProtocols, BlankExtractRun) {
  printing::blank::Form form;
  form.Order = number("2002");
  form.Customer = {.FirstName = "Eva", .LastName = "Muster"};
  form.Lines = {{.Name = "CBD Tropfen", .Grams = 10, .Kind = Kind::kUnknown, .Packages = {}},
                {.Name = "Bedrocan", .Grams = 2.5, .Kind = Kind::kFlowers, .Packages = {}}};
  // A blank form is printed before anything is weighed, so the run has positions and amounts but
  // no production time and no release.
  const auto run = blankExtractRunOf(Context(), std::nullopt, form);
  EXPECT_EQ(run.BatchNumber, "2002");
  EXPECT_EQ(run.TargetContent, "____________");
  // The sum of the form's lines, 10 + 2.5 g.
  EXPECT_EQ(run.TotalGrams, 12.5);
  EXPECT_EQ(run.ProductName, "2 Positionen – s. Wägeprotokoll");
  // Two positions have no single fill amount.
  EXPECT_EQ(run.FillGrams, std::nullopt);
  EXPECT_EQ(run.ProducedAt, "");
  EXPECT_EQ(run.Release, std::nullopt);
  ASSERT_TRUE(run.Compounding);
  EXPECT_TRUE(run.Compounding->Blank);
  EXPECT_EQ(run.Compounding->Patient, "Eva Muster");
  EXPECT_EQ(run.Compounding->Positions.at(0).Route, "peroral");
  EXPECT_TRUE(run.Compounding->Positions.at(1).Herbal);

  // Null details are allowed for a blank form and leave the pharmacist empty, without the fallback
  // to the pharmacy's name that filed protocols use.
  const auto options =
      extractOrderOptionsOf(fakeLetterhead().head, nullptr, protocoltemplates::Defaults(), true, berlin());
  EXPECT_EQ(options.Pharmacist, "");
  EXPECT_TRUE(options.Demo);
  EXPECT_EQ(options.Pharmacy.Name, "Linden-Apotheke");
}

// The real generators: what a pharmacist reads on the printed protocol.
TEST(FiledProtocols, PrintedProtocols) {
  struct Case {
    std::string name;
    weighing::Record record;
    std::vector<std::string> want;
  };
  auto flower = flowerRecord();
  // The base weight of 10.005 g lies halfway between two printed values; 10010 mg gives "10,01 g"
  // without depending on rounding.
  flower.Items[0].Measured = mg(10010);
  flower.Release.Kind = weighing::ReleaseKind::kInternal;
  flower.Release.SignedBy = "Dr. Weber";
  flower.Release.SignedAt = at("2026-03-01T10:00:00Z");
  auto extract = extractRecord({item("Vollspektrum Extrakt", 2000, true, 2010, true, "E-9", Kind::kExtract)});
  extract.Release = flower.Release;
  for (const auto& c : std::vector<Case>{{"flower", flower, {"1001", "Linden-Apotheke", "Dr. Weber", "10,01 g"}},
                                         {"extract", extract, {"1001", "Linden-Apotheke", "Dr. Weber", "2,01 g"}}}) {
    SCOPED_TRACE(c.name);
    fixture f;
    // Assigning an empty value brings back the default members, which are the real generators, in
    // place of the captures.
    f.source.generators = {};
    f.records->records["1001"] = c.record;
    auto doc = f.print("1001");
    ASSERT_TRUE(doc) << doc.error().Text();
    // Must stay alive until the command below has read it, since the command gets only the path.
    // The test needs pdftotext installed.
    documents::pdftest::TempPDF file(doc->PDF);
    const std::string text = documents::pdftest::Command("pdftotext -layout " + file.path() + " -").first;
    for (const auto& want : c.want) EXPECT_NE(text.find(want), std::string::npos) << want << " missing in:\n" << text;
  }
}

TEST(FiledFillings, BatchesUnderTheTextsAsPassed) {
  auto records = std::make_shared<fakeRecords>();
  auto r = flowerRecord();
  // An item without a batch number, which must show up as an empty text in the list rather than be
  // skipped.
  r.Items.push_back(item("Pedanios", 1000, true, 0, false));
  records->records["1001"] = r;
  filedFillings fillings(records);
  auto got = fillings.FilledBatches(Context(), kPharmacy, {" 1001", "", "2002"});
  ASSERT_TRUE(got) << got.error().Text();
  // The key is " 1001" as passed, with its blank. The empty text and the unrecorded 2002 are left
  // out, and the batches follow the order of the items.
  EXPECT_EQ(*got, (std::map<std::string, std::vector<std::string>>{{" 1001", {"B-1", ""}}}));

  records->fail = errors::New("journal broken");
  // Unlike a missing record, a broken journal fails the whole call, so no partial map is returned.
  EXPECT_FALSE(fillings.FilledBatches(Context(), kPharmacy, {"1001"}));
}

}  // namespace
}  // namespace veltrano::app
