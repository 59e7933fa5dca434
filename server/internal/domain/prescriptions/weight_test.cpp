/*
 * Pins the parsing, formatting and summing of weights, and the fixed vocabulary of reasons,
 * statuses and modes. Most checks run through tables of inputs and expected results, covering
 * boundaries and near misses as well as ordinary values. Error texts are compared in full, so
 * rewording a message in ParseWeight or Quantity::Weight breaks these tests.
 */
#include <limits>

#include <gtest/gtest.h>

#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {
namespace {

// The rows sit on both sides of the limits: "1000000.000" passes while "1000000.001" is out of
// range, and a fourth decimal is invalid even though the amount is small. The two longest numbers
// exceed 64 bits, so they show that overflow is reported as out of range instead of wrapping into
// an acceptable value. The "\xff" row expects the byte escaped in the message.
TEST(ParseWeight, GramsToMilligramsAndRefusals) {
  struct Case {
    std::string in;
    std::int64_t mg;   // when sentinel is empty
    // A default Error marks a row that must parse; mg is then compared and text ignored.
    Error sentinel;    // the sentinel the failure wraps
    std::string text;  // the failure's text
  };
  const std::string inv = "prescriptions: invalid quantity: ";
  const std::string oor = "prescriptions: quantity out of range: ";
  const std::vector<Case> cases = {
      {"1,5", 1500, {}, ""},
      {"1.5", 1500, {}, ""},
      {"12,5", 12500, {}, ""},
      {".5", 500, {}, ""},
      {"0.005", 5, {}, ""},
      {"007", 7000, {}, ""},
      {"0", 0, {}, ""},
      {"1000000", 1000000000, {}, ""},
      {"1000000.000", 1000000000, {}, ""},
      {"", 0, kErrInvalidQuantity, inv + "empty"},
      {"1.2345", 0, kErrInvalidQuantity, inv + "\"1.2345\" has more than 3 decimals"},
      {"1.5.0", 0, kErrInvalidQuantity, inv + "\"1.5.0\""},
      {"1,000.5", 0, kErrInvalidQuantity, inv + "\"1,000.5\""},
      {" 1", 0, kErrInvalidQuantity, inv + "\" 1\""},
      {"1 ", 0, kErrInvalidQuantity, inv + "\"1 \""},
      {"-1", 0, kErrInvalidQuantity, inv + "\"-1\""},
      {"+1", 0, kErrInvalidQuantity, inv + "\"+1\""},
      {"1e3", 0, kErrInvalidQuantity, inv + "\"1e3\""},
      {"1.", 0, kErrInvalidQuantity, inv + "\"1.\""},
      {".", 0, kErrInvalidQuantity, inv + "\".\""},
      {",", 0, kErrInvalidQuantity, inv + "\",\""},
      {"\xff", 0, kErrInvalidQuantity, inv + "\"\\xff\""},
      {"1000001", 0, kErrQuantityOutOfRange, oor + "\"1000001\""},
      {"1000000.001", 0, kErrQuantityOutOfRange, oor + "\"1000000.001\""},
      {"1234567890123456789012345", 0, kErrQuantityOutOfRange, oor + "\"1234567890123456789012345\""},
      {"9223372036854775808.5", 0, kErrQuantityOutOfRange, oor + "\"9223372036854775808.5\""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto got = ParseWeight(c.in);
    if (!c.sentinel) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // ends the test and skips the remaining rows.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Milligrams(), c.mg);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The sentinel is checked apart from the text, since callers may branch on the wrapped error
    // while the text only informs.
    EXPECT_TRUE(errors::Is(got.error(), c.sentinel));
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST(QuantityWeight, AbsentIsInvalidWhateverRawHolds) {
  // Raw is well formed on purpose, so only the Present flag can cause the refusal.
  auto absent = Quantity{"12", false}.Weight();
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(errors::Is(absent.error(), kErrInvalidQuantity));
  EXPECT_EQ(absent.error().Text(), "prescriptions: invalid quantity: absent");

  auto present = Quantity{"12", true}.Weight();
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->Milligrams(), 12000);

  // Present but empty reaches ParseWeight and reports "empty", which keeps it distinguishable from
  // "absent".
  auto empty = Quantity{"", true}.Weight();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "prescriptions: invalid quantity: empty");
}

// The 5 and 1050 rows guard the zeros after the point, and the 1000000000 row shows that zeros of
// the whole part are not trimmed. The minimum int64 row guards the unsigned negation, as its
// absolute value does not fit in a signed 64-bit integer.
TEST(WeightString, GramsWithoutTrailingZeros) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {12500, "12.5 g"},
      {1050, "1.05 g"},
      {5, "0.005 g"},
      {-250, "-0.25 g"},
      {3000, "3 g"},
      {0, "0 g"},
      {-3000, "-3 g"},
      {1000000000, "1000000 g"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775.808 g"},
  };
  for (const auto& [mg, want] : cases) EXPECT_EQ(Weight(mg).String(), want) << mg;
}

// "b" is added between the two "a" entries to show that the sums stay separate: 1500 + 500 gives
// 2000 for "a" and leaves "b" at 10.
TEST(Reservations, AddSumsPerCatalogID) {
  Reservations r;
  r.Add({"a", Weight(1500)});
  r.Add({"b", Weight(10)});
  r.Add({"a", Weight(500)});
  EXPECT_EQ(r.Of("a"), Weight(2000));
  EXPECT_EQ(r.Of("b"), Weight(10));
  EXPECT_EQ(r.Of("c"), Weight(0));
}

TEST(Vocabulary, ReasonsStatusesAndModes) {
  EXPECT_TRUE(kReasonCancelled.Valid());
  EXPECT_TRUE(kReasonCanceled.Valid());
  EXPECT_NE(kReasonCancelled, kReasonCanceled);
  EXPECT_TRUE(Reason("test_mode").Valid());
  // Near misses: wrong case, a trailing space and plausible words outside the list must all be
  // refused, so Valid neither trims nor folds case.
  for (const char* bad : {"", "Accepted", "accepted ", "source_mismatch", "prescription_linked", "failed"}) {
    EXPECT_FALSE(Reason(bad).Valid()) << bad;
  }

  struct StatusCase {
    Status s;
    bool writable, non_confirming;
  };
  // Status("cancelled") has the spelling that is valid as a reason but not as a status, so it must
  // match neither predicate.
  for (const auto& c : std::vector<StatusCase>{{kStatusNew, false, false},
                                               {kStatusConfirmed, true, false},
                                               {kStatusCanceled, true, true},
                                               {kStatusComplete, true, true},
                                               {Status("cancelled"), false, false},
                                               {Status(), false, false}}) {
    EXPECT_EQ(c.s.Writable(), c.writable) << c.s.String();
    EXPECT_EQ(c.s.NonConfirming(), c.non_confirming) << c.s.String();
  }

  // The second field differs between these two rows to show that only Mode decides.
  EXPECT_TRUE((Capabilities{kModeInterim, true}).AllowsManualWrites());
  EXPECT_TRUE((Capabilities{kModeDemo, false}).AllowsManualWrites());
  // Mode names are case sensitive, and default capabilities allow no manual writes.
  EXPECT_FALSE((Capabilities{SourceMode("Interim"), false}).AllowsManualWrites());
  EXPECT_FALSE((Capabilities{}).AllowsManualWrites());
}

TEST(ZeredivaProductReference, TrimmedURLElseTrimmedID) {
  ZeredivaProduct p;
  p.ID = " id ";
  p.URL = " https://x/p ";
  EXPECT_EQ(p.reference(), "https://x/p");
  p.URL = " \t ";
  EXPECT_EQ(p.reference(), "id");
  EXPECT_EQ((ZeredivaProduct{}).reference(), "");
}

}  // namespace
}  // namespace veltrano::prescriptions
