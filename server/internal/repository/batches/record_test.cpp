/*
 * Pins down the stored JSON of a batch, byte for byte. Two sample batches, one with nearly
 * everything set and one nearly empty, are paired with fixed documents and checked in both
 * directions. Further tests derive variants from these samples: altered batches for the encoder,
 * and copies of the small document with one member replaced for the decoder. A deliberate change
 * of the format has to be carried into the samples and the fixed texts together.
 */
#include "server/internal/repository/batches/record.h"

#include <gtest/gtest.h>

namespace veltrano::repository::batches::detail {
namespace {

using namespace veltrano::batchproduction;

// Takes a wall clock reading at the given offset. The reading is first formed as UTC, then moved
// back: 09:30 at +1 becomes 08:30 UTC, which shows as 09:30+01:00 again.
time::Time at(int y, int mo, int d, int h, int mi, int s, int ns, int offsetHours) {
  return time::Date(y, mo, d, h, mi, s, ns).Add(std::chrono::hours(-offsetHours)).WithOffset(offsetHours * 3600);
}

// The batch behind kFull. ApplicationRoute is not set and appears there as "none".
Batch full() {
  Batch b;
  b.Nr = ParseNr("STRA-51B-D01").value();
  b.Charge = ParseCharge("STRA-51B").value();
  b.Day = ParseDay("2025-03-07").value();
  b.Product = Product{"Pedanios 22/1", "pedanios-22-1", "p-17", "12345678", "flower", Kind::kFlower,
                      "Indica",        "Aurora",        "22 %", "<1 %",     true};
  b.CorrectionFactor = "1,05";
  b.TargetContent = "22 %";
  b.ProductTypeRef = ProductTypeRef{"pt-1", "PL-1", "HV-2", "PV-3", "Dr. Ute Kern", time::Date(2025, 1, 2, 8, 0, 0)};
  b.FillWeight = Milligrams(5'000);
  b.PackageCount = 2;
  b.TotalWeight = Milligrams(10'000);
  // Nine fraction digits and two different offsets show that neither precision nor offset is lost.
  // The next time has 100000000 ns, which is written as ".1" without trailing zeros.
  b.ProducedAt = at(2025, 3, 7, 9, 30, 0, 123456789, 1);
  b.UsableUntil = at(2025, 9, 7, 9, 30, 0, 100000000, 2);
  b.Operator = "M. Roth";
  b.Inspection = "ok";
  b.StorageLocation = "Tresor 2";
  b.Notes = "Zeile1\nZeile2";
  b.Scale = "W-1";
  b.ActualWeights = std::vector<Milligrams>{Milligrams(5'001), Milligrams(4'999)};
  b.SoldCount = 1;
  b.Status = Status::kReleased;
  Signature s;
  s.Kind = SignatureKind::kDrawn;
  s.Algorithm = "HMAC-SHA256";
  s.Value = "c2ln";
  s.SignedBy = "Dr. Anna Berger";
  s.SignedAt = at(2025, 3, 8, 10, 0, 0, 0, 1);
  s.PayloadVersion = 3;
  s.Account = Account{"acc-7", "lena", AccountRole::kAssistant, AccountSource::kSettings, "apotheke-nord"};
  s.Certificate = signatures::Certificate{"CN=Anna Berger", "01", {"MIIB", "MIIC"}};
  s.Drawing = signatures::Drawing{"iVBO"};
  s.Container = signatures::Container::kCAdES;
  b.Signature = s;
  b.CreatedAt = at(2025, 3, 7, 9, 31, 0, 0, 1);
  b.UpdatedAt = at(2025, 3, 8, 10, 0, 0, 0, 1);
  return b;
}

const char* const kFull =
    R"({"record":"batch","batchNumber":"STRA-51B-D01","sourceBatch":"STRA-51B","day":"2025-03-07",)"
    R"("product":{"name":"Pedanios 22/1","key":"pedanios-22-1","id":"p-17","pzn":"12345678","category":"flower",)"
    R"("kind":"flower","genetics":"Indica","producer":"Aurora","thc":"22 %","cbd":"\u003c1 %","irradiated":true},)"
    R"("applicationRoute":"none","correctionFactor":"1,05","targetContent":"22 %",)"
    R"("productType":{"key":"pt-1","plausibilityDocNumber":"PL-1","manufactureDocNumber":"HV-2",)"
    R"("inspectionDocNumber":"PV-3","releasedBy":"Dr. Ute Kern","releasedAt":"2025-01-02T08:00:00Z"},)"
    R"("fillWeightMg":5000,"packageCount":2,"totalWeightMg":10000,)"
    R"("producedAt":"2025-03-07T09:30:00.123456789+01:00","usableUntil":"2025-09-07T09:30:00.1+02:00",)"
    R"("operator":"M. Roth","inspection":"ok","storageLocation":"Tresor 2","notes":"Zeile1\nZeile2","scale":"W-1",)"
    R"("weighedAmountsMg":[5001,4999],"soldCount":1,"status":"released",)"
    R"("release":{"kind":"drawn","algorithm":"HMAC-SHA256","value":"c2ln","signedBy":"Dr. Anna Berger",)"
    R"("signedAt":"2025-03-08T10:00:00+01:00","payloadVersion":3,"account":{"id":"acc-7","username":"lena",)"
    R"("role":"assistant","source":"settings","tenant":"apotheke-nord"},"certificate":{"subject":"CN=Anna Berger",)"
    R"("serial":"01","chain":["MIIB","MIIC"]},"drawing":{"image":"iVBO"},"container":"cades"},)"
    R"("createdAt":"2025-03-07T09:31:00+01:00","updatedAt":"2025-03-08T10:00:00+01:00"})";

// Kind{} and Status{} set number 0 explicitly, which is stored as "unknown" whatever defaults a
// new batch carries.
Batch minimal() {
  Batch b;
  b.Nr = ParseNr("A-D01").value();
  b.Charge = ParseCharge("A").value();
  b.Product.Name = "x";
  b.Product.Kind = Kind{};
  b.Status = Status{};
  return b;
}

// Shows which members remain when there is nothing to say: empty day, null weights, zero counts
// and zero times stay, while optional texts, product type and release are gone.
const char* const kMinimal =
    R"({"record":"batch","batchNumber":"A-D01","sourceBatch":"A","day":"","product":{"name":"x","kind":"unknown",)"
    R"("irradiated":false},"applicationRoute":"none","fillWeightMg":0,"packageCount":0,"totalWeightMg":0,)"
    R"("producedAt":"0001-01-01T00:00:00Z","usableUntil":"0001-01-01T00:00:00Z","weighedAmountsMg":null,)"
    R"("soldCount":0,"status":"unknown","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})";

void expectIdenticalTimes(const Batch& got, const Batch& want) {
  EXPECT_TRUE(got.ProducedAt.Identical(want.ProducedAt)) << got.ProducedAt.String();
  EXPECT_TRUE(got.UsableUntil.Identical(want.UsableUntil)) << got.UsableUntil.String();
  EXPECT_TRUE(got.UpdatedAt.Identical(want.UpdatedAt)) << got.UpdatedAt.String();
}

// Decode reads the fixed text and not the output of Encode, so a mistake made alike in both
// functions cannot cancel itself out.
TEST(BatchRecord, GoldenDocuments) {
  const std::pair<Batch, const char*> cases[] = {{full(), kFull}, {minimal(), kMinimal}};
  for (const auto& [batch, golden] : cases) {
    auto text = Encode(batch);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, golden);
    auto back = Decode(golden);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, batch);
    expectIdenticalTimes(*back, batch);
  }
  // An empty weight list stays a list, apart from no list at all.
  Batch empty = minimal();
  // Makes the list present but empty; the batch from minimal() has none.
  empty.ActualWeights.emplace();
  const std::string text = Encode(empty).value();
  EXPECT_NE(text.find(R"("weighedAmountsMg":[])"), std::string::npos) << text;
  EXPECT_EQ(Decode(text).value().ActualWeights, std::vector<Milligrams>());
}

