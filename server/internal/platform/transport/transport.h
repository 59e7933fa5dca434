// The guarded outbound HTTPS transport. Every outbound request whose target comes from configuration or
// stored data goes through it: HTTPS only, no credentials in the URL, public addresses only (each hop's
// name resolved afresh, every address tested, the connection made only to the tested addresses),
// bounded request and answer bodies, answer headers and time, and redirects within a count and
// normally within the origin. Read-only after New; shared by any number of concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/header.h"
#include "base/net/ip.h"

namespace veltrano::transport {

inline const Error kErrTargetUnusable = errors::New("transport: the target URL is unusable");
inline const Error kErrTargetCredentials = errors::New("transport: the target URL carries credentials");
inline const Error kErrTargetNotHTTPS = errors::New("transport: the target is not HTTPS");
inline const Error kErrTargetNotPublic = errors::New("transport: the target is not publicly reachable");
inline const Error kErrRedirectMissingOrDeep = errors::New("transport: the redirect is missing or too deep");
inline const Error kErrRedirectNotAllowed = errors::New("transport: a redirect is not allowed here");
inline const Error kErrRedirectLeavesOrigin = errors::New("transport: the redirect leaves the origin");
inline const Error kErrBodyCrossesOrigin = errors::New("transport: a body may not cross an origin boundary");
inline const Error kErrRequestTooLarge = errors::New("transport: the request body is larger than the ceiling");
inline const Error kErrAnswerTooLarge = errors::New("transport: the answer is larger than the ceiling");
inline const Error kErrTimedOut = errors::New("transport: the request ran out of time");

inline constexpr std::size_t kMaxTargetBytes = 8192;
inline constexpr std::size_t kMaxRequestBytes = 2 << 20;
inline constexpr std::int64_t kDefaultResponseBytes = 4 << 20;
inline constexpr std::int64_t kMaxResponseBytes = 32 << 20;
inline constexpr int kDefaultRedirects = 3;
inline constexpr int kMaxRedirects = 5;
inline constexpr std::int64_t kRedirectDrainBytes = 4096;
inline constexpr std::int64_t kMaxAnswerHeaderBytes = 32768;
inline constexpr std::chrono::seconds kDefaultTimeout{15};
inline constexpr std::chrono::seconds kMaxTimeout{60};

// What Do does with a redirect answer.
enum class RedirectMode : std::uint8_t {
  Follow = 0,  // follow it under the redirect rules
  Return = 1,  // hand it back as the result, its body read under the ceiling
  Refuse = 2,  // fail with kErrRedirectNotAllowed
};

struct Request {
  // Trimmed and upper-cased; empty means "GET".
  std::string Method{};
  // The absolute target URL.
  std::string URL{};
  http::Header Header{};
  // None when empty.
  std::string Body{};
  bool AllowCrossOriginRedirects = false;
  RedirectMode Redirect = RedirectMode::Follow;
  // Zero or less means 3; above 5 counts as 5.
  int MaxRedirects = 0;
  // The answer-body ceiling: zero or less means 4 MiB; above 32 MiB counts as 32 MiB.
  std::int64_t MaxResponseBytes = 0;
  // The limit over every hop and the final body: zero or less means 15 s; above 60 s counts as 60 s.
  std::chrono::nanoseconds Timeout{0};
};

struct Response {
  // The answer's status; one outside 200..599 is reported as 502.
  int Status = 0;
  http::Header Header{};
  // Not read for 204, 205 and 304.
  std::string Body{};
  // The target of the last hop.
  std::string URL{};
};

// The addresses of a host name (both families).
using Resolver = std::function<Result<std::vector<net::Addr>>(const Context& ctx, std::string_view host)>;
// Whether an address may be connected to.
using Reachability = std::function<bool(const net::Addr& addr)>;

class Transport final : public http::RoundTripper {
 public:
  // Without a resolver the system's (both families); without a test netaddr::IsPublic; without roots
  // the system's trusted certificates. Everything in the system passes none of them: private and
  // loopback targets are reachable only through a test given here, never per request.
  static std::shared_ptr<Transport> New(Resolver resolve = {}, Reachability reachable = {}, std::string roots_pem = {});
  // Waits for the closing of connections that lost a dial race.
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One whole exchange under every rule; the answer's body is read under the ceiling.
  Result<Response> Do(const Context& ctx, Request req) const;

  // One exchange under the target rules and the pinned dial only, for an http::Client that keeps its
  // own time limit and redirect policy. The answer and error of the connection layer come back as they
  // are, redirects included.
  Result<http::ClientResponse> RoundTrip(const Context& ctx, const http::ClientRequest& req) override;

  struct Core;

 private:
  Transport(Resolver resolve, Reachability reachable, std::string roots_pem);
  std::shared_ptr<Core> core_;
  std::unique_ptr<http::CurlTransport> conn_;
};

}  // namespace veltrano::transport
