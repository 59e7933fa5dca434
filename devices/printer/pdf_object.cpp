/*
 * Reads PDF object syntax into pdfValue objects and writes them back as compact text.
 * parsePDFValue looks at the first byte and hands over to the parser for that form; arrays and
 * dictionaries call it again for their members, one level deeper. Each of these parsers returns
 * its value with a view of the unread bytes, which is where the next one starts, and the first
 * error ends the whole parse. writeValueTo recurses in the same way and appends to a single
 * buffer. Numbers and strings keep their source spelling, while names are decoded on reading and
 * encoded again on writing.
 */
#include "devices/printer/pdf_object.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "base/strconv.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {

namespace {

// The accessors return references, so their fallback for a value of another kind needs static
// storage; a local object would dangle.
const std::vector<pdfValue> kNoItems;
const pdfDict kNoDict;
const pdfStream kNoStream;

// The sentinel is passed as the first argument, so every format given here has to begin with %w.
// That keeps the error recognisable to errors::Is whatever detail follows.
template <class... Args>
Error NotRewritable(std::string_view format, const Args&... args) {
  return errors::Errorf(format, kErrNotRewritablePDF, args...);
}

// The empty check matters because all_of is true for an empty range, and pdfToken returns an empty
// token in front of a delimiter.
bool isDigits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives -1 for a byte that is no hexadecimal digit, which callers must test before combining
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Null, boolean, number and reference values need a space before them in arrays and dictionaries.
bool isBare(const pdfValue& v) {
  return v.is(pdfKind::pdfNull) || v.is(pdfKind::pdfBool) || v.is(pdfKind::pdfNumber) || v.is(pdfKind::pdfRef);
}

Error nestingTooDeep() { return NotRewritable("%w: nesting deeper than %d", kMaxPDFNesting); }

}  // namespace

// The standard parser takes no leading plus sign, so it is dropped first.
std::optional<double> parsePDFDecimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // With the plus gone, "+-1" would otherwise be read as -1.
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // from_chars also accepts spellings such as "inf" and "nan", so the alphabet is restricted
  // before it runs.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses text that is only partly a number: "1-2" passes the alphabet test, but
  // from_chars stops before the minus. A value out of range, such as 1e999, comes back as an error
  // code.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

pdfValue pdfValue::Null() {
  pdfValue v;
  v.kind_ = pdfKind::pdfNull;
  return v;
}

pdfValue pdfValue::Bool(bool b) {
  pdfValue v;
  v.kind_ = pdfKind::pdfBool;
  v.flag_ = b;
  return v;
}

// A non-empty raw is what gets written, whatever x is, so code that changes a number must build a
// new value without the old token.
pdfValue pdfValue::Number(double x, std::string raw) {
  pdfValue v;
  v.kind_ = pdfKind::pdfNumber;
  v.number_ = x;
  v.text_ = std::move(raw);
  return v;
}

pdfValue pdfValue::Name(std::string name) {
  pdfValue v;
  v.kind_ = pdfKind::pdfName;
  v.text_ = std::move(name);
  return v;
}

pdfValue pdfValue::String(std::string raw) {
  pdfValue v;
  v.kind_ = pdfKind::pdfString;
  v.text_ = std::move(raw);
  return v;
}

// The items sit behind a shared pointer to const, so copies of the value share them. To change an
// array, copy the vector, edit the copy and wrap it in a new value; dictionaries and streams work
// alike.
pdfValue pdfValue::Array(std::vector<pdfValue> items) {
  pdfValue v;
  v.kind_ = pdfKind::pdfArray;
  v.array_ = std::make_shared<const std::vector<pdfValue>>(std::move(items));
  return v;
}

pdfValue pdfValue::Dict(pdfDict dict) {
  pdfValue v;
  v.kind_ = pdfKind::pdfDict;
  v.dict_ = std::make_shared<const pdfDict>(std::move(dict));
  return v;
}

pdfValue pdfValue::Ref(std::int64_t number, std::int64_t generation) {
  pdfValue v;
  v.kind_ = pdfKind::pdfRef;
  v.ref_number_ = number;
  v.ref_generation_ = generation;
  return v;
}

pdfValue pdfValue::Stream(pdfStream stream) {
  pdfValue v;
  v.kind_ = pdfKind::pdfStream;
  v.stream_ = std::make_shared<const pdfStream>(std::move(stream));
  return v;
}

const std::vector<pdfValue>& pdfValue::array() const { return array_ ? *array_ : kNoItems; }
const pdfDict& pdfValue::dict() const { return dict_ ? *dict_ : kNoDict; }
const pdfStream& pdfValue::stream() const { return stream_ ? *stream_ : kNoStream; }

