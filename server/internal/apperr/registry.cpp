/*
 * Builds the tables of error statuses, help numbers and wire field names once, then answers
 * lookups from them. Build reads the raw lists, passes the statuses through mergeStatuses and
 * derives the sorted code list from the result. GetTables owns the tables for the life of the
 * process, and since lookups only read them, they take no lock.
 */
#include "server/internal/apperr/registry.h"

#include <algorithm>
#include <map>

#include "base/panic.h"
#include "server/internal/apperr/registry_internal.h"

namespace veltrano::apperr {

std::string Number::String() const { return "VT-" + std::to_string(value_); }

namespace detail {

// emplace leaves an existing entry alone and reports false, so a repeated code panics even when
// both statuses agree or both entries stand in one part.
StatusMap mergeStatuses(const std::vector<StatusPart>& parts) {
  StatusMap merged;
  for (const auto& part : parts) {
    for (const auto& entry : part) {
      if (!merged.emplace(std::string(entry.code), entry.status).second) {
        Panicf("apperr: %q has a status in two parts of the registry", entry.code);
      }
    }
  }
  return merged;
}

namespace {

struct Tables {
  FieldRegistry fields;
  std::map<std::string, Number, std::less<>> numbers;
  StatusMap statuses;
  std::vector<Code> codes;
};

Tables Build() {
  Tables t;
  for (std::string_view name : WireFieldNames()) t.fields.defineField(name);
  for (const auto& entry : HelpNumbers()) t.numbers.emplace(std::string(entry.code), Number(entry.number));
  t.statuses = mergeStatuses(StatusParts());
  t.codes.reserve(t.statuses.size());
  for (const auto& [code, status] : t.statuses) t.codes.push_back(code);  // the map keeps byte order
  return t;
}

const Tables& GetTables() {
  // A local static is built on the first call, so a lookup from another file's static initialiser
  // still finds full tables, whatever the load order.
  static const Tables tables = Build();
  return tables;
}

// Registration runs while the program loads, so a broken table stops it before anything else runs.
[[maybe_unused]] const bool kTablesBuilt = (GetTables(), true);

}  // namespace

std::optional<Field> LookupRegisteredField(std::string_view name) { return GetTables().fields.Lookup(name); }

}  // namespace detail

std::optional<int> StatusFor(std::string_view code) {
  const auto& statuses = detail::GetTables().statuses;
  auto it = statuses.find(code);
  if (it == statuses.end()) return std::nullopt;
  return it->second;
}

std::optional<Number> NumberOf(std::string_view code) {
  const auto& numbers = detail::GetTables().numbers;
  auto it = numbers.find(code);
  if (it == numbers.end()) return std::nullopt;
  return it->second;
}

const std::vector<Code>& Codes() { return detail::GetTables().codes; }

}  // namespace veltrano::apperr
