/*
 * Formats text in the style of Go's fmt package from a format string and a list of tagged
 * arguments. FormatArgs scans the format from left to right, fills a Spec for each verb and hands
 * it with the current argument to FormatOne, which picks a formatter by the argument's kind and
 * the verb. ValueText gives the plain text without flags and also serves lists, bad verbs and the
 * report of extra arguments. A wrong verb or a missing argument is written into the output as a
 * "%!" note. Indexes of errors given to %w are returned beside the text, so that the caller can
 * attach them as causes.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <unicode/uchar.h>

#include "base/text.h"

namespace veltrano {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::pair<char32_t, int> Decode(std::string_view s, std::size_t i) {
  const auto d = text::DecodeRune(s, i);
  return {d.rune, d.size};
}

void AppendUTF8(std::string& out, char32_t r) { text::AppendRune(out, r); }

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = Decode(s, i);
    // Size 1 together with U+FFFD marks a byte that is not valid UTF-8; a real U+FFFD takes three
    // bytes. The raw byte is kept as \xNN, so 0xFF shows as \xff and is not lost in a replacement
    // character.
    if (size == 1 && r == 0xFFFD) {
      out += "\\x";
      const auto b = static_cast<unsigned char>(s[i]);
      out += kHexLower[b >> 4];
      out += kHexLower[b & 15];
      i += 1;
      continue;
    }
    // Advance before the branches below, because each of them leaves through continue.
    i += static_cast<std::size_t>(size);
    if (r == static_cast<char32_t>(quote) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
      AppendUTF8(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kHexLower[(r >> 4) & 15];
      out += kHexLower[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHexLower[(r >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHexLower[(r >> sh) & 15];
    }
  }
  out += quote;
  return out;
}

// Go's %v/%g shortest form of a float64.
std::string FormatFloatG(double f, int prec, bool upper_e = false) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result res;
  if (prec < 0) {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    // For %g the precision counts significant digits, while to_chars counts digits after the
    // point, hence one less. Precision 3 turns 1234.5 into 1.23e+03.
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, std::max(prec - 1, 0));
  }
  std::string sci(buf, res.ptr);
  // sci is [-]d[.ddd]e[+-]dd
  bool neg = false;
  // The sign is taken off the text, not tested with f < 0, so negative zero keeps its minus.
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (prec >= 0) {
    // %g with precision drops trailing zeros.
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  if (f == 0) digits = "0";
  int eprec = prec < 0 ? 6 : prec;
  if (prec < 0) {
    // Fewer digits than the precision lower the threshold, but only when they cover the whole
    // integer part. As digits.size() is then at least exp + 1, this cannot itself force the
    // exponent form.
    eprec = 6;
  } else if (eprec > static_cast<int>(digits.size()) && static_cast<int>(digits.size()) >= exp + 1) {
    eprec = static_cast<int>(digits.size());
  }
  if (prec < 0 && static_cast<int>(digits.size()) > eprec && exp < 21) {
    // shortest: Go uses eprec = 6 only as the threshold when the digit count is small; with more
    // digits than 6 it uses the digit count, so 1234567 prints as 1.234567e+06.
  }
  std::string out = neg ? "-" : "";
  // In shortest form the threshold is 6: 123456 has exponent 5 and stays plain, 1000000 has
  // exponent 6 and becomes 1e+06. On the small side 0.0001 stays plain and 0.00001 becomes 1e-05.
  // The exponent is written with at least two digits.
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += upper_e ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // The zeros stand between the point and the first digit: 0.00012 has exponent -4 and digits
    // 12, so three zeros are added.
    out.append(static_cast<std::size_t>(-(exp + 1)), '0');
    out += digits;
    return out;
  }
  // The integer part has exp + 1 digits. For 1500 the digits are 15 and intlen is 4, so two zeros
  // are appended; for 12.5 they are 125 and intlen is 2, so the point goes after 12.
  const std::size_t intlen = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intlen) {
    out += digits;
    out += std::string(intlen - digits.size(), '0');
  } else {
    out += digits.substr(0, intlen);
    out += '.';
    out += digits.substr(intlen);
  }
  return out;
}

// Non-finite values are answered first, because to_chars would spell them inf and nan, unlike
// FormatFloatG.
std::string FormatFloatFixed(double f, int prec) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec);
  return std::string(buf, res.ptr);
}

std::string FormatFloatE(double f, int prec, bool upper) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[128];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, prec);
  std::string s(buf, res.ptr);
  if (upper)
    for (auto& c : s)
      if (c == 'e') c = 'E';
  return s;
}

// The parsed flags and numbers of one verb. A width or prec of -1 means not given, which differs
// from 0: "%.0f" asks for no decimals, while "%f" gets the default of 6.
struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Fills s up to the width and never shortens it. Spaces go on the left, or on the right with the
// minus flag, which wins over zero. Zeros are used only when the caller says the text is numeric.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  // Width counts runes.
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += static_cast<std::size_t>(Decode(s, i).second);
    ++runes;
  }
  if (sp.width < 0 || runes >= static_cast<std::size_t>(sp.width)) return s;
  std::size_t n = static_cast<std::size_t>(sp.width) - runes;
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go behind the sign and any base prefix: -1.5 at width 8 becomes -00001.5, not
    // 0000-1.5.
    std::size_t at = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) at = 1;
    if (s.size() >= at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X')) at += 2;
    return s.substr(0, at) + std::string(n, '0') + s.substr(at);
  }
  return std::string(n, ' ') + s;
}

// Takes sign and magnitude apart so that the whole unsigned range and the most negative signed
// value both fit. Digits are produced lowest first and inserted at the front; zero needs its own
// case because the loop would not run.
std::string FormatInteger(bool neg, std::uint64_t mag, const Spec& sp, int base, bool upper) {
  std::string digits;
  const char* hex = upper ? kHexUpper : kHexLower;
  if (mag == 0) digits = "0";
  while (mag > 0) {
    digits.insert(digits.begin(), hex[mag % static_cast<unsigned>(base)]);
    mag /= static_cast<unsigned>(base);
  }
  const bool signed_place = neg || sp.plus || sp.space;
  if (sp.prec >= 0) {
    // An explicit precision of 0 prints the value zero with no digits at all. Any given precision
    // sets the minimum digit count and turns zero filling to the width off: 42 with "%.5d" is
    // 00042.
    if (sp.prec == 0 && digits == "0") digits.clear();
    while (static_cast<int>(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
  } else if (sp.zero && !sp.minus && sp.width >= 0) {
    // Zero padding fills the digits alone to the width, leaving a place for the sign; the base prefix
    // goes in front uncounted ("%#04x" of 0x507 is "0x0507").
    const int target = sp.width - (signed_place ? 1 : 0);
    while (static_cast<int>(digits.size()) < target) digits.insert(digits.begin(), '0');
  }
  std::string_view prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // Octal needs only one leading zero to be recognised, so none is added when padding already
    // supplied it: 8 gives 010 with "%#o".
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  const std::string_view sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  std::string text;
  text.reserve(sign.size() + prefix.size() + digits.size());
  text.append(sign).append(prefix).append(digits);
  // Leading zeros are in the digits already; what is left of the width is spaces.
  Spec pad = sp;
  pad.zero = false;
  return Pad(std::move(text), pad, true);
}

// Two hex digits per byte. For the text ab, "%x" gives 6162, "% x" gives 61 62, "%#x" gives
// 0x6162, and both flags together give 0x61 0x62, with the prefix on each byte.
std::string HexOfBytes(std::string_view s, const Spec& sp, bool upper) {
  const char* hex = upper ? kHexUpper : kHexLower;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (sp.space || i == 0)) out += upper ? "0X" : "0x";
    const auto b = static_cast<unsigned char>(s[i]);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return Pad(out, sp, false);
}

// Declared early because ListText and ValueText call each other for nested lists.
std::string ValueText(const FmtArg& a);

std::string ListText(const FmtArg& a) {
  std::string out = "[";
  for (std::size_t i = 0; i < a.list.size(); ++i) {
    if (i > 0) out += ' ';
    out += ValueText(a.list[i]);
  }
  out += ']';
  return out;
}

// The %v text of a value.
std::string ValueText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::Bool: return a.b ? "true" : "false";
    case FmtArg::Kind::Int: return std::to_string(a.i);
    case FmtArg::Kind::Uint: return std::to_string(a.u);
    case FmtArg::Kind::Float: return FormatFloatG(a.f, -1);
    case FmtArg::Kind::String: return a.s;
    case FmtArg::Kind::Bytes: {
      std::string out = "[";
      for (std::size_t i = 0; i < a.s.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(static_cast<unsigned char>(a.s[i]));
      }
      return out + "]";
    }
    case FmtArg::Kind::Error: return a.err.Text();
    case FmtArg::Kind::Duration: return FormatDuration(std::chrono::nanoseconds(a.i));
    case FmtArg::Kind::List: return ListText(a);
  }
  return "";
}

// Reports a verb that does not fit the argument as "%!verb(type=value)". Nil has no type part, so
// %d of it gives "%!d(<nil>)". Width and flags are not applied.
std::string BadVerb(char verb, const FmtArg& a) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (a.kind == FmtArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += a.type_name;
    out += '=';
    out += ValueText(a);
  }
  out += ')';
  return out;
}

// Chooses the text for one argument. The order matters: %T is answered first since it works for
// every kind, then Nil, which otherwise accepts only %v, and then the kinds themselves.
std::string FormatOne(const FmtArg& a, const Spec& sp) {
  const char v = sp.verb;
  if (v == 'T') return Pad(a.kind == FmtArg::Kind::Nil ? "<nil>" : a.type_name, sp, false);
  if (a.kind == FmtArg::Kind::Nil) {
    if (v == 'v') return Pad("<nil>", sp, false);
    return BadVerb(v, a);
  }
  switch (a.kind) {
    case FmtArg::Kind::Bool:
      if (v == 'v' || v == 't') return Pad(a.b ? "true" : "false", sp, false);
      return BadVerb(v, a);
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint: {
      const bool neg = a.kind == FmtArg::Kind::Int && a.i < 0;
      // Negating in unsigned arithmetic gives the right magnitude even for the smallest signed
      // value, where -a.i would overflow.
      const std::uint64_t mag = a.kind == FmtArg::Kind::Uint ? a.u
                                : neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(a.i)
                                      : static_cast<std::uint64_t>(a.i);
      switch (v) {
        case 'v':
        case 'd': return FormatInteger(neg, mag, sp, 10, false);
        case 'x': return FormatInteger(neg, mag, sp, 16, false);
        case 'X': return FormatInteger(neg, mag, sp, 16, true);
        case 'o': return FormatInteger(neg, mag, sp, 8, false);
        case 'b': return FormatInteger(neg, mag, sp, 2, false);
        case 'c': {
          std::string s;
          AppendUTF8(s, static_cast<char32_t>(mag));
          return Pad(s, sp, false);
        }
        // The number is taken as a code point and quoted as a one-rune text, so 65 gives 'A' and
        // 10 gives '\n', each with its single quotes.
        case 'q': {
          std::string s;
          AppendUTF8(s, static_cast<char32_t>(mag));
          return Pad(QuoteWith(s, '\'', false), sp, false);
        }
        case 'U': {
          // At least four hex digits are shown, so 65 becomes U+0041. The sharp flag is cleared on
          // the copy, or FormatInteger would put 0X behind the U+.
          Spec u = sp;
          u.sharp = false;
          u.prec = std::max(sp.prec, 4);
          return Pad("U+" + FormatInteger(false, mag, u, 16, true), sp, false);
        }
        default: return BadVerb(v, a);
      }
    }
    case FmtArg::Kind::Float: {
      std::string s;
      switch (v) {
        case 'v':
        case 'g': s = FormatFloatG(a.f, sp.prec); break;
        case 'G': s = FormatFloatG(a.f, sp.prec, true); break;
        case 'f':
        case 'F': s = FormatFloatFixed(a.f, sp.prec < 0 ? 6 : sp.prec); break;
        case 'e': s = FormatFloatE(a.f, sp.prec < 0 ? 6 : sp.prec, false); break;
        case 'E': s = FormatFloatE(a.f, sp.prec < 0 ? 6 : sp.prec, true); break;
        default: return BadVerb(v, a);
      }
      // The formatters write only a minus of their own, except for +Inf, so the plus flag is
      // applied here without doubling that sign.
      if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
      if (!sp.plus && s == "+Inf") s = "+Inf";
      // Zero filling is refused for infinities and NaN, which are padded with spaces instead.
      return Pad(s, sp, std::isfinite(a.f));
    }
    case FmtArg::Kind::String:
    case FmtArg::Kind::Error:
    case FmtArg::Kind::Duration: {
      // An argument that also carries a number prints that number for %d and %x; the other verbs
      // use its text. The copy has kind Int, so the recursive call goes to the integer case and
      // ends there.
      if (a.has_int && (v == 'd' || v == 'x' || v == 'X')) {
        FmtArg n;
        n.kind = FmtArg::Kind::Int;
        n.i = a.i;
        n.type_name = a.type_name;
        return FormatOne(n, sp);
      }
      // A duration counts as its nanoseconds here: 1.5µs prints 1500 with %d.
      if (a.kind == FmtArg::Kind::Duration && (v == 'd' || v == 'x' || v == 'X')) {
        FmtArg n;
        n.kind = FmtArg::Kind::Int;
        n.i = a.i;
        return FormatOne(n, sp);
      }
      std::string s = ValueText(a);
      switch (v) {
        case 'v':
        case 's':
          // Precision cuts by runes, not bytes, so a UTF-8 sequence is not split: "%.2s" of héllo
          // keeps hé, which is three bytes.
          if (sp.prec >= 0) {
            std::size_t i = 0;
            int n = 0;
            while (i < s.size() && n < sp.prec) {
              i += static_cast<std::size_t>(Decode(s, i).second);
              ++n;
            }
            s.resize(i);
          }
          return Pad(s, sp, false);
        case 'q':
          // A raw backquoted form has no escapes, so it is used only if the text has no backquote,
          // no invalid byte and no unprintable rune other than a tab. A newline, for example,
          // falls through to the escaped form below.
          if (sp.sharp && s.find('`') == std::string::npos) {
            bool printable = true;
            for (std::size_t i = 0; i < s.size();) {
              auto [r, size] = Decode(s, i);
              if ((size == 1 && r == 0xFFFD) || (!IsPrintRune(r) && r != '\t')) printable = false;
              i += static_cast<std::size_t>(size);
            }
            if (printable) return Pad("`" + s + "`", sp, false);
          }
          return Pad(sp.plus ? QuoteToASCII(s) : Quote(s), sp, false);
        case 'x': return HexOfBytes(s, sp, false);
        case 'X': return HexOfBytes(s, sp, true);
        default: return BadVerb(v, a);
      }
    }
    case FmtArg::Kind::Bytes:
      switch (v) {
        case 's': return Pad(a.s, sp, false);
        case 'q': return Pad(Quote(a.s), sp, false);
        case 'x': return HexOfBytes(a.s, sp, false);
        case 'X': return HexOfBytes(a.s, sp, true);
        case 'v':
        case 'd': return Pad(ValueText(a), sp, false);
        default: return BadVerb(v, a);
      }
    // Flags, width and verb apply to each element, not to the list as a whole: 1 and 2 with "%02d"
    // give [01 02]. An element that does not take the verb carries its own "%!" note inside the
    // brackets.
    case FmtArg::Kind::List: {
      std::string out = "[";
      for (std::size_t i = 0; i < a.list.size(); ++i) {
        if (i > 0) out += ' ';
        Spec inner = sp;
        out += FormatOne(a.list[i], inner);
      }
      return out + "]";
    }
    case FmtArg::Kind::Nil: break;
  }
  return BadVerb(v, a);
}

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  const auto t = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(r)));
  switch (t) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

// Writes a duration in Go's form, such as 1m30.5s. Below one second a single unit is chosen so
// that the whole part is not zero; from one second up, hours, minutes and seconds are combined,
// and hours are not split into days.
std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  // The magnitude is taken in unsigned arithmetic, because the smallest count has no positive
  // counterpart.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  auto frac = [](std::uint64_t value, int prec, std::string& digits) {
    // Writes the fractional part of value/10^prec without trailing zeros; returns value/10^prec.
    bool print = false;
    std::string out;
    for (int i = 0; i < prec; ++i) {
      const auto digit = value % 10;
      // Digits come lowest first, so print stays false through the trailing zeros and keeps later
      // ones: 1050 with prec 3 skips 0, then stores 5 and 0, giving .05 and a whole part of 1.
      print = print || digit != 0;
      if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    if (print) out.insert(out.begin(), '.');
    digits = out;
    return value;
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    const std::uint64_t whole = frac(u, prec, f);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    std::uint64_t secs = frac(u, 9, f);
    const std::uint64_t s = secs % 60;
    secs /= 60;
    // The text grows from the right, with each larger unit put in front. Once a larger unit is
    // present the smaller ones stay even when zero, so 3600 seconds give 1h0m0s.
    out = std::to_string(s) + f + "s";
    if (secs > 0) {
      const std::uint64_t m = secs % 60;
      secs /= 60;
      out = std::to_string(m) + "m" + out;
      if (secs > 0) out = std::to_string(secs) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Runs the format against args and collects the text. argi is the argument the next verb or star
// will use, and i is the read position; both move on as parts are consumed. Only with allow_wrap
// may %w accept an error.
FormatResult FormatArgs(std::string_view format, std::span<const FmtArg> args, bool allow_wrap) {
  FormatResult res;
  std::string& out = res.text;
  std::size_t argi = 0;
  std::vector<bool> used(args.size(), false);
  std::size_t i = 0;
  const std::size_t n = format.size();
  bool reordered = false;
  while (i < n) {
    const char c = format[i];
    // Copying byte by byte keeps UTF-8 intact, since the percent byte cannot occur inside a
    // multi-byte sequence.
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= n) {
      // The break still reaches the check for leftover arguments after the loop, so both notes can
      // appear.
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // flags
    for (; i < n; ++i) {
      const char f = format[i];
      if (f == '+')
        sp.plus = true;
      else if (f == '-')
        sp.minus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == ' ')
        sp.space = true;
      else
        break;
    }
    // explicit argument index [n]
    auto read_index = [&]() {
      // Indexes count from 1: "%[2]d" sets argi to 1, and later verbs carry on from there. Neither
      // argi nor i moves unless a number of at least 1 and the closing bracket are found.
      if (i < n && format[i] == '[') {
        std::size_t j = i + 1;
        int idx = 0;
        while (j < n && format[j] >= '0' && format[j] <= '9') idx = idx * 10 + (format[j++] - '0');
        if (j < n && format[j] == ']' && idx >= 1) {
          argi = static_cast<std::size_t>(idx - 1);
          reordered = true;
          i = j + 1;
        }
      }
    };
    // An index may stand before the width star, the precision star or the verb, hence three calls.
    // In "%[3]*.[2]*[1]f" the third argument is the width, the second the precision and the first
    // the value.
    read_index();
    if (i < n && format[i] == '*') {
      ++i;
      if (argi < args.size() && args[argi].kind == FmtArg::Kind::Int) {
        sp.width = static_cast<int>(args[argi].i);
        // A negative width from an argument means left alignment: -5 with 42 gives 42 and three
        // spaces.
        if (sp.width < 0) {
          sp.minus = true;
          sp.width = -sp.width;
        }
        used[argi] = true;
        ++argi;
      } else {
        out += "%!(BADWIDTH)";
      }
    } else {
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // The first digit replaces the -1 that stands for no width. A leading 0 was already taken
        // as a flag, so "%08d" arrives here with only the 8.
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i < n && format[i] == '.') {
      ++i;
      read_index();
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind == FmtArg::Kind::Int) {
          sp.prec = static_cast<int>(args[argi].i);
          used[argi] = true;
          ++argi;
        } else {
          out += "%!(BADPREC)";
        }
      } else {
        // A point without digits means precision 0, so "%.f" of 3.7 prints 4.
        sp.prec = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          sp.prec = sp.prec * 10 + (format[i] - '0');
          ++i;
        }
      }
    }
    read_index();
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    auto [verb_rune, vsize] = Decode(format, i);
    i += static_cast<std::size_t>(vsize);
    // A doubled percent uses no argument, and flags or width before it have no effect.
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    // Spec holds a single char, so a verb outside ASCII is shown as a question mark in the
    // bad-verb or missing note.
    sp.verb = verb_rune < 0x80 ? static_cast<char>(verb_rune) : '?';
    if (sp.minus) sp.zero = false;
    // The scan goes on after this note, so "%d %d" with one argument prints that argument and then
    // "%!d(MISSING)".
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi];
    used[argi] = true;
    if (sp.verb == 'w') {
      if (allow_wrap && a.kind == FmtArg::Kind::Error) {
        // One entry per %w in format order, so an argument used twice is listed twice; ErrorfArgs
        // removes such repeats. The text is that of %v with the same flags.
        res.wrapped.push_back(argi);
        Spec s2 = sp;
        s2.verb = 'v';
        out += FormatOne(a, s2);
      } else {
        // Reached for a value that is not an error, for nil, and for every %w when wrapping is not
        // allowed.
        out += BadVerb('w', a);
      }
    } else {
      out += FormatOne(a, sp);
    }
    ++argi;
  }
  res.reordered = reordered;
  // Explicit indexes may skip or repeat arguments on purpose, so after any of them leftovers are
  // not reported. Otherwise everything from argi on was not consumed and is listed with its type
  // and value.
  if (!reordered && argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind == FmtArg::Kind::Nil) {
        out += "<nil>";
      } else {
        out += args[k].type_name + "=" + ValueText(args[k]);
      }
    }
    out += ")";
  }
  return res;
}

}  // namespace veltrano
