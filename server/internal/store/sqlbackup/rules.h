// What a backup carries: one decision per collection (carried or not, which documents, what is stripped,
// whether a restore tolerates records that already exist), credential stripping, and the merge of the
// restored settings into the target installation's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/value.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store::sqlbackup {

// One backup decision.
struct rule {
  bool carry = false;
  // When set, only documents whose id it accepts are carried.
  std::function<bool(std::string_view id)> keep;
  // When set, rewrites a carried payload before it is written.
  std::function<Result<Bytes>(std::string_view payload)> strip;
  // A restore accepts records of the collection in the target; those it holds are left as they are.
  bool mayPreexist = false;
  // Documentation only, never shown or written.
  std::string why;
};

// Records the decision of a plug-in collection; start-up only, once per collection.
[[nodiscard]] Error DecidePlugin(std::string_view collection, bool carry, std::string_view why);
// The decision of a collection.
Result<rule> ruleFor(std::string_view collection);
// The document as a backup holds it (stripped), or nullopt when it is not carried.
Result<std::optional<store::PlainDocument>> Prepare(store::PlainDocument doc);
// Whether a backup may hold that document; never fails.
bool Carried(std::string_view collection, std::string_view id);

// The installation members of the settings document, in merge order.
const std::vector<std::string>& InstallationMembers();

Result<Bytes> stripSettings(std::string_view payload);
Result<Bytes> stripStaff(std::string_view payload);

// One JSON object with numbers kept as written; "not a JSON object" for any other value.
Result<json::Value> decodeJSON(std::string_view payload);
// Removes the member a path names; "*" stands for every member of an object or element of a list.
void removePath(json::Value& value, const std::vector<std::string_view>& path);
// Removes every member with a credential name, at every depth.
void removeCredentialNames(json::Value& value);
// The name without "_" and "-", lower-cased, contains a credential word, ends in "hash" or is "pin".
bool credentialName(std::string_view name);
// Compact JSON with members in ascending byte order, the last of repeated names kept, numbers as read,
// and < > & U+2028 U+2029 escaped.
std::string serialize(json::Value value);

// Writes the restored settings: the backup's object with the installation members of the target (none
// when the target has no settings) and, over target settings, the union of both user lists.
[[nodiscard]] Error mergeSettings(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy,
                                  const std::optional<store::PlainDocument>& backup);
// The current list followed by each backup user whose id it lacks.
Result<std::optional<std::string>> unionUsers(const std::optional<std::string>& current,
                                              const std::optional<std::string>& backup);

}  // namespace veltrano::store::sqlbackup
