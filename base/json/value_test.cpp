/*
 * Runs the JSON parser and the Value tree under GoogleTest, from raw text to the values, error
 * texts and byte offsets that come back. Most tests walk a table: a row is parsed, then compared
 * through Marshal, Text, an accessor or the error it must give. ASSERT checks stop a test where
 * going on would read a result or an error that is not there, while EXPECT checks let the
 * remaining rows run. The final test skips the parser and builds its tree with Set and Append.
 */
#include "base/json/value.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/writer.h"

namespace veltrano::json {
namespace {

// The table proves the round trip from text to tree to text; the lines after it prove that range
// and form are judged only when a conversion is asked for.
TEST(ValueTest, NumbersKeepTheirLiteralText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1.0", "1.0"},
      {"1", "1"},
      {"-0", "-0"},
      {"1E+2", "1E+2"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"[1.50,2e-0,0.0]", "[1.50,2e-0,0.0]"},
      {"{\"a\":100000000000000000000000000001}", "{\"a\":100000000000000000000000000001}"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not asked
    // of a successful result.
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->Marshal(), c.out) << c.in;
  }
  auto big = Parse("12345678901234567890123");
  EXPECT_TRUE(big->IsInteger());
  EXPECT_FALSE(big->Int64());  // too large for 64 bits, but kept as text
  // The lower bound itself must convert; code that reads the digits as a positive number first
  // would overflow here, as 9223372036854775808 is one above INT64_MAX.
  EXPECT_EQ(Parse("-9223372036854775808")->Int64().value(), INT64_MIN);
  // The form decides, not the value: 1.0 is whole but has a fraction part, so it is refused.
  EXPECT_FALSE(Parse("1.0")->Int64());
  EXPECT_FALSE(Parse("-1")->Uint64());
  EXPECT_EQ(Parse("1.5e3")->Float64().value(), 1500.0);
  // Overflow and underflow differ: 1e400 is beyond the largest double (about 1.8e308) and fails,
  // while 1e-400 is below the smallest one and becomes 0 without an error.
  EXPECT_FALSE(Parse("1e400")->Float64());
  EXPECT_EQ(Parse("1e-400")->Float64().value(), 0.0);
}

TEST(ValueTest, SyntaxErrorsReadAsTheStandardDecoder) {
  struct Case {
    const char* in;
    const char* err;
  };
  // Two rows need explaining. In 01 the 0 is already a complete number, so the 1 counts as text
  // after the top-level value. In the last row only the first byte, 0xC3, is reported, shown as
  // the code point U+00C3, whose UTF-8 form is C3 83.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"\xC3\xA4", "invalid character '\xC3\x83' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Text(), c.err) << c.in;
    // The error must be reachable as a SyntaxError too, so that callers can tell it by type and
    // need not match its text.
    EXPECT_NE(errors::As<SyntaxError>(v.error()), nullptr) << c.in;
  }
}

TEST(ValueTest, EndInsideATokenNamesTheSpaceTheScannerFeeds) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"\"\\u", "invalid character ' ' in \\u hexadecimal character escape"},
      {"\"\\ud83d\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\ud83d\\", "invalid character ' ' in string escape code"},
      {"[1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"t", "invalid character ' ' in literal true (expecting 'r')"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"{\"a\":nul", "invalid character ' ' in literal null (expecting 'l')"},
      // A token that is complete at the end leaves only the structure unfinished.
      {"[1", "unexpected end of JSON input"},
      {"{\"a\":true", "unexpected end of JSON input"},
      {"\"\\u0041", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Both modes must agree, because the trailing option matters only after a complete first value
    // and these texts do not have one.
    for (const auto& opts : {ParseOptions::Strict(), ParseOptions::Lenient()}) {
      auto v = Parse(c.in, opts);
      ASSERT_FALSE(v) << c.in;
      EXPECT_EQ(v.error().Text(), c.err) << c.in;
      const auto* syntax = errors::As<SyntaxError>(v.error());
      ASSERT_NE(syntax, nullptr) << c.in;
      // The space named in the message is not in the text, so the offset stays at the text's
      // length: 5 for the five bytes of the first row.
      EXPECT_EQ(syntax->Offset(), std::string_view(c.in).size()) << c.in;
    }
  }
}

