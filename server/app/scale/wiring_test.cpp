/*
 * Tests the weighing wiring against small fakes for the shop pool, the order sources, the staff
 * records and the order lists. The first tests need no store: they cover the filling check, the
 * optional route dependencies and the matching of printed codes. The OpenBench test runs on the
 * fixture's store and adds one integration after another, so each step depends on what the steps
 * before it put into the same struct.
 */
#include "server/app/scale/wiring.h"

#include <map>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

const tenant::ID kTenant = tenant::MustParse("apotheke-a");

// The wiring only hands the approver on; nobody approves in these tests.
class NoApprover final : public httpapi::ReleaseAuthenticator {
 public:
  Result<httpapi::ReleaseApprover> Confirm(const Context&, const auth::Session&, std::string_view) override {
    return Fail(errors::New("no approver in these tests"));
  }
};

// Answers with an order of whatever number it is asked for, so a test can tell which number
// reached the source.
struct Orders final : weighing::OrderSource {
  Result<weighing::Order> Order(const Context&, const tenant::ID&, const weighing::OrderNumber& n) override {
    weighing::Order o;
    o.Number = n;
    return o;
  }
};

// Counts each request, including those it then fails. Setting fail later changes the answer of a
// pool that is already wired in.
struct Pool final : weighingShopPool {
  Error fail;
  int binds = 0;
  Result<std::shared_ptr<weighing::OrderSource>> WeighingOrders(const Context&, const tenant::ID&,
                                                                const weighingFilling& filling) override {
    ++binds;
    if (fail) return Fail(fail);
    // Checks only that the filling check is handed on; this fake never runs it.
    EXPECT_TRUE(filling);
    return std::shared_ptr<weighing::OrderSource>(std::make_shared<Orders>());
  }
};

TEST(WeighingOrders, FillingCheckAndBinding) {
  const auto t = tenant::MustParse("apotheke-a");
  auto number = weighing::ParseOrderNumber("100234");
  ASSERT_TRUE(number);
  auto pool = std::make_shared<Pool>();
  weighingOrders unchecked(pool, nullptr);
  EXPECT_TRUE(apperr::HasCode(unchecked.Order(Context(), t, *number).error(), "internal.unavailable"));
  // Zero binds shows that the refusal comes before the pool is touched.
  EXPECT_EQ(pool->binds, 0);

  // An empty Error means the order is admitted.
  weighingOrders orders(pool, [](const Context&, const tenant::ID&, const weighing::Order&) { return Error(); });
  auto o = orders.Order(Context(), t, *number);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Number, *number);
  // The same weighingOrders now fails, because it asks the pool again on each call and keeps no
  // source from the first one. The pool's error comes through unchanged.
  pool->fail = errors::New("shop: pharmacy not bound");
  EXPECT_EQ(orders.Order(Context(), t, *number).error().Text(), "shop: pharmacy not bound");
}

struct NoStaff final : httpapi::StaffRecords {
  Result<std::vector<httpapi::StaffEntry>> Entries(const Context&, const tenant::ID&) override {
    return std::vector<httpapi::StaffEntry>{};
  }
  Result<httpapi::StaffEntry> Entry(const Context&, const tenant::ID&, std::string_view) override {
    return Fail(apperr::New("resource.not_found"));
  }
};

// Starts from empty parts, where only the queue exists, then adds parts to the same struct to see
// which dependencies appear.
TEST(WeighingDeps, StationsChainAndApprovalsOnlyWhenGiven) {
  weighingParts parts;
  auto bare = weighingDeps(parts);
  EXPECT_FALSE(bare.Stations);
  EXPECT_FALSE(bare.Chain);
  EXPECT_FALSE(bare.Reauth);
  EXPECT_FALSE(bare.Approvals);
  EXPECT_TRUE(bare.Queue);

  auto signer = auth::NewStaffSigner(std::string(32, 'k'));
  ASSERT_TRUE(signer);
  parts.StaffSigner = *signer;
  EXPECT_FALSE(weighingDeps(parts).Stations);  // no staff records
  parts.Staff = std::make_shared<NoStaff>();
  parts.Approver = std::make_shared<NoApprover>();
  auto full = weighingDeps(parts);
  EXPECT_TRUE(full.Stations);
  EXPECT_TRUE(full.Reauth);
  // Compares pointers: each call to weighingDeps makes its own queue.
  EXPECT_NE(full.Queue, bare.Queue);
}

