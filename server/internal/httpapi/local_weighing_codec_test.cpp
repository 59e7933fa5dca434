/*
 * Checks the weighing codec in both directions: a request from the interface becomes canonical
 * text, an intent digest and a capture body, and the server's answers are accepted only when they
 * prove the outcome of that capture. Fixed texts and digests pin the exact bytes, so a change in
 * member order or number format shows up as a mismatch. The answer tests build their JSON with
 * small helpers and alter one property at a time, which ties each refusal to a single rule. The
 * same capture id and request digest run through the golden, receipt and outcome tests.
 */
#include "server/internal/httpapi/local_weighing_codec.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::httpapi {
namespace {

// 32 lower-case hexadecimal digits, the form CaptureBody accepts.
constexpr std::string_view kCaptureID = "0123456789abcdef0123456789abcdef";
// Already in canonical form, with the zero moment written out, so decoding must give back these
// bytes unchanged.
constexpr std::string_view kGoldenRequest =
    R"({"orderNumber":"1001","operator":"anna","confirmedAt":"0001-01-01T00:00:00Z","source":"scale",)"
    R"("value":12.5,"unit":"g","stable":true})";
// The capture id stands right after the order number; its place matters because the digest covers
// the text byte by byte.
constexpr std::string_view kGoldenCaptureBody =
    R"({"orderNumber":"1001","captureId":"0123456789abcdef0123456789abcdef","operator":"anna",)"
    R"("confirmedAt":"0001-01-01T00:00:00Z","source":"scale","value":12.5,"unit":"g","stable":true})";

bool hasCode(const Error& err, std::string_view code) { return apperr::HasCode(err, code); }

// A request whose canonical text is exactly bytes long, padded in its product name.
std::string requestOfCanonicalLength(std::size_t bytes) {
  const std::string base = R"({"orderNumber":"1001","confirmedAt":"0001-01-01T00:00:00Z","source":"manual",)"
                           R"("value":1,"productName":""})";
  std::string body = base;
  // The last two characters of base are the closing quote and brace, so the padding lands inside
  // the empty product name, one byte for each p. bytes must not be less than the size of base, or
  // the unsigned subtraction wraps.
  body.insert(body.size() - 2, std::string(bytes - base.size(), 'p'));
  return body;
}

TEST(LocalWeighingCodecTest, Goldens) {
  auto req = DecodeLocalWeighingRequest(kGoldenRequest);
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  EXPECT_EQ(req->Body, kGoldenRequest);
  // The request has the zero moment and no age, so clearing them changes nothing and this is the
  // digest of the same text as Body.
  EXPECT_EQ(req->IntentDigest, "e409aa922aac2860cd4443c08d60a2f746e355f7fdd60485566375364a0e4879");
  EXPECT_EQ(req->OrderNumber, "1001");
  auto capture = req->CaptureBody(kCaptureID);
  ASSERT_TRUE(capture.has_value()) << capture.error().Text();
  EXPECT_EQ(capture->first, kGoldenCaptureBody);
  EXPECT_EQ(capture->second, "84d137abe1c0abceec5174fa7bbc9c5cc131d2dc525f40f8e3138c7a2634ee28");
  // Digesting the literal separately ties the returned digest to the body's text and not to the
  // state of the request object.
  EXPECT_EQ(*WeighingCaptureDigest(kGoldenCaptureBody), capture->second);
}

TEST(LocalWeighingCodecTest, Bounds) {
  std::string padded(kGoldenRequest);
  // Trailing blanks count towards the raw limit but vanish from the canonical text, so this tests
  // the first bound alone: exactly at the limit passes, one byte more fails.
  padded.append(kMaxCaptureBodyBytes - padded.size(), ' ');
  EXPECT_TRUE(DecodeLocalWeighingRequest(padded).has_value());
  padded.push_back(' ');
  EXPECT_TRUE(hasCode(DecodeLocalWeighingRequest(padded).error(), "request.body_too_large"));
  // Not parsed: an oversized body of garbage is still "too large".
  EXPECT_TRUE(hasCode(DecodeLocalWeighingRequest(std::string(kMaxCaptureBodyBytes + 1, 'x')).error(),
                      "request.body_too_large"));

  // Tests the second bound, on the canonical text plus the room for an id: a length of the limit
  // less 64 just reaches the limit, while less 63 exceeds it by one, although the raw body is
  // still within bounds.
  auto fits = DecodeLocalWeighingRequest(requestOfCanonicalLength(kMaxCaptureBodyBytes - 64));
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(fits->Body.size(), kMaxCaptureBodyBytes - 64);
  EXPECT_TRUE(hasCode(DecodeLocalWeighingRequest(requestOfCanonicalLength(kMaxCaptureBodyBytes - 63)).error(),
                      "request.body_too_large"));
}

// Faults in the JSON or its values give the general parameter code, while the unknown unit and the
// blank order number keep the code of the weighing rule they break. The first row is a valid
// capture body, refused only for carrying an id.
TEST(LocalWeighingCodecTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string body;
    const char* code;
  } cases[] = {
      {"capture id", std::string(kGoldenCaptureBody), "request.invalid_parameter"},
      {"case-shifted duplicate", R"({"orderNumber":"1001","OrderNumber":"1002","source":"manual","value":1})",
       "request.invalid_parameter"},
      {"undeclared member", R"({"orderNumber":"1001","source":"manual","value":1,"colour":"red"})",
       "request.invalid_parameter"},
      {"second value", R"({"orderNumber":"1001","source":"manual","value":1} {})", "request.invalid_parameter"},
      {"not weighed with a value", R"({"orderNumber":"1001","source":"not-weighed","value":0.5})",
       "request.invalid_parameter"},
      {"unknown source", R"({"orderNumber":"1001","source":"guess","value":1})", "request.invalid_parameter"},
      {"unknown stability", R"({"orderNumber":"1001","source":"scale","value":1,"stability":"wobbly"})",
       "request.invalid_parameter"},
      {"unknown unit", R"({"orderNumber":"1001","source":"scale","value":1,"unit":"lb"})", "weighing.unit_unknown"},
      {"bad order number", R"({"orderNumber":"  ","source":"manual","value":1})", "validation.malformed"},
  };
  for (const Case& c : cases) {
    auto r = DecodeLocalWeighingRequest(c.body);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(hasCode(r.error(), c.code)) << c.name << ": " << r.error().Text();
  }
}

