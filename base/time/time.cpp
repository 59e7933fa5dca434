#include "base/time/time.h"

#include <limits>

#include <date/tz.h>

namespace veltrano::time {

namespace {

// 128-bit intermediates for products of seconds and nanoseconds.
__extension__ typedef __int128 Int128;

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr std::int64_t kUnixToZero = 62'135'596'800;
constexpr std::int64_t kSecsPerDay = 86'400;

// C++ division truncates towards zero, so the quotient steps down when a remainder exists and the
// signs differ. FloorDiv(-1, 1000) is -1, not 0, which leaves callers a remainder a - q * b in
// 0..b-1 for positive b. b must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Five months from March hold 153 days (31+30+31+30+31), and the formula spreads them evenly: 1
  // April gives (153 * 1 + 2) / 5 = 31 days after 1 March.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the length of 400 years in days, 719468 the distance from 0000-03-01 to 1970-01-01.
  // For 1970-01-01: era 4, yoe 369, doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Ymd {
  std::int64_t y;
  int m;
  int d;
};

// Inverse of DaysFromCivil, with the same March-based years; the two must change together.
Ymd CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096 becomes
  // 146096 - 100 + 4 - 1 = 145999 and gives year 399; without the last term it would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: doy 306 gives 1532 / 153 = 10, which the lines below turn into 1
  // January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1..12, since it indexes the table unchecked; ParseRFC3339 tests it before calling.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Seconds since 1970 of a wall-clock reading, normalising every part as Go's time.Date does.
struct LocalSeconds {
  std::int64_t sec;
  std::int32_t nsec;
};

LocalSeconds NormaliseCivil(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                            std::int64_t minute, std::int64_t second, std::int64_t nanosecond) {
  // Zero-based months let floor division carry into the year: month 13 gives 12, so one year on
  // and January; month 0 gives -1, so December of the year before.
  const std::int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  const int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  second += FloorDiv(nanosecond, kNanosPerSec);
  const std::int64_t ns = nanosecond - FloorDiv(nanosecond, kNanosPerSec) * kNanosPerSec;
  // The day is added as a plain count from the first of the month, so 29 February 2026 lands on 1
  // March and day 0 on the last day of the previous month.
  const std::int64_t days = DaysFromCivil(year, m, 1) + (day - 1);
  return {days * kSecsPerDay + hour * 3600 + minute * 60 + second, static_cast<std::int32_t>(ns)};
}

// Clamps to the nearest int64 limit; the range test has to come before the narrowing cast, which
// would wrap.
std::int64_t Saturate(Int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

Civil CivilAt(std::int64_t unix_sec, std::int32_t nsec, int offset) {
  // The offset goes in before the split into days, so the date, weekday and yearday move with it
  // and not just the hour.
  const std::int64_t local = unix_sec + offset;
  const std::int64_t days = FloorDiv(local, kSecsPerDay);
  const std::int64_t secs = local - days * kSecsPerDay;
  const Ymd ymd = CivilFromDays(days);
  Civil c;
  c.year = static_cast<int>(ymd.y);
  c.month = ymd.m;
  c.day = ymd.d;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec;
  // The floor form keeps the index in 0..6 before 1970 too: day -5 gives -1, then 6, a Saturday.
  c.weekday = static_cast<Weekday>(days + 4 - FloorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(ymd.y, 1, 1)) + 1;
  c.offset = offset;
  // abbrev is still empty here; InZone and Fields fill it in where they have a name.
  return c;
}

// width is a minimum for the digits and does not count the sign: -5 at width 4 gives "-0005", and
// longer numbers are not cut.
void AppendInt(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// The quoting of Go's time package: bytes outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned bytes matter: 0xff must compare as 255 and shift to index 15, where a signed char
  // would be negative.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Null stands for UTC, so callers test the result before using it.
const date::time_zone* TzOf(const Zone& z) { return static_cast<const date::time_zone*>(z.impl()); }

}  // namespace

// Time befriends this struct, which lets the free functions here build a Time while its
// constructor stays private.
struct TimeAccess {
  static Time Make(std::int64_t unix_sec, std::int64_t nsec, int offset) {
    // The carry reads nsec before the next line reduces it, so the order matters. An nsec of -1
    // takes one second off and leaves 999999999.
    unix_sec += FloorDiv(nsec, kNanosPerSec);
    nsec -= FloorDiv(nsec, kNanosPerSec) * kNanosPerSec;
    return Time(unix_sec + kUnixToZero, static_cast<std::int32_t>(nsec), offset);
  }
};

// ---------------------------------------------------------------------------------------------------

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) { return TimeAccess::Make(sec, nsec, 0); }
// Splitting before scaling keeps the product small, where ms * 1'000'000 could overflow. -1 ms
// becomes second -1 plus 999 ms.
Time Time::FromUnixMilli(std::int64_t ms) {
  return TimeAccess::Make(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1'000'000, 0);
}
Time Time::FromUnixMicro(std::int64_t us) {
  return TimeAccess::Make(FloorDiv(us, 1'000'000), (us - FloorDiv(us, 1'000'000) * 1'000'000) * 1000, 0);
}
Time Time::FromUnixNano(std::int64_t ns) {
  return TimeAccess::Make(FloorDiv(ns, kNanosPerSec), ns - FloorDiv(ns, kNanosPerSec) * kNanosPerSec, 0);
}
Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<Duration>(tp.time_since_epoch()).count());
}

