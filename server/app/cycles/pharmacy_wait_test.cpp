/*
 * Moves the waiting task forward by hand: bench supplies timers that end only when the test
 * releases one or the context ends, and answers the question for the pharmacy with a value the
 * test sets. Questions, pauses, starts, waits and log lines are recorded under one mutex, and the
 * test blocks on a condition variable until the step it needs has happened, so nothing depends on
 * sleeping. startAll takes the runtime's part, giving the cycles in order and then calling
 * awaitPharmacy.
 */
#include "server/app/cycles/pharmacy_wait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/common/identity.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

const tenant::ID kP = tenant::MustParse("apotheke-west");
// Reached only when an awaited step does not come; a passing test goes on as soon as it does.
constexpr auto kLimit = 30s;

// The test's side of the waiting start: what current answers, the pauses it lets end, the cycles'
// starts and waits and the log lines, each awaited with a bound.
class bench {
 public:
  Result<tenant::ID> current(const Context&) {
    std::lock_guard lock(mu_);
    ++asked_;
    cv_.notify_all();
    return answer_;
  }
  void answer(Result<tenant::ID> r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }

  timerFactory pauses() {
    return [this](time::Duration) -> std::unique_ptr<onceTimer> { return std::make_unique<pause>(this); };
  }
  // Releases are counted, so one given before the task has begun its pause is not lost, and each
  // ends a single pause.
  void letOnePauseEnd() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

  cycleStart cycle(std::string name) {
    return [this, name](const Context&) -> std::function<void()> {
      note("start " + name);
      return [this, name] { note("wait " + name); };
    };
  }

