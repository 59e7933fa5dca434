/*
 * Exercises the spooler printer without a real print queue. The translation functions are checked
 * directly, mostly with tables of input and expected result. The printer itself is driven through
 * Submit and Job over an in-memory port, whose fields a test sets beforehand and reads back
 * afterwards. The last test also uses threads and events to show how drawn and RAW jobs share the
 * drawing slot, and there the order of waiting, cancelling and releasing matters.
 */
#include "devices/printer/spooler.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "devices/printer/errors.h"

namespace veltrano::devices::printer {
namespace {

// A port that succeeds on every call: Inspect and JobStatus hand back the public fields as the
// test left them, and Print records what reached it.
class fakePort : public spoolerAccess {
 public:
  spoolerQueue queue;
  std::atomic<int> prints{0};
  std::uint32_t nextJob = 1;
  spoolerJobAnswer answer;
  spoolerDocument last;
  // Guards last and nextJob inside Print, which may run on several threads. The other fields are
  // read without it, so tests set them while no submission is running.
  std::mutex mu;

  Result<spoolerQueue> Inspect(const Context&, const std::string&) override { return queue; }
  Result<spoolerJobAnswer> JobStatus(const Context&, const std::string&, std::uint32_t) override { return answer; }
  Result<spoolerPrinted> Print(const Context&, const std::string&, const spoolerDocument& d) override {
    std::lock_guard lock(mu);
    ++prints;
    last = d;
    // Job numbers count up from 1, so the Nth print on a port gets number N. The empty placement
    // keeps scale and size details out of the expected messages.
    return spoolerPrinted{nextJob++, {}};
  }
};

devices::Descriptor descriptor() {
  devices::Descriptor d;
  d.ID = "printer-1";
  d.Kind = devices::Kind::kPrinter;
  d.Mode = devices::Mode::kHardware;
  d.Address = "Label";
  d.Capabilities = {"spooler"};
  return d;
}

// The result is 200 bytes whatever the input: the signature stays at the front, spaces fill the
// rest, and anything longer would be cut.
std::string padded(std::string head) {
  head.resize(200, ' ');
  return head;
}

Job job(std::string document, std::string media = "") {
  Job j;
  j.Document = padded(std::move(document));
  j.Media = std::move(media);
  return j;
}

// The option puts the fake port in place of the default one. The painter is replaced only when one
// is given, so RAW tests leave that setting alone.
std::shared_ptr<Spooler> spoolerOn(std::shared_ptr<fakePort> port, pdfPainter painter = nullptr) {
  auto s = NewSpooler(descriptor(), {[port, painter](Spooler& s) {
                        s.access = port;
                        if (painter) s.paintPDF = painter;
                      }});
  EXPECT_TRUE(s);
  return *s;
}

// Ignores the document, so a sample needs only a PDF signature and not a parsable body.
pdfPainter onePage() {
  return [](const Context&, std::string_view) -> Result<std::vector<PaintPage>> {
    return std::vector<PaintPage>{PaintPage{100, 100, {}}};
  };
}

TEST(SpoolerDelivery, ByDocumentAndDriver) {
  // PK followed by 3 and 4 is the signature that opens a ZIP container, the packaging XPS
  // documents use. That is why an XPS driver may take such bytes RAW.
  const std::string pdf = padded("%PDF-1.7"), zip = padded(std::string("PK\x03\x04", 4)), text = padded("hello");
  EXPECT_EQ(spoolerDeliveryIsRaw(spoolFormat::spoolXPS, pdf).value(), false);
  EXPECT_EQ(spoolerDeliveryIsRaw(spoolFormat::spoolGDI, pdf).value(), false);
  EXPECT_EQ(spoolerDeliveryIsRaw(spoolFormat::spoolXPS, zip).value(), true);
  EXPECT_EQ(spoolerDeliveryIsRaw(spoolFormat::spoolGDI, text).value(), true);
  EXPECT_EQ(spoolerDeliveryIsRaw(spoolFormat::spoolGDI, "%PDF-1.").value(), true);  // 7 bytes: not a PDF
  auto refused = spoolerDeliveryIsRaw(spoolFormat::spoolXPS, text);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrJobRejected));
}

