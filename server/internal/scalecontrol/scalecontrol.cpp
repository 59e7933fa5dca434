/*
 * Checks scale control messages and converts them to and from JSON. Encoding copies a record into
 * a wire struct of plain numbers and strings and marshals that; decoding fills a wire struct and
 * casts it back. The casts do no range checks and the parse functions do not call Valid(), so a
 * received record has to be validated before its enums and masses are relied on. A snapshot is
 * judged against the action it answers, which it does not carry itself.
 */
#include "server/internal/scalecontrol/scalecontrol.h"

#include <algorithm>
#include <chrono>

#include "base/json/record.h"
#include "server/internal/apperr/registry.h"

namespace veltrano::scalecontrol {
namespace {

constexpr std::size_t kCaptureIDLength = 32;
constexpr int kMaxPolls = 50;
constexpr std::chrono::seconds kMaxHeld{30};

// Capital letters fail, so an ID has just one accepted spelling.
bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool KnownAction(std::string_view a) {
  return a == kActionTare || a == kActionZero || a == kActionStatus || a == kActionWeight;
}

// Both ends count as inside: 0 and kMaxMilligrams pass, -1 does not.
bool MassInBounds(weighing::Mass m) { return m.Milligrams() >= 0 && m.Milligrams() <= weighing::kMaxMilligrams; }

// Accepts an empty list, tare, zero, or both in either order.
bool ValidCommands(const std::vector<std::string>& commands) {
  if (commands.size() > 2) return false;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i] != kActionTare && commands[i] != kActionZero) return false;
    // Searches only the entries before i; finding none returns the end of that range. For tare,
    // tare the second pass (i = 1) finds entry 0 instead, so the list is refused as a duplicate.
    if (std::find(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(i), commands[i]) !=
        commands.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

bool ValidReading(const weighing::State& s) {
  if (!MassInBounds(s.Mass) || !MassInBounds(s.Spread)) return false;
  // Refuses enum numbers that StateOf cast unchecked from the wire, such as a stability of 3 or an
  // advice of 8.
  if (static_cast<int>(s.Stability) > 2 || static_cast<int>(s.Advice) > 7) return false;
  if (s.Polls < 0 || s.Polls > kMaxPolls) return false;
  if (s.Held < time::Duration::zero() || s.Held > kMaxHeld) return false;
  // The flags build on each other: Ready needs a reading that is not unstable, and Printed needs
  // Ready and a fully stable one.
  if (s.Ready && (!s.HasReading || s.Stability == weighing::Stability::kUnstable)) return false;
  if (s.Printed && (!s.Ready || s.Stability != weighing::Stability::kStable)) return false;
  return true;
}

// The wire forms: plain numbers for masses, stabilities and the hold.
struct requestWire {
  std::string action;
  std::int64_t waitMillis = 0;
  static void JsonFields(json::Fields<requestWire>& f) {
    f.Field("action", &requestWire::action);
    f.Field("waitMillis", &requestWire::waitMillis);
  }
};

struct captureWire {
  std::string id;
  std::int64_t mass = 0;
  std::uint8_t stability = 0;
  static void JsonFields(json::Fields<captureWire>& f) {
    f.Field("id", &captureWire::id);
    f.Field("mass", &captureWire::mass);
    f.Field("stability", &captureWire::stability);
  }
};

// The loop state under the names the weighing domain writes it with.
struct stateWire {
  // The member order is part of the contract with WireOf, which fills this struct by position.
  std::uint8_t Advice = 0;
  bool Ready = false;
  bool HasReading = false;
  std::int64_t Mass = 0;
  std::int64_t BelowTareBy = 0;
  std::uint8_t Stability = 0;
  bool Stable = false;
  std::int64_t Spread = 0;
  std::int64_t Held = 0;
  int Polls = 0;
  bool TimedOut = false;
  bool Printed = false;
  static void JsonFields(json::Fields<stateWire>& f) {
    f.Field("Advice", &stateWire::Advice);
    f.Field("Ready", &stateWire::Ready);
    f.Field("HasReading", &stateWire::HasReading);
    f.Field("Mass", &stateWire::Mass);
    f.Field("BelowTareBy", &stateWire::BelowTareBy);
    f.Field("Stability", &stateWire::Stability);
    f.Field("Stable", &stateWire::Stable);
    f.Field("Spread", &stateWire::Spread);
    f.Field("Held", &stateWire::Held);
    f.Field("Polls", &stateWire::Polls);
    f.Field("TimedOut", &stateWire::TimedOut);
    f.Field("Printed", &stateWire::Printed, json::kOmitEmpty);
  }
};

struct snapshotWire {
  bool connected = false;
  bool simulated = false;
  std::vector<std::string> commands;
  std::string code;
  // Optional, so that a snapshot without a reading differs from one whose reading is all zeros.
  std::optional<stateWire> reading;
  static void JsonFields(json::Fields<snapshotWire>& f) {
    f.Field("connected", &snapshotWire::connected);
    f.Field("simulated", &snapshotWire::simulated);
    f.Field("commands", &snapshotWire::commands);
    f.Field("code", &snapshotWire::code, json::kOmitEmpty);
    f.Field("reading", &snapshotWire::reading, json::kOmitEmpty);
  }
};

// Values go in by position. Swapping neighbours of the same type, such as Ready and HasReading,
// would still compile and send them under each other's names.
stateWire WireOf(const weighing::State& s) {
  return {static_cast<std::uint8_t>(s.Advice),
          s.Ready,
          s.HasReading,
          s.Mass.Milligrams(),
          s.BelowTareBy.Milligrams(),
          static_cast<std::uint8_t>(s.Stability),
          s.Stable,
          s.Spread.Milligrams(),
          s.Held.count(),
          s.Polls,
          s.TimedOut,
          s.Printed};
}

// Held travels as a bare tick count of time::Duration, so both directions must keep using that
// same type.
weighing::State StateOf(const stateWire& w) {
  weighing::State s;
  s.Advice = static_cast<weighing::Advice>(w.Advice);
  s.Ready = w.Ready;
  s.HasReading = w.HasReading;
  s.Mass = weighing::Mass(w.Mass);
  s.BelowTareBy = weighing::Deviation(w.BelowTareBy);
  s.Stability = static_cast<weighing::Stability>(w.Stability);
  s.Stable = w.Stable;
  s.Spread = weighing::Mass(w.Spread);
  s.Held = time::Duration(w.Held);
  s.Polls = w.Polls;
  s.TimedOut = w.TimedOut;
  s.Printed = w.Printed;
  return s;
}

template <class T>
std::string Text(const T& wire) {
  auto text = json::Marshal(wire);
  // A failed marshal becomes an empty string, which is not valid JSON; callers get no error.
  return text ? *text : std::string();
}

}  // namespace

bool Request::Valid() const {
  // Only a weight request may wait, from 0 up to and including kMaxWaitMillis. A tare with a wait
  // of 1 is refused.
  if (Action == kActionWeight) return WaitMillis >= 0 && WaitMillis <= kMaxWaitMillis;
  return KnownAction(Action) && WaitMillis == 0;
}

bool Capture::Valid() const {
  // The length is fixed, so an empty ID fails before any character is looked at.
  if (ID.size() != kCaptureIDLength || !std::all_of(ID.begin(), ID.end(), LowerHex)) return false;
  if (static_cast<int>(Stability) > 2) return false;
  // Validate() returns an error that tests true on failure, hence the negation.
  return !Measurement().Validate();
}

weighing::Measurement Capture::Measurement() const {
  return weighing::NewMeasurement(weighing::Source::kScale, Mass, Stability);
}

bool Snapshot::Valid(std::string_view action) const {
  if (!KnownAction(action) || !ValidCommands(Commands)) return false;
  // A code settles the matter early: it must be known to the error registry and excludes a
  // reading, even for a weight action.
  if (!Code.empty()) return apperr::StatusFor(Code).has_value() && !Reading.has_value();
  if (action != kActionWeight) return !Reading.has_value();
  // A weight answer without a code must bring a reading, and one within bounds.
  return Reading.has_value() && ValidReading(*Reading);
}

namespace {

requestWire WireOf(const Request& r) { return {r.Action, r.WaitMillis}; }

snapshotWire WireOf(const Snapshot& s) {
  snapshotWire w{s.Connected, s.Simulated, s.Commands, s.Code, std::nullopt};
  if (s.Reading) w.reading = WireOf(*s.Reading);
  return w;
}

Snapshot SnapshotOf(const snapshotWire& w) {
  Snapshot s{w.connected, w.simulated, w.commands, w.code, std::nullopt};
  // A code and a reading together are kept as they came; refusing the pair is up to
  // Snapshot::Valid.
  if (w.reading) s.Reading = StateOf(*w.reading);
  return s;
}

}  // namespace

std::string ToJSON(const Request& r) { return Text(WireOf(r)); }

std::string ToJSON(const Capture& c) {
  return Text(captureWire{c.ID, c.Mass.Milligrams(), static_cast<std::uint8_t>(c.Stability)});
}

std::string ToJSON(const Snapshot& s) { return Text(WireOf(s)); }

Result<Request> ParseRequest(std::string_view text) {
  requestWire w;
  if (auto err = json::Unmarshal(text, w)) return Fail(err);
  return Request{w.action, w.waitMillis};
}

Result<Capture> ParseCapture(std::string_view text) {
  captureWire w;
  if (auto err = json::Unmarshal(text, w)) return Fail(err);
  // The stability number is cast as it is; Capture::Valid turns down anything above 2.
  return Capture{w.id, weighing::Mass(w.mass), static_cast<weighing::Stability>(w.stability)};
}

Result<Snapshot> ParseSnapshot(std::string_view text) {
  snapshotWire w;
  if (auto err = json::Unmarshal(text, w)) return Fail(err);
  return SnapshotOf(w);
}

void to_json(json::Writer& w, const Request& r) { json::Encode(w, WireOf(r)); }

Error from_json(const json::Value& j, Request& r, json::Decoder& d) {
  // Starts from the current record, so a member the decoder does not write keeps its value.
  requestWire w = WireOf(r);
  if (Error err = d.Decode(j, w)) return err;
  r = Request{w.action, w.waitMillis};
  return Error();
}

void to_json(json::Writer& w, const Snapshot& s) { json::Encode(w, WireOf(s)); }

Error from_json(const json::Value& j, Snapshot& s, json::Decoder& d) {
  snapshotWire w = WireOf(s);
  // On failure s is left untouched, since it is assigned only after the whole value has decoded.
  if (Error err = d.Decode(j, w)) return err;
  s = SnapshotOf(w);
  return Error();
}

}  // namespace veltrano::scalecontrol
