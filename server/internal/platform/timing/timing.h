// Stage durations, waiting time and marks of one request, collected by code at any depth through the
// context and written as attributes of one log line. Without a record in the context every operation
// only runs what it was given.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"

namespace veltrano::timing {

using Duration = std::chrono::nanoseconds;

// The notes of one request. Shared by every task that runs under a context carrying it; the zero value
// is ready to use.
class Stages {
 public:
  Stages() = default;
  Stages(const Stages&) = delete;
  Stages& operator=(const Stages&) = delete;

  // One attribute per stage in first-added order (its accumulated time), then one per mark (true).
  std::vector<log::Attr> Attrs() const;

 private:
  friend void Add(const Context& ctx, std::string_view name, Duration d);
  friend void AddWait(const Context& ctx, Duration d);
  friend void Mark(const Context& ctx, std::string_view name);
  friend Error Wait(const Context& ctx, const std::function<Error()>& fn);
  friend Error Step(const Context& ctx, std::string_view name, const std::function<Error()>& fn);

  void add(std::string_view name, Duration d);
  void addWait(Duration d);
  void mark(std::string_view name);
  Duration waited() const;

  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Duration, std::less<>> spent_;
  std::vector<std::string> marks_;
  Duration waited_{};
};

// A context that carries stages; derived contexts report into the same record.
Context Track(const Context& ctx, std::shared_ptr<Stages> stages);

// Adds d to the stage name.
void Add(const Context& ctx, std::string_view name, Duration d);
// Adds d to the request's waiting time.
void AddWait(const Context& ctx, Duration d);
// Notes that name happened; each name once.
void Mark(const Context& ctx, std::string_view name);
// Runs fn and counts its elapsed time as waiting, less the waiting counted inside it meanwhile.
Error Wait(const Context& ctx, const std::function<Error()>& fn);
// Runs fn as the stage name: the waiting counted meanwhile goes to the stage name + "Wait", the rest of
// the elapsed time to name.
Error Step(const Context& ctx, std::string_view name, const std::function<Error()>& fn);

}  // namespace veltrano::timing
