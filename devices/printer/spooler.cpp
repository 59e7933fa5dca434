/*
 * Sends jobs to an operating system print queue through an access port and turns the queue's bit
 * masks, forms and DEVMODE bytes into the printer types. Submit checks the job and has spool
 * inspect the queue, choose raw delivery or drawing, settle the paper, rasterise a PDF if needed
 * and print. Errors before the Print call are wrapped by notSent and errors from it by maybeSent,
 * so a caller can tell whether paper may have moved. Submit remembers each returned status under
 * mu_, and Job combines that memory with the spooler's current answer.
 */
#include "devices/printer/spooler.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/strconv.h"
#include "base/text.h"
#include "devices/printer/errors.h"
#include "devices/printer/fit.h"
#include "devices/printer/guarded.h"
#include "devices/printer/pdf_object.h"
#include "devices/printer/raster.h"

namespace veltrano::devices::printer {

namespace {

// Byte offsets into a DEVMODE block. Length comes before width there, while forms list width
// first. The form name has 32 UTF-16 units, so it fills 64 bytes from offset 102.
constexpr std::size_t kDmFields = 72, kDmPaperSize = 78, kDmPaperLength = 80, kDmPaperWidth = 82, kDmFormName = 102,
                      kFormNameUnits = 32;
// Bits of the fields word at kDmFields. A paper size stored in the block counts only while its
// bits are set.
constexpr std::uint32_t kDmPaperSizeBit = 0x2, kDmPaperLengthBit = 0x4, kDmPaperWidthBit = 0x8,
                        kDmFormNameBit = 0x10000;
constexpr std::uint32_t kWorkOffline = 0x400;

// Reads little-endian whatever the host order, starting from the highest byte: 02 00 01 00 gives
// 0x00010002. There is no bounds check, so callers first compare the block with kDevModeMinBytes.
std::uint32_t get32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}
// The result is signed, so a stored value above 32767 turns negative and fails the callers'
// greater-than-zero tests.
std::int16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// UTF-16 units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromUTF16(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i skips the low half just used.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text::AppendRune(out, c);
  }
  return out;
}

std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto r = text::DecodeRune(s, i);
    // Moves on by at least one byte, so a decode result of size 0 cannot hang the loop.
    i += r.size > 0 ? r.size : 1;
    char32_t c = r.rune;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// The header must stand at the very start and be followed by at least three more bytes.
bool isPDF(std::string_view d) { return d.size() > 7 && d.starts_with("%PDF-"); }

struct statusRow {
  std::uint32_t bit;
  const char* reason;
  bool stops;
};
// Row order sets the order of the reported reasons, and rows may share a reason, as the three
// offline bits do. The last field says whether the bit stops the queue or is only a notice.
constexpr statusRow kQueueRows[] = {
    {0x8, "media-jam", true},      {0x10, "media-empty", true},    {0x40, "media-needed", true},
    {0x400000, "door-open", true}, {0x40000, "toner-empty", true}, {0x800, "output-area-full", true},
    {0x80, "offline", true},       {0x1000, "offline", true},      {0x800000, "offline", true},
    {0x1, "paused", true},         {0x4, "shutdown", true},        {0x100000, "other", true},
    {0x200000, "other", true},     {0x2, "other", true},           {0x20, "media-needed", false},
    {0x20000, "toner-low", false}, {0x10000, "warming-up", false}, {0x1000000, "power-save", false},
};
// Looked at only when no stopping row matched. None of these bits appears in kQueueRows, so a
// queue that is merely busy reports the reason none.
constexpr std::uint32_t kBusyBits = 0xE700;

struct jobProblem {
  std::uint32_t bit;
  const char* reason;
};
constexpr jobProblem kJobProblems[] = {
    {0x40, "media-empty"}, {0x20, "offline"}, {0x200, "other"}, {0x400, "other"}, {0x2, "other"},
};

void addOnce(std::vector<std::string>& reasons, const char* reason) {
  for (const auto& r : reasons) {
    if (r == reason) return;
  }
  reasons.emplace_back(reason);
}

}  // namespace

