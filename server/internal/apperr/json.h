// The JSON forms of parameters and field problems, as the error envelope carries them. The encoding is
// the standard one of the wire: object members in key order, HTML-safe string escapes, shortest floats,
// times as RFC 3339 with nanoseconds.
#pragma once

#include <string>

#include "server/internal/apperr/apperr.h"

namespace veltrano::apperr {

struct JSONOptions {
  // < > & as \u003c \u003e \u0026, as the standard encoder does by default; API answers switch it off.
  bool escape_html = true;
};

// {"name": value, ...}; "{}" when empty. Fails only for a value JSON cannot hold (NaN, infinities).
Result<std::string> MarshalParams(const apperr::Params& params, JSONOptions opts = {});
// {"field":..., "code":..., "params":{...}}, "params" left out when empty.
Result<std::string> MarshalFieldError(const FieldError& entry, JSONOptions opts = {});
// [entry, ...].
Result<std::string> MarshalFields(const apperr::Fields& fields, JSONOptions opts = {});
// One parameter value.
Result<std::string> MarshalParamValue(const ParamValue& value, JSONOptions opts = {});

}  // namespace veltrano::apperr
