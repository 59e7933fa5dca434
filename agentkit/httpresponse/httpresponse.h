// What every HTTP answer of both programs shares: the security headers, the request id, the log records
// of refused and failed requests, cancellation noting and the JSON encoding of answers. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"

namespace veltrano::httpresponse {

inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";

// Optional capabilities of a response writer, found by dynamic_cast; none is required.

// The writer records that its request ended because the caller cancelled it, so that the request log
// records a cancellation rather than a failure.
class CancellationNoter {
 public:
  virtual ~CancellationNoter() = default;
  virtual void NoteRequestCancellation() = 0;
};

// The writer knows the route pattern that served the request ("" when none matched).
class DiagnosticRouter {
 public:
  virtual ~DiagnosticRouter() = default;
  virtual std::string DiagnosticRoute() const = 0;
};

// nosniff, no referrer, same-origin resources, no camera, microphone or geolocation; each replaces an
// earlier value.
void BaseHeaders(http::ResponseWriter& w);

// BaseHeaders, no framing, a Content-Security-Policy that allows nothing, no caching, then
// EnsureRequestID.
void APIHeaders(http::ResponseWriter& w);

// The request id already set on the answer, unchanged; otherwise a new one, set and returned.
std::string EnsureRequestID(http::ResponseWriter& w);

// The caller's X-Request-Id when acceptable, otherwise a new id; set on the answer (replacing any earlier
// one) and returned.
std::string AdoptRequestID(http::ResponseWriter& w, const http::Request& r);

// 1 to 64 characters, each an ASCII letter, a digit, '.', '_' or '-'.
bool AcceptableRequestID(std::string_view id);

// 32 lower-case hex digits from 16 bytes of the cryptographic random source.
std::string NewRequestID();

// Logs a refused or failed answer to the default logger: a caller's cancellation at info, a status below
// 500 at info with the cause's text (debug without a cause), 500 and above at error with err itself.
void LogProblem(http::ResponseWriter& w, std::string_view code, int status, const Error& err, const Error& cause);

// Logs an error that reached the response layer without a code of its own; code is the one sent instead.
void LogInternal(http::ResponseWriter& w, std::string_view code, const Error& err);

// True when err is only the caller's cancellation or an expired deadline, through any wrapping.
bool OnlyInterruption(const Error& err);

// The JSON text of v without HTML escaping, followed by one newline; the encoder's error on failure
// (non-finite numbers, invalid raw JSON).
template <class T>
Result<std::string> EncodeJSON(const T& v) {
  json::Encoder enc;
  enc.SetEscapeHTML(false);
  return enc.Encode(v);
}

}  // namespace veltrano::httpresponse