// An unknown size, given as zero or less on either side, counts as a mismatch; agreement has to be
// shown by four positive numbers.
Error spoolerPaper::agreesWithDevice(double widthMM, double heightMM) const {
  if (WidthMM > 0 && HeightMM > 0 && widthMM > 0 && heightMM > 0 && samePaper(WidthMM, HeightMM, widthMM, heightMM)) {
    return {};
  }
  return MakeError<PaperMismatchError>(FormName, WidthMM, HeightMM, widthMM, heightMM);
}

// One slot for the whole process, shared by every Spooler, so documents are drawn one at a time
// across all queues.
sync::Semaphore& spoolerDrawingSlot() {
  static sync::Semaphore slot(1);
  return slot;
}

// A stopping bit outranks a busy one, and notices are still listed: 0x10 | 0x20000 | 0x400 gives a
// stopped queue with media-empty and toner-low.
queueState spoolerStatus(std::uint32_t bits) {
  queueState q;
  bool stopped = false;
  for (const auto& row : kQueueRows) {
    if ((bits & row.bit) == 0) continue;
    addOnce(q.reasons, row.reason);
    stopped = stopped || row.stops;
  }
  if (stopped) {
    q.state = PrinterState::kStopped;
  } else if ((bits & kBusyBits) != 0) {
    q.state = PrinterState::kProcessing;
  } else {
    q.state = PrinterState::kIdle;
  }
  if (q.reasons.empty()) q.reasons = {"none"};
  return q;
}

// Maps a job's bits by precedence: deletion first, then problems, pause, printed, and the stages
// before that. The order matters because several bits can be set together; a job with both printed
// and an error bit is reported as stopped, not completed.
jobState spoolerJobStatus(std::uint32_t bits) {
  constexpr std::uint32_t paused = 0x1, deleting = 0x4, spooling = 0x8, printing = 0x10, printed = 0x80,
                          deleted = 0x100, complete = 0x1000, renderingLocally = 0x4000;
  std::vector<std::string> problems;
  for (const auto& p : kJobProblems) {
    if ((bits & p.bit) != 0) addOnce(problems, p.reason);
  }
  // Deletion alone does not prove a cancel, so other bits decide. Printed or complete means
  // completed; a problem bit, or deleting together with paused (0x5), means canceled; deleting
  // alone (0x4) becomes completed with delivered-unconfirmed.
  if ((bits & (deleting | deleted)) != 0) {
    if ((bits & (printed | complete)) != 0) return {JobState::kCompleted, {"none"}};
    if (!problems.empty() || (bits & (deleting | paused)) == (deleting | paused)) {
      return {JobState::kCanceled, {"job-canceled-by-user"}};
    }
    return {JobState::kCompleted, {"delivered-unconfirmed"}};
  }
  if (!problems.empty()) return {JobState::kStopped, problems};
  if ((bits & paused) != 0) return {JobState::kHeld, {"job-hold-until-specified"}};
  if ((bits & (printed | complete)) != 0) return {JobState::kCompleted, {"none"}};
  if ((bits & printing) != 0) return {JobState::kProcessing, {"job-printing"}};
  if ((bits & (spooling | renderingLocally)) != 0) return {JobState::kProcessing, {"job-incoming"}};
  return {JobState::kPending, {"none"}};
}

printer::Status spoolerQueue::Status() const {
  const queueState q = spoolerStatus(StatusBits);
  printer::Status s;
  s.State = q.state;
  s.Reasons = q.reasons;
  // Depends on the work-offline attribute alone, so a stopped queue can still be accepting here.
  // spoolerQueueOf is stricter and also needs a state other than stopped.
  s.AcceptingJobs = (Attributes & kWorkOffline) == 0;
  s.Model = Driver;
  for (const auto& f : Forms) {
    s.Capabilities.Media.push_back(devices::Media{f.Name, f.WidthMM, f.HeightMM});
    s.Capabilities.MediaSupported.push_back(f.Name);
  }
  return s;
}

LocalQueue spoolerQueueOf(const std::string& name, const std::string& driver, const std::string& location,
                          std::uint32_t statusBits, std::uint32_t attributes, double paperWidth, double paperHeight,
                          std::string_view devMode) {
  LocalQueue q;
  q.Name = name;
  q.Address = name;
  q.Model = driver;
  q.Location = location;
  q.Transport = LocalTransport::kSpooler;
  const queueState s = spoolerStatus(statusBits);
  q.State = s.state;
  q.Reasons = s.reasons;
  q.Accepting = s.state != PrinterState::kStopped && (attributes & kWorkOffline) == 0;
  // The paper is taken from the first source that has one: the measured size, the size in the
  // DEVMODE block, then its form name. p stays in scope for the last branch. With none of them,
  // Media keeps its default.
  if (paperWidth > 0 && paperHeight > 0) {
    q.Media = pwgKeyword(paperWidth, paperHeight);
  } else if (const auto p = paperFromDevModeNamed(devMode); p.width > 0 && p.height > 0) {
    q.Media = pwgKeyword(p.width, p.height);
  } else if (!p.name.empty()) {
    q.Media = p.name;
  }
  return q;
}

