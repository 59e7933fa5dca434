// Finding a balance: listen on a port, send the dialects' requests and judge what comes back, at each
// dialect's usual rate; and checking a configured port, looking for the balance elsewhere when it moved.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/scale/driver.h"
#include "devices/scale/probe.h"

namespace veltrano::devices::scale {

// The result for one port. Evidence: 0 nothing heard, 1 unrecognised lines, 2 a dialect's frame,
// 3 a weight read by a dialect's grammar.
struct Detection {
  std::string Port{};
  bool Found = false;
  int Evidence = 0;
  std::string Dialect{};
  std::string Line{};
  scale::Reading Reading{};
  std::int64_t Bytes = 0;
  std::int64_t Unsolicited = 0;

  bool proven() const { return Evidence >= 2; }
};

struct Resolution {
  std::string Port{};
  std::string Dialect{};
  bool Confirmed = false;
  bool Moved = false;
  bool Ambiguous = false;
};

class Detector {
 public:
  [[nodiscard]] Result<Detection> Detect(const Context& ctx, std::string_view port) const;
  // Never touches a port for an empty or network address; swallows the errors of single ports in
  // the sweep and returns only the context's.
  [[nodiscard]] Result<Resolution> Resolve(const Context& ctx, std::string_view configured_port,
                                           std::string_view dialect_name, const std::vector<SerialPort>& ports) const;

  struct Attempt {
    int baud = 0;
    std::vector<scale::Dialect> dialects;
  };
  std::vector<Attempt> serialAttempts() const;

 private:
  friend Result<Detector> NewDetector(SerialDialer, std::vector<scale::Dialect>, int, std::chrono::nanoseconds,
                                      std::chrono::nanoseconds, ClockFunc, SleepFunc);
  Detector() = default;
  Error detectAt(const Context& ctx, const std::string& port, const Attempt& attempt, Detection& det) const;
  Error listen(const Context& ctx, Transport& tr, std::chrono::nanoseconds window, const scale::Dialect* dialect,
               std::string& heard) const;
  static void judgeAs(Detection& det, const scale::Dialect& d, const std::vector<std::string>& lines, time::Time at);
  Detector speaking(const scale::Dialect& d) const;

  SerialDialer dial_;
  std::vector<scale::Dialect> dialects_;
  int baud_rate_ = 0;
  std::chrono::nanoseconds quiet_;
  std::chrono::nanoseconds answer_;
  ClockFunc now_;
  SleepFunc sleep_;
};

// Quiet window 300 ms and answer window 700 ms when not positive; no dialects means the whole table.
Result<Detector> NewDetector(SerialDialer dial, std::vector<Dialect> dialects = {}, int baud_rate = 0,
                             std::chrono::nanoseconds quiet_window = {}, std::chrono::nanoseconds answer_window = {},
                             ClockFunc now = nullptr, SleepFunc sleep = nullptr);
// dialSerialPort when no dial function is given.
Result<Detector> NewSerialDetector(SerialDialer dial = nullptr, std::vector<Dialect> dialects = {}, int baud_rate = 0,
                                   std::chrono::nanoseconds quiet_window = {},
                                   std::chrono::nanoseconds answer_window = {}, ClockFunc now = nullptr,
                                   SleepFunc sleep = nullptr);

// An empty address or one with ":" and neither "/" nor "\".
bool isNetworkAddress(std::string_view port);

}  // namespace veltrano::devices::scale
