/*
 * Runs the layout search, its rendering fallback and the label artwork over plug-ins built in
 * memory. Each Source turns into a plug-in whose layout function replays a fixed Answer and counts
 * its calls, and layoutsOver hands these to labelLayoutsOf together with a FakeGate that decides
 * admission. The tests then compare the result, the call counts and the warnings gathered by
 * CapturedLog. The layout functions refer back to the Source vector, so that vector has to stay
 * alive and keep its size while the layouts are in use.
 */
#include "server/app/labels/labels.h"

#include <gtest/gtest.h>

#include "server/app/documents/capturedlog_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/documents/label/label_testing.h"
#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::app {
namespace {

using labellayout::Layout;
// FakeGate expects exactly this tenant, so a search that passes another pharmacy to the gate fails
// there.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-west");

// Sets just the ID, the documents and the layout function. Leaving out the last argument gives a
// plug-in without layouts, which labelLayoutsOf has to pass over.
std::shared_ptr<const plugin::Plugin> declaring(std::string id, std::vector<std::pair<std::string, std::string>> docs,
                                                plugin::LabelLayoutSource layouts = {}) {
  auto p = std::make_shared<plugin::Plugin>();
  p->ID = std::move(id);
  for (auto& [key, caption] : docs) {
    p->Documents.push_back(
        {documents::Type(), plugin::Document{.Key = key, .Caption = caption, .Channels = {}, .Label = {}}});
  }
  p->LabelLayout = std::move(layouts);
  return p;
}

// The vectors are compared whole, so the order counts: five built-in kinds first, then the
// documents in plug-in order. A declared kind is named from plug-in ID and document key, so
// "front" of "shelf" becomes "plugin:shelf/front", and "pinboard", which declares no document,
// adds nothing.
TEST(LabelKinds, BuiltInKindsThenEveryDeclaredDocument) {
  const auto kinds = labelKindsOf({declaring("pinboard", {}),
                                   declaring("pickup-terminal", {{"terminal-label", "Etikett Abholautomat"}}),
                                   declaring("shelf", {{"front", "Regal vorne"}, {"back", "Regal hinten"}})});
  const std::vector<plugin::LabelKindInfo> want = {
      {"patient", "Patientenetikett"},
      {"stock", "Defektur-Etikett"},
      {"stock-bulk", "Defektur-Vorratsetikett"},
      {"prescription", "Rezept-Aufdruck"},
      {"order-details", "Bestelldetails-Etikett"},
      {"plugin:pickup-terminal/terminal-label", "Etikett Abholautomat"},
      {"plugin:shelf/front", "Regal vorne"},
      {"plugin:shelf/back", "Regal hinten"},
  };
  EXPECT_EQ(kinds, want);
}

// Admits every plug-in but the refused ones and records who was asked.
class FakeGate final : public httpapi::PluginGate {
 public:
  std::set<std::string> refused;
  Result<Context> Admit(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) override {
    EXPECT_EQ(pharmacy, kPharmacy);
    // A refusal arrives as an error, yet the search is expected to go on to the next plug-in
    // without a warning.
    if (refused.contains(std::string(id))) return Fail(apperr::New("plugin.disabled"));
    return ctx;
  }
};

// The standard patient layout with a hand-drawn line of its own and a narrower product name.
Layout designedPatient() {
  Layout l = documents::label::labeltest::DesignedPatient();
  labellayout::Block own;
  own.ID = "own-line";
  own.Type = "text";
  own.X = 4;
  // The block is 8 high and starts 9 above HeightPt, so it ends one point inside the label and the
  // layout stays valid.
  own.Y = l.HeightPt - 9;
  own.Width = 120;
  own.Height = 8;
  // This text occurs in the designed layout and not in the standard one, so finding it in a PDF
  // tells which of the two was drawn.
  own.Text = "Gestaltet West";
  own.FontSize = 6.5;
  own.Align = "left";
  l.Blocks.push_back(own);
  return l;
}

// Keeps the kind "patient", so the search gets past its check for another kind and stops at the
// rules, where the block moved to X 10000 is reported as "block_outside".
Layout broken() {
  Layout l = labellayout::Standard("patient");
  l.Blocks.front().X = 10000;
  return l;
}

// A plug-in whose layout function answers a fixed result and counts its calls.
struct Answer {
  // With neither member set the plug-in answers that it has no layout, which is not a failure.
  // When err is set it wins and the layout is ignored.
  std::optional<Layout> layout;
  Error err;
};

struct Source {
  std::string id;
  Answer answer;
  int calls = 0;
};

// Builds one plug-in per source. Each layout function holds a reference to its vector element, so
// calls are counted in the caller's vector, which must not grow or go away before the returned
// layouts do.
std::shared_ptr<labelLayouts> layoutsOver(std::vector<Source>& sources, std::shared_ptr<FakeGate> gate) {
  std::vector<std::shared_ptr<const plugin::Plugin>> plugins;
  for (auto& s : sources) {
    plugins.push_back(declaring(
        s.id, {},
        [&s](const Context&, const plugin::Host& host, const labellayout::Kind&) -> std::tuple<Layout, bool, Error> {
          ++s.calls;
          // Each function must get the host made for its own plug-in, not one shared by the whole
          // list.
          EXPECT_EQ(host.Plugin->ID, s.id);
          // None of these plug-ins declares a document, so the host lists just the five built-in
          // kinds.
          EXPECT_EQ(host.Services.LabelKinds.size(), 5u);
          if (s.answer.err) return {Layout(), false, s.answer.err};
          // The false flag says there is no layout; the empty Layout beside it is only a filler.
          if (!s.answer.layout) return {Layout(), false, Error()};
          return {*s.answer.layout, true, Error()};
        }));
  }
  // A plug-in without a layout function sits among the others to show that it does not disturb the
  // search.
  plugins.push_back(declaring("no-layouts", {}));
  return labelLayoutsOf(nullptr, plugins, std::move(gate), time::SystemClock());
}

// Two plug-ins are asked in order. No layout or a refusal moves the search on to the second, while
// a read error, a layout of another kind or one that breaks its rules ends it with one warning.
TEST(LabelLayouts, ForTakesTheFirstAdmittedValidLayout) {
  // Checks the two sample layouts first, so that a later failure points to the search and not to
  // the samples.
  ASSERT_TRUE(labellayout::ValidateStored(designedPatient()).empty());
  ASSERT_FALSE(labellayout::ValidateStored(broken()).empty());
  const Layout stock = labellayout::Standard("stock");
  struct Case {
    std::string name;
    Answer first;
    bool firstRefused;
    // {1, 0} means the search ended at the first source, {0, 1} that the gate kept the first from
    // being asked at all.
    std::vector<int> calls;  // of both sources
    bool found;              // the second source's designed layout
    std::string warning;     // "" for none
    std::string problem;
  };
  // The refused plug-in holds a stock layout on purpose: had it been asked in spite of the
  // refusal, the search would have stopped there with a warning instead of reaching the second
  // source.
  const std::vector<Case> cases = {
      {"no layout anywhere", {}, false, {1, 1}, false, "", ""},
      {"first has none, second has one", {}, false, {1, 1}, true, "", ""},
      {"read error stops",
       {std::nullopt, errors::New("designer store down")},
       false,
       {1, 0},
       false,
       "app: a plugin's label layout could not be read; the standard layout prints",
       ""},
      {"another kind stops",
       {stock, {}},
       false,
       {1, 0},
       false,
       "app: a plugin offered a layout of another label; the standard layout prints",
       ""},
      {"broken rules stop",
       {broken(), {}},
       false,
       {1, 0},
       false,
       "app: a plugin's label layout breaks its rules; the standard layout prints",
       "block_outside"},
      {"refused plug-in is skipped", {stock, {}}, true, {0, 1}, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so warnings of earlier cases are not counted.
    CapturedLog logged;
    std::vector<Source> sources = {{"first", c.first}, {"second", {}}};
    // In the cases that stop, the second source has no layout either, so an empty result alone
    // proves little; its call count of 0 shows that the search ended.
    if (c.found) sources[1].answer.layout = designedPatient();
    auto gate = std::make_shared<FakeGate>();
    if (c.firstRefused) gate->refused.insert("first");
    auto layouts = layoutsOver(sources, gate);
    ASSERT_NE(layouts, nullptr);

    auto got = layouts->For(Context(), kPharmacy, "patient");
    EXPECT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(*got, designedPatient());
    }
    EXPECT_EQ((std::vector<int>{sources[0].calls, sources[1].calls}), c.calls);
    const auto records = logged.Records();
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, c.warning);
    std::map<std::string, std::string> attrs;
    for (const auto& a : records[0].attrs) {
      // An attribute may hold an error or a string, so its kind picks the accessor before the
      // values are compared as text.
      attrs[a.key] = a.value.kind() == log::Value::Kind::Error ? a.value.AsError().Text() : a.value.AsString();
    }
    EXPECT_EQ(attrs["plugin"], "first");
    EXPECT_EQ(attrs["kind"], "patient");
    if (!c.problem.empty()) {
      EXPECT_EQ(attrs["problem"], c.problem);
    }
  }
}