// True means the bytes are handed over as they are, false means they are drawn first. A PDF is
// drawn on either kind of queue; other data goes raw to a GDI queue, while an XPS queue takes only
// data that starts with the ZIP signature used by XPS packages.
Result<bool> spoolerDeliveryIsRaw(spoolFormat spool, std::string_view document) {
  if (isPDF(document)) return false;
  if (spool == spoolFormat::spoolGDI || document.starts_with(std::string_view("PK\x03\x04", 4))) return true;
  return Fail(errors::Errorf(
      "%w: this queue's driver renders XPS, and the document is neither an XPS package nor something this build "
      "can draw; handing it over spools a job that reports success and prints nothing",
      kErrJobRejected));
}

// Compares short side with short side and long with long, so orientation does not matter. 100 ×
// 150 and 150.8 × 99.5 match, being 0.5 and 0.8 mm apart; each side may differ by up to 1 mm.
bool samePaper(double w1, double h1, double w2, double h2) {
  const double s1 = std::min(w1, h1), l1 = std::max(w1, h1), s2 = std::min(w2, h2), l2 = std::max(w2, h2);
  return std::abs(s1 - s2) <= 1.0 && std::abs(l1 - l2) <= 1.0;
}

// Picks the closest form within tolerance by the sum of both side differences. For 62 × 100, a
// form of 62 × 100.2 (0.2) beats one of 62.9 × 100 (0.9), and on a tie the earlier form stays.
// Forms without a positive index are skipped because putPaper selects paper by index.
std::optional<spoolerForm> matchingForm(const std::vector<spoolerForm>& forms, double width, double height) {
  std::optional<spoolerForm> best;
  double bestSum = 0;
  const double ws = std::min(width, height), wl = std::max(width, height);
  for (const auto& f : forms) {
    if (f.WidthMM <= 0 || f.HeightMM <= 0 || f.Index <= 0 || !samePaper(f.WidthMM, f.HeightMM, width, height)) {
      continue;
    }
    const double sum = std::abs(std::min(f.WidthMM, f.HeightMM) - ws) + std::abs(std::max(f.WidthMM, f.HeightMM) - wl);
    if (!best || sum < bestSum) {
      best = f;
      bestSum = sum;
    }
  }
  return best;
}

// An exact form name wins without a look at its size. Otherwise the media text must describe its
// own size, which is then matched against the forms; no result means the queue's current paper
// stays in force.
std::optional<spoolerPaper> spoolerPaperFor(std::string_view media, const std::vector<spoolerForm>& forms) {
  const auto paperOf = [](const spoolerForm& f) { return spoolerPaper{f.Name, f.Index, f.WidthMM, f.HeightMM}; };
  if (!media.empty()) {
    for (const auto& f : forms) {
      if (f.Name == media && f.Index > 0) return paperOf(f);
    }
  }
  const mediaMM size = selfDescribingSize(media);
  if (!size.present) return std::nullopt;
  if (auto f = matchingForm(forms, size.width, size.height)) return paperOf(*f);
  return std::nullopt;
}

