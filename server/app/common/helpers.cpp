/*
 * Mints random identifiers and joins the errors of several stages into one without repeating a
 * text.
 */
#include "server/app/common/helpers.h"

#include <array>
#include <set>

#include "base/codec.h"
#include "base/panic.h"
#include "base/rand.h"

namespace veltrano::app {
namespace {

// Appends the single errors in reading order and calls itself for joins inside joins. Empty errors
// are dropped, so the output holds only real ones.
void flatten(const Error& err, std::vector<Error>& out) {
  if (!err) return;
  if (errors::IsJoined(err)) {
    for (const Error& part : errors::Causes(err)) flatten(part, out);
    return;
  }
  out.push_back(err);
}

}  // namespace

std::string mintIdentifier() {
  std::array<std::uint8_t, 16> raw{};
  // Without the system's random source no identifier can be trusted to be unique.
  if (Error err = rand::Read(raw)) throw Panic(errors::Errorf("app: reading random bytes: %w", err));
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Result<std::string> mintLeaseID() { return mintIdentifier(); }

Error joinDistinct(const std::vector<Error>& errs) {
  std::vector<Error> flat;
  for (const Error& e : errs) flatten(e, flat);
  std::vector<Error> kept;
  std::set<std::string> seen;
  for (Error& e : flat) {
    // The text is copied into the set before the error is moved away. Only the first error with a
    // given text is inserted; later ones are dropped.
    if (seen.insert(e.Text()).second) kept.push_back(std::move(e));
  }
  return errors::Join(std::move(kept));
}

}  // namespace veltrano::app
