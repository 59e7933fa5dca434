/*
 * Checks the journal's validity rules mostly by building an entry that passes, changing one thing
 * and comparing the verdict. validFlow and validPrint supply those starting entries, while outcome
 * and wire build results in the journal's form and in the wire's form. The begin text is kept in
 * the exact form the encoder writes, with its two digests fixed as constants, so a change to the
 * encoding or the digest shows up in the golden test. Flows whose begin text is altered need their
 * digests computed again, or they would be refused for the digest and not for the rule under test.
 */
#include "server/app/hardware/local_print_journal.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/codec.h"
#include "base/json/record.h"
#include "server/app/common/tables.h"

namespace veltrano::app {
namespace {

constexpr std::string_view kFlowID = "00112233445566778899aabbccddeeff";
// Must match the encoder's output byte for byte. A reordered member or an added space would change
// both digests below.
constexpr std::string_view kBeginTemplate =
    R"({"action":"begin","id":"%ID%","kind":"single","request":{"ExistingLabelOnly":false,"ShippingService":0,)"
    R"("Order":"1001","Doc":1,"Station":{},"Printer":"","Copies":1,"ItemIndex":null,"Charges":null,"Blank":false},)"
    R"("profile":{"Default":{"DeviceMedia":"","Printer":"","Paper":0,"Scale":0,"Orientation":0},"Documents":null}})";
// Digest of the template with an empty id, which a flow stores as its fingerprint; the next
// constant is the digest with kFlowID filled in.
constexpr std::string_view kDigestWithoutID = "273b70c7deaf4bfe36a9e917016f6ceb4288c2bbed2d39d83b3fb43edbbd44e8";
constexpr std::string_view kDigestWithID = "1934ac6e2d0e3f49933e94c03b9dac1dcb7bebaeb5c1d88eb8a173df20232525";
// Any well-formed digest will do for a print state, since validLocalPrint checks only the form of
// its digests.
const std::string kHex64(64, 'a');

// Swaps the four-character placeholder for the id. An empty id leaves "id":"", the same text
// storedBeginDigests produces when it empties the member.
std::string beginText(std::string_view id) {
  std::string text(kBeginTemplate);
  text.replace(text.find("%ID%"), 4, id);
  return text;
}

// Calls OpenSSL directly, so the expected values do not come from the networkprinting helper that
// the journal code uses.
std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Plans made here differ only in their order number, which is enough for the equality check
// between a result and its plan.
printing::Plan plan(std::string order) {
  printing::Plan p;
  p.Order = std::move(order);
  p.Doc = documents::kLabel;
  p.Copies = 1;
  return p;
}

// The defaults leave everything but the state empty, so each case spells out only what it is
// about.
localPrintResult outcome(std::string state, std::string code = "", std::string message = "", std::string reason = "",
                         std::optional<printing::PaperMismatch> mismatch = std::nullopt,
                         std::optional<printing::MediaSelection> selection = std::nullopt) {
  return localPrintResult{std::move(state),  std::move(code),     std::move(message),
                          std::move(reason), std::move(mismatch), std::move(selection)};
}

// The reverse of outcomeOf, again matched by position.
networkprinting::Result wire(const localPrintResult& r) {
  return networkprinting::Result{r.State, r.Code, r.Message, r.Reason, r.PaperMismatch, r.MediaSelection};
}

// A running flow: no finish time, no results and no terminal code. It has two plans so that a case
// can hold fewer results than plans.
localPrintFlow validFlow() {
  localPrintFlow f;
  f.ID = std::string(kFlowID);
  // The order is tenant, device, workstation, user, generation, which differs from
  // localPrintIdentity in validPrint.
  f.Actor = networkprinting::Actor{"apotheke-nord", "dev-1", "ws-1", "u-1", "g-1"};
  f.Begin = beginText(kFlowID);
  f.Fingerprint = std::string(kDigestWithoutID);
  f.Digest = std::string(kDigestWithID);
  f.Plans = {plan("1001"), plan("1002")};
  return f;
}

networkprinting::Result printed() { return wire(outcome("printed")); }

// A print handed over but without an outcome yet, so Acknowledged has to stay false until a case
// adds a result.
localPrintState validPrint() {
  localPrintState s;
  s.Identity = localPrintIdentity{std::string(kFlowID), "apotheke-nord", "dev-1", "u-1", "g-1", "ws-1", kHex64, kHex64};
  s.JobDigest = kHex64;
  return s;
}

TEST(LocalPrintJournalTest, BeginDigestGoldens) {
  networkprinting::Call call;
  // Unmarshal returns a problem when it fails, so false means the text was read.
  ASSERT_FALSE(json::Unmarshal(beginText(""), call, json::DecodeOptions::Strict()));
  // Reading and writing again must give the same bytes; that is why hashing the text and digesting
  // the call agree further down.
  EXPECT_EQ(*json::Marshal(call), beginText(""));
  EXPECT_EQ(*networkprinting::DigestBegin(call), kDigestWithoutID);
  // Filling in the id on the same call must move the digest from the first constant to the second.
  call.ID = std::string(kFlowID);
  EXPECT_EQ(*networkprinting::DigestBegin(call), kDigestWithID);
  // The canonical text is its own stored proof.
  EXPECT_EQ(sha256Hex(beginText(kFlowID)), kDigestWithID);
  EXPECT_EQ(sha256Hex(beginText("")), kDigestWithoutID);

  // With canonical text both proofs hold at once; the next test takes them apart.
  const localPrintFlow flow = validFlow();
  EXPECT_TRUE(currentBeginDigests(flow, call));
  EXPECT_TRUE(storedBeginDigests(flow));
  EXPECT_TRUE(validLocalPrintFlow(flow));
}

TEST(LocalPrintJournalTest, BeginTextHoldingTheIDTwiceIsProvenOnlyTheCurrentWay) {
  localPrintFlow flow = validFlow();
  // The id once more inside the order number: the canonical digests still hold.
  flow.Begin = beginText(kFlowID);
  // Once decoded, the order number reads like an id member. In the raw text its quotes carry
  // backslashes.
  const std::string twice = std::string(R"("Order":"\"id\":\")") + std::string(kFlowID) + R"(\"")";
  // The 14 is the length of "Order":"1001" with its quotes and colon.
  flow.Begin.replace(flow.Begin.find(R"("Order":"1001")"), 14, twice);
  networkprinting::Call call;
  ASSERT_FALSE(json::Unmarshal(flow.Begin, call, json::DecodeOptions::Strict()));
  // The text has changed, so the golden digests no longer apply. Both are computed from the parsed
  // call, first with the id and then with it cleared.
  flow.Digest = *networkprinting::DigestBegin(call);
  call.ID.clear();
  flow.Fingerprint = *networkprinting::DigestBegin(call);
  // The id is put back because currentBeginDigests expects the complete call and clears its own
  // copy.
  call.ID = flow.ID;
  EXPECT_TRUE(currentBeginDigests(flow, call));
  EXPECT_TRUE(validLocalPrintFlow(flow));

