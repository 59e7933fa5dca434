// The device context that drawn pages are painted on: the few drawing calls of a printer device context,
// each giving its result in the form the Windows graphics interface gives it, with the last failure's
// cause beside. Implemented by the raster device context (pixels for a CUPS queue) and by test doubles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"

namespace veltrano::devices::printer {

// A font, pen, brush or bitmap made by a device context; 0 is none.
using gdiObject = std::uintptr_t;

// GetDeviceCaps indices.
inline constexpr int kTechnology = 2;
inline constexpr int kHorzRes = 8;
inline constexpr int kVertRes = 10;
inline constexpr int kBitsPixel = 12;
inline constexpr int kPlanes = 14;
inline constexpr int kRasterCaps = 38;
inline constexpr int kLogPixelsX = 88;
inline constexpr int kLogPixelsY = 90;
inline constexpr int kRCStretchDIB = 0x2000;

inline constexpr int kTransparent = 1;
inline constexpr int kColorOnColor = 3;
inline constexpr int kHalftone = 4;
inline constexpr int kNullBrush = 5;
inline constexpr int kNullPen = 8;
inline constexpr std::uint32_t kSrcCopy = 0xCC0020;
inline constexpr int kGDIError = -1;

struct rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// BITMAPINFOHEADER: 24 bits a pixel, uncompressed; height < 0 stores the top row first.
struct bitmapInfoHeader {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 1;
  std::uint16_t bitCount = 24;
  std::uint32_t compression = 0;
  std::uint32_t sizeImage = 0;
  std::int32_t xPelsPerMeter = 0;
  std::int32_t yPelsPerMeter = 0;
  std::uint32_t clrUsed = 0;
  std::uint32_t clrImportant = 0;
};

// CreateFontW's arguments.
struct fontRequest {
  std::int32_t height = 0;
  std::int32_t width = 0;
  std::int32_t escapement = 0;
  std::int32_t orientation = 0;
  std::int32_t weight = 400;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  std::uint32_t charSet = 1;
  std::uint32_t outPrecision = 4;
  std::uint32_t clipPrecision = 0;
  std::uint32_t quality = 0;
  std::uint32_t pitchAndFamily = 0;
  std::u16string face;
};

class deviceContext {
 public:
  virtual ~deviceContext() = default;

  // The cause of the last call that failed, for win32Cause; none when the device gave none.
  virtual Error LastError() const = 0;

  virtual int GetDeviceCaps(int index) = 0;
  virtual int StartPage() = 0;
  virtual int EndPage() = 0;
  virtual int SetBkMode(int mode) = 0;
  // The previous mode, 0 on failure.
  virtual int SetStretchBltMode(int mode) = 0;

  virtual gdiObject CreateFontW(const fontRequest& font) = 0;
  // The ascent of the selected font; false on failure.
  virtual bool GetTextMetricsW(std::int32_t& ascent) = 0;
  virtual std::uint32_t SetTextColor(std::uint32_t color) = 0;
  virtual bool TextOutW(std::int32_t x, std::int32_t y, const std::u16string& text) = 0;
  // The object selected before; 0 on failure.
  virtual gdiObject SelectObject(gdiObject object) = 0;
  virtual bool DeleteObject(gdiObject object) = 0;
  virtual gdiObject CreatePen(int style, std::int32_t width, std::uint32_t color) = 0;
  virtual gdiObject CreateSolidBrush(std::uint32_t color) = 0;
  virtual gdiObject GetStockObject(int which) = 0;
  virtual bool Rectangle(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) = 0;
  virtual bool FillRect(const rect& r, gdiObject brush) = 0;
  virtual bool MoveToEx(std::int32_t x, std::int32_t y) = 0;
  virtual bool LineTo(std::int32_t x, std::int32_t y) = 0;
  virtual bool Polygon(const std::vector<std::pair<std::int32_t, std::int32_t>>& points) = 0;

  // Scan lines drawn, 0 or kGDIError on failure.
  virtual int StretchDIBits(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t srcX,
                            std::int32_t srcY, std::int32_t srcW, std::int32_t srcH, const std::uint8_t* bits,
                            const bitmapInfoHeader& header, std::uint32_t usage, std::uint32_t rop) = 0;
  // Scan lines set, 0 on failure.
  virtual int SetDIBitsToDevice(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::int32_t srcX,
                                std::int32_t srcY, std::uint32_t startScan, std::uint32_t lines,
                                const std::uint8_t* bits, const bitmapInfoHeader& header, std::uint32_t usage) = 0;
  // A memory device context compatible with this one; null on failure.
  virtual std::shared_ptr<deviceContext> CreateCompatibleDC() = 0;
  virtual bool DeleteDC(std::shared_ptr<deviceContext> memory) = 0;
  // A bitmap whose pixels the caller writes through bits; 0 on failure.
  virtual gdiObject CreateDIBSection(const bitmapInfoHeader& header, std::uint32_t usage, std::uint8_t** bits) = 0;
  virtual bool BitBlt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, deviceContext& source,
                      std::int32_t srcX, std::int32_t srcY, std::uint32_t rop) = 0;
};

}  // namespace veltrano::devices::printer
