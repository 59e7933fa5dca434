// Internals shared by the readers of the package and its public view.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/domain/settings/settings.h"

namespace veltrano::settings::detail {

inline constexpr std::size_t kMaxPackagingRules = 20;
inline constexpr double kMaxPackagingGrams = 10000;

// The stored rules with their packaging trimmed; empty text is no rules; nullopt when they do not read.
std::optional<std::vector<PackagingRule>> decodePackagingRules(std::string_view raw);

// The code of the first fault of the rules against the offered packagings; empty when they are sound.
std::string packagingRulesFault(const std::vector<PackagingRule>& rules, const std::vector<std::string>& options);

// The scale agents written as one JSON array.
std::string scaleAgentsArray(const Settings& s, std::string_view prefix);

}  // namespace veltrano::settings::detail