  log::Logger logger() {
    return log::Logger(std::make_shared<log::TextHandler>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return Error();
    }));
  }

  // Blocks until pred holds under the lock; false after the limit.
  template <class Pred>
  bool await(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return pred(); });
  }
  // A pause counts as taken when it begins, so the n-th one shows that the task has finished with
  // the answer before it.
  bool awaitPausesTaken(int n) {
    return await([&] { return taken_ >= n; });
  }
  bool awaitEvents(std::size_t n) {
    return await([&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() { return copyOf(events_); }
  std::vector<std::string> lines() { return copyOf(lines_); }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int pausesTaken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  class pause final : public onceTimer {
   public:
    explicit pause(bench* b) : b_(b) {}
    bool Wait(const Context& ctx) override {
      // The context's end wakes the wait like a released pause.
      const auto watch = ctx.OnDone([b = b_] {
        // The context ends outside mu_, so the callback takes the lock before notifying; otherwise
        // the notice could fall between the wait's check and its sleep and be missed.
        std::lock_guard lock(b->mu_);
        b->cv_.notify_all();
      });
      bool fired = false;
      {
        std::unique_lock lock(b_->mu_);
        ++b_->taken_;
        b_->cv_.notify_all();
        b_->cv_.wait(lock, [&] { return ctx.Done() || b_->released_ > 0; });
        // The context's end wins over a release that is there at the same time, and that release
        // is then not used up.
        fired = !ctx.Done();
        if (fired) --b_->released_;
      }
      ctx.RemoveOnDone(watch);
      return fired;
    }
    void Stop() override {}

   private:
    bench* b_;
  };

  std::vector<std::string> copyOf(const std::vector<std::string>& v) {
    std::lock_guard lock(mu_);
    return v;
  }
  void note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // A new bench has no pharmacy, so the cycles are held unless the test sets an answer before it
  // builds them.
  Result<tenant::ID> answer_ = Fail(kErrNoCyclePharmacy);
  int asked_ = 0;
  int released_ = 0;
  int taken_ = 0;
  std::vector<std::string> events_;
  std::vector<std::string> lines_;
};

// The options refer to the bench, which therefore has to outlive the waiting task; the tests
// declare it before the waits.
pharmacyWaitOptions optionsOn(bench& b) {
  pharmacyWaitOptions o;
  o.current = [&b](const Context& ctx) { return b.current(ctx); };
  o.Timer = b.pauses();
  o.Log = b.logger();
  return o;
}

// The cycles given in order, as the runtime starts them, and their waits.
std::vector<std::function<void()>> startAll(const Context& ctx, bench& b,
                                            const std::vector<std::pair<std::string, cycleStart>>& cycles) {
  // This object ends with the function while the task may still be running; the returned waits
  // keep the shared state alive.
  pharmacyCycles started(ctx, optionsOn(b));
  std::vector<std::function<void()>> waits;
  for (const auto& [name, start] : cycles) waits.push_back(started.start(name, start));
  started.awaitPharmacy();
  return waits;
}

int count(const std::vector<std::string>& lines, std::string_view part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(PharmacyWait, BeforeTheSetupOneLineThenTheCyclesStartOnceThePharmacyIsNamed) {
  bench b;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waits = startAll(
      ctx, b,
      {{"data refresh", b.cycle("data refresh")}, {"reservations", nullptr}, {"retention", b.cycle("retention")}});
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_TRUE(waits[0] && waits[2]);
  EXPECT_FALSE(waits[1]) << "no cycle, no wait";
  EXPECT_TRUE(b.events().empty());

  // Still no pharmacy at the next ask: nothing starts and nothing more is said.
  ASSERT_TRUE(b.awaitPausesTaken(1)) << "the waiting task never paused";
  b.letOnePauseEnd();
  ASSERT_TRUE(b.awaitPausesTaken(2)) << "the waiting task stopped asking";
  // One question came from the constructor and one after the first pause. The task now sits in its
  // second pause, so the count cannot move while it is checked.
  EXPECT_EQ(b.asked(), 2);
  EXPECT_TRUE(b.events().empty());

  // The setup names the pharmacy: the cycles start in their order, on the cycle context.
  b.answer(kP);
  b.letOnePauseEnd();
  ASSERT_TRUE(b.awaitEvents(2)) << "the cycles did not start after the setup";
  EXPECT_EQ(b.events(), (std::vector<std::string>{"start data refresh", "start retention"}));

  // Awaiting the two starts is enough for the log as well, since the second line is written before
  // the first cycle starts.
  const auto lines = b.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(R"(level=INFO msg="background cycles: waiting for the setup to name the pharmacy they )"
                          R"(run for" cycles="data refresh, retention")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=INFO"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("pharmacy=apotheke-west"), std::string::npos) << lines[1];

  cancel();
  // The first wait joins the task and then runs its cycle's own wait; the later ones find the task
  // already joined.
  for (const auto& w : waits)
    if (w) w();
  EXPECT_EQ(b.events(),
            (std::vector<std::string>{"start data refresh", "start retention", "wait data refresh", "wait retention"}));
}

TEST(PharmacyWait, AnInstallationThatCanNameItsPharmacyOrFailsOtherwiseStartsAtOnce) {
  const struct {
    const char* name;
    Result<tenant::ID> answer;
  } cases[] = {
      {"named", kP},
      {"another failure is the cycles' own to report", Fail(errors::New("setup: the record cannot be read"))},
      {"a configured pharmacy that differs from the setup's", Fail(pharmacyMismatch(kP, tenant::MustParse("x")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench b;
    // Set before the cycles are built, because the constructor's single question decides. Any
    // answer but kErrNoCyclePharmacy means no holding, so there is no pause and no log line.
    b.answer(c.answer);
    auto waits = startAll(Context::Background(), b, {{"analytics", b.cycle("analytics")}});
    EXPECT_EQ(b.events(), std::vector<std::string>{"start analytics"});
    EXPECT_EQ(b.pausesTaken(), 0);
    EXPECT_TRUE(b.lines().empty()) << ::testing::PrintToString(b.lines());
    ASSERT_EQ(waits.size(), 1u);
    waits[0]();
    EXPECT_EQ(b.events(), (std::vector<std::string>{"start analytics", "wait analytics"}));
  }
}

TEST(PharmacyWait, AStopBeforeTheSetupStartsNothingAndEveryWaitReturns) {
  bench b;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waits = startAll(ctx, b, {{"retention", b.cycle("retention")}, {"analytics", b.cycle("analytics")}});
  ASSERT_TRUE(b.awaitPausesTaken(1)) << "the waiting task never paused";
  b.answer(kP);  // too late: the server is stopping
  cancel();
  // No cycle was started, so these waits have only the task to join; they return because the
  // context's end also ends its pause.
  for (const auto& w : waits) w();
  EXPECT_TRUE(b.events().empty()) << ::testing::PrintToString(b.events());
  // The one question is the constructor's: no pause was released, so the new answer is never asked
  // for.
  EXPECT_EQ(b.asked(), 1);
  EXPECT_EQ(count(b.lines(), "waiting for the setup"), 1);
  EXPECT_EQ(count(b.lines(), "level=WARN"), 0);

  // Without any cycle there is nothing to wait for and nothing to say.
  bench none;
  // The pharmacy is missing here too, but with nothing held no task is launched. On this context,
  // which never ends, a task would go on asking and the join at destruction would not return.
  auto empty = startAll(Context::Background(), none, {{"retention", nullptr}});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_FALSE(empty[0]);
  EXPECT_TRUE(none.lines().empty());
}

}  // namespace
}  // namespace veltrano::app
