// A device context that paints into pixels at the device's resolution: the drawn pages a CUPS queue
// receives in place of a Windows printer's device context. Text, rectangles, lines and polygons are drawn
// with cairo; the DIB calls copy and scale pixels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/printer/gdi.h"
#include "devices/printer/paint.h"

namespace veltrano::devices::printer {

class rasterDC final : public deviceContext {
 public:
  // A printer of dpiX × dpiY whose printable area is widthPx × heightPx; none for a memory context.
  rasterDC(int dpiX, int dpiY, int widthPx, int heightPx);
  ~rasterDC() override;
  rasterDC(const rasterDC&) = delete;
  rasterDC& operator=(const rasterDC&) = delete;

  // The pages finished by EndPage, in order.
  const std::vector<PaintImage>& pages() const { return pages_; }

  Error LastError() const override { return {}; }
  int GetDeviceCaps(int index) override;
  int StartPage() override;
  int EndPage() override;
  int SetBkMode(int mode) override;
  int SetStretchBltMode(int mode) override;
  gdiObject CreateFontW(const fontRequest& font) override;
  bool GetTextMetricsW(std::int32_t& ascent) override;
  std::uint32_t SetTextColor(std::uint32_t color) override;
  bool TextOutW(std::int32_t x, std::int32_t y, const std::u16string& text) override;
  gdiObject SelectObject(gdiObject object) override;
  bool DeleteObject(gdiObject object) override;
  gdiObject CreatePen(int style, std::int32_t width, std::uint32_t color) override;
  gdiObject CreateSolidBrush(std::uint32_t color) override;
  gdiObject GetStockObject(int which) override;
  bool Rectangle(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) override;
  bool FillRect(const rect& r, gdiObject brush) override;
  bool MoveToEx(std::int32_t x, std::int32_t y) override;
  bool LineTo(std::int32_t x, std::int32_t y) override;
  bool Polygon(const std::vector<std::pair<std::int32_t, std::int32_t>>& points) override;
  int StretchDIBits(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t srcX,
                    std::int32_t srcY, std::int32_t srcW, std::int32_t srcH, const std::uint8_t* bits,
                    const bitmapInfoHeader& header, std::uint32_t usage, std::uint32_t rop) override;
  int SetDIBitsToDevice(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::int32_t srcX,
                        std::int32_t srcY, std::uint32_t startScan, std::uint32_t lines, const std::uint8_t* bits,
                        const bitmapInfoHeader& header, std::uint32_t usage) override;
  std::shared_ptr<deviceContext> CreateCompatibleDC() override;
  bool DeleteDC(std::shared_ptr<deviceContext> memory) override;
  gdiObject CreateDIBSection(const bitmapInfoHeader& header, std::uint32_t usage, std::uint8_t** bits) override;
  bool BitBlt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, deviceContext& source, std::int32_t srcX,
              std::int32_t srcY, std::uint32_t rop) override;

  struct object;

 private:
  bool paintBGR(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, const std::uint8_t* bits,
                std::int32_t srcW, std::int32_t srcRows, bool bottomUp, std::int32_t fromRow, std::int32_t rows,
                bool smooth);
  void applyFont();
  const object* selectedOf(int kind) const;

  int dpiX_, dpiY_, width_, height_;
  void* surface_ = nullptr;  // cairo_surface_t
  void* cr_ = nullptr;       // cairo_t
  std::vector<PaintImage> pages_;
  std::map<gdiObject, std::shared_ptr<object>> objects_;
  std::map<int, gdiObject> selected_;  // by object kind
  gdiObject next_ = 1;
  std::uint32_t textColor_ = 0;
  int stretchMode_ = 1;
  std::int32_t penX_ = 0, penY_ = 0;
};

}  // namespace veltrano::devices::printer
