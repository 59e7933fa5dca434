/*
 * Drives the simulator with a hand-set clock and checks job states, paper use, refusals and
 * document history without waiting in real time. Clocked owns the clock and the simulator that
 * reads it; At sets the time as an offset from start. Moving the clock prints nothing by itself,
 * so a test has to query a job or the status before it reads PaperLeft.
 */
#include "devices/printer/simulator.h"

#include <gtest/gtest.h>

#include "devices/printer/errors.h"

namespace veltrano::devices::printer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Clocked {
  std::mutex mu;
  // Members are initialised in declaration order, so start has no value yet here and its
  // expression is repeated. mu and now stand before sim because the clock callback reads both
  // through this, which also means that a Clocked must stay where it was built.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::shared_ptr<Simulator> sim = NewSimulator("Veltrano Simulator", {WithSimulatorClock([this] {
                                                  std::lock_guard lock(mu);
                                                  return now;
                                                })});
  // The offset counts from start, not from the previous call: At(4 s) followed by At(6 s) ends at
  // 6 s.
  void At(Clock::duration d) {
    std::lock_guard lock(mu);
    now = start + d;
  }
  JobStatus Submit(std::int64_t copies, const std::string& fill = "x") {
    Job j;
    j.Document = std::string(100, fill[0]);
    j.Copies = copies;
    auto s = sim->Submit(Context::Background(), j);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : JobStatus{};
  }
  JobStatus JobNow(const std::string& id) {
    auto s = sim->Job(Context::Background(), id);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : JobStatus{};
  }
  printer::Status StatusNow() { return *sim->Status(Context::Background()); }

  const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
};

TEST(Simulator, DescriptorAndDiscovery) {
  Clocked c;
  const devices::Descriptor d = c.sim->Descriptor();
  // Pins the hash of the name used in Clocked, so a change to either one changes this ID.
  EXPECT_EQ(d.ID, "printer-sim-f91fc63cc5c8");
  EXPECT_EQ(d.Kind, devices::Kind::kPrinter);
  EXPECT_EQ(d.Mode, devices::Mode::kSimulator);
  EXPECT_EQ(d.Address, "simulator");
  EXPECT_EQ(d.Model, "Veltrano Simulator 1.0");
  EXPECT_EQ(d.Capabilities, (std::vector<std::string>{"ipp", "duplex", "pdl=application/pdf"}));
  auto found = c.sim->Discover(Context::Background());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE((*found)[0].RequiresDisclosure());
  EXPECT_EQ(c.sim->Job(Context::Background(), "9").error().Text(),
            "printer: not supported by this printer: no job \"9\"");
  // The simulator's own code never raises kErrInvalidJob; the error comes from the job's ready
  // check, before accept is reached.
  EXPECT_TRUE(errors::Is(c.sim->Submit(Context::Background(), Job{}).error(), kErrInvalidJob));
}

TEST(Simulator, ThreeCopiesPrintOneSheetEveryTwoSeconds) {
  Clocked c;
  const JobStatus s = c.Submit(3);
  EXPECT_EQ(s.ID, "1");
  EXPECT_EQ(s.State, JobState::kPending);
  EXPECT_EQ(s.Reasons, std::vector<std::string>{"none"});
  EXPECT_EQ(c.StatusNow().State, PrinterState::kProcessing);
  c.At(milliseconds(1));
  // No sheet is due before 2 s, yet the job already counts as processing.
  EXPECT_EQ(c.JobNow("1").State, JobState::kProcessing);
  c.At(seconds(4));
  EXPECT_EQ(c.JobNow("1").State, JobState::kProcessing);
  // Two sheets are due by 4 s, so 250 - 2 = 248. The JobNow call above is what took them off.
  EXPECT_EQ(c.sim->PaperLeft(), 248);
  c.At(seconds(6));
  const JobStatus done = c.JobNow("1");
  EXPECT_EQ(done.State, JobState::kCompleted);
  EXPECT_EQ(done.Reasons, std::vector<std::string>{"job-completed-successfully"});
  EXPECT_EQ(c.sim->PaperLeft(), 247);
  const printer::Status idle = c.StatusNow();
  EXPECT_EQ(idle.State, PrinterState::kIdle);
  EXPECT_TRUE(idle.AcceptingJobs);
  EXPECT_FALSE(c.sim->Probe(Context::Background()));
}

