/*
 * Exercises the path of a local print job: its digest, the mapping of printer answers to a stored
 * result, and the service that journals a hand-over, drives the printer and keeps the outcome
 * until it is acknowledged. The shared fixture puts that service on a sealed record file in a
 * temporary directory, with scripted printers whose counter shows whether a job reached them.
 * Starting the service again over the same file shows what outlives a restart. Further tests cover
 * closing and warming up the printer runtime, the room printers picked from policy and profile,
 * the label artwork with its log lines, and one repeated dispatch against an IPP queue.
 */
#include "server/app/localdevices/local_print_dispatch.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log/logtest.h"
#include "devices/printer/raster.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/hardware/local_scale.h"
#include "server/app/localdevices/local_printers_fixture_test.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/networkprinting/networkprinting.h"

namespace veltrano::app {
namespace {

using testing::documentsIn;
using testing::ippQueue;
using testing::openIPPQueue;
using testing::ring;
using testing::scriptedPrinters;

// The scripted printers do not read the document, so a header and an end marker are enough here.
// The IPP test builds a document with a page of its own instead.
constexpr std::string_view kPDF = "%PDF-1.4\n%%EOF";
constexpr std::string_view kPrintID = "0123456789abcdef0123456789abcdef";
const tenant::ID kTenant = tenant::MustParse("apotheke-nord");

// The baseline that the tests copy and then alter. The golden digests are computed over these
// values, so changing the printer, the copies or the document here changes the expected hex
// strings too.
printing::DeviceJob labelJob() {
  printing::DeviceJob job;
  job.Tenant = kTenant;
  job.Printer = "Label-1";
  job.Copies = 1;
  job.Document = {"label", "pdf", std::vector<std::uint8_t>(kPDF.begin(), kPDF.end())};
  return job;
}

// Binds an identity to the job exactly as it is passed in: the document digest is taken now, so
// bytes altered later no longer match it. The digest is dereferenced directly, so the job must be
// one that can be digested. Two jobs given the default id share one print id.
localPrintIdentity identityOf(const printing::DeviceJob& job, std::string_view id = kPrintID) {
  return localPrintIdentity{std::string(id),
                            job.Tenant.String(),
                            "dev-1",
                            "u-1",
                            "g-1",
                            "ws-1",
                            std::string(64, 'a'),
                            localPrintJobDigest(job)->Document};
}

// The hex strings pin the digest encoding. The record stores the job digest of a hand-over, so a
// changed encoding would make a job that is already stored look like a different one.
TEST(LocalPrintJobDigest, GoldenAndWhatEntersIt) {
  const printing::DeviceJob job = labelJob();
  auto golden = localPrintJobDigest(job);
  ASSERT_TRUE(golden) << golden.error().Text();
  EXPECT_EQ(golden->Document, "4f1949e95440af0ece666ebd5f399c1d77d22de639950784d349fa5feb47dca5");
  EXPECT_EQ(golden->Job, "21dad09ee416ddca1c354e6a7c5c5d90a17d3e0d28bd73ca3b7d5c4fe6c540a6");

  // The tenant stays out of the job digest; it travels in the identity, next to the digest of the
  // document.
  printing::DeviceJob otherTenant = job;
  otherTenant.Tenant = tenant::MustParse("apotheke-sued");
  EXPECT_EQ(localPrintJobDigest(otherTenant)->Job, golden->Job);

  // Each row changes one field of a fresh copy, so a digest that stays equal names the field that
  // was left out of it.
  const std::pair<const char*, std::function<void(printing::DeviceJob&)>> changes[] = {
      {"device media", [](printing::DeviceJob& j) { j.DeviceMedia = "62mm"; }},
      {"printer", [](printing::DeviceJob& j) { j.Printer = "Label-2"; }},
      {"copies", [](printing::DeviceJob& j) { j.Copies = 2; }},
      {"name", [](printing::DeviceJob& j) { j.Document.Name = "label2"; }},
      {"format", [](printing::DeviceJob& j) { j.Document.Format = "application/pdf"; }},
      {"bytes", [](printing::DeviceJob& j) { j.Document.Bytes.push_back('\n'); }},
      {"paper", [](printing::DeviceJob& j) { j.Paper = stations::PaperSize::kA4; }},
      {"scale", [](printing::DeviceJob& j) { j.Scale = static_cast<stations::PrintScale>(1); }},
      {"orientation", [](printing::DeviceJob& j) { j.Orientation = static_cast<stations::PrintOrientation>(1); }},
  };
  for (const auto& [name, change] : changes) {
    printing::DeviceJob changed = job;
    change(changed);
    EXPECT_NE(localPrintJobDigest(changed)->Job, golden->Job) << name;
  }
}

// Without an error, at most one flag may be set: one flag gives its own state, none counts as
// pending, and two or more contradict each other and give uncertain. With an error, the state is
// failed only when no flag is set and the error does not leave open whether the printer got the
// job; a deadline or a cancellation does leave it open.
TEST(LocalPrintDispatchResult, FlagsAndErrors) {
  printing::Error mismatch("print.paper_mismatch");
  mismatch.PaperMismatch = printing::PaperMismatch{"Label-1", "A4", 62, 29, 210, 297};
  // A reason of 300 characters would make the result invalid. The mapping then drops the details
  // and falls back to print.failed with an empty reason, although the error carries a code of its
  // own.
  printing::Error overlong("print.paper_mismatch");
  overlong.Reason = std::string(300, 'r');
  const Error other = errors::New("printer refused");
  struct Case {
    const char* name;
    printing::Dispatch flags;
    Error err;
    std::string state, code;
  } cases[] = {
      {"printed", {true, false, false}, Error(), "printed", ""},
      {"deduplicated", {false, false, true}, Error(), "deduplicated", ""},
      {"pending", {false, true, false}, Error(), "pending", "print.pending"},
      {"no flag, no error", {}, Error(), "pending", "print.pending"},
      {"printed and deduplicated", {true, false, true}, Error(), "uncertain", "print.agent_unreachable"},
      {"all three", {true, true, true}, Error(), "uncertain", "print.agent_unreachable"},
      {"may have reached",
       {},
       errors::Wrap("submit", printclient::kErrMaybeReached),
       "uncertain",
       "print.agent_unreachable"},
      {"printer deadline", {}, printing::ErrPrinterDeadline, "uncertain", "print.agent_unreachable"},
      {"cancelled", {}, errors::Wrap("submit", kCanceled), "uncertain", "print.agent_unreachable"},
      {"deadline", {}, kDeadlineExceeded, "uncertain", "print.agent_unreachable"},
      {"error with a flag", {true, false, false}, other, "uncertain", "print.agent_unreachable"},
      {"plain error", {}, other, "failed", "print.failed"},
      {"printing error", {}, mismatch, "failed", "print.paper_mismatch"},
      {"printing error that is no valid result", {}, overlong, "failed", "print.failed"},
  };
  // Validity is checked on each row because even the error that fits no valid result has to end in
  // one that passes valid().
  for (const Case& c : cases) {
    const localPrintResult r = localPrintDispatchResult(c.flags, c.err);
    EXPECT_EQ(r.State, c.state) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_TRUE(r.valid()) << c.name;
  }
  const localPrintResult pending = localPrintDispatchResult({}, Error());
  EXPECT_EQ(pending.Message, "The local print queue accepted the document; output is not confirmed.");
  // Printed together with pending is a pair of flags the table above does not hold; it contradicts
  // itself as well and ends as uncertain.
  const localPrintResult uncertain = localPrintDispatchResult({true, true, false}, Error());
  EXPECT_EQ(uncertain.Message, "The local printer outcome is unknown; do not submit the document again automatically.");
  const localPrintResult failed = localPrintDispatchResult({}, mismatch);
  EXPECT_EQ(failed.Message, "The local printer refused the document.");
  EXPECT_EQ(failed.PaperMismatch, mismatch.PaperMismatch);
  const localPrintResult plain = localPrintDispatchResult({}, overlong);
  EXPECT_TRUE(plain.Reason.empty());
}

// Holds one service on one record file. The directory outlives each restart within a test and is
// removed only after the service has been closed.
class LocalPrintDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("vt-local-print");
    ASSERT_FALSE(dir_.empty());
    start();
  }
  void TearDown() override {
    if (service) (void)service->Close();
    std::filesystem::remove_all(dir_);
  }
  // Plays a restart: the old service is closed before the record is opened again, and the file
  // stays as it was. The scripted printers are new each time, so their counter is back at 0 and
  // their script at its defaults. A given saveFault sees each print state about to be saved, and
  // an error it returns makes that save fail.
  void start(std::function<Error(const app::localPrintState&)> saveFault = nullptr) {
    if (service) (void)service->Close();
    auto record = networkHardwareRecord::open(path(), ring(), std::make_shared<localHardwareEntries>());
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    printers = std::make_shared<scriptedPrinters>();
    networkLocalHardwareParts parts;
    parts.record = std::move(*record);
    parts.printers = printers;
    parts.captures = std::make_shared<localHardwareEntries>();
    parts.printSaveFault = std::move(saveFault);
    service = std::make_unique<networkLocalHardware>(std::move(parts));
  }
  std::string path() const { return dir_ + "/devices.sealed"; }
  // The sealed bytes as they lie on disk. Comparing two readings tells whether the record was
  // rewritten, not what is in it; a file that does not exist reads as an empty string.
  std::string fileBytes() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_;
  std::shared_ptr<scriptedPrinters> printers;
  std::unique_ptr<networkLocalHardware> service;
};

