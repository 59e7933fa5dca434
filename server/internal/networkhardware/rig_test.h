// Test rig of the hardware exchange: in-memory streams, the workstation's frame reader and the
// submitting side that the system itself does not contain.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/codec.h"
#include "base/io.h"
#include "base/time/time.h"
#include "server/internal/networkhardware/broker.h"
#include "server/internal/networkhardware/networkhardware.h"

namespace veltrano::networkhardware::testing {

// Hands out its text in pieces of at most chunk bytes.
class stringReader final : public io::Reader {
 public:
  explicit stringReader(std::string text, std::size_t chunk = 7) : text_(std::move(text)), chunk_(chunk) {}
  veltrano::Result<std::size_t> Read(std::span<char> buf) override {
    ++reads;
    if (pos_ == text_.size()) return Fail(errors::kEOF);
    const std::size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }
  int reads = 0;

 private:
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

// Collects what is written; before runs ahead of every write, and failAt / shortAt (write numbers
// from 1) make that write fail or take one byte less.
class bufferWriter final : public io::Writer {
 public:
  veltrano::Result<std::size_t> Write(std::span<const char> data) override {
    ++writes;
    if (before) before(writes);
    if (writes == failAt) return Fail(errors::New("broken pipe"));
    std::size_t n = data.size();
    if (writes == shortAt && n > 0) --n;
    text.append(data.data(), n);
    return n;
  }
  std::string text;
  int writes = 0;
  int failAt = 0;
  int shortAt = 0;
  std::function<void(int)> before;
};

// The workstation's reading of one frame.
inline veltrano::Result<Command> readFrame(const Context& ctx, io::Reader& r, std::int64_t documentLimit) {
  Command command;
  if (Error err = ReadFrame(ctx, r, Limits{.DocumentBytes = static_cast<int>(documentLimit)}, command))
    return Fail(err);
  return command;
}

// A clock the tests move.
struct fakeNow {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<time::Time> t = std::make_shared<time::Time>(time::Date(2026, 3, 10, 11, 0, 0));
  time::Time operator()() const {
    std::lock_guard lock(*mu);
    return *t;
  }
  void advance(time::Duration d) const {
    std::lock_guard lock(*mu);
    *t = t->Add(d);
  }
};

// The submitting side: creates entries with their reservations and counters and ends reservations,
// under the broker's lock.
struct submitter {
  Broker& b;

  entry& submit(const Binding& binding, std::string owner, Command command, time::Time until, time::Time claimUntil,
                std::int64_t weight = 1) {
    std::lock_guard lock(b.mu);
    auto e = std::make_shared<entry>();
    e->notice = command.Notice;
    e->binding = binding;
    e->owner = owner;
    e->until = until;
    e->claimUntil = claimUntil;
    e->command = std::move(command);
    e->reservation = std::make_shared<reservation>(
        reservation{binding, std::move(owner), e->notice.Kind, false, e.get(), false, false, weight});
    b.reserved += weight;
    if (e->notice.Kind == kKindPrint) {
      ++b.prints;
    } else {
      ++b.inventories;
    }
    b.devices[binding].insert(e->notice.Kind);
    entry& ref = *e;
    b.entries[e->notice.ID] = std::move(e);
    b.wake();
    return ref;
  }

  void end(entry& e) {
    std::lock_guard lock(b.mu);
    if (e.reservation->once) return;
    e.reservation->once = true;
    e.reservation->ended = true;
    b.release(*e.reservation);
  }

  template <class F>
  auto locked(F f) {
    std::lock_guard lock(b.mu);
    return f();
  }
};

}  // namespace veltrano::networkhardware::testing
