/*
 * Pins down the rules for product types as plain values, with no store or service involved.
 * Product key and name become a normalised key; a creation time, zone and sequence become a
 * document number; NewProductType joins both with quantity, date and release checks into an open
 * record. A record that is released and signed in full can then yield a reference. Tables drive
 * the cases with many variants, and expected dates are computed in a fixed Berlin zone, so they do
 * not depend on the machine's own zone.
 */
#include "server/internal/domain/products/products.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::products {
namespace {

time::Zone berlin() { return time::LoadZone("Europe/Berlin").value(); }

// Counts copies of s, not bytes: 200 copies of "Ä" are 400 bytes in UTF-8, which lets the length
// cases tell a character limit from a byte limit.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A product key that is not blank wins over the name; otherwise the name is used. Either is
// lower-cased, trimmed, and has each run of white space, Unicode spaces included, reduced to one
// blank.
TEST(KeyTest, NormalFormTable) {
  struct Case {
    std::string productKey;
    std::string name;
    std::optional<std::string> want;
  };
  // The limit is 200 characters after normalising: "ÖL " gives 3 and the 197 "ü" fill it exactly,
  // while 201 are refused rather than cut. Tab and newline count as white space, but other control
  // characters such as \x7f and invisible characters make the key invalid.
  const Case cases[] = {
      {"", "  Blue  Dream ", "blue dream"},
      {"PZN 123", "  Blue  Dream ", "pzn 123"},
      {" \t ", "Blue Dream", "blue dream"},
      {"", "Blue\tDream", "blue dream"},
      {"", "Blue\nDream", "blue dream"},
      {"", "Blue\u00a0\u3000Dream", "blue dream"},
      {"", "Blue\u200bDream", std::nullopt},  // zero-width space
      {"", "Blue\u00adDream", std::nullopt},  // soft hyphen
      {"", "Blue\x7f", std::nullopt},
      {"", "", std::nullopt},
      {"", repeat("Ä", 200), repeat("ä", 200)},
      {"", repeat("Ä", 201), std::nullopt},
      {"", "ÖL " + repeat("ü", 197), "öl " + repeat("ü", 197)},
  };
  for (const Case& c : cases) {
    std::optional<Key> k = KeyOf(c.productKey, c.name);
    if (!c.want) {
      // The message is only evaluated when the check fails, that is when k holds a key, so the
      // dereference never meets an empty optional.
      EXPECT_FALSE(k) << c.name << " gave " << k->String();
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences k.
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(k->String(), *c.want);
  }
}

// ParseKey checks and does not repair: text that KeyOf would normalise, such as "Blue Dream", is
// an error here. A stored key therefore has exactly one spelling.
TEST(KeyTest, ParseAcceptsOnlyNormalForm) {
  EXPECT_EQ(ParseKey("blue dream").value().String(), "blue dream");
  for (std::string_view bad : {"Blue Dream", "blue  dream", " blue dream", "", "blue\u200bdream"}) {
    Result<Key> k = ParseKey(bad);
    ASSERT_FALSE(k) << bad;
    const Error* e = AsError(k.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, kCodeKeyInvalid);
    // The error carries the refused text unchanged, not a normalised form of it.
    EXPECT_EQ(e->Key, bad);
  }
}

// A number is the kind's prefix, the local date as yymmdd, and the sequence padded to at least two
// digits: 7 gives "07", 12 stays "12" and 100 widens to three digits.
TEST(DocumentNumberTest, LocalDateAndSequence) {
  const time::Zone zone = berlin();
  struct Case {
    DocumentKind kind;
    time::Time at;
    std::int64_t seq;
    std::string want;
  };
  const Case cases[] = {
      {DocumentKind::kManufacture, time::FromCivil(zone, 2025, 12, 31, 23, 30), 12, "FH251231-12"},
      {DocumentKind::kManufacture, time::FromCivil(zone, 2025, 12, 31, 23, 30), 100, "FH251231-100"},
      // 23:30 UTC on 31 December is already the new year in Berlin.
      {DocumentKind::kManufacture, time::Date(2025, 12, 31, 23, 30), 12, "FH260101-12"},
      {DocumentKind::kPlausibility, time::FromCivil(zone, 2025, 3, 5, 8), 7, "PF250305-07"},
      {DocumentKind::kInspection, time::FromCivil(zone, 2025, 3, 5, 8), 7, "FA250305-07"},
  };
  for (const Case& c : cases) EXPECT_EQ(DocumentNumber(c.kind, c.at, zone, c.seq).value(), c.want);

  // The value 4 lies outside the known kinds and is reported as an error, as are a sequence below
  // 1 and an unset time.
  EXPECT_EQ(CodeOf(DocumentNumber(DocumentKind(4), time::Now(), zone, 1).error()), kCodeDocumentKindUnknown);
  Result<std::string> seq = DocumentNumber(DocumentKind::kManufacture, time::Now(), zone, 0);
  EXPECT_EQ(seq.error().Text(), "product_type.sequence_invalid [field \"sequence\"]");
  Result<std::string> zero = DocumentNumber(DocumentKind::kManufacture, time::Time(), zone, 1);
  EXPECT_EQ(zero.error().Text(), "product_type.creation_date_invalid [field \"createdAt\"]");
  // A missing zone is a caller's mistake and not bad input, so it panics instead of returning an
  // error.
  try {
    (void)DocumentNumber(DocumentKind::kManufacture, time::Now(), std::nullopt, 1);
    // Reached only if the call returns; without it a missing panic would pass unnoticed.
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(),
              "products: DocumentNumber requires an explicit location; an implicit UTC fallback misdates every "
              "document created after 22:00 local time");
  }
}

// Sets just what the check for an existing release looks at: key, status and the manufacture
// number that the error quotes. There is no signature, so ReleasedReference refuses such a record
// until a test completes it. The key must already be in normal form.
ProductType released(std::string_view key, std::string_view docNr) {
  ProductType pt;
  pt.Key = ParseKey(key).value();
  pt.Status = Status::kReleased;
  pt.DocNrManufacture = std::string(docNr);
  return pt;
}

// Each case changes one thing against a valid input. The clock is the fixed time now, which makes
// the limits on future dates exact to the second.
TEST(NewProductTypeTest, Table) {
  const time::Zone zone = berlin();
  const time::Time now = time::FromCivil(zone, 2025, 6, 1, 10);
  struct Case {
    std::string name;
    CreateInput in;
    std::optional<ProductType> existing;
    std::int64_t seq = 1;
    std::string wantErr;         // the error's text; empty for success
    std::int64_t wantTotal = 0;  // on success
  };
  auto input = [](std::int64_t fill, std::int64_t count, std::int64_t total) {
    CreateInput in;
    in.ProductName = "Blue Dream";
    in.FillWeight = inventory::Grams(fill);
    in.PackageCount = count;
    in.TotalGrams = inventory::Grams(total);
    return in;
  };
  auto at = [&](time::Time t) {
    CreateInput in = input(0, 0, 0);
    in.CreatedAtOverride = t;
    return in;
  };
  CreateInput forced = input(0, 0, 0);
  forced.Force = true;
  CreateInput badFactor = input(0, 0, 0);
  badFactor.Profile.CorrectionFactor = "11";
  CreateInput nameless = input(0, 0, 0);
  nameless.ProductName = " ";
  // Same record as the released one apart from its status, which shows that the status alone
  // blocks a new product type.
  ProductType open = released("blue dream", "FH250101-01");
  open.Status = Status::kOpen;

  // The total may reach 10'000'000'000. Fill times count meets it with 1'000'000 * 10'000, and
  // 1'000'001 * 10'000 = 10'000'010'000 exceeds it. A total other than zero replaces the product,
  // so the same fill passes with a total of 5. A creation time may run 2 s ahead of now but not 3
  // s, and may lie any distance back in these cases.
  const std::vector<Case> cases = {
      {"fill times count at the limit", input(1'000'000, 10'000, 0), {}, 1, "", 10'000'000'000},
      {"one milligram more",
       input(1'000'001, 10'000, 0),
       {},
       1,
       "product_type.quantity_invalid [field \"fillWeight\"]"},
      {"given total wins", input(1'000'001, 10'000, 5), {}, 1, "", 5},
      {"total at the limit", input(0, 0, 10'000'000'000), {}, 1, "", 10'000'000'000},
      {"total above the limit",
       input(0, 0, 10'000'000'001),
       {},
       1,
       "product_type.quantity_invalid [field \"totalGrams\"]"},
      {"negative count", input(1, -1, 0), {}, 1, "product_type.quantity_invalid"},
      {"no count", input(5, 0, 0), {}, 1, "", 0},
      {"2 s ahead", at(now + std::chrono::seconds(2)), {}, 1, "", 0},
      {"3 s ahead",
       at(now + std::chrono::seconds(3)),
       {},
       1,
       "product_type.creation_date_in_future [key \"blue dream\"] [field \"erstelldatum\"]"},
      {"long past", at(time::Date(2001, 1, 1)), {}, 1, "", 0},
      {"open existing", input(0, 0, 0), open, 2, "", 0},
      {"released existing", input(0, 0, 0), released("blue dream", "FH250101-01"), 2,
       "product_type.already_released [key \"blue dream\"] [document FH250101-01]"},
      {"released existing, forced", forced, released("blue dream", "FH250101-01"), 2, "", 0},
      {"sequence 0", input(0, 0, 0), {}, 0, "product_type.sequence_invalid [key \"blue dream\"] [field \"sequence\"]"},
      {"correction factor",
       badFactor,
       {},
       1,
       "product_type.correction_factor_invalid [key \"blue dream\"] [field \"correctionFactor\"]"},
      {"no name", nameless, {}, 1, "product_type.product_name_required [field \"productName\"]"},
  };
  for (const Case& c : cases) {
    Result<ProductType> pt = NewProductType(now, zone, c.seq, c.existing, c.in);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(pt) << c.name;
      EXPECT_EQ(pt.error().Text(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(pt) << c.name << ": " << pt.error().Text();
    EXPECT_EQ(pt->TotalGrams.Int(), c.wantTotal) << c.name;
    EXPECT_EQ(pt->Sequence, c.seq) << c.name;
  }
}

// Shows which inputs are cleaned and which are kept as typed, and where the defaults come from.
TEST(NewProductTypeTest, FormsTheRecord) {
  const time::Zone zone = berlin();
  const time::Time now = time::FromCivil(zone, 2025, 6, 1, 10);
  CreateInput in;
  // Blank, so the key has to come from the product name.
  in.ProductKey = "  ";
  in.ProductName = "  Blue  Dream ";
  in.Responsible = " M. Muster ";
  // An unset kind and route become flower and inhalation.
  in.Profile.Kind = batchproduction::Kind(0);
  in.Profile.THC = " 22 % ";
  in.Profile.CorrectionFactor = " 1,02 ";
  in.Content.Manufacture.Steps = "  as entered ";
  // Two days before now: the document numbers must carry 250530 from this time and not 250601 from
  // the clock.
  in.CreatedAtOverride = time::FromCivil(zone, 2025, 5, 30, 23, 30);
  ProductType pt = NewProductType(now, zone, 3, std::nullopt, in).value();
  EXPECT_EQ(pt.Key.String(), "blue dream");
  // The display name is trimmed at its ends only; the double blank inside survives, unlike in the
  // key.
  EXPECT_EQ(pt.ProductName, "Blue  Dream");
  EXPECT_EQ(pt.Responsible, "M. Muster");
  EXPECT_EQ(pt.Profile.Kind, batchproduction::Kind::kFlower);
  EXPECT_EQ(pt.Profile.ApplicationRoute, batchproduction::Route::kInhalation);
  EXPECT_EQ(pt.Profile.THC, "22 %");
  EXPECT_EQ(pt.Profile.CorrectionFactor, "1,02");
  // Content is not trimmed, so the record keeps what was entered.
  EXPECT_EQ(pt.Content.Manufacture.Steps, "  as entered ");
  EXPECT_EQ(pt.Status, Status::kOpen);
  EXPECT_FALSE(pt.Signature);
  // The override moves the creation time only; the update time stays the clock's.
  EXPECT_EQ(pt.UpdatedAt, now);
  EXPECT_TRUE(pt.CreatedAt.Identical(in.CreatedAtOverride));
  EXPECT_EQ(pt.DocNrPlausibility, "PF250530-03");
  EXPECT_EQ(pt.DocNrManufacture, "FH250530-03");
  EXPECT_EQ(pt.DocNrInspection, "FA250530-03");
  EXPECT_EQ(pt.DocumentNumberOf(DocumentKind::kManufacture), "FH250530-03");
  EXPECT_EQ(pt.DocumentNumberOf(DocumentKind(0)), "");
  EXPECT_EQ(pt.DocumentNumberOf(DocumentKind(4)), "");

  // A route that is given survives normalising; the default only fills a gap.
  Profile peroral;
  peroral.Kind = batchproduction::Kind::kExtract;
  peroral.ApplicationRoute = batchproduction::Route::kPeroral;
  EXPECT_EQ(peroral.normalized().ApplicationRoute, batchproduction::Route::kPeroral);
  EXPECT_TRUE(peroral.normalized().IsExtract());

  // A missing zone or an unset clock panics, while faults in the entered data come back as errors.
  EXPECT_THROW((void)NewProductType(now, std::nullopt, 1, std::nullopt, in), Panic);
  EXPECT_THROW((void)NewProductType(time::Time(), zone, 1, std::nullopt, in), Panic);
}

// Entries of white space alone do not count as content, in single texts or in lists; one real list
// entry is enough to make the content non-empty.
TEST(ContentTest, EmptyAndFields) {
  Content c;
  c.Plausibility.RiskClass = " \t";
  c.Manufacture.InProcessControls = {" ", ""};
  EXPECT_TRUE(c.Empty());
  c.Inspection.Procedure = {"", "wiegen"};
  EXPECT_FALSE(c.Empty());

  // The texts are flattened in a fixed order, each list preceded by its length: 15 + 8 texts put
  // the first count at index 23, and 24 + 11 + 8 put the second at 43.
  std::vector<std::string> f = Content{}.fields();
  // 15 + 8 + (count) + 11 + 8 + (count) elements.
  ASSERT_EQ(f.size(), 44u);
  EXPECT_EQ(f[23], "0");
  EXPECT_EQ(f[43], "0");
  c = Content{};
  // One entry raises the count at 23 to "1" and follows it at 24, moving everything after it by
  // one.
  c.Manufacture.InProcessControls = {"x"};
  f = c.fields();
  ASSERT_EQ(f.size(), 45u);
  EXPECT_EQ(f[23], "1");
  EXPECT_EQ(f[24], "x");
}

// The reference copies the signer's name untrimmed; trimming serves only to detect a blank one.
TEST(ReleasedReferenceTest, NeedsAFullRelease) {
  ProductType pt = released("blue dream", "FH250101-01");
  pt.DocNrPlausibility = "PF250101-01";
  pt.DocNrInspection = "FA250101-01";
  pt.TotalGrams = inventory::Grams(42);
  pt.Signature = Signature();
  pt.Signature->Value = "v";
  pt.Signature->SignedBy = " Dr. A ";
  pt.Signature->SignedAt = time::Date(2025, 1, 2);
  Reference ref = ReleasedReference(pt).value();
  EXPECT_EQ(ref.Key, "blue dream");
  EXPECT_EQ(ref.ReleasedBy, " Dr. A ");
  EXPECT_EQ(ref.ReleasedAt, time::Date(2025, 1, 2));
  EXPECT_EQ(ref.TotalGrams.Int(), 42);
  EXPECT_EQ(ref.DocNrInspection, "FA250101-01");

  // Each copy breaks a single condition, so every one of them must be enough to refuse the
  // reference.
  ProductType noValue = pt;
  noValue.Signature->Value.clear();
  ProductType blankSigner = pt;
  blankSigner.Signature->SignedBy = " ";
  ProductType noInspection = pt;
  noInspection.DocNrInspection.clear();
  ProductType open = pt;
  open.Status = Status::kOpen;
  ProductType unsignedType = pt;
  unsignedType.Signature.reset();
  for (const ProductType& bad : {noValue, blankSigner, noInspection, open, unsignedType}) {
    EXPECT_FALSE(ReleasedReference(bad));
  }
}

// The text lists code, key, field, document and cause in that order, with quotes in the key
// escaped. CodeOf still finds the code after the error has been wrapped by %w.
TEST(ErrorTest, TextAndCause) {
  Error e(kCodeInternal, "a\"b", "f");
  e.WithDocNr("FH1").WithCause(errors::New("disk"));
  veltrano::Error err = e;
  EXPECT_EQ(err.Text(), "internal.error [key \"a\\\"b\"] [field \"f\"] [document FH1]: disk");
  EXPECT_EQ(errors::Unwrap(err).Text(), "disk");
  EXPECT_EQ(CodeOf(errors::Errorf("outer: %w", err)), kCodeInternal);
  // Values outside an enum give a neutral text instead of failing, so they can be printed.
  EXPECT_EQ(String(Status(0)), "unknown");
  EXPECT_EQ(String(DocumentKind::kInspection), "inspection");
  EXPECT_EQ(Prefix(DocumentKind(9)), "");
}

}  // namespace
}  // namespace veltrano::products