TEST(Simulator, RunsOutOfPaperAndResumes) {
  Clocked c;
  // A negative load removes sheets: 250 - 249 leaves one for a job of two copies.
  c.sim->LoadPaper(-249);
  c.Submit(2);
  // The first sheet uses the last paper at 2 s; the second, due at 4 s, finds none and stops the
  // job.
  c.At(seconds(4));
  const JobStatus stopped = c.JobNow("1");
  EXPECT_EQ(stopped.State, JobState::kStopped);
  EXPECT_EQ(stopped.Reasons, (std::vector<std::string>{"printer-stopped", "media-empty"}));
  EXPECT_EQ(stopped.Message, "Papierfach leer");
  const printer::Status status = c.StatusNow();
  EXPECT_EQ(status.State, PrinterState::kStopped);
  EXPECT_EQ(status.Reasons, std::vector<std::string>{"media-empty"});
  EXPECT_TRUE(status.AcceptingJobs);
  EXPECT_FALSE(c.sim->Probe(Context::Background()));  // still accepting: the probe passes
  c.At(seconds(20));
  c.sim->LoadPaper(10);
  const JobStatus done = c.JobNow("1");
  EXPECT_EQ(done.State, JobState::kCompleted);
  EXPECT_EQ(done.Message, "");
  // The overdue second sheet prints at the first query after the refill, so 10 - 1 = 9.
  EXPECT_EQ(c.sim->PaperLeft(), 9);
}

TEST(Simulator, SwitchedOffAndRejections) {
  Clocked c;
  c.Submit(5);
  c.sim->SetOnline(false);
  c.At(seconds(1));
  EXPECT_EQ(c.JobNow("1").Reasons, (std::vector<std::string>{"printer-stopped", "shutdown"}));
  Job j;
  j.Document = std::string(100, 'x');
  auto refused = c.sim->Submit(Context::Background(), j);
  EXPECT_EQ(refused.error().Text(), "printer: offline: the simulated printer is switched off");
  const printer::Status off = c.StatusNow();
  EXPECT_EQ(off.State, PrinterState::kStopped);
  EXPECT_EQ(off.Reasons, std::vector<std::string>{"shutdown"});
  EXPECT_FALSE(off.AcceptingJobs);
  const Error probe = c.sim->Probe(Context::Background());
  EXPECT_TRUE(errors::Is(probe, kErrOffline));
  EXPECT_EQ(probe.Text(), "printer: offline (shutdown)");

  // Back on: the overdue sheets print at once.
  c.sim->SetOnline(true);
  c.At(seconds(30));
  // All five sheets were due between 2 s and 10 s, so a single query at 30 s finishes the job and
  // leaves 250 - 5 = 245.
  EXPECT_EQ(c.JobNow("1").State, JobState::kCompleted);
  EXPECT_EQ(c.sim->PaperLeft(), 245);

  c.sim->RejectNextJob("");
  auto rejected = c.sim->Submit(Context::Background(), j);
  EXPECT_TRUE(errors::Is(rejected.error(), kErrJobRejected));
  EXPECT_EQ(rejected.error().Text(), "printer: job rejected: job rejected");
  // Neither the offline refusal nor the rejection took a number, so the second accepted job gets
  // 2. It also shows that the rejection was spent on one job.
  EXPECT_EQ(c.Submit(1).ID, "2");
}

TEST(Simulator, KeepsTheLastEightDocumentsAndEveryJob) {
  Clocked c;
  for (int i = 1; i <= 65; ++i) c.Submit(1, std::string(1, static_cast<char>('A' + (i - 1) % 26)));
  const auto docs = c.sim->Documents();
  ASSERT_EQ(docs.size(), 8u);
  // Of 65 submissions the last eight are numbers 58 to 65. Number 58 was filled with 'A' + 57 %
  // 26, which is F, and number 65 with M.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(docs[i][0], static_cast<char>('A' + (57 + i) % 26)) << i;
  // Only documents are trimmed to eight; the first job can still be looked up.
  EXPECT_EQ(c.JobNow("1").ID, "1");
}

}  // namespace
}  // namespace veltrano::devices::printer
