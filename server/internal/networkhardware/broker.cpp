/*
 * Lets a paired workstation wait for hardware commands, take one and report its result. A command
 * passes from Poll to Claim, which marks it claimed and in transfer, then through ReleaseClaim,
 * BeginAck with its end function, and Ack, which keeps a digest of the result. Shared state sits
 * in Broker under one mutex; pollers sleep on a copy of its event and scan again after a wake. A
 * reservation's counters drop only once it has ended and neither a transfer nor a reading is open.
 */
#include "server/internal/networkhardware/broker.h"

#include <openssl/evp.h>

#include "base/defer.h"
#include "base/secret.h"
#include "server/internal/networkhardware/internal.h"

namespace veltrano::networkhardware {
namespace {

// A queued command takes no result, since nobody has claimed it. Completed and finished ones are
// still admitted so that a repeated acknowledgement can be answered.
bool ackable(std::string_view state) {
  return state == kStateClaimed || state == kStateUnknown || state == kStateCompleted || state == kStateFinished;
}

bool sha256(std::string_view data, std::array<unsigned char, 32>& out) {
  unsigned int n = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) == 1 && n == out.size();
}

}  // namespace

Broker::Broker(Limits l, std::function<time::Time()> clock, rand::Source* random)
    : now(std::move(clock)),
      entropy(random),
      limits(l),
      pollLimit([](const Context& ctx, Clock::duration limit) { return WithTimeout(ctx, limit); }) {}

// Pollers hold a copy of the event being fired. Without the fresh one, later waits would return at
// once and Poll would spin.
void Broker::wake() {
  changed.Set();
  changed = sync::Event();
}

// Tried whenever a transfer or a reading ends. A call that comes too early has no effect, and the
// released flag keeps the counters from dropping twice.
void Broker::release(reservation& r) {
  if (!r.ended || r.released) return;
  if (r.entry && (r.entry->transfer || r.entry->ackReading)) return;
  r.released = true;
  if (auto it = devices.find(r.bound); it != devices.end()) {
    it->second.erase(r.kind);
    if (it->second.empty()) devices.erase(it);
  }
  reserved -= r.weight;
  if (r.kind == kKindPrint) {
    --prints;
  } else {
    --inventories;
  }
}

Bound::Bound(std::shared_ptr<Broker> broker, Binding binding, Owner owner)
    : broker_(std::move(broker)), binding_(std::move(binding)), owner_(std::move(owner)) {}

veltrano::Result<std::string> Bound::identity(const Context& ctx, std::string_view kind) const {
  if (!owner_) return Fail(kErrDenied);
  auto [owner, found] = owner_(ctx, kind);
  if (!found || owner.empty()) return Fail(kErrDenied);
  return owner;
}

veltrano::Result<Notice> Bound::Poll(const Context& ctx) {
  auto owner = identity(ctx, kKindPrinters);
  if (!owner) return Fail(owner.error());
  Broker& b = *broker_;
  {
    std::lock_guard lock(b.mu);
    if (b.polls.contains(binding_) || b.polls.size() >= kMaxPolls) return Fail(kErrUnavailable);
    b.polls.insert(binding_);
  }
  auto [limited, cancel] = b.pollLimit(ctx, kPollWait);
  // Runs after the scan's lock_guard is gone, even on the return from inside the loop, so taking
  // mu again here does not deadlock.
  Defer done([&, cancel = cancel] {
    cancel();
    std::lock_guard lock(b.mu);
    b.polls.erase(binding_);
  });
  for (;;) {
    sync::Event changed;
    {
      std::lock_guard lock(b.mu);
      const time::Time now = b.now();
      for (const auto& [id, e] : b.entries) {
        if (e->binding == binding_ && e->owner == *owner && e->state == kStateQueued && now < e->until &&
            now < e->claimUntil)
          return e->notice;
      }
      // Taken under the lock, so that a wake between the scan and the wait is not lost.
      changed = b.changed;
    }
    // Timeout and caller cancellation both give an empty notice. A wake only means that something
    // changed, so the loop scans again.
    if (sync::WaitAny(limited, {changed}).kind == sync::WaitResult::Kind::Context) return Notice{};
  }
}

