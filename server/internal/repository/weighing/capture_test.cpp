// Capture receipts on the real journal: replays, conflicts, cancellations and damaged receipts.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/weighing/internal.h"
#include "server/internal/repository/weighing/testing.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::weighing {
namespace {

namespace fixture = store::postgres::fixture;
using testing::ScaleRecord;

// 32 lower-case hex characters; the damaged-receipt cases below show that an upper-case ID in a
// stored receipt is refused.
const std::string kID = "0123456789abcdef0123456789abcdef";

// Each part has a valid default, so a test can change one of them and keep the rest equal to the
// request stored earlier.
domain::CaptureRequest Request(std::string id = kID, std::string device = "waage-1", std::string user = "anna",
                               std::string digest = std::string(64, 'a')) {
  return {{std::move(id), std::move(device), std::move(user)}, std::move(digest)};
}

class Captures : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // Without a store from the base SetUp, repo_ stays null.
    if (store_) repo_ = std::make_unique<Repository>(store_);
  }
  // Uses the sequence number of the journal head as the entry count of the test's tenant. A tenant
  // without a head counts as 0.
  std::int64_t Entries() {
    auto head = store_->Journal().Head(Context(), tenant_);
    return head ? head->Seq : 0;
  }
  std::unique_ptr<Repository> repo_;
};

// One AppendCapture writes two entries, the record and its receipt. Everything after that in this
// test must leave the count at 2.
TEST_F(Captures, RecordedOnceAndReplayed) {
  auto first = repo_->AppendCapture(Context(), tenant_, ScaleRecord("K-1"), false, Request());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Revision, 1);
  // The replay differs in weight (12'345 mg) and in replace, yet must answer with the stored
  // 10'000 mg, because only the request decides whether it is a replay.
  auto replay = repo_->AppendCapture(Context(), tenant_, ScaleRecord("K-1", 12'345), true, Request());
  ASSERT_TRUE(replay) << replay.error().Text();
  EXPECT_EQ(replay->Measured, domain::Mass(10'000));
  EXPECT_EQ(Entries(), 2);

  // The receipt embeds the record's own journal payload.
  auto record = store_->Journal().LatestByRef(Context(), tenant_, "K-1");
  auto receipt = store_->Journal().LatestByRef(Context(), tenant_, "weighing-capture:" + kID);
  ASSERT_TRUE(record && receipt);
  // Compared byte for byte, which pins the key order, the absence of a cancelled key, and the
  // record embedded without being encoded again.
  EXPECT_EQ(receipt->Payload, R"({"kind":"weighing-capture","version":1,"captureId":")" + kID +
                                  R"(","deviceId":"waage-1","userId":"anna","requestDigest":")" + std::string(64, 'a') +
                                  R"(","record":)" + record->Payload + "}");

  // Each request differs from the stored one in a single part: the digest, the user, then the
  // device. The device is refused in captureIn, the other two by the comparison in AppendCapture.
  for (const auto& other : {Request(kID, "waage-1", "anna", std::string(64, 'b')), Request(kID, "waage-1", "ben"),
                            Request(kID, "waage-2", "anna")}) {
    EXPECT_TRUE(repo_->AppendCapture(Context(), tenant_, ScaleRecord("K-1"), true, other).error() ==
                domain::kErrCaptureConflict);
  }
  EXPECT_EQ(Entries(), 2);

  auto read = repo_->Capture(Context(), tenant_, Request().Key);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_FALSE(read->Cancelled);
  EXPECT_EQ(read->Record.Order.String(), "K-1");
  // Another user at the same workstation does not get the record.
  EXPECT_TRUE(repo_->Capture(Context(), tenant_, Request(kID, "waage-1", "ben").Key).error() ==
              domain::kErrCaptureConflict);
  EXPECT_TRUE(repo_->Capture(Context(), tenant_, Request(std::string(32, 'e')).Key).error() ==
              domain::kErrCaptureNotFound);

  // Cancelling a completed capture with its digest answers the capture.
  auto kept = repo_->CancelCapture(Context(), tenant_, Request());
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Cancelled);
  EXPECT_EQ(kept->Record.Revision, 1);
  EXPECT_EQ(Entries(), 2);
}

