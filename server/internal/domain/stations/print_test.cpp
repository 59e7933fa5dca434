/*
 * Tests the print settings from the bottom up: the vocabularies, the inheritance between
 * documents, the acceptance of profiles, the two services and the JSON form. The plain functions
 * are called directly, while the services run in a fixture over in-memory fakes, one of which
 * stores both print profiles and filling settings. Configurations are written by position as
 * medium, printer, paper, scale and orientation, where {} or "" means inherit. Many expectations
 * compare whole configurations, so a setting that leaks from the wrong level shows up even when
 * the case is about another one.
 */
#include "server/internal/domain/stations/print.h"

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/domain/stations/stationstest/config_store.h"
#include "server/internal/domain/stations/stationstest/fakes.h"

namespace veltrano::stations {
namespace {

using stationstest::FakeConfigStore;
using stationstest::FakeRepository;
using Docs = std::map<Document, PrintConfig>;

// Parsing must undo String for each enumerator. The loop bounds 10, 3 and 2 are the last
// enumerators, so a new value is covered only once its bound is raised.
TEST(PrintVocabulary, WordsParseExactly) {
  for (int v = 0; v <= 10; ++v) {
    auto p = static_cast<PaperSize>(v);
    EXPECT_EQ(ParsePaperSize(String(p)).value(), p) << v;
  }
  for (int v = 0; v <= 3; ++v) EXPECT_EQ(ParsePrintScale(String(static_cast<PrintScale>(v))).value(), PrintScale(v));
  for (int v = 0; v <= 2; ++v) {
    EXPECT_EQ(ParsePrintOrientation(String(static_cast<PrintOrientation>(v))).value(), PrintOrientation(v));
  }
  EXPECT_EQ(ParsePaperSize("").value(), PaperSize::kDefault);
  // 11 and 4 are the first numbers past the end of their enums.
  EXPECT_EQ(String(static_cast<PaperSize>(11)), "");
  EXPECT_EQ(String(static_cast<PrintScale>(4)), "");

  auto lower = ParsePaperSize("a4");
  ASSERT_FALSE(lower);
  EXPECT_TRUE(errors::Is(lower.error(), kErrOutsideVocabulary));
  // The whole message is compared, including the quoted word, so rewording it breaks this test
  // even though the wrapped error stays the same.
  EXPECT_EQ(lower.error().Text(), R"(stations: value outside the closed vocabulary: paper size "a4")");
  EXPECT_EQ(ParsePrintScale("").error().Text(), R"(stations: value outside the closed vocabulary: print scale "")");
  EXPECT_TRUE(errors::Is(ParsePrintOrientation("Portrait").error(), kErrOutsideVocabulary));

  const PaperDimensions label = Millimetres(PaperSize::kLabel59x102);
  EXPECT_TRUE(label.OK);
  // The enumerator's name carries rounded figures; the label really measures 58.76 by 101.6
  // millimetres.
  EXPECT_DOUBLE_EQ(label.Width, 58.76);
  EXPECT_DOUBLE_EQ(label.Height, 101.6);
  EXPECT_FALSE(Millimetres(PaperSize::kDefault).OK);
  EXPECT_FALSE(Millimetres(static_cast<PaperSize>(11)).OK);
  EXPECT_EQ(AllowedPapers(Document::kOrderDetailsLabel),
            (std::vector<PaperSize>{PaperSize::kLabel36x89, PaperSize::kLabel59x102, PaperSize::kLabel104x159}));
  // An empty list means no restriction, so callers must not read it as "no paper allowed".
  EXPECT_TRUE(AllowedPapers(Document::kInvoice).empty());
}

TEST(PrintResolution, OrderDetailsLabelInheritsFromTheLabel) {
  PrintProfile p;
  p.Default = {"", "Office", PaperSize::kA4, PrintScale::kPrinterDefault, PrintOrientation::kPortrait};
  p.Documents = Docs{{Document::kLabel, {"", "Zebra", PaperSize::kLabel59x102, {}, {}}}};
  // Three sources meet here: printer and paper come from the label, the orientation from the
  // default because the label leaves it on auto, and kFit from the document's own rule because
  // neither level sets a scale.
  EXPECT_EQ(ResolvePrintConfig(p, Document::kOrderDetailsLabel),
            (PrintConfig{"", "Zebra", PaperSize::kLabel59x102, PrintScale::kFit, PrintOrientation::kPortrait}));

  // Another printer than the label's: neither paper nor medium from the label, the default's paper.
  p.Documents = Docs{{Document::kLabel, {"62mm", "Zebra", PaperSize::kLabel59x102, PrintScale::kNoScale, {}}},
                     {Document::kOrderDetailsLabel, {"", "Brother", {}, {}, {}}}};
  // The label's scale is still inherited, as only its paper and medium are bound to its printer.
  // The paper falls through to the A4 of the default, although that names a third printer.
  EXPECT_EQ(ResolvePrintAssignment(p, Document::kOrderDetailsLabel),
            (PrintConfig{"", "Brother", PaperSize::kA4, PrintScale::kNoScale, PrintOrientation::kPortrait}));

  // Same printer: the label's medium and paper come along.
  p.Documents->at(Document::kOrderDetailsLabel).Printer = "Zebra";
  EXPECT_EQ(ResolvePrintAssignment(p, Document::kOrderDetailsLabel),
            (PrintConfig{"62mm", "Zebra", PaperSize::kLabel59x102, PrintScale::kNoScale, PrintOrientation::kPortrait}));

  // The default's medium only for its own printer and when no paper is set; printer names are exact.
  p.Default = {"A4 tray 2", "Office", {}, {}, {}};
  p.Documents = Docs{{Document::kInvoice, {"", "office", {}, {}, {}}}};
  // "office" and "Office" differ only in case, yet count as two printers, so the default's medium
  // is dropped.
  EXPECT_EQ(ResolvePrintAssignment(p, Document::kInvoice).DeviceMedia, "");
  // The protocol has no entry of its own and therefore takes the default's printer together with
  // its medium.
  EXPECT_EQ(ResolvePrintAssignment(p, Document::kProtocol).DeviceMedia, "A4 tray 2");
  p.Documents = Docs{{Document::kProtocol, {"", "", PaperSize::kA5, {}, {}}}};
  // The printer is inherited here, but the document's own A5 displaces the default's medium;
  // keeping both would name two different papers.
  EXPECT_EQ(ResolvePrintAssignment(p, Document::kProtocol), (PrintConfig{"", "Office", PaperSize::kA5, {}, {}}));
}

TEST(PrintResolution, DocumentRulesCorrectTheAssignment) {
  PrintProfile p;
  p.Default.Paper = PaperSize::kA4;
  // The same A4 default gives the protocol no scale and the invoice kFit, so the filled-in scale
  // depends on the document.
  EXPECT_EQ(ResolvePrintConfig(p, Document::kProtocol).Scale, PrintScale::kPrinterDefault);
  EXPECT_EQ(ResolvePrintConfig(p, Document::kInvoice).Scale, PrintScale::kFit);
  // A paper labels may not use is cleared, the scale it brought stays.
  EXPECT_EQ(ResolvePrintConfig(p, Document::kLabel), (PrintConfig{"", "", PaperSize::kDefault, PrintScale::kFit, {}}));
  p.Default.Scale = PrintScale::kShrink;
  // A scale chosen in the profile wins over the document's default scale.
  EXPECT_EQ(ResolvePrintConfig(p, Document::kInvoice).Scale, PrintScale::kShrink);
  // Without a paper nothing is corrected.
  EXPECT_EQ(ResolvePrintConfig(PrintProfile{}, Document::kInvoice), PrintConfig{});
  // Document 6 is refused by AcceptPrintProfile, but resolving it does not fail: it takes the
  // default's paper unchanged.
  EXPECT_EQ(ResolvePrintConfig(p, static_cast<Document>(6)).Paper, PaperSize::kA4);
}

// Checks all four parts of a validation error. The defaults are expectations as well: a case that
// passes no value or limit asserts that the error carries none. A failed ASSERT leaves only this
// helper, and the calling test goes on with its next case.
void expectValidation(const Result<PrintProfile>& got, std::string_view code, std::string_view field,
                      std::string_view value = "", std::int64_t limit = 0) {
  ASSERT_FALSE(got);
  const auto* v = errors::As<ValidationError>(got.error());
  ASSERT_NE(v, nullptr) << got.error().Text();
  EXPECT_EQ(v->Code, code);
  EXPECT_EQ(v->Field, field);
  EXPECT_EQ(v->Value, value);
  EXPECT_EQ(v->Limit, limit);
}

TEST(PrintAcceptance, ConfigurationsAreCheckedInOrder) {
  const StationID s = MustStationID("kasse-1");
  auto with = [](PrintConfig c) { return PrintProfile{c, std::nullopt}; };
  const std::string printer129(129, 'p');
  // This configuration has three faults: a medium of 256 bytes, no printer for it, and paper 11.
  // Reporting the length with its limit of 255 shows that this check comes first. Problems of the
  // medium are filed under "paper", and the overlong text is not repeated in the error.
  expectValidation(AcceptPrintProfile(s, with({std::string(256, 'm'), "", static_cast<PaperSize>(11), {}, {}})),
                   kCodeTooLong, "paper", "", 255);
  // The medium itself is fine, but it is a name only a particular printer knows, and none is
  // given.
  expectValidation(AcceptPrintProfile(s, with({"62mm", "", {}, {}, {}})), kCodeMalformed, "paper");
  // The tab is a control character inside an otherwise valid medium.
  expectValidation(AcceptPrintProfile(s, with({"62\tmm", "Zebra", {}, {}, {}})), kCodeMalformed, "paper");
  // One byte over the limit of 128. Unlike the medium, the refused printer name is returned in the
  // error.
  expectValidation(AcceptPrintProfile(s, with({"", printer129, {}, {}, {}})), kCodeTooLong, "printer", printer129, 128);
  // The three bytes are UTF-8 for U+2028, the line separator, so the check must look beyond ASCII
  // control characters.
  expectValidation(AcceptPrintProfile(s, with({"", "Zebra\xe2\x80\xa8", {}, {}, {}})), kCodeMalformed, "printer",
                   "Zebra\xe2\x80\xa8");
  expectValidation(AcceptPrintProfile(s, with({"", "Zebra", static_cast<PaperSize>(11), {}, {}})), kCodeMalformed,
                   "paper");
  expectValidation(AcceptPrintProfile(s, with({"", "Zebra", {}, static_cast<PrintScale>(4), {}})), kCodeMalformed,
                   "scale");
  expectValidation(AcceptPrintProfile(s, with({"", "Zebra", {}, {}, static_cast<PrintOrientation>(3)})), kCodeMalformed,
                   "orientation");
  // An unset profile is acceptable by itself, as the end of this test shows, so the refusal comes
  // from the empty station id alone.
  expectValidation(AcceptPrintProfile(StationID{}, {}), kCodeRequired, "id");

  PrintProfile p;
  p.Documents = Docs{{static_cast<Document>(6), {}}};
  // The key is reported as decimal text, since an unknown document has no word to show.
  expectValidation(AcceptPrintProfile(s, p), kCodeMalformed, "document", "6");
  p.Documents = Docs{{Document::kDHL, {"", "", {}, static_cast<PrintScale>(9), {}}}};
  // Configurations under Documents go through the same checks as the default.
  expectValidation(AcceptPrintProfile(s, p), kCodeMalformed, "scale");

  // A4 is a valid paper but not one a label may use. That gives a StationError naming station and
  // document instead of a ValidationError.
  p.Documents = Docs{{Document::kLabel, {"", "", PaperSize::kA4, {}, {}}}};
  auto enforced = AcceptPrintProfile(s, p);
  ASSERT_FALSE(enforced);
  const auto* e = errors::As<StationError>(enforced.error());
  ASSERT_NE(e, nullptr) << enforced.error().Text();
  EXPECT_EQ(e->Code, kCodePrintSettingEnforced);
  EXPECT_EQ(e->Station, s);
  EXPECT_EQ(e->Doc, Document::kLabel);

  // The default may use any paper; labels then print on the printer's default paper, fitted.
  PrintProfile ok{{"", "Zebra", PaperSize::kA4, {}, {}}, Docs{{Document::kInvoice, {"", "", PaperSize::kA5, {}, {}}}}};
  auto accepted = AcceptPrintProfile(s, ok);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  // Acceptance returns the profile as given. The correction for labels happens only on resolving,
  // so the stored default keeps its A4 for other documents.
  EXPECT_EQ(*accepted, ok);
  EXPECT_EQ(ResolvePrintConfig(*accepted, Document::kLabel),
            (PrintConfig{"", "Zebra", PaperSize::kDefault, PrintScale::kFit, {}}));
  // A missing document map stays missing and is not turned into an empty one.
  EXPECT_FALSE(AcceptPrintProfile(s, PrintProfile{}).value().Documents.has_value());
}

// Sets up one registered station, kasse, and one, gone, that has a stored profile but no entry in
// the station table. GoogleTest builds a new fixture for each test, so saved profiles, call counts
// and injected failures do not carry over.
class PrintProfilesTest : public ::testing::Test {
 protected:
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  const StationID kasse = MustStationID("kasse-1");
  const StationID gone = MustStationID("alt");
  std::shared_ptr<FakeConfigStore> store = std::make_shared<FakeConfigStore>();
  std::shared_ptr<FakeRepository> table = std::make_shared<FakeRepository>();
  // Members are initialised in the order of their declaration, so the services have to stay below
  // the store and the table they are built from.
  PrintProfiles profiles = NewPrintProfiles(store, table);
  FillingProfiles filling = NewFillingProfiles(store, table);

