/*
 * Drives the printer bench with scripted drivers, so that each branch from job to driver call to
 * translated error can be forced without hardware. Most tests build a bench over one fake printer,
 * set the answers its driver gives, call Submit, Job or Printers, and check both the result and
 * what reached the driver. Log checks swap the process-wide default logger for a recorder while a
 * test runs. Steps that hang are modelled with events that the test sets only after the bench has
 * given up. The last test talks to a real IPP printer process and skips itself when its
 * environment variable is unset.
 */
#include "server/app/printers/bench.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "devices/printer/errors.h"

namespace veltrano::app {
namespace {

namespace dp = devices::printer;

// Redirects the default logger to a recorder for as long as the object lives. The members are
// initialised before the constructor body runs, so saved holds the previous logger by the time
// SetDefault replaces it, and the destructor puts that one back. Create it before the call whose
// log lines matter.
struct DefaultLog {
  std::shared_ptr<log::Recorder> records = std::make_shared<log::Recorder>();
  log::Logger saved = log::Default();
  DefaultLog() { log::SetDefault(log::Logger(records)); }
  ~DefaultLog() { log::SetDefault(saved); }

  // The string attributes of the first record with the message.
  std::map<std::string, std::string> find(std::string_view message) {
    // Records can be appended by other threads, so the scan holds the recorder's own lock.
    std::lock_guard lock(records->mu);
    for (const auto& r : records->records) {
      if (r.message != message) continue;
      std::map<std::string, std::string> out;
      for (const auto& a : r.attrs) {
        if (a.value.kind() == log::Value::Kind::String) out[a.key] = a.value.AsString();
        // A measured duration differs from run to run, so only its presence is kept, as the fixed
        // word "duration". Attributes of other kinds are left out of the map.
        if (a.value.kind() == log::Value::Kind::Duration) out[a.key] = "duration";
      }
      return out;
    }
    // An empty map also stands for "no such record", so callers either test empty() or use at(),
    // which throws when the record or the attribute is missing.
    return {};
  }
};

// A driver whose answers the test sets.
class scripted final : public dp::Printer {
 public:
  dp::Status status;
  // When set, it takes precedence over status.
  Error statusErr;
  // The defaults describe a healthy printer: a submission is accepted as pending job 7, and
  // following that job reports it completed. A test overrides only the answer it is about.
  Result<dp::JobStatus> submitted = dp::JobStatus{"7", dp::JobState::kPending, {"none"}, "", 1, ""};
  Result<dp::JobStatus> followed = dp::JobStatus{"7", dp::JobState::kCompleted, {"none"}, "", 1, ""};
  // The job exactly as the bench handed it to the driver, which is how tests see the chosen
  // medium, fitting and scaling. It keeps the latest submission only.
  dp::Job last;
  std::atomic<int> submits{0};

