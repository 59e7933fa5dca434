// The workstation's side of its server's move to a new CA: the learned CAs beside the pinned one, a
// check of the server's trust answer shortly after start and on every trust announcement, the new CA
// stored in two sealed copies and trusted at once, and its acknowledgement to the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/tls.h"
#include "base/log/log.h"
#include "server/app/desktop/desktop_runtime.h"
#include "server/app/native/native_config.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/bootstrap/client_trust.h"

namespace veltrano::app {

inline const Error kErrCannotStoreServerCA = errors::New("app: this workstation cannot store a new server CA");

inline constexpr std::chrono::seconds kTrustFirstCheck{5};
inline constexpr std::chrono::seconds kTrustRetry{300};
inline constexpr std::chrono::seconds kTrustCheckLimit{60};

// Where the follower asks the server and swaps the link's pool.
class clientTrustSource {
 public:
  virtual ~clientTrustSource() = default;
  virtual Result<networkclient::TrustAnswer> ReadTrust(const Context& ctx) = 0;
  [[nodiscard]] virtual Error AcknowledgeTrust(const Context& ctx, std::string_view fingerprint) = 0;
  virtual void Trust(std::shared_ptr<const http::CertPool> pool) = 0;
};

// The server link as the follower's source.
std::shared_ptr<clientTrustSource> linkTrustSource(std::shared_ptr<networkclient::Handler> link);

class clientTrustFollower final : public desktopTrustFollower {
 public:
  // directory empty: nothing new can be stored. timers unset: the system's timers.
  clientTrustFollower(std::string pinned, std::optional<log::Logger> logger, std::string directory,
                      std::string_view masterKey, networkclient::AfterFunc timers = {});
  ~clientTrustFollower() override;
  clientTrustFollower(const clientTrustFollower&) = delete;
  clientTrustFollower& operator=(const clientTrustFollower&) = delete;

  Result<std::shared_ptr<const http::CertPool>> Pool() override;
  void useSource(std::shared_ptr<networkclient::Handler> link) override;
  void setSource(std::shared_ptr<clientTrustSource> source);
  void start() override;
  void announced() override;
  void close() override;
  [[nodiscard]] Error acceptConfirmed(std::string_view pem) override;

  // One check: repair, the trust answer, what is new stored, the pending CA acknowledged.
  [[nodiscard]] Error once(const Context& ctx);
  // A second copy written when the learned CAs have at most one.
  void repair();

  bootstrap::ClientTrust current() const;

 private:
  void run();
  void repairLocked();
  // Saves next (directory required) and makes it current.
  [[nodiscard]] Error storeLocked(const bootstrap::ClientTrust& next);
  void arm(std::chrono::nanoseconds d);
  void disarm();

  const std::string directory_;
  const bootstrap::SecretBytes key_;
  const std::string pinned_;
  const log::Logger log_;
  const networkclient::AfterFunc timers_;

  mutable std::mutex mu_;
  std::shared_ptr<clientTrustSource> source_;
  bootstrap::ClientTrust trust_;
  std::string acked_;

  // The task's signals, shared with the timers so that a late firing finds them alive.
  struct signals {
    std::mutex mu;
    std::condition_variable changed;
    bool started = false;
    bool stop = false;
    bool nudged = false;
    bool fired = false;
    std::uint64_t timerGeneration = 0;
    std::shared_ptr<networkclient::Timer> timer;
  };
  const std::shared_ptr<signals> signals_ = std::make_shared<signals>();
  Context lifecycle_;
  CancelFunc cancel_;
  std::thread task_;
};

// The follower over the configuration's bootstrap directory and master key, with the learned CAs
// loaded; a failure to read them is logged and leaves the pinned CA alone.
std::shared_ptr<clientTrustFollower> newClientTrustFollower(std::string_view pinned, std::optional<log::Logger> logger,
                                                            const Config& cfg, networkclient::AfterFunc timers = {});

}  // namespace veltrano::app
