/*
 * Carries a client's version text in a request context, normalised on the way in so that a reader
 * gets either a well-formed version or an empty string.
 */
#include "server/internal/networkpairing/clientversion.h"

namespace veltrano::networkpairing {

namespace {
const ContextKey<std::string> kClientVersionKey;

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool wellFormed(std::string_view v) {
  if (v.empty() || v.size() > 64 || !alnum(v[0])) return false;
  for (char c : v.substr(1)) {
    if (!alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}
}  // namespace

std::string NormalizeClientVersion(std::string_view version) {
  return wellFormed(version) ? std::string(version) : std::string();
}

// Malformed texts do not match even when they are identical, so two absent versions, both read
// back as "", do not count as the same.
bool SameVersion(std::string_view a, std::string_view b) { return wellFormed(a) && wellFormed(b) && a == b; }

Context WithClientVersion(const Context& ctx, std::string version) {
  return WithValue(ctx, kClientVersionKey, NormalizeClientVersion(version));
}

std::string ClientVersionFrom(const Context& ctx) {
  const std::string* v = ctx.Value(kClientVersionKey);
  return v ? *v : std::string();
}

}  // namespace veltrano::networkpairing
