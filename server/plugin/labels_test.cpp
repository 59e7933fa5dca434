/*
 * Tests the label side of the plug-in contract: the free layout helpers first, then the label
 * functions of Host. The host tests pass null for store, plug-in and clock, so the answers come
 * from the Services value alone. One leaves the preview service out and expects only samples; the
 * other supplies a fake and checks that its answers come through and how its errors are
 * translated. Test and host share that fake, so the test can change its behaviour between calls.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/plugin/plugin.h"

namespace veltrano::plugin {
namespace {

// An inch is 72 points or 25.4 millimetres, so 101.6 mm becomes 288 pt.
constexpr double kPtPerMM = 72.0 / 25.4;

// Only the page size changes; the blocks stay where the standard layout puts them and are not
// fitted to the new page.
labellayout::Layout sized(labellayout::Kind kind, double widthPt, double heightPt) {
  labellayout::Layout l = labellayout::Standard(kind);
  l.WidthPt = widthPt;
  l.HeightPt = heightPt;
  return l;
}

TEST(LabelLayoutLegibility, OnlyRollKindsWithinThePageLimits) {
  struct Case {
    labellayout::Layout layout;
    std::size_t rows;
  };
  // The limits are 15 mm, about 42.5197 pt, and 300 mm, about 850.3937 pt. So 42.52 and 850.39 lie
  // just inside, 42.51 and 850.40 just outside. The prescription case has a permitted size, so its
  // zero rows come from the kind.
  const std::vector<Case> cases = {
      {sized("stock", 42.51, 100), 0},      {sized("stock", 42.52, 100), 3},  {sized("stock", 100, 42.51), 0},
      {sized("stock", 100, 850.39), 3},     {sized("stock", 100, 850.40), 0}, {sized("stock", 850.40, 100), 0},
      {sized("prescription", 100, 100), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.Kind.String() + " " + std::to_string(c.layout.WidthPt) + "x" +
                 std::to_string(c.layout.HeightPt));
    EXPECT_EQ(LabelLayoutLegibility(c.layout).size(), c.rows);
  }
}

TEST(LabelLayoutLegibility, OneRowPerLabelRollWithRoundedFactors) {
  // A label of the middle roll's size: smaller on the narrow roll, larger on the big one.
  const auto rows = LabelLayoutLegibility(sized("stock", 58.76 * kPtPerMM, 101.6 * kPtPerMM));
  ASSERT_EQ(rows.size(), 3u);
  // The factor is the smaller of the two side ratios, to two decimals. On the narrow roll 36 /
  // 58.76 = 0.613 is below 89 / 101.6 = 0.876 and gives 0.61; on the big one 159.43 / 101.6 =
  // 1.569 is below 104.39 / 58.76 = 1.777 and gives 1.57.
  const std::vector<std::tuple<std::string, double, double, double>> want = {
      {"label36x89", 36, 89, 0.61},
      {"label59x102", 58.76, 101.6, 1},
      {"label104x159", 104.39, 159.43, 1.57},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [paper, width, height, factor] = want[i];
    SCOPED_TRACE(paper);
    EXPECT_EQ(rows[i].Paper, paper);
    EXPECT_EQ(rows[i].WidthMM, width);
    EXPECT_EQ(rows[i].HeightMM, height);
    EXPECT_EQ(rows[i].Factor, factor);
    // Rounding a rounded value changes nothing, so equality proves the rounding without fixing the
    // size, which depends on the standard layout.
    EXPECT_EQ(rows[i].SmallestTypePt, labellayout::Round(rows[i].SmallestTypePt)) << "two decimals";
    EXPECT_GT(rows[i].SmallestTypePt, 0);
    EXPECT_EQ(rows[i].FloorPt, 6);
  }
  auto text = json::Marshal(rows[0]);
  ASSERT_TRUE(text);
  // The first 58 characters end right after the factor's colon, so the keys and their order are
  // pinned and the later values stay open.
  EXPECT_EQ(text->substr(0, 58), R"({"paper":"label36x89","widthMm":36,"heightMm":89,"factor":)");
}

TEST(LabelLayoutTypeMetrics, AreThePdfWritersWidths) {
  const LabelTypeMetrics m = LabelLayoutTypeMetrics();
  ASSERT_EQ(m.Regular.size(), 256u);
  ASSERT_EQ(m.Bold.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(m.Regular[i], documents::pdfwriter::TextUnits.Helvetica[i]) << i;
    EXPECT_EQ(m.Bold[i], documents::pdfwriter::TextUnits.HelveticaBold[i]) << i;
  }
  EXPECT_NE(m.Regular['i'], m.Bold['i']) << "the faces differ";
}

TEST(LayoutHelpers, PreviewRefusesABrokenLayoutAsInvalid) {
  auto pdf = PreviewLabelLayout(labellayout::Standard("stock"));
  ASSERT_TRUE(pdf) << pdf.error().Text();
  EXPECT_TRUE(pdf->starts_with("%PDF-"));

  labellayout::Layout broken = labellayout::Standard("stock");
  broken.Blocks.front().X = broken.WidthPt + 10;
  // Makes sure the change really breaks a rule before the refusal below is put down to it.
  ASSERT_FALSE(ValidateLabelLayout(broken).empty());
  auto refused = PreviewLabelLayout(broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrLayoutInvalid));
  EXPECT_TRUE(errors::Is(refused.error(), documents::label::ErrBreaksRules)) << "the cause is kept";
}

class FakePreviews final : public LabelPreviewService {
 public:
  Result<std::vector<LabelRecord>> Records(const Context&, const tenant::ID&, const labellayout::Kind&) override {
    return std::vector<LabelRecord>{{"1001", "1001 · Erika Muster"}};
  }
  Result<LabelContent> Content(const Context&, const tenant::ID&, const labellayout::Kind&,
                               std::string_view record) override {
    LabelContent c;
    // The record comes back as the order number, which shows that the host passed it on.
    c.Values.Lines["order.number"] = {std::string(record)};
    c.LogoURL = "data:image/png;base64,AA==";
    return c;
  }
  Result<std::string> Draw(const Context&, const tenant::ID&, std::string_view, const labellayout::Layout&) override {
    // A default Error means no error, so drawing succeeds until a test sets drawError.
    if (drawError) return veltrano::Fail(drawError);
    return std::string("%PDF-drawn");
  }
  Error drawError;
};

TEST(HostLabels, WithoutPreviewsOnlyTheSamplesAreKnown) {
  const Host host = NewHost(nullptr, nullptr, nullptr, Services{.LabelKinds = {{"stock", "Defektur-Etikett"}}});
  const tenant::ID pharmacy = tenant::MustParse("p1");
  EXPECT_EQ(host.LabelKinds(), (std::vector<LabelKindInfo>{{"stock", "Defektur-Etikett"}}));

  auto records = host.LabelRecords(Context(), pharmacy, "stock");
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());

  auto samples = host.LabelContent(Context(), pharmacy, "stock", "");
  ASSERT_TRUE(samples) << samples.error().Text();
  auto shown = documents::label::SampleValues("stock");
  ASSERT_TRUE(shown);
  EXPECT_EQ(samples->Values.Lines, shown->Shown("stock").Lines);
  EXPECT_EQ(samples->LogoURL, "");

  // Without a service a named record is not found, for the content as for the preview; it must not
  // fall back to samples, which would pass for real data.
  auto record = host.LabelContent(Context(), pharmacy, "stock", "B-100");
  EXPECT_TRUE(!record && errors::Is(record.error(), ErrNotFound));
  auto drawn = host.PreviewLabel(Context(), pharmacy, labellayout::Standard("stock"), "B-100");
  EXPECT_TRUE(!drawn && errors::Is(drawn.error(), ErrNotFound));
  auto sample = host.PreviewLabel(Context(), pharmacy, labellayout::Standard("stock"), "");
  ASSERT_TRUE(sample) << sample.error().Text();
  EXPECT_TRUE(sample->starts_with("%PDF-"));
}

TEST(HostLabels, ThePreviewServiceAnswersAndItsRefusalsAreMapped) {
  auto previews = std::make_shared<FakePreviews>();
  const Host host = NewHost(nullptr, nullptr, nullptr, Services{.LabelPreviews = previews});
  const tenant::ID pharmacy = tenant::MustParse("p1");

  auto records = host.LabelRecords(Context(), pharmacy, "patient");
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<LabelRecord>{{"1001", "1001 · Erika Muster"}}));
  auto content = host.LabelContent(Context(), pharmacy, "patient", "1001");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->LogoURL, "data:image/png;base64,AA==");
  auto text = json::Marshal(*content);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"lines":{"order.number":["1001"]},"variables":{},"logo":"data:image/png;base64,AA=="})");

  auto drawn = host.PreviewLabel(Context(), pharmacy, labellayout::Standard("patient"), "1001");
  ASSERT_TRUE(drawn);
  EXPECT_EQ(*drawn, "%PDF-drawn");

  // The sentinel is wrapped by %w, so the host has to search the error chain to recognise it.
  previews->drawError = errors::Errorf("labels: %w", documents::label::ErrBreaksRules);
  auto invalid = host.PreviewLabel(Context(), pharmacy, labellayout::Standard("patient"), "1001");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(errors::Is(invalid.error(), ErrLayoutInvalid));

  const Error outage = errors::New("postgres: connection refused");
  previews->drawError = outage;
  auto failed = host.PreviewLabel(Context(), pharmacy, labellayout::Standard("patient"), "1001");
  ASSERT_FALSE(failed);
  // Equality is stricter than errors::Is: an outage must reach the caller unwrapped and not look
  // like a faulty layout.
  EXPECT_EQ(failed.error(), outage) << "other errors pass unchanged";
}

}  // namespace
}  // namespace veltrano::plugin
