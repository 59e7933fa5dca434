/*
 * Tests PDF rendering end to end through the real render program, and the pixel arithmetic,
 * compositing and warm-up without it. The Raster tests build small PDFs in memory, then count
 * exact colours in the bitmaps or compare the failure text. The program path, memory cap and
 * render slot belong to the whole process, so a test that lowers the cap or holds the slot has to
 * give it back. The other two groups run without root.
 */
#include "devices/printer/raster.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "devices/printer/errors.h"
#include "devices/printer/pdf_testing.h"

namespace veltrano::devices::printer {
namespace {

using testing::ClassicPDF;
using testing::PageObjects;

// TearDown runs after a failed or skipped test too, so a lowered memory cap does not reach the
// next one.
class Raster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "PDF raster fixture: needs root (scripts/test runs the tests as root)";
    ASSERT_TRUE(std::filesystem::exists(VT_PDF_RASTER_PROGRAM)) << VT_PDF_RASTER_PROGRAM;
    setRasterProgram(VT_PDF_RASTER_PROGRAM);
  }
  void TearDown() override { setRasterMemoryLimit(kRasterMemoryLimit); }
};

// Gives n pages of equal size, in points, with the same content on each.
std::string pagesOf(int n, double w, double h, const std::string& content = "") {
  return ClassicPDF(PageObjects(std::vector<std::string>(static_cast<std::size_t>(n), content), w, h));
}

// Counts exact matches only, so a pixel blended at an edge belongs to neither colour.
std::int64_t countColour(const PaintImage& image, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i + 2 < image.RGB.size(); i += 3)
    n += image.RGB[i] == r && image.RGB[i + 1] == g && image.RGB[i + 2] == b ? 1 : 0;
  return n;
}

// The failure's text behind the sentinel.
std::string causeOf(const Result<std::vector<PaintPage>>& r) {
  // A render that succeeds fails the test here and yields an empty text, so error() is not read
  // from a result without one.
  EXPECT_FALSE(r);
  if (r) return "";
  EXPECT_TRUE(errors::Is(r.error(), kErrUnpaintable)) << r.error().Text();
  const std::string prefix = "printer: this document cannot be painted: PDF raster: ";
  const std::string text = r.error().Text();
  EXPECT_EQ(text.rfind(prefix, 0), 0U) << text;
  // The min keeps substr from throwing when the text is shorter than the prefix.
  return text.substr(std::min(prefix.size(), text.size()));
}

// At 300 dpi a point is 4⅙ pixels and part pixels round up: 200 pt is 833⅓, so 834 columns, and
// 100 pt is 416⅔, so 417 rows.
TEST_F(Raster, PagesBecomeOpaqueBitmapsAtTheirSize) {
  const std::string bar = "0 0 1 rg 0 0 50 100 re f";
  auto pages = RasterizePDF(Context::Background(), pagesOf(1, 200, 100, bar));
  ASSERT_TRUE(pages) << pages.error().Text();
  ASSERT_EQ(pages->size(), 1U);
  const PaintPage& p = (*pages)[0];
  EXPECT_EQ(p.WidthPt, 200);
  EXPECT_EQ(p.HeightPt, 100);
  ASSERT_EQ(p.Ops.size(), 1U);
  EXPECT_EQ(p.Ops[0].Kind, PaintKind::kBitmap);
  EXPECT_EQ(p.Ops[0].XPt, 0);
  EXPECT_EQ(p.Ops[0].WidthPt, 200);
  ASSERT_TRUE(p.Ops[0].Image);
  const PaintImage& image = *p.Ops[0].Image;
  EXPECT_EQ(image.WidthPx, 834);
  EXPECT_EQ(image.HeightPx, 417);
  ASSERT_EQ(image.RGB.size(), 834U * 417U * 3U);
  // 208⅓ columns of blue over every row, the rest white: what pdftoppm -r 300 draws of the same file.
  EXPECT_EQ(countColour(image, 0, 0, 255), 208 * 417);
  EXPECT_EQ(countColour(image, 255, 255, 255), 834 * 417 - 208 * 417);

  auto turned = RasterizePDF(Context::Background(), ClassicPDF(PageObjects({bar}, 200, 100, "/Rotate 90")));
  ASSERT_TRUE(turned) << turned.error().Text();
  EXPECT_EQ((*turned)[0].WidthPt, 100);
  EXPECT_EQ((*turned)[0].HeightPt, 200);
  EXPECT_EQ((*turned)[0].Ops[0].Image->WidthPx, 417);
  EXPECT_EQ((*turned)[0].Ops[0].Image->HeightPx, 834);
  // The bar now measures 416⅔ pixels across and 208⅓ down; the count leaves out the column and the
  // row it covers only in part.
  EXPECT_EQ(countColour(*(*turned)[0].Ops[0].Image, 0, 0, 255), 416 * 208);  // the partial edge now across

  // Nothing drawn on a page with a transparency group: white paper.
  auto blank = RasterizePDF(Context::Background(),
                            ClassicPDF(PageObjects({""}, 20, 10, "/Group << /S /Transparency /CS /DeviceRGB >>")));
  ASSERT_TRUE(blank) << blank.error().Text();
  const PaintImage& white = *(*blank)[0].Ops[0].Image;
  EXPECT_EQ(countColour(white, 255, 255, 255), white.WidthPx * white.HeightPx);
}

