// Inside the package: the shared part of a pharmacy's settings document that the server administrator
// edits, its projection out of resolved settings, and the merge of an administrator's patch into a stored
// document or draft. Pure functions over JSON text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/value.h"
#include "server/internal/domain/settings/settings.h"

namespace veltrano::servermanagement {

// A top-level member of the settings document and its shared members; none: the whole value is shared.
struct sharedRow {
  std::string_view member;
  std::optional<std::vector<std::string_view>> fields;
};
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
