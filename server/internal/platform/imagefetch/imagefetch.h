// Fetches a remote image (the pharmacy's logo) over the guarded outbound transport and accepts it only
// when the served type is PNG, JPEG or WebP and the body's first bytes match that type. The body is not
// sanitised here; whoever stores it does that.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/platform/transport/transport.h"

namespace veltrano::imagefetch {

inline const Error kErrNotServed = errors::New("imagefetch: the image was not served");
inline const Error kErrFormatNotAllowed = errors::New("imagefetch: the image format is not allowed");
inline const Error kErrDataMismatch = errors::New("imagefetch: the image data do not match the declared format");

inline constexpr std::int64_t kMaxBytes = 5 << 20;
inline constexpr int kMaxRedirects = 3;
inline constexpr std::chrono::seconds kTimeout{10};

struct Image {
  std::string Body;         // as served
  std::string ContentType;  // "image/png", "image/jpeg" or "image/webp"
};

// Holds only its transport; shared by concurrent callers as far as the transport allows.
class Fetcher {
 public:
  explicit Fetcher(std::shared_ptr<transport::Transport> transport) : transport_(std::move(transport)) {}

  // One GET of the absolute address; transport errors come back unchanged.
  Result<Image> Fetch(const Context& ctx, std::string_view url) const;

 private:
  std::shared_ptr<transport::Transport> transport_;
};

Fetcher New(std::shared_ptr<transport::Transport> transport);

}  // namespace veltrano::imagefetch
