/*
 * Tests the fulfilment markers on two levels: their exact stored text, and the behaviour of
 * Fulfilments on the store that StoreTest provides. The fixture puts a counting wrapper and a
 * logger writing to a string between the tests and that store, so they can check how often it was
 * used and what was logged. Batches are prepared through a Repository on the bare store, which
 * keeps the preparation out of the count.
 */
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::repository::batches {
namespace {

using namespace veltrano::batchproduction;

FulfilmentKey keyOf(std::string_view number) { return NewFulfilmentKey(number).value(); }

// 09:15:30 with an offset of 3600 seconds is written as 10:15:30+01:00. The offset and the
// fraction are both non-zero so that losing either in the stored text would show.
const time::Time kAt = time::Date(2026, 3, 10, 9, 15, 30, 123456000).WithOffset(3600);

// Pins the stored text in both directions. A failure here means that markers already written may
// no longer read back the same way.
TEST(FulfilmentMarker, GoldenDocuments) {
  const FulfilmentKey key = keyOf("4711");
  const FulfilmentRecord booked{key, kAt, {{ParseNr("A-D01").value(), 2}, {ParseNr("B-D02").value(), 1}}, false};
  const std::string bookedText = R"({"record":"fulfilment","key":")" + key.String() +
                                 R"(","appliedAt":"2026-03-10T10:15:30.123456+01:00","allocations":[)"
                                 R"({"batchNumber":"A-D01","packages":2},{"batchNumber":"B-D02","packages":1}]})";
  // A declined marker still carries an empty allocations list and adds the flag, whereas the
  // booked one above has no declined field at all.
  const FulfilmentRecord declined{key, kAt, {}, true};
  const std::string declinedText =
      R"({"record":"fulfilment","key":")" + key.String() +
      R"(","appliedAt":"2026-03-10T10:15:30.123456+01:00","allocations":[],"declined":true})";
  for (const auto& [record, text] : {std::pair{booked, bookedText}, std::pair{declined, declinedText}}) {
    EXPECT_EQ(detail::EncodeMarker(record).value(), text);
    auto back = detail::DecodeMarker(text, key);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, record);
    EXPECT_TRUE(back->AppliedAt.Identical(kAt));
  }
}

TEST(FulfilmentMarker, RefusesWhatDoesNotBelongUnderItsKey) {
  const FulfilmentKey key = keyOf("4711");
  const std::string k = key.String();
  // The cases cover a foreign kind, another order's key, a marker both declined and booked, a
  // batch number in lower case that ParseNr rejects, and a time that is no time.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"record":"batch","key":")" + k + R"(","allocations":[]})",
       R"(batches: record "batch" is not a fulfilment marker)"},
      {R"({"record":"fulfilment","key":"other","allocations":[]})",
       "batches: the marker filed under \"" + k + "\" names another order"},
      {R"({"record":"fulfilment","key":")" + k +
           R"(","allocations":[{"batchNumber":"A-D01","packages":1}],"declined":true})",
       "batches: the marker filed under \"" + k + "\" is declined and booked at once"},
      {R"({"record":"fulfilment","key":")" + k + R"(","allocations":[{"batchNumber":"a-d01","packages":1}]})",
       "batches: unreadable allocation: "},
      {R"({"record":"fulfilment","key":")" + k + R"(","appliedAt":"yesterday"})",
       "batches: unreadable fulfilment marker: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto got = detail::DecodeMarker(text, key);
    ASSERT_FALSE(got) << text;
    // Compares only the beginning, because in the last two cases the text of the underlying error
    // follows.
    EXPECT_EQ(got.error().Text().substr(0, prefix.size()), prefix) << got.error().Text();
  }
}

// Forwards to a store and counts the reads and writes asked of it.
class CountingStore final : public store::Store {
 public:
  explicit CountingStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  // Counts how often the documents are asked for, which for Fulfilments is once per read outside a
  // transaction.
  store::Documents& Documents() override {
    ++uses;
    return inner_->Documents();
  }
  store::Journal& Journal() override { return inner_->Journal(); }
  // The function goes straight to the inner store, so a whole transaction counts as one use,
  // whatever it reads and writes.
  veltrano::Error InTx(const Context& ctx, const store::TxFunc& fn) override {
    ++uses;
    return inner_->InTx(ctx, fn);
  }
  veltrano::Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  // Leaves the inner store open, as the fixture shares it with the Repository.
  veltrano::Error Close() override { return {}; }