// The page has no content of its own, so red can only come from the field's appearance stream.
TEST_F(Raster, FilledFormFieldsAreDrawn) {
  const std::string appearance = "1 0 0 rg 0 0 50 20 re f";
  const std::string pdf = ClassicPDF({
      {1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 100 100] >>"},
      {3, "<< /Type /Page /Parent 2 0 R /Annots [4 0 R] >>"},
      {4,
       "<< /Type /Annot /Subtype /Widget /FT /Tx /T (f) /V (x) /Rect [10 10 60 30] /F 4 /P 3 0 R "
       "/AP << /N 5 0 R >> >>"},
      {5, "<< /Type /XObject /Subtype /Form /BBox [0 0 50 20] /Length " + std::to_string(appearance.size()) +
              " >>\nstream\n" + appearance + "\nendstream"},
  });
  EXPECT_EQ(pdfFormType(pdf), 1);
  auto pages = RasterizePDF(Context::Background(), pdf);
  ASSERT_TRUE(pages) << pages.error().Text();
  // 50 × 20 pt is about 208 × 83 pixels; the lower bound leaves room for blended edges.
  EXPECT_GT(countColour(*(*pages)[0].Ops[0].Image, 255, 0, 0), 200 * 80);
}

// Each refusal is checked by its full text, so a document turned away for the wrong reason fails
// as well.
TEST_F(Raster, RefusedDocuments) {
  const std::string xfa = ClassicPDF({
      {1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [] /XFA 5 0 R >> >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 100 100] >>"},
      {3, "<< /Type /Page /Parent 2 0 R >>"},
      {5, "<< /Length 0 >>\nstream\n\nendstream"},
  });
  const std::string plain = pagesOf(1, 100, 100);
  const std::string locked = testing::Qpdf(plain, "--encrypt user owner 256 --");
  std::string big(kMaxRasterBytes + 1, ' ');
  // Spaces after the end of a valid document bring it to exactly the size limit, where it must
  // still render.
  std::string atLimit = plain + std::string(kMaxRasterBytes - plain.size(), ' ');
  struct Case {
    std::string name;
    std::string pdf;
    std::string cause;
  };
  // The sizes are chosen so that one limit trips at a time. An A4 page is 2481 × 3508 = 8703348
  // pixels, so six make 52220088, over the document's 48000000. A 1600 pt square is 6667 × 6667 =
  // 44448889, over the page limit but under the document's. The 101 pages are only 42 × 42 pixels
  // each.
  const Case cases[] = {
      {"empty", "", "document bytes 0 exceed the allowed range 1..52428800"},
      {"one byte more", big, "document bytes 52428801 exceed the allowed range 1..52428800"},
      {"not a PDF", "%PDF-1.4 nothing at all", "3: incorrect format"},
      {"locked", locked, "4: invalid password"},
      {"XFA", xfa, "XFA forms are unsupported by the PDF raster engine"},
      {"101 pages", pagesOf(101, 10, 10), "page count 101 exceeds the allowed range 1..100"},
      {"six A4 pages", pagesOf(6, 595.276, 841.89), "document pixel budget exceeds 48000000"},
      {"1600 pt", pagesOf(1, 1600, 1600), "page 1: page pixel budget exceeds 40000000"},
      {"zero width", pagesOf(1, 0, 100), "page 1: invalid or excessive page pixel dimensions"},
  };
  for (const auto& c : cases) EXPECT_EQ(causeOf(RasterizePDF(Context::Background(), c.pdf)), c.cause) << c.name;

  auto limit = RasterizePDF(Context::Background(), atLimit);
  EXPECT_TRUE(limit) << limit.error().Text();
  auto hundred = RasterizePDF(Context::Background(), pagesOf(100, 10, 10));
  ASSERT_TRUE(hundred) << hundred.error().Text();
  EXPECT_EQ(hundred->size(), 100U);
}

