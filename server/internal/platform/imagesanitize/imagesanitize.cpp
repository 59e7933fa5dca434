/*
 * Reads a PNG or JPEG body up to a byte limit, decodes it, shrinks it if it is too large and
 * returns a newly encoded PNG, so that the input contributes pixels and no other content. Size,
 * markup, magic bytes, header sides and JPEG scan count are checked in that order before any pixel
 * is decoded. A table entry per format supplies the header reader and the decoder. Resampling
 * averages premultiplied 16-bit samples and writes straight 8-bit RGBA for the encoder. Refusals
 * carry a "media." code around their cause; an encoding failure is internal.
 */
#include "server/internal/platform/imagesanitize/imagesanitize.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/platform/imagesanitize/codec.h"

namespace veltrano::imagesanitize {

namespace {

using detail::Header;
using detail::Layout;
using detail::Picture;

struct Format {
  bool jpeg;
  std::string_view magic;
  // header runs first, and its checked result is passed to decode.
  Result<Header> (*header)(std::string_view);
  Result<Picture> (*decode)(std::string_view, const Header&);
};

constexpr std::string_view kPNGMagic{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kJPEGMagic{"\xff\xd8\xff", 3};

const Format kFormats[] = {
    {false, kPNGMagic, detail::ReadPNGHeader, detail::DecodePNG},
    {true, kJPEGMagic, detail::ReadJPEGHeader, detail::DecodeJPEG},
};

apperr::Error TooLarge(Error cause) {
  return apperr::New("media.too_large").WithParams(apperr::MustParams({{"limit", kMaxBytes}})).Wrap(std::move(cause));
}
apperr::Error Refused(std::string code, Error cause) { return apperr::New(std::move(code)).Wrap(std::move(cause)); }

// Step 4: a body that begins, after white space, with "<" within its first 512 bytes is markup.
Error RefuseMarkup(std::string_view body) {
  const std::string_view window = body.substr(0, kMarkupWindow);
  std::size_t pos = 0;
  while (pos < window.size()) {
    const auto r = text::DecodeRune(window, pos);
    if (!text::IsSpace(r.rune)) break;
    // Steps by the length of the rune, so a space of several bytes is skipped whole.
    pos += std::size_t(r.size);
  }
  // An empty Error means no markup was found. A window of white space alone also ends here and is
  // refused later, as neither magic begins with white space.
  if (pos >= window.size() || window[pos] != '<') return {};
  const std::string lower = text::ToLower(window);
  // Looks through the whole window, as a declaration or comment may come before the svg tag. A tag
  // beyond the window gets the general markup refusal below.
  if (lower.find("<svg") != std::string::npos || lower.find("doctype svg") != std::string::npos) {
    return Refused("media.vector_refused", errors::New("SVG is executable markup, not a picture (ADR-0029)"));
  }
  return Refused("media.unsupported_format", errors::New("the body begins as markup, not as an image"));
}

const Format* FormatOf(std::string_view body) {
  for (const auto& f : kFormats) {
    if (body.starts_with(f.magic)) return &f;
  }
  return nullptr;
}

Error CheckHeaderDimensions(const Format& f, std::string_view body, Header& out) {
  auto h = f.header(body);
  if (!h) return Refused("media.unreadable", h.error());
  if (h->width < 1 || h->height < 1) return Refused("media.dimensions_out_of_range", errors::New("a side is zero"));
  // The product is taken in 64 bits and only when both sides are within kMaxSide. The area limit
  // is needed besides, because it bounds the memory for decoded pixels, up to 8 bytes each.
  if (h->width > kMaxSide || h->height > kMaxSide || h->width * h->height > kMaxArea) {
    return apperr::New("media.dimensions_out_of_range")
        .WithParams(apperr::MustParams({{"max", kMaxSide}}))
        .Wrap(errors::Errorf("%dx%d", h->width, h->height));
  }
  out = *h;
  return {};
}

// Counts the byte pair FF DA, the JPEG start-of-scan marker, without parsing segments. A pair that
// happens to lie in other data counts too, so the number may be too high but not too low.
std::size_t CountScans(std::string_view body) {
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    if (p[i] == 0xFF && p[i + 1] == 0xDA) ++n;
  }
  return n;
}

struct Size {
  int w;
  int h;
};

// Scales the longer side to the limit and the other in proportion, rounded down; smaller pictures
// are never enlarged. With a limit of 1000, 4000 x 10 gives 1000 x 2, and 4000 x 1 would give a
// height of 0, which is raised to 1.
Size Fit(int w, int h) {
  if (w <= kMaxResultSide && h <= kMaxResultSide) return {w, h};
  if (h > w) {
    return {std::max(1, int(std::int64_t(w) * kMaxResultSide / h)), kMaxResultSide};
  }
  return {kMaxResultSide, std::max(1, int(std::int64_t(h) * kMaxResultSide / w))};
}

// Sample accessors: each gives a source pixel as 16-bit premultiplied red, green, blue and alpha.
struct RGBA8 {
  static constexpr std::size_t kBytes = 4;
  static void Add(const std::uint8_t* p, std::uint64_t* sum) {
    // The factor 257 stretches 8 bits over 16: 255 becomes 65535 and 128 becomes 32896.
    const std::uint32_t a = std::uint32_t{p[3]} * 257;
    // The largest product, 65535 * 65535, still fits in 32 unsigned bits. A colour of 255 at alpha
    // 128 adds 32896.
    for (int c = 0; c < 3; ++c) sum[c] += std::uint32_t{p[c]} * 257 * a / 65535;
    sum[3] += a;
  }
};
struct RGBA16 {
  static constexpr std::size_t kBytes = 8;
  static std::uint32_t At(const std::uint8_t* p, int c) { return (std::uint32_t{p[2 * c]} << 8) | p[2 * c + 1]; }
  static void Add(const std::uint8_t* p, std::uint64_t* sum) {
    const std::uint32_t a = At(p, 3);
    for (int c = 0; c < 3; ++c) sum[c] += At(p, c) * a / 65535;
    sum[3] += a;
  }
};
struct RGB8 {
  static constexpr std::size_t kBytes = 3;
  static void Add(const std::uint8_t* p, std::uint64_t* sum) {
    for (int c = 0; c < 3; ++c) sum[c] += std::uint32_t{p[c]} * 257;
    sum[3] += 65535;
  }
};
// Adobe CMYK stores inverted samples, so ink-free white is 255: each colour is c * k in 16 bits.
struct CMYK8 {
  static constexpr std::size_t kBytes = 4;
  static void Add(const std::uint8_t* p, std::uint64_t* sum) {
    const std::uint32_t k = std::uint32_t{p[3]} * 257;
    // A k of 255 leaves the colour as it is, and a k of 0 gives black whatever the colour.
    for (int c = 0; c < 3; ++c) sum[c] += std::uint32_t{p[c]} * 257 * k / 65535;
    sum[3] += 65535;
  }
};

// The first source index of each target cell along one axis, then the end of the last: cell i covers
// [bounds[i], max(bounds[i+1'], bounds[i] + 1)) where bounds[i+1'] = (i+1)*S/T.
std::vector<int> Bounds(int source, int target) {
  // Ten source pixels in four cells give 0, 2, 5, 7, 10, so the cells take 2, 3, 2 and 3 pixels.
  // Neighbours share a bound, which leaves no gap between them.
  std::vector<int> b(std::size_t(target) + 1);
  for (int i = 0; i <= target; ++i) b[std::size_t(i)] = int(std::int64_t(i) * source / target);
  return b;
}

// Gives each target pixel the plain average of its source cell. Summing premultiplied colours
// keeps transparent pixels from tinting the result. out must hold tw * th * 4 bytes.
template <class Px>
void BoxSample(const Picture& src, int tw, int th, std::uint8_t* out) {
  const auto xs = Bounds(src.width, tw);
  const auto ys = Bounds(src.height, th);
  const std::size_t stride = std::size_t(src.width) * Px::kBytes;
  for (int y = 0; y < th; ++y) {
    const int y0 = ys[std::size_t(y)];
    // Keeps at least one row in the cell; an empty cell would make count zero, and count is a
    // divisor below.
    const int y1 = std::max(ys[std::size_t(y) + 1], y0 + 1);
    for (int x = 0; x < tw; ++x) {
      const int x0 = xs[std::size_t(x)];
      const int x1 = std::max(xs[std::size_t(x) + 1], x0 + 1);
      // 64 bits are needed, as 16-bit samples can overflow a 32-bit sum once a cell has more than
      // 65537 pixels.
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = src.pixels.get() + std::size_t(sy) * stride;
        for (int sx = x0; sx < x1; ++sx) Px::Add(row + std::size_t(sx) * Px::kBytes, sum);
      }
      const auto count = std::uint64_t(y1 - y0) * std::uint64_t(x1 - x0);
      const auto a = std::uint32_t(sum[3] / count);
      std::uint8_t* o = out + (std::size_t(y) * std::size_t(tw) + std::size_t(x)) * 4;
      if (a == 65535) {
        for (int c = 0; c < 3; ++c) o[c] = std::uint8_t(std::uint32_t(sum[c] / count) >> 8);
        o[3] = 255;
      } else if (a == 0) {
        // Fully transparent cells are handled apart, since the branch below divides by alpha.
        std::memset(o, 0, 4);
      } else {
        // Undoes the premultiplication: a colour average of 32896 at alpha 32896 gives 65535, and
        // its high byte is 255. No premultiplied colour exceeds its alpha, so the quotient stays
        // within 16 bits.
        for (int c = 0; c < 3; ++c) o[c] = std::uint8_t(std::uint32_t(sum[c] / count) * 65535u / a >> 8);
        o[3] = std::uint8_t(a >> 8);
      }
    }
  }
}

// A new layout needs a case here, or out stays as it was.
void Resample(const Picture& src, int tw, int th, std::uint8_t* out) {
  switch (src.layout) {
    case Layout::kRGBA8: return BoxSample<RGBA8>(src, tw, th, out);
    case Layout::kRGBA16: return BoxSample<RGBA16>(src, tw, th, out);
    case Layout::kRGB8: return BoxSample<RGB8>(src, tw, th, out);
    case Layout::kCMYK8: return BoxSample<CMYK8>(src, tw, th, out);
  }
}

}  // namespace