  void SetUp() override {
    ASSERT_TRUE(table->Register(Context(), t, {"kasse-1", "Kasse 1"}));
    // Written straight to the store because PrintProfiles::Save refuses unregistered stations. The
    // call returns an Error, which is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(store->SavePrintProfile(Context(), t, gone, {{"", "Old", {}, {}, {}}, std::nullopt}));
  }
};

TEST_F(PrintProfilesTest, OnlyRegisteredStationsAreListedAndSaved) {
  const PrintProfile p{{"", "Office", PaperSize::kA4, {}, {}}, Docs{{Document::kInvoice, {}}}};
  auto saved = profiles.Save(Context(), t, kasse, p);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, p);
  auto list = profiles.List(Context(), t);
  ASSERT_TRUE(list) << list.error().Text();
  // The store holds a profile for gone as well; List leaves it out because the station is not
  // registered.
  EXPECT_EQ(*list, (std::map<StationID, PrintProfile>{{kasse, p}}));

  auto refused = profiles.Save(Context(), t, gone, p);
  ASSERT_FALSE(refused);
  const auto* e = errors::As<StationError>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeStationUnknown);
  EXPECT_EQ(e->Station, gone);
  // Resolve needs a registered station even though a stored profile exists.
  EXPECT_FALSE(profiles.Resolve(Context(), t, gone, Document::kLabel));
  // Profile does not look at the station table.
  EXPECT_EQ(profiles.Profile(Context(), t, gone).value().Default.Printer, "Old");
  // This station is neither registered nor stored, and the answer is an unset profile, not an
  // error.
  EXPECT_EQ(profiles.Profile(Context(), t, MustStationID("nobody")).value(), PrintProfile{});
  // The invoice's empty entry inherits printer and paper from the default; the scale is the
  // invoice's own default, added because a paper is set.
  EXPECT_EQ(profiles.Resolve(Context(), t, kasse, Document::kInvoice).value(),
            (PrintConfig{"", "Office", PaperSize::kA4, PrintScale::kFit, {}}));
}

