// The client of the sync service's avatar resource: read, replace and delete the profile picture of the
// account a sync credential stands for. Redirects are never followed and every answer must come from
// the configured HTTPS origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "server/internal/syncauth/syncauth.h"

namespace veltrano::syncclient {

inline const Error kErrUnusableConfiguration = errors::New("syncclient: unusable configuration");
inline const Error kErrUploadTooLarge = errors::New("syncclient: avatar upload is too large");
inline const Error kErrInvalidAnswer = errors::New("syncclient: upstream answer is invalid");
inline const Error kErrAnswerTooLarge = errors::New("syncclient: upstream answer is too large");
inline const Error kErrOtherOrigin = errors::New("syncclient: upstream answer came from another origin");

// Picture size, read and upload.
inline constexpr std::int64_t kMaxPictureBytes = 2097152;
// An upload answer or an error answer.
inline constexpr std::int64_t kMaxAnswerBytes = 65536;
// Time limit of the built-in sender when none is given.
inline constexpr std::chrono::seconds kDefaultTimeout{5};

inline constexpr std::string_view kAvatarPath = "/api/v1/media/avatar";

// Sends one request and gives its answer.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual Result<http::ClientResponse> Do(const Context& ctx, http::ClientRequest req) = 0;
};

// The built-in sender: an HTTP client with one time limit (kDefaultTimeout when not positive) that
// hands redirect answers back instead of following them and keeps bodies within the picture limit.
// transport is for a different trust store; the defaults suit the sync service.
std::shared_ptr<Doer> NewSender(std::chrono::nanoseconds timeout, http::TransportOptions transport = {});

struct Avatar {
  std::string Bytes;
  std::string ContentType;  // "image/png"
  std::string ETag;         // possibly empty
};

struct Upload {
  std::string SHA256;
  std::string ContentType;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};

// A refusal by the service: its status and its error code ("upstream.refused" when it gave none).
class Fault final : public ErrorNode {
 public:
  Fault(int status, std::string code) : Status(status), Code(std::move(code)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*syncclient.Fault"; }

  int Status;
  std::string Code;
};

// The first Fault in err's chain.
std::optional<Fault> AsFault(const Error& err);

class Client;

// origin: a bare HTTPS origin ("https://sync.example.com", a final "/" allowed). Without a sender the
// built-in one is used with timeout.
Result<Client> New(std::string_view origin, std::shared_ptr<Doer> sender = nullptr,
                   std::chrono::nanoseconds timeout = std::chrono::nanoseconds{0});

// Holds only read-only settings: any number of requests may use one client at once.
class Client {
 public:
  Result<Avatar> GetAvatar(const Context& ctx, const syncauth::Credential& credential) const;
  // A picture above kMaxPictureBytes fails with kErrUploadTooLarge before anything is sent.
  Result<Upload> PutAvatar(const Context& ctx, const syncauth::Credential& credential, std::string_view picture) const;
  // Only 204 counts as deleted.
  [[nodiscard]] Error DeleteAvatar(const Context& ctx, const syncauth::Credential& credential) const;

  // scheme "://" host, lower-cased.
  const std::string& Origin() const { return origin_; }
  // The absolute URL of the avatar resource.
  const std::string& AvatarURL() const { return avatar_; }

 private:
  friend Result<Client> New(std::string_view, std::shared_ptr<Doer>, std::chrono::nanoseconds);
  Client(std::string origin, std::string avatar, std::shared_ptr<Doer> http)
      : origin_(std::move(origin)), avatar_(std::move(avatar)), http_(std::move(http)) {}
  Result<http::ClientResponse> Call(const Context& ctx, std::string_view method, const syncauth::Credential& credential,
                                    std::string_view body) const;

  std::string origin_;
  std::string avatar_;
  std::shared_ptr<Doer> http_;
};

}  // namespace veltrano::syncclient
