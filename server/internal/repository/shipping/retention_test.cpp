// The retention sweep and the operator log of the shipping domain over the real label and operator stores.
#include "server/internal/domain/shipping/retention.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/internal/repository/shipping/shipping.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::shipping {
namespace {

namespace fixture = store::postgres::fixture;

constexpr auto kDay = std::chrono::hours(24);
// The tests pass this instant in place of the clock, so the ages of labels and operator rows come
// out as exact day counts.
const time::Time kNow = time::Date(2026, 6, 1, 12, 0, 0);

// Builds a label that carries a PDF payload. Only the order key and the creation time vary, so the
// difference between created and kNow is what decides its fate in a sweep.
domain::Label withDocument(std::string order, time::Time created) {
  domain::Label l;
  l.Order = std::move(order);
  l.Tracking = "00340434161094042557";
  l.Carrier = domain::Carrier::kDHL;
  l.PDF = "%PDF-1.4";
  l.Filename = "label.pdf";
  l.ContentType = "application/pdf";
  l.CreatedAt = created;
  return l;
}

// The real label store, with a second writer that changes one label between the list and the write, and
// one order whose deletion fails.
class Interfering final : public domain::RetentionLabelRepository {
 public:
  // Shares the store's Labels object with the test, so the test can read through labels_ what the
  // sweep left behind.
  explicit Interfering(std::shared_ptr<Labels> labels) : labels_(std::move(labels)) {}

  // Order whose stored label is rewritten just before a conditional write reaches it. Left empty
  // it matches no label, because the repository refuses empty order keys.
  std::string changeBeforeWrite;
  // Order whose conditional delete fails before the real store is touched, so its label stays
  // stored.
  std::string failDelete;

  // The interfering write comes first, so the revision the sweep read is already out of date when
  // the real store compares it.
  Error DeleteIfUnchanged(const Context& ctx, const tenant::ID& t, const std::string& order,
                          std::int64_t revision) override {
    if (Error err = interfere(ctx, t, order)) return err;
    if (order == failDelete) return errors::New("disk full");
    return labels_->DeleteIfUnchanged(ctx, t, order, revision);
  }
  Result<std::vector<domain::Label>> List(const Context& ctx, const tenant::ID& t) override {
    return labels_->List(ctx, t);
  }
  // Gives compaction the same treatment as deletion: for the chosen order the real store sees a
  // newer version and answers kErrLabelChanged.
  Error StoreIfUnchanged(const Context& ctx, const tenant::ID& t, const domain::Label& label,
                         std::int64_t revision) override {
    if (Error err = interfere(ctx, t, label.Order)) return err;
    return labels_->StoreIfUnchanged(ctx, t, label, revision);
  }

 private:
  // Plays the second writer. It does nothing for other orders. For the chosen one it reads the
  // current label and stores it back through the unconditional Store, which moves the stored
  // version past the revision from the list. A missing label is an error, so a wrong test setup
  // shows up as a failed item in the report.
  Error interfere(const Context& ctx, const tenant::ID& t, const std::string& order) {
    if (order != changeBeforeWrite) return Error();
    auto current = labels_->Label(ctx, t, order);
    if (!current || !*current) return errors::New("the label to change is missing");
    domain::Label changed = **current;
    // Only the URL differs. Creation time and PDF stay as they were, so the label is still old
    // enough to compact and nothing but the revision check protects the new URL.
    changed.URL = "https://dhl.example/label/again";
    return labels_->Store(ctx, t, changed);
  }
  std::shared_ptr<Labels> labels_;
};

// Recovery store whose listing fails, to show how a sweep reports that. The answers of Release and
// Retain are errors, so a call to them would not pass as a success.
class FailingPending final : public domain::RecoveryRepository {
 public:
  Result<bool> Claim(const Context&, const tenant::ID&, const std::string&, time::Time) override { return false; }
  Result<std::vector<domain::Label>> Pending(const Context&, const tenant::ID&) override {
    return Fail(errors::New("recovery store down"));
  }
  Error Release(const Context&, const tenant::ID&, const std::string&) override { return errors::New("unused"); }
  Error Retain(const Context&, const tenant::ID&, const domain::Label&) override { return errors::New("unused"); }
};

// Fixture with the label, recovery and operator repositories over one migrated store and one
// tenant.
class Housekeeping : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The repository constructors panic on a null store, so without one the three pointers stay
    // null.
    if (!store_) return;
    labels_ = NewLabels(store_);
    recovery_ = std::make_shared<Recovery>(store_);
    operators_ = std::make_shared<OperatorRecords>(store_);
  }

  // Reads the stored rows back past the operator log. EXPECT is used because ASSERT cannot leave a
  // function that returns a value; a failed read then yields an empty table.
  std::vector<domain::OperatorRow> table() {
    auto rows = operators_->Operators(Context(), tenant_);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<domain::OperatorRow>{};
  }

  std::shared_ptr<Labels> labels_;
  std::shared_ptr<Recovery> recovery_;
  std::shared_ptr<OperatorRecords> operators_;
};

