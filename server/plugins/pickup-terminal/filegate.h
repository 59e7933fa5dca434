// A time limit on every access to the terminal's folder. An access that passes its limit is abandoned but
// keeps running (a share that does not answer cannot be interrupted); until it ends, every further access
// fails at once, so that blocked accesses never pile up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::plugins::pickupterminal {

inline const Error kErrTimedOut = errors::New("pickup-terminal: the file access did not finish in time");

// The limit the plug-in gives every folder access.
inline constexpr time::Duration kAccessLimit = std::chrono::seconds(30);

class FileGate {
 public:
  FileGate();

  // The operation's error, or kErrTimedOut when it did not end within limit or an earlier access still
  // hangs (then op does not run). op runs on a thread of its own that may outlive this call: it must own
  // everything it touches. A panic of op is thrown here when op ends within the limit.
  Error Do(time::Duration limit, std::function<Error()> op);

  // Do for an operation with a value.
  template <class T>
  Result<T> Run(time::Duration limit, std::function<Result<T>()> op) {
    auto slot = std::make_shared<std::optional<T>>();
    Error err = Do(limit, [slot, op = std::move(op)]() -> Error {
      Result<T> r = op();
      if (!r) return r.error();
      *slot = std::move(*r);
      return {};
    });
    if (err) return Fail(err);
    return std::move(**slot);
  }

  // Accesses abandoned at their limit that have not ended yet.
  int Hung() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The one gate of the process, shared by the reading pass and the folder check.
FileGate& Files();

}  // namespace veltrano::plugins::pickupterminal
