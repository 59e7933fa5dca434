/*
 * Turns a spooled document into calls on a printer device context. drawSpoolerPages takes the job
 * from start to finish or abandon and hands the pages to a callback, while drawPage puts one page
 * between StartPage and EndPage and sends its operations through drawOp to the text, rectangle,
 * path and bitmap routines. Positions in points become pixels through the geometry that
 * deviceMetrics reads and place fits to the page. The text and shape routines put back the objects
 * that were selected before them. Errors carry marks that tell the caller whether a page may
 * already be out.
 */
#include "devices/printer/gdi_paint.h"

#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {

namespace {

// The text Windows gives a string with a zero byte.
const Error kErrZeroByte = errors::New("invalid argument");

// Call this right after the failing call, because LastError describes the last failure and a later
// one could replace it.
std::string causeOf(const deviceContext& dc) { return win32Cause(dc.LastError()); }

// Runs on every way out of the scope that made it.
template <class F>
struct onExit {
  // A lambda that captures by reference sees its variables as they are at scope exit, not as they
  // were when the guard was made.
  F f;
  ~onExit() { f(); }
};
// Before C++20 an aggregate gets no deduction guide of its own, so this one lets a guard be
// declared without naming the lambda's type.
template <class F>
onExit(F) -> onExit<F>;

}  // namespace

// Adds the not-sent mark when no page was completed, unless the error says the page may be out. A
// first page that fails in EndPage therefore stays unmarked, as does a failure on page 2.
Error pageFailure(Error err, std::int64_t pagesDrawn) {
  if (pagesDrawn == 0 && !errors::Is(err, kErrPageMaybeOut)) return notSent(std::move(err));
  return err;
}

Result<std::uint32_t> drawSpoolerPages(const Context& ctx, const startDocumentFunc& start, const drawPageFunc& drawPage,
                                       const finishDocumentFunc& finish, const abandonDocumentFunc& abandon,
                                       const spoolerDocument& document) {
  if (ctx.Done()) return Fail(notSent(ctx.Err()));
  auto job = start();
  if (!job) return Fail(notSent(job.error()));
  bool finished = false;
  // Made after start has succeeded, so a failed start is not abandoned, while every later return
  // without a successful finish is.
  onExit abandonUnlessFinished{[&] {
    if (!finished) abandon();
  }};
  // A count of zero or less still prints the document once.
  const std::int64_t copies = std::max<std::int64_t>(document.Copies, 1);
  std::int64_t drawn = 0;
  // Copies are the outer loop, so they come out collated: two copies of three pages give 1 2 3 1 2
  // 3. The drawn count runs on across copies.
  for (std::int64_t copy = 0; copy < copies; ++copy) {
    for (const auto& page : document.Pages) {
      if (ctx.Done()) return Fail(pageFailure(ctx.Err(), drawn));
      if (Error err = drawPage(page.Ops, page.WidthPt, page.HeightPt)) return Fail(pageFailure(std::move(err), drawn));
      ++drawn;
    }
  }
  if (ctx.Done()) return Fail(pageFailure(ctx.Err(), drawn));
  // A finish error goes back without the not-sent mark, and finished is still false, so abandon
  // runs after it.
  if (Error err = finish()) return Fail(std::move(err));
  finished = true;
  return *job;
}

Result<deviceGeometry> deviceMetrics(deviceContext& dc) {
  const int dpiX = dc.GetDeviceCaps(kLogPixelsX);
  const int dpiY = dc.GetDeviceCaps(kLogPixelsY);
  // Lengths are scaled by dots per inch over 72, so a zero or negative resolution would collapse
  // or flip the drawing.
  if (dpiX <= 0 || dpiY <= 0)
    return Fail(errors::Errorf("%w: the queue reports %v × %v dots per inch", kErrOffline, dpiX, dpiY));
  deviceGeometry g;
  g.dpiX = dpiX;
  g.dpiY = dpiY;
  g.printableWidthPx = dc.GetDeviceCaps(kHorzRes);
  g.printableHeightPx = dc.GetDeviceCaps(kVertRes);
  return g;
}