TEST(SpoolerPaper, FormChoice) {
  // For 62 x 29 both forms lie within 1 mm, but the first is exact and has to win over the one
  // that is 1 mm longer.
  const std::vector<spoolerForm> a = {{"62 x 29", 62, 29, 5}, {"62 x 30", 62, 30, 6}};
  // The sum of the deviations decides: near is off by 0.5 + 0 = 0.5 mm, far by 0.4 + 0.2 = 0.6 mm,
  // although far has the smaller single deviation.
  const std::vector<spoolerForm> b = {{"near", 61.5, 29, 1}, {"far", 62.4, 29.2, 2}};
  // Both sized forms are 0.5 mm off, so the earlier one in the list is expected.
  const std::vector<spoolerForm> tie = {{"one", 62.5, 29, 1}, {"two", 61.5, 29, 2}, {"unsized", 0, 0, 3}};
  // A form without a size can still be chosen by its exact, case-sensitive name. The form with the
  // right size but Index 0 must not be offered.
  const std::vector<spoolerForm> named = {{"Roll", 0, 0, 9}, {"zero", 62, 29, 0}};
  struct row {
    const char* media;
    const std::vector<spoolerForm>* forms;
    const char* want;  // nullptr: no form
  } rows[] = {
      {"custom_62x29mm_62x29mm", &a, "62 x 29"},
      {"custom_62x29mm_62x29mm", &b, "near"},
      {"custom_62x29mm_62x29mm", &tie, "one"},
      {"Roll", &named, "Roll"},
      {"roll", &named, nullptr},
      {"custom_62x29mm_62x29mm", &named, nullptr},
      {"custom_62x40mm_62x40mm", &a, nullptr},
  };
  for (const auto& r : rows) {
    const auto p = spoolerPaperFor(r.media, *r.forms);
    if (r.want == nullptr) {
      EXPECT_FALSE(p) << r.media;
    } else {
      ASSERT_TRUE(p) << r.media;
      EXPECT_EQ(p->FormName, r.want) << r.media;
    }
  }
}

// Builds a DEVMODE of the minimum length, little-endian: field flags at byte 72, paper length at
// 80, width at 82. Sizes are tenths of a millimetre, so 620 stands for 62 mm. The flags decide
// whether a size counts.
std::string devModeWith(std::uint32_t fields, std::int16_t width, std::int16_t length) {
  std::string d(kDevModeMinBytes, '\0');
  for (int i = 0; i < 4; ++i) d[72 + i] = static_cast<char>((fields >> (8 * i)) & 0xFF);
  d[82] = static_cast<char>(width & 0xFF);
  d[83] = static_cast<char>(width >> 8);
  d[80] = static_cast<char>(length & 0xFF);
  d[81] = static_cast<char>(length >> 8);
  return d;
}

TEST(SpoolerPaper, RawAgreement) {
  const char* media = " custom_62x29mm_62x29mm ";
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the paper agrees.
  // Here 29 x 62 is accepted for 62 x 29: the turned paper is the same paper.
  EXPECT_FALSE(spoolerPaperAgrees("", media, {29, 62}));
  // The length is off by 31.5 - 29 = 2.5 mm, beyond the tolerance. The message shows the media
  // without its surrounding spaces.
  const Error refused = spoolerPaperAgrees("", media, {62, 31.5});
  EXPECT_TRUE(errors::Is(refused, kErrJobRejected));
  EXPECT_EQ(refused.Text(),
            "printer: job rejected: the job asks for custom_62x29mm_62x29mm, this queue offers no form that size, and "
            "it is set to 62 × 31.5 mm; the label would come out on the roll the queue is set to");
  // With no paper given, the size is read from the DEVMODE. 0xC is the length flag 0x4 plus the
  // width flag 0x8, and both are needed.
  EXPECT_TRUE(errors::Is(spoolerPaperAgrees(devModeWith(0xC, 620, 315), media, {}), kErrJobRejected));
  EXPECT_FALSE(spoolerPaperAgrees(devModeWith(0x8, 620, 315), media, {}));  // no length flag
  // One byte short of the minimum, the DEVMODE is ignored, which leaves no size to object to.
  EXPECT_FALSE(spoolerPaperAgrees(devModeWith(0xC, 620, 315).substr(0, 165), media, {}));
  // A plain name carries no dimensions, so there is nothing to compare with the queue's paper.
  EXPECT_FALSE(spoolerPaperAgrees("", "Roll", {62, 100}));
}