TEST(LocalWeighingCodecTest, IntentDigestIgnoresOnlyTheConfirmation) {
  // Dereferences the result unchecked, so it may be given only requests that decode.
  const auto digest = [](std::string body) { return DecodeLocalWeighingRequest(body)->IntentDigest; };
  const std::string base = digest(std::string(kGoldenRequest));
  // Differs from the golden request in the moment and in an added age of 500 ms, the two values
  // the digest leaves out.
  EXPECT_EQ(digest(R"({"orderNumber":"1001","operator":"anna","confirmedAt":"2026-01-01T10:00:00Z",)"
                   R"("confirmedAgeMs":500,"source":"scale","value":12.5,"unit":"g","stable":true})"),
            base);
  // The moment is left out here too, but the digest ignores it, so the operator is the one
  // difference that counts.
  EXPECT_NE(digest(R"({"orderNumber":"1001","operator":"ben","source":"scale","value":12.5,"unit":"g","stable":true})"),
            base);
  EXPECT_NE(
      digest(R"({"orderNumber":"1001","operator":"anna","source":"scale","value":12.6,"unit":"g","stable":true})"),
      base);
  // The order number is kept as given.
  EXPECT_EQ(DecodeLocalWeighingRequest(R"({"orderNumber":" 1001 ","source":"manual","value":1})")->OrderNumber,
            " 1001 ");
}

TEST(LocalWeighingCodecTest, CaptureBodyNeedsAScaleMeasurementAndALowerCaseID) {
  auto scale = DecodeLocalWeighingRequest(kGoldenRequest);
  // The same digits in upper case are refused: ids are compared as text, so a second spelling
  // would not match the first.
  EXPECT_TRUE(hasCode(scale->CaptureBody("0123456789ABCDEF0123456789ABCDEF").error(), "request.invalid_parameter"));
  EXPECT_TRUE(hasCode(scale->CaptureBody("0123").error(), "request.invalid_parameter"));
  auto manual = DecodeLocalWeighingRequest(R"({"orderNumber":"1001","source":"manual","value":1})");
  ASSERT_TRUE(manual.has_value());
  // The id is valid here and the request decodes, so the refusal can come only from the manual
  // source.
  EXPECT_TRUE(hasCode(manual->CaptureBody(kCaptureID).error(), "request.invalid_parameter"));
}

