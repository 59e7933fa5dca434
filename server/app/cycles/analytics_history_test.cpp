/*
 * Checks how dashboard prices are joined into partner orders, and how the range history stays
 * bound to one shop and login. The join cases compare built orders only. The identity and
 * demonstration cases run a history source over a fake range, a fake login and a fixed clock, with
 * no snapshot store. The cases of the store fixture add a real snapshot store, so they can look up
 * what was saved under a given identity digest. Since the digest covers the login, a test changes
 * the fake login to make the source see another identity.
 */
#include "server/app/cycles/analytics_history.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/demopharmacy.h"
#include "server/internal/integrations/shop/surfaces.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using analytics::NewNum;

// The slug also serves as the name; it is copied there before the move empties it. A price left
// out stays unset, which the join treats differently from a price of zero.
shop::Line line(inventory::Kind kind, std::string slug, analytics::Num amount, analytics::Num price = {}) {
  shop::Line l;
  l.Name = slug;
  l.Kind = kind;
  l.Slug = std::move(slug);
  l.Amount = amount;
  l.PricePerGram = price;
  return l;
}

// The two line lists take part in different joins: lines are matched by kind and trimmed slug,
// other lines by slug alone.
shop::Order order(std::string number, std::vector<shop::Line> lines, std::vector<shop::Line> other = {}) {
  shop::Order o;
  o.Number = std::move(number);
  o.Lines = std::move(lines);
  o.OtherLines = std::move(other);
  return o;
}

constexpr auto kFlower = inventory::Kind::kFlower;
constexpr auto kExtract = inventory::Kind::kExtract;
constexpr auto kNone = inventory::Kind::kUndeclared;

// Each case: the order's one line against the supplement; the price the line ends with.
TEST(SupplementAnalyticsOrderPrices, JoinTable) {
  // The amount of ten recurs in most cases so that the amounts agree, and a refused price must
  // then come from the one thing the case varies.
  const auto ten = NewNum(10);
  const auto price = NewNum(9.5);
  struct Case {
    const char* name;
    shop::Line line;
    std::vector<shop::Line> lines, other;
    analytics::Num want;
  };
  // A price is taken only if the key matches exactly one supplement line, the order line is
  // unpriced, and both amounts are equal and positive. An ambiguous key is refused even though its
  // first candidate would fit. A historical price of zero counts as a price, while a negative one
  // does not. For other lines only the order's slug is trimmed: " gorilla " finds "gorilla", but
  // "gorilla" does not find "gorilla ".
  const Case cases[] = {
      {"matched by kind and slug", line(kFlower, "gorilla", ten), {line(kFlower, "gorilla", ten, price)}, {}, price},
      {"blanks around either slug",
       line(kFlower, " gorilla", ten),
       {line(kFlower, "gorilla \t", ten, price)},
       {},
       price},
      {"another kind", line(kFlower, "gorilla", ten), {line(kExtract, "gorilla", ten, price)}, {}, {}},
      {"undeclared kind has no key", line(kNone, "gorilla", ten), {line(kNone, "gorilla", ten, price)}, {}, {}},
      {"ambiguous supplement",
       line(kFlower, "gorilla", ten),
       {line(kFlower, "gorilla", ten, price), line(kFlower, "gorilla", ten, NewNum(3))},
       {},
       {}},
      {"already priced",
       line(kFlower, "gorilla", ten, NewNum(7)),
       {line(kFlower, "gorilla", ten, price)},
       {},
       NewNum(7)},
      {"unequal amounts", line(kFlower, "gorilla", ten), {line(kFlower, "gorilla", NewNum(5), price)}, {}, {}},
      {"zero amount", line(kFlower, "gorilla", NewNum(0)), {line(kFlower, "gorilla", NewNum(0), price)}, {}, {}},
      {"unset historical amount", line(kFlower, "gorilla", ten), {line(kFlower, "gorilla", {}, price)}, {}, {}},
      {"negative historical price", line(kFlower, "gorilla", ten), {line(kFlower, "gorilla", ten, NewNum(-1))}, {}, {}},
      {"zero historical price",
       line(kFlower, "gorilla", ten),
       {line(kFlower, "gorilla", ten, NewNum(0))},
       {},
       NewNum(0)},
      {"other line by slug, kinds aside",
       line(kNone, " gorilla ", ten),
       {},
       {line(kExtract, "gorilla", ten, price)},
       price},
      {"other line with a trailing blank",
       line(kFlower, "gorilla", ten),
       {},
       {line(kFlower, "gorilla ", ten, price)},
       {}},
      {"other lines off", line(kNone, "gorilla", ten), {line(kNone, "gorilla", ten, price)}, {}, {}},
  };
  for (const Case& c : cases) {
    const shop::Order got = supplementAnalyticsOrderPrices(order("1001", {c.line}), order("1001", c.lines, c.other));
    ASSERT_EQ(got.Lines.size(), 1u) << c.name;
    EXPECT_EQ(got.Lines[0].PricePerGram, c.want) << c.name;
    // Putting the original price back lets one equality check cover the remaining fields, so a
    // join that also copied the supplement's name or slug would fail here, for example where the
    // two slugs differ by blanks.
    shop::Line rest = got.Lines[0];
    rest.PricePerGram = c.line.PricePerGram;
    EXPECT_EQ(rest, c.line) << c.name << ": only the price may change";
  }
}

