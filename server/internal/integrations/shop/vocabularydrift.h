// The warning that makes vocabulary drift of the partner platform visible: values of a closed
// vocabulary that this server does not know, one line per field and read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "server/internal/integrations/shop/order.h"

namespace veltrano::shop {

// How many rows carried each unknown value.
using vocabularyCounts = std::unordered_map<std::string, std::int64_t>;

// Unknown prescription statuses and unknown delivery types of orders, each counted under its trimmed
// text; a value is compared as received.
std::pair<vocabularyCounts, vocabularyCounts> officeVocabularyDrift(const std::vector<Order>& orders);

// One warning naming field, its unknown values in byte order and the rows that carried them; nothing
// for no values.
void logUnknownVocabulary(const Context& ctx, std::string_view field, const vocabularyCounts& counts);

}  // namespace veltrano::shop