// Each label sits on a known side of the 7 and 180 day limits: 6 days keeps its PDF, 8 days loses
// it, 181 days is deleted. The remaining labels cover a marker, a concurrent change and a failing
// delete.
TEST_F(Housekeeping, SweepAgesLabelsAndReceipts) {
  const domain::Label young = withDocument("L-young", kNow - 6 * kDay);
  const domain::Label old = withDocument("L-old", kNow - 8 * kDay);
  const domain::Label ancient = withDocument("L-ancient", kNow - 181 * kDay);
  const domain::Label marker = withDocument("L-marker", kNow - 8 * kDay).Marker(kNow);
  const domain::Label changed = withDocument("L-changed", kNow - 8 * kDay);
  const domain::Label stuck = withDocument("L-stuck", kNow - 200 * kDay);
  for (const auto& l : {young, old, ancient, marker, changed, stuck}) {
    ASSERT_FALSE(labels_->Store(Context(), tenant_, l));
  }
  // A claim 400 days old is far past the deletion age, yet it has to survive because it has no
  // tracking number.
  auto claimed = recovery_->Claim(Context(), tenant_, "R-claim", kNow - 400 * kDay);
  ASSERT_TRUE(claimed && *claimed);
  ASSERT_FALSE(recovery_->Retain(Context(), tenant_, withDocument("R-old", kNow - 8 * kDay)));
  ASSERT_FALSE(recovery_->Retain(Context(), tenant_, withDocument("R-ancient", kNow - 181 * kDay)));
  ASSERT_FALSE(recovery_->Retain(Context(), tenant_, withDocument("R-young", kNow - kDay)));

  auto interfering = std::make_shared<Interfering>(labels_);
  interfering->changeBeforeWrite = "L-changed";
  interfering->failDelete = "L-stuck";
  // Zero durations select the sweeper's default limits; the expectations below fit 7 and 180 days.
  auto sweeper = domain::NewSweeper(interfering, recovery_, time::Duration(), time::Duration());
  ASSERT_TRUE(sweeper) << sweeper.error().Text();
  auto report = sweeper->Sweep(Context(), tenant_, kNow);
  ASSERT_TRUE(report) << report.error().Text();
  // The six labels add up: young, marker and changed are kept, old is compacted, ancient deleted,
  // stuck failed. Losing to a concurrent write counts as kept, not failed. Of the four recovery
  // entries, the claim and R-young are kept, R-old is compacted and R-ancient deleted.
  EXPECT_EQ(*report, (domain::SweepReport{.Kept = 3,
                                          .Compacted = 1,
                                          .Deleted = 1,
                                          .Failed = 1,
                                          .RecoveryKept = 2,
                                          .RecoveryCompacted = 1,
                                          .RecoveryDeleted = 1,
                                          .RecoveryFailed = 0}));

  // Reads one label back; nullopt means it is no longer stored.
  auto stored = [&](const std::string& order) {
    auto l = labels_->Label(Context(), tenant_, order);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : std::nullopt;
  };
  EXPECT_EQ(stored("L-young")->PDF, young.PDF);
  EXPECT_FALSE(stored("L-old")->HasPayload());
  EXPECT_EQ(stored("L-old")->Tracking, old.Tracking);
  EXPECT_FALSE(stored("L-ancient"));
  EXPECT_EQ(stored("L-changed")->URL, "https://dhl.example/label/again") << "the later write is not overwritten";
  EXPECT_EQ(stored("L-changed")->PDF, changed.PDF);
  EXPECT_TRUE(stored("L-stuck"));

  auto pending = recovery_->Pending(Context(), tenant_);
  ASSERT_TRUE(pending) << pending.error().Text();
  std::map<std::string, domain::Label> entries;
  for (const auto& e : *pending) entries[e.Order] = e;
  // The contains check has to come first, since operator[] would insert an empty label whose
  // tracking is empty too.
  ASSERT_TRUE(entries.contains("R-claim")) << "a claim is never swept";
  EXPECT_TRUE(entries["R-claim"].Tracking.empty());
  ASSERT_TRUE(entries.contains("R-old"));
  EXPECT_FALSE(entries["R-old"].HasPayload());
  EXPECT_FALSE(entries.contains("R-ancient"));
  EXPECT_TRUE(entries["R-young"].HasPayload());

  // The second sweep uses the real labels without interference, and a recovery listing that fails.
  // The label half still runs, and the failed listing adds one to RecoveryFailed.
  auto broken = domain::NewSweeper(labels_, std::make_shared<FailingPending>(), 7 * kDay, 180 * kDay);
  ASSERT_TRUE(broken);
  report = broken->Sweep(Context(), tenant_, kNow);
  ASSERT_TRUE(report) << "single failures never fail the sweep";
  EXPECT_EQ(report->RecoveryFailed, 1);
  EXPECT_EQ(report->Deleted, 1) << "the stuck label goes once its delete works";

  // An empty tenant is refused for the sweep as a whole, unlike the failures of single items
  // above.
  report = sweeper->Sweep(Context(), tenant::ID(), kNow);
  ASSERT_FALSE(report);
  const auto* e = errors::As<domain::Error>(report.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "internal.error");
}

