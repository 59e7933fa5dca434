// The interim shop transport over the partner's web dashboard: the dry-run switch, the dashboard session
// of one pharmacy as the transport expects it, and the transport of the pharmacy the server serves,
// built from the environment's login at start or from the setup record on first use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/writes/writes_notes.h"
#include "server/internal/config/config.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/integrations/interim/interim.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/integrations/telemedicine/dashboard_session.h"
#include "server/internal/integrations/telemedicine/zerediva.h"
#include "server/internal/setup/setup.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The dry-run switch: blank is off; "on", "off" and the boolean words; anything else fails.
Result<bool> interimDryRun(std::string_view text);

// The pass-through dashboard sessions of the Zerediva adapter, one per pharmacy.
class dashboardSessions {
 public:
  virtual ~dashboardSessions() = default;
  // Its error is already an upstream fault.
  virtual Result<telemedicine::DashboardSession> DashboardSession(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The sessions of the Zerediva adapter.
std::shared_ptr<dashboardSessions> zeredivaDashboards(std::shared_ptr<telemedicine::Zerediva> adapter);

// The held customer-mail catalogue of a pharmacy, and whether one is held.
using heldMailCatalogueFunc =
    std::function<std::pair<customermail::Catalogue, bool>(const Context& ctx, const tenant::ID& pharmacy)>;

// The dashboard session of one pharmacy as the interim transport takes it; it acts only for its owner.
class dashboardSession final : public interim::InterimSession,
                               public interim::expressLabeler,
                               public interim::orderMailRenderer {
 public:
  dashboardSession(std::shared_ptr<dashboardSessions> adapter, tenant::ID owner, heldMailCatalogueFunc held)
      : adapter_(std::move(adapter)), owner_(std::move(owner)), held_(std::move(held)) {}

  Result<json::RawMessage> View(const Context& ctx, std::string_view view, const json::RawMessage& request) override;
  Result<json::RawMessage> Write(const Context& ctx, std::string_view path, const json::RawMessage& body) override;
  Result<json::RawMessage> Create(const Context& ctx, std::string_view path, const json::RawMessage& body);
  Result<std::string> Document(const Context& ctx, std::string_view path) override;
  Result<std::string> ExpressLabel(const Context& ctx, std::string_view number) override;
  // From the held catalogue when it has the template, else from the templates the dashboard lists now.
  Result<interim::OrderMail> RenderOrderMail(const Context& ctx, const interim::RawRow& row,
                                             const std::string& templateID, const std::optional<std::string>& subject,
                                             const std::optional<std::string>& text,
                                             const std::optional<std::map<std::string, std::string>>& values) override;

  const tenant::ID& owner() const { return owner_; }
  const heldMailCatalogueFunc& held() const { return held_; }

 private:
  using exchangeFunc = std::function<Error(telemedicine::DashboardSession&, const telemedicine::jsonTarget&)>;
  // One exchange on the owner's session, its answer kept as sent.
  Result<json::RawMessage> exchange(const Context& ctx, const exchangeFunc& send);

  std::shared_ptr<dashboardSessions> adapter_;
  tenant::ID owner_;
  heldMailCatalogueFunc held_;
};

// The setup connection as the interim session reads it.
class interimSetup : public telemedicine::CredentialSource {
 public:
  // The installation identity is the native server.
  virtual bool native() const = 0;
  // A setup record store is there.
  virtual bool hasRecords() const = 0;
  // The pharmacy's setup record; reading it also authorises its partner site for the partner traffic.
  virtual Result<setup::Config> load(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// What the integration set takes from the interim transport besides its canceller and status writer.
class dashboardInterim {
 public:
  virtual ~dashboardInterim() = default;
  [[nodiscard]] virtual Error CancelOrder(const Context& ctx, const tenant::ID& pharmacy,
                                          const orders::CancelTarget& target, const orders::CancelOptions& options) = 0;
  virtual std::shared_ptr<httpapi::OrderDocumentSource> Documents() = 0;
  virtual bool DryRun() const = 0;
  virtual Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) = 0;
};

// The transport of the pharmacy the server serves, built from its setup record on first use; only the
// partner's staging pharmacy may be replaced by another.
class setupInterim final : public dashboardInterim,
                           public orders::Canceller,
                           public orders::Writer,
                           public std::enable_shared_from_this<setupInterim> {
 public:
  setupInterim(std::shared_ptr<interimSetup> connection, std::shared_ptr<dashboardSessions> dashboard,
               interim::Rehearsing rehearsing, interim::History history, bool dryRun, shop::Clock now,
               heldMailCatalogueFunc held)
      : connection_(std::move(connection)),
        dashboard_(std::move(dashboard)),
        rehearsing_(std::move(rehearsing)),
        history_(std::move(history)),
        dryRun_(dryRun),
        now_(std::move(now)),
        held_(std::move(held)) {}

  Result<std::shared_ptr<interim::Interim>> forTenant(const Context& ctx, const tenant::ID& pharmacy);

  Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) override;
  [[nodiscard]] Error InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy);
  [[nodiscard]] Error CancelOrder(const Context& ctx, const tenant::ID& pharmacy, const orders::CancelTarget& target,
                                  const orders::CancelOptions& options) override;
  [[nodiscard]] Error PrepareOrderMail(const Context& ctx, const tenant::ID& pharmacy, std::string_view number);
  [[nodiscard]] Error SetInternalNote(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                      const std::string& note);
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& pharmacy,
                                         const orders::OrderNumber& number, orders::Status target,
                                         const orders::WriteOptions& options) override;
  Result<std::vector<shop::Lot>> Lots(const Context& ctx, const tenant::ID& pharmacy, const std::string& productID,
                                      inventory::Kind kind);
  Result<std::vector<shop::Lot>> VariantLots(const Context& ctx, const tenant::ID& pharmacy,
                                             const std::string& variantID, inventory::Kind kind);
  bool DryRun() const override { return dryRun_; }
  std::shared_ptr<httpapi::OrderDocumentSource> Documents() override;
  // The label the dashboard made for the order, and whether there is one; a pharmacy without a dashboard
  // login has none, and the dashboard is not asked.
  Result<std::pair<shipping::Label, bool>> ExternalLabel(const Context& ctx, const tenant::ID& pharmacy,
                                                         const orders::OrderNumber& number, bool withDocument);

