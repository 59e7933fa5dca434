#include "server/internal/documents/page/page.h"

#include "base/format.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"

namespace veltrano::documents::page {
namespace {

using pdfwriter::Coord;

std::string text(std::string_view font, double size, double x, double y, std::string_view utf8) {
  return Sprintf("BT /%s %s Tf %s %s Td (%s) Tj ET\n", font, Coord(size), Coord(x), Coord(y),
                 pdfwriter::Escape(pdfwriter::EncodeLatin1(utf8)));
}

std::string rightAligned(std::string_view font, double size, double right, double y, std::string_view utf8) {
  const double width = pdfwriter::TextWidth(pdfwriter::EncodeLatin1(utf8), size, font == "F1");
  return text(font, size, right - width, y, utf8);
}

}  // namespace

std::string SampleWatermarkOperation(double size, double x, double y) {
  return Sprintf("ET\n0.92 g\nBT\n/F2 %s Tf\n0.94 -0.34 0.34 0.94 %s %s Tm\n(MUSTER) Tj\nET\n0 g\nBT\n", Coord(size),
                 Coord(x), Coord(y));
}

std::string Frame(const Pharmacy& pharmacy, std::string_view title, std::string_view number, int n, int m) {
  const double right = kA4Width - kMargin;
  std::string out;
  double y = kA4Height - kMargin;
  out += text("F1", 11, kMargin, y, pharmacy.Name);
  if (!pharmacy.Street.empty()) out += text("F2", 9, kMargin, y -= 12, pharmacy.Street);
  std::string place = pharmacy.ZIP;
  if (!place.empty() && !pharmacy.City.empty()) place += ' ';
  place += pharmacy.City;
  if (!place.empty()) out += text("F2", 9, kMargin, y -= 12, place);
  out += text("F1", 14, kMargin, kBodyTop + 30, title);
  out += Sprintf("0.5 w %s %s m %s %s l S\n", Coord(kMargin), Coord(kBodyBottom - 20), Coord(right),
                 Coord(kBodyBottom - 20));
  if (!number.empty()) out += text("F2", 8, kMargin, kBodyBottom - 34, number);
  out += rightAligned("F2", 8, right, kBodyBottom - 34, Sprintf("Seite %d von %d", n, m));
  return out;
}

std::string Document(const Pharmacy& pharmacy, std::string_view title, std::string_view number,
                     const std::vector<std::string>& bodies) {
  std::vector<std::string> pages;
  const int m = bodies.empty() ? 1 : static_cast<int>(bodies.size());
  for (int n = 1; n <= m; ++n) {
    std::string content = Frame(pharmacy, title, number, n, m);
    if (!bodies.empty()) content += bodies[n - 1];
    pages.push_back(std::move(content));
  }
  return pdfwriter::AssemblePages(pdfwriter::MediaBoxOf(kA4Width, kA4Height), pdfwriter::FontResources(), pages);
}

}  // namespace veltrano::documents::page
