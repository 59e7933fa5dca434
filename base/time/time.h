// Instants, RFC 3339 text, clocks and local dates through explicit zones.
//
// Time is a UTC instant with nanosecond precision over years 1 to 9999 (and a little around them). The
// zero Time, 0001-01-01T00:00:00Z, means "unset". A Time parsed from text with an offset keeps that
// offset, so that formatting reproduces it; comparison looks at the instant only.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::time {

using Duration = std::chrono::nanoseconds;

// The monotonic clock for elapsed time (never for instants that are shown or stored).
using Monotonic = std::chrono::steady_clock;

class Time {
 public:
  // The zero Time: 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromUnixMilli(std::int64_t ms);
  static Time FromUnixMicro(std::int64_t us);
  static Time FromUnixNano(std::int64_t ns);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  // True for the zero instant (whatever offset it carries).
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Seconds (and finer units) since 1970-01-01T00:00:00Z. The finer forms saturate at the int64 range
  // (UnixNano covers the years 1678 to 2262).
  std::int64_t Unix() const;
  std::int64_t UnixMilli() const;
  std::int64_t UnixMicro() const;
  std::int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToSystem() const;

  // The nanosecond within the second, 0..999999999.
  int Nanosecond() const { return nsec_; }

  // The offset east of UTC in seconds kept from parsing or set with WithOffset; 0 for UTC.
  int Offset() const { return offset_; }
  // The same instant without an offset.
  Time UTC() const;
  // The same instant shown at a fixed offset (seconds east of UTC).
  Time WithOffset(int offset_seconds) const;

  // Arithmetic on the instant; Sub saturates at the duration's range.
  Time Add(Duration d) const;
  Duration Sub(Time other) const;

  // Rounds down to a multiple of d since the zero Time; d <= 0 gives t unchanged. Never rounds up.
  Time Truncate(Duration d) const;
  // Truncation to the microsecond, the precision the store keeps.
  Time TruncateMicro() const { return Truncate(std::chrono::microseconds(1)); }

  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  bool Equal(Time o) const { return *this == o; }
  // Instant comparison: the offset plays no part.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  // Same instant and same offset.
  bool Identical(Time o) const { return *this == o && offset_ == o.offset_; }

  // "2006-01-02T15:04:05Z07:00": the kept offset, or "Z" when it is zero.
  std::string FormatRFC3339() const;
  // As FormatRFC3339 with the fraction trimmed of trailing zeros (none when zero), as RFC3339Nano.
  std::string FormatRFC3339Nano() const;
  // Fixed-width fractions: ".000000" and ".000" (truncated, never rounded).
  std::string FormatRFC3339Micro() const;
  std::string FormatRFC3339Milli() const;
  // The %v form: FormatRFC3339Nano.
  std::string String() const { return FormatRFC3339Nano(); }

  // Seconds since the zero Time and the nanosecond within; the raw representation.
  std::int64_t SecondsSinceZero() const { return sec_; }

 private:
  constexpr Time(std::int64_t sec, std::int32_t nsec, std::int32_t offset) : sec_(sec), nsec_(nsec), offset_(offset) {}
  std::string Format(int fraction_digits, bool trim) const;
  friend struct TimeAccess;

  std::int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  std::int32_t nsec_ = 0;    // 0..999999999
  std::int32_t offset_ = 0;  // seconds east of UTC, for display only
};

Time operator+(Time t, Duration d);
Time operator-(Time t, Duration d);
Duration operator-(Time a, Time b);

// The current instant from the system clock (in UTC).
Time Now();

// A UTC instant from its parts; out-of-range parts are normalised (month 13 is January of the next year).
Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int nanosecond = 0);

// RFC 3339 with any offset (kept), any number of fraction digits (beyond nine truncated), 'T' and 'Z' in
// upper case, calendar dates checked. Errors read as those of Go's time.Parse.
Result<Time> ParseRFC3339(std::string_view text);

// The layout text named in parse errors.
inline constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Typed parse error: the input, and the message after it.
class ParseError : public ErrorNode {
 public:
  ParseError(std::string value, std::string message) : value_(std::move(value)), message_(std::move(message)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*time.ParseError"; }
  const std::string& Value() const { return value_; }

 private:
  std::string value_;
  std::string message_;  // ": month out of range", " as \"...\": cannot parse \"x\" as \"01\""
};

// ---------------------------------------------------------------------------------------------------
// Elapsed time.

// Time passed since a monotonic reading.
Duration Since(Monotonic::time_point start);

class Stopwatch {
 public:
  Stopwatch() : start_(Monotonic::now()) {}
  Duration Elapsed() const { return Since(start_); }
  // Restarts and returns the time elapsed until now.
  Duration Lap();
  Monotonic::time_point Started() const { return start_; }

 private:
  Monotonic::time_point start_;
};

// ---------------------------------------------------------------------------------------------------
// Clocks: code that reads the wall clock takes one, so that tests can set the time.

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system clock (a shared process-wide instance).
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told. Safe to use from several threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Date(2026, 1, 2, 3, 4, 5)) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

// ---------------------------------------------------------------------------------------------------
// Zones and local dates.

// A time zone of the system tzdata. The default Zone is UTC.
class Zone {
 public:
  Zone() = default;
  static Zone UTC() { return Zone(); }
  // "UTC" for the default zone, else the tzdata name ("Europe/Berlin").
  std::string Name() const;
  const void* impl() const { return impl_; }
  explicit Zone(const void* impl) : impl_(impl) {}

 private:
  const void* impl_ = nullptr;  // a date::time_zone that lives as long as the process
};

inline const Error kErrUnknownZone = errors::New("time: unknown time zone");

// The zone of that name; kErrUnknownZone (wrapped with the name) when tzdata has none.
Result<Zone> LoadZone(std::string_view name);

enum class Weekday { Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };
std::string ToString(Weekday d);

// An instant's reading on a wall clock.
struct Civil {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  Weekday weekday = Weekday::Monday;
  int yearday = 1;     // 1..366
  int offset = 0;      // seconds east of UTC
  std::string abbrev;  // "CET", "CEST"; "UTC" for UTC

  friend bool operator==(const Civil&, const Civil&) = default;
};

// The wall-clock reading of t in zone.
Civil InZone(Time t, const Zone& zone);
// The reading at t's own offset.
Civil Fields(Time t);
// t shown at zone's offset at that instant.
Time In(Time t, const Zone& zone);

// The instant of a wall-clock reading in zone. Out-of-range parts are normalised. In an hour that occurs
// twice the earlier instant is chosen; a reading inside a gap is moved forward by the gap's length
// (02:30 on the spring-forward day in Berlin gives 03:30 CEST). The result carries the zone's offset.
Time FromCivil(const Zone& zone, int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
               int nanosecond = 0);

}  // namespace veltrano::time
