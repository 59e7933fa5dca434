/*
 * Finds prescription and delivery words in office orders that are not in the lists below, and logs
 * them. The first function counts the rows for each unknown word, with prescriptions first and
 * deliveries second in the pair; the second turns one such count into a single warning.
 */
#include "server/internal/integrations/shop/vocabularydrift.h"

#include <algorithm>
#include <array>

#include "base/log/log.h"
#include "base/text.h"

namespace veltrano::shop {
namespace {

// Compared as written, so "Open" counts as unknown.
constexpr std::array<std::string_view, 3> kPrescriptionWords = {"open", "received", "ok"};
// Entries must be upper case, because the order's word is raised before the comparison: "express"
// matches EXPRESS.
constexpr std::array<std::string_view, 6> kDeliveryWords = {"PICKUP",   "MACHINE",  "EXPRESS",
                                                            "DELIVERY", "STANDARD", "EXPRESSPLUS"};

template <std::size_t N>
bool known(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::pair<vocabularyCounts, vocabularyCounts> officeVocabularyDrift(const std::vector<Order>& orders) {
  std::pair<vocabularyCounts, vocabularyCounts> out;
  for (const Order& o : orders) {
    if (const std::string_view t = text::TrimSpace(o.Prescription);
        !t.empty() && !known(kPrescriptionWords, o.Prescription)) {
      ++out.first[std::string(t)];
    }
    if (const std::string_view t = text::TrimSpace(o.DeliveryType);
        !t.empty() && !known(kDeliveryWords, text::ToUpper(o.DeliveryType))) {
      ++out.second[std::string(t)];
    }
  }
  return out;
}

void logUnknownVocabulary(const Context& ctx, std::string_view field, const vocabularyCounts& counts) {
  if (counts.empty()) return;
  std::vector<std::string> values;
  values.reserve(counts.size());
  std::int64_t rows = 0;
  for (const auto& [value, n] : counts) {
    values.push_back(value);
    // Adds up rows, not words: counts of 2 and 3 log two values and 5 rows.
    rows += n;
  }
  // Sorted so that the same words give the same log text whatever order the counts come in.
  std::sort(values.begin(), values.end());
  log::Default().Log(ctx, log::Level::Warn, "Zerediva sent values this server does not know",
                     log::String("field", std::string(field)), log::Any("values", std::move(values)),
                     log::Int("rows", rows));
}

}  // namespace veltrano::shop
