// The stored form of a Defektur batch in the "batches" collection: a compact JSON document with fixed
// members, enumerations as words. Internal to the batch repository; the tests read it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/production/production.h"

namespace veltrano::repository::batches::detail {

// One stored vocabulary: numbers and their words, fixed at start-up.
using WordTable = std::vector<std::pair<unsigned, std::string_view>>;

extern const WordTable kKindWords;
extern const WordTable kRouteWords;
extern const WordTable kStatusWords;
extern const WordTable kSignatureKindWords;
extern const WordTable kRoleWords;
extern const WordTable kSourceWords;

// "batches: %d is outside the stored vocabulary" for a number without a word.
Result<std::string> WordOf(const WordTable& table, unsigned number);
// "batches: %q is not a stored vocabulary word" for a text no entry holds (compared byte for byte).
Result<unsigned> ValueOf(const WordTable& table, std::string_view word);

// "" for the zero day; else the year with at least four digits, month and day with two.
std::string DayWord(const production::Day& day);
// "" gives the zero day; otherwise an existing YYYY-MM-DD date.
Result<production::Day> ParseDay(std::string_view text);

// The document of a batch.
Result<std::string> Encode(const batchproduction::Batch& batch);
// The batch of a document; number and charge normalised by the domain's parsers.
Result<batchproduction::Batch> Decode(std::string_view payload);

}  // namespace veltrano::repository::batches::detail