  Error Close() override { return {}; }
  devices::Descriptor Descriptor() const override { return {}; }
  Result<dp::JobStatus> Job(const Context&, const std::string&) override { return followed; }
  Error Probe(const Context&) override { return {}; }
  Result<dp::Status> Status(const Context&) override {
    if (statusErr) return Fail(statusErr);
    return status;
  }
  Result<dp::JobStatus> Submit(const Context&, const dp::Job& job) override {
    last = job;
    ++submits;
    return submitted;
  }
};

// The opener ignores the name and hands out the same driver, so a test can change the answers of p
// after the bench has cached it. The bench has no lister, so it suits Submit and Job but not
// Printers.
std::shared_ptr<printerBench> benchOver(std::shared_ptr<scripted> p) {
  return std::make_shared<printerBench>(
      [p](const Context&, const std::string&) -> Result<std::shared_ptr<dp::Printer>> { return p; }, nullptr);
}

// A one-copy job for the printer "Zebra". The 200 filler bytes are no real PDF; the scripted
// driver stores them without parsing.
printing::DeviceJob jobFor(stations::PaperSize paper,
                           stations::PrintScale scale = stations::PrintScale::kPrinterDefault,
                           std::string deviceMedia = "") {
  printing::DeviceJob j;
  j.Printer = "Zebra";
  j.Copies = 1;
  j.Document = {"label.pdf", "application/pdf", std::vector<std::uint8_t>(200, 'x')};
  j.Paper = paper;
  j.Scale = scale;
  j.DeviceMedia = std::move(deviceMedia);
  return j;
}

// Finds the printing domain's error inside a wrapped or joined one; null means that the failure
// carries no domain code.
const printing::Error* codeOf(const Error& err) { return errors::As<printing::Error>(err); }

// Mode words are trimmed and lower-cased before they are matched: " Network " runs as "network",
// and " USB" is unknown, is logged as "usb" and falls back to the simulator.
TEST(PrinterBench, ModeChoosesTheBench) {
  struct row {
    const char* mode;
    const char* name;
    bool logged;
  } rows[] = {{"", "local", false},
              {" Network ", "network", false},
              {"simulated", "simulated", false},
              {" USB", "simulated", true}};
  for (const auto& r : rows) {
    // A fresh recorder for each row, so that a warning from one mode cannot count for the next.
    DefaultLog log;
    auto [bench, name] = openPrinterBench(r.mode, nullptr);
    EXPECT_TRUE(bench) << r.mode;
    EXPECT_EQ(name, r.name) << r.mode;
    const auto attrs = log.find(
        "app: VELTRANO_PRINTING_MODE names a printing mode this build does not know; running the simulator, which "
        "prints nothing");
    // Checks both directions: an unknown mode must warn, and a known one must stay silent.
    EXPECT_EQ(!attrs.empty(), r.logged) << r.mode;
    if (r.logged) {
      EXPECT_EQ(attrs.at("mode"), "usb");
      EXPECT_EQ(attrs.at("known"), "local, network, simulated");
    }
  }
}

// With a null clock no client comes back, yet the mode name is still returned and the reason is
// logged. With a clock, the simulated mode lists its inventory through the finished client.
TEST(PrinterBench, OpenPrintersNeedsAClock) {
  DefaultLog log;
  auto [none, mode] = openPrinters("simulated", nullptr);
  EXPECT_FALSE(none);
  EXPECT_EQ(mode, "simulated");
  EXPECT_EQ(log.find("app: the print client could not be built").at("error"),
            "printclient: the print client needs a clock; the dedupe window is measured against it");
  auto [client, local] = openPrinters("", std::make_shared<time::FakeClock>());
  EXPECT_TRUE(client);
  EXPECT_EQ(local, "local");
  auto listed =
      openPrinters("simulated", std::make_shared<time::FakeClock>()).first->Printers(Context::Background(), {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Simulated);
}

TEST(PrinterBench, MediumAndFitting) {
  using P = stations::PaperSize;
  using S = stations::PrintScale;
  auto p = std::make_shared<scripted>();
  // The reported media decide which device media a job may ask for: one entry has real dimensions,
  // the other is listed with a size of 0 by 0.
  p->status.Capabilities.Media = {{"oe_62x29mm", 62, 29}, {"roll", 0, 0}};
  auto bench = benchOver(p);
  struct row {
    printing::DeviceJob job;
    std::string media;
    bool fit;
  } rows[] = {
      {jobFor(P::kDHL100x150), "oe_shipping-label_100x150mm", true},
      {jobFor(P::kDHL100x150, S::kNoScale), "oe_shipping-label_100x150mm", false},
      {jobFor(P::kA4, S::kFit), "iso_a4_210x297mm", false},
      {jobFor(P::kDefault), "", false},
      {jobFor(P::kDHL104x210, S::kFit, "oe_62x29mm"), "oe_62x29mm", false},
  };
  // In these rows fitting is switched on just for the 100x150 label at the printer's default
  // scale; an explicit scale, A4 or the default paper leaves it off. A device medium replaces the
  // paper's own keyword, so the last row sends "oe_62x29mm" although its paper is 104x210.
  for (const auto& r : rows) {
    auto ticket = bench->Submit(Context::Background(), r.job);
    ASSERT_TRUE(ticket) << ticket.error().Text();
    EXPECT_EQ(ticket->ID, "7");
    EXPECT_EQ(p->last.Media, r.media);
    EXPECT_EQ(p->last.Fit.Enabled, r.fit) << r.media;
  }
  // Reads the job left by the last row, whose scale is kFit, so the row order matters here.
  EXPECT_EQ(p->last.Scaling, 2);
  // Both are refused for different reasons: "roll" is reported but has no dimensions, and
  // "oe_62x30mm" is not reported at all. The A4 paper of the job is no fallback; the refusal names
  // the requested medium.
  for (const char* refused : {"roll", "oe_62x30mm"}) {
    auto r = bench->Submit(Context::Background(), jobFor(P::kA4, S::kFit, refused));
    ASSERT_FALSE(r);
    ASSERT_NE(codeOf(r.error()), nullptr);
    EXPECT_EQ(codeOf(r.error())->Code, "print.paper_unavailable");
    EXPECT_EQ(codeOf(r.error())->MediaSelection->Media, refused);
    EXPECT_TRUE(errors::Is(r.error(), dp::kErrNotSupported));
  }
}

// Three callers ask for one printer. The first blocks inside the opener and then fails, the second
// must open again by itself instead of inheriting that failure, and the third gives up through its
// context while the first still blocks.
TEST(PrinterBench, OneOpenAtATimeAndAWaiterRetriesItself) {
  std::atomic<int> opens{0};
  sync::Event firstEntered, releaseFirst;
  auto p = std::make_shared<scripted>();
  auto bench = std::make_shared<printerBench>(
      [&](const Context&, const std::string&) -> Result<std::shared_ptr<dp::Printer>> {
        // The atomic increment lets exactly one call see 1 and fail; later calls get the driver.
        if (++opens == 1) {
          firstEntered.Set();
          (void)releaseFirst.Wait(Context::Background());
          return Fail(errors::Errorf("%w: unplugged", dp::kErrOffline));
        }
        return p;
      },
      nullptr);
  // The results start as an "unset" failure, so a call that never stored its answer cannot satisfy
  // the checks below.
  Result<std::shared_ptr<dp::Printer>> first = Fail(errors::New("unset")), second = first;
  // The padded name must share its cache and claim entry with "Zebra"; otherwise the other two
  // callers would open at once and the count would not stay at 1.
  std::thread a([&] { first = bench->printerFor(Context::Background(), " Zebra "); });
  (void)firstEntered.Wait(Context::Background());
  std::thread b([&] { second = bench->printerFor(Context::Background(), "Zebra"); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::shared_ptr<dp::Printer>> gaveUp = Fail(errors::New("unset"));
  // The context is copied by an init-capture because a structured binding cannot portably be
  // captured by reference in C++17.
  std::thread c([&, ctx = ctx] { gaveUp = bench->printerFor(ctx, "Zebra"); });
  // The first open is still held, so no driver can arrive and cancellation is the third caller's
  // only way out.
  cancel();
  c.join();
  EXPECT_EQ(gaveUp.error(), kCanceled);
  EXPECT_EQ(opens, 1);
  // Whether the second caller is already waiting or only starts now, the count ends at 2: open 1
  // fails as offline, and open 2 succeeds and fills the cache.
  releaseFirst.Set();
  a.join();
  b.join();
  EXPECT_TRUE(errors::Is(first.error(), dp::kErrOffline));
  ASSERT_TRUE(second);
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(bench->printerFor(Context::Background(), "Zebra"));
  EXPECT_EQ(opens, 2);  // cached
}

TEST(PrinterBench, FaultsExplainFailedSubmissions) {
  // Carries two sentinels at once. The bench must report that the job was not handed over and
  // still keep this driver error findable in the chain.
  const Error rejected = errors::Errorf("%w: %w: no", dp::kErrNotSent, dp::kErrJobRejected);
  struct row {
    std::vector<std::string> reasons;
    const char* code;  // nullptr: the driver error unchanged
  } rows[] = {
      {{"media-empty-error"}, "print.out_of_paper"},
      {{"none"}, nullptr},
      {{}, nullptr},
      {{"cover-open"}, "print.cover_open"},
  };
  // A failed submission is explained by the printer's status. With "media-empty-error" the result
  // is a joined error whose first member has the code print.out_of_paper and the full reason as
  // reported; with "none" or no reasons, no domain code is added.
  for (const auto& r : rows) {
    auto p = std::make_shared<scripted>();
    p->status.Reasons = r.reasons;
    p->submitted = Fail(rejected);
    auto res = benchOver(p)->Submit(Context::Background(), jobFor(stations::PaperSize::kA6));
    ASSERT_FALSE(res);
    EXPECT_TRUE(errors::Is(res.error(), printclient::kErrNotHandedOver));
    EXPECT_TRUE(errors::Is(res.error(), rejected));
    if (r.code == nullptr) {
      EXPECT_EQ(codeOf(res.error()), nullptr);
    } else {
      ASSERT_TRUE(errors::IsJoined(res.error()));
      const auto members = errors::Causes(res.error());
      ASSERT_NE(errors::As<printing::Error>(members.front()), nullptr);
      EXPECT_EQ(errors::As<printing::Error>(members.front())->Code, r.code);
      EXPECT_EQ(errors::As<printing::Error>(members.front())->Reason, r.reasons.front());
    }
  }
  auto p = std::make_shared<scripted>();
  // The driver call succeeds here, but a job that comes back already canceled counts as a failed
  // submission, with the state and the printer's message as its text.
  p->submitted = dp::JobStatus{"9", dp::JobState::kCanceled, {"job-canceled-by-user"}, "by the operator", 1, ""};
  auto canceled = benchOver(p)->Submit(Context::Background(), jobFor(stations::PaperSize::kA6));
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Text(), "printer: canceled by the operator");

  p->submitted = Fail(Error(MakeError<dp::PaperMismatchError>("62 x 29", 62, 29, 0, 0)));
  auto unconfirmed = benchOver(p)->Submit(Context::Background(), jobFor(stations::PaperSize::kA6));
  ASSERT_NE(codeOf(unconfirmed.error()), nullptr);
  EXPECT_EQ(codeOf(unconfirmed.error())->Code, "print.paper_unconfirmed");
  // After a possible send the outcome is uncertain, so the caller gets the printer deadline error.
  p->submitted = Fail(errors::Errorf("%w: lost", dp::kErrMaybeSent));
  auto lost = benchOver(p)->Submit(Context::Background(), jobFor(stations::PaperSize::kA6));
  EXPECT_TRUE(errors::Is(lost.error(), printing::ErrPrinterDeadline));
}

TEST(PrinterBench, FollowingJobs) {
  auto p = std::make_shared<scripted>();
  auto bench = benchOver(p);
  const auto job = jobFor(stations::PaperSize::kA6);
  using S = printclient::JobState;
  // The scripted driver would answer "completed" at this point, so the unknown state shows that an
  // empty ticket is settled without relying on that answer.
  EXPECT_EQ(bench->Job(Context::Background(), job, {""}), std::make_pair(S::kUnknown, printclient::kErrCannotReport));
  EXPECT_EQ(bench->Job(Context::Background(), job, {"7"}), std::make_pair(S::kPrinted, Error{}));
  p->followed = dp::JobStatus{"7", dp::JobState::kProcessing, {"job-printing"}, "", 1, ""};
  EXPECT_EQ(bench->Job(Context::Background(), job, {"7"}).first, S::kPending);
  // The failure text is built from the job id, the state, the reasons joined with commas and the
  // message: 7, aborted, "other, x" and "jammed".
  p->followed = dp::JobStatus{"7", dp::JobState::kAborted, {"other", "x"}, "jammed", 1, ""};
  auto [state, err] = bench->Job(Context::Background(), job, {"7"});
  EXPECT_EQ(state, S::kFailed);
  EXPECT_EQ(err.Text(), "printer: job 7 aborted (other, x): jammed");
  // A driver that cannot follow jobs is reported as unable to tell, not as a failed print.
  p->followed = Fail(errors::Errorf("%w: no", dp::kErrNotSupported));
  EXPECT_EQ(bench->Job(Context::Background(), job, {"7"}).second, printclient::kErrCannotReport);
}

TEST(PrinterBench, AStepThatNeverReturnsEndsAtItsLimit) {
  DefaultLog log;
  // The step runs on a detached thread that can outlive the test body, so what it touches is held
  // by shared pointers captured by value.
  auto never = std::make_shared<sync::Event>();
  auto late = std::make_shared<std::atomic<bool>>(false);
  // The step ignores the context it is given, so only the 30 ms limit can end the call. The
  // internal sentinel must come out as a device time-out that names the stage and the limit.
  auto r = printStage<int>(Context::Background(), "resolve", " Zebra ", std::chrono::milliseconds(30),
                           [never, late](const Context&) -> Result<int> {
                             (void)never->Wait(Context::Background());
                             late->store(true);
                             return 1;
                           });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), devices::kErrTimeout));
  EXPECT_EQ(r.error().Text(), "devices: operation timed out: print step \"resolve\" did not finish within 30ms");
  never->Set();  // the late answer goes nowhere
  const auto attrs = log.find("print: step failed");
  EXPECT_EQ(attrs.at("stage"), "resolve");
  EXPECT_EQ(attrs.at("printer"), " Zebra ");
  EXPECT_EQ(attrs.at("duration"), "duration");
  EXPECT_EQ(attrs.at("error"), r.error().Text());
  EXPECT_EQ(printStage<int>(Context::Background(), "capabilities", "Zebra", std::chrono::seconds(10),
                            [](const Context&) -> Result<int> { return 2; }),
            Result<int>(2));
  EXPECT_FALSE(log.find("print: step finished").empty());
}

// Returns fixed descriptors, or only the error when one is set.
class fakeDiscoverer final : public devices::Discoverer {
 public:
  std::vector<devices::Descriptor> found;
  Error err;
  Result<std::vector<devices::Descriptor>> Discover(const Context&) override {
    if (err) return Fail(err);
    return found;
  }
};

TEST(PrinterInventory, SimulatedAndDiscovered) {
  auto sim = simulatedBench(nullptr)->Printers(Context::Background(), {});
  ASSERT_TRUE(sim);
  EXPECT_TRUE(sim->Simulated);
  ASSERT_EQ(sim->Printers.size(), 1U);
  EXPECT_EQ(sim->Printers[0].Name, "Veltrano Simulator");
  EXPECT_TRUE(sim->Printers[0].Default);
  EXPECT_FALSE(sim->Printers[0].Capabilities);

  auto failing = std::make_shared<fakeDiscoverer>();
  failing->err = errors::Errorf("%w: boom", dp::kErrNoLocalPrintService);
  // The factory runs once for opening and once for listing; both calls share this failing
  // discoverer.
  auto none = benchFrom([failing] { return failing; })->Printers(Context::Background(), {});
  ASSERT_FALSE(none);
  ASSERT_NE(codeOf(none.error()), nullptr);
  EXPECT_EQ(codeOf(none.error())->Code, "print.no_local_print_service");

  EXPECT_EQ(std::make_shared<printerBench>(nullptr, nullptr)->Printers(Context::Background(), {}).error(),
            printclient::kErrCannotList);
}

// The bench asks each listed printer for its media within one limited phase. The fast answer is
// kept, the hung printer stays listed without capabilities, and the inventory remains partial as
// the lister marked it. The test therefore takes about five seconds.
TEST(PrinterInventory, CapabilityPhaseKeepsOnlyAnswersInside) {
  auto fast = std::make_shared<scripted>(), slow = std::make_shared<scripted>();
  fast->status.Capabilities.Media = {{"oe_62x29mm", 62, 29}, {"roll", 0, 0}};
  fast->status.Capabilities.MediaDefault = "oe_62x29mm";
  auto release = std::make_shared<sync::Event>();
  printerLister list = [](const Context&) -> Result<printing::Inventory> {
    printing::Inventory inv;
    inv.Reachable = true;
    inv.Partial = true;
    inv.Problem = "print.discovery_incomplete";
    inv.Printers.resize(2);
    inv.Printers[0].Name = "fast";
    inv.Printers[1].Name = "slow";
    return inv;
  };
  class blocking final : public dp::Printer {
   public:
    // Status waits on this event with a background context, so cancelling the step does not end
    // it.
    std::shared_ptr<sync::Event> release;
    Error Close() override { return {}; }
    devices::Descriptor Descriptor() const override { return {}; }
    Result<dp::JobStatus> Job(const Context&, const std::string&) override { return Fail(dp::kErrNotSupported); }
    Error Probe(const Context&) override { return {}; }
    Result<dp::Status> Status(const Context&) override {
      (void)release->Wait(Context::Background());
      dp::Status s;
      s.Capabilities.Media = {{"late", 10, 10}};
      return s;
    }
    Result<dp::JobStatus> Submit(const Context&, const dp::Job&) override { return Fail(dp::kErrNotSupported); }
  };
  auto hung = std::make_shared<blocking>();
  hung->release = release;
  auto bench = std::make_shared<printerBench>(
      [fast, hung](const Context&, const std::string& name) -> Result<std::shared_ptr<dp::Printer>> {
        if (name == "fast") return std::shared_ptr<dp::Printer>(fast);
        return std::shared_ptr<dp::Printer>(hung);
      },
      list);
  // The slow printer answers only after the 5 s phase.
  auto inv = bench->Printers(Context::Background(), {});
  // Set only after Printers has returned, so that the abandoned status call can finish; its "late"
  // medium must not show up in the result.
  release->Set();
  ASSERT_TRUE(inv);
  EXPECT_TRUE(inv->Partial);
  ASSERT_TRUE(inv->Printers[0].Capabilities);
  // "roll" is dropped because it was reported with a size of 0 by 0.
  EXPECT_EQ(inv->Printers[0].Capabilities->Media, (std::vector<printing::PrinterMedia>{{"oe_62x29mm", 62, 29}}));
  EXPECT_EQ(inv->Printers[0].Capabilities->DefaultMedia, "oe_62x29mm");
  EXPECT_FALSE(inv->Printers[1].Capabilities);
}

TEST(PrinterBench, DescriptorsOpenByTheirFirstDecidingWord) {
  std::vector<std::string> opened;
  // The openers are given in member order: ipp, spooler, raw. Each notes its own name, so the
  // final list shows which one ran for each descriptor.
  driverOpeners with{
      [&](const devices::Descriptor&) -> Result<std::shared_ptr<dp::Printer>> {
        opened.push_back("ipp");
        return std::shared_ptr<dp::Printer>(std::make_shared<scripted>());
      },
      [&](const devices::Descriptor&) -> Result<std::shared_ptr<dp::Printer>> {
        opened.push_back("spooler");
        return Fail(errors::New("no such queue"));
      },
      [&](const devices::Descriptor&) -> Result<std::shared_ptr<dp::Printer>> {
        opened.push_back("raw");
        return std::shared_ptr<dp::Printer>(std::make_shared<scripted>());
      },
  };
  devices::Descriptor d;
  // The words are tried in order and matched by exact case: the first two decide nothing,
  // "spooler" wins, and the later "ipp" is not reached. The opener's failure then comes back as
  // print.queue_unsupported.
  d.Capabilities = {"media-default=x", "IPP", "spooler", "ipp"};
  auto spooler = openProtocol(d, with);
  ASSERT_FALSE(spooler);
  ASSERT_NE(codeOf(spooler.error()), nullptr);
  EXPECT_EQ(codeOf(spooler.error())->Code, "print.queue_unsupported");
  d.Capabilities = {"ipps", "spooler"};
  EXPECT_TRUE(openProtocol(d, with));
  d.Capabilities = {"socket"};
  EXPECT_TRUE(openProtocol(d, with));
  EXPECT_EQ(opened, (std::vector<std::string>{"spooler", "ipp", "raw"}));
}

}  // namespace
}  // namespace veltrano::app

