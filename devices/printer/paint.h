// Drawn pages: a plain value from the raster path to the spooler port. Lengths are points (1/72 inch)
// from the bottom-left corner, x to the right and y upwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltrano::devices::printer {

enum class PaintKind : std::int64_t { kText = 1, kRect = 2, kPath = 3, kBitmap = 4 };
// "text", "rect", "path", "bitmap"; "unset" for any other value.
std::string ToString(PaintKind k);

struct PaintFont {
  std::string Family;
  bool Bold = false;
};

struct PaintPoint {
  double XPt = 0;
  double YPt = 0;
};

// Pixels, rows top to bottom, three bytes (red, green, blue) a pixel, no padding. A producer makes RGB
// exactly WidthPx × HeightPx × 3 bytes; the painters check it before drawing.
struct PaintImage {
  std::int64_t WidthPx = 0;
  std::int64_t HeightPx = 0;
  std::vector<std::uint8_t> RGB;
};

struct PaintOp {
  PaintKind Kind{};
  double XPt = 0;
  double YPt = 0;
  double WidthPt = 0;
  double HeightPt = 0;
  std::string Text;
  PaintFont Font;
  double SizePt = 0;
  double RotationDeg = 0;
  std::vector<PaintPoint> Points;
  // Shared read-only once handed over; may be absent.
  std::shared_ptr<const PaintImage> Image;
  bool Filled = false;
  double LineWidthPt = 0;
  // 0 black to 1 white; values outside are clamped when drawn.
  double Gray = 0;
};

struct PaintPage {
  double WidthPt = 0;
  double HeightPt = 0;
  std::vector<PaintOp> Ops;
};

}  // namespace veltrano::devices::printer
