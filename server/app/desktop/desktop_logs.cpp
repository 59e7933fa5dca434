/*
 * Hands new log lines to the server from a thread of its own. A timer callback raises a tick, the
 * loop wakes, arms the next timer and passes one batch from the tailer to the sender. Timer, loop
 * and closer meet in the signals block under its mutex; stop is final there, so a closed object
 * cannot be started again.
 */
#include "server/app/desktop/desktop_logs.h"

#include <utility>

#include "server/app/accounts/shared_logs.h"
#include "server/app/common/guards.h"

namespace veltrano::app {

desktopLogs::desktopLogs(std::shared_ptr<logshipping::Tailer> tailer, logSender share,
                         std::optional<log::Logger> logger, networkclient::AfterFunc timers)
    : tailer_(std::move(tailer)),
      share_(std::move(share)),
      log_(logger.value_or(log::Default())),
      timers_(timers ? std::move(timers) : networkclient::AfterFunc(networkclient::SystemAfterFunc)) {}

desktopLogs::~desktopLogs() { close(); }

// Cursors move on after an accepted or a refused batch. Any other error returns before the commit,
// so the next tick reads the same lines again.
Error desktopLogs::once(const Context& ctx) {
  auto batch = tailer_->Next();
  if (!batch) return batch.error();
  if (!batch->Lines.empty()) {
    Error err = share_(ctx, batch->Lines);
    if (errors::Is(err, networkclient::kErrLogsNotShared)) return tailer_->Skip();
    if (errors::Is(err, networkclient::kErrLogBatchRefused)) {
      log_.Warn("shared logs: the Server refused a batch; it is left out",
                log::Int("lines", static_cast<std::int64_t>(batch->Lines.size())));
    } else if (err) {
      return err;
    }
  }
  return tailer_->Commit(batch->Cursors);
}

void desktopLogs::arm() {
  // The callback holds the signals block, not this object, so a late tick stays harmless after
  // destruction.
  auto timer = timers_(kLogShareInterval, [s = signals_] {
    std::lock_guard lock(s->mu);
    ++s->ticks;
    s->changed.notify_all();
  });
  std::lock_guard lock(signals_->mu);
  // close may have run before this timer was stored and so could not stop it.
  if (signals_->stop) {
    if (timer) timer->Stop();
    return;
  }
  signals_->timer = std::move(timer);
}

void desktopLogs::start() {
  {
    std::lock_guard lock(signals_->mu);
    if (signals_->started) return;
    signals_->started = true;
  }
  task_ = std::thread([this] { loopWithoutPanic(&log_, "shared logs", [this] { run(); }); });
}

void desktopLogs::run() {
  arm();
  for (;;) {
    {
      std::unique_lock lock(signals_->mu);
      signals_->changed.wait(lock, [&] { return signals_->stop || signals_->ticks > 0; });
      if (signals_->stop) return;
      signals_->ticks = 0;
    }
    // The next tick is due a period after this one, whatever the hand-over takes.
    arm();
    auto [ctx, cancel] = WithTimeout(Context::Background(), kLogShareLimit);
    const Error err = once(ctx);
    cancel();
    if (err) log_.Debug("shared logs: not handed to the Server", log::Err(err));
  }
}

void desktopLogs::close() {
  std::shared_ptr<networkclient::Timer> timer;
  {
    std::lock_guard lock(signals_->mu);
    if (!signals_->started || signals_->stop) return;
    signals_->stop = true;
    timer = std::move(signals_->timer);
    signals_->changed.notify_all();
  }
  // Stopping and joining happen outside the lock, because the loop needs it to see stop.
  if (timer) timer->Stop();
  if (task_.joinable()) task_.join();
}

std::shared_ptr<desktopLogs> newDesktopLogs(std::string_view logDir, logSender share, std::optional<log::Logger> logger,
                                            networkclient::AfterFunc timers) {
  if (logDir.empty() || !share) return nullptr;
  return std::make_shared<desktopLogs>(sharedLogTailer(std::string(logDir)), std::move(share), std::move(logger),
                                       std::move(timers));
}

}  // namespace veltrano::app
