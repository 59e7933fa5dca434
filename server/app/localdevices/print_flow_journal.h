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
#include "server/app/hardware/local_hardware.h"
#include "server/app/hardware/local_print_journal.h"
#include "server/app/localdevices/local_print_dispatch.h"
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

}  // namespace veltrano::app
