// The label checks' measuring seam; not for other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "server/internal/labellayout/labellayout.h"

namespace veltrano::labellayout::internal {

// The advance width of UTF-8 text in thousandths of the type size.
using Measure = std::function<std::uint64_t(std::string_view utf8, bool bold)>;

// The standard faces' widths, the measure Warnings uses.
std::uint64_t textUnits(std::string_view utf8, bool bold);

// The widest module a barcode is drawn with, in points.
inline constexpr double kMaxModule = 1.9;
// Whether the text's symbol, quiet zones included, fits the width at two dots of a 203 dpi printer.
bool barcodeFits(std::string_view text, double width);
// Warnings with the given measure.
std::vector<Problem> warnings(const Layout& layout, const Measure& measure);

}  // namespace veltrano::labellayout::internal
