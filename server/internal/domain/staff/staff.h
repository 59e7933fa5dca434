// Staff at a shared workstation: the positions a person may take at the workbench, the staff entry of
// one account with its PIN hash, the length rule of a PIN and the accounts that can be offered.
//
// The position words here are the interface's; stored staff records spell positions in words of their
// own. Convert between the two by the numeric value only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::staff {

enum class Position : std::uint8_t { kFilling = 1, kShipping = 2, kPharmacist = 4 };

// "filling", "shipping", "pharmacist"; the empty word for any other value.
std::string_view String(Position p);

struct Entry {
  std::string AccountID;
  std::string PINHash;  // empty when the account has no PIN
  std::vector<Position> Positions;

  bool IsEmpty() const { return PINHash.empty() && Positions.empty(); }
  bool HasPIN() const { return !PINHash.empty(); }
  bool Offers(Position p) const;
};

struct Candidate {
  std::string AccountID;
  std::vector<std::string> Positions;  // words, in the entry's order
  bool HasPIN = false;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The positions the exact words name, each once, in the order filling, shipping, pharmacist; other
// words are ignored.
std::vector<Position> ParsePositions(const std::vector<std::string>& words);

// 4 to 32 code points (an invalid byte counts as one), any characters: "validation.too_short" with
// "minLength" or "validation.too_long" with "maxLength", both for the field "pin".
[[nodiscard]] Error ValidatePIN(std::string_view pin);

// The entries with a PIN (and, when a position is given, offering it), in their order.
std::vector<Candidate> Selectable(const std::vector<Entry>& entries, std::optional<Position> position);

}  // namespace veltrano::staff