std::pair<pdfValue, bool> pdfDict::Get(std::string_view key) const {
  const pdfValue* v = Find(key);
  if (v == nullptr) return {pdfValue{}, false};
  return {*v, true};
}

const pdfValue* pdfDict::Find(std::string_view key) const {
  // The map is keyed by std::string, so a lookup has to build one; an empty dictionary skips that.
  if (values.empty()) return nullptr;
  const auto it = values.find(std::string(key));
  return it == values.end() ? nullptr : &it->second;
}

// A key that already exists gets the new value but keeps its old place, so keys never gains a
// duplicate through this method. Reading <</A 1 /B 3 /A 2>> therefore gives A 2, then B 3.
void pdfDict::Set(const std::string& key, pdfValue value) {
  auto [it, inserted] = values.insert_or_assign(key, std::move(value));
  if (inserted) keys.push_back(key);
}

// Both containers must lose the key together. The map is asked first because it tells cheaply
// whether the key exists; the key list needs a linear search. A key deleted and set again moves to
// the end.
void pdfDict::Delete(const std::string& key) {
  if (values.erase(key) == 0) return;
  const auto it = std::find(keys.begin(), keys.end(), key);
  if (it != keys.end()) keys.erase(it);
}

pdfStream pdfStream::Owning(pdfDict dict, std::string data) {
  pdfStream s;
  s.Dict = std::move(dict);
  // The bytes go to the heap before Raw is pointed at them. A view of the parameter would dangle
  // on return, whereas this string stays at its address while any copy of the stream holds the
  // pointer.
  auto owned = std::make_shared<const std::string>(std::move(data));
  s.Raw = *owned;
  s.owned = std::move(owned);
  return s;
}

pdfValue pdfLengthStream(std::string data) {
  pdfDict d;
  // The length is taken here, before data is moved away in the next statement.
  d.Set("Length", pdfValue::Number(static_cast<double>(data.size())));
  return pdfValue::Stream(pdfStream::Owning(std::move(d), std::move(data)));
}

namespace {

// Byte classes: 1 white space, 2 delimiter.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  // Class 0, the default, marks the regular bytes that make up tokens.
  std::array<std::uint8_t, 256> t{};
  for (const unsigned char c : {0x00, 0x09, 0x0A, 0x0C, 0x0D, 0x20}) t[c] = 1;
  for (const unsigned char c : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'}) t[c] = 2;
  return t;
}();

}  // namespace

// The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
bool isPDFWhite(char c) { return kByteClass[static_cast<unsigned char>(c)] == 1; }

bool isPDFDelimiter(char c) { return kByteClass[static_cast<unsigned char>(c)] == 2; }

std::string_view skipPDFWhite(std::string_view b) {
  std::size_t i = 0;
  // A comment runs up to the line end but does not consume it; the next pass takes the line end as
  // white space. Reaching the end of the input inside a comment is no error.
  while (i < b.size()) {
    if (isPDFWhite(b[i])) {
      ++i;
    } else if (b[i] == '%') {
      while (i < b.size() && b[i] != '\r' && b[i] != '\n') ++i;
    } else {
      break;
    }
  }
  return b.substr(i);
}

std::string_view pdfToken(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && kByteClass[static_cast<unsigned char>(b[i])] == 0) ++i;
  return b.substr(0, i);
}

// The depth counts the containers around this value, 0 at the top. It is checked on entry to an
// array or dictionary, not for scalars.
Result<pdfParsed> parsePDFValue(std::string_view bytes, int depth) {
  bytes = skipPDFWhite(bytes);
  if (bytes.empty()) return Fail(NotRewritable("%w: an object was expected and the file ended"));
  switch (bytes[0]) {
    case '(': return parsePDFLiteralString(bytes);
    case '/': return parsePDFNameToken(bytes);
    case '<':
      // Two opening brackets have to be tested first, because a hexadecimal string starts with the
      // same byte.
      if (bytes.size() > 1 && bytes[1] == '<') return parsePDFDict(bytes, depth);
      return parsePDFHexString(bytes);
    case '[': return parsePDFArray(bytes, depth);
    case ')':
    case '>':
    case ']':
    case '{':
    // The byte is passed as an integer so that %q prints one character in single quotes.
    case '}': return Fail(NotRewritable("%w: %q cannot begin an object", static_cast<std::uint8_t>(bytes[0])));
    default: break;
  }
  // The first byte is neither white space nor a delimiter here, so the token holds at least one
  // byte. Keywords must match the whole token, including case: "Null" goes on to the number parser
  // and is refused there.
  const std::string_view token = pdfToken(bytes);
  const std::string_view rest = bytes.substr(token.size());
  if (token == "null") return pdfParsed{pdfValue::Null(), rest};
  if (token == "true") return pdfParsed{pdfValue::Bool(true), rest};
  if (token == "false") return pdfParsed{pdfValue::Bool(false), rest};
  return parsePDFNumeric(token, rest);
}

