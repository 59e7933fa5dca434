// The station table, workstation bindings, print and filling profiles, room configurations, and order
// lock and print lease records of each pharmacy, as documents of the store: stations, bindings, claims,
// profiles and rooms in the plain "stations" collection, locks and leases in the encrypted "order-locks"
// collection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::stations {

namespace domain = ::veltrano::stations;

inline constexpr std::string_view kStationPrefix = "station:";
inline constexpr std::string_view kBindingPrefix = "workstation-binding:";
inline constexpr std::string_view kClaimPrefix = "workstation-claim:";
inline constexpr std::string_view kPrintProfilePrefix = "print-profile:";
inline constexpr std::string_view kFillingProfilePrefix = "filling-profile:";
inline constexpr std::string_view kRoomConfigPrefix = "room-config:";
inline constexpr std::string_view kOrderLockPrefix = "order-lock:";
inline constexpr std::string_view kPrintLeasePrefix = "print-lease:";
// The label of a machine's station when the machine gives none.
inline constexpr std::string_view kDefaultWorkstationLabel = "Veltrano";

inline const Error kErrBindingMismatch = errors::New("workstation: binding does not match this client");
inline const Error kErrMissingClaim = errors::New("workstation: missing client claim");
inline const Error kErrForeignClaim = errors::New("workstation: claim belongs to another client");

class Repository final : public domain::Repository,
                         public domain::WorkstationRepository,
                         public domain::PrintProfileRepository,
                         public domain::FillingProfileRepository,
                         public domain::RoomConfigRepository {
 public:
  // A missing store is a wiring fault.
  explicit Repository(std::shared_ptr<store::Store> store);

  Result<std::vector<domain::Station>> List(const Context& ctx, const tenant::ID& pharmacy) override;
  // Writes only the registered station; the others keep their stored positions.
  Result<domain::Station> Register(const Context& ctx, const tenant::ID& pharmacy, const domain::Draft& draft) override;
  // Writes every station at its list position and deletes the stations left out. Profiles, rooms,
  // bindings and claims stay.
  [[nodiscard]] Error Replace(const Context& ctx, const tenant::ID& pharmacy,
                              const std::vector<domain::Station>& stations) override;
  // The station bound to the machine; on first use its station, claim and binding are created.
  Result<domain::WorkstationState> CurrentWorkstation(const Context& ctx, const tenant::ID& pharmacy,
                                                      const domain::WorkstationIdentity& identity) override;

  // Every stored print profile, also of stations that left the table; one damaged profile fails the
  // listing.
  Result<std::map<domain::StationID, domain::PrintProfile>> PrintProfiles(const Context& ctx,
                                                                          const tenant::ID& pharmacy) override;
  // Last writer wins; neither the station's presence nor the profile's acceptance is checked here.
  [[nodiscard]] Error SavePrintProfile(const Context& ctx, const tenant::ID& pharmacy, const domain::StationID& station,
                                       const domain::PrintProfile& profile) override;
  // The zero setting when none is stored.
  Result<domain::FillingProfile> FillingProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                const domain::StationID& station) override;
  [[nodiscard]] Error SaveFillingProfile(const Context& ctx, const tenant::ID& pharmacy,
                                         const domain::StationID& station,
                                         const domain::FillingProfile& profile) override;

  // The stored room configuration, absent and empty members kept apart; every member absent when
  // nothing is stored.
  Result<domain::SavedRoomConfig> RoomConfig(const Context& ctx, const tenant::ID& pharmacy,
                                             domain::Room room) override;
  // SaveRoomConfigVersion at -1: last writer wins.
  [[nodiscard]] Error SaveRoomConfig(const Context& ctx, const tenant::ID& pharmacy, domain::Room room,
                                     const domain::SavedRoomConfig& config) override;
  // Writes at the expected version: -1 in any case, 0 only when nothing is stored, else only over that
  // version. The store's refusal stays matchable in the error chain.
  [[nodiscard]] Error SaveRoomConfigVersion(const Context& ctx, const tenant::ID& pharmacy, domain::Room room,
                                            std::int64_t expected, const domain::SavedRoomConfig& config);
  // The stored configuration's version; 0 when nothing is stored.
  Result<std::int64_t> RoomConfigVersion(const Context& ctx, const tenant::ID& pharmacy, domain::Room room);

 private:
  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store);

// The lock records of one registry, told apart from the other registry's by the document id prefix.
// Mutual exclusion rests on the store's expected versions; nothing is cached.
class OrderLocks final : public domain::LockRecords {
 public:
  OrderLocks(std::shared_ptr<store::Store> store, std::string prefix);

  Result<std::vector<domain::LockRecord>> All(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<std::pair<domain::LockRecord, domain::Revision>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                                              const std::string& order) override;
  [[nodiscard]] Error Put(const Context& ctx, const tenant::ID& pharmacy, const domain::LockRecord& record,
                          domain::Revision revision) override;

 private:
  std::string lockID(std::string_view order) const { return prefix_ + std::string(order); }

  std::shared_ptr<store::Store> store_;
  std::string prefix_;
};

// Order and process locks ("order-lock:") and print leases ("print-lease:").
std::shared_ptr<OrderLocks> NewOrderLocks(std::shared_ptr<store::Store> store);
std::shared_ptr<OrderLocks> NewPrintLeases(std::shared_ptr<store::Store> store);

// The stored lock record of r, and its reading.
Result<std::string> encodeLock(const domain::LockRecord& r);
Result<domain::LockRecord> decodeLock(std::string_view payload);

}  // namespace veltrano::repository::stations
