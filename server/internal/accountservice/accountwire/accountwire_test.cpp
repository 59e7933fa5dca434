/*
 * Checks the account-service records by building one valid sample of each kind and then breaking
 * it in one place at a time. The samples share a fixed instant and a fixed nonce, so their JSON,
 * canonical bytes and one MAC can be compared with literals. Canonical bytes link the parts: the
 * MAC and signature tests take their input from the same Canonical methods that the golden table
 * pins. The validation table runs each altered copy through its own Validate and compares the
 * whole error text. The verification tests sign with the test key, alter or re-sign the record,
 * and use the resulting error to show which check runs first.
 */
#include "server/internal/accountservice/accountwire/accountwire.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/accountservice/accountwire/testdata/test_key.h"

namespace veltrano::accountwire {
namespace {

using ::testing::HasSubstr;

// The golden bytes hold this instant as the decimal text 1772357400, so moving it invalidates the
// canonical forms, the MAC vector and the JSON literals together.
const time::Time kAt = time::Date(2026, 3, 1, 9, 30, 0, 0);

// Bytes 0 to 31 in order are easy to spot in the golden hex as 000102 to 1f, and they are not all
// zero, which Validate would report as a missing nonce.
Nonce TestNonce() {
  Nonce n;
  for (std::size_t i = 0; i < n.bytes.size(); ++i) n.bytes[i] = static_cast<std::uint8_t>(i);
  return n;
}

// The offset may be negative: At(-3600) is 1772353800, one hour before the base instant.
Time At(int seconds_after = 0) { return NewTime(kAt.Add(std::chrono::seconds(seconds_after))); }

// These samples are aggregate initialised, so the values follow the declaration order of the
// members; reordering string members in the header would still compile but put values in the wrong
// fields.
Request GoodRequest() { return Request{"inst-1", "ph-1", "u-1", TestNonce(), At(), "host.local", "1.4.0", "stable"}; }
PINSignInRequest GoodPINSignIn() { return PINSignInRequest{"inst-1", "ph-1", "u-1", TestNonce(), At(), "1234"}; }
PINAccountsRequest GoodPINAccounts() { return PINAccountsRequest{"inst-1", "ph-1", TestNonce(), At()}; }
// The second client leaves its instance, name, version and last-seen time unset, which a valid
// report may do. The umlaut in the update message makes the canonical length count bytes, not
// characters: the five letters take 6 bytes.
ServerReportRequest GoodReport() {
  ServerReportRequest r{"inst-1", "ph-1", TestNonce(), At(), "1.4.0", At(-3600), {}, {}};
  r.clients = {{"dev-1", "inst-2", "Waage 1", "1.3.9", "online", At(-60)}, {"dev-2", "", "", "", "unknown", Time()}};
  r.update = {"sch-1", "installing", "läuft"};
  return r;
}
// The tab in the text is intended: log text may carry control characters, which a hostname may
// not, and the tab appears as byte 09 in the golden form.
ServerLogsRequest GoodLogs() {
  return ServerLogsRequest{"inst-1", "ph-1", TestNonce(), At(), {{"dev-1", "activity", At(), "GET /x\t200"}}};
}
DirectoryResponse GoodDirectory() {
  return DirectoryResponse{TestNonce(), At(), {{"acc-1", "anna@example.org", "Anna", "pharmacist", true}}};
}
ServerReportResponse GoodReportAnswer() { return ServerReportResponse{TestNonce(), At(), "ph-1", std::nullopt}; }
// notBefore comes two hours after scheduledAt, well above the 30-minute minimum that Validate asks
// for; the boundary cases below replace it.
UpdateSchedule GoodSchedule() { return UpdateSchedule{"sch-1", "1.5.0", At(7200), At()}; }
// The token lives for 600 seconds, inside the 30-minute maximum, so cases that change one time
// field fail for that field alone.
ProfileToken GoodToken() { return ProfileToken{"jti-1", "inst-1", "ph-1", "u-1", "pharmacist", At(), At(600)}; }

// Canonical forms and MACs are raw bytes with embedded zeros, so they are compared as hex to keep
// a failure readable.
std::string Hex(std::string_view b) { return codec::HexEncode(b); }

TEST(Time, JSONForms) {
  EXPECT_EQ(*json::Marshal(Time()), "null");
  EXPECT_EQ(*json::Marshal(At()), R"("2026-03-01T09:30:00Z")");
  EXPECT_EQ(Time().String(), "-");

  // An empty want marks a refusal, which works because even the zero time prints as "-" and so has
  // a non-empty expected text.
  struct Case {
    std::string json;
    std::string want;  // empty: refused
    std::string error;
  };
  // A fraction is refused even when it is zero, as in .000Z, whereas another offset is accepted
  // and converted: 10:30 at +01:00 becomes 09:30Z. Expected errors that end in a colon and a space
  // are followed by the underlying cause, which the test leaves open.
  const std::vector<Case> cases = {
      {"null", "-", ""},
      {R"("2026-03-01T09:30:00Z")", "2026-03-01T09:30:00Z", ""},
      {R"("2026-03-01T10:30:00+01:00")", "2026-03-01T09:30:00Z", ""},
      {R"("2026-03-01T09:30:00.5Z")", "", "has a fractional second; the protocol resolves to whole seconds"},
      {R"("2026-03-01T09:30:00.000Z")", "", "has a fractional second"},
      {"1772357400", "", "protocol: timestamp must be a JSON string: "},
      {R"("1 March 2026")", "", "protocol: timestamp \"1 March 2026\" is not RFC 3339: "},
  };
  for (const Case& c : cases) {
    // Starting from a set time shows that JSON null really resets the value; if the reader left
    // its target alone, the null case would print 09:30:05 instead of "-".
    Time t = At(5);
    Error err = json::Unmarshal(c.json, t);
    if (c.want.empty()) {
      ASSERT_TRUE(err) << c.json;
      EXPECT_THAT(err.Text(), HasSubstr(c.error)) << c.json;
    } else {
      ASSERT_FALSE(err) << c.json << ": " << err.Text();
      EXPECT_EQ(t.String(), c.want);
      // Equal text is not enough here: the stored time itself must be at offset 0, also after
      // reading a +01:00 input.
      EXPECT_EQ(t.Plain().Offset(), 0);
    }
  }
}

TEST(Time, WholeSecondsThroughArithmetic) {
  // 999 milliseconds are cut off, not rounded up to the next second.
  const Time t = NewTime(kAt.Add(std::chrono::milliseconds(999)));
  EXPECT_EQ(t.String(), "2026-03-01T09:30:00Z");
  // The sum is truncated again: 09:30:00 plus 1.5 seconds gives 09:30:01. Had the 999 milliseconds
  // survived in t, the sum would be 2.499 seconds and print as 09:30:02.
  EXPECT_EQ(t.Add(std::chrono::milliseconds(1500)).String(), "2026-03-01T09:30:01Z");
  EXPECT_EQ(NewTime(kAt.WithOffset(3600)).Plain().Offset(), 0);
  EXPECT_EQ(t.Unix(), 1772357400);
}

TEST(NonceAndSignature, JSONReading) {
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding.
  const std::string good = TestNonce().String();
  ASSERT_EQ(good.size(), 43u);
  EXPECT_EQ(*ParseNonce(good), TestNonce());

  struct Case {
    std::string json;
    std::string error;
  };
  // The first two cases have one character too few and one too many; their expected text is the
  // prefix shared by the base64url error and the length error, so either may be reported. The
  // padded cases must fail on the "=" itself: the first keeps the right length of 43, and the
  // second is the ordinary padded spelling of a valid nonce.
  const std::vector<Case> nonces = {
      {"\"" + good.substr(0, 42) + "\"", "protocol: nonce is"},
      {"\"" + good + "A\"", "protocol: nonce is"},
      {"\"" + good.substr(0, 42) + "=\"", "protocol: nonce is not base64url: "},
      {"\"" + good + "=\"", "protocol: nonce is not base64url: "},
      {"null", "protocol: nonce must be a JSON string: "},
      {"42", "protocol: nonce must be a JSON string: "},
  };
  for (const Case& c : nonces) {
    Nonce n;
    Error err = json::Unmarshal(c.json, n);
    ASSERT_TRUE(err) << c.json;
    EXPECT_THAT(err.Text(), HasSubstr(c.error)) << c.json;
  }
  // Properly encoded text of 31 bytes gets past the decoder, so this reaches the length check and
  // pins its exact message.
  const std::string short_nonce = codec::Base64URLEncode(std::string(31, 'x'));
  EXPECT_EQ(ParseNonce(short_nonce).error().Text(), "protocol: nonce is 31 bytes, want 32");

  Signature s;
  // Filling the signature first proves that the empty text overwrites it with 64 zero bytes
  // instead of leaving the old contents in place.
  s.bytes.fill(7);
  ASSERT_FALSE(json::Unmarshal(R"("")", s));
  EXPECT_EQ(s, Signature{});
  const std::string sig_text = testkey::Sign("x").String();
  // 64 bytes are 512 bits, hence 86 unpadded characters.
  ASSERT_EQ(sig_text.size(), 86u);
  ASSERT_FALSE(json::Unmarshal("\"" + sig_text + "\"", s));
  EXPECT_EQ(*json::Marshal(s), "\"" + sig_text + "\"");
  EXPECT_EQ(json::Unmarshal(R"("AAAA")", s).Text(), "protocol: signature is 3 bytes, want 64");
  EXPECT_THAT(json::Unmarshal("1", s).Text(), HasSubstr("protocol: signature must be a JSON string: "));
}

TEST(Records, JSONMemberOrderAndOmissions) {
  Request r = GoodRequest();
  // An empty channel is left out of the JSON altogether, while the members that remain keep their
  // fixed order, since the whole text is compared.
  r.channel.clear();
  EXPECT_EQ(*json::Marshal(r),
            R"({"instanceId":"inst-1","pharmacyId":"ph-1","userId":"u-1","nonce":")" + TestNonce().String() +
                R"(","timestamp":"2026-03-01T09:30:00Z","hostname":"host.local","version":"1.4.0"})");
  // An empty client list must still be written as [], and an absent schedule as null; neither is
  // dropped the way an empty channel is.
  ServerReportRequest report = GoodReport();
  report.clients.clear();
  EXPECT_THAT(*json::Marshal(report), HasSubstr(R"("clients":[],"update":{"scheduleId")"));
  EXPECT_THAT(*json::Marshal(GoodReportAnswer()), HasSubstr(R"("pharmacyId":"ph-1","schedule":null})"));
}

