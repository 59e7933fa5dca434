/*
 * Requests an image through the transport and puts the answer through three checks in turn: status
 * 200, an allowed type, and first bytes that fit the type. Each failed check wraps its own
 * sentinel error, so callers can tell the causes apart.
 */
#include "server/internal/platform/imagefetch/imagefetch.h"

#include "base/text.h"

namespace veltrano::imagefetch {

namespace {

// Any type but the first two is taken for WebP, so the caller narrows the type first. The size
// test must lead, because substr(8, 4) throws on a body under 8 bytes.
bool Matches(std::string_view type, std::string_view body) {
  if (type == "image/png") return body.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (type == "image/jpeg") return body.starts_with("\xff\xd8\xff");
  return body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP";
}

}  // namespace

Fetcher New(std::shared_ptr<transport::Transport> transport) { return Fetcher(std::move(transport)); }

Result<Image> Fetcher::Fetch(const Context& ctx, std::string_view url) const {
  transport::Request req{.URL = std::string(url),
                         .AllowCrossOriginRedirects = true,
                         .Redirect = transport::RedirectMode::Follow,
                         .MaxRedirects = kMaxRedirects,
                         .MaxResponseBytes = kMaxBytes,
                         .Timeout = kTimeout};
  req.Header.Set("Accept", "image/png,image/jpeg,image/webp");
  req.Header.Set("User-Agent", "Veltrano/1.0");
  auto resp = transport_->Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->Status != 200) return Fail(errors::Errorf("%w: answered %d", kErrNotServed, resp->Status));
  const std::string served = resp->Header.Get("Content-Type");
  // Without a semicolon find gives npos and the whole value is kept. "Image/PNG; charset=binary"
  // becomes "image/png".
  std::string type = text::ToLower(text::TrimSpace(std::string_view(served).substr(0, served.find(';'))));
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp") {
    return Fail(errors::Errorf("%w: %q", kErrFormatNotAllowed, type));
  }
  if (!Matches(type, resp->Body)) return Fail(errors::Errorf("%w: %q", kErrDataMismatch, type));
  return Image{.Body = std::move(resp->Body), .ContentType = std::move(type)};
}

}  // namespace veltrano::imagefetch
