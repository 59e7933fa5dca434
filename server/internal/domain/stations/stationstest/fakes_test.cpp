#include "server/internal/domain/stations/stationstest/fakes.h"

#include <gtest/gtest.h>

#include "server/internal/domain/stations/stationstest/contract.h"

namespace veltrano::stations::stationstest {
namespace {

const bool kRegistered =
    (RegisterRepositoryContract("Memory", [] { return std::make_shared<FakeRepository>(); }), true);

TEST(FakeRepository, FailureHookFailsOnlyItsOperation) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeRepository repo;
  const veltrano::Error boom = errors::New("table gone");
  repo.FailWith(FakeRepository::Op::kRegister, boom);
  auto s = repo.Register(Context(), t, {"", "Theke"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), boom));
  EXPECT_TRUE(repo.Table(t).empty());
  EXPECT_TRUE(repo.List(Context(), t));
  EXPECT_EQ(repo.Calls(FakeRepository::Op::kRegister), 1);
  EXPECT_EQ(repo.Calls(FakeRepository::Op::kList), 1);
}

}  // namespace
}  // namespace veltrano::stations::stationstest
