// The device guard for calls that also return a value.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/errors.h"
#include "base/sync/sync.h"
#include "devices/guard.h"

namespace veltrano::devices::printer {

namespace guarded_detail {
template <class R>
struct Value;
template <class T>
struct Value<Result<T>> {
  using type = T;
};
// A call that may produce a value beside its error.
template <class T>
struct Value<std::pair<T, Error>> {
  using type = T;
};
}  // namespace guarded_detail

// Runs call under devices::Guard. On any error (the call's own, a time-out, a caught failure, a
// cancellation) no value is returned, also when the call produced one beside its error. The call must
// own what it touches (it is copied onto the device task and may outlive the guard).
template <class F, class R = std::invoke_result_t<const F&, const Context&>,
          class T = typename guarded_detail::Value<R>::type>
Result<T> guarded(const Context& ctx, Clock::duration limit, F call) {
  auto box = std::make_shared<sync::Mailbox<T>>();
  const Error err = devices::Guard(ctx, limit, [box, call = std::move(call)](const Context& c) -> Error {
    R r = call(c);
    if constexpr (std::is_same_v<R, std::pair<T, Error>>) {
      box->Put(std::move(r.first));
      return std::move(r.second);
    } else {
      if (!r) return std::move(r.error());
      box->Put(std::move(*r));
      return {};
    }
  });
  if (err) return Fail(err);
  auto value = box->TryReceive();
  if (!value) return T{};
  return std::move(*value);
}

}  // namespace veltrano::devices::printer
