/*
 * Reads the request flag through the lookup it is handed; an empty lookup or an absent key counts
 * as not requested.
 */
#include "server/internal/showcase/requested.h"

#include "base/text.h"

namespace veltrano::showcase {

bool Requested(const config::Lookup& lookup) {
  if (!lookup) return false;
  auto v = lookup(kEnvKey);
  if (!v) return false;
  const std::string t = text::ToLower(text::TrimSpace(*v));
  return t == "1" || t == "true";
}

}  // namespace veltrano::showcase
