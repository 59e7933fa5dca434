// Patient labels over fake order, letterhead and settings readers, and once through the real renderer.
#include "server/app/documents/patientlabels.h"

#include <gtest/gtest.h>

#include "server/app/documents/capturedlog_test.h"
#include "server/app/documents/patientnames.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/domain/printing/printing.h"

namespace veltrano::app {
namespace {

const auto kPharmacy = tenant::MustParse("apotheke-labels");
const Error kErrBroken = errors::New("test: broken");

// Looks orders up by the text of their number and hands out a copy, so a test has to change known
// before it asks for labels. An unknown number fails with kErrOrderUnknown, which the Refusals
// test expects to come back as order.not_found.
class fakeOrders final : public weighing::OrderSource {
 public:
  std::map<std::string, weighing::Order> known;
  Result<weighing::Order> Order(const Context&, const tenant::ID&, const weighing::OrderNumber& number) override {
    auto it = known.find(number.String());
    if (it == known.end()) return Fail(weighing::kErrOrderUnknown);
    return it->second;
  }
};

// The letterhead stays a public field, so a test can blank a part of it, as the unnamed-pharmacy
// test does with Name. Postcode and town are separate here and come out joined on the label,
// "10115 Berlin".
class fakeLetterhead final : public letterheadSource {
 public:
  repository::settings::Letterhead head{.Name = "Linden-Apotheke",
                                        .OfficialName = "Linden-Apotheke e.K.",
                                        .Street = "Hauptstr. 1",
                                        .ZIP = "10115",
                                        .City = "Berlin",
                                        .Phone = "030 123",
                                        .Email = "",
                                        .LogoText = ""};
  Result<repository::settings::Letterhead> Letterhead(const Context&, const tenant::ID&) const override { return head; }
};

// The masses are milligrams: 10000 is the 10.0 grams a label shows. An item without packages gives
// one label, one with packages gives a label for each of them. The THC text is the same for all
// items, so differences between labels come from name, kind and masses.
weighing::Item item(std::string name, weighing::Kind kind, std::int64_t mg, std::vector<std::int64_t> packages = {}) {
  weighing::Item i;
  i.Name = std::move(name);
  i.Kind = kind;
  i.THC = "22%";
  i.Target = weighing::Mass(mg);
  i.TargetStated = true;
  for (auto p : packages) i.Packages.emplace_back(p);
  return i;
}

const time::Time kNow = time::Date(2026, 5, 4, 20, 0, 0);  // 5 May 08:00 in Auckland

// One order, 1001, with three positions, the middle one in three packages: 1 + 3 + 1 makes five
// labels. The fields are handed over when Labels() is called, so a test sets switches, marking or
// letterhead before that call.
struct Fixture {
  std::shared_ptr<fakeOrders> orders = std::make_shared<fakeOrders>();
  std::shared_ptr<fakeLetterhead> letterhead = std::make_shared<fakeLetterhead>();
  // The zone must be in the zone data of the machine, since the result is dereferenced unchecked.
  // Its offset is 12 hours in May and 13 in January, so the tests can tell it from UTC and see the
  // seasonal change.
  std::optional<time::Zone> loc = *time::LoadZone("Pacific/Auckland");
  documentSwitches switches;
  packageMarkingReader marking;
  int markingReads = 0;

  Fixture() {
    weighing::Order o;
    o.Number = weighing::ParseOrderNumber("1001").value();
    o.Customer = {"Erika", "Muster"};
    o.Items = {item("Bedrocan", weighing::Kind::kFlowers, 10000),
               item("Pedanios 22/1", weighing::Kind::kFlowers, 30000, {10000, 10000, 10000}),
               item("Aurora 8/8", weighing::Kind::kFlowers, 5000)};
    orders->known["1001"] = o;
    // Counts its calls, so a test can tell whether the setting was consulted at all. It captures
    // this, so the Fixture has to stay where it was built for as long as its labels are used.
    marking = [this](const Context&, const tenant::ID&) -> Result<std::string> {
      ++markingReads;
      return std::string("Beutel {{ package }} von {{ packages }}");
    };
  }