// The digest of the golden capture body. The answer checks compare it as text and do not compute
// it again, so any other 64 characters serve as a mismatch.
constexpr std::string_view kDigest = "84d137abe1c0abceec5174fa7bbc9c5cc131d2dc525f40f8e3138c7a2634ee28";

// extra goes in just before the closing brace, so it must start with a comma. cancelled is true in
// each receipt built here.
std::string receipt(std::string extra, bool committed = false) {
  return std::string(R"({"captureId":")") + std::string(kCaptureID) + R"(","requestDigest":")" + std::string(kDigest) +
         R"(","committed":)" + (committed ? "true" : "false") + R"(,"cancelled":true)" + extra + "}";
}

TEST(LocalWeighingCodecTest, CancelledReceipts) {
  EXPECT_TRUE(LocalCaptureCancelled(receipt(""), kCaptureID, kDigest));
  // A receipt claiming both committed and cancelled contradicts itself and is not taken as a
  // cancellation.
  EXPECT_FALSE(LocalCaptureCancelled(receipt("", true), kCaptureID, kDigest));
  // Receipts are read strictly: one undeclared member is enough to refuse them, unlike outcomes.
  EXPECT_FALSE(LocalCaptureCancelled(receipt(R"(,"extra":1)"), kCaptureID, kDigest));
  // Repeats a member in another case with the same value; the repetition alone refuses it.
  EXPECT_FALSE(LocalCaptureCancelled(receipt(R"(,"Cancelled":true)"), kCaptureID, kDigest));
  EXPECT_FALSE(LocalCaptureCancelled(receipt(""), "ffffffffffffffffffffffffffffffff", kDigest));
  EXPECT_FALSE(LocalCaptureCancelled(receipt(""), kCaptureID, std::string(64, 'a')));
  EXPECT_FALSE(LocalCaptureCancelled(R"({"captureId":"x"})", kCaptureID, kDigest));
}

// Each answer carries the undeclared member "other", so every accepted case also shows that
// outcomes tolerate additions. grams is inserted without quotes and must be the text of a JSON
// number.
std::string outcome(bool committed, bool recorded, bool simulated, int revision, std::string grams,
                    std::string operatorName = "anna") {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string(R"({"captureId":")") + std::string(kCaptureID) + R"(","requestDigest":")" + std::string(kDigest) +
         R"(","committed":)" + b(committed) + R"(,"recorded":)" + b(recorded) + R"(,"simulated":)" + b(simulated) +
         R"(,"other":1,"record":{"orderNumber":"1001","revision":)" + std::to_string(revision) +
         R"(,"recordedAt":"2026-01-01T10:00:00Z","operator":")" + operatorName +
         R"(","source":"scale","measuredGrams":)" + grams + "}}";
}

