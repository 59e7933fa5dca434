// Label layouts as the printing side reads them: a layout's kind, its size in points and the type sizes
// of its fields, and the standard layouts of each label kind, which the label subsystem registers at
// start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::labellayout {

struct Field {
  std::string Key;
  double FontSizePt = 0;  // type size; 0: the field prints no text

  friend bool operator==(const Field&, const Field&) = default;
};

struct Layout {
  std::string Kind;  // "patient", ...
  double WidthPt = 0;
  double HeightPt = 0;
  std::vector<Field> Fields;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// The smallest type size, in points, that the layout prints; 0 when it prints no text.
double SmallestType(const Layout& layout);

// The standard layout of a label kind; the zero layout while none is registered for it.
Layout Standard(std::string_view kind);

// Makes layout the standard one of its kind (a later registration replaces an earlier one).
void RegisterStandard(const Layout& layout);

}  // namespace veltrano::labellayout
