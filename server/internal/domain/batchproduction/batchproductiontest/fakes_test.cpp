/*
 * Registers the shared contracts for both in-memory stores during static initialization, before
 * the tests run. It then checks some behaviour of the fakes directly: planted failures, the error
 * for a taken number and simulated stock moves. The direct tests each build their own repository,
 * so they share no state.
 */
#include "server/internal/domain/batchproduction/batchproductiontest/fakes.h"

#include <gtest/gtest.h>

#include "server/internal/domain/batchproduction/batchproductiontest/contract.h"
#include "server/internal/domain/batchproduction/batchproductiontest/fulfilment_fakes.h"

namespace veltrano::batchproduction::batchproductiontest {
namespace {

// The comma expression runs both registrations in order and yields true, which gives the constant
// a value to hold.
const bool kRegistered =
    (RegisterBatchContract("Memory", [] { return std::make_shared<FakeBatchRepository>(); }),
     RegisterFulfilmentContract("Memory",
                                [] {
                                  // Repository and Put work on the same object, and the lambda's
                                  // copy of the pointer keeps it alive as long as Put exists. The
                                  // fake's own Put returns nothing, so the wrapper answers with an
                                  // empty error.
                                  auto repo = std::make_shared<FakeFulfilmentRepository>();
                                  return FulfilmentStore{repo, [repo](const tenant::ID& t, const Batch& b) {
                                                           repo->Put(t, b);
                                                           return veltrano::Error();
                                                         }};
                                }),
     true);

TEST(FakeBatchRepository, FailureHookFailsOnlyItsOperation) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeBatchRepository repo;
  const veltrano::Error boom = errors::New("store gone");
  repo.FailWith(FakeBatchRepository::Op::kList, boom);
  auto list = repo.List(Context(), t);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), boom);
  // Another operation still succeeds while List is failing.
  EXPECT_TRUE(repo.NextBatchSequence(Context(), t, ParseCharge("A").value()));
  repo.FailWith(FakeBatchRepository::Op::kList, veltrano::Error());
  EXPECT_TRUE(repo.List(Context(), t));
}

TEST(FakeBatchRepository, ATakenNumberIsTheSentinel) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeBatchRepository repo;
  Batch b;
  b.Nr = ParseNr("A-D01").value();
  b.Charge = ParseCharge("A").value();
  b.Day = production::DayOf(time::Date(2026, 3, 1), time::Zone::UTC());
  // Accepts whatever count it gets, so the second Create can fail on the number alone.
  const CreateCheck any = [](int) { return veltrano::Error(); };
  ASSERT_TRUE(repo.Create(Context(), t, b, b.Day, any).ok());
  EXPECT_TRUE(errors::Is(repo.Create(Context(), t, b, b.Day, any), kErrNumberTaken));
}

TEST(FakeFulfilmentRepository, MovedStockFailsTheNextCommitsOnly) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeFulfilmentRepository repo;
  // The record allocates nothing, so Commit needs no stored batch.
  const FulfilmentCommit decline{FulfilmentRecord{NewFulfilmentKey("1").value(), time::Date(2026, 3, 1), {}, true}, {}};
  repo.MoveStock(1);
  // The refused commit leaves no marker, which is why the same key goes through next and Commits
  // ends at 1.
  EXPECT_TRUE(errors::Is(repo.Commit(Context(), t, decline), kErrStockMoved));
  EXPECT_TRUE(repo.Commit(Context(), t, decline).ok());
  EXPECT_EQ(repo.Commits(), 1);
}

}  // namespace
}  // namespace veltrano::batchproduction::batchproductiontest