TEST(SupplementAnalyticsOrderPrices, KeepsOrderCountAndNumberRule) {
  const auto ten = NewNum(10);
  // The supplement lists its lines in the opposite order, so a join by position would give the
  // wrong prices. By key, "b" gets 2, while the two "a" lines stay unpriced although the
  // supplement has a single "a" at 1.
  const shop::Order o = order("1001", {line(kFlower, "a", ten), line(kFlower, "a", ten), line(kExtract, "b", ten)});
  const shop::Order s = order("1001", {line(kExtract, "b", ten, NewNum(2)), line(kFlower, "a", ten, NewNum(1))});
  const shop::Order got = supplementAnalyticsOrderPrices(o, s);
  ASSERT_EQ(got.Lines.size(), 3u);
  EXPECT_FALSE(got.Lines[0].PricePerGram.IsSet());  // two order lines share the key
  EXPECT_FALSE(got.Lines[1].PricePerGram.IsSet());
  EXPECT_EQ(got.Lines[2].PricePerGram, NewNum(2));
  EXPECT_EQ(got.Lines[2].Slug, "b");

  // The first join's miss is matched by the second join; a first-join ambiguity is not.
  const shop::Order withOther = order("1001", {}, {line(kNone, "a", ten, NewNum(4))});
  // The ambiguity lies in the order itself: its two "a" lines share one key, so the single other
  // line at 4 goes to neither of them.
  EXPECT_FALSE(supplementAnalyticsOrderPrices(o, withOther).Lines[0].PricePerGram.IsSet());

  // With 1002 against 1001 the whole order comes back unchanged, including "b", which would
  // otherwise be priced.
  EXPECT_EQ(supplementAnalyticsOrderPrices(o, order("1002", s.Lines)), o);
  // Two empty numbers are equal but identify no order, so equality alone must not be enough to
  // join.
  EXPECT_EQ(supplementAnalyticsOrderPrices(order("", o.Lines), order("", s.Lines)), order("", o.Lines));
}

// Gives 32 consecutive byte values, so 0 yields 0x00 to 0x1f and 7 yields 0x07 to 0x26. The zero
// byte is kept because the string carries its own length.
std::string key32(char first) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(first + i));
  return key;
}

// The key is the same for every pharmacy, so digests made with it vary only with the fields that
// are hashed. The start byte is captured by value, which lets the function outlive this call.
telemedicine::SourceKeyFunc sourceKeyFrom(char first) {
  return [first](const Context&, const tenant::ID&) -> Result<crypto::DerivedKey> {
    crypto::DerivedKey key;
    const std::string bytes = key32(first);
    std::copy(bytes.begin(), bytes.end(), key.MutableBytes().begin());
    return key;
  };
}

// A dashboard login that tests change between reads.
class fakeCredentials final : public telemedicine::CredentialSource {
 public:
  // Returns a copy made under the lock, so a login replaced at the same moment is seen either
  // wholly old or wholly new.
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context&, const tenant::ID&) const override {
    std::lock_guard lock(mu);
    return login;
  }
  void set(telemedicine::Credentials c) {
    std::lock_guard lock(mu);
    login = std::move(c);
  }
  mutable std::mutex mu;
  telemedicine::Credentials login{"dashboard.example", "apotheke@example.de", "secret-1"};
};

