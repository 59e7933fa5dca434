// The office crawl's checkpoint stores, in memory and on the real store, and the client's load, save
// and progress over them.
#include <gtest/gtest.h>

#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/officeworld_test.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::shop {
namespace {

using namespace officetest;
namespace fixture = store::postgres::fixture;

// Orders built here differ in their number alone, so two calls with the same number compare equal,
// and a reloaded part can be checked against a freshly built one.
Order Numbered(std::string number) {
  Order o;
  o.Number = std::move(number);
  o.Status = "new";
  o.PharmacyID = kOwnID;
  o.CreatedAt = T0 - 24h;
  Line l;
  l.Name = "Blüte A [TEST]";
  o.Lines = {l};
  return o;
}

// A failed load gives an empty list, so a comparison with the expected numbers fails cleanly
// instead of dereferencing an error.
std::vector<std::string> NumbersOf(const Result<std::vector<Order>>& part) {
  std::vector<std::string> out;
  if (part)
    for (const auto& o : *part) out.push_back(o.Number);
  return out;
}

// Save, reload, and a save after an unreadable checkpoint that removes the stray parts but never one
// the checkpoint references.
void StrayRoundTrip(const OfficeCrawlStore& store, const tenant::ID& pharmacy) {
  const Context ctx;
  OfficeCrawl crawl;
  crawl.Base = OfficeCrawlBase{{1, 2}, 0, {"X1"}, T0 - 1h, T0 - 1h, true, false, 0, 0};
  // One window has open bounds and one has both set, and the flags and counters are mixed, so the
  // equality check after the reload covers members left at zero as well as filled ones.
  crawl.Next = OfficeCrawlRun{T0, {{"new", {}, {}}, {"confirmed", T0 - 2h, T0 - 1h}}, {3}, 1, 4, true, 1, 0, true};
  crawl.NextPart = 3;
  // A set Error converts to true, so ASSERT_FALSE on a save means that it succeeded.
  ASSERT_FALSE(store.SaveOfficeCrawl(ctx, pharmacy, crawl,
                                     {{1, {Numbered("A1")}}, {2, {Numbered("A2")}}, {3, {Numbered("A3")}}}, {}));
  auto loaded = store.LoadOfficeCrawl(ctx, pharmacy);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, crawl);
  auto part = store.LoadOfficeCrawlPart(ctx, pharmacy, 2);
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(*part, std::vector<Order>{Numbered("A2")});

  // The checkpoint started over: it references part 1 and a part written by this save; 2 and 3 are
  // strays, and 9 was never stored.
  OfficeCrawl fresh;
  fresh.Next = OfficeCrawlRun{T0 + 1h, {}, {1, 4}, 2, 2, false, 0, 0, false};
  fresh.NextPart = 4;
  // With the flag set, the save compares what is stored with what the checkpoint references. Parts
  // 1, 2 and 3 are stored and 1 and 4 are referenced, so 2 and 3 go, while 1 stays although this
  // save does not write it again.
  fresh.StrayParts = true;
  // Naming a part that is not stored for removal must not fail the save.
  ASSERT_FALSE(store.SaveOfficeCrawl(ctx, pharmacy, fresh, {{4, {Numbered("A4")}}}, {9}));
  loaded = store.LoadOfficeCrawl(ctx, pharmacy);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The stored checkpoint comes back with the flag cleared because the strays are gone. That is
  // why Next is compared on its own here, not the whole checkpoint.
  EXPECT_FALSE((*loaded)->StrayParts);
  EXPECT_EQ((*loaded)->Next, fresh.Next);
  EXPECT_EQ(NumbersOf(store.LoadOfficeCrawlPart(ctx, pharmacy, 1)), std::vector<std::string>{"A1"});
  EXPECT_EQ(NumbersOf(store.LoadOfficeCrawlPart(ctx, pharmacy, 4)), std::vector<std::string>{"A4"});
  for (std::int64_t gone : {2, 3}) {
    auto missing = store.LoadOfficeCrawlPart(ctx, pharmacy, gone);
    ASSERT_FALSE(missing) << gone;
    EXPECT_TRUE(errors::Is(missing.error(), kErrOfficeCrawlPartMissing)) << missing.error().Text();
  }
  // A part dropped by name goes with the next save.
  ASSERT_FALSE(store.SaveOfficeCrawl(ctx, pharmacy, OfficeCrawl{}, {}, {1, 4}));
  EXPECT_FALSE(store.LoadOfficeCrawlPart(ctx, pharmacy, 1));
}