  // Builds a new patientLabels on each call. Without a source the fixture's own orders are used;
  // the rendering test passes them wrapped in patientNameOrders instead.
  std::shared_ptr<patientLabels> Labels(std::shared_ptr<weighing::OrderSource> source = nullptr) {
    return newPatientLabels(
        source ? source : orders, letterhead, nullptr, [] { return kNow; }, loc, switches, nullptr, nullptr, marking);
  }
};

// The markings in label order; a label without packages contributes an empty string, so positions
// stay visible in the comparison.
std::vector<std::string> markings(const patientLabelPages& pages) {
  std::vector<std::string> out;
  for (const auto& l : pages.Labels) out.push_back(l.PackageMarking);
  return out;
}

TEST(PatientLabels, OnePerPackageWithTheMarking) {
  Fixture f;
  const shelflife::Period life{.Amount = 3, .Unit = "months"};
  // The blanks around the number are trimmed, no position means all of them, and the zero time
  // stands for "now".
  auto all = f.Labels()->pages(Context(), kPharmacy, " 1001 ", std::nullopt, time::Time(), life);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->Order, "1001");
  // The first and last positions have no packages and so no marking. The middle one fills in the
  // template three times, counting from 1 within its own position and not across the order.
  EXPECT_EQ(markings(*all), (std::vector<std::string>{"", "Beutel 1 von 3", "Beutel 2 von 3", "Beutel 3 von 3", ""}));
  const auto& second = all->Labels[1];
  EXPECT_EQ(second.CustomerName, "Erika Muster");
  EXPECT_EQ(second.ProductName, "Pedanios 22/1");
  // The mass of this package, 10000 mg, and not the position's target of 30000 mg.
  EXPECT_EQ(second.AmountGrams, 10.0);
  EXPECT_EQ(second.OrderNumber, "1001");
  EXPECT_EQ(second.Kind, 1);
  EXPECT_EQ(second.ShelfLife, life);
  // The fixture has no switch reader, and without one the barcode stays on.
  EXPECT_FALSE(second.NoBarcode);
  EXPECT_EQ(second.Pharmacy.City, "10115 Berlin");
  EXPECT_EQ(second.Pharmacy.OfficialName, "Linden-Apotheke e.K.");
  // Without a produced-at time the labels print now, in the labels' zone rather than in UTC.
  EXPECT_EQ(all->ProducedAt, kNow);
  EXPECT_EQ(all->ProducedAt.Offset(), 12 * 3600);
  EXPECT_EQ(second.ProducedAt.Offset(), 12 * 3600);

