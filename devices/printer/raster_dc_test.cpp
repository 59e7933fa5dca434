#include "devices/printer/raster_dc.h"

#include <gtest/gtest.h>

#include "devices/printer/gdi_paint.h"
#include "devices/printer/geometry.h"

namespace veltrano::devices::printer {
namespace {

std::array<std::uint8_t, 3> at(const PaintImage& p, std::int64_t x, std::int64_t y) {
  const auto i = static_cast<std::size_t>((y * p.WidthPx + x) * 3);
  return {p.RGB[i], p.RGB[i + 1], p.RGB[i + 2]};
}
constexpr std::array<std::uint8_t, 3> kWhite{255, 255, 255};
constexpr std::array<std::uint8_t, 3> kBlack{0, 0, 0};

TEST(RasterDC, RectanglesAndTextAtTheDeviceResolution) {
  rasterDC dc(600, 600, 1200, 1200);
  auto g = deviceMetrics(dc);
  ASSERT_TRUE(g);
  PaintOp box;
  box.Kind = PaintKind::kRect;
  box.YPt = 100;
  box.WidthPt = 72;
  box.HeightPt = 44;
  box.Filled = true;
  PaintOp text;
  text.Kind = PaintKind::kText;
  text.Text = "H";
  text.SizePt = 12;
  text.Font.Family = "Helvetica";
  text.YPt = 20;
  // scaling none: the page keeps its size and lies at the top left.
  g->scaling = 1;
  g->printableWidthPx = 1200;
  ASSERT_FALSE(drawPage(Context::Background(), dc, *g, PaintPage{144, 144, {box, text}}));
  ASSERT_EQ(dc.pages().size(), 1U);
  const PaintImage& page = dc.pages()[0];
  // The rectangle spans columns 0 to 600: column 599 is filled, 600 is not.
  EXPECT_EQ(at(page, 0, 300), kBlack);
  EXPECT_EQ(at(page, 599, 300), kBlack);
  EXPECT_EQ(at(page, 600, 300), kWhite);
  // From the page's top edge down to y = 100 pt, row 44 × 600 / 72 = 366.7, rounded.
  EXPECT_EQ(at(page, 300, 0), kBlack);
  EXPECT_EQ(at(page, 300, 366), kBlack);
  EXPECT_EQ(at(page, 300, 367), kWhite);
  // The 100-pixel em: a capital H stands about 73 pixels above the baseline at row 1033.
  int inked = 0;
  for (int y = 900; y < 1100; ++y) {
    bool any = false;
    for (int x = 0; x < 120; ++x) any = any || at(page, x, y)[0] < 128;
    inked += any ? 1 : 0;
  }
  EXPECT_GT(inked, 65);
  EXPECT_LT(inked, 80);
  EXPECT_EQ(at(page, 50, 1040), kWhite);  // nothing below the baseline
}

TEST(RasterDC, EveryBitmapProcedurePlacesTheSamePixels) {
  // 2 × 2 BGR rows, top row first: red, green / blue, white; stride 8.
  const std::vector<std::uint8_t> rows = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0};
  for (const auto& s : kDrawStrategies) {
    rasterDC dc(300, 300, 8, 8);
    ASSERT_EQ(dc.StartPage(), 1);
    ASSERT_TRUE(s.draw(dc, rows.data(), 8, 2, 2, 3, 4, 2, 2)) << s.name;
    ASSERT_EQ(dc.EndPage(), 1);
    const PaintImage& p = dc.pages()[0];
    EXPECT_EQ(at(p, 3, 4), (std::array<std::uint8_t, 3>{255, 0, 0})) << s.name;
    EXPECT_EQ(at(p, 4, 4), (std::array<std::uint8_t, 3>{0, 255, 0})) << s.name;
    EXPECT_EQ(at(p, 3, 5), (std::array<std::uint8_t, 3>{0, 0, 255})) << s.name;
    EXPECT_EQ(at(p, 4, 5), kWhite) << s.name;
    EXPECT_EQ(at(p, 2, 4), kWhite) << s.name;
    EXPECT_EQ(at(p, 3, 6), kWhite) << s.name;
  }
  // Stretched to 4 × 4 without smoothing, each pixel covers 2 × 2.
  rasterDC dc(300, 300, 8, 8);
  ASSERT_EQ(dc.StartPage(), 1);
  ASSERT_TRUE(stretchBottomUp(dc, rows.data(), 8, 2, 2, 0, 0, 4, 4));
  ASSERT_EQ(dc.EndPage(), 1);
  EXPECT_EQ(at(dc.pages()[0], 1, 1), (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(at(dc.pages()[0], 2, 3), kWhite);
}

}  // namespace
}  // namespace veltrano::devices::printer
