/*
 * Turns a payload into a QR symbol with libqrencode and draws it as PDF operators. Encode copies
 * the library's result into a Matrix, Rects turns a matrix into filled rectangles, and PDF runs
 * both and adds quiet zone, caption and page size. Failures come from Encode or from the module
 * size check, and PDF passes Encode's error on unchanged.
 */
#include "server/internal/documents/qr/qr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <qrencode.h>

#include "base/format.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"

namespace veltrano::documents::qr {
namespace {

using pdfwriter::Fixed;

// The text of ErrPayloadTooLong names this limit too, so change them together.
constexpr int kMaxVersion = 6;
constexpr int kQuiet = 4;
constexpr double kDefaultModule = 6;
constexpr double kCaptionSize = 10;

// Lets unique_ptr release the symbol on each way out of Encode.
struct Free {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

}  // namespace

Result<Matrix> Encode(std::string_view payload) {
  if (payload.empty()) return Fail(errors::New("qr: empty payload"));
  // Cleared so that an ERANGE seen below can only come from this call.
  errno = 0;
  std::unique_ptr<QRcode, Free> code;
  if (payload.find('\0') == std::string_view::npos) {
    // Lets the library choose numeric, alphanumeric and 8-bit segments; case stays as it is.
    const std::string text(payload);
    code.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    // A zero byte would end the C string early and cut the payload, so such data goes in with its
    // length, as 8-bit data.
    code.reset(QRcode_encodeData(static_cast<int>(payload.size()),
                                 reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M));
  }
  if (!code) {
    // The library reports ERANGE when no version at all fits; a symbol above version 6 is caught
    // further down with the same error.
    if (errno == ERANGE) return Fail(ErrPayloadTooLong);
    return Fail(errors::Errorf("qr: encode: %s", std::string(std::strerror(errno))));
  }
  if (code->version > kMaxVersion) return Fail(ErrPayloadTooLong);
  Matrix m;
  m.Version = code->version;
  m.Size = code->width;
  m.Dark.resize(static_cast<std::size_t>(m.Size) * m.Size);
  // Only the lowest bit is the colour; the others describe the module's role.
  for (std::size_t i = 0; i < m.Dark.size(); ++i) m.Dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::string Rects(const Matrix& m, double left, double top, double moduleSize) {
  std::string ops = "0 0 0 rg\n";
  for (int row = 0; row < m.Size; ++row) {
    // PDF rectangles start at their lower left corner, hence row + 1. With 6 pt modules and top at
    // 150, row 0 starts at y = 144, and the seven dark modules of a finder edge become one
    // rectangle 42 wide.
    const double y = top - (row + 1) * moduleSize;
    // One rectangle per run of dark modules in the row.
    for (int col = 0; col < m.Size;) {
      if (!m.At(row, col)) {
        ++col;
        continue;
      }
      int end = col;
      while (end < m.Size && m.At(row, end)) ++end;
      ops += Sprintf("%s %s %s %s re f\n", Fixed(2, left + col * moduleSize), Fixed(2, y),
                     Fixed(2, (end - col) * moduleSize), Fixed(2, moduleSize));
      col = end;
    }
  }
  return ops;
}

Result<std::string> PDF(std::string_view payload, double moduleSize, std::string_view caption) {
  if (moduleSize == 0) moduleSize = kDefaultModule;
  // Written as a negation so that NaN is refused as well.
  if (!(moduleSize > 0))
    return Fail(errors::Errorf("qr: module size %s must be positive", pdfwriter::Coord(moduleSize)));
  auto m = Encode(payload);
  if (!m) return Fail(m.error());
  const std::string text = pdfwriter::EncodeLatin1(caption);
  const double symbol = (m->Size + 2 * kQuiet) * moduleSize;
  const double captionWidth = caption.empty() ? 0 : pdfwriter::TextWidth(text, kCaptionSize, false);
  const double captionRoom = caption.empty() ? 0 : kCaptionSize + 6;
  // Keeps at least 4 pt on both sides of a caption wider than the symbol.
  const double width = std::max(symbol, captionWidth + 8);
  const double height = symbol + captionRoom;
  const double left = (width - symbol) / 2 + kQuiet * moduleSize;
  std::string content = Rects(*m, left, height - kQuiet * moduleSize, moduleSize);
  if (!caption.empty()) {
    content += Sprintf("BT /F2 %s Tf %s %s Td (%s) Tj ET\n", pdfwriter::Coord(kCaptionSize),
                       Fixed(2, (width - captionWidth) / 2), Fixed(2, 4.0), pdfwriter::Escape(text));
  }
  return pdfwriter::AssembleSinglePage(pdfwriter::MediaBoxOf(width, height), pdfwriter::FontResources(), content);
}

}  // namespace veltrano::documents::qr