TEST(BatchRecord, EscapesAsTheStandardEncoder) {
  Batch b = minimal();
  b.Product.Name = "A & B <x>\u2028";
  const std::string text = Encode(b).value();
  EXPECT_NE(text.find(R"("name":"A \u0026 B \u003cx\u003e\u2028")"), std::string::npos) << text;
  EXPECT_EQ(Decode(text).value().Product.Name, b.Product.Name);
}

TEST(BatchRecord, WritesOnlyStoredVocabulary) {
  Batch b = minimal();
  // The status table ends at 2, so 3 has no word and the batch is refused.
  b.Status = static_cast<Status>(3);
  EXPECT_EQ(Encode(b).error().Text(), "batches: 3 is outside the stored vocabulary");
  b = full();
  // The container has no such limit: 7 is written as "unknown" and read back as kUnknown. Setting
  // kUnknown directly then drops the member altogether.
  b.Signature->Container = static_cast<signatures::Container>(7);
  const std::string text = Encode(b).value();
  EXPECT_NE(text.find(R"("container":"unknown")"), std::string::npos);
  EXPECT_EQ(Decode(text).value().Signature->Container, signatures::Container::kUnknown);
  b.Signature->Container = signatures::Container::kUnknown;
  EXPECT_EQ(Encode(b).value().find("container"), std::string::npos);
}

