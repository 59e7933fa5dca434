// Test doubles of the scale package: a scripted in-memory transport and opener, a fake clock and sleeper.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time/time.h"
#include "devices/scale/port.h"
#include "devices/scale/weight.h"

namespace veltrano::devices::scale::scaletest {

// Each Read hands out the next scripted chunk (at most the buffer's size); an empty script reads as
// silence after a short real pause, so that a silent port does not spin.
class ScriptedTransport final : public Transport {
 public:
  void Add(std::string bytes) {
    std::lock_guard lock(mu_);
    script_.push_back({std::move(bytes), Error()});
  }
  void AddError(Error err) {
    std::lock_guard lock(mu_);
    script_.push_back({"", std::move(err)});
  }
  // Runs when a write arrives (an answer to a request, say).
  void OnWrite(std::function<void(ScriptedTransport&, const std::string&)> f) {
    std::lock_guard lock(mu_);
    on_write_ = std::move(f);
  }

  IOResult Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    if (closed_) return {0, kErrClosed};
    if (script_.empty()) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {0, Error()};
    }
    auto& [bytes, err] = script_.front();
    if (err) {
      Error e = err;
      script_.pop_front();
      return {0, e};
    }
    const std::size_t n = std::min(buf.size(), bytes.size());
    std::copy_n(bytes.data(), n, buf.data());
    bytes.erase(0, n);
    if (bytes.empty()) script_.pop_front();
    return {n, Error()};
  }
  IOResult Write(std::span<const char> data) override {
    std::function<void(ScriptedTransport&, const std::string&)> f;
    const std::string bytes(data.data(), data.size());
    {
      std::lock_guard lock(mu_);
      if (closed_) return {0, kErrClosed};
      written_ += bytes;
      f = on_write_;
    }
    if (f) f(*this, bytes);
    return {data.size(), Error()};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++closes_;
    return Error();
  }

  std::string Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, Error>> script_;
  std::function<void(ScriptedTransport&, const std::string&)> on_write_;
  std::string written_;
  bool closed_ = false;
  int closes_ = 0;
};

// Opens the scripted transports in turn, then fails; counts the opens.
class ScriptedOpener final : public Opener {
 public:
  explicit ScriptedOpener(std::string address = "COM7") : address_(std::move(address)) {}
  std::shared_ptr<ScriptedTransport> Next() {
    auto t = std::make_shared<ScriptedTransport>();
    std::lock_guard lock(mu_);
    ready_.push_back(t);
    return t;
  }
  std::string Address() const override { return address_; }
  Result<std::shared_ptr<Transport>> Open(const Context&) override {
    std::lock_guard lock(mu_);
    ++opens_;
    if (ready_.empty()) return Fail(errors::New("no such port"));
    auto t = ready_.front();
    ready_.pop_front();
    return std::shared_ptr<Transport>(t);
  }
  int Opens() const {
    std::lock_guard lock(mu_);
    return opens_;
  }

 private:
  std::string address_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<ScriptedTransport>> ready_;
  int opens_ = 0;
};

// A sleeper that moves a fake clock instead of waiting, and records what it was asked to wait.
struct FakeTime {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> sleeps;

  std::function<time::Time()> Clock() {
    return [c = clock] { return c->Now(); };
  }
  std::function<Error(const Context&, std::chrono::nanoseconds)> Sleeper() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) -> Error {
      {
        std::lock_guard lock(mu);
        sleeps.push_back(d);
      }
      clock->Advance(d);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return ctx.Err();
    };
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu);
    return sleeps;
  }
};

}  // namespace veltrano::devices::scale::scaletest
