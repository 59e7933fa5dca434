/*
 * Pins the intake fingerprint at two levels: the exact JSON bytes that are hashed, and the digest
 * of a few of them. Most cases start from one demo order, change a single field and compare the
 * bytes with a record assembled by hand, so a failure points at the encoding of that field. The
 * rest cover content that yields no fingerprint, and the evidence that answers for an order once
 * its lines are gone.
 */
#include "server/internal/integrations/shop/fingerprint.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/readmodel.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

// Amount is set even when it is zero or negative, which is a different case from an unset one.
// Slug, PZN, THC and CBD stay empty and appear in the record as empty texts, not as missing
// members.
Line line(std::string name, double amount, inventory::Kind kind = inventory::Kind::kFlower) {
  Line l;
  l.Name = std::move(name);
  l.Amount = analytics::NewNum(amount);
  l.Kind = kind;
  return l;
}

// Number, ID and CreatedAt are not part of the hashed record; they matter only for the identity
// that attached evidence is compared with.
Order demoOrder(std::string lastName = "Patient A [TEST]", std::vector<Line> lines = {line("X", 10)}) {
  Order o;
  o.PharmacyID = 7;
  o.Number = "ZD-1001";
  o.ID = "shop-1001";
  o.Customer.FirstName = "Demo";
  o.Customer.LastName = std::move(lastName);
  o.Prescription = "received";
  o.CreatedAt = time::Date(2026, 3, 4, 9, 30, 0);
  o.Lines = std::move(lines);
  return o;
}

// The record of demoOrder with the last name's and the line's encodings put in.
std::string record(const std::string& lastName, const std::string& kind = "flower", const std::string& amount = "10") {
  // The last name goes in as it must appear in the JSON, already escaped. The amount stands
  // without quotes because it is a JSON number.
  return R"({"Pharmacy":7,"FirstName":"Demo","LastName":")" + lastName +
         R"(","Prescription":"received","Lines":[{"Name":"X","Slug":"","PZN":"","Kind":")" + kind +
         R"(","THC":"","CBD":"","Amount":)" + amount + "}]}";
}

// Stored approvals are keyed by these bytes, so a digest that changes here means existing
// approvals no longer match their orders. Comparing the bytes first tells an encoding change from
// a hashing one.
TEST(IntakeFingerprint, KnownVectors) {
  const Order plain = demoOrder();
  EXPECT_EQ(intakeFingerprintBytes(plain), record("Patient A [TEST]"));
  EXPECT_EQ(intakeFingerprint(plain), "71765c70c7f5bad47bbb2e244e757ee8d3d04eb3a5b43246c65b8afcf1534ba1");

  const Order ampersand = demoOrder("M&M [TEST]");
  EXPECT_EQ(intakeFingerprintBytes(ampersand), record(R"(M\u0026M [TEST])"));
  EXPECT_EQ(intakeFingerprint(ampersand), "8d07857b0ae71fe6d8b9e9e3daa64e4bd10fa36ced3dd76de3866c94e436651f");

  // An amount below 1 skips the integer shortcut and takes the encoder's number text, here with an
  // exponent.
  const Order undeclared = demoOrder("Patient A [TEST]", {line("X", 1e-7, inventory::Kind::kUndeclared)});
  EXPECT_EQ(intakeFingerprintBytes(undeclared), record("Patient A [TEST]", "undeclared", "1e-7"));
  EXPECT_EQ(intakeFingerprint(undeclared), "72c22c70ef32d0f39f8de772632888c669193cd82055225cd19ad60d587a1a9f");
}