// kMinimal with one member's JSON text replaced.
std::string with(std::string_view member, std::string_view value) {
  std::string text = kMinimal;
  const std::string key = "\"" + std::string(member) + "\":";
  const std::size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << member;
  const std::size_t from = at + key.size();
  std::size_t to = from;
  // A quoted value ends at the next quote, any other at the next comma or brace: for packageCount
  // just the 0 is cut out. This suits numbers, null, booleans and strings without escaped quotes;
  // an object or array would be cut short. Only the first occurrence of the member is replaced.
  if (text[from] == '"') {
    to = text.find('"', from + 1) + 1;
  } else {
    to = text.find_first_of(",}", from);
  }
  return text.substr(0, from) + std::string(value) + text.substr(to);
}

TEST(BatchRecord, ReadsLenientlyAboutMembersStrictlyAboutValues) {
  auto charge = Decode(with("sourceBatch", R"(" ab-12 / x ")"));
  ASSERT_TRUE(charge) << charge.error().Text();
  EXPECT_EQ(charge->Charge.String(), "AB-12X");
  // The replacement text carries a second member along, so the document gains an unknown
  // "comment", which the decoder ignores.
  EXPECT_TRUE(Decode(with("soldCount", R"(0,"comment":"kept apart")")));

  // Each document is paired with the start of its error text. Comparing only the start leaves the
  // wording of wrapped causes, such as those from the domain's parsers, free to change.
  const std::pair<std::string, std::string> refused[] = {
      {with("status", R"("Released")"), R"(batches: "Released" is not a stored vocabulary word)"},
      {with("status", "null"), R"(batches: "" is not a stored vocabulary word)"},
      {with("day", R"("2025-02-30")"), R"(batches: stored day "2025-02-30": )"},
      {with("day", R"("2025-3-07")"), R"(batches: stored day "2025-3-07": )"},
      {with("packageCount", "1.5"), "batches: unreadable record: "},
      {with("producedAt", R"("2025-03-07")"), "batches: unreadable record: "},
      {with("record", R"("sequence")"), R"(batches: record "sequence" is not a production run)"},
      {with("batchNumber", R"("a-d01")"), R"(batches: stored number "a-d01": )"},
      {with("sourceBatch", R"(" / ")"), R"(batches: stored charge " / ": )"},
      {with("applicationRoute", R"("oral")"), R"(batches: "oral" is not a stored vocabulary word)"},
  };
  for (const auto& [text, prefix] : refused) {
    auto b = Decode(text);
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(b.error().Text().substr(0, prefix.size()), prefix) << b.error().Text();
  }

  // Only the three container words read back.
  std::string release = kFull;
  // 19 is the length of "container":"cades" with its quotes: 11 for the name, 1 for the colon, 7
  // for the value.
  release.replace(release.find(R"("container":"cades")"), 19, R"("container":"unknown")");
  EXPECT_EQ(Decode(release).value().Signature->Container, signatures::Container::kUnknown);
}

// An empty text and a leap day pass in both directions.
TEST(BatchRecord, Days) {
  EXPECT_EQ(DayWord(production::Day()), "");
  EXPECT_TRUE(ParseDay("").value().IsZero());
  EXPECT_EQ(DayWord(ParseDay("2024-02-29").value()), "2024-02-29");
  // In order: 29 February outside a leap year, month 13, month 0, day 32, a text of 8 characters,
  // and one of 11 whose first ten form a real date.
  for (const char* bad : {"2023-02-29", "2025-13-01", "2025-00-10", "2025-01-32", "20250101", "2025-01-01T"}) {
    EXPECT_FALSE(ParseDay(bad)) << bad;
  }
}

}  // namespace
}  // namespace veltrano::repository::batches::detail
