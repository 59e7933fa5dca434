// Test support for the repositories: one store as the application role on the shared migrated database,
// a plain document write for seeding stored forms by hand, and two callers drawing numbers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Every number two threads drew at once, perThread calls each. A call that lost a race to the other
// thread fails with one of the store's conflicts and is made again; any other failure ends the test.
inline std::multiset<std::int64_t> DrawTwoAtOnce(int perThread, const std::function<Result<std::int64_t>()>& draw) {
  std::vector<std::int64_t> got[2];
  auto run = [&](std::vector<std::int64_t>& out) {
    for (int i = 0; i < perThread; ++i) {
      for (int attempt = 0;; ++attempt) {
        auto n = draw();
        if (n) {
          out.push_back(*n);
          break;
        }
        ASSERT_TRUE(errors::Is(n.error(), store::kErrVersionConflict) ||
                    errors::Is(n.error(), store::kErrAlreadyExists) ||
                    errors::Is(n.error(), store::kErrTransactionConflict))
            << n.error().Text();
        ASSERT_LT(attempt, 50);
      }
    }
  };
  std::thread a(run, std::ref(got[0]));
  std::thread b(run, std::ref(got[1]));
  a.join();
  b.join();
  std::multiset<std::int64_t> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  return all;
}

}  // namespace veltrano::repository::repotest
