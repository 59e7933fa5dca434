// Held copies over the real snapshot store on PostgreSQL.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/adapter_fixture_test.h"
#include "server/internal/integrations/telemedicine/session.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::telemedicine {
namespace {

using prescriptions::CatalogProduct;
using prescriptions::Prescription;

// Counts the loads, can hold one back, and fails the writes when told.
class countingStore final : public SnapshotStore {
 public:
  explicit countingStore(std::shared_ptr<SnapshotStore> inner) : inner_(std::move(inner)) {}
  Result<RowSnapshot<Prescription>> LoadPrescriptions(const Context& ctx, const tenant::ID& t,
                                                      const sourceid::Digest& d) const override {
    ++loads;
    loading.Set();
    (void)proceed.Wait(ctx);
    return inner_->LoadPrescriptions(ctx, t, d);
  }
  Error ReplacePrescriptions(const Context& ctx, const tenant::ID& t, const sourceid::Digest& d,
                             const std::vector<Prescription>& rows, time::Time at) const override {
    if (failWrites) return writeError;
    return inner_->ReplacePrescriptions(ctx, t, d, rows, at);
  }
  Error DeletePrescriptions(const Context& ctx, const tenant::ID& t, const sourceid::Digest& d) const override {
    return inner_->DeletePrescriptions(ctx, t, d);
  }
  Result<RowSnapshot<CatalogProduct>> LoadCatalogue(const Context& ctx, const tenant::ID& t,
                                                    const sourceid::Digest& d) const override {
    ++loads;
    return inner_->LoadCatalogue(ctx, t, d);
  }
  Error ReplaceCatalogue(const Context& ctx, const tenant::ID& t, const sourceid::Digest& d,
                         const std::vector<CatalogProduct>& rows, time::Time at) const override {
    if (failWrites) return writeError;
    return inner_->ReplaceCatalogue(ctx, t, d, rows, at);
  }
  Error DeleteCatalogue(const Context& ctx, const tenant::ID& t, const sourceid::Digest& d) const override {
    return inner_->DeleteCatalogue(ctx, t, d);
  }

  mutable std::atomic<int> loads{0};
  std::atomic<bool> failWrites{false};
  Error writeError = errors::New("disk full");
  sync::Event loading;
  sync::Event proceed;

 private:
  std::shared_ptr<SnapshotStore> inner_;
};

std::string codeOf(const Error& err) {
  auto api = apperr::From(err);
  return api ? api->Code() : err.Text();
}

Prescription rx(std::string id, std::string status = "new") {
  Prescription p;
  p.ID = std::move(id);
  p.Status = prescriptions::Status(status);
  p.Products = std::vector<prescriptions::Item>{prescriptions::Item{"i", "Flos", "", "", "", "", {"5", true}}};
  return p;
}

class HeldSnapshots : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    if (!store_) return;
    cache_ = std::make_shared<foreigncache::Repository>(store_);
    counting_ = std::make_shared<countingStore>(foreignsnapshots::New(cache_));
    counting_->proceed.Set();
  }

  // A fresh adapter on the shared store (as after a restart) and its session for the test's pharmacy.
  std::shared_ptr<zeredivaSession> restart() {
    ZeredivaOptions o = f_.options();
    o.Snapshots = counting_;
    o.SourceKey = testSourceKey;
    adapter_ = f_.adapter(std::move(o));
    auto s = adapter_->session(Context(), tenant_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  AdapterFixture f_;
  std::shared_ptr<foreigncache::Repository> cache_;
  std::shared_ptr<countingStore> counting_;
  std::shared_ptr<Zerediva> adapter_;
};

TEST_F(HeldSnapshots, StoredUnderTheKeyedDigestOfTheCredentials) {
  auto s = restart();
  ASSERT_FALSE(s->publishPrescriptions(Context(), {rx("1")}, kStart));
  ASSERT_FALSE(s->commit.LockContext(Context()));
  ASSERT_FALSE(s->publishCatalogueLocked(Context(), {CatalogProduct{}}, kStart));
  s->commit.Unlock();
  // Computed apart: HMAC-SHA256 under 32 bytes of 0x42 over the label, host, e-mail and password, each
  // framed by its length as 64-bit big-endian.
  const auto rxDigest = s->sourceDigest(Context(), "telemedicine");
  const auto catDigest = s->sourceDigest(Context(), "telemedicine-catalogue-v2");
  EXPECT_EQ(sourceid::Hex(*rxDigest), "6cfc153162db106baf59d66aece632869e96ba457b0f6dc1cd1e036bbc2ac4d5");
  EXPECT_EQ(sourceid::Hex(*catDigest), "c210383184855f8ab5cd1d0f8e10a8390ba9a09496e9c51a2827779cb0286e12");
  EXPECT_TRUE(cache_->LoadSource(Context(), tenant_, foreigncache::Key::kPrescriptions, *rxDigest));
  EXPECT_TRUE(cache_->LoadSource(Context(), tenant_, foreigncache::Key::kTelemedicineCatalogue, *catDigest));
}

TEST_F(HeldSnapshots, TheFirstReadsLoadTheStoredSnapshotOnce) {
  {
    auto s = restart();
    ASSERT_FALSE(s->publishPrescriptions(Context(), {rx("1"), rx("2")}, kStart));
  }
  const std::size_t topicsBefore = f_.topics->Published().size();
  auto s = restart();
  counting_->loads = 0;
  counting_->proceed = sync::Event();
  counting_->loading = sync::Event();
  std::vector<Result<std::vector<Prescription>>> results(2, Fail(errors::New("not run")));
  std::thread first([&] { results[0] = s->prescriptions(Context()); });
  (void)counting_->loading.Wait(Context());
  std::thread second([&] { results[1] = s->prescriptions(Context()); });
  counting_->proceed.Set();
  first.join();
  second.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->size(), 2u);
  }
  EXPECT_EQ(counting_->loads, 1);
  EXPECT_EQ(s->heldPrescriptionRows().second, kStart);
  EXPECT_FALSE(s->prescriptionsCold(Context()));
  EXPECT_EQ(counting_->loads, 1) << "later reads stay in memory";
  EXPECT_EQ(f_.topics->Published().size(), topicsBefore) << "a load announces nothing";
}