// The rows pin precedence as well as meaning: a stopping condition outranks the printing bit
// 0x400, and 0x20 or a bit without a reason leaves the queue idle. Three bits may give two
// reasons, as with offline and paused.
TEST(SpoolerStatus, QueueBits) {
  struct row {
    std::uint32_t bits;
    PrinterState state;
    std::vector<std::string> reasons;
  } rows[] = {
      {0x10 | 0x400, PrinterState::kStopped, {"media-empty"}},
      {0x20, PrinterState::kIdle, {"media-needed"}},
      {0x400, PrinterState::kProcessing, {"none"}},
      {0x80 | 0x1000 | 0x1, PrinterState::kStopped, {"offline", "paused"}},
      {0x80000, PrinterState::kIdle, {"none"}},
      {0x8 | 0x20000, PrinterState::kStopped, {"media-jam", "toner-low"}},
  };
  for (const auto& r : rows) {
    const auto q = spoolerStatus(r.bits);
    EXPECT_EQ(q.state, r.state) << std::hex << r.bits;
    EXPECT_EQ(q.reasons, r.reasons) << std::hex << r.bits;
  }
  spoolerQueue q;
  // The work-offline attribute alone makes the queue refuse jobs, even with no status bit set.
  q.Attributes = 0x400;
  q.Forms = {{"A", 62, 29, 1}};
  const auto s = q.Status();
  EXPECT_FALSE(s.AcceptingJobs);
  EXPECT_EQ(s.Capabilities.MediaSupported, std::vector<std::string>{"A"});
}

// Deleted (0x100) outranks deleting (0x4), so 0x104 is completed, and unconfirmed unless the
// printed bit 0x80 is there too, as in 0x184. Deleting in turn outranks paused and paper-out, so
// 0x5 and 0x44 are canceled.
TEST(SpoolerStatus, JobBits) {
  struct row {
    std::uint32_t bits;
    JobState state;
    std::vector<std::string> reasons;
  } rows[] = {
      {0x104, JobState::kCompleted, {"delivered-unconfirmed"}},
      {0x5, JobState::kCanceled, {"job-canceled-by-user"}},
      {0x44, JobState::kCanceled, {"job-canceled-by-user"}},
      {0x40, JobState::kStopped, {"media-empty"}},
      {0x184, JobState::kCompleted, {"none"}},
      {0x400 | 0x2, JobState::kStopped, {"other"}},
      {0x1, JobState::kHeld, {"job-hold-until-specified"}},
      {0x10, JobState::kProcessing, {"job-printing"}},
      {0x4000, JobState::kProcessing, {"job-incoming"}},
      {0, JobState::kPending, {"none"}},
  };
  for (const auto& r : rows) {
    const auto j = spoolerJobStatus(r.bits);
    EXPECT_EQ(j.state, r.state) << std::hex << r.bits;
    EXPECT_EQ(j.reasons, r.reasons) << std::hex << r.bits;
  }
}

