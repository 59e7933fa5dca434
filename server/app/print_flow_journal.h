// The workstation's print service and the two things its flows share: the journal slot of the sealed
// local-hardware record, read as a copy and replaced only by compare and swap, and the one call to the
// server's local-print coordinator with the reading of its answers and errors.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/value.h"
#include "base/time/time.h"
#include "server/app/local_hardware.h"
#include "server/app/local_print_dispatch.h"
#include "server/app/local_print_journal.h"
#include "server/app/networkclient/local_actor.h"
#include "server/app/networkclient/local_exchanges.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/printing/batch.h"
#include "server/internal/networkprinting/networkprinting.h"
#include "server/internal/platform/contextlock/contextlock.h"

namespace veltrano::app {

namespace networkclient {
class Handler;
}

// How long finishing a flow may take once the caller has gone.
inline constexpr time::Duration kFinishPrintFlowLimit = std::chrono::seconds(2);
// A repetition within this time of a flow's end is answered from the journal.
inline constexpr time::Duration kPrintFlowRepeatWindow = std::chrono::seconds(8);

inline const Error kErrServerGaveUpPreparation =
    errors::New("networkprinting: the Server gave up the preparation before anything was dispatched");

// The server link as the print service uses it.
class desktopPrintServer {
 public:
  virtual ~desktopPrintServer() = default;
  virtual Result<networkclient::LocalPrintAnswer> ExchangeLocalPrint(const Context& ctx, std::string body) = 0;
  virtual Result<networkclient::LocalActor> VerifiedLocalActor(const Context& ctx) = 0;
};
// The paired server's link.
std::shared_ptr<desktopPrintServer> desktopPrintServerOf(std::shared_ptr<const networkclient::Handler> link);

// An independent copy made through the JSON form; none when the copy does not read back.
std::optional<localPrintFlow> cloneLocalPrintFlow(const std::optional<localPrintFlow>& flow);

// The parameters of a coordinator error that its code keeps, with their types; none when one of them
// has another type or the set is refused.
apperr::Params localPrintErrorParams(std::string_view code, const json::Value* params);

// The workstation's print service: one flow at a time, journaled step by step.
class networkDesktopPrinting {
 public:
  networkDesktopPrinting(std::shared_ptr<desktopPrintServer> api, std::shared_ptr<networkLocalHardware> hardware,
                         std::shared_ptr<time::Clock> clock = nullptr);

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
  std::shared_ptr<desktopPrintServer> api_;
  std::shared_ptr<networkLocalHardware> hardware_;
  std::shared_ptr<printing::RunBoard> progress_;
  std::shared_ptr<time::Clock> clock_;
};

}  // namespace veltrano::app