// Every record's canonical form, pinned by bytes written independently of this code.
TEST(Canonical, GoldenBytes) {
  // The optional schedule has two canonical shapes, so both are pinned: a one-byte flag 00 when it
  // is absent, or the flag 01 followed by id, target version, notBefore and scheduledAt.
  ServerReportResponse scheduled = GoodReportAnswer();
  scheduled.schedule = GoodSchedule();
  // This copy differs from the good request only in the two members that the canonical form leaves
  // out, for the equality check after the table.
  Request uncovered = GoodRequest();
  uncovered.version = "9.9.9";
  uncovered.channel = "beta";
  const std::map<std::string, std::string> got = {
      {"Request", GoodRequest().Canonical()},
      {"PINSignIn", GoodPINSignIn().Canonical()},
      {"PINAccounts", GoodPINAccounts().Canonical()},
      {"ServerReport", GoodReport().Canonical()},
      {"ServerLogs", GoodLogs().Canonical()},
      {"Directory", GoodDirectory().Canonical()},
      {"ReportResponse", GoodReportAnswer().Canonical()},
      {"ReportResponseScheduled", scheduled.Canonical()},
      {"ProfileToken", GoodToken().Canonical()},
      {"AccountSession", AccountSessionRequest{"inst-1", "ph-1", "u-1", TestNonce(), At()}.Canonical()},
  };
  // Every field is a 4-byte big-endian length followed by its bytes, beginning with a label for
  // the record kind. In Request, 00000022 announces the 34-byte label and 00000006 the six bytes
  // of inst-1. Times are decimal Unix seconds, the zero time is an empty field, list counts are
  // decimal text, and booleans are one byte of 00 or 01. The lengths keep field boundaries
  // unambiguous. A change to these bytes changes what MACs and signatures cover, so both ends
  // would have to change together.
  const std::map<std::string, std::string> want = {
      {"Request",
       "0000002276656c7472616e6f2d6163636f756e742f76312f726f737465722d7265717565737400000006696e73742d310000000470682d3"
       "100000003752d3100000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0000000a3137373233353734"
       "30300000000a686f73742e6c6f63616c"},
      {"PINSignIn",
       "0000002776656c7472616e6f2d6163636f756e742f76312f70696e2d7369676e2d696e2d7265717565737400000006696e73742d3100000"
       "00470682d3100000003752d3100000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0000000a313737"
       "323335373430300000000431323334"},
      {"PINAccounts",
       "0000002876656c7472616e6f2d6163636f756e742f76312f70696e2d6163636f756e74732d7265717565737400000006696e73742d31000"
       "0000470682d3100000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0000000a313737323335373430"
       "30"},
      {"ServerReport",
       "0000002976656c7472616e6f2d6163636f756e742f76312f7365727665722d7265706f72742d7265717565737400000006696e73742d310"
       "000000470682d3100000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0000000a3137373233353734"
       "303000000005312e342e300000000a313737323335333830300000000132000000056465762d3100000006696e73742d320000000757616"
       "16765203100000005312e332e39000000066f6e6c696e650000000a31373732333537333430000000056465762d32000000000000000000"
       "00000000000007756e6b6e6f776e00000000000000057363682d310000000a696e7374616c6c696e67000000066cc3a4756674"},
      {"ServerLogs",
       "0000002776656c7472616e6f2d6163636f756e742f76312f7365727665722d6c6f67732d7265717565737400000006696e73742d3100000"
       "00470682d3100000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0000000a31373732333537343030"
       "0000000131000000056465762d310000000861637469766974790000000a313737323335373430300000000a474554202f7809323030"},
      {"Directory",
       "0000002676656c7472616e6f2d6163636f756e742f76312f6469726563746f72792d726573706f6e7365000000200001020304050607080"
       "90a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0000000a313737323335373430300000000131000000056163632d310000001061"
       "6e6e61406578616d706c652e6f726700000004416e6e610000000a706861726d61636973740000000101"},
      {"ReportResponse",
       "0000002a76656c7472616e6f2d6163636f756e742f76312f7365727665722d7265706f72742d726573706f6e73650000002000010203040"
       "5060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0000000a313737323335373430300000000470682d310000000100"},
      {"ReportResponseScheduled",
       "0000002a76656c7472616e6f2d6163636f756e742f76312f7365727665722d7265706f72742d726573706f6e73650000002000010203040"
       "5060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0000000a313737323335373430300000000470682d3100000001010000"
       "00057363682d3100000005312e352e300000000a313737323336343630300000000a31373732333537343030"},
      {"ProfileToken",
       "0000002176656c7472616e6f2d6163636f756e742f76312f70726f66696c652d746f6b656e000000056a74692d3100000006696e73742d3"
       "10000000470682d3100000003752d310000000a706861726d61636973740000000a313737323335373430300000000a3137373233353830"
       "3030"},
      {"AccountSession",
       "0000002b76656c7472616e6f2d6163636f756e742f76312f6163636f756e742d73657373696f6e2d7265717565737400000006696e73742"
       "d310000000470682d3100000003752d3100000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f000000"
       "0a31373732333537343030"},
  };
  // The loop follows want, so a record is pinned once it has an entry there; a name with no
  // counterpart in got makes at() throw.
  for (const auto& [name, hex] : want) EXPECT_EQ(Hex(got.at(name)), hex) << name;
  // Version and channel are outside the MAC.
  EXPECT_EQ(uncovered.Canonical(), GoodRequest().Canonical());
  // The explicit size of 5 matters because the literal begins with a NUL: without it the string
  // would be empty, and ends_with would accept any form.
  EXPECT_TRUE(GoodReportAnswer().Canonical().ends_with(std::string("\x00\x00\x00\x01\x00", 5)));
}