// Bad input has to be turned down before the journal or the printer is involved. The oversized
// document is one byte past 50 MiB: 50 * 1024 * 1024 = 52,428,800.
TEST_F(LocalPrintDispatchTest, InputIsRefusedBeforeAnythingIsTouched) {
  const std::pair<const char*, std::function<void(printing::DeviceJob&)>> cases[] = {
      {"21 copies", [](printing::DeviceJob& j) { j.Copies = 21; }},
      {"no copies", [](printing::DeviceJob& j) { j.Copies = 0; }},
      {"empty document", [](printing::DeviceJob& j) { j.Document.Bytes.clear(); }},
      {"52,428,801 bytes", [](printing::DeviceJob& j) { j.Document.Bytes.resize(52428801, ' '); }},
      {"upper-case format", [](printing::DeviceJob& j) { j.Document.Format = "PDF"; }},
      {"blank printer", [](printing::DeviceJob& j) { j.Printer = " \t "; }},
      {"name with a control character",
       [](printing::DeviceJob& j) {
         // The literal is split because a hex escape takes every hex digit that follows: in one
         // piece, the b and e of "bel" would become part of the escape.
         j.Document.Name =
             "la\x01"
             "bel";
       }},
      {"another tenant", [](printing::DeviceJob& j) { j.Tenant = tenant::MustParse("apotheke-sued"); }},
  };
  for (const auto& [name, change] : cases) {
    printing::DeviceJob job = labelJob();
    // Taken before the change, so identityOf digests a well-formed job. In the tenant row this
    // leaves the identity with apotheke-nord while the job says apotheke-sued, and that
    // disagreement is what gets refused.
    const localPrintIdentity identity = identityOf(job);
    change(job);
    auto [result, err] = service->dispatchLocalPrint(Context::Background(), identity, job);
    EXPECT_TRUE(apperr::HasCode(err, "request.invalid_parameter")) << name << ": " << err.Text();
    EXPECT_EQ(result, localPrintResult{}) << name;
  }
  // A document that is not the one the identity names.
  printing::DeviceJob job = labelJob();
  localPrintIdentity identity = identityOf(job);
  // The digest keeps its usual length of 64 hex characters, so the refusal comes from the
  // comparison with the document and not from the form of the digest.
  identity.DocumentDigest = std::string(64, 'b');
  EXPECT_TRUE(apperr::HasCode(service->dispatchLocalPrint(Context::Background(), identity, job).second,
                              "request.invalid_parameter"));
  // Opening a record writes no file, so a missing file shows that no hand-over state was saved for
  // any of these jobs.
  EXPECT_EQ(printers->dispatches, 0);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// Follows one print through its stages: saved without a result, printed, saved with the result,
// acknowledged. Until the acknowledgement the same job gets the stored answer and any other job is
// refused.
TEST_F(LocalPrintDispatchTest, AtMostOnceUntilTheServerAcknowledges) {
  const Context ctx = Context::Background();
  const printing::DeviceJob job = labelJob();
  const localPrintIdentity identity = identityOf(job);

  // The hand-over state is on disk before the printer is driven.
  printers->during = [&](const Context&, const printing::DeviceJob&) {
    // A second record object opened on the same file reads what is on disk and not what the
    // service holds in memory. The ASSERT lines leave only this lambda when they fail, not the
    // whole test.
    auto record = networkHardwareRecord::open(path(), ring(), std::make_shared<localHardwareEntries>());
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE((*record)->print());
    // A print state without a result means that the job was handed over and its outcome is not
    // known yet. After a crash this is what tells a possible print from none.
    EXPECT_FALSE((*record)->print()->Result);
    EXPECT_EQ((*record)->print()->Identity, identity);
  };
  auto [first, err] = service->dispatchLocalPrint(ctx, identity, job);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(first.State, "printed");
  // The hook expects the first identity, so it must be gone before the later job with another
  // identity reaches the printer.
  printers->during = nullptr;

  // The same job again: the stored result, nothing printed.
  auto [again, againErr] = service->dispatchLocalPrint(ctx, identity, job);
  EXPECT_FALSE(againErr);
  EXPECT_EQ(again, first);
  EXPECT_EQ(printers->dispatches, 1);

  // Another print waits for the receipt of the first.
  printing::DeviceJob second = labelJob();
  second.Copies = 2;
  // The document is the same and so is its digest; the copies change the job digest and the id is
  // new, which makes this a different print.
  const localPrintIdentity secondIdentity = identityOf(second, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(service->dispatchLocalPrint(ctx, secondIdentity, second).second.Text(),
            "app: a local print still needs its central receipt");

  // An acknowledgement of another outcome is refused; the stored one is taken.
  auto state = service->localPrintState(ctx);
  ASSERT_TRUE(state && *state);
  app::localPrintState wrong = **state;
  // State and code change together because pending goes with print.pending. The outcome is
  // plausible in itself and is refused only because it differs from the stored one.
  wrong.Result->State = "pending";
  wrong.Result->Code = "print.pending";
  EXPECT_EQ(service->acknowledgeLocalPrint(ctx, wrong).Text(), "app: a local print still needs its central receipt");
  // A state without a result acknowledges nothing, so it counts as malformed input and gets
  // another error than a result that does not match.
  app::localPrintState noResult = **state;
  noResult.Result.reset();
  EXPECT_TRUE(apperr::HasCode(service->acknowledgeLocalPrint(ctx, noResult), "request.invalid_parameter"));
  Error ack = service->acknowledgeLocalPrint(ctx, **state);
  ASSERT_FALSE(ack) << ack.Text();
  // Acknowledging the same outcome twice succeeds, so a caller that lost the first answer can
  // simply repeat the call.
  EXPECT_FALSE(service->acknowledgeLocalPrint(ctx, **state));

  // The acknowledged print id cannot carry another job; a new id can.
  const localPrintIdentity reused = identityOf(second);
  // The record still knows the id after the acknowledgement. Here that id comes with two copies
  // instead of one, so its job digest differs and the dispatch is refused.
  EXPECT_EQ(service->dispatchLocalPrint(ctx, reused, second).second.Text(),
            "app: a local print still needs its central receipt");
  auto [next, nextErr] = service->dispatchLocalPrint(ctx, secondIdentity, second);
  ASSERT_FALSE(nextErr) << nextErr.Text();
  EXPECT_EQ(next.State, "printed");
  // Five dispatch calls were made: one was answered from the record and two were refused, so only
  // the first and the last reached the printer.
  EXPECT_EQ(printers->dispatches, 2);
}

TEST_F(LocalPrintDispatchTest, AFailedDispatchIsRecordedWithItsCode) {
  printing::Error refused("print.printer_offline");
  printers->err = refused;
  printers->flags = {};
  const printing::DeviceJob job = labelJob();
  auto [result, err] = service->dispatchLocalPrint(Context::Background(), identityOf(job), job);
  // A refusal by the printer is an outcome like any other: once it is recorded the call itself
  // succeeds, and the code of the refusal is found in the result.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(result.State, "failed");
  EXPECT_EQ(result.Code, "print.printer_offline");
  auto state = service->localPrintState(Context::Background());
  ASSERT_TRUE(state && *state && (*state)->Result);
  EXPECT_EQ(*(*state)->Result, result);
}

TEST_F(LocalPrintDispatchTest, ALostSaveAfterPrintingAnswersUncertainWithTheError) {
  // The record file changes under the service while the printer prints.
  printers->during = [&](const Context&, const printing::DeviceJob&) {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << "changed";
  };
  const printing::DeviceJob job = labelJob();
  auto [result, err] = service->dispatchLocalPrint(Context::Background(), identityOf(job), job);
  // Both halves of the answer count: the error says that the outcome could not be saved, and the
  // result says that paper may have come out. Reporting failed here would invite a second copy.
  EXPECT_TRUE(err);
  EXPECT_EQ(result.State, "uncertain");
  EXPECT_EQ(result.Code, "print.agent_unreachable");
  EXPECT_EQ(printers->dispatches, 1);
}

TEST_F(LocalPrintDispatchTest, AHandOverThatCannotBeJournaledDrivesNoPrinter) {
  const Error full = errors::New("disk full");
  int handOvers = 0;
  // Only the hand-over state, the one without a result, fails to save.
  start([&](const app::localPrintState& state) {
    // A state with a result may be saved, so handOvers counts only the attempts to journal the
    // hand-over, and one attempt is expected.
    if (state.Result) return Error();
    ++handOvers;
    return full;
  });
  const printing::DeviceJob job = labelJob();
  auto [result, err] = service->dispatchLocalPrint(Context::Background(), identityOf(job), job);
  EXPECT_EQ(err, full) << err.Text();
  // Nothing was handed over, so the result is the empty one, unlike the uncertain result of a save
  // that fails after printing.
  EXPECT_EQ(result, localPrintResult{});
  EXPECT_EQ(handOvers, 1);
  EXPECT_EQ(printers->dispatches, 0) << "no print without its journal entry";
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(LocalPrintDispatchTest, ACrashBetweenHandOverAndResultIsReadAsUncertain) {
  const printing::DeviceJob job = labelJob();
  const localPrintIdentity identity = identityOf(job);
  (void)service->Close();
  // Destroyed before the fork because a child process gets only the calling thread and a copy of
  // the parent's memory. Parent and child each open the record for themselves afterwards.
  service.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process ends while the printer has the job, before the result is saved.
    start();
    // _exit skips destructors and exit handlers, so no result is saved and the temporary directory
    // stays for the parent. Status 0 proves that the printer had been reached; had the dispatch
    // returned, the child would end with 3.
    printers->during = [](const Context&, const printing::DeviceJob&) { ::_exit(0); };
    (void)service->dispatchLocalPrint(Context::Background(), identity, job);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  start();
  // Read after the restart and before the state is asked for, so a difference below shows that
  // this question itself turned the open hand-over into a stored uncertain result.
  const std::string before = fileBytes();
  auto state = service->localPrintState(Context::Background());
  ASSERT_TRUE(state && *state) << (state ? "none" : state.error().Text());
  ASSERT_TRUE((*state)->Result);
  EXPECT_EQ((*state)->Result->State, "uncertain");
  EXPECT_NE(fileBytes(), before);  // stored as uncertain

  start();
  // A further restart must find the stored result. The scripted printers are new as well, so a
  // count of 0 means that this dispatch answered from the record alone.
  auto [again, err] = service->dispatchLocalPrint(Context::Background(), identity, job);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(again.State, "uncertain");
  EXPECT_EQ(printers->dispatches, 0);
}

// Unlike the crash test, nobody asks for the state first: the dispatch itself meets the open
// hand-over and has to settle it without printing.
TEST_F(LocalPrintDispatchTest, TheSameJobHandedOverAgainWithoutAResultIsUncertain) {
  const printing::DeviceJob job = labelJob();
  const localPrintIdentity identity = identityOf(job);
  // A hand-over state without a result, as a crash leaves it.
  {
    // The block ends the life of this record object before start() opens the same file for the
    // service.
    auto record = networkHardwareRecord::open(path(), ring(), std::make_shared<localHardwareEntries>());
    ASSERT_TRUE(record.has_value());
    app::localPrintState handedOver;
    handedOver.Identity = identity;
    handedOver.JobDigest = localPrintJobDigest(job)->Job;
    // Only the print state is handed in; the other parts of the workflow state stay empty.
    ASSERT_FALSE((*record)->saveWorkflowState(std::nullopt, std::nullopt, handedOver, std::nullopt, {}));
  }
  start();
  auto [again, err] = service->dispatchLocalPrint(Context::Background(), identity, job);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(again.State, "uncertain");
  EXPECT_EQ(printers->dispatches, 0);
  auto state = service->localPrintState(Context::Background());
  ASSERT_TRUE(state && *state && (*state)->Result);
  EXPECT_EQ((*state)->Result->State, "uncertain");
}

// A driver that counts its closes and may fail them.
class closingPrinter final : public devices::printer::Printer {
 public:
  explicit closingPrinter(bool fail) : fail_(fail) {}
  // The counter goes up before the outcome is decided, so a close that fails counts as an attempt
  // too.
  Error Close() override {
    ++closes;
    return fail_ ? errors::New("stuck") : Error();
  }
  devices::Descriptor Descriptor() const override { return {}; }
  Result<devices::printer::JobStatus> Job(const Context&, const std::string&) override { return Fail(Error()); }
  Error Probe(const Context&) override { return Error(); }
  Result<devices::printer::Status> Status(const Context&) override { return Fail(errors::New("no status")); }
  Result<devices::printer::JobStatus> Submit(const Context&, const devices::printer::Job&) override {
    return Fail(Error());
  }
  int closes = 0;

 private:
  bool fail_;
};

TEST(NetworkPrinterRuntime, CloseClosesEveryOpenedPrinterAndJoinsTheFailures) {
  // Shares ownership with the bench, so the counters can still be read after the runtime has let
  // go of its printers.
  std::map<std::string, std::shared_ptr<closingPrinter>> opened;
  auto bench = std::make_shared<printerBench>(
      [&](const Context&, const std::string& name) -> Result<std::shared_ptr<devices::printer::Printer>> {
        // Label-1 closes without trouble and the other two fail, so the joined text has two lines.
        // Label-2 and Label-3 are both closed although one of them fails before the other.
        auto p = std::make_shared<closingPrinter>(name != "Label-1");
        opened[name] = p;
        return std::shared_ptr<devices::printer::Printer>(p);
      },
      nullptr);
  for (std::string name : {"Label-1", "Label-2", "Label-3"})
    ASSERT_TRUE(bench->printerFor(Context::Background(), name));
  auto client = printclient::Client::New(bench, std::make_shared<time::FakeClock>(), nullptr, true);
  ASSERT_TRUE(client);
  networkPrinterRuntime runtime(*client, bench);
  const Error err = runtime.Close();
  EXPECT_EQ(err.Text(), "stuck\nstuck");
  for (const auto& [name, p] : opened) EXPECT_EQ(p->closes, 1) << name;
  // The cache is empty: a second close closes nothing again.
  EXPECT_FALSE(runtime.Close());
  // Printers whose close failed are dropped from the cache as well; otherwise their counters would
  // now stand at 2.
  for (const auto& [name, p] : opened) EXPECT_EQ(p->closes, 1) << name;
}

TEST(NetworkPrinterRuntime, OpeningNeedsAClock) {
  auto runtime = openNetworkPrinters("simulated", nullptr);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().Text(),
            "printclient: the print client needs a clock; the dedupe window is measured against it");
  auto simulated = openNetworkPrinters("simulated", std::make_shared<time::FakeClock>());
  ASSERT_TRUE(simulated) << simulated.error().Text();
  EXPECT_FALSE((*simulated)->Close());
}

TEST(PrintRasterWarmup, StartsOnceTheWorkstationsPrintersOpen) {
  // The callback shares ownership of the promise, so it may run on another thread. A promise can
  // be fulfilled only once, so a second run of the callback would throw.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  auto printers = openLocalNetworkPrinters(std::make_shared<time::FakeClock>(), [ran](const Context&) {
    ran->set_value();
    return Error();
  });
  ASSERT_TRUE(printers) << printers.error().Text();
  done.wait();
  EXPECT_FALSE((*printers)->Close());
  // Without a clock nothing opens and nothing is warmed.
  EXPECT_FALSE(openLocalNetworkPrinters(nullptr, [](const Context&) -> Error {
    // Runs only if the warm-up starts although opening was refused.
    ADD_FAILURE();
    return Error();
  }));
}

