// The connection gate of a dashboard session: one holder of the session's login at a time, interactive
// callers first. A running background run is cancelled with the yield error when an interactive caller
// arrives; a polite caller waits until no interactive caller is around. Package-internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "base/time/time.h"

namespace veltrano::telemedicine {

// "telemedicine: yielded the connection to an interactive caller: context canceled": it counts as a
// cancellation and as itself.
const Error& yieldError();
// Whether the chain holds the yield error.
bool IsYielding(const Error& err);

// ctx marked for polite acquiring.
Context Yielding(const Context& ctx);
bool markedYielding(const Context& ctx);

inline constexpr time::Duration kDefaultQuietPoll = std::chrono::milliseconds(200);

class connGate {
 public:
  using Release = std::function<void()>;

  // Interactive acquire: cancels a running background run and waits for the connection.
  [[nodiscard]] Error lock(const Context& ctx);
  // Polite acquire: waits for quiet and steps back while an interactive caller waits.
  [[nodiscard]] Error yielding(const Context& ctx);
  // Releases the connection, whoever took it.
  void unlock();
  // Background acquire: a context that an interactive arrival cancels with the yield error, and the
  // release of the connection (idempotent). The yield error when an interactive caller waits.
  Result<std::pair<Context, Release>> background(const Context& ctx);
  // Waits until no interactive activity was seen for quiet (polled on the monotonic clock).
  [[nodiscard]] Error awaitQuiet(const Context& ctx, time::Duration quiet);

  // Zero means kDefaultQuietPoll.
  time::Duration quietPoll{};

  // Observed by tests.
  int waitingInteractive() const;
  int waitingForQuiet() const;

 private:
  sync::Semaphore token_{1};
  mutable std::mutex mu_;
  CancelCauseFunc cancelBackground_;
  int interactive_ = 0;
  bool heldInteractive_ = false;
  std::uint64_t arrivals_ = 0;
  int quietWaiters_ = 0;
};

}  // namespace veltrano::telemedicine
