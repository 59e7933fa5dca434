// The one token per Partner that serialises the order changes that patch or invalidate its caches, the
// long background reads that rebuild them and the office refreshes. Interactive parties announce
// themselves, cancel a running background pass and keep new ones from starting.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"

namespace veltrano::shop {

inline const Error kErrMutationCallbackMissing = errors::New("shop: order mutation callback is missing");

class orderMutationGate {
 public:
  using Func = std::function<Error()>;
  using PassFunc = std::function<Error(const Context&)>;

  orderMutationGate() : token(1) {}
  orderMutationGate(const orderMutationGate&) = delete;
  orderMutationGate& operator=(const orderMutationGate&) = delete;

  // An interactive party. A failure to obtain the token comes back as a not-sent refusal; an error of
  // fn comes back unchanged.
  [[nodiscard]] Error do_(const Context& ctx, const Func& fn);
  // A plain holder: waits its turn, records the wait as "shopGate" and forgets the reused reads.
  [[nodiscard]] Error hold(const Context& ctx, const Func& fn);
  // A background pass: never starts while an interactive party is announced, and its context is
  // cancelled when one arrives.
  [[nodiscard]] Error background(const Context& ctx, const PassFunc& fn);

  // Fields; mu guards cancelBackground and interactive and is never held while waiting or running fn.
  sync::Semaphore token;
  std::mutex mu;
  CancelFunc cancelBackground;
  std::int64_t interactive = 0;
};

}  // namespace veltrano::shop