  int uses = 0;

 private:
  std::shared_ptr<store::Store> inner_;
};

// Gives an empty string when the error carries no application code, so a comparison fails with a
// readable message instead of a crash.
std::string codeOf(const veltrano::Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : std::string();
}

class FulfilmentsTest : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base class may skip or fail while preparing the store; nothing is built on it then.
    if (IsSkipped() || HasFatalFailure()) return;
    counting_ = std::make_shared<CountingStore>(store_);
    batches_ = std::make_shared<Repository>(store_);
    markers_ = std::make_shared<Fulfilments>(counting_, log::Logger(std::make_shared<log::TextHandler>(logs_)));
  }
  // Saves a released batch and returns it. The charge, which Save requires, is cut from the
  // number: "A-D01" gives "A".
  Batch stock(std::string_view number, int packages, int sold) {
    Batch b;
    b.Nr = ParseNr(number).value();
    b.Charge = ParseCharge(number.substr(0, number.rfind("-D"))).value();
    b.Product.Name = "Bedrocan";
    b.Product.Kind = Kind::kFlower;
    b.PackageCount = packages;
    b.SoldCount = sold;
    b.Status = Status::kReleased;
    EXPECT_TRUE(batches_->Save(Context(), tenant_, b).ok());
    return b;
  }
  int errorRecords() const {
    const std::string text = logs_.str();
    int n = 0;
    // Continues one character after the last match; starting at the match itself would find it for
    // ever.
    for (std::size_t at = text.find("level=ERROR"); at != std::string::npos; at = text.find("level=ERROR", at + 1)) ++n;
    return n;
  }

  std::ostringstream logs_;
  std::shared_ptr<CountingStore> counting_;
  std::shared_ptr<Repository> batches_;
  std::shared_ptr<Fulfilments> markers_;
};

// Two kinds of damage, one through each read: a marker naming another order, then one both
// declined and booked. The log count rises by exactly one per failed call.
TEST_F(FulfilmentsTest, UnreadableMarkersAreLoggedOnceAndInternal) {
  const FulfilmentKey key = keyOf("4711");
  Seed(tenant_, store::kBatches, "fulfilment:" + key.String(),
       R"({"record":"fulfilment","key":"another","appliedAt":"2026-03-10T10:15:30Z","allocations":[]})");
  auto one = markers_->Marker(Context(), tenant_, key);
  ASSERT_FALSE(one);
  EXPECT_EQ(codeOf(one.error()), "internal.error");
  EXPECT_EQ(errorRecords(), 1);
  EXPECT_NE(logs_.str().find("batches: unreadable Defektur fulfilment marker"), std::string::npos) << logs_.str();
  EXPECT_NE(logs_.str().find("marker=fulfilment:" + key.String()), std::string::npos) << logs_.str();

  const FulfilmentKey both = keyOf("4712");
  Seed(tenant_, store::kBatches, "fulfilment:" + both.String(),
       R"({"record":"fulfilment","key":")" + both.String() +
           R"(","allocations":[{"batchNumber":"A-D01","packages":1}],"declined":true})");
  // The second order has no marker, so the failure comes from the damaged one alone.
  auto many = markers_->Markers(Context(), tenant_, {both, keyOf("4713")});
  ASSERT_FALSE(many);
  EXPECT_EQ(codeOf(many.error()), "internal.error");
  EXPECT_EQ(errorRecords(), 2);
}

