// Inside the package: the shared part of a pharmacy's settings document that the server administrator
// edits, its projection out of resolved settings, and the merge of an administrator's patch into a stored
// document or draft. Pure functions over JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settings.h"

namespace veltrano::servermanagement {

// A top-level member of the settings document and its shared members; none: the whole value is shared.
struct sharedRow {
  std::string_view member;
  std::optional<std::vector<std::string_view>> fields;
};
// The members of a JSON object ("object": the trimmed text begins with "{"); none for anything else.
std::optional<std::map<std::string, json::RawMessage>> sharedObject(std::string_view text);

// The 11 rows.
const std::vector<sharedRow>& sharedFields();

struct sharedShelfLife {
  std::string_view member;  // inside "cannabis"
  std::string_view field;   // where a fault on it is reported
};
const std::vector<sharedShelfLife>& sharedShelfLives();

// The shared part of resolved settings: compact, members in ascending byte order, absent ones null.
Result<std::string> sharedProjection(const settings::Settings& resolved);
// The draft without the members the table does not know; undecodable input comes back unchanged.
std::string knownSharedDraft(std::string_view draft);
// patch merged into base, objects member by member; "internal.unavailable" for input that is no object.
Result<std::string> mergeSharedAt(std::string_view prefix, std::string_view base, std::string_view patch);
Result<std::string> mergeSharedJSON(std::string_view base, std::string_view patch);
// True for the two shelf-life periods, which merge whole.
bool sharedWholeValue(std::string_view path);
// An object of the submission's shape holding the merged document's values.
Result<std::string> projectSubmitted(std::string_view submitted, std::string_view merged);
bool sharedContainsNull(const json::Value& value);
// Every member name of submitted, recursively through objects, exists exactly so in canonical.
bool sharedCanonicalKeys(std::string_view submitted, std::string_view canonical);

}  // namespace veltrano::servermanagement

namespace veltrano::servermanagement {

// Nothing, or the error that refuses an administrator's patch of the shared settings.
[[nodiscard]] Error validateSharedPatch(std::string_view patch);
[[nodiscard]] Error validSharedDataRefresh(std::string_view block);
[[nodiscard]] Error validSharedShelfLives(std::string_view block);
[[nodiscard]] Error validSharedZeredivaQueue(std::string_view block);
// Adds "validation.out_of_range" {min, max} when raw is present and no whole number within both bounds.
void addWholeInBand(apperr::ValidationError& problems, std::string_view raw, std::string_view field, std::int64_t min,
                    std::int64_t max);
bool validSharedTables(std::string_view block);
bool validSharedOrderLocks(std::string_view block);
// The packaging rules of the stored document once the patch is merged into it.
[[nodiscard]] Error validSharedPackagingRules(std::string_view stored, std::string_view patch);

}  // namespace veltrano::servermanagement
