/*
 * Turns the bytes of an event file into Line records, one for each line that is not blank.
 * ParseFile cuts the bytes at line feeds and numbers the pieces; ParseLine decodes a piece, splits
 * it into fields and checks them. No failure stops the file: a line that breaks a rule comes back
 * marked Unreadable with its number and text. The functions share no state, and the zone passed in
 * decides how the times are read.
 */
#include "server/plugins/pickup-terminal/eventfile.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace veltrano::plugins::pickupterminal {
namespace {

// The line as UTF-8: kept when it is valid UTF-8, else each byte is the character of the same code.
std::string Decode(std::string_view bytes) {
  // The choice covers the whole line. A lone byte E4 makes it invalid, so every byte is converted
  // and E4 becomes C3 A4.
  if (text::ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  for (const char c : bytes) text::AppendRune(out, static_cast<unsigned char>(c));
  return out;
}

// Steps by whole characters and therefore needs decoded text. An empty string is blank.
bool Blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::DecodedRune r = text::DecodeRune(s, i);
    if (!text::IsSpace(r.rune)) return false;
    i += static_cast<std::size_t>(r.size);
  }
  return true;
}

// The first n characters of valid UTF-8 text.
std::string_view FirstRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count)
    i += static_cast<std::size_t>(text::DecodeRune(s, i).size);
  return s.substr(0, i);
}

// One record of comma-separated fields in the usual double-quote quoting, read as a strict CSV reader
// reads it: a quote inside an unquoted field, text after a closing quote and an unclosed quote are errors.
std::optional<std::vector<std::string>> ReadRecord(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  // Each pass reads one field. A comma always starts another, so "a," gives two fields and an
  // empty string gives one empty field.
  for (;;) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        const std::size_t q = s.find('"', i);
        if (q == std::string_view::npos) return std::nullopt;  // unclosed quote
        field.append(s.substr(i, q - i));
        i = q + 1;
        // A doubled quote stands for one quote inside the field: "a""b" is read as a"b.
        if (i < s.size() && s[i] == '"') {
          field.push_back('"');
          ++i;
          continue;
        }
        break;
      }
      fields.push_back(std::move(field));
      // The end must be tested before s[i] is read.
      if (i == s.size()) return fields;
      if (s[i] != ',') return std::nullopt;  // text after the closing quote
      ++i;
      continue;
    }
    const std::size_t comma = s.find(',', i);
    const std::string_view raw = s.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    // Spaces are trimmed only later, so a quoted field with a space before its opening quote is
    // refused here.
    if (raw.find('"') != std::string_view::npos) return std::nullopt;  // a bare quote
    fields.emplace_back(raw);
    if (comma == std::string_view::npos) return fields;
    i = comma + 1;
  }
}

// The caller makes sure that at + 1 is within s. On failure, out keeps its value.
bool TwoDigits(std::string_view s, std::size_t at, int& out) {
  const char a = s[at];
  const char b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

// month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "02.01.2006 15:04:05" exactly, a wall-clock reading in zone.
std::optional<time::Time> ParseTime(std::string_view s, const time::Zone& zone) {
  // The length is tested first, which keeps every fixed position below in range.
  if (s.size() != 19 || s[2] != '.' || s[5] != '.' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  int day = 0, month = 0, century = 0, years = 0, hour = 0, minute = 0, second = 0;
  if (!TwoDigits(s, 0, day) || !TwoDigits(s, 3, month) || !TwoDigits(s, 6, century) || !TwoDigits(s, 8, years) ||
      !TwoDigits(s, 11, hour) || !TwoDigits(s, 14, minute) || !TwoDigits(s, 17, second)) {
    return std::nullopt;
  }
  const int year = century * 100 + years;
  // The month is checked before DaysInMonth uses it.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  return time::FromCivil(zone, year, month, day, hour, minute, second);
}

}  // namespace

// Agrees with the numbering in ParseFile: "a\n" is one line, "a\nb" two, and empty input none.
std::size_t CountLines(std::string_view bytes) {
  const auto feeds = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return feeds + (!bytes.empty() && bytes.back() != '\n' ? 1 : 0);
}

Line ParseLine(int number, std::string_view bytes, const time::Zone& zone) {
  while (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  const std::string decoded = Decode(bytes);
  Line line;
  line.Number = number;
  line.Raw = std::string(FirstRunes(decoded, kMaxLineRunes));
  // Set before the checks, so that every early return hands back an unreadable line.
  line.Unreadable = true;
  // Raw is a prefix of decoded, so equal sizes mean nothing was cut; exactly kMaxLineRunes
  // characters still pass.
  if (line.Raw.size() != decoded.size()) return line;

  auto record = ReadRecord(decoded);
  if (!record || record->size() != kFieldsPerLine) return line;
  std::vector<std::string> f;
  for (const std::string& field : *record) {
    const std::string_view trimmed = text::TrimSpace(field);
    if (text::RuneCount(trimmed) > kMaxFieldRunes) return line;
    f.emplace_back(trimmed);
  }
  std::string direction;
  if (text::EqualFold(f[0], "Ein")) {
    direction = "in";
  } else if (text::EqualFold(f[0], "Aus")) {
    direction = "out";
  } else {
    return line;
  }
  const std::optional<time::Time> at = ParseTime(f[6], zone);
  // Only the order number must be filled among the free-text fields; the other four may be empty.
  if (!at || f[1].empty()) return line;

  // Fields are set only once all checks have passed, so an unreadable line never carries half of
  // its values.
  line.Unreadable = false;
  line.Direction = std::move(direction);
  line.Order = std::move(f[1]);
  line.DeviceStatus = std::move(f[2]);
  line.PickupCode = std::move(f[3]);
  line.Customer = std::move(f[4]);
  line.Compartment = std::move(f[5]);
  line.OccurredAt = *at;
  return line;
}

std::vector<Line> ParseFile(std::string_view bytes, const time::Zone& zone) {
  std::vector<Line> lines;
  int number = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    // Cutting comes before the quoting is read, so a quoted field cannot span lines: its first
    // part ends as an unclosed quote.
    const std::size_t end = bytes.find('\n', start);
    std::string_view text = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? bytes.size() : end + 1;
    // Counted before blank lines are skipped, so that Number matches the line's place in the file.
    ++number;
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (Blank(Decode(text))) continue;
    lines.push_back(ParseLine(number, text, zone));
  }
  return lines;
}

}  // namespace veltrano::plugins::pickupterminal