// Used when no form was selected, to stop a job from landing on a different roll. It refuses only
// on a proven conflict: if the job names no size or the queue's paper is unknown, it passes. The
// device's own size is preferred over the DEVMODE values.
Error spoolerPaperAgrees(std::string_view devMode, std::string_view media, devicePaper paper) {
  const std::string_view m = text::TrimSpace(media);
  const mediaMM size = selfDescribingSize(m);
  if (m.empty() || !size.present) return {};
  double w = 0, h = 0;
  if (paper.WidthMM > 0 && paper.HeightMM > 0) {
    w = paper.WidthMM;
    h = paper.HeightMM;
  } else if (devMode.size() >= kDevModeMinBytes) {
    const std::uint32_t fields = get32(devMode, kDmFields);
    const std::int16_t pw = get16(devMode, kDmPaperWidth), pl = get16(devMode, kDmPaperLength);
    if ((fields & kDmPaperWidthBit) != 0 && (fields & kDmPaperLengthBit) != 0 && pw > 0 && pl > 0) {
      // DEVMODE stores tenths of a millimetre, so 620 becomes 62 mm.
      w = pw / 10.0;
      h = pl / 10.0;
    }
  }
  if (w <= 0 || h <= 0) return {};
  if (samePaper(size.width, size.height, w, h)) return {};
  return errors::Errorf(
      "%w: the job asks for %s, this queue offers no form that size, and it is set to %g × %g mm; the label would "
      "come out on the roll the queue is set to",
      kErrJobRejected, std::string(m), w, h);
}

std::string trimMillimetres(double mm) { return devices::trimFloat(mm); }

// The size appears twice because a PWG media name has a name part followed by a dimension part,
// and a custom size serves as both.
std::string pwgKeyword(double width, double height) {
  const std::string w = trimMillimetres(width), h = trimMillimetres(height);
  return "custom_" + w + "x" + h + "mm_" + w + "x" + h + "mm";
}

// Parts of the placement that are zero or unset are left out: with only Paper and Turned set, the
// text is the queue name after "drawn onto", then ", on the roll the job named, paper turned".
std::string spooledMessage(bool raw, const std::string& queue, const spoolerPlacement& placement) {
  if (raw) return "spooled as RAW on " + queue;
  std::string m = "drawn onto " + queue;
  if (placement.ScalePercent > 0) m += " at " + std::to_string(placement.ScalePercent) + " %";
  if (placement.WidthMM > 0 && placement.HeightMM > 0) {
    m += " of a printable " + formatPDFNumber(placement.WidthMM) + " × " + formatPDFNumber(placement.HeightMM) + " mm";
  }
  if (placement.Paper) m += ", on the roll the job named";
  if (placement.Turned) m += ", paper turned";
  return m;
}

std::string utf16FieldString(std::string_view bytes) {
  std::u16string units;
  // The bound drops an odd last byte. A field filled to its end has no terminating zero, so the
  // length of the view also ends the text.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto u =
        static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return std::string(text::TrimSpace(fromUTF16(units)));
}

devModePaper paperFromDevModeNamed(std::string_view devMode) {
  devModePaper p;
  if (devMode.size() < kDevModeMinBytes) return p;
  // The name is read whether or not its field bit is set, unlike the two sizes below, which need
  // both bits and positive values.
  p.name = utf16FieldString(devMode.substr(kDmFormName, kFormNameUnits * 2));
  const std::uint32_t fields = get32(devMode, kDmFields);
  const std::int16_t pw = get16(devMode, kDmPaperWidth), pl = get16(devMode, kDmPaperLength);
  if ((fields & kDmPaperWidthBit) != 0 && (fields & kDmPaperLengthBit) != 0 && pw > 0 && pl > 0) {
    p.width = pw / 10.0;
    p.height = pl / 10.0;
  }
  p.found = p.width > 0 || !p.name.empty();
  return p;
}

// Returns false when the block is too short or the name needs more than 31 units, as the 32nd is
// kept for the terminating zero. Characters above U+FFFF take two units each.
bool putFormNameInto(std::string& devMode, std::string_view name) {
  if (devMode.size() < kDevModeMinBytes) return false;
  // Clearing the whole field first removes the tail of a longer earlier name and supplies the
  // terminating zero. A name that is too long therefore leaves the field blank.
  std::memset(devMode.data() + kDmFormName, 0, kFormNameUnits * 2);
  const std::u16string units = toUTF16(name);
  if (units.size() > kFormNameUnits - 1) return false;
  for (std::size_t i = 0; i < units.size(); ++i) put16(devMode, kDmFormName + 2 * i, units[i]);
  return true;
}

void putPaper(std::string& devMode, const spoolerPaper& paper) {
  if (devMode.size() < kDevModeMinBytes) return;
  put16(devMode, kDmPaperSize, static_cast<std::uint16_t>(paper.Index));
  std::uint32_t fields = get32(devMode, kDmFields) | kDmPaperSizeBit;
  if (putFormNameInto(devMode, paper.FormName)) fields |= kDmFormNameBit;
  // An explicit length and width would compete with the selected form, so their bits are cleared
  // while the stored numbers stay. With a name that fits, fields of 0xC become 0x10002.
  fields &= ~(kDmPaperLengthBit | kDmPaperWidthBit);
  put32(devMode, kDmFields, fields);
}

