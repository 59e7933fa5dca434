/*
 * Tests the follower on two levels. The FollowerTest cases call once directly, over a link to a
 * test server and a temporary directory, and compare the stored files, acknowledgements and log
 * messages. The FollowerTask cases run the background thread, with timers fired by hand and a
 * scripted source, and wait on counts of reads and timers instead of sleeping, so the order of
 * events is fixed by the test.
 */
#include "server/app/desktop/client_trust_follower.h"

#include <condition_variable>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/desktop/client_trust_test_fixture.h"
#include "server/internal/bootstrap/bootstrap.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
using namespace trusttest;

std::vector<std::string> Messages(log::Recorder& r) {
  // The recorder's lock is needed because the task test reads the records while the follower's
  // thread may still be logging.
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& rec : r.records) out.push_back(rec.message);
  return out;
}

struct FollowerTest : ::testing::Test {
  // A second call with the same directory stands for a restart: it loads what the first follower
  // saved and gives the link that pool.
  std::shared_ptr<clientTrustFollower> Follower(std::string dir) {
    auto f = std::make_shared<clientTrustFollower>(PKI(0).ca_pem, log::Logger(logs), std::move(dir), kMasterKey);
    link = server.Link(f->Pool().value());
    f->useSource(link);
    return f;
  }
  TrustDir dir;
  TrustServer server{0};
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
  std::shared_ptr<networkclient::Handler> link;
};

TEST_F(FollowerTest, StoresAPendingCASwapsThePoolAndAcknowledgesItOnce) {
  auto f = Follower(dir.path);
  // CA 0 is active and already pinned, CA 1 is pending, so only CA 1 is stored and acknowledged.
  server.Answer(0, 1);
  Error err = f->once(Context());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f->current().CAs, std::vector<std::string>{PKI(1).ca_pem});
  EXPECT_EQ(f->current().copies, 2);
  EXPECT_EQ(dir.Names().size(), 2u);
  EXPECT_EQ(server.Acks(), std::vector<std::string>{R"({"fingerprint":")" + Fingerprint(1) + R"("})"});
  EXPECT_EQ(Messages(*logs), std::vector<std::string>{"server CA: stored the CA the Server announced"});

  // The server moves to the new CA: the link's fresh connections verify it, a pinned-only link does not.
  server.MoveTo(1);
  err = Ping(*link);
  EXPECT_FALSE(err) << err.Text();
  auto pinnedOnly = server.Link(http::CertPool::FromPEM(PKI(0).ca_pem).value());
  EXPECT_TRUE(errors::Is(Ping(*pinnedOnly), networkclient::kErrUntrustedCertificate));

  // The same answer again stores and acknowledges nothing.
  ASSERT_FALSE(f->once(Context()));
  EXPECT_EQ(dir.Names().size(), 2u);
  EXPECT_EQ(server.Acks().size(), 1u);

  // A restart acknowledges the held pending CA once more, and stores nothing.
  auto again = Follower(dir.path);
  EXPECT_EQ(again->current().CAs, std::vector<std::string>{PKI(1).ca_pem});
  ASSERT_FALSE(again->once(Context()));
  EXPECT_EQ(server.Acks().size(), 2u);
  EXPECT_EQ(dir.Names().size(), 2u);
}

TEST_F(FollowerTest, TheActivePinnedCAAloneChangesNothing) {
  auto f = Follower(dir.path);
  server.Answer(0);
  ASSERT_FALSE(f->once(Context()));
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_TRUE(server.Acks().empty());
}

TEST_F(FollowerTest, AFailedAcknowledgementIsRepeated) {
  auto f = Follower(dir.path);
  server.Answer(0, 1);
  server.ackStatus = 500;
  Error err = f->once(Context());
  ASSERT_NE(errors::As<networkclient::StatusError>(err), nullptr) << err.Text();
  // The CA was stored before the acknowledgement failed, so the later checks have only the
  // acknowledgement left to do.
  EXPECT_EQ(f->current().CAs.size(), 1u);
  server.ackStatus = 204;
  ASSERT_FALSE(f->once(Context()));
  ASSERT_FALSE(f->once(Context()));
  // The first check got 500, the second 204, and the third sent nothing because the fingerprint
  // was recorded by then. The server saw two requests, and the directory still holds the one pair
  // of files.
  EXPECT_EQ(server.Acks().size(), 2u);
  EXPECT_EQ(dir.Names().size(), 2u);
}

