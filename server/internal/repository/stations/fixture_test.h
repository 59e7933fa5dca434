// The repository over the test store, and the stored payloads it wrote.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::repository::stations {

// Gives the station tests a repository over the base fixture's store and a way to read the raw
// payload below it; a missing record fails the test and yields an empty string.
class RepositoryTest : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp does not leave this function by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = New(store_);
  }
  std::string Payload(const std::string& id) {
    auto rec = store_->Documents().Get(Context(), tenant_, store::kStations, id);
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec ? rec->Payload : std::string();
  }

  std::shared_ptr<Repository> repo_;
};

}  // namespace veltrano::repository::stations
