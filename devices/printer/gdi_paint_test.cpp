/*
 * Checks the document loop, the page bracket and the drawing operations without a printer. Loop
 * replaces the four callbacks of drawSpoolerPages with ones that log their order and fail on
 * request. The drawing tests use recordingDC, which logs calls as text, fails the calls named in
 * failing and tracks objects not yet deleted in live. Expected strings therefore pin call order,
 * pixel values and error text together, so a change to any of these in the painting code shows up
 * here.
 */
#include "devices/printer/gdi_paint.h"

#include <gtest/gtest.h>

#include "devices/printer/errors.h"
#include "devices/printer/gdi_testing.h"

namespace veltrano::devices::printer {
namespace {

using testing::recordingDC;

// Drives drawSpoolerPages with logging callbacks. Make a fresh one for each run, because events
// and drawn accumulate.
struct Loop {
  std::vector<std::string> events;
  std::map<int, Error> pageErrors;  // by 1-based call
  Error finishError;
  int drawn = 0;

  Result<std::uint32_t> run(const Context& ctx, const spoolerDocument& doc) {
    return drawSpoolerPages(
        ctx,
        [&]() -> Result<std::uint32_t> {
          events.push_back("start");
          return 42U;
        },
        [&](const std::vector<PaintOp>&, double w, double) -> Error {
          // The page width serves as the page's name in the log.
          events.push_back(Sprintf("page %v", w));
          // The count goes up before the lookup, so key 1 fails the first page call, and a failing
          // call is counted too.
          auto it = pageErrors.find(++drawn);
          return it == pageErrors.end() ? Error() : it->second;
        },
        [&]() -> Error {
          events.push_back("finish");
          return finishError;
        },
        [&] { events.push_back("abandon"); }, doc);
  }
};

// Widths 1, 2 and 3 tell the pages apart in the event log.
spoolerDocument threePages(std::int64_t copies) {
  spoolerDocument d;
  d.Copies = copies;
  d.Pages = {PaintPage{1, 1, {}}, PaintPage{2, 1, {}}, PaintPage{3, 1, {}}};
  return d;
}

TEST(DrawSpoolerPages, CollatesCopiesAndMarksFailures) {
  {
    Loop l;
    auto job = l.run(Context::Background(), threePages(2));
    ASSERT_TRUE(job);
    EXPECT_EQ(*job, 42U);
    EXPECT_EQ(l.events, (std::vector<std::string>{"start", "page 1", "page 2", "page 3", "page 1", "page 2", "page 3",
                                                  "finish"}));
  }
  // Zero copies must print once, just like one copy.
  for (const std::int64_t once : {0, 1}) {
    Loop l;
    ASSERT_TRUE(l.run(Context::Background(), threePages(once)));
    EXPECT_EQ(l.drawn, 3);
  }
  const Error startPage = errors::Errorf("%w: the queue would not start a page: x", kErrOffline);
  const Error endPage = errors::Errorf("%w: %w: the queue would not finish a page: x", kErrOffline, kErrPageMaybeOut);
  struct Case {
    int failingCall;
    Error err;
    bool notSentMark;
  };
  // A StartPage failure is marked not sent on the first page, but not on the second, when one page
  // is already drawn. An EndPage failure on the first page is unmarked too, since that page may be
  // out.
  for (const auto& c : {Case{1, startPage, true}, Case{2, startPage, false}, Case{1, endPage, false}}) {
    Loop l;
    l.pageErrors[c.failingCall] = c.err;
    auto job = l.run(Context::Background(), threePages(1));
    ASSERT_FALSE(job);
    EXPECT_TRUE(errors::Is(job.error(), c.err));
    EXPECT_EQ(errors::Is(job.error(), kErrNotSent), c.notSentMark) << c.failingCall << job.error().Text();
    EXPECT_EQ(l.events.back(), "abandon");
    // The log holds start, the page calls up to the failing one, and abandon: failure on call 2
    // gives four events, so no page follows a failure.
    EXPECT_EQ(l.events.size(), static_cast<std::size_t>(c.failingCall + 2));
  }
  {
    Loop l;
    l.finishError = errors::New("no end");
    auto job = l.run(Context::Background(), threePages(1));
    ASSERT_FALSE(job);
    // The exact text shows that a finish error comes back without any mark added.
    EXPECT_EQ(job.error().Text(), "no end");
    EXPECT_EQ(l.events.back(), "abandon");
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Loop l;
    auto job = l.run(ctx, threePages(1));
    ASSERT_FALSE(job);
    EXPECT_TRUE(errors::Is(job.error(), kErrNotSent));
    // Cancelled before the start, the loop calls nothing, not even abandon, because there is no
    // job to give up.
    EXPECT_TRUE(l.events.empty());
  }
}

PaintOp op(PaintKind kind) {
  PaintOp o;
  o.Kind = kind;
  return o;
}

TEST(DrawPage, PagesAndTheirFailures) {
  const deviceGeometry g{300, 300, 2400, 3300, 1, 0, 0, 0, 0};
  {
    recordingDC dc;
    PaintOp rectOp = op(PaintKind::kRect);
    rectOp.WidthPt = 72;
    rectOp.HeightPt = 72;
    rectOp.Filled = true;
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means success.
    ASSERT_FALSE(drawPage(Context::Background(), dc, g, PaintPage{72, 72, {rectOp}}));
    EXPECT_EQ(dc.calls.front(), "StartPage");
    EXPECT_EQ(dc.calls[1], "SetBkMode 1");
    EXPECT_EQ(dc.calls[2], "SetStretchBltMode 4");
    EXPECT_EQ(dc.calls.back(), "EndPage");
    // The brush made for the filled rectangle has been deleted.
    EXPECT_TRUE(dc.live.empty());
  }
  {
    recordingDC dc;
    dc.failing = {"EndPage"};
    const Error err = drawPage(Context::Background(), dc, g, PaintPage{72, 72, {}});
    // The text shows both marks, offline and maybe handed out, followed by the device's own cause.
    EXPECT_EQ(err.Text(),
              "printer: offline: printer: the page may have been handed out: the queue would not finish a page: "
              "Win32 error 6: The handle is invalid.");
  }
  {
    recordingDC dc;
    // Kind 0 matches no case in drawOp, so the page fails after StartPage, and EndPage must not be
    // called.
    const Error err = drawPage(Context::Background(), dc, g, PaintPage{72, 72, {op(PaintKind{0})}});
    EXPECT_EQ(err.Text(), "printer: this document cannot be painted: a placement of kind unset");
    EXPECT_EQ(dc.count("EndPage"), 0);
  }
  {
    recordingDC dc;
    dc.caps[kLogPixelsY] = 0;
    EXPECT_EQ(deviceMetrics(dc).error().Text(), "printer: offline: the queue reports 300 × 0 dots per inch");
    // The same device context passes once its vertical resolution is positive, which shows that
    // the zero alone caused the refusal.
    dc.caps[kLogPixelsY] = 600;
    auto m = deviceMetrics(dc);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dpiY, 600);
    EXPECT_EQ(m->printableHeightPx, 3300);
    EXPECT_EQ(m->scale, 1);
  }
}

TEST(DrawOps, FontsPensAndShapes) {
  // With this geometry y = 0 pt falls on row 600 and y = 72 pt on row 0, at 600 dots per inch.
  const deviceGeometry g{600, 600, 6000, 6000, 1, 0, 0, 0, 72};
  {
    recordingDC dc;
    PaintOp r = op(PaintKind::kRect);
    r.WidthPt = 72;
    r.HeightPt = 36;
    ASSERT_FALSE(drawOp(dc, g, r));
    // Handle 100 is the new pen, 1005 the stock null brush and 1 the object selected at first. The
    // double keeps a single selection for pens and brushes alike, so selecting the brush returns
    // 100, and the release goes back through 100 to 1 before deleting the pen. The 36 pt height
    // spans rows 300 to 600.
    EXPECT_EQ(dc.calls, (std::vector<std::string>{"CreatePen 1 0x0", "SelectObject 100", "GetStockObject 5",
                                                  "SelectObject 1005", "Rectangle 0 300 600 600", "SelectObject 100",
                                                  "SelectObject 1", "DeleteObject 100"}));
    EXPECT_TRUE(dc.live.empty());
    EXPECT_EQ(dc.selected, 1U);
  }
  struct FontCase {
    std::string family;
    std::u16string face;
  };
  // The lower-case "helvetica" keeps its name, since faceName compares case.
  for (const auto& c : {FontCase{"Helvetica", u"Arial"}, FontCase{"helvetica", u"helvetica"},
                        FontCase{"Times", u"Times New Roman"}, FontCase{"Courier", u"Courier New"}}) {
    recordingDC dc;
    PaintOp t = op(PaintKind::kText);
    t.Text = "Ab";
    t.SizePt = 12;
    t.RotationDeg = 90;
    t.Font = PaintFont{c.family, true};
    t.YPt = 36;
    ASSERT_FALSE(drawOp(dc, g, t));
    ASSERT_EQ(dc.fonts.size(), 1U);
    EXPECT_TRUE(dc.fonts[0].face == c.face) << c.family;
    // 12 pt × 600 / 72 is 100 pixels, negated to ask for character height.
    EXPECT_EQ(dc.fonts[0].height, -100);
    EXPECT_EQ(dc.fonts[0].escapement, 900);
    EXPECT_EQ(dc.fonts[0].weight, 700);
    EXPECT_EQ(dc.count("TextOutW 0 280 2"), 1);  // row 300 minus the ascent of 20
    EXPECT_TRUE(dc.live.empty());
  }
  {
    // Empty text still makes and releases its font; a zero byte cannot be drawn.
    recordingDC dc;
    PaintOp t = op(PaintKind::kText);
    ASSERT_FALSE(drawOp(dc, g, t));
    EXPECT_EQ(dc.count("CreateFontW"), 1);
    EXPECT_EQ(dc.count("TextOutW"), 0);
    EXPECT_TRUE(dc.live.empty());
    // The explicit length keeps the zero byte and the "b" after it; built from the literal alone,
    // the string would end at "a".
    t.Text = std::string("a\0b", 3);
    const Error err = drawOp(dc, g, t);
    EXPECT_TRUE(errors::Is(err, kErrUnpaintable));
    EXPECT_EQ(err.Text(),
              "printer: this document cannot be painted: a text run holds a byte no device can draw: "
              "invalid argument");
    EXPECT_TRUE(dc.live.empty());
  }
  {
    recordingDC dc;
    dc.failing = {"CreateFontW"};
    PaintOp t = op(PaintKind::kText);
    t.Font.Family = "Arial";
    EXPECT_EQ(drawOp(dc, g, t).Text(),
              "printer: offline: no font for \"Arial\": Win32 error 6: The handle is invalid.");
  }
  {
    // Open path, one-pixel pen; a failing LineTo ends it.
    recordingDC dc;
    PaintOp p = op(PaintKind::kPath);
    p.Points = {{0, 72}, {72, 72}, {72, 0}};
    ASSERT_FALSE(drawOp(dc, g, p));
    // The trailing space keeps a wider pen, such as 10, from matching.
    EXPECT_EQ(dc.count("CreatePen 1 "), 1);
    EXPECT_EQ(dc.count("LineTo"), 2);
    // The first point (0, 72) lies at pixel 0 0, so a line to it would mean the path had been
    // closed.
    EXPECT_EQ(dc.count("LineTo 0 0"), 0);
    dc.failing = {"LineTo"};
    EXPECT_EQ(drawOp(dc, g, p).Text(),
              "printer: offline: a line would not draw: Win32 error 6: The handle is invalid.");
    // Two lines from the first drawing plus the one that failed; the line after the failure is not
    // tried.
    EXPECT_EQ(dc.count("LineTo"), 3);
    EXPECT_TRUE(dc.live.empty());
    // A new recorder, because the first already holds calls and this case expects none at all, not
    // even a pen.
    recordingDC one;
    p.Points = {{1, 1}};
    ASSERT_FALSE(drawOp(one, g, p));
    EXPECT_TRUE(one.calls.empty());
  }
  {
    recordingDC dc;
    PaintOp p = op(PaintKind::kPath);
    p.Filled = true;
    p.Gray = 0.5;
    p.Points = {{0, 0}, {72, 0}, {0, 72}};
    ASSERT_FALSE(drawOp(dc, g, p));
    // Gray 0.5 becomes 0x80 in each colour byte. The null pen, 1008, is selected before Polygon so
    // that no outline is drawn, and the brush is deleted last, after both selections are undone.
    EXPECT_EQ(dc.calls, (std::vector<std::string>{"CreateSolidBrush 0x808080", "SelectObject 100", "GetStockObject 8",
                                                  "SelectObject 1008", "Polygon 0,600 600,600 0,0", "SelectObject 100",
                                                  "SelectObject 1", "DeleteObject 100"}));
  }
}

}  // namespace
}  // namespace veltrano::devices::printer
