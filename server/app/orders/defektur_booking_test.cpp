/*
 * These tests pin down which orders are classified, which reach Fulfil, which come back and what
 * is logged. Most of them drive bookDefekturOrders through bookingRig, which joins a table-driven
 * fake with a recording logger. The order of the recorded calls matters as much as the result,
 * since the splitting and the second look show only there. The last test replaces the fake with
 * the real service on a database, to show that both hooks together book an order once.
 */
#include "server/app/orders/defektur_booking.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/batchproduction/batchproductiontest/fulfilment_fakes.h"
#include "server/internal/domain/batchproduction/batchproductiontest/shelf.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

Error refusal(std::string_view code) { return batchproduction::Error(code); }

// Classifies and books by table, and records every call.
class fakeFulfilment final : public httpapi::BatchProductionFulfilment {
 public:
  // The call is recorded before a failure is looked up, so failed reads count in classified as
  // well. One listed number fails the whole chunk. A number without an entry in codes gets one
  // empty match, which is enough to be booked.
  Result<std::vector<batchproduction::CoverageOrder>> Classify(const Context&, const tenant::ID&,
                                                               const std::vector<std::string>& numbers) override {
    classified.push_back(numbers);
    for (const auto& [number, err] : classifyFailures) {
      if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) return Fail(err);
    }
    std::vector<batchproduction::CoverageOrder> out;
    for (const std::string& n : numbers) {
      batchproduction::CoverageOrder o;
      o.Number = n;
      if (auto code = codes.find(n); code != codes.end()) {
        o.Code = code->second;
      } else {
        o.Matches = {batchproduction::Match{}};
      }
      out.push_back(o);
    }
    return out;
  }
  Result<batchproduction::FulfilmentResult> Fulfil(const Context&, const tenant::ID&,
                                                   std::string_view number) override {
    // Attempts are recorded, not successes: a number whose booking fails is in this list too.
    booked.emplace_back(number);
    if (auto f = fulfilFailures.find(std::string(number)); f != fulfilFailures.end()) return Fail(f->second);
    return batchproduction::FulfilmentResult{};
  }

  std::map<std::string, Error> classifyFailures;  // a chunk holding the number fails
  std::map<std::string, std::string> codes;       // plan code of an order without matches
  std::map<std::string, Error> fulfilFailures;
  std::vector<std::vector<std::string>> classified;
  std::vector<std::string> booked;
};

// For example, numbers(5, 21) gives B-21 to B-25.
std::vector<std::string> numbers(int n, int from = 1) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back("B-" + std::to_string(i));
  return out;
}

std::vector<std::size_t> sizes(const std::vector<std::vector<std::string>>& calls) {
  std::vector<std::size_t> out;
  for (const auto& c : calls) out.push_back(c.size());
  return out;
}

// Each rig has its own fake and recorder, so several can be used in one test without mixing their
// calls or messages.
struct bookingRig {
  fakeFulfilment f;
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
  std::vector<std::string> book(const std::vector<std::string>& n) {
    return bookDefekturOrders(Context(), f, kPharmacy, n, log::Logger(logs));
  }
  std::vector<std::string> messages() {
    // The records are read under the recorder's own mutex.
    std::lock_guard lock(logs->mu);
    std::vector<std::string> out;
    for (const auto& r : logs->records) out.push_back(r.message);
    return out;
  }
};

