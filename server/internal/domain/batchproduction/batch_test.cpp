/*
 * Pins the batch rules: creation, numbers, the correction factor, weighing, sale, shared limits
 * and error texts. The helpers spec and facts supply a deliberately untidy request that builds,
 * and creation tests change single values in it to see which check answers. The sale and weighing
 * tests bypass NewBatch and set the fields of a bare Batch, so they can reach states that creation
 * would not produce. All moments derive from fixed times and the Berlin zone, so no result depends
 * on the machine's clock or local zone.
 */
#include "server/internal/domain/batchproduction/batch.h"

#include <limits>

#include <gtest/gtest.h>

namespace veltrano::batchproduction {
namespace {

// A failed load is recorded as a test failure and yields a default zone, rather than dereferencing
// an empty result.
time::Zone Berlin() {
  auto z = time::LoadZone("Europe/Berlin");
  EXPECT_TRUE(z);
  return z ? *z : time::Zone();
}

// 10:15:30.5 Berlin time on 2026-03-10.
const time::Time kNow = time::Date(2026, 3, 10, 9, 15, 30, 500'000'000);

// Text fields carry stray blanks so that trimming shows in the result. Price of a change: the
// charge, the count of 10 and the weight of 5,000 mg feed literal expectations further down, such
// as "STRA-51BX" and the total of 50,000.
BatchSpec spec() {
  BatchSpec s;
  s.Product.Name = "  Bedrocan 22/1 ";
  s.Product.PZN = "PZN 1234-5678";
  s.Product.Kind = Kind::kFlower;
  s.Charge = " stra-51b / x ";
  s.FillWeight = Milligrams(5'000);
  s.PackageCount = 10;
  // Set although the product is a flower, so that the expected kNone proves the route was cleared
  // and not merely left unset.
  s.ApplicationRoute = Route::kInhalation;
  s.CorrectionFactor = " 1,25 ";
  s.TargetContent = " 22 % ";
  s.Operator = " Anna Weber ";
  s.Inspection = " ok ";
  s.StorageLocation = " Schrank 2 ";
  s.Notes = "  as entered \n";
  s.Scale = " Waage 1 ";
  return s;
}

// ProducedAt stays zero, so production falls on Now, and Already stays 0, so the whole daily limit
// is free unless a case says otherwise.
BatchFacts facts() {
  BatchFacts f;
  f.Now = kNow;
  f.Location = Berlin();
  f.Sequence = 7;
  f.ShelfLife = shelflife::Period{6, std::string(shelflife::kMonths)};
  return f;
}

// Prints Berlin clock time down to the nanosecond, so a lost half second or a shifted hour makes
// the comparison fail.
std::string date(time::Time t) {
  const time::Civil c = time::InZone(t, Berlin());
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%09d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 c.nanosecond);
}

TEST(NewBatch, BuildsAnOpenBatch) {
  auto b = NewBatch(spec(), facts());
  ASSERT_TRUE(b) << b.error().Text();
  // The blank and the slash inside the charge vanish, joining "51B" and "X"; sequence 7 is padded
  // to two digits.
  EXPECT_EQ(b->Nr.String(), "STRA-51BX-D07");
  EXPECT_EQ(b->Charge.String(), "STRA-51BX");
  EXPECT_EQ(b->Day.String(), "2026-03-10");
  EXPECT_EQ(b->Product.Name, "Bedrocan 22/1");
  // Unlike the name, the PZN is kept as entered; its digits are extracted only when limits are
  // compared.
  EXPECT_EQ(b->Product.PZN, "PZN 1234-5678");
  EXPECT_EQ(b->ApplicationRoute, Route::kNone);  // a flower has no route
  EXPECT_EQ(b->CorrectionFactor, "1,25");
  EXPECT_EQ(b->TargetContent, "22 %");
  EXPECT_EQ(b->Operator, "Anna Weber");
  EXPECT_EQ(b->Inspection, "ok");
  EXPECT_EQ(b->StorageLocation, "Schrank 2");
  // Notes are the one free text that is not trimmed, line break included.
  EXPECT_EQ(b->Notes, "  as entered \n");
  EXPECT_EQ(b->Scale, "Waage 1");
  EXPECT_EQ(b->TotalWeight, Milligrams(50'000));
  EXPECT_EQ(b->ProducedAt, kNow);
  // Six months on, Berlin has moved from UTC+1 to UTC+2. The clock time stays 10:15:30.5, so the
  // instant shifts from 09:15:30.5 to 08:15:30.5 UTC.
  EXPECT_EQ(date(b->UsableUntil), "2026-09-10 10:15:30.500000000");
  EXPECT_EQ(b->Status, Status::kOpen);
  EXPECT_EQ(b->SoldCount, 0);
  EXPECT_FALSE(b->ActualWeights.has_value());
  EXPECT_FALSE(b->Signature);
  EXPECT_FALSE(b->ProductTypeRef);
  EXPECT_EQ(b->CreatedAt, kNow);
  EXPECT_EQ(b->UpdatedAt, kNow);

  // The same requested route is kept for an extract and dropped for a flower, so the product kind
  // alone decides.
  BatchSpec extract = spec();
  extract.Product.Kind = Kind::kExtract;
  extract.ApplicationRoute = Route::kPeroral;
  EXPECT_EQ(NewBatch(extract, facts())->ApplicationRoute, Route::kPeroral);
  BatchSpec flower = spec();
  flower.ApplicationRoute = Route::kPeroral;
  EXPECT_EQ(NewBatch(flower, facts())->ApplicationRoute, Route::kNone);
}

// Where a row breaks several rules at once, its expected code tells which check comes first.
// Reordering the checks in NewBatch changes what the user is told and shows up here.
TEST(NewBatch, ChecksInOrder) {
  const time::Time day = time::FromCivil(Berlin(), 2026, 3, 11);  // a date; its clock time is not used
  struct Case {
    const char* name;
    std::function<void(BatchSpec&, BatchFacts&)> change;
    std::string code;  // empty: built
    std::string nr;    // the number when built
  };
  const std::string longCharge(122, 'A');  // 122 + "-D07" = 126 bytes, + "-D123" = 127, "-D1234" = 128
  const Case cases[] = {
      {"100 packages", [](BatchSpec& s, BatchFacts&) { s.PackageCount = 100; }, "", "STRA-51BX-D07"},
      // A run of 101 is refused before the production moment, the date and the day's count.
      {"101 packages",
       [](BatchSpec& s, BatchFacts& f) {
         s.PackageCount = 101;
         f.ProducedAt = kNow + std::chrono::hours(1);
         s.UsableUntil = kNow;
         f.Already = 100;
       },
       "batch.run_too_large", ""},
      {"0 packages", [](BatchSpec& s, BatchFacts&) { s.PackageCount = 0; }, "batch.invalid_package_count", ""},
      {"60 made, 41 more",
       [](BatchSpec& s, BatchFacts& f) {
         // 60 + 41 = 101 is one over the daily limit of 100, although a run of 41 is fine by
         // itself.
         f.Already = 60;
         s.PackageCount = 41;
       },
       "batch.daily_limit_exceeded", ""},
      {"60 made, 40 more",
       [](BatchSpec& s, BatchFacts& f) {
         // 60 + 40 lands exactly on 100, which is still allowed.
         f.Already = 60;
         s.PackageCount = 40;
       },
       "", "STRA-51BX-D07"},
      {"negative already", [](BatchSpec&, BatchFacts& f) { f.Already = -1; }, "batch.invalid_package_count", ""},
      {"1.5 s ahead", [](BatchSpec&, BatchFacts& f) { f.ProducedAt = kNow + std::chrono::milliseconds(1500); }, "",
       "STRA-51BX-D07"},
      {"2 s ahead", [](BatchSpec&, BatchFacts& f) { f.ProducedAt = kNow + std::chrono::seconds(2); }, "",
       "STRA-51BX-D07"},
      {"3 s ahead", [](BatchSpec&, BatchFacts& f) { f.ProducedAt = kNow + std::chrono::seconds(3); },
       "batch.production_date_invalid", ""},
      {"blank name", [](BatchSpec& s, BatchFacts&) { s.Product.Name = " \t"; }, "batch.product_name_required", ""},
      {"charge of punctuation", [](BatchSpec& s, BatchFacts&) { s.Charge = " / ß . "; }, "batch.charge_required", ""},
      {"no fill weight", [](BatchSpec& s, BatchFacts&) { s.FillWeight = Milligrams(0); }, "batch.fill_weight_required",
       ""},
      {"factor too small", [](BatchSpec& s, BatchFacts&) { s.CorrectionFactor = "0,09"; },
       "batch.correction_factor_invalid", ""},
      {"product type required",
       [](BatchSpec& s, BatchFacts& f) {
         // The run of 100 passes alone, but with 1 already made it would break the daily limit.
         // The expected code shows that the missing product type is reported before the day's
         // count is considered.
         f.RequireProductType = true;
         s.PackageCount = 100;
         f.Already = 1;
       },
       "batch.product_type_missing", ""},
      {"product type given",
       [](BatchSpec& s, BatchFacts& f) {
         // NewBatch looks only at whether a reference is present, not at its contents.
         f.RequireProductType = true;
         s.ProductTypeRef = ProductTypeRef{"PT-1", "P-1", "H-1", "I-1", "Dr. Lang", kNow};
       },
       "", "STRA-51BX-D07"},
      {"total weight overflows",
       [](BatchSpec& s, BatchFacts&) { s.FillWeight = Milligrams(std::numeric_limits<std::int64_t>::max() / 10 + 1); },
       "batch.total_weight_out_of_range", ""},
      {"total weight at the limit",
       [](BatchSpec& s, BatchFacts&) { s.FillWeight = Milligrams(std::numeric_limits<std::int64_t>::max() / 10); }, "",
       "STRA-51BX-D07"},
      {"sequence 0", [](BatchSpec&, BatchFacts& f) { f.Sequence = 0; }, "batch.charge_sequence_invalid", ""},
      {"sequence 123", [](BatchSpec&, BatchFacts& f) { f.Sequence = 123; }, "", "STRA-51BX-D123"},
      {"number of 128 bytes",
       [&](BatchSpec& s, BatchFacts& f) {
         // 122 bytes of charge plus the 6 of "-D1234" make exactly 128, the longest number
         // accepted.
         s.Charge = longCharge;
         f.Sequence = 1234;
       },
       "", longCharge + "-D1234"},
      {"number over 128 bytes",
       [&](BatchSpec& s, BatchFacts& f) {
         // One more digit in the sequence makes 129 bytes. The charge and the sequence are each
         // acceptable; only the finished number is too long.
         s.Charge = longCharge;
         f.Sequence = 12345;
       },
       "batch.number_invalid", ""},
      {"use-by the day after", [&](BatchSpec& s, BatchFacts&) { s.UsableUntil = day; }, "", "STRA-51BX-D07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row, so that one row's change cannot leak into the next.
    BatchSpec s = spec();
    BatchFacts f = facts();
    c.change(s, f);
    auto b = NewBatch(s, f);
    if (c.code.empty()) {
      ASSERT_TRUE(b) << b.error().Text();
      EXPECT_EQ(b->Nr.String(), c.nr);
      // Whatever creation hands out must be readable again, or a stored batch could not be looked
      // up by its printed number.
      EXPECT_TRUE(ParseNr(b->Nr.String()));
    } else {
      ASSERT_FALSE(b);
      // Run and quota refusals arrive as a QuotaError, for which CodeOf finds nothing; the other
      // expected codes sit in an Error. Both are tried so that one column of codes serves all
      // rows.
      const auto* quota = errors::As<production::QuotaError>(b.error());
      EXPECT_EQ(quota ? quota->Code : CodeOf(b.error()), c.code) << b.error().Text();
    }
  }
}

TEST(NewBatch, DailyLimitCarriesTheCounts) {
  BatchSpec s = spec();
  s.PackageCount = 41;
  BatchFacts f = facts();
  f.Already = 60;
  auto b = NewBatch(s, f);
  ASSERT_FALSE(b);
  const auto* quota = errors::As<production::QuotaError>(b.error());
  ASSERT_NE(quota, nullptr);
  EXPECT_EQ(quota->Already, 60);
  EXPECT_EQ(quota->Requested, 41);
  // What is left of the day, 100 - 60, and not the shortfall of 1 against the 41 requested.
  EXPECT_EQ(quota->Remaining, 40);
}

TEST(NewBatch, MissingZoneOrClockIsAFault) {
  BatchFacts noZone = facts();
  noZone.Location.reset();
  // The clock is missing as well, so the text expected below also proves that the location is
  // checked first.
  noZone.Now = time::Time();
  auto b = NewBatch(spec(), noZone);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(),
            "defektur: NewBatch requires an explicit location; an implicit UTC fallback moves the § 1a Abs. 9 day "
            "boundary");
  // A missing location is a mistake of the calling code, not a refusal to show the user, so it
  // carries no code.
  EXPECT_EQ(CodeOf(b.error()), "");

  BatchFacts noClock = facts();
  noClock.Now = time::Time();
  b = NewBatch(spec(), noClock);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "defektur: NewBatch requires an injected clock reading");
}

TEST(NewBatch, ProductionDayIsTheLocalDate) {
  BatchFacts f = facts();
  // 00:30 in Berlin is 23:30 UTC of the day before.
  f.ProducedAt = time::Date(2026, 3, 31, 22, 30);
  // Must be moved along with ProducedAt: against the default clock of 10 March the production
  // would lie in the future and be refused.
  f.Now = time::Date(2026, 4, 2, 8, 0);
  auto b = NewBatch(spec(), f);
  ASSERT_TRUE(b) << b.error().Text();
  // Berlin is on summer time by then, so 22:30 UTC on 31 March is 00:30 on 1 April; a day taken
  // from UTC would be one too early.
  EXPECT_EQ(b->Day.String(), "2026-04-01");

  // The winter counterpart at UTC+1: 23:30 UTC on 31 December is 00:30 on 1 January, so the year
  // changes too.
  f.ProducedAt = time::Date(2025, 12, 31, 23, 30);
  f.Now = time::Date(2026, 1, 5, 8, 0);
  EXPECT_EQ(NewBatch(spec(), f)->Day.String(), "2026-01-01");

  // A moment last week dates the batch to last week.
  f = facts();
  // Seven times 24 hours keeps the clock time here, because no clock change falls between 3 and 10
  // March.
  f.ProducedAt = kNow - std::chrono::hours(24 * 7);
  b = NewBatch(spec(), f);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Day.String(), "2026-03-03");
  EXPECT_EQ(b->ProducedAt, f.ProducedAt);
}

TEST(NewBatch, UsableUntil) {
  // A requested date keeps its date and takes the production's clock time.
  BatchSpec s = spec();
  // The 23:59 is there to be ignored: the result takes its time of day from production.
  s.UsableUntil = time::FromCivil(Berlin(), 2026, 3, 11, 23, 59);
  auto b = NewBatch(s, facts());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(date(b->UsableUntil), "2026-03-11 10:15:30.500000000");

  // The last permitted day, one year after production. Its 00:05 is replaced by 10:15:30.5 before
  // the window is tested, so the request is accepted.
  s.UsableUntil = time::FromCivil(Berlin(), 2027, 3, 10, 0, 5);
  b = NewBatch(s, facts());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(date(b->UsableUntil), "2027-03-10 10:15:30.500000000");

  // One day outside each end of the window. 23:00 on the production day is later than production,
  // yet refused, because the request counts as that day at 10:15:30.5 and the first permitted day
  // is the next one.
  for (const time::Time refused :
       {time::FromCivil(Berlin(), 2026, 3, 10, 23, 0), time::FromCivil(Berlin(), 2027, 3, 11)}) {
    s.UsableUntil = refused;
    b = NewBatch(s, facts());
    ASSERT_FALSE(b);
    const auto* e = errors::As<UsableUntilError>(b.error());
    ASSERT_NE(e, nullptr) << b.error().Text();
    EXPECT_EQ(b.error().Text(), "defektur: use-by day outside 2026-03-11 \u2026 2027-03-10");
  }

  // Without a request: the pharmacy's shelf life when valid, else three months.
  BatchFacts f = facts();
  // A period of 0 days is not valid, so the default of three months applies: 10 March becomes 10
  // June.
  f.ShelfLife = shelflife::Period{0, std::string(shelflife::kDays)};
  EXPECT_EQ(date(NewBatch(spec(), f)->UsableUntil), "2026-06-10 10:15:30.500000000");
  f.ShelfLife = shelflife::Period{14, std::string(shelflife::kDays)};
  EXPECT_EQ(date(NewBatch(spec(), f)->UsableUntil), "2026-03-24 10:15:30.500000000");
}

TEST(Numbers, ChargesAndNumbers) {
  EXPECT_EQ(ParseCharge(" stra-51b / x ")->String(), "STRA-51BX");
  // Each "ä" is two bytes in UTF-8, neither in the permitted set, so the letter disappears instead
  // of becoming "A".
  EXPECT_EQ(ParseCharge("äb-1")->String(), "B-1");  // Ä is no letter of A-Z
  EXPECT_EQ(CodeOf(ParseCharge(" ./ ").error()), "batch.charge_required");
  const Charge c = *ParseCharge("A");
  EXPECT_EQ(NewNr(c, 1)->String(), "A-D01");
  EXPECT_EQ(NewNr(c, 123)->String(), "A-D123");
  // A default-constructed Charge is the one way to hold an empty charge without ParseCharge, so
  // NewNr has to refuse it itself.
  EXPECT_EQ(CodeOf(NewNr(Charge(), 1).error()), "batch.charge_required");
  auto bad = NewNr(c, -4);
  ASSERT_FALSE(bad);
  // The refused sequence travels in the error, so the caller can report the value that was given.
  EXPECT_EQ(errors::As<Error>(bad.error())->Got, -4);
  EXPECT_EQ(CodeOf(bad.error()), "batch.charge_sequence_invalid");

  struct Case {
    std::string text;
    std::string want;  // empty: refused
  };
  // Blanks around a number are forgiven, but inside it they are refused, as are lower case and
  // "_". ParseCharge would repair such text; ParseNr identifies a stored batch and must not turn
  // one text into another.
  for (const Case& tc : {
           Case{" STRA-51B-D01 \t", "STRA-51B-D01"},
           Case{"stra-51b-d01", ""},
           Case{"", ""},
           Case{"   ", ""},
           Case{"A B-D01", ""},
           Case{"A_D01", ""},
           Case{std::string(128, 'A'), std::string(128, 'A')},
           Case{std::string(129, 'A'), ""},
       }) {
    SCOPED_TRACE(tc.text);
    auto nr = ParseNr(tc.text);
    if (tc.want.empty()) {
      ASSERT_FALSE(nr);
      EXPECT_EQ(CodeOf(nr.error()), "batch.number_invalid");
    } else {
      ASSERT_TRUE(nr);
      EXPECT_EQ(nr->String(), tc.want);
    }
  }
}

TEST(CheckCorrectionFactor, Cases) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refusals have different grounds. "0,09", "10.01" and "-1" are well formed but out of
  // range. "0x1p-2" would be 0.25 and in range, so only the decimal form keeps it out, as with
  // "NaN" and "Inf". "1,2,5" turns into two points, and "1e" lacks its exponent digits. "1e0" is
  // simply 1 and passes.
  for (const Case& c :
       {Case{"1,25", true}, Case{"10", true}, Case{"0.1", true}, Case{" 0,1 ", true}, Case{"", true}, Case{"  ", true},
        Case{"1e0", true}, Case{"0,09", false}, Case{"10.01", false}, Case{"viel", false}, Case{"NaN", false},
        Case{"Inf", false}, Case{"0x1p-2", false}, Case{"1,2,5", false}, Case{"1_0", false}, Case{"-1", false},
        Case{".", false}, Case{"1e", false}}) {
    SCOPED_TRACE(c.text);
    const veltrano::Error err = CheckCorrectionFactor(c.text);
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(CodeOf(err), "batch.correction_factor_invalid");
    }
  }
}

