// Where a drawn page lands on a printer device context, and the bitmap painter with its fallbacks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "devices/printer/gdi.h"
#include "devices/printer/paint.h"

namespace veltrano::devices::printer {

struct deviceGeometry {
  double dpiX = 0;
  double dpiY = 0;
  double printableWidthPx = 0;
  double printableHeightPx = 0;
  double scale = 1;
  // The job's Scaling: 0 unset, 1 none, 2 fit, 3 auto-fit.
  std::uint8_t scaling = 0;
  double offsetXPx = 0;
  double offsetYPx = 0;
  double pageHeightPt = 0;
};

// Nearest whole number, halves away from zero, as a device coordinate.
std::int32_t devicePx(double v);
// Points of the placed page to device pixels.
std::int32_t columnOf(const deviceGeometry& g, double xPt);
std::int32_t rowOf(const deviceGeometry& g, double yPt);
std::int32_t widthOf(const deviceGeometry& g, double wPt);
std::int32_t heightOf(const deviceGeometry& g, double hPt);

deviceGeometry place(deviceGeometry g, const PaintPage& page);
double pageScaleOn(const PaintPage& page, double widthPx, double heightPx, double dpiX, double dpiY);
bool turnedForPages(const deviceGeometry& g, const std::vector<PaintPage>& pages);
double documentScale(const deviceGeometry& g, const std::vector<PaintPage>& pages);
std::pair<double, double> printableMM(const deviceGeometry& g);
std::uint32_t grayColorRef(double grey);

struct bitmapBand {
  std::int64_t firstRow = 0;
  std::int64_t rows = 0;
  std::int32_t destY = 0;
  std::int32_t destHeight = 0;
  friend bool operator==(const bitmapBand&, const bitmapBand&) = default;
};

struct scaleTap {
  std::int64_t source = 0;
  double weight = 0;
};

// BGR rows stored top row first, each padded to a multiple of 4 bytes.
struct bgrImage {
  std::int64_t width = 0;
  std::int64_t rows = 0;
  std::int64_t stride = 0;
  std::vector<std::uint8_t> bytes;
};

std::int64_t bgrStride(std::int64_t width);
Result<bgrImage> bgrRows(const PaintImage& image);
std::vector<bitmapBand> bitmapBands(std::int64_t n, std::int64_t t, std::int64_t h, std::int64_t b);
std::vector<std::vector<scaleTap>> scaleTaps(std::int64_t s, std::int64_t d);
Result<bgrImage> scaledBGRBand(const PaintImage* image, std::int64_t dw, std::int64_t dh, std::int64_t f,
                               std::int64_t c);

// One way of handing BGR rows (top row first) to the device.
using drawProcedure = bool (*)(deviceContext& dc, const std::uint8_t* rows, std::int64_t stride, std::int32_t srcW,
                               std::int32_t srcRows, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
bool stretchRows(deviceContext& dc, const std::uint8_t* rows, std::int64_t stride, std::int32_t srcW,
                 std::int32_t srcRows, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
bool stretchBottomUp(deviceContext& dc, const std::uint8_t* rows, std::int64_t stride, std::int32_t srcW,
                     std::int32_t srcRows, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
bool setBitsBottomUp(deviceContext& dc, const std::uint8_t* rows, std::int64_t stride, std::int32_t srcW,
                     std::int32_t srcRows, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
bool blitFromSection(deviceContext& dc, const std::uint8_t* rows, std::int64_t stride, std::int32_t srcW,
                     std::int32_t srcRows, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

struct drawStrategy {
  const char* name;
  std::int64_t bandRows;
  drawProcedure draw;
};
inline constexpr drawStrategy kDrawStrategies[] = {
    {"StretchDIBits top-down", 256, stretchRows},
    {"StretchDIBits bottom-up", 64, stretchBottomUp},
    {"SetDIBitsToDevice bottom-up", 64, setBitsBottomUp},
    {"BitBlt from a DIB section", 64, blitFromSection},
};
std::string strategyNames();

// The strategy's name that drew the image; empty when none did.
Result<std::string> drawPrescaled(deviceContext& dc, const PaintImage& image, std::int32_t x, std::int32_t y,
                                  std::int32_t width, std::int32_t height);
[[nodiscard]] Error drawBitmap(deviceContext& dc, const deviceGeometry& g, const PaintOp& op);

}  // namespace veltrano::devices::printer
