/*
 * Tests the product-type area with and without a release integration, over the migrated store.
 * simulatedRelease() supplies a signer and approver from a simulated registry, so no outside
 * service is needed.
 */
#include "server/app/areas/product_types.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/integrations/release/approvers.h"
#include "server/internal/repository/restoredreleases/restoredreleases.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

// Opens the release adapters with a made-up key of 32 characters. The registry and the adapters
// get the same key.
release::Adapters simulatedRelease() {
  release::Deps deps;
  deps.Now = [] { return time::Now(); };
  deps.ReleaseKey = std::string(32, 'k');
  auto registry = release::NewSimulatedRegistry(deps.ReleaseKey, {});
  EXPECT_TRUE(registry);
  deps.Registry = *registry;
  auto adapters = release::Open(release::Config{}, deps);
  EXPECT_TRUE(adapters) << adapters.error().Text();
  return *adapters;
}

class ProductTypes : public store::postgres::fixture::AppStoreTest {};

TEST_F(ProductTypes, VerifiersOnlyWithTheReleaseSignerAndWithTheStoresRestoredReleases) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  integrations none;
  const products::Verifiers bare = productTypeVerifiers(none, store_);
  EXPECT_FALSE(bare.Internal || bare.QES || bare.Restored) << "no verifiers at all without a signer";
  integrations rec;
  rec.release = simulatedRelease();
  ASSERT_TRUE(rec.release->Signer);
  const products::Verifiers v = productTypeVerifiers(rec, store_);
  EXPECT_TRUE(v.Internal);
  EXPECT_TRUE(v.QES);
  // Compares pointers, not contents: asking twice for the same store must give the same table, or
  // a release restored through one would be unknown to the other.
  EXPECT_EQ(v.Restored, repository::restoredreleases::For(store_)) << "the one table of the store";
  EXPECT_NE(v.Restored, nullptr);
}

TEST_F(ProductTypes, TheAreaWithAndWithoutTheRelease) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto settings = std::make_shared<repository::settings::Repository>(store_);
  integrations rec;
  // No release is set, yet the area opens; types can be served without a signer, and only the gate
  // and the approver are missing.
  auto bare = openProductTypes(store_, rec, settings, nullptr, time::SystemClock(), time::Zone::UTC());
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_FALSE(bare->gate) << "no gate without a signer";
  EXPECT_TRUE(bare->deps.Types && bare->deps.QES && bare->deps.Documents);
  EXPECT_FALSE(bare->deps.Approvals);

  rec.release = simulatedRelease();
  // Set together with the release, because the approver is handed on only when both are there.
  rec.approves = true;
  auto full = openProductTypes(store_, rec, settings, nullptr, time::SystemClock(), time::Zone::UTC());
  ASSERT_TRUE(full) << full.error().Text();
  ASSERT_TRUE(full->gate);
  EXPECT_TRUE(full->deps.Approvals && full->deps.Throttle) << "somebody can approve";
  auto listed = full->deps.Types->List(Context(), tenant_);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->empty());
  // No product type is stored, as the empty list above shows. The test asks only that the gate
  // answers without an error, not what it decides.
  const products::GateAnswer answer = full->gate->ProductType(Context(), tenant_, "flower:p1", "Pink Kush");
  EXPECT_FALSE(answer.Err) << answer.Err.Text();
}

}  // namespace
}  // namespace veltrano::app
