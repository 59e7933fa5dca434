/*
 * Tests the colour-vision texts on their own and the preferences against a migrated Postgres
 * store. The fixture opens one store per test, builds Preferences on it and works under a fresh
 * tenant, so documents from other tests do not interfere. Tests look at results both through
 * Preferences and directly in the store, because a default result alone cannot tell a missing
 * document from an unknown stored text.
 */
#include "server/internal/appearance/appearance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::appearance {
namespace {

namespace fixture = store::postgres::fixture;

TEST(Preferences, NeedsAStore) { EXPECT_EQ(New(nullptr).error(), kErrStoreRequired); }

TEST(ColorVision, FiveExactTexts) {
  for (auto c : {ColorVision::Standard, ColorVision::Protanopia, ColorVision::Deuteranopia, ColorVision::Tritanopia,
                 ColorVision::Achromatopsia}) {
    // The round trip would still pass if two names were swapped in the table, since both
    // directions use the same index. The JSON check below ties Tritanopia to its literal text.
    EXPECT_EQ(ParseColorVision(ToString(c)), c);
  }
  for (std::string_view text : {"Standard", "grayscale", "", " tritanopia"}) EXPECT_FALSE(ParseColorVision(text));
  EXPECT_EQ(json::Marshal(State{ColorVision::Tritanopia}).value(), R"({"colorVision":"tritanopia"})");
}

class PreferencesOnPostgres : public fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // tested here before the store is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = OpenApp();
    ASSERT_TRUE(st_);
    prefs_ = New(st_).value();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a skipped or failed SetUp, when st_ may still be null.
    if (st_) (void)st_->Close();
  }
  // Goes past Preferences to the store, so that a test can see the payload or the absence of a
  // document.
  Result<store::Record> Stored(const std::string& account) {
    return st_->Documents().Get(Context(), pharmacy_, store::kAppearancePreferences, account);
  }

  std::shared_ptr<store::postgres::Store> st_;
  std::shared_ptr<Preferences> prefs_;
  const tenant::ID pharmacy_ = FreshTenant();
};

TEST_F(PreferencesOnPostgres, SavesModesAndDeletesTheDefault) {
  EXPECT_EQ(prefs_->Read(Context(), pharmacy_, "anna").value(), State{});
  auto saved = prefs_->Save(Context(), pharmacy_, "anna", "tritanopia");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->ColorVision, ColorVision::Tritanopia);
  EXPECT_EQ(prefs_->Read(Context(), pharmacy_, "anna")->ColorVision, ColorVision::Tritanopia);
  ASSERT_TRUE(prefs_->Save(Context(), pharmacy_, "anna", "protanopia")) << "a second save never conflicts";

  // Sealed at rest: the encrypted collection passes the cipher.
  auto rec = Stored("anna");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Payload, R"({"colorVision":"protanopia"})");
  EXPECT_GT(cipher_->seals.load(), 0);
  const std::string raw = Admin(
      "SELECT encode(payload, 'escape') FROM documents WHERE collection = 'appearance-preferences' AND id = 'anna' "
      "AND tenant = '" +
      pharmacy_.String() + "'");
  // An empty query result would satisfy the next check without proving anything, so the row must
  // be shown to exist first.
  EXPECT_FALSE(raw.empty());
  EXPECT_THAT(raw, ::testing::Not(::testing::HasSubstr("protanopia")));

  // Other pharmacies and accounts see their own.
  EXPECT_EQ(prefs_->Read(Context(), FreshTenant(), "anna")->ColorVision, ColorVision::Standard);
  EXPECT_EQ(prefs_->Read(Context(), pharmacy_, "ben")->ColorVision, ColorVision::Standard);

  ASSERT_TRUE(prefs_->Save(Context(), pharmacy_, "anna", "standard"));
  // Read would answer Standard whether or not the document was deleted, so the store itself is
  // asked.
  EXPECT_TRUE(errors::Is(Stored("anna").error(), store::kErrNotFound)) << "the default has no document";
  EXPECT_TRUE(prefs_->Save(Context(), pharmacy_, "never-saved", "standard"));
}

TEST_F(PreferencesOnPostgres, RefusesBadAccountsAndModes) {
  // 128 bytes is the last accepted length; 129 is refused below, along with blank and empty
  // accounts.
  const std::string longest(128, 'a');
  ASSERT_TRUE(prefs_->Save(Context(), pharmacy_, longest, "deuteranopia"));
  EXPECT_EQ(prefs_->Read(Context(), pharmacy_, longest)->ColorVision, ColorVision::Deuteranopia);

  for (const std::string& account : {std::string(129, 'a'), std::string("   "), std::string()}) {
    EXPECT_TRUE(apperr::HasCode(prefs_->Read(Context(), pharmacy_, account).error(), "request.invalid_parameter"));
    EXPECT_TRUE(apperr::HasCode(prefs_->Save(Context(), pharmacy_, account, "tritanopia").error(),
                                "request.invalid_parameter"));
  }
  for (std::string_view mode : {"Standard", "grayscale", ""}) {
    auto got = prefs_->Save(Context(), pharmacy_, "anna", mode);
    ASSERT_FALSE(got) << mode;
    EXPECT_EQ(apperr::StatusOf(got.error()), 400) << mode;
    EXPECT_TRUE(apperr::HasCode(got.error(), "request.invalid_parameter")) << mode;
  }
}

TEST_F(PreferencesOnPostgres, StoredTextsThatAreNoModeReadAsStandard) {
  auto put = [&](std::string payload) {
    // Writes directly to the store because Save would refuse these payloads' modes.
    auto r = st_->Documents().Put(Context(), pharmacy_, store::kAppearancePreferences,
                                  store::PutRequest{"anna", std::move(payload), {}, -1});
    ASSERT_TRUE(r) << r.error().Text();
  };
  put(R"({"colorVision":"sepia"})");
  EXPECT_EQ(prefs_->Read(Context(), pharmacy_, "anna")->ColorVision, ColorVision::Standard);
  // A number where text is expected fails JSON decoding, unlike an unknown text, and so surfaces
  // as an internal error.
  put(R"({"colorVision":7})");
  EXPECT_TRUE(apperr::HasCode(prefs_->Read(Context(), pharmacy_, "anna").error(), "internal.error"));
}

}  // namespace
}  // namespace veltrano::appearance
