/*
 * Guards partner data with a gate for many readers or one writer, where waiting writers go before
 * new readers, and moves staged caches to a tenant. A plain read claims a slot without the mutex;
 * writers, retrievals and reads that find the gate closed take the locked path in acquire. The
 * paths meet in closed_ and the slots: a reader claims its slot and then checks closed_, a writer
 * sets closed_ and then counts slots, so at least one sees the other. Retrieve runs work that an
 * arriving writer may cancel, and repeats it afterwards.
 */
#include "server/internal/servermanagement/datagate.h"

#include <algorithm>

#include "base/panic.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::servermanagement {

namespace {

// The top bit of a ticket marks the exclusive hold, the next one a shared hold in a slot, whose low bits
// name the slot.
constexpr std::uint64_t kWriteBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kFastBit = std::uint64_t{1} << 62;
// Six bits number 64 slots; the constructor asserts that kFastSlots agrees.
constexpr int kSlotBits = 6;
constexpr int kStagedPage = 100;
// Slots tried from a thread's own before the locked path.
constexpr std::size_t kFastProbes = 4;

// Numbers for slot tickets, unique in the process, so that a release called again, or a copy of it,
// never matches a later hold; each thread takes them in blocks.
std::uint64_t nextFastNumber() {
  static std::atomic<std::uint64_t> blocks{0};
  constexpr std::uint64_t kBlock = 1 << 16;
  // Equal at the start, so a thread's first call fetches a block: one thread gets 0 to 65535, the
  // next 65536 to 131071. Relaxed order suffices, as nothing but uniqueness matters.
  thread_local std::uint64_t next = 0, end = 0;
  if (next == end) {
    next = blocks.fetch_add(kBlock, std::memory_order_relaxed);
    end = next + kBlock;
  }
  return next++;
}

// The slot a thread tries first: threads spread over the slots.
std::size_t firstSlot(std::size_t slots) {
  static std::atomic<std::size_t> threads{0};
  thread_local std::size_t mine = threads.fetch_add(1, std::memory_order_relaxed);
  return mine % slots;
}

std::function<void()> noRelease() {
  return [] {};
}

}  // namespace

PartnerDataGate::PartnerDataGate() : w_(std::make_shared<sync::detail::Waitable>()) {
  static_assert(kFastSlots == std::size_t{1} << kSlotBits);
}

std::shared_ptr<PartnerDataGate> NewDataGate() { return std::make_shared<PartnerDataGate>(); }

Result<std::function<void()>> PartnerDataGate::Acquire(const Context& ctx) { return acquire(ctx, true, nullptr); }

Result<std::function<void()>> PartnerDataGate::Read(const Context& ctx) { return acquire(ctx, false, nullptr); }

void PartnerDataGate::changedLocked() {
  // Call with the mutex held, after the change, so that a waiter cannot miss it between its check
  // and its sleep.
  if (waiting_ > 0) w_->cv.notify_all();
}

// Slots can change during the count, since fast readers do not hold the mutex. A reader that
// claims one after the gate closed backs out by itself.
std::int64_t PartnerDataGate::readersLocked() const {
  std::int64_t n = readers_;
  for (const auto& slot : slots_) {
    if (slot.ticket.load() != 0) ++n;
  }
  return n;
}

// Mirrors the writer state for readers without the mutex, so it must follow any change that could
// alter the result.
void PartnerDataGate::closeLocked() { closed_.store(writing_ || waitingWriters_ > 0); }

#ifndef NDEBUG
// A thread that waits for its own hold to end would never wake, so debug builds throw instead. The
// thread recorded is the one that acquired.
void PartnerDataGate::refuseHolder() {
  std::lock_guard lock(w_->mu);
  for (const auto& [ticket, holder] : holders_) {
    if (holder == std::this_thread::get_id())
      throw Panic("servermanagement: a holder of the data gate asked for it again");
  }
}
#endif