// The checks come before the state change, so a refused claim leaves the command queued. The owner
// callback runs with mu held here and must not call back into the broker.
veltrano::Result<Command> Bound::Claim(const Context& ctx, std::string_view id) {
  Broker& b = *broker_;
  std::lock_guard lock(b.mu);
  auto it = b.entries.find(id);
  if (it == b.entries.end()) return Fail(kErrDenied);
  entry& e = *it->second;
  const time::Time now = b.now();
  if (e.binding != binding_ || e.state != kStateQueued || !(now < e.until) || !(now < e.claimUntil) || ctx.Done())
    return Fail(kErrDenied);
  auto owner = identity(ctx, e.notice.Kind);
  if (!owner || *owner != e.owner) return Fail(kErrDenied);
  e.state = kStateClaimed;
  e.transfer = true;
  Command c = e.command;
  c.RemainingMillis = std::chrono::duration_cast<std::chrono::milliseconds>(e.until.Sub(now)).count();
  return c;
}

void Bound::ReleaseClaim(std::string_view id) {
  Broker& b = *broker_;
  std::lock_guard lock(b.mu);
  auto it = b.entries.find(id);
  if (it == b.entries.end()) return;
  entry& e = *it->second;
  if (e.binding != binding_ || !e.transfer) return;
  e.transfer = false;
  if (e.reservation) b.release(*e.reservation);
  b.wake();
}

veltrano::Result<std::pair<std::int64_t, AckEnd>> Bound::BeginAck(const Context& ctx, std::string_view id) {
  Broker& b = *broker_;
  std::lock_guard lock(b.mu);
  if (ctx.Done() || !validHex32(id)) return Fail(kErrDenied);
  auto it = b.entries.find(id);
  if (it == b.entries.end()) return Fail(kErrDenied);
  std::shared_ptr<entry> e = it->second;
  if (e->binding != binding_ || e->ackReading || b.acks >= kMaxAckReadings || !(b.now() < e->until) ||
      !ackable(e->state))
    return Fail(kErrDenied);
  const commandSpec* spec = specOf(e->notice.Kind);
  std::int64_t limit = kDefaultAckBytes;
  // Kinds with a large limit are refused once retired; the others are still admitted, with the
  // default limit.
  if (spec && spec->largeAckBytes > 0) {
    if (e->retired) return Fail(kErrDenied);
    limit = spec->largeAckBytes;
  }
  e->ackReading = true;
  ++b.acks;
  auto ran = std::make_shared<bool>(false);
  // Holds the broker and the entry, so it works even after the entry has left the map. Copies of
  // the function share one ran flag.
  AckEnd end = [broker = broker_, e, ran] {
    std::lock_guard lock(broker->mu);
    if (*ran) return;
    *ran = true;
    e->ackReading = false;
    --broker->acks;
    if (e->reservation) broker->release(*e->reservation);
  };
  return std::pair{limit, std::move(end)};
}

Error Bound::Ack(const Context& ctx, std::string_view id, const networkhardware::Result& result) {
  if (ctx.Done()) return ctx.Err();
  Broker& b = *broker_;
  std::lock_guard lock(b.mu);
  auto it = b.entries.find(id);
  if (it == b.entries.end()) return kErrDenied;
  entry& e = *it->second;
  if (e.binding != binding_ || !(b.now() < e.until) || !ValidResult(e.notice.Kind, result)) return kErrDenied;
  if (result.Commission && (!e.command.Commission ||
                            static_cast<const scalecommission::Request&>(*result.Commission) != *e.command.Commission))
    return kErrDenied;
  auto encoded = EncodeJSON(result, static_cast<std::size_t>(kMaxMessageBytes));
  if (!encoded) return kErrDenied;
  std::array<unsigned char, 32> digest{};
  const bool hashed = sha256(*encoded, digest);
  // Wiped before the hash check, so the encoded result is cleared on the failure path too.
  secret::Wipe(*encoded);
  if (!hashed) return kErrDenied;
  if (e.state == kStateCompleted || e.state == kStateFinished) return digest == e.digest ? Error() : kErrDenied;
  if (e.state == kStateClaimed) {
    e.digest = digest;
    e.result = result;
    e.state = kStateCompleted;
    e.done.Set();
    return Error();
  }
  // Only the digest is kept here: result stays untouched and done is not fired, yet a repeat can
  // still be matched.
  if (e.state == kStateUnknown) {
    e.digest = digest;
    e.state = kStateFinished;
    return Error();
  }
  return kErrDenied;
}

}  // namespace veltrano::networkhardware
