// The pharmacy's customer mail templates kept as a local copy of the partner dashboard's, bound to the
// dashboard login they were read with, and the wiring that installs this copy and the filling lot copy
// into the integrations record.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/app/integrations/ui_snapshots.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/platform/singleflight/singleflight.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

struct integrations;

// Size limits of a template that may be kept.
inline constexpr std::size_t kMaxTemplateSubject = 1000;
inline constexpr std::size_t kMaxTemplateText = 100000;

// "reservation" or "partnerprescription"; empty for another value.
std::string_view mailTemplateKindText(httpapi::MailTemplateKind kind);

// A live source of templates; some also read both kinds with the letterhead in one call.
class liveMailTemplates : public httpapi::MailTemplateSource {
 public:
  virtual bool offersCatalogue() const { return false; }
  // "internal.unavailable" unless offersCatalogue.
  virtual Result<customermail::Catalogue> MailCatalogue(const Context& ctx, const tenant::ID& tenant);
};

// The prescription source's template reads (the dashboard connector, the simulator or the setup source);
// none when it has none.
std::shared_ptr<liveMailTemplates> mailTemplatesOf(const std::shared_ptr<prescriptions::Source>& source);

// The stored copy; a list left out was never read.
struct mailTemplateSnapshot {
  std::optional<std::vector<customermail::Template>> reservation;
  std::optional<std::vector<customermail::Template>> prescription;
  std::optional<customermail::Pharmacy> pharmacy;
  static void JsonFields(json::Fields<mailTemplateSnapshot>& f);
};

// "partner.unexpected_response" for a blank id or name, a repeated id, or an oversized subject or text.
[[nodiscard]] Error validateCachedTemplates(const std::vector<customermail::Template>& list);

struct mailCacheOptions {
  std::shared_ptr<liveMailTemplates> source;
  uiSnapshotLogin login;
  std::shared_ptr<const foreignsnapshots::Store> snapshots;  // may be absent
  std::shared_ptr<time::Clock> clock;                        // the system clock when null
};

class cachedMailTemplates final : public httpapi::MailTemplateSource, public uiCacheFreshness {
 public:
  explicit cachedMailTemplates(mailCacheOptions options);

  // The demonstration pharmacy's live; everyone else's from the copy of the current login.
  Result<std::vector<customermail::Template>> MailTemplates(const Context& ctx, const tenant::ID& tenant,
                                                            httpapi::MailTemplateKind kind) override;
  // Renews the copy; one refresh per pharmacy at a time, a second caller shares its result.
  [[nodiscard]] Error Refresh(const Context& ctx, const tenant::ID& pharmacy);
  // Both lists and the letterhead, when the copy holds the order-mail list and the letterhead.
  std::optional<customermail::Catalogue> HeldCatalogue(const Context& ctx, const tenant::ID& pharmacy);
  Result<analytics::FreshnessInput> CacheFreshness(const Context& ctx, const tenant::ID& pharmacy) override;

  const std::shared_ptr<liveMailTemplates>& live() const { return opts_.source; }

 private:
  [[nodiscard]] Error refresh(const Context& ctx, const tenant::ID& pharmacy);
  Result<mailTemplateSnapshot> held(const Context& ctx, const tenant::ID& pharmacy);

  mailCacheOptions opts_;
  singleflight::Group<tenant::ID, std::monostate> flight_;
};

// Installs the mail-template cache and the filling lot cache into rec, with a store and the provider
// "zerediva-interim" only; the mail-template source becomes the prescription source's in any case.
void wireUISnapshots(integrations& rec, std::shared_ptr<time::Clock> clock,
                     std::shared_ptr<const foreignsnapshots::Store> store);

// The "filling-lots" and "mail-templates" parts of the sources that keep copies; none for the
// demonstration pharmacy, nor for a source without a telemedicine configuration.
Result<std::vector<analytics::NamedFreshnessInput>> uiSnapshotParts(const integrations& rec, const Context& ctx,
                                                                    const tenant::ID& pharmacy);

}  // namespace veltrano::app
