// The workstation's log sharing: once a minute the lines written since the last hand-over go to the
// server as one batch; read positions are committed only once the server has taken them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "server/app/desktop/desktop_runtime.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/logshipping/logshipping.h"

namespace veltrano::app {

inline constexpr std::chrono::seconds kLogShareInterval{60};
inline constexpr std::chrono::seconds kLogShareLimit{30};

using logSender = std::function<Error(const Context& ctx, const std::vector<logshipping::Line>& lines)>;

class desktopLogs final : public desktopLogSharing {
 public:
  // timers unset: the system's timers.
  desktopLogs(std::shared_ptr<logshipping::Tailer> tailer, logSender share, std::optional<log::Logger> logger,
              networkclient::AfterFunc timers = {});
  ~desktopLogs() override;
  desktopLogs(const desktopLogs&) = delete;
  desktopLogs& operator=(const desktopLogs&) = delete;

  void start() override;
  // Waits for a hand-over in progress.
  void close() override;
  // One hand-over.
  [[nodiscard]] Error once(const Context& ctx);

 private:
  void run();
  void arm();

  const std::shared_ptr<logshipping::Tailer> tailer_;
  const logSender share_;
  const log::Logger log_;
  const networkclient::AfterFunc timers_;

  struct signals {
    std::mutex mu;
    std::condition_variable changed;
    bool started = false;
    bool stop = false;
    int ticks = 0;
    std::shared_ptr<networkclient::Timer> timer;
  };
  const std::shared_ptr<signals> signals_ = std::make_shared<signals>();
  std::thread task_;
};

// The sharing over the log directory's files, or null when there is no directory or no sender.
std::shared_ptr<desktopLogs> newDesktopLogs(std::string_view logDir, logSender share,
                                            std::optional<log::Logger> logger = {},
                                            networkclient::AfterFunc timers = {});

}  // namespace veltrano::app