TEST(Canonical, RequestMACVector) {
  const std::string secret = "instance-secret-0123456789abcdef";
  // This fixes the MAC as a whole, both the canonical input and the use of the secret as HMAC key,
  // so a failure here while the golden bytes still pass points to the MAC step.
  EXPECT_EQ(Hex(RequestMAC(secret, GoodRequest())), "32f3fb6c309da88627a0d3ae0220e69718b5d95e9c4dafc56002e095292a3599");
  // Each kind's label keeps MACs of equal fields apart.
  PINSignInRequest pin = GoodPINSignIn();
  EXPECT_NE(PINSignInMAC(secret, pin), RequestMAC(secret, GoodRequest()));
  // The MAC is the raw 32-byte digest, not its 64-character hex text.
  EXPECT_EQ(PINAccountsMAC(secret, GoodPINAccounts()).size(), 32u);
  EXPECT_EQ(ServerReportMAC(secret, GoodReport()).size(), 32u);
  EXPECT_EQ(ServerLogsMAC(secret, GoodLogs()).size(), 32u);
}

// The check is type-erased to a function returning Error, so one table can hold cases for records
// of different types.
struct ValidateCase {
  std::string name;
  std::function<Error()> check;
  std::string want;  // empty: passes
};

// Builds a deferred check that applies one change to its own copy of the record and then validates
// it. R is given explicitly at each call, because it cannot be deduced from a lambda passed as a
// std::function or from a braced record.
template <class R>
std::function<Error()> With(R record, std::function<void(R&)> change) {
  // The lambda is mutable because change edits the captured copy, which would otherwise be const.
  // The edit stays in that copy, so a second call would apply the change on top of the first.
  return [record, change]() mutable {
    change(record);
    return record.Validate();
  };
}

