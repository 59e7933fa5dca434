// Reading single members of a settings document by key path; for the operations of this package only.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::repository::settings {

// "validation.malformed" unless raw is one JSON object (white space around it allowed); the cause is the
// parse error, none for the literal null.
[[nodiscard]] Error checkObject(std::string_view raw);

struct Member {
  std::string json;  // the member's JSON text as written
  bool found = false;
};

// The member at path. The document itself not being an object is an error; an intermediate member that
// is not an object, a missing name or a null value is not found. An empty path gives the document.
Result<Member> lookup(std::string_view raw, const Path& path);

// The boolean at path; absent or not a boolean reads as false.
Result<bool> boolean(std::string_view raw, const Path& path);

struct Number {
  double value = 0;
  bool found = false;
};
// A JSON number, or a string holding only a decimal number between blanks; anything else is absent.
Result<Number> number(std::string_view raw, const Path& path);

struct Text {
  std::string value;   // trimmed
  bool found = false;  // the trimmed string is not empty
};
// The string at path trimmed of white space; a non-string reads as empty.
Result<Text> text(std::string_view raw, const Path& path);

}  // namespace veltrano::repository::settings
