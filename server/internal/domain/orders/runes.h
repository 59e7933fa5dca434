// Characters that order texts refuse; shared by the parsers of this package.
#pragma once

namespace veltrano::orders::detail {

// C0 controls, DEL and C1 controls.
inline bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Controls and the line and paragraph separators, which would break a list or a label line.
inline bool BreaksLine(char32_t r) { return IsControl(r) || r == 0x2028 || r == 0x2029; }

}  // namespace veltrano::orders::detail