// Each case expects one complete message, so the table also fixes which rule is reported first
// when a record breaks several.
TEST(Validate, RulesAndLimits) {
  const std::string bad = "protocol: invalid message: ";
  // The ids are numbered to be distinct, so a list of 501 fails on its size and not on a
  // duplicate.
  auto accounts = [](std::size_t n) {
    std::vector<DirectoryAccount> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back({"acc-" + std::to_string(i), "u", "U", "r", true});
    return v;
  };
  // Distinct user ids again; the duplicate case then sets the third entry to u-0, and the error
  // names the later of the two, index 2.
  auto pins = [](std::size_t n) {
    std::vector<PINAccount> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back({"u-" + std::to_string(i), "U"});
    return v;
  };
  // Limits are inclusive: a PIN of 8 bytes, 500 accounts, 8192 bytes of log text and a lead of
  // 1800 seconds pass, while 9, 501, 8193 and 1799 fail. Positions in messages count from zero, so
  // the blank in "u 1" is at position 1. Growing the report to 201 clients also adds blank
  // entries, yet the expected error is the count, so the size is checked before the entries.
  // Presence, phase and log source are matched with exact letter case.
  const std::vector<ValidateCase> cases = {
      {"good request", With<Request>(GoodRequest(), [](Request&) {}), ""},
      {"missing id", With<Request>(GoodRequest(), [](Request& r) { r.pharmacyId.clear(); }), "pharmacyId is missing"},
      {"blank in id", With<Request>(GoodRequest(), [](Request& r) { r.userId = "u 1"; }),
       R"(userId contains " " at position 1)"},
      {"id of 65", With<Request>(GoodRequest(), [](Request& r) { r.instanceId = std::string(65, 'i'); }),
       "instanceId is longer than 64 bytes"},
      {"zero nonce", With<Request>(GoodRequest(), [](Request& r) { r.nonce = Nonce(); }), "nonce is missing"},
      {"no timestamp", With<Request>(GoodRequest(), [](Request& r) { r.timestamp = Time(); }), "timestamp is missing"},
      {"control in host", With<Request>(GoodRequest(), [](Request& r) { r.hostname = "ab\x7f"; }),
       "hostname contains a control character at byte 2"},
      {"host not UTF-8", With<Request>(GoodRequest(), [](Request& r) { r.hostname = "\xff"; }),
       "hostname is not valid UTF-8"},
      {"pin of 8", With<PINSignInRequest>(GoodPINSignIn(), [](auto& r) { r.pin = "12345678"; }), ""},
      {"pin of 9", With<PINSignInRequest>(GoodPINSignIn(), [](auto& r) { r.pin = "123456789"; }),
       "pin is longer than 8 bytes"},
      {"no pin", With<PINSignInRequest>(GoodPINSignIn(), [](auto& r) { r.pin.clear(); }), "pin is missing"},
      {"pin accounts zero nonce", With<PINAccountsRequest>(GoodPINAccounts(), [](auto& r) { r.nonce = Nonce(); }),
       "nonce is missing"},
      {"pin roster 500", With<PINAccountsResponse>({true, pins(500)}, [](auto&) {}), ""},
      {"pin roster 501", With<PINAccountsResponse>({true, pins(501)}, [](auto&) {}),
       "PIN roster has more than 500 accounts"},
      {"disabled roster lists one", With<PINAccountsResponse>({false, pins(1)}, [](auto&) {}),
       "a disabled PIN sign-in lists accounts"},
      {"pin duplicate", With<PINAccountsResponse>({true, pins(3)}, [](auto& r) { r.accounts[2].userId = "u-0"; }),
       "duplicate user id at index 2"},
      {"pin no display name",
       With<PINAccountsResponse>({true, pins(1)}, [](auto& r) { r.accounts[0].displayName = ""; }),
       "accounts.displayName is missing"},
      {"directory 500", With<DirectoryResponse>({TestNonce(), At(), accounts(500)}, [](auto&) {}), ""},
      {"directory 501", With<DirectoryResponse>({TestNonce(), At(), accounts(501)}, [](auto&) {}),
       "directory has more than 500 accounts"},
      {"directory duplicate",
       With<DirectoryResponse>({TestNonce(), At(), accounts(2)}, [](auto& r) { r.accounts[1].id = "acc-0"; }),
       "duplicate account id at index 1"},
      {"directory no role", With<DirectoryResponse>(GoodDirectory(), [](auto& r) { r.accounts[0].role = ""; }),
       "accounts.role is missing"},
      {"directory zero nonce", With<DirectoryResponse>(GoodDirectory(), [](auto& r) { r.nonce = Nonce(); }),
       "nonce is missing"},
      {"directory no time", With<DirectoryResponse>(GoodDirectory(), [](auto& r) { r.serverTime = Time(); }),
       "serverTime is missing"},
      {"token expires at issue", With<ProfileToken>(GoodToken(), [](auto& r) { r.expiresAt = r.issuedAt; }),
       "profile token expiresAt is not after issuedAt"},
      {"token without times", With<ProfileToken>(GoodToken(), [](auto& r) { r.issuedAt = Time(); }),
       "profile token needs issuedAt and expiresAt"},
      {"good report", With<ServerReportRequest>(GoodReport(), [](auto&) {}), ""},
      {"presence letter case",
       With<ServerReportRequest>(GoodReport(), [](auto& r) { r.clients[0].presence = "Online"; }),
       R"(clients[0].presence "Online" is unknown)"},
      {"client twice", With<ServerReportRequest>(GoodReport(), [](auto& r) { r.clients[1].deviceId = "dev-1"; }),
       R"(client "dev-1" is reported twice)"},
      {"client name of 161",
       With<ServerReportRequest>(GoodReport(), [](auto& r) { r.clients[1].name = std::string(161, 'n'); }),
       "clients[1].name is longer than 160 bytes"},
      {"201 clients", With<ServerReportRequest>(GoodReport(), [](auto& r) { r.clients.resize(201); }),
       "more than 200 clients"},
      {"phase without schedule", With<ServerReportRequest>(GoodReport(), [](auto& r) { r.update.scheduleId.clear(); }),
       "an update state without a schedule"},
      {"no update at all", With<ServerReportRequest>(GoodReport(), [](auto& r) { r.update = {}; }), ""},
      {"unknown phase", With<ServerReportRequest>(GoodReport(), [](auto& r) { r.update.phase = "Installed"; }),
       R"(update.phase "Installed" is unknown)"},
      {"no started", With<ServerReportRequest>(GoodReport(), [](auto& r) { r.startedAt = Time(); }),
       "startedAt is missing"},
      {"schedule 30m", With<UpdateSchedule>(GoodSchedule(), [](auto& r) { r.notBefore = At(1800); }), ""},
      {"schedule 29m59s", With<UpdateSchedule>(GoodSchedule(), [](auto& r) { r.notBefore = At(1799); }),
       "schedule.notBefore is less than 30m0s after it was scheduled"},
      {"schedule no notBefore", With<UpdateSchedule>(GoodSchedule(), [](auto& r) { r.notBefore = Time(); }),
       "schedule.notBefore is less than 30m0s after it was scheduled"},
      {"schedule pre-release", With<UpdateSchedule>(GoodSchedule(), [](auto& r) { r.targetVersion = "1.5.0-rc1"; }),
       R"(schedule.targetVersion "1.5.0-rc1" is not a stable release)"},
      {"answer with bad schedule",
       With<ServerReportResponse>(GoodReportAnswer(), [](auto& r) { r.schedule = UpdateSchedule{}; }),
       "schedule.id is missing"},
      {"log text 8192",
       With<ServerLogsRequest>(GoodLogs(), [](auto& r) { r.lines[0].text = std::string(8192, '\x01'); }), ""},
      {"log text 8193", With<ServerLogsRequest>(GoodLogs(), [](auto& r) { r.lines[0].text = std::string(8193, 'x'); }),
       "lines[0].text is empty or longer than 8192 bytes"},
      {"log source case", With<ServerLogsRequest>(GoodLogs(), [](auto& r) { r.lines[0].source = "Activity"; }),
       R"(lines[0].source "Activity" is unknown)"},
      {"no lines", With<ServerLogsRequest>(GoodLogs(), [](auto& r) { r.lines.clear(); }), "no lines"},
      {"2001 lines", With<ServerLogsRequest>(GoodLogs(), [](auto& r) { r.lines.resize(2001, r.lines[0]); }),
       "more than 2000 lines"},
      {"log not UTF-8", With<ServerLogsRequest>(GoodLogs(), [](auto& r) { r.lines[0].text = "\xc3"; }),
       "lines[0].text is not valid UTF-8"},
  };
  for (const ValidateCase& c : cases) {
    Error err = c.check();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      // The sentinel is what callers can test for, while the text names the field; both are
      // checked because a message can be right without wrapping the right error.
      EXPECT_TRUE(errors::Is(err, kErrInvalidMessage)) << c.name;
      EXPECT_EQ(err.Text(), bad + c.want) << c.name;
    }
  }
}

