/*
 * Draws a one-page PDF by writing its content stream by hand. The document type decides the paper
 * size; frame, ticks and text positions all follow from that size in points. ForType collects the
 * drawing operators in one string and hands it to the PDF writer together with the page box and
 * fonts.
 */
#include "server/internal/documents/testprint/testprint.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/internal/labellayout/labellayout.h"

namespace veltrano::documents::testprint {
namespace {

using pdfwriter::Coord;

// A PDF point is 1/72 inch and an inch is 25.4 mm, so 10 mm are about 28.35 points.
constexpr double kPointsPerMillimetre = 72 / 25.4;
struct Size {
  double Width;
  double Height;
};

// A label prints on its kind's standard layout.
Size labelSize(std::string_view kind) {
  const labellayout::Layout layout = labellayout::Standard(kind);
  return {layout.WidthPt, layout.HeightPt};
}

// Returns nothing for a type without a test page, which ForType turns into its error. The shipping
// label's 100 × 150 mm come to about 283.46 × 425.20 points.
std::optional<Size> sizeOf(Type type) {
  if (type == kLabel) return labelSize("patient");
  if (type == kOrderDetailsLabel) return labelSize("order-details");
  if (type == kShippingLabel) return Size{100 * kPointsPerMillimetre, 150 * kPointsPerMillimetre};
  if (type == kProtocol || type == kPrescription || type == kInvoice || type == kOrderConfirmation) {
    return Size{page::kA4Width, page::kA4Height};
  }
  return std::nullopt;
}

// Any valid unit other than weeks or months is worded as days. An amount of 1 takes the singular:
// one month gives "1 Monat".
std::string shelfLifeText(const shelflife::Period& p) {
  if (!p.Valid()) return "56 Tage";
  const bool one = p.Amount == 1;
  std::string_view unit = p.Unit == shelflife::kWeeks    ? (one ? "Woche" : "Wochen")
                          : p.Unit == shelflife::kMonths ? (one ? "Monat" : "Monate")
                                                         : (one ? "Tag" : "Tage");
  return Sprintf("%d %s", p.Amount, unit);
}

std::string line(double size, double x, double y, bool bold, std::string_view utf8) {
  // Encoding comes before escaping, so that parentheses and backslashes are escaped in the bytes
  // that really end up inside the PDF string.
  return Sprintf("BT /%s %s Tf %s %s Td (%s) Tj ET\n", bold ? "F1" : "F2", Coord(size), Coord(x), Coord(y),
                 pdfwriter::Escape(pdfwriter::EncodeLatin1(utf8)));
}

// One decimal with a German comma: 288 points give "101,6".
std::string millimetres(double points) {
  std::string n = pdfwriter::Fixed(1, points / kPointsPerMillimetre);
  for (char& c : n) {
    if (c == '.') c = ',';
  }
  return n;
}

}  // namespace

Result<std::string> ForType(Type type, time::Time now, const shelflife::Period& shelfLife) {
  const std::optional<Size> size = sizeOf(type);
  if (!size) return Fail(errors::Errorf("testprint: no test page for document type %d", type.Number()));
  const double w = size->Width;
  const double h = size->Height;
  const double inset = 5 * kPointsPerMillimetre;
  const double tick = 10 * kPointsPerMillimetre;
  std::string c =
      Sprintf("0.5 w %s %s %s %s re S\n", Coord(inset), Coord(inset), Coord(w - 2 * inset), Coord(h - 2 * inset));
  // Ticks every 10 mm from the page's corner, inward from the frame's edges.
  for (double x = tick; x < w - inset; x += tick) {
    c += Sprintf("%s %s m %s %s l %s %s m %s %s l\n", Coord(x), Coord(inset), Coord(x), Coord(inset + 4), Coord(x),
                 Coord(h - inset), Coord(x), Coord(h - inset - 4));
  }
  for (double y = tick; y < h - inset; y += tick) {
    c += Sprintf("%s %s m %s %s l %s %s m %s %s l\n", Coord(inset), Coord(y), Coord(inset + 4), Coord(y),
                 Coord(w - inset), Coord(y), Coord(w - inset - 4), Coord(y));
  }
  // The loops only add line segments to the path; this one operator strokes them all.
  c += "S\n";
  // Text grows with the page but stays between single and double size: a 288 point label gives 1,
  // A4 would give 2.07 and is held at 2.
  const double scale = std::clamp(w / 288, 1.0, 2.0);
  const double x = inset + 10;
  double y = h - inset - 10 - 14 * scale;
  const double step = 12 * scale;
  c += line(14 * scale, x, y, true, "Testdruck");
  // Each call lowers y within its own argument, so the order of these statements is the order of
  // the lines on the page.
  c += line(9 * scale, x, y -= step + 2, false, Sprintf("%s (%s)", type.Label(), type.String()));
  const time::Civil t = time::InZone(now, time::Zone::UTC());
  c += line(9 * scale, x, y -= step, false,
            Sprintf("Erstellt am %02d.%02d.%04d %02d:%02d UTC", t.day, t.month, t.year, t.hour, t.minute));
  c +=
      line(9 * scale, x, y -= step, false,
           Sprintf("Seitengröße %s × %s mm; Rahmen 5 mm vom Rand, Striche alle 10 mm", millimetres(w), millimetres(h)));
  if (type == kLabel) c += line(9 * scale, x, y -= step, false, "Haltbarkeit: " + shelfLifeText(shelfLife));
  return pdfwriter::AssembleSinglePage(pdfwriter::MediaBoxOf(w, h), pdfwriter::FontResources(), c);
}

}  // namespace veltrano::documents::testprint
