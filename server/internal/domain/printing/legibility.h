// How large a label artwork's smallest type comes out on a paper size under a scaling mode, and what
// is lost. Pure: the functions answer false for input they cannot judge.
#pragma once

#include <string>
#include <utility>

#include "server/internal/domain/stations/print.h"
#include "server/internal/labellayout/labellayout.h"

namespace veltrano::printing {

inline constexpr double kPointsPerMillimetre = 72.0 / 25.4;  // 2.8346456692913384
inline constexpr double kLegibleFloorPt = 6;

struct LabelArtwork {
  double WidthPt = 0;
  double HeightPt = 0;
  double SmallestPt = 0;  // the smallest type size the layout prints

  friend bool operator==(const LabelArtwork&, const LabelArtwork&) = default;
};

struct Legibility {
  bool DriverDecides = false;  // nothing can be said about the result
  double Factor = 0;
  double SmallestTypePt = 0;
  bool FitsAtActualSize = false;
  double DocumentWidthMM = 0;  // rounded to two decimals
  double DocumentHeightMM = 0;
  double PaperWidthMM = 0;
  double PaperHeightMM = 0;
  double FloorPt = 0;
  std::string Loss;  // "", "driver", "shrunk" or "cut"
  bool Legible = false;

  friend bool operator==(const Legibility&, const Legibility&) = default;
};

// The standard patient label of the label layouts; zero sizes while none is registered.
LabelArtwork StandardLabelArtwork();
// The size and smallest type of a layout.
LabelArtwork ArtworkOf(const labellayout::Layout& layout);

// Paper 0 (the printer's default) has no size to judge.
std::pair<Legibility, bool> LegibilityOfLabel(stations::PaperSize paper, stations::PrintScale scale, double widthPt,
                                              double heightPt, double smallestPt);

std::pair<Legibility, bool> LegibilityForArtwork(stations::PrintScale scale, double widthPt, double heightPt,
                                                 double smallestPt, double paperWidthMM, double paperHeightMM);

}  // namespace veltrano::printing