  // Stored digests over the same text are refused because the member is not unique.
  localPrintFlow stored = flow;
  // Two compact id members with the same value. The search refuses the text at the second one,
  // before either hash is compared.
  stored.Begin = R"({"action":"begin","id":")" + std::string(kFlowID) + R"(","kind":"single","reprintId":"x","id":")" +
                 std::string(kFlowID) + R"("})";
  stored.Digest = sha256Hex(stored.Begin);
  EXPECT_FALSE(storedBeginDigests(stored));

  // Stored proof only: a begin text with white space is not canonical.
  localPrintFlow spaced = validFlow();
  // The trailing space vanishes in parsing, so the digests of the parsed call differ from these,
  // which cover the space. The flow is valid through the stored proof alone.
  spaced.Begin = beginText(kFlowID) + " ";
  spaced.Digest = sha256Hex(spaced.Begin);
  spaced.Fingerprint = sha256Hex(beginText("") + " ");
  EXPECT_TRUE(storedBeginDigests(spaced));
  EXPECT_TRUE(validLocalPrintFlow(spaced));
}

TEST(LocalPrintJournalTest, FlowValidity) {
  // The rules ask only whether the time is zero, so any other moment would serve.
  const time::Time finished = time::Time::FromUnix(1767225600);
  struct Case {
    const char* name;
    std::function<void(localPrintFlow&)> change;
    bool valid;
  } cases[] = {
      {"running", [](localPrintFlow&) {}, true},
      {"no generation yet", [](localPrintFlow& f) { f.Actor.Generation.clear(); }, true},
      {"upper-case id", [](localPrintFlow& f) { f.ID = "00112233445566778899AABBCCDDEEFF"; }, false},
      {"upper-case digest", [](localPrintFlow& f) { f.Digest[0] = 'A'; }, false},
      {"short fingerprint", [](localPrintFlow& f) { f.Fingerprint.pop_back(); }, false},
      {"finished with fewer results",
       [&](localPrintFlow& f) {
         // One result for two plans, with no terminal code to excuse the gap.
         f.FinishedAt = finished;
         f.Results = {{f.Plans[0], printed(), false}};
       },
       false},
      {"finished with every result",
       [&](localPrintFlow& f) {
         f.FinishedAt = finished;
         f.Results = {{f.Plans[0], printed(), false}, {f.Plans[1], printed(), false}};
       },
       true},
      {"finished without plans",
       [&](localPrintFlow& f) {
         // Zero results do equal zero plans here, so it is the demand for at least one plan that
         // refuses the flow.
         f.Plans.clear();
         f.FinishedAt = finished;
       },
       false},
      {"terminal code",
       [&](localPrintFlow& f) {
         // Neither plan has a result, yet the flow is valid because a terminal code may end it
         // early.
         f.TerminalCode = "print.pending";
         f.FinishedAt = finished;
       },
       true},
      {"terminal code not finished", [](localPrintFlow& f) { f.TerminalCode = "print.pending"; }, false},
      {"terminal code outside the table",
       [&](localPrintFlow& f) {
         // Finished like the case before, so only the lookup in the error table can refuse it.
         f.TerminalCode = "print.no_such_code";
         f.FinishedAt = finished;
       },
       false},
      {"more results than plans",
       [](localPrintFlow& f) {
         // Three results for two plans must be stopped by the shape check, before a third plan
         // would be looked up.
         f.Results = {{f.Plans[0], printed(), false}, {f.Plans[1], printed(), false}, {f.Plans[1], printed(), false}};
       },
       false},
      {"result for another plan",
       [](localPrintFlow& f) {
         // The second plan's result stands in first place, where it is compared with the first
         // plan.
         f.Results = {{f.Plans[1], printed(), false}};
       },
       false},
      {"simulated",
       [](localPrintFlow& f) {
         f.Results = {{f.Plans[0], wire(outcome("simulated")), true}};
       },
       true},
      {"simulated with a message",
       [](localPrintFlow& f) {
         // One extra character of message is enough, because a simulated result must equal the
         // bare one.
         f.Results = {{f.Plans[0], wire(outcome("simulated", "", "x")), true}};
       },
       false},
      {"simulated state not flagged",
       [](localPrintFlow& f) {
         // Without the flag the ordinary outcome rules apply, and they do not know this state.
         f.Results = {{f.Plans[0], wire(outcome("simulated")), false}};
       },
       false},
      {"printed flagged simulated",
       [](localPrintFlow& f) {
         f.Results = {{f.Plans[0], printed(), true}};
       },
       false},
      {"invalid outcome",
       [](localPrintFlow& f) {
         // The state is known and the code is well formed, but pending accepts only its own code.
         f.Results = {{f.Plans[0], wire(outcome("pending", "print.failed")), false}};
       },
       false},
      {"another id in the begin call", [](localPrintFlow& f) { f.ID = "ffeeddccbbaa99887766554433221100"; }, false},
      {"not a begin call",
       [](localPrintFlow& f) {
         // The first "begin" in the text is the value of the action, seven characters with its
         // quotes. The digest is renewed to go with the edited text.
         f.Begin.replace(f.Begin.find("\"begin\""), 7, "\"next\"");
         f.Digest = sha256Hex(f.Begin);
       },
       false},
      {"begin text unparsable", [](localPrintFlow& f) { f.Begin += "}"; }, false},
      {"begin text too long", [](localPrintFlow& f) { f.Begin.append(65537, ' '); }, false},
      {"digest of something else", [](localPrintFlow& f) { f.Digest = std::string(64, 'b'); }, false},
      {"platform tenant", [](localPrintFlow& f) { f.Actor.Tenant = "__platform__"; }, false},
      {"no device", [](localPrintFlow& f) { f.Actor.DeviceID.clear(); }, false},
      {"too many plans", [](localPrintFlow& f) { f.Plans.assign(5101, plan("1001")); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh flow, so changes do not add up from one case to the next.
    localPrintFlow flow = validFlow();
    c.change(flow);
    EXPECT_EQ(validLocalPrintFlow(flow), c.valid) << c.name;
  }
  EXPECT_TRUE(validLocalPrintFlow(std::nullopt));
}

TEST(LocalPrintJournalTest, OutcomeValidity) {
  // Only the first of the four sizes varies; the others stay at 10, well inside the range, so the
  // verdict depends on that one value.
  const auto mismatch = [](double size) { return printing::PaperMismatch{"p", "m", size, 10, 10, 10}; };
  // The cases sit on both sides of the limits: a message of 4096 bytes passes and one of 4097 does
  // not. They also show that a line break is fine in a message but not in a code.
  struct Case {
    const char* name;
    localPrintResult result;
    bool valid;
  } cases[] = {
      {"printed", outcome("printed"), true},
      {"deduplicated", outcome("deduplicated"), true},
      {"printed with a message", outcome("printed", "", "done"), false},
      {"printed with a code", outcome("printed", "print.failed"), false},
      {"pending", outcome("pending", "print.pending", "queued"), true},
      {"pending with another code", outcome("pending", "print.failed"), false},
      {"uncertain", outcome("uncertain", "print.agent_unreachable"), true},
      {"uncertain with another code", outcome("uncertain", "print.pending"), false},
      {"failed", outcome("failed", "print.failed", "", "jam"), true},
      {"failed without code", outcome("failed"), false},
      {"failed with a line break in the code", outcome("failed", "print.\nfailed"), false},
      {"failed with DEL in the reason", outcome("failed", "x", "", "a\x7f"), false},
      {"failed with a C1 character in the reason", outcome("failed", "x", "", "a\u0085"), true},
      {"message with a line break", outcome("failed", "x", "line\nbreak"), true},
      {"message of invalid UTF-8", outcome("failed", "x", "\xff"), false},
      {"message of 4096 bytes", outcome("failed", "x", std::string(4096, 'm')), true},
      {"message of 4097 bytes", outcome("failed", "x", std::string(4097, 'm')), false},
      {"code of 129 bytes", outcome("failed", std::string(129, 'c')), false},
      {"size 100000", outcome("failed", "x", "", "", mismatch(100000)), true},
      {"size 100000.5", outcome("failed", "x", "", "", mismatch(100000.5)), false},
      {"size -0.5", outcome("failed", "x", "", "", mismatch(-0.5)), false},
      {"size NaN", outcome("failed", "x", "", "", mismatch(std::nan(""))), false},
      {"size infinite", outcome("failed", "x", "", "", mismatch(INFINITY)), false},
      {"media selection", outcome("failed", "x", "", "", std::nullopt, printing::MediaSelection{"p", "m"}), true},
      {"media selection too long",
       outcome("failed", "x", "", "", std::nullopt, printing::MediaSelection{std::string(1025, 'p'), "m"}), false},
      {"pending with a reason", outcome("pending", "print.pending", "", "r"), false},
      {"printed with a selection", outcome("printed", "", "", "", std::nullopt, printing::MediaSelection{"p", "m"}),
       false},
      {"simulated is no outcome", outcome("simulated"), false},
      {"unknown state", outcome("lost"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result.valid(), c.valid) << c.name;
}

TEST(LocalPrintJournalTest, PrintStateValidityAndSameness) {
  struct Case {
    const char* name;
    std::function<void(localPrintState&)> change;
    bool valid;
  } cases[] = {
      {"without outcome", [](localPrintState&) {}, true},
      {"acknowledged without outcome", [](localPrintState& s) { s.Acknowledged = true; }, false},
      {"acknowledged outcome",
       [](localPrintState& s) {
         // The same flag that is refused without an outcome is accepted once there is one.
         s.Result = outcome("printed");
         s.Acknowledged = true;
       },
       true},
      {"invalid outcome", [](localPrintState& s) { s.Result = outcome("printed", "c"); }, false},
      {"upper-case job digest", [](localPrintState& s) { s.JobDigest = std::string(64, 'A'); }, false},
      {"upper-case request digest", [](localPrintState& s) { s.Identity.RequestDigest = std::string(64, 'F'); }, false},
      {"empty workstation", [](localPrintState& s) { s.Identity.Workstation.clear(); }, true},
      {"workstation with surrounding space", [](localPrintState& s) { s.Identity.Workstation = " ws"; }, false},
      {"no generation", [](localPrintState& s) { s.Identity.Generation.clear(); }, false},
      {"tenant unparsable", [](localPrintState& s) { s.Identity.Tenant = "Not A Tenant"; }, false},
  };
  for (const Case& c : cases) {
    localPrintState s = validPrint();
    c.change(s);
    EXPECT_EQ(validLocalPrint(s), c.valid) << c.name;
  }
  EXPECT_TRUE(validLocalPrint(std::nullopt));

  localPrintState a = validPrint();
  localPrintState b = validPrint();
  EXPECT_TRUE(sameLocalPrint(std::nullopt, std::nullopt));
  EXPECT_FALSE(sameLocalPrint(a, std::nullopt));
  EXPECT_TRUE(sameLocalPrint(a, b));
  // The copied result makes both states equal again, mismatch sizes included.
  a.Result = outcome("failed", "x", "", "", printing::PaperMismatch{"p", "m", 1, 2, 3, 4});
  b.Result = a.Result;
  EXPECT_TRUE(sameLocalPrint(a, b));
  // A single size deep inside the optional mismatch must be enough to tell the states apart.
  b.Result->PaperMismatch->ActualHeightMM = 5;
  EXPECT_FALSE(sameLocalPrint(a, b));
  // Everything is copied first, so the acknowledged flag is the only difference left.
  b = a;
  b.Acknowledged = true;
  EXPECT_FALSE(sameLocalPrint(a, b));
}

TEST(LocalPrintJournalTest, HexAndText) {
  EXPECT_TRUE(localPrintHex("0a", 2));
  EXPECT_FALSE(localPrintHex("0A", 2));
  // The length must match exactly; two good digits do not pass for three.
  EXPECT_FALSE(localPrintHex("0a", 3));
  EXPECT_FALSE(localPrintHex("0g", 2));
  // Empty text is valid even with a limit of zero.
  EXPECT_TRUE(localPrintText("", 0));
  // Two characters of two bytes each: the limit of 4 just fits them, and 3 on the next line does
  // not.
  EXPECT_TRUE(localPrintText("\u00e4\u0085", 4));
  EXPECT_FALSE(localPrintText("\u00e4\u0085", 3));
  EXPECT_FALSE(localPrintText("\t", 4));
  EXPECT_FALSE(localPrintText("\x7f", 4));
  // A lead byte without its continuation is not UTF-8, although it is within the limit and no
  // control character.
  EXPECT_FALSE(localPrintText("\xc3", 4));
}

TEST(LocalPrintJournalTest, LongestEntryGoldens) {
  // Escaped text makes up 57588 of these bytes: 51456 in the result, and 3066 for the plan counted
  // twice. JSON names, numbers and punctuation fill the rest, so a renamed member or a changed
  // text bound moves this number.
  EXPECT_EQ(longestPrintFlowEntryBytes(), 58173U);
  // The limit for the whole record is computed from the entry size, so it must be updated together
  // with the value above.
  EXPECT_EQ(localHardwareRecordLimit(longestPrintFlowEntryBytes()), 399770704U);
}

}  // namespace
}  // namespace veltrano::app