// The accepted side of the same limits: five A4 pages make 43516740 pixels, and 1500 pt is 6250
// pixels exactly, 39062500 for the square, so rounding up must not add a column.
TEST_F(Raster, BudgetsAtTheirLimits) {
  auto a4 = RasterizePDF(Context::Background(), pagesOf(5, 595.276, 841.89));
  ASSERT_TRUE(a4) << a4.error().Text();
  ASSERT_EQ(a4->size(), 5U);
  EXPECT_EQ((*a4)[4].Ops[0].Image->WidthPx, 2481);
  EXPECT_EQ((*a4)[4].Ops[0].Image->HeightPx, 3508);
  auto square = RasterizePDF(Context::Background(), pagesOf(1, 1500, 1500));
  ASSERT_TRUE(square) << square.error().Text();
  EXPECT_EQ((*square)[0].Ops[0].Image->WidthPx, 6250);
}

// An A4 bitmap at 4 bytes a pixel takes about 35 MB, which together with the program itself does
// not fit in 64 MiB. The failure has to name the render step, and the small page afterwards shows
// that the process and the slot still work.
TEST_F(Raster, ARenderBeyondTheMemoryCapEndsOnlyTheProgram) {
  setRasterMemoryLimit(64ULL << 20);
  const std::string cause = causeOf(RasterizePDF(Context::Background(), pagesOf(1, 595.276, 841.89)));
  EXPECT_EQ(cause.rfind("page 1 render: ", 0), 0U) << cause;
  setRasterMemoryLimit(kRasterMemoryLimit);
  EXPECT_TRUE(RasterizePDF(Context::Background(), pagesOf(1, 10, 10)));
}

TEST_F(Raster, CancellationWaitingForTheSlotAndMidRender) {
  {
    // The test holds the only slot, so the call below cannot get as far as starting a program; an
    // Error counts as true when it holds a failure.
    ASSERT_FALSE(rasterSlot().Acquire(Context::Background()));
    const std::int64_t before = rasterStarts();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&] { cancel(); });
    auto r = RasterizePDF(ctx, pagesOf(1, 10, 10));
    canceller.join();
    // Joined and released before the first ASSERT: a failing one returns at once, and a slot still
    // held would block the tests that follow.
    rasterSlot().Release();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrUnpaintable));
    EXPECT_TRUE(errors::Is(r.error(), ctx.Err())) << r.error().Text();
    EXPECT_EQ(rasterStarts(), before);
  }
  {
    const std::int64_t before = rasterStarts();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Waits for the start counter to move, so the cancellation falls after a program was started
    // and not while waiting for the slot.
    std::thread canceller([&, cancel = cancel] {
      while (rasterStarts() == before) std::this_thread::yield();
      cancel();
    });
    auto r = RasterizePDF(ctx, pagesOf(1, 1500, 1500));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ctx.Err())) << r.error().Text();
  }
  // The slot is free again.
  EXPECT_TRUE(RasterizePDF(Context::Background(), pagesOf(1, 10, 10)));
}

// False means no error here. Awaiting after a successful warm-up has nothing left to wait for.
TEST_F(Raster, WarmsUpThroughTheRenderProgram) {
  EXPECT_FALSE(warmPDFium(Context::Background()));
  EXPECT_FALSE(WarmRasterizer(Context::Background()));
  EXPECT_FALSE(awaitRasterWarmup(Context::Background()));
}