TEST(Verify, RFC8032Vector1) {
  // The public key and signature are the RFC's first Ed25519 test vector, whose message is empty,
  // so verification is checked against values not made by the test key's own signing code.
  const std::string key = *codec::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Signature sig;
  const std::string raw = *codec::HexDecode(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  // The copy does no bounds check, so the decoded text has to be exactly the 64 bytes that the
  // array holds.
  std::copy(raw.begin(), raw.end(), sig.bytes.begin());
  EXPECT_FALSE(VerifyEd25519(key, "", sig));
  // A failed verification returns the bare sentinel, so it can be compared directly; the key error
  // below wraps its sentinel with the actual length and needs errors::Is.
  EXPECT_EQ(VerifyEd25519(key, "x", sig), kErrSignature);
  EXPECT_EQ(VerifyEd25519(key, "", Signature{}), kErrSignature);
  Error short_key = VerifyEd25519(key.substr(1), "", sig);
  EXPECT_TRUE(errors::Is(short_key, kErrInvalidKey));
  EXPECT_EQ(short_key.Text(), "protocol: invalid key: public key is 31 bytes, want 32");
}

// Walks the checks in order by breaking one stage at a time: key length, signature, nonce where
// the function takes one, and then the record's own rules.
TEST(Verify, SignedAnswers) {
  const std::string key = testkey::PublicKey();
  // The signature covers the canonical bytes of the inner directory, not its JSON text.
  SignedDirectoryResponse dir{GoodDirectory(), std::string(testkey::kKeyID),
                              testkey::Sign(GoodDirectory().Canonical())};
  auto ok = VerifyDirectoryResponse(key, dir, TestNonce());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->accounts.size(), 1u);

  Nonce other = TestNonce();
  // Flipping one bit of the last byte turns 31 into 30, so a comparison that stopped short of the
  // end would wrongly accept it.
  other.bytes[31] ^= 1;
  EXPECT_EQ(VerifyDirectoryResponse(key, dir, other).error(), kErrNonceMismatch);
  EXPECT_TRUE(errors::Is(VerifyDirectoryResponse(key.substr(0, 31), dir, TestNonce()).error(), kErrInvalidKey));
  SignedDirectoryResponse tampered = dir;
  // The role is changed after signing, and the new value would pass Validate, so the signature is
  // what catches it.
  tampered.directory.accounts[0].role = "owner";
  EXPECT_EQ(VerifyDirectoryResponse(key, tampered, TestNonce()).error(), kErrSignature);
  // A well-signed directory that breaks a rule still fails, after the signature and nonce.
  SignedDirectoryResponse invalid = dir;
  invalid.directory.accounts[0].role = "";
  // Signing again after the role is cleared gets the record past the signature check and lets
  // Validate be the one to refuse it.
  invalid.signature = testkey::Sign(invalid.directory.Canonical());
  EXPECT_TRUE(errors::Is(VerifyDirectoryResponse(key, invalid, TestNonce()).error(), kErrInvalidMessage));

  ServerReportResponse answer = GoodReportAnswer();
  answer.schedule = GoodSchedule();
  SignedServerReportResponse report{answer, "k", testkey::Sign(answer.Canonical())};
  ASSERT_TRUE(VerifyServerReportResponse(key, report));
  // One minute after scheduling also breaks the 30-minute rule, yet the stale signature must be
  // reported first: rules are not applied to content that has not been verified.
  report.answer.schedule->notBefore = At(60);
  EXPECT_EQ(VerifyServerReportResponse(key, report).error(), kErrSignature);
  // With a fresh signature over the same bad schedule, the outcome moves from the signature error
  // to the invalid-message error.
  report.signature = testkey::Sign(report.answer.Canonical());
  EXPECT_TRUE(errors::Is(VerifyServerReportResponse(key, report).error(), kErrInvalidMessage));

  // Through JSON, as the client reads it (leniently: an undeclared member is ignored).
  auto text = json::Marshal(dir);
  ASSERT_TRUE(text);
  // Replaces the closing brace with one more member and a new brace, giving a valid object with a
  // name the record does not declare.
  std::string lenient = text->substr(0, text->size() - 1) + R"(,"extra":1})";
  SignedDirectoryResponse read;
  ASSERT_FALSE(json::Unmarshal(lenient, read, json::DecodeOptions::Lenient()));
  // Verification rebuilds the canonical bytes from the decoded fields, so the signature survives
  // the JSON round trip and the extra member has no effect on it.
  EXPECT_TRUE(VerifyDirectoryResponse(key, read, TestNonce()));
}

