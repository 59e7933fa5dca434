// The scale-control records the scale routes, the workstation hardware exchange and the workstation's
// capture journal exchange: an action on the balance, a captured mass and the balance's snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/fwd.h"
#include "server/internal/domain/weighing/scale.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::scalecontrol {

inline constexpr std::string_view kActionTare = "tare";
inline constexpr std::string_view kActionZero = "zero";
inline constexpr std::string_view kActionStatus = "status";
inline constexpr std::string_view kActionWeight = "weight";

// The longest a "weight" action may wait for a settled reading.
inline constexpr std::int64_t kMaxWaitMillis = 15000;

struct Request {
  std::string Action;           // "action": "tare", "zero", "status" or "weight"
  std::int64_t WaitMillis = 0;  // "waitMillis"

  bool Valid() const;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Capture {
  std::string ID;                                                 // "id": 32 lower-case hexadecimal digits
  weighing::Mass Mass;                                            // "mass", in milligrams
  weighing::Stability Stability = weighing::Stability::kUnknown;  // "stability"

  bool Valid() const;
  // The scale measurement of the capture.
  weighing::Measurement Measurement() const;
  friend bool operator==(const Capture&, const Capture&) = default;
};

struct Snapshot {
  bool Connected = false;                  // "connected"
  bool Simulated = false;                  // "simulated"
  std::vector<std::string> Commands;       // "commands": a subset of "tare" and "zero"
  std::string Code;                        // "code", left out when empty
  std::optional<weighing::State> Reading;  // "reading", left out when absent

  bool Valid(std::string_view action) const;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// JSON forms; decoding follows the ordinary rules and fails on a value of the wrong type.
std::string ToJSON(const Request& r);
std::string ToJSON(const Capture& c);
std::string ToJSON(const Snapshot& s);
Result<Request> ParseRequest(std::string_view json);
Result<Capture> ParseCapture(std::string_view json);
Result<Snapshot> ParseSnapshot(std::string_view json);

// The same forms for records that carry a request or a snapshot as a member.
void to_json(json::Writer& w, const Request& r);
Error from_json(const json::Value& j, Request& r, json::Decoder& d);
void to_json(json::Writer& w, const Snapshot& s);
Error from_json(const json::Value& j, Snapshot& s, json::Decoder& d);

}  // namespace veltrano::scalecontrol