// A live range with one order; during runs in the middle of a read.
class fakeRange final : public shop::RangeSource {
 public:
  // The order is dated at the start of the asked range, so it falls inside whatever range a test
  // picks. The hook runs after the read has begun and before its result is returned, which is the
  // window a login change has to hit.
  Result<std::vector<shop::Order>> OrdersInRange(const Context&, const tenant::ID&, time::Time from,
                                                 time::Time) const override {
    ++reads;
    if (during) during();
    shop::Order o;
    o.Number = "1001";
    o.CreatedAt = from;
    return std::vector<shop::Order>{o};
  }
  std::function<void()> during;
  // Mutable because the counted read is a const method; tests use the count to tell a live read
  // from an answer out of the history.
  mutable std::atomic<int> reads{0};
};

// Every range is taken relative to this instant, so results do not depend on the day the tests
// run: 48 to 24 hours back is noon on 8 March to noon on 9 March.
const time::Time kAt = time::Date(2026, 3, 10, 12, 0, 0);

// The shop mode that identity accepts, and so the one needed wherever a history is to be built.
shop::Config partnerShop() {
  shop::Config cfg;
  cfg.Forced = shop::Mode::kPartnerAPI;
  cfg.BaseURL = "https://partner.example/api/v1";
  cfg.APIKey = "key-1";
  return cfg;
}

// The mode that identity refuses and that the demonstration pharmacy needs for its range.
shop::Config simulatedShop() {
  shop::Config cfg;
  cfg.Forced = shop::Mode::kSimulated;
  return cfg;
}

// The login and the range are shared with the sources built here, so a test can change them after
// the source exists. The pool is given the address of surfaces, so the parts have to stay alive as
// long as their pools are in use.
struct historyParts {
  shop::AdapterSurfaces surfaces;
  std::shared_ptr<fakeCredentials> credentials = std::make_shared<fakeCredentials>();
  std::shared_ptr<fakeRange> range = std::make_shared<fakeRange>();

  std::shared_ptr<pharmacyShopPool> pool(const tenant::ID& pharmacy, shop::Config cfg) {
    shopPoolInputs in;
    in.clock = std::make_shared<time::FakeClock>(kAt);
    in.surfaces = &surfaces;
    // The pool gets other key bytes than the history source, so using one key in place of the
    // other would change the digests expected below.
    in.sourceKey = sourceKeyFrom(7);
    auto opened = newShopPool(pharmacy, std::move(in), std::move(cfg));
    EXPECT_FALSE(opened.err) << opened.err.Text();
    return opened.pool;
  }
  // The source must be made as a shared pointer because its histories refer back to it weakly.
  // Without an interim no prices are completed, and a null snapshot store will do for tests that
  // never build a history.
  std::shared_ptr<analyticsHistorySource> source(std::shared_ptr<pharmacyShopPool> pool,
                                                 std::shared_ptr<foreignsnapshots::Store> snapshots = nullptr) {
    analyticsHistoryInputs in;
    in.source = range;
    in.pool = std::move(pool);
    in.credentials = credentials;
    in.snapshots = std::move(snapshots);
    in.sourceKey = sourceKeyFrom(0);
    in.now = [] { return kAt; };
    return std::make_shared<analyticsHistorySource>(std::move(in));
  }
};

const tenant::ID kNorth = tenant::MustParse("apotheke-nord");

