/*
 * Checks when a remembered order read is reused and when the source is asked again. The reader
 * returns a different number on each successful call, so the value alone shows whether a result
 * came from the memo or from a new read. The last test covers the two context marks.
 */
#include "server/internal/domain/orders/reads.h"

#include <gtest/gtest.h>

#include "server/internal/domain/orders/fake_source_test.h"

namespace veltrano::orders {
namespace {

using testing::Num;

const tenant::ID kNord = tenant::MustParse("apotheke-nord");
const tenant::ID kSued = tenant::MustParse("apotheke-sued");

// Returns 101 on the first call, 102 on the second and so on. A failing call counts too, so a
// success after one failure gives 102.
struct Counting {
  int calls = 0;
  Error fail;
  Result<int> operator()(const Context&) {
    ++calls;
    if (fail) return Fail(fail);
    return 100 + calls;
  }
};

TEST(ReadOnce, WithoutAMemoEveryCallReads) {
  Counting read;
  EXPECT_EQ(*ReadOnce<int>(Context(), kNord, Num("A-1"), std::ref(read)), 101);
  EXPECT_EQ(*ReadOnce<int>(Context(), kNord, Num("A-1"), std::ref(read)), 102);
  // Must do nothing when the context carries no memo.
  ForgetReads(Context());
}

TEST(ReadOnce, RemembersPerPharmacyAndNumber) {
  const Context ctx = ReuseReads(Context());
  Counting read;
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read)), 101);
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read)), 101);
  EXPECT_EQ(*ReadOnce<int>(ctx, kSued, Num("A-1"), std::ref(read)), 102) << "another pharmacy";
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-2"), std::ref(read)), 103);
  EXPECT_EQ(read.calls, 3);

  // An inner memo replaces the outer one below it; the outer one keeps its entries.
  const Context inner = ReuseReads(ctx);
  // The inner memo starts empty, so this is the fourth real read; the outer context below still
  // answers 101 from its own entry.
  EXPECT_EQ(*ReadOnce<int>(inner, kNord, Num("A-1"), std::ref(read)), 104);
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read)), 101);

  ForgetReads(ctx);
  // Both pharmacies' entries are gone, so the next two calls read as numbers 105 and 106, and the
  // third finds 105 again.
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read)), 105) << "forgotten";
  EXPECT_EQ(*ReadOnce<int>(ctx, kSued, Num("A-1"), std::ref(read)), 106);
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read)), 105) << "the memo fills again";
}

TEST(ReadOnce, AFailedReadIsNotKept) {
  const Context ctx = ReuseReads(Context());
  Counting read;
  read.fail = errors::New("shop: unreachable");
  auto first = ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), read.fail);
  read.fail = Error();
  // The failure was call 1 and left no entry, so this call reads and gets 102; the next one
  // repeats 102 from the memo.
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read)), 102);
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read)), 102);
}

TEST(ReadOnce, AnotherTypeIsReadAgainAndReplaces) {
  const Context ctx = ReuseReads(Context());
  Counting read;
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read)), 101);
  int texts = 0;
  auto as_text = [&](const Context&) -> Result<std::string> { return "order #" + std::to_string(++texts); };
  // The entry holds an int, so the cast to a string fails and the order is read again; the new
  // text then takes the same key.
  EXPECT_EQ(*ReadOnce<std::string>(ctx, kNord, Num("A-1"), as_text), "order #1");
  EXPECT_EQ(*ReadOnce<std::string>(ctx, kNord, Num("A-1"), as_text), "order #1");
  EXPECT_EQ(*ReadOnce<int>(ctx, kNord, Num("A-1"), std::ref(read)), 102) << "the text replaced the number";
}

TEST(Marks, SetOnlyWhereTheyWereSet) {
  EXPECT_FALSE(CacheRefreshDeferred(Context()));
  EXPECT_FALSE(IsLandingChecked(Context()));
  const Context deferred = DeferCacheRefresh(Context());
  EXPECT_TRUE(CacheRefreshDeferred(deferred));
  EXPECT_FALSE(IsLandingChecked(deferred));
  // Adding the second mark keeps the first, since each has its own key.
  const Context both = LandingChecked(deferred);
  EXPECT_TRUE(CacheRefreshDeferred(both));
  EXPECT_TRUE(IsLandingChecked(both));
  EXPECT_TRUE(IsLandingChecked(ReuseReads(both))) << "values pass to child contexts";
}

}  // namespace
}  // namespace veltrano::orders
