// The stored form of protocol records and releases, byte for byte, and what reading accepts.
#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/weighing/internal.h"
#include "server/internal/repository/weighing/testing.h"

namespace veltrano::repository::weighing::detail {
namespace {

using testing::InternalRelease;
using testing::ScaleRecord;

// On failure this reports the error and returns "", so the calling test goes on and its own
// comparison fails too.
std::string Encoded(const domain::Record& r) {
  auto p = encodeRecord(r);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : "";
}

// Encodes a release alone, in the form it takes under the record's "release" key.
std::string ReleaseJSON(const domain::Release& r) { return *json::Marshal(encodeRelease(r)); }

// True only for an application error with the internal code; an error that From cannot map gives
// false.
bool Internal(const Error& err) {
  auto app = apperr::From(err);
  return app && app->Code() == "internal.error";
}

// Pins the stored bytes, since entries already in a journal must stay readable. A change to key
// order, escaping or omitted keys shows up here even when encoding and decoding still agree with
// each other.
TEST(RecordCodec, GoldenPayloads) {
  auto r = ScaleRecord("A-1");
  r.Revision = 2;
  // WithOffset changes how the time is shown, not the instant, so the payload still reads
  // 10:15:30.25 with a Z.
  r.RecordedAt = time::Date(2026, 3, 2, 10, 15, 30, 250'000'000).WithOffset(3600);
  r.Customer = {"Jörg", "<Muster & Co>"};
  r.Boveda = "62 %";
  auto second = r.Items[0];
  second.Name = "Extrakt A";
  // Makes the item's productKind key disappear, in contrast to the first item, which keeps
  // "Blüte".
  second.Kind = domain::Kind::kUnknown;
  second.BatchNumber = "";
  second.BatchProposed = "B-9";
  second.THC = "22";
  // The second package is not measured: it must be stored as measuredMg 0 with measuredSet false,
  // and its empty packmittel is left out.
  second.Packages = {{domain::Mass(5000), domain::Mass(5010), true, "Dose", ""},
                     {domain::Mass(5000), domain::Mass(), false, "", "58 %"}};
  // Three positions at 200 mg each give the expected toleranceMg of 600, next to the unchanged
  // tolerancePositionMg of 200.
  r.Items = {r.Items[0], second, second};
  EXPECT_EQ(Encoded(r),
            R"({"kind":"weighing","orderNumber":"A-1","revision":2,"recordedAt":"2026-03-02T10:15:30.25Z",)"
            R"("operator":"Anna Berg","source":"scale","customerFirstName":"Jörg",)"
            R"("customerLastName":"\u003cMuster \u0026 Co\u003e","productKind":"Blüte","measuredMg":10000,)"
            R"("comparison":{"status":"within","targetMg":10000,"measuredMg":10000,"deviationMg":0,)"
            R"("toleranceMg":600,"tolerancePositionMg":200},"packmittel":"Dose","boveda":"62 %","packageCount":1,)"
            R"("productName":"Pink Kush","items":[{"name":"Pink Kush","productKind":"Blüte","targetMg":10000,)"
            R"("targetStated":true,"measuredMg":10000,"measuredSet":true,"batchNumber":"B-1"},)"
            R"({"name":"Extrakt A","thc":"22","targetMg":10000,"targetStated":true,"measuredMg":10000,)"
            R"("measuredSet":true,"batchNumber":"","batchProposed":"B-9","packages":[{"targetMg":5000,)"
            R"("measuredMg":5010,"measuredSet":true,"packmittel":"Dose"},{"targetMg":5000,"measuredMg":0,)"
            R"("measuredSet":false,"boveda":"58 %"}]},{"name":"Extrakt A","thc":"22","targetMg":10000,)"
            R"("targetStated":true,"measuredMg":10000,"measuredSet":true,"batchNumber":"","batchProposed":"B-9",)"
            R"("packages":[{"targetMg":5000,"measuredMg":5010,"measuredSet":true,"packmittel":"Dose"},)"
            R"({"targetMg":5000,"measuredMg":0,"measuredSet":false,"boveda":"58 %"}]}],)"
            R"("release":{"kind":"","algorithm":"","value":"","signedBy":"","signedAt":"","container":"",)"
            R"("certificate":{"subject":"","serial":"","chain":null}}})");

  // A percentage band over a negative target, no positions, kind and source unset.
  domain::Record p;
  p.Order = *domain::ParseOrderNumber("A-2");
  p.RecordedAt = time::Date(2026, 3, 2);
  p.Operator = *domain::ParseOperator("Ben");
  // 2.5 % of 10'002 mg is 250.05 mg, expected as 250. The band is positive although the target is
  // negative. The permyriad is also 250 here, by coincidence of the numbers.
  p.Comparison.Target = domain::Mass(-10'002);
  p.Comparison.Tolerance = *domain::ParseTolerancePercent(2.5);
  EXPECT_EQ(
      Encoded(p),
      R"({"kind":"weighing","orderNumber":"A-2","revision":0,"recordedAt":"2026-03-02T00:00:00Z","operator":"Ben",)"
      R"("source":"unset","customerFirstName":"","customerLastName":"","productKind":"unknown","measuredMg":0,)"
      R"("comparison":{"status":"not-evaluated","targetMg":-10002,"measuredMg":0,"deviationMg":0,)"
      R"("toleranceMg":250,"tolerancePermyriad":250},"packmittel":"","packageCount":0,"productName":"",)"
      R"("items":[],"release":{"kind":"","algorithm":"","value":"","signedBy":"","signedAt":"","container":"",)"
      R"("certificate":{"subject":"","serial":"","chain":null}}})");

  // Per position without positions: the band once.
  domain::Record bare = ScaleRecord("A-3");
  // The band would be 0 if it were simply multiplied by the number of items.
  bare.Items.clear();
  EXPECT_NE(Encoded(bare).find(R"("toleranceMg":200,"tolerancePositionMg":200)"), std::string::npos);

  // Read back: the same record, in UTC.
  auto back = decodeRecord(Encoded(r));
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->RecordedAt, r.RecordedAt);
  // The offset of 3600 given above is not stored, so the time comes back as the same instant with
  // offset 0.
  EXPECT_EQ((*back)->RecordedAt.Offset(), 0);
  EXPECT_EQ((*back)->Items, r.Items);
  EXPECT_EQ((*back)->Comparison.Tolerance, r.Comparison.Tolerance);
  // Encoding the decoded record again also covers the stored fields that are not compared one by
  // one above.
  EXPECT_EQ(Encoded(**back), Encoded(r));
}

TEST(RecordCodec, ReleaseObjects) {
  // An empty release is written with its keys and empty values rather than omitted, and a missing
  // certificate becomes an object whose chain is null.
  EXPECT_EQ(ReleaseJSON(domain::Release{}),
            R"({"kind":"","algorithm":"","value":"","signedBy":"","signedAt":"","container":"",)"
            R"("certificate":{"subject":"","serial":"","chain":null}})");
  // The last argument is 7 ns, which must survive as nine fractional digits.
  auto internal = InternalRelease("Dr. Weiß", time::Date(2026, 3, 2, 10, 0, 5, 7));
  EXPECT_EQ(
      ReleaseJSON(internal),
      R"({"kind":"internal-release","algorithm":"HMAC-SHA256","value":"c2lnbmF0dXJl","signedBy":"Dr. Weiß",)"
      R"("signedAt":"2026-03-02T10:00:05.000000007Z","container":"","certificate":{"subject":"","serial":"","chain":null}})");

  domain::Release drawn = InternalRelease("Dr. Weiß", time::Date(2026, 3, 2, 10, 0, 5));
  drawn.Kind = domain::ReleaseKind::kDrawn;
  // payloadVersion, account and drawing are stored ahead of kind, and only when set: the internal
  // release above shows none of them.
  drawn.PayloadVersion = 2;
  drawn.Account = std::make_shared<const batchproduction::Account>(batchproduction::Account{
      "acc-1", "weiss", batchproduction::AccountRole::kPharmacist, batchproduction::AccountSource::kSettings, "apo-1"});
  drawn.Drawing = std::make_shared<const signatures::Drawing>(signatures::Drawing{"iVBORw0KGgo="});
  EXPECT_EQ(ReleaseJSON(drawn),
            R"({"payloadVersion":2,"account":{"id":"acc-1","username":"weiss","role":"pharmacist","source":"settings",)"
            R"("tenant":"apo-1"},"drawing":{"image":"iVBORw0KGgo="},"kind":"drawn","algorithm":"HMAC-SHA256",)"
            R"("value":"c2lnbmF0dXJl","signedBy":"Dr. Weiß","signedAt":"2026-03-02T10:00:05Z","container":"",)"
            R"("certificate":{"subject":"","serial":"","chain":null}})");

  domain::Release qes = InternalRelease("Dr. Weiß", time::Date(2026, 3, 2, 10, 0, 5));
  qes.Kind = domain::ReleaseKind::kQESHBA;
  qes.Algorithm = "SHA256withRSA";
  qes.Container = signatures::Container::kCAdES;
  // The empty chain is written as null, the same as for no certificate at all. Reading must still
  // return a certificate here, with an empty chain.
  qes.Certificate = std::make_shared<const signatures::Certificate>(signatures::Certificate{"CN=Weiß", "0A1B", {}});
  const std::string stored = ReleaseJSON(qes);
  EXPECT_NE(stored.find(R"("container":"cades","certificate":{"subject":"CN=Weiß","serial":"0A1B","chain":null}})"),
            std::string::npos)
      << stored;
  releaseRow row;
  // Unmarshal returns an Error, so false means that the text was parsed.
  ASSERT_FALSE(json::Unmarshal(stored, row));
  auto back = decodeRelease(row);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->Certificate);
  EXPECT_TRUE(back->Certificate->Chain.empty());
  EXPECT_EQ(back->Container, signatures::Container::kCAdES);

