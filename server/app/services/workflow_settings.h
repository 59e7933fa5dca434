// The settings document of each pharmacy as the settings service stores it, and the workflow policy and
// intake-approval switch read from the effective settings.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/orders/intake_approvals.h"
#include "server/internal/domain/settings/service.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The settings store over the settings repository: a pharmacy without a document reads as an empty one
// at version 0.
class settingsDocuments final : public settings::Store {
 public:
  explicit settingsDocuments(std::shared_ptr<repository::settings::Repository> repository)
      : repository_(std::move(repository)) {}

  Result<settings::Stored> Load(const Context& ctx, const tenant::ID& pharmacy) override;
  [[nodiscard]] Error Save(const Context& ctx, const tenant::ID& pharmacy, std::string_view document,
                           std::int64_t version) override;

 private:
  std::shared_ptr<repository::settings::Repository> repository_;
};

// The effective settings' workflow policy and intake-approval switch; "internal.unavailable" without a
// repository.
class workflowSettings final : public httpapi::WorkflowReader, public intakeApprovalSwitch {
 public:
  explicit workflowSettings(std::shared_ptr<repository::settings::Repository> repository)
      : repository_(std::move(repository)) {}

  Result<workflow::Policy> Workflow(const Context& ctx, const tenant::ID& tenant) override;
  Result<bool> IntakeApprovalEnabled(const Context& ctx, const tenant::ID& tenant) override;

 private:
  Result<settings::Settings> effective(const Context& ctx, const tenant::ID& tenant) const;

  std::shared_ptr<repository::settings::Repository> repository_;
};

}  // namespace veltrano::app
