// Named leases: a piece of work runs for one pharmacy in at most one place at a time, across every
// server process that shares the lease records. A caller that finds the lease taken does not wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::lease {

// Returned by every Records implementation for a lost compare-and-swap, never wrapped.
inline const Error kErrAnotherWriter = errors::New("lease: another writer reached this lease first");

inline constexpr time::Duration kTTL = std::chrono::seconds(1800);
inline constexpr std::size_t kMaxNameLength = 128;

struct Record {
  std::string Name;
  std::string Owner;     // holder id; empty when released
  time::Time ExpiresAt;  // zero when released or never taken

  // Set and later than t.
  bool Held(time::Time t) const { return !ExpiresAt.IsZero() && ExpiresAt.After(t); }

  friend bool operator==(const Record&, const Record&) = default;
};

// The revision of a stored record; 0 when none is stored yet.
using Revision = std::int64_t;

struct Versioned {
  lease::Record Record;
  lease::Revision Revision = 0;
};

// The shared store of lease records, written by compare-and-swap on the revision.
class Records {
 public:
  virtual ~Records() = default;
  // A name never written gives a record with only the name, revision 0 and no error.
  virtual Result<Versioned> Get(const Context& ctx, const tenant::ID& tenant, std::string_view name) = 0;
  // Writes only while the stored revision still equals `revision` (0: no record may exist yet);
  // otherwise kErrAnotherWriter.
  [[nodiscard]] virtual Error Put(const Context& ctx, const tenant::ID& tenant, const Record& record,
                                  Revision revision) = 0;
};

// Gives a fresh holder id for every run.
using Mint = std::function<Result<std::string>()>;
using Operation = std::function<Error(const Context& ctx)>;

// 16 bytes of the system's cryptographic random source as 32 lowercase hex digits.
Result<std::string> MintLeaseID();

class Leases {
 public:
  Leases(std::shared_ptr<Records> records, Mint mint, std::shared_ptr<time::Clock> clock, time::Duration ttl = kTTL);

  // Runs op under the named lease. ran is true when op was started, and err is then op's own error;
  // otherwise err is the reason op could not start, or empty when someone else holds the lease.
  [[nodiscard]] std::pair<bool, Error> RunExclusive(const Context& ctx, const tenant::ID& tenant, std::string_view name,
                                                    const Operation& op) const;

 private:
  // The holder id when the lease was obtained, empty when someone else has it.
  Result<std::string> acquire(const Context& ctx, const tenant::ID& tenant, std::string_view name) const;
  void release(const Context& ctx, const tenant::ID& tenant, std::string_view name,
               const std::string& holder) const noexcept;

  std::shared_ptr<Records> records_;
  Mint mint_;
  std::shared_ptr<time::Clock> now_;
  time::Duration ttl_;
};

// The lease runner on the wall clock with a time to live of 1800 s. A missing records store or mint
// stops with a panic: it is a wiring fault.
std::shared_ptr<Leases> New(std::shared_ptr<Records> records, Mint mint);

}  // namespace veltrano::lease
