// The prescription source of the server while the setup connection owns the telemedicine connection:
// each prescription call goes to the live dashboard connector or, in a demonstration installation, to
// the demonstration simulator, decided per call by the installation's demonstration flag.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/integrations/mail_cache.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/prescriptions/service.h"
#include "server/internal/integrations/telemedicine/providers.h"
#include "server/internal/integrations/telemedicine/zerediva.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Whether the installation is a demonstration; read afresh on every call.
using demonstrationFlag = std::function<Result<bool>(const Context& ctx)>;

// Holds no state of its own. Operations it does not switch (assignments and every other operation of the
// connector) are the live connector's, whatever the flag says.
class setupPrescriptionSource final : public prescriptions::Source,
                                      public prescriptions::SelectingSource,
                                      public prescriptions::InboxSource,
                                      public prescriptions::OpenPrescriptionRefresher,
                                      public prescriptions::AuthoritativeAcceptanceRefresher,
                                      public prescriptions::AssignmentSource,
                                      public liveMailTemplates {
 public:
  setupPrescriptionSource(std::shared_ptr<telemedicine::Zerediva> live, demonstrationFlag demo,
                          std::shared_ptr<telemedicine::Simulator> simulator)
      : live_(std::move(live)), demo_(std::move(demo)), simulator_(std::move(simulator)) {}

  // The live connector for every pharmacy; in a demonstration the simulator for "demo" and
  // "authz.forbidden" for any other.
  Result<std::shared_ptr<prescriptions::Source>> SelectedSource(const Context& ctx,
                                                                const tenant::ID& pharmacy) override;

  // Asked under a background context: "other" when the flag cannot be read.
  prescriptions::Capabilities Capabilities() override;
  [[nodiscard]] Error InvalidateOrders(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<prescriptions::CatalogPage> ListInventoryProducts(const Context& ctx, const tenant::ID& pharmacy,
                                                           const prescriptions::PageRequest& page) override;
  Result<prescriptions::PrescriptionPage> ListPrescriptions(const Context& ctx, const tenant::ID& pharmacy,
                                                            const prescriptions::PageRequest& page) override;
  Result<prescriptions::PrescriptionPage> ListPrescriptionInbox(const Context& ctx, const tenant::ID& pharmacy,
                                                                const prescriptions::PageRequest& page) override;
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(
      const Context& ctx, const tenant::ID& pharmacy, const prescriptions::StatusUpdate& update) override;
  [[nodiscard]] Error RefreshPrescriptions(const Context& ctx, const tenant::ID& pharmacy) override;
  // The backend's own open refresh, else its full refresh.
  [[nodiscard]] Error RefreshOpenPrescriptions(const Context& ctx, const tenant::ID& pharmacy) override;
  [[nodiscard]] Error RefreshCatalogue(const Context& ctx, const tenant::ID& pharmacy) override;

  // The live connector's.
  Result<prescriptions::AssignmentState> ReadAssignment(const Context& ctx, const tenant::ID& pharmacy,
                                                        const prescriptions::AssignmentSelection& selection) override;
  [[nodiscard]] Error WriteAssignment(const Context& ctx, const tenant::ID& pharmacy,
                                      const prescriptions::AssignmentState& state) override;
  // The selected backend's templates; "internal.unavailable" when it has none.
  Result<std::vector<customermail::Template>> MailTemplates(const Context& ctx, const tenant::ID& pharmacy,
                                                            httpapi::MailTemplateKind kind) override;
  bool offersCatalogue() const override { return true; }
  Result<customermail::Catalogue> MailCatalogue(const Context& ctx, const tenant::ID& pharmacy) override;

  const std::shared_ptr<telemedicine::Zerediva>& Zerediva() const { return live_; }

 private:
  std::shared_ptr<telemedicine::Zerediva> live_;
  demonstrationFlag demo_;
  std::shared_ptr<telemedicine::Simulator> simulator_;
};

// The Zerediva connector behind a prescription source: the source itself, or the setup's live one.
std::shared_ptr<telemedicine::Zerediva> zeredivaBehind(const std::shared_ptr<prescriptions::Source>& source);
// The same for a source the caller only borrows.
telemedicine::Zerediva* zeredivaBehind(prescriptions::Source* source);

}  // namespace veltrano::app
