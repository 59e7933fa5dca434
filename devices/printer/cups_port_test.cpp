/*
 * Runs the printer code against a private CUPS scheduler whose queues print into files, so a test
 * can compare what it submitted with the bytes that came out. One scheduler serves the whole
 * fixture, with a raw queue, a label queue with a PPD, a stopped queue and a rejecting one. Tests
 * reach it through a Spooler built from a device descriptor, or ask cupsQueues directly. A test
 * that reads an output file removes the old one first, submits, and polls the job to a terminal
 * state before it opens the file. The closing bit tests need no scheduler at all.
 */
#include "devices/printer/cups_port.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "devices/devicetest/cups.h"
#include "devices/printer/errors.h"
#include "devices/printer/pdf_testing.h"
#include "devices/printer/raster.h"
#include "devices/printer/spooler.h"

namespace veltrano::devices::printer {
namespace {

// Two label sizes and a raster pass-through, so drawn jobs reach the file as they were sent.
constexpr const char* kLabelPPD = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "LABEL.PPD"
*Manufacturer: "Veltrano"
*Product: "(Label)"
*ModelName: "Veltrano Label"
*ShortNickName: "Veltrano Label"
*NickName: "Veltrano Label"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "image/pwg-raster image/pwg-raster 0 -"
*OpenUI *Resolution/Resolution: PickOne
*DefaultResolution: 203dpi
*Resolution 203dpi/203 dpi: ""
*CloseUI: *Resolution
*OpenUI *PageSize/Media Size: PickOne
*DefaultPageSize: w176h82
*PageSize w176h82/62 x 29 mm: ""
*PageSize w176h85/62 x 30 mm: ""
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*DefaultPageRegion: w176h82
*PageRegion w176h82/62 x 29 mm: ""
*PageRegion w176h85/62 x 30 mm: ""
*CloseUI: *PageRegion
*DefaultImageableArea: w176h82
*ImageableArea w176h82: "0 0 176 82"
*ImageableArea w176h85: "0 0 176 85"
*DefaultPaperDimension: w176h82
*PaperDimension w176h82: "176 82"
*PaperDimension w176h85: "176 85"
)ppd";

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, so a missing output shows up as a failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Cups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves cups_ null when CUPS cannot be used here; SetUp asks the same question and does the
    // actual skipping, test by test.
    if (!devicetest::CupsSkipReason().empty()) return;
    auto c = devicetest::PrivateCups::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cups_ = std::move(*c);
    ASSERT_FALSE(cups_->AddRawQueue("q1"));
    ASSERT_FALSE(cups_->AddPPDQueue("labels", kLabelPPD));
    ASSERT_FALSE(cups_->AddRawQueue("disabled"));
    // The queue has to exist before it can be stopped. Disabling halts printing, while cupsreject
    // below refuses new jobs; the two states are independent, hence two queues.
    ASSERT_FALSE(cups_->Run({"cupsdisable", "disabled"}));
    ASSERT_FALSE(cups_->AddRawQueue("rejecting"));
    ASSERT_FALSE(cups_->Run({"cupsreject", "rejecting"}));
  }
  static void TearDownTestSuite() { cups_.reset(); }
  void SetUp() override {
    if (const std::string why = devicetest::CupsSkipReason(); !why.empty()) GTEST_SKIP() << why;
    // If the scheduler did not start, the suite setup ended early and the pointer is still null;
    // this ends the test before its body dereferences it.
    ASSERT_TRUE(cups_);
  }

  static std::shared_ptr<Spooler> spoolerFor(const std::string& queue) {
    devices::Descriptor d;
    d.ID = "printer-" + queue;
    d.Kind = devices::Kind::kPrinter;
    d.Mode = devices::Mode::kHardware;
    // The spooler finds its queue by Address; the ID only has to differ between printers.
    d.Address = queue;
    auto s = NewSpooler(d);
    EXPECT_TRUE(s);
    return *s;
  }

  // Waits for the job to leave the queue (CUPS prints into a file in a few milliseconds).
  static JobStatus awaitTerminal(Spooler& s, const std::string& id) {
    // Polls up to 500 times with 10 ms between tries, so about five seconds plus the time of the
    // queries. On timeout the last state seen is returned, not an error, and the caller's check of
    // State is what fails.
    JobStatus last;
    for (int i = 0; i < 500; ++i) {
      auto j = s.Job(Context::Background(), id);
      EXPECT_TRUE(j) << j.error().Text();
      if (!j) break;
      last = *j;
      if (Terminal(last.State)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
  }

  static std::unique_ptr<devicetest::PrivateCups> cups_;
};
std::unique_ptr<devicetest::PrivateCups> Cups::cups_;

TEST_F(Cups, ListsQueuesWithTheirDevices) {
  auto queues = cupsQueues().Queues(Context::Background());
  ASSERT_TRUE(queues) << queues.error().Text();
  std::map<std::string, LocalQueue> byName;
  for (const auto& q : *queues) byName[q.Name] = q;
  // The count is checked before the lookups below because operator[] on the map inserts an empty
  // LocalQueue for a name that is missing.
  ASSERT_EQ(byName.size(), 4U);
  EXPECT_EQ(byName["q1"].DeviceURI, "capture:" + cups_->OutputOf("q1"));
  EXPECT_EQ(byName["q1"].Transport, LocalTransport::kSpooler);
  EXPECT_EQ(byName["q1"].Address, "q1");
  EXPECT_TRUE(byName["q1"].Accepting);
  EXPECT_EQ(byName["labels"].Model, "Veltrano Label");
  EXPECT_EQ(byName["disabled"].State, PrinterState::kStopped);
  EXPECT_FALSE(byName["rejecting"].Accepting);
  // The same four queues again, now as device descriptors, which also carry the media and
  // capabilities read for the queue.
  auto list = LocalQueueDiscoverer(std::make_shared<cupsQueues>()).Discover(Context::Background());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4U);
  const auto labels =
      std::find_if(list->begin(), list->end(), [](const devices::Descriptor& d) { return d.Name == "labels"; });
  ASSERT_NE(labels, list->end());
  EXPECT_EQ(labels->Capabilities.size(), 2U);
  EXPECT_EQ(labels->Capabilities[0].substr(0, 14), "media-default=");
  // The PPD's default page is 176 points wide, and 176 × 25.4 / 72 is about 62.1 mm, hence the
  // tolerance of 1.
  EXPECT_NEAR(labels->Media.WidthMM, 62, 1);
}

