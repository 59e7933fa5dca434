/*
 * Lists the mail templates for the administrator by taking the tenant from the installation's
 * binding, with no say for the caller, and asking the template source under the data gate. A
 * separate lookup hands out the held catalogue of the template cache.
 */
#include "server/app/administration/server_mail.h"

#include "base/defer.h"
#include "server/app/integrations/integrations.h"
#include "server/app/integrations/mail_cache.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

Result<std::vector<customermail::Template>> serverMailTemplates::MailTemplates(const Context& ctx,
                                                                               httpapi::MailTemplateKind kind) {
  if (!bound_ || !source_) return Fail(apperr::New("internal.unavailable"));
  std::function<void()> release;
  if (gate_) {
    auto held = gate_->Read(ctx);
    if (!held) return Fail(held.error());
    release = std::move(*held);
  }
  // Runs after the return value is built, so the source is still asked under the gate.
  Defer released([&] {
    if (release) release();
  });
  auto loaded = bound_->LoadBound(ctx);
  if (!loaded) return Fail(loaded.error());
  const auto& [installation, bound] = *loaded;
  const tenant::ID& t = installation.Tenant;
  if (!bound || t.IsZero() || t.Validate() || t.IsPlatform() || installation.Demo != t.IsDemo()) {
    return Fail(apperr::New("setup.incomplete"));
  }
  return source_->MailTemplates(ctx, t, kind);
}

std::optional<customermail::Catalogue> heldMailCatalogue(const integrations& rec, const Context& ctx,
                                                         const tenant::ID& tenant) {
  auto cached = std::dynamic_pointer_cast<cachedMailTemplates>(rec.mailTemplates);
  // An empty mailTemplates also casts to null and gives none.
  if (!cached) return std::nullopt;
  return cached->HeldCatalogue(ctx, tenant);
}

}  // namespace veltrano::app