TEST(DefekturBooking, ChunksOfTwentyInOrder) {
  bookingRig rg;
  const auto all = numbers(45);
  EXPECT_TRUE(rg.book(all).empty());
  // The last chunk holds the remainder, and the second starts at B-21, so no number is lost or
  // repeated at a border.
  EXPECT_EQ(sizes(rg.f.classified), (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(rg.f.classified[1].front(), "B-21");
  EXPECT_EQ(rg.f.booked, all);
  EXPECT_TRUE(rg.messages().empty());
}

TEST(DefekturBooking, ChunkNotHeldLocallyFallsBackToSingleNumbers) {
  bookingRig rg;
  // The error is wrapped on purpose: the fallback has to recognise it inside another error.
  rg.f.classifyFailures["B-2"] = errors::Errorf("classify: %w", shop::kErrOrderNotKnown);
  EXPECT_TRUE(rg.book(numbers(3)).empty());
  // The chunk of three fails because of B-2, then each number is classified alone. B-1 and B-3 now
  // get a match, while B-2 fails again and is booked without coverage.
  EXPECT_EQ(rg.f.classified, (std::vector<std::vector<std::string>>{{"B-1", "B-2", "B-3"}, {"B-1"}, {"B-2"}, {"B-3"}}));
  EXPECT_EQ(rg.f.booked, (std::vector<std::string>{"B-1", "B-2", "B-3"}))
      << "the single number goes straight to Fulfil";

  // A cold snapshot takes the same path as an order the shop does not know. With one number there
  // is nothing to split, so one read and one booking remain.
  bookingRig cold;
  cold.f.classifyFailures["B-1"] = apperr::New("data.snapshot_cold");
  EXPECT_TRUE(cold.book({"B-1"}).empty());
  EXPECT_EQ(cold.f.classified.size(), 1u);
  EXPECT_EQ(cold.f.booked, std::vector<std::string>{"B-1"});
}

TEST(DefekturBooking, InsufficientStockIsRetriedAloneAfterTheChunk) {
  bookingRig rg;
  rg.f.codes["B-2"] = "batch.plan_insufficient_stock";
  rg.f.codes["B-3"] = "batch.plan_no_match";
  EXPECT_TRUE(rg.book(numbers(4)).empty());
  // B-2 is asked about twice and gets the same answer, which ends it. B-3 has no match, so it is
  // not asked about again.
  EXPECT_EQ(rg.f.classified, (std::vector<std::vector<std::string>>{{"B-1", "B-2", "B-3", "B-4"}, {"B-2"}}));
  EXPECT_EQ(rg.f.booked, (std::vector<std::string>{"B-1", "B-4"})) << "no match and no stock: nothing to book";

  bookingRig alone;
  alone.f.codes["B-1"] = "batch.plan_insufficient_stock";
  EXPECT_TRUE(alone.book({"B-1"}).empty());
  EXPECT_EQ(alone.f.classified.size(), 1u) << "a chunk of one is not retried";
}

// The table covers errors from Fulfil, the two rigs after it errors from Classify. In each case
// left is the returned list and logged the exact messages.
TEST(DefekturBooking, RefusalsAndFailures) {
  struct Case {
    const char* name;
    Error fulfil;
    std::vector<std::string> left;
    std::vector<std::string> logged;
  };
  // The cases fall into three groups: returned with a warning, dropped silently, and dropped with
  // a warning. The wrapped "no match" shows that the code is read through an outer error.
  const std::vector<Case> cases = {
      {"store unreachable",
       errors::New("store: connection refused"),
       {"B-1"},
       {"defektur: stock of an order that left the pharmacy not booked yet"}},
      {"internal batch error",
       refusal("internal.error"),
       {"B-1"},
       {"defektur: stock of an order that left the pharmacy not booked yet"}},
      {"not fulfilled", refusal("batch.order_not_fulfilled"), {}, {}},
      {"weighed", refusal("batch.plan_weighed"), {}, {}},
      {"no match", errors::Errorf("book: %w", refusal("batch.plan_no_match")), {}, {}},
      {"insufficient stock", refusal("batch.plan_insufficient_stock"), {}, {}},
      {"other refusal",
       refusal("batch.order_source_mismatch"),
       {},
       {"defektur: stock of an order that left the pharmacy not booked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bookingRig rg;
    rg.f.fulfilFailures["B-1"] = c.fulfil;
    EXPECT_EQ(rg.book({"B-1"}), c.left);
    EXPECT_EQ(rg.messages(), c.logged);
  }

  bookingRig infra;  // an unreadable coverage returns the whole chunk for a retry
  infra.f.classifyFailures["B-2"] = errors::New("store: timeout");
  // The 25 numbers form chunks of 20 and 5. B-2 spoils the first, which comes back whole and
  // unbooked, while the second is still booked: a failed chunk does not stop the next.
  EXPECT_EQ(infra.book(numbers(25)), numbers(20));
  EXPECT_EQ(infra.messages(),
            std::vector<std::string>{"defektur: coverage of orders that left the pharmacy unreadable"});
  EXPECT_EQ(infra.f.booked, numbers(5, 21));

  // When the coverage read itself is refused by the domain, both numbers are dropped and one
  // warning covers the chunk.
  bookingRig refused;
  refused.f.classifyFailures["B-1"] = refusal("batch.classify_request_invalid");
  EXPECT_TRUE(refused.book(numbers(2)).empty());
  EXPECT_EQ(refused.messages().size(), 1u);
}

TEST(DefekturBooking, Hooks) {
  auto f = std::make_shared<fakeFulfilment>();
  f->fulfilFailures["B-7"] = errors::New("store: down");
  auto logs = std::make_shared<log::Recorder>();
  fulfilledHook onFulfilment = defekturOnFulfilment(f, log::Logger(logs));
  ASSERT_TRUE(onFulfilment);
  // The hook returns nothing, so the failed booking of B-7 shows only in the recorded attempt.
  onFulfilment(Context(), kPharmacy, orders::ParseOrderNumber("B-7").value());
  EXPECT_EQ(f->booked, std::vector<std::string>{"B-7"});
  handoverBooking onHandover = defekturOnHandover(f, log::Logger(logs));
  // The same failure does come back through the handover hook, and B-8 is booked although B-7
  // before it failed.
  EXPECT_EQ(onHandover(Context(), kPharmacy, {"B-7", "B-8"}), std::vector<std::string>{"B-7"});
  // Without a service both factories give an empty function, which tests as false.
  EXPECT_FALSE(defekturOnFulfilment(nullptr));
  EXPECT_FALSE(defekturOnHandover(nullptr));
}

// The landed fulfilment over the batch store and its ledger on PostgreSQL.
class DefekturBookingOnTheLedger : public store::postgres::fixture::MigratedTest {};

TEST_F(DefekturBookingOnTheLedger, AnOrderOfferedTwiceIsBookedOnce) {
  auto st = OpenApp();
  ASSERT_NE(st, nullptr);
  const tenant::ID t = FreshTenant();
  namespace bt = batchproduction::batchproductiontest;
  // A fixed clock keeps the outcome independent of the day the test runs.
  auto clock = std::make_shared<time::FakeClock>(time::Date(2026, 4, 1, 12, 0, 0));
  auto batches = std::make_shared<repository::batches::Repository>(st);
  // The service below gets this same ledger object, so the marker read at the end is the one the
  // booking wrote.
  auto ledger = std::make_shared<batchproduction::Ledger>(clock, std::make_shared<repository::batches::Fulfilments>(st),
                                                          bt::ReleaseVerifiers());
  batchproduction::Batch b = bt::Signed(t, bt::OpenBatch("A-D01", 5'000, 10, time::Date(2026, 5, 1)));
  // Save answers an error value, so false means that it was stored.
  ASSERT_FALSE(batches->Save(Context(), t, b));
  auto preview = std::make_shared<bt::FakePreviewSource>();
  auto source = std::make_shared<bt::FakeOrderSource>();
  // Preview and source hold the same delivered order, so the coverage read and the booking see the
  // same lines. The line uses the figure 5'000 that the batch was opened with, and the booking is
  // expected to take one package.
  const batchproduction::SourceOrder order{
      "B-1", orders::Status::kDelivered, batchproduction::Customer{"Anna", "Weber"}, {bt::TestLine(5'000)}};
  preview->Orders["B-1"] = order;
  source->Orders["B-1"] = order;
  auto fulfilment = batchproduction::NewFulfilment({.Shelf = batches,
                                                    .Ledger = ledger,
                                                    .Preview = preview,
                                                    .Source = source,
                                                    .Fillings = std::make_shared<bt::FakeFillingRecords>(),
                                                    .Verifiers = bt::ReleaseVerifiers(),
                                                    .Clock = clock});
  ASSERT_TRUE(fulfilment) << fulfilment.error().Text();
  // The service is moved into the port, so fulfilment must not be used after this line.
  auto port = std::make_shared<landedFulfilment>(std::move(*fulfilment));

  auto logs = std::make_shared<log::Recorder>();
  // The first offer comes from the status hook, the second from the handover hook below, both
  // through the same port.
  defekturOnFulfilment(port, log::Logger(logs))(Context(), t, orders::ParseOrderNumber("B-1").value());
  // The repeated offer must leave nothing over: an order already booked is not handed back for
  // another try.
  EXPECT_TRUE(defekturOnHandover(port, log::Logger(logs))(Context(), t, {"B-1"}).empty());
  EXPECT_EQ(logs->Count(), 0u);
  auto stored = batches->Get(Context(), t, b.Nr);
  // Two things are tested: that the read worked and that it found a batch. The marker below is
  // checked in the same way.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->SoldCount, 1) << "one package booked, once";
  auto marker = ledger->Get(Context(), t, "B-1");
  ASSERT_TRUE(marker && *marker);
  // A second booking would show either in the sold count or as a further allocation.
  EXPECT_EQ((*marker)->Allocations.size(), 1u);
}

}  // namespace
}  // namespace veltrano::app
