// The named character references of HTML and the unescaping of HTML text with them. Package-internal.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace veltrano::telemedicine {

// A reference's name (with its ";" where it has one) and its one or two code points (second 0: one).
struct htmlEntity {
  std::string_view name;
  char32_t first;
  char32_t second;
};

// Sorted by name, bytewise; generated from data/html5_entities.json.
extern const htmlEntity kHTMLEntities[];
extern const std::size_t kHTMLEntityCount;

std::span<const htmlEntity> htmlEntities();
const htmlEntity* findHTMLEntity(std::string_view name);

// s with every named and numeric character reference resolved, as a standard HTML unescaper does.
std::string unescapeHTML(std::string_view s);

}  // namespace veltrano::telemedicine