TEST(MemoryOfficeCrawlStore, StrayRoundTrip) {
  memoryOfficeCrawlStore store;
  StrayRoundTrip(store, kPharmacy);
  // Nothing was saved for this pharmacy. Its checkpoint load succeeds with an empty optional,
  // while a part load fails, so one pharmacy's checkpoint does not show up under another.
  auto none = store.LoadOfficeCrawl(Context(), tenant::MustParse("apotheke-sued"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(errors::Is(store.LoadOfficeCrawlPart(Context(), tenant::MustParse("apotheke-sued"), 1).error(),
                         kErrOfficeCrawlPartMissing));
}

// Runs the checkpoint over the real store through a shop bound to a source digest. Each test binds
// its own digest, so that the tests do not read each other's parts.
class StoredOfficeCrawl : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // Without a store there is nothing to build on, and snapshots_ stays null.
    if (!store_) return;
    snapshots_ = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
  }
  // Every byte of the digest is set to source, so two different numbers give two different
  // sources.
  std::shared_ptr<foreignsnapshots::BoundShop> Bound(std::uint8_t source) const {
    sourceid::Digest d{};
    d.fill(source);
    return std::make_shared<foreignsnapshots::BoundShop>(snapshots_, d);
  }
  std::shared_ptr<foreignsnapshots::Store> snapshots_;
};

TEST_F(StoredOfficeCrawl, StrayRoundTripThroughTheForeignSnapshots) { StrayRoundTrip(*Bound(0x41), tenant_); }

TEST_F(StoredOfficeCrawl, AClientSavesOnAnEndedContextAndLoadsItBack) {
  auto bound = Bound(0x42);
  World w(bound, tenant_);
  auto [ended, cancel] = WithCancel(Context());
  // The context has ended before the save starts. The save must still reach the store, or a pass
  // that was stopped would lose what it had read.
  cancel();
  pendingParts pending;
  pending.written[1] = {Numbered("B1")};
  OfficeCrawl crawl;
  crawl.Next = OfficeCrawlRun{T0, {{"new", {}, {}}}, {1}, 1, 1, false, 0, 0, false};
  crawl.NextPart = 1;
  ASSERT_FALSE(w.partner->saveOfficeCrawl(ended, tenant_, crawl, pending));
  auto loaded = w.partner->loadOfficeCrawl(Context(), tenant_);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, crawl);
  // The pending parts passed here are empty, so the order can come from the store alone.
  EXPECT_EQ(NumbersOf(w.partner->loadPart(Context(), tenant_, 1, pendingParts{})), std::vector<std::string>{"B1"});
  auto progress = w.partner->OfficeCrawlProgress(Context(), tenant_);
  ASSERT_TRUE(progress) << progress.error().Text();
  // Read, expected and start time are those of the saved run, 1, 1 and T0.
  EXPECT_EQ(*progress, (OfficeCrawlProgress{true, 1, 1, T0}));
}

