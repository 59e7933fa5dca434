// Test support for the repositories: one store as the application role on the shared migrated database,
// and a plain document write for seeding stored forms by hand.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::repotest {

// The fixture's store and a pharmacy of its own per test (tenant_), plus Seed.
class StoreTest : public store::postgres::fixture::AppStoreTest {
 protected:
  // Writes payload under id whatever is stored.
  void Seed(const tenant::ID& t, const store::Collection& c, const std::string& id, const std::string& payload) {
    store::PutRequest req;
    req.ID = id;
    req.Payload = payload;
    req.ExpectedVersion = -1;
    auto put = store_->Documents().Put(Context(), t, c, req);
    ASSERT_TRUE(put) << put.error().Text();
  }
};

}  // namespace veltrano::repository::repotest