TEST(ValueTest, TrailingTextDependsOnTheMode) {
  struct Case {
    const char* in;
    Trailing mode;
    bool ok;
  };
  // The pair with } and ] shows that kCloseEnds stops at the closing byte: garbage after } passes,
  // but a second { fails. Under kIgnore even 123abc passes, since the number ends before the a.
  const Case cases[] = {
      {"{\"a\":1}  \n\t", Trailing::kSpaceOnly, true}, {"{\"a\":1} {}", Trailing::kSpaceOnly, false},
      {"{\"a\":1}}", Trailing::kSpaceOnly, false},     {"{\"a\":1} }garbage", Trailing::kCloseEnds, true},
      {"{\"a\":1}]", Trailing::kCloseEnds, true},      {"{\"a\":1} {\"b\":2}", Trailing::kCloseEnds, false},
      {"{\"a\":1} {\"b\":", Trailing::kIgnore, true},  {"123abc", Trailing::kIgnore, true},
  };
  for (const auto& c : cases) {
    ParseOptions o;
    o.trailing = c.mode;
    auto v = Parse(c.in, o);
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (!v) {
      // Each refused row has a good first value, so the failure has to match kErrTrailingData and
      // not be just some syntax error.
      EXPECT_TRUE(errors::Is(v.error(), kErrTrailingData)) << c.in;
    }
  }
  auto p = ParsePrefix("[1] [2]", ParseOptions::Lenient());
  ASSERT_TRUE(p);
  // The first value fills bytes 0 to 2, so the end is 3; the space after it is not consumed.
  EXPECT_EQ(p->end, 3u);
  // A broken first value is still refused in lenient mode.
  EXPECT_FALSE(Parse("{\"a\":", ParseOptions::Lenient()));
}

TEST(ValueTest, DuplicateNamesFoldedAtEveryLevel) {
  ParseOptions strict;
  strict.reject_duplicate_names = true;
  struct Case {
    const char* in;
    const char* dup;  // nullptr: accepted
  };
  // The row with the sharp s is accepted because only full folding would turn that letter into ss;
  // simple folding maps one character to one. Its literal is split since the e that follows would
  // otherwise be read as a further hex digit of \x9F.
  const Case cases[] = {
      {"{\"a\":1,\"b\":2}", nullptr},
      {"{\"a\":1,\"a\":2}", "a"},
      {"{\"name\":1,\"NAME\":2}", "NAME"},
      {"{\"x\":{\"id\":1,\"iD\":2}}", "iD"},
      {"[{\"a\":1},{\"a\":2}]", nullptr},               // separate objects
      {"{\"k\":1,\"\\u212a\":2}", "\xE2\x84\xAA"},      // KELVIN SIGN folds to k
      {"{\"\xC3\xA4\":1,\"\xC3\x84\":2}", "\xC3\x84"},  // ä and Ä
      {"{\"stra\xC3\x9F"
       "e\":1,\"STRASSE\":2}",
       nullptr},  // simple folding only
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in, strict);
    if (c.dup == nullptr) {
      EXPECT_TRUE(v) << c.in << ": " << v.error().Text();
      continue;
    }
    ASSERT_FALSE(v) << c.in;
    const auto* d = errors::As<DuplicateNameError>(v.error());
    ASSERT_NE(d, nullptr) << v.error().Text();
    EXPECT_EQ(d->Name(), c.dup);
  }
  // Without the option duplicates are kept in order and lookups take the last.
  auto v = Parse("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Members().size(), 3u);
  EXPECT_EQ(v->Find("a")->Text(), "3");
  // Lookup compares names exactly; folding plays a part only in the duplicate check.
  EXPECT_EQ(v->Find("A"), nullptr);
}

