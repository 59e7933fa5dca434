/*
 * Holds the behaviour a station repository must show, written as plain functions over the
 * Repository interface. RegisterRepositoryContract pairs each function with a name and hands the
 * table to RegisterCases, which makes a gtest test of each. A test asks the factory for its
 * subject only when it runs. The cases take new pharmacy IDs instead of cleaning up, so they
 * neither depend on an empty store nor on the order in which they run.
 */
#include "server/internal/domain/stations/stationstest/contract.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/domain/stations/stationstest/suite.h"

namespace veltrano::stations_contract_detail {
namespace {

using namespace veltrano::stations;

tenant::ID freshPharmacy() { return stations::stationstest::detail::FreshPharmacy("stations"); }

std::vector<std::string> idsOf(const std::vector<Station>& stations) {
  std::vector<std::string> out;
  for (const auto& s : stations) out.push_back(s.ID.String());
  return out;
}

// Reads the table back as IDs only. A failed List is recorded as a test failure and then reads as
// an empty vector, so the caller can go on comparing.
std::vector<std::string> listed(Repository& repo, const tenant::ID& t) {
  auto list = repo.List(Context(), t);
  EXPECT_TRUE(list) << list.error().Text();
  return list ? idsOf(*list) : std::vector<std::string>{};
}

// A pharmacy that was never written to is no error: List succeeds with no stations.
void UnknownPharmacyHasAnEmptyTable(Repository& repo) {
  auto list = repo.List(Context(), freshPharmacy());
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
}

void RegisterAppendsInTableOrder(Repository& repo) {
  const tenant::ID t = freshPharmacy();
  // The empty first field asks the repository to derive the ID from the label. The second draft
  // repeats the first label to force a collision, and the third has no letter or digit to build an
  // ID from.
  const Draft drafts[] = {{"", "Theke", Room::kPickup},
                          {"", "Theke", Room::kNone},
                          {"", "***", Room::kFilling},
                          {"", "Ärzte Büro", Room::kOffice}};
  for (const Draft& d : drafts) {
    auto s = repo.Register(Context(), t, d);
    ASSERT_TRUE(s) << s.error().Text();
  }
  auto list = repo.List(Context(), t);
  ASSERT_TRUE(list) << list.error().Text();
  // The second "Theke" gets the suffix -2, "***" falls back to its place in the table and becomes
  // station-3, and "Ärzte Büro" is spelled out as aerzte-buero.
  EXPECT_EQ(idsOf(*list), (std::vector<std::string>{"theke", "theke-2", "station-3", "aerzte-buero"}));
  EXPECT_EQ((*list)[0], (Station{MustStationID("theke"), "Theke", Room::kPickup}));
  EXPECT_EQ((*list)[3], (Station{MustStationID("aerzte-buero"), "Ärzte Büro", Room::kOffice}));
}

void RegisterOfAKnownIDReplacesInPlace(Repository& repo) {
  const tenant::ID t = freshPharmacy();
  for (const char* label : {"Kasse 1", "Kasse 2", "Kasse 3"}) ASSERT_TRUE(repo.Register(Context(), t, {"", label}));
  // A draft that names an existing ID updates that station. The ID stays kasse-2 although the
  // label no longer matches it, and the blanks around "Waage" are trimmed.
  auto s = repo.Register(Context(), t, {"kasse-2", "  Waage  ", Room::kFilling});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, (Station{MustStationID("kasse-2"), "Waage", Room::kFilling}));
  auto list = repo.List(Context(), t);
  ASSERT_TRUE(list);
  // The middle station is the one replaced, so a repository that deletes and appends would show up
  // here as a changed order.
  ASSERT_EQ(idsOf(*list), (std::vector<std::string>{"kasse-1", "kasse-2", "kasse-3"}));
  EXPECT_EQ((*list)[1], *s);
}

void RegisterRefusalWritesNothing(Repository& repo) {
  const tenant::ID t = freshPharmacy();
  ASSERT_TRUE(repo.Register(Context(), t, {"", "Theke"}));
  // Three separate reasons to refuse: a label of nothing but white space, an ID with a capital
  // letter, and a room number outside the vocabulary. Each must come back as a ValidationError,
  // not as some other failure.
  for (const Draft& bad : {Draft{"", " \t "}, Draft{"Theke", "Theke"}, Draft{"", "Theke", static_cast<Room>(7)}}) {
    auto s = repo.Register(Context(), t, bad);
    ASSERT_FALSE(s);
    EXPECT_NE(errors::As<ValidationError>(s.error()), nullptr) << s.error().Text();
  }
  EXPECT_EQ(listed(repo, t), (std::vector<std::string>{"theke"}));
}

void ConcurrentRegistrationsAllLand(Repository& repo) {
  const tenant::ID t = freshPharmacy();
  constexpr int kWriters = 6;
  // One slot per writer, sized before the threads start, so each thread writes only its own
  // element and no lock is needed.
  std::vector<std::string> got(kWriters);
  {
    // The jthreads join when this vector goes out of scope, so the closing brace is what makes it
    // correct to read got afterwards.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        auto s = repo.Register(Context(), t, {"", "Theke"});
        got[i] = s ? s->ID.String() : "error: " + s.error().Text();
      });
    }
  }
  const std::set<std::string> distinct(got.begin(), got.end());
  // Which writer gets which ID is left open, hence the set. Two writers that read the same table
  // before either had stored would both get the same ID, and the set would come out too small.
  EXPECT_EQ(distinct, (std::set<std::string>{"theke", "theke-2", "theke-3", "theke-4", "theke-5", "theke-6"}));
  EXPECT_EQ(listed(repo, t).size(), static_cast<std::size_t>(kWriters));
}