std::int64_t Time::Unix() const { return sec_ - kUnixToZero; }
// nsec_ is never negative, so the plain division still rounds the whole value down: second -2 with
// 499999999 ns gives -2000 + 499 = -1501.
std::int64_t Time::UnixMilli() const { return Saturate(static_cast<Int128>(Unix()) * 1000 + nsec_ / 1'000'000); }
std::int64_t Time::UnixMicro() const { return Saturate(static_cast<Int128>(Unix()) * 1'000'000 + nsec_ / 1000); }
std::int64_t Time::UnixNano() const { return Saturate(static_cast<Int128>(Unix()) * kNanosPerSec + nsec_); }
// Goes through the saturated UnixNano, so an instant outside its range comes out at the nearest
// end of it.
std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(UnixNano())));
}

Time Time::UTC() const { return Time(sec_, nsec_, 0); }
Time Time::WithOffset(int offset_seconds) const { return Time(sec_, nsec_, offset_seconds); }

Time Time::Add(Duration d) const {
  const std::int64_t n = d.count();
  // Both parts of the split carry the sign of n, so nsec ends between -999999999 and 1999999998
  // and a single carry or borrow is enough.
  std::int64_t sec = sec_ + n / kNanosPerSec;
  std::int64_t nsec = nsec_ + n % kNanosPerSec;
  if (nsec >= kNanosPerSec) {
    ++sec;
    nsec -= kNanosPerSec;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSec;
  }
  return Time(sec, static_cast<std::int32_t>(nsec), offset_);
}

Duration Time::Sub(Time o) const {
  // Nine thousand years are about 2.8e20 ns, far past int64, so the difference is taken in 128
  // bits and clamped only at the end.
  const Int128 a = static_cast<Int128>(sec_) * kNanosPerSec + nsec_;
  const Int128 b = static_cast<Int128>(o.sec_) * kNanosPerSec + o.nsec_;
  return Duration(Saturate(a - b));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Multiples count from the zero Time in UTC, whatever the offset: 24 hours cuts at UTC midnight,
  // and seven days at a Monday, the weekday of 0001-01-01.
  const Int128 total = static_cast<Int128>(sec_) * kNanosPerSec + nsec_;
  Int128 rem = total % d.count();
  // For instants before the zero Time % gives a negative remainder; adding d keeps the rounding
  // downward.
  if (rem < 0) rem += d.count();
  const Int128 t = total - rem;
  Int128 sec = t / kNanosPerSec;
  Int128 nsec = t % kNanosPerSec;
  if (nsec < 0) {
    nsec += kNanosPerSec;
    --sec;
  }
  return Time(static_cast<std::int64_t>(sec), static_cast<std::int32_t>(nsec), offset_);
}

