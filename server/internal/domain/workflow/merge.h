// The strict reader of a stored or submitted workflow policy: the JSON is laid over the defaults member
// by member, and anything outside the policy's vocabularies is refused with the member's path.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/internal/domain/workflow/policy.h"

namespace veltrano::workflow {

// Most elements of one override list.
inline constexpr std::size_t kMaxOverrides = 64;

// A refused member of a workflow policy. Field is its dotted path below "workflow" ("orderInbox.statuses",
// "filling.payments.machine"), or "workflow" itself for the document as a whole.
class ValidationError final : public ErrorNode {
 public:
  std::string Field;

  explicit ValidationError(std::string field) : Field(std::move(field)) {}

  // "workflow: invalid <path>".
  std::string Message() const override { return "workflow: invalid " + Field; }
  std::string TypeName() const override { return "*workflow.ValidationError"; }
};

// The policy that data describe, laid over Defaults; empty or blank data give Defaults. On a refusal the
// policy is empty (every member empty, not the defaults) and the error a ValidationError naming the
// first offending member in document order.
Result<Policy> Merge(std::string_view data);

}  // namespace veltrano::workflow
