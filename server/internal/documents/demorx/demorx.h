// The specimen prescription of a demonstration installation: one A4 page that names the order and its
// positions and says plainly that it is no real prescription.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::documents::demorx {

struct Position {
  std::string Name;
  std::optional<double> Amount;  // grams
  std::string Type;
};

std::string Generate(std::string_view orderNumber, std::string_view firstName, std::string_view lastName,
                     std::string_view issuer, std::string_view fifth, const std::vector<Position>& positions);

}  // namespace veltrano::documents::demorx