std::string Time::Format(int fraction_digits, bool trim) const {
  const Civil c = CivilAt(Unix(), nsec_, offset_);
  std::string out;
  out.reserve(36);
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back('T');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
  if (fraction_digits > 0) {
    std::string frac;
    // Padding to nine digits first makes cutting the string the same as truncating the value: 6 ns
    // is "000000006", and three digits of it are "000". fraction_digits must not exceed 9, or
    // resize would append NUL characters.
    AppendInt(frac, nsec_, 9);
    frac.resize(fraction_digits);
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    // A fraction trimmed to nothing also drops its point.
    if (!frac.empty()) {
      out.push_back('.');
      out += frac;
    }
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    int off = offset_ / 60;  // whole minutes, as the layout prints
    // The sign is written first so that hours and minutes both come from a positive number: -34200
    // s is -570 minutes and prints "-09:30".
    if (off < 0) {
      out.push_back('-');
      off = -off;
    } else {
      out.push_back('+');
    }
    AppendInt(out, off / 60, 2);
    out.push_back(':');
    AppendInt(out, off % 60, 2);
  }
  return out;
}

std::string Time::FormatRFC3339() const { return Format(0, false); }
std::string Time::FormatRFC3339Nano() const { return Format(9, true); }
std::string Time::FormatRFC3339Micro() const { return Format(6, false); }
std::string Time::FormatRFC3339Milli() const { return Format(3, false); }

Time operator+(Time t, Duration d) { return t.Add(d); }
Time operator-(Time t, Duration d) { return t.Add(-d); }
Duration operator-(Time a, Time b) { return a.Sub(b); }

Time Now() { return Time::FromSystem(std::chrono::system_clock::now()); }

Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
  const LocalSeconds l = NormaliseCivil(year, month, day, hour, minute, second, nanosecond);
  return TimeAccess::Make(l.sec, l.nsec, 0);
}

// ---------------------------------------------------------------------------------------------------
// Parsing.

std::string ParseError::Message() const { return "parsing time " + TimeQuote(value_) + message_; }

namespace {

// rest is the text still unread when elem failed, so the message shows the place as well as the
// whole input. Both are copied into the error, which may outlive the caller's view.
Error CannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return MakeError<ParseError>(std::string(value), " as " + TimeQuote(kRFC3339Layout) + ": cannot parse " +
                                                       TimeQuote(rest) + " as " + TimeQuote(elem));
}

Error RangeError(std::string_view value, std::string_view what) {
  return MakeError<ParseError>(std::string(value), ": " + std::string(what) + " out of range");
}

// Tests the bound first, so callers may probe past the end.
bool IsDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Reads exactly n digits from the front of s.
bool TakeDigits(std::string_view& s, std::size_t n, int& out) {
  // Checks every digit before consuming one: on failure s is untouched, and the error can quote it
  // from the start of the bad field.
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(s, i)) return false;
  }
  out = 0;
  for (std::size_t i = 0; i < n; ++i) out = out * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return true;
}

