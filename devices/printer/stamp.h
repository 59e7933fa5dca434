// Marks on a PDF before it is printed, each as one incremental update that leaves every page's own
// content untouched inside a saved graphics state: a translucent diagonal watermark on every page,
// caller-drawn overlays, and an imprint form on the first page. The server links this; the workstation
// program does not.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "devices/printer/pdf_document.h"
#include "devices/printer/pdf_update.h"

namespace veltrano::devices::printer {

inline constexpr std::string_view kWatermarkFont = "VTWatermarkFont";
inline constexpr std::string_view kWatermarkAlpha = "VTWatermarkAlpha";
inline constexpr std::string_view kImprintForm = "VTImprintForm";

// Content drawn over a page, given its box's lower-left corner, width and height.
using overlayContent = std::function<std::string(double llx, double lly, double width, double height)>;
// The imprint, given the visible box's lower-left corner and the page's displayed width and height.
using formContent = std::function<Result<std::string>(double llx, double lly, double width, double height)>;

// The text, trimmed and upper-cased, across every page; a blank text returns the input.
Result<std::string> stampPDF(std::string_view pdf, std::string_view text);
// content's text over every page; with the watermark's font and transparency when withStampResources.
Result<std::string> overlayPDF(std::string_view pdf, bool withStampResources, const overlayContent& content);
// content's text as a form on the first page, upright whatever the page's rotation, with the fonts F1
// (Helvetica-Bold) and F2 (Helvetica). No content, or a blank text, returns the input.
Result<std::string> OverlayFirstPageForm(std::string_view pdf, const formContent& content);

// The watermark drawing for a page box.
std::string stampOperators(std::string_view text, double llx, double lly, double urx, double ury);
// Bytes for a PDF literal string read through WinAnsiEncoding.
std::string escapePDFText(std::string_view text);
// The Helvetica-Bold advance width of a code point, in thousandths of the font size.
int helveticaBoldWidth(char32_t r);

pdfDict standardFontObject(std::string_view baseFont);
pdfDict stampStateObject();

struct resourceAddition {
  std::string category;
  std::string name;
  std::int64_t number = 0;
};

// Objects b, b + 1, b + 2 and the page: the page's content between "q" and "Q", then the overlay.
Result<std::vector<pdfIndirect>> wrappedPage(pdfDocument& document, std::int64_t page, std::int64_t b,
                                             const std::optional<pdfDict>& resources, std::string content);
// A direct copy of the page's inherited resources with the additions; shared resources stay unchanged.
Result<pdfDict> extendedResources(pdfDocument& document, std::int64_t page,
                                  const std::vector<resourceAddition>& additions);
Result<pdfDict> subDictionary(pdfDocument& document, const pdfDict& resources, std::string_view category);
// The media box, narrowed to the crop box where the two overlap with an area.
Result<pdfRect> visibleBox(pdfDocument& document, std::int64_t page);
pdfStream imprintForm(std::string content, int rotation, std::int64_t bold, std::int64_t regular, const pdfRect& box);

}  // namespace veltrano::devices::printer
