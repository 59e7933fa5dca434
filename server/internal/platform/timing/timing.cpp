/*
 * Finds the request's record through the context and adds times, waiting and marks to it under the
 * record's mutex. Step and Wait read the running waiting total before and after fn and split the
 * elapsed time by the difference. The mutex is not held while fn runs, so fn can report into the
 * same record.
 */
#include "server/internal/platform/timing/timing.h"

#include <algorithm>

namespace veltrano::timing {

namespace {

const ContextKey<std::shared_ptr<Stages>> kKey;

Stages* from(const Context& ctx) {
  // Null both when the context has no record and when it carries a null pointer.
  const std::shared_ptr<Stages>* s = ctx.Value(kKey);
  return s ? s->get() : nullptr;
}

Duration since(Clock::time_point start) { return std::chrono::duration_cast<Duration>(Clock::now() - start); }

}  // namespace

void Stages::add(std::string_view name, Duration d) {
  std::lock_guard lock(mu_);
  auto it = spent_.find(name);
  // A name enters order_ exactly when it enters spent_; Attrs relies on this when it dereferences
  // its lookup without a check.
  if (it == spent_.end()) {
    it = spent_.emplace(std::string(name), Duration{}).first;
    order_.emplace_back(name);
  }
  it->second += d;
}

void Stages::addWait(Duration d) {
  std::lock_guard lock(mu_);
  waited_ += d;
}

void Stages::mark(std::string_view name) {
  std::lock_guard lock(mu_);
  if (std::find(marks_.begin(), marks_.end(), name) != marks_.end()) return;
  marks_.emplace_back(name);
}

Duration Stages::waited() const {
  std::lock_guard lock(mu_);
  return waited_;
}

std::vector<log::Attr> Stages::Attrs() const {
  std::lock_guard lock(mu_);
  std::vector<log::Attr> out;
  out.reserve(order_.size() + marks_.size());
  for (const std::string& name : order_) out.push_back(log::Duration(name, spent_.find(name)->second));
  for (const std::string& name : marks_) out.push_back(log::Bool(name, true));
  return out;
}

Context Track(const Context& ctx, std::shared_ptr<Stages> stages) { return WithValue(ctx, kKey, std::move(stages)); }

void Add(const Context& ctx, std::string_view name, Duration d) {
  if (Stages* s = from(ctx)) s->add(name, d);
}

void AddWait(const Context& ctx, Duration d) {
  if (Stages* s = from(ctx)) s->addWait(d);
}

void Mark(const Context& ctx, std::string_view name) {
  if (Stages* s = from(ctx)) s->mark(name);
}

Error Wait(const Context& ctx, const std::function<Error()>& fn) {
  Stages* s = from(ctx);
  if (s == nullptr) return fn();
  const Duration before = s->waited();
  const Clock::time_point start = Clock::now();
  Error err = fn();
  const Duration elapsed = since(start);
  // With 10 ms elapsed and 4 ms counted inside fn, 6 ms are added and the total rises by 10. Tasks
  // running in parallel can count more than elapsed, hence the clamp at zero.
  const Duration nested = s->waited() - before;
  s->addWait(std::max(elapsed - nested, Duration{}));
  return err;
}

Error Step(const Context& ctx, std::string_view name, const std::function<Error()>& fn) {
  Stages* s = from(ctx);
  if (s == nullptr) return fn();
  const Duration before = s->waited();
  const Clock::time_point start = Clock::now();
  Error err = fn();
  const Duration elapsed = since(start);
  const Duration waiting = s->waited() - before;
  // Added before the stage itself, so its attribute comes first, and added even when zero.
  s->add(std::string(name) + "Wait", waiting);
  s->add(name, std::max(elapsed - waiting, Duration{}));
  return err;
}

}  // namespace veltrano::timing