// 12.3456 g is 12345.6 mg and rounds to 12346, which is why 12345 counts as another mass. Revision
// 0 belongs to a simulated capture and a positive one to a committed capture; swapping them
// refuses the answer even when the flags agree.
TEST(LocalWeighingCodecTest, CaptureOutcomes) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t mg;
    bool accepted;
    bool committed;
  } cases[] = {
      {"committed", outcome(true, true, false, 1, "12.3456"), 12346, true, true},
      {"committed with revision 0", outcome(true, true, false, 0, "12.3456"), 12346, false, false},
      {"simulated", outcome(false, false, true, 0, "12.3456"), 12346, true, false},
      {"simulated with a revision", outcome(false, false, true, 1, "12.3456"), 12346, false, false},
      {"another mass", outcome(true, true, false, 1, "12.3456"), 12345, false, false},
      {"committed but not recorded", outcome(true, false, false, 1, "12.3456"), 12346, false, false},
      {"neither", outcome(false, false, false, 0, "12.3456"), 12346, false, false},
      {"no operator", outcome(true, true, false, 1, "12.3456", ""), 12346, false, false},
      {"record null",
       R"({"captureId":")" + std::string(kCaptureID) + R"(","requestDigest":")" + std::string(kDigest) +
           R"(","committed":false,"recorded":false,"simulated":true,"record":null})",
       12346, false, false},
  };
  for (const Case& c : cases) {
    auto r = LocalCaptureOutcome(c.body, kCaptureID, kDigest, "1001", weighing::Mass(c.mg));
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << (r ? "" : ": " + r.error().Text());
    if (r) {
      EXPECT_EQ(r->Committed, c.committed) << c.name;
    } else {
      // Every refusal gives the same code, whichever rule failed, so a caller cannot tell a
      // malformed answer from a contradictory one.
      EXPECT_TRUE(hasCode(r.error(), "internal.unavailable")) << c.name;
    }
  }
  // Everything else matches, so the order number inside the record is what refuses this answer.
  EXPECT_FALSE(
      LocalCaptureOutcome(outcome(true, true, false, 1, "12.3456"), kCaptureID, kDigest, "1002", weighing::Mass(12346))
          .has_value());
  // U+212A KELVIN SIGN lower-cases to "k": "\u212Aind" repeats "kind".
  std::string kelvin = outcome(true, true, false, 1, "12.3456");
  // Position 1 is just after the opening brace, so the inserted members need a trailing comma.
  kelvin.insert(1, "\"kind\":1,\"\u212Aind\":2,");
  EXPECT_FALSE(LocalCaptureOutcome(kelvin, kCaptureID, kDigest, "1001", weighing::Mass(12346)).has_value());
  // The counterpart with a single "kind" is accepted, which shows that the repeated name was
  // refused and not the unknown member.
  std::string plain = outcome(true, true, false, 1, "12.3456");
  plain.insert(1, "\"kind\":1,");
  EXPECT_TRUE(LocalCaptureOutcome(plain, kCaptureID, kDigest, "1001", weighing::Mass(12346)).has_value());
}

TEST(LocalWeighingCodecTest, MatchLocalWeighingCapture) {
  // What the golden body decodes to: 12.5 g is 12500 mg, and stable true becomes kStable. The two
  // variants below differ by one milligram and by stability alone.
  const weighing::Measurement m =
      weighing::NewMeasurement(weighing::Source::kScale, weighing::Mass(12500), weighing::Stability::kStable);
  const weighing::Measurement heavier =
      weighing::NewMeasurement(weighing::Source::kScale, weighing::Mass(12501), weighing::Stability::kStable);
  const weighing::Measurement unstable =
      weighing::NewMeasurement(weighing::Source::kScale, weighing::Mass(12500), weighing::Stability::kUnstable);
  EXPECT_TRUE(MatchLocalWeighingCapture(kGoldenCaptureBody, kCaptureID, "1001", m));
  EXPECT_FALSE(MatchLocalWeighingCapture(kGoldenCaptureBody, "ffffffffffffffffffffffffffffffff", "1001", m));
  EXPECT_FALSE(MatchLocalWeighingCapture(kGoldenCaptureBody, kCaptureID, "1002", m));
  EXPECT_FALSE(MatchLocalWeighingCapture(kGoldenCaptureBody, kCaptureID, "1001", heavier));
  EXPECT_FALSE(MatchLocalWeighingCapture(kGoldenCaptureBody, kCaptureID, "1001", unstable));
  // A request without a capture id decodes but cannot match, since its empty id differs from the
  // one asked for.
  EXPECT_FALSE(MatchLocalWeighingCapture(kGoldenRequest, kCaptureID, "1001", m));
  // Text that does not parse is a plain false, not an error.
  EXPECT_FALSE(MatchLocalWeighingCapture("{", kCaptureID, "1001", m));
  std::string twice(kGoldenCaptureBody);
  // The added id has the same value as the existing one, so only the repeated name can cause the
  // refusal.
  twice.insert(1, R"("CaptureID":"0123456789abcdef0123456789abcdef",)");
  EXPECT_FALSE(MatchLocalWeighingCapture(twice, kCaptureID, "1001", m)) << "names are compared without case";
}

}  // namespace
}  // namespace veltrano::httpapi
