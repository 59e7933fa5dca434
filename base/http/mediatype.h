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

// Writes a media type as mime.FormatMediaType does: the type in lower case, the parameters in sorted
// order with lower-case names, values as tokens when they are, else quoted with \" and \\ escapes, and
// values that are not printable ASCII in the extended form of RFC 2231 (name*=utf-8''%XX...). Empty
// when the type or a parameter name is not a token.
std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string, std::less<>>& params);

}  // namespace veltrano::http
