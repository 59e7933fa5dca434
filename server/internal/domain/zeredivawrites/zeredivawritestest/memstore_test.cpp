/*
 * Runs the shared store contract against MemoryStore, then checks that a hook's error reaches the
 * caller of the operation it picks while other calls succeed.
 */
#include "server/internal/domain/zeredivawrites/zeredivawritestest/memstore.h"

#include <gtest/gtest.h>

#include "server/internal/domain/zeredivawrites/zeredivawritestest/contract.h"

namespace veltrano::zeredivawrites::zeredivawritestest {
namespace {

// The comma expression turns a void call into an initialiser, so registration happens before main
// starts the tests.
const bool kRegistered = (RegisterStoreContract("Memory", [] { return std::make_shared<MemoryStore>(); }), true);

TEST(MemoryStore, HookFailsTheCallItNames) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  MemoryStore store;
  Job job;
  job.ID = "job:00000000000000000001:a1b2c3d4e5f6";
  job.Kind = kShipment;
  job.Subject = "1001";
  auto inserted = store.Insert(Context(), t, job);
  ASSERT_TRUE(inserted);

  const Error boom = errors::New("disk gone");
  // boom is captured by reference, so it must outlive the last call to the store.
  store.SetHook([&](MemoryStore::Op op, const tenant::ID&, std::string_view) {
    return op == MemoryStore::Op::Save ? boom : Error();
  });
  auto saved = store.Save(Context(), t, *inserted);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(errors::Is(saved.error(), boom));
  EXPECT_TRUE(store.Get(Context(), t, job.ID)) << "other calls go through";
  // Payload doesn't go through ask, so the hook never sees it.
  EXPECT_EQ(store.Payload(t, job.ID), MarshalJob(job).value());
}

}  // namespace
}  // namespace veltrano::zeredivawrites::zeredivawritestest