  // Refusals: a word outside the three, an empty kind beside a value, a release that does not validate.
  for (
      std::string_view bad : {
          R"({"kind":"unknown","algorithm":"a","value":"v","signedBy":"s","signedAt":"2026-03-02T10:00:05Z"})",
          R"({"kind":"","value":"v"})",
          R"({"kind":"internal-release","algorithm":"a","value":"v","signedBy":"s","signedAt":"yesterday"})",
          R"({"kind":"qes-hba","algorithm":"a","value":"v","signedBy":"s","signedAt":"2026-03-02T10:00:05Z"})",
          R"({"kind":"drawn","payloadVersion":2,"account":{"id":"a","username":"u","role":"boss","source":"settings","tenant":"apo-1"},)"
          R"("drawing":{"image":"iVBORw0KGgo="},"algorithm":"HMAC-SHA256","value":"v","signedBy":"s","signedAt":"2026-03-02T10:00:05Z"})",
      }) {
    releaseRow r;
    // Each text must parse as JSON first, so that the refusal below comes from decodeRelease and
    // not from the parser.
    ASSERT_FALSE(json::Unmarshal(bad, r)) << bad;
    auto got = decodeRelease(r);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(Internal(got.error())) << bad;
  }
}

// Each case changes one spot of a valid payload, so a refusal can be traced to that change.
// Product kinds are read leniently; source, status, operator and tolerance are not.
TEST(RecordCodec, ReadingRules) {
  const std::string good = Encoded(ScaleRecord("A-1"));
  // Replaces the first match only. A search text that is not found fails the test, because
  // otherwise the case would run on the unchanged payload and prove nothing.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    std::string label;
    std::string payload;
    bool fails;
    // May be null; accepted cases are then only checked for yielding a record.
    std::function<void(const domain::Record&)> check;
  };
  // The productKind replacements include the following "measuredMg" key to hit the record's own
  // kind, since in an item "targetMg" comes next. The permyriad values 5 and 2000 stand for 0.05 %
  // and 20 %, which ParseTolerancePercent must refuse.
  const Case cases[] = {
      {"flowers with blanks",
       with(R"("productKind":"Blüte","measuredMg")", R"("productKind":"  Blüten ","measuredMg")"), false,
       [](const domain::Record& r) { EXPECT_EQ(r.Kind, domain::Kind::kFlowers); }},
      {"lower-case extract", with(R"("productKind":"Blüte","measuredMg")", R"("productKind":"extrakt","measuredMg")"),
       false, [](const domain::Record& r) { EXPECT_EQ(r.Kind, domain::Kind::kUnknown); }},
      {"source unset", with(R"("source":"scale")", R"("source":"unset")"), false,
       [](const domain::Record& r) { EXPECT_EQ(r.Source, domain::Source::kUnset); }},
      {"source Scale", with(R"("source":"scale")", R"("source":"Scale")"), true, nullptr},
      {"offset", with(R"("2026-03-02T10:15:30Z")", R"("2026-03-02T12:15:30+02:00")"), false,
       [](const domain::Record& r) {
         // 12:15:30 at +02:00 is 10:15:30 in UTC, and encoding the record again must write that
         // form.
         EXPECT_EQ(r.RecordedAt, time::Date(2026, 3, 2, 10, 15, 30));
         EXPECT_NE(Encoded(r).find(R"("recordedAt":"2026-03-02T10:15:30Z")"), std::string::npos);
       }},
      {"permyriad 5", with(R"("tolerancePositionMg":200)", R"("tolerancePermyriad":5)"), true, nullptr},
      {"permyriad 2000", with(R"("tolerancePositionMg":200)", R"("tolerancePermyriad":2000)"), true, nullptr},
      {"status word", with(R"("status":"within")", R"("status":"Within")"), true, nullptr},
      {"empty operator", with(R"("operator":"Anna Berg")", R"("operator":"  ")"), true, nullptr},
      {"wrong type", with(R"("revision":0)", R"("revision":"0")"), true, nullptr},
      {"unknown members pass", with(R"("kind":"weighing",)", R"("kind":"weighing","extra":[1],)"), false, nullptr},
  };
  for (const auto& c : cases) {
    auto got = decodeRecord(c.payload);
    if (c.fails) {
      // ASSERT leaves the whole test at the first payload that is wrongly accepted, as there would
      // be no error to inspect.
      ASSERT_FALSE(got) << c.label;
      EXPECT_TRUE(Internal(got.error())) << c.label << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got && got->has_value()) << c.label << (got ? "" : ": " + got.error().Text());
    if (c.check) c.check(**got);
  }
  // Another kind is not an error even though the other fields are missing: the result succeeds and
  // holds no record. Text that is not JSON fails instead.
  auto other = decodeRecord(R"({"kind":"weighing-capture","version":1})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  EXPECT_FALSE(decodeRecord("not json"));
}

}  // namespace
}  // namespace veltrano::repository::weighing::detail
