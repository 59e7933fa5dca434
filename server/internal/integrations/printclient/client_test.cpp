/*
 * Tests the print client with a scripted bench and a fake clock, so that retries, polling and the
 * repeat window run without real waiting. The fixture's sleep records each wait and moves the
 * clock by it, which lets a test check the exact pauses. The bench hands out queued submissions
 * and states and falls back to success when a queue is empty. One test uses real threads and
 * events to force an old and a new print of the same job to overlap.
 */
#include "server/internal/integrations/printclient/client.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/sync.h"

namespace veltrano::printclient {
namespace {

using S = JobState;

class fakeBench final : public Bench {
 public:
  std::mutex mu;
  std::deque<veltrano::Result<Ticket>> submits;
  std::deque<std::pair<JobState, Error>> states;
  std::function<void()> onSubmit, onJob;
  int submitted = 0, queried = 0;

  veltrano::Result<Ticket> Submit(const Context&, const printing::DeviceJob&) override {
    // The hook runs before the lock is taken, so a hook that blocks does not hold up other calls
    // to the bench.
    if (onSubmit) onSubmit();
    std::lock_guard lock(mu);
    ++submitted;
    // With nothing queued a submission succeeds, so an unwanted retry shows up as a success.
    if (submits.empty()) return Ticket{"1"};
    auto r = submits.front();
    submits.pop_front();
    return r;
  }
  std::pair<JobState, Error> Job(const Context&, const printing::DeviceJob&, const Ticket&) override {
    if (onJob) onJob();
    std::lock_guard lock(mu);
    ++queried;
    if (states.empty()) return {S::kPrinted, {}};
    auto r = states.front();
    // The last state stays and repeats, so a single pending entry means pending forever.
    if (states.size() > 1) states.pop_front();
    return r;
  }
};

struct fixture {
  std::shared_ptr<fakeBench> bench = std::make_shared<fakeBench>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::vector<time::Duration> slept;
  time::Duration jump{};  // added to the clock by every sleep beyond its span
  std::shared_ptr<Client> client;