// The three arrays run in parallel: 64 name units and two sizes, width then height, for each
// paper. Two papers need 128 units and four sizes; any other count would pair names with the wrong
// sizes, so nothing is returned.
std::vector<spoolerForm> driverForms(const std::vector<std::uint16_t>& papers, const std::u16string& names,
                                     const std::vector<std::int32_t>& sizes) {
  std::vector<spoolerForm> forms;
  if (names.size() != papers.size() * 64 || sizes.size() != papers.size() * 2) return forms;
  for (std::size_t i = 0; i < papers.size(); ++i) {
    std::u16string units = names.substr(i * 64, 64);
    if (const auto z = units.find(u'\0'); z != std::u16string::npos) units.resize(z);
    const std::string name = fromUTF16(units);
    // Driver numbers above 32767 turn negative in the signed index and are skipped below.
    const auto index = static_cast<std::int16_t>(papers[i]);
    const std::int32_t w = sizes[2 * i], h = sizes[2 * i + 1];
    if (index <= 0 || name.empty() || w <= 0 || h <= 0) continue;
    forms.push_back(spoolerForm{name, w / 10.0, h / 10.0, index});
  }
  return forms;
}

Result<std::shared_ptr<Spooler>> NewSpooler(const devices::Descriptor& descriptor,
                                            const std::vector<spoolerOption>& options) {
  if (Error err = requirePrinter("queue name", descriptor)) return Fail(err);
  std::shared_ptr<Spooler> s(new Spooler());
  s->descriptor_ = descriptor;
  s->queue_ = descriptor.Address;
  // Set before the options run, so an option can replace it. The port works the other way round:
  // the default is created only if no option supplied one.
  s->paintPDF = rasterizePDF;
  for (const auto& option : options) option(*s);
  if (!s->access) s->access = defaultSpoolerPort();
  return s;
}

Result<printer::Status> Spooler::Status(const Context& ctx) {
  auto access = this->access;
  // The callback holds copies of the port and the queue name instead of this, so it does not
  // depend on the Spooler's lifetime.
  auto queued = guarded(ctx, timeout, [access, q = queue_](const Context& c) { return access->Inspect(c, q); });
  if (!queued) return Fail(queued.error());
  return queued->Status();
}

// Passes as soon as the queue can be read, even if it is stopped; the stricter test of the status
// happens in spoolerDocumentFor at each submission.
Error Spooler::Probe(const Context& ctx) {
  auto s = Status(ctx);
  return s ? Error{} : s.error();
}

// Runs all checks that need no drawing, so an unsuitable job fails before the costly raster step.
// Pages is left empty for spool to fill.
Result<spoolerDocument> Spooler::spoolerDocumentFor(const Context& ctx, const printer::Job& job) const {
  auto queued = access->Inspect(ctx, queue_);
  if (!queued) return Fail(queued.error());
  if (Error err = queued->Status().Err()) return Fail(err);
  if (queued->Port == "PORTPROMPT:" && outputFile.empty()) {
    return Fail(errors::Errorf(
        "%w: %q asks a person where to save the file, and nothing here can answer that dialogue; name a destination "
        "or choose a queue that prints",
        kErrJobRejected, queue_));
  }
  auto raw = spoolerDeliveryIsRaw(queued->Spool, job.Document);
  if (!raw) return Fail(raw.error());
  spoolerDocument d;
  d.Name = job.Name;
  d.Copies = job.Copies;
  d.Scaling = job.Scaling;
  d.Bytes = job.Document;
  d.OutputFile = outputFile;
  // A form is stated only for documents that will be drawn. Raw data, or a job without a matching
  // form, has to agree with the paper the queue is already set to.
  if (!*raw) {
    if (auto paper = spoolerPaperFor(job.Media, queued->Forms)) {
      d.Paper = *paper;
      d.StatePaper = true;
    }
  }
  if (!d.StatePaper) {
    if (Error err = spoolerPaperAgrees(queued->DevMode, job.Media, queued->Paper)) return Fail(err);
  }
  return d;
}

