/*
 * Produces JSON text: it quotes strings, formats doubles, converts base64 both ways, compacts or
 * indents existing text, and drives a streaming Writer. Compact and Indent parse their input first
 * and then work on its bytes, relying on that check for their simple string tracking. Writer
 * appends to one buffer and keeps a stack of open containers; BeforeValue and Key use its top
 * entry to place commas, so inside an object each value must follow a Key call. The first error is
 * kept while writing goes on with a placeholder, and Writer::Write feeds a whole Value tree
 * through the same methods without recursion.
 */
#include "base/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/detail.h"
#include "base/json/value.h"

namespace veltrano::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
// The position of a character is its 6-bit value; the index function in DecodeBase64 is the
// inverse and has to change along with it.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The bytes written as they are: printable ASCII but the quotation mark and the backslash, and with
// HTML escaping (index 1) not < > & either. One lookup per byte keeps the common run cheap.
constexpr std::array<std::array<bool, 256>, 2> kVerbatim = [] {
  // Entries start as false, so control bytes and all bytes from 0x80 up leave the fast path. The
  // range includes 0x7F, which is therefore written as it is.
  std::array<std::array<bool, 256>, 2> t{};
  for (int b = 0x20; b < 0x80; ++b) {
    t[0][b] = b != '"' && b != '\\';
    t[1][b] = t[0][b] && b != '<' && b != '>' && b != '&';
  }
  return t;
}();

// The escape of each ASCII byte that is not written as it is, padded to the longest.
constexpr std::size_t kLongestEscape = 6;
// The text is always six bytes, filled up with zeros, so that it can be copied with a fixed size;
// size tells how many of them count.
struct Escape {
  std::array<char, kLongestEscape> text;
  std::size_t size;
};
constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  for (int b = 0; b < 128; ++b) {
    Escape& e = t[b];
    const auto two = [&e](char c) {
      e.text = {'\\', c, 0, 0, 0, 0};
      e.size = 2;
    };
    e.text = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
    e.size = kLongestEscape;
    switch (b) {
      case '\\':
      case '"': two(static_cast<char>(b)); break;
      case '\b': two('b'); break;
      case '\f': two('f'); break;
      case '\n': two('n'); break;
      case '\r': two('r'); break;
      case '\t': two('t'); break;
      default: break;
    }
  }
  return t;
}();
}  // namespace

// Bytes from start up to i are checked but not yet copied; each branch that writes an escape first
// flushes them and then moves start past the input it handled. s must not point into out, since
// appending may reallocate the buffer.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  const std::array<bool, 256>& verbatim = kVerbatim[escape_html ? 1 : 0];
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (verbatim[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      // The whole run of ASCII bytes to escape is written in place: texts of nothing but < > & are
      // six times their size.
      std::size_t end = i + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80 &&
             !verbatim[static_cast<unsigned char>(s[end])]) {
        ++end;
      }
      const std::size_t at = out.size();
      // Makes room for the worst case of six bytes per input byte. With HTML escaping, the three
      // bytes < newline > get 18 bytes and use 6 + 2 + 6 = 14; the resize after the loop cuts the
      // other 4.
      out.resize(at + kLongestEscape * (end - i));
      char* p = out.data() + at;
      for (; i < end; ++i) {
        const Escape& e = kEscapes[static_cast<unsigned char>(s[i])];
        // Copies the padding too, but p advances only by the real size, so the next escape
        // overwrites it. The write stays in the buffer because p is at most six bytes further on
        // for each byte done.
        std::memcpy(p, e.text.data(), kLongestEscape);
        p += e.size;
      }
      out.resize(static_cast<std::size_t>(p - out.data()));
      start = i;
      continue;
    }
    char32_t r;
    const std::size_t w = detail::DecodeRune(s, i, r);
    // The width tells an invalid byte from a real U+FFFD in the text: the real one takes three
    // bytes and is copied like any other character.
    if (r == detail::kRuneError && w == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += w;
      start = i;
      continue;
    }
    // These two separators are escaped whatever escape_html says, because older JavaScript treats
    // them as line ends inside string literals. The low four bits, 8 or 9, supply the last digit.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 0xF];
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string Quoted(std::string_view s, bool escape_html) {
  std::string out;
  AppendQuoted(out, s, escape_html);
  return out;
}