TEST_F(FollowerTest, WithoutADirectoryANewCACannotBeStored) {
  auto f = Follower("");
  // Here the unknown CA is the active one. The refused store ends the check before the pool is
  // swapped or anything is acknowledged.
  server.Answer(1);
  EXPECT_EQ(f->once(Context()), kErrCannotStoreServerCA);
  EXPECT_TRUE(f->current().CAs.empty());
  EXPECT_TRUE(server.Acks().empty());
}

TEST_F(FollowerTest, AnAnnouncedLeafFailsEveryCheck) {
  auto f = Follower(dir.path);
  server.AnswerRaw(R"({"active":)" + TrustServer::Quote(PKI(0).ca_pem) + R"(,"pending":)" +
                   TrustServer::Quote(PKI(1).cert_pem) + "}");
  // The valid active CA does not rescue the answer, and the second round shows that a refusal
  // leaves no state that would let the same answer through later.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f->once(Context()), bootstrap::kErrProfile);
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_TRUE(server.Acks().empty());
}

TEST_F(FollowerTest, ALostCopyIsRewrittenAsAFreshPairAtTheNextCheck) {
  // This save writes generations 1 and 2. With 2 damaged, one readable copy is left, and the
  // repair writes the new pair 3 and 4 instead of mending 2. Afterwards the damaged 2 is still
  // there, 1 is gone, and the current generation is 4.
  ASSERT_TRUE(bootstrap::SaveClientTrust(
      dir.path, kMasterKey,
      bootstrap::ClientTrust{.Version = 1, .Installation = Fingerprint(0), .CAs = {PKI(1).ca_pem}}));
  {
    std::ofstream damaged(dir.path + "/trust-00000000000000000002.sealed", std::ios::trunc);
    damaged << "damaged";
  }
  auto f = Follower(dir.path);
  EXPECT_EQ(f->current().copies, 1);
  server.Answer(0);
  ASSERT_FALSE(f->once(Context()));
  EXPECT_EQ(f->current().copies, 2);
  EXPECT_EQ(f->current().Generation, 4u);
  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{"trust-00000000000000000002.sealed", "trust-00000000000000000003.sealed",
                                      "trust-00000000000000000004.sealed"}));
}

TEST_F(FollowerTest, UnreadableLearnedCAsLeaveThePinnedCA) {
  // A plain file stands where the directory should be, which makes loading fail rather than find
  // nothing.
  const std::string file = dir.path + "/plain";
  std::ofstream(file) << "x";
  auto f = Follower(file);
  EXPECT_TRUE(f->current().CAs.empty());
  EXPECT_EQ(Messages(*logs),
            std::vector<std::string>{"server CA: the learned CAs cannot be read; using the CA pinned at pairing"});
  EXPECT_TRUE(f->Pool());
}

// Timers that fire only when the test says so.
struct FakeTimers {
  struct timer final : networkclient::Timer {
    // True only for the first call. The callback is kept, so stopping a timer here does not
    // prevent a test from calling fire.
    bool Stop() override {
      std::lock_guard lock(owner->mu);
      const bool was = !stopped;
      stopped = true;
      return was;
    }
    // The follower arms a new timer each time and never resets one, so nothing is needed here.
    void Reset(std::chrono::nanoseconds) override {}
    FakeTimers* owner = nullptr;
    std::chrono::nanoseconds span{};
    std::function<void()> fire;
    bool stopped = false;
  };
  networkclient::AfterFunc Func() {
    return [this](std::chrono::nanoseconds d, std::function<void()> fire) {
      auto t = std::make_shared<timer>();
      t->owner = this;
      t->span = d;
      t->fire = std::move(fire);
      std::lock_guard lock(mu);
      // Timers are never removed, so the list counts those ever started, including stopped ones.
      timers.push_back(t);
      changed.notify_all();
      return t;
    };
  }
  // Waits until n timers were started.
  std::shared_ptr<timer> Started(std::size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return timers.size() >= n; }));
    return timers.size() >= n ? timers[n - 1] : nullptr;
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return timers.size();
  }
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::shared_ptr<timer>> timers;
};

