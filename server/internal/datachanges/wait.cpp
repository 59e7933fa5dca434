// Waiting for changes, change deadlines and who is listening.
#include <algorithm>

#include "server/internal/datachanges/tracker.h"
#include "server/internal/store/store.h"

namespace veltrano::datachanges {

// Counts one waiting reader on a scope record for as long as it lives. Built and destroyed with the
// tracker's lock held; the lock may be released in between.
class Tracker::ListenerGuard {
 public:
  ListenerGuard(std::unique_lock<std::mutex>& lock, std::shared_ptr<State> st) : lock_(lock), st_(std::move(st)) {
    ++st_->listeners;
  }
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard() {
    if (!lock_.owns_lock()) lock_.lock();
    // The record may have been dropped meanwhile; it is ours alone then, and the count is harmless.
    --st_->listeners;
  }

 private:
  std::unique_lock<std::mutex>& lock_;
  std::shared_ptr<State> st_;
};

bool Tracker::behindLocked(const State& st, std::string_view cursor) const {
  const Cursor c = parse(cursor, st.generation);
  if (!c.valid) return true;
  if (c.revision == revision_) return false;
  return c.revision != latestLocked(st, c.admin);
}

Error Tracker::Wait(const Context& ctx, const tenant::ID& tenant, std::string_view cursor, time::Duration timeout) {
  if (auto err = store::RequireTenant(tenant)) return err;

  std::unique_lock lock(mu_);
  auto st = scopeLocked(tenant);
  if (behindLocked(*st, cursor)) {
    lock.unlock();
    return ctx.Err();
  }

  ListenerGuard guard(lock, st);
  const auto now = now_->Now();
  const sync::Event wake = st->wake;
  auto shorten = [&](const State& rec) {
    for (const auto& deadline : rec.expires) {
      if (!deadline) continue;
      timeout = std::min(timeout, std::max(time::Duration::zero(), *deadline - now));
    }
  };
  shorten(*st);
  if (const auto* platform = platformLocked(); platform && platform != st.get()) shorten(*platform);
  lock.unlock();

  if (timeout <= time::Duration::zero()) return ctx.Err();
  auto result = sync::WaitAny(ctx, timeout, {wake});
  if (result.kind == sync::WaitResult::Kind::Context) return result.err;
  return {};
}

void Tracker::Watch(const tenant::ID& tenant, std::string_view topic, time::Time deadline) {
  const auto i = TopicIndex(topic);
  if (!i || store::RequireTenant(tenant)) return;

  std::lock_guard lock(mu_);
  if (!deadline.After(now_->Now())) return;
  auto st = scopeLocked(tenant);
  auto& recorded = st->expires[*i];
  if (recorded && !deadline.Before(*recorded)) return;
  recorded = deadline;
  wakeScopeLocked(tenant, *st);
}

std::vector<tenant::ID> Tracker::Listening() const {
  std::lock_guard lock(mu_);
  std::vector<tenant::ID> out;
  // The map is ordered by the identifier's text, so the list comes out sorted.
  for (const auto& [id, st] : tenants_) {
    if (st->listeners > 0 && !id.IsPlatform()) out.push_back(id);
  }
  return out;
}

bool Tracker::AnyListening() const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(tenants_, [](const auto& entry) { return entry.second->listeners > 0; });
}

}  // namespace veltrano::datachanges
