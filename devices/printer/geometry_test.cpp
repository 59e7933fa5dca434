/*
 * Checks page placement, pixel conversion and the order of the bitmap fallbacks. The geometry and
 * scaling functions are compared with hand-computable numbers. The drawing test runs drawBitmap
 * against a recordingDC, scripts which device calls fail and then reads the recorded calls to see
 * which way was taken. DefaultLog captures the log line that a fallback writes.
 */
#include "devices/printer/geometry.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/log/logtest.h"
#include "devices/printer/errors.h"
#include "devices/printer/fit.h"
#include "devices/printer/gdi_testing.h"

namespace veltrano::devices::printer {
namespace {

using testing::recordingDC;

PaintPage pageOf(double w, double h) { return PaintPage{w, h, {}}; }

TEST(Place, ScalesAndCentresByScaling) {
  struct Case {
    std::uint8_t scaling;
    double w, h, scale, ox, oy;
  };
  // At 300 dpi, 595 × 842 pt is 2479.2 × 3508.3 px, so height limits it: 3300 / 3508.3 = 0.9406.
  // The half-size page doubles that to 1.8812 under scaling 2, but stays at 1 under scaling 0,
  // with margins (2400 − 1239.6) / 2 = 580.2 and (3300 − 1754.2) / 2 = 772.9.
  const Case cases[] = {
      {0, 595, 842, 0.94061757719714967, 34.0, 0}, {3, 595, 842, 0.94061757719714967, 34.0, 0},
      {1, 595, 842, 1, -39.583, -104.167},         {2, 297.5, 421, 1.8812351543942993, 34.0, 0},
      {0, 297.5, 421, 1, 580.208, 772.917},
  };
  for (const auto& c : cases) {
    deviceGeometry g{300, 300, 2400, 3300, 1, c.scaling, 0, 0, 0};
    const deviceGeometry p = place(g, pageOf(c.w, c.h));
    EXPECT_NEAR(p.scale, c.scale, 1e-9) << int(c.scaling) << " " << c.w;
    EXPECT_NEAR(p.offsetXPx, c.ox, 0.05) << int(c.scaling) << " " << c.w;
    EXPECT_NEAR(p.offsetYPx, c.oy, 0.05) << int(c.scaling) << " " << c.w;
    EXPECT_EQ(p.pageHeightPt, c.h);
  }
  // Nothing to fit: only the page height changes.
  const deviceGeometry g{300, 300, 0, 3300, 1, 2, 5, 6, 0};
  const deviceGeometry p = place(g, pageOf(100, 200));
  EXPECT_EQ(p.scale, 1);
  EXPECT_EQ(p.offsetXPx, 5);
  EXPECT_EQ(p.pageHeightPt, 200);
}

TEST(TurnedForPages, TurnsOnlyForMoreThanOnePercent) {
  const double dpi = 300;
  const auto px = [&](double mm) { return mm / 25.4 * dpi; };
  // A portrait label and a page of the same size lying on its side: upright it shrinks to 29/62,
  // turned it fits at full size.
  const deviceGeometry label{dpi, dpi, px(29), px(62), 1, 0, 0, 0, 0};
  const PaintPage wide = pageOf(62 * kPointsPerMM, 29 * kPointsPerMM);
  EXPECT_TRUE(turnedForPages(label, {wide}));
  EXPECT_NEAR(pageScaleOn(wide, label.printableWidthPx, label.printableHeightPx, dpi, dpi), 29.0 / 62, 1e-9);
  // A 10 pt square fits either way at full size, so turning gains nothing.
  EXPECT_FALSE(turnedForPages(label, {pageOf(10, 10)}));
  EXPECT_FALSE(turnedForPages(label, {}));
  // The empty second page brings both worst scales to 0, which outweighs the gain of the first
  // page.
  EXPECT_FALSE(turnedForPages(label, {wide, pageOf(0, 10)}));
  // A 200 × 100 pt page at 72 dpi: upright 0.5; turned 0.505 (exactly 1 % more) or 0.51.
  EXPECT_FALSE(turnedForPages(deviceGeometry{72, 72, 100, 101, 1, 0, 0, 0, 0}, {pageOf(200, 100)}));
  EXPECT_TRUE(turnedForPages(deviceGeometry{72, 72, 100, 102, 1, 0, 0, 0, 0}, {pageOf(200, 100)}));
}

TEST(Geometry, ScalesMillimetresAndGreys) {
  const deviceGeometry g{300, 300, 1999, 2998, 1, 0, 0, 0, 0};
  EXPECT_EQ(printableMM(g), (std::pair<double, double>{169.2, 253.8}));
  // Zero dpi in either direction gives zero for both sides rather than a division by zero.
  EXPECT_EQ(printableMM(deviceGeometry{0, 300, 1999, 2998}), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(documentScale(g, {}), 0);
  const deviceGeometry a4{300, 300, 2400, 3300, 1, 0, 0, 0, 0};
  // The small page would print at scale 1; the larger one sets the scale for the document.
  EXPECT_NEAR(documentScale(a4, {pageOf(100, 100), pageOf(595, 842)}), 0.9406, 1e-4);
  // 0.5 × 255 = 127.5 rounds up to 0x80, while −1 and 2 are pulled back to black and white.
  const std::pair<double, std::uint32_t> greys[] = {{0.5, 0x808080}, {-1, 0}, {2, 0xFFFFFF}, {0, 0}, {1, 0xFFFFFF}};
  for (const auto& [grey, want] : greys) EXPECT_EQ(grayColorRef(grey), want) << grey;
}

TEST(BitmapBands, ShareRoundedBoundaries) {
  using B = bitmapBand;
  // Halving maps 256 rows to 128 pixels and the remaining 232 to 116; the first band starts at the
  // given top of 10.
  EXPECT_EQ(bitmapBands(1000, 10, 500, 256),
            (std::vector<B>{{0, 256, 10, 128}, {256, 256, 138, 128}, {512, 256, 266, 128}, {768, 232, 394, 116}}));
  // Here the edges fall between pixels. The heights differ, yet they add up to 333 and every destY
  // equals the end of the band before.
  EXPECT_EQ(bitmapBands(1000, 0, 333, 256),
            (std::vector<B>{{0, 256, 0, 85}, {256, 256, 85, 85}, {512, 256, 170, 86}, {768, 232, 256, 77}}));
  EXPECT_TRUE(bitmapBands(0, 0, 10, 256).empty());
  EXPECT_TRUE(bitmapBands(10, 0, 10, 0).empty());
}

TEST(ScaleTaps, AverageAreas) {
  // Each target cell covers one and a half source cells, so source 1 is shared by both.
  const auto shrink = scaleTaps(3, 2);
  ASSERT_EQ(shrink.size(), 2U);
  ASSERT_EQ(shrink[0].size(), 2U);
  EXPECT_EQ(shrink[0][0].source, 0);
  EXPECT_NEAR(shrink[0][0].weight, 2.0 / 3, 1e-12);
  EXPECT_EQ(shrink[0][1].source, 1);
  EXPECT_NEAR(shrink[0][1].weight, 1.0 / 3, 1e-12);
  ASSERT_EQ(shrink[1].size(), 2U);
  EXPECT_EQ(shrink[1][0].source, 1);
  EXPECT_NEAR(shrink[1][0].weight, 1.0 / 3, 1e-12);
  EXPECT_EQ(shrink[1][1].source, 2);
  EXPECT_NEAR(shrink[1][1].weight, 2.0 / 3, 1e-12);
  // When enlarging, each target cell lies inside the single source cell and takes its full weight.
  for (const auto& taps : scaleTaps(1, 3)) {
    ASSERT_EQ(taps.size(), 1U);
    EXPECT_EQ(taps[0].source, 0);
    EXPECT_NEAR(taps[0].weight, 1, 1e-12);
  }
}

// The byte count is not checked against the size, which lets tests build images that do not add
// up.
std::shared_ptr<PaintImage> imageOf(std::int64_t w, std::int64_t h, std::vector<std::uint8_t> rgb) {
  return std::make_shared<PaintImage>(PaintImage{w, h, std::move(rgb)});
}

TEST(Pixels, BGRRowsAndScaledBands) {
  // 2 × 1: red, blue; stride 8 with two zero bytes of padding.
  auto rows = bgrRows(*imageOf(2, 1, {255, 0, 0, 0, 0, 255}));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->stride, 8);
  EXPECT_EQ(rows->bytes, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0, 0, 0}));
  // 10 × 10 pixels need 300 bytes; this is one short.
  auto bad = bgrRows(*imageOf(10, 10, std::vector<std::uint8_t>(299)));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), kErrUnpaintable));
  EXPECT_EQ(bad.error().Text(), "printer: this document cannot be painted: a logo of 10 × 10 carries 299 bytes");

  // 3 × 1 grey ramp halved: 2/3·0 + 1/3·90 = 30, 1/3·90 + 2/3·180 = 150.
  const auto ramp = imageOf(3, 1, {0, 0, 0, 90, 90, 90, 180, 180, 180});
  auto band = scaledBGRBand(ramp.get(), 2, 1, 0, 1);
  ASSERT_TRUE(band);
  // The two zeros at the end are padding: 2 pixels take 6 bytes and the stride is 8.
  EXPECT_EQ(band->bytes, (std::vector<std::uint8_t>{30, 30, 30, 150, 150, 150, 0, 0}));
  EXPECT_EQ(scaledBGRBand(nullptr, 2, 1, 0, 1).error().Text(),
            "printer: this document cannot be painted: a bitmap without consistent pixels");
  // Rows 3 and 4 are asked for, but a height of 4 ends at row 3.
  EXPECT_EQ(scaledBGRBand(ramp.get(), 2, 4, 3, 2).error().Text(),
            "printer: this document cannot be painted: rows 3+2 of a 2 × 4 bitmap");
}

