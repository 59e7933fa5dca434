/*
 * Tests the fulfilment ledger and service on in-memory fakes: key building, allocation sums,
 * booking, declining, classification and races. Bench wires one fake repository in as both the
 * shelf and the ledger's store, so what the ledger books is what the service plans from next.
 * Tests put signed batches and orders in, call the ledger or the service, then check the result
 * together with the stored sold count. The batches hold 10 packages, so the expected sold counts
 * are 10 minus the packages left at the start, plus what was booked.
 */
#include "server/internal/domain/batchproduction/fulfilment.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/internal/domain/batchproduction/batchproductiontest/fulfilment_fakes.h"
#include "server/internal/domain/batchproduction/batchproductiontest/shelf.h"

namespace veltrano::batchproduction {
namespace {

using batchproductiontest::FakeFillingRecords;
using batchproductiontest::FakeFulfilmentRepository;
using batchproductiontest::FakeOrderSource;
using batchproductiontest::FakePreviewSource;
using batchproductiontest::OpenBatch;
using batchproductiontest::ReleaseVerifiers;
using batchproductiontest::Signed;
using batchproductiontest::TestProduct;

// The fixed clock value lies before both expiry dates, so batches built with them are usable, and
// kMay expires ahead of kJune.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time kNow = time::Date(2026, 4, 1, 12, 0, 0);
const time::Time kMay = time::Date(2026, 5, 1);
const time::Time kJune = time::Date(2026, 6, 1);

Nr nr(std::string_view text) { return ParseNr(text).value(); }

// left is what remains of 10 packages: released("A-D01", 2) has 8 sold. The sold count is set
// after signing and such batches still book, so the release signature does not depend on it.
Batch released(std::string_view number, int left, time::Time until = kMay) {
  Batch b = Signed(kPharmacy, OpenBatch(number, 5'000, 10, until));
  b.SoldCount = 10 - left;
  return b;
}

OrderItem line(std::int64_t mg) { return batchproductiontest::TestLine(mg); }

// A line whose product matches none of the batches in these tests, used to leave an order partly
// or wholly uncovered.
OrderItem unknownLine() { return OrderItem{"Pedanios", "", "", "", Milligrams(5'000)}; }

SourceOrder sourceOrder(std::string number, orders::Status status, std::vector<OrderItem> items) {
  return SourceOrder{std::move(number), status, Customer{"Anna", "Weber"}, std::move(items)};
}

// Members are initialised from top to bottom, so clock and repo must stay above the ledger that is
// built from them.
struct Bench {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(kNow);
  std::shared_ptr<FakeFulfilmentRepository> repo = std::make_shared<FakeFulfilmentRepository>();
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>(clock, repo, ReleaseVerifiers());
  std::shared_ptr<FakePreviewSource> preview = std::make_shared<FakePreviewSource>();
  std::shared_ptr<FakeOrderSource> source = std::make_shared<FakeOrderSource>();
  std::shared_ptr<FakeFillingRecords> fillings = std::make_shared<FakeFillingRecords>();

  FulfilmentDeps deps() const {
    // repo is passed as the shelf here and is also inside the ledger, which makes bookings visible
    // to later planning.
    return FulfilmentDeps{repo, ledger, preview, source, fillings, ReleaseVerifiers(), clock};
  }
  Fulfilment service() const { return NewFulfilment(deps()).value(); }

  void put(const Batch& b) const { repo->Put(kPharmacy, b); }
  int sold(std::string_view number) const { return repo->Stored(kPharmacy, nr(number)).value().SoldCount; }
  // Puts the order into both sources. Tests that need them to disagree write to one of the two
  // maps directly.
  void order(const SourceOrder& o) const {
    preview->Orders[o.Number] = o;
    source->Orders[o.Number] = o;
  }
};

TEST(NewFulfilmentKey, HashesTheTrimmedNumber) {
  const std::string digest = "de650d61f5bd166a91f8ccec3158297db18b9d50eaedca238cd29dc3a214a916";
  EXPECT_EQ(NewFulfilmentKey("4711").value().String(), digest);
  EXPECT_EQ(NewFulfilmentKey(" \t4711\n ").value().String(), digest);
  // 128 bytes is the longest number accepted; the list below has the 129-byte one.
  EXPECT_TRUE(NewFulfilmentKey(std::string(128, '7')));
  for (const std::string& bad : {std::string("47\t11"), std::string(129, '7'), std::string(), std::string("  "),
                                 std::string("47\x7f"
                                             "11"),
                                 std::string("47\u202811")}) {
    auto key = NewFulfilmentKey(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(CodeOf(key.error()), "batch.order_number_invalid");
  }
}

TEST(NormaliseAllocations, AddsUpPerBatchWithinBounds) {
  // A's 2 and 3 add up to 5 and A stays ahead of B, as it was seen first.
  auto sum = detail::NormaliseAllocations({{nr("A-D01"), 2}, {nr("B-D01"), 1}, {nr("A-D01"), 3}});
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, (std::vector<Allocation>{{nr("A-D01"), 5}, {nr("B-D01"), 1}}));

  struct Case {
    const char* name;
    std::vector<Allocation> in;
    int got, expected;
    std::string number;
  };
  // Only the sum case names a batch, since the other bounds are reported without one. An empty
  // number is refused without figures, hence 0 and 0 in the last case.
  const Case cases[] = {
      {"sum above 100", {{nr("A-D01"), 60}, {nr("A-D01"), 41}}, 101, 100, "A-D01"},
      {"none", {}, 0, 100, ""},
      {"too many", std::vector<Allocation>(101, {nr("A-D01"), 1}), 101, 100, ""},
      {"no packages", {{nr("A-D01"), 0}}, 0, 100, ""},
      {"too many packages", {{nr("A-D01"), 101}}, 101, 100, ""},
      {"no number", {{Nr(), 1}}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto out = detail::NormaliseAllocations(c.in);
    ASSERT_FALSE(out) << c.name;
    const Error* e = errors::As<Error>(out.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, "batch.allocations_invalid") << c.name;
    EXPECT_EQ(e->Got, c.got) << c.name;
    EXPECT_EQ(e->Expected, c.expected) << c.name;
    EXPECT_EQ(e->Nr.String(), c.number) << c.name;
  }
}

TEST(Ledger, AppliesOnceAndReturnsTheFirstBooking) {
  Bench b;
  b.put(released("A-D01", 5));
  auto first = b.ledger->Apply(Context(), kPharmacy, "4711", {{nr("A-D01"), 2}});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->AlreadyApplied);
  EXPECT_EQ(first->AppliedAt, kNow);

  // Moving the clock makes a wrongly renewed booking time visible: the second result must still
  // carry kNow.
  b.clock->Advance(std::chrono::hours(1));
  // Padded number and another amount: the call must find the same marker and ignore the 3
  // packages.
  auto second = b.ledger->Apply(Context(), kPharmacy, " 4711 ", {{nr("A-D01"), 3}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (FulfilmentResult{true, kNow, {{nr("A-D01"), 2}}}));
  // 5 were sold at the start and the first booking added 2; the second added nothing.
  EXPECT_EQ(b.sold("A-D01"), 7);
  EXPECT_EQ(b.repo->Stored(kPharmacy, nr("A-D01"))->UpdatedAt, kNow);
  auto got = b.ledger->Get(Context(), kPharmacy, "4711");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, *second);
  EXPECT_FALSE(b.ledger->Get(Context(), kPharmacy, "4712").value().has_value());
}

TEST(Ledger, RefusalsBookNothing) {
  Bench b;
  Batch tampered = released("T-D01", 5);
  // Changed after signing, so the release no longer verifies although the batch has stock.
  tampered.StorageLocation = "moved after the release";
  b.put(tampered);
  b.put(released("A-D01", 2));
  // Expired an hour before the clock's time; used below to show that expiry does not stop a
  // booking.
  b.put(released("X-D01", 2, kNow - std::chrono::hours(1)));
  struct Case {
    std::vector<Allocation> in;
    std::string code;
    std::string number;
    int remaining;
  };
  // In the first case A would pass and T fails after it, which shows that a refusal at a later
  // allocation books nothing of the earlier one.
  const Case cases[] = {
      {{{nr("A-D01"), 1}, {nr("T-D01"), 1}}, "batch.release_integrity_invalid", "T-D01", 0},
      {{{nr("A-D01"), 3}}, "batch.stock_insufficient", "A-D01", 2},
      {{{nr("N-D01"), 1}}, "batch.not_found", "N-D01", 0},
  };
  for (const Case& c : cases) {
    auto out = b.ledger->Apply(Context(), kPharmacy, "1", c.in);
    ASSERT_FALSE(out) << c.code;
    const Error* e = errors::As<Error>(out.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Nr.String(), c.number);
    EXPECT_EQ(e->Remaining, c.remaining);
  }
  EXPECT_EQ(b.repo->Commits(), 0);
  // Still the 8 sold at the start, as none of the refused calls reached a commit.
  EXPECT_EQ(b.sold("A-D01"), 8);

  // An expired batch still books: the order has left the pharmacy.
  EXPECT_TRUE(b.ledger->Apply(Context(), kPharmacy, "2", {{nr("X-D01"), 2}}));
  // 8 sold plus the 2 booked uses up the batch exactly, so taking the last package is allowed.
  EXPECT_EQ(b.sold("X-D01"), 10);

  // An empty tenant ID is refused by the pharmacy check, ahead of any marker lookup.
  auto tenantless = b.ledger->Apply(Context(), tenant::ID(), "3", {{nr("A-D01"), 1}});
  EXPECT_EQ(CodeOf(tenantless.error()), "tenant.unknown");
}

TEST(Ledger, CommitRacesAndMovedStock) {
  Bench b;
  b.put(released("A-D01", 5));
  b.repo->MoveStock(1);
  // The ledger does not retry when the stock moved: the error reaches the caller and the sold
  // count stays at 5.
  auto moved = b.ledger->Apply(Context(), kPharmacy, "1", {{nr("A-D01"), 1}});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(errors::Is(moved.error(), kErrStockMoved));
  EXPECT_EQ(b.sold("A-D01"), 5);

  // Another booking of the order lands between the read and the commit: its marker is the answer.
  const FulfilmentRecord winner{
      NewFulfilmentKey("1").value(), kNow - std::chrono::minutes(1), {{nr("A-D01"), 4}}, false};
  // The hook itself commits. std::exchange lets only its first run through, so the inner commit
  // cannot set off the hook again without end.
  bool once = false;
  b.repo->BeforeCommit([&] {
    if (std::exchange(once, true)) return;
    ASSERT_TRUE(b.repo->Commit(Context(), kPharmacy, FulfilmentCommit{winner, {}}).ok());
  });
  auto lost = b.ledger->Apply(Context(), kPharmacy, "1", {{nr("A-D01"), 1}});
  ASSERT_TRUE(lost) << lost.error().Text();
  // The loser gets the winner's time and its 4 packages, marked as already applied, not the 1
  // package it asked for.
  EXPECT_EQ(*lost, (FulfilmentResult{true, winner.AppliedAt, winner.Allocations}));
  // 5 + 4 = 9. The winner's commit passed no batches, so the fake books from the allocations in
  // the record.
  EXPECT_EQ(b.sold("A-D01"), 9);
}

TEST(Ledger, DeclineAndDeclinedOrders) {
  Bench b;
  b.put(released("A-D01", 5));
  EXPECT_EQ(b.ledger->Decline(Context(), kPharmacy, "4711"), false);
  // Declining twice is no error and still answers false, since no booking exists.
  EXPECT_EQ(b.ledger->Decline(Context(), kPharmacy, "4711"), false);
  // A booking after a decline returns the decline and books nothing.
  auto after = b.ledger->Apply(Context(), kPharmacy, "4711", {{nr("A-D01"), 1}});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->AlreadyApplied);
  EXPECT_TRUE(after->Allocations.empty());
  EXPECT_EQ(b.sold("A-D01"), 5);

  ASSERT_TRUE(b.ledger->Apply(Context(), kPharmacy, "4712", {{nr("A-D01"), 1}}));
  // An order already booked answers true, and the booking stays as it was, as the next check
  // shows.
  EXPECT_EQ(b.ledger->Decline(Context(), kPharmacy, "4712"), true);
  EXPECT_EQ(b.ledger->Get(Context(), kPharmacy, "4712").value()->Allocations.size(), 1U);

  auto declined =
      b.ledger->DeclinedOrders(Context(), kPharmacy, {"4711", "bad\tnumber", " 4711 ", "4712", "4713", "4711"});
  ASSERT_TRUE(declined);
  // Both spellings of the declined order come back as given. The booked 4712, the open 4713 and
  // the unusable number are left out.
  EXPECT_EQ(*declined, (std::set<std::string>{"4711", " 4711 "}));
  const std::vector<std::vector<std::string>> asked = b.repo->MarkersAsked();
  ASSERT_EQ(asked.size(), 1U);
  // Six numbers were given but three distinct keys were asked for, in first-seen order and in one
  // query.
  EXPECT_EQ(asked[0], (std::vector<std::string>{NewFulfilmentKey("4711")->String(), NewFulfilmentKey("4712")->String(),
                                                NewFulfilmentKey("4713")->String()}));
  EXPECT_TRUE(b.ledger->DeclinedOrders(Context(), kPharmacy, {"", "a\nb"}).value().empty());
  // Still one query: with no usable number the repository is not asked.
  EXPECT_EQ(b.repo->MarkersAsked().size(), 1U);
}

TEST(NewFulfilment, NamesTheFirstMissingDependency) {
  Bench b;
  struct Case {
    // A plain function pointer suffices, as the lambdas below capture nothing.
    void (*drop)(FulfilmentDeps&);
    const char* text;
  };
  const Case cases[] = {
      {[](FulfilmentDeps& d) { d.Shelf = nullptr; }, "defektur: a fulfilment needs the batch runs"},
      {[](FulfilmentDeps& d) { d.Ledger = nullptr; }, "defektur: a fulfilment needs the ledger it commits through"},
      {[](FulfilmentDeps& d) { d.Preview = nullptr; }, "defektur: coverage needs the local order-detail snapshot"},
      {[](FulfilmentDeps& d) { d.Source = nullptr; }, "defektur: a fulfilment needs the authoritative order source"},
      {[](FulfilmentDeps& d) { d.Fillings = nullptr; }, "defektur: a fulfilment needs the filed filling protocols"},
      {[](FulfilmentDeps& d) { d.Clock = nullptr; }, "defektur: a fulfilment needs an injected clock"},
  };
  for (const Case& c : cases) {
    FulfilmentDeps d = b.deps();
    c.drop(d);
    auto f = NewFulfilment(d);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), c.text);
  }
  FulfilmentDeps noVerifiers = b.deps();
  // Verifiers are the one dependency that may be left empty.
  noVerifiers.Verifiers = Verifiers();
  EXPECT_TRUE(NewFulfilment(noVerifiers));
  FulfilmentDeps none;
  // With everything missing, the first check decides which error is returned.
  EXPECT_EQ(NewFulfilment(none).error().Text(), "defektur: a fulfilment needs the batch runs");
}

TEST(Classify, PlansWhatThePreviewKnows) {
  Bench b;
  b.put(released("A-D01", 2));
  b.order(sourceOrder("1", orders::Status::kInProcess, {line(5'000)}));
  b.order(sourceOrder("2", orders::Status::kNew, {line(5'000), unknownLine()}));
  // The repeated "1" is dropped, and the unknown number sits between two known ones to show that
  // plans still land on the right entries.
  auto out = b.service().Classify(Context(), kPharmacy, {"1", "missing", "2", "1"});
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), 3U);
  EXPECT_EQ((*out)[0].Number, "1");
  EXPECT_TRUE((*out)[0].Covered);
  EXPECT_EQ((*out)[0].Customer.FullName(), "Anna Weber");
  EXPECT_EQ((*out)[1].Number, "missing");
  EXPECT_EQ((*out)[1].Code, "batch.order_not_found");
  // One of order 2's two lines matches a batch and the other none, so it is partial and carries
  // the code of the unmatched line.
  EXPECT_TRUE((*out)[2].Partial());
  EXPECT_EQ((*out)[2].Code, "batch.plan_no_match");
  // Classify works from the preview alone and must not touch the authoritative source.
  EXPECT_EQ(b.source->Reads(), 0);

  // Declined orders are taken out.
  ASSERT_TRUE(b.ledger->Decline(Context(), kPharmacy, "1"));
  out = b.service().Classify(Context(), kPharmacy, {"1"});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].Code, "batch.plan_declined");
}

TEST(Classify, RefusesBadRequestsAndPassesSourceFaults) {
  Bench b;
  // 21 copies of one number are too many, because the limit counts the request before duplicates
  // are dropped.
  auto tooMany = b.service().Classify(Context(), kPharmacy, std::vector<std::string>(21, "1"));
  const Error* e = errors::As<Error>(tooMany.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "batch.classify_request_invalid");
  EXPECT_EQ(e->Got, 21);
  EXPECT_EQ(e->Expected, 20);
  EXPECT_EQ(CodeOf(b.service().Classify(Context(), kPharmacy, {}).error()), "batch.classify_request_invalid");

  // The good first number does not save the request: the error quotes the bad one and keeps its
  // code reachable through the wrapping.
  auto bad = b.service().Classify(Context(), kPharmacy, {"1", "a\tb"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "order \"a\\tb\": defektur: batch.order_number_invalid");
  EXPECT_EQ(CodeOf(bad.error()), "batch.order_number_invalid");

  b.preview->Failure = errors::New("snapshot unreadable");
  auto failed = b.service().Classify(Context(), kPharmacy, {"1"});
  // A source fault other than "not found" ends the call and comes back unchanged, not as an entry
  // of the answer.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), b.preview->Failure);
}

TEST(Fulfil, Refusals) {
  Bench b;
  b.put(released("A-D01", 3));
  // Never released, so a weighing that names it cannot lead to a booking.
  b.put(OpenBatch("O-D01", 5'000, 10, kMay));
  b.order(sourceOrder("inprocess", orders::Status::kInProcess, {line(5'000)}));
  b.order(sourceOrder("unreleased", orders::Status::kComplete, {line(5'000)}));
  // The only filled text names the open batch, so the order is refused as weighed although A could
  // have covered the line.
  b.fillings->Filed["unreleased"] = {"O-D01"};
  // No weighing is filed, so a plan that covers one of two lines is refused instead of being
  // booked in part.
  b.order(sourceOrder("partial", orders::Status::kDelivered, {line(5'000), unknownLine()}));
  b.order(sourceOrder("nomatch", orders::Status::kDelivered, {unknownLine()}));
  // Known to the preview only: Fulfil reads the live source and therefore does not find it.
  b.preview->Orders["gone"] = sourceOrder("gone", orders::Status::kDelivered, {line(5'000)});
  // The source answers with a number in other letters; the comparison is exact, so this counts as
  // another order.
  b.source->Orders["renamed"] = sourceOrder("RENAMED", orders::Status::kDelivered, {line(5'000)});

  const std::pair<const char*, const char*> cases[] = {
      {"inprocess", "batch.order_not_fulfilled"}, {"unreleased", "batch.plan_weighed"},
      {"partial", "batch.plan_weighed"},          {"nomatch", "batch.plan_no_match"},
      {"gone", "batch.order_not_found"},          {"renamed", "batch.order_source_mismatch"},
      {"a\tb", "batch.order_number_invalid"},
  };
  for (const auto& [number, code] : cases) {
    auto out = b.service().Fulfil(Context(), kPharmacy, number);
    ASSERT_FALSE(out) << number;
    EXPECT_EQ(CodeOf(out.error()), code) << number;
  }
  // None of the refusals got as far as a commit, and A keeps its 7 sold.
  EXPECT_EQ(b.repo->Commits(), 0);
  EXPECT_EQ(b.sold("A-D01"), 7);
}

TEST(Fulfil, BooksOnceFromThePlan) {
  Bench b;
  // A expires first but has a single package left, while the 10,000 mg line needs two of 5,000 mg.
  // The plan therefore takes both from B.
  b.put(released("A-D01", 1, kMay));
  b.put(released("B-D01", 5, kJune));
  b.order(sourceOrder("1", orders::Status::kDelivered, {line(10'000)}));
  auto first = b.service().Fulfil(Context(), kPharmacy, "1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->AlreadyApplied);
  EXPECT_EQ(first->Allocations, (std::vector<Allocation>{{nr("B-D01"), 2}}));
  auto again = b.service().Fulfil(Context(), kPharmacy, "1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->AlreadyApplied);
  EXPECT_EQ(again->Allocations, first->Allocations);
  // 5 + 2 = 7, counted once although Fulfil ran twice.
  EXPECT_EQ(b.sold("B-D01"), 7);
  EXPECT_EQ(b.repo->Commits(), 1);
}

TEST(Fulfil, AFiledWeighingBooksItsFilledLinesFromTheirBatches) {
  Bench b;
  b.put(released("A-D01", 5, kMay));
  b.put(released("B-D01", 5, kJune));
  // Line 1 was filled from B (written in lower case), line 2 from other goods.
  b.order(sourceOrder("1", orders::Status::kComplete, {line(5'000), line(5'000)}));
  // One text per line, by position. The first still names B after trimming and ignoring case; the
  // second names no batch, so its line is left out.
  b.fillings->Filed["1"] = {" b-d01 ", "WAREHOUSE-7"};
  auto out = b.service().Fulfil(Context(), kPharmacy, "1");
  ASSERT_TRUE(out) << out.error().Text();
  // One package for the one filled line. The order is booked in part because a weighing was filed.
  EXPECT_EQ(out->Allocations, (std::vector<Allocation>{{nr("B-D01"), 1}}));
  // A is untouched although it expires earlier: the batch that was really used takes precedence.
  EXPECT_EQ(b.sold("A-D01"), 5);
  EXPECT_EQ(b.sold("B-D01"), 6);
}

TEST(Fulfil, ABookingDuringTheLiveReadWins) {
  Bench b;
  b.put(released("A-D01", 5));
  b.order(sourceOrder("1", orders::Status::kDelivered, {line(5'000)}));
  // Books 3 packages while the live order is being read, after Fulfil's first marker lookup. The
  // plan itself would take 1, so the amount tells which booking won.
  b.source->OnRead = [&] { ASSERT_TRUE(b.ledger->Apply(Context(), kPharmacy, "1", {{nr("A-D01"), 3}})); };
  auto out = b.service().Fulfil(Context(), kPharmacy, "1");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->AlreadyApplied);
  EXPECT_EQ(out->Allocations, (std::vector<Allocation>{{nr("A-D01"), 3}}));
  // 5 + 3 = 8: the plan's own package was not added on top.
  EXPECT_EQ(b.sold("A-D01"), 8);
}

TEST(Fulfil, TwoThreadsOnOneOrderBookOnce) {
  Bench b;
  b.put(released("A-D01", 5));
  b.order(sourceOrder("1", orders::Status::kDelivered, {line(10'000)}));
  const Fulfilment service = b.service();
  // Each thread writes its own slot, so the results need no lock.
  Result<FulfilmentResult> results[2];
  {
    // The threads join when the inner scope closes, so both results are complete before they are
    // read.
    std::jthread t1([&] { results[0] = service.Fulfil(Context(), kPharmacy, "1"); });
    std::jthread t2([&] { results[1] = service.Fulfil(Context(), kPharmacy, "1"); });
  }
  ASSERT_TRUE(results[0] && results[1]);
  // One call made the booking and the other found it, whether at a marker lookup or at the commit.
  // Which thread wins is open, so the test only demands that they differ.
  EXPECT_NE(results[0]->AlreadyApplied, results[1]->AlreadyApplied);
  EXPECT_EQ(results[0]->Allocations, results[1]->Allocations);
  // 5 sold plus 2 packages for 10,000 mg; a double booking would give 9.
  EXPECT_EQ(b.sold("A-D01"), 7);
  EXPECT_EQ(b.repo->Commits(), 1);
}

}  // namespace
}  // namespace veltrano::batchproduction
