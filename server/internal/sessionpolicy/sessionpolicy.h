// The installation's idle timeout: how long a signed-in session may stay without foreground activity.
// One platform document holds it; an installation that never changed it uses 15 minutes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/auth/activity.h"
#include "server/internal/store/store.h"

namespace veltrano::sessionpolicy {

inline constexpr std::int64_t kDefaultIdleTimeoutSeconds = 900;
inline constexpr std::int64_t kMinIdleTimeoutSeconds = 60;
inline constexpr std::int64_t kMaxIdleTimeoutSeconds = 7200;
inline constexpr std::string_view kDocumentID = "session-policy";

// The cause under "internal.unavailable" when the stored document does not decode, has another version
// or holds an invalid value. Such a document is replaced by the next valid change.
inline const Error kErrDamaged = errors::New("sessionpolicy: the stored session policy is damaged");

// 60 to 7200 seconds in whole minutes, else "validation.out_of_range" with "min" and "max".
[[nodiscard]] Error Validate(std::int64_t seconds);

// Where the idle timeout is kept.
class SessionPolicy {
 public:
  virtual ~SessionPolicy() = default;
  virtual Result<std::int64_t> Load(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Save(const Context& ctx, std::int64_t seconds) = 0;
};

// The stored policy: ("__platform__", "settings", "session-policy") = {"version": 1,
// "idleTimeoutSeconds": n}.
class Repository final : public SessionPolicy {
 public:
  explicit Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // The stored seconds, 900 when nothing is stored; "internal.unavailable" without a store or for a
  // damaged document (cause kErrDamaged), "internal.error" for a failed read.
  Result<std::int64_t> Load(const Context& ctx) override;
  // Validates, then writes in one transaction at the version read, so a concurrent change makes one of
  // the two fail with "internal.error". A damaged document is replaced.
  [[nodiscard]] Error Save(const Context& ctx, std::int64_t seconds) override;

 private:
  std::shared_ptr<store::Store> store_;
};

// Ended sessions kept across restarts: ("__platform__", "settings", "ended-session:" + key) =
// {"expiresAt": RFC 3339 UTC}. Expired entries are deleted when loading.
class EndedSessions final : public auth::EndedSessions {
 public:
  EndedSessions(std::shared_ptr<store::Store> store, auth::Clock now);

  [[nodiscard]] Error Record(const Context& ctx, std::string_view key, time::Time token_expires) override;
  Result<std::vector<auth::EndedSession>> Load(const Context& ctx) override;

 private:
  std::shared_ptr<store::Store> store_;
  auth::Clock now_;
};

inline constexpr std::string_view kEndedSessionPrefix = "ended-session:";

}  // namespace veltrano::sessionpolicy
