/*
 * Pins the exact bytes of both payloads and the errors of refused ones. The table cases each start
 * from a valid base record, change it and call Bytes, so a different result comes from that change
 * alone. The drawn tests build on the same protocol and expected text as the plain ones, so a
 * deliberate change of the protocol's format has to be made in kBaseBytes for both.
 */
#include "server/internal/crypto/signpayload/signpayload.h"

#include <functional>

#include <gtest/gtest.h>

namespace veltrano::crypto::signpayload {
namespace {

// Passes every check of Protocol::Bytes. The masses cover both forms of a gram number, 1500 mg as
// 1.5 and 2000 mg as 2, and the 120000000 ns give the milliseconds .120.
Protocol BaseProtocol() {
  Protocol p;
  p.OrderNumber = "VT-1001";
  p.MeasuredMilligrams = 1500;
  p.ExpectedMilligrams = 2000;
  p.ChargeNumber = "CH-7";
  p.RecordedAt = time::Date(2025, 3, 7, 9, 5, 3, 120000000);
  p.SignedBy = "Dr. Anna Schmidt";
  p.SignedAt = time::Date(2025, 3, 7, 9, 6, 0);
  return p;
}

// Compared whole, so member order, the absence of white space and the number form are all checked.
const std::string kBaseBytes =
    R"({"orderNumber":"VT-1001","measuredGrams":1.5,"expectedGrams":2,"chargeNumber":"CH-7",)"
    R"("recordedAt":"2025-03-07T09:05:03.120Z","signedBy":"Dr. Anna Schmidt","signedAt":"2025-03-07T09:06:00.000Z"})";

// Compares the error, a part of the payload or all of it. The masses sit at the edges of the
// allowed range: 0 and 10'000'000 mg pass, -1 and 10'000'001 mg do not.
TEST(ProtocolTest, Bytes) {
  struct Case {
    std::string name;
    std::function<void(Protocol&)> change;
    std::string want;  // the whole payload, or with a leading "~" a part of it
    Error err;
  };
  auto measured = [](std::int64_t mg) { return [mg](Protocol& p) { p.MeasuredMilligrams = mg; }; };
  const Case cases[] = {
      {"base", [](Protocol&) {}, kBaseBytes, Error()},
      {"HTML-safe order number", [](Protocol& p) { p.OrderNumber = "A<1>&\u2028"; },
       R"(~{"orderNumber":"A\u003c1\u003e\u0026\u2028",)", Error()},
      {"order number not trimmed", [](Protocol& p) { p.OrderNumber = " A1 "; }, R"(~{"orderNumber":" A1 ",)", Error()},
      {"invalid UTF-8", [](Protocol& p) { p.SignedBy = "M\xFCller"; }, R"(~"signedBy":"M\ufffdller",)", Error()},
      {"0 mg", measured(0), R"(~"measuredGrams":0,)", Error()},
      {"1 mg", measured(1), R"(~"measuredGrams":0.001,)", Error()},
      {"1050 mg", measured(1050), R"(~"measuredGrams":1.05,)", Error()},
      {"1500 mg", measured(1500), R"(~"measuredGrams":1.5,)", Error()},
      {"2000 mg", measured(2000), R"(~"measuredGrams":2,)", Error()},
      {"10 kg", measured(10'000'000), R"(~"measuredGrams":10000,)", Error()},
      {"above 10 kg", measured(10'000'001), "", kErrWeightOutOfRange},
      {"negative", measured(-1), "", kErrWeightOutOfRange},
      {"expected above 10 kg", [](Protocol& p) { p.ExpectedMilligrams = 10'000'001; }, "", kErrWeightOutOfRange},
      {"expected 12345 mg", [](Protocol& p) { p.ExpectedMilligrams = 12345; }, R"(~"expectedGrams":12.345,)", Error()},
      {"unweighed",
       [](Protocol& p) {
         // The base has 1500 mg measured, so the mass must be cleared as well or the protocol
         // would be refused.
         p.Unweighed = true;
         p.MeasuredMilligrams = 0;
       },
       R"(~"measuredGrams":null,"expectedGrams":2,)", Error()},
      {"unweighed with 5 mg",
       [](Protocol& p) {
         p.Unweighed = true;
         p.MeasuredMilligrams = 5;
       },
       "", kErrWeightOutOfRange},
      {"no charge", [](Protocol& p) { p.ChargeNumber = ""; }, R"(~"chargeNumber":null,)", Error()},
      {"blank charge", [](Protocol& p) { p.ChargeNumber = " "; }, R"(~"chargeNumber":" ",)", Error()},
      {"Berlin summer time",
       [](Protocol& p) {
         // Berlin is two hours ahead of UTC in July, so 11:05 becomes 09:05. The 120.9 ms are cut
         // to 120, where rounding would give 121.
         p.RecordedAt = time::FromCivil(time::LoadZone("Europe/Berlin").value(), 2025, 7, 15, 11, 5, 3, 120900000);
       },
       R"(~"recordedAt":"2025-07-15T09:05:03.120Z",)", Error()},
      {"blank order number", [](Protocol& p) { p.OrderNumber = " \t"; }, "", kErrIncompletePayload},
      {"blank signer", [](Protocol& p) { p.SignedBy = ""; }, "", kErrIncompletePayload},
      {"unset recording time", [](Protocol& p) { p.RecordedAt = time::Time(); }, "", kErrIncompletePayload},
      {"unset signing time", [](Protocol& p) { p.SignedAt = time::Time(); }, "", kErrIncompletePayload},
      {"incomplete before out of range",
       [](Protocol& p) {
         // Two faults at once: completeness is checked before the masses, so the missing signer
         // decides the error.
         p.SignedBy = "";
         p.MeasuredMilligrams = -1;
       },
       "", kErrIncompletePayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protocol p = BaseProtocol();
    c.change(p);
    auto bytes = p.Bytes();
    // A case with an error leaves want empty, so the error has to be looked at first.
    if (c.err) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), c.err) << "returned as it is";
    } else if (c.want.starts_with("~")) {
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_NE(bytes->find(c.want.substr(1)), std::string::npos) << *bytes;
    } else {
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ(*bytes, c.want);
    }
  }
}

