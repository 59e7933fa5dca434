// The one place where an API handler writes its answer: JSON success answers, empty answers, the
// headers of PDF and image answers, and the error envelope with the status and help number of its code.
// Stateless; every call writes only to the request's own writer.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::response {

// Optional capabilities that wrapping writers offer (found by dynamic_cast), beside the cancellation
// noter and the diagnostic route of httpresponse.

// Told the code of every error envelope before it is written.
class ErrorCodeNoter {
 public:
  virtual ~ErrorCodeNoter() = default;
  virtual void NoteErrorCode(std::string_view code) = 0;
};

// Answers whether a cancellation is the echo of the request's spent time budget.
class RequestBudgetEchoer {
 public:
  virtual ~RequestBudgetEchoer() = default;
  virtual bool NoteRequestBudgetEcho() = 0;
};

// Told the pharmacy the request acted for.
class TenantNoter {
 public:
  virtual ~TenantNoter() = default;
  virtual void NoteTenant(const tenant::ID& tenant) = 0;
};

// Told who acted: the user, the name of their role, the device and the pharmacy.
class ActivityNoter {
 public:
  virtual ~ActivityNoter() = default;
  virtual void NoteActivity(std::string_view user_id, std::string_view role, std::string_view device_id,
                            const tenant::ID& tenant) = 0;
};

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// A time shown to a client: RFC 3339 in UTC with "Z" and a trimmed fraction; years outside 0..9999
// cannot be encoded. Decoding keeps the parsed offset; null leaves the value unchanged.
class Instant {
 public:
  Instant() = default;
  explicit Instant(time::Time t) : t_(t) {}
  time::Time Time() const { return t_; }
  friend bool operator==(const Instant&, const Instant&) = default;

 private:
  time::Time t_;
};
void to_json(json::Writer& w, const Instant& v);
Error from_json(const json::Value& j, Instant& v, json::Decoder& d);

// The error record of the envelope; empty members are left out when encoded.
struct Problem {
  std::string Code;
  apperr::Params Params;
  std::string RequestID;
  std::string Number;
};

// {"code":..,"params":{..},"requestId":..,"number":..} without HTML escaping, empty members left out.
Result<std::string> MarshalProblem(const Problem& p);

// The error as Error would answer it, without a request id.
Problem Describe(const Error& err);
// The status Error would send; 200 for no error.
int Status(const Error& err);

// Logs err and writes its envelope.
void Error(http::ResponseWriter& w, const veltrano::Error& err);
// Writes err's envelope as Error does but logs nothing, for refusals that are routine (the request
// line still carries the code); an error without an API code goes to Error.
void Quiet(http::ResponseWriter& w, const veltrano::Error& err);
// Logs err as Error does, without answering.
void Log(http::ResponseWriter& w, const veltrano::Error& err);

// Writes an already encoded JSON text (with its trailing line feed) as a success answer.
void JSONText(http::ResponseWriter& w, int status, std::string_view text);
// As JSONText, with "Cache-Control: private, no-store": the answer belongs to the session alone.
void PrivateJSONText(http::ResponseWriter& w, int status, std::string_view text);
// Encodes v and answers it; a value that cannot be encoded answers "internal.error" and sends none of it.
template <class T>
void JSON(http::ResponseWriter& w, int status, const T& v) {
  auto text = httpresponse::EncodeJSON(v);
  if (!text.has_value()) {
    httpresponse::LogInternal(w, "internal.error", text.error());
    Error(w, apperr::Internal(text.error()));
    return;
  }
  JSONText(w, status, *text);
}
// Strict decoding of r's body into target; a failure is answered with Error and gives false.
template <class T>
[[nodiscard]] bool DecodeJSON(http::ResponseWriter& w, http::Request& r, T& target) {
  if (veltrano::Error err = body::Decode(w, r, target)) {
    Error(w, err);
    return false;
  }
  return true;
}

// API headers and 204.
void NoContent(http::ResponseWriter& w);

// The attachment name for a document name: safe bytes only, at most 120 of them, "dokument" when none.
std::string SafePDFName(std::string_view name);
// The PDF header set; the caller writes 200 and the bytes.
void PDF(http::ResponseWriter& w, std::string_view name);
// The image header set; the caller writes the status and the bytes.
void Image(http::ResponseWriter& w, std::string_view media_type);

// True when r's method is allowed (HEAD with GET); otherwise answers 405 and returns false.
bool Allow(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& allowed);
// The Allow value: the methods plus HEAD with GET, sorted, ", "-joined.
std::string AllowValue(const std::vector<std::string>& allowed);
void MethodNotAllowed(http::ResponseWriter& w, const std::vector<std::string>& allowed);

// "1" up to one second, else whole seconds rounded up.
std::string RetryAfterValue(std::chrono::nanoseconds d);
void RetryAfter(http::ResponseWriter& w, std::chrono::nanoseconds d);

// Wraps each request's writer so that a 429 without Retry-After carries the fallback.
http::Middleware GuardRetryAfter(std::chrono::nanoseconds fallback);

// Sets the release-integrity marker when status is a token; anything else is logged and left out.
void ReleaseIntegrity(http::ResponseWriter& w, std::string_view status);

}  // namespace veltrano::response
