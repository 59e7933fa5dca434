#include "server/internal/domain/signatures/signatures.h"

#include "base/codec.h"
#include "server/internal/domain/signatures/png_codec.h"

namespace veltrano::signatures {

std::string String(Container c) {
  switch (c) {
    case Container::kRawPKCS11: return "raw-pkcs11";
    case Container::kSimulated: return "simulated";
    case Container::kCAdES: return "cades";
    case Container::kUnknown: break;
  }
  return "unknown";
}

bool Qualified(Container c) { return c == Container::kCAdES; }

std::optional<Certificate> Clone(const std::optional<Certificate>& c) {
  if (!c) return std::nullopt;
  return c->Clone();
}

namespace {

struct Decoded {
  std::string png;
  detail::RGBA image;
};

// Ink when the colour, weighed by its alpha on a 16-bit scale, lies more than 4095 below full for any
// channel; a transparent pixel is background, an opaque one is ink at 239 or darker in a channel.
bool IsInk(const std::uint8_t* px) {
  const std::uint32_t a = std::uint32_t{px[3]} * 257;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t c = std::uint32_t{px[i]} * 257 * px[3] / 255;
    if (a - c > 4095) return true;
  }
  return false;
}

// A blank pad and a fully inked one are both no signature.
bool HasInkAndBackground(const detail::RGBA& img) {
  bool ink = false;
  bool background = false;
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    if (IsInk(img.pixels.data() + i)) {
      ink = true;
    } else {
      background = true;
    }
    if (ink && background) return true;
  }
  return false;
}

Result<Decoded> DecodeImage(std::string_view text) {
  if (text.empty() || text.size() > kMaxDrawingText) return Fail(kErrInvalidDrawing);
  auto bytes = codec::Base64Decode(text);
  if (!bytes || bytes->size() > kMaxDrawingBytes) return Fail(kErrInvalidDrawing);
  // Only the one canonical spelling of the bytes: no line breaks, no missing padding, no stray bits.
  if (codec::Base64Encode(*bytes) != text) return Fail(kErrInvalidDrawing);
  const auto size = detail::CheckChunks(*bytes, kMaxDrawingWidth, kMaxDrawingHeight);
  if (!size) return Fail(kErrInvalidDrawing);
  auto image = detail::Decode(*bytes, *size);
  if (!image || !HasInkAndBackground(*image)) return Fail(kErrInvalidDrawing);
  return Decoded{std::move(*bytes), std::move(*image)};
}

}  // namespace

Result<Drawing> ParseDrawing(std::string_view text) {
  auto decoded = DecodeImage(text);
  if (!decoded) return Fail(decoded.error());
  const auto png = detail::Encode(decoded->image, kMaxDrawingBytes);
  if (!png) return Fail(kErrInvalidDrawing);
  return Drawing{codec::Base64Encode(*png)};
}

Error Drawing::Validate() const {
  auto decoded = DecodeImage(Image);
  return decoded ? Error() : decoded.error();
}

Error Drawing::ValidateCanonical() const {
  auto canonical = ParseDrawing(Image);
  if (!canonical) return canonical.error();
  return canonical->Image == Image ? Error() : kErrInvalidDrawing;
}

Result<std::string> Drawing::PNG() const {
  auto decoded = DecodeImage(Image);
  if (!decoded) return Fail(decoded.error());
  return std::move(decoded->png);
}

Error Validate(const std::optional<Drawing>& d) { return d ? d->Validate() : kErrInvalidDrawing; }
Error ValidateCanonical(const std::optional<Drawing>& d) { return d ? d->ValidateCanonical() : kErrInvalidDrawing; }
Result<std::string> PNG(const std::optional<Drawing>& d) {
  if (!d) return Fail(kErrInvalidDrawing);
  return d->PNG();
}
std::optional<Drawing> Clone(const std::optional<Drawing>& d) {
  if (!d) return std::nullopt;
  return d->Clone();
}

}  // namespace veltrano::signatures
