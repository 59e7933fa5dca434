/*
 * Turns header fields, COPY fields, instants, counts and payloads into the text of a backup and
 * back. The parsers are strict: instants, counts and base64 are accepted only in the spelling the
 * writing side produces. HeaderFields is the one table that ties each fixed key to its member of
 * Header, and Header::pairs walks it to get the lines in file order. A payload passes through two
 * separate layers, first its encoding and then the COPY escaping.
 */
#include "server/internal/store/sqlbackup/format.h"

#include <algorithm>
#include <limits>

#include "base/codec.h"
#include "base/json/value.h"
#include "base/text.h"

namespace veltrano::store::sqlbackup {
namespace {

bool lowerHex(std::string_view s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Characters a comment line and its backup_info row cannot both carry unchanged.
bool forbiddenInHeader(char32_t r) { return r < 0x20 || r == 0x7f || r == 0x2028 || r == 0x2029; }

// The text without the bytes of an incomplete UTF-8 sequence at its end (the text was valid before it
// was cut).
std::string_view dropCutSequence(std::string_view s) {
  std::size_t start = s.size();
  // A sequence is at most 4 bytes: look back over up to 3 continuation bytes for its lead byte.
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  // Only an empty text leaves start at the end, since the loop otherwise steps back at least once.
  if (start == s.size()) return s;
  const auto lead = static_cast<unsigned char>(s[start]);
  // The lead byte tells the full length. If a cut leaves only C3, the first byte of ö, two bytes
  // are wanted and one is there, so it is dropped.
  const std::size_t want = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return start + want > s.size() ? s.substr(0, start) : s;
}

HeaderField textField(std::string_view key, std::string Header::*field) {
  return {key, [field](const Header& h) { return h.*field; },
          [field](Header& h, std::string_view v) {
            h.*field = v;
            return Error();
          }};
}

// The setter assigns only after the parse has succeeded, so a refused count leaves the header as
// it was.
HeaderField countField(std::string_view key, std::int64_t Header::*field) {
  return {key, [field](const Header& h) { return std::to_string(h.*field); },
          [field](Header& h, std::string_view v) {
            auto n = parseCount(v);
            if (!n) return n.error();
            h.*field = *n;
            return Error();
          }};
}

}  // namespace

// Built once on first use. The order of the entries is the order of the lines in the file, so
// moving one changes the format.
const std::vector<HeaderField>& HeaderFields() {
  static const std::vector<HeaderField> fields = {
      textField("format", &Header::Format),
      textField("program", &Header::Program),
      {"created", [](const Header& h) { return formatInstant(h.CreatedAt); },
       [](Header& h, std::string_view v) {
         auto t = parseInstant(v);
         if (!t) return t.error();
         h.CreatedAt = *t;
         return Error();
       }},
      textField("pharmacy", &Header::Pharmacy),
      textField("pharmacy-name", &Header::PharmacyName),
      textField("master-key-id", &Header::MasterKeyID),
      countField("documents", &Header::Documents),
      countField("document-index", &Header::IndexEntries),
      countField("journal-entries", &Header::JournalEntries),
      textField("journal-head", &Header::JournalHead),
      {"release-attestations", [](const Header& h) { return std::to_string(h.Attestations.size()); }, nullptr},
  };
  return fields;
}

Result<std::vector<std::pair<std::string, std::string>>> Header::pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(HeaderFields().size() + Collections.size());
  for (const HeaderField& f : HeaderFields()) out.emplace_back(std::string(f.key), f.get(*this));
  // std::map already walks its names in ascending byte order.
  for (const auto& [name, count] : Collections) {
    out.emplace_back(std::string(kCollectionKeyPrefix) + name, std::to_string(count));
  }
  // Runs over the collection counts as well. The error names the key and leaves the value out.
  for (const auto& [key, value] : out) {
    if (!headerValue(value)) {
      return Fail(errors::Errorf("sqlbackup: header %s holds a character a comment line cannot carry", key));
    }
  }
  return out;
}

bool Header::consistent() const {
  // The last condition ties the head to the rows in both directions: 0 entries with a head fails,
  // and so does 2 entries without one.
  return !Pharmacy.empty() && (MasterKeyID.empty() || lowerHex(MasterKeyID, 16)) &&
         (JournalHead.empty() || hexDigest(JournalHead)) && ((JournalEntries == 0) == JournalHead.empty());
}

bool needsEscape(std::string_view text) { return text.find_first_of("\\\t\n\r") != std::string_view::npos; }

std::string escapeCopy(std::string_view text) {
  if (!needsEscape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::DecodeRune(text, i);
    i += static_cast<std::size_t>(d.size);
    switch (d.rune) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: text::AppendRune(out, d.rune);
    }
  }
  return out;
}

