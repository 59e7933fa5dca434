// Media keywords that carry their own size, and the rewrite of a PDF so that its first page is scaled
// onto a page of exactly the media's size (an incremental update; nothing is rendered).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "devices/devices.h"
#include "devices/printer/pdf_document.h"

namespace veltrano::devices::printer {

// Millimetres to points: the double nearest to 72/25.4 (the quotient of the two doubles is one ulp off).
inline constexpr double kPointsPerMM = 2.8346456692913384;

struct mediaMM {
  bool present = false;
  double width = 0;
  double height = 0;
};

// The medium of a keyword: its name without surrounding white space and, when self-describing, its size.
devices::Media ParseMedia(std::string_view keyword);
// The size in millimetres of a keyword such as "iso_a4_210x297mm" or "na_letter_8.5x11in".
mediaMM selfDescribingSize(std::string_view keyword);
// The same size in points; present only when both are above 0.
mediaMM mediaSize(std::string_view keyword);

// The input itself when its first page already fits, else the input with one update holding the fitted
// first page as the only page. minScale of zero or less sets no floor.
Result<std::string> fitPDFToMedia(std::string_view pdf, double mediaWidthPt, double mediaHeightPt, double minScale);

bool alreadyFits(int rotation, const pdfRect& box, double s, double mediaWidthPt, double mediaHeightPt);
Result<std::string> rewriteFittedPage(pdfDocument& document, std::string_view pdf, std::int64_t page, int rotation,
                                      const pdfRect& box, double s, double mediaWidthPt, double mediaHeightPt);
// "q a b c d e f cm" for the rotation.
std::string fitMatrixOperator(int rotation, const pdfRect& box, double s);
// Each number in the PDF number form, joined by single spaces.
std::string joinNumbers(const std::vector<double>& numbers);
// The page's own Contents as a list of values.
Result<std::vector<pdfValue>> contentRefs(pdfDocument& document, std::int64_t page);

}  // namespace veltrano::devices::printer
