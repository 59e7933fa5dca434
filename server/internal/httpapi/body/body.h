// Request bodies: the guard that checks size, media type and shape before any handler runs, strict
// decoding of JSON objects, and the event-stream tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::body {

inline constexpr std::int64_t kJSONLimit = 1048576;

// A route whose body is not JSON.
struct RawPolicy {
  std::string Method;  // compared exactly
  std::string Path;    // compared exactly
  // Zero or negative means kJSONLimit.
  std::int64_t MaxBytes = 0;
  // An entry ending in "*" allows every media type beginning with the text before it.
  std::vector<std::string> MediaTypes;
  // Empty means "request.body_too_large".
  std::string TooLargeCode;
  // The handler tests the media type itself, once the session is authenticated.
  bool MediaTypeAfterAuthentication = false;
};

// Answers a refusal; the API handler passes the error envelope.
using Refuse = std::function<void(http::ResponseWriter&, const Error&)>;

// The raw-body routes of the API handler.
std::vector<RawPolicy> APIRawBodies();

// Per request: the raw-body test for a route of the table, else the JSON test; a refusal goes to
// refuse and ends the request.
http::Middleware Guard(std::vector<RawPolicy> table, Refuse refuse);

// Size, media type and first byte of a JSON body; leaves the body readable from its start, capped.
Error CheckJSON(http::Request& r);
// The media type of a present, non-empty body against the policy's types.
Error RawMediaType(const http::Request& r, const RawPolicy& policy);

// A body that yields prefix (bytes already read from rest) and then the rest of rest.
std::shared_ptr<http::Reader> Restitched(std::string prefix, std::shared_ptr<http::Reader> rest);

// The first Accept line names text/event-stream.
bool AcceptsEventStream(const http::Header& h);
// Content-Type is text/event-stream.
bool IsEventStream(const http::Header& h);

namespace detail {
// The body text after CheckJSON, or the mapped read failure.
Result<std::string> ReadChecked(http::Request& r);
// Maps a decoding failure to its code.
Error MapDecodeError(const Error& err);
json::DecodeOptions StrictOptions();
bool Blank(std::string_view text);
}  // namespace detail

// CheckJSON, then strict decoding of one object into target: unknown members refused, names matched
// exactly else without regard to case, the later of repeated members wins, null leaves a field. An
// empty body leaves target unchanged.
template <class T>
[[nodiscard]] Error Decode(http::ResponseWriter& /*w*/, http::Request& r, T& target) {
  auto text = detail::ReadChecked(r);
  if (!text.has_value()) return text.error();
  if (detail::Blank(*text)) return {};
  if (Error err = json::Unmarshal(*text, target, detail::StrictOptions())) return detail::MapDecodeError(err);
  return {};
}

}  // namespace veltrano::body
