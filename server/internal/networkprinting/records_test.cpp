// The local print records byte for byte: the goldens the workstation program shares, strict decoding,
// the digests and the bounds of results and payloads.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/documents/documents.h"
#include "server/internal/networkprinting/internal.h"

namespace veltrano::networkprinting {
namespace {

// Has the form attemptKey's validation accepts: 32 lowercase hex digits. The golden digests and
// document IDs depend on this exact value.
const std::string kID = "0123456789abcdef0123456789abcdef";
// The encoding of an untouched PrintConfig; the goldens use it for the Default member of the
// profile.
const std::string kDefaultConfig = R"({"DeviceMedia":"","Printer":"","Paper":0,"Scale":0,"Orientation":0})";

Result InState(std::string_view state) {
  Result r;
  r.State = std::string(state);
  return r;
}

// The smallest single-print begin call the tests need. The profile stays at its defaults, and
// tests change one thing at a time on a fresh copy.
Call SingleBegin(std::string order = "A-1") {
  Call c;
  c.Action = std::string(kActionBegin);
  c.ID = kID;
  c.Kind = std::string(kKindSingle);
  printing::Request r;
  r.Order = std::move(order);
  r.Doc = documents::kLabel;
  r.Copies = 1;
  c.Request = r;
  return c;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed encoding
// is reported and yields an empty string.
std::string Encode(const Call& c) {
  auto text = json::Marshal(c);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

std::string Request(std::string_view order) {
  return R"({"ExistingLabelOnly":false,"ShippingService":0,"Order":")" + std::string(order) +
         R"(","Doc":1,"Station":{},"Printer":"","Copies":1,"ItemIndex":null,"Charges":null,"Blank":false})";
}

// Compares the encoding as well as the digest, so that when a digest differs the text shows which
// member, escape or order changed.
TEST(Goldens, BeginEncodingAndDigest) {
  // Document 2 is put in before 10, yet "10" must come first in the text: the keys are ordered as
  // strings, not as numbers.
  Call twoDocs = SingleBegin();
  twoDocs.Profile.Documents.emplace();
  (*twoDocs.Profile.Documents)[stations::Document{2}] = stations::PrintConfig{"", "Laser", stations::PaperSize::kA4};
  (*twoDocs.Profile.Documents)[stations::Document{10}] =
      stations::PrintConfig{"", "Zebra", stations::PaperSize::kLabel59x102, stations::PrintScale::kFit,
                            stations::PrintOrientation::kPortrait};

  struct Case {
    std::string name;
    Call call;
    std::string encoding;
    std::string digest;
  } cases[] = {
      {"shared", SingleBegin(),
       R"({"action":"begin","id":")" + kID + R"(","kind":"single","request":)" + Request("A-1") +
           R"(,"profile":{"Default":)" + kDefaultConfig + R"(,"Documents":null}})",
       "1d16a1c1aa4c4ec80957d39e140af8da4d36b2c09a8ae60e3567ece7498eb4d5"},
      {"document keys in the order of their text", twoDocs,
       R"({"action":"begin","id":")" + kID + R"(","kind":"single","request":)" + Request("A-1") +
           R"(,"profile":{"Default":)" + kDefaultConfig +
           R"(,"Documents":{"10":{"DeviceMedia":"","Printer":"Zebra","Paper":9,"Scale":2,"Orientation":1},)"
           R"("2":{"DeviceMedia":"","Printer":"Laser","Paper":1,"Scale":0,"Orientation":0}}}})",
       "1e26ab9f702e554398ee3775ad9b67f56c3866aea95641a63a784f272f926104"},
      {"html characters escaped", SingleBegin("A<&>B"),
       R"({"action":"begin","id":")" + kID + R"(","kind":"single","request":)" + Request(R"(A\u003c\u0026\u003eB)") +
           R"(,"profile":{"Default":)" + kDefaultConfig + R"(,"Documents":null}})",
       "26bba360cca6ea7e63c6f00251c691e60d2fb626489b1bbd3b60836362a9e233"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.call), c.encoding);
    auto digest = DigestBegin(c.call);
    ASSERT_TRUE(digest) << digest.error().Text();
    EXPECT_EQ(*digest, c.digest);
  }
  // Pins the byte length of the first case separately from its text.
  EXPECT_EQ(Encode(SingleBegin()).size(), 344u);
}

