// The command broker that holds hardware commands until their workstation fetches them, and the handle
// through which one paired workstation reaches it. Entries, reservations and counters are created,
// ended and removed by the side that submits commands, under the broker's lock; the handle only
// announces, hands over and records results.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/rand.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/networkhardware/networkhardware.h"

namespace veltrano::networkhardware {

inline constexpr std::size_t kMaxPolls = 64;
inline constexpr int kMaxAckReadings = 16;
inline constexpr std::chrono::seconds kPollWait{20};

inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateClaimed = "claimed";
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFinished = "finished";

// The paired device a handle acts for, compared as a whole.
struct Binding {
  std::string Tenant;
  std::string DeviceID;
  std::string InstanceID;
  std::string Generation;

  friend auto operator<=>(const Binding&, const Binding&) = default;
};

// The owner text for a command kind, and whether one was found.
using Owner = std::function<std::pair<std::string, bool>(const Context& ctx, std::string_view kind)>;

struct entry;

struct reservation {
  Binding bound;  // the binding it counts against
  std::string owner;
  CommandKind kind;
  bool once = false;                        // the submitter's end ran
  networkhardware::entry* entry = nullptr;  // may be unset
  bool ended = false;
  bool released = false;
  std::int64_t weight = 0;
};

struct entry {
  networkhardware::Notice notice;
  Binding binding;
  std::string owner;      // the owner that may claim it
  time::Time until;       // when the command expires
  time::Time claimUntil;  // after this it is neither announced nor claimed
  std::string state{kStateQueued};
  networkhardware::Command command;
  networkhardware::Result result;
  std::array<unsigned char, 32> digest{};  // SHA-256 of the first accepted result's encoding
  bool retired = false;
  bool transfer = false;    // the claim answer is being written
  bool ackReading = false;  // an acknowledgement body is being read
  std::shared_ptr<networkhardware::reservation> reservation;
  sync::Event done;  // set when the result is stored
};

// Shared by the handles of all devices; every field but limits is guarded by mu.
struct Broker {
  // Limits a caller's context to the poll wait; replaced in tests.
  using PollLimit = std::function<std::pair<Context, CancelFunc>(const Context& ctx, Clock::duration limit)>;

  Broker(Limits limits, std::function<time::Time()> now, rand::Source* entropy = nullptr);

  std::mutex mu;
  std::function<time::Time()> now;
  rand::Source* entropy = nullptr;
  const Limits limits;
  std::map<std::string, std::shared_ptr<entry>, std::less<>> entries;
  sync::Event changed;  // fired and replaced to wake every waiting poller
  std::int64_t reserved = 0;
  std::int64_t prints = 0;
  std::int64_t inventories = 0;
  int acks = 0;
  std::map<Binding, std::set<CommandKind>> devices;
  std::set<Binding> polls;
  PollLimit pollLimit;

  // Fires the wake signal and installs a fresh one; mu held.
  void wake();
  // Releases r when it has ended and no transfer or acknowledgement reading holds it; mu held.
  void release(reservation& r);
};

// The end of an acknowledgement reading; runs once.
using AckEnd = std::function<void()>;

// The broker as one paired workstation sees it.
class Bound {
 public:
  Bound(std::shared_ptr<Broker> broker, Binding binding, Owner owner);

  // The waiting command for this device, or an empty notice after 20 seconds or when ctx ends;
  // kErrUnavailable while another poll of this device runs or 64 devices poll.
  veltrano::Result<Notice> Poll(const Context& ctx);
  // Hands over a queued command of this device; ReleaseClaim must follow.
  veltrano::Result<Command> Claim(const Context& ctx, std::string_view id);
  // Ends the claim transfer and wakes every poller.
  void ReleaseClaim(std::string_view id);
  // Admits the reading of an acknowledgement body: its byte limit and the end function, which must be
  // called on every way out.
  veltrano::Result<std::pair<std::int64_t, AckEnd>> BeginAck(const Context& ctx, std::string_view id);
  // Records the result once; an identical repeat succeeds.
  [[nodiscard]] Error Ack(const Context& ctx, std::string_view id, const networkhardware::Result& result);

  const Binding& binding() const { return binding_; }
  const Limits& limits() const { return broker_->limits; }

 private:
  veltrano::Result<std::string> identity(const Context& ctx, std::string_view kind) const;

  std::shared_ptr<Broker> broker_;
  Binding binding_;
  Owner owner_;
};

}  // namespace veltrano::networkhardware