  // Positions count from zero, so 1 is the item with three packages. The given time keeps its
  // instant and is merely shown in the labels' zone.
  auto one = f.Labels()->pages(Context(), kPharmacy, "1001", 1, time::Date(2026, 1, 2, 3, 4, 5), life);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Labels.size(), 3U);
  EXPECT_EQ(one->ProducedAt, time::Date(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(one->ProducedAt.Offset(), 13 * 3600);  // Auckland's summer
  // The file name counts positions from one, for people, while the argument counts from zero: 1
  // becomes position-2. Without a position the suffix is left out.
  EXPECT_EQ(patientLabelFileName("1001", 1), "etikett-1001-position-2");
  EXPECT_EQ(patientLabelFileName("1001", 0), "etikett-1001-position-1");
  EXPECT_EQ(patientLabelFileName("1001", std::nullopt), "etikett-1001");
}

// All of these go through Document and have to end in a printing::Error for the label document, so
// that a caller gets a code and not a bare domain error.
TEST(PatientLabels, Refusals) {
  struct Case {
    std::string what;
    std::string order;
    std::optional<std::int64_t> position;
    std::string code;
    // How many positions the order has, reported when the position is out of range; 0 for the
    // other refusals.
    std::int64_t max;
  };
  // The control character's literal is split because a hex escape takes all hex digits after it,
  // and "\x0101" would be one escape. The last position, 2 to the power of 40, has 32 zero low
  // bits: narrowed to a 32-bit int before the range check it would become 0 and print the first
  // item.
  const std::vector<Case> cases = {
      {"blank inside", "12 34", std::nullopt, "validation.required", 0},
      {"too long", std::string(129, '1'), std::nullopt, "validation.required", 0},
      {"control character",
       "10\x01"
       "01",
       std::nullopt, "validation.required", 0},
      {"empty", "  ", std::nullopt, "validation.required", 0},
      {"unknown order", "4040", std::nullopt, "order.not_found", 0},
      {"position 5 of three", "1001", 5, "document.label_position_unknown", 3},
      {"negative position", "1001", -1, "document.label_position_unknown", 3},
      {"position beyond int", "1001", std::int64_t{1} << 40, "document.label_position_unknown", 3},
  };
  Fixture f;
  auto labels = f.Labels();
  for (const auto& c : cases) {
    auto got = labels->Document(Context(), kPharmacy, c.order, c.position, time::Time(), {});
    ASSERT_FALSE(got) << c.what;
    const auto* e = errors::As<printing::Error>(got.error());
    ASSERT_NE(e, nullptr) << c.what << ": " << got.error().Text();
    EXPECT_EQ(e->Code, c.code) << c.what;
    EXPECT_EQ(e->Doc, documents::kLabel) << c.what;
    EXPECT_EQ(e->Max, c.max) << c.what;
  }
}

// patientFault has to find the renderer's error beneath the %w wrapping and carry its code over
// into a printing::Error. An error of another kind comes back recognisable as itself.
TEST(PatientLabels, FaultsKeepMaxAndPassOthers) {
  const Error refusal = errors::Errorf("labels: %w", printing::patient::Error("document.label_product_missing", 2, 0));
  const Error fault = patientFault(refusal);
  const auto* e = errors::As<printing::Error>(fault);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "document.label_product_missing");
  EXPECT_TRUE(errors::Is(patientFault(kErrBroken), kErrBroken));
  EXPECT_FALSE(allowLabelReprint(Context(), kPharmacy, weighing::Order()));
}

// NoBarcode is the opposite of the BarcodeOnLabel setting. A setting that cannot be read does not
// stop the print: the label comes out with its barcode.
TEST(PatientLabels, BarcodeSwitch) {
  struct Case {
    std::string what;
    Result<repository::settings::DocumentSwitches> read;
    bool noBarcode;
  };
  repository::settings::DocumentSwitches off;
  off.BarcodeOnLabel = false;
  repository::settings::DocumentSwitches on;
  on.BarcodeOnLabel = true;
  const std::vector<Case> cases = {
      {"switched off", off, true}, {"switched on", on, false}, {"unreadable", Fail(kErrBroken), false}};
  for (const auto& c : cases) {
    Fixture f;
    // Set before Labels() is called, which hands the reader over. It refers to the case, which
    // outlives this pass of the loop.
    f.switches = [&](const Context&, const tenant::ID&) { return c.read; };
    auto got = f.Labels()->pages(Context(), kPharmacy, "1001", 0, time::Time(), {});
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->Labels.at(0).NoBarcode, c.noBarcode) << c.what;
  }
}

