// Room configurations, print profiles and filling settings in memory for tests: one store that keeps
// absent fields absent as the stored records do, and fails on request.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/room_config.h"

namespace veltrano::stations::stationstest {

class FakeConfigStore final : public RoomConfigRepository,
                              public PrintProfileRepository,
                              public FillingProfileRepository {
 public:
  enum class Op {
    kRoomConfig,
    kSaveRoomConfig,
    kPrintProfiles,
    kSavePrintProfile,
    kFillingProfile,
    kSaveFillingProfile
  };

  // Every later call of op fails with err (none restores the operation).
  void FailWith(Op op, veltrano::Error err);
  // Calls of op so far, failed ones included.
  int Calls(Op op) const;
  // The stored room configuration, read without going through RoomConfig.
  SavedRoomConfig StoredRoom(const tenant::ID& pharmacy, Room room) const;

  Result<SavedRoomConfig> RoomConfig(const Context& ctx, const tenant::ID& pharmacy, Room room) override;
  [[nodiscard]] veltrano::Error SaveRoomConfig(const Context& ctx, const tenant::ID& pharmacy, Room room,
                                               const SavedRoomConfig& config) override;
  Result<std::map<StationID, PrintProfile>> PrintProfiles(const Context& ctx, const tenant::ID& pharmacy) override;
  [[nodiscard]] veltrano::Error SavePrintProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                 const StationID& station, const PrintProfile& profile) override;
  Result<stations::FillingProfile> FillingProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                  const StationID& station) override;
  [[nodiscard]] veltrano::Error SaveFillingProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                   const StationID& station,
                                                   const stations::FillingProfile& profile) override;

 private:
  veltrano::Error enter(Op op, const Context& ctx);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, Room>, SavedRoomConfig> rooms_;
  std::map<std::string, std::map<StationID, PrintProfile>> print_;
  std::map<std::pair<std::string, StationID>, stations::FillingProfile> filling_;
  std::map<Op, veltrano::Error> fail_;
  std::map<Op, int> calls_;
};

}  // namespace veltrano::stations::stationstest