Result<Sanitised> Sanitise(io::Reader& body, std::int64_t declared) {
  // The declared length only allows an early refusal; the bytes counted below decide.
  if (declared > kMaxBytes) return Fail(TooLarge(errors::Errorf("declared %d bytes", declared)));

  std::string data;
  // One byte over the limit tells a body that is too large from one that fills the limit exactly,
  // without reading the rest.
  constexpr std::size_t kReadLimit = std::size_t(kMaxBytes) + 1;
  data.resize(kReadLimit);
  std::size_t have = 0;
  while (have < kReadLimit) {
    // A read may deliver less than asked for, so the loop goes on until the end of the body or a
    // full buffer.
    auto n = body.Read(std::span<char>(data.data() + have, kReadLimit - have));
    if (!n) {
      if (errors::Is(n.error(), errors::kEOF)) break;
      return Fail(Refused("media.unreadable", n.error()));
    }
    have += *n;
  }
  data.resize(have);
  if (have > std::size_t(kMaxBytes)) {
    return Fail(TooLarge(errors::New("the body is larger than the declared length")));
  }
  if (have == 0) return Fail(Refused("media.unreadable", errors::New("empty body")));

  if (auto err = RefuseMarkup(data)) return Fail(err);
  const Format* format = FormatOf(data);
  if (format == nullptr) {
    return Fail(Refused("media.unsupported_format", errors::New("the magic bytes name neither PNG nor JPEG")));
  }
  Header header;
  if (auto err = CheckHeaderDimensions(*format, data, header)) return Fail(err);
  // A progressive JPEG may spread its picture over many scans, each adding decoding work that the
  // size limits do not bound.
  if (format->jpeg && CountScans(data) > std::size_t(kMaxScans)) {
    return Fail(Refused("media.unsupported_format", errors::New("more JPEG scans than any encoder writes")));
  }
  auto picture = format->decode(data, header);
  if (!picture) return Fail(Refused("media.unreadable", picture.error()));

  const Size target = Fit(picture->width, picture->height);
  std::vector<std::uint8_t> raster(std::size_t(target.w) * std::size_t(target.h) * 4);
  Resample(*picture, target.w, target.h, raster.data());
  // Releases the decoded samples before encoding, so they do not add to the memory held for the
  // raster and the PNG.
  picture->pixels.reset();

  auto png = detail::EncodePNG(raster.data(), target.w, target.h);
  if (!png) return Fail(apperr::Internal(errors::Errorf("re-encoding: %w", png.error())));
  return Sanitised{.Body = std::move(*png), .ContentType = "image/png", .Width = target.w, .Height = target.h};
}

}  // namespace veltrano::imagesanitize
