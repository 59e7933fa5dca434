/*
 * Runs Hold against the lock registry over fake records, so the tests can read the stored lock
 * during and after the work. The fixture supplies one request for station theke at a fixed time;
 * the tests vary how the work ends, who holds the order beforehand and which record operation
 * fails. The last test swaps the default logger to see the warning of a failed give-back.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/domain/stations/stationstest/lock_records.h"

namespace veltrano::stations {
namespace {

using stationstest::FakeLockRecords;
using std::chrono::seconds;
using Op = FakeLockRecords::Op;

const time::Time T = time::Date(2026, 3, 1, 9, 0, 0);

Holder holderOf(const char* station) { return Holder{MustStationID(station), "", "status", "u-1", ""}; }

// Keeps the records logged while it is the default logger.
class Captured final : public log::Handler {
 public:
  std::vector<log::Record> records;
  bool Enabled(const Context&, log::Level) const override { return true; }
  Error Handle(const Context&, const log::Record& r) override {
    records.push_back(r);
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }
};

// The request points at the fixture's own registry, so the registry is declared, and thereby
// built, before it.
class HoldTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLockRecords> records = std::make_shared<FakeLockRecords>();
  LockRegistry registry = NewLockRegistry(records, []() -> Result<std::string> { return std::string("token-1"); });
  HoldRequest request{tenant::MustParse("apotheke-nord"), "1001", holderOf("theke"), &registry, T};

  LockRecord stored() const { return records->Stored(request.Tenant, request.Order).first; }
  bool free() const { return stored().Released(); }
};

TEST_F(HoldTest, TheLockIsGivenBackHoweverTheWorkEnds) {
  bool ran = false;
  auto ok = Hold(Context(), request, [&](const Context&) {
    ran = true;
    // Read from inside the work: the claim has to be stored before the work begins.
    EXPECT_EQ(stored().Holder, request.Holder);
    return Error();
  });
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ok->Held());
  EXPECT_TRUE(free());

  const Error boom = errors::New("status not allowed");
  auto failed = Hold(Context(), request, [&](const Context&) { return boom; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), boom));
  EXPECT_TRUE(free());

  // The exception must reach the caller with its type intact, the lock being released while the
  // stack unwinds.
  EXPECT_THROW((void)Hold(Context(), request, [](const Context&) -> Error { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_TRUE(free());

  auto [ctx, cancel] = WithCancel(Context());
  auto cancelled = Hold(ctx, request, [&](const Context& c) {
    // Cancelled only after the claim went through, so what is tested is the give-back under a
    // cancelled context.
    cancel();
    return c.Err();
  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(free()) << "a cancelled request still gives its lock back";
}

TEST_F(HoldTest, NestedHoldsOfOneStationAreCounted) {
  auto outer = Hold(Context(), request, [&](const Context& ctx) {
    auto inner = Hold(ctx, request, [&](const Context&) {
      // The second claim of the same station raises the count from 1 to 2; its give-back lowers it
      // to 1 and leaves the order locked for the outer work.
      EXPECT_EQ(stored().Holds, 2);
      return Error();
    });
    EXPECT_TRUE(inner && inner->Held());
    EXPECT_EQ(stored().Holds, 1);
    return Error();
  });
  ASSERT_TRUE(outer && outer->Held());
  EXPECT_TRUE(free());
}

TEST_F(HoldTest, TheProcessLockOwnerHoldsOnItsLock) {
  auto lease = registry.Acquire(Context(), request.Tenant, request.Order, request.Holder, T);
  ASSERT_TRUE(lease);
  const LockRecord before = stored();
  auto held = Hold(Context(), request, [](const Context&) { return Error(); });
  ASSERT_TRUE(held && held->Held());
  // The claim rode on the process lock without writing, and the give-back left that lock alone, so
  // the record compares equal.
  EXPECT_EQ(stored(), before);
}

TEST_F(HoldTest, AnotherStationsHoldingIsARefusal) {
  // Claimed five seconds earlier, so that the reported start can be told apart from the request's
  // own time.
  ASSERT_TRUE(registry.Claim(Context(), request.Tenant, request.Order, holderOf("waage"), T - seconds(5)));
  bool ran = false;
  auto out = Hold(Context(), request, [&](const Context&) {
    ran = true;
    return Error();
  });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE(out->Held());
  EXPECT_TRUE(out->Refused);
  EXPECT_EQ(out->HeldBy, holderOf("waage"));
  EXPECT_EQ(out->Since, T - seconds(5));
  EXPECT_FALSE(ran);
}

TEST_F(HoldTest, FailuresBeforeTheWorkRunIt) {
  bool ran = false;
  const HoldWork work = [&](const Context&) {
    ran = true;
    return Error();
  };
  HoldRequest noRegistry = request;
  noRegistry.Locks = nullptr;
  HoldRequest noClock = request;
  noClock.Now = time::Time();
  for (const HoldRequest& r : {noRegistry, noClock}) {
    auto out = Hold(Context(), r, work);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "stations: holding an order needs a lock registry and a clock");
  }
  // The missing registry or clock is noticed before the records are read.
  EXPECT_EQ(records->Calls(Op::kGet), 0);

  // A failing store is not a refusal: it comes out as an error, and the work does not run.
  records->FailWith(Op::kGet, errors::New("store down"));
  auto out = Hold(Context(), request, work);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "store down");
  EXPECT_FALSE(ran);
}

TEST_F(HoldTest, AFailedGiveBackIsLogged) {
  auto captured = std::make_shared<Captured>();
  const log::Logger previous = log::Default();
  log::SetDefault(log::Logger(captured));
  auto out = Hold(Context(), request, [&](const Context&) {
    // Set from inside the work, so the claim's own write succeeds and only the write of the
    // give-back fails.
    records->FailWith(Op::kPut, errors::New("disk full"));
    return Error();
  });
  // Put back before the first assertion that could leave the test, or later tests would log into
  // this handler.
  log::SetDefault(previous);
  ASSERT_TRUE(out && out->Held());
  EXPECT_EQ(stored().Holder, request.Holder) << "the lock stays until it expires";

  // One record: an error other than a lost race is not tried again.
  ASSERT_EQ(captured->records.size(), 1U);
  const log::Record& r = captured->records[0];
  EXPECT_EQ(r.level, log::Level::Warn);
  EXPECT_EQ(r.message, "stations: order lock not given back, it stays held until it expires");
  std::map<std::string, std::string> attrs;
  for (const log::Attr& a : r.attrs) attrs[a.key] = a.value.Text();
  EXPECT_EQ(attrs, (std::map<std::string, std::string>{
                       {"tenant", "apotheke-nord"}, {"order", "1001"}, {"station", "theke"}, {"error", "disk full"}}));
}

}  // namespace
}  // namespace veltrano::stations