Result<std::string> unescapeCopy(std::string_view text) {
  // A raw TAB, LF or CR would have been escaped by the writer. Refusing it, together with unknown
  // escapes such as \N, leaves one escaped form for each text.
  if (text.find_first_of("\t\n\r") != std::string_view::npos) return Fail(kErrNotEscaped);
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Steps onto the character after the backslash. A backslash at the very end has none and is
    // refused.
    if (++i == text.size()) return Fail(kErrNotEscaped);
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: return Fail(kErrNotEscaped);
    }
  }
  return out;
}

std::string SanitizeHeaderValue(std::string_view in) {
  std::string mapped;
  mapped.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto d = text::DecodeRune(in, i);
    i += static_cast<std::size_t>(d.size);
    // Each forbidden character becomes one space, and runs are not merged, so words stay apart.
    text::AppendRune(mapped, forbiddenInHeader(d.rune) ? U' ' : d.rune);
  }
  // Trimmed before measuring, so white space at the ends does not use up the 512 bytes.
  std::string_view s = text::TrimSpace(mapped);
  if (s.size() <= kMaxHeaderValue) return std::string(s);
  // The cut can split a character and can also leave a space at the end, hence the second trim
  // after the broken sequence is gone.
  return std::string(text::TrimSpace(dropCutSequence(s.substr(0, kMaxHeaderValue))));
}

bool headerValue(std::string_view s) {
  if (s.size() > kMaxHeaderValue || !text::ValidUTF8(s)) return false;
  bool first = true;
  // Zero is not white space, so the empty text passes the final test and counts as a valid value.
  char32_t last = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::DecodeRune(s, i);
    i += static_cast<std::size_t>(d.size);
    if (forbiddenInHeader(d.rune)) return false;
    if (first && text::IsSpace(d.rune)) return false;
    first = false;
    last = d.rune;
  }
  return !text::IsSpace(last);
}

std::string formatInstant(time::Time t) { return t.UTC().FormatRFC3339Micro(); }

Result<time::Time> parseInstant(std::string_view text) {
  if (text.size() != 27) return Fail(kErrInvalidInstant);
  auto t = time::ParseRFC3339(text);
  // Rendering back refuses other spellings of the same length: 2026-05-06T07:08:09.1+02:00 also
  // has 27 characters but is not what formatInstant writes.
  if (!t || formatInstant(*t) != text) return Fail(kErrInvalidInstant);
  return t->UTC();
}

Result<std::int64_t> parseCount(std::string_view text) {
  // The largest value has 19 digits. 0 itself is accepted, while 07 is not, so each number has one
  // spelling.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return Fail(kErrInvalidCount);
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(kErrInvalidCount);
    const int d = c - '0';
    // Tested before multiplying, because signed overflow is undefined. After 922337203685477580 a
    // final 7 still fits and gives the maximum, but an 8 is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return Fail(kErrInvalidCount);
    v = v * 10 + d;
  }
  return v;
}

bool hexDigest(std::string_view text) { return lowerHex(text, 64); }

std::string_view payloadEncoding(std::string_view bytes) {
  // Comes first because PostgreSQL text cannot hold NUL or invalid UTF-8, so such bytes must not
  // travel as they are.
  if (!text::ValidUTF8(bytes) || bytes.find('\0') != std::string_view::npos) return "base64";
  if (!bytes.empty() && json::Valid(bytes)) return "json";
  return "text";
}

EncodedPayload encodePayload(std::string_view bytes) {
  const std::string_view enc = payloadEncoding(bytes);
  if (enc == "base64") return {std::string(enc), codec::Base64Encode(bytes)};
  // Both json and text keep the bytes unchanged. COPY escaping is a later step and not part of
  // this result.
  return {std::string(enc), std::string(bytes)};
}

Result<std::string> decodePayload(std::string_view encoding, std::string_view text) {
  if (encoding == "json") {
    // Checked again on reading, since the label alone proves nothing and the json views cast such
    // payloads to jsonb.
    if (!json::Valid(text)) return Fail(kErrPayloadNotJSON);
    return std::string(text);
  }
  if (encoding == "text") return std::string(text);
  if (encoding == "base64") {
    // The decoder is strict already; encoding back confirms the one spelling.
    auto b = codec::Base64Decode(text);
    if (!b || codec::Base64Encode(*b) != text) return Fail(kErrInvalidBase64);
    return std::move(*b);
  }
  return Fail(kErrUnknownEncoding);
}

}  // namespace veltrano::store::sqlbackup