using Records = log::Recorder;

// Replaces the process-wide default logger for one scope. The old logger is saved before the
// constructor body runs, and the destructor puts it back even when an ASSERT leaves the test
// early.
struct DefaultLog {
  std::shared_ptr<Records> records = std::make_shared<Records>();
  log::Logger saved = log::Default();
  DefaultLog() { log::SetDefault(log::Logger(records)); }
  ~DefaultLog() { log::SetDefault(saved); }
};

// The size in points is chosen so that at 300 dpi and scale 1 the image covers as many device
// pixels as it has: 300 px become 72 pt.
PaintOp bitmapOp(std::int64_t w, std::int64_t h) {
  PaintOp op;
  op.Kind = PaintKind::kBitmap;
  op.WidthPt = static_cast<double>(w) * 72 / 300;
  op.HeightPt = static_cast<double>(h) * 72 / 300;
  op.Image = imageOf(w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 3), 128));
  return op;
}

TEST(DrawBitmap, FallsBackInTableOrder) {
  // 72 × 144 pt at 300 dpi is exactly the 300 × 600 px area, so scale is 1 and offsets are 0, and
  // device coordinates in the records can be read directly.
  const deviceGeometry g = place(deviceGeometry{300, 300, 300, 600, 1, 0, 0, 0, 0}, pageOf(72, 144));
  {
    recordingDC dc;
    // ASSERT_FALSE on an Error means that no error came back.
    ASSERT_FALSE(drawBitmap(dc, g, bitmapOp(300, 600)));
    EXPECT_EQ(dc.calls, (std::vector<std::string>{"StretchDIBits 0 0 300 600 from 300 -600"}));
  }
  {
    // Whole image and first band fail; the bands restart in the prescaled ways.
    DefaultLog logged;
    recordingDC dc;
    // Failing this one function rules out the whole image, the bands and the first two prescaled
    // strategies, so the third has to draw.
    dc.failing = {"StretchDIBits"};
    ASSERT_FALSE(drawBitmap(dc, g, bitmapOp(300, 600)));
    EXPECT_EQ(dc.count("SetDIBitsToDevice"), 10);  // 600 rows in bands of 64
    // Nine bands of 64 end at row 576 and leave 24. The positive height after "from" shows that
    // the rows went out bottom-up.
    EXPECT_EQ(dc.calls.back(), "SetDIBitsToDevice 0 576 300 24 from 24");
    ASSERT_EQ(logged.records->records.size(), 1U);
    const auto& r = logged.records->records[0];
    EXPECT_EQ(r.message, "print: page bitmap drawn by a fallback");
    ASSERT_EQ(r.attrs.size(), 3U);
    EXPECT_EQ(r.attrs[0].value.AsString(), "SetDIBitsToDevice bottom-up");
  }
  {
    // The banded way fails on its second band: the prescaled way starts over from the top.
    recordingDC dc;
    // Use 1 is the whole image, use 2 draws the first band and use 3 is the second band.
    dc.failOn = {{"StretchDIBits", 1}, {"StretchDIBits", 3}};
    ASSERT_FALSE(drawBitmap(dc, g, bitmapOp(300, 600)));
    // Index 3 is the fourth call, the first one from drawPrescaled. It is back at row 0 with 256
    // source rows for 256 device rows.
    EXPECT_EQ(dc.calls[3], "StretchDIBits 0 0 300 256 from 300 -256");
    EXPECT_EQ(dc.count("SetDIBitsToDevice"), 0);
  }
  {
    recordingDC dc;
    // The remaining strategy ends without drawing too, as recordingDC's CreateDIBSection gives 0,
    // so the full error text can be checked.
    dc.failing = {"StretchDIBits", "SetDIBitsToDevice", "BitBlt"};
    const Error err = drawBitmap(dc, g, bitmapOp(300, 600));
    ASSERT_TRUE(errors::Is(err, kErrOffline));
    EXPECT_EQ(err.Text(),
              "printer: offline: the bitmap would not draw, not even in bands of 256 rows or prescaled "
              "(StretchDIBits top-down, StretchDIBits bottom-up, SetDIBitsToDevice bottom-up, BitBlt from a DIB "
              "section) (300 × 600 px onto 300 × 600 at 0, 0; 300 × 300 dpi, 300 × 600 px printable; device 24 bpp "
              "× 1 planes, technology 2, raster caps 0x7e99; driver stretches DIBs: true)");
    EXPECT_TRUE(dc.live.empty());
  }
  {
    recordingDC dc;
    PaintOp none = bitmapOp(1, 1);
    none.Image = nullptr;
    EXPECT_FALSE(drawBitmap(dc, g, none));
    PaintOp torn = bitmapOp(10, 10);
    torn.Image = imageOf(10, 10, std::vector<std::uint8_t>(299));
    EXPECT_TRUE(errors::Is(drawBitmap(dc, g, torn), kErrUnpaintable));
    // Both operations are settled before the device is touched: the missing image as nothing to
    // do, the torn one as an error.
    EXPECT_TRUE(dc.calls.empty());
  }
}

}  // namespace
}  // namespace veltrano::devices::printer
