/*
 * Builds the content stream of a single A4 page from top to bottom and hands it to pdfwriter for
 * assembly. One running y holds the baseline of the next line; PDF coordinates grow upwards, so
 * each step down subtracts from it. The table header and the positions share three fixed columns.
 */
#include "server/internal/documents/demorx/demorx.h"

#include <cmath>

#include "base/format.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"

namespace veltrano::documents::demorx {
namespace {

using pdfwriter::Coord;

constexpr double kLeft = page::kMargin;
constexpr double kAmountColumn = 360;
constexpr double kTypeColumn = 440;
constexpr double kLine = 16;

// Each call is a complete text object, so no position carries over to the next. The text is
// encoded before it is escaped, because the escapes must fit the bytes that end up between the
// parentheses.
std::string text(std::string_view font, double size, double x, double y, std::string_view utf8) {
  return Sprintf("BT /%s %s Tf %s %s Td (%s) Tj ET\n", font, Coord(size), Coord(x), Coord(y),
                 pdfwriter::Escape(pdfwriter::EncodeLatin1(utf8)));
}

// "2,5 g"; "–" without an amount.
std::string amount(const std::optional<double>& grams) {
  // A NaN or infinite amount has no usable number, so it prints the same dash as a missing one.
  if (!grams || !std::isfinite(*grams)) return "–";
  std::string n = Coord(*grams);
  for (char& c : n) {
    if (c == '.') c = ',';
  }
  return n + " g";
}

}  // namespace

std::string Generate(std::string_view orderNumber, std::string_view firstName, std::string_view lastName,
                     std::string_view issuer, std::string_view fifth, const std::vector<Position>& positions) {
  std::string content;
  double y = page::kA4Height - page::kMargin - 10;
  content += text("F1", 16, kLeft, y, "Demonstrationsrezept – keine echte Verordnung");
  y -= 2 * kLine;
  content += text("F2", 11, kLeft, y, Sprintf("Bestellung: %s", orderNumber));
  y -= kLine;
  std::string patient = "Patient:";
  // Skipping empty parts avoids a doubled blank; with no name at all the line reads just
  // "Patient:".
  for (std::string_view part : {firstName, lastName}) {
    if (!part.empty()) patient += " " + std::string(part);
  }
  content += text("F2", 11, kLeft, y, patient);
  y -= kLine;
  content += text("F2", 11, kLeft, y, issuer);
  y -= kLine;
  // Unlike the issuer, whose line is used up even when empty, an empty fifth text takes no space:
  // the table header then sits 96 below the title instead of 112.
  if (!fifth.empty()) {
    content += text("F2", 11, kLeft, y, fifth);
    y -= kLine;
  }
  y -= kLine;
  content += text("F1", 11, kLeft, y, "Position");
  content += text("F1", 11, kAmountColumn, y, "Menge");
  content += text("F1", 11, kTypeColumn, y, "Art");
  content += Sprintf("0.5 w %s %s m %s %s l S\n", Coord(kLeft), Coord(y - 4), Coord(page::kA4Width - page::kMargin),
                     Coord(y - 4));
  for (const Position& p : positions) {
    y -= kLine;
    // The check comes after the step down, so it tests the baseline this position would get.
    if (y < page::kBodyBottom) break;  // one page; a demonstration order has a handful of lines
    content += text("F2", 11, kLeft, y, p.Name);
    content += text("F2", 11, kAmountColumn, y, amount(p.Amount));
    content += text("F2", 11, kTypeColumn, y, p.Type);
  }
  return pdfwriter::AssembleSinglePage(pdfwriter::MediaBoxOf(page::kA4Width, page::kA4Height),
                                       pdfwriter::FontResources(), content);
}

}  // namespace veltrano::documents::demorx