TEST(OfficeCheckpoint, LoadSaveAndPartFailuresOfTheClient) {
  auto store = std::make_shared<failingStore>();
  World w(store);
  const Error disk = errors::New("disk on fire");

  store->loadErr = disk;
  auto load = w.partner->loadOfficeCrawl(Context(), kPharmacy);
  ASSERT_FALSE(load);
  EXPECT_TRUE(apperr::HasCode(load.error(), "internal.error"));
  EXPECT_TRUE(errors::Is(load.error(), disk));
  // Both errors are wrapped, so the client can recognise the unreadable checkpoint by the first
  // one whatever the cause was.
  store->loadErr = errors::Errorf("%w: %w", kErrOfficeCheckpointUnreadable, disk);
  load = w.partner->loadOfficeCrawl(Context(), kPharmacy);
  ASSERT_TRUE(load);
  // The load succeeds with an empty checkpoint instead of failing. StrayParts is set because the
  // parts of the lost checkpoint may still be stored and nothing references them any more.
  EXPECT_EQ(*load, (OfficeCrawl{std::nullopt, std::nullopt, 0, true}));
  const log::Record unreadable = w.Only("Zerediva office crawl: the checkpoint is unreadable; the crawl starts over");
  EXPECT_EQ(unreadable.level, log::Level::Warn);
  EXPECT_EQ(Keys(unreadable), std::vector<std::string>{"error"});
  store->loadErr = Error();

  store->saveErr = disk;
  Error saved = w.partner->saveOfficeCrawl(Context(), kPharmacy, OfficeCrawl{}, pendingParts{});
  EXPECT_TRUE(apperr::HasCode(saved, "internal.error"));
  EXPECT_FALSE(errors::Is(saved, disk));  // formatted, not wrapped
  EXPECT_EQ(errors::Unwrap(saved).Text(), "office crawl: save the checkpoint: disk on fire");
  const log::Record r = w.Only("Zerediva office crawl: the checkpoint could not be saved");
  EXPECT_EQ(Keys(r), std::vector<std::string>{"error"});
  store->saveErr = Error();

  // A part of this pass is read before it is saved; the store answers for the rest.
  pendingParts pending;
  pending.written[7] = {Numbered("P7")};
  EXPECT_EQ(NumbersOf(w.partner->loadPart(Context(), kPharmacy, 7, pending)), std::vector<std::string>{"P7"});
  // Part 7 is pending, but 8 is neither pending nor stored. One missing part fails the whole load.
  auto both = w.partner->loadParts(Context(), kPharmacy, {7, 8}, pending);
  ASSERT_FALSE(both);
  EXPECT_TRUE(unusablePart(both.error()));
  // A plain store failure does not count as damage, so a crawl is not thrown away for it.
  EXPECT_FALSE(unusablePart(disk));

  // Dropping forgets what this pass wrote and names only real parts.
  pending.drop({0, 7, -1, 3});
  EXPECT_TRUE(pending.written.empty());
  EXPECT_EQ(pending.dropped, (std::vector<std::int64_t>{7, 3}));
}

TEST(OfficeCheckpoint, ProgressOfTheLastSavedRunThroughTheAdapters) {
  World w;
  auto adapters = NewAdapters(
      AdaptersInputs{nullptr, w.partner, nullptr, nullptr, nullptr, nullptr, nullptr, [] { return T0; }, {}, nullptr});
  ASSERT_TRUE(adapters);
  auto none = adapters->OfficeCrawlProgress(Context(), kPharmacy);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, OfficeCrawlProgress{});

  OfficeCrawl crawl;
  crawl.Base = OfficeCrawlBase{{1}, 0, {}, T0, T0, false, false, 0, 0};
  // A checkpoint with a base and no run counts as settled, so the progress stays all zero.
  ASSERT_FALSE(w.partner->officeCrawl->SaveOfficeCrawl(Context(), kPharmacy, crawl, {}, {}));
  EXPECT_EQ(*adapters->OfficeCrawlProgress(Context(), kPharmacy), OfficeCrawlProgress{});  // settled
  // Part 2 is referenced but never written. The progress still succeeds because it needs the
  // checkpoint record alone, not the parts.
  crawl.Next = OfficeCrawlRun{T0 - 1h, {{"new", {}, {}}}, {2}, 120, 480, true, 0, 0, false};
  ASSERT_FALSE(w.partner->officeCrawl->SaveOfficeCrawl(Context(), kPharmacy, crawl, {}, {}));
  EXPECT_EQ(*adapters->OfficeCrawlProgress(Context(), kPharmacy), (OfficeCrawlProgress{true, 120, 480, T0 - 1h}));
  // The adapters reject a pharmacy they do not know, where the bare store would report that
  // nothing is saved.
  EXPECT_TRUE(apperr::HasCode(adapters->OfficeCrawlProgress(Context(), tenant::MustParse("apotheke-sued")).error(),
                              "tenant.unknown"));
}

}  // namespace
}  // namespace veltrano::shop
