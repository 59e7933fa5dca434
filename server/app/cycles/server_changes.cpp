/*
 * Serves change snapshots and waits under a scope that is resolved from the server's binding. Read
 * settles the scope, refreshes presence when it is due and then reads the feed, all under one lock
 * that gives up when the context ends.
 */
#include "server/app/cycles/server_changes.h"

#include "base/defer.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::app {

serverDataChanges::serverDataChanges(std::shared_ptr<servermanagement::ReadRepository> bound,
                                     std::shared_ptr<datachanges::Tracker> feed,
                                     std::function<Error(const Context&)> refreshPresence,
                                     std::shared_ptr<time::Clock> now)
    : bound_(std::move(bound)),
      feed_(std::move(feed)),
      refreshPresence_(std::move(refreshPresence)),
      now_(now ? std::move(now) : time::SystemClock()) {}

tenant::ID serverDataChanges::scopeLocked() const { return scope_.IsZero() ? tenant::PlatformScope : scope_; }

Result<datachanges::Snapshot> serverDataChanges::Read(const Context& ctx, std::string_view cursor) {
  if (Error err = mu_.LockContext(ctx)) return Fail(err);
  Defer unlock([this] { mu_.Unlock(); });
  // A pharmacy's scope is kept once found. Zero and staging are looked up again at each Read, so a
  // binding made later is noticed.
  if (scope_.IsZero() || scope_.String() == servermanagement::kStagingTenant) {
    auto data = bound_->LoadData(ctx);
    if (!data) return Fail(data.error());
    scope_ = data->first.Tenant;
  }
  if (refreshPresence_) {
    const time::Time now = now_->Now();
    if (refreshedAt_.IsZero() || now - refreshedAt_ >= kPresenceRefreshEvery) {
      if (Error err = refreshPresence_(ctx)) return Fail(err);
      // Set only after success: a failed refresh fails this Read and leaves the next one due at
      // once.
      refreshedAt_ = now;
    }
  }
  return feed_->ReadAdministrative(ctx, scopeLocked(), cursor);
}

Error serverDataChanges::Wait(const Context& ctx, std::string_view cursor, time::Duration limit) {
  if (Error err = mu_.LockContext(ctx)) return err;
  const tenant::ID scope = scopeLocked();
  // Released before waiting, since holding it for up to limit would block each Read meanwhile.
  mu_.Unlock();
  return feed_->Wait(ctx, scope, cursor, limit);
}

}  // namespace veltrano::app