namespace veltrano::app {
namespace {

// A discoverer that always finds the one descriptor it was built with.
class staticDiscoverer final : public devices::Discoverer {
 public:
  explicit staticDiscoverer(devices::Descriptor d) : d_(std::move(d)) {}
  Result<std::vector<devices::Descriptor>> Discover(const Context&) override {
    return std::vector<devices::Descriptor>{d_};
  }

 private:
  devices::Descriptor d_;
};

// Runs only inside devices/devicetest/ipp-fixture.sh, which starts ippeveprinter and names it.
TEST(PrinterBenchIPP, AnA4JobIsFollowedToPrinted) {
  const char* at = std::getenv("VT_IPP_PRINTER");
  if (at == nullptr) GTEST_SKIP() << "ippeveprinter fixture: run through devices/devicetest/ipp-fixture.sh";
  devices::Descriptor d;
  d.ID = "printer-eve";
  d.Kind = devices::Kind::kPrinter;
  d.Mode = devices::Mode::kHardware;
  d.Name = "VT Label";
  d.Address = at;
  d.Capabilities = {"ipp"};
  auto bench = benchFrom([d] { return std::make_shared<staticDiscoverer>(d); });
  printing::DeviceJob job;
  // Differs from the descriptor's "VT Label" in case and padding, so the submission works only if
  // names are matched without regard to either.
  job.Printer = " vt label ";
  job.Copies = 1;
  // One empty page of 595 by 842 points; at 72 points to 25.4 mm that is about 210 by 297 mm, the
  // A4 size the job asks for.
  const std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> "
      "endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> endobj\ntrailer << /Root 1 0 R >>\n"
      "%%EOF\n";
  job.Document = {"a4.pdf", "application/pdf", std::vector<std::uint8_t>(pdf.begin(), pdf.end())};
  job.Paper = stations::PaperSize::kA4;
  auto ticket = bench->Submit(Context::Background(), job);
  ASSERT_TRUE(ticket) << ticket.error().Text();
  printclient::JobState state = printclient::JobState::kPending;
  // Polls until the job leaves pending. With 3000 rounds and a 20 ms pause the waits alone allow
  // about 60 seconds; if they run out, the state check after the loop fails.
  for (int i = 0; i < 3000 && state == printclient::JobState::kPending; ++i) {
    auto [s, err] = bench->Job(Context::Background(), job, *ticket);
    ASSERT_FALSE(err) << err.Text();
    state = s;
    if (state == printclient::JobState::kPending) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state, printclient::JobState::kPrinted);
  auto inv = bench->Printers(Context::Background(), {});
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->Printers.size(), 1U);
  ASSERT_TRUE(inv->Printers[0].Capabilities);
  EXPECT_FALSE(inv->Printers[0].Capabilities->Media.empty());
}

}  // namespace
}  // namespace veltrano::app