// Two ways to get no layouts object at all, followed by the free functions, which accept that null
// pointer and answer with no layout, the standard artwork and the standard rendering.
TEST(LabelLayouts, NoneWithoutLayoutFunctionsOrGate) {
  EXPECT_EQ(labelLayoutsOf(nullptr, {declaring("pinboard", {})}, std::make_shared<FakeGate>(), time::SystemClock()),
            nullptr);
  std::vector<Source> sources = {{"first", {}}};
  // This source does have a layout function; the null gate alone makes the result null.
  EXPECT_EQ(layoutsOver(sources, nullptr), nullptr);
  EXPECT_EQ(For(nullptr, Context(), kPharmacy, "patient"), std::nullopt);
  EXPECT_EQ(LabelArtwork(nullptr, Context(), kPharmacy), printing::StandardLabelArtwork());
  auto pdf = Render(
      nullptr, Context(), kPharmacy, "patient", [](const Layout&) -> Result<std::string> { return "designed"; },
      []() -> Result<std::string> { return "standard"; });
  ASSERT_TRUE(pdf);
  EXPECT_EQ(*pdf, "standard");
}

// Only an error that has ErrBreaksRules in its chain leads to the standard label, with a warning.
// Another failure goes back to the caller, since printing the standard would hide it.
TEST(LabelLayouts, RenderFallsBackOnlyWhenTheLabelDoesNotFit) {
  // Wrapped with %w, so the fallback has to look through the error chain; comparing the outer
  // error directly would miss it.
  const Error notFit = errors::Errorf("patient label: %w", documents::label::ErrBreaksRules);
  const Error other = errors::New("pdf writer failed");
  struct Case {
    std::string name;
    Error designedFails;
    std::string want;  // the document, or "error"
    bool warned;
  };
  for (const auto& c : std::vector<Case>{{"designed", Error(), "designed", false},
                                         {"does not fit", notFit, "standard", true},
                                         {"other failure", other, "error", false}}) {
    SCOPED_TRACE(c.name);
    CapturedLog logged;
    std::vector<Source> sources = {{"designer", {designedPatient(), {}}}};
    auto layouts = layoutsOver(sources, std::make_shared<FakeGate>());
    auto pdf = layouts->Render(
        Context(), kPharmacy, "patient",
        [&](const Layout& l) -> Result<std::string> {
          EXPECT_EQ(l, designedPatient());
          if (c.designedFails) return Fail(c.designedFails);
          return "designed";
        },
        []() -> Result<std::string> { return "standard"; });
    if (c.want == "error") {
      ASSERT_FALSE(pdf);
      EXPECT_TRUE(errors::Is(pdf.error(), other));
    } else {
      ASSERT_TRUE(pdf) << pdf.error().Text();
      EXPECT_EQ(*pdf, c.want);
    }
    const auto records = logged.Records();
    // The plain failure logs nothing here, because the caller already receives the error.
    ASSERT_EQ(records.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(records[0].message, "app: a label does not fit the plugin's layout; the standard layout prints");
    }
  }
}

