/*
 * Checks the two release readers against a store from the Postgres fixture. One test files more
 * batches than a page holds, puts records beside them that must be skipped, and reads again inside
 * a transaction; the other compares the order of current and superseded product types. Both end
 * with an empty tenant ID, which must give an error instead of an empty list.
 */
#include "server/app/backups/release_readers.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/domain/batchproduction/batchproductiontest/shelf.h"
#include "server/internal/domain/products/productstest/contract.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/products/products.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

class ReleaseReaders : public store::postgres::fixture::AppStoreTest {};

TEST_F(ReleaseReaders, BatchesPageByPageWithoutTheUnreadable) {
  repository::batches::Repository batches(store_);
  const time::Time usable = time::Date(2027, 1, 1);
  // With a page size of 200, 205 batches force a second listing. They are filed from B205 down to
  // B001, so a reader that sorted by number would fail the comparison.
  std::vector<std::string> want;
  // More than one page.
  for (int i = 205; i >= 1; --i) {
    const std::string nr = fmt::format("B{:03d}-D01", i);
    ASSERT_FALSE(
        batches.Save(Context(), tenant_, batchproduction::batchproductiontest::OpenBatch(nr, 5'000, 2, usable)))
        << nr;
  }
  // The store lists in the order the batches were filed.
  for (int i = 205; i >= 1; --i) want.push_back(fmt::format("B{:03d}-D01", i));
  // A numbering record and a document under a batch number that is no batch sit beside them.
  auto charge = batchproduction::ParseCharge("B001");
  ASSERT_TRUE(charge);
  ASSERT_TRUE(batches.NextBatchSequence(Context(), tenant_, *charge));
  store::PutRequest broken;
  broken.ID = "B100-D02";
  // The ID parses as a batch number, so this record passes the first filter and is dropped only
  // when the repository cannot load it.
  broken.Payload = R"({"nr":5})";
  broken.ExpectedVersion = -1;
  ASSERT_TRUE(store_->Documents().Put(Context(), tenant_, store::kBatches, broken));

  auto got = readableBatches(Context(), *store_, tenant_);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> numbers;
  for (const auto& b : *got) numbers.push_back(b.Nr.String());
  EXPECT_EQ(numbers, want);

  // Inside a transaction the reader works on the transaction's view.
  std::size_t inTx = 0;
  // InTx returns an Error that is false on success, hence ASSERT_FALSE; the count is carried out
  // through inTx.
  ASSERT_FALSE(store_->InTx(Context(), [&](store::Store& tx) -> Error {
    auto read = readableBatches(Context(), tx, tenant_);
    if (!read) return read.error();
    inTx = read->size();
    return Error();
  }));
  EXPECT_EQ(inTx, want.size());

  auto refused = readableBatches(Context(), *store_, tenant::ID());
  EXPECT_FALSE(refused) << "a listing error gives no batches";
}

TEST_F(ReleaseReaders, ProductTypesThenTheirSupersededVersions) {
  repository::products::ProductTypeRepository types(store_);
  using products::productstest::SampleType;
  // Sequence 3 is the current version, while 1 and 2 are archived and so should appear only as
  // superseded.
  ASSERT_FALSE(types.Save(Context(), tenant_, SampleType("blue dream", 3, true)));
  ASSERT_FALSE(types.Archive(Context(), tenant_, SampleType("blue dream", 1, true)));
  ASSERT_FALSE(types.Archive(Context(), tenant_, SampleType("blue dream", 2, true)));
  ASSERT_FALSE(types.Save(Context(), tenant_, SampleType("amnesia", 1, false)));

  auto got = allProductTypes(Context(), *store_, tenant_);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> seen;
  for (const auto& pt : *got) seen.push_back(fmt::format("{}#{}", pt.Key.String(), pt.Sequence));
  auto current = types.List(Context(), tenant_);
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 2u);
  // The expectation takes superseded versions from the second listed type alone, so it relies on
  // blue dream being listed after amnesia.
  auto superseded = types.Superseded(Context(), tenant_, (*current)[1].Key);
  ASSERT_TRUE(superseded);
  std::vector<std::string> want;
  for (const auto& pt : *current) want.push_back(fmt::format("{}#{}", pt.Key.String(), pt.Sequence));
  for (const auto& pt : *superseded) want.push_back(fmt::format("{}#{}", pt.Key.String(), pt.Sequence));
  // Two current types and two archived versions make four; this keeps the comparison from passing
  // on short lists.
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(seen, want);

  EXPECT_FALSE(allProductTypes(Context(), *store_, tenant::ID()));
}

}  // namespace
}  // namespace veltrano::app
