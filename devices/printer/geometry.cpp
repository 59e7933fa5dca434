/*
 * Maps page points to device pixels and paints bitmaps onto a device context, falling back step by
 * step when the driver refuses. place() must run first for a page: it fills in the scale, offsets
 * and page height that columnOf, rowOf, widthOf and heightOf read. drawBitmap converts the image
 * to padded BGR rows and asks the device to stretch it whole, then in bands. If that fails,
 * drawPrescaled scales the pixels itself and goes through kDrawStrategies until one of them draws
 * every band. Bad pixel data is reported as kErrUnpaintable, a device that refuses everything as
 * kErrOffline.
 */
#include "devices/printer/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/log/log.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {

// Casting a double outside the 32-bit range is undefined, so the value is clamped first. The
// negated comparisons matter for NaN: it fails the first one and comes out as the minimum instead
// of reaching the cast.
std::int32_t devicePx(double v) {
  const double r = std::round(v);
  if (!(r > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (!(r < std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// The offset is already in pixels, so it is added after scaling. At 300 dpi, scale 1 and offset 0,
// 72 pt lands on column 300.
std::int32_t columnOf(const deviceGeometry& g, double xPt) {
  return devicePx(xPt * g.scale * g.dpiX / 72 + g.offsetXPx);
}
// Page y grows upward from the bottom edge while device y grows downward, hence the subtraction.
// On a page 144 pt high at 300 dpi and scale 1, y 144 gives row 0 and y 0 gives row 600, before
// the offset.
std::int32_t rowOf(const deviceGeometry& g, double yPt) {
  return devicePx((g.pageHeightPt - yPt) * g.scale * g.dpiY / 72 + g.offsetYPx);
}
// Lengths take no offset. They are rounded apart from the positions, so x plus width can differ by
// a pixel from the rounded right edge.
std::int32_t widthOf(const deviceGeometry& g, double wPt) { return devicePx(wPt * g.scale * g.dpiX / 72); }
std::int32_t heightOf(const deviceGeometry& g, double hPt) { return devicePx(hPt * g.scale * g.dpiY / 72); }

// Returns a copy of g with the page scaled and centred in the printable area. For 595 × 842 pt at
// 300 dpi on 2400 × 3300 px the page measures 2479.2 × 3508.3 px, so fit is min(0.968, 0.941) =
// 0.941 and the side margin is (2400 − 2332) / 2 = 34 px.
deviceGeometry place(deviceGeometry g, const PaintPage& page) {
  g.pageHeightPt = page.HeightPt;
  // With an empty page or area there is nothing to divide by; the scale and offsets that came in
  // are kept and only the page height is new.
  if (page.WidthPt <= 0 || page.HeightPt <= 0 || g.printableWidthPx <= 0 || g.printableHeightPx <= 0) return g;
  const double pw = g.dpiX * page.WidthPt / 72;
  const double ph = g.dpiY * page.HeightPt / 72;
  const double fit = std::min(g.printableWidthPx / pw, g.printableHeightPx / ph);
  switch (g.scaling) {
    case 1: g.scale = 1; break;
    // Only this case can enlarge a page; the default below stops at 1, and case 1 ignores the fit
    // altogether.
    case 2: g.scale = fit; break;
    default: g.scale = std::min(1.0, fit);
  }
  // A page larger than the area gets a negative offset, so it is cut equally on both sides: (2400
  // − 2479.2) / 2 = −39.6 at scale 1.
  g.offsetXPx = (g.printableWidthPx - g.scale * pw) * 0.5;
  g.offsetYPx = (g.printableHeightPx - g.scale * ph) * 0.5;
  return g;
}

// The shrink-only scale for a page on an area of the given size, whatever the job's scaling says.
// An empty page gives 0, which pulls the minimum in turnedForPages to 0 for both orientations, so
// the document stays upright.
double pageScaleOn(const PaintPage& page, double widthPx, double heightPx, double dpiX, double dpiY) {
  if (page.WidthPt <= 0 || page.HeightPt <= 0) return 0;
  return std::min({1.0, widthPx / (page.WidthPt * dpiX / 72), heightPx / (dpiY * page.HeightPt / 72)});
}

// One decision for the whole document: each orientation is judged by its worst page. A 62 × 29 mm
// page on a 29 × 62 mm label scores 29/62 = 0.47 upright and 1 turned, so it turns.
bool turnedForPages(const deviceGeometry& g, const std::vector<PaintPage>& pages) {
  if (pages.empty() || g.printableWidthPx <= 0 || g.printableHeightPx <= 0) return false;
  double upright = 1;
  double turned = 1;
  for (const auto& p : pages) {
    upright = std::min(upright, pageScaleOn(p, g.printableWidthPx, g.printableHeightPx, g.dpiX, g.dpiY));
    // Turning swaps the resolutions together with the sides; otherwise devices with unequal dpi
    // would be measured wrongly.
    turned = std::min(turned, pageScaleOn(p, g.printableHeightPx, g.printableWidthPx, g.dpiY, g.dpiX));
  }
  // The gain must exceed one percent, so equal or nearly equal fits stay upright.
  return turned > upright * 1.01;
}

// The smallest scale over the pages. It starts from infinity rather than 1 because a scaling of 2
// can give values above 1.
double documentScale(const deviceGeometry& g, const std::vector<PaintPage>& pages) {
  if (pages.empty()) return 0;
  double s = std::numeric_limits<double>::infinity();
  for (const auto& p : pages) s = std::min(s, place(g, p).scale);
  return s;
}

std::pair<double, double> printableMM(const deviceGeometry& g) {
  if (g.dpiX <= 0 || g.dpiY <= 0) return {0, 0};
  // Multiplying by 254 and dividing by 10 after rounding gives millimetres to one decimal: 1999 /
  // 300 × 254 = 1692.5 (just below the half), rounded to 1692, gives 169.2.
  return {std::round(g.printableWidthPx / g.dpiX * 254) / 10, std::round(g.printableHeightPx / g.dpiY * 254) / 10};
}

// The same level goes into all three colour bytes, so their order does not matter. 0.5 becomes
// 127.5, rounds to 128 and gives 0x808080.
std::uint32_t grayColorRef(double grey) {
  if (!(grey >= 0)) grey = 0;  // NaN draws black
  grey = std::min(grey, 1.0);
  const auto v = static_cast<std::uint32_t>(std::round(grey * 255));
  return v + v * 256 + v * 65536;
}

// DIB rows must begin on 4-byte boundaries: a width of 2 needs 6 bytes and gets 8.
std::int64_t bgrStride(std::int64_t width) { return (width * 3 + 3) / 4 * 4; }

namespace {

// The order of the tests matters: positive sides come first, so the division is defined, and the
// bound on the height keeps width × height × 3 from overflowing in the last test.
bool consistent(const PaintImage& image) {
  return image.WidthPx > 0 && image.HeightPx > 0 &&
         image.HeightPx <= std::numeric_limits<std::int64_t>::max() / 3 / image.WidthPx &&
         static_cast<std::uint64_t>(image.RGB.size()) == static_cast<std::uint64_t>(image.WidthPx * image.HeightPx * 3);
}

// Rows in reverse order, for the bottom-up procedures.
std::vector<std::uint8_t> reversed(const std::uint8_t* rows, std::int64_t stride, std::int32_t n) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * static_cast<std::size_t>(n));
  // Row r goes to place n − 1 − r; whole strides are copied, padding included.
  for (std::int32_t r = 0; r < n; ++r)
    std::memcpy(out.data() + static_cast<std::size_t>(stride) * static_cast<std::size_t>(n - 1 - r),
                rows + static_cast<std::size_t>(stride) * static_cast<std::size_t>(r),
                static_cast<std::size_t>(stride));
  return out;
}

// The sign of the height tells the device the row order: positive for bottom-up, negative for
// top-down.
bitmapInfoHeader header(std::int32_t width, std::int32_t height) {
  bitmapInfoHeader h;
  h.width = width;
  h.height = height;
  return h;
}

}  // namespace

Result<bgrImage> bgrRows(const PaintImage& image) {
  if (!consistent(image))
    return Fail(errors::Errorf("%w: a logo of %d × %d carries %d bytes", kErrUnpaintable, image.WidthPx, image.HeightPx,
                               static_cast<std::int64_t>(image.RGB.size())));
  bgrImage out;
  out.width = image.WidthPx;
  out.rows = image.HeightPx;
  out.stride = bgrStride(image.WidthPx);
  // Filling with zeros up front settles the padding bytes, which the loop below does not write.
  out.bytes.assign(static_cast<std::size_t>(out.stride * out.rows), 0);
  for (std::int64_t r = 0; r < out.rows; ++r) {
    const std::uint8_t* src = image.RGB.data() + r * image.WidthPx * 3;
    std::uint8_t* dst = out.bytes.data() + r * out.stride;
    for (std::int64_t c = 0; c < image.WidthPx; ++c) {
      // Source pixels are RGB and a 24-bit DIB wants BGR, so red and blue change places.
      dst[c * 3] = src[c * 3 + 2];
      dst[c * 3 + 1] = src[c * 3 + 1];
      dst[c * 3 + 2] = src[c * 3];
    }
  }
  return out;
}

// Splits n source rows into bands of at most b and spreads them over h device rows from t. Both
// edges of a band use the same rounding, so each band starts where the last one ended, without gap
// or overlap. For 1000 rows onto 333 px the edges 85.2, 170.5 and 255.7 round to 85, 170 and 256,
// giving heights 85, 85, 86 and 77. Strong shrinking can give a band a height of 0.
std::vector<bitmapBand> bitmapBands(std::int64_t n, std::int64_t t, std::int64_t h, std::int64_t b) {
  std::vector<bitmapBand> bands;
  // A band size below 1 would keep the loop from advancing.
  if (n < 1 || b < 1) return bands;
  for (std::int64_t first = 0; first < n; first += b) {
    const std::int64_t end = std::min(n, first + b);
    const auto y0 = static_cast<std::int64_t>(
        std::round(static_cast<double>(first) * static_cast<double>(h) / static_cast<double>(n)));
    const auto y1 = static_cast<std::int64_t>(
        std::round(static_cast<double>(end) * static_cast<double>(h) / static_cast<double>(n)));
    bands.push_back({first, end - first, static_cast<std::int32_t>(t + y0), static_cast<std::int32_t>(y1 - y0)});
  }
  return bands;
}

// For each of d target cells, lists the source cells it covers with their share of its area; the
// shares add up to 1 apart from rounding. For 3 onto 2, a target cell spans 1.5 source cells, so
// the first takes 1/1.5 = 2/3 of source 0 and 0.5/1.5 = 1/3 of source 1.
std::vector<std::vector<scaleTap>> scaleTaps(std::int64_t s, std::int64_t d) {
  std::vector<std::vector<scaleTap>> taps;
  if (s < 1 || d < 1) return taps;
  taps.resize(static_cast<std::size_t>(d));
  const double r = static_cast<double>(s) / static_cast<double>(d);
  for (std::int64_t i = 0; i < d; ++i) {
    const double lo = static_cast<double>(i) * r;
    const double hi = static_cast<double>(i + 1) * r;
    // The test j < s keeps the index inside the source should hi round to slightly more than s.
    for (auto j = static_cast<std::int64_t>(lo); j < s && static_cast<double>(j) < hi; ++j) {
      const double overlap = std::min(static_cast<double>(j + 1), hi) - std::max(static_cast<double>(j), lo);
      if (overlap > 0) taps[static_cast<std::size_t>(i)].push_back({j, overlap / r});
    }
  }
  return taps;
}

// Produces rows f to f + c − 1 of the image scaled to dw × dh. Weights are taken from the full
// target height, not from the band, so separately made bands join as if scaled in one go.
Result<bgrImage> scaledBGRBand(const PaintImage* image, std::int64_t dw, std::int64_t dh, std::int64_t f,
                               std::int64_t c) {
  if (image == nullptr || !consistent(*image))
    return Fail(errors::Errorf("%w: a bitmap without consistent pixels", kErrUnpaintable));
  // f + c must not pass dh, since these rows index rowTaps directly.
  if (dw <= 0 || dh <= 0 || f < 0 || c <= 0 || f + c > dh)
    return Fail(errors::Errorf("%w: rows %d+%d of a %d × %d bitmap", kErrUnpaintable, f, c, dw, dh));
  const auto columns = scaleTaps(image->WidthPx, dw);
  const auto rowTaps = scaleTaps(image->HeightPx, dh);
  bgrImage out;
  out.width = dw;
  out.rows = c;
  out.stride = bgrStride(dw);
  out.bytes.assign(static_cast<std::size_t>(out.stride * c), 0);
  // One row of source width, averaged vertically and still in RGB. Keeping it in doubles means
  // each result is rounded once, at the end.
  std::vector<double> acc(static_cast<std::size_t>(image->WidthPx * 3));
  const auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
  for (std::int64_t k = 0; k < c; ++k) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (const auto& tap : rowTaps[static_cast<std::size_t>(f + k)]) {
      const std::uint8_t* src = image->RGB.data() + tap.source * image->WidthPx * 3;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += src[i] * tap.weight;
    }
    std::uint8_t* dst = out.bytes.data() + k * out.stride;
    for (std::int64_t x = 0; x < dw; ++x) {
      double rgb[3] = {0, 0, 0};
      for (const auto& tap : columns[static_cast<std::size_t>(x)])
        for (int ch = 0; ch < 3; ++ch) rgb[ch] += acc[static_cast<std::size_t>(tap.source * 3 + ch)] * tap.weight;
      dst[x * 3] = byte(rgb[2]);
      dst[x * 3 + 1] = byte(rgb[1]);
      dst[x * 3 + 2] = byte(rgb[0]);
    }
  }
  return out;
}

// The negative height declares the rows top-down, so they go out uncopied. The stride is not
// passed on: the device derives it from the width, which requires rows padded as bgrStride does.
bool stretchRows(deviceContext& dc, const std::uint8_t* rows, std::int64_t, std::int32_t srcW, std::int32_t srcRows,
                 std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  const int r = dc.StretchDIBits(x, y, w, h, 0, 0, srcW, srcRows, rows, header(srcW, -srcRows), 0, kSrcCopy);
  return r != 0 && r != kGDIError;
}

bool stretchBottomUp(deviceContext& dc, const std::uint8_t* rows, std::int64_t stride, std::int32_t srcW,
                     std::int32_t srcRows, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  const int previous = dc.SetStretchBltMode(kColorOnColor);
  const auto flipped = reversed(rows, stride, srcRows);
  const int r = dc.StretchDIBits(x, y, w, h, 0, 0, srcW, srcRows, flipped.data(), header(srcW, srcRows), 0, kSrcCopy);
  // A previous mode of 0 means the change itself failed, so there is nothing to restore. The
  // restore happens whether or not the drawing worked.
  if (previous != 0) dc.SetStretchBltMode(previous);
  return r != 0 && r != kGDIError;
}

// SetDIBitsToDevice does not scale, so the target size is ignored and the rows must already have
// it, as those from drawPrescaled do. Success is a positive count of scan lines.
bool setBitsBottomUp(deviceContext& dc, const std::uint8_t* rows, std::int64_t stride, std::int32_t srcW,
                     std::int32_t srcRows, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t) {
  const auto flipped = reversed(rows, stride, srcRows);
  return dc.SetDIBitsToDevice(x, y, static_cast<std::uint32_t>(srcW), static_cast<std::uint32_t>(srcRows), 0, 0, 0,
                              static_cast<std::uint32_t>(srcRows), flipped.data(), header(srcW, srcRows), 0) > 0;
}

bool blitFromSection(deviceContext& dc, const std::uint8_t* rows, std::int64_t stride, std::int32_t srcW,
                     std::int32_t srcRows, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t) {
  auto memory = dc.CreateCompatibleDC();
  if (!memory) return false;
  std::uint8_t* bits = nullptr;
  // The negative height makes the section top-down, so the rows can be copied in as they are.
  const gdiObject section = memory->CreateDIBSection(header(srcW, -srcRows), 0, &bits);
  if (section == 0 || bits == nullptr) {
    if (section != 0) memory->DeleteObject(section);
    dc.DeleteDC(memory);
    return false;
  }
  std::memcpy(bits, rows, static_cast<std::size_t>(stride) * static_cast<std::size_t>(srcRows));
  const gdiObject previous = memory->SelectObject(section);
  const bool ok = dc.BitBlt(x, y, srcW, srcRows, *memory, 0, 0, kSrcCopy);
  // A bitmap must not be deleted while it is selected into a context, so the earlier object goes
  // back first, then the section and finally the context are released.
  if (previous != 0) memory->SelectObject(previous);
  memory->DeleteObject(section);
  dc.DeleteDC(memory);
  return ok;
}

std::string strategyNames() {
  std::string out;
  for (const auto& s : kDrawStrategies) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

Result<std::string> drawPrescaled(deviceContext& dc, const PaintImage& image, std::int32_t x, std::int32_t y,
                                  std::int32_t width, std::int32_t height) {
  // An empty name means nothing was drawn, and drawBitmap treats it as such.
  if (width <= 0 || height <= 0) return std::string();
  for (const auto& strategy : kDrawStrategies) {
    bool drawn = true;
    // Each strategy starts again at row 0, painting over bands an earlier one managed before
    // failing. With 600 rows and bands of 64 there are nine full bands and one of 24 at row 576.
    for (std::int64_t top = 0; top < height; top += strategy.bandRows) {
      const std::int64_t n = std::min<std::int64_t>(height - top, strategy.bandRows);
      auto band = scaledBGRBand(&image, width, height, top, n);
      // A scaling error lies in the image or the size, not in the device, so another strategy
      // would not help.
      if (!band) return Fail(band.error());
      // Source and target size are equal here, so the device has no stretching left to do.
      if (!strategy.draw(dc, band->bytes.data(), band->stride, width, static_cast<std::int32_t>(n), x,
                         static_cast<std::int32_t>(y + top), width, static_cast<std::int32_t>(n))) {
        drawn = false;
        break;
      }
    }
    if (drawn) return std::string(strategy.name);
  }
  return std::string();
}

Error drawBitmap(deviceContext& dc, const deviceGeometry& g, const PaintOp& op) {
  // An operation without pixels counts as done and does not touch the device.
  if (!op.Image || op.Image->WidthPx <= 0 || op.Image->HeightPx <= 0) return {};
  const PaintImage& image = *op.Image;
  auto rows = bgrRows(image);
  if (!rows) return rows.error();
  const std::int32_t x = columnOf(g, op.XPt);
  // YPt is the lower edge in page coordinates; adding the height gives the upper edge, which is
  // the smallest device row.
  const std::int32_t y = rowOf(g, op.YPt + op.HeightPt);
  const std::int32_t width = widthOf(g, op.WidthPt);
  const std::int32_t height = heightOf(g, op.HeightPt);
  // A DIB's sides are 32-bit; a larger image can only go prescaled.
  const bool fits = image.WidthPx <= std::numeric_limits<std::int32_t>::max() &&
                    image.HeightPx <= std::numeric_limits<std::int32_t>::max();
  // Limited before the cast so that the cast stays in range; when the limit takes effect, fits is
  // false and srcW is not used.
  const auto srcW = static_cast<std::int32_t>(std::min<std::int64_t>(image.WidthPx, INT32_MAX));
  if (fits && stretchRows(dc, rows->bytes.data(), rows->stride, srcW, static_cast<std::int32_t>(image.HeightPx), x, y,
                          width, height))
    return {};
  bool banded = fits;
  for (const auto& band : bitmapBands(image.HeightPx, y, height, 256)) {
    if (!banded) break;
    // Rows squeezed into less than a pixel have no target height; skipping them is not a failure.
    if (band.destHeight <= 0) continue;
    banded = stretchRows(dc, rows->bytes.data() + band.firstRow * rows->stride, rows->stride, srcW,
                         static_cast<std::int32_t>(band.rows), x, band.destY, width, band.destHeight);
  }
  if (banded) return {};
  rows->bytes = {};  // the prescaled way reads the image itself
  auto strategy = drawPrescaled(dc, image, x, y, width, height);
  if (!strategy) return strategy.error();
  if (!strategy->empty()) {
    log::Info("print: page bitmap drawn by a fallback", log::String("strategy", *strategy), log::Int("widthPx", width),
              log::Int("heightPx", height));
    return {};
  }
  // The capabilities are queried only for the error text; they do not influence which way is
  // tried.
  const int caps = dc.GetDeviceCaps(kRasterCaps);
  // The 256 in the arguments repeats the band height passed to bitmapBands above, so the two must
  // change together.
  return errors::Errorf(
      "%w: the bitmap would not draw, not even in bands of %d rows or prescaled (%s) (%d × %d px onto %d × %d at "
      "%d, %d; %v × %v dpi, %v × %v px printable; device %d bpp × %d planes, technology %d, raster caps %#x; "
      "driver stretches DIBs: %t)",
      kErrOffline, 256, strategyNames(), image.WidthPx, image.HeightPx, width, height, x, y, g.dpiX, g.dpiY,
      g.printableWidthPx, g.printableHeightPx, dc.GetDeviceCaps(kBitsPixel), dc.GetDeviceCaps(kPlanes),
      dc.GetDeviceCaps(kTechnology), caps, (caps & kRCStretchDIB) != 0);
}

}  // namespace veltrano::devices::printer
