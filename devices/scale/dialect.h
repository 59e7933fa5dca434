// The four balance dialects as data: requests, acknowledgements, line grammars, status tables, tare and
// zero commands and the renderers a simulated balance uses; the generic line parser and the framer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "devices/scale/weight.h"

namespace re2 {
class RE2;
}

namespace veltrano::devices::scale {

// A compiled pattern, shared and never changed after start.
using Pattern = std::shared_ptr<const re2::RE2>;

// True when the pattern matches anywhere in the line (a null pattern never matches).
bool Search(const Pattern& pattern, std::string_view line);

// What a status token means; 0 where it says nothing.
struct LineStatus {
  scale::Stability Stability = scale::Stability::kUnknown;
  scale::Quantity Quantity = scale::Quantity::kUnknown;
  scale::Condition Condition = scale::Condition::kOK;

  friend bool operator==(const LineStatus&, const LineStatus&) = default;
};

// A tare or zero command.
struct Command {
  std::string Send;
  Pattern Ack;
  Pattern Nak;
  // The line a simulated balance answers with, without terminator; empty when none.
  std::function<std::string(const Reading&)> Reply;
};

struct Dialect {
  std::string Name;
  std::string Vendor;
  int DefaultBaudRate = 0;
  std::vector<int> BaudRates;
  std::chrono::milliseconds ProbeDwell{0};
  Pattern Line;
  std::map<std::string, LineStatus> Status;
  std::map<std::string, scale::Quantity> Quantity;
  std::map<std::string, LineStatus> UnitStatus;
  LineStatus Default;
  std::string Request;
  Pattern RequestAck;
  Pattern RequestNak;
  std::string RequestReply;
  Pattern ErrorLine;
  bool Measured = false;
  std::optional<Command> Tare;
  std::optional<Command> Zero;
  // The line this dialect's balance sends for a reading, without terminator; empty means nothing.
  std::function<std::string(const Reading&)> Render;

  // One line, without terminator, received at `at`.
  Result<Reading> Parse(std::string_view line, time::Time at) const;
};

// "mtsics", "kcp", "sbi", "pnj", in this order; built once, read-only afterwards.
const std::vector<Dialect>& Dialects();
// The dialect of that name, or nullptr.
const Dialect* FindDialect(std::string_view name);

// Whether a line looks like a frame of the dialect at all, by dialect name ("pnj" has none).
const std::map<std::string, Pattern, std::less<>>& framePatterns();

// Cuts a port's byte stream into lines: CR, LF and CR LF end a line, empty lines never appear.
class framer {
 public:
  explicit framer(std::size_t max) : max_(max) {}

  // The lines completed by these bytes, in order. A line longer than max empties the buffer, ends the
  // call with the line-too-long kind and drops the rest of the bytes.
  std::pair<std::vector<std::string>, Error> push(std::string_view bytes);
  // Forgets the unfinished line (a connection opened or dropped).
  void reset() {
    buf_.clear();
    skip_lf_ = false;
  }

 private:
  std::string buf_;
  std::size_t max_;
  bool skip_lf_ = false;
};

}  // namespace veltrano::devices::scale
