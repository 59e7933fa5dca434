/*
 * Exercises the gate from several threads and then the order changes of Partner and Adapters that
 * are built on it. The threaded tests step forward by events: one side signals that it is inside
 * the gate, the other acts, and flags set inside the callbacks show who ran first. Afterwards the
 * tests look at the gate's public fields to see that the token is back and no party is still
 * counted. The last test uses a partner with filled caches to show that invalidation comes before
 * the callback.
 */
#include "server/internal/integrations/shop/mutationgate.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/memorysnapshots_test.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// Long enough never to end a test by itself; every wait here ends by an event.
constexpr auto kNever = 600s;

// The pass would wait for kNever, so do_ can only get the token because its announcement cancels
// the context of the pass.
TEST(OrderMutationGate, AnInteractivePartyCancelsTheRunningPassAndRunsAfterIt) {
  orderMutationGate gate;
  sync::Event passRunning;
  std::atomic<bool> passReturned{false};
  Error passErr;
  std::thread pass([&] {
    passErr = gate.background(Context(), [&](const Context& c) {
      passRunning.Set();
      c.WaitFor(kNever);
      passReturned = true;
      return c.Err();
    });
  });
  // The event is set inside the callback, so from here on the pass holds the token and its cancel
  // function is stored in the gate.
  ASSERT_TRUE(passRunning.WaitFor(kNever));
  bool ranAfterPass = false;
  EXPECT_FALSE(gate.do_(Context(), [&] {
    // passReturned is set before the pass gives its token back, so true here means that the two
    // did not overlap.
    ranAfterPass = passReturned;
    return Error();
  }));
  pass.join();
  EXPECT_TRUE(ranAfterPass);
  EXPECT_EQ(passErr, kCanceled);
  EXPECT_EQ(gate.interactive, 0);
  EXPECT_FALSE(gate.cancelBackground);
}

TEST(OrderMutationGate, APassGivesWayToAnAnnouncedParty) {
  orderMutationGate gate;
  {
    std::lock_guard lock(gate.mu);
    // Raised by hand, without a party that waits for the token: the pass gets the token at once
    // and has to turn back on the count alone.
    ++gate.interactive;  // a party between its announcement and its return
  }
  bool ran = false;
  EXPECT_EQ(gate.background(Context(),
                            [&](const Context&) {
                              ran = true;
                              return Error();
                            }),
            kCanceled);
  EXPECT_FALSE(ran);
  // The refused pass had already taken the token, so this checks that it was returned on the early
  // exit.
  EXPECT_EQ(gate.token.Available(), 1);
  {
    std::lock_guard lock(gate.mu);
    --gate.interactive;
  }
  // Two passes without an interactive party run one after the other.
  int passes = 0;
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(gate.background(Context(), [&](const Context&) {
      ++passes;
      return Error();
    }));
  EXPECT_EQ(passes, 2);
}

// hold stores no cancel function, so an arriving party has nothing to cancel and must wait until
// the holder is done.
TEST(OrderMutationGate, AHolderIsNotCancelled) {
  orderMutationGate gate;
  sync::Event holding, release;
  std::atomic<bool> holderDone{false};
  std::thread holder([&] {
    EXPECT_FALSE(gate.hold(Context(), [&] {
      holding.Set();
      EXPECT_TRUE(release.WaitFor(kNever));
      holderDone = true;
      return Error();
    }));
  });
  ASSERT_TRUE(holding.WaitFor(kNever));
  bool afterHolder = false;
  std::thread party([&] {
    EXPECT_FALSE(gate.do_(Context(), [&] {
      afterHolder = holderDone;
      return Error();
    }));
  });
  // The party may or may not be queued by now. The result is the same either way, because
  // holderDone is set before the holder releases the token.
  release.Set();
  holder.join();
  party.join();
  EXPECT_TRUE(afterHolder);
}

