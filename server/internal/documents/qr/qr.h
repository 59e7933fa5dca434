// QR symbols of versions 1 to 6 at error correction level M, as a module matrix and as a PDF page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::documents::qr {

inline const Error ErrPayloadTooLong = errors::New("qr: payload too long for QR versions 1 to 6");

// The dark modules of a symbol, row by row from the top; no quiet zone.
struct Matrix {
  int Version = 0;
  int Size = 0;  // modules per side
  std::vector<bool> Dark;

  bool At(int row, int col) const { return Dark[static_cast<std::size_t>(row) * Size + col]; }
};

// The smallest symbol that holds the payload byte for byte, case kept.
Result<Matrix> Encode(std::string_view payload);

// The fill operators of the dark modules with the symbol's top left corner (inside its quiet zone) at
// (left, top), PDF y upwards.
std::string Rects(const Matrix& m, double left, double top, double moduleSize);

// A one-page PDF of the symbol with 4 modules of quiet zone and the caption under it when not empty.
// A zero module size means 6 pt.
Result<std::string> PDF(std::string_view payload, double moduleSize, std::string_view caption);

}  // namespace veltrano::documents::qr
