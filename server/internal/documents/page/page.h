// The A4 frame of the pharmacy's regulatory documents: the pharmacy block and title at the top,
// "Seite n von m" with the document's number at the foot of every page, and the specimen watermark.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::documents::page {

struct Pharmacy {
  std::string Name;
  std::string Street;
  std::string ZIP;
  std::string City;
};

inline constexpr double kA4Width = 595.28;
inline constexpr double kA4Height = 841.89;
inline constexpr double kMargin = 56.69;  // 2 cm
// The first baseline below the title and the lowest one above the foot, for the page's own content.
inline constexpr double kBodyTop = 700;
inline constexpr double kBodyBottom = 80;

// Content operations inside a text object: end it, draw "MUSTER" in light grey in /F2 at size, turned
// by the matrix 0.94 -0.34 0.34 0.94 at (x, y), back to black, and open a new text object.
std::string SampleWatermarkOperation(double size, double x, double y);

// The frame of page n of m: pharmacy block, title, and the foot with the document's number.
std::string Frame(const Pharmacy& pharmacy, std::string_view title, std::string_view number, int n, int m);

// A whole A4 document: each body (content operations of its own) drawn inside the frame of its page.
std::string Document(const Pharmacy& pharmacy, std::string_view title, std::string_view number,
                     const std::vector<std::string>& bodies);

}  // namespace veltrano::documents::page
