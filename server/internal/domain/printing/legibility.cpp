/*
 * Computes the factor a label is printed at on a given paper and, from that, how large its
 * smallest type comes out and what is lost. Paper sizes known by name are first turned into
 * millimetres, then both entry points share one calculation in points. Input that cannot be judged
 * yields an empty result and false.
 */
#include "server/internal/domain/printing/legibility.h"

#include <algorithm>
#include <cmath>

#include "server/internal/labellayout/labellayout.h"

namespace veltrano::printing {
namespace {

// Compared in hundredths of a point, with one hundredth to spare.
bool fitsUnscaled(double artwork, double paper) { return std::round(artwork / 0.01) <= std::round(paper / 0.01) + 1; }

double twoDecimals(double v) { return std::round(v * 100) / 100; }

}  // namespace

LabelArtwork StandardLabelArtwork() { return ArtworkOf(labellayout::Standard("patient")); }

LabelArtwork ArtworkOf(const labellayout::Layout& layout) {
  return LabelArtwork{layout.WidthPt, layout.HeightPt, labellayout::SmallestType(layout)};
}

std::pair<Legibility, bool> LegibilityOfLabel(stations::PaperSize paper, stations::PrintScale scale, double widthPt,
                                              double heightPt, double smallestPt) {
  const stations::PaperDimensions mm = stations::Millimetres(paper);
  if (!mm.OK) return {Legibility{}, false};
  return LegibilityForArtwork(scale, widthPt, heightPt, smallestPt, mm.Width, mm.Height);
}

std::pair<Legibility, bool> LegibilityForArtwork(stations::PrintScale scale, double widthPt, double heightPt,
                                                 double smallestPt, double paperWidthMM, double paperHeightMM) {
  // Written so that NaN fails too.
  if (!(widthPt > 0) || !(heightPt > 0) || !(paperWidthMM > 0) || !(paperHeightMM > 0) ||
      !std::isfinite(paperWidthMM) || !std::isfinite(paperHeightMM)) {
    return {Legibility{}, false};
  }
  // Short side is compared with short side and long with long, so orientation does not matter: a
  // 100 by 50 label fits paper of 50 by 100.
  const double artShort = std::min(widthPt, heightPt);
  const double artLong = std::max(widthPt, heightPt);
  const double paperShort = std::min(paperWidthMM, paperHeightMM) * kPointsPerMillimetre;
  const double paperLong = std::max(paperWidthMM, paperHeightMM) * kPointsPerMillimetre;
  const bool fits = fitsUnscaled(artShort, paperShort) && fitsUnscaled(artLong, paperLong);
  double fit = std::min(paperShort / artShort, paperLong / artLong);
  // The fit test tolerates a hundredth of a point, so the ratio can lie just under 1 for a label
  // that counts as fitting. Without this step such a label would be scaled down slightly.
  if (fits && fit < 1) fit = 1;

  Legibility l;
  l.FitsAtActualSize = fits;
  l.DocumentWidthMM = twoDecimals(widthPt / kPointsPerMillimetre);
  l.DocumentHeightMM = twoDecimals(heightPt / kPointsPerMillimetre);
  l.PaperWidthMM = paperWidthMM;
  l.PaperHeightMM = paperHeightMM;
  l.FloorPt = kLegibleFloorPt;
  switch (scale) {
    case stations::PrintScale::kPrinterDefault:
      // Factor, SmallestTypePt and Legible keep their defaults here, so they mean nothing while
      // DriverDecides is set.
      l.DriverDecides = true;
      if (!fits) l.Loss = "driver";
      return {l, true};
    case stations::PrintScale::kNoScale: l.Factor = 1; break;
    case stations::PrintScale::kFit: l.Factor = fit; break;
    // Fitting may enlarge, shrinking may not: at a ratio of 1.5, 6 pt type becomes 9 pt under kFit
    // and stays 6 pt here.
    case stations::PrintScale::kShrink: l.Factor = std::min(fit, 1.0); break;
    default: return {Legibility{}, false};
  }
  // 8 pt type at factor 0.7 comes out at 5.6 pt, below the floor of 6, and is reported as
  // "shrunk". Type that is too small takes precedence over a cut edge.
  l.SmallestTypePt = smallestPt * l.Factor;
  l.Legible = l.SmallestTypePt >= kLegibleFloorPt;
  if (!l.Legible) {
    l.Loss = "shrunk";
  } else if (scale == stations::PrintScale::kNoScale && !fits) {
    l.Loss = "cut";
  }
  return {l, true};
}

}  // namespace veltrano::printing
