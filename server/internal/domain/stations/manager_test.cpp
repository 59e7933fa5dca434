/*
 * Runs Manager and Workstation against an in-memory fake that counts calls per operation and can
 * be told to fail. The call counts show what a refused request did not reach, while the table
 * contents show what a successful one left behind. The Manager tests share a fixture with one fake
 * and one pharmacy; the Workstation tests build their own.
 */
#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/domain/stations/stationstest/fakes.h"

namespace veltrano::stations {
namespace {

using stationstest::FakeRepository;
using Op = FakeRepository::Op;

class ManagerTest : public ::testing::Test {
 protected:
  const tenant::ID pharmacy = tenant::MustParse("apotheke-nord");
  std::shared_ptr<FakeRepository> repo = std::make_shared<FakeRepository>();
  Manager manager{repo};
};

TEST_F(ManagerTest, AnInvalidPharmacyNeverReachesTheRepository) {
  // A default-constructed id fails Validate, which is what drives all three calls into their error
  // path.
  const tenant::ID none;
  const Error errs[] = {
      manager.List(Context(), none).error(),
      manager.Register(Context(), none, {"", "Theke"}).error(),
      manager.SaveAll(Context(), none, {{"", "Theke"}}).error(),
  };
  // Same order as errs, since the loop pairs them by index. The rfind call with position 0 is a
  // starts-with test.
  const char* prefixes[] = {"stations: list: ", "stations: register: ", "stations: save: "};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(errors::Is(errs[i], tenant::kErrInvalid)) << errs[i].Text();
    EXPECT_EQ(errs[i].Text().rfind(prefixes[i], 0), 0U) << errs[i].Text();
  }
  for (Op op : {Op::kList, Op::kRegister, Op::kReplace}) EXPECT_EQ(repo->Calls(op), 0);
}

TEST_F(ManagerTest, RegisterOfARegisteredIDReplacesInPlace) {
  ASSERT_TRUE(manager.SaveAll(Context(), pharmacy, {{"", "Theke"}, {"", "Waage"}, {"", "Büro"}}));
  // The given id matches the second station, so its name and room change while its position
  // between the other two stays.
  auto s = manager.Register(Context(), pharmacy, {"waage", "Waage 2", Room::kFilling});
  ASSERT_TRUE(s) << s.error().Text();
  auto list = manager.List(Context(), pharmacy);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Station>{{MustStationID("theke"), "Theke", Room::kNone},
                                         {MustStationID("waage"), "Waage 2", Room::kFilling},
                                         {MustStationID("buero"), "Büro", Room::kNone}}));
  // No id is given and "theke" is already taken, so the new station gets "theke-2" and the table
  // grows from three to four.
  auto added = manager.Register(Context(), pharmacy, {"", "Theke"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->ID.String(), "theke-2");
  EXPECT_EQ(repo->Table(pharmacy).size(), 4U);
}

TEST_F(ManagerTest, SaveAllResolvesFirstAndEmptiesOnNoDrafts) {
  ASSERT_TRUE(manager.SaveAll(Context(), pharmacy, {{"", "Theke"}}));
  // The first draft is fine and the second has only a tab for a name. The whole call must fail, so
  // the Replace count stays at the 1 from the seeding call and "Neu" is not stored.
  auto bad = manager.SaveAll(Context(), pharmacy, {{"", "Neu"}, {"", "\t"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(errors::As<ValidationError>(bad.error()), nullptr);
  EXPECT_EQ(repo->Calls(Op::kReplace), 1);
  EXPECT_EQ(repo->Table(pharmacy).size(), 1U);

  // An empty list is a valid save: it reaches Replace and clears the table.
  auto saved = manager.SaveAll(Context(), pharmacy, {});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->empty());
  EXPECT_TRUE(repo->Table(pharmacy).empty());
  EXPECT_EQ(repo->Calls(Op::kReplace), 2);
}

TEST_F(ManagerTest, RepositoryFailuresPassUnchanged) {
  const Error boom = errors::New("table gone");
  for (Op op : {Op::kList, Op::kRegister, Op::kReplace}) repo->FailWith(op, boom);
  // Comparing with boom itself, not just its text or kind, proves that no prefix was added.
  EXPECT_EQ(manager.List(Context(), pharmacy).error(), boom);
  EXPECT_EQ(manager.Register(Context(), pharmacy, {"", "Theke"}).error(), boom);
  EXPECT_EQ(manager.SaveAll(Context(), pharmacy, {{"", "Theke"}}).error(), boom);
  // The platform scope is a valid pharmacy for the station table.
  repo->FailWith(Op::kList, {});
  // The failure set on kList has to be lifted first, or this call would return boom as well.
  EXPECT_TRUE(manager.List(Context(), tenant::PlatformScope));
}

TEST(Workstation, CurrentAsksTheRepositoryWithItsIdentity) {
  auto repo = std::make_shared<FakeRepository>();
  const Workstation ws = NewWorkstation(repo, {MustStationID("server-host"), "server-host"});
  // No check of its own: the zero pharmacy reaches the repository.
  for (const tenant::ID& t : {tenant::MustParse("apotheke-nord"), tenant::ID()}) {
    auto state = ws.Current(Context(), t);
    ASSERT_TRUE(state) << state.error().Text();
    EXPECT_EQ(state->Station, (Station{MustStationID("server-host"), "server-host", Room::kNone}));
  }
  EXPECT_EQ(repo->Calls(Op::kCurrentWorkstation), 2);
}

TEST(Workstation, NeedsARepositoryAndAnIdentity) {
  // Each row breaks exactly one of the two conditions, so neither check can hide behind the other.
  const std::pair<std::shared_ptr<WorkstationRepository>, WorkstationIdentity> bad[] = {
      {nullptr, {MustStationID("host"), "host"}},
      {std::make_shared<FakeRepository>(), {StationID(), "host"}},
  };
  for (const auto& [repo, identity] : bad) {
    try {
      (void)NewWorkstation(repo, identity);
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.Text(), "stations: workstation requires a repository and runtime identity");
    }
  }
}

}  // namespace
}  // namespace veltrano::stations