TEST(PrintRasterWarmup, RunsBesideTheCallerWhereTheSpoolerNeedsDrawnPages) {
  for (std::string os : {"windows", "linux", "darwin"}) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    startPrintRasterWarmup(os, [ran](const Context& ctx) {
      // The warm-up gets a context without a deadline, so no time limit from the caller cuts it
      // short.
      EXPECT_FALSE(ctx.Deadline().has_value());
      ran->set_value();
      return Error();
    });
    if (os == "darwin") {
      // A wait of zero only asks whether the promise has been fulfilled by now. The local pointer
      // keeps the promise alive; had it been destroyed with the unused callback, the future would
      // count as ready and not as timed out.
      EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << os;
    } else {
      done.wait();
    }
  }
}

// ---- Room printers and label artwork ----

class fakeServer final : public roomPrintPolicyServer, public labelArtworkServer {
 public:
  // An error that is set wins over the stored answer, so a test moves between failure and success
  // by assigning one field.
  Result<stations::RoomConfig> ReadRoomPrintPolicy(const Context&, const tenant::ID&, const stations::StationID&,
                                                   stations::Room) override {
    if (policyErr) return Fail(policyErr);
    return policy;
  }
  Error VerifiedLocalActor(const Context&) override { return actorErr; }
  Result<printing::LabelArtwork> ReadLabelArtwork(const Context&, const tenant::ID&) override {
    if (artworkErr) return Fail(artworkErr);
    return artwork;
  }
  stations::RoomConfig policy;
  Error policyErr, actorErr, artworkErr;
  printing::LabelArtwork artwork{100, 50, 6};
};

