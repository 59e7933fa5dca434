// The two steps of commissioning a scale on a workstation (list likely serial ports, sniff one port),
// their request and answer, and the bounds both sides check before they trust a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/fwd.h"

namespace veltrano::scalecommission {

inline constexpr std::string_view kActionPorts = "ports";
inline constexpr std::string_view kActionSniff = "sniff";

inline constexpr std::string_view kOutcomeMatched = "matched";
inline constexpr std::string_view kOutcomeSilent = "silent";
inline constexpr std::string_view kOutcomeNoise = "noise";

struct Request {
  std::string Action;    // "action": "ports" or "sniff"
  std::string Port;      // "port", left out when empty: the device name of the port to sniff
  bool SBIOnly = false;  // "sbiOnly", left out when false: probe only with Sartorius SBI
  std::string Dialect;   // "dialect", left out when empty: "mtsics", "kcp" or "pnj"

  bool Valid() const;
  friend bool operator==(const Request&, const Request&) = default;
};

// A port candidate.
struct Port {
  std::string Device;       // "device"
  std::string Description;  // "description"
  std::int64_t Score = 0;   // "score": 0 to 1000, how likely a scale is there
  bool Usable = false;      // "usable": exactly when the score is above 0

  friend bool operator==(const Port&, const Port&) = default;
};

// One probe of a sniff.
struct SniffResult {
  std::int64_t BaudRate = 0;       // "baudRate"
  std::string Probe;               // "probe"
  std::string CommandHex;          // "commandHex": the bytes sent
  std::int64_t Bytes = 0;          // "bytes": how many bytes came back
  std::string Text;                // "text"
  std::string Hex;                 // "hex"
  std::vector<std::string> Lines;  // "lines"
  bool Readable = false;           // "readable"
  std::string Error;               // "error": empty on success

  friend bool operator==(const SniffResult&, const SniffResult&) = default;
};

// The outcome of a sniff.
struct Report {
  std::string Port;                  // "port"
  std::string Outcome;               // "outcome": "matched", "silent" or "noise"
  std::int64_t BaudRate = 0;         // "baudRate": 0 unless matched
  std::string Dialect;               // "dialect": empty unless matched
  std::vector<SniffResult> Results;  // "results": one per probe

  bool valid() const;
  friend bool operator==(const Report&, const Report&) = default;
};

// The answer: the request's members at the top level, and the list or the report. An empty port list
// and no list at all are different answers.
struct Result : Request {
  std::optional<std::vector<scalecommission::Port>> Ports;  // "ports", left out when empty
  std::optional<scalecommission::Report> Report;            // "report", left out when absent

  bool Valid() const;
  friend bool operator==(const Result&, const Result&) = default;
};

// JSON forms. Decoding follows the ordinary rules (names matched exactly, else without regard to case;
// undeclared members ignored; null leaves a member unset); a value of the wrong type fails.
std::string ToJSON(const Request& r);
std::string ToJSON(const Result& r);
veltrano::Result<Request> ParseRequest(std::string_view json);
veltrano::Result<Result> ParseResult(std::string_view json);

// The same forms for records that carry a request or a result as a member.
void to_json(json::Writer& w, const Request& r);
veltrano::Error from_json(const json::Value& j, Request& r, json::Decoder& d);
void to_json(json::Writer& w, const Result& r);
veltrano::Error from_json(const json::Value& j, Result& r, json::Decoder& d);

}  // namespace veltrano::scalecommission
