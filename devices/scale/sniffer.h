// Sweeping an unknown balance's port over baud rates and probes, recording everything it says, and a
// verdict: matched, noise or silent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "devices/scale/driver.h"
#include "devices/scale/probe.h"

namespace veltrano::devices::scale {

// One thing to try at a rate: an optional request followed by a spell of listening.
struct SniffProbe {
  std::string Key{};
  // Empty means nothing is written and the probe only listens.
  std::string Send{};
  // Empty sets no limit, though NewSniffer fills it in when it builds the whole default plan.
  std::vector<int> BaudRates{};
  // Zero takes the sniffer's dwell, which is also the upper limit.
  std::chrono::nanoseconds Dwell{0};
  bool LastResort = false;

  friend bool operator==(const SniffProbe&, const SniffProbe&) = default;
};

struct SniffMatch {
  std::string Dialect{};
  std::string Line{};
  scale::Reading Reading{};
};

// What one probe heard at one rate, or the error of a port that would not open. Text, Hex and
// Lines are clipped extracts, while Bytes and Matches are worked out from everything listen kept.
struct SniffResult {
  int BaudRate = 0;
  std::string Probe{};
  std::string CommandHex{};
  std::int64_t Bytes = 0;
  std::string Text{};
  std::string Hex{};
  std::vector<std::string> Lines{};
  std::vector<SniffMatch> Matches{};
  // True exactly when Matches is not empty; VerdictOf relies on this.
  bool Readable = false;
  std::string Error{};
};

enum class SniffOutcome : int { kSilent = 0, kNoise = 1, kMatched = 2 };
// "silent", "noise", "matched"; any other value "silent".
std::string ToString(SniffOutcome o);

// BaudRate, Dialect and Probe are filled only for kMatched.
struct SniffVerdict {
  SniffOutcome Outcome = SniffOutcome::kSilent;
  int BaudRate = 0;
  std::string Dialect{};
  std::string Probe{};
};

// Results stand in the order they were taken, the first pass before the last resorts.
struct SniffReport {
  std::string Port{};
  SniffVerdict Verdict;
  std::vector<SniffResult> Results{};
};

// "listen", one probe per planned dialect request, then "stable", "print" and "exotic" as last resorts.
std::vector<SniffProbe> defaultSniffProbes();
// 9600, 19200, 38400, 4800, 57600, 115200.
const std::vector<int>& defaultSniffRates();
// Tab, CR, LF and printable ASCII of the first 600 bytes; every other byte ".".
std::string quoteText(std::string_view bytes);

// Keeps its plan unchanged once built; Sniff is const and writes only to its own report. The
// constructor is private so that new sniffers come from NewSniffer, which checks the rates and
// fills in the defaults.
class Sniffer {
 public:
  [[nodiscard]] Result<SniffReport> Sniff(const Context& ctx, std::string_view port) const;
  std::vector<int> BaudRates() const { return rates_; }
  std::vector<SniffProbe> Probes() const { return probes_; }
  std::chrono::nanoseconds Dwell() const { return dwell_; }

 private:
  friend Result<Sniffer> NewSniffer(SerialDialer, std::vector<int>, std::vector<SniffProbe>, std::vector<Dialect>,
                                    std::chrono::nanoseconds, int, ClockFunc, SleepFunc);
  Sniffer() = default;
  Error pass(const Context& ctx, const std::string& port, bool last_resort, SniffReport& report) const;
  void sweepRate(const Context& ctx, const std::string& port, int rate, const std::vector<SniffProbe>& probes,
                 SniffReport& report) const;
  SniffResult runProbe(const Context& ctx, Transport& tr, int rate, const SniffProbe& probe) const;
  Error listen(const Context& ctx, Transport& tr, std::chrono::nanoseconds dwell, std::string& heard) const;

  SerialDialer dial_;
  std::vector<int> rates_;
  std::vector<SniffProbe> probes_;
  std::vector<scale::Dialect> dialects_;
  std::chrono::nanoseconds dwell_;
  std::size_t max_bytes_ = 2048;
  ClockFunc now_;
  SleepFunc sleep_;
};

// Only when rates and probes are both empty are the rates widened by those the dialects ask for.
Result<Sniffer> NewSniffer(SerialDialer dial, std::vector<int> rates = {}, std::vector<SniffProbe> probes = {},
                           std::vector<Dialect> dialects = {}, std::chrono::nanoseconds dwell = {}, int max_bytes = 0,
                           ClockFunc now = nullptr, SleepFunc sleep = nullptr);
Result<Sniffer> NewSerialSniffer(SerialDialer dial = nullptr, std::vector<int> rates = {},
                                 std::vector<SniffProbe> probes = {}, std::vector<Dialect> dialects = {},
                                 std::chrono::nanoseconds dwell = {}, int max_bytes = 0, ClockFunc now = nullptr,
                                 SleepFunc sleep = nullptr);

}  // namespace veltrano::devices::scale