// Sets the status without a signature, which NewBatch never does. Sell looks at the status alone,
// so this is enough for the sale cases.
Batch released(int count, int sold) {
  Batch b;
  b.Nr = *ParseNr("A-D01");
  b.PackageCount = count;
  b.SoldCount = sold;
  b.Status = Status::kReleased;
  return b;
}

// Fills in the status and leaves the remaining fields at their defaults.
Integrity verdict(IntegrityStatus status) {
  Integrity i;
  i.Status = status;
  return i;
}

TEST(Batch, Sell) {
  const Integrity verified = verdict(IntegrityStatus::kVerified);
  const time::Time later = kNow + std::chrono::hours(1);
  struct Case {
    const char* name;
    Batch batch;
    int quantity;
    Integrity integrity;
    std::string code;  // empty: sold
    int sold;          // SoldCount afterwards
    int remaining;     // Remaining of the error
    int got;           // Got of the error
  };
  Batch open = released(5, 0);
  open.Status = Status::kOpen;
  // Its usable-until moment lies an hour before kNow and two before the sale, so the successful
  // row proves that Sell ignores expiry.
  Batch expired = released(5, 0);
  expired.UsableUntil = kNow - std::chrono::hours(1);
  // With 3 of 5 sold, 2 more empties the stock, 3 more is refused with 2 remaining, 3 back reaches
  // 0 and 5 back would give -2. The unverifiable row asks for 0 packages, which is invalid too, to
  // show that the release is judged before the quantity.
  for (const Case& c : {
           Case{"sells", released(5, 3), 2, verified, "", 5, 0, 0},
           Case{"too many", released(5, 3), 3, verified, "batch.stock_insufficient", 3, 2, 0},
           Case{"back too many", released(5, 3), -5, verified, "batch.sold_count_negative", 3, 0, 3},
           Case{"back all", released(5, 3), -3, verified, "", 0, 0, 0},
           Case{"zero", released(5, 3), 0, verified, "batch.quantity_invalid", 3, 0, 0},
           Case{"open", open, 1, verified, "batch.not_released", 0, 0, 0},
           Case{"unverifiable", released(5, 0), 0, verdict(IntegrityStatus::kUnverifiable),
                "batch.release_integrity_invalid", 0, 0, 0},
           Case{"expired is still sold", expired, 1, verified, "", 1, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    Batch b = c.batch;
    const veltrano::Error err = b.Sell(c.quantity, later, c.integrity);
    EXPECT_EQ(CodeOf(err), c.code) << err.Text();
    EXPECT_EQ(b.SoldCount, c.sold);
    if (c.code.empty()) {
      EXPECT_EQ(b.UpdatedAt, later);
    } else {
      // Compares the entire batch, UpdatedAt included, so a refusal that changed a field on the
      // way would be caught.
      EXPECT_EQ(b, c.batch);
      const auto* e = errors::As<Error>(err);
      EXPECT_EQ(e->Nr.String(), "A-D01");
      EXPECT_EQ(e->Remaining, c.remaining);
      EXPECT_EQ(e->Got, c.got);
    }
  }
}

TEST(Batch, WeighingRemovalAndExpiry) {
  Batch b = released(2, 0);
  b.Status = Status::kOpen;
  EXPECT_TRUE(b.CheckRemovable().ok());

  auto err = b.RecordWeighing({Milligrams(1)}, kNow);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "defektur A-D01: batch.weight_count_mismatch (expected 2, got 1)");
  // The first weight is valid and the second is not; the next check shows that no partial list was
  // kept.
  EXPECT_EQ(CodeOf(b.RecordWeighing({Milligrams(1), Milligrams(0)}, kNow)), "batch.weight_invalid");
  EXPECT_FALSE(b.ActualWeights.has_value());
  ASSERT_TRUE(b.RecordWeighing({Milligrams(5'001), Milligrams(4'999)}, kNow).ok());
  // Weighing again while the batch is open is allowed and replaces the earlier list instead of
  // adding to it.
  ASSERT_TRUE(b.RecordWeighing({Milligrams(5'000), Milligrams(5'002)}, kNow).ok());
  EXPECT_EQ(b.ActualWeights, (std::vector<Milligrams>{Milligrams(5'000), Milligrams(5'002)}));

  // A signature alone counts as released, and comes before the count.
  Batch signed_ = b;
  // An empty signature suffices, because what counts is that one is present while the status is
  // still open.
  signed_.Signature = batchproduction::Signature{};
  // An empty list for two packages would also be a count mismatch, so this code fixes the order of
  // the two checks.
  EXPECT_EQ(CodeOf(signed_.RecordWeighing({}, kNow)), "batch.already_released");
  EXPECT_EQ(CodeOf(signed_.CheckRemovable()), "batch.already_released");
  // The opposite case: released by status, without a signature.
  EXPECT_EQ(CodeOf(released(2, 0).CheckRemovable()), "batch.already_released");

  EXPECT_FALSE(b.Expired(kNow));  // no usable-until moment
  b.UsableUntil = kNow;
  // One nanosecond before the moment is still usable, the moment itself is not.
  EXPECT_FALSE(b.Expired(kNow - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(b.Expired(kNow));

  // More sold than produced reads as nothing left rather than as -2.
  EXPECT_EQ(released(3, 5).Remaining(), 0);
  EXPECT_EQ(released(3, 1).Remaining(), 2);
}

TEST(Product, LimitKeys) {
  auto product = [](std::string name, std::string pzn) {
    Product p;
    p.Name = std::move(name);
    p.PZN = std::move(pzn);
    return p;
  };
  const Product plain = product("Bedrocan", "12345678");
  const Product prefixed = product("Bedrocan Flos", "PZN 1234-5678");
  EXPECT_EQ(plain.LimitKey(), "pzn:12345678");
  EXPECT_EQ(prefixed.LimitKey(), "pzn:12345678");
  // The names differ, but both PZNs reduce to 12345678, and digits on both sides settle the
  // matter.
  EXPECT_TRUE(plain.SharesLimitWith(prefixed));
  // Here the names agree and the digits differ: the names are not consulted.
  EXPECT_FALSE(plain.SharesLimitWith(product("Bedrocan", "87654321")));

  // Without digits on one side the folded names decide, although the keys differ.
  const Product unnumbered = product("  BEDROCAN -- ", "PZN");
  EXPECT_EQ(unnumbered.LimitKey(), "name:bedrocan");
  EXPECT_TRUE(unnumbered.SharesLimitWith(plain));
  EXPECT_TRUE(plain.SharesLimitWith(unnumbered));
  // "bedrocan" against "bedrocan flos": folded names must be equal in full, a common beginning is
  // not enough.
  EXPECT_FALSE(unnumbered.SharesLimitWith(prefixed));

  EXPECT_EQ(detail::FoldProductName("Bedrocan  Flos (22%)"), "bedrocan flos 22");
  // The no-break space acts as a separator like the hyphen, and a decimal digit of another script
  // is kept as it stands, not converted to ASCII.
  EXPECT_EQ(detail::FoldProductName("ÄRZTE-Blüte\u00a0\u0663"), "ärzte blüte \u0663");
  EXPECT_EQ(detail::FoldProductName("½ · ²"), "");  // neither letters nor decimal digits
  EXPECT_EQ(detail::FoldProductName(""), "");
}

TEST(Error, Texts) {
  Error e("batch.stock_insufficient");
  e.Nr = *ParseNr("A-D01");
  e.Remaining = 2;
  EXPECT_EQ(veltrano::Error(e).Text(), "defektur A-D01: batch.stock_insufficient (2 remaining)");
  Error caused = e;
  caused.Cause = errors::New("disk gone");
  const veltrano::Error wrapped = caused;
  // The 2 remaining packages are still set in the error, but the cause takes their place in the
  // text.
  EXPECT_EQ(wrapped.Text(), "defektur A-D01: batch.stock_insufficient: disk gone");
  // Finds the cause by way of Causes; without that override the chain would end at the batch
  // error.
  EXPECT_TRUE(errors::Is(wrapped, caused.Cause));
  EXPECT_EQ(veltrano::Error(Error("batch.charge_required")).Text(), "defektur: batch.charge_required");
  Error counted("batch.charge_sequence_invalid");
  counted.Got = 0;
  counted.Expected = 0;
  counted.Remaining = 0;
  EXPECT_EQ(veltrano::Error(counted).Text(), "defektur: batch.charge_sequence_invalid");
  // A single non-zero counter is enough for the pair to be printed, so the 0 expected appears as
  // well.
  counted.Got = -1;
  EXPECT_EQ(veltrano::Error(counted).Text(), "defektur: batch.charge_sequence_invalid (expected 0, got -1)");

  // Wrapping with %w keeps the error in the chain, so the code survives added context.
  EXPECT_EQ(CodeOf(errors::Errorf("api: %w", veltrano::Error(e))), "batch.stock_insufficient");
  EXPECT_EQ(CodeOf(errors::New("other")), "");
}

TEST(Vocabulary, WordsAndMilligrams) {
  EXPECT_EQ(String(Status::kReleased), "released");
  // Casts stand in for values outside the enum, such as a number from a damaged record, and must
  // give a word instead of failing.
  EXPECT_EQ(String(static_cast<Status>(9)), "unknown");
  EXPECT_EQ(String(Kind::kExtract), "extract");
  EXPECT_EQ(String(static_cast<Kind>(0)), "unknown");
  EXPECT_EQ(String(Route::kPeroral), "peroral");
  EXPECT_EQ(String(static_cast<Route>(7)), "none");
  EXPECT_EQ(Milligrams(1500).String(), "1.500 g");
  EXPECT_EQ(Milligrams(-250).String(), "-0.250 g");
  // The smallest value has no positive counterpart in 64 bits. Its unsigned magnitude
  // 9223372036854775808 splits into 9223372036854775 and 808.
  EXPECT_EQ(Milligrams(std::numeric_limits<std::int64_t>::min()).String(), "-9223372036854775.808 g");
}

}  // namespace
}  // namespace veltrano::batchproduction
