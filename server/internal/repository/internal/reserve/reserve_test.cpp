// The counter protocol on the real store.
#include "server/internal/repository/internal/reserve/reserve.h"

#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::repository::reserve {
namespace {

const Error kErrFloor = errors::New("floor failed");
const Error kErrBadCounter = errors::New("counter does not decode");

// A counter whose payload is the decimal number itself.
Counter Decimal(std::string id) {
  Counter c;
  c.Collection = store::kConsumables;
  c.ID = std::move(id);
  // The digit check comes before stoll, so "x", "-3" and an empty payload come back as
  // kErrBadCounter instead of a thrown exception.
  c.Decode = [](std::string_view payload) -> Result<std::int64_t> {
    if (payload.empty() || payload.find_first_not_of("0123456789") != std::string_view::npos) {
      return Fail(kErrBadCounter);
    }
    return static_cast<std::int64_t>(std::stoll(std::string(payload)));
  };
  c.Encode = [](std::int64_t v) -> Result<store::Bytes> { return std::to_string(v); };
  return c;
}

// The lambda holds its own copy of v, so the floor stays usable after this function returns.
Floor Fixed(std::int64_t v) {
  return [v](const Context&, store::Store&) -> Result<std::int64_t> { return v; };
}

class Reserve : public repotest::StoreTest {};

// Each row fixes one way of choosing between the two sources. With 7 stored and a floor of 10 the
// answer is 11; with 12 stored and a floor of 3 it is 13. A refused call must leave payload and
// version as they were.
TEST_F(Reserve, CounterAndFloor) {
  const struct {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no counter document
    Floor floor;
    std::int64_t want;         // 0: must fail
    Error wantErr;             // the failure expected when want is 0
    std::int64_t wantVersion;  // the counter's version afterwards
  } cases[] = {
      {"absent", std::nullopt, Fixed(0), 1, {}, 1},
      {"floor ahead", "7", Fixed(10), 11, {}, 2},
      {"counter ahead", "12", Fixed(3), 13, {}, 2},
      {"undecodable counter", "x", Fixed(0), 0, kErrBadCounter, 1},
      {"failing floor", "4", [](const Context&, store::Store&) -> Result<std::int64_t> { return Fail(kErrFloor); }, 0,
       kErrFloor, 1},
      {"no number left", "4", Fixed(std::numeric_limits<std::int64_t>::max()), 0, kErrExhausted, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tenant of its own gives each row an empty start, although all rows use the same counter
    // ID.
    const tenant::ID t = FreshTenant();
    // Seeding leaves the document at version 1, so a successful draw ends at version 2 and a
    // refused one stays at 1. Without a seed the draw itself creates version 1.
    if (c.stored) Seed(t, store::kConsumables, "sequence:vm", *c.stored);
    auto got = Next(Context(), *store_, t, c.floor, Decimal("sequence:vm"));
    auto rec = store_->Documents().Get(Context(), t, store::kConsumables, "sequence:vm");
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), c.wantErr)) << got.error().Text();
      // Is would also accept a wrapped error; comparing the texts shows that the cause came back
      // without added words.
      EXPECT_EQ(got.error().Text(), c.wantErr.Text()) << "no text of its own";
      ASSERT_TRUE(rec);
      // Rows that expect a failure must seed a counter, because the stored text is dereferenced
      // here.
      EXPECT_EQ(rec->Payload, *c.stored) << "nothing written";
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      ASSERT_TRUE(rec) << rec.error().Text();
      EXPECT_EQ(rec->Payload, std::to_string(c.want));
    }
    EXPECT_EQ(rec->Version, c.wantVersion);
  }
}

TEST_F(Reserve, JoinsTheCallersTransaction) {
  const tenant::ID t = FreshTenant();
  const Error rollback = errors::New("caller gave up");
  // Next gets tx, not *store_, so its write belongs to this transaction. Returning an error from
  // the callback rolls it back, number 1 included.
  Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    auto n = Next(Context(), tx, t, Fixed(0), Decimal("sequence:a"));
    if (!n) return n.error();
    EXPECT_EQ(*n, 1);
    return rollback;
  });
  EXPECT_TRUE(errors::Is(err, rollback));
  auto rec = store_->Documents().Get(Context(), t, store::kConsumables, "sequence:a");
  ASSERT_FALSE(rec) << "the caller's rollback takes the counter with it";
  EXPECT_TRUE(errors::Is(rec.error(), store::kErrNotFound));
}

TEST_F(Reserve, ConcurrentCallersNeverShareANumber) {
  const tenant::ID t = FreshTenant();
  constexpr int kPerThread = 15;
  const auto all = repotest::DrawTwoAtOnce(
      kPerThread, [&] { return Next(Context(), *store_, t, Fixed(0), Decimal("sequence:shared")); });
  // Two callers with 15 draws each give 30 numbers. The set drops duplicates, so it reaches 30
  // only when all of them differ.
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), 2u * kPerThread) << "no number twice";
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 2 * kPerThread);
}

}  // namespace
}  // namespace veltrano::repository::reserve
