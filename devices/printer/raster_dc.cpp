/*
 * Paints GDI-style drawing calls onto one cairo surface in memory and keeps each finished page as
 * packed RGB. StartPage whitens the surface, the drawing calls use whichever pen, brush and font
 * are selected at that moment, and EndPage copies the pixels out, so a page's calls have to lie
 * between the two. Handles are numbers into a per-context table, with one selected handle for each
 * kind of object. The bitmap calls check their arguments, then share paintBGR. A context of zero
 * size has no surface and serves to hold a selected bitmap for BitBlt.
 */
#include "devices/printer/raster_dc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cairo.h>

#include "base/text.h"

namespace veltrano::devices::printer {

namespace {

// The values are also the keys of selected_, so selecting an object replaces only the one of its
// own kind.
enum kind : int { kFont = 0, kPen = 1, kBrush = 2, kBitmap = 3 };

// The header holds the cairo pointers as void*, which spares its includers cairo.h; this puts the
// type back.
cairo_t* C(void* p) { return static_cast<cairo_t*>(p); }

// Red sits in the lowest byte and blue in the third: 0x0000FF gives (1, 0, 0), pure red.
void setColour(cairo_t* cr, std::uint32_t colorRef) {
  cairo_set_source_rgb(cr, (colorRef & 0xFF) / 255.0, ((colorRef >> 8) & 0xFF) / 255.0,
                       ((colorRef >> 16) & 0xFF) / 255.0);
}

// cairo takes UTF-8 and goes into an error state on invalid text, so a lone surrogate becomes
// U+FFFD. A pair is joined and its second half skipped: D83D DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600.
std::string utf8Of(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    if (r >= 0xD800 && r < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      r = 0x10000 + ((r - 0xD800) << 10) + (s[++i] - 0xDC00);
    else if (r >= 0xD800 && r < 0xE000)
      r = 0xFFFD;
    text::AppendRune(out, r);
  }
  return out;
}

}  // namespace

// One record for every kind of object; kind decides which of the other fields count.
struct rasterDC::object {
  int kind = kFont;
  bool stock = false;
  bool none = false;  // the null pen or brush
  std::uint32_t color = 0;
  std::int32_t width = 1;
  fontRequest font;
  // A DIB section: BGR rows, top row first.
  std::int32_t bitmapWidth = 0;
  std::int32_t bitmapHeight = 0;
  // CreateDIBSection hands out a pointer into this buffer, so it must not be resized while the
  // object lives.
  std::vector<std::uint8_t> bits;
};

// Negative sizes become 0. The order in which the stock objects are made is fixed, because
// GetStockObject answers with their handle numbers.
rasterDC::rasterDC(int dpiX, int dpiY, int widthPx, int heightPx)
    : dpiX_(dpiX), dpiY_(dpiY), width_(std::max(widthPx, 0)), height_(std::max(heightPx, 0)) {
  auto stock = [&](int k, bool none, std::uint32_t color) {
    auto o = std::make_shared<object>();
    o->kind = k;
    o->stock = true;
    o->none = none;
    o->color = color;
    // Numbering starts at 1, which leaves 0 free to mean failure.
    const gdiObject h = next_++;
    objects_[h] = o;
    return h;
  };
  selected_[kPen] = stock(kPen, false, 0);             // BLACK_PEN
  selected_[kBrush] = stock(kBrush, false, 0xFFFFFF);  // WHITE_BRUSH
  stock(kPen, true, 0);                                // NULL_PEN
  stock(kBrush, true, 0);                              // NULL_BRUSH
  const gdiObject font = stock(kFont, false, 0);
  // 12 pt is a sixth of an inch, so 600 dpi gives 100 pixels; the minimum of 1 covers resolutions
  // below 6.
  objects_[font]->font.height = -std::max(1, dpiY_ / 6);  // 12 pt
  objects_[font]->font.face = u"DejaVu Sans";
  selected_[kFont] = font;
  // Without a surface cr_ stays null, and the drawing calls test for that before they touch cairo.
  if (width_ > 0 && height_ > 0) {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
    cr_ = cairo_create(static_cast<cairo_surface_t*>(surface_));
  }
}

// cairo_create took a reference of its own on the surface, so both have to be given up.
rasterDC::~rasterDC() {
  if (cr_ != nullptr) cairo_destroy(C(cr_));
  if (surface_ != nullptr) cairo_surface_destroy(static_cast<cairo_surface_t*>(surface_));
}

// An index that is not listed answers 0.
int rasterDC::GetDeviceCaps(int index) {
  switch (index) {
    case kLogPixelsX: return dpiX_;
    case kLogPixelsY: return dpiY_;
    case kHorzRes: return width_;
    case kVertRes: return height_;
    case kBitsPixel: return 24;
    case kPlanes: return 1;
    case kTechnology: return 2;  // a raster printer
    case kRasterCaps: return 0x0001 | 0x0080 | 0x0800 | kRCStretchDIB;
  }
  return 0;
}

// The surface is reused from page to page, so the previous page must be painted over; a new RGB24
// surface would also start out black. A cairo context that has failed stays failed, so from then
// on no page can be started.
int rasterDC::StartPage() {
  if (cr_ == nullptr || cairo_status(C(cr_)) != CAIRO_STATUS_SUCCESS) return 0;
  cairo_save(C(cr_));
  cairo_set_source_rgb(C(cr_), 1, 1, 1);
  cairo_paint(C(cr_));
  cairo_restore(C(cr_));
  return 1;
}

// Appends a copy, so later drawing cannot change a finished page. The surface itself is not
// cleared here; the next StartPage does that.
int rasterDC::EndPage() {
  if (cr_ == nullptr || cairo_status(C(cr_)) != CAIRO_STATUS_SUCCESS) return 0;
  auto* s = static_cast<cairo_surface_t*>(surface_);
  // cairo may still hold drawing back; the pixels are only fit to read directly after a flush.
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  PaintImage page;
  page.WidthPx = width_;
  page.HeightPx = height_;
  // Widened before multiplying, so that a large page does not overflow int.
  page.RGB.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3);
  std::uint8_t* out = page.RGB.data();
  for (int y = 0; y < height_; ++y) {
    const unsigned char* row = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < width_; ++x) {
      // RGB24 lies in memory as B, G, R, unused.
      *out++ = row[x * 4 + 2];
      *out++ = row[x * 4 + 1];
      *out++ = row[x * 4];
    }
  }
  pages_.push_back(std::move(page));
  return 1;
}