// The reader fails on purpose. Position 0 has no packages and must succeed without a single read;
// position 1 has three, so the read happens and its error ends the whole call.
TEST(PatientLabels, MarkingSettingReadOnlyForPackages) {
  Fixture f;
  f.marking = [&](const Context&, const tenant::ID&) -> Result<std::string> {
    ++f.markingReads;
    return Fail(kErrBroken);
  };
  auto unpacked = f.Labels()->pages(Context(), kPharmacy, "1001", 0, time::Time(), {});
  ASSERT_TRUE(unpacked) << unpacked.error().Text();
  EXPECT_EQ(f.markingReads, 0);

  auto packed = f.Labels()->pages(Context(), kPharmacy, "1001", 1, time::Time(), {});
  ASSERT_FALSE(packed);
  EXPECT_TRUE(errors::Is(packed.error(), kErrBroken));

  // No reader at all is different from a failing one: the labels fall back to the standard
  // wording, "Packung 1/3" and so on.
  f.marking = nullptr;
  auto standard = f.Labels()->pages(Context(), kPharmacy, "1001", 1, time::Time(), {});
  ASSERT_TRUE(standard);
  EXPECT_EQ(markings(*standard), (std::vector<std::string>{"Packung 1/3", "Packung 2/3", "Packung 3/3"}));
}

// Printing is refused both times, but the log gets one warning.
TEST(PatientLabels, UnnamedPharmacyWarnsOnce) {
  CapturedLog logged;
  Fixture f;
  f.letterhead->head.Name = "";
  // A pharmacy of its own, because the warning is remembered per pharmacy beyond the life of one
  // patientLabels. With kPharmacy, another test in the same process could influence the count.
  const auto pharmacy = tenant::MustParse("apotheke-labels-unnamed");
  for (int i = 0; i < 2; ++i) {
    // Labels() builds a new object in both passes, so the single warning cannot come from a flag
    // kept inside one object.
    auto got = f.Labels()->pages(Context(), pharmacy, "1001", std::nullopt, time::Time(), {});
    ASSERT_FALSE(got);
    const auto* e = errors::As<printing::Error>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "document.pharmacy_unnamed");
  }
  int warnings = 0;
  for (const auto& r : logged.Records()) warnings += r.message == kUnnamedPharmacyMessage ? 1 : 0;
  EXPECT_EQ(warnings, 1);
}

// With the kind unknown the name decides: the drops get kind 2 and are taken by mouth, while
// "Bedrocan" stays at kind 0 and is inhaled. An extract is not always swallowed either: "Extrakt
// Vape" has kind 2 as well, but is inhaled.
TEST(PatientLabels, WayOfUseAndKind) {
  Fixture f;
  // A reference into the map, so the new items replace those of the stored order before the labels
  // read it. None has packages, so label index and item index agree.
  auto& order = f.orders->known["1001"];
  order.Items = {item("CBD Tropfen 10%", weighing::Kind::kUnknown, 10000),
                 item("Bedrocan", weighing::Kind::kUnknown, 10000),
                 item("Extrakt Vape", weighing::Kind::kExtract, 10000)};
  auto got = f.Labels()->pages(Context(), kPharmacy, "1001", std::nullopt, time::Time(), {});
  ASSERT_TRUE(got) << got.error().Text();
  using R = documents::label::RouteOfAdministration;
  EXPECT_EQ(got->Labels[0].Kind, 2);
  EXPECT_EQ(got->Labels[0].Route, R::kTakenByMouth);
  EXPECT_EQ(got->Labels[1].Kind, 0);
  EXPECT_EQ(got->Labels[1].Route, R::kInhaled);
  EXPECT_EQ(got->Labels[2].Kind, 2);
  EXPECT_EQ(got->Labels[2].Route, R::kInhaled);
}

class brokenLetterhead final : public letterheadSource {
 public:
  Result<repository::settings::Letterhead> Letterhead(const Context&, const tenant::ID&) const override {
    return Fail(kErrBroken);
  }
};

// A letterhead that cannot be read is a technical failure and not a refusal to print. Document
// must hand it on without making a printing::Error of it, so a caller can tell the two apart.
TEST(PatientLabels, LetterheadErrorsPassUnchanged) {
  Fixture f;
  auto labels = newPatientLabels(f.orders, std::make_shared<brokenLetterhead>(), nullptr, [] { return kNow; }, {}, {},
                                 nullptr, nullptr, {});
  auto got = labels->Document(Context(), kPharmacy, "1001", std::nullopt, time::Time(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrBroken));
  EXPECT_EQ(errors::As<printing::Error>(got.error()), nullptr);
}