TEST(IntakeFingerprint, TextsAndAmountsEncodeByteForByte) {
  struct Case {
    std::string name, lastName, wantLastName;
  };
  // The nul case passes its length, since a plain literal would end at the nul. The invalid-byte
  // literal is split because the "b" would otherwise be read as another hex digit of the escape.
  // Each broken byte becomes one escaped replacement character, while valid text such as "ü" stays
  // as it is.
  const std::vector<Case> texts = {
      {"backspace and form feed", "a\bb\fc", R"(a\bb\fc)"},
      {"newline, return, tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"unit separator", std::string("a\x1f"), R"(a\u001f)"},
      {"nul", std::string("a\0b", 3), R"(a\u0000b)"},
      {"line separator", "a\u2028b\u2029", R"(a\u2028b\u2029)"},
      {"invalid byte",
       "a\xff"
       "b\xc3",
       R"(a\ufffdb\ufffd)"},
      {"html", "<b>&", R"(\u003cb\u003e\u0026)"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"umlaut and emoji", "Müller 🌿", "Müller 🌿"},
  };
  for (const Case& c : texts) {
    EXPECT_EQ(intakeFingerprintBytes(demoOrder(c.lastName)), record(c.wantLastName)) << c.name;
  }

  struct Amount {
    double value;
    std::string want;
  };
  // The values sit on both sides of each change of notation: 1e-6 is written out and 1e-7 is not,
  // 1e20 is written out and 1e21 is not. 9007199254740991 is the last whole number of the integer
  // shortcut; 9007199254740992 goes through the encoder and must still give plain digits.
  const std::vector<Amount> amounts = {
      {10, "10"},
      {0.5, "0.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456789.125, "123456789.125"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {2.5e-7, "2.5e-7"},
  };
  for (const Amount& a : amounts) {
    EXPECT_EQ(intakeFingerprintBytes(demoOrder("P", {line("X", a.value)})), record("P", "flower", a.want)) << a.want;
  }
  EXPECT_EQ(intakeFingerprintBytes(demoOrder("P", {line("X", 2, inventory::Kind::kExtract)})),
            record("P", "extract", "2"));
  // A kind outside the enumeration is written as "undeclared", so it hashes the same as a line
  // whose kind really is undeclared.
  EXPECT_EQ(intakeFingerprintBytes(demoOrder("P", {line("X", 2, static_cast<inventory::Kind>(7))})),
            record("P", "undeclared", "2"));
}

// "<", ">" and "&" are six-character escapes in every text of the record, not only in the last name.
TEST(IntakeFingerprint, EveryTextEscapesHTML) {
  struct Field {
    std::string member;
    std::function<void(Order&)> set;
  };
  const std::string html = "<b>&";
  const std::vector<Field> fields = {
      {"FirstName", [&](Order& o) { o.Customer.FirstName = html; }},
      {"LastName", [&](Order& o) { o.Customer.LastName = html; }},
      {"Prescription", [&](Order& o) { o.Prescription = html; }},
      {"Name", [&](Order& o) { o.Lines[0].Name = html; }},
      {"Slug", [&](Order& o) { o.Lines[0].Slug = html; }},
      {"PZN", [&](Order& o) { o.Lines[0].PZN = html; }},
      {"THC", [&](Order& o) { o.Lines[0].THC = html; }},
      {"CBD", [&](Order& o) { o.Lines[0].CBD = html; }},
  };
  for (const Field& f : fields) {
    Order o = demoOrder();
    f.set(o);
    const std::string bytes = intakeFingerprintBytes(o);
    // The quote before the member name matters: without it, the search for Name would also match
    // the end of FirstName and LastName.
    EXPECT_NE(bytes.find(R"(")" + f.member + R"(":"\u003cb\u003e\u0026")"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find_first_of("<>&"), std::string::npos) << bytes;
  }
}

TEST(IntakeFingerprint, ContentNotFullyKnownGivesNone) {
  // Built from a good line so that the missing amount is the only reason for the empty result.
  Line unset = line("X", 1);
  unset.Amount = analytics::Num();
  // A single incomplete line spoils the whole order, wherever it stands: no fingerprint is given
  // for the remaining lines alone.
  const std::vector<std::pair<std::string, std::vector<Line>>> cases = {
      {"amount unset", {unset}},
      {"amount zero", {line("X", 0)}},
      {"amount negative", {line("X", -1)}},
      {"no name", {line("", 1)}},
      {"one good line, one without amount", {line("X", 1), unset}},
      {"no lines, no evidence", {}},
  };
  for (const auto& [name, lines] : cases) {
    EXPECT_EQ(intakeFingerprint(demoOrder("P", lines)), "") << name;
  }
  // Only the name decides, not blanks around it.
  EXPECT_NE(intakeFingerprint(demoOrder("P", {line(" ", 1)})), "");
}

TEST(IntakeFingerprint, EvidenceStandsForTheLinesWhileTheIdentityHolds) {
  Order complete = demoOrder();
  attachIntakeEvidence(complete);
  ASSERT_NE(complete.Intake, nullptr);
  // Taken from a second order without evidence, so the expected value comes from the lines
  // themselves.
  const std::string want = intakeFingerprint(demoOrder());

  const Order row = withoutLines(complete);
  ASSERT_TRUE(row.Lines.empty());
  EXPECT_EQ(intakeFingerprint(row), want);

  Order zoned = row;
  // Two hours of offset change the local time but not the instant; the identity converts to UTC
  // before it is compared.
  zoned.CreatedAt = row.CreatedAt.WithOffset(2 * 3600);
  EXPECT_EQ(intakeFingerprint(zoned), want) << "the same instant in another zone";

  // Each of the next three copies breaks one field of the identity. The creation time and the shop
  // ID are not hashed, yet a change to either still makes the evidence void.
  Order changed = row;
  changed.Prescription = "open";
  EXPECT_EQ(intakeFingerprint(changed), "");
  Order moved = row;
  moved.CreatedAt = row.CreatedAt + 1s;
  EXPECT_EQ(intakeFingerprint(moved), "");
  Order other = row;
  other.ID = "shop-1002";
  EXPECT_EQ(intakeFingerprint(other), "");

  // Lines present again: the evidence plays no part.
  Order relined = complete;
  // The copy still carries the evidence for line X, but the fingerprint is computed from line Y.
  relined.Lines = {line("Y", 3)};
  EXPECT_NE(intakeFingerprint(relined), want);

  Order unknown = demoOrder("P", {line("X", 0)});
  attachIntakeEvidence(unknown);
  EXPECT_EQ(unknown.Intake, nullptr) << "no evidence for content that is not fully known";
}

}  // namespace
}  // namespace veltrano::shop