// Names are matched after trimming, joining inner spaces and folding case, so the three spellings
// share one row. The first spelling is the one kept, and LastAt holds the latest time, not the
// most recent call's.
TEST_F(Housekeeping, OperatorLogCountsEachOperatorOnce) {
  const domain::OperatorLog log = domain::NewOperatorLog(operators_);
  EXPECT_TRUE(*log.Record(Context(), tenant_, "  Anna Berger ", time::Duration(), kNow));
  EXPECT_TRUE(*log.Record(Context(), tenant_, "anna  berger", time::Duration(), kNow + kDay));
  EXPECT_TRUE(*log.Record(Context(), tenant_, "ANNA BERGER", time::Duration(), kNow - kDay))
      << "an earlier time still counts";
  EXPECT_EQ(table(), (std::vector<domain::OperatorRow>{{"Anna Berger", 3, kNow + kDay}}));

  // A tab, 81 characters, a zero width space and a byte that is not UTF-8 each make a name
  // unusable. The answer is false without an error, while an invalid tenant below is an error.
  for (const std::string& bad :
       {std::string("Anna\tBerger"), std::string(81, 'x'), std::string("Anna\u200bB"), std::string("A\xff")}) {
    auto recorded = log.Record(Context(), tenant_, bad, time::Duration(), kNow);
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(*recorded) << bad;
  }
  EXPECT_EQ(table().size(), 1u);
  EXPECT_FALSE(log.Record(Context(), tenant::ID(), "Anna", time::Duration(), kNow));
}

