#include "base/duration.h"

#include <cstdint>
#include <string>

namespace veltrano {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |min int64|

// The time package's own quoting: every byte outside printable ASCII becomes \xNN; " and \ are
// escaped. Not strconv.Quote: these texts are part of the error messages as the idiom writes them.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) { return errors::New("time: invalid duration " + TimeQuote(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(orig));

  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));

    // Integer part; more than 2^63 cannot be a duration.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kMaxMagnitude / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Fail(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond what fits only stop adding precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return Fail(Invalid(orig));  // ".s", "-.s"

    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(errors::New("time: missing unit in duration " + TimeQuote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Fail(errors::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig)));
    }
    if (v > kMaxMagnitude / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond (at most 3.6e12 here).
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(Invalid(orig));
    }
    // Checked before adding: two terms of 2^63 each would wrap around to zero.
    if (v > kMaxMagnitude - d) return Fail(Invalid(orig));
    d += v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(~d + 1));
  if (d > kMaxMagnitude - 1) return Fail(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

}  // namespace veltrano
