// The server's own PDF writer: text and number forms for content streams, the two standard faces with
// their advance widths, whole documents assembled from content streams, and the merge of documents
// this writer produced. The same input always gives the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::documents::pdfwriter {

// A backslash in front of "\", "(" and ")", for a PDF string literal.
std::string Escape(std::string_view text);
// The shortest decimal text that reads back as the number, never with an exponent (1e21 is
// "1000000000000000000000").
std::string Coord(double v);
// The number with exactly that many decimals, rounding the binary value (Fixed(2, 1.005) is "1.00").
std::string Fixed(int decimals, double v);
// "0 0 <width> <height>".
std::string MediaBoxOf(double width, double height);

// UTF-8 text as WinAnsi bytes for the standard faces: Latin-1 characters give their own byte, the
// characters WinAnsi keeps at 0x80-0x9F (€, dashes, quotes, …) give theirs, everything else "?" (each
// invalid byte too).
std::string EncodeLatin1(std::string_view text);

// Advance widths in thousandths of an em by WinAnsi code; 0 for the control codes.
struct Units {
  std::array<std::uint16_t, 256> Helvetica;      // /F2, the regular face
  std::array<std::uint16_t, 256> HelveticaBold;  // /F1, the bold face
};
extern const Units TextUnits;

// The width in points of encoded text set at size.
double TextWidth(std::string_view encoded, double size, bool bold);

// The resource dictionary that names /F1 Helvetica-Bold and /F2 Helvetica, followed by extra entries
// (such as "/XObject << /Im1 5 0 R >>") when given.
std::string FontResources(std::string_view extra = {});

// A stream object's body: the dictionary entries, its /Length and the data.
std::string StreamObject(std::string_view entries, std::string_view data);

// Image XObjects for 8-bit RGB pixels (3 bytes each), with a soft mask when alpha (1 byte a pixel) is
// given: the image as object number, its mask as number + 1. Pixels are Flate-compressed.
Result<std::vector<std::string>> ImageObjects(int width, int height, std::string_view rgb, std::string_view alpha,
                                              int number);

// A one-page document: 1 catalog, 2 pages, 3 the page, 4 its content stream, then the further objects
// as 5, 6, …
std::string AssembleSinglePage(std::string_view mediaBox, std::string_view resources, std::string_view content,
                               const std::vector<std::string>& further = {});
// The same with several pages of one media box and resources: each page and its content stream take
// two numbers from 3 on; the further objects follow from FirstFurtherObject(pages).
std::string AssemblePages(std::string_view mediaBox, std::string_view resources,
                          const std::vector<std::string>& contents, const std::vector<std::string>& further = {});
constexpr int FirstFurtherObject(std::size_t pages) { return 3 + 2 * static_cast<int>(pages); }

inline const Error ErrNotMergeable = errors::New("pdfwriter: document cannot be merged");
// One document of the given documents' pages in order. Only documents of this writer are read;
// anything else, or no document at all, fails with ErrNotMergeable.
Result<std::string> Merge(const std::vector<std::string>& pdfs);

}  // namespace veltrano::documents::pdfwriter
