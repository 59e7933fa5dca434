// Log sharing with the account service: the server's own log lines and the lines paired workstations
// upload are sent in bounded batches for the bound pharmacy while it allows log sharing. The intake parks
// workstation lines in an on-disk spool; the cycle sends them together with the tailed own lines, and
// advances cursors and empties the spool only for lines delivered or refused for good.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/accounts/workstation_accounts.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/networkserver/networkserver.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/config/config.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/logshipping/logshipping.h"
#include "server/internal/networkpairing/device.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

class updateService;

// At most this many batches per pharmacy and pass.
inline constexpr int kSharedLogTurns = 10;
// The largest intake body.
inline constexpr std::int64_t kLogIntakeMaxBody = 1 << 20;
inline constexpr std::string_view kSharedLogCursorFile = ".shared-logs.cursor";
inline constexpr std::string_view kSharedLogSpoolDir = "shared-logs";

class logSharing final : public networkserver::ClientLogs {
 public:
  // Whether the pharmacy shares logs.
  std::function<std::pair<bool, Error>(const Context& ctx, const tenant::ID& pharmacy)> sharing;
  // The bound pharmacy; none before binding.
  std::function<Result<std::optional<tenant::ID>>(const Context& ctx)> scope;
  std::shared_ptr<logshipping::Tailer> own;
  std::shared_ptr<logshipping::Spool> spool;
  std::function<Result<std::vector<workstationAccount>>(const Context& ctx, const tenant::ID& pharmacy)> accounts;
  log::Logger log = log::Default();
  // The receipt time of uploaded lines.
  std::shared_ptr<time::Clock> now = time::SystemClock();

  // One pass for one pharmacy.
  [[nodiscard]] Error run(const Context& ctx, const tenant::ID& pharmacy) const;
  // The intake of a paired workstation's lines: 204 without body once they are spooled.
  void ServeLogs(http::ResponseWriter& w, http::Request& r, const networkpairing::Device& device) override;

 private:
  // The completion of a turn's part: true for the own lines (commit), false for the spool lines (remove).
  using completion = std::function<Error(bool ownPart)>;
  [[nodiscard]] Error shareApart(const Context& ctx, const tenant::ID& pharmacy,
                                 const std::vector<logshipping::Line>& ownLines, const completion& complete,
                                 const std::vector<logshipping::Line>& spoolLines) const;
  [[nodiscard]] Error share(const Context& ctx, const tenant::ID& pharmacy,
                            const std::vector<logshipping::Line>& lines) const;
};

// The lines as the account service takes them, in batch order.
std::vector<accountwire::LogLine> wireLines(const std::vector<logshipping::Line>& lines);
// A batch the account service will never take: the wire package's invalid message, or a refusal with
// status 400, 413 or 422.
bool refusedBatch(const Error& err);
// The tailer of the two shared log files of dir, its cursor file beside them.
std::shared_ptr<logshipping::Tailer> sharedLogTailer(const std::string& logDir);

// The shared-logs cycle's options: 60 s from the end of the previous pass, at most 60 s per pharmacy.
periodicOptions sharedLogCycleOptions(std::shared_ptr<logSharing> sharing,
                                      std::shared_ptr<installationIdentitySource> identity,
                                      std::optional<log::Logger> logger);

struct nativeLogSharing {
  std::shared_ptr<logSharing> sharing;
  std::unique_ptr<periodicCycle> cycle;
};

// Both or neither: they need an update service, a store, an installation identity, a log and a data directory.
nativeLogSharing buildNativeLogSharing(std::shared_ptr<store::Store> store, const httpapi::Options& options,
                                       workstationClientBuilder build, const std::shared_ptr<updateService>& updates,
                                       const config::Config& config);

}  // namespace veltrano::app