TEST(LabelLayouts, ArtworkOfTheDesignedOrStandardPatientLabel) {
  Layout designed = designedPatient();
  // Ten points wider than the standard, so the designed artwork cannot be mistaken for the
  // standard one.
  designed.WidthPt = labellayout::Standard("patient").WidthPt + 10;
  ASSERT_TRUE(labellayout::ValidateStored(designed).empty());
  CapturedLog logged;
  // The broken layout is never used for the artwork: the search drops it with a warning and the
  // standard patient artwork is given instead.
  for (const auto& [layout, want] : std::vector<std::pair<Layout, printing::LabelArtwork>>{
           {designed, printing::LabelArtwork{designed.WidthPt, designed.HeightPt, 6.5}},
           {broken(), printing::StandardLabelArtwork()}}) {
    std::vector<Source> sources = {{"designer", {layout, {}}}};
    auto layouts = layoutsOver(sources, std::make_shared<FakeGate>());
    EXPECT_EQ(layouts->LabelArtwork(Context(), kPharmacy), want);
    // ArtworkOf takes the width from the layout as it stands, even from the broken one; the
    // validity check belongs to the search before it.
    EXPECT_EQ(printing::ArtworkOf(layout).WidthPt, layout.WidthPt);
  }
  EXPECT_NE(printing::StandardLabelArtwork(), printing::ArtworkOf(designed));
  EXPECT_EQ(printing::StandardLabelArtwork(), printing::ArtworkOf(labellayout::Standard("patient")));
}

