// The mail templates of the pharmacy the server installation is bound to, for the administrator, and
// the held mail catalogue the order mails are rendered from.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

struct integrations;

class serverMailTemplates final : public httpapi::ServerMailTemplates {
 public:
  serverMailTemplates(std::shared_ptr<servermanagement::ReadRepository> bound,
                      std::shared_ptr<httpapi::MailTemplateSource> source,
                      std::shared_ptr<servermanagement::DataGate> gate)
      : bound_(std::move(bound)), source_(std::move(source)), gate_(std::move(gate)) {}

  // Under the data gate as a reader: "setup.incomplete" unless the installation is bound to a valid
  // pharmacy, not the platform scope, whose demonstration flag is set exactly for "demo".
  Result<std::vector<customermail::Template>> MailTemplates(const Context& ctx,
                                                            httpapi::MailTemplateKind kind) override;

 private:
  std::shared_ptr<servermanagement::ReadRepository> bound_;
  std::shared_ptr<httpapi::MailTemplateSource> source_;
  std::shared_ptr<servermanagement::DataGate> gate_;  // may be absent
};

// The cached templates' held catalogue; none when the record's template source is not the cache.
std::optional<customermail::Catalogue> heldMailCatalogue(const integrations& rec, const Context& ctx,
                                                         const tenant::ID& tenant);

}  // namespace veltrano::app