// The mode is dropped: TextOutW paints glyphs alone, so nothing is ever filled behind them.
int rasterDC::SetBkMode(int) { return 1; }

// Only StretchDIBits reads the mode, to choose between smoothing and nearest pixels.
int rasterDC::SetStretchBltMode(int mode) {
  const int previous = stretchMode_;
  stretchMode_ = mode;
  return previous;
}

// Only records the request; the face is looked up when applyFont runs.
gdiObject rasterDC::CreateFontW(const fontRequest& font) {
  auto o = std::make_shared<object>();
  o->kind = kFont;
  o->font = font;
  const gdiObject h = next_++;
  objects_[h] = o;
  return h;
}

// at() throws for a kind that was never selected. The constructor selects a pen, a brush and a
// font, so this concerns bitmaps alone, and BitBlt tests for one first.
const rasterDC::object* rasterDC::selectedOf(int k) const {
  auto it = objects_.find(selected_.at(k));
  return it == objects_.end() ? nullptr : it->second.get();
}

// SelectObject merely notes a handle, so the font has to be handed to cairo before each measuring
// or drawing of text. Weights from 600 up are drawn bold, as the cairo call knows just two
// weights.
void rasterDC::applyFont() {
  const object* f = selectedOf(kFont);
  if (f == nullptr) return;
  const std::string face = utf8Of(f->font.face);
  cairo_select_font_face(C(cr_), face.c_str(), f->font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         f->font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  // A negative height asks for the em height, a positive one for the cell; both are taken as the em.
  cairo_set_font_size(C(cr_), std::max(1, std::abs(f->font.height)));
}

// Rounds the ascent exactly as TextOutW does, so a caller that subtracts it from a baseline gets
// the text on that very row.
bool rasterDC::GetTextMetricsW(std::int32_t& ascent) {
  if (cr_ == nullptr) return false;
  applyFont();
  cairo_font_extents_t e;
  cairo_font_extents(C(cr_), &e);
  ascent = static_cast<std::int32_t>(std::lround(e.ascent));
  return cairo_status(C(cr_)) == CAIRO_STATUS_SUCCESS;
}

std::uint32_t rasterDC::SetTextColor(std::uint32_t color) {
  const std::uint32_t previous = textColor_;
  textColor_ = color;
  return previous;
}

// The point (x, y) is the top left of the text, while cairo starts from the baseline, so the text
// moves down by the ascent. Moving the origin first makes the rotation turn about (x, y); an
// escapement of 900 becomes -90 degrees and the text runs up the page.
bool rasterDC::TextOutW(std::int32_t x, std::int32_t y, const std::u16string& text) {
  if (cr_ == nullptr) return false;
  const object* f = selectedOf(kFont);
  applyFont();
  cairo_font_extents_t e;
  cairo_font_extents(C(cr_), &e);
  cairo_save(C(cr_));
  cairo_translate(C(cr_), x, y);
  // Escapement in tenths of a degree, counter-clockwise; the device's y runs downwards.
  if (f != nullptr) cairo_rotate(C(cr_), -f->font.escapement / 10.0 * M_PI / 180.0);
  cairo_move_to(C(cr_), 0, std::lround(e.ascent));
  setColour(C(cr_), textColor_);
  const std::string utf8 = utf8Of(text);
  cairo_show_text(C(cr_), utf8.c_str());
  cairo_restore(C(cr_));
  return cairo_status(C(cr_)) == CAIRO_STATUS_SUCCESS;
}

// The object's own kind picks the slot. The first bitmap selected finds that slot empty and gets 0
// back, the same answer as for an unknown handle.
gdiObject rasterDC::SelectObject(gdiObject h) {
  auto it = objects_.find(h);
  if (it == objects_.end()) return 0;
  const gdiObject previous = selected_[it->second->kind];
  selected_[it->second->kind] = h;
  return previous;
}

bool rasterDC::DeleteObject(gdiObject h) {
  auto it = objects_.find(h);
  if (it == objects_.end()) return false;
  // Stock objects report success but stay, since their handles must hold for the life of the
  // context.
  if (it->second->stock) return true;
  if (selected_[it->second->kind] == h) return false;  // GDI refuses to delete a selected object
  objects_.erase(it);
  return true;
}

// The style is ignored and lines are drawn solid. A width of 0 becomes one pixel.
gdiObject rasterDC::CreatePen(int, std::int32_t width, std::uint32_t color) {
  auto o = std::make_shared<object>();
  o->kind = kPen;
  o->width = std::max(width, 1);
  o->color = color;
  const gdiObject h = next_++;
  objects_[h] = o;
  return h;
}

gdiObject rasterDC::CreateSolidBrush(std::uint32_t color) {
  auto o = std::make_shared<object>();
  o->kind = kBrush;
  o->color = color;
  const gdiObject h = next_++;
  objects_[h] = o;
  return h;
}

// An index outside these four gives 0; the stock font, handle 5, is not offered here.
gdiObject rasterDC::GetStockObject(int which) {
  // Handles 1 to 4 are made in the constructor: black pen, white brush, null pen, null brush.
  switch (which) {
    case 7: return 1;
    case 0: return 2;
    case kNullPen: return 3;
    case kNullBrush: return 4;
  }
  return 0;
}

// Fills first, so that the outline lies on top of the fill. With a one-pixel pen and edges 0 and
// 10, the stroke runs from 0.5 to 9.5 and covers pixels 0 to 9.
bool rasterDC::Rectangle(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  if (cr_ == nullptr) return false;
  const object* brush = selectedOf(kBrush);
  const object* pen = selectedOf(kPen);
  if (brush != nullptr && !brush->none) {
    cairo_rectangle(C(cr_), left, top, right - left, bottom - top);
    setColour(C(cr_), brush->color);
    cairo_fill(C(cr_));
  }
  if (pen != nullptr && !pen->none) {
    // The outline lies inside the rectangle, whose right and bottom edges are excluded.
    const double half = pen->width / 2.0;
    cairo_rectangle(C(cr_), left + half, top + half, right - left - pen->width, bottom - top - pen->width);
    cairo_set_line_width(C(cr_), pen->width);
    setColour(C(cr_), pen->color);
    cairo_stroke(C(cr_));
  }
  return cairo_status(C(cr_)) == CAIRO_STATUS_SUCCESS;
}

// Takes the brush by handle, selected or not, and draws no outline. The null brush succeeds
// without painting; a handle of another kind fails.
bool rasterDC::FillRect(const rect& r, gdiObject h) {
  auto it = objects_.find(h);
  if (cr_ == nullptr || it == objects_.end() || it->second->kind != kBrush) return false;
  if (it->second->none) return true;
  cairo_rectangle(C(cr_), r.left, r.top, r.right - r.left, r.bottom - r.top);
  setColour(C(cr_), it->second->color);
  cairo_fill(C(cr_));
  return cairo_status(C(cr_)) == CAIRO_STATUS_SUCCESS;
}

bool rasterDC::MoveToEx(std::int32_t x, std::int32_t y) {
  penX_ = x;
  penY_ = y;
  return true;
}

// The position moves on even under the null pen, so a chain of calls keeps its shape.
bool rasterDC::LineTo(std::int32_t x, std::int32_t y) {
  if (cr_ == nullptr) return false;
  const object* pen = selectedOf(kPen);
  if (pen != nullptr && !pen->none) {
    // Pixel centres, so that a one-pixel line covers whole pixels.
    cairo_move_to(C(cr_), penX_ + 0.5, penY_ + 0.5);
    cairo_line_to(C(cr_), x + 0.5, y + 0.5);
    cairo_set_line_width(C(cr_), pen->width);
    setColour(C(cr_), pen->color);
    cairo_stroke(C(cr_));
  }
  penX_ = x;
  penY_ = y;
  return cairo_status(C(cr_)) == CAIRO_STATUS_SUCCESS;
}

// The preserving calls keep the path after the fill, so the outline follows the same points.
bool rasterDC::Polygon(const std::vector<std::pair<std::int32_t, std::int32_t>>& points) {
  if (cr_ == nullptr || points.size() < 2) return false;
  for (const auto& [x, y] : points) cairo_line_to(C(cr_), x, y);
  cairo_close_path(C(cr_));
  const object* brush = selectedOf(kBrush);
  const object* pen = selectedOf(kPen);
  cairo_set_fill_rule(C(cr_), CAIRO_FILL_RULE_EVEN_ODD);  // GDI's default ALTERNATE
  if (brush != nullptr && !brush->none) {
    setColour(C(cr_), brush->color);
    cairo_fill_preserve(C(cr_));
  }
  if (pen != nullptr && !pen->none) {
    cairo_set_line_width(C(cr_), pen->width);
    setColour(C(cr_), pen->color);
    cairo_stroke_preserve(C(cr_));
  }
  // Drops the preserved path, which would otherwise become part of the next shape.
  cairo_new_path(C(cr_));
  return cairo_status(C(cr_)) == CAIRO_STATUS_SUCCESS;
}

// Scales rows of the source, counted from the top of the picture, into the w × h box. For a
// bottom-up source the row is mirrored: of 4 rows, picture row 1 is stored row 2. The caller
// vouches that bits holds srcRows full rows, as the length is not known here.
bool rasterDC::paintBGR(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, const std::uint8_t* bits,
                        std::int32_t srcW, std::int32_t srcRows, bool bottomUp, std::int32_t fromRow, std::int32_t rows,
                        bool smooth) {
  if (cr_ == nullptr || bits == nullptr || srcW <= 0 || rows <= 0 || w <= 0 || h <= 0 || fromRow < 0 ||
      fromRow + rows > srcRows)
    return false;
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_RGB24, srcW, rows);
  if (cairo_surface_status(src) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(src);
    return false;
  }
  // DIB rows are padded to a multiple of 4 bytes: 2 pixels take 6 bytes, stored as 8.
  const std::size_t inStride = (static_cast<std::size_t>(srcW) * 3 + 3) / 4 * 4;
  unsigned char* data = cairo_image_surface_get_data(src);
  const int outStride = cairo_image_surface_get_stride(src);
  for (std::int32_t r = 0; r < rows; ++r) {
    const std::int32_t stored = bottomUp ? srcRows - 1 - (fromRow + r) : fromRow + r;
    const std::uint8_t* in = bits + static_cast<std::size_t>(stored) * inStride;
    unsigned char* out = data + static_cast<std::size_t>(r) * static_cast<std::size_t>(outStride);
    for (std::int32_t c = 0; c < srcW; ++c) {
      out[c * 4] = in[c * 3];
      out[c * 4 + 1] = in[c * 3 + 1];
      out[c * 4 + 2] = in[c * 3 + 2];
      out[c * 4 + 3] = 0xFF;
    }
  }
  // The pixels were written past cairo, which has to be told before it uses the surface as a
  // source.
  cairo_surface_mark_dirty(src);
  cairo_save(C(cr_));
  // The clip is set in page pixels, before the scaling. cairo_paint covers everything inside the
  // clip, and the padded pattern would otherwise spread its edge pixels over the whole page.
  cairo_rectangle(C(cr_), x, y, w, h);
  cairo_clip(C(cr_));
  cairo_translate(C(cr_), x, y);
  cairo_scale(C(cr_), static_cast<double>(w) / srcW, static_cast<double>(h) / rows);
  cairo_set_source_surface(C(cr_), src, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(C(cr_)), smooth ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
  // Repeats the edge pixels outwards, so smoothing does not blend the border with transparency.
  cairo_pattern_set_extend(cairo_get_source(C(cr_)), CAIRO_EXTEND_PAD);
  cairo_paint(C(cr_));
  cairo_restore(C(cr_));
  cairo_surface_destroy(src);
  return cairo_status(C(cr_)) == CAIRO_STATUS_SUCCESS;
}

// Accepts only a whole, uncompressed 24-bit picture. A positive header height means the bottom row
// is stored first. Returns the source rows taken, or 0.
int rasterDC::StretchDIBits(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t srcX,
                            std::int32_t srcY, std::int32_t srcW, std::int32_t srcH, const std::uint8_t* bits,
                            const bitmapInfoHeader& header, std::uint32_t, std::uint32_t rop) {
  if (rop != kSrcCopy || header.bitCount != 24 || header.compression != 0 || srcX != 0 || srcY != 0 ||
      srcW != header.width || srcH != std::abs(header.height))
    return 0;
  return paintBGR(x, y, w, h, bits, srcW, srcH, header.height > 0, 0, srcH, stretchMode_ == kHalftone) ? srcH : 0;
}

// Draws one to one, and only when all the rows come in a single call.
int rasterDC::SetDIBitsToDevice(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::int32_t srcX,
                                std::int32_t srcY, std::uint32_t startScan, std::uint32_t lines,
                                const std::uint8_t* bits, const bitmapInfoHeader& header, std::uint32_t) {
  if (header.bitCount != 24 || header.compression != 0 || srcX != 0 || srcY != 0 || startScan != 0 ||
      static_cast<std::int32_t>(w) != header.width || lines != h ||
      static_cast<std::int32_t>(h) != std::abs(header.height))
    return 0;
  const auto rows = static_cast<std::int32_t>(h);
  return paintBGR(x, y, header.width, rows, bits, header.width, rows, header.height > 0, 0, rows, false) ? rows : 0;
}

// The new context has its own handle table, also counting from 1, so a bitmap must be created in
// the context that will select it.
std::shared_ptr<deviceContext> rasterDC::CreateCompatibleDC() { return std::make_shared<rasterDC>(dpiX_, dpiY_, 0, 0); }

// The memory goes when the last shared pointer does; here only null is refused.
bool rasterDC::DeleteDC(std::shared_ptr<deviceContext> memory) { return memory != nullptr; }

// Only a negative height, top row first, is taken, because BitBlt reads the rows in that order.
// The pointer given out is valid until the object is deleted or the context ends.
gdiObject rasterDC::CreateDIBSection(const bitmapInfoHeader& header, std::uint32_t, std::uint8_t** bits) {
  if (header.bitCount != 24 || header.width <= 0 || header.height >= 0 || bits == nullptr) return 0;
  auto o = std::make_shared<object>();
  o->kind = kBitmap;
  o->bitmapWidth = header.width;
  o->bitmapHeight = -header.height;
  o->bits.assign((static_cast<std::size_t>(header.width) * 3 + 3) / 4 * 4 * static_cast<std::size_t>(o->bitmapHeight),
                 0);
  *bits = o->bits.data();
  const gdiObject h = next_++;
  objects_[h] = o;
  return h;
}

// Needs the bitmap's full width but may take fewer rows, counted from the top.
bool rasterDC::BitBlt(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, deviceContext& source,
                      std::int32_t srcX, std::int32_t srcY, std::uint32_t rop) {
  auto* memory = dynamic_cast<rasterDC*>(&source);
  if (memory == nullptr || rop != kSrcCopy || srcX != 0 || srcY != 0) return false;
  if (!memory->selected_.contains(kBitmap)) return false;
  const object* bitmap = memory->selectedOf(kBitmap);
  if (bitmap == nullptr || w != bitmap->bitmapWidth || h <= 0 || h > bitmap->bitmapHeight) return false;
  return paintBGR(x, y, w, h, bitmap->bits.data(), bitmap->bitmapWidth, bitmap->bitmapHeight, false, 0, h, false);
}

}  // namespace veltrano::devices::printer