// Covers negative, huge and over-budget sizes, then the blending of single pixels onto white.
TEST(RasterPixels, DimensionsAndCompositing) {
  auto a4 = rasterPixelDimensions(595.276, 841.89);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->pixelsX, 2481);
  EXPECT_EQ(a4->pixelsY, 3508);
  EXPECT_EQ(rasterPixelDimensions(200, 100)->pixelsX, 834);
  EXPECT_EQ(rasterPixelDimensions(-1, 100).error().Text(), "invalid or excessive page pixel dimensions");
  EXPECT_EQ(rasterPixelDimensions(1e300, 100).error().Text(), "invalid or excessive page pixel dimensions");
  EXPECT_EQ(rasterPixelDimensions(1600, 1600).error().Text(), "page pixel budget exceeds 40000000");

  // B, G, R, A: opaque keeps its colour, transparent is white, half alpha rounds.
  std::vector<std::uint8_t> bytes = {10, 20, 30, 255, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 127};
  // Four pixels in one row of 16 bytes. Black at alpha 128 leaves 255 - 128 = 127 of the white,
  // and at alpha 127 leaves 128.
  engineBitmap b{4, 1, 16, bytes.data(), bytes.size()};
  auto image = rasterRGB(Context::Background(), &b, 4, 1);
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)->RGB, (std::vector<std::uint8_t>{30, 20, 10, 255, 255, 255, 127, 127, 127, 128, 128, 128}));
  EXPECT_EQ(rasterRGB(Context::Background(), &b, 5, 1).error().Text(), "engine returned an incomplete page bitmap");
  // One byte short of the single 16-byte row.
  b.size = 15;
  EXPECT_FALSE(rasterRGB(Context::Background(), &b, 4, 1));
  EXPECT_FALSE(rasterRGB(Context::Background(), nullptr, 4, 1));
}

// A warm-up whose attempt blocks until release is set, so a test can look at it while it runs.
// Call n returns outcomes[n], and calls past the end succeed. The function holds a pointer to this
// object, which must therefore outlive every attempt.
struct FakeWarm {
  std::atomic<int> calls{0};
  sync::Event release;
  std::vector<Error> outcomes;
  std::shared_ptr<rasterWarmup> warmup = std::make_shared<rasterWarmup>([this](const Context& ctx) -> Error {
    const int n = calls.fetch_add(1);
    if (Error err = release.Wait(ctx)) return err;
    return n < static_cast<int>(outcomes.size()) ? outcomes[static_cast<std::size_t>(n)] : Error();
  });
};

// The first attempt fails and the second succeeds. The event stays set after the first release, so
// the retry runs straight through.
TEST(RasterWarmup, OneAttemptAtATimeAndSuccessSticks) {
  FakeWarm f;
  const Error failed = errors::New("cold");
  f.outcomes = {failed};
  EXPECT_FALSE(f.warmup->wait(Context::Background(), false));  // nothing runs: at once
  EXPECT_EQ(f.calls, 0);
  Error first, second;
  // Both callers must be waiting before the release; otherwise the second could arrive after the
  // failure and start an attempt of its own.
  std::thread a([&] { first = f.warmup->wait(Context::Background(), true); });
  std::thread b([&] { second = f.warmup->wait(Context::Background(), true); });
  while (f.warmup->waiting() < 2) std::this_thread::yield();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(f.warmup->wait(ctx, false), ctx.Err()));  // its own end, the attempt goes on
  f.release.Set();
  a.join();
  b.join();
  // One call served both threads, and both receive its failure.
  EXPECT_EQ(f.calls, 1);
  EXPECT_TRUE(errors::Is(first, failed));
  EXPECT_TRUE(errors::Is(second, failed));
  EXPECT_FALSE(f.warmup->wait(Context::Background(), false));  // a failure is not waited for again
  EXPECT_FALSE(f.warmup->wait(Context::Background(), true));   // the retry succeeds
  EXPECT_EQ(f.calls, 2);
  EXPECT_FALSE(f.warmup->wait(Context::Background(), true));
  // The count stands still because a success is kept and no third attempt starts.
  EXPECT_EQ(f.calls, 2);
}

// The error must match both the not-sent sentinel and the context's own error, whether or not an
// earlier test has already warmed up the process.
TEST(RasterWarmup, AwaitingMarksOnlyTheCallersEnd) {
  EXPECT_FALSE(awaitRasterWarmup(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const Error err = awaitRasterWarmup(ctx);
  EXPECT_TRUE(errors::Is(err, kErrNotSent));
  EXPECT_TRUE(errors::Is(err, ctx.Err()));
}

}  // namespace
}  // namespace veltrano::devices::printer
