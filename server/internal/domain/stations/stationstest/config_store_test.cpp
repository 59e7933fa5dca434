/*
 * Runs the shared configuration contracts against the in-memory FakeConfigStore and tests the
 * failure hook that the fake adds. The contracts are registered while the program's static objects
 * are set up, so they are in place before the tests run.
 */
#include "server/internal/domain/stations/stationstest/config_store.h"

#include <gtest/gtest.h>

#include "server/internal/domain/stations/stationstest/config_contract.h"

namespace veltrano::stations::stationstest {
namespace {

// The comma operator runs the three registrations for their effect and leaves true as the value;
// each factory call makes a new store.
const bool kRegistered =
    (RegisterRoomConfigContract("Memory", [] { return std::make_shared<FakeConfigStore>(); }),
     RegisterPrintProfileContract("Memory", [] { return std::make_shared<FakeConfigStore>(); }),
     RegisterFillingProfileContract("Memory", [] { return std::make_shared<FakeConfigStore>(); }), true);

TEST(FakeConfigStore, FailureHookFailsOnlyItsOperation) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeConfigStore store;
  const veltrano::Error boom = errors::New("store gone");
  store.FailWith(FakeConfigStore::Op::kSaveRoomConfig, boom);
  SavedRoomConfig c;
  c.Statuses.emplace();
  EXPECT_TRUE(errors::Is(store.SaveRoomConfig(Context(), t, Room::kOffice, c), boom));
  // The refused save must leave the room as it was, equal to a default SavedRoomConfig.
  EXPECT_EQ(store.StoredRoom(t, Room::kOffice), SavedRoomConfig{});
  EXPECT_TRUE(store.RoomConfig(Context(), t, Room::kOffice));
  EXPECT_EQ(store.Calls(FakeConfigStore::Op::kSaveRoomConfig), 1);
  EXPECT_EQ(store.Calls(FakeConfigStore::Op::kRoomConfig), 1);
}

}  // namespace
}  // namespace veltrano::stations::stationstest
