// The spooler port on this platform: the machine's CUPS queues (libcups, the server CUPS_SERVER or the
// client configuration names). RAW documents go out as one raw job; drawn pages are painted at the
// queue's resolution and sent as one PWG raster job.
#pragma once

#include <string>
#include <vector>

#include "devices/printer/local.h"
#include "devices/printer/spooler.h"

namespace veltrano::devices::printer {

inline constexpr int kDefaultRasterDPI = 300;

class cupsPort final : public spoolerAccess {
 public:
  Result<spoolerQueue> Inspect(const Context& ctx, const std::string& queue) override;
  Result<spoolerJobAnswer> JobStatus(const Context& ctx, const std::string& queue, std::uint32_t job) override;
  Result<spoolerPrinted> Print(const Context& ctx, const std::string& queue, const spoolerDocument& document) override;
};

// The LocalQueues of this machine: every CUPS destination (instances left out).
class cupsQueues final : public LocalQueues {
 public:
  Result<std::vector<LocalQueue>> Queues(const Context& ctx) override;
};

// Status bits of a queue as the spooler words them, from its IPP state and reasons.
std::uint32_t cupsStatusBits(int printerState, const std::vector<std::string>& reasons);
// Job status bits from an IPP job-state.
std::uint32_t cupsJobBits(int jobState, const std::vector<std::string>& reasons);

}  // namespace veltrano::devices::printer
