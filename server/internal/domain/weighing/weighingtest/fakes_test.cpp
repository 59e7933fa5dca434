/*
 * Checks the in-memory fakes of the weighing domain in two ways. The shared contract suites are
 * registered against them through factories, and two tests cover what the fakes add for other
 * tests: failures set with FailWith, the count of filed records and the log of asked orders.
 */
#include "server/internal/domain/weighing/weighingtest/fakes.h"

#include <gtest/gtest.h>

#include "server/internal/domain/weighing/weighingtest/contract.h"

namespace veltrano::weighing::weighingtest {
namespace {

// The comma expression runs the three registrations during static initialisation and then yields
// true. FakeCaptureRepository is registered twice, since it has to meet the protocol contract as
// well as its own.
const bool kRegistered =
    (RegisterProtocolContract("Memory", [] { return std::make_shared<FakeProtocolRepository>(); }),
     RegisterProtocolContract("MemoryReceipts", [] { return std::make_shared<FakeCaptureRepository>(); }),
     RegisterCaptureContract("Memory", [] { return std::make_shared<FakeCaptureRepository>(); }), true);

TEST(FakeProtocolRepository, FailureHookFailsOnlyItsOperation) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeProtocolRepository repo;
  Record r;
  r.Order = ParseOrderNumber("1001").value();
  const veltrano::Error boom = errors::New("journal gone");
  repo.FailWith(FakeProtocolRepository::Op::kLatest, boom);
  auto latest = repo.Latest(Context(), t, r.Order);
  ASSERT_FALSE(latest);
  EXPECT_TRUE(errors::Is(latest.error(), boom));
  EXPECT_TRUE(repo.Append(Context(), t, r, false));
  EXPECT_EQ(repo.Filed(), 1U);
}

TEST(FakeOrderSource, UnknownOrdersAndFailures) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeOrderSource source;
  Order o;
  o.Number = ParseOrderNumber("1001").value();
  source.Put(t, o);
  EXPECT_TRUE(source.Order(Context(), t, o.Number));
  auto other = source.Order(Context(), tenant::MustParse("apotheke-sued"), o.Number);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), kErrOrderUnknown));
  source.FailWith(errors::New("offline"));
  EXPECT_FALSE(source.Order(Context(), t, o.Number));
  // The failed lookups are logged too, and the number is logged without its tenant.
  EXPECT_EQ(source.Asked(), (std::vector<std::string>{"1001", "1001", "1001"}));
}

}  // namespace
}  // namespace veltrano::weighing::weighingtest
