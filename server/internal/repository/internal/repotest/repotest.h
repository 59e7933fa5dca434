// Test support for the repositories: one store as the application role on the shared migrated database,
// and a plain document write for seeding stored forms by hand.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::repotest {

class StoreTest : public store::postgres::fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  // Writes payload under id whatever is stored.
  void Seed(const tenant::ID& t, const store::Collection& c, const std::string& id, const std::string& payload) {
    store::PutRequest req;
    req.ID = id;
    req.Payload = payload;
    req.ExpectedVersion = -1;
    auto put = store_->Documents().Put(Context(), t, c, req);
    ASSERT_TRUE(put) << put.error().Text();
  }

  std::shared_ptr<store::Store> store_;
};

}  // namespace veltrano::repository::repotest
