// A simulated balance: an Opener whose connections behave like the serial line of a real balance of
// one dialect. Loads settle over time with fading noise, tare and zero are acknowledged, overload is
// reported above 220 g, and the cable can be pulled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/scale/dialect.h"
#include "devices/scale/driver.h"
#include "devices/scale/port.h"

namespace veltrano::devices::scale {

class Simulator;
using SimulatorOption = std::function<void(Simulator&)>;

// Replaces the simulator's clock (tests).
SimulatorOption WithSimulatorClock(ClockFunc now);

class Simulator final : public Opener, public std::enable_shared_from_this<Simulator> {
 public:
  std::string Address() const override { return "sim://" + dialect_.Name; }
  Result<std::shared_ptr<Transport>> Open(const Context& ctx) override;

  // Puts a load on the pan (negative loads too); a weight finer than a microgram is refused.
  [[nodiscard]] Error Place(const Weight& w);
  [[nodiscard]] Error Remove() { return Place(Weight::Of(0, 0, Unit::kGram)); }
  void Unplug();
  void Plug();
  // kOK clears it.
  void ForceCondition(Condition c);
  // Printed in place of the unit; empty clears it.
  void SetUnitToken(std::string token);

 private:
  friend class simSession;
  friend std::shared_ptr<Simulator> NewSimulator(const Dialect& dialect, const std::vector<SimulatorOption>& options);
  friend SimulatorOption WithSimulatorClock(ClockFunc now);
  Simulator() = default;

  struct Sample {
    std::int64_t ug = 0;
    bool stable = true;
  };
  std::int64_t resolution() const;
  Sample sample(time::Time t);
  Reading reading(time::Time t);
  Weight grams(std::int64_t ug) const;
  void queue(time::Time t);
  void tareLike(time::Time t, const Command& cmd, bool zero);
  std::uint64_t next();
  IOResult write(std::span<const char> data);
  IOResult read(std::span<char> buf);

  Dialect dialect_;
  mutable std::mutex mu_;
  ClockFunc now_;
  std::uint64_t rnd_ = 0;
  std::chrono::nanoseconds settle_ = std::chrono::milliseconds(1500);
  std::int64_t capacity_ug_ = 220'000'000;
  int decimals_ = 3;
  int chunk_ = 8;
  std::chrono::nanoseconds emit_interval_ = std::chrono::milliseconds(200);
  std::int64_t pan_ug_ = 0;
  std::int64_t tare_ug_ = 0;
  std::int64_t start_ug_ = 0;
  std::optional<time::Time> changed_at_;
  Condition forced_ = Condition::kOK;
  std::string unit_token_;
  bool unplugged_ = false;
  std::string out_;
  std::optional<time::Time> last_emit_;
};

std::shared_ptr<Simulator> NewSimulator(const Dialect& dialect, const std::vector<SimulatorOption>& options = {});

// A balance driver on the simulator, disclosed as simulated.
Result<std::shared_ptr<Driver>> NewSimulatedScale(std::string id, std::string name, std::shared_ptr<Simulator> sim,
                                                  const Dialect& dialect, const std::vector<Option>& options = {});

}  // namespace veltrano::devices::scale
