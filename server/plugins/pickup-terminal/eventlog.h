// The event log: one stored event per line of the terminal's file, its ids, and the keys by which the
// events of one box find each other.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/plugins/pickup-terminal/eventfile.h"

namespace veltrano::plugins::pickupterminal {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kUnchanged = "unchanged";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUnreadable = "unreadable";

struct Event {
  std::string Direction;  // "in", "out"; empty for an unreadable line
  std::string OrderNumber;
  std::string DeviceStatus;
  std::string PickupCode;
  std::string Customer;
  std::string Compartment;
  std::optional<time::Time> OccurredAt;
  time::Time ReadAt;
  std::string Raw;
  std::string File;
  std::string Outcome;
  std::string Code;
  std::string Reason;
  std::string Status;
  bool Mailed = false;
  std::int64_t Attempts = 0;
  std::optional<time::Time> NextAttemptAt;
  std::optional<time::Time> ProcessedAt;
  std::string Reference;  // the line's order field, kept once the order was resolved
  std::optional<time::Time> ResentAt;

  static void JsonFields(json::Fields<Event>& f);
};

// An event with its document id and version.
struct StoredEvent {
  std::string ID;
  std::int64_t Version = 0;
  pickupterminal::Event Event;
};

// The claim number as 19 digits, then the line number as 5 digits.
std::string EventID(std::int64_t claim, int line);
// The claim time of an event id; none for any other text.
std::optional<time::Time> ClaimOf(std::string_view id);

// A new event of a line read at readAt: "pending", or "unreadable" with nothing but its raw text.
Event EventOf(std::string_view fileName, time::Time readAt, const Line& line);

// The order field of a stored raw line, parsed again in UTC.
std::string OrderFieldOf(const Event& e);

struct BoxKey {
  bool Code = false;  // a pickup code rather than an order reference
  std::string Value;

  friend auto operator<=>(const BoxKey&, const BoxKey&) = default;
};
using BoxKeys = std::set<BoxKey>;

// A put-in that was carried out, with a status and a pickup code: what a resend needs, its box aside.
bool ResendableKind(const Event& e);

// None for an event without direction.
BoxKeys KeysOf(const Event& e);
// Whether any of keys is in set.
bool AnyIn(const BoxKeys& keys, const BoxKeys& set);

}  // namespace veltrano::plugins::pickupterminal