void ReplaceMakesTheTableExactlyTheList(Repository& repo) {
  const tenant::ID t = freshPharmacy();
  for (const char* label : {"a", "b", "c"}) ASSERT_TRUE(repo.Register(Context(), t, {"", label}));
  // Compared with the stored a, b, c, this list drops b, adds d, changes the labels and rooms of a
  // and c, and puts c first.
  const std::vector<Station> next = {{MustStationID("c"), "C", Room::kShipping},
                                     {MustStationID("d"), "D", Room::kNone},
                                     {MustStationID("a"), "A", Room::kOffice}};
  // Replace returns an Error, which is true when something failed, so ASSERT_FALSE means success
  // here; for the Result of Register it is the other way round.
  ASSERT_FALSE(repo.Replace(Context(), t, next));
  auto list = repo.List(Context(), t);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, next);
  // A registration after a replace appends behind the new order.
  ASSERT_TRUE(repo.Register(Context(), t, {"", "b"}));
  EXPECT_EQ(listed(repo, t), (std::vector<std::string>{"c", "d", "a", "b"}));
  ASSERT_FALSE(repo.Replace(Context(), t, {}));
  EXPECT_TRUE(listed(repo, t).empty());
}

void PharmaciesApart(Repository& repo) {
  const tenant::ID a = freshPharmacy();
  const tenant::ID b = freshPharmacy();
  ASSERT_TRUE(repo.Register(Context(), a, {"", "Theke"}));
  auto inB = repo.Register(Context(), b, {"", "Theke"});
  ASSERT_TRUE(inB);
  // The same label in another pharmacy gets the plain ID without a suffix, as IDs need to be
  // distinct only within one pharmacy.
  EXPECT_EQ(inB->ID.String(), "theke");
  ASSERT_FALSE(repo.Replace(Context(), b, {}));
  EXPECT_EQ(listed(repo, a), (std::vector<std::string>{"theke"}));
}

void WorkstationBindingIsStable(Repository& repo) {
  // The binding is a second interface that a repository may implement as well. The cast finds it
  // at run time, and a repository without it skips the case instead of failing.
  auto* ws = dynamic_cast<WorkstationRepository*>(&repo);
  if (ws == nullptr) GTEST_SKIP() << "the repository binds no workstations";
  const tenant::ID t = freshPharmacy();
  const WorkstationIdentity me{MustStationID("server-host"), "server-host"};
  auto first = ws->CurrentWorkstation(Context(), t, me);
  ASSERT_TRUE(first) << first.error().Text();
  // No station was registered before, so the first call has to create one from the identity's ID
  // and label.
  EXPECT_EQ(first->Station.ID, me.ID);
  EXPECT_EQ(first->Station.Label, "server-host");
  // The binding survives the station's later changes.
  ASSERT_TRUE(repo.Register(Context(), t, {"server-host", "Labor", Room::kFilling}));
  auto again = ws->CurrentWorkstation(Context(), t, me);
  ASSERT_TRUE(again) << again.error().Text();
  // The second call passes the old label "server-host" again but must return the stored "Labor" in
  // the filling room: the identity fills in a new station and never overwrites an existing one.
  EXPECT_EQ(again->Station, (Station{me.ID, "Labor", Room::kFilling}));
}

using Case = stations::stationstest::detail::Case<Repository>;

}  // namespace
}  // namespace veltrano::stations_contract_detail

namespace veltrano::stations::stationstest {

void RegisterRepositoryContract(const std::string& prefix, const RepositoryFactory& factory) {
  using namespace stations_contract_detail;
  // A new case must be added to this table to run; the name given here becomes the part of the
  // test name after the dot.
  const std::pair<const char*, Case> cases[] = {
      {"UnknownPharmacyHasAnEmptyTable", UnknownPharmacyHasAnEmptyTable},
      {"RegisterAppendsInTableOrder", RegisterAppendsInTableOrder},
      {"RegisterOfAKnownIDReplacesInPlace", RegisterOfAKnownIDReplacesInPlace},
      {"RegisterRefusalWritesNothing", RegisterRefusalWritesNothing},
      {"ConcurrentRegistrationsAllLand", ConcurrentRegistrationsAllLand},
      {"ReplaceMakesTheTableExactlyTheList", ReplaceMakesTheTableExactlyTheList},
      {"PharmaciesApart", PharmaciesApart},
      {"WorkstationBindingIsStable", WorkstationBindingIsStable},
  };
  detail::RegisterCases<Repository>(prefix + "StationRepositoryContract", factory, cases);
}

}  // namespace veltrano::stations::stationstest
