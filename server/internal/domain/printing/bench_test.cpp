/*
 * Covers the printer bench and the calculation of whether a label stays readable on its paper. The
 * bench tests feed ReadBench a fake lister and fake profiles, then go through the Service to cover
 * devices that cannot list printers. The legibility tests use hand-worked sizes, with artwork in
 * points and paper in millimetres, and end by checking that the built-in patient layout fits its
 * paper.
 */
#include "server/internal/domain/printing/bench.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "server/internal/domain/printing/fakes_test.h"
#include "server/internal/domain/printing/legibility.h"
#include "server/internal/labellayout/labellayout.h"

namespace veltrano::printing {
namespace {

using fakes::kPharmacy;
using fakes::Rig;
using stations::PaperSize;
using stations::PrintScale;

// A device that can also list its printers. An error in Fail wins over whatever Listed holds.
class Lister final : public fakes::Device, public Inventor {
 public:
  Inventory Listed;
  veltrano::Error Fail;
  Result<Inventory> Printers(const Context&, const tenant::ID&) override {
    // The qualification is needed because the member Fail hides the function of the same name.
    if (Fail) return veltrano::Fail(Fail);
    return Listed;
  }
};

// Sends labels to the given printer and the other documents to Office, the profile's default.
std::shared_ptr<fakes::Profiles> labelsTo(std::string printer) {
  auto p = std::make_shared<fakes::Profiles>();
  p->Profile.Documents = std::map<stations::Document, stations::PrintConfig>{
      {stations::Document::kLabel,
       {"", std::move(printer), PaperSize::kDefault, PrintScale::kPrinterDefault, stations::PrintOrientation::kAuto}}};
  p->Profile.Default.Printer = "Office";
  return p;
}

TEST(Bench, ListsPrintersAndAssignments) {
  auto lister = std::make_shared<Lister>();
  lister->Listed.Reachable = true;
  lister->Listed.Printers = {PrinterInfo{std::nullopt, "Zebra-GK420", true, "GK420", {}}};
  // Differs from the listed name in case and by a trailing space, to exercise the name matching.
  auto profiles = labelsTo("zebra-gk420 ");

  auto noStation = ReadBench(Context(), kPharmacy, stations::StationID(), profiles, lister);
  ASSERT_TRUE(noStation);
  EXPECT_TRUE(noStation->Assignments.empty());
  EXPECT_TRUE(noStation->Inventory.Configured);
  EXPECT_EQ(noStation->Inventory.Printers.size(), 1u);
  // With no station there is nothing to look up, so the profile source must not be called.
  EXPECT_EQ(profiles->Calls, 0);

  auto bench = ReadBench(Context(), kPharmacy, fakes::Station("s1"), profiles, lister);
  ASSERT_TRUE(bench);
  std::vector<documents::Type> order;
  for (const Assignment& a : bench->Assignments) order.push_back(a.Doc);
  EXPECT_EQ(order, (std::vector<documents::Type>{documents::kLabel, documents::kOrderDetailsLabel, documents::kProtocol,
                                                 documents::kPrescription, documents::kInvoice,
                                                 documents::kOrderConfirmation, documents::kShippingLabel}));
  // The name is matched loosely but handed on exactly as the profile has it, trailing space
  // included.
  EXPECT_EQ(bench->Assignments[0], (Assignment{documents::kLabel, "zebra-gk420 ", true}));
  EXPECT_EQ(bench->Assignments[2], (Assignment{documents::kProtocol, "Office", false}));

  // A partial list cannot prove that a printer is missing, so Office, unknown a moment ago, now
  // counts as known.
  lister->Listed.Partial = true;
  bench = ReadBench(Context(), kPharmacy, fakes::Station("s1"), profiles, lister);
  for (const Assignment& a : bench->Assignments) EXPECT_TRUE(a.Known) << a.Doc.String();

  // A profile without printers sends every document to the device's default printer, always known.
  lister->Listed.Partial = false;
  bench = ReadBench(Context(), kPharmacy, fakes::Station("s1"), std::make_shared<fakes::Profiles>(), lister);
  for (const Assignment& a : bench->Assignments) EXPECT_TRUE(a.Known) << a.Doc.String();
}

TEST(Bench, DeviceProblemsNeverFailIt) {
  auto profiles = labelsTo("Zebra");
  struct Case {
    const char* name;
    veltrano::Error fail;
    std::string problem;
  };
  for (const Case& c :
       std::vector<Case>{{"coded", errors::Errorf("cups: %w", veltrano::Error(Error("print.paper_unavailable"))),
                          "print.paper_unavailable"},
                         {"plain", errors::New("cups: socket closed"), "print.inventory_unavailable"}}) {
    SCOPED_TRACE(c.name);
    auto lister = std::make_shared<Lister>();
    // Set so that the comparison below would fail if any of the list were kept after an error.
    lister->Listed.Reachable = true;
    lister->Fail = c.fail;
    auto bench = ReadBench(Context(), kPharmacy, fakes::Station("s1"), profiles, lister);
    ASSERT_TRUE(bench);
    Inventory want;
    want.Configured = true;
    want.Problem = c.problem;
    EXPECT_EQ(bench->Inventory, want);
    for (const Assignment& a : bench->Assignments) EXPECT_TRUE(a.Known);
  }

  Rig rig;
  rig.profiles = profiles;
  // The rig's own device does not list printers, so only Configured is set.
  auto sendOnly = rig.service().Bench(Context(), kPharmacy, fakes::Station("s1"));
  ASSERT_TRUE(sendOnly);
  Inventory configured;
  configured.Configured = true;
  EXPECT_EQ(sendOnly->Inventory, configured);
  Dependencies d = rig.deps();
  d.Device.reset();
  // With no device at all even Configured stays false.
  EXPECT_EQ(Service::New(d)->Bench(Context(), kPharmacy, fakes::Station("s1"))->Inventory, Inventory{});

  profiles->Fail = errors::New("profiles down");
  EXPECT_EQ(rig.service().Bench(Context(), kPharmacy, fakes::Station("s1")).error(), profiles->Fail);
  // The profiles are still failing here, yet the call succeeds, because a zero station returns
  // before they are read.
  EXPECT_TRUE(rig.service().Bench(Context(), kPharmacy, stations::StationID()));
}

TEST(ReadBench, NeedsAPharmacyAndProfiles) {
  EXPECT_TRUE(ReadBench(Context(), tenant::ID(), fakes::Station("s1"), labelsTo("Z"), nullptr).error());
  auto none = ReadBench(Context(), kPharmacy, fakes::Station("s1"), nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "printing: bench needs the workstation assignment");
}

TEST(Legibility, WorksOutScaleTypeSizeAndLoss) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    PrintScale scale;
    // Artwork width, height and smallest type are in points, paper width and height in
    // millimetres.
    double w, h, smallest, pw, ph;
    bool ok = true;
    bool fits = false;
    double factor = 0, smallestOut = 0;
    bool legible = false;
    std::string loss{};
    bool driver = false;
  };
  // Paper of 36 mm is 36 * 72 / 25.4 = 102.05 pt wide. The 100 x 50 label may be turned, so it
  // grows by 102.05 / 50 = 2.041 and 7 pt type becomes 14.29 pt. For the A6 artwork, 297.64 / 320
  // = 0.930 takes 8 pt to 7.44 pt, but 6.2 pt to 5.77 pt, below the floor of 6. Widths of 102.06
  // and 102.07 pt bracket the small tolerance. When the driver decides, no factor can be given,
  // and a loss is named only if the artwork does not fit.
  const std::vector<Case> cases{
      {"small label enlarged", PrintScale::kFit, 100, 50, 7, 36, 89, true, true, 2.041, 14.29, true, ""},
      {"A6 artwork at actual size", PrintScale::kNoScale, 320, 430, 8, 105, 148, true, false, 1, 8, true, "cut"},
      {"A6 artwork shrunk", PrintScale::kShrink, 320, 430, 8, 105, 148, true, false, 0.930, 7.44, true, ""},
      {"A6 artwork shrunk too far", PrintScale::kShrink, 320, 430, 6.2, 105, 148, true, false, 0.930, 5.77, false,
       "shrunk"},
      {"driver decides", PrintScale::kPrinterDefault, 320, 430, 8, 105, 148, true, false, 0, 0, false, "driver", true},
      {"driver with a fitting artwork", PrintScale::kPrinterDefault, 100, 50, 7, 36, 89, true, true, 0, 0, false, "",
       true},
      {"102.06 pt fits", PrintScale::kNoScale, 102.06, 200, 7, 36, 89, true, true, 1, 7, true, ""},
      {"102.07 pt does not", PrintScale::kNoScale, 102.07, 200, 7, 36, 89, true, false, 1, 7, true, "cut"},
      {"shrink never enlarges", PrintScale::kShrink, 100, 50, 7, 36, 89, true, true, 1, 7, true, ""},
      {"scale 4", PrintScale{4}, 100, 50, 7, 36, 89, false},
      {"zero width", PrintScale::kFit, 0, 50, 7, 36, 89, false},
      {"NaN height", PrintScale::kFit, 100, nan, 7, 36, 89, false},
      {"NaN paper", PrintScale::kFit, 100, 50, 7, nan, 89, false},
      {"infinite paper", PrintScale::kFit, 100, 50, 7, 36, std::numeric_limits<double>::infinity(), false},
      {"no smallest size is still judged", PrintScale::kFit, 100, 50, 0, 36, 89, true, true, 2.041, 0, false, "shrunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [l, ok] = LegibilityForArtwork(c.scale, c.w, c.h, c.smallest, c.pw, c.ph);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      // Input that cannot be judged gives an untouched default result, not a half-filled one.
      EXPECT_EQ(l, Legibility{});
      continue;
    }
    EXPECT_EQ(l.FitsAtActualSize, c.fits);
    // The table holds rounded values, so these two are compared with a tolerance that matches
    // their decimals.
    EXPECT_NEAR(l.Factor, c.factor, 1e-3);
    EXPECT_NEAR(l.SmallestTypePt, c.smallestOut, 1e-2);
    EXPECT_EQ(l.Legible, c.legible);
    EXPECT_EQ(l.Loss, c.loss);
    EXPECT_EQ(l.DriverDecides, c.driver);
    EXPECT_EQ(l.FloorPt, 6);
    EXPECT_EQ(l.PaperWidthMM, c.pw);
    EXPECT_EQ(l.PaperHeightMM, c.ph);
  }
  auto [small, ok] = LegibilityForArtwork(PrintScale::kFit, 100, 50, 7, 36, 89);
  ASSERT_TRUE(ok);
  // 100 pt * 25.4 / 72 = 35.278 mm. The exact comparison works because sizes are rounded to two
  // decimals.
  EXPECT_EQ(small.DocumentWidthMM, 35.28);
  EXPECT_EQ(small.DocumentHeightMM, 17.64);
}