TEST_F(HeldSnapshots, NothingStoredIsCold) {
  auto s = restart();
  EXPECT_TRUE(s->prescriptionsCold(Context()));
  EXPECT_EQ(codeOf(s->catalogueSnapshot(Context()).error()), "data.snapshot_cold");
}

TEST_F(HeldSnapshots, AFailedPublishKeepsTheHeldRows) {
  auto s = restart();
  ASSERT_FALSE(s->publishPrescriptions(Context(), {rx("1")}, kStart));
  counting_->failWrites = true;
  const Error err = s->publishPrescriptions(Context(), {rx("2")}, kStart + std::chrono::minutes(1));
  EXPECT_EQ(codeOf(err), "internal.error");
  EXPECT_EQ(apperr::From(err)->Cause().Text(), "disk full");
  auto held = s->prescriptions(Context());
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->front().ID, "1");
  EXPECT_EQ(f_.topics->Published(), std::vector<std::string>{tenant_.String() + ":prescriptions"});
  // An ended context passes unchanged, not as an internal error.
  counting_->writeError = errors::Errorf("store: %w", kDeadlineExceeded);
  EXPECT_EQ(s->publishPrescriptions(Context(), {rx("3")}, kStart), counting_->writeError);
}

TEST_F(HeldSnapshots, EqualRowsWithALaterTimePublishNoTopic) {
  auto s = restart();
  ASSERT_FALSE(s->publishPrescriptions(Context(), {rx("1")}, kStart));
  ASSERT_FALSE(s->publishPrescriptions(Context(), {rx("1")}, kStart + std::chrono::minutes(2)));
  EXPECT_EQ(s->heldPrescriptionRows().second, kStart + std::chrono::minutes(2));
  Prescription pending = rx("1");
  pending.StatusPending = true;
  ASSERT_FALSE(s->publishPrescriptions(Context(), {pending}, kStart + std::chrono::minutes(3)));
  EXPECT_EQ(f_.topics->Published(),
            (std::vector<std::string>{tenant_.String() + ":prescriptions", tenant_.String() + ":prescriptions"}));
}

TEST_F(HeldSnapshots, AfterAPasswordChangeTheOldSnapshotIsNotLoaded) {
  {
    auto s = restart();
    ASSERT_FALSE(s->publishPrescriptions(Context(), {rx("1")}, kStart));
  }
  f_.source->SetPassword("second password");
  auto s = restart();
  EXPECT_TRUE(s->prescriptionsCold(Context()));
  f_.source->SetPassword("first password");
  ASSERT_FALSE(adapter_->Reconfigure(Context(), tenant_));
  EXPECT_FALSE(s->prescriptionsCold(Context())) << "stored under the first password";
}

TEST_F(HeldSnapshots, DropsDeleteThenHoldNothing) {
  auto s = restart();
  ASSERT_FALSE(s->dropPrescriptions(Context()));
  EXPECT_TRUE(f_.topics->Published().empty()) << "nothing was held";
  ASSERT_FALSE(s->publishPrescriptions(Context(), {rx("1")}, kStart));
  ASSERT_FALSE(adapter_->InvalidateOrders(Context(), tenant_));
  EXPECT_EQ(f_.topics->Published().size(), 2u);
  EXPECT_TRUE(s->prescriptionsCold(Context()));
  auto restarted = restart();
  EXPECT_TRUE(restarted->prescriptionsCold(Context())) << "the stored snapshot is gone too";

  ASSERT_FALSE(restarted->commit.LockContext(Context()));
  ASSERT_FALSE(restarted->publishCatalogueLocked(Context(), {CatalogProduct{}}, kStart));
  restarted->commit.Unlock();
  ASSERT_FALSE(adapter_->InvalidateCatalogue(Context(), tenant_));
  EXPECT_EQ(codeOf(restarted->catalogueSnapshot(Context()).error()), "data.snapshot_cold");
}

TEST_F(HeldSnapshots, ACancelledCallerChangesNothing) {
  auto s = restart();
  ASSERT_FALSE(s->publishPrescriptions(Context(), {rx("1")}, kStart));
  ASSERT_FALSE(s->commit.LockContext(Context()));
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(s->publishPrescriptions(ended, {rx("2")}, kStart), kCanceled);
  EXPECT_EQ(s->dropPrescriptions(ended), kCanceled);
  s->commit.Unlock();
  EXPECT_EQ(s->prescriptions(Context())->front().ID, "1");
}

}  // namespace
}  // namespace veltrano::telemedicine
