#include "server/internal/networkpairing/clientversion.h"

namespace veltrano::networkpairing {

namespace {
const ContextKey<std::string> kClientVersionKey;
}  // namespace

Context WithClientVersion(const Context& ctx, std::string version) {
  return WithValue(ctx, kClientVersionKey, std::move(version));
}

std::string ClientVersionFrom(const Context& ctx) {
  const std::string* v = ctx.Value(kClientVersionKey);
  return v ? *v : std::string();
}

}  // namespace veltrano::networkpairing