bool TakeLiteral(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  // s shrinks with each field while text stays whole for the messages. Each range check but the
  // day's follows its field, so the leftmost such fault is reported.
  std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!TakeDigits(s, 4, year)) return Fail(CannotParse(text, s, "2006"));
  if (year < 1) return Fail(RangeError(text, "year"));
  if (!TakeLiteral(s, '-')) return Fail(CannotParse(text, s, "-"));
  if (!TakeDigits(s, 2, month)) return Fail(CannotParse(text, s, "01"));
  if (month < 1 || month > 12) return Fail(RangeError(text, "month"));
  if (!TakeLiteral(s, '-')) return Fail(CannotParse(text, s, "-"));
  if (!TakeDigits(s, 2, day)) return Fail(CannotParse(text, s, "02"));
  if (!TakeLiteral(s, 'T')) return Fail(CannotParse(text, s, "T"));
  if (!TakeDigits(s, 2, hour)) return Fail(CannotParse(text, s, "15"));
  if (hour >= 24) return Fail(RangeError(text, "hour"));
  if (!TakeLiteral(s, ':')) return Fail(CannotParse(text, s, ":"));
  if (!TakeDigits(s, 2, minute)) return Fail(CannotParse(text, s, "04"));
  if (minute >= 60) return Fail(RangeError(text, "minute"));
  if (!TakeLiteral(s, ':')) return Fail(CannotParse(text, s, ":"));
  if (!TakeDigits(s, 2, second)) return Fail(CannotParse(text, s, "05"));
  if (second >= 60) return Fail(RangeError(text, "second"));

  std::int64_t nsec = 0;
  // A point with no digit after it stays in s, so the offset step below rejects it and quotes it.
  if (s.size() >= 2 && s[0] == '.' && IsDigit(s, 1)) {
    std::size_t n = 1;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000; after nine digits scale is 1
    // and the loop just consumes the rest.
    std::int64_t scale = kNanosPerSec;
    for (; IsDigit(s, n); ++n) {
      if (scale > 1) {
        scale /= 10;
        nsec += (s[n] - '0') * scale;  // digits beyond the ninth are dropped, never rounded
      }
    }
    s.remove_prefix(n);
  }

  int offset = 0;
  if (TakeLiteral(s, 'Z')) {
    offset = 0;
  } else {
    // The length test must come first, as it covers the indexes up to 5 read after it.
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !IsDigit(s, 1) || !IsDigit(s, 2) ||
        !IsDigit(s, 4) || !IsDigit(s, 5)) {
      return Fail(CannotParse(text, s, "Z07:00"));
    }
    const int oh = (s[1] - '0') * 10 + (s[2] - '0');
    const int om = (s[4] - '0') * 10 + (s[5] - '0');
    if (oh >= 24) return Fail(RangeError(text, "timezone hour"));
    if (om >= 60) return Fail(RangeError(text, "timezone minute"));
    offset = (oh * 3600 + om * 60) * (s[0] == '-' ? -1 : 1);
    s.remove_prefix(6);
  }
  if (!s.empty()) return Fail(MakeError<ParseError>(std::string(text), ": extra text: " + TimeQuote(s)));
  // The day needs month and year for its limit, and testing it last means malformed text further
  // right is reported first.
  if (day < 1 || day > DaysIn(month, year)) return Fail(RangeError(text, "day"));

  const LocalSeconds l = NormaliseCivil(year, month, day, hour, minute, second, 0);
  // l.sec reads the digits as if they were UTC; removing the offset gives the instant, so
  // 03:04:05+02:00 becomes 01:04:05Z.
  return TimeAccess::Make(l.sec - offset, nsec, offset);
}

// ---------------------------------------------------------------------------------------------------

Duration Since(Monotonic::time_point start) { return std::chrono::duration_cast<Duration>(Monotonic::now() - start); }

Duration Stopwatch::Lap() {
  // One reading ends this lap and starts the next, so no time falls between laps.
  const auto now = Monotonic::now();
  const auto d = std::chrono::duration_cast<Duration>(now - start_);
  start_ = now;
  return d;
}

namespace {
class SystemClockImpl : public Clock {
 public:
  // The qualifier is needed: a bare Now() would find this member and recurse.
  Time Now() const override { return time::Now(); }
};
}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // A local static is initialised once even when several threads make the first call.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}
void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}
void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  // Reading and writing under one lock keeps concurrent advances from losing each other.
  now_ = now_.Add(d);
}

// ---------------------------------------------------------------------------------------------------
// Zones.

std::string Zone::Name() const {
  const date::time_zone* tz = TzOf(*this);
  return tz ? std::string(tz->name()) : "UTC";
}

Result<Zone> LoadZone(std::string_view name) {
  // Answered without the tz database; the default Zone holds a null pointer.
  if (name == "UTC") return Zone::UTC();
  if (name.empty()) return Fail(errors::Errorf("%w %q", kErrUnknownZone, name));
  try {
    // locate_zone throws for a name it lacks; the handler turns any standard exception into
    // kErrUnknownZone.
    return Zone(static_cast<const void*>(date::locate_zone(std::string(name))));
  } catch (const std::exception&) {
    return Fail(errors::Errorf("%w %q", kErrUnknownZone, name));
  }
}