TEST_F(PrintProfilesTest, RefusalsStoreNothing) {
  // SetUp has already saved once, so the count is compared with this starting value and not with
  // zero.
  const int saves = store->Calls(FakeConfigStore::Op::kSavePrintProfile);
  EXPECT_FALSE(profiles.Save(Context(), t, kasse, {{"", "", static_cast<PaperSize>(12), {}, {}}, std::nullopt}));
  // The first profile fails on an unknown paper and this one on a paper labels may not use. Both
  // kinds of refusal have to come before the repository is called.
  EXPECT_FALSE(profiles.Save(Context(), t, kasse, {{}, Docs{{Document::kLabel, {"", "", PaperSize::kA4, {}, {}}}}}));
  EXPECT_EQ(store->Calls(FakeConfigStore::Op::kSavePrintProfile), saves);
}

TEST_F(PrintProfilesTest, FailuresAndScopes) {
  auto bad = profiles.List(Context(), tenant::ID{});
  ASSERT_FALSE(bad);
  // An empty tenant id is refused with the prefix of the service that was asked, which differs
  // between print and filling below.
  EXPECT_TRUE(bad.error().Text().starts_with("stations: print assignment: ")) << bad.error().Text();
  EXPECT_TRUE(
      profiles.Profile(Context(), tenant::ID{}, kasse).error().Text().starts_with("stations: print assignment: "));
  EXPECT_TRUE(
      filling.Resolve(Context(), tenant::ID{}, kasse).error().Text().starts_with("stations: filling settings: "));

  const Error boom = errors::New("table gone");
  // The failure stays in place until it is replaced, so it hits both calls below. That
  // filling.Save meets it too shows that its registration check reads the station list.
  table->FailWith(FakeRepository::Op::kList, boom);
  EXPECT_EQ(profiles.List(Context(), t).error(), boom);
  EXPECT_EQ(filling.Save(Context(), t, kasse, {true}).error(), boom);
  // The table has to work again before the store is made to fail. Otherwise Resolve could return
  // the same boom from the table and the last check would pass without reaching the store.
  table->FailWith(FakeRepository::Op::kList, Error());
  store->FailWith(FakeConfigStore::Op::kPrintProfiles, boom);
  EXPECT_EQ(profiles.Resolve(Context(), t, kasse, Document::kLabel).error(), boom);
}

