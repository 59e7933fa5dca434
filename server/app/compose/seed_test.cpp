// The demonstration seeding of the composition over the real repositories on PostgreSQL.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/common/setupfake_test.h"
#include "server/app/compose/domains.h"
#include "server/internal/domain/products/productstest/signers.h"
#include "server/internal/domain/products/service.h"
#include "server/internal/httpapi/producttypes.h"
#include "server/internal/repository/products/products.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

// Answers a fixed no to whether released product types are required; the gate built in domains()
// takes its requirement from here.
class notRequired final : public products::DocumentRequirement {
 public:
  Result<bool> RequireReleasedProductTypes(const Context&, const tenant::ID&) override { return false; }
};

// Fits the products gate to the interface that the HTTP records hold, passing the arguments and
// the answer through unchanged.
class batchGate final : public httpapi::BatchProductTypeGate {
 public:
  explicit batchGate(std::shared_ptr<products::Gate> gate) : gate_(std::move(gate)) {}
  products::GateAnswer ProductType(const Context& ctx, const tenant::ID& tenant, std::string_view key,
                                   std::string_view name) override {
    return gate_->ProductType(ctx, tenant, key, name);
  }

 private:
  std::shared_ptr<products::Gate> gate_;
};

// The demonstration pharmacy is one fixed tenant: every test gets an installation of its own.
class SeedDemonstration : public store::storetest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = store::postgres::fixture::MigratedDatabase(server(), cipher_, "vt_seed");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto opened = store::postgres::Open(Context(), server().KeyValue(server().app, db_->name()), cipher_);
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = *opened;
    auto zone = time::LoadZone("Europe/Berlin");
    ASSERT_TRUE(zone) << zone.error().Text();
    zone_ = *zone;
    // The usual answer for these tests; the one about other installations overrides it.
    setup_->demo = true;
  }
  void TearDown() override {
    // The store is null when SetUp ended early. Closing it here comes before the members are
    // destroyed, so the temporary database goes away only after its store is closed.
    if (store_) (void)store_->Close();
  }

  // Product types and the gate as the wiring gives them; consumables, batches and the journal are left
  // to the seeding's own repositories over the store.
  builtDomains domains(std::shared_ptr<products::Signer> signer) {
    products::Verifiers verifiers;
    // This is the same key that the tests give their signer, since a signature made with another
    // key would not verify.
    verifiers.Internal = std::make_shared<products::productstest::HMACVerifier>("demo-key");
    auto types = products::NewTypeService(std::make_shared<repository::products::ProductTypeRepository>(store_),
                                          std::move(signer), verifiers, zone_);
    EXPECT_TRUE(types) << types.error().Text();
    auto gate = products::NewGate(*types, std::make_shared<notRequired>());
    EXPECT_TRUE(gate) << gate.error().Text();
    builtDomains d;
    d.deps.ProductTypes.Types = std::make_shared<httpapi::productTypeDomain>(*types);
    d.deps.BatchProduction.Types = std::make_shared<batchGate>(*gate);
    return d;
  }

  Error seed(const builtDomains& d) { return seedDemonstration(Context(), setup_, store_, clock_, zone_, &logger_, d); }

  // Reads the journal back through a repository of its own, so the count does not rest on the
  // seeding's report. A failed read marks the test as failed and counts as 0.
  std::size_t protocols() {
    repository::weighing::Repository journal(store_);
    auto all = journal.List(Context(), tenant::Demo(), 0);
    EXPECT_TRUE(all) << all.error().Text();
    return all ? all->size() : 0;
  }

  // Finds the first record with exactly this message, or null. The pointer leads into the
  // recorder's list, so it must not be used after the records are cleared.
  const log::Record* logged(std::string_view message) {
    for (const log::Record& r : recorder_->records) {
      if (r.message == message) return &r;
    }
    return nullptr;
  }

  static std::string attr(const log::Record& r, std::string_view key) {
    for (const log::Attr& a : r.attrs) {
      if (a.key == key) return a.value.Text();
    }
    // A visible marker keeps a missing attribute apart from one that is there but empty.
    return "<none>";
  }

  std::shared_ptr<store::storetest::TestCipher> cipher_ = std::make_shared<store::storetest::TestCipher>();
  std::unique_ptr<store::storetest::TempDatabase> db_;
  std::shared_ptr<store::Store> store_;
  time::Zone zone_;
  std::shared_ptr<fakeSetup> setup_ = std::make_shared<fakeSetup>();
  // A fixed instant keeps whatever the seeding derives from the clock the same on every test run.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 8, 15, 9, 30, 0));
  std::shared_ptr<log::Recorder> recorder_ = std::make_shared<log::Recorder>();
  // Built from recorder_, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  log::Logger logger_{recorder_};
};