TEST(ValueTest, AFailedDocumentLeavesNothingForTheNext) {
  // Children of open containers wait between documents on the same thread; a failure must not leak
  // them into the next document.
  for (const char* broken : {"[[1,2],{\"a\":[3,{\"b\":", "{\"a\":[1,2,{\"c\":{}}],\"d\":x", "[[[[[[1]]]]]"}) {
    // The three texts fail in different ways: one ends inside nested containers, one meets a bad
    // byte after finished children, and one has six opening brackets but five closing ones.
    EXPECT_FALSE(Parse(broken)) << broken;
    auto v = Parse("{\"x\":[4,[5]],\"y\":{\"z\":\"6\"}}");
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->Marshal(), "{\"x\":[4,[5]],\"y\":{\"z\":\"6\"}}");
    ASSERT_EQ(v->Find("x")->Items().size(), 2u);
    // Offsets count from the start of the whole document and the end is exclusive: the inner [5]
    // takes bytes 8, 9 and 10.
    EXPECT_EQ(v->Find("x")->Items()[1].SourceBegin(), 8u);
    EXPECT_EQ(v->Find("x")->Items()[1].SourceEnd(), 11u);
  }
}

TEST(ValueTest, SizeAndDepthLimits) {
  // The text is 7 bytes long, so a limit of 6 refuses it and a limit of 7 lets it pass; the limit
  // is inclusive.
  auto too_large = Parse("[1,2,3]", ParseOptions::Strict(6));
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(errors::Is(too_large.error(), kErrTooLarge));
  EXPECT_TRUE(Parse("[1,2,3]", ParseOptions::Strict(7)));

  // The default max_depth is 10000, so this is the deepest text accepted, and one more level must
  // fail at its opening bracket.
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto deep = Parse(ok);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->Marshal(), ok);
  const Value copy = *deep;  // copying, comparing and destroying must not recurse per level
  EXPECT_EQ(copy, *deep);
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  auto refused = Parse(too_deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid character '[' exceeded max depth");
}

TEST(ValueTest, StringsDecodeToValidUtf8) {
  struct Case {
    const char* in;
    // A std::string and not a const char*, because the last row expects a single NUL byte, which
    // would end a C string at once.
    std::string out;
  };
  // The surrogate pair joins as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is F0 9F 98 80 in
  // UTF-8. Some literals are split so that a following A or b is not taken as part of the hex
  // escape before it.
  const Case cases[] = {
      {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "a\"\\/\b\f\n\r\t"},
      {"\"\\u00e4\\u20AC\"", "\xC3\xA4\xE2\x82\xAC"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},  // surrogate pair
      {"\"\\ud83d!\"", "\xEF\xBF\xBD!"},           // lone high surrogate
      {"\"\\ude00\"", "\xEF\xBF\xBD"},             // lone low surrogate
      {"\"\\ud83d\\u0041\"",
       "\xEF\xBF\xBD"
       "A"},  // high then a plain escape
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},                                                         // invalid byte
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate: three bytes
      {"\"\\u0000\"", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->Text(), c.out) << c.in;
  }
}

TEST(ValueTest, EqualComparesDocuments) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"{\"a\":1,\"b\":[true,null]}", "{ \"b\" : [true, null], \"a\" : 1 }", true},
      {"1", "1.0", false},
      {"100", "1e2", false},
      {"\"\\u0041\"", "\"A\"", true},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}", true},  // the later member is the effective one
      {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
      {"[1,2]", "[2,1]", false},
      {"null", "false", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    // Both sides go through the parser, so differences in spacing and escapes are gone before the
    // comparison, while number spelling is still there.
    EXPECT_EQ(Equal(Parse(c.a).value(), Parse(c.b).value()), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(ValueTest, BuiltInCode) {
  // Starts as null; the first Set turns it into an object.
  Value doc;
  doc.Set("name", Value::String("x"));
  doc.Set("n", Value::Int(-3));
  // The replaced member keeps its place, so name still comes before n in the output.
  doc.Set("name", Value::String("y"));  // replaces
  // Set returns the stored value, not a copy, so Append changes the document itself. Members live
  // in a vector that a later Set may reallocate, so such a reference should be used at once, or
  // looked up again as the next line does.
  doc.Set("list", Value::Array()).Append(Value::Float(0.5).value());
  doc.Find("list")->Append(Value::Number("1.0"));
  EXPECT_EQ(doc.Marshal(), "{\"name\":\"y\",\"n\":-3,\"list\":[0.5,1.0]}");
  // JSON allows no leading zero. A bad literal counts as a programming error and throws, whereas
  // NaN below is a matter of data and comes back as a failed Result.
  EXPECT_THROW(Value::Number("01"), std::exception);
  EXPECT_FALSE(Value::Float(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
}  // namespace veltrano::json
