/*
 * Drives a scale over a transport that is opened on demand and kept between operations. Read, Tare
 * and Zero run under a guard with a time limit and take op_lock_, so that one exchange at a time
 * uses the line, the framer and the print-key state. mu_ guards the open transport and the closed
 * flag and is not held during I/O, so Close need not wait for a running exchange. Stream repeats
 * Read on its own thread and hands results over through a one-place queue. A broken transport is
 * dropped and the next operation opens a new one.
 */
#include "devices/scale/driver.h"

#include <algorithm>
#include <array>
#include <thread>

#include "base/format.h"
#include "devices/guard.h"

namespace veltrano::devices::scale {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr auto kListenWindow = milliseconds(20);
constexpr auto kEmptyReadPause = milliseconds(20);
constexpr auto kPressLife = std::chrono::seconds(5);
constexpr auto kRecentReply = std::chrono::seconds(5);
constexpr std::size_t kContinuousLines = 5;
constexpr std::size_t kReceiveBuffer = 256;
constexpr int kMaxFailures = 2;

// The working context of one operation: it ends a little before the caller's deadline, so that the
// driver reports its own, more precise error before the guard gives up.
std::pair<Context, CancelFunc> WorkingContext(const Context& ctx) {
  if (const auto deadline = ctx.Deadline()) {
    const auto now = Clock::now();
    if (*deadline > now) {
      const nanoseconds r = *deadline - now;
      return WithDeadline(ctx, now + r - selfDeadlineMargin(r));
    }
  }
  return WithCancel(ctx);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

struct EventQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  // Room for one event: a slow consumer holds the producer back in Send, and nothing piles up.
  std::optional<Event> slot;
  bool closed = false;
};

std::shared_ptr<EventQueue::State> EventQueue::MakeState() { return std::make_shared<State>(); }

std::optional<Event> EventQueue::Receive(const Context& ctx) {
  // Registered before the lock is taken: a context that has ended runs the callback at once.
  const auto id = ctx.OnDone([s = s_] {
    std::lock_guard l(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->slot || s_->closed || ctx.Done(); });
  // The callback locks the same mutex, so it is unregistered with the lock released. The slot is
  // read again afterwards, as another receiver may have emptied it meanwhile.
  lock.unlock();
  ctx.RemoveOnDone(id);
  lock.lock();
  if (!s_->slot) return std::nullopt;
  std::optional<Event> out = std::move(s_->slot);
  s_->slot.reset();
  s_->cv.notify_all();
  return out;
}

bool EventQueue::Closed() const {
  std::lock_guard lock(s_->mu);
  // An event still in the slot keeps this false, so a consumer that checks it does not miss the
  // last one.
  return s_->closed && !s_->slot;
}

// Blocks until the slot is free or the context or stop ends the wait. False means the event was
// not placed; an ended context or stop wins even when there is room.
bool EventQueue::Send(const Context& ctx, const sync::Event& stop, Event e) {
  const auto wake = [s = s_] {
    std::lock_guard l(s->mu);
    s->cv.notify_all();
  };
  const auto ctx_id = ctx.OnDone(wake);
  const auto stop_id = stop.OnSet(wake);
  std::unique_lock lock(s_->mu);
  // Room first, then the value: the consumer has taken the previous event before this one is placed.
  s_->cv.wait(lock, [&] { return !s_->slot || ctx.Done() || stop.IsSet(); });
  const bool placed = !ctx.Done() && !stop.IsSet() && !s_->closed;
  if (placed) {
    s_->slot.emplace(std::move(e));
    s_->cv.notify_all();
  }
  lock.unlock();
  ctx.RemoveOnDone(ctx_id);
  stop.RemoveOnSet(stop_id);
  return placed;
}

void EventQueue::Close() {
  std::lock_guard lock(s_->mu);
  s_->closed = true;
  s_->cv.notify_all();
}

// ---------------------------------------------------------------------------------------------------

Error sleepCtx(const Context& ctx, nanoseconds d) {
  // Even without a pause, an ended context is reported, so a polling loop with a zero interval
  // still stops.
  if (d <= nanoseconds::zero()) return ctx.Err();
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

// A fifth of the remaining time, held between 2 and 250 ms: 1 s gives 200 ms, 10 s gives 250 ms.
// With 1 ms left the minimum would exceed it, so half is taken, 0.5 ms, and some working time
// remains.
nanoseconds selfDeadlineMargin(nanoseconds r) {
  nanoseconds m = std::clamp<nanoseconds>(r / 5, milliseconds(2), milliseconds(250));
  if (r <= m) m = r / 2;
  return m;
}

// Decides whether unrequested readings are key presses. Six or more in one window switch to
// printing, which lasts until a window is empty; during it, or without a reply in the last five
// seconds, nothing is claimed and the caller treats the lines as ordinary input. Otherwise the
// first is returned and the rest wait in presses, replacing what was there.
std::optional<Reading> printKey::heard(std::vector<Reading> p, time::Time t) {
  if (p.empty()) printing = false;
  if (p.size() > kContinuousLines) printing = true;
  if (p.empty() || printing || !lastReply || t.Sub(*lastReply) > kRecentReply) return std::nullopt;
  Reading first = std::move(p.front());
  presses.assign(std::make_move_iterator(p.begin() + 1), std::make_move_iterator(p.end()));
  return first;
}

std::optional<Reading> printKey::queued(time::Time t) {
  while (!presses.empty()) {
    Reading r = std::move(presses.front());
    presses.pop_front();
    // Measured from the arrival time that Parse stored; an older press is discarded and the next
    // one tried.
    if (t.Sub(r.At) <= kPressLife) return r;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------

Option WithClock(ClockFunc clock) {
  return [clock = std::move(clock)](Driver& d) {
    if (clock) d.now_ = clock;
  };
}

Option WithSleeper(SleepFunc sleep) {
  return [sleep = std::move(sleep)](Driver& d) {
    if (sleep) d.sleep_ = sleep;
  };
}

Option withOperationLimits(nanoseconds read, nanoseconds command) {
  return [read, command](Driver& d) {
    d.read_timeout_ = read;
    d.command_timeout_ = command;
  };
}

Result<std::shared_ptr<Driver>> New(devices::Descriptor desc, const scale::Dialect& dialect,
                                    std::shared_ptr<Opener> opener, const std::vector<Option>& options) {
  if (Error err = desc.Validate()) return Fail(err);
  if (desc.Kind != Kind::kScale) {
    return Fail(errors::Errorf("%w: %s is not a scale", kErrInvalidDescriptor, ToString(desc.Kind)));
  }
  if (!opener) return Fail(errors::Errorf("%w: no opener", kErrInvalidConfig));
  if (!dialect.Line) return Fail(errors::Errorf("%w: dialect %q has no line grammar", kErrInvalidConfig, dialect.Name));
  if (desc.Address.empty()) desc.Address = opener->Address();
  if (desc.Model.empty()) desc.Model = dialect.Vendor;
  // Must be owned by a shared_ptr, because the operations call shared_from_this.
  auto d = std::shared_ptr<Driver>(new Driver());
  d->desc_ = std::move(desc);
  d->opener_ = std::move(opener);
  d->dialect_ = dialect;
  d->now_ = [] { return time::Now(); };
  d->sleep_ = sleepCtx;
  d->op_lock_ = std::make_unique<sync::Semaphore>(1);
  for (const auto& option : options) {
    if (option) option(*d);
  }
  return d;
}

Error Driver::guarded(const Context& ctx, nanoseconds limit, const std::function<Error(const Context&)>& op) {
  Error err = Guard(ctx, limit, op);
  if (errors::Is(err, kErrTimeout)) {
    return errors::Errorf("%w: %s did not answer in time: %w", kErrNoData, address(), err);
  }
  return err;
}

// The result lives on the heap and the closure also holds the driver, so an operation that
// outlasts the guard still writes to valid memory.
Result<Reading> Driver::Read(const Context& ctx) {
  auto out = std::make_shared<Reading>();
  Error err = guarded(ctx, read_timeout_, [self = shared_from_this(), out](const Context& c) {
    auto r = self->readOp(c);
    if (!r) return r.error();
    *out = std::move(*r);
    return Error();
  });
  if (err) return Fail(err);
  return *out;
}

Error Driver::Probe(const Context& ctx) {
  auto r = Read(ctx);
  return r ? Error() : r.error();
}

Result<Reading> Driver::readOp(const Context& ctx) {
  if (Error err = op_lock_->Acquire(ctx)) return Fail(err);
  sync::SemaphoreGuard hold(*op_lock_, 1);
  auto [wctx, cancel] = WorkingContext(ctx);
  auto r = readOnce(wctx);
  // Must come before cancel: that would make wctx look expired and, for a dialect with RequestAck,
  // turn a good reading into an error.
  Error err = failedExchange(wctx, r ? Error() : r.error());
  cancel();
  if (err) return Fail(err);
  return r;
}

// Applies only to dialects that acknowledge a reading request. An exchange that fails or ends late
// there may leave an answer under way; closing the transport keeps it from being taken for the
// answer to the next request.
Error Driver::failedExchange(const Context& wctx, Error err) {
  if (!dialect_.RequestAck) return err;
  if (err) {
    drop();
    return err;
  }
  if (wctx.Done()) {
    drop();
    return wctx.Err();
  }
  return Error();
}

Result<std::shared_ptr<Transport>> Driver::connect(const Context& wctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrClosed);
    if (tr_) return tr_;
  }
  // Opened without mu_, so that Close is not held up by a slow port.
  auto opened = opener_->Open(wctx);
  if (!opened) return Fail(errors::Errorf("%w: %s: %w", kErrDisconnected, address(), opened.error()));
  std::shared_ptr<Transport> tr = std::move(*opened);
  {
    std::unique_lock lock(mu_);
    // Close may have run during the opening; storing the transport now would leave it open with no
    // one to close it.
    if (closed_) {
      lock.unlock();
      (void)tr->Close();
      return Fail(kErrClosed);
    }
    tr_ = tr;
    fr_.reset();
  }
  print_key_.reset();
  return tr;
}

void Driver::drop() {
  std::shared_ptr<Transport> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(tr_);
    tr_.reset();
    fr_.reset();
  }
  if (taken) (void)taken->Close();
}

Error Driver::writeOrDrop(const std::shared_ptr<Transport>& tr, const std::string& bytes) {
  IOResult w = tr->Write(std::span<const char>(bytes.data(), bytes.size()));
  // A short write without an error is treated as one, since the balance has received only part of
  // the command.
  if (!w.Err && w.N < bytes.size()) w.Err = errors::kErrUnexpectedEOF;
  if (w.Err) {
    drop();
    return errors::Errorf("%w: %s: %w", kErrDisconnected, address(), w.Err);
  }
  return Error();
}

// One read of up to 256 bytes. A timeout is no error here: it returns whatever lines are complete,
// perhaps none, and a partial line stays in fr_ for the next call.
Result<Driver::Lines> Driver::nextLines(const Context& ctx, const std::shared_ptr<Transport>& tr) {
  if (auto* ds = dynamic_cast<deadlineSetter*>(tr.get())) {
    if (const auto deadline = ctx.Deadline()) (void)ds->SetReadDeadline(*deadline);
  }
  std::array<char, kReceiveBuffer> buf{};
  IOResult got = tr->Read(buf);
  Lines out;
  if (got.N > 0) {
    auto [lines, err] = fr_.push(std::string_view(buf.data(), std::min(got.N, buf.size())));
    out.lines = std::move(lines);
    out.err = std::move(err);
  }
  if (got.Err) {
    if (errors::Is(got.Err, kErrReadTimeout)) return out;
    drop();
    return Fail(errors::Errorf("%w: %s: %w", kErrDisconnected, address(), got.Err));
  }
  // Keeps a transport that returns at once with nothing from spinning the caller's loop.
  if (got.N == 0) (void)sleep_(ctx, kEmptyReadPause);
  return out;
}

Result<Reading> Driver::readOnce(const Context& wctx) {
  auto tr = connect(wctx);
  if (!tr) return Fail(tr.error());
  const bool has_request = !dialect_.Request.empty();
  // Three ways to read: a request without acknowledgement also listens for key presses; one with
  // acknowledgement goes straight to await; without a request, await just waits for lines.
  if (has_request && !dialect_.RequestAck) return readPolled(wctx, *tr);
  return await(wctx, *tr, has_request, {});
}

// Queued presses are served first. Then a 20 ms listen before the request separates lines the
// balance sent by itself from the answer; if they are no presses, await gets them as input and may
// return one without sending the request at all.
Result<Reading> Driver::readPolled(const Context& wctx, const std::shared_ptr<Transport>& tr) {
  auto r = [&]() -> Result<Reading> {
    if (auto press = print_key_.queued(now_())) return *press;
    Result<Lines> heard = [&] {
      auto [listen, cancel] = WithTimeout(wctx, kListenWindow);
      auto got = nextLines(listen, tr);
      cancel();
      return got;
    }();
    if (!heard) return Fail(heard.error());
    if (heard->err && !errors::Is(heard->err, kErrLineTooLong)) return Fail(heard->err);
    std::vector<Reading> presses;
    const time::Time at = now_();
    for (const auto& line : heard->lines) {
      auto parsed = dialect_.Parse(line, at);
      if (!parsed) continue;
      parsed->Printed = true;
      presses.push_back(std::move(*parsed));
    }
    if (auto press = print_key_.heard(std::move(presses), at)) return *press;
    return await(wctx, tr, true, std::move(*heard));
  }();
  if (r) {
    print_key_.lastReply = now_();
  } else {
    // After a failure an unrequested line may be the late answer, so it must not count as a press.
    print_key_.lastReply.reset();
  }
  return r;
}

// Sends the request at most once and reads until a line parses. Input passed in is used up before
// the request goes out. Lines ahead of a required acknowledgement are ignored; a refusal, an error
// line or a unit problem ends the wait at once, while up to two unreadable or overlong lines are
// tolerated.
Result<Reading> Driver::await(const Context& wctx, const std::shared_ptr<Transport>& tr, bool with_request,
                              Lines input) {
  bool ack_seen = !dialect_.RequestAck;
  bool requested = !with_request;
  int failures = 0;
  Error last;
  bool have_input = !input.lines.empty() || input.err;
  for (;;) {
    if (wctx.Done()) {
      if (last) return Fail(last);
      return Fail(errors::Errorf("%w: %s sent nothing readable in time", kErrNoData, address()));
    }
    if (!have_input) {
      if (!requested) {
        requested = true;
        if (Error err = writeOrDrop(tr, dialect_.Request)) return Fail(err);
      }
      auto got = nextLines(wctx, tr);
      if (!got) return Fail(got.error());
      input = std::move(*got);
    }
    have_input = false;
    if (input.err) {
      if (!errors::Is(input.err, kErrLineTooLong)) return Fail(input.err);
      ++failures;
      last = input.err;
    }
    for (const auto& line : input.lines) {
      if (Search(dialect_.RequestNak, line)) {
        return Fail(errors::Errorf("%w: read (%q)", kErrCommandRefused, line));
      }
      if (Search(dialect_.RequestAck, line)) {
        ack_seen = true;
        continue;
      }
      if (!ack_seen) continue;
      auto parsed = dialect_.Parse(line, now_());
      if (parsed) return parsed;
      if (Search(dialect_.ErrorLine, line) || errors::Is(parsed.error(), kErrUnsupportedUnit) ||
          errors::Is(parsed.error(), kErrUnknownUnit)) {
        return Fail(parsed.error());
      }
      ++failures;
      last = parsed.error();
    }
    if (failures > kMaxFailures) return Fail(last);
    input = {};
  }
}

Error Driver::Tare(const Context& ctx) {
  if (!dialect_.Tare || dialect_.Tare->Send.empty()) {
    return errors::Errorf("%w: %s defines no %s command", kErrCommandNotSupported, dialect_.Name, "tare");
  }
  return commandOp(ctx, "tare", *dialect_.Tare);
}

Error Driver::Zero(const Context& ctx) {
  if (!dialect_.Zero || dialect_.Zero->Send.empty()) {
    return errors::Errorf("%w: %s defines no %s command", kErrCommandNotSupported, dialect_.Name, "zero");
  }
  return commandOp(ctx, "zero", *dialect_.Zero);
}

Error Driver::commandOp(const Context& ctx, const std::string& name, const Command& cmd) {
  return guarded(ctx, command_timeout_, [self = shared_from_this(), name, cmd](const Context& c) -> Error {
    if (Error err = self->op_lock_->Acquire(c)) return err;
    sync::SemaphoreGuard hold(*self->op_lock_, 1);
    auto [wctx, cancel] = WorkingContext(c);
    const auto exchange = [&]() -> Error {
      auto tr = self->connect(wctx);
      if (!tr) return tr.error();
      if (Error err = self->writeOrDrop(*tr, cmd.Send)) return err;
      // Without an Ack pattern success means only that the bytes were written.
      if (!cmd.Ack) return Error();
      while (!wctx.Done()) {
        auto got = self->nextLines(wctx, *tr);
        if (!got) return got.error();
        if (got->err && !errors::Is(got->err, kErrLineTooLong)) return got->err;
        for (const auto& line : got->lines) {
          if (Search(cmd.Ack, line)) return Error();
          if (Search(cmd.Nak, line)) return errors::Errorf("%w: %s (%q)", kErrCommandRefused, name, line);
        }
      }
      return errors::Errorf("%w: no acknowledgement of %s from %s", kErrNoData, name, self->address());
    };
    Error err = exchange();
    if (cmd.Ack) err = self->failedExchange(wctx, std::move(err));
    cancel();
    return err;
  });
}

// Each round goes through Read and so holds op_lock_ for one reading only, which lets Tare and
// Zero in between. Errors are sent as events and do not end the stream.
Result<std::shared_ptr<EventQueue>> Driver::Stream(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrClosed);
  }
  auto q = std::make_shared<EventQueue>();
  auto self = shared_from_this();
  std::thread([self = std::move(self), q, parent = ctx]() mutable {
    // The stream's work ends when its context ends or the driver is closed.
    auto [sctx, cancel] = WithCancel(parent);
    // Close sets done_, which cancels a Read in progress instead of letting it run to its limit.
    const auto id = self->done_.OnSet([cancel = cancel] { cancel(); });
    while (!sctx.Done() && !self->done_.IsSet()) {
      Event ev;
      auto r = self->Read(sctx);
      if (r) {
        ev.Reading = std::move(*r);
      } else {
        ev.Err = r.error();
      }
      if (!q->Send(sctx, self->done_, std::move(ev))) break;
      if (self->sleep_(sctx, self->poll_interval_)) break;
    }
    self->done_.RemoveOnSet(id);
    cancel();
    // Everything the task holds is let go before the consumer learns of the end, so that nothing of it
    // runs on once the queue is seen closed.
    sctx = Context();
    cancel = nullptr;
    self.reset();
    parent = Context();
    q->Close();
  }).detach();
  return q;
}

// The first call takes the transport; later ones do nothing and return no error. closed_ is set in
// the same locked step, so connect cannot store a new transport afterwards.
Error Driver::Close() {
  std::shared_ptr<Transport> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    taken = std::move(tr_);
    tr_.reset();
    done_.Set();
  }
  if (taken) return taken->Close();
  return Error();
}

}  // namespace veltrano::devices::scale
