// The filed protocols over the weighing journal on the real store.
#include <gtest/gtest.h>

#include "server/app/documents/filed.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/repository/weighing/testing.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

namespace fixture = store::postgres::fixture;

class FiledJournal : public fixture::AppStoreTest {};

// The journal keeps both filings of A-77, so this also covers the choice between revisions, which
// the in-memory fake with its one record per order cannot show.
TEST_F(FiledJournal, TheLatestRevisionAndTheMissingRecord) {
  auto repository = std::make_shared<repository::weighing::Repository>(store_);
  auto first = repository::weighing::testing::ScaleRecord("A-77", 10'000);
  ASSERT_TRUE(repository->Append(Context(), tenant_, first, false));
  // Batch and weight both differ from the first filing, so the batch in the map below tells which
  // of the two records was read.
  auto second = repository::weighing::testing::ScaleRecord("A-77", 10'040);
  second.Items[0].BatchNumber = "B-2";
  ASSERT_TRUE(repository->Append(Context(), tenant_, second, true));

  auto journal = std::make_shared<journalProtocols>(repository);
  filedFillings fillings(journal);
  // Keys stay the texts as passed, blanks included, although the lookup itself finds A-77. A-78
  // has no record and is left out of the map without failing the call.
  auto batches = fillings.FilledBatches(Context(), tenant_, {" A-77 ", "A-78"});
  ASSERT_TRUE(batches) << batches.error().Text();
  EXPECT_EQ(*batches, (std::map<std::string, std::vector<std::string>>{{" A-77 ", {"B-2"}}}));

  filedProtocols source;
  source.records = journal;
  source.letterhead = nullptr;  // never reached for an order without a record
  auto missing = source.Document(Context(), tenant_, "A-78", {}, {});
  ASSERT_FALSE(missing);
  // The missing record has to arrive as a printing error, since its code is checked here rather
  // than its text.
  const auto* pe = errors::As<printing::Error>(missing.error());
  ASSERT_NE(pe, nullptr) << missing.error().Text();
  EXPECT_EQ(pe->Code, "weighing.not_recorded");
}

}  // namespace
}  // namespace veltrano::app