TEST_F(SeedDemonstration, SeedsTheDemonstrationPharmacyOnce) {
  const builtDomains d = domains(std::make_shared<products::productstest::HMACSigner>("demo-key"));
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the seeding
  // succeeded.
  ASSERT_FALSE(seed(d));
  EXPECT_EQ(protocols(), 24u);
  const log::Record* first = logged("demonstration seeded");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(attr(*first, "consumables"), "10");
  EXPECT_EQ(attr(*first, "productTypes"), "3");
  EXPECT_EQ(attr(*first, "batches"), "3");

  // Without clearing, logged() would find the first run's record again. The pointer named first is
  // not valid from here on.
  recorder_->records.clear();
  ASSERT_FALSE(seed(d));
  // A repeated run still completes and logs, but the total stays at 24 because it reports 0 new
  // protocols.
  EXPECT_EQ(protocols(), 24u);
  const log::Record* second = logged("demonstration seeded");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(attr(*second, "protocols"), "0");
}

TEST_F(SeedDemonstration, LeavesEveryOtherInstallationAlone) {
  const builtDomains d = domains(std::make_shared<products::productstest::HMACSigner>("demo-key"));
  EXPECT_FALSE(seedDemonstration(Context(), nullptr, store_, clock_, zone_, &logger_, d));
  EXPECT_FALSE(seedDemonstration(Context(), setup_, nullptr, clock_, zone_, &logger_, d));
  // Both calls above end before the setup is asked, which the fake's counter proves.
  EXPECT_EQ(setup_->demoAsked, 0);

  setup_->demo = false;
  EXPECT_FALSE(seed(d));
  EXPECT_TRUE(recorder_->records.empty());

  const Error unreadable = errors::New("setup: the record cannot be read");
  // The fake's answer can be a failure as well as a yes or no. The seeding must hand back that
  // very error, warn about it and leave the journal empty.
  setup_->demo = Fail(unreadable);
  EXPECT_EQ(seed(d), unreadable);
  const log::Record* warned =
      logged("demonstration seeding: cannot tell what this installation is, so nothing was seeded");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->level, log::Level::Warn);
  EXPECT_EQ(attr(*warned, "error"), unreadable.Text());
  EXPECT_EQ(protocols(), 0u);
}

TEST_F(SeedDemonstration, SaysHowFarASeedingThatStoppedCame) {
  // Without the release signer no document set can be released.
  const Error err = seed(domains(nullptr));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("demoseed: releasing the document set: ")) << err.Text();
  const log::Record* warned =
      logged("demonstration seeding stopped part way; the screens it had reached keep what it wrote");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->level, log::Level::Warn);
  EXPECT_EQ(attr(*warned, "error"), err.Text());
  // The report comes back along with the error: 10 consumables and 1 product type were counted
  // when the release failed, and no protocol had been written.
  EXPECT_EQ(attr(*warned, "consumables"), "10");
  EXPECT_EQ(attr(*warned, "productTypes"), "1");
  EXPECT_EQ(attr(*warned, "protocols"), "0");
  // The completion message must not appear beside the warning.
  EXPECT_EQ(logged("demonstration seeded"), nullptr);
}

}  // namespace
}  // namespace veltrano::app
