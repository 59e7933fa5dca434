// The workstation's print service: every print request of the interface becomes one local print flow with
// the server's local-print coordinator, run one at a time and journaled step by step, so that a flow
// interrupted anywhere is resumed or settled without printing a document twice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/hardware/local_hardware.h"
#include "server/app/hardware/local_print_journal.h"
#include "server/app/localdevices/print_flow_journal.h"
#include "server/internal/domain/printing/batch.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/local_print_routes.h"
#include "server/internal/networkprinting/networkprinting.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

class networkDesktopPrinting {
 public:
  networkDesktopPrinting(std::shared_ptr<desktopPrintServer> api, std::shared_ptr<networkLocalHardware> hardware,
                         std::shared_ptr<time::Clock> clock = nullptr);

  // ---- The print requests ----
  // A failed or uncertain document comes with its outcome and a printing error of its code.
  std::pair<printing::Outcome, Error> Do(const Context& ctx, const tenant::ID& tenant, const printing::Request& request,
                                         const printing::Intent& intent);
  std::pair<printing::Outcome, Error> Reprint(const Context& ctx, const tenant::ID& tenant, const std::string& entry,
                                              const printing::Intent& intent);
  // The station is not used: the verified workstation's profile is.
  std::pair<printing::Outcome, Error> ProductTypeDocument(const Context& ctx, const tenant::ID& tenant,
                                                          const std::string& product, products::DocumentKind kind,
                                                          const stations::StationID& station,
                                                          const printing::Intent& intent);
  Result<printing::BatchRun> Batch(const Context& ctx, const tenant::ID& tenant, const printing::BatchRequest& request,
                                   const printing::Intent& intent);
  // Specimens are not printed at a workstation.
  Result<printing::Document> Specimen(const Context& ctx, const tenant::ID& tenant, const std::string& name,
                                      const printing::Intent& intent);
  // Without taking mu: the board has its own lock.
  std::pair<printing::RunProgress, bool> BatchProgress(const tenant::ID& tenant, const std::string& run) const;

  // ---- The flow ----
  // The flow in its final form; a flow answered from the journal comes with its terminal code as error.
  std::pair<std::optional<localPrintFlow>, Error> run(const Context& ctx, const tenant::ID& tenant,
                                                      const printing::Intent& intent, networkprinting::Call call);
  Result<std::optional<localPrintFlow>> storedFlowFor(const Context& ctx, std::string_view fingerprint,
                                                      const networkprinting::Actor& actor,
                                                      const networkprinting::Call& call);
  Result<std::pair<localPrintFlow, networkprinting::Call>> beginFlow(const Context& ctx,
                                                                     const std::optional<localPrintFlow>& stored,
                                                                     std::string_view fingerprint,
                                                                     const networkprinting::Actor& actor,
                                                                     networkprinting::Call call);
  [[nodiscard]] Error refusedBegin(const Context& ctx, const localPrintFlow& flow, const Error& err);
  Result<localPrintFlow> acceptBegin(const Context& ctx, const localPrintFlow& flow,
                                     const networkprinting::Actor& actor, const networkprinting::Answer& answer);
  Result<localPrintFlow> printRemaining(const Context& ctx, const tenant::ID& tenant, localPrintFlow flow,
                                        const networkprinting::Call& call);

  // ---- Journal and coordinator ----
  [[nodiscard]] Error finishPrintFlow(const Context& ctx, const localPrintFlow& flow, std::string_view terminalCode);
  Result<networkprinting::Answer> exchange(const Context& ctx, const networkprinting::Call& call);

  // ---- One document ----
  Result<localPrintFlowResult> document(const Context& ctx, const localPrintFlow& flow, std::size_t index);
  Result<localPrintFlowResult> complete(const Context& ctx, const localPrintFlow& flow, std::size_t index,
                                        const networkprinting::Result& result);
  Result<localPrintFlowResult> acceptReceipt(const Context& ctx, const localPrintFlow& flow, std::size_t index,
                                             const networkprinting::Answer& answer);
  [[nodiscard]] Error cancelUnpreparedFlow(const Context& ctx, const localPrintFlow& flow);

  // ---- A stored flow and a new request ----
  Result<localPrintFlow> retireLegacyPrintFlow(const Context& ctx, const localPrintFlow& flow);
  bool answeredJustNow(const std::optional<localPrintFlow>& stored, std::string_view fingerprint,
                       const networkprinting::Actor& actor) const;
  Result<std::optional<localPrintFlow>> settleForOtherRequest(const Context& ctx, const localPrintFlow& flow,
                                                              const networkprinting::Call& call);

  time::Time now() const { return clock_->Now().UTC(); }

  // Held for the whole of one flow.
  contextlock::Mutex mu;

 private:
  std::pair<printing::Outcome, Error> single(const Context& ctx, const tenant::ID& tenant,
                                             const printing::Intent& intent, networkprinting::Call call);

  std::shared_ptr<desktopPrintServer> api_;
  std::shared_ptr<networkLocalHardware> hardware_;
  std::shared_ptr<printing::RunBoard> progress_;
  std::shared_ptr<time::Clock> clock_;
};

// The outcome of a flow of one document, and of a batch.
std::pair<printing::Outcome, Error> singleFlowOutcome(const std::optional<localPrintFlow>& flow, const Error& err);
Result<printing::BatchRun> batchFlowOutcome(const std::optional<localPrintFlow>& flow, const Error& err);

// The print service as the local print routes call it: a failed document is answered by its error.
std::shared_ptr<httpapi::LocalPrintService> localPrintServiceOf(std::shared_ptr<networkDesktopPrinting> printing);

}  // namespace veltrano::app
