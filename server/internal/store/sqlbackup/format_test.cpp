/*
 * Pins the exact text forms a SQL backup is made of: COPY field escaping, header values, instants,
 * counts, payload encodings and the header itself. Most tests walk a table of cases, write a
 * value, read it back and expect the same bytes, so writer and reader are held to one spelling.
 * Refusals are checked by error kind, so a reader that turns lenient fails here. The header tests
 * start from one sample header and go through its ordered pairs and its field table, which rest on
 * the value forms tested before them.
 */
#include "server/internal/store/sqlbackup/format.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::store::sqlbackup {
namespace {

TEST(Escape, WritesOnlyTheFourEscapesAndRoundTrips) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Blüte 10 g", "Blüte 10 g"},
      {"\\", "\\\\"},
      {"\\.", "\\\\."},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"{\n  \"a\": 1\n}", "{\\n  \"a\": 1\\n}"},
      // Octal, NUL-marker and other letters stay as they are: only the backslash is doubled.
      {"\\N \\101 \\b", "\\\\N \\\\101 \\\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeCopy(c.in), c.out) << c.in;
    auto back = unescapeCopy(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  // Bytes that are not UTF-8 stay untouched when nothing needs escaping, and become U+FFFD otherwise.
  EXPECT_EQ(escapeCopy("a\xff"), "a\xff");
  EXPECT_EQ(escapeCopy("a\xff\t"), "a\xEF\xBF\xBD\\t");
}

TEST(Escape, RefusesWhatThisFormatNeverWrites) {
  // The first three inputs hold real control bytes, while "\\N" is a backslash and a letter. The
  // last is three backslashes: the first two make one escaped backslash, and the third is left
  // without a partner.
  for (std::string in : {"a\tb", "a\nb", "a\rb", "\\N", "\\101", "\\x41", "\\b", "\\f", "\\v", "a\\", "\\\\\\"}) {
    auto r = unescapeCopy(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(errors::Is(r.error(), kErrNotEscaped)) << in;
  }
}

TEST(HeaderValue, AcceptsOnlyWhatACommentLineCarries) {
  struct Case {
    std::string in;
    bool ok;
  };
  // The limit counts bytes, so 512 pass and 513 do not. White space at either end is refused in
  // its Unicode forms too, such as U+00A0 and U+3000. Control characters, the separators U+2028
  // and U+2029 and broken UTF-8 are refused inside the value as well.
  const std::vector<Case> cases = {
      {"", true},
      {"Apotheke am Markt", true},
      {"Löwen-Apotheke ✓", true},
      {std::string(512, 'x'), true},
      {std::string(513, 'x'), false},
      {" x", false},
      {"x ", false},
      {"x\u00a0", false},
      {"\u0085x", false},
      {"x\u3000", false},
      {"a\tb", false},
      {"a\x1f b", false},
      {"a\x7f", false},
      {"a\u2028b", false},
      {"a\u2029b", false},
      {"a\xffz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(headerValue(c.in), c.ok) << c.in;
}

TEST(HeaderValue, SanitizeMakesAnyTextValid) {
  struct Case {
    std::string in, out;
  };
  // One byte and 300 two-byte letters make 601 bytes. After 255 letters the text is 1 + 2 * 255 =
  // 511 bytes long, so a cut at 512 would split the next letter and the result has to stop at 511.
  const std::string umlauts = [] {
    std::string s = "a";
    for (int i = 0; i < 300; ++i) s += "ä";
    return s;
  }();
  // Control characters and line separators become spaces, and the ends are trimmed. Runs of spaces
  // are not joined: DEL followed by a space gives two. The space after \x7f in the literal also
  // ends the hex escape, which would otherwise take in the b.
  const std::vector<Case> cases = {
      {"  Apotheke\tam\nMarkt \r", "Apotheke am Markt"},
      {"\u00a0Apotheke\u2028Nord\u0085", "Apotheke Nord"},
      {"a\x7f b", "a  b"},
      {"a\xffz", "a\uFFFDz"},
      // The cut at 512 bytes falls inside the first two-byte letter, and the space before it goes too.
      {std::string(510, 'x') + " " + "\u00e4\u00e4", std::string(510, 'x')},
      {umlauts, umlauts.substr(0, 511)},
  };
  for (const auto& c : cases) {
    const std::string got = SanitizeHeaderValue(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_TRUE(headerValue(got)) << c.in;
  }
}

TEST(Instant, FormsAreExactAndTruncated) {
  // The last three digits tell truncation from rounding: 123456789 ns must give .123456, where
  // rounding would give .123457.
  const time::Time t = time::Date(2026, 3, 4, 5, 6, 7, 123456789);
  EXPECT_EQ(formatInstant(t), "2026-03-04T05:06:07.123456Z");
  // The same instant at an offset of one hour is still written in UTC, so the text does not depend
  // on the offset a time carries.
  EXPECT_EQ(formatInstant(t.WithOffset(3600)), "2026-03-04T05:06:07.123456Z");
  auto back = parseInstant("2026-03-04T05:06:07.123456Z");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, t.TruncateMicro());
  EXPECT_EQ(back->Offset(), 0);
  // One instant has one spelling: exactly six fraction digits, capital T and Z, no numeric offset
  // and no space around it. Dates that do not exist, such as February 30, are refused and not
  // rolled over into March.
  for (std::string bad :
       {"2026-03-04T05:06:07.123Z", "2026-03-04T05:06:07.1234567Z", "2026-03-04T05:06:07.123456z",
        "2026-03-04t05:06:07.123456Z", "2026-03-04T06:06:07.123456+01:00", " 2026-03-04T05:06:07.123456Z",
        "2026-03-04T05:06:07.123456Z ", "2026-02-30T05:06:07.123456Z", "2026-03-04T24:06:07.123456Z", ""}) {
    auto r = parseInstant(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(errors::Is(r.error(), kErrInvalidInstant)) << bad;
  }
}

TEST(Count, OnlyCanonicalNonNegativeDecimals) {
  struct Case {
    std::string in;
    bool ok;
    std::int64_t value;
  };
  // The largest int64 passes and the number after it is refused, not wrapped or clamped. Signs,
  // leading zeros and spaces are refused, so a count that parses is spelled the way it would be
  // written.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"7", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"01", false, 0},
      {"00", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"1 ", false, 0},
      {" 1", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseCount(c.in);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_TRUE(errors::Is(r.error(), kErrInvalidCount));
    }
  }
}

TEST(Payload, EncodingFollowsTheBytes) {
  struct Case {
    std::string bytes, encoding, text;
  };
  // Valid JSON is kept byte for byte, with its spacing and final newline. Cut JSON and the empty
  // payload fall back to text. A NUL byte forces base64 although it is valid UTF-8; the explicit
  // length 3 keeps the literal from ending at it.
  const std::vector<Case> cases = {
      {"", "text", ""},
      {"null", "json", "null"},
      {"1", "json", "1"},
      {"{\n  \"a\": [1, 2]\n}\n", "json", "{\n  \"a\": [1, 2]\n}\n"},
      {"plain words", "text", "plain words"},
      {"{\"a\":", "text", "{\"a\":"},
      {std::string("a\0b", 3), "base64", "YQBi"},
      {"\xff\xfe", "base64", "//4="},
  };
  for (const auto& c : cases) {
    const EncodedPayload e = encodePayload(c.bytes);
    EXPECT_EQ(e.encoding, c.encoding) << c.bytes;
    EXPECT_EQ(e.text, c.text) << c.bytes;
    auto back = decodePayload(e.encoding, e.text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Payload, DecodingRefusesOtherSpellings) {
  struct Case {
    std::string encoding, text;
    Error want;
  };
  // "YR==" would decode to the same byte as "YQ==", but its unused low bits are not zero. Missing
  // padding, a line break or a space inside are refused too, and encoding names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"json", "{\"a\":", kErrPayloadNotJSON}, {"json", "", kErrPayloadNotJSON},
      {"base64", "YQ", kErrInvalidBase64},     {"base64", "YQ==\n", kErrInvalidBase64},
      {"base64", "YR==", kErrInvalidBase64},   {"base64", "Y Q==", kErrInvalidBase64},
      {"hex", "61", kErrUnknownEncoding},      {"JSON", "1", kErrUnknownEncoding},
  };
  for (const auto& c : cases) {
    auto r = decodePayload(c.encoding, c.text);
    ASSERT_FALSE(r) << c.encoding << " " << c.text;
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << c.encoding << " " << c.text << ": " << r.error().Text();
  }
}

Header sampleHeader() {
  Header h;
  h.Format = std::string(kFormat);
  h.Program = "veltrano-server 1.2.3";
  // 600000 ns are 600 microseconds, which the created line shows as .000600.
  h.CreatedAt = time::Date(2026, 1, 2, 3, 4, 5, 600000);
  h.Pharmacy = "apo-1";
  h.PharmacyName = "Apotheke am Markt";
  h.Documents = 3;
  h.IndexEntries = 1;
  // Given with staff first, while the pairs list batches first.
  h.Collections = {{"staff", 1}, {"batches", 2}};
  h.Attestations = {{std::string(64, 'a'), "sig"}};
  return h;
}

TEST(Header, PairsInFileOrder) {
  auto pairs = sampleHeader().pairs();
  ASSERT_TRUE(pairs) << pairs.error().Text();
  // Eleven fixed keys come first, then one line for each collection, sorted by name. Members the
  // sample leaves unset still get their line, as "" or "0", and the attestations appear as their
  // number.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"format", "veltrano-sql-backup/1"},
      {"program", "veltrano-server 1.2.3"},
      {"created", "2026-01-02T03:04:05.000600Z"},
      {"pharmacy", "apo-1"},
      {"pharmacy-name", "Apotheke am Markt"},
      {"master-key-id", ""},
      {"documents", "3"},
      {"document-index", "1"},
      {"journal-entries", "0"},
      {"journal-head", ""},
      {"release-attestations", "1"},
      {"collection/batches", "2"},
      {"collection/staff", "1"},
  };
  EXPECT_EQ(*pairs, want);
}

TEST(Header, PairsNameTheKeyOfAValueACommentCannotCarry) {
  for (const std::string& name :
       std::vector<std::string>{"Apotheke ", std::string(513, 'x'), "Apotheke\u2028Nord", "Apotheke\tNord"}) {
    Header h = sampleHeader();
    h.PharmacyName = name;
    auto pairs = h.pairs();
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error().Text(), "sqlbackup: header pharmacy-name holds a character a comment line cannot carry");
  }
  Header h = sampleHeader();
  h.Program = "\nx";
  ASSERT_FALSE(h.pairs());
  EXPECT_EQ(h.pairs().error().Text(), "sqlbackup: header program holds a character a comment line cannot carry");
}

TEST(Header, FieldTableParsesWhatItRenders) {
  const Header h = sampleHeader();
  Header back;
  for (const HeaderField& f : HeaderFields()) {
    // This key renders a count, from which the signatures cannot be rebuilt, so it has no setter.
    if (!f.set) {
      EXPECT_EQ(f.key, "release-attestations");
      continue;
    }
    // A setter returns an error, which is false when the value was taken.
    ASSERT_FALSE(f.set(back, f.get(h))) << f.key;
  }
  auto a = h.pairs(), b = back.pairs();
  ASSERT_TRUE(a && b);
  // Only the attestation count and collections are held apart from the fixed keys' setters.
  EXPECT_EQ(std::vector(a->begin(), a->begin() + 10), std::vector(b->begin(), b->begin() + 10));
  // A count setter keeps the rule of parseCount and refuses the leading zero.
  EXPECT_TRUE(HeaderFields()[6].set(back, "01"));
}

TEST(Header, Consistency) {
  struct Case {
    std::string pharmacy, masterKey, head;
    std::int64_t entries;
    bool ok;
  };
  const std::string head(64, 'f');
  // A pharmacy is required. The master key ID is empty or 16 lower-case hex digits. The journal
  // head is empty exactly when there are no entries, and otherwise 64 lower-case hex digits.
  const std::vector<Case> cases = {
      {"apo-1", "", "", 0, true},
      {"apo-1", "0123456789abcdef", head, 2, true},
      {"", "", "", 0, false},
      {"apo-1", "0123456789ABCDEF", "", 0, false},
      {"apo-1", "0123456789abcde", "", 0, false},
      {"apo-1", "", head, 0, false},
      {"apo-1", "", "", 1, false},
      {"apo-1", "", std::string(64, 'F'), 1, false},
  };
  for (const auto& c : cases) {
    Header h;
    h.Pharmacy = c.pharmacy;
    h.MasterKeyID = c.masterKey;
    h.JournalHead = c.head;
    h.JournalEntries = c.entries;
    EXPECT_EQ(h.consistent(), c.ok) << c.pharmacy << " " << c.masterKey << " " << c.head << " " << c.entries;
  }
}

}  // namespace
}  // namespace veltrano::store::sqlbackup