// Vectors from an independent HMAC-SHA256 (Python's hmac) over the length-framed kind and the four
// fields, under the key bytes 0x00..0x1f; the first field is the pool's fingerprint of the shop.
TEST(AnalyticsHistoryIdentity, KeyedDigestOfShopAndLogin) {
  historyParts parts;
  auto source = parts.source(parts.pool(kNorth, partnerShop()));
  auto first = source->identity(Context(), kNorth);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(sourceid::Hex(first->first.identity), "8ee50a17bc3e8e72477d526e1c793fb0c63b0c2b200e506837dabff3c96f2d3f");
  EXPECT_EQ(sourceid::Hex(first->second), "7985b5de63d6b8f9af025946be116dc34fba54d2ce5d949a578f13c0da127147");

  // Field boundaries count.
  parts.credentials->set({"ab", "c", ""});
  // Both logins run together to "abc", so hashing the bare fields would give one digest for two
  // different logins; the length in front of each field keeps them apart.
  auto split1 = source->identity(Context(), kNorth);
  parts.credentials->set({"a", "bc", ""});
  auto split2 = source->identity(Context(), kNorth);
  ASSERT_TRUE(split1 && split2);
  EXPECT_EQ(sourceid::Hex(split1->second), "2b3216c4e1b2305088d0b7958bb4301853e88458e3329e87bfd69fb24f7bec27");
  EXPECT_EQ(sourceid::Hex(split2->second), "11959e4d6620de8c87807d0cdffa0ed16ac9f49d1c8046663934cfee3d95bcdd");

  // Another shop mode is not a history source; the login error comes back unchanged.
  historyParts simulated;
  auto off = simulated.source(simulated.pool(kNorth, simulatedShop()))->identity(Context(), kNorth);
  ASSERT_FALSE(off);
  EXPECT_TRUE(apperr::HasCode(off.error(), "internal.unavailable"));
  auto empty = source->identity(Context(), tenant::ID());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(apperr::HasCode(empty.error(), "tenant.unknown"));
}

TEST(AnalyticsHistoryDemo, DemoServesTheSimulatedRange) {
  const tenant::ID demo = tenant::Demo();
  historyParts parts;
  auto source = parts.source(parts.pool(demo, simulatedShop()));
  auto orders = source->OrdersInRange(Context(), demo, kAt - std::chrono::hours(24 * 365), kAt);
  ASSERT_TRUE(orders) << orders.error().Text();
  EXPECT_FALSE(orders->empty());
  // The simulated orders must not come from the live range, and the count of zero proves it was
  // never asked.
  EXPECT_EQ(parts.range->reads, 0);
  // The demonstration has no history to continue or acknowledge, so both calls succeed with
  // nothing to do, even without a snapshot store.
  auto [continued, err] = source->ContinueRange(Context(), demo);
  EXPECT_TRUE(continued.empty());
  EXPECT_FALSE(err);
  EXPECT_FALSE(source->AcknowledgeRange(Context(), demo));
  auto progress = source->historyProgress(Context(), demo);
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->has_value());

  // "demo" on the partner's shop has no demonstration range.
  historyParts live;
  // The pharmacy ID alone is not enough: the simulated orders are served only when its shop is
  // simulated too.
  auto refused = live.source(live.pool(demo, partnerShop()))->OrdersInRange(Context(), demo, kAt, kAt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "internal.unavailable"));

  // No source: no progress and no error.
  auto none = historyProgressOf(nullptr, Context(), demo);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

class AnalyticsHistoryStore : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // Without a store the setup ends here and leaves the snapshots and the source null. The base
    // setup has to run first, since it provides the store.
    if (!store_) return;
    snapshots_ = foreignsnapshots::New(std::make_shared<foreigncache::Repository>(store_));
    source_ = parts_.source(parts_.pool(tenant_, partnerShop()), snapshots_);
  }
  // Asks the snapshot store directly rather than through the source, so a test can also look under
  // a digest that is no longer the current identity.
  Result<std::optional<rangehistory::HistorySnapshot>> stored(const sourceid::Digest& digest) {
    return snapshots_->BindShop(digest).LoadHistory(Context(), tenant_);
  }
  // Declared before the source so that it is destroyed after it; the source's pool was given the
  // address of a member in here.
  historyParts parts_;
  std::shared_ptr<foreignsnapshots::Store> snapshots_;
  std::shared_ptr<analyticsHistorySource> source_;
};

TEST_F(AnalyticsHistoryStore, PasswordChangeDuringTheReadStoresNothing) {
  auto before = source_->identity(Context(), tenant_);
  ASSERT_TRUE(before) << before.error().Text();
  // The login changes while the live read is running, so the read starts under one identity and
  // ends under another. Its order can no longer be attributed to the first, and the call must fail
  // instead of saving it.
  parts_.range->during = [this] { parts_.credentials->set({"dashboard.example", "apotheke@example.de", "secret-2"}); };
  auto got = source_->OrdersInRange(Context(), tenant_, kAt - std::chrono::hours(48), kAt - std::chrono::hours(24));
  ASSERT_FALSE(got);
  EXPECT_TRUE(apperr::HasCode(got.error(), "order.source_mismatch")) << got.error().Text();
  // The lookup uses the digest taken before the change, the one under which the read began.
  auto kept = stored(before->second);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_FALSE(kept->has_value());
}