Result<JobStatus> Spooler::spool(const Context& ctx, const printer::Job& job) const {
  auto document = spoolerDocumentFor(ctx, job);
  if (!document) return Fail(notSent(document.error()));
  // Must be worked out before drawing, because the steps below fill Pages and empty Bytes, and the
  // final message still needs the answer.
  const bool raw = document->Pages.empty() && !isPDF(document->Bytes);
  std::optional<sync::SemaphoreGuard> slot;
  if (!raw) {
    if (Error err = spoolerDrawingSlot().Acquire(ctx)) return Fail(notSent(err));
    // slot lives until the function returns, so it covers the Print call as well as the drawing.
    slot.emplace(spoolerDrawingSlot(), 1);
    // The wait for the slot may have been long, so the context is checked again before the drawing
    // starts.
    if (Error err = ctx.Err()) return Fail(notSent(err));
    auto pages = paintPDF(ctx, document->Bytes);
    if (!pages) return Fail(notSent(errors::Errorf("%w: %v", kErrJobRejected, pages.error())));
    document->Pages = std::move(*pages);
    // Swapping with an empty string gives the memory back, which clear would not promise; the PDF
    // is not needed once its pages exist.
    std::string().swap(document->Bytes);
  }
  // The last point at which a cancelled job is certain not to have reached the spooler.
  if (Error err = ctx.Err()) return Fail(notSent(err));
  auto printed = access->Print(ctx, queue_, *document);
  if (!printed) return Fail(maybeSent(printed.error()));
  JobStatus s;
  s.ID = std::to_string(printed->job);
  s.State = JobState::kPending;
  s.Reasons = {"none"};
  s.Message = spooledMessage(raw, queue_, printed->placement);
  s.Attempts = 1;
  return s;
}

Result<JobStatus> Spooler::Submit(const Context& ctx, const printer::Job& job) {
  auto ready = job.ready();
  if (!ready) return Fail(ready.error());
  if (isPDF(ready->Document)) {
    // Waits outside the guarded call, so raster start-up does not use up the time allowed for
    // printing.
    if (Error err = awaitRasterWarmup(ctx)) return Fail(notSent(err));
  }
  auto self = shared_from_this();
  auto status = guarded(ctx, timeout, [self, j = std::move(*ready)](const Context& c) { return self->spool(c, j); });
  if (!status) return Fail(status.error());
  std::lock_guard lock(mu_);
  // Only successful submissions are recorded, so Job answers only for IDs that this object
  // returned.
  jobs_.add(status->ID, *status);
  return status;
}

Result<JobStatus> Spooler::Job(const Context& ctx, const std::string& id) {
  JobStatus remembered;
  {
    std::lock_guard lock(mu_);
    const JobStatus* found = jobs_.find(id);
    if (found == nullptr) return Fail(errors::Errorf("%w: no job %q on %s", kErrNotSupported, id, queue_));
    // Copied while mu_ is held, because found points into jobs_. The lock is released before the
    // spooler is asked, so a slow answer does not block other callers.
    remembered = *found;
  }
  // The 32-bit limit makes the later cast to uint32_t lossless.
  auto number = strconv::ParseUint(id, 10, 32);
  if (!number) return Fail(errors::Errorf("%w: %q is not a spooler job number", kErrNotSupported, id));
  auto access = this->access;
  auto answer = guarded(ctx, timeout, [access, q = queue_, n = static_cast<std::uint32_t>(*number)](const Context& c) {
    return access->JobStatus(c, q, n);
  });
  if (!answer) return Fail(answer.error());
  if (answer->present) {
    const jobState js = spoolerJobStatus(answer->status);
    remembered.State = js.state;
    remembered.Reasons = js.reasons;
    // Changes the copy only. The stored message stays as Submit left it, so repeated queries do
    // not pile up status suffixes.
    remembered.Message = Sprintf("%s; spooler job status 0x%08x", remembered.Message, answer->status);
  } else {
    // A spooler drops finished jobs, so a missing one counts as completed, but the reason records
    // that nothing confirmed the output.
    remembered.State = JobState::kCompleted;
    remembered.Reasons = {"delivered-unconfirmed"};
    remembered.Message = "the spooler no longer holds this job";
  }
  return remembered;
}

}  // namespace veltrano::devices::printer