// The profile or the error is looked up on each call, so a change made by the test takes effect
// with the next read.
class fixedProfiles final : public printing::Profiles {
 public:
  Result<stations::PrintProfile> PrintProfile(const Context&, const tenant::ID&, const stations::StationID&) override {
    if (err) return Fail(err);
    return profile;
  }
  stations::PrintProfile profile;
  Error err;
};

// The policy decides which documents a room prints, and the profile decides on which printer. A
// document needs a true entry in the policy to show up in the answer.
TEST(NetworkRoomPrinters, ThePolicysDocumentsFromTheProfile) {
  auto server = std::make_shared<fakeServer>();
  auto profiles = std::make_shared<fixedProfiles>();
  profiles->profile.Default.Printer = "Office";
  stations::PrintConfig protocol;
  protocol.Printer = "Protocols";
  // The map of documents is optional and has to be created before an entry can be set in it.
  profiles->profile.Documents.emplace();
  (*profiles->profile.Documents)[stations::Document::kProtocol] = protocol;
  server->policy.Documents = {{stations::Document::kProtocol, true}, {stations::Document::kInvoice, false}};
  networkRoomPrinters reader(server, profiles);
  const auto station = *stations::ParseStationID("waage-1");
  auto read = [&] { return reader.RoomPrinters(Context::Background(), kTenant, station, stations::Room::kFilling); };

  auto printers = read();
  ASSERT_TRUE(printers) << printers.error().Text();
  EXPECT_EQ(*printers,
            (std::map<stations::Document, stations::PrintConfig>{{stations::Document::kProtocol, protocol}}));

  // The profile has no entry of its own for invoices, so once the policy allows them they go to
  // the default printer, Office.
  server->policy.Documents[stations::Document::kInvoice] = true;
  printers = read();
  ASSERT_TRUE(printers);
  ASSERT_EQ(printers->size(), 2u);
  EXPECT_EQ(printers->at(stations::Document::kInvoice).Printer, "Office");

  // An ended session becomes auth.required, an error that already has an application code keeps
  // it, and an unclassified one becomes internal.unavailable. In the last row both reads succeed
  // and the answer is still withheld, because the actor is no longer verified.
  struct Case {
    const char* name;
    Error policy, profile, actor;
    std::string code;
  } cases[] = {
      {"session ended", errors::Wrap("policy", networkclient::kErrLocalSessionEnded), Error(), Error(),
       "auth.required"},
      {"server unreachable", errors::New("no route"), Error(), Error(), "internal.unavailable"},
      {"profile unreadable", Error(), apperr::New("validation.failed"), Error(), "validation.failed"},
      {"actor gone afterwards", Error(), Error(), errors::New("gone"), "auth.required"},
  };
  for (const Case& c : cases) {
    // All three errors are assigned on each pass, which also clears the failure left by the row
    // before.
    server->policyErr = c.policy;
    profiles->err = c.profile;
    server->actorErr = c.actor;
    auto failed = read();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(apperr::HasCode(failed.error(), c.code)) << c.name << ": " << failed.error().Text();
  }
  EXPECT_TRUE(apperr::HasCode(networkRoomPrinters(nullptr, profiles)
                                  .RoomPrinters(Context::Background(), kTenant, station, stations::Room::kFilling)
                                  .error(),
                              "internal.unavailable"));
}

