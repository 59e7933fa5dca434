// How plug-in handlers answer, in the API's own forms: strict JSON bodies in, JSON or PDF out, errors as
// the error envelope (the store's sentinels as API codes), field faults against the server's contract,
// and the code and reason of an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::plugin {

// Decodes the body strictly into target; on a fault it has answered it and gives false.
template <class T>
[[nodiscard]] bool Decode(http::ResponseWriter& w, http::Request& r, T& target) {
  return response::DecodeJSON(w, r, target);
}

template <class T>
void JSON(http::ResponseWriter& w, int status, const T& value) {
  response::JSON(w, status, value);
}

// The PDF headers (inline, a cleaned name ending in ".pdf", no caching), 200 and the bytes.
void PDF(http::ResponseWriter& w, std::string_view name, std::string_view bytes);

// Answers err: the store's not-found as "resource.not_found", its version conflict and already-exists as
// "resource.conflict", everything else as the error envelope does.
void Fail(http::ResponseWriter& w, const Error& err);

// None for an absent or zero time.
std::optional<response::Instant> InstantOrNil(const std::optional<time::Time>& t);

// The field faults of one request. Every adder panics on a field name the server's contract does not
// know: that is a programming error.
class Faults {
 public:
  Faults& Required(std::string_view field);
  Faults& TooLong(std::string_view field, std::int64_t max);
  Faults& Malformed(std::string_view field);
  Faults& OutOfRange(std::string_view field, std::int64_t min, std::int64_t max);
  // None without faults, else "validation.failed" with the fields.
  [[nodiscard]] Error Err() const;

 private:
  apperr::ValidationError faults_;
};

Faults NewFaults();

// "" for no error, "resource.not_found" for the store's not-found, an API error's code, else
// "internal.error".
std::string CodeOf(const Error& err);
// An API error's "reason" when it is a text, else "".
std::string ReasonOf(const Error& err);

}  // namespace veltrano::plugin