// Order lists by status; a status without a list cannot be read.
struct Lists final : orders::Reader {
  std::map<orders::Status, std::vector<std::string>> numbers;
  Result<orders::Order> Order(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    return Fail(orders::kErrNotFound);
  }
  Result<std::vector<orders::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status status,
                                                    const orders::Query&) override {
    auto it = numbers.find(status);
    // Statuses without an entry fail here, so each lookup in the test below also shows that
    // unreadable lists do not fail the whole call.
    if (it == numbers.end()) return Fail(apperr::New("data.snapshot_cold"));
    std::vector<orders::Order> out;
    for (const auto& n : it->second) {
      orders::Order o;
      o.Number = orders::ParseOrderNumber(n).value();
      out.push_back(o);
    }
    return out;
  }
};

TEST(CodedScanOrders, NamesTheListedOrdersOfAPrintedCode) {
  auto lists = std::make_shared<Lists>();
  lists->numbers[orders::Status::kNew] = {"a-1", "B-2", "a-10"};
  // "a-1" stands in two lists on purpose, to exercise the duplicate check.
  lists->numbers[orders::Status::kInProcess] = {"a-1", "b-2[x]"};
  codedScanOrders coded(std::make_shared<Orders>(), lists);
  const auto names = [&](std::string_view printed) {
    std::vector<std::string> out;
    auto named = coded.Named(Context(), kTenant, weighing::ParseOrderNumber(printed).value());
    EXPECT_TRUE(named) << named.error().Text();
    // The empty fallback lets the helper return after a failed expectation instead of reading a
    // value that is not there.
    for (const auto& n : named.value_or(std::vector<weighing::OrderNumber>{})) out.push_back(n.String());
    return out;
  };
  // "a-10" is not named either, since the whole number must match.
  EXPECT_EQ(names("A-1"), std::vector<std::string>{"a-1"}) << "an order listed twice is named once";
  EXPECT_EQ(names("B-2"), std::vector<std::string>{"B-2"});
  EXPECT_EQ(names("B-2[X]"), std::vector<std::string>{"b-2[x]"});
  EXPECT_TRUE(names("b-2").empty()) << "the printed text is upper case";
  // A mere prefix of "a-1" and "a-10" names neither.
  EXPECT_TRUE(names("A-").empty());
}

class OpenBench : public store::postgres::fixture::AppStoreTest {};

TEST_F(OpenBench, RepositoryAlwaysServiceWithAShopPool) {
  auto missing = openBench(nullptr, {}, time::SystemClock());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "weighing: nil store");

  // No shop pool: opening succeeds with the repository alone.
  auto bare = openBench(store_, {}, time::SystemClock());
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_TRUE(bare->repository);
  EXPECT_FALSE(bare->service);

  weighingIntegrations in;
  in.Shop = std::make_shared<Pool>();
  in.Filling = [](const Context&, const tenant::ID&, const weighing::Order&) { return Error(); };
  // The shop pool makes openBench build the service, which refuses because LocalOrders is still
  // unset and the scan source therefore null.
  auto refused = openBench(store_, in, time::SystemClock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "weighing: no local scan order source");

  int splits = 0;
  in.LocalOrders = [](const weighingFilling&) { return std::make_shared<Orders>(); };
  // Returns the source as it came, so only the number of wraps and the store passed along are
  // observed.
  in.PackageSplits = [&](const std::shared_ptr<store::Store>& st, std::shared_ptr<weighing::OrderSource> src) {
    EXPECT_EQ(st, store_);
    ++splits;
    return src;
  };
  // The null clock is refused by the service only after both sources have been wrapped, so this
  // failed opening already adds two to splits.
  auto full = openBench(store_, in, nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "weighing: no clock");
  full = openBench(store_, in, time::SystemClock());
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_TRUE(full->service);
  // Two sources, orders and scan, wrapped in each of two openings: 2 x 2 = 4. The earlier refusal
  // came before PackageSplits was set and adds none.
  EXPECT_EQ(splits, 4);

  // With the order lists the scan finds the lower-case order its printed code stands for.
  auto lists = std::make_shared<Lists>();
  lists->numbers[orders::Status::kNew] = {"demo-7"};
  in.Lists = lists;
  auto coded = openBench(store_, in, time::SystemClock());
  ASSERT_TRUE(coded) << coded.error().Text();
  auto scanned = coded->service->Scan(Context(), kTenant, "VELTRANO:ORDER:DEMO-7", weighing::Room::kOffice);
  ASSERT_TRUE(scanned) << scanned.error().Text();
  // The fake source echoes the number it is given, so the lower-case "demo-7" can only come from
  // the order list, not from the scanned "DEMO-7".
  EXPECT_EQ(scanned->Order.Number.String(), "demo-7");
}

}  // namespace
}  // namespace veltrano::app
