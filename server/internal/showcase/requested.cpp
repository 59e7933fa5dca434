#include "server/internal/showcase/requested.h"

#include "base/text.h"

namespace veltrano::showcase {

bool Requested(const config::Lookup& lookup) {
  if (!lookup) return false;
  auto v = lookup(kEnvKey);
  if (!v) return false;
  std::string t(text::TrimSpace(*v));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t == "1" || t == "true";
}

}  // namespace veltrano::showcase