TEST(OrderMutationGate, APartyThatNeverRanWasNotSent) {
  orderMutationGate gate;
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call, so do_ fails inside hold without reaching the callback, and that is
  // the case NotSent marks.
  cancel();
  bool ran = false;
  Error err = gate.do_(ctx, [&] {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(errors::Is(err, kCanceled)) << err.Text();
  // The refusal has to answer two questions at once: it still matches kCanceled, and it carries
  // the mark that nothing was sent.
  const auto* mark = errors::As<ShipmentNotSentMark>(err);
  ASSERT_NE(mark, nullptr);
  EXPECT_TRUE(mark->ShipmentNotSent());

  // An error of fn itself is no refusal.
  const Error failed = errors::New("write failed");
  Error own = gate.do_(Context(), [&] { return failed; });
  EXPECT_EQ(own, failed);
  EXPECT_EQ(errors::As<ShipmentNotSentMark>(own), nullptr);
  EXPECT_EQ(gate.token.Available(), 1);
}

// Reads the request reused before the gate are read again inside it, where a landed write shows.
TEST(OrderMutationGate, TheHolderReadsAfresh) {
  orderMutationGate gate;
  const Context ctx = orders::ReuseReads(Context());
  const auto number = *orders::ParseOrderNumber("A1");
  // Counts the real reads. The first ReadOnce gives 1 and the second reuses it; do_ forgets the
  // reads, so the callback gets 2, and hold forgets them again, which gives 3.
  int reads = 0;
  const auto read = [&](const Context&) -> Result<int> { return ++reads; };
  ASSERT_EQ(orders::ReadOnce<int>(ctx, kPharmacy, number, read).value(), 1);
  ASSERT_EQ(orders::ReadOnce<int>(ctx, kPharmacy, number, read).value(), 1);
  int inside = 0;
  EXPECT_FALSE(gate.do_(ctx, [&] {
    inside = orders::ReadOnce<int>(ctx, kPharmacy, number, read).value();
    return Error();
  }));
  EXPECT_EQ(inside, 2);
  EXPECT_FALSE(gate.hold(ctx, [&] {
    inside = orders::ReadOnce<int>(ctx, kPharmacy, number, read).value();
    return Error();
  }));
  EXPECT_EQ(inside, 3);
}

// Twelve threads make 50 calls each, 600 in all, spread over the three ways into the gate. The
// callback keeps the highest number of parties seen inside at one time, which must stay at 1.
TEST(OrderMutationGate, TheTokenIsNeverHeldTwice) {
  orderMutationGate gate;
  std::atomic<int> inside{0}, most{0}, runs{0};
  auto enter = [&] {
    const int now = ++inside;
    int seen = most.load();
    // A failed exchange loads the current value into seen, so the loop ends once the maximum is at
    // least now, even if another thread raised it.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --inside;
    ++runs;
  };
  std::vector<std::thread> parties;
  for (int t = 0; t < 12; ++t) {
    parties.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Adding t makes the threads start with different kinds of call, so the kinds meet each
        // other from the first round.
        switch ((t + i) % 3) {
          case 0: (void)gate.do_(Context(), [&] { return enter(), Error(); }); break;
          case 1: (void)gate.hold(Context(), [&] { return enter(), Error(); }); break;
          default: (void)gate.background(Context(), [&](const Context&) { return enter(), Error(); }); break;
        }
      }
    });
  }
  for (auto& p : parties) p.join();
  EXPECT_EQ(most, 1);
  // No exact number can be expected, because a background pass that meets an announced party
  // returns without running its callback.
  EXPECT_GT(runs, 0);
  EXPECT_EQ(gate.interactive, 0);
  EXPECT_EQ(gate.token.Available(), 1);
}

// Order of events for an order change: check the tenant, check the callback, invalidate the
// caches, then run the callback. Each step is shown to stop the ones after it.
TEST(MutateOrders, PartnerInvalidatesFirstAndAdaptersFallBack) {
  shoptest::StandIn standin;
  PartnerSettings s = shoptest::StandInSettings(standin, kPharmacy, kCacheT0);
  auto store = std::make_shared<memorySnapshots>();
  s.Snapshots = store;
  std::shared_ptr<Partner> partner = *NewPartner(std::move(s));
  const std::vector<Order> listed = {cachedOrder("A1")};
  StatusLists lists;
  // Each status gets a list, if only an empty one, and then kNew receives the single order whose
  // disappearance is checked below.
  for (orders::Status st : orders::AllStatuses()) lists[st] = {};
  lists[orders::Status::kNew] = listed;
  ASSERT_FALSE(partner->storeOrderCaches(
      Context(), kPharmacy, 0, 0, lists, nullptr,
      OrderDetailSnapshot{listed, std::vector<std::string>{"A1"}, kCacheT0, true, std::nullopt}));

  EXPECT_TRUE(apperr::HasCode(
      partner->MutateOrders(Context(), tenant::MustParse("apotheke-sued"), [](const Context&) { return Error(); }),
      "tenant.unknown"));
  Error missing = partner->MutateOrders(Context(), kPharmacy, nullptr);
  EXPECT_TRUE(apperr::HasCode(missing, "internal.error"));
  EXPECT_TRUE(errors::Is(missing, kErrMutationCallbackMissing));
  EXPECT_EQ(partner->lists->generationOf(kPharmacy), 0u);  // nothing invalidated

  bool coldInside = false;
  AdaptersInputs in;
  in.Orders = partner;
  in.Now = [] { return kCacheT0; };
  Adapters adapters = *NewAdapters(in);
  EXPECT_FALSE(adapters.MutateOrders(Context(), kPharmacy, [&](const Context& c) {
    // Looked up from inside the callback, so an absent list proves that the cache was emptied
    // before the work began and not after it.
    coldInside = !partner->lists->read(c, kPharmacy, orders::Status::kNew)->present;
    return Error();
  }));
  EXPECT_TRUE(coldInside);
  // Up from 0 by one: the two refused calls above left the generation alone, and this change
  // raised it once.
  EXPECT_EQ(partner->lists->generationOf(kPharmacy), 1u);

  // A failing invalidation keeps the work from running.
  store->deleteErr = errors::New("delete refused");
  bool ran = false;
  Error failed = partner->MutateOrders(Context(), kPharmacy, [&](const Context&) {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(apperr::HasCode(failed, "internal.error"));
  // The store's own error stays findable beneath the internal error code.
  EXPECT_TRUE(errors::Is(failed, store->deleteErr));
}

}  // namespace
}  // namespace veltrano::shop