// A source whose reads the test counts and can hold.
struct ScriptedSource final : clientTrustSource {
  Result<networkclient::TrustAnswer> ReadTrust(const Context&) override {
    std::unique_lock lock(mu);
    // Counted before the wait on held, so WaitReads can return while that check is still inside
    // the source. This lets the test place announcements in the middle of a check.
    ++reads;
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
    if (fail) return Fail(errors::New("trust: unreachable"));
    // Only the pinned CA is announced, so a successful check stores and acknowledges nothing.
    return networkclient::TrustAnswer{.Active = PKI(0).ca_pem};
  }
  Error AcknowledgeTrust(const Context&, std::string_view) override { return {}; }
  void Trust(std::shared_ptr<const http::CertPool>) override {}
  bool WaitReads(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return reads >= n; });
  }
  int Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  void Hold(bool h) {
    std::lock_guard lock(mu);
    held = h;
    changed.notify_all();
  }
  std::mutex mu;
  std::condition_variable changed;
  int reads = 0;
  bool held = false;
  bool fail = true;
};

TEST(FollowerTask, ChecksAfterFiveSecondsRetriesAfterAFailureAndThenWaitsForNudges) {
  FakeTimers timers;
  auto logs = std::make_shared<log::Recorder>();
  TrustDir dir;
  clientTrustFollower f(PKI(0).ca_pem, log::Logger(logs), dir.path, kMasterKey, timers.Func());
  auto source = std::make_shared<ScriptedSource>();
  f.setSource(source);
  // Dropped because the task is not started; otherwise a read could happen before the first timer
  // fires.
  f.announced();  // before start: nothing to nudge
  f.start();

  auto first = timers.Started(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->span, 5s);
  EXPECT_EQ(source->Reads(), 0);
  // Called on the test's own thread; it only sets a flag, and the check itself runs on the
  // follower's thread.
  first->fire();
  ASSERT_TRUE(source->WaitReads(1));
  auto retry = timers.Started(2);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->span, 300s);
  EXPECT_EQ(Messages(*logs), std::vector<std::string>{"server CA: check did not complete"});

  // A nudge comes first: it stops the retry timer and checks; a success sets no timer.
  {
    std::lock_guard lock(source->mu);
    source->fail = false;
  }
  // Held before the nudge, so the check it starts is sure to stay inside ReadTrust.
  source->Hold(true);
  f.announced();
  ASSERT_TRUE(source->WaitReads(2));
  // The loop disarms before it checks, so by the time the read is counted the retry timer has been
  // stopped.
  EXPECT_TRUE(retry->stopped);
  // Nudges during a check leave one waiting.
  f.announced();
  f.announced();
  f.announced();
  source->Hold(false);
  ASSERT_TRUE(source->WaitReads(3));
  f.close();
  // After close has joined the thread the counts are final. The two timers are the first check and
  // the one retry; the announced checks succeeded and added none.
  EXPECT_EQ(source->Reads(), 3);
  EXPECT_EQ(timers.Count(), 2u);
}

TEST(FollowerTask, CloseWithoutStartAndTwiceIsHarmless) {
  TrustDir dir;
  clientTrustFollower f(PKI(0).ca_pem, std::nullopt, dir.path, kMasterKey);
  // Nothing runs yet, so this returns without setting stop, and the start below still works. Of
  // the two closes after it, the first joins the thread and the second finds stop already set.
  f.close();
  f.start();
  f.close();
  f.close();
}

}  // namespace
}  // namespace veltrano::app
