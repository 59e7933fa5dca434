/*
 * Runs one set of checks against whatever store a factory supplies for room configurations, print
 * profiles or filling settings. Each case is a plain function over the repository interface that
 * saves values, reads them back and compares them whole, so a field the store drops or alters
 * fails the comparison. The cases are listed in one table per interface, and the registration
 * functions at the end hand a table, a suite name and the factory to RegisterCases. Cases take new
 * pharmacies from freshPharmacy, which keeps them independent even when the store outlives a
 * single test.
 */
#include "server/internal/domain/stations/stationstest/config_contract.h"

#include <gtest/gtest.h>

#include "server/internal/domain/stations/stationstest/suite.h"

namespace veltrano::stations_config_contract_detail {
namespace {

using namespace veltrano::stations;
using orders::Status;

// Cases that call this twice rely on getting two different pharmacies; their isolation checks
// would fail with a repeated one.
tenant::ID freshPharmacy() { return stations::stationstest::detail::FreshPharmacy("config"); }

// A failed read is recorded as a test failure and replaced by an empty configuration. The check is
// EXPECT because ASSERT returns without a value and so works only in void functions.
SavedRoomConfig read(RoomConfigRepository& repo, const tenant::ID& t, Room room) {
  auto got = repo.RoomConfig(Context(), t, room);
  EXPECT_TRUE(got) << got.error().Text();
  return got ? *got : SavedRoomConfig{};
}

// A room never saved reads as a successful, empty configuration, not as an error.
void NothingStoredReadsAllAbsent(RoomConfigRepository& repo) {
  for (Room r : Rooms()) EXPECT_EQ(read(repo, freshPharmacy(), r), SavedRoomConfig{}) << String(r);
}

void EmptyMapsAndListsStayApartFromAbsentOnes(RoomConfigRepository& repo) {
  const tenant::ID t = freshPharmacy();
  // Station and plug-in documents share one stored object, so only the station document map stays
  // apart from absent when both are empty.
  SavedRoomConfig empty;
  // emplace() turns an absent field into a present but empty one, which compares unequal to
  // absent.
  empty.Documents.emplace();
  empty.Statuses.emplace();
  empty.CompletionStatuses.emplace();
  empty.MailDefaults.emplace();
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands a successful save and
  // ends the case otherwise.
  ASSERT_FALSE(repo.SaveRoomConfig(Context(), t, Room::kShipping, empty));
  EXPECT_EQ(read(repo, t, Room::kShipping), empty);

  // Saved over the same room, so the four empty containers written above must read back as absent
  // again.
  SavedRoomConfig onlyIntake;
  onlyIntake.RequireIntakeApproval = false;
  ASSERT_FALSE(repo.SaveRoomConfig(Context(), t, Room::kShipping, onlyIntake));
  EXPECT_EQ(read(repo, t, Room::kShipping), onlyIntake);
}

void EveryFieldRoundTrips(RoomConfigRepository& repo) {
  const tenant::ID t = freshPharmacy();
  SavedRoomConfig full;
  full.RequireIntakeApproval = true;
  // One false and one true entry: a store that kept only the enabled documents would lose the
  // label entry.
  full.Documents = std::map<Document, bool>{{Document::kLabel, false}, {Document::kDHL, true}};
  full.PluginDocuments = std::map<std::string, bool>{{"plugin:acme/note", true}};
  // Vectors compare in order, so the statuses must come back in the order they were saved.
  full.Statuses = std::vector<Status>{Status::kComplete, Status::kPickupReady};
  // An action mapped to kNone must survive as an entry instead of vanishing from the map.
  full.CompletionStatuses = std::map<std::string, Status>{{"dispatch", Status::kNone}, {"complete", Status::kComplete}};
  MailDefault mail{true, true, MailTemplates{"t-default", {{"DHL Express", "t-dhl"}}}};
  // The first entry carries a default template and one for a delivery, the second has its
  // templates absent; both forms must survive.
  full.MailDefaults = std::map<std::string, MailDefault>{{"shipped", mail}, {"status", MailDefault{true, false, {}}}};
  full.LabelPrint = kLabelPrintAfter;
  full.SkipConfirmation = SkipConfirmation{true, false};
  ASSERT_FALSE(repo.SaveRoomConfig(Context(), t, Room::kFilling, full));
  EXPECT_EQ(read(repo, t, Room::kFilling), full);
}

// A save replaces the whole configuration: the second one sets neither Statuses nor LabelPrint, so
// the values of the first must be gone, not merged in.
void SavesReplaceAndStayPerRoomAndPharmacy(RoomConfigRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const tenant::ID other = freshPharmacy();
  SavedRoomConfig first;
  first.Statuses = std::vector<Status>{Status::kDelivered};
  first.LabelPrint = kLabelPrintOff;
  ASSERT_FALSE(repo.SaveRoomConfig(Context(), t, Room::kPickup, first));
  SavedRoomConfig second;
  second.SkipConfirmation = SkipConfirmation{};
  ASSERT_FALSE(repo.SaveRoomConfig(Context(), t, Room::kPickup, second));
  EXPECT_EQ(read(repo, t, Room::kPickup), second);
  // Neither another room of the same pharmacy nor the same room of another pharmacy may see the
  // save.
  EXPECT_EQ(read(repo, t, Room::kOffice), SavedRoomConfig{});
  EXPECT_EQ(read(repo, other, Room::kPickup), SavedRoomConfig{});
}

// A case runs only when it is listed here; the string becomes the test's name within the suite.
const std::pair<const char*, stations::stationstest::detail::Case<RoomConfigRepository>> kRoomCases[] = {
    {"NothingStoredReadsAllAbsent", NothingStoredReadsAllAbsent},
    {"EmptyMapsAndListsStayApartFromAbsentOnes", EmptyMapsAndListsStayApartFromAbsentOnes},
    {"EveryFieldRoundTrips", EveryFieldRoundTrips},
    {"SavesReplaceAndStayPerRoomAndPharmacy", SavesReplaceAndStayPerRoomAndPharmacy},
};

// Falls back to an empty map after recording a failed read, as read does for rooms.
std::map<StationID, PrintProfile> profiles(PrintProfileRepository& repo, const tenant::ID& t) {
  auto got = repo.PrintProfiles(Context(), t);
  EXPECT_TRUE(got) << got.error().Text();
  return got ? *got : std::map<StationID, PrintProfile>{};
}

void PrintProfilesStartEmpty(PrintProfileRepository& repo) { EXPECT_TRUE(profiles(repo, freshPharmacy()).empty()); }

void PrintProfilesRoundTripAndReplace(PrintProfileRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const tenant::ID other = freshPharmacy();
  const StationID a = MustStationID("kasse-1");
  const StationID b = MustStationID("waage");
  PrintProfile bare{{"", "HP LaserJet", PaperSize::kA4, PrintScale::kNoScale, PrintOrientation::kPortrait},
                    std::nullopt};
  // The default settings are left unset and the invoice entry holds only default values; the entry
  // must still be present after reading.
  PrintProfile withDocs{{},
                        std::map<Document, PrintConfig>{
                            {Document::kLabel, {"62mm", "Zebra", PaperSize::kLabel59x102, PrintScale::kFit, {}}},
                            {Document::kInvoice, {}}}};
  PrintProfile emptyDocs{{}, std::map<Document, PrintConfig>{}};
  ASSERT_FALSE(repo.SavePrintProfile(Context(), t, a, bare));
  ASSERT_FALSE(repo.SavePrintProfile(Context(), t, b, withDocs));
  // Comparing the whole map also shows that saving the second station left the first untouched.
  EXPECT_EQ(profiles(repo, t), (std::map<StationID, PrintProfile>{{a, bare}, {b, withDocs}}));
  // An empty per-document map is kept as no per-document settings at all.
  ASSERT_FALSE(repo.SavePrintProfile(Context(), t, b, emptyDocs));
  // The size is checked first because operator[] below would insert a default profile for a
  // missing station.
  auto replaced = profiles(repo, t);
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[a], bare);
  EXPECT_EQ(replaced[b].Default, emptyDocs.Default);
  // value_or accepts both an absent and an empty map, since a store may return either here.
  EXPECT_TRUE(replaced[b].Documents.value_or(std::map<Document, PrintConfig>{}).empty());
  EXPECT_TRUE(profiles(repo, other).empty());
}

const std::pair<const char*, stations::stationstest::detail::Case<PrintProfileRepository>> kPrintCases[] = {
    {"PrintProfilesStartEmpty", PrintProfilesStartEmpty},
    {"PrintProfilesRoundTripAndReplace", PrintProfilesRoundTripAndReplace},
};

// Unsaved settings read as a default profile, for a new station as well as for another station or
// pharmacy. The last save writes false over true, so a store that skips false values would fail.
void FillingProfilesRoundTrip(FillingProfileRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const StationID a = MustStationID("abfuellung");
  auto none = repo.FillingProfile(Context(), t, a);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, FillingProfile{});
  ASSERT_FALSE(repo.SaveFillingProfile(Context(), t, a, FillingProfile{true}));
  EXPECT_EQ(repo.FillingProfile(Context(), t, a).value(), FillingProfile{true});
  EXPECT_EQ(repo.FillingProfile(Context(), t, MustStationID("other")).value(), FillingProfile{});
  EXPECT_EQ(repo.FillingProfile(Context(), freshPharmacy(), a).value(), FillingProfile{});
  ASSERT_FALSE(repo.SaveFillingProfile(Context(), t, a, FillingProfile{false}));
  EXPECT_EQ(repo.FillingProfile(Context(), t, a).value(), FillingProfile{false});
}