std::string ToString(Weekday d) {
  static constexpr const char* kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
  const int i = static_cast<int>(d);
  return i >= 0 && i < 7 ? kNames[i] : "%!Weekday(" + std::to_string(i) + ")";
}

namespace {
// The system's tzdata files list transitions up to 2037 only and leave later years to a rule that the
// date library does not read. Daylight-saving rules depend only on the calendar of a year, so a later
// year takes the transitions of the latest listed year with the same length and first weekday.
constexpr std::int64_t kLastListedYear = 2037;

// Sunday is 0. The remainder may be as low as -6, so 11 (4 for Thursday plus 7) keeps the sum
// positive.
int Jan1Weekday(std::int64_t y) { return static_cast<int>((DaysFromCivil(y, 1, 1) % 7 + 11) % 7); }

// Seconds to add to a reading in year y to move it into its stand-in year (0 when y is listed).
std::int64_t StandInShift(std::int64_t seconds_since_1970) {
  const std::int64_t y = CivilFromDays(FloorDiv(seconds_since_1970, kSecsPerDay)).y;
  if (y <= kLastListedYear) return 0;
  // The 28 years 2010..2037 contain every pairing of year length and first weekday. 2060, a leap
  // year starting on a Thursday, finds 2032.
  for (std::int64_t c = kLastListedYear; c > kLastListedYear - 28; --c) {
    if (IsLeap(c) == IsLeap(y) && Jan1Weekday(c) == Jan1Weekday(y)) {
      return (DaysFromCivil(c, 1, 1) - DaysFromCivil(y, 1, 1)) * kSecsPerDay;
    }
  }
  return 0;
}

struct ZoneReading {
  int offset;
  std::string abbrev;
};

ZoneReading ReadZone(const Zone& zone, std::int64_t unix_sec) {
  const date::time_zone* tz = TzOf(zone);
  if (!tz) return {0, "UTC"};
  // Only the lookup sees the shifted instant; callers go on with the real one.
  const std::int64_t at = unix_sec + StandInShift(unix_sec);
  const date::sys_info info = tz->get_info(date::sys_seconds(std::chrono::seconds(at)));
  return {static_cast<int>(info.offset.count()), info.abbrev};
}
}  // namespace

Civil InZone(Time t, const Zone& zone) {
  ZoneReading r = ReadZone(zone, t.Unix());
  Civil c = CivilAt(t.Unix(), t.Nanosecond(), r.offset);
  c.abbrev = std::move(r.abbrev);
  return c;
}

Civil Fields(Time t) {
  Civil c = CivilAt(t.Unix(), t.Nanosecond(), t.Offset());
  // A nonzero fixed offset names no zone, so its abbreviation stays empty.
  if (t.Offset() == 0) c.abbrev = "UTC";
  return c;
}

// The offset is that of this instant alone: a later Add keeps it even across a clock change.
Time In(Time t, const Zone& zone) { return t.WithOffset(ReadZone(zone, t.Unix()).offset); }

Time FromCivil(const Zone& zone, int year, int month, int day, int hour, int minute, int second, int nanosecond) {
  const LocalSeconds l = NormaliseCivil(year, month, day, hour, minute, second, nanosecond);
  const date::time_zone* tz = TzOf(zone);
  if (!tz) return TimeAccess::Make(l.sec, l.nsec, 0);
  // For an hour that occurs twice, first is the earlier period; for a gap, first is the period before
  // it, so reading the wall clock with its offset moves the time forward past the gap.
  const date::local_info info = tz->get_info(date::local_seconds(std::chrono::seconds(l.sec + StandInShift(l.sec))));
  // Uses the real l.sec, not the shifted one. Berlin's 02:30 in the spring gap less 3600 s is
  // 01:30Z.
  const std::int64_t unix = l.sec - info.first.offset.count();
  // The offset is looked up again because in a gap first is no longer in force: 01:30Z reads 03:30
  // at 7200 s.
  return TimeAccess::Make(unix, l.nsec, ReadZone(zone, unix).offset);
}

}  // namespace veltrano::time