// Returns 0 when the caller must take the locked path; a real ticket always has kFastBit set and
// is never 0.
std::uint64_t PartnerDataGate::readFast() {
  if (closed_.load(std::memory_order_relaxed)) return 0;
  // Keeps 56 bits, so that the shifted number stays below kFastBit. Number 5 in slot 3 gives 5 *
  // 64 + 3 = 323 plus that bit.
  const std::uint64_t number = nextFastNumber() & ((std::uint64_t{1} << (62 - kSlotBits)) - 1);
  const std::size_t first = firstSlot(kFastSlots);
  for (std::size_t k = 0; k < kFastProbes; ++k) {
    const std::size_t i = (first + k) % kFastSlots;
    auto& slot = slots_[i].ticket;
    std::uint64_t expected = 0;
    if (slot.load(std::memory_order_relaxed) != 0) continue;
    const std::uint64_t ticket = kFastBit | (number << kSlotBits) | i;
    if (!slot.compare_exchange_strong(expected, ticket)) continue;
    // Claim and check both need the default sequentially consistent order; with a weaker one,
    // reader and writer could each miss the other.
    if (!closed_.load()) return ticket;
    // A writer came first: leave, and wake it, as it may have counted this slot.
    slot.store(0);
    std::lock_guard lock(w_->mu);
    changedLocked();
    return 0;
  }
  return 0;
}

Result<std::function<void()>> PartnerDataGate::acquire(const Context& ctx, bool write,
                                                       std::shared_ptr<retrievalLease> lease) {
  if (Error err = ctx.Err()) return Fail(err);
#ifndef NDEBUG
  refuseHolder();
#endif
  // A retrieval skips the slots because a writer has to find its lease in retrievals_.
  if (!write && !lease) {
    if (const std::uint64_t ticket = readFast()) {
#ifndef NDEBUG
      std::lock_guard lock(w_->mu);
      holders_.emplace(ticket, std::this_thread::get_id());
#endif
      return std::function<void()>([this, ticket] { release(ticket); });
    }
  }
  std::unique_lock lock(w_->mu);
  if (write) {
    // Counted before it waits, which holds back new readers; otherwise a steady stream of them
    // could keep a writer out forever.
    ++waitingWriters_;
    closeLocked();
    for (const auto& [ticket, running] : retrievals_) running->cancel(errRetrievalInterrupted);
    changedLocked();
  }
  auto grantable = [&] { return !writing_ && (write ? readersLocked() == 0 : waitingWriters_ == 0); };
  bool granted = grantable();
  if (!granted) [[unlikely]] {
    // Joining the waiters is a change of state as well, which observers of the gate may wait for.
    changedLocked();
    ++waiting_;
    // A grant that arrives together with the end of the context is given up.
    granted = sync::detail::WaitPred(w_, lock, ctx, std::nullopt, grantable) && !ctx.Done();
    --waiting_;
  }
  if (!granted) {
    // A writer that gives up reopens the gate and wakes the readers it held back.
    if (write) {
      --waitingWriters_;
      closeLocked();
      changedLocked();
    }
    return Fail(ctx.Err());
  }
  // Numbers grow under the mutex, which keeps readTickets_ sorted for the binary search in
  // release.
  const std::uint64_t ticket = nextTicket_++ | (write ? kWriteBit : 0);
  if (write) {
    // The waiting writer becomes the holder, so closed_ stays true without a new store.
    --waitingWriters_;
    writing_ = true;
    writeTicket_ = ticket;
  } else {
    ++readers_;
    readTickets_.push_back(ticket);
    if (lease) retrievals_.emplace(ticket, std::move(lease));
  }
#ifndef NDEBUG
  holders_.emplace(ticket, std::this_thread::get_id());
#endif
  // Two words, so the function holds them without an allocation.
  return std::function<void()>([this, ticket] { release(ticket); });
}