// Supplies the zeros that PDF lets a writer leave out, so "-.5" becomes "-0.5" and "4." becomes
// "4.0". A lone "." gains both and reads as 0.0, while a lone sign stays as it is and fails later.
std::string normaliseNumberLiteral(std::string_view text) {
  std::string sign;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = std::string(1, text[0]);
    text.remove_prefix(1);
  }
  std::string body(text);
  if (!body.empty() && body.front() == '.') body.insert(body.begin(), '0');
  if (!body.empty() && body.back() == '.') body.push_back('0');
  return sign + body;
}

Result<pdfParsed> parsePDFNumeric(std::string_view token, std::string_view rest) {
  const std::string norm = normaliseNumberLiteral(token);
  const auto value = parsePDFDecimal(norm);
  if (!value) return Fail(NotRewritable("%w: %q is not a number", std::string(token)));
  // Two numbers may be the start of a reference, which shows only at the R. The search moves its
  // own view, ahead, and leaves rest alone, so "1 0 ]" yields the number 1 with " 0 ]" still
  // unread. Signed or fractional tokens such as "+1" cannot start a reference.
  if (isDigits(token)) {
    std::string_view ahead = skipPDFWhite(rest);
    const std::string_view gen = pdfToken(ahead);
    if (isDigits(gen)) {
      ahead = skipPDFWhite(ahead.substr(gen.size()));
      const std::string_view r = pdfToken(ahead);
      if (r == "R") {
        const auto g = strconv::ParseInt(gen);
        const auto n = strconv::ParseInt(token);
        if (g && n) return pdfParsed{pdfValue::Ref(*n, *g), ahead.substr(1)};
        // Numbers past 64 bits are no reference anyone can resolve.
      }
    }
  }
  // The token is stored as written, not in its normalised form, so "4." is written back as "4.".
  return pdfParsed{pdfValue::Number(*value, std::string(token)), rest};
}

// Expects bytes to begin with the slash. An empty name, a slash alone, is accepted.
Result<pdfParsed> parsePDFNameToken(std::string_view bytes) {
  const std::string_view token = pdfToken(bytes.substr(1));
  auto name = decodePDFName(token);
  if (!name) return Fail(name.error());
  return pdfParsed{pdfValue::Name(std::move(*name)), bytes.substr(1 + token.size())};
}

Result<std::string> decodePDFName(std::string_view text) {
  if (text.find('#') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '#') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs the # and two digits, three bytes in all. In "A#4" only two are left at the
    // #, so reading the second digit would run past the end.
    if (text.size() - i < 3) return Fail(NotRewritable("%w: name %q ends inside an escape", std::string(text)));
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Fail(NotRewritable("%w: name %q carries a bad escape", std::string(text)));
    // For "#42" this is 4 * 16 + 2 = 66, the letter B.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Only finds where the string ends; escapes are not decoded. The opening parenthesis raises depth
// to 1, and the one that closes at depth 1 ends the string, so "(a(b)c)" is a single token.
Result<pdfParsed> parsePDFLiteralString(std::string_view bytes) {
  int depth = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\\') {
      // The byte after a backslash is stepped over, so an escaped parenthesis does not change the
      // depth.
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return pdfParsed{pdfValue::String(std::string(bytes.substr(0, i + 1))), bytes.substr(i + 1)};
      --depth;
    }
  }
  return Fail(NotRewritable("%w: a literal string was never closed"));
}

// The contents are not checked; everything up to the first closing bracket is kept as the token.
Result<pdfParsed> parsePDFHexString(std::string_view bytes) {
  const std::size_t end = bytes.find('>', 1);
  if (end == std::string_view::npos) return Fail(NotRewritable("%w: a hexadecimal string was never closed"));
  return pdfParsed{pdfValue::String(std::string(bytes.substr(0, end + 1))), bytes.substr(end + 1)};
}

Result<pdfParsed> parsePDFArray(std::string_view bytes, int depth) {
  // The outermost array has depth 0, so 256 levels use depths 0 to 255 and the 257th is refused.
  // The bound also limits the recursion here and in the writer for parsed values.
  if (depth >= kMaxPDFNesting) return Fail(nestingTooDeep());
  std::vector<pdfValue> items;
  std::string_view rest = bytes.substr(1);
  for (;;) {
    rest = skipPDFWhite(rest);
    if (rest.empty()) return Fail(NotRewritable("%w: an array was never closed"));
    if (rest[0] == ']') return pdfParsed{pdfValue::Array(std::move(items)), rest.substr(1)};
    auto item = parsePDFValue(rest, depth + 1);
    if (!item) return Fail(item.error());
    items.push_back(std::move(item->value));
    rest = item->rest;
  }
}