// The indexes have one, two and four digits, which pins the plain decimal form without padding
// that goes into the hash.
TEST(Goldens, DocumentID) {
  EXPECT_EQ(DocumentID(kID, 0), "ca6f1a8710df6d0d4232f2ea641de69c");
  EXPECT_EQ(DocumentID(kID, 12), "61cd8c0b13e672a2de5f73062e19a4a1");
  EXPECT_EQ(DocumentID(kID, 5099), "b240569673727803d908329d8ef0faaa");
}

TEST(Digest, CoversTheRequestAndProfileButNotTheStep) {
  const std::string base = DigestBegin(SingleBegin()).value();

  // Changes exactly the three members DigestBegin resets, so the digest must stay the same.
  Call step = SingleBegin();
  step.Action = std::string(kActionComplete);
  step.Index = 7;
  step.Result = InState(kResultPrinted);
  EXPECT_EQ(DigestBegin(step).value(), base);

  // Each entry changes the profile in one way. The last two tell apart an absent document map, an
  // empty one and one that holds a default config, since these encode as null, {} and a filled
  // object.
  const std::function<void(stations::PrintProfile&)> changes[] = {
      [](stations::PrintProfile& p) { p.Default.DeviceMedia = "roll"; },
      [](stations::PrintProfile& p) { p.Default.Printer = "Zebra"; },
      [](stations::PrintProfile& p) { p.Default.Paper = stations::PaperSize::kA6; },
      [](stations::PrintProfile& p) { p.Default.Scale = stations::PrintScale::kShrink; },
      [](stations::PrintProfile& p) { p.Default.Orientation = stations::PrintOrientation::kLandscape; },
      [](stations::PrintProfile& p) { p.Documents.emplace(); },
      [](stations::PrintProfile& p) { p.Documents.emplace()[stations::Document::kLabel] = {}; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    // Starts from a fresh call each time, so a change cannot be hidden by an earlier one.
    Call changed = SingleBegin();
    changes[i](changed.Profile);
    EXPECT_NE(DigestBegin(changed).value(), base);
  }

  Call huge = SingleBegin();
  // The ID alone fills the whole limit, so the braces and other members push the encoding over it.
  huge.ReprintID.assign(kMaxCallBytes, 'x');
  EXPECT_TRUE(errors::Is(DigestBegin(huge).error(), errInvalidBoundedRequest));
}

// A failed result with all its optional members set and within bounds. Tests spoil one member of
// it to show that this member alone causes the refusal.
Result Failed() {
  Result r;
  r.State = std::string(kResultFailed);
  r.Code = "print.failed";
  r.Message = "Kein Papier";
  r.Reason = "paper";
  // 100.25 has an exact binary form, so a fractional size is covered without rounding getting in
  // the way.
  r.PaperMismatch = printing::PaperMismatch{"Zebra", "62mm", 59, 102, 62, 100.25};
  r.MediaSelection = printing::MediaSelection{"Zebra", "62mm"};
  return r;
}

// Compares two encodings instead of two objects, so T needs no equality operator. A member lost in
// decoding shows up in the second text, but one that JsonFields never names goes unnoticed.
template <class T>
void ExpectRoundTrip(const T& value, std::size_t limit) {
  auto first = json::Marshal(value);
  ASSERT_TRUE(first) << first.error().Text();
  T back;
  ASSERT_FALSE(decodeWithin(*first, back, limit)) << *first;
  auto second = json::Marshal(back);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(Records, RoundTripThroughStrictDecoding) {
  // One call for each kind, plus a completing call, so that between them the optional members of
  // Call are written and read back.
  Call single = SingleBegin();
  single.ReprintPrinter = "";
  single.Request->ExistingLabelOnly = true;
  single.Request->ItemIndex = 2;
  single.Request->Charges = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  // The last argument is in nanoseconds: 120000000 must come out as .12 seconds in the text
  // checked below.
  single.Request->LabelProducedAt = time::Date(2026, 3, 4, 5, 6, 7, 120000000);
  single.Request->LabelShelfLife = {56, "days"};
  single.Request->FiledOnly = true;
  single.Profile.Documents.emplace()[stations::Document::kDHL] = {"", "Laser", stations::PaperSize::kDHL100x150};

  Call batch;
  batch.Action = std::string(kActionBegin);
  batch.ID = kID;
  batch.Kind = std::string(kKindBatch);
  batch.Batch.emplace();
  batch.Batch->Orders = {"A-1", "A-2"};
  batch.Batch->Documents = {{documents::kLabel, 2}, {documents::kProtocol, 1}};
  batch.Batch->RunID = "run-1";

  Call reprint;
  reprint.Action = std::string(kActionBegin);
  reprint.ID = kID;
  reprint.Kind = std::string(kKindReprint);
  reprint.ReprintID = "pl-17";
  reprint.ReprintPrinter = "Zebra";

  Call product;
  product.Action = std::string(kActionBegin);
  product.ID = kID;
  product.Kind = std::string(kKindProduct);
  product.Product = json::RawMessage(R"({"key":"k-1","document":"plausibility"})");

  Call complete;
  complete.Action = std::string(kActionComplete);
  complete.ID = kID;
  // The index must not be zero here, or it would be omitted and its decoding left untested.
  complete.Index = 3;
  complete.Result = Failed();

  for (const Call* c : {&single, &batch, &reprint, &product, &complete}) ExpectRoundTrip(*c, kMaxCloneDecodeBytes);
  // The 26 characters cover the opening brace through the comma after "Zebra", which pins
  // reprintPrinter as the first member of the encoding.
  EXPECT_EQ(Encode(reprint).substr(0, 26), R"({"reprintPrinter":"Zebra",)");

  Actor actor{"demo", "dev-1", "ws-1", "u-1", "g-1"};
  Answer answer;
  answer.ID = kID;
  answer.Actor = actor;
  answer.State = std::string(kAnswerCompleted);
  answer.Index = 0;
  answer.Total = 1;
  printing::Plan plan;
  plan.Order = "A-1";
  plan.Doc = documents::kLabel;
  plan.Printer = "Zebra";
  plan.Copies = 1;
  answer.Plans = {plan};
  answer.DocumentID = DocumentID(kID, 0);
  answer.RequestDigest = std::string(64, 'a');
  answer.DocumentDigest = std::string(64, 'b');
  answer.Prepared.emplace();
  // Takes over the single request with its label time, which is where the .12Z time in the
  // answer's text comes from.
  answer.Prepared->Request = *single.Request;
  answer.Prepared->Plan = answer.Plans[0];
  answer.Prepared->Document = printing::Document{"label.pdf", "application/pdf", {'%', 'P', 'D', 'F', '-'}};
  answer.Prepared->Simulated = true;
  repository::printing::PrintReceipt receipt;
  // This intent serves twice: it supplies the receipt key and is itself taken through a round
  // trip. Its made-up digest does no harm, because decodeWithin, unlike intentFrom, does not
  // compare it with the call.
  intent in;
  in.actor = actor;
  in.call = single;
  in.digest = std::string(64, 'c');
  in.plans = answer.Plans;
  in.state = std::string(kAnswerBegun);
  in.at = time::Date(2026, 3, 4, 5, 6, 8, 0);
  // receiptKey reads the intent's call ID and actor, so both have to be set before this line.
  receipt.Key = receiptKey(0, in);
  receipt.Completion.RequestDigest = answer.RequestDigest;
  receipt.Completion.DocumentDigest = answer.DocumentDigest;
  receipt.Completion.State = "printed";
  receipt.Completion.Attempt.OrderNumber = "A-1";
  receipt.Completion.Attempt.DocType = "label";
  receipt.Completion.Attempt.OK = true;
  receipt.At = time::Date(2026, 3, 4, 5, 6, 8, 0);
  answer.Receipt = receipt;
  answer.Result = InState(kResultPrinted);
  ExpectRoundTrip(answer, kMaxDocumentRecordBytes);
  const std::string text = json::Marshal(answer).value();
  // Bytes travel as base64: the five bytes of "%PDF-" become eight characters, the last one
  // padding.
  EXPECT_NE(text.find(R"("Bytes":"JVBERi0=")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("LabelProducedAt":"2026-03-04T05:06:07.12Z")"), std::string::npos) << text;
  // The print attempt writes its zero label time; the request leaves it out.
  EXPECT_NE(text.find(R"("LabelProducedAt":"0001-01-01T00:00:00Z")"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("entry")"), std::string::npos) << text;

  // Shows which members of an answer are written even when empty: the actor with all its fields,
  // index and total as 0, and the request digest.
  Answer bare;
  bare.ID = kID;
  bare.State = std::string(kAnswerBegun);
  EXPECT_EQ(json::Marshal(bare).value(),
            R"({"id":")" + kID +
                R"(","actor":{"tenant":"","deviceId":"","workstation":"","userId":"","generation":""},)"
                R"("state":"begun","index":0,"total":0,"requestDigest":""})");

  ExpectRoundTrip(in, kMaxIntentBytes);

  documentRecord rec;
  rec.actor = actor;
  rec.id = kID;
  rec.requestDigest = answer.RequestDigest;
  rec.documentDigest = answer.DocumentDigest;
  rec.facts = *answer.Prepared;
  // Leaves the facts in the state factsWithoutBytes produces: name and format kept, no content.
  // The empty bytes are written as null, not as an empty string.
  rec.facts.Document.Bytes.clear();
  ExpectRoundTrip(rec, kMaxDocumentRecordBytes);
  const std::string stored = json::Marshal(rec).value();
  EXPECT_NE(stored.find(R"("Document":{"Name":"label.pdf","Format":"application/pdf","Bytes":null})"),
            std::string::npos)
      << stored;
  EXPECT_EQ(stored.find(R"("result")"), std::string::npos) << stored;
  // The record is taken through a second round trip, since the first one had no result to carry.
  rec.result = Failed();
  ExpectRoundTrip(rec, kMaxDocumentRecordBytes);
}

TEST(Records, StringsAreWrittenAsTheEncoderWritesThem) {
  // The byte 0xff is not valid UTF-8 and must be written as the replacement character, and the
  // line separator U+2028 must appear as an escape.
  Call c = SingleBegin(std::string("A\xff") + "\u2028B");
  // A raw product is not copied through untouched: the white space between its tokens goes, and <
  // and > inside its strings are escaped.
  c.Product = json::RawMessage("{ \"key\" : \"<k>\",\n \"document\": \"d\" }");
  const std::string text = Encode(c);
  EXPECT_NE(text.find(R"("Order":"A\ufffd\u2028B")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("product":{"key":"\u003ck\u003e","document":"d"})"), std::string::npos) << text;
}

TEST(Records, StationNeverTravels) {
  Call c = SingleBegin();
  // The station is set before encoding, so the empty object in the text shows that it was dropped.
  // After decoding it is zero, which is why intentFrom fills it in from the actor.
  c.Request->Station = stations::MustStationID("ws-1");
  EXPECT_NE(Encode(c).find(R"("Station":{})"), std::string::npos);
  Call back;
  ASSERT_FALSE(decodeWithin(Encode(c), back, kMaxCloneDecodeBytes));
  EXPECT_TRUE(back.Request->Station.IsZero());
}

TEST(StrictDecoding, RefusesWhatIsNotOneKnownValueWithinTheLimit) {
  const std::string good = Encode(SingleBegin());
  // Ends inside the profile's Default object, so the case that uses it adds the unknown member and
  // closes three objects.
  const std::string inner = R"({"action":"next","id":")" + kID + R"(","profile":{"Default":{"Printer":"x",)";
  // Except for the empty text and the one cut short by its limit, the limits leave enough room, so
  // the refusal comes from the content. Unknown members are tried at the top level and in the
  // nested profile, request and result.
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
  } cases[] = {
      {"empty", "", 100},
      {"longer than the limit", good, good.size() - 1},
      {"two values", good + good, 2 * good.size()},
      {"text after the value", good + " x", good.size() + 2},
      {"unknown member", R"({"action":"next","id":"x","unknown":1})", 1000},
      {"unknown member in the profile", inner + R"("Tray":1}}})", 1000},
      {"unknown member in the request", R"({"request":{"Order":"A","Colour":"red"}})", 1000},
      {"unknown member in the result", R"({"result":{"state":"printed","extra":true}})", 1000},
      {"document key that is no number", R"({"profile":{"Documents":{"label":{}}}})", 1000},
      {"fractional index", R"({"index":1.5})", 1000},
      {"not an object", "[1]", 1000},
      {"broken", R"({"action":)", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Call for each case keeps what a failed decoding may have filled in away from the next
    // one.
    Call out;
    EXPECT_TRUE(errors::Is(decodeWithin(c.text, out, c.limit), errInvalidBoundedRequest));
  }
  Call out;
  // White space after the value is accepted if it fits the limit, which is raised by two bytes for
  // the space and the line break; the "x" in the case above is not.
  EXPECT_FALSE(decodeWithin(good + " \n", out, good.size() + 2));
  EXPECT_EQ(out.Request->Order, "A-1");
}

TEST(CloneCall, CopiesThroughTheCanonicalForm) {
  Call c = SingleBegin();
  // The blanks in this product show that the copy holds the compact text and not the original
  // bytes.
  c.Product = json::RawMessage(R"({ "key": "k", "document": "d" })");
  auto copy = cloneCall(c);
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(Encode(*copy), Encode(c));
  EXPECT_EQ(copy->Product.text, R"({"key":"k","document":"d"})");

  Call huge = SingleBegin();
  huge.Request->Order.assign(kMaxCallBytes, 'x');
  EXPECT_TRUE(errors::Is(cloneCall(huge).error(), errInvalidBoundedRequest));
  // A lone brace is no JSON value, so cloning must fail with the same error as an oversized call.
  Call broken = SingleBegin();
  broken.Product = json::RawMessage("{");
  EXPECT_TRUE(errors::Is(cloneCall(broken).error(), errInvalidBoundedRequest));
}

TEST(ResultValidate, AcceptsExactlyTheTable) {
  auto with = [](std::string_view state, std::string code, std::string message = "") {
    Result r;
    r.State = std::string(state);
    r.Code = std::move(code);
    r.Message = std::move(message);
    return r;
  };
  // Varies only the actual width of an otherwise accepted failure, so the outcome depends on that
  // number alone.
  auto mismatch = [](double width) {
    Result r = Failed();
    r.PaperMismatch->ActualWidthMM = width;
    return r;
  };
  // This result and the next would be accepted without the added member, so the refusal can only
  // come from the rule that keeps failure details to failed results.
  Result reasonWithoutFailure = with(kResultUncertain, "print.agent_unreachable");
  reasonWithoutFailure.Reason = "x";
  Result mediaWithoutFailure = with(kResultPrinted, "");
  mediaWithoutFailure.MediaSelection = printing::MediaSelection{"Zebra", "62mm"};
  Result longMedia = Failed();
  // One byte over the limit of 1024 for media texts.
  longMedia.MediaSelection->Media.assign(1025, 'm');

  // Limits are tried on both sides where it matters: codes of 128 and 129 bytes, widths of 100000
  // and 100000.5. The C1 control U+0085 is accepted because its UTF-8 bytes, C2 85, lie outside
  // the refused range.
  struct Case {
    std::string name;
    Result result;
    bool ok;
  } cases[] = {
      {"printed", with(kResultPrinted, ""), true},
      {"simulated", with(kResultSimulated, ""), true},
      {"deduplicated", with(kResultDeduplicated, ""), true},
      {"printed with a message", with(kResultPrinted, "", "done"), false},
      {"printed with a code", with(kResultPrinted, "print.failed"), false},
      {"pending", with(kResultPending, "print.pending", "in the queue"), true},
      {"pending with another code", with(kResultPending, "print.failed"), false},
      {"uncertain", with(kResultUncertain, "print.agent_unreachable"), true},
      {"uncertain without code", with(kResultUncertain, ""), false},
      {"failed", Failed(), true},
      {"failed without code", with(kResultFailed, ""), false},
      {"unknown state", with("lost", ""), false},
      {"empty state", with("", ""), false},
      {"code of 128 bytes", with(kResultFailed, std::string(128, 'c')), true},
      {"code of 129 bytes", with(kResultFailed, std::string(129, 'c')), false},
      {"code with a tab", with(kResultFailed, "print.\tfailed"), false},
      {"code with DEL", with(kResultFailed, "print.\x7f"), false},
      {"message with a C1 control", with(kResultFailed, "print.failed", "Papier \u0085leer"), true},
      {"message of 4097 bytes", with(kResultFailed, "print.failed", std::string(4097, 'm')), false},
      {"message of invalid UTF-8", with(kResultFailed, "print.failed", "\xc3"), false},
      {"width -1", mismatch(-1), false},
      {"width 100000.5", mismatch(100000.5), false},
      {"width 100000", mismatch(100000), true},
      {"width not a number", mismatch(std::nan("")), false},
      {"width infinite", mismatch(std::numeric_limits<double>::infinity()), false},
      {"reason without failure", reasonWithoutFailure, false},
      {"media selection without failure", mediaWithoutFailure, false},
      {"media name of 1025 bytes", longMedia, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.result.Validate();
    // An Error converts to true when it holds an error, so EXPECT_FALSE means the result was
    // accepted.
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(errors::Is(err, errInvalidBoundedRequest));
    }
  }
}

TEST(Bounds, TextsAndProductPayloads) {
  // A limit of zero still admits the empty string.
  EXPECT_TRUE(textBound("", 0));
  EXPECT_TRUE(textBound("\u00e9\u00e9", 4));  // bytes are counted, not characters
  EXPECT_FALSE(textBound("\u00e9\u00e9\u00e9", 5));
  EXPECT_FALSE(textBound("a\nb", 10));
  // The length is given explicitly, because a string built from the bare literal would end at the
  // NUL and hold just "a".
  EXPECT_FALSE(textBound(std::string("a\0b", 3), 10));
  EXPECT_TRUE(textBound("\u009f \u2028", 10));

  // Either order of the two members is accepted, but their names must match in letter case and
  // both must hold non-empty strings. The longest accepted key has 256 bytes and the longest
  // document 128.
  struct Case {
    std::string raw;
    bool ok;
  } cases[] = {
      {R"({"key":"k","document":"plausibility"})", true},
      {R"({"document":"d","key":"k"})", true},
      {R"({"key":"","document":"d"})", false},
      {R"({"key":"k","document":""})", false},
      {R"({"key":"k"})", false},
      {R"({"key":"k","document":"d","extra":"x"})", false},
      {R"({"key":"k","key":"d"})", false},
      {R"({"Key":"k","document":"d"})", false},
      {R"({"key":1,"document":"d"})", false},
      {R"({"key":"k\n","document":"d"})", false},
      {R"(["k","d"])", false},
      {R"({"key":"k","document":"d"} {})", false},
      {"", false},
      {R"({"key":")" + std::string(256, 'k') + R"(","document":")" + std::string(128, 'd') + R"("})", true},
      {R"({"key":")" + std::string(257, 'k') + R"(","document":"d"})", false},
      {R"({"key":"k","document":")" + std::string(129, 'd') + R"("})", false},
      {R"({"key":"k","document":"d",)" + std::string(2030, ' ') + "}", false},
  };
  for (const Case& c : cases) {
    // Trace names are cut to 60 characters because some payloads run to hundreds of bytes or more.
    SCOPED_TRACE(c.raw.substr(0, 60));
    EXPECT_EQ(validProduct(json::RawMessage(c.raw)), c.ok);
  }
}

TEST(ActorAndKeys, SameWorkstationAndCallIDs) {
  const Actor a{"demo", "dev-1", "ws-1", "u-1", "g-1"};
  Actor colleague = a;
  colleague.UserID = "u-2";
  EXPECT_TRUE(a.SameWorkstation(colleague));
  // Walks the four members SameWorkstation compares; the user, which it leaves out, was changed
  // above without breaking the match.
  for (std::string Actor::*member : {&Actor::Tenant, &Actor::DeviceID, &Actor::Workstation, &Actor::Generation}) {
    Actor other = a;
    other.*member += "x";
    EXPECT_FALSE(a.SameWorkstation(other));
  }

  // Validate returns an error, so EXPECT_FALSE means the key is valid. The next two lines show
  // that 31 digits and uppercase digits are both refused.
  EXPECT_FALSE(attemptKey(kID, a).Validate());
  EXPECT_TRUE(attemptKey(kID.substr(1), a).Validate());
  EXPECT_TRUE(attemptKey("0123456789ABCDEF0123456789ABCDEF", a).Validate());

  intent in;
  in.actor = a;
  in.call.ID = kID;
  // The expected ID is the golden of DocumentID for index 12, which ties the receipt key to the
  // document and not to the call. Being 32 lowercase hex digits, it passes the same validation as
  // a call ID.
  const auto key = receiptKey(12, in);
  EXPECT_EQ(key,
            (repository::printing::PrintAttemptKey{"61cd8c0b13e672a2de5f73062e19a4a1", "dev-1", "ws-1", "u-1", "g-1"}));
  EXPECT_FALSE(key.Validate());
}

}  // namespace
}  // namespace veltrano::networkprinting
