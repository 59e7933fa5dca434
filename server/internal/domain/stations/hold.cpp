/*
 * Runs a piece of work while an order lock is held for it. Hold claims the lock, calls the work
 * with the caller's context and leaves the give-back to a scope guard, so success, an error and an
 * exception all go through the same release. A lock held elsewhere comes back as a refused
 * outcome, not as an error.
 */
#include <exception>

#include "base/log/log.h"
#include "server/internal/domain/stations/locks.h"

namespace veltrano::stations {
namespace {

// Gives a claim back when the work is over, however it ended.
class GiveBack {
 public:
  // Detached from cancellation, so the release still goes out when the caller has given up. The
  // request is kept by reference and must outlive the guard.
  GiveBack(const Context& ctx, const HoldRequest& request, stations::Claim claim)
      : ctx_(WithoutCancel(ctx)), request_(request), claim_(std::move(claim)) {}
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;

  ~GiveBack() {
    Error err;
    try {
      auto released = request_.Locks->ReleaseClaim(ctx_, request_.Tenant, claim_);
      if (!released) err = released.error();
    } catch (const std::exception& e) {
      // A destructor that throws while the work's exception unwinds would end the process.
      err = errors::New(e.what());
    } catch (...) {
      err = errors::New("unknown exception");
    }
    if (!err) return;
    try {
      log::Default().Log(ctx_, log::Level::Warn, "stations: order lock not given back, it stays held until it expires",
                         log::String("tenant", request_.Tenant.String()), log::String("order", request_.Order),
                         log::String("station", request_.Holder.Station.String()), log::Err(err));
    } catch (...) {
    }
  }

 private:
  Context ctx_;
  const HoldRequest& request_;
  stations::Claim claim_;
};

}  // namespace

Result<HoldOutcome> Hold(const Context& ctx, const HoldRequest& request, const HoldWork& work) {
  if (request.Locks == nullptr || request.Now.IsZero()) {
    return Fail(errors::New("stations: holding an order needs a lock registry and a clock"));
  }
  auto claim = request.Locks->Claim(ctx, request.Tenant, request.Order, request.Holder, request.Now);
  if (!claim) {
    // Only a LockError means that the order is taken; other failures are passed on as errors.
    const auto* locked = errors::As<LockError>(claim.error());
    if (locked == nullptr) return Fail(claim.error());
    return HoldOutcome{true, locked->HeldBy, locked->Since};
  }
  // Must stand between the successful claim and the work: a refused claim leaves nothing to give
  // back.
  GiveBack giveBack(ctx, request, std::move(*claim));
  if (Error err = work(ctx)) return Fail(err);
  return HoldOutcome{};
}

}  // namespace veltrano::stations