TEST_F(AnalyticsHistoryStore, OneLoginSharesOneHistory) {
  const time::Time from = kAt - std::chrono::hours(48), to = kAt - std::chrono::hours(24);
  auto first = source_->OrdersInRange(Context(), tenant_, from, to);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  // The count is remembered rather than expected to be a fixed number, so the test does not depend
  // on how many live reads the first fill takes.
  const int reads = parts_.range->reads;
  auto again = source_->OrdersInRange(Context(), tenant_, from, to);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(parts_.range->reads, reads) << "the second read is answered from the stored history";
  auto digest = source_->identity(Context(), tenant_);
  ASSERT_TRUE(digest);
  auto kept = stored(digest->second);
  ASSERT_TRUE(kept && kept->has_value());

  auto a = source_->resolve(Context(), tenant_);
  auto b = source_->resolve(Context(), tenant_);
  ASSERT_TRUE(a && b);
  // These are shared pointers, so equality means the very same history object and not merely equal
  // contents.
  EXPECT_EQ(*a, *b);

  // A changed login replaces the history; its data stays under the old digest.
  parts_.credentials->set({"dashboard.example", "apotheke@example.de", "secret-2"});
  auto replaced = source_->resolve(Context(), tenant_);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *a);
  EXPECT_TRUE(stored(digest->second)->has_value());
}

TEST_F(AnalyticsHistoryStore, ConcurrentFirstReadsBuildOneHistory) {
  for (int round = 0; round < 8; ++round) {
    // A new login each round means neither thread finds a history already bound, so both race to
    // build the first one. Several rounds raise the chance that they really overlap.
    parts_.credentials->set({"dashboard.example", "apotheke@example.de", "round-" + std::to_string(round)});
    std::shared_ptr<rangehistory::RangeHistory> seen[2];
    // An error becomes a null pointer, which the assertion after the joins catches. Each thread
    // writes its own slot, and the slots are read only after both have finished, so they need no
    // lock.
    std::thread t1([&] { seen[0] = source_->resolve(Context(), tenant_).value_or(nullptr); });
    std::thread t2([&] { seen[1] = source_->resolve(Context(), tenant_).value_or(nullptr); });
    t1.join();
    t2.join();
    ASSERT_TRUE(seen[0] && seen[1]);
    EXPECT_EQ(seen[0], seen[1]);
  }
}

// The opening makes the range adapter over the history the analytics order ranges.
TEST_F(AnalyticsHistoryStore, OpeningWiresTheHistoryAsTheAnalyticsRanges) {
  config::Integrations settings;
  integrationInputs inputs;
  inputs.clock = std::make_shared<time::FakeClock>(kAt);
  // The opening sees later changes to the inputs: the snapshot store set on them further down
  // takes effect without building a new opening.
  const integrationOpening opening{settings, inputs, false, false, nullptr};
  integrations rec;
  rec.sourceKey = sourceKeyFrom(0);
  rec.shopPool = parts_.pool(tenant_, partnerShop());
  rec.rangeSource = parts_.range;
  // An error that tests true is a failure. A refused opening must leave the record without a
  // history, so that the second attempt starts from the same state.
  EXPECT_TRUE(openAnalyticsHistory(rec, opening, nullptr, parts_.credentials)) << "no snapshot store";
  EXPECT_FALSE(rec.history);

  inputs.snapshots = snapshots_;
  ASSERT_FALSE(openAnalyticsHistory(rec, opening, nullptr, parts_.credentials));
  ASSERT_TRUE(rec.history && rec.ranges);
  auto orders =
      rec.ranges->OrdersInRange(Context(), tenant_, kAt - std::chrono::hours(48), kAt - std::chrono::hours(24));
  ASSERT_TRUE(orders) << orders.error().Text();
  EXPECT_EQ(orders->size(), 1u);
  // The record holds the history under another pointer type, and the static cast is unchecked, so
  // it relies on the opening having stored exactly this class. Progress is asked after the read
  // because it is zero until a history has rows.
  auto progress = std::static_pointer_cast<analyticsHistorySource>(rec.history)->HistoryProgress(Context(), tenant_);
  ASSERT_TRUE(progress) << progress.error().Text();
  EXPECT_EQ(progress->Total, 1);
}

}  // namespace
}  // namespace veltrano::app