namespace {

// The plain decimal text of a scientific text "-d.ddde+XX": the digits, padded with zeros or split by
// the decimal point.
std::string FixedFromScientific(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const char* first = sci.data() + e + 1;
  // std::from_chars accepts a minus sign but not a plus sign, so the plus has to be skipped.
  if (*first == '+') ++first;
  std::from_chars(first, sci.data() + sci.size(), exponent);
  // Zero arrives as 0e+00. A sign is already in out, so negative zero gives -0.
  if (digits == "0") return out + "0";
  const int n = static_cast<int>(digits.size());
  if (exponent < 0) {
    // For 1.25e-03 the digits are 125 and the exponent is -3: two zeros go between the point and
    // the digits, giving 0.00125.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    // For 1.5e+03 the digits are 15 and four are needed before the point, so two zeros follow:
    // 1500.
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    // For 1.2345e+02 the point goes after exponent + 1 = 3 digits: 123.45.
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

}  // namespace

// A bits value of 32 formats v as a float; any other value means double. NaN and the infinities
// have no JSON form and fail.
Result<std::string> FormatFloat(double v, int bits) {
  if (std::isnan(v)) return Fail(MakeError<UnsupportedValueError>("NaN"));
  if (std::isinf(v)) return Fail(MakeError<UnsupportedValueError>(v > 0 ? "+Inf" : "-Inf"));
  const double abs = std::fabs(v);
  bool exp = false;
  // Zero is below 1e-6 too and must be kept out of the exponent form.
  if (abs != 0) {
    if (bits == 32) {
      const float fa = static_cast<float>(abs);
      exp = fa < 1e-6f || fa >= 1e21f;
    } else {
      // Both limits belong to fixed form at the low end and to exponent form at the high end: 1e-6
      // is written 0.000001, 1e21 is written 1e+21.
      exp = abs < 1e-6 || abs >= 1e21;
    }
  }
  // The shortest digits come from the scientific form; in fixed form to_chars would write every exact
  // digit of a large value (123456789012345683968 where the encoder writes 123456789012345680000).
  char buf[64];
  const auto fmt = std::chars_format::scientific;
  // The cast to float matters for the digits: 0.1f gives 0.1 as a float but 0.10000000149011612 as
  // a double. The error code needs no check, as the longest shortest-form double takes 24
  // characters.
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                                      : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string out(buf, r.ptr);
  if (!exp) return FixedFromScientific(out);
  // e-07 is written e-7, as the encoder does.
  const std::size_t n = out.size();
  // to_chars writes at least two exponent digits. Only negative exponents can have a leading zero
  // here, because positive ones start at 21.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
  return out;
}

std::string EncodeBase64(std::span<const std::uint8_t> b) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes form 24 bits that are cut into four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
    // which is TWFu.
    const std::uint32_t v = (std::uint32_t(b[i]) << 16) | (std::uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  const std::size_t rest = b.size() - i;
  // The leftover bits are filled with zeros on the right: the single byte 4D becomes TQ==, and the
  // two bytes 4D 61 become TWE=.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(b[i]) << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(b[i]) << 16) | (std::uint32_t(b[i + 1]) << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Decodes groups of four characters and requires the padding. Line breaks are skipped anywhere;
// other characters outside the alphabet fail, with their offset in the input.
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view s) {
  const auto corrupt = [](std::size_t at) {
    return Fail(errors::New("illegal base64 data at input byte " + std::to_string(at)));
  };
  const auto index = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  std::size_t i = 0;
  // Stores the position of the character found in at and moves i past it; at the end of the input
  // at keeps its old value.
  const auto next = [&](std::size_t& at) -> int {
    // The next character that is not a line break; -2 at the end.
    while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) ++i;
    if (i >= s.size()) return -2;
    at = i;
    return static_cast<unsigned char>(s[i++]);
  };
  for (;;) {
    std::uint32_t quantum = 0;
    int got = 0;
    std::size_t at = 0;
    for (; got < 4; ++got) {
      const int c = next(at);
      if (c == -2) {
        // The input may end only between groups, so empty text gives an empty result.
        if (got == 0) return out;
        return corrupt(s.size() - static_cast<std::size_t>(got));  // where the cut quantum began
      }
      if (c == '=') {
        // Padding: allowed as the third and fourth character, or the fourth alone.
        if (got < 2) return corrupt(at);
        if (got == 2) {
          std::size_t at2 = 0;
          const int c2 = next(at2);
          if (c2 == -2) return corrupt(s.size());
          if (c2 != '=') return corrupt(at2 - 1);
        }
        std::size_t at3 = 0;
        // Only line breaks may follow the padding.
        if (next(at3) != -2) return corrupt(at3);
        if (got == 2) {
          // Two characters carry 12 bits, of which the upper 8 count: TQ== gives 0x4D0, and the
          // shift leaves 0x4D. The dropped bits are not examined, so TR== decodes to the same
          // byte.
          out.push_back(static_cast<std::uint8_t>(quantum >> 4));
        } else {
          // Three characters carry 18 bits; the two shifts take the upper 16 as two bytes and drop
          // the last 2.
          out.push_back(static_cast<std::uint8_t>(quantum >> 10));
          out.push_back(static_cast<std::uint8_t>(quantum >> 2));
        }
        return out;
      }
      const int d = index(static_cast<char>(c));
      if (d < 0) return corrupt(at);
      quantum = (quantum << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(quantum >> 16));
    out.push_back(static_cast<std::uint8_t>(quantum >> 8));
    out.push_back(static_cast<std::uint8_t>(quantum));
  }
}

// ---------------------------------------------------------------------------------------------------
// Compact and Indent over valid text.

namespace {

// Needs valid JSON: the byte after a backslash is read without a bounds check, and only quotation
// marks switch in_string.
void CompactInto(std::string& out, std::string_view s, bool escape_html) {
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Needs no test of in_string, as valid JSON can hold these characters only inside strings.
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; clearing the lowest bit matches both. Unlike in
    // AppendQuoted, they stay as they are when HTML escaping is off.
    if (escape_html && c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8) {
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      i += 2;
      continue;
    }
    if (in_string) {
      out += static_cast<char>(c);
      if (c == '\\') {
        // Copies the escaped character together with its backslash, so that an escaped quotation
        // mark does not end the string.
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (detail::IsSpace(static_cast<char>(c))) continue;
    if (c == '"') in_string = true;
    out += static_cast<char>(c);
  }
}

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

}  // namespace

Result<std::string> Compact(std::string_view json, bool escape_html) {
  // The tree serves only as a check and is dropped. The output is copied from the text, so number
  // spellings, existing escapes and duplicate members remain.
  auto v = Parse(json);
  if (!v) return Fail(v.error());
  std::string out;
  out.reserve(json.size());
  CompactInto(out, json, escape_html);
  return out;
}

Result<std::string> Indent(std::string_view json, std::string_view prefix, std::string_view indent) {
  auto v = Parse(json);
  if (!v) return Fail(v.error());
  std::string out;
  bool in_string = false;
  // Set after an opening bracket to put off the line break until the next byte that is not white
  // space. If that byte closes the container, no break is written and {} or [] stays on one line.
  bool need_indent = false;
  int depth = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string && detail::IsSpace(c)) continue;
    const bool closing = !in_string && (c == '}' || c == ']');
    if (need_indent && !closing) {
      need_indent = false;
      ++depth;
      Newline(out, prefix, indent, depth);
    }
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        Newline(out, prefix, indent, depth);
        break;
      case ':': out += ": "; break;
      case '}':
      case ']':
        // The flag still being set means the container is empty and depth was not raised for it,
        // so there is nothing to undo.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          Newline(out, prefix, indent, depth);
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Writer.

void Writer::BeforeValue() {
  // Called by each value method before its own output. At the top level no separator is written;
  // in an array only the first element goes without a comma.
  if (levels_.empty()) return;
  Level& top = levels_.back();
  if (top.object) return;  // Key placed the separator
  if (!top.first) out_ += ',';
  top.first = false;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Float(double v, int bits) {
  BeforeValue();
  auto text = FormatFloat(v, bits);
  if (!text) {
    // Inside the class this is the member Fail, which records the error, and not the free function
    // that builds a failed Result. The 0 keeps the text well formed.
    Fail(text.error());
    out_ += '0';
    return;
  }
  out_ += *text;
}

void Writer::Number(std::string_view literal) {
  BeforeValue();
  if (literal.empty()) literal = "0";  // as an empty json.Number
  if (!IsValidNumber(literal)) {
    Fail(errors::New("json: invalid number literal " + Quoted(literal, false)));
    out_ += '0';
    return;
  }
  out_ += literal;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, opts_.escape_html);
}

// The base64 alphabet and its padding hold nothing that needs escaping, so the text goes between
// plain quotation marks.
void Writer::Bytes(std::span<const std::uint8_t> b) {
  BeforeValue();
  out_ += '"';
  out_ += EncodeBase64(b);
  out_ += '"';
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  if (json.empty()) {
    out_ += "null";
    return;
  }
  // Checks the text before CompactInto, which depends on valid input. A bad text is recorded as an
  // error and replaced by null.
  auto v = Parse(json);
  if (!v) {
    Fail(MakeError<MarshalerError>("json.RawMessage", v.error()));
    out_ += "null";
    return;
  }
  CompactInto(out_, json, opts_.escape_html);
}

// As Raw but without the parse: the caller must pass either empty text or text already known to be
// one valid JSON value.
void Writer::ParsedRaw(std::string_view json) {
  BeforeValue();
  if (json.empty()) {
    out_ += "null";
    return;
  }
  CompactInto(out_, json, opts_.escape_html);
}

void Writer::BeginObject() {
  // Must run before the push: the comma belongs to the enclosing container, not to the new one.
  BeforeValue();
  out_ += '{';
  levels_.push_back(Level{true, true});
}

// Writes both the comma and the colon, which is why BeforeValue adds nothing inside an object.
void Writer::Key(std::string_view name) {
  if (!levels_.empty()) {
    Level& top = levels_.back();
    if (!top.first) out_ += ',';
    top.first = false;
  }
  AppendQuoted(out_, name, opts_.escape_html);
  out_ += ':';
}

void Writer::EndObject() {
  // The enclosing level needs no update, as its first flag was cleared when this object began.
  if (!levels_.empty()) levels_.pop_back();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  levels_.push_back(Level{false, true});
}

void Writer::EndArray() {
  if (!levels_.empty()) levels_.pop_back();
  out_ += ']';
}

void Writer::Fail(Error err) {
  // Later errors are often results of the first, so only the first is kept.
  if (!err_) err_ = std::move(err);
}

// Keeps its own stack of containers and the next child of each, so nesting depth costs heap and
// not call stack. The tree must not change meanwhile, since the stack holds pointers into it.
void Writer::Write(const Value& root) {
  struct Open {
    const Value* v;
    std::size_t next;
  };
  std::vector<Open> open;
  const auto emit = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: Null(); break;
      case Value::Kind::Bool: Bool(v.AsBool()); break;
      case Value::Kind::Number:
        // Writes the literal directly; Number would validate it a second time.
        BeforeValue();
        out_ += v.Text();
        break;
      case Value::Kind::String: String(v.Text()); break;
      case Value::Kind::Array:
        BeginArray();
        open.push_back(Open{&v, 0});
        break;
      case Value::Kind::Object:
        BeginObject();
        open.push_back(Open{&v, 0});
        break;
    }
  };
  emit(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.v->IsArray()) {
      if (top.next < top.v->Items().size()) {
        // The index is advanced before emit runs, because emit may push onto open and leave top
        // dangling; top is not used after the call.
        emit(top.v->Items()[top.next++]);
      } else {
        EndArray();
        open.pop_back();
      }
    } else {
      if (top.next < top.v->Members().size()) {
        // Refers to the tree and not to the stack, so it stays valid when emit grows open.
        // Repeated names are written each time, in document order.
        const Member& m = top.v->Members()[top.next++];
        Key(m.name);
        emit(m.value);
      } else {
        EndObject();
        open.pop_back();
      }
    }
  }
}

}  // namespace veltrano::json