// Draws real PDFs through both paths: a name that fits uses the designed layout, and a 200-byte
// name breaks its rules and falls back.
TEST(LabelLayouts, PatientLabelsPrintDesignedOrStandard) {
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << documents::pdftest::kMissingTools;
  auto zone = *time::LoadZone("Europe/Berlin");
  documents::label::PatientLabel label;
  label.CustomerName = "Jörg Weiß";
  label.ProductName = "Bedrocan Cannabisblüten 22/1";
  label.AmountGrams = 10;
  label.ShelfLife = {8, "weeks"};
  label.OrderNumber = "1001";
  label.Kind = 1;
  label.Pharmacy = {"Löwen-Apotheke", "Löwen-Apotheke e.K.", "Hauptstraße 1", "10115 Berlin", "030 1", "LÖWEN"};
  std::string longName;
  while (longName.size() < 200) longName += "Cannabisblüten Sorte Nord ";
  longName.resize(200);

  CapturedLog logged;
  std::vector<Source> sources = {{"designer", {designedPatient(), {}}}};
  auto layouts = layoutsOver(sources, std::make_shared<FakeGate>());
  const time::Time printed = time::Date(2026, 3, 2);
  // Both callbacks get the same label, date and zone, so the layout is the only difference between
  // the two results.
  auto render = [&](const documents::label::PatientLabel& l) {
    return layouts->Render(
        Context(), kPharmacy, "patient",
        [&](const Layout& layout) { return documents::label::patientPages(layout, {l}, printed, zone); },
        [&] { return documents::label::Patients({l}, printed, zone); });
  };
  auto designed = render(label);
  ASSERT_TRUE(designed) << designed.error().Text();
  const std::string designedText = documents::pdftest::Read(*designed).Text;
  EXPECT_NE(designedText.find("Gestaltet West"), std::string::npos) << designedText;

  label.ProductName = longName;
  auto standard = render(label);
  ASSERT_TRUE(standard) << standard.error().Text();
  std::string standardText = documents::pdftest::Read(*standard).PageTexts.at(0);
  EXPECT_EQ(standardText.find("Gestaltet West"), std::string::npos);
  // The long name is spread over several lines in the extracted text, so line breaks are removed
  // before the search for a part of it.
  std::erase(standardText, '\n');
  EXPECT_NE(standardText.find("Cannabisblüten Sorte Nord"), std::string::npos) << standardText;
  // One log covers both renderings, so a single record means the fitting label was drawn without a
  // warning.
  EXPECT_EQ(logged.Records().size(), 1u);
}

}  // namespace
}  // namespace veltrano::app
