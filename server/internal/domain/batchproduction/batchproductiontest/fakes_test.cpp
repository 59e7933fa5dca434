#include "server/internal/domain/batchproduction/batchproductiontest/fakes.h"

#include <gtest/gtest.h>

#include "server/internal/domain/batchproduction/batchproductiontest/contract.h"

namespace veltrano::batchproduction::batchproductiontest {
namespace {

const bool kRegistered =
    (RegisterBatchContract("Memory", [] { return std::make_shared<FakeBatchRepository>(); }), true);

TEST(FakeBatchRepository, FailureHookFailsOnlyItsOperation) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeBatchRepository repo;
  const veltrano::Error boom = errors::New("store gone");
  repo.FailWith(FakeBatchRepository::Op::kList, boom);
  auto list = repo.List(Context(), t);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), boom);
  EXPECT_TRUE(repo.NextBatchSequence(Context(), t, ParseCharge("A").value()));
  repo.FailWith(FakeBatchRepository::Op::kList, veltrano::Error());
  EXPECT_TRUE(repo.List(Context(), t));
}

}  // namespace
}  // namespace veltrano::batchproduction::batchproductiontest
