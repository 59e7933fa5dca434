/*
 * Pins the JSON form of the records from both sides: the exact bytes EncodeJSON writes, and the
 * texts DecodeJSON accepts or refuses. The tables set accepted spellings beside near misses,
 * because decoding takes a text only when encoding would write the same bytes. Most texts go
 * through decodeText, which wraps them in an in-memory reader. The last two tests look at the
 * reading itself: how much is consumed, what happens to the target, and how a failing stream ends.
 * The tests share constants but no changing state, so they can run in any order.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "server/internal/networkhardware/networkhardware.h"
#include "server/internal/networkhardware/rig_test.h"

namespace veltrano::networkhardware {
namespace {

using testing::stringReader;

// The notice's members stand directly beside remainingMillis, and the unset job, devices, scale
// and commission have no keys. Renaming or reordering a field in JsonFields breaks the match.
constexpr std::string_view kGoldenMetadata =
    R"({"version":1,"payloadBytes":0,"command":{"remainingMillis":1999,"expiresAt":"2026-03-10T12:00:00Z",)"
    R"("id":"0123456789abcdef0123456789abcdef","generation":"fedcba9876543210fedcba9876543210","kind":"printers",)"
    R"("tenant":"demo"}})";

// The returned Error is true on failure, so the tables below read !decodeText(...) as "accepted".
template <class T>
Error decodeText(std::string text, T& out, std::int64_t limit = 4096) {
  stringReader r(std::move(text));
  return DecodeJSON(r, limit, out);
}

TEST(Codec, EncodesTheGoldenMetadata) {
  // Version is not set here, so the golden text's "version":1 comes from the member's default.
  frameMetadata m;
  m.Command.RemainingMillis = 1999;
  m.Command.Notice = {time::Date(2026, 3, 10, 12, 0, 0), "0123456789abcdef0123456789abcdef",
                      "fedcba9876543210fedcba9876543210", "printers", "demo"};
  auto text = EncodeJSON(m, kMaxMetadataBytes);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kGoldenMetadata);
  // The exact size gives the refusal below its meaning: 221 is one byte too few.
  EXPECT_EQ(text->size(), 222u);
  frameMetadata back;
  ASSERT_FALSE(decodeText(std::string(kGoldenMetadata), back));
  EXPECT_EQ(back.Command, m.Command);
  // A limit below the encoding refuses it.
  auto small = EncodeJSON(m, 221);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), kErrDenied);
}

TEST(Codec, AcceptsOnlyTheCanonicalForm) {
  struct row {
    std::string body;
    bool ok;
  };
  const row claims[] = {
      {R"({"id":"abc"})", true},
      {R"({"id":""})", true},
      {R"({})", false},  // the member is not optional
      {R"({"id":"abc","x":1})", false},
      {R"({"ID":"abc"})", false},
      {R"({"id": "abc"})", false},
      {R"({"id":"abc"} )", false},
      {R"( {"id":"abc"})", false},
      {R"({"id":"abc","id":"abc"})", false},
      {R"({"id":"\u003c\u003e\u0026"})", true},
      {R"({"id":"<"})", false},
      {R"({"id":"\u00e9"})", false},
      {"{\"id\":\"\xc3\xa9\"}", true},
      {R"({"id":"\/"})", false},
      {R"({"id":"\n\t\u0001"})", true},
      {R"({"id":"\u000a"})", false},
      {R"({"id":"\u0001\u001F"})", false},
      {"{\"id\":\"\xff\"}", false},  // written back as \ufffd
      {R"({"id":"\ufffd"})", false},
      {"{\"id\":\"\xef\xbf\xbd\"}", true},
      {"[]", false},
      {"", false},
  };
  for (const auto& r : claims) {
    ClaimRequest c;
    EXPECT_EQ(!decodeText(r.body, c), r.ok) << r.body;
  }
  // "null" already fails on its first byte, which must be '{'. The variants with a space or
  // newline fail because an Empty encodes to exactly two bytes.
  const row empties[] = {{"{}", true}, {"{ }", false}, {"{}\n", false}, {"null", false}, {"", false}};
  for (const auto& r : empties) {
    Empty e;
    EXPECT_EQ(!decodeText(r.body, e), r.ok) << r.body;
  }
}

TEST(Codec, TimesAndIntegersHaveOneSpelling) {
  // The number is put in bare and the time between quotes, so each row can misspell one of them
  // while the rest of the body stays canonical. The row with -5 passes because the codec judges
  // spelling, not range.
  const std::string head = R"({"remainingMillis":)";
  const std::string tail =
      R"(","id":"0123456789abcdef0123456789abcdef","generation":"fedcba9876543210fedcba9876543210",)"
      R"("kind":"printers","tenant":"demo"})";
  struct row {
    // The offset +01:00 is accepted as written, but UTC must be Z, and a fraction must not end in
    // zeros: .5 passes where .50 does not.
    std::string millis, time;
    bool ok;
  } rows[] = {
      {"1999", "2026-03-10T12:00:00Z", true},        {"-5", "2026-03-10T12:00:00.5Z", true},
      {"0", "2026-03-10T12:00:00.123456789Z", true}, {"0", "2026-03-10T13:00:00+01:00", true},
      {"0", "2026-03-10T12:00:00+00:00", false},     {"0", "2026-03-10T12:00:00.50Z", false},
      {"0", "2026-03-10T12:00:00.000Z", false},      {"0", "2026-03-10t12:00:00Z", false},
      {"1.0", "2026-03-10T12:00:00Z", false},        {"1e3", "2026-03-10T12:00:00Z", false},
      {"01", "2026-03-10T12:00:00Z", false},         {"-0", "2026-03-10T12:00:00Z", false},
  };
  for (const auto& r : rows) {
    Command c;
    const std::string body = head + r.millis + R"(,"expiresAt":")" + r.time + tail;
    EXPECT_EQ(!decodeText(body, c), r.ok) << body;
  }
}

TEST(Codec, FloatsInTheirShortestForm) {
  // The values sit on both sides of the switch to exponents: 0.000001 is written out and 1e-7 is
  // not, and 123456789012345680000 is written out while 1e21 becomes 1e+21.
  struct row {
    double value;
    std::string text;
  } rows[] = {{62.5, "62.5"}, {1.0, "1"},      {0.000001, "0.000001"},
              {1e-7, "1e-7"}, {1e21, "1e+21"}, {123456789012345680000.0, "123456789012345680000"},
              {0.1, "0.1"},   {0, "0"}};
  for (const auto& r : rows) {
    Result res;
    printing::PrinterInfo p;
    p.Name = "Zebra";
    p.Media.WidthMM = r.value;
    res.Inventory.emplace();
    res.Inventory->Configured = true;
    res.Inventory->Printers = {p};
    auto text = EncodeJSON(res, kMaxMessageBytes);
    ASSERT_TRUE(text);
    // The trailing comma makes the search match the whole number; without it "62.5" would also be
    // found in "62.50".
    EXPECT_NE(text->find("\"WidthMM\":" + r.text + ","), std::string::npos) << *text;
    Result back;
    ASSERT_FALSE(decodeText(*text, back)) << *text;
    EXPECT_EQ(back, res);
  }
  // Other spellings of the same numbers are refused.
  for (std::string other : {"62.50", "1.0", "1E-7", "1e-07", "1e21", "0.0000001"}) {
    // The text around the number has to stay exactly what the encoder writes. Otherwise a row
    // would be refused for that difference and say nothing about the number.
    const std::string body =
        R"({"inventory":{"Configured":true,"Reachable":false,"Simulated":false,"Partial":false,"Problem":"",)"
        R"("Printers":[{"Capabilities":null,"Name":"Zebra","Default":false,"Model":"","Media":{"Name":"","WidthMM":)" +
        other + R"(,"HeightMM":0}}]}})";
    Result back;
    EXPECT_TRUE(decodeText(body, back)) << body;
  }
  Result nan;
  nan.Inventory.emplace();
  // JSON has no spelling for NaN, so the encoding fails however large the limit is.
  nan.Inventory->Printers.emplace_back().Media = {"x", std::nan(""), 1};
  EXPECT_FALSE(EncodeJSON(nan, kMaxMessageBytes));
}

TEST(Codec, ResultMembersLeftOutWhenEmpty) {
  Result r;
  r.Dispatch = printing::Dispatch{.Printed = true};
  auto text = EncodeJSON(r, 4096);
  ASSERT_TRUE(text);
  // Omission applies to the members of the result itself. Inside a dispatch the false flags are
  // still written.
  EXPECT_EQ(*text, R"({"dispatch":{"Printed":true,"Pending":false,"Deduplicated":false}})");
  Result code;
  code.Code = "print.failed";
  EXPECT_EQ(*EncodeJSON(code, 4096), R"({"code":"print.failed"})");
  Result scale;
  scale.Scale.emplace();
  scale.Scale->Connected = true;
  scale.Scale->Commands = {"tare"};
  EXPECT_EQ(*EncodeJSON(scale, 4096), R"({"scale":{"connected":true,"simulated":false,"commands":["tare"]}})");
  Result devices;
  devices.Devices.emplace();
  devices.Devices->Devices.Printer = "Zebra";
  devices.Devices->ScaleRunning = true;
  EXPECT_EQ(*EncodeJSON(devices, 4096), R"({"devices":{"devices":{"printer":"Zebra"},"scaleRunning":true}})");
  // Each record must also survive the way back, which shows that the left-out members decode as
  // unset.
  for (const Result& each : {r, code, scale, devices}) {
    Result back;
    ASSERT_FALSE(decodeText(*EncodeJSON(each, 4096), back));
    EXPECT_EQ(back, each);
  }
}

TEST(Codec, ReadsAtMostTheLimit) {
  const std::string body = R"({"id":"abcdef"})";  // 15 bytes
  // Values on both sides of the valid range 1 to kMaxMessageBytes. The zero read count shows that
  // the limit is checked before the stream is touched, and "kept" that a refusal does not change
  // the target.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, kMaxMessageBytes + 1}) {
    stringReader r(body);
    ClaimRequest c{"kept"};
    EXPECT_EQ(DecodeJSON(r, limit, c), kErrDenied) << limit;
    EXPECT_EQ(r.reads, 0) << limit;
    EXPECT_EQ(c.ID, "kept");
  }
  {
    stringReader r(body);
    ClaimRequest c;
    EXPECT_FALSE(DecodeJSON(r, 15, c));
    EXPECT_EQ(c.ID, "abcdef");
  }
  {
    // One byte over the limit is refused, and nothing beyond limit + 1 is read.
    stringReader r(body + "and much more", 1);
    ClaimRequest c;
    EXPECT_EQ(DecodeJSON(r, 14, c), kErrDenied);
    // The reader holds 28 bytes, but decoding stops at 14 + 1 = 15, which is enough to know that
    // the message is too long.
    EXPECT_EQ(r.consumed(), 15u);
  }
  {
    // Here the end of the stream finishes the read, not a full buffer.
    ClaimRequest c;
    EXPECT_FALSE(decodeText(body, c, kMaxMessageBytes));
  }
}

TEST(Codec, ReadErrorsAreRefusals) {
  // The first read delivers a complete "{}" and the second one fails. The message has to be
  // refused although the bytes received so far would decode.
  class failing final : public io::Reader {
   public:
    veltrano::Result<std::size_t> Read(std::span<char> buf) override {
      if (first_) {
        first_ = false;
        buf[0] = '{';
        buf[1] = '}';
        return 2;
      }
      return Fail(errors::New("connection reset"));
    }

   private:
    bool first_ = true;
  } r;
  Empty e;
  // Limit 100 gives a buffer of 101 bytes, so after two bytes there is still room and the decoder
  // reads again, which is how it meets the error.
  EXPECT_EQ(DecodeJSON(r, 100, e), kErrDenied);
}

}  // namespace
}  // namespace veltrano::networkhardware
