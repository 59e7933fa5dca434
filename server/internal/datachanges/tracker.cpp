/*
 * Keeps the latest revision of each topic per tenant and answers reads with the topics that moved
 * since the reader's cursor. Publishing and passed deadlines stamp topics from one rising counter;
 * platform publishes go to a global table that each read merges with the tenant's own. A cursor
 * carries the tracker's epoch, the scope's generation, a revision and the kind of read, and one
 * that doesn't fit yields a reset. Methods ending in Locked rely on mu_, which publish and read
 * take first.
 */
#include "server/internal/datachanges/tracker.h"

#include <algorithm>
#include <utility>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/panic.h"
#include "base/rand.h"
#include "base/strconv.h"
#include "server/internal/store/store.h"

namespace veltrano::datachanges {

void Snapshot::JsonFields(json::Fields<Snapshot>& f) {
  f.Field("cursor", &Snapshot::Cursor);
  f.Field("reset", &Snapshot::Reset);
  f.Field("changed", &Snapshot::Changed);
}

Tracker::Tracker(std::shared_ptr<time::Clock> clock) : now_(clock ? std::move(clock) : time::SystemClock()) {
  auto epoch = rand::Text();
  // Without an epoch, cursors from different trackers couldn't be told apart, so construction
  // fails outright.
  if (!epoch) throw Panic(errors::Errorf("datachanges: draw the tracker's epoch: %w", epoch.error()));
  epoch_ = std::move(*epoch);
}

std::shared_ptr<Tracker> New() { return std::make_shared<Tracker>(); }

// ---- scope records ----

std::shared_ptr<Tracker::State> Tracker::scopeLocked(const tenant::ID& tenant) {
  // One counter serves as recency stamp and as generation. It rises on each call, so a scope
  // created again after eviction gets a generation that its old cursors don't carry.
  ++serial_;
  if (auto it = tenants_.find(tenant); it != tenants_.end()) {
    it->second->used = serial_;
    return it->second;
  }
  if (tenants_.size() >= kCapacity) {
    auto victim = tenants_.end();
    for (auto it = tenants_.begin(); it != tenants_.end(); ++it) {
      // The platform scope is never the victim; if there is nothing else to evict, the table grows
      // past its limit.
      if (it->first.IsPlatform()) continue;
      if (victim == tenants_.end() || it->second->used < victim->second->used) victim = it;
    }
    if (victim != tenants_.end()) {
      // Its waiting readers return; their next read carries the old generation and resets.
      victim->second->wake.Set();
      tenants_.erase(victim);
    }
  }
  auto st = std::make_shared<State>();
  st->generation = serial_;
  st->used = serial_;
  tenants_.emplace(tenant, st);
  return st;
}

// Looks up without creating, so the result is null until the platform scope has been used.
Tracker::State* Tracker::platformLocked() const {
  auto it = tenants_.find(tenant::PlatformScope);
  return it == tenants_.end() ? nullptr : it->second.get();
}

Tracker::Revisions& Tracker::targetLocked(const tenant::ID& tenant, State& st) {
  return tenant.IsPlatform() ? global_ : st.topics;
}

std::uint64_t Tracker::latestLocked(const State& st, bool admin) const {
  std::uint64_t latest = 0;
  for (std::size_t i = 0; i < kTopicCount; ++i) {
    // Hidden topics stay out of the ordinary maximum: with orders at 7 and clients at 9, an
    // ordinary cursor says 7 and an administrative one 9.
    if (!admin && IsAdministrativeIndex(i)) continue;
    latest = std::max({latest, st.topics[i], global_[i]});
  }
  return latest;
}

void Tracker::expireLocked(State& st, Revisions& target, time::Time now) {
  for (std::size_t i = 0; i < kTopicCount; ++i) {
    auto& deadline = st.expires[i];
    // A deadline equal to now is already due. Clearing it below makes it move its topic just once.
    if (!deadline || deadline->After(now)) continue;
    target[i] = ++revision_;
    deadline.reset();
  }
}

void Tracker::wakeLocked(State& st) {
  if (st.listeners <= 0) return;
  st.wake.Set();
  // A fresh event, so that waits starting after this wake aren't released by it.
  st.wake = sync::Event();
}

void Tracker::wakeScopeLocked(const tenant::ID& tenant, State& st) {
  if (!tenant.IsPlatform()) {
    wakeLocked(st);
    return;
  }
  // Global revisions feed the reads of every scope, so all are woken; the platform's own record is
  // in this table too.
  for (auto& [id, rec] : tenants_) wakeLocked(*rec);
}

// ---- cursors ----

std::string Tracker::format(std::uint64_t generation, std::uint64_t revision, bool admin) const {
  // The epoch must hold no colon, or parse would count too many fields. Epoch E, generation 4 and
  // revision 17 give E:4:17 followed by the flag.
  std::string text = epoch_;
  text += ':';
  text += strconv::FormatUint(generation);
  text += ':';
  text += strconv::FormatUint(revision);
  text += ':';
  text += strconv::FormatBool(admin);
  return codec::Base64URLEncode(text);
}

Tracker::Cursor Tracker::parse(std::string_view text, std::uint64_t generation) const {
  Cursor invalid;
  if (text.size() > kMaxCursorLength) return invalid;
  auto decoded = codec::Base64URLDecode(text);
  if (!decoded) return invalid;

  std::array<std::string_view, 4> fields;
  std::size_t n = 0;
  // The fields are views into decoded, which has to outlive them.
  std::string_view rest = *decoded;
  while (true) {
    const auto colon = rest.find(':');
    if (n == fields.size()) return invalid;  // a fifth field
    fields[n++] = rest.substr(0, colon);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (n != fields.size()) return invalid;

  if (fields[0] != epoch_) return invalid;
  // Compared as text, so a generation written as 04 doesn't match 4.
  if (fields[1] != strconv::FormatUint(generation)) return invalid;
  auto admin = strconv::ParseBool(fields[3]);
  if (!admin) return invalid;
  // Digits only: ParseUint in base 10 takes neither a sign nor underscores.
  auto revision = strconv::ParseUint(fields[2], 10, 64);
  if (!revision) return invalid;
  return Cursor{true, *revision, *admin};
}

// ---- publishing and reading ----

void Tracker::publish(const tenant::ID& tenant, std::span<const std::string_view> topics) {
  // A tenant that fails the check is dropped silently, before it can take up a scope or evict
  // another.
  if (store::RequireTenant(tenant)) return;
  std::lock_guard lock(mu_);
  auto st = scopeLocked(tenant);
  auto& target = targetLocked(tenant, *st);
  for (auto name : topics) {
    auto i = TopicIndex(name);
    if (!i) continue;
    // Each name takes its own number; a repeated one ends up with the higher.
    target[*i] = ++revision_;
  }
  wakeScopeLocked(tenant, *st);
}

void Tracker::Publish(const tenant::ID& tenant, std::span<const std::string_view> topics) { publish(tenant, topics); }

void Tracker::Publish(const tenant::ID& tenant, std::span<const std::string> topics) {
  // The views borrow the caller's strings, which suffices because publish only turns them into
  // indexes before it returns.
  std::vector<std::string_view> names(topics.begin(), topics.end());
  publish(tenant, names);
}

void Tracker::Publish(const tenant::ID& tenant, std::initializer_list<std::string_view> topics) {
  publish(tenant, std::span(topics.begin(), topics.size()));
}

Result<Snapshot> Tracker::Read(const Context& ctx, const tenant::ID& tenant, std::string_view cursor) {
  return read(ctx, tenant, cursor, false);
}

Result<Snapshot> Tracker::ReadAdministrative(const Context& ctx, const tenant::ID& tenant, std::string_view cursor) {
  return read(ctx, tenant, cursor, true);
}

Result<Snapshot> Tracker::read(const Context& ctx, const tenant::ID& tenant, std::string_view cursor, bool admin) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto err = store::RequireTenant(tenant)) return Fail(err);