TEST(NetworkLabelArtwork, OneLineWhenFailingBeginsAndOneWhenItEnds) {
  auto recorder = std::make_shared<log::Recorder>();
  const log::Logger previous = log::Default();
  // The default logger belongs to the whole process. It is put back before the ASSERT on the
  // count, because a failing ASSERT leaves the test at once and would leave the recorder
  // installed.
  log::SetDefault(log::Logger(recorder));
  auto server = std::make_shared<fakeServer>();
  const networkLabelArtwork source(server);
  networkLabelArtwork copy = source;  // copies share the flag
  EXPECT_EQ(copy.LabelArtwork(Context::Background(), kTenant), server->artwork);
  server->artworkErr = errors::New("no route");
  // Three failures through three separate copies give a single line, since the copies share one
  // flag. With a flag per copy there would be three.
  for (int i = 0; i < 3; ++i) {
    networkLabelArtwork each = source;
    EXPECT_EQ(each.LabelArtwork(Context::Background(), kTenant), printing::StandardLabelArtwork());
  }
  server->artworkErr = Error();
  EXPECT_EQ(copy.LabelArtwork(Context::Background(), kTenant), server->artwork);
  // The first success after the failures logs that they are over; this second one adds nothing, so
  // the total stays at two lines.
  EXPECT_EQ(copy.LabelArtwork(Context::Background(), kTenant), server->artwork);
  log::SetDefault(previous);
  ASSERT_EQ(recorder->Count(), 2u);
  EXPECT_EQ(recorder->records[0].message,
            "app: the Server named no patient label; the print settings judge the standard label");
  EXPECT_EQ(recorder->records[1].message, "app: the Server names its patient label again");
  EXPECT_EQ(networkLabelArtwork(nullptr).LabelArtwork(Context::Background(), kTenant),
            printing::StandardLabelArtwork());
}