const std::pair<const char*, stations::stationstest::detail::Case<FillingProfileRepository>> kFillingCases[] = {
    {"FillingProfilesRoundTrip", FillingProfilesRoundTrip},
};

}  // namespace
}  // namespace veltrano::stations_config_contract_detail

namespace veltrano::stations::stationstest {

// The prefix keeps suites for several stores apart: "Memory" gives "MemoryRoomConfigContract".
void RegisterRoomConfigContract(const std::string& prefix,
                                const std::function<std::shared_ptr<RoomConfigRepository>()>& factory) {
  detail::RegisterCases<RoomConfigRepository>(prefix + "RoomConfigContract", factory,
                                              stations_config_contract_detail::kRoomCases);
}

void RegisterPrintProfileContract(const std::string& prefix,
                                  const std::function<std::shared_ptr<PrintProfileRepository>()>& factory) {
  detail::RegisterCases<PrintProfileRepository>(prefix + "PrintProfileContract", factory,
                                                stations_config_contract_detail::kPrintCases);
}

void RegisterFillingProfileContract(const std::string& prefix,
                                    const std::function<std::shared_ptr<FillingProfileRepository>()>& factory) {
  detail::RegisterCases<FillingProfileRepository>(prefix + "FillingProfileContract", factory,
                                                  stations_config_contract_detail::kFillingCases);
}

}  // namespace veltrano::stations::stationstest
