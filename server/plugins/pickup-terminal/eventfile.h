// The terminal's event file: one movement of a box per line, seven comma-separated fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"

namespace veltrano::plugins::pickupterminal {

// A line longer than this many characters is unreadable and keeps only this many.
inline constexpr std::size_t kMaxLineRunes = 1024;
// A field longer than this many characters (after trimming) makes its line unreadable.
inline constexpr std::size_t kMaxFieldRunes = 128;
inline constexpr std::size_t kFieldsPerLine = 7;

// One line of the event file. An unreadable line carries only Number, Raw and Unreadable.
struct Line {
  int Number = 0;         // 1-based; blank lines count
  std::string Raw;        // the line without trailing carriage returns, as UTF-8, cut to kMaxLineRunes characters
  std::string Direction;  // "in" or "out"
  std::string Order;
  std::string DeviceStatus;
  std::string PickupCode;
  std::string Customer;
  std::string Compartment;
  time::Time OccurredAt;
  bool Unreadable = false;

  friend bool operator==(const Line& a, const Line& b) {
    return a.Number == b.Number && a.Raw == b.Raw && a.Direction == b.Direction && a.Order == b.Order &&
           a.DeviceStatus == b.DeviceStatus && a.PickupCode == b.PickupCode && a.Customer == b.Customer &&
           a.Compartment == b.Compartment && a.OccurredAt.Identical(b.OccurredAt) && a.Unreadable == b.Unreadable;
  }
};

// Every non-blank line of the file, in file order. Lines end at LF; trailing CRs are dropped; a last line
// without LF counts too. Each line is UTF-8 when its bytes are valid UTF-8, else ISO 8859-1.
std::vector<Line> ParseFile(std::string_view bytes, const time::Zone& zone);

// One line without its line feed, read in zone (trailing CRs dropped, ISO 8859-1 unless valid UTF-8); an
// unreadable line is no error.
Line ParseLine(int number, std::string_view text, const time::Zone& zone);

// The lines the file holds as they are numbered: every LF ends one, and bytes after the last LF make one
// more.
std::size_t CountLines(std::string_view bytes);

}  // namespace veltrano::plugins::pickupterminal
