// Building blocks of the registries, shared by the table file, the registry and the tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/apperr/apperr.h"

namespace veltrano::apperr::detail {

struct NumberEntry {
  std::string_view code;
  int number;
};

struct StatusEntry {
  std::string_view code;
  int status;
};

using StatusPart = std::vector<StatusEntry>;

// The data tables (registry_data.cpp).
const std::vector<std::string_view>& WireFieldNames();
const std::vector<NumberEntry>& HelpNumbers();
const std::vector<StatusPart>& StatusParts();

using StatusMap = std::map<std::string, int, std::less<>>;

// Merges the status parts in order; a code standing in two parts panics.
StatusMap mergeStatuses(const std::vector<StatusPart>& parts);

// The registry of wire field names; the package's own instance is filled once at start.
class FieldRegistry {
 public:
  // Registers name; a name that breaks the field-name rules or is already present panics.
  Field defineField(std::string_view name);
  std::optional<Field> Lookup(std::string_view name) const;
  std::size_t size() const { return fields_.size(); }

 private:
  std::map<std::string, Field, std::less<>> fields_;
};

// The package's own registry of wire fields.
std::optional<Field> LookupRegisteredField(std::string_view name);

// The field-name rules; an error wrapping kErrInvalidParamValue on a violation.
[[nodiscard]] veltrano::Error checkFieldName(std::string_view name);
// The parameter-name rules, the denied words first.
[[nodiscard]] veltrano::Error checkParamName(std::string_view name);
[[nodiscard]] veltrano::Error checkParamNameAllowed(std::string_view name);
// The checks of a list of field problems.
[[nodiscard]] veltrano::Error validateFields(const Fields& fields);

}  // namespace veltrano::apperr::detail