TEST_F(Cups, RawCopiesReachTheQueueAndTheJobIsFollowed) {
  const std::string output = cups_->OutputOf("q1");
  // Bytes left by an earlier job would spoil the exact comparison below.
  std::filesystem::remove(output);
  auto s = spoolerFor("q1");
  Job job;
  job.Document = "^XA^FO20,20^FDVeltrano^FS^XZ" + std::string(100, '\n');
  job.Copies = 3;
  auto status = s->Submit(Context::Background(), job);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Message, "spooled as RAW on q1");
  const JobStatus done = awaitTerminal(*s, status->ID);
  EXPECT_EQ(done.State, JobState::kCompleted) << done.Message;
  // Three copies arrive as the same bytes three times over, with nothing between them and no
  // banner page.
  EXPECT_EQ(readFile(output), job.Document + job.Document + job.Document);

  // Purging every job of the queue removes finished ones from the history too.
  const Error purged = cups_->Run({"cancel", "-a", "-x", "q1"});
  ASSERT_FALSE(purged) << purged.Text();
  // A job that has vanished from the history is still a successful answer: the lookup does not
  // fail, and the reason says that delivery was not confirmed.
  auto gone = s->Job(Context::Background(), status->ID);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Message, "the spooler no longer holds this job");
  EXPECT_EQ(gone->Reasons, std::vector<std::string>{"delivered-unconfirmed"});
}

