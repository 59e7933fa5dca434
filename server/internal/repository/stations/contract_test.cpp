// The stations domain's contracts for its station table, workstation binding and lock records, run on
// the real store.
#include "server/internal/domain/stations/stationstest/contract.h"

#include <memory>
#include <mutex>

#include "server/internal/domain/stations/stationstest/lock_records.h"
#include "server/internal/repository/stations/stations.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::stations {
namespace {

namespace fixture = store::postgres::fixture;

// One migrated database and one store for every contract case; nullptr when no server is configured.
std::shared_ptr<store::Store> SharedStore() {
  static std::mutex mu;
  static std::unique_ptr<store::storetest::TempDatabase> db;
  static std::shared_ptr<store::Store> shared;
  std::lock_guard lock(mu);
  if (shared) return shared;
  auto server = store::storetest::FromEnvironment();
  if (!server) return nullptr;
  auto cipher = std::make_shared<store::storetest::TestCipher>();
  auto made = fixture::MigratedDatabase(*server, cipher, "vt_stations_contract");
  if (!made) {
    ADD_FAILURE() << made.error().Text();
    return nullptr;
  }
  db = std::move(*made);
  auto opened = store::postgres::Open(Context(), server->KeyValue(server->app, db->name()), cipher);
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    return nullptr;
  }
  shared = *opened;
  return shared;
}

const bool kRegistered =
    (domain::stationstest::RegisterRepositoryContract("Postgres",
                                                      []() -> std::shared_ptr<domain::Repository> {
                                                        auto s = SharedStore();
                                                        return s ? New(s) : nullptr;
                                                      }),
     domain::stationstest::RegisterLockRecordsContract("Postgres",
                                                       []() -> std::shared_ptr<domain::LockRecords> {
                                                         auto s = SharedStore();
                                                         return s ? NewOrderLocks(s) : nullptr;
                                                       }),
     true);

}  // namespace
}  // namespace veltrano::repository::stations
