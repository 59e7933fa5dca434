// The plug-ins the host's tests register; declarations are process-wide, so each is made once.
#pragma once

#include <memory>
#include <string>

#include "server/internal/apperr/apperr.h"
#include "server/plugin/plugin.h"

namespace veltrano::pluginhost::testplugins {

inline std::shared_ptr<const plugin::Plugin> declared(std::string id, std::vector<std::string> requires_) {
  std::optional<std::vector<std::string>> requirements;
  if (!requires_.empty()) requirements = std::move(requires_);
  return plugin::Define(std::move(id), std::move(requirements), {}, nullptr, nullptr, nullptr, {}, nullptr);
}

inline const std::shared_ptr<const plugin::Plugin>& alpha() {
  static const auto p = declared("host-alpha", {});
  return p;
}
// Requires alpha.
inline const std::shared_ptr<const plugin::Plugin>& beta() {
  static const auto p = declared("host-beta", {"host-alpha"});
  return p;
}
// Requires beta, and so alpha through it.
inline const std::shared_ptr<const plugin::Plugin>& delta() {
  static const auto p = declared("host-delta", {"host-beta"});
  return p;
}
inline const std::shared_ptr<const plugin::Plugin>& gamma() {
  static const auto p = declared("host-gamma", {});
  return p;
}
inline const std::shared_ptr<const plugin::Plugin>& cycleA() {
  static const auto p = declared("host-cycle-a", {"host-cycle-b"});
  return p;
}
inline const std::shared_ptr<const plugin::Plugin>& cycleB() {
  static const auto p = declared("host-cycle-b", {"host-cycle-a"});
  return p;
}

// The API code of err; empty when it carries none.
inline std::string codeOf(const Error& err) {
  auto api = apperr::From(err);
  return api ? api->Code() : std::string();
}

}  // namespace veltrano::pluginhost::testplugins