TEST(Legibility, OfALabelOnAPaperSize) {
  auto [onLabel, ok] = LegibilityOfLabel(PaperSize::kLabel36x89, PrintScale::kFit, 100, 50, 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(onLabel, LegibilityForArtwork(PrintScale::kFit, 100, 50, 7, 36, 89).first);
  // The default paper size has no dimensions to calculate with, so there is no answer.
  EXPECT_FALSE(LegibilityOfLabel(PaperSize::kDefault, PrintScale::kFit, 100, 50, 7).second);
}

TEST(StandardLabelArtwork, ReadsTheBuiltInPatientLayout) {
  const labellayout::Layout patient = labellayout::Standard("patient");
  const LabelArtwork art = StandardLabelArtwork();
  EXPECT_EQ(art, (LabelArtwork{patient.WidthPt, patient.HeightPt, labellayout::SmallestType(patient)}));
  // Pins the layout's actual numbers as well, since the comparison above would follow any change
  // to the layout.
  EXPECT_EQ(art, (LabelArtwork{288, 166.56, 7}));
  // The standard fits its default paper, turned, at actual size.
  auto [legibility, ok] =
      LegibilityOfLabel(PaperSize::kLabel59x102, PrintScale::kNoScale, art.WidthPt, art.HeightPt, art.SmallestPt);
  ASSERT_TRUE(ok);
  // Turned, 166.56 pt goes into 59 mm (167.24 pt) and 288 pt into 102 mm (289.13 pt), so less than
  // 1 pt is spare across the width.
  EXPECT_TRUE(legibility.FitsAtActualSize);
}

}  // namespace
}  // namespace veltrano::printing