// ---- A real IPP printer behind the private CUPS scheduler ----

// Runs only inside devices/devicetest/ipp-fixture.sh, which starts ippeveprinter and names it.
TEST_F(LocalPrintDispatchTest, ARepeatedDispatchReachesTheIPPPrinterOnce) {
  const ippQueue queue = openIPPQueue("q");
  // The reason to skip is looked at first, because without the fixture the queue has neither a
  // spool directory nor an error to report.
  if (!queue.skip.empty()) GTEST_SKIP() << queue.skip;
  ASSERT_FALSE(queue.err) << queue.err.Text();
  const std::string& spool = queue.spool;

  (void)service->Close();
  auto record = networkHardwareRecord::open(path(), ring(), std::make_shared<localHardwareEntries>());
  ASSERT_TRUE(record.has_value());
  // Set before the printers are opened, so the program is known by the time pages have to be
  // drawn.
  devices::printer::setRasterProgram(VT_PDF_RASTER_PROGRAM);
  // This local variable hides the fixture's scripted printers, so the counter of the fixture plays
  // no part here; the files in the spool directory are counted instead.
  auto printers = openLocalNetworkPrinters(time::SystemClock());
  ASSERT_TRUE(printers) << printers.error().Text();
  networkLocalHardwareParts parts;
  parts.record = std::move(*record);
  parts.printers = *printers;
  parts.captures = std::make_shared<localHardwareEntries>();
  service = std::make_unique<networkLocalHardware>(std::move(parts));

  // One empty page of 595 by 842 points, which is A4, so that the queue has a page to process.
  const std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> "
      "endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> endobj\ntrailer << /Root 1 0 R >>\n"
      "%%EOF\n";
  printing::DeviceJob job = labelJob();
  job.Printer = "q";
  job.Document = {"label", "application/pdf", std::vector<std::uint8_t>(pdf.begin(), pdf.end())};
  const localPrintIdentity identity = identityOf(job);
  auto [first, err] = service->dispatchLocalPrint(Context::Background(), identity, job);
  ASSERT_FALSE(err) << err.Text();
  // Both states are accepted because a real queue may take the document without confirming that it
  // came out.
  EXPECT_TRUE(first.State == "printed" || first.State == "pending") << first.State << " " << first.Code;

  auto [second, again] = service->dispatchLocalPrint(Context::Background(), identity, job);
  ASSERT_FALSE(again) << again.Text();
  EXPECT_EQ(second, first);
  // ippeveprinter keeps what it received (-k): one document, although the job was dispatched twice.
  for (int i = 0; i < 500 && documentsIn(spool) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop waits up to 500 times 10 ms, about 5 seconds, for the first file to arrive. A count
  // of two would mean that the repeated dispatch was printed as well.
  EXPECT_EQ(documentsIn(spool), 1u);
}

}  // namespace
}  // namespace veltrano::app
