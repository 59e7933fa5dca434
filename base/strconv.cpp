/*
 * Converts between text and numbers or booleans, reporting bad input as a NumError that carries
 * the function name, the input and the cause. Integer parsing goes through ParseUintImpl; ParseInt
 * puts the sign and the signed limits on top, and Atoi narrows that to int. ParseFloat checks the
 * grammar itself and leaves the rounding to std::from_chars. Integer formatting runs through
 * FormatUint, with FormatInt adding the minus sign.
 */
#include "base/strconv.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::strconv {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

Error NumFail(std::string_view func, std::string_view num, Error cause) {
  return MakeError<NumError>(std::string(func), std::string(num), std::move(cause));
}

// Setting bit 0x20 turns 'X' (0x58) into 'x' (0x78). It changes some other characters too, so the
// result is meaningful only when compared with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only sit between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So "0x_1f" and "1_000" pass, while "_1", "1__0"
  // and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned conversion shared by ParseUint and ParseInt. On a range error *clamped holds the
// largest value of the bit size.
Error ParseUintImpl(std::string_view func, std::string_view s, int base, int bits, std::uint64_t* out) {
  if (s.empty()) return NumFail(func, s, kErrSyntax);
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading 0 without a letter means octal: "017" gives 15. For "0" nothing is left, the
        // digit loop does not run and the result is 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return NumFail(func, s0, errors::New("invalid base " + std::to_string(base)));
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return NumFail(func, s0, errors::New("invalid bit size " + std::to_string(bits)));
  }
  const std::uint64_t max_val = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(base) + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumFail(func, s0, kErrSyntax);
    }
    if (d >= base) return NumFail(func, s0, kErrSyntax);
    if (n >= cutoff) {
      *out = max_val;
      return NumFail(func, s0, kErrRange);
    }
    n *= static_cast<std::uint64_t>(base);
    const std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    // n1 < n catches the addition wrapping past 64 bits; n1 > max_val catches narrower sizes, as
    // 256 does with 8 bits.
    if (n1 < n || n1 > max_val) {
      *out = max_val;
      return NumFail(func, s0, kErrRange);
    }
    n = n1;
  }
  // The loop skips underscores wherever they stand, so their places are checked here, on the input
  // with its prefix.
  if (underscores && !UnderscoreOK(s0)) return NumFail(func, s0, kErrSyntax);
  *out = n;
  return Error();
}

// Exact as long as one side holds only letters, as in the calls below; Lower also merges pairs
// such as '[' and '{'.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string NumError::Message() const { return "strconv." + func_ + ": parsing " + Quote(num_) + ": " + err_.Text(); }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NumFail("ParseBool", s, kErrSyntax));
}

std::string FormatBool(bool b) { return b ? "true" : "false"; }

Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits) {
  std::uint64_t n = 0;
  if (Error err = ParseUintImpl("ParseUint", s, base, bits, &n)) return Fail(std::move(err));
  return n;
}

Result<std::int64_t> ParseInt(std::string_view s, int base, int bits) {
  constexpr std::string_view kFunc = "ParseInt";
  if (s.empty()) return Fail(NumFail(kFunc, s, kErrSyntax));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  if (Error err = ParseUintImpl(kFunc, s, base, bits, &un)) {
    const auto* num = errors::As<NumError>(err);
    // A range error goes on: un then holds the clamped maximum for the signed checks below. "-300"
    // with 8 bits arrives there as un = 255, which is over 128, and is reported with its sign.
    if (num == nullptr || !errors::Is(num->Err(), kErrRange)) {
      // Report the whole input, sign included.
      return Fail(NumFail(kFunc, s0, num != nullptr ? num->Err() : err));
    }
  }
  if (bits == 0) bits = 64;
  // ParseUintImpl has already rejected sizes outside 0 to 64, so the shift is between 0 and 63.
  // For 8 bits the cutoff is 128: 127 and -128 pass, 128 does not.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) return Fail(NumFail(kFunc, s0, kErrRange));
  if (neg && un > cutoff) return Fail(NumFail(kFunc, s0, kErrRange));
  if (neg) return static_cast<std::int64_t>(~un + 1);  // two's complement; -2^63 included
  return static_cast<std::int64_t>(un);
}

