/*
 * Tests the log adapter against a real repository on a test store, and the order lookup against a
 * fake reader with one settable answer. The log test writes three attempts, two through the
 * adapter and one straight into the repository, then reads them back by list and by id. The lookup
 * test walks the failures in the order the code meets them before it checks the channel mapping.
 */
#include "server/app/printing/printlog.h"

#include <gtest/gtest.h>

#include "server/internal/domain/orders/orders.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::app {
namespace {

class PrintLogAdapter : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base returns from the base's SetUp alone, so without this
    // check the code below would go on with a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = repository::printing::New(store_);
    log_ = std::make_shared<printLog>(repo_);
  }
  std::shared_ptr<repository::printing::Repository> repo_;
  std::shared_ptr<printLog> log_;
};

// Both variants share every field except the outcome and its error text, so the stored records can
// be compared with a fresh entry.
printing::LogEntry entry(bool ok) {
  printing::LogEntry e;
  e.Order = "1001";
  e.Doc = documents::kLabel;
  e.Printer = "Zebra";
  e.Station = "st-1";
  e.Copies = 2;
  e.ItemIndex = 0;
  e.OK = ok;
  if (!ok) e.Error = "paper out";
  return e;
}

TEST_F(PrintLogAdapter, StoresTypeNamesAndListsWithTheWholeSummary) {
  const time::Time at = time::Date(2026, 3, 4, 5, 6, 7);
  ASSERT_FALSE(log_->Record(Context(), tenant_, entry(true), at));
  ASSERT_FALSE(log_->Record(Context(), tenant_, entry(false), at));
  // Written past the adapter, because the adapter takes its names from a document type and could
  // not easily produce "gadget".
  repository::printing::Attempt foreign;
  foreign.DocType = "gadget";
  foreign.Copies = 1;
  foreign.OK = false;
  // Success reads as true here and as false above: the repository returns a result, the adapter an
  // error.
  ASSERT_TRUE(repo_->Record(Context(), tenant_, foreign, at));

  auto stored = repo_->Get(Context(), tenant_, "pl-1");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->DocType, "label");
  EXPECT_TRUE(stored->AgentLabel.empty() && stored->AgentURL.empty());

  // The filter leaves two of the three attempts, while the summary below must still count all
  // three.
  auto failed = log_->List(Context(), tenant_, printing::LogQuery{10, "", true});
  ASSERT_TRUE(failed) << failed.error().Text();
  ASSERT_EQ(failed->Records.size(), 2U);
  EXPECT_EQ(failed->Records[0].Doc, documents::Type());  // the foreign type, newest first
  EXPECT_EQ(failed->Records[1].Doc, documents::kLabel);
  EXPECT_EQ(failed->Records[1].Error, "paper out");
  EXPECT_EQ(failed->Summary.Total, 3);
  EXPECT_EQ(failed->Summary.OK, 1);
  EXPECT_EQ(failed->Summary.Failed, 2);

  auto one = log_->Get(Context(), tenant_, "pl-1");
  ASSERT_TRUE(one);
  // Compares the part shared with the entry that was written; the time belongs to the record alone
  // and is checked separately.
  EXPECT_EQ(static_cast<const printing::LogEntry&>(*one), entry(true));
  EXPECT_EQ(one->At, at);
  EXPECT_FALSE(log_->Get(Context(), tenant_, "pl-x"));
}

class fakeOrders final : public orders::Reader {
 public:
  // Starts as a failure, so a lookup that wrongly reached the reader with unparsable text would
  // return "unset" and not the expected unknown-order error.
  Result<orders::Order> answer = Fail(errors::New("unset"));
  Result<orders::Order> Order(const Context&, const tenant::ID&, const orders::OrderNumber&) override { return answer; }
  Result<std::vector<orders::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status,
                                                    const orders::Query&) override {
    return std::vector<orders::Order>{};
  }
};

orders::Order orderOf(std::string_view number, orders::Channel channel) {
  orders::Order o;
  o.Number = orders::ParseOrderNumber(number).value();
  o.Channel = channel;
  return o;
}

TEST(BatchOrders, ConfirmsKnownOrders) {
  auto src = std::make_shared<fakeOrders>();
  batchOrders batch(src);
  const tenant::ID t;
  for (const char* unparsable : {"   ", "10\n01"}) {
    auto r = batch.BatchOrder(Context::Background(), t, unparsable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), printing::ErrUnknownOrder);
  }
  // Wrapped on purpose: a plain comparison with kErrNotFound would miss it.
  src->answer = Fail(errors::Errorf("shop: %w", orders::kErrNotFound));
  EXPECT_EQ(batch.BatchOrder(Context::Background(), t, "1001").error(), printing::ErrUnknownOrder);
  const Error down = errors::New("shop: unreachable");
  src->answer = Fail(down);
  EXPECT_EQ(batch.BatchOrder(Context::Background(), t, "1001").error(), down);
  // The reader answers with 1002 although 1001 is asked for below.
  src->answer = orderOf("1002", orders::Channel::kPickup);
  const auto differing = batch.BatchOrder(Context::Background(), t, "1001");
  ASSERT_FALSE(differing);
  const auto* mismatch = errors::As<orders::OrderError>(differing.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Code, orders::kCodeSourceMismatch);
  struct row {
    orders::Channel in;
    stations::Channel out;
  } rows[] = {{orders::Channel::kPickup, stations::Channel::kPickup},
              {orders::Channel::kShipping, stations::Channel::kShipping},
              {orders::Channel::kUnknown, stations::Channel::kUnknown}};
  for (const auto& r : rows) {
    src->answer = orderOf("1001", r.in);
    auto b = batch.BatchOrder(Context::Background(), t, "1001");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Number, "1001");
    EXPECT_TRUE(b->Ready);
    EXPECT_EQ(b->Channel, r.out);
  }
}

}  // namespace
}  // namespace veltrano::app
