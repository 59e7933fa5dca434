#include "server/internal/integrations/telemedicine/gate.h"

#include <atomic>
#include <memory>
#include <optional>

#include "server/internal/integrations/telemedicine/session.h"
#include "server/internal/platform/timing/timing.h"

namespace veltrano::telemedicine {
namespace {

const ContextKey<bool> kYieldingKey;

}  // namespace

const Error& yieldError() {
  static const Error err =
      errors::Errorf("telemedicine: yielded the connection to an interactive caller: %w", kCanceled);
  return err;
}

bool IsYielding(const Error& err) { return errors::Is(err, yieldError()); }

Context Yielding(const Context& ctx) { return WithValue(ctx, kYieldingKey, true); }

bool markedYielding(const Context& ctx) {
  const bool* v = ctx.Value(kYieldingKey);
  return v != nullptr && *v;
}

Error connGate::lock(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ++interactive_;
    ++arrivals_;
    if (cancelBackground_) cancelBackground_(yieldError());
  }
  Error err = token_.Acquire(ctx);
  if (!err && ctx.Err()) {
    token_.Release();
    err = ctx.Err();
  }
  std::lock_guard lock(mu_);
  --interactive_;
  if (!err) heldInteractive_ = true;
  return err;
}

void connGate::unlock() {
  {
    std::lock_guard lock(mu_);
    heldInteractive_ = false;
  }
  token_.Release();
}

Error connGate::yielding(const Context& ctx) {
  for (;;) {
    if (Error err = awaitQuiet(ctx, time::Duration(0))) return err;
    if (Error err = token_.Acquire(ctx)) return err;
    bool stepBack = false;
    {
      std::lock_guard lock(mu_);
      stepBack = interactive_ > 0;
    }
    if (!stepBack) break;
    token_.Release();
  }
  if (Error err = ctx.Err()) {
    token_.Release();
    return err;
  }
  return {};
}

Result<std::pair<Context, connGate::Release>> connGate::background(const Context& ctx) {
  if (Error err = token_.Acquire(ctx)) return Fail(err);
  auto [child, cancel] = WithCancelCause(ctx);
  {
    std::lock_guard lock(mu_);
    if (interactive_ > 0 || ctx.Err()) {
      cancel(Error());
      token_.Release();
      return Fail(ctx.Err() ? ctx.Err() : yieldError());
    }
    cancelBackground_ = cancel;
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  Release release = [this, cancel = cancel, released] {
    if (released->exchange(true)) return;
    cancel(Error());
    {
      std::lock_guard lock(mu_);
      cancelBackground_ = nullptr;
    }
    token_.Release();
  };
  return std::make_pair(child, std::move(release));
}

Error connGate::awaitQuiet(const Context& ctx, time::Duration quiet) {
  const time::Duration poll = quietPoll > time::Duration(0) ? quietPoll : kDefaultQuietPoll;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    seen = arrivals_;
    ++quietWaiters_;
  }
  struct leave {
    connGate& g;
    ~leave() {
      std::lock_guard lock(g.mu_);
      --g.quietWaiters_;
    }
  } left{*this};
  std::optional<time::Monotonic::time_point> since;
  for (;;) {
    bool active = false;
    {
      std::lock_guard lock(mu_);
      active = interactive_ > 0 || heldInteractive_ || arrivals_ != seen;
      seen = arrivals_;
    }
    const auto now = time::Monotonic::now();
    if (active || !since) since = now;
    if (!active && now - *since >= quiet) return {};
    if (ctx.WaitFor(std::chrono::duration_cast<veltrano::Clock::duration>(poll))) return ctx.Err();
  }
}

int connGate::waitingForQuiet() const {
  std::lock_guard lock(mu_);
  return quietWaiters_;
}

int connGate::waitingInteractive() const {
  std::lock_guard lock(mu_);
  return interactive_;
}

// ---------------------------------------------------------------------------------------------------
// Entering a session and background runs

Error zeredivaSession::enter(const Context& ctx, const std::function<Error(const Context&)>& acquire) {
  if (Error err = timing::Wait(ctx, [&] { return acquire(ctx); })) return err;
  if (!loggedIn) {
    timing::Mark(ctx, "dashboardLogin");
    if (Error err = login(ctx)) {
      conn.unlock();
      return err;
    }
  }
  return {};
}

Error zeredivaSession::backgroundRun(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  constexpr time::Duration kDefaultResume = std::chrono::seconds(20);
  const time::Duration quiet = resumeAfter > time::Duration(0) ? resumeAfter : kDefaultResume;
  for (;;) {
    auto acquired = conn.background(ctx);
    if (!acquired) {
      if (!IsYielding(acquired.error()) || ctx.Err()) return acquired.error();
    } else {
      auto& [child, release] = *acquired;
      Error err = fn(child);
      const Error cause = child.Cause();
      release();
      if (!err || !IsYielding(cause) || ctx.Err()) return err;
    }
    if (Error waited = conn.awaitQuiet(ctx, quiet)) return errors::Errorf("%w: %w", yieldError(), waited);
  }
}

}  // namespace veltrano::telemedicine