Result<int> Atoi(std::string_view s) {
  auto r = ParseInt(s, 10, 8 * sizeof(int));
  if (!r) {
    const auto* num = errors::As<NumError>(r.error());
    // Rewraps the cause so that the error names Atoi and not ParseInt.
    return Fail(NumFail("Atoi", s, num != nullptr ? num->Err() : r.error()));
  }
  return static_cast<int>(*r);
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFunc = "ParseFloat";
  auto syntax = [&] { return Fail(NumFail(kFunc, s, kErrSyntax)); };
  std::string_view rest = s;
  bool neg = false;
  bool signed_ = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    signed_ = true;
    rest.remove_prefix(1);
  }
  // Special values: inf and infinity take a sign, nan does not.
  if (EqualFoldASCII(rest, "inf") || EqualFoldASCII(rest, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!signed_ && EqualFoldASCII(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  bool hex = false;
  if (rest.size() > 2 && rest[0] == '0' && Lower(rest[1]) == 'x') {
    hex = true;
    // from_chars takes hexadecimal digits without the 0x prefix.
    rest.remove_prefix(2);
  }
  // Validate the grammar and collect the digits without underscores for from_chars.
  std::string clean;
  clean.reserve(rest.size());
  bool underscores = false;
  bool saw_digits = false;
  bool saw_dot = false;
  bool saw_nonzero = false;
  long long lead_pos = 0;  // digit positions from the first non-zero digit to the point
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) return syntax();
      saw_dot = true;
      clean.push_back(c);
      continue;
    }
    const bool digit = (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    saw_digits = true;
    if (c != '0') saw_nonzero = true;
    // For a non-zero decimal, the digits before any exponent give a value from 10^(lead_pos - 1)
    // up to 10^lead_pos: "123.4" ends with 3, "0.001" with -2.
    if (saw_nonzero && !saw_dot) ++lead_pos;
    if (!saw_nonzero && saw_dot) --lead_pos;
    clean.push_back(c);
  }
  if (!saw_digits) return syntax();
  long long exp = 0;
  // 'e' is a digit in hexadecimal, so the exponent there starts with 'p'.
  const char exp_char = hex ? 'p' : 'e';
  if (i < rest.size() && Lower(rest[i]) == exp_char) {
    clean.push_back(exp_char);
    ++i;
    bool exp_neg = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      exp_neg = rest[i] == '-';
      clean.push_back(rest[i]);
      ++i;
    }
    bool exp_digits = false;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') break;
      exp_digits = true;
      // Stops growing at a million or more, so a long exponent cannot overflow exp; from_chars
      // still sees every digit through clean.
      if (exp < 1000000) exp = exp * 10 + (c - '0');
      clean.push_back(c);
    }
    if (!exp_digits) return syntax();
    if (exp_neg) exp = -exp;
  } else if (hex) {
    return syntax();  // a hexadecimal float needs its p exponent
  }
  if (i != rest.size()) return syntax();
  if (underscores && !UnderscoreOK(s)) return syntax();

  double v = 0;
  const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars gives no value here: tell overflow from underflow by the magnitude's exponent.
    const long long magnitude = hex ? 4 * lead_pos + exp : lead_pos + exp;
    // "1e400" gives 1 + 400 = 401, a range error; "1e-400" gives 1 - 400 = -399 and becomes 0.
    if (magnitude > 0) return Fail(NumFail(kFunc, s, kErrRange));
    v = 0;
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return syntax();
  }
  // Negating last keeps the sign of zero: "-0" gives -0.0.
  return neg ? -v : v;
}

bool IsFinite(double v) { return std::isfinite(v); }

std::string FormatUint(std::uint64_t v, int base) {
  // Base 0 would divide by zero, base 1 would never finish, and kDigits ends at 36 symbols.
  if (base < 2 || base > 36) Panicf("strconv: illegal AppendInt/FormatInt base");
  // Base 2 needs the most room, 64 digits for a full value; digits are written from the end
  // backwards.
  char buf[65];
  int i = 65;
  // Runs at least once, so 0 gives "0".
  do {
    buf[--i] = kDigits[v % static_cast<std::uint64_t>(base)];
    v /= static_cast<std::uint64_t>(base);
  } while (v != 0);
  return std::string(buf + i, buf + 65);
}

std::string FormatInt(std::int64_t v, int base) {
  // Negating as unsigned also works for -2^63, whose magnitude does not fit in std::int64_t.
  if (v < 0) return "-" + FormatUint(~static_cast<std::uint64_t>(v) + 1, base);
  return FormatUint(static_cast<std::uint64_t>(v), base);
}

std::string Itoa(int v) { return FormatInt(v, 10); }

}  // namespace veltrano::strconv
