/*
 * Translates between position words and Position values, checks the length of a PIN and picks the
 * accounts a workstation can offer. ParsePositions and Selectable both take their words from
 * String, so each spelling is kept in one place.
 */
#include "server/internal/domain/staff/staff.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::staff {

namespace {

constexpr std::int64_t kMinPINLength = 4;
constexpr std::int64_t kMaxPINLength = 32;

// In canonical order.
constexpr std::array<Position, 3> kPositions = {Position::kFilling, Position::kShipping, Position::kPharmacist};

}  // namespace

std::string_view String(Position p) {
  switch (p) {
    case Position::kFilling: return "filling";
    case Position::kShipping: return "shipping";
    case Position::kPharmacist: return "pharmacist";
  }
  return "";
}

bool Entry::Offers(Position p) const { return std::find(Positions.begin(), Positions.end(), p) != Positions.end(); }

std::vector<Position> ParsePositions(const std::vector<std::string>& words) {
  std::vector<Position> out;
  // Looping over kPositions and not over the words fixes the order and drops repeats:
  // "pharmacist", "filling", "filling" gives filling, pharmacist.
  for (Position p : kPositions) {
    if (std::find(words.begin(), words.end(), String(p)) != words.end()) out.push_back(p);
  }
  return out;
}

Error ValidatePIN(std::string_view pin) {
  // Counts code points, not bytes, so four two-byte letters pass the minimum. Both bounds are
  // inclusive.
  const auto n = static_cast<std::int64_t>(text::RuneCount(pin));
  const apperr::Field field = apperr::MustField("pin");
  if (n < kMinPINLength) {
    return apperr::Invalid("validation.too_short")
        .WithParams(apperr::WithField(field, apperr::MustParams({{"minLength", kMinPINLength}})));
  }
  if (n > kMaxPINLength) {
    return apperr::Invalid("validation.too_long")
        .WithParams(apperr::WithField(field, apperr::MustParams({{"maxLength", kMaxPINLength}})));
  }
  return {};
}

std::vector<Candidate> Selectable(const std::vector<Entry>& entries, std::optional<Position> position) {
  std::vector<Candidate> out;
  for (const Entry& e : entries) {
    if (!e.HasPIN()) continue;
    if (position && !e.Offers(*position)) continue;
    // HasPIN is true because entries without a PIN were skipped above; the hash itself is not
    // copied into the candidate.
    Candidate c{e.AccountID, {}, true};
    for (Position p : e.Positions) c.Positions.emplace_back(String(p));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace veltrano::staff