 private:
  const std::shared_ptr<interimSetup> connection_;
  const std::shared_ptr<dashboardSessions> dashboard_;
  const interim::Rehearsing rehearsing_;
  const interim::History history_;
  const bool dryRun_;
  const shop::Clock now_;
  const heldMailCatalogueFunc held_;

  std::mutex mu_;
  tenant::ID owner_;                             // guarded by mu_
  std::shared_ptr<interim::Interim> transport_;  // guarded by mu_
};

// What opening the interim transport needs of the integration set.
struct interimInputs {
  tenant::ID pharmacy;
  shop::Clock now;
  std::shared_ptr<interimSetup> setup;  // may be absent
  config::TelemedicineConfig settings;
  // Whether the setup record owns the telemedicine login (the environment names none).
  bool setupOwnsTelemedicine = false;
  // The Zerediva adapter's sessions; absent when the prescription source is no Zerediva adapter.
  std::shared_ptr<dashboardSessions> dashboard;
  // A shop pool exists; its rehearsal check and order-history window.
  bool pool = false;
  interim::Rehearsing rehearsing;
  interim::History history;
  heldMailCatalogueFunc held;
};

// What the integration set installs: the interim seam, the canceller and the dashboard status writer.
struct interimOpening {
  std::shared_ptr<dashboardInterim> seam;
  std::shared_ptr<orders::Canceller> canceller;
  std::shared_ptr<orders::Writer> statusWriter;
  bool dryRun = false;
};

// None without a Zerediva adapter or a shop pool; an unreadable dry-run switch and a transport that cannot
// be built fail.
Result<std::optional<interimOpening>> openInterim(const interimInputs& in);

// The seam of the environment's transport of one fixed pharmacy.
std::shared_ptr<dashboardInterim> interimSeamOf(std::shared_ptr<interim::Interim> transport);

// The environment's transport behind a seam of interimSeamOf; none for any other seam.
std::shared_ptr<interim::Interim> fixedInterimTransport(const std::shared_ptr<dashboardInterim>& seam);

// The note dashboard of a seam that openInterim opened: either transport writes the note itself. None for
// any other seam.
std::shared_ptr<internalNoteDashboard> interimNoteDashboard(const std::shared_ptr<dashboardInterim>& seam);

}  // namespace veltrano::app
