/*
 * Shares one token between order changes and background passes. do_ raises the interactive count
 * and cancels the running pass before it queues through hold; background checks that count once it
 * has the token and gives up if it is above zero. The token goes back through tokenHeld.
 */
#include "server/internal/integrations/shop/mutationgate.h"

#include <chrono>

#include "server/internal/domain/orders/reads.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/timing/timing.h"

namespace veltrano::shop {
namespace {

// Gives the token back on every way out.
struct tokenHeld {
  sync::Semaphore& token;
  ~tokenHeld() { token.Release(); }
};

}  // namespace

Error orderMutationGate::do_(const Context& ctx, const Func& fn) {
  {
    std::lock_guard lock(mu);
    ++interactive;
    if (cancelBackground) cancelBackground();
  }
  bool ran = false;
  Error err = hold(ctx, [&] {
    ran = true;
    return fn();
  });
  // Only after the token is back, so a pass that wins it meanwhile still sees this party.
  {
    std::lock_guard lock(mu);
    --interactive;
  }
  // Once fn ran, something may have been sent, so its error must not be marked as not sent.
  if (ran || !err) return err;
  return NotSent(err);
}

Error orderMutationGate::hold(const Context& ctx, const Func& fn) {
  const auto start = std::chrono::steady_clock::now();
  if (Error err = token.Acquire(ctx)) return err;
  timing::Add(ctx, "shopGate", std::chrono::steady_clock::now() - start);
  tokenHeld held{token};
  if (ctx.Done()) return ctx.Err();
  orders::ForgetReads(ctx);
  return fn();
}

Error orderMutationGate::background(const Context& ctx, const PassFunc& fn) {
  if (Error err = token.Acquire(ctx)) return err;
  tokenHeld held{token};
  auto [pass, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    if (interactive > 0) {
      cancel();
      return kCanceled;
    }
    cancelBackground = cancel;
  }
  struct passEnds {
    orderMutationGate& gate;
    CancelFunc cancel;
    ~passEnds() {
      {
        std::lock_guard lock(gate.mu);
        // ends is destroyed before held, so this happens while the token is still taken and cannot
        // wipe the next pass's cancel function.
        gate.cancelBackground = nullptr;
      }
      cancel();
    }
  } ends{*this, cancel};
  if (pass.Done()) return pass.Err();
  return fn(pass);
}

}  // namespace veltrano::shop
