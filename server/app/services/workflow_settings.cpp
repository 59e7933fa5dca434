/*
 * Carries settings documents between the repository and the settings service, and reads single
 * values out of them. Workflow and IntakeApprovalEnabled both go through effective, which loads
 * the stored document and merges it anew on each call; an error on the way is returned, not
 * replaced by a default.
 */
#include "server/app/services/workflow_settings.h"

#include <string>
#include <utility>

#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

Result<settings::Stored> settingsDocuments::Load(const Context& ctx, const tenant::ID& pharmacy) {
  if (!repository_) return Fail(apperr::New("internal.unavailable"));
  auto doc = repository_->Load(ctx, pharmacy);
  if (!doc) {
    // Only a missing document reads as empty, and its version 0 is what a first Save has to pass.
    // Other repository errors go to the caller.
    if (errors::Is(doc.error(), apperr::New("resource.not_found"))) return settings::Stored{};
    return Fail(doc.error());
  }
  return settings::Stored{doc->JSON(), doc->Version()};
}

Error settingsDocuments::Save(const Context& ctx, const tenant::ID& pharmacy, std::string_view document,
                              std::int64_t version) {
  if (!repository_) return apperr::New("internal.unavailable");
  // A document refused here never reaches the repository.
  auto doc = repository::settings::NewDocumentAt(document, version);
  if (!doc) return doc.error();
  auto saved = repository_->Save(ctx, pharmacy, *doc);
  if (!saved) return saved.error();
  return {};
}

Result<settings::Settings> workflowSettings::effective(const Context& ctx, const tenant::ID& tenant) const {
  if (!repository_) return Fail(apperr::New("internal.unavailable"));
  settingsDocuments documents(repository_);
  auto stored = documents.Load(ctx, tenant);
  if (!stored) return Fail(stored.error());
  return settings::Merge(stored->Document);
}

Result<workflow::Policy> workflowSettings::Workflow(const Context& ctx, const tenant::ID& tenant) {
  auto s = effective(ctx, tenant);
  if (!s) return Fail(s.error());
  return s->Workflow;
}

Result<bool> workflowSettings::IntakeApprovalEnabled(const Context& ctx, const tenant::ID& tenant) {
  auto s = effective(ctx, tenant);
  if (!s) return Fail(s.error());
  return s->Cannabis.IntakeApprovalEnabled;
}

}  // namespace veltrano::app
