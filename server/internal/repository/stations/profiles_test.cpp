// Print and filling profiles on the real store.
#include <gtest/gtest.h>

#include "server/internal/repository/stations/fixture_test.h"

namespace veltrano::repository::stations {
namespace {

using domain::Document;
using domain::MustStationID;
using domain::PaperSize;
using domain::PrintConfig;
using domain::PrintOrientation;
using domain::PrintProfile;
using domain::PrintScale;

class Profiles : public RepositoryTest {
 protected:
  // A failed listing is recorded without stopping the test and gives an empty map, so the caller's
  // own expectations still run.
  std::map<domain::StationID, PrintProfile> Listed() {
    auto got = repo_->PrintProfiles(Context(), tenant_);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::map<domain::StationID, PrintProfile>{};
  }
};

// Compares the exact payload text before reading back, so a change of the stored form shows even
// when encoder and decoder change together.
TEST_F(Profiles, PrintProfilesKeepTheirStoredForm) {
  // Paper 0 is the empty word; an empty per-document map is not written and reads back absent.
  PrintProfile bare{{}, std::map<Document, PrintConfig>{}};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(repo_->SavePrintProfile(Context(), tenant_, MustStationID("kasse"), bare));
  EXPECT_EQ(Payload("print-profile:kasse"),
            R"({"default":{"printer":"","paper":"","scale":"printerDefault","orientation":"auto"}})");

  // The default and the label entry have no deviceMedia and lose that member in the payload, while
  // the dhl entry keeps it. The orientation given as {} is the zero value, stored as "auto".
  PrintProfile full{
      {"", "HP", PaperSize::kA4, PrintScale::kShrink, PrintOrientation::kLandscape},
      std::map<Document, PrintConfig>{
          {Document::kDHL, {"100x150", "Zebra", PaperSize::kDHL100x150, PrintScale::kFit, PrintOrientation::kPortrait}},
          {Document::kOrderDetailsLabel, {"", "", PaperSize::kLabel104x159, PrintScale::kNoScale, {}}}}};
  ASSERT_FALSE(repo_->SavePrintProfile(Context(), tenant_, MustStationID("waage"), full));
  // The entries stand in the order of their words, since the record's map is keyed by string:
  // "dhl" before "order-details-label".
  EXPECT_EQ(Payload("print-profile:waage"),
            R"({"default":{"printer":"HP","paper":"A4","scale":"shrink","orientation":"landscape"},)"
            R"("documents":{"dhl":{"deviceMedia":"100x150","printer":"Zebra","paper":"dhl100x150","scale":"fit",)"
            R"("orientation":"portrait"},"order-details-label":{"printer":"","paper":"label104x159",)"
            R"("scale":"noscale","orientation":"auto"}}})");

  // Neither station is in the table; other record kinds of the collection are left aside.
  Seed(tenant_, store::kStations, "station:kasse", R"({"label":"K","room":"","position":0})");
  Seed(tenant_, store::kStations, "filling-profile:kasse", R"({"proposeBatch":true})");
  // The first station compares equal to PrintProfile{} and not to bare: its empty map was dropped
  // on the save, so Documents comes back absent.
  EXPECT_EQ(Listed(), (std::map<domain::StationID, PrintProfile>{{MustStationID("kasse"), PrintProfile{}},
                                                                 {MustStationID("waage"), full}}));
}

// Reads a payload written by hand, so the words are checked apart from the encoder. The
// per-document entry has no printer member and decodes to an empty printer instead of failing.
TEST_F(Profiles, StoredDocumentKeysAreTheStationWords) {
  Seed(tenant_, store::kStations, "print-profile:kasse",
       R"({"default":{"printer":"P","paper":"","scale":"fit","orientation":"auto"},)"
       R"("documents":{"order-details-label":{"paper":"A6","scale":"noscale","orientation":"portrait"}}})");
  auto listed = Listed();
  // Stops here on a wrong size, because the next line dereferences begin().
  ASSERT_EQ(listed.size(), 1u);
  const PrintProfile& p = listed.begin()->second;
  EXPECT_EQ(p.Default, (PrintConfig{"", "P", PaperSize::kDefault, PrintScale::kFit, PrintOrientation::kAuto}));
  EXPECT_EQ(
      p.Documents,
      (std::map<Document, PrintConfig>{{Document::kOrderDetailsLabel,
                                        {"", "", PaperSize::kA6, PrintScale::kNoScale, PrintOrientation::kPortrait}}}));
}

// Puts one damaged record beside the sound print-profile:b in each case and expects the listing as
// a whole to fail, with the damaged record's id in the text.
TEST_F(Profiles, OneDamagedPrintProfileFailsTheListing) {
  const std::string good = R"({"printer":"","paper":"","scale":"fit","orientation":"auto"})";
  const struct {
    const char* name;
    std::string id;
    std::string payload;
    std::string text;
    // True where a domain parser refuses a paper, scale, orientation or document word; an invalid
    // station id and broken JSON fail without kErrOutsideVocabulary.
    bool vocabulary;
  } cases[] = {
      {"empty scale", "print-profile:a", R"({"default":{"paper":"","scale":"","orientation":"auto"}})",
       R"(stations: record "print-profile:a": )", true},
      {"empty orientation", "print-profile:a", R"({"default":{"paper":"","scale":"fit","orientation":""}})",
       R"(stations: record "print-profile:a": )", true},
      {"paper in another case", "print-profile:a", R"({"default":{"paper":"a4","scale":"fit","orientation":"auto"}})",
       R"(stations: record "print-profile:a": )", true},
      {"unknown document", "print-profile:a", R"({"default":)" + good + R"(,"documents":{"etikett":)" + good + "}}",
       R"(stations: record "print-profile:a": )", true},
      {"bad document setting", "print-profile:a",
       R"({"default":)" + good + R"(,"documents":{"label":{"scale":"fit","orientation":"up"}}})",
       R"(stations: record "print-profile:a": )", true},
      {"invalid station id", "print-profile:Kasse", R"({"default":)" + good + "}",
       R"(stations: record "print-profile:Kasse": )", false},
      {"not JSON", "print-profile:a", "[", R"(stations: decode "print-profile:a": )", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of an earlier case would otherwise stay in the collection: print-profile:Kasse could
    // still fail the listing of the "not JSON" case and give the wrong text.
    tenant_ = FreshTenant();
    Seed(tenant_, store::kStations, "print-profile:b", R"({"default":)" + good + "}");
    Seed(tenant_, store::kStations, c.id, c.payload);
    auto got = repo_->PrintProfiles(Context(), tenant_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.text)) << got.error().Text();
    EXPECT_EQ(errors::Is(got.error(), domain::kErrOutsideVocabulary), c.vocabulary) << got.error().Text();
  }
}

// Sends enum numbers without a word, and the zero station, through a save and expects a
// ValidationError that names the field and the number. Cases with two bad values pin down which
// check comes first: paper 11 with scale 4 reports the paper.
TEST_F(Profiles, PrintValuesWithoutAWordAreRefusedBeforeWriting) {
  // Brace initialisation of an enum refuses a narrowing int, so the number is cast to the byte
  // type first.
  const auto unknown = [](int v) { return static_cast<std::uint8_t>(v); };
  const struct {
    const char* name;
    std::string station;
    PrintProfile profile;
    std::string code, field, value;
  } cases[] = {
      {"no station", "", {}, "validation.required", "id", ""},
      {"paper", "a", {{"", "", PaperSize{unknown(11)}, {}, {}}, {}}, "validation.malformed", "paper", "11"},
      {"paper before scale",
       "a",
       {{"", "", PaperSize{unknown(11)}, PrintScale{unknown(4)}, {}}, {}},
       "validation.malformed",
       "paper",
       "11"},
      {"scale before orientation",
       "a",
       {{"", "", {}, PrintScale{unknown(4)}, PrintOrientation{unknown(3)}}, {}},
       "validation.malformed",
       "scale",
       "4"},
      {"orientation",
       "a",
       {{"", "", {}, {}, PrintOrientation{unknown(3)}}, {}},
       "validation.malformed",
       "orientation",
       "3"},
      {"document without a word",
       "a",
       {{}, std::map<Document, PrintConfig>{{Document{unknown(6)}, {}}}},
       "validation.malformed",
       "document",
       "6"},
      {"per-document setting",
       "a",
       {{}, std::map<Document, PrintConfig>{{Document::kLabel, {"", "", {}, PrintScale{unknown(7)}, {}}}}},
       "validation.malformed",
       "scale",
       "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::StationID station = c.station.empty() ? domain::StationID() : MustStationID(c.station);
    Error err = repo_->SavePrintProfile(Context(), tenant_, station, c.profile);
    const auto* v = errors::As<domain::ValidationError>(err);
    // errors::As gives null when the chain holds no ValidationError, so this has to stop the test
    // before v is read.
    ASSERT_NE(v, nullptr) << err.Text();
    EXPECT_EQ(v->Code, c.code);
    EXPECT_EQ(v->Field, c.field);
    EXPECT_EQ(v->Value, c.value);
  }
  // The cases share one tenant, so a single empty listing shows that none of them wrote a print
  // profile.
  EXPECT_TRUE(Listed().empty());
  // The store's own refusal comes back as it is.
  Error err = repo_->SavePrintProfile(Context(), tenant::ID(), MustStationID("a"), PrintProfile{});
  // The zero profile encodes without error, so with a valid station the call gets as far as the
  // store, which refuses the empty tenant.
  EXPECT_TRUE(errors::Is(err, store::kErrMissingTenantScope)) << err.Text();
}

TEST_F(Profiles, FillingProfiles) {
  const domain::StationID station = MustStationID("abfuellung");
  auto never = repo_->FillingProfile(Context(), tenant_, station);
  ASSERT_TRUE(never) << never.error().Text();
  EXPECT_FALSE(never->ProposeBatch);

  ASSERT_FALSE(repo_->SaveFillingProfile(Context(), tenant_, station, domain::FillingProfile{true}));
  EXPECT_EQ(Payload("filling-profile:abfuellung"), R"({"proposeBatch":true})");
  EXPECT_TRUE(repo_->FillingProfile(Context(), tenant_, station).value().ProposeBatch);
  // The second save replaces the first without knowing its version, and false is written out
  // rather than omitted.
  ASSERT_FALSE(repo_->SaveFillingProfile(Context(), tenant_, station, domain::FillingProfile{false}));
  EXPECT_EQ(Payload("filling-profile:abfuellung"), R"({"proposeBatch":false})");

  // Save and read both get the zero station and must refuse it with field "station"; print
  // profiles name the field "id" for the same refusal.
  for (Error err : {repo_->SaveFillingProfile(Context(), tenant_, domain::StationID(), {}),
                    repo_->FillingProfile(Context(), tenant_, domain::StationID()).error()}) {
    const auto* v = errors::As<domain::ValidationError>(err);
    ASSERT_NE(v, nullptr) << err.Text();
    EXPECT_EQ(v->Code, "validation.required");
    EXPECT_EQ(v->Field, "station");
  }

  // A string where a boolean is expected is an error and does not fall back to the default
  // profile.
  Seed(tenant_, store::kStations, "filling-profile:kaputt", R"({"proposeBatch":"yes"})");
  auto damaged = repo_->FillingProfile(Context(), tenant_, MustStationID("kaputt"));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Text().starts_with("stations: decode filling-profile:kaputt: "))
      << damaged.error().Text();

  Error write = repo_->SaveFillingProfile(Context(), tenant::ID(), station, {});
  // The added context must not hide the cause: the text starts with the operation and id, while
  // errors::Is still finds the store's error behind it.
  EXPECT_TRUE(write.Text().starts_with("stations: write filling-profile:abfuellung: ")) << write.Text();
  EXPECT_TRUE(errors::Is(write, store::kErrMissingTenantScope)) << write.Text();
}

}  // namespace
}  // namespace veltrano::repository::stations