TEST(SpoolerWords, KeywordsDevModeAndForms) {
  EXPECT_EQ(pwgKeyword(101.6, 152.4), "custom_101.6x152.4mm_101.6x152.4mm");
  EXPECT_EQ(pwgKeyword(100, 150), "custom_100x150mm_100x150mm");

  std::string dm = devModeWith(0xC, 620, 290);
  const auto read = paperFromDevModeNamed(dm);
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.width, 62);
  EXPECT_EQ(read.height, 29);
  // Stating a form replaces the explicit size: the number goes to byte 78, and the length and
  // width flags are cleared so that they cannot contradict the form.
  putPaper(dm, spoolerPaper{"Label 62", 7, 62, 29});
  EXPECT_EQ(dm[78], 7);
  EXPECT_EQ(static_cast<std::uint8_t>(dm[72]), 0x2);  // paper size set, length and width cleared
  EXPECT_EQ(static_cast<std::uint8_t>(dm[74]), 0x1);  // DM_FORMNAME
  EXPECT_EQ(paperFromDevModeNamed(dm).name, "Label 62");
  EXPECT_FALSE(paperFromDevModeNamed(dm.substr(0, 165)).found);

  // The name field has room for 31 characters and a terminator. A name of 32 is left out and its
  // flag stays clear, while the form number is still written.
  std::string longName = devModeWith(0, 0, 0);
  putPaper(longName, spoolerPaper{std::string(32, 'x'), 3, 0, 0});
  EXPECT_EQ(longName[78], 3);
  EXPECT_EQ(static_cast<std::uint8_t>(longName[74]), 0);
  EXPECT_EQ(paperFromDevModeNamed(longName).name, "");
  EXPECT_TRUE(putFormNameInto(longName, std::string(31, 'y')));

  // Two papers need 2 x 64 = 128 name units, the second name starting at unit 64. Sizes come in
  // pairs, so 620 and 290 belong to paper 5.
  std::u16string names(128, u'\0');
  names.replace(0, 3, u"A62");
  names.replace(64, 4, u"Neg\u00e9");
  EXPECT_EQ(driverForms({5, 0xFFFF}, names, {620, 290, 100, 100}),
            (std::vector<spoolerForm>{{"A62", 62, 29, 5}}));  // 0xFFFF reads -1
  // Arrays whose lengths do not match the number of papers give no forms at all, not a partial
  // list.
  EXPECT_TRUE(driverForms({5}, names, {620, 290}).empty());   // 128 name units for one paper
  EXPECT_TRUE(driverForms({5}, names.substr(0, 64), {620}).empty());

  // The paper arguments are 0, so the media keyword comes from the DEVMODE. Status bit 0x1,
  // paused, makes the queue refuse jobs.
  const LocalQueue q = spoolerQueueOf("Label", "ZDesigner", "desk", 0x1, 0, 0, 0, devModeWith(0xC, 620, 290));
  EXPECT_EQ(q.Media, "custom_62x29mm_62x29mm");
  EXPECT_FALSE(q.Accepting);
  EXPECT_EQ(q.Transport, LocalTransport::kSpooler);
}

TEST(Spooler, SubmitFollowsAndForgetsJobs) {
  auto port = std::make_shared<fakePort>();
  auto s = spoolerOn(port);
  const auto bg = Context::Background();
  auto first = s->Submit(bg, job("^XA^XZ"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->ID, "1");
  EXPECT_EQ(first->Message, "spooled as RAW on Label");
  EXPECT_EQ(first->State, JobState::kPending);

  port->answer = {0x10, true};
  auto followed = s->Job(bg, "1");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->State, JobState::kProcessing);
  EXPECT_EQ(followed->Message, "spooled as RAW on Label; spooler job status 0x00000010");
  // A job the spooler has dropped counts as completed, but the reason says that nobody confirmed
  // the delivery.
  port->answer = {0, false};
  followed = s->Job(bg, "1");
  EXPECT_EQ(followed->State, JobState::kCompleted);
  EXPECT_EQ(followed->Reasons, std::vector<std::string>{"delivered-unconfirmed"});
  EXPECT_EQ(followed->Message, "the spooler no longer holds this job");

  EXPECT_EQ(s->Job(bg, "x").error().Text(), "printer: not supported by this printer: no job \"x\" on Label");
  // With the first job this makes 65. The log keeps the latest 64, so job 1 is forgotten and job 2
  // is the oldest still known.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(s->Submit(bg, job("^XA^XZ")));
  EXPECT_TRUE(errors::Is(s->Job(bg, "1").error(), kErrNotSupported));
  EXPECT_TRUE(s->Job(bg, "2"));
}

