/*
 * Pins down three parts of the staff domain: turning positions into words and back, the length
 * rule for PINs, and which staff entries can be picked. The first two run over tables with a row
 * per input; the last builds five entries and puts the predicates and the candidate selection
 * through the same set. Refused PINs are checked through the application error they carry, down to
 * its parameters.
 */
#include "server/internal/domain/staff/staff.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::staff {
namespace {

using P = Position;

TEST(Positions, WordsAndParsing) {
  EXPECT_EQ(String(P::kFilling), "filling");
  EXPECT_EQ(String(P::kShipping), "shipping");
  EXPECT_EQ(String(P::kPharmacist), "pharmacist");
  EXPECT_EQ(String(P(3)), "") << "not a set of flags";
  EXPECT_EQ(String(P(0)), "");

  // The result comes in the fixed order filling, shipping, pharmacist, whatever the input order.
  // Repeats and unknown words are dropped, and words match exactly: a capital letter or a leading
  // blank makes a word unknown.
  const struct {
    std::vector<std::string> words;
    std::vector<P> want;
  } cases[] = {
      {{"pharmacist", "filling", "filling", "apotheker"}, {P::kFilling, P::kPharmacist}},
      {{"shipping", "pharmacist", "filling"}, {P::kFilling, P::kShipping, P::kPharmacist}},
      {{"Filling"}, {}},
      {{" filling", "versand", ""}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePositions(c.words), c.want) << ::testing::PrintToString(c.words);
  }
}

// Length counts characters, not bytes: "äöü" has six bytes and is still too short, while 32
// umlauts pass at 64 bytes.
TEST(PIN, Length) {
  const struct {
    const char* name;
    std::string pin;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {"three", "123", "validation.too_short"},
      {"four", "1234", nullptr},
      {"four umlauts, eight bytes", "äöüß", nullptr},
      {"three umlauts, six bytes", "äöü", "validation.too_short"},
      {"invalid bytes count one each", "\xff\xfe\xfd\xfc", nullptr},
      {"32", std::string(32, '7'), nullptr},
      {"33", std::string(33, '7'), "validation.too_long"},
      {"32 umlauts",
       [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "ä";
         return s;
       }(),
       nullptr},
      {"blanks and controls", " \t\n ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ValidatePIN(c.pin);
    if (!c.code) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    const auto app = apperr::From(err);
    ASSERT_TRUE(app) << err.Text();
    EXPECT_EQ(app->Code(), c.code);
    EXPECT_EQ(app->Status(), 422);
    // The expected code picks the limit to look for: minLength 4 for a short PIN, maxLength 32 for
    // a long one.
    const bool shortPIN = std::string_view(c.code) == "validation.too_short";
    const apperr::ParamValue* limit = app->Params().Find(shortPIN ? "minLength" : "maxLength");
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->AsInt(), shortPIN ? 4 : 32);
    const apperr::ParamValue* field = app->Params().Find("field");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->AsString(), "pin");
    // The field and one limit, nothing else: the bound that was not broken must not be sent along.
    EXPECT_EQ(app->Params().size(), 2u);
  }
}

TEST(Entries, PredicatesAndCandidates) {
  const Entry none{"a-0", "", {}};
  const Entry positionsOnly{"a-1", "", {P::kPharmacist}};
  const Entry pinOnly{"a-2", "$argon2id$x", {}};
  // P(8) has no word, so the candidate lists it as an empty string instead of leaving it out.
  const Entry full{"a-3", "$argon2id$y", {P::kShipping, P::kFilling, P(8)}};
  const Entry pharmacist{"a-4", "$argon2id$z", {P::kPharmacist}};

  EXPECT_TRUE(none.IsEmpty());
  EXPECT_FALSE(positionsOnly.IsEmpty());
  EXPECT_FALSE(pinOnly.IsEmpty());
  EXPECT_FALSE(positionsOnly.HasPIN());
  EXPECT_TRUE(pinOnly.HasPIN());
  EXPECT_TRUE(full.Offers(P::kFilling));
  EXPECT_FALSE(full.Offers(P::kPharmacist));

  const std::vector<Entry> entries = {none, positionsOnly, pinOnly, full, pharmacist};
  // Without a position asked for, a PIN alone is enough: a-2 is offered although it has no
  // positions. Entries and their positions keep their order.
  EXPECT_EQ(Selectable(entries, std::nullopt), (std::vector<Candidate>{
                                                   {"a-2", {}, true},
                                                   {"a-3", {"shipping", "filling", ""}, true},
                                                   {"a-4", {"pharmacist"}, true},
                                               }));
  EXPECT_EQ(Selectable(entries, P::kPharmacist), (std::vector<Candidate>{{"a-4", {"pharmacist"}, true}}))
      << "positions without a PIN are never offered";
  EXPECT_EQ(Selectable(entries, P::kFilling), (std::vector<Candidate>{{"a-3", {"shipping", "filling", ""}, true}}));
  EXPECT_TRUE(Selectable({none, positionsOnly}, std::nullopt).empty());
}

}  // namespace
}  // namespace veltrano::staff