TEST_F(FulfilmentsTest, EmptyKeysReadNothing) {
  EXPECT_TRUE(markers_->Markers(Context(), tenant_, {FulfilmentKey(), FulfilmentKey()}).value().empty());
  EXPECT_FALSE(markers_->Marker(Context(), tenant_, FulfilmentKey()).value().has_value());
  EXPECT_TRUE(markers_->Batches(Context(), tenant_, {Nr()}).value().empty());
  // Empty keys and numbers must be answered without using the store at all.
  EXPECT_EQ(counting_->uses, 0);
  // The tenant is checked as well: a usable key without a tenant is refused, not answered as a
  // missing marker.
  EXPECT_EQ(codeOf(markers_->Marker(Context(), tenant::ID(), keyOf("1")).error()), "tenant.unknown");
}

TEST_F(FulfilmentsTest, FailuresAnswerInTheirOwnTerms) {
  // 10 packages with 9 sold leave one, which the first commit takes. The later orders then meet an
  // empty batch.
  const Batch a = stock("A-D01", 10, 9);
  const FulfilmentCommit first{FulfilmentRecord{keyOf("1"), kAt, {{a.Nr, 1}}, false}, {}};
  ASSERT_TRUE(markers_->Commit(Context(), tenant_, first).ok());

  // Nothing is left by now, yet the repeated order must hear that it was already applied, not that
  // stock is short.
  const veltrano::Error again = markers_->Commit(Context(), tenant_, first);
  EXPECT_TRUE(errors::Is(again, kErrFulfilmentApplied));
  EXPECT_EQ(again.Text().rfind("defektur: fulfilment already applied: ", 0), 0U) << again.Text();

  const veltrano::Error insufficient =
      markers_->Commit(Context(), tenant_, FulfilmentCommit{FulfilmentRecord{keyOf("2"), kAt, {{a.Nr, 1}}, false}, {}});
  // The outer code is the general one; the stock code has to be found in the typed error inside.
  EXPECT_EQ(codeOf(insufficient), "internal.error");
  const auto* e = errors::As<batchproduction::Error>(insufficient);
  ASSERT_NE(e, nullptr) << insufficient.Text();
  EXPECT_EQ(e->Code, "batch.stock_insufficient");

  const veltrano::Error missing =
      markers_->Commit(Context(), tenant_,
                       FulfilmentCommit{FulfilmentRecord{keyOf("3"), kAt, {{ParseNr("N-D01").value(), 1}}, false}, {}});
  EXPECT_EQ(codeOf(missing), "internal.error");
  EXPECT_TRUE(errors::Is(missing, store::kErrNotFound));
  // The marker was put before the missing batch was noticed, so its absence shows that the
  // transaction was rolled back.
  EXPECT_FALSE(markers_->Marker(Context(), tenant_, keyOf("3")).value().has_value());
}

// Two packages are left and both orders want two, so exactly one can succeed.
TEST_F(FulfilmentsTest, TwoOrdersRaceForTheLastPackages) {
  const Batch a = stock("A-D01", 10, 8);
  veltrano::Error errs[2];
  {
    // Both threads are joined when the block closes, so the results are read only after they have
    // been written.
    std::jthread t1([&] {
      errs[0] = markers_->Commit(Context(), tenant_,
                                 FulfilmentCommit{FulfilmentRecord{keyOf("1"), kAt, {{a.Nr, 2}}, false}, {}});
    });
    std::jthread t2([&] {
      errs[1] = markers_->Commit(Context(), tenant_,
                                 FulfilmentCommit{FulfilmentRecord{keyOf("2"), kAt, {{a.Nr, 2}}, false}, {}});
    });
  }
  EXPECT_NE(errs[0].ok(), errs[1].ok()) << errs[0].Text() << " / " << errs[1].Text();
  const veltrano::Error& lost = errs[0] ? errs[0] : errs[1];
  // Timing decides how the loser fails: on a conflicting write, or on a stock check that already
  // sees the winner's booking.
  EXPECT_TRUE(errors::Is(lost, kErrStockMoved) || errors::As<batchproduction::Error>(lost) != nullptr) << lost.Text();
  // 8 sold plus the winner's 2 make 10; a sum of 12 would mean that both were booked.
  EXPECT_EQ(batches_->Get(Context(), tenant_, a.Nr).value()->SoldCount, 10);
}

}  // namespace
}  // namespace veltrano::repository::batches