TEST_F(PrintProfilesTest, FillingSettingsOfRegisteredStations) {
  // Nothing is stored yet, so the zero setting comes back instead of an error.
  EXPECT_EQ(filling.Resolve(Context(), t, kasse).value(), FillingProfile{});
  EXPECT_EQ(filling.Save(Context(), t, kasse, {true}).value(), FillingProfile{true});
  EXPECT_EQ(filling.Resolve(Context(), t, kasse).value(), FillingProfile{true});
  auto unknown = filling.Save(Context(), t, gone, {true});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(errors::As<StationError>(unknown.error())->Code, kCodeStationUnknown);
  // SetUp stores no filling setting, so the one call is the accepted save; the refused one never
  // reached the store.
  EXPECT_EQ(store->Calls(FakeConfigStore::Op::kSaveFillingProfile), 1);
}

}  // namespace
}  // namespace veltrano::stations

namespace veltrano::stations {
namespace {

TEST(PrintProfileJSON, LocalFormRoundTrips) {
  const PrintProfile p{
      {"", "Office \"2\"", PaperSize::kA4, PrintScale::kFit, PrintOrientation::kLandscape},
      Docs{{Document::kOrderDetailsLabel, {"62mm", "Zebra", PaperSize::kLabel59x102, {}, {}}}, {Document::kLabel, {}}}};
  const std::string text = EncodePrintProfile(p);
  // The exact text is pinned because profiles are kept in this form: member order, no spaces,
  // enums as numbers. The unset label entry is written out in full instead of being dropped, which
  // would lose the key on reading.
  EXPECT_EQ(text, R"({"Default":{"DeviceMedia":"","Printer":"Office \"2\"","Paper":1,"Scale":2,"Orientation":2},)"
                  R"("Documents":{"1":{"DeviceMedia":"","Printer":"","Paper":0,"Scale":0,"Orientation":0},)"
                  R"("8":{"DeviceMedia":"62mm","Printer":"Zebra","Paper":9,"Scale":0,"Orientation":0}}})");
  EXPECT_EQ(DecodePrintProfile(text).value(), p);
  EXPECT_EQ(EncodePrintProfile(PrintProfile{}),
            R"({"Default":{"DeviceMedia":"","Printer":"","Paper":0,"Scale":0,"Orientation":0},"Documents":null})");
  // Lower-case names are matched, "Extra" is passed over, and 3 becomes kA6. Settings that are not
  // mentioned stay at their zero values.
  EXPECT_EQ(DecodePrintProfile(R"({"default":{"printer":"P","paper":3},"Extra":1})").value(),
            (PrintProfile{{"", "P", PaperSize::kA6, {}, {}}, std::nullopt}));
  // One text for each kind of refusal: a wrong outer type, numbers above and below the byte range,
  // a number in place of a string, a key that is no number, a list in place of the map, and a text
  // that breaks off.
  for (const char* bad : {"[]", R"({"Default":{"Paper":256}})", R"({"Default":{"Paper":-1}})",
                          R"({"Default":{"Printer":5}})", R"({"Documents":{"x":{}}})", R"({"Documents":[]})", "{"}) {
    EXPECT_FALSE(DecodePrintProfile(bad)) << bad;
  }
}

