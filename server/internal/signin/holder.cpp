/*
 * Keeps account sessions in a map under a key and hands out their state and credentials. Lookups
 * go through find, which drops expired entries and returns a copy, so the calls into a session run
 * without the holder's lock. A changed display name is stored beside the session and laid over its
 * state on reading.
 */
#include "server/internal/signin/holder.h"

#include "server/internal/apperr/apperr.h"

namespace veltrano::signin {

namespace {

Error notHeld() { return apperr::Unauthenticated("auth.required").Wrap(kErrSessionNotHeld); }

}  // namespace

Holder::Holder(std::function<time::Time()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return time::Now(); };
}

void Holder::Adopt(std::string_view key, const signin::Account& account, std::shared_ptr<AccountSession> session,
                   time::Time expires) {
  // Ignoring a null session here lets the other methods use entry.session without a check.
  if (key.empty() || !session) return;
  std::lock_guard lock(mu_);
  // Adopting a key again replaces the whole entry, including a display name set earlier.
  entries_.insert_or_assign(std::string(key), entry{account, std::move(session), expires, std::nullopt});
}

void Holder::End(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

std::optional<Holder::entry> Holder::find(std::string_view key) {
  const time::Time now = now_();
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry is live strictly before its expiry: one that expires at 9:00 is already dropped at
    // 9:00.
    it = now.Before(it->second.expires) ? std::next(it) : entries_.erase(it);
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The copy shares ownership of the session, so a concurrent End cannot destroy it while the
  // caller still uses it.
  return it->second;
}

SessionState Holder::stateOf(const entry& e) const {
  SessionState state = e.session->State();
  // The session may still report the old name, so the stored one wins.
  if (e.displayName) state.Profile.User.displayName = *e.displayName;
  return state;
}

veltrano::Result<SessionState> Holder::Check(const Context&, std::string_view key) {
  auto e = find(key);
  if (!e) return Fail(notHeld());
  return stateOf(*e);
}

std::optional<HeldAccount> Holder::Account(std::string_view key) {
  auto e = find(key);
  if (!e) return std::nullopt;
  return HeldAccount{e->account, stateOf(*e).Profile.User.displayName};
}

bool Holder::ApplyDisplayName(std::string_view key, std::string_view name) {
  // Works on the map itself, because a change to the copy from find would be lost.
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  it->second.displayName = std::string(name);
  return true;
}

veltrano::Result<std::pair<profileauth::Credential, SessionState>> Holder::ProfileCredential(const Context& ctx,
                                                                                             std::string_view key) {
  auto e = find(key);
  if (!e) return Fail(notHeld());
  auto credential = e->session->FreshProfileCredential(ctx);
  if (!credential.has_value()) return Fail(credential.error());
  // The state is read after the credential, so it reflects a renewal that has just happened.
  return std::pair{*credential, stateOf(*e)};
}

veltrano::Result<std::pair<syncauth::Credential, SessionState>> Holder::SyncCredential(const Context&,
                                                                                       std::string_view key) {
  auto e = find(key);
  if (!e) return Fail(notHeld());
  return std::pair{e->session->SyncCredential(), stateOf(*e)};
}

std::size_t Holder::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace veltrano::signin