Error drawPage(const Context& ctx, deviceContext& dc, const deviceGeometry& geometry, const PaintPage& page) {
  if (ctx.Done()) return ctx.Err();
  // The fitted geometry is a separate value for this page, so the caller can use the device
  // geometry again for the next one.
  const deviceGeometry g = place(geometry, page);
  if (dc.StartPage() <= 0) return errors::Errorf("%w: the queue would not start a page: %s", kErrOffline, causeOf(dc));
  dc.SetBkMode(kTransparent);
  dc.SetStretchBltMode(kHalftone);
  for (const auto& op : page.Ops) {
    // Leaving here, or on a failed operation, skips EndPage: the page stays open and ending the
    // job is up to the caller.
    if (ctx.Done()) return ctx.Err();
    if (Error err = drawOp(dc, g, op)) return err;
  }
  if (ctx.Done()) return ctx.Err();
  // Both marks are wrapped because the page may have been handed out despite the failure;
  // kErrPageMaybeOut keeps pageFailure from calling it not sent.
  if (dc.EndPage() <= 0)
    return errors::Errorf("%w: %w: the queue would not finish a page: %s", kErrOffline, kErrPageMaybeOut, causeOf(dc));
  return {};
}

Error drawOp(deviceContext& dc, const deviceGeometry& g, const PaintOp& op) {
  switch (op.Kind) {
    case PaintKind::kText: return drawText(dc, g, op);
    case PaintKind::kRect: return drawRect(dc, g, op);
    case PaintKind::kPath: return drawPath(dc, g, op);
    case PaintKind::kBitmap: return drawBitmap(dc, g, op);
  }
  return errors::Errorf("%w: a placement of kind %v", kErrUnpaintable, op.Kind);
}

// Matching is exact and case-sensitive, so "helvetica" passes through unchanged like any unlisted
// family.
std::string faceName(const std::string& family) {
  if (family == "Helvetica" || family == "Arial") return "Arial";
  if (family == "Times" || family == "TimesNewRoman") return "Times New Roman";
  if (family == "Courier") return "Courier New";
  return family;
}

Result<std::u16string> utf16Of(const std::string& text) {
  std::u16string out;
  // Enough without regrowth, since UTF-16 needs no more units than UTF-8 has bytes: four bytes
  // become at most two units.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\0') return Fail(kErrZeroByte);
    const auto r = text::DecodeRune(text, pos);
    pos += static_cast<std::size_t>(r.size);
    if (r.rune > 0xFFFF) {
      // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose high bits
      // give 0xD83D and low ten bits 0xDE00.
      const char32_t v = r.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.rune));
    }
  }
  return out;
}

// The caller owns the returned font and must delete it.
Result<gdiObject> createFont(deviceContext& dc, const deviceGeometry& g, const PaintOp& op) {
  auto face = utf16Of(faceName(op.Font.Family));
  if (!face) return Fail(face.error());
  fontRequest font;
  // A negative height asks Windows for the character height without internal leading: 12 pt at 600
  // dpi and scale 1 gives -100.
  font.height = -devicePx(op.SizePt * g.scale * g.dpiY / 72);
  // Escapement is in tenths of a degree, so 90 degrees becomes 900.
  font.escapement = devicePx(10 * op.RotationDeg);
  font.orientation = font.escapement;
  font.weight = op.Font.Bold ? 700 : 400;
  font.face = std::move(*face);
  const gdiObject f = dc.CreateFontW(font);
  if (f == 0) return Fail(errors::Errorf("%w: no font for %q: %s", kErrOffline, op.Font.Family, causeOf(dc)));
  return f;
}

Result<std::int32_t> fontAscent(deviceContext& dc) {
  std::int32_t ascent = 0;
  if (!dc.GetTextMetricsW(ascent))
    return Fail(errors::Errorf("%w: the font would not state its metrics: %s", kErrOffline, causeOf(dc)));
  return ascent;
}

Result<gdiObject> createPen(deviceContext& dc, const deviceGeometry& g, const PaintOp& op) {
  std::int32_t width = devicePx(op.LineWidthPt * g.scale * g.dpiY / 72);
  // Keeps thin lines visible: a width of 0 pt still gets a one-pixel pen.
  if (width <= 0) width = 1;
  const gdiObject pen = dc.CreatePen(0, width, grayColorRef(op.Gray));
  if (pen == 0) return Fail(errors::Errorf("%w: no pen: %s", kErrOffline, causeOf(dc)));
  return pen;
}