// Each refusal must carry both its own cause and kErrNotSent, and the port must have seen no
// print, so a caller can tell that nothing reached the queue.
TEST(Spooler, RefusalsBeforeAnythingIsHandedOver) {
  const auto bg = Context::Background();
  struct row {
    const char* name;
    std::function<void(spoolerQueue&)> set;
    std::string document;
    Error want;
  } rows[] = {
      {"xps text", [](spoolerQueue& q) { q.Spool = spoolFormat::spoolXPS; }, "hello", kErrJobRejected},
      {"file prompt", [](spoolerQueue& q) { q.Port = "PORTPROMPT:"; }, "hello", kErrJobRejected},
      {"paused", [](spoolerQueue& q) { q.StatusBits = 0x1; }, "hello", kErrStopped},
      {"offline attribute", [](spoolerQueue& q) { q.Attributes = 0x400; }, "hello", kErrOffline},
      {"other paper",
       [](spoolerQueue& q) {
         // The queue offers no forms and the document goes RAW, so the job's 62 x 29 is held
         // against this paper and refused.
         q.Paper = {62, 31.5};
       },
       "hello", kErrJobRejected},
  };
  for (const auto& r : rows) {
    auto port = std::make_shared<fakePort>();
    r.set(port->queue);
    auto s = spoolerOn(port);
    auto res = s->Submit(bg, job(r.document, "custom_62x29mm_62x29mm"));
    ASSERT_FALSE(res) << r.name;
    EXPECT_TRUE(errors::Is(res.error(), r.want)) << r.name << ": " << res.error().Text();
    EXPECT_TRUE(errors::Is(res.error(), kErrNotSent)) << r.name;
    EXPECT_EQ(port->prints, 0) << r.name;
  }
  auto port = std::make_shared<fakePort>();
  port->queue.Port = "PORTPROMPT:";
  auto s = spoolerOn(port);
  // With an output file named, the port that would prompt for one is acceptable.
  s->outputFile = "/tmp/out.prn";
  EXPECT_TRUE(s->Submit(bg, job("hello")));
}

TEST(Spooler, DrawnJobsStateTheirFormAndHoldTheSlot) {
  const auto bg = Context::Background();
  auto port = std::make_shared<fakePort>();
  port->queue.Forms = {{"62 x 29", 62, 29, 5}};
  port->queue.Paper = {100, 150};  // a drawn job with a form is not held to the queue's default
  auto s = spoolerOn(port, onePage());
  auto drawn = s->Submit(bg, job("%PDF-1.7", "custom_62x29mm_62x29mm"));
  ASSERT_TRUE(drawn) << drawn.error().Text();
  EXPECT_TRUE(port->last.StatePaper);
  EXPECT_EQ(port->last.Paper, (spoolerPaper{"62 x 29", 5, 62, 29}));
  EXPECT_TRUE(port->last.Bytes.empty());
  EXPECT_EQ(port->last.Pages.size(), 1U);
  EXPECT_EQ(drawn->Message, "drawn onto Label");

  // A painter's failure is wrapped twice: as a rejected job, and as a document that was not handed
  // over.
  auto failing = spoolerOn(port, [](const Context&, std::string_view) -> Result<std::vector<PaintPage>> {
    return Fail(errors::New("bad xref"));
  });
  auto res = failing->Submit(bg, job("%PDF-1.7"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "printer: the document was not handed over: printer: job rejected: bad xref");

  // A slow drawn job keeps the slot: a second drawn job waits, a RAW job passes.
  sync::Event entered, release;
  // Signals once it runs, then blocks, so the test knows the slot is taken. It captures both
  // events by reference, so the first thread must be joined before they go out of scope.
  auto slow = spoolerOn(port, [&](const Context&, std::string_view) -> Result<std::vector<PaintPage>> {
    entered.Set();
    (void)release.Wait(Context::Background());
    return std::vector<PaintPage>{PaintPage{100, 100, {}}};
  });
  std::thread first([&] { EXPECT_TRUE(slow->Submit(bg, job("%PDF-1.7"))); });
  (void)entered.Wait(bg);
  // Runs while the first job is still blocked in its painter, so it can pass only if RAW delivery
  // does not need the slot.
  EXPECT_TRUE(slow->Submit(bg, job("^XA^XZ")));
  auto [ctx, cancel] = WithCancel(bg);
  std::thread second([&, c = ctx] {
    auto r = slow->Submit(c, job("%PDF-1.7"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrNotSent));
  });
  // Whether the second job is already waiting or has not yet started, a cancelled context must end
  // it with kErrNotSent.
  cancel();
  second.join();
  // Released only after the second thread has ended. Earlier, the slot could come free and let
  // that job through.
  release.Set();
  first.join();
}

}  // namespace
}  // namespace veltrano::devices::printer