// A product name of 4000 wide letters passes the order checks but cannot be laid out. The failure
// must surface as a coded refusal for the label document.
TEST(PatientLabels, ALabelThatCannotBeDrawnIsAnUnsupportedType) {
  Fixture f;
  f.orders->known["1001"].Items = {item(std::string(4000, 'W'), weighing::Kind::kFlowers, 10000)};
  auto got = f.Labels()->Document(Context(), kPharmacy, "1001", std::nullopt, time::Time(), {});
  ASSERT_FALSE(got);
  const auto* e = errors::As<printing::Error>(got.error());
  ASSERT_NE(e, nullptr) << got.error().Text();
  EXPECT_EQ(e->Code, "document.unsupported_type");
  EXPECT_EQ(e->Doc, documents::kLabel);
}

// The factory answers a missing required part with null. The six other arguments may be empty: the
// letterhead test above builds a working object without them.
TEST(PatientLabels, NeedsOrdersLetterheadAndClock) {
  Fixture f;
  EXPECT_EQ(newPatientLabels(nullptr, f.letterhead, nullptr, [] { return kNow; }, {}, {}, nullptr, nullptr, {}),
            nullptr);
  EXPECT_EQ(newPatientLabels(f.orders, nullptr, nullptr, [] { return kNow; }, {}, {}, nullptr, nullptr, {}), nullptr);
  EXPECT_EQ(newPatientLabels(f.orders, f.letterhead, nullptr, nullptr, {}, {}, nullptr, nullptr, {}), nullptr);
}

// Answers with the same active correction for whichever order is asked. The first name equals the
// one in the fixture's order, so the last name is what shows whether the correction was printed.
class fixedNames final : public patientNameSource {
 public:
  Result<orders::PatientNameCorrection> Current(const Context&, const tenant::ID&,
                                                const orders::OrderNumber&) const override {
    orders::PatientNameCorrection c;
    c.Name = {"Erika", "Korrigiert"};
    return c;
  }
};

// The full path from the corrected order to PDF bytes. It is skipped where the tools for reading a
// PDF are not installed.
TEST(PatientLabels, RendersTheCorrectedNameOnEveryPackage) {
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << documents::pdftest::kMissingTools;
  Fixture f;
  f.marking = nullptr;
  auto& order = f.orders->known["1001"];
  order.Items = {item("Pedanios 22/1", weighing::Kind::kFlowers, 20000, {10000, 10000})};
  // The correction reaches the label through the order source alone; patientLabels itself knows
  // nothing of corrected names.
  auto corrected = std::make_shared<patientNameOrders>(f.orders, std::make_shared<fixedNames>());
  auto doc = f.Labels(corrected)->Document(Context(), kPharmacy, "1001", std::nullopt, time::Time(),
                                           {.Amount = 3, .Unit = "months"});
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Name, "etikett-1001");
  EXPECT_EQ(doc->Format, "application/pdf");
  const auto read = documents::pdftest::Read(std::string(doc->Bytes.begin(), doc->Bytes.end()));
  EXPECT_TRUE(read.Valid) << read.Check;
  // 20000 mg in two packages of 10000 mg make two labels, one to a page.
  EXPECT_EQ(read.Pages, 2);
  const auto text = documents::pdftest::Squeezed(read.Text);
  EXPECT_EQ(documents::pdftest::Missing(text, {"Erika Korrigiert", "Packung 1/2", "Packung 2/2", "1001"}),
            std::vector<std::string>{})
      << text;
  // The uncorrected last name from the order must not appear on either page; finding the corrected
  // one would not rule that out.
  EXPECT_EQ(documents::pdftest::Present(text, {"Muster"}), std::vector<std::string>{}) << text;
}

}  // namespace
}  // namespace veltrano::app