TEST(PrintProfileJSON, InsideRecordsTheSameFormReadStrictly) {
  const PrintProfile p{{"", "P", PaperSize::kA4, {}, {}}, Docs{{Document{10}, {}}, {Document::kProtocol, {}}}};
  // Marshal and EncodePrintProfile must agree byte by byte; the two-digit key takes part in the
  // ordering by decimal text.
  EXPECT_EQ(json::Marshal(p).value(), EncodePrintProfile(p));
  PrintProfile back;
  // Unmarshal returns an Error, so false means success. Strict reading has to accept everything
  // the writer produces.
  ASSERT_FALSE(json::Unmarshal(EncodePrintProfile(p), back, json::DecodeOptions::Strict()));
  EXPECT_EQ(back, p);
  PrintProfile lenient;
  // Without the strict option the unknown member is skipped, as in DecodePrintProfile.
  ASSERT_FALSE(json::Unmarshal(R"({"default":{"printer":"Q"},"Extra":1,"documents":null})", lenient));
  EXPECT_EQ(lenient, (PrintProfile{{"", "Q", {}, {}, {}}, std::nullopt}));
  // Strictness has to reach the nested configurations too, which the "Tray" and "X" members check.
  // The document keys cover a number past 255, a sign and an empty name.
  for (const char* bad :
       {R"({"Extra":1})", R"({"Default":{"Tray":1}})", R"({"Documents":{"256":{}}})", R"({"Documents":{"-1":{}}})",
        R"({"Documents":{"":{}}})", R"({"Documents":{"1":{"X":0}}})", R"({"Documents":[]})", "[]"}) {
    PrintProfile out;
    EXPECT_TRUE(json::Unmarshal(bad, out, json::DecodeOptions::Strict())) << bad;
  }
}

}  // namespace
}  // namespace veltrano::stations
