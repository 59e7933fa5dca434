// Lookup: how every setting is read, whether from the process environment, the env file under it or
// the sealed runtime profile.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace veltrano::config {

// A key name to its value when present. An empty function is a lookup that knows no key.
using Lookup = std::function<std::optional<std::string>(const std::string& key)>;

// The lookup that knows no key.
Lookup NoLookup();

// The process environment.
Lookup EnvironmentLookup();

// Asks lookup, treating an empty function as knowing nothing.
std::optional<std::string> Ask(const Lookup& lookup, const std::string& key);

// The deployment word of an installation: the server program or a workstation.
enum class Deployment { kServer = 0, kDesktop = 1 };

}  // namespace veltrano::config