TEST(CheckRequestBody, OnlyTheRosterMembers) {
  const std::string bad = "protocol: invalid message: ";
  // The guard limits what may be present and does not ask for completeness, so a body with just
  // two known members passes. Known members must still hold plain values, not objects or arrays.
  // With two unknown members the error names admin although password stands first in the body, so
  // the report does not follow the body's order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {*json::Marshal(GoodRequest()), ""},
      {R"({"userId":"u","instanceId":"i"})", ""},
      {"null", "body is null, not an object"},
      {"[1]", "body is not a JSON object: JSON array"},
      {"{", "body is not a JSON object: "},
      {R"({"userId":"u","password":"x","admin":true})", R"("admin")"},
      {R"({"hostname":{"a":1}})", R"("hostname" carries a nested value)"},
      {R"({"version":[1]})", R"("version" carries a nested value)"},
  };
  for (const auto& [body, want] : cases) {
    Error err = CheckRequestBody(body);
    if (want.empty()) {
      EXPECT_FALSE(err) << body << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << body;
      EXPECT_TRUE(errors::Is(err, kErrInvalidMessage));
      // A substring match is used because some messages go on after the expected part, such as the
      // parser's reason for the lone brace.
      EXPECT_THAT(err.Text(), HasSubstr(bad + want)) << body;
    }
  }
}

