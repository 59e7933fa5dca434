// The label services of the host (kinds, preview records, content and drawings) and the helpers over
// the label layout model that the label designer hands out.
#include <array>

#include "base/json/record.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/internal/domain/printing/legibility.h"
#include "server/internal/domain/stations/print.h"
#include "server/plugin/plugin.h"

namespace veltrano::plugin {
namespace {

// 15 mm and 300 mm in points, as the label designer offers pages.
constexpr double kSmallestPagePt = 42.52;
// 300 / 25.4 × 72 is 850.394, kept here to two decimals like the lower bound.
// LabelLayoutLegibility counts both bounds as allowed.
constexpr double kLargestPagePt = 850.39;

// The label renderer's refusal of a layout as the plug-ins' fault.
Error layoutFault(Error err) {
  // Only a broken layout rule becomes ErrLayoutInvalid, with the renderer's error kept as its
  // cause. Other errors pass unchanged, so a failure of the renderer itself is not blamed on the
  // layout.
  if (errors::Is(err, documents::label::ErrBreaksRules)) return ErrLayoutInvalid.Wrap(err);
  return err;
}

// Copies the whole table, so position i of the result is still the width at index i.
std::vector<std::uint16_t> widths(const std::array<std::uint16_t, 256>& table) {
  return std::vector<std::uint16_t>(table.begin(), table.end());
}

}  // namespace

void LabelKindInfo::JsonFields(json::Fields<LabelKindInfo>& f) {
  f.Field("kind", &LabelKindInfo::Kind);
  f.Field("caption", &LabelKindInfo::Caption);
}

void LabelRecord::JsonFields(json::Fields<LabelRecord>& f) {
  f.Field("id", &LabelRecord::ID);
  f.Field("caption", &LabelRecord::Caption);
}

// Written by hand because the JSON is flatter than the struct: lines and variables sit inside
// Values but appear beside the logo. The logo key is written even when the URL is empty.
void to_json(json::Writer& w, const LabelContent& c) {
  w.BeginObject();
  w.Key("lines");
  json::Encode(w, c.Values.Lines);
  w.Key("variables");
  json::Encode(w, c.Values.Variables);
  w.Key("logo");
  w.String(c.LogoURL);
  w.EndObject();
}

void LabelTypeMetrics::JsonFields(json::Fields<LabelTypeMetrics>& f) {
  f.Field("regular", &LabelTypeMetrics::Regular);
  f.Field("bold", &LabelTypeMetrics::Bold);
}

void LabelRollLegibility::JsonFields(json::Fields<LabelRollLegibility>& f) {
  f.Field("paper", &LabelRollLegibility::Paper);
  f.Field("widthMm", &LabelRollLegibility::WidthMM);
  f.Field("heightMm", &LabelRollLegibility::HeightMM);
  f.Field("factor", &LabelRollLegibility::Factor);
  f.Field("smallestTypePt", &LabelRollLegibility::SmallestTypePt);
  f.Field("floorPt", &LabelRollLegibility::FloorPt);
  f.Field("legible", &LabelRollLegibility::Legible);
}

std::vector<LabelKindInfo> Host::LabelKinds() const { return Services.LabelKinds; }

Result<std::vector<LabelRecord>> Host::LabelRecords(const Context& ctx, const tenant::ID& pharmacy,
                                                    const labellayout::Kind& kind) const {
  // Without a preview service the list is empty and the call succeeds, so callers need no special
  // case.
  if (!Services.LabelPreviews) return std::vector<LabelRecord>{};
  return Services.LabelPreviews->Records(ctx, pharmacy, kind);
}

// A preview service answers for every record, the empty one included. Without it only the built-in
// samples exist, and they have no record ID: an empty record gets them, and a named one gives
// ErrNotFound.
Result<plugin::LabelContent> Host::LabelContent(const Context& ctx, const tenant::ID& pharmacy,
                                                const labellayout::Kind& kind, std::string_view record) const {
  if (Services.LabelPreviews) return Services.LabelPreviews->Content(ctx, pharmacy, kind, record);
  if (!record.empty()) return veltrano::Fail(ErrNotFound);
  auto samples = documents::label::SampleValues(kind);
  if (!samples) return veltrano::Fail(samples.error());
  const documents::label::Values shown = samples->Shown(kind);
  // Only lines and variables are filled from the samples; LogoURL keeps its default.
  plugin::LabelContent out;
  out.Values.Lines = shown.Lines;
  out.Values.Variables = shown.Variables;
  return out;
}

// Follows the same fallback as LabelContent, but draws the layout that is passed in, which need
// not be stored anywhere.
Result<std::string> Host::PreviewLabel(const Context& ctx, const tenant::ID& pharmacy,
                                       const labellayout::Layout& layout, std::string_view record) const {
  if (Services.LabelPreviews) {
    auto pdf = Services.LabelPreviews->Draw(ctx, pharmacy, record, layout);
    // The service's errors are translated here. The fallback needs no such step, because
    // PreviewLabelLayout does it itself.
    if (!pdf) return veltrano::Fail(layoutFault(pdf.error()));
    return pdf;
  }
  if (!record.empty()) return veltrano::Fail(ErrNotFound);
  return PreviewLabelLayout(layout);
}

// Needs no host, context or pharmacy, so a layout can be drawn from its own data alone.
Result<std::string> PreviewLabelLayout(const labellayout::Layout& layout) {
  auto pdf = documents::label::Preview(layout);
  if (!pdf) return veltrano::Fail(layoutFault(pdf.error()));
  return pdf;
}

std::vector<labellayout::Problem> ValidateLabelLayout(const labellayout::Layout& layout) {
  return labellayout::Validate(layout);
}

std::vector<labellayout::Problem> LabelLayoutWarnings(const labellayout::Layout& layout) {
  return labellayout::Warnings(layout);
}

// Gives one row for each label paper that can be judged. No rows does not mean illegible: the list
// is also empty for sheet kinds and for pages outside the allowed size.
std::vector<LabelRollLegibility> LabelLayoutLegibility(const labellayout::Layout& layout) {
  std::vector<LabelRollLegibility> rows;
  if (layout.Kind.OnSheet()) return rows;
  // Written as what is allowed, so a NaN size fails both comparisons and is rejected too. A page
  // 40 pt wide is refused, one of 42.52 pt is accepted.
  const auto page = [](double pt) { return pt >= kSmallestPagePt && pt <= kLargestPagePt; };
  if (!page(layout.WidthPt) || !page(layout.HeightPt)) return rows;
  // Depends on the layout alone, so it is worked out once and then scaled for each paper.
  const double smallest = labellayout::SmallestType(layout);
  for (stations::PaperSize paper : stations::AllowedPapers(stations::Document::kLabel)) {
    const stations::PaperDimensions mm = stations::Millimetres(paper);
    // A paper without known dimensions is left out, since there is nothing to fit the artwork to.
    if (!mm.OK) continue;
    auto [l, judged] = printing::LegibilityForArtwork(stations::PrintScale::kFit, layout.WidthPt, layout.HeightPt,
                                                      smallest, mm.Width, mm.Height);
    if (!judged) continue;
    // Factor and smallest type are rounded for the row, but Legible was decided on the unrounded
    // values. It should be taken from here and not worked out again from the rounded size and the
    // floor.
    rows.push_back(LabelRollLegibility{
        .Paper = stations::String(paper),
        .WidthMM = mm.Width,
        .HeightMM = mm.Height,
        .Factor = labellayout::Round(l.Factor),
        .SmallestTypePt = labellayout::Round(l.SmallestTypePt),
        .FloorPt = l.FloorPt,
        .Legible = l.Legible,
    });
  }
  return rows;
}

std::vector<labellayout::Field> LabelLayoutFields(const labellayout::Kind& kind) { return labellayout::Fields(kind); }

std::vector<labellayout::Variable> LabelLayoutVariables(const labellayout::Kind& kind) {
  return labellayout::Variables(kind);
}

labellayout::Layout StandardLabelLayout(const labellayout::Kind& kind) { return labellayout::Standard(kind); }

// Hands out the PDF writer's own Helvetica tables in text units, so a width must be scaled by the
// type size before it is compared with points.
LabelTypeMetrics LabelLayoutTypeMetrics() {
  return LabelTypeMetrics{.Regular = widths(documents::pdfwriter::TextUnits.Helvetica),
                          .Bold = widths(documents::pdfwriter::TextUnits.HelveticaBold)};
}

}  // namespace veltrano::plugin
