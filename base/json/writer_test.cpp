/*
 * Pins the exact text the JSON encoder writes, byte for byte, so that a change in escaping, number
 * form or layout shows up as a failed comparison. Tables of input and expected output drive most
 * tests through the free functions, while the structure and raw JSON tests drive a Writer and read
 * its text and kept failure at the end. Failures are compared by their full message, which makes
 * the wording part of what is fixed here. Results are asserted before they are dereferenced, so a
 * failed call ends the test instead of reading a missing value.
 */
#include "base/json/writer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json/value.h"

namespace veltrano::json {
namespace {

TEST(WriterTest, StringEscaping) {
  struct Case {
    std::string in;
    const char* html;   // escaping on (the default)
    const char* plain;  // escaping off
  };
  // The input is a std::string because one case holds a NUL byte and needs its length given.
  // U+2028 and U+2029 are escaped in both columns, and 0x7F passes through unescaped. The literal
  // before "b" is split because b is a hex digit and would otherwise join the \xFE escape.
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"<a href=\"x\">&amp;</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\"",
       "\"<a href=\\\"x\\\">&amp;</a>\""},
      {"back\\slash/", "\"back\\\\slash/\"", "\"back\\\\slash/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\"", "\"\\u2028|\\u2029\""},
      {"a\xFF\xFE"
       "b",
       "\"a\\ufffd\\ufffdb\"", "\"a\\ufffd\\ufffdb\""},          // one per invalid byte
      {"\xE2\x82", "\"\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\""},  // cut sequence
      {"\xC0\xAF", "\"\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\""},  // overlong
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays
      {"\xC3\xA4\xF0\x9F\x98\x80", "\"\xC3\xA4\xF0\x9F\x98\x80\"", "\"\xC3\xA4\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in, true), c.html) << c.in;
    EXPECT_EQ(Quoted(c.in, false), c.plain) << c.in;
  }
}

TEST(WriterTest, FloatForms) {
  struct Case {
    double v;
    int bits;
    const char* out;
  };
  // The rows on both sides of each limit matter: 1e20 and 0.000001 stay in plain digits, 1e21 and
  // 1e-7 switch to exponents. 9007199254740993 is 2^53+1, which a double cannot hold, so it is
  // already ...992 before formatting. 123456789.0f is stored as 123456792; the shortest float32
  // digits are 12345679, padded with one zero to 123456790.
  const Case cases[] = {
      {1.0, 64, "1"},
      {-0.0, 64, "-0"},
      {0.1, 64, "0.1"},
      {1.5, 64, "1.5"},
      {100, 64, "100"},
      {123456789.125, 64, "123456789.125"},
      {1e20, 64, "100000000000000000000"},
      // The shortest digits padded with zeros, not every exact digit.
      {123456789012345680000.0, 64, "123456789012345680000"},
      {9007199254740993.0, 64, "9007199254740992"},
      {0.000123, 64, "0.000123"},
      {-98765.4321, 64, "-98765.4321"},
      {123456789.0f, 32, "123456790"},
      {1e21, 64, "1e+21"},
      {1.5e300, 64, "1.5e+300"},
      {0.000001, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {-2.5e-9, 64, "-2.5e-9"},
      {5e-324, 64, "5e-324"},
      {1e-100, 64, "1e-100"},
      {std::numeric_limits<double>::max(), 64, "1.7976931348623157e+308"},
      {0.1f, 32, "0.1"},
      {3.4028234663852886e38, 32, "3.4028235e+38"},
      {1e-7f, 32, "1e-7"},
  };
  for (const auto& c : cases) {
    auto r = FormatFloat(c.v, c.bits);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out) << c.v;
  }
  EXPECT_EQ(FormatFloat(std::nan("")).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatFloat(INFINITY).error().Text(), "json: unsupported value: +Inf");
  EXPECT_EQ(FormatFloat(-INFINITY).error().Text(), "json: unsupported value: -Inf");
}

TEST(WriterTest, StructureAndStickyFailure) {
  Writer w;
  w.BeginObject();
  // The name holds a < to show that member names are escaped like string values.
  w.Key("a<");
  w.BeginArray();
  w.Int(-1);
  // This is 2^64-1, which would not fit the signed Int.
  w.Uint(18446744073709551615u);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  // Number keeps the trailing zero of 1.10, which a Float would lose.
  w.Number("1.10");
  w.Key("c");
  // Two bytes leave a partial group: the bits 111111 110000 0000, filled up with zeros, give "/wA"
  // and one pad character.
  w.Bytes(std::vector<std::uint8_t>{0xFF, 0x00});
  w.EndObject();
  EXPECT_FALSE(w.Failed());
  EXPECT_EQ(w.Text(), "{\"a\\u003c\":[-1,18446744073709551615,true,null,{},[]],\"b\":1.10,\"c\":\"/wA=\"}");

  Writer bad;
  bad.BeginArray();
  bad.Float(std::nan(""));
  // An infinity on its own would report +Inf, so seeing NaN below proves that the second failure
  // did not replace the first.
  bad.Float(INFINITY);
  bad.EndArray();
  ASSERT_TRUE(bad.Failed());
  EXPECT_EQ(bad.Err().Text(), "json: unsupported value: NaN");  // the first failure is kept
}

TEST(WriterTest, RawJsonIsValidatedAndCompacted) {
  struct Case {
    const char* raw;
    bool escape;
    const char* out;
  };
  // Only white space outside strings goes: "x y" keeps its blank and 2.50 its zero. The row with
  // the escaped quote and backslash checks that the end of a string is found correctly; taking \"
  // for the end would drop the blank after it.
  const Case cases[] = {
      {"{ \"a\" : [ 1 , 2.50 ] ,\n \"b\":\"x y\" }", true, "{\"a\":[1,2.50],\"b\":\"x y\"}"},
      {"\"<&>\"", true, "\"\\u003c\\u0026\\u003e\""},
      {"\"<&>\"", false, "\"<&>\""},
      {"\"\xE2\x80\xA8\"", true, "\"\\u2028\""},
      {"\"\xE2\x80\xA8\"", false, "\"\xE2\x80\xA8\""},  // raw text escapes U+2028 only with HTML escaping
      {"\"\\\" \\\\\" ", true, "\"\\\" \\\\\""},
      {"", true, "null"},
  };
  for (const auto& c : cases) {
    Writer w(EncodeOptions{c.escape});
    w.Raw(c.raw);
    EXPECT_FALSE(w.Failed()) << c.raw;
    EXPECT_EQ(w.Text(), c.out) << c.raw;
  }
  Writer w;
  w.Raw("{\"a\":}");
  ASSERT_TRUE(w.Failed());
  EXPECT_EQ(w.Err().Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character '}' looking for beginning of "
            "value");
}

TEST(WriterTest, ParsedRawIsWrittenAsRawIs) {
  for (const bool escape : {true, false}) {
    // The last text is empty, which both calls must turn into null.
    for (const char* raw :
         {"{ \"a\" : [ 1 , 2.50 ] ,\n \"b\":\"<x y>\" }", "\"\xE2\x80\xA8 &\"", "\"\\\" \\\\\" ", ""}) {
      Writer checked(EncodeOptions{escape}), parsed(EncodeOptions{escape});
      // Writing inside an array also shows that both calls treat the text as one element.
      checked.BeginArray();
      checked.Raw(raw);
      checked.EndArray();
      parsed.BeginArray();
      parsed.ParsedRaw(raw);
      parsed.EndArray();
      EXPECT_FALSE(parsed.Failed());
      EXPECT_EQ(parsed.Text(), checked.Text()) << raw << " escape " << escape;
    }
  }
}

TEST(WriterTest, Indent) {
  auto out = Indent("{\"a\":[1,{}],\"b\":{\"c\":\"x, y\"},\"d\":[]}", ">", "  ");
  ASSERT_TRUE(out);
  // The number 1 sits two levels deep, so its line is the prefix ">" and two indents of two
  // blanks. The comma inside "x, y" breaks no line.
  EXPECT_EQ(*out,
            "{\n>  \"a\": [\n>    1,\n>    {}\n>  ],\n>  \"b\": {\n>    \"c\": \"x, y\"\n>  },\n>  \"d\": []\n>}");
  EXPECT_EQ(Indent("[]", "", "\t").value(), "[]");
  EXPECT_FALSE(Indent("[1,", "", " "));
}

TEST(WriterTest, Base64) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // Lengths of zero to three bytes cover each padding case. The last row yields the values 62, 63,
  // 62, 63 and so reaches both + and /.
  const Case cases[] = {
      {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xFB, 0xFF, 0xBF}, "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy").value(), (std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}));
  struct Bad {
    const char* text;
    const char* err;
  };
  // The offset depends on the fault: an unpadded tail reports the start of its group (0 for "Zg"),
  // a missing second pad reports the end of the text (3 for "Zg="), and data after complete
  // padding reports its first byte (4). The - of the URL alphabet is refused.
  const Bad bad[] = {
      {"Zg", "illegal base64 data at input byte 0"},    {"Zg=x", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 3"},   {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v!", "illegal base64 data at input byte 4"}, {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
  };
  for (const auto& b : bad) {
    auto r = DecodeBase64(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Text(), b.err) << b.text;
  }
}

}  // namespace
}  // namespace veltrano::json