TEST_F(Housekeeping, FullTableRefusesWithoutWriting) {
  const domain::OperatorLog log = domain::NewOperatorLog(operators_);
  std::vector<domain::OperatorRow> rows;
  // Operator i was last seen i days ago, which makes the row count after aging easy to work out.
  for (int i = 0; i < 50; ++i) rows.push_back({"Operator " + std::to_string(i), 1, kNow - i * kDay});
  rows.push_back({"Long Gone", 4, kNow - 300 * kDay});
  ASSERT_FALSE(operators_->Save(Context(), tenant_, rows));

  // With 100 days, only Long Gone is too old. That leaves 50 of 51 rows, which is still full, so
  // the new name is refused.
  auto recorded = log.Record(Context(), tenant_, "Newcomer", 100 * kDay, kNow);
  ASSERT_TRUE(recorded) << recorded.error().Text();
  EXPECT_FALSE(*recorded);
  EXPECT_EQ(table(), rows) << "not even the aging is written";

  recorded = log.Record(Context(), tenant_, "operator 3", 100 * kDay, kNow);
  ASSERT_TRUE(recorded && *recorded) << "a known operator still counts";
  std::vector<domain::OperatorRow> after = table();
  ASSERT_EQ(after.size(), 50u) << "the aged row is gone";
  // The row keeps its place in the table; its count goes from 1 to 2 and its time moves to kNow.
  EXPECT_EQ(after[3], (domain::OperatorRow{"Operator 3", 2, kNow}));

  // With 40 days, operators 0 to 40 stay, the one exactly 40 days old included. Those 41 rows and
  // the newcomer make 42.
  recorded = log.Record(Context(), tenant_, "Newcomer", 40 * kDay, kNow);
  ASSERT_TRUE(recorded && *recorded) << "once rows aged out there is room";
  after = table();
  ASSERT_EQ(after.size(), 42u);
  EXPECT_EQ(after.back(), (domain::OperatorRow{"Newcomer", 1, kNow}));
}

// Two logs over separately opened stores write the same document, so no lock inside one store
// object could keep the counts right.
TEST_F(Housekeeping, ConcurrentRecordingsAllCount) {
  auto second = OpenApp();
  ASSERT_TRUE(second);
  const domain::OperatorLog first = domain::NewOperatorLog(operators_);
  const domain::OperatorLog other = domain::NewOperatorLog(std::make_shared<OperatorRecords>(second));
  {
    std::vector<std::jthread> threads;
    // The pointer is captured by value because the loop variable changes while the first thread is
    // running.
    for (const auto* log : {&first, &other}) {
      threads.emplace_back([&, log] {
        for (int i = 0; i < 10; ++i) {
          auto r = log->Record(Context(), tenant_, i % 2 ? "anna" : "Bernd", time::Duration(), kNow);
          EXPECT_TRUE(r && *r) << (r ? "not recorded" : r.error().Text());
        }
      });
    }
  }
  // The jthreads joined when the block above ended, so all 20 recordings are done. Each thread
  // recorded anna for its five odd rounds, which makes 10 for each name.
  auto all = first.All(Context(), tenant_, true);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "anna") << "equal counts by their folds";
  EXPECT_EQ((*all)[1].Name, "Bernd");
  EXPECT_EQ((*all)[0].Shipments + (*all)[1].Shipments, 20);
  EXPECT_EQ((*all)[0].Shipments, 10);

  EXPECT_TRUE(*first.Record(Context(), tenant_, "BERND", time::Duration(), kNow));
  all = first.All(Context(), tenant_, true);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].Name, "Bernd") << "more shipments first";

  // The last argument decides whether the caller may see the table; false is refused with an
  // error, not with an empty list.
  auto forbidden = first.All(Context(), tenant_, false);
  ASSERT_FALSE(forbidden);
  const auto* e = errors::As<domain::Error>(forbidden.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "authz.forbidden");
  (void)second->Close();
}

}  // namespace
}  // namespace veltrano::repository::shipping