// Reads the dictionary alone. If a stream follows, its keyword and data stay in rest for the
// caller.
Result<pdfParsed> parsePDFDict(std::string_view bytes, int depth) {
  if (depth >= kMaxPDFNesting) return Fail(nestingTooDeep());
  pdfDict dict;
  std::string_view rest = bytes.substr(2);
  for (;;) {
    rest = skipPDFWhite(rest);
    if (rest.empty()) return Fail(NotRewritable("%w: a dictionary was never closed"));
    if (rest[0] == '>') {
      if (rest.size() > 1 && rest[1] == '>') return pdfParsed{pdfValue::Dict(std::move(dict)), rest.substr(2)};
      return Fail(NotRewritable("%w: a dictionary ends with a single %q", static_cast<std::uint8_t>('>')));
    }
    if (rest[0] != '/') {
      return Fail(NotRewritable("%w: a dictionary key must be a name, found %q", static_cast<std::uint8_t>(rest[0])));
    }
    auto key = parsePDFNameToken(rest);
    if (!key) return Fail(key.error());
    // The key must be followed by a value: in <</A>> the value parser meets the closing bracket
    // and reports it.
    auto value = parsePDFValue(key->rest, depth + 1);
    if (!value) return Fail(value.error());
    dict.Set(key->value.text(), std::move(value->value));
    rest = value->rest;
  }
}

void writeValueTo(std::string& buffer, const pdfValue& value) {
  switch (value.kind()) {
    case pdfKind::none: return;
    case pdfKind::pdfNull: buffer += "null"; return;
    case pdfKind::pdfBool: buffer += value.boolean() ? "true" : "false"; return;
    // Only numbers created without a token are formatted; parsed ones go back unchanged.
    case pdfKind::pdfNumber: buffer += value.text().empty() ? formatPDFNumber(value.number()) : value.text(); return;
    case pdfKind::pdfName: buffer += encodePDFName(value.text()); return;
    case pdfKind::pdfString: buffer += value.text(); return;
    case pdfKind::pdfArray: writeArrayTo(buffer, value.array()); return;
    case pdfKind::pdfDict: writeDictTo(buffer, value.dict()); return;
    case pdfKind::pdfRef:
      buffer += strconv::FormatInt(value.refNumber());
      buffer += ' ';
      buffer += strconv::FormatInt(value.refGeneration());
      buffer += " R";
      return;
    // Length is written as the dictionary holds it and is not derived from Raw, so whoever
    // replaces the data must set it too.
    case pdfKind::pdfStream:
      writeDictTo(buffer, value.stream().Dict);
      buffer += "\nstream\n";
      buffer += value.stream().Raw;
      buffer += "\nendstream";
      return;
  }
}

void writeArrayTo(std::string& buffer, const std::vector<pdfValue>& array) {
  buffer += '[';
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) {
      const pdfValue& left = array[i - 1];
      // A space is needed only where two tokens would run together. /Fl and 1 would become the
      // name /Fl1, but the slash, bracket or parenthesis that starts any other kind already
      // separates it, as in [1(a)].
      if ((left.is(pdfKind::pdfName) || isBare(left)) && isBare(array[i])) buffer += ' ';
    }
    writeValueTo(buffer, array[i]);
  }
  buffer += ']';
}

void writeDictTo(std::string& buffer, const pdfDict& dict) {
  buffer += "<<";
  for (const std::string& key : dict.keys) {
    const pdfValue* v = dict.Find(key);
    buffer += encodePDFName(key);
    if (v == nullptr) continue;
    if (isBare(*v)) buffer += ' ';
    writeValueTo(buffer, *v);
  }
  buffer += ">>";
}

std::string formatPDFNumber(double x) {
  // Within these bounds a whole double converts to a 64-bit integer exactly. The bounds also keep
  // infinity out of the cast, which would be undefined for it.
  if (x == std::trunc(x) && x > -1e15 && x < 1e15) return strconv::FormatInt(static_cast<std::int64_t>(x));
  std::string s = Sprintf("%.6f", x);
  // Without a point, trailing zeros would be significant digits, so the text is left alone.
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // Trimming stops at the point: 1e-7 prints as 0.000000, shrinks to "0." and ends as "0".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Undoes decodePDFName for the bytes, not the spelling: "/A#42" is written as "/AB". The # itself
// must be escaped, or the reader would take it for the start of an escape.
std::string encodePDFName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  out.reserve(name.size() + 1);
  for (char ch : name) {
    // Shifting a negative char would give an index outside kHex, so the byte is made unsigned
    // first.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '#' || isPDFDelimiter(ch)) {
      out += '#';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace veltrano::devices::printer