DrawnProtocol BaseDrawn() {
  DrawnProtocol d;
  d.Protocol = BaseProtocol();
  d.Account = Account{"u-17", "anna", "pharmacist", "settings", "apotheke-am-markt"};
  d.Image = "data:image/png;base64,iVBORw0K";
  return d;
}

// The expected text has kBaseBytes as the value of the protocol member, so any re-encoding, such
// as escaping its quotes, would show.
TEST(DrawnProtocolTest, NestsTheProtocolBytes) {
  auto bytes = BaseDrawn().Bytes();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, R"({"schema":"veltrano.protocol.drawn","payloadVersion":2,"method":"drawn","protocol":)" +
                        kBaseBytes +
                        R"(,"account":{"id":"u-17","username":"anna","role":"pharmacist","source":"settings",)"
                        R"("tenant":"apotheke-am-markt"},"image":"data:image/png;base64,iVBORw0K"})");
}

// Each change breaks one rule of an otherwise valid record. Role and source are compared exactly,
// so "Admin" is refused where "admin" passes. The negative mass is found only by the inner Bytes
// call, whose error must come through unchanged.
TEST(DrawnProtocolTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(DrawnProtocol&)> change;
    Error err;
  };
  const Case cases[] = {
      {"blank image", [](DrawnProtocol& d) { d.Image = " "; }, kErrIncompletePayload},
      {"no account id", [](DrawnProtocol& d) { d.Account.ID = ""; }, kErrIncompletePayload},
      {"blank username", [](DrawnProtocol& d) { d.Account.Username = "\n"; }, kErrIncompletePayload},
      {"no tenant", [](DrawnProtocol& d) { d.Account.Tenant = ""; }, kErrIncompletePayload},
      {"role Admin", [](DrawnProtocol& d) { d.Account.Role = "Admin"; }, kErrIncompletePayload},
      {"source ldap", [](DrawnProtocol& d) { d.Account.Source = "ldap"; }, kErrIncompletePayload},
      {"the protocol's own error", [](DrawnProtocol& d) { d.Protocol.MeasuredMilligrams = -1; }, kErrWeightOutOfRange},
  };
  for (const Case& c : cases) {
    DrawnProtocol d = BaseDrawn();
    c.change(d);
    auto bytes = d.Bytes();
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error(), c.err) << c.name;
  }
  // All six pairs must pass: role and source are checked separately, and no role is tied to a
  // source.
  for (const char* role : {"admin", "pharmacist", "assistant"}) {
    for (const char* source : {"platform", "settings"}) {
      DrawnProtocol d = BaseDrawn();
      d.Account.Role = role;
      d.Account.Source = source;
      EXPECT_TRUE(d.Bytes()) << role << " " << source;
    }
  }
}

}  // namespace
}  // namespace veltrano::crypto::signpayload
