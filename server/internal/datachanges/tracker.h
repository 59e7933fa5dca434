// The server's in-memory change feed. Committed writes and a few services move named topics, for one
// pharmacy or for the whole server (the platform scope); readers hold an opaque cursor and learn which
// topics moved since it, or that they must reload everything (a reset). Nothing is stored: a new
// tracker draws a new epoch, so every older cursor simply reads as a reset.
//
// Users reach the tracker through small interfaces of their own (a feed with Read and Wait, a publisher
// with Publish, a deadline watcher with Watch).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/datachanges/topics.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::datachanges {

// The most scope records a tracker keeps, the platform scope's included.
inline constexpr std::size_t kCapacity = 256;
// Longer cursor texts are invalid without decoding them.
inline constexpr std::size_t kMaxCursorLength = 256;

// The result of a read, and the body of a change event.
struct Snapshot {
  std::string Cursor;
  bool Reset = false;
  // Topics that moved after the given cursor, in byte order, without repeats; empty on a reset.
  std::vector<std::string> Changed;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  static void JsonFields(json::Fields<Snapshot>& f);
};

class Tracker {
 public:
  // A tracker with a fresh random epoch on the given clock. Panics when the system's random source
  // cannot give an epoch (nothing could be trusted then).
  explicit Tracker(std::shared_ptr<time::Clock> clock = time::SystemClock());
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Moves the given topics of the tenant (server-wide for the platform scope) and wakes its waiting
  // readers. Invalid tenants and unknown names are ignored; a name given twice moves twice.
  void Publish(const tenant::ID& tenant, std::span<const std::string_view> topics);
  void Publish(const tenant::ID& tenant, std::span<const std::string> topics);
  void Publish(const tenant::ID& tenant, std::initializer_list<std::string_view> topics);

  // What moved since cursor, administrative topics hidden. Fails only with the context's error (it had
  // ended) or the tenant error; a cursor that cannot be honoured gives a reset, never an error.
  Result<Snapshot> Read(const Context& ctx, const tenant::ID& tenant, std::string_view cursor);
  // The same with the administrative topics included.
  Result<Snapshot> ReadAdministrative(const Context& ctx, const tenant::ID& tenant, std::string_view cursor);

  // Blocks until the tenant's topics may have moved past cursor, a watched deadline falls due, the
  // timeout runs out or the context ends. Returns at once when the cursor is already behind. No error
  // does not mean that anything moved: the caller reads next. Fails only with the tenant error or the
  // context's error.
  [[nodiscard]] Error Wait(const Context& ctx, const tenant::ID& tenant, std::string_view cursor,
                           time::Duration timeout);

  // Asks that topic of the tenant move once deadline has passed. Only the earliest deadline per topic
  // is kept; past deadlines, unknown topics and invalid tenants are ignored.
  void Watch(const tenant::ID& tenant, std::string_view topic, time::Time deadline);

  // Tenants other than the platform scope with a waiting reader, in byte order.
  std::vector<tenant::ID> Listening() const;
  // Whether any scope, the platform scope included, has a waiting reader.
  bool AnyListening() const;

 private:
  using Revisions = std::array<std::uint64_t, kTopicCount>;  // 0: never moved

  struct State {
    std::uint64_t generation = 0;
    std::uint64_t used = 0;
    Revisions topics{};  // stays empty for the platform scope, whose topics live in global_
    std::array<std::optional<time::Time>, kTopicCount> expires;
    sync::Event wake;
    std::int64_t listeners = 0;
  };

  struct Cursor {
    bool valid = false;
    std::uint64_t revision = 0;
    bool admin = false;
  };

  class ListenerGuard;

  void publish(const tenant::ID& tenant, std::span<const std::string_view> topics);
  Result<Snapshot> read(const Context& ctx, const tenant::ID& tenant, std::string_view cursor, bool admin);

  std::shared_ptr<State> scopeLocked(const tenant::ID& tenant);
  State* platformLocked() const;
  Revisions& targetLocked(const tenant::ID& tenant, State& st);
  std::uint64_t latestLocked(const State& st, bool admin) const;
  void expireLocked(State& st, Revisions& target, time::Time now);
  void wakeScopeLocked(const tenant::ID& tenant, State& st);
  static void wakeLocked(State& st);
  bool behindLocked(const State& st, std::string_view cursor) const;

  Cursor parse(std::string_view text, std::uint64_t generation) const;
  std::string format(std::uint64_t generation, std::uint64_t revision, bool admin) const;

  mutable std::mutex mu_;
  std::string epoch_;
  std::uint64_t revision_ = 0;
  std::uint64_t serial_ = 0;
  std::map<tenant::ID, std::shared_ptr<State>> tenants_;
  Revisions global_{};
  std::shared_ptr<time::Clock> now_;
};

// A new tracker on the system clock.
std::shared_ptr<Tracker> New();

// Publishes through a tracker that may be absent (null): callers that run without a change feed need
// no check of their own.
void Publish(Tracker* tracker, const tenant::ID& tenant, std::span<const std::string_view> topics);
void Publish(Tracker* tracker, const tenant::ID& tenant, std::span<const std::string> topics);
void Publish(Tracker* tracker, const tenant::ID& tenant, std::initializer_list<std::string_view> topics);

}  // namespace veltrano::datachanges
