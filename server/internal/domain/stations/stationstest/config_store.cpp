/*
 * Keeps the three kinds of settings in maps guarded by one mutex. Each repository method takes the
 * lock, passes through enter, which counts the call and decides whether it fails, and only then
 * touches its map. Reads hand out copies, so changing a result does not change the store.
 */
#include "server/internal/domain/stations/stationstest/config_store.h"

namespace veltrano::stations::stationstest {

// A later call for the same operation replaces the earlier error.
void FakeConfigStore::FailWith(Op op, veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_[op] = std::move(err);
}

int FakeConfigStore::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Bypasses enter, so it neither raises a call count nor meets a requested failure.
SavedRoomConfig FakeConfigStore::StoredRoom(const tenant::ID& pharmacy, Room room) const {
  std::lock_guard lock(mu_);
  auto it = rooms_.find({pharmacy.String(), room});
  return it == rooms_.end() ? SavedRoomConfig{} : it->second;
}

// Called with mu_ held.
veltrano::Error FakeConfigStore::enter(Op op, const Context& ctx) {
  // Counted before the outcome is known, so refused calls show up in Calls too.
  ++calls_[op];
  auto it = fail_.find(op);
  // A requested failure comes before the context's own error.
  if (it != fail_.end()) return it->second;
  return ctx.Err();
}

Result<SavedRoomConfig> FakeConfigStore::RoomConfig(const Context& ctx, const tenant::ID& pharmacy, Room room) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kRoomConfig, ctx)) return Fail(err);
  // find instead of operator[], so reading does not create an entry.
  auto it = rooms_.find({pharmacy.String(), room});
  return it == rooms_.end() ? SavedRoomConfig{} : it->second;
}

veltrano::Error FakeConfigStore::SaveRoomConfig(const Context& ctx, const tenant::ID& pharmacy, Room room,
                                                const SavedRoomConfig& config) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kSaveRoomConfig, ctx)) return err;
  // Assigns the whole value, so fields absent in config become absent in the store.
  rooms_[{pharmacy.String(), room}] = config;
  return {};
}

Result<std::map<StationID, PrintProfile>> FakeConfigStore::PrintProfiles(const Context& ctx,
                                                                         const tenant::ID& pharmacy) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kPrintProfiles, ctx)) return Fail(err);
  auto it = print_.find(pharmacy.String());
  return it == print_.end() ? std::map<StationID, PrintProfile>{} : it->second;
}

veltrano::Error FakeConfigStore::SavePrintProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                  const StationID& station, const PrintProfile& profile) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kSavePrintProfile, ctx)) return err;
  // The first save creates the pharmacy's inner map; later ones leave its other stations alone.
  print_[pharmacy.String()][station] = profile;
  return {};
}

Result<FillingProfile> FakeConfigStore::FillingProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                       const StationID& station) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kFillingProfile, ctx)) return Fail(err);
  auto it = filling_.find({pharmacy.String(), station});
  // The type needs its namespace here because the plain name finds the method FillingProfile.
  return it == filling_.end() ? stations::FillingProfile{} : it->second;
}

veltrano::Error FakeConfigStore::SaveFillingProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                    const StationID& station, const stations::FillingProfile& profile) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kSaveFillingProfile, ctx)) return err;
  filling_[{pharmacy.String(), station}] = profile;
  return {};
}

}  // namespace veltrano::stations::stationstest