void PartnerDataGate::release(std::uint64_t ticket) {
  if ((ticket & (kWriteBit | kFastBit)) == kFastBit) {
    std::uint64_t held = ticket;
    // Compares the whole ticket, number included, so a repeated release cannot free a later hold
    // of the same slot.
    if (!slots_[ticket & (kFastSlots - 1)].ticket.compare_exchange_strong(held, 0)) return;
#ifdef NDEBUG
    // With no writer about, nobody waits for this slot and the mutex can be skipped.
    if (!closed_.load()) [[likely]]
      return;
#endif
    std::lock_guard lock(w_->mu);
#ifndef NDEBUG
    holders_.erase(ticket);
#endif
    changedLocked();
    return;
  }
  std::lock_guard lock(w_->mu);
  if ((ticket & kWriteBit) != 0) {
    if (writeTicket_ != ticket) return;
    writeTicket_ = 0;
    writing_ = false;
    closeLocked();
  } else {
    auto it = std::lower_bound(readTickets_.begin(), readTickets_.end(), ticket);
    if (it == readTickets_.end() || *it != ticket) return;
    readTickets_.erase(it);
    --readers_;
    if (!retrievals_.empty()) retrievals_.erase(ticket);
  }
#ifndef NDEBUG
  holders_.erase(ticket);
#endif
  changedLocked();
}

// May call fn several times, so fn must tolerate starting over after an interrupted run.
Error PartnerDataGate::Retrieve(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  for (;;) {
    auto [retrieval, cancel] = WithCancelCause(ctx);
    auto lease = std::make_shared<retrievalLease>(retrievalLease{cancel});
    auto release = acquire(ctx, false, lease);
    if (!release) {
      cancel(Error());
      return release.error();
    }
    Error err;
    try {
      err = fn(retrieval);
    } catch (...) {
      cancel(Error());
      (*release)();
      throw;
    }
    // Without a cause, so that a writer's cause, set first, stays.
    cancel(Error());
    (*release)();
    // Needs an error from fn as well: work that finished despite the cancellation is not repeated.
    const bool stopped = err && StoppedForConnectionChange(retrieval);
    // The caller's own context goes first, so its end stops the loop and replaces the result of
    // fn.
    if (Error outer = ctx.Err()) return outer;
    if (!stopped) return err;
  }
}

Result<std::function<void()>> acquireGate(DataGate* gate, const Context& ctx) {
  if (Error err = ctx.Err()) return Fail(err);
  if (gate == nullptr) return noRelease();
  return gate->Acquire(ctx);
}

Result<std::function<void()>> readGate(DataGate* gate, const Context& ctx) {
  if (Error err = ctx.Err()) return Fail(err);
  if (gate == nullptr) return noRelease();
  return gate->Read(ctx);
}

Error retrieveGate(DataGate* gate, const Context& ctx, const std::function<Error(const Context&)>& fn) {
  if (Error err = ctx.Err()) return err;
  if (gate == nullptr) return fn(ctx);
  return gate->Retrieve(ctx, fn);
}

bool StoppedForConnectionChange(const Context& ctx) { return errors::Is(ctx.Cause(), errRetrievalInterrupted); }

// Moves the staged documents to the tenant, or just deletes them when the tenant is zero. Needs
// the caller's transaction, as a failure midway returns with part of the work done.
Error transferStagedCaches(const Context& ctx, store::Store& tx, const tenant::ID& tenant) {
  auto staging = tenant::ParseStored(kStagingTenant);
  if (!staging) return staging.error();
  for (const store::Collection* c : stagedCollections) {
    // Reads the first page each time, because the documents before it are gone: 250 documents take
    // pages of 100, 100 and 50, and an empty one ends the loop.
    for (;;) {
      store::ListQuery q;
      q.Limit = kStagedPage;
      auto page = tx.Documents().List(ctx, *staging, *c, q);
      if (!page) return page.error();
      if (page->Records.empty()) break;
      for (auto& doc : page->Records) {
        if (!tenant.IsZero()) {
          store::PutRequest req;
          // Copied, not moved, since the delete below still needs the ID.
          req.ID = doc.ID;
          req.Payload = std::move(doc.Payload);
          req.ExpectedVersion = 0;
          auto put = tx.Documents().Put(ctx, tenant, *c, req);
          if (!put) return put.error();
        }
        if (Error err = tx.Documents().Delete(ctx, *staging, *c, doc.ID)) return err;
      }
    }
  }
  return Error();
}

}  // namespace veltrano::servermanagement
