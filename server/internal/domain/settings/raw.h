// Helpers over raw JSON members, shared by the readers of the package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::settings::detail {

// The members of a JSON object as their raw texts, the last of each name; nullopt when text is not one
// JSON object.
std::optional<std::map<std::string, std::string>> objectMembers(std::string_view text);

// An object of the members in ascending byte order of their names, each value compacted; fails when a
// value is not JSON.
Result<std::string> encodeObject(const std::map<std::string, std::string>& members);

// A JSON array of the raw elements, each compacted; a failure stops the program as writeObject does.
std::string writeArray(const std::vector<std::string>& items, std::string_view prefix = "settings");

// An object of the members in ascending byte order of their names, each value compacted. prefix names the
// package in the fault raised should a value not be JSON.
std::string writeObject(const std::map<std::string, std::string>& members, std::string_view prefix = "settings");

// True when the trimmed raw text is exactly lit ("true", "false", "null").
bool isLiteral(std::string_view raw, std::string_view lit);

// The value of a JSON string; empty for anything else, absent included.
std::string stringOf(std::string_view raw);

// A finite number: a JSON number (null reads as 0) or a JSON string whose trimmed content parses as a
// float; nullopt for anything else.
std::optional<double> number(std::string_view raw);

// The comparison key of a service address: scheme and host lower-cased, trailing "/" and white space
// removed, the rest kept.
std::string endpointKey(std::string_view url);

// The raw text starts, after white space, with c.
bool startsWith(std::string_view raw, char c);

}  // namespace veltrano::settings::detail