Error drawText(deviceContext& dc, const deviceGeometry& g, const PaintOp& op) {
  auto font = createFont(dc, g, op);
  if (!font) return font.error();
  const gdiObject previous = dc.SelectObject(*font);
  // The font must be deselected before it is deleted. A returned error is built before this runs,
  // so its cause is read ahead of the cleanup calls.
  onExit release{[&] {
    dc.SelectObject(previous);
    dc.DeleteObject(*font);
  }};
  // GetTextMetricsW measures the selected font, so this has to follow SelectObject.
  auto ascent = fontAscent(dc);
  if (!ascent) return ascent.error();
  dc.SetTextColor(grayColorRef(op.Gray));
  auto text = utf16Of(op.Text);
  if (!text) return errors::Errorf("%w: a text run holds a byte no device can draw: %v", kErrUnpaintable, text.error());
  if (text->empty()) return {};
  // TextOutW by default takes the top of the character cell, so the ascent is subtracted from the
  // baseline row: row 300 with ascent 20 draws at 280.
  if (!dc.TextOutW(columnOf(g, op.XPt), rowOf(g, op.YPt) - *ascent, *text))
    return errors::Errorf("%w: text would not draw: %s", kErrOffline, causeOf(dc));
  return {};
}

Error drawRect(deviceContext& dc, const deviceGeometry& g, const PaintOp& op) {
  rect r;
  r.left = columnOf(g, op.XPt);
  r.right = r.left + widthOf(g, op.WidthPt);
  // Points grow upwards and rows downwards, so the upper edge in points, YPt + HeightPt, gives the
  // smaller row.
  r.top = rowOf(g, op.YPt + op.HeightPt);
  r.bottom = rowOf(g, op.YPt);
  if (op.Filled) {
    const gdiObject brush = dc.CreateSolidBrush(grayColorRef(op.Gray));
    if (brush == 0) return errors::Errorf("%w: no brush for a filled rectangle", kErrOffline);
    // FillRect takes the brush as an argument, so nothing was selected and there is nothing to
    // restore.
    onExit release{[&] { dc.DeleteObject(brush); }};
    if (!dc.FillRect(r, brush)) return errors::Errorf("%w: a rectangle would not fill: %s", kErrOffline, causeOf(dc));
    return {};
  }
  auto pen = createPen(dc, g, op);
  if (!pen) return pen.error();
  const gdiObject previousPen = dc.SelectObject(*pen);
  // Rectangle also fills its inside with the selected brush; the null brush leaves what lies
  // beneath visible.
  const gdiObject previousBrush = dc.SelectObject(dc.GetStockObject(kNullBrush));
  onExit release{[&] {
    dc.SelectObject(previousBrush);
    dc.SelectObject(previousPen);
    dc.DeleteObject(*pen);
  }};
  if (!dc.Rectangle(r.left, r.top, r.right, r.bottom))
    return errors::Errorf("%w: a rectangle would not draw: %s", kErrOffline, causeOf(dc));
  return {};
}

Error drawPath(deviceContext& dc, const deviceGeometry& g, const PaintOp& op) {
  // Fewer than two points make no line, and that counts as success.
  if (op.Points.size() < 2) return {};
  if (op.Filled) return drawFilledPath(dc, g, op);
  auto pen = createPen(dc, g, op);
  if (!pen) return pen.error();
  const gdiObject previous = dc.SelectObject(*pen);
  onExit release{[&] {
    dc.SelectObject(previous);
    dc.DeleteObject(*pen);
  }};
  // Each LineTo starts where the last one ended, so this sets the first start point. No line leads
  // back to it, and the path stays open.
  dc.MoveToEx(columnOf(g, op.Points[0].XPt), rowOf(g, op.Points[0].YPt));
  for (std::size_t i = 1; i < op.Points.size(); ++i)
    if (!dc.LineTo(columnOf(g, op.Points[i].XPt), rowOf(g, op.Points[i].YPt)))
      return errors::Errorf("%w: a line would not draw: %s", kErrOffline, causeOf(dc));
  return {};
}

Error drawFilledPath(deviceContext& dc, const deviceGeometry& g, const PaintOp& op) {
  std::vector<std::pair<std::int32_t, std::int32_t>> points;
  points.reserve(op.Points.size());
  for (const auto& p : op.Points) points.emplace_back(columnOf(g, p.XPt), rowOf(g, p.YPt));
  const gdiObject brush = dc.CreateSolidBrush(grayColorRef(op.Gray));
  if (brush == 0) return errors::Errorf("%w: no brush for a filled path", kErrOffline);
  const gdiObject previousBrush = dc.SelectObject(brush);
  // Polygon closes the figure and outlines it with the selected pen; the null pen leaves just the
  // fill.
  const gdiObject previousPen = dc.SelectObject(dc.GetStockObject(kNullPen));
  onExit release{[&] {
    dc.SelectObject(previousPen);
    dc.SelectObject(previousBrush);
    dc.DeleteObject(brush);
  }};
  if (!dc.Polygon(points)) return errors::Errorf("%w: a filled path would not draw: %s", kErrOffline, causeOf(dc));
  return {};
}

}  // namespace veltrano::devices::printer