  std::lock_guard lock(mu_);
  auto st = scopeLocked(tenant);
  const auto now = now_->Now();
  // Runs before latest is taken, so a deadline that has just passed shows up in this same read.
  // For the platform tenant the second call finds the due deadlines already cleared.
  expireLocked(*st, targetLocked(tenant, *st), now);
  if (auto* platform = platformLocked()) expireLocked(*platform, global_, now);

  const std::uint64_t latest = latestLocked(*st, admin);
  const Cursor given = parse(cursor, st->generation);
  Snapshot snap;
  snap.Cursor = format(st->generation, latest, admin);
  // The kind must match because an ordinary revision ignores hidden topics: with orders at 7 and
  // clients at 5, an administrative read from an ordinary cursor at 7 would leave out clients. On
  // a reset Changed stays empty and the new cursor is the starting point.
  if (!given.valid || given.admin != admin || given.revision > latest) {
    snap.Reset = true;
    return snap;
  }
  // The topic table is in byte order, so walking it gives the sorted list without repeats.
  for (std::size_t i = 0; i < kTopicCount; ++i) {
    if (!admin && IsAdministrativeIndex(i)) continue;
    if (st->topics[i] > given.revision || global_[i] > given.revision) snap.Changed.emplace_back(kTopics[i]);
  }
  return snap;
}

// ---- the null-tolerant publisher ----

void Publish(Tracker* tracker, const tenant::ID& tenant, std::span<const std::string_view> topics) {
  // A null tracker turns publishing into a no-op, so callers need no check of their own.
  if (tracker) tracker->Publish(tenant, topics);
}

void Publish(Tracker* tracker, const tenant::ID& tenant, std::span<const std::string> topics) {
  if (tracker) tracker->Publish(tenant, topics);
}

void Publish(Tracker* tracker, const tenant::ID& tenant, std::initializer_list<std::string_view> topics) {
  if (tracker) tracker->Publish(tenant, topics);
}

}  // namespace veltrano::datachanges