  explicit fixture(bool single = false) {
    auto c = Client::New(
        bench, clock,
        [this](const Context&, time::Duration d) -> Error {
          slept.push_back(d);
          // Waiting is what makes time pass here; a job that never sleeps finishes at the instant
          // it started.
          clock->Advance(d + jump);
          return {};
        },
        single);
    EXPECT_TRUE(c);
    client = *c;
  }
};

// Returns an equal job on each call, so two calls give the same key.
printing::DeviceJob job() {
  printing::DeviceJob j;
  j.Tenant = tenant::MustParse("apotheke-nord");
  j.Printer = "Zebra 1";
  j.Copies = 1;
  const std::string pdf = "%PDF-1.4\n%%EOF\n";
  j.Document = {"etikett-1001", "application/pdf", std::vector<std::uint8_t>(pdf.begin(), pdf.end())};
  j.Paper = stations::PaperSize::kLabel59x102;
  return j;
}

TEST(PrintClient, KeysAndLayouts) {
  auto j = job();
  EXPECT_EQ(layoutOf(j), "9/0/0/\"\"");
  // Pins the exact key: a change to the order, the encoding or the set of hashed parts fails here.
  EXPECT_EQ(keyOf(j), "658f9c660085e2167b28ac377b0377268d79f4f3107c8e76c8266e030a4ff352");
  j.Copies = 2;
  EXPECT_EQ(keyOf(j), "6d5854bed68d9d5be06ff22c23b90e25effbe6f0490c3703889ad5e5d8b6d98a");
  j.DeviceMedia = "oe_\"62\"\u00e9";
  // Quotes are escaped, while the accented letter stays as it is.
  EXPECT_EQ(layoutOf(j), "9/0/0/\"oe_\\\"62\\\"\u00e9\"");

  // Each change alone must yield a new key, even a different case in the printer's name or one
  // more byte in the document.
  const std::function<void(printing::DeviceJob&)> changes[] = {
      [](printing::DeviceJob& x) { x.Copies = 3; },
      [](printing::DeviceJob& x) { x.DeviceMedia = "a"; },
      [](printing::DeviceJob& x) { x.Orientation = stations::PrintOrientation::kLandscape; },
      [](printing::DeviceJob& x) { x.Printer = "zebra 1"; },
      [](printing::DeviceJob& x) { x.Document.Bytes.push_back('\n'); },
  };
  for (const auto& change : changes) {
    auto other = job();
    change(other);
    EXPECT_NE(keyOf(other), keyOf(job()));
  }
  EXPECT_EQ(Client::New(nullptr, nullptr).error().Text(),
            "printclient: the print client needs a clock; the dedupe window is measured against it");
}

TEST(PrintClient, SameJobPrintsOncePerWindow) {
  fixture f;
  auto [first, err] = f.client->Print(Context::Background(), job());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(first.Accepted && first.Printed);
  // 0.9 s after acceptance the job is still inside the window.
  f.clock->Advance(std::chrono::milliseconds(900));
  auto [second, err2] = f.client->Print(Context::Background(), job());
  EXPECT_FALSE(err2);
  EXPECT_TRUE(second.Deduplicated);
  EXPECT_EQ(f.bench->submitted, 1);
  // 900 + 7100 ms is 8 s since the first acceptance, just past the window. The refused repeat in
  // between did not extend it.
  f.clock->Advance(std::chrono::milliseconds(7100));
  EXPECT_TRUE(f.client->Print(Context::Background(), job()).first.Printed);
  EXPECT_EQ(f.bench->submitted, 2);

  // A job the printer reports failed can go again at once.
  fixture g;
  g.bench->states = {{S::kFailed, errors::New("printer: job 1 aborted (other): jam")}};
  auto [failed, ferr] = g.client->Print(Context::Background(), job());
  EXPECT_TRUE(errors::Is(ferr, kErrNotPrinted));
  EXPECT_EQ(ferr.Text(),
            "printclient: the printer took the job and did not print it\nprinter: job 1 aborted (other): jam");
  EXPECT_TRUE(failed.Accepted);
  // Back to the default answer, printed. The clock has not moved, so only the released key lets
  // the job through again.
  g.bench->states = {};
  EXPECT_TRUE(g.client->Print(Context::Background(), job()).first.Printed);
  EXPECT_EQ(g.bench->submitted, 2);
}

// The old print is held in its first state query while a new print claims the same key. When the
// old one then fails, the new claim must survive.
TEST(PrintClient, AnOldPrintNeverUndoesANewerClaim) {
  fixture f;
  sync::Event following, release, secondIn, secondGo;
  std::atomic<int> jobs{0};
  f.bench->onJob = [&] {
    if (++jobs == 1) {
      following.Set();
      (void)release.Wait(Context::Background());
    }
  };
  // The failure goes to the old print, whose query is the first to be answered.
  f.bench->states = {{S::kFailed, errors::New("jam")}, {S::kPrinted, {}}};
  std::thread old([&] { (void)f.client->Print(Context::Background(), job()); });
  (void)following.Wait(Context::Background());
  f.clock->Advance(std::chrono::seconds(9));  // past the window: the next claim sweeps the old entry
  // Holds the new print inside Submit, so that its entry is still in flight when the old print
  // fails.
  f.bench->onSubmit = [&] {
    secondIn.Set();
    (void)secondGo.Wait(Context::Background());
  };
  std::thread fresh([&] { (void)f.client->Print(Context::Background(), job()); });
  (void)secondIn.Wait(Context::Background());
  release.Set();
  old.join();  // its failure forgets only its own entry
  f.bench->onSubmit = nullptr;
  // Refused as a repeat, which proves that the new print's entry is still there.
  EXPECT_TRUE(f.client->Print(Context::Background(), job()).first.Deduplicated);
  secondGo.Set();
  fresh.join();
}

TEST(PrintClient, RetriesOnlyWhatDidNotReachThePrinter) {
  const Error notReached = errors::Errorf("%w: refused", kErrNotReached);
  {
    fixture f;
    // Two failures and then a ticket use up the three attempts, with pauses of 1.5 s and 3.5 s
    // between them.
    f.bench->submits = {Fail(notReached), Fail(notReached), Ticket{"5"}};
    auto [r, err] = f.client->Print(Context::Background(), job());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.Attempts, 3);
    EXPECT_EQ(r.Ticket.ID, "5");
    EXPECT_EQ(f.slept, (std::vector<time::Duration>{std::chrono::milliseconds(1500), std::chrono::milliseconds(3500)}));
  }
  {
    fixture f;
    // An error that does not say the printer was not reached ends the job after one attempt,
    // without a wait.
    f.bench->submits = {Fail(errors::New("print.paper_unavailable"))};
    auto [r, err] = f.client->Print(Context::Background(), job());
    EXPECT_EQ(r.Attempts, 1);
    EXPECT_EQ(err.Text(), "print.paper_unavailable");
    EXPECT_TRUE(f.slept.empty());
  }
  {
    fixture f;
    // The first pause lasts 1.5 s plus 61 s and so exceeds the 60 s budget; the client gives up
    // before a second attempt.
    f.jump = std::chrono::seconds(61);
    f.bench->submits = {Fail(notReached)};
    auto [r, err] = f.client->Print(Context::Background(), job());
    EXPECT_EQ(r.Attempts, 1);
    EXPECT_TRUE(errors::Is(err, printing::ErrPrinterDeadline));
    EXPECT_TRUE(errors::Is(err, notReached));
    EXPECT_EQ(err.Text(),
              "printing: the printer did not answer inside the deadline after 1m0s\nprintclient: the job did not "
              "reach the printer: refused");
  }
  {
    fixture f;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before printing starts, so the bench must not be asked at all.
    cancel();
    auto [r, err] = f.client->Print(ctx, job());
    EXPECT_EQ(err, kCanceled);
    EXPECT_EQ(f.bench->submitted, 0);
  }
}

TEST(PrintClient, SingleSubmission) {
  const Error notHanded = errors::Errorf("%w: unknown printer", kErrNotHandedOver);
  struct row {
    // marked says whether the error must also carry kErrMaybeReached. The row that wraps both
    // kErrNotHandedOver and kErrNotReached is not marked: not handed over takes precedence.
    Error err;
    bool marked;
  } rows[] = {
      {errors::Errorf("%w: refused", kErrNotReached), true},
      {errors::Errorf("%w: lost", printing::ErrPrinterDeadline), true},
      {kCanceled, true},
      {errors::Errorf("%w: %w", kErrNotHandedOver, kErrNotReached), false},
      {notHanded, false},
      {errors::New("other"), false},
  };
  for (const auto& r : rows) {
    fixture f(true);
    // A ticket waits behind the failure, so a second submission would succeed and clear the error.
    f.bench->submits = {Fail(r.err), Ticket{"2"}};
    auto [res, err] = f.client->Print(Context::Background(), job());
    EXPECT_EQ(res.Attempts, 1) << r.err.Text();
    // The original error stays matchable, whether or not the mark was added.
    EXPECT_TRUE(errors::Is(err, r.err));
    EXPECT_EQ(errors::Is(err, kErrMaybeReached), r.marked) << r.err.Text();
  }
}

TEST(PrintClient, FollowingAJob) {
  {
    fixture f;
    f.bench->states = {{S::kPending, {}}, {S::kPending, {}}, {S::kPrinted, {}}};
    auto [r, err] = f.client->Print(Context::Background(), job());
    EXPECT_TRUE(r.Printed);
    EXPECT_EQ(f.bench->queried, 3);
    // Three queries need two pauses, one after each pending answer.
    EXPECT_EQ(f.slept, std::vector<time::Duration>(2, std::chrono::milliseconds(500)));
  }
  {
    fixture f;
    // Pending on each query until the 60 s are spent; the client then reports pending without an
    // error.
    f.bench->states = {{S::kPending, {}}};
    auto [r, err] = f.client->Print(Context::Background(), job());
    EXPECT_FALSE(err);
    EXPECT_TRUE(r.Accepted && r.Pending && !r.Printed);
    EXPECT_LE(f.bench->queried, kMaxStateQueries);
    // Half-second pauses fit 120 times into the budget, which puts the count at 120 or 121.
    EXPECT_GE(f.bench->queried, 120);
  }
  {
    fixture f;
    f.bench->states = {{S::kUnknown, kErrCannotReport}};
    auto [r, err] = f.client->Print(Context::Background(), job());
    EXPECT_FALSE(err);
    EXPECT_TRUE(r.Accepted && !r.Pending && !r.Printed);
    // The outcome is unknown, but the job was accepted, so its key still blocks a repeat.
    auto d = f.client->Dispatch(Context::Background(), job());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->Deduplicated);
  }
  fixture f;
  // fakeBench does not implement Inventory, so asking for printers gives the fixed error.
  EXPECT_EQ(f.client->Printers(Context::Background(), {}).error(), kErrCannotList);
}

}  // namespace
}  // namespace veltrano::printclient
