// The stations domain's contracts for its station table, workstation binding, lock records, print and
// filling profiles and room configurations, run on the real store.
#include "server/internal/domain/stations/stationstest/contract.h"

#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "server/internal/domain/stations/stationstest/config_contract.h"
#include "server/internal/domain/stations/stationstest/lock_records.h"
#include "server/internal/repository/stations/stations.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::stations {
namespace {

namespace fixture = store::postgres::fixture;

// One migrated database and one store for every contract case; nullptr when no server is configured.
// Both go when the tests end, before the process tears its libraries down.
class Shared : public ::testing::Environment {
 public:
  // Creates the database and opens the store on the first call, then hands out the same store. The
  // mutex covers the whole set-up, so two callers cannot create it twice. Nothing is remembered
  // about a failure: store_ stays empty and the next call tries again from the start.
  std::shared_ptr<store::Store> Get() {
    std::lock_guard lock(mu_);
    if (store_) return store_;
    auto server = store::storetest::FromEnvironment();
    if (!server) return nullptr;
    auto cipher = std::make_shared<store::storetest::TestCipher>();
    auto made = fixture::MigratedDatabase(*server, cipher, "vt_stations_contract");
    // A configured server that cannot be used fails the running test, while an absent one only
    // yields nullptr.
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return nullptr;
    }
    // Kept in a member because the database has to outlive this call for as long as the store uses
    // it.
    db_ = std::move(*made);
    auto opened = store::postgres::Open(Context(), server->KeyValue(server->app, db_->name()), cipher);
    if (!opened) {
      ADD_FAILURE() << opened.error().Text();
      return nullptr;
    }
    store_ = *opened;
    return store_;
  }
  // The order matters: the store is closed and dropped before its database, so it holds no
  // connections to a database that is going away. Both may be empty if no case ever asked for the
  // store.
  void TearDown() override {
    std::lock_guard lock(mu_);
    if (store_) (void)store_->Close();
    store_.reset();
    db_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<store::storetest::TempDatabase> db_;
  std::shared_ptr<store::Store> store_;
};

// GoogleTest takes ownership of the environment and deletes it, so this pointer must not be
// deleted here. It is defined before kRegistered, and initialisation within one source file
// follows that order.
Shared* const kShared = static_cast<Shared*>(::testing::AddGlobalTestEnvironment(new Shared));

std::shared_ptr<store::Store> SharedStore() { return kShared->Get(); }

// Initialising this constant registers the contracts before main runs the tests. The comma
// operator evaluates the calls from left to right, drops their results and ends with true. The
// lambdas only ask for the store when a contract calls them, and pass a missing store on as a null
// repository.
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
     domain::stationstest::RegisterRoomConfigContract("Postgres",
                                                      []() -> std::shared_ptr<domain::RoomConfigRepository> {
                                                        // New returns the same repository type here as for
                                                        // the first contract; only the interface it is
                                                        // converted to differs.
                                                        auto s = SharedStore();
                                                        return s ? New(s) : nullptr;
                                                      }),
     domain::stationstest::RegisterPrintProfileContract("Postgres",
                                                        []() -> std::shared_ptr<domain::PrintProfileRepository> {
                                                          auto s = SharedStore();
                                                          return s ? New(s) : nullptr;
                                                        }),
     domain::stationstest::RegisterFillingProfileContract("Postgres",
                                                          []() -> std::shared_ptr<domain::FillingProfileRepository> {
                                                            auto s = SharedStore();
                                                            return s ? New(s) : nullptr;
                                                          }),
     true);

}  // namespace
}  // namespace veltrano::repository::stations
