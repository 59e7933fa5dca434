// The pinboard plug-in: staff pin short notes to a board that every workstation shows, and take them
// down again.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "server/plugin/plugin.h"

namespace veltrano::plugins::pinboard {

inline constexpr std::string_view kPluginID = "pinboard";
// The notes a list shows, newest first.
inline constexpr int kListLimit = 100;
inline constexpr std::size_t kMaxTextLength = 500;

// The plug-in's declaration, made on first use (at start) and shared afterwards.
const std::shared_ptr<const plugin::Plugin>& Declaration();

// GET and POST "/notes", DELETE "/notes/{id}".
std::vector<plugin::Route> Routes(const plugin::Host& host);

}  // namespace veltrano::plugins::pinboard
