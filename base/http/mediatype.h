// Media types of Content-Type and Accept values, parsed as mime.ParseMediaType does.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::http {

inline const Error kErrNoMediaType = errors::New("mime: no media type");
inline const Error kErrInvalidMediaParameter = errors::New("mime: invalid media parameter");

struct MediaType {
  // Lower case: "type/subtype" (or a lone token).
  std::string type;
  // Names in lower case; values as given, quoted strings unquoted.
  std::map<std::string, std::string, std::less<>> params;
};

// Parses "type/subtype; name=value; ..."; names are tokens, values tokens or quoted strings; a repeated
// parameter name fails.
Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace veltrano::http