TEST(SmallChecks, ParseRelease) {
  // The optional is compared with a Release directly, so a refused text shows up as a failed
  // comparison and is never dereferenced.
  EXPECT_EQ(ParseRelease("1.2.3"), (Release{1, 2, 3}));
  EXPECT_EQ(ParseRelease("0.10.0"), (Release{0, 10, 0}));
  // Six digits in a part are accepted; the seven-digit 9999999.0.0 below is refused.
  EXPECT_EQ(ParseRelease("999999.0.0"), (Release{999999, 0, 0}));
  // Exactly three plain decimal parts are required: a lone 0 is fine, but a leading zero as in 02,
  // a sign, an empty part, a fourth part or a pre-release suffix is not.
  for (std::string_view bad :
       {"1.02.3", "1.2", "1.2.3-rc1", "9999999.0.0", "1.2.3.4", "", "1..3", ".1.2", "1.2.", "+1.2.3", "a.b.c"}) {
    EXPECT_FALSE(ParseRelease(bad)) << bad;
  }
}

TEST(SmallChecks, ValidatePluginID) {
  // The last id is exactly 40 characters, the longest allowed. A part after a hyphen may be just a
  // digit, as in zeta-2-b, although the id as a whole must begin with a letter.
  for (std::string_view good : std::initializer_list<std::string_view>{
           "plug-1", "a", "zeta-2-b", std::string_view("a234567890123456789012345678901234567890")}) {
    EXPECT_FALSE(ValidatePluginID(good)) << good;
  }
  // Covers an upper-case letter, a leading digit, a trailing, doubled or leading hyphen, the empty
  // id, an underscore, and finally an id of 41 characters, one over the limit.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"Plug", "1plug", "plug-", "plug--x", "", "-a", "a_b",
                                               std::string_view("a2345678901234567890123456789012345678901")}) {
    Error err = ValidatePluginID(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(errors::Is(err, kErrInvalidMessage));
  }
  // The message quotes the refused id and states the form and the length limit together, so it
  // does not tell which of the two was broken.
  EXPECT_EQ(ValidatePluginID("Plug").Text(),
            R"(protocol: invalid message: plugin ID "Plug" is not kebab-case of at most 40 characters)");
}

}  // namespace
}  // namespace veltrano::accountwire