TEST_F(Cups, DrawnLabelLeavesOnePWGRasterPage) {
  ASSERT_TRUE(std::filesystem::exists(VT_PDF_RASTER_PROGRAM));
  setRasterProgram(VT_PDF_RASTER_PROGRAM);
  const std::string output = cups_->OutputOf("labels");
  std::filesystem::remove(output);
  auto s = spoolerFor("labels");
  auto queue = s->Status(Context::Background());
  ASSERT_TRUE(queue) << queue.error().Text();
  Job job;
  // 62 × 29 mm with a black box.
  job.Document = testing::ClassicPDF(testing::PageObjects({"0 g 10 10 50 30 re f"}, 175.75, 82.2));
  // Names the size the page really has: 175.75 points are 62.0 mm and 82.2 points are 29.0 mm. The
  // status message must then say that the roll came from the job.
  job.Media = "custom_62x29mm_62x29mm";
  auto status = s->Submit(Context::Background(), job);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_NE(status->Message.find("drawn onto labels"), std::string::npos) << status->Message;
  EXPECT_NE(status->Message.find("on the roll the job named"), std::string::npos) << status->Message;
  EXPECT_EQ(awaitTerminal(*s, status->ID).State, JobState::kCompleted);

  const int fd = ::open(output.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
  ASSERT_NE(r, nullptr);
  int pages = 0;
  cups_page_header2_t h{};
  cups_page_header2_t first{};
  // Reading a header returns zero at the end of the stream, which ends the loop. The rows of a
  // page have to be consumed before the next header can be read, even though their pixels are not
  // examined.
  while (cupsRasterReadHeader2(r, &h)) {
    if (pages++ == 0) first = h;
    std::vector<unsigned char> line(h.cupsBytesPerLine);
    for (unsigned y = 0; y < h.cupsHeight; ++y) cupsRasterReadPixels(r, line.data(), h.cupsBytesPerLine);
  }
  cupsRasterClose(r);
  ::close(fd);
  EXPECT_EQ(pages, 1);
  // The resolution must come from the queue's PPD; kDefaultRasterDPI would give 300 here.
  EXPECT_EQ(first.HWResolution[0], 203U);
  EXPECT_NEAR(first.PageSize[0] * 25.4 / 72, 62, 1);
  EXPECT_NEAR(first.PageSize[1] * 25.4 / 72, 29, 1);
  // 62 mm at 203 dpi is 62 / 25.4 × 203, about 495.5 pixels, so rounding either way passes.
  EXPECT_NEAR(first.cupsWidth, 62 / 25.4 * 203, 2);
}

TEST_F(Cups, StoppedAndRejectingQueuesRefuseBeforeSending) {
  Job job;
  job.Document = std::string(200, 'x');
  auto stopped = spoolerFor("disabled")->Submit(Context::Background(), job);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(errors::Is(stopped.error(), kErrStopped)) << stopped.error().Text();
  // One error answers to two sentinels: the cause, and the promise that nothing went out, which
  // tells a caller that a retry cannot print twice.
  EXPECT_TRUE(errors::Is(stopped.error(), kErrNotSent));
  auto rejecting = spoolerFor("rejecting")->Submit(Context::Background(), job);
  ASSERT_FALSE(rejecting);
  EXPECT_TRUE(errors::Is(rejecting.error(), kErrOffline)) << rejecting.error().Text();
  EXPECT_TRUE(errors::Is(rejecting.error(), kErrNotSent));
  EXPECT_FALSE(std::filesystem::exists(cups_->OutputOf("disabled")));
}

TEST(CupsAbsent, QueuesWithoutAScheduler) {
  if (const std::string why = devicetest::CupsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto c = devicetest::PrivateCups::Start();
  ASSERT_TRUE(c) << c.error().Text();
  (*c)->Stop();
  // Starts as a successful empty list, so the failure asserted below can only have come from the
  // thread.
  Result<std::vector<LocalQueue>> queues = std::vector<LocalQueue>{};
  // A thread of its own: libcups keeps the server it first read per thread.
  std::thread([&] { queues = cupsQueues().Queues(Context::Background()); }).join();
  ASSERT_FALSE(queues);
  EXPECT_TRUE(errors::Is(queues.error(), kErrNoLocalPrintService)) << queues.error().Text();
  EXPECT_NE(queues.error().Text().find("the local print service could not be reached"), std::string::npos);
}

TEST(CupsBits, QueueAndJobStates) {
  EXPECT_EQ(cupsStatusBits(IPP_PSTATE_STOPPED, {"media-empty-error", "cover-open"}), 0x400011U);
  // Whole masks are compared, so a surplus bit fails just as a missing one does. The reason "none"
  // must add nothing to an idle queue.
  EXPECT_EQ(cupsStatusBits(IPP_PSTATE_IDLE, {"none"}), 0U);
  EXPECT_EQ(cupsJobBits(IPP_JSTATE_STOPPED, {"media-empty-error"}), 0x40U);
  EXPECT_EQ(cupsJobBits(IPP_JSTATE_CANCELED, {}), 0x5U);
  EXPECT_EQ(cupsJobBits(IPP_JSTATE_ABORTED, {}), 0x102U);
  EXPECT_EQ(cupsJobBits(IPP_JSTATE_COMPLETED, {}), 0x80U);
}

}  // namespace
}  // namespace veltrano::devices::printer