// A cancellation claims the key although nothing was recorded. Cancelling again replays it, while
// a later AppendCapture with the very same request is a conflict.
TEST_F(Captures, ACancelledKeyNeverRecords) {
  const auto req = Request(std::string(32, 'c'));
  auto cancelled = repo_->CancelCapture(Context(), tenant_, req);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_TRUE(cancelled->Cancelled);
  auto again = repo_->CancelCapture(Context(), tenant_, req);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Cancelled);
  EXPECT_TRUE(repo_->AppendCapture(Context(), tenant_, ScaleRecord("K-2"), false, req).error() ==
              domain::kErrCaptureConflict);
  EXPECT_TRUE(
      repo_->CancelCapture(Context(), tenant_, Request(req.Key.ID, "waage-1", "anna", std::string(64, 'b'))).error() ==
      domain::kErrCaptureConflict);
  // Only the cancellation itself was written: the repeat and both refusals append nothing.
  EXPECT_EQ(Entries(), 1);
  EXPECT_TRUE(repo_->Latest(Context(), tenant_, *domain::ParseOrderNumber("K-2")).error() ==
              domain::kErrNoProtocolRecord);
}

// The payloads go straight into the journal, since the repository would not write them. All of
// them yield the same code, so the cause text is what shows which check refused the receipt.
TEST_F(Captures, DamagedReceiptsAreInternalErrors) {
  const std::string digest(64, 'a');
  struct Case {
    std::string label;
    std::string id;
    std::string payload;
    std::string cause;
  };
  // Starts with a comma because each payload adds it right after the closing quote of captureId.
  const std::string fields = R"(,"deviceId":"waage-1","userId":"anna","requestDigest":")" + digest + R"(")";
  // The upper-case case is filed under 32 times 'a' but holds 32 times 'A', so the entry is found
  // and then refused for its content. In the last case ScaleRecord is encoded without being
  // appended, so its revision is still 0.
  const Case cases[] = {
      {"version 2", std::string(32, '1'),
       R"({"kind":"weighing-capture","version":2,"captureId":")" + std::string(32, '1') + "\"" + fields +
           R"(,"cancelled":true})",
       "weighing: invalid stored capture receipt"},
      {"upper-case id", std::string(32, 'a'),
       R"({"kind":"weighing-capture","version":1,"captureId":")" + std::string(32, 'A') + "\"" + fields +
           R"(,"cancelled":true})",
       "weighing: invalid stored capture receipt"},
      {"cancelled with a record", std::string(32, '2'),
       R"({"kind":"weighing-capture","version":1,"captureId":")" + std::string(32, '2') + "\"" + fields +
           R"(,"record":)" + *detail::encodeRecord(ScaleRecord("K-3")) + R"(,"cancelled":true})",
       "weighing: cancelled receipt carries a record"},
      {"record not from a capture", std::string(32, '3'),
       R"({"kind":"weighing-capture","version":1,"captureId":")" + std::string(32, '3') + "\"" + fields +
           R"(,"record":)" + *detail::encodeRecord(ScaleRecord("K-4")) + "}",
       "weighing: invalid capture record"},  // revision 0
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->Journal().Append(Context(), tenant_, "weighing-capture:" + c.id, c.payload)) << c.label;
    auto got = repo_->Capture(Context(), tenant_, Request(c.id).Key);
    ASSERT_FALSE(got) << c.label;
    auto app = apperr::From(got.error());
    // From must find an application error in the result before its code and cause can be read.
    ASSERT_TRUE(app) << c.label << ": " << got.error().Text();
    EXPECT_EQ(app->Code(), "internal.error") << c.label;
    EXPECT_EQ(app->Cause().Text(), c.cause) << c.label;
  }
}

// Both threads send an identical request for an unused key. Whichever comes second must find the
// receipt of the first, so both succeed while only one record and one receipt exist.
TEST_F(Captures, TwoThreadsOneKey) {
  std::atomic<int> ok = 0;
  {
    // The jthreads join when the vector is destroyed at the end of this block, so ok is final
    // before it is compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        if (repo_->AppendCapture(Context(), tenant_, ScaleRecord("K-5"), false, Request())) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 2);  // the second is a replay
  EXPECT_EQ(Entries(), 2);
}

}  // namespace
}  // namespace veltrano::repository::weighing
