// The balance driver: one port, one dialect, and the rules for reading, streaming, taring and zeroing
// a balance, including the print key. Every operation runs under the device guard and one operation
// lock serialises the traffic on the line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "devices/devices.h"
#include "devices/scale/dialect.h"
#include "devices/scale/port.h"
#include "devices/scale/weight.h"

namespace veltrano::devices::scale {

// A queue of stream events with room for one, closed by its producer; the consumer sees the end.
class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // The next event; nullopt once the queue is closed and empty, or when the context ends first.
  std::optional<Event> Receive(const Context& ctx);
  bool Closed() const;

  // Waits until the slot is free and places e; false (e dropped) when ctx ends or stop is set first.
  bool Send(const Context& ctx, const sync::Event& stop, Event e);
  void Close();

 private:
  struct State;
  std::shared_ptr<State> s_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

// A balance device.
class Scale {
 public:
  virtual ~Scale() = default;
  virtual Error Close() = 0;
  virtual devices::Descriptor Descriptor() const = 0;
  // A read whose reading is discarded: does the balance answer?
  virtual Error Probe(const Context& ctx) = 0;
  virtual Result<Reading> Read(const Context& ctx) = 0;
  // Readings at a steady pace until ctx ends or the device is closed.
  virtual Result<std::shared_ptr<EventQueue>> Stream(const Context& ctx) = 0;
  virtual Error Tare(const Context& ctx) = 0;
  virtual Error Zero(const Context& ctx) = 0;
};

using ClockFunc = std::function<time::Time()>;
using SleepFunc = std::function<Error(const Context&, std::chrono::nanoseconds)>;

// Waits d or until ctx ends (then its error); for d <= 0 the context's error at once.
Error sleepCtx(const Context& ctx, std::chrono::nanoseconds d);

// How far before its deadline an operation with r left ends its own work.
std::chrono::nanoseconds selfDeadlineMargin(std::chrono::nanoseconds r);

// The memory of print-key presses of a polled balance.
struct printKey {
  std::optional<time::Time> lastReply;
  std::deque<Reading> presses;
  bool printing = false;

  void reset() { *this = printKey(); }
  // Presses heard at t; the first one when they count as key presses (the rest are queued).
  std::optional<Reading> heard(std::vector<Reading> p, time::Time t);
  // The oldest queued press that is at most 5 s old at t; older ones are thrown away.
  std::optional<Reading> queued(time::Time t);
};

class Driver;
using Option = std::function<void(Driver&)>;

// Replaces the clock or the sleeper; an absent function leaves the default.
Option WithClock(ClockFunc clock);
Option WithSleeper(SleepFunc sleep);
// Replaces the time limits of reads and of commands (tests only).
Option withOperationLimits(std::chrono::nanoseconds read, std::chrono::nanoseconds command);

class Driver final : public Scale, public std::enable_shared_from_this<Driver> {
 public:
  Error Close() override;
  devices::Descriptor Descriptor() const override { return desc_; }
  Error Probe(const Context& ctx) override;
  Result<Reading> Read(const Context& ctx) override;
  Result<std::shared_ptr<EventQueue>> Stream(const Context& ctx) override;
  Error Tare(const Context& ctx) override;
  Error Zero(const Context& ctx) override;
  scale::Dialect Dialect() const { return dialect_; }

 private:
  friend Result<std::shared_ptr<Driver>> New(devices::Descriptor desc, const scale::Dialect& dialect,
                                             std::shared_ptr<Opener> opener, const std::vector<Option>& options);
  friend Option WithClock(ClockFunc clock);
  friend Option WithSleeper(SleepFunc sleep);
  friend Option withOperationLimits(std::chrono::nanoseconds read, std::chrono::nanoseconds command);
  Driver() = default;

  struct Lines {
    std::vector<std::string> lines;
    Error err;  // a framer error (line too long) beside the lines
  };

  Result<Reading> readOp(const Context& ctx);
  Error commandOp(const Context& ctx, const std::string& name, const Command& cmd);
  Error guarded(const Context& ctx, std::chrono::nanoseconds limit, const std::function<Error(const Context&)>& op);
  Result<Reading> readOnce(const Context& wctx);
  Result<Reading> readPolled(const Context& wctx, const std::shared_ptr<Transport>& tr);
  Result<Reading> await(const Context& wctx, const std::shared_ptr<Transport>& tr, bool with_request, Lines input);
  Error writeOrDrop(const std::shared_ptr<Transport>& tr, const std::string& bytes);
  Result<Lines> nextLines(const Context& ctx, const std::shared_ptr<Transport>& tr);
  Result<std::shared_ptr<Transport>> connect(const Context& wctx);
  void drop();
  // The rule for acknowledging dialects: a failed (or late) exchange drops the connection.
  Error failedExchange(const Context& wctx, Error err);
  std::string address() const { return opener_->Address(); }

  devices::Descriptor desc_;
  std::shared_ptr<Opener> opener_;
  scale::Dialect dialect_;
  ClockFunc now_;
  SleepFunc sleep_;
  std::chrono::nanoseconds read_timeout_ = std::chrono::seconds(3);
  std::chrono::nanoseconds command_timeout_ = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval_ = std::chrono::milliseconds(400);
  std::unique_ptr<sync::Semaphore> op_lock_;

  mutable std::mutex mu_;
  std::shared_ptr<Transport> tr_;
  framer fr_{512};
  bool closed_ = false;
  sync::Event done_;

  printKey print_key_;
};

// Validates the descriptor and completes its address and model; options apply after the defaults.
Result<std::shared_ptr<Driver>> New(devices::Descriptor desc, const scale::Dialect& dialect,
                                    std::shared_ptr<Opener> opener, const std::vector<Option>& options = {});

}  // namespace veltrano::devices::scale
