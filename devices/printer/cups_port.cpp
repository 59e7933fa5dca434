/*
 * Serves printing through a CUPS server: it inspects queues, follows jobs, prints documents and
 * lists the local queues. Each operation opens a connection of its own, and describe gathers the
 * facts that inspecting, drawing and listing share. A document with pages is painted page by page
 * and streamed as PWG raster; one without pages is sent as raw bytes. Printer and job states are
 * turned into the bit masks the spooler types carry. Failures before a job exists are wrapped in
 * notSent, which sets them apart from failures after the server has taken one.
 */
#include "devices/printer/cups_port.h"

#include <cmath>
#include <memory>

#include <cups/cups.h>
#include <cups/raster.h>

#include "devices/printer/errors.h"
#include "devices/printer/fit.h"
#include "devices/printer/gdi_paint.h"
#include "devices/printer/geometry.h"
#include "devices/printer/raster_dc.h"

namespace veltrano::devices::printer {

namespace {

// Belongs in a queue's Attributes. The same value in StatusBits is a different flag, which
// cupsStatusBits sets for a processing printer.
constexpr std::uint32_t kWorkOffline = 0x400;

struct httpCloser {
  void operator()(http_t* h) const { httpClose(h); }
};
using httpConn = std::unique_ptr<http_t, httpCloser>;
struct ippDeleter {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using ippMessage = std::unique_ptr<ipp_t, ippDeleter>;

// CUPS keeps only its latest error, so this has to be called straight after the call that failed,
// before another CUPS call replaces it.
Error cupsFailure() {
  return MakeError<SystemError>(static_cast<std::uint32_t>(cupsLastError()), cupsLastErrorString());
}

Result<httpConn> connectCUPS() {
  // AF_UNSPEC allows IPv4 and IPv6; the connection is blocking, and connecting gives up after 5000
  // ms.
  http_t* h = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
  if (h == nullptr) {
    return Fail(errors::Errorf("%s: %s", cupsServer(), cupsLastErrorString()));
  }
  return httpConn(h);
}

// An unreachable server is reported as kErrOffline for the queue, the same error describe gives
// for a queue the server does not know.
Result<httpConn> connectQueue(const std::string& queue) {
  auto h = connectCUPS();
  if (!h) return Fail(errors::Errorf("%w: no queue named %q: %v", kErrOffline, queue, h.error()));
  return h;
}

// The URI only names the queue inside the request; the connection decides which server gets it.
// The coding flag percent-encodes the name, so a space becomes %20.
std::string printerURI(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   queue.c_str());
  return uri;
}

std::string textOf(ipp_t* msg, const char* name) {
  // IPP_TAG_ZERO matches a value of any type, so one helper reads keywords, URIs, names and texts.
  // A missing attribute or one that is not a string gives an empty string.
  ipp_attribute_t* a = ippFindAttribute(msg, name, IPP_TAG_ZERO);
  const char* s = a ? ippGetString(a, 0, nullptr) : nullptr;
  return s ? s : "";
}

std::vector<std::string> textsOf(ipp_t* msg, const char* name) {
  std::vector<std::string> out;
  ipp_attribute_t* a = ippFindAttribute(msg, name, IPP_TAG_ZERO);
  for (int i = 0; a && i < ippGetCount(a); ++i) {
    if (const char* s = ippGetString(a, i, nullptr)) out.emplace_back(s);
  }
  return out;
}

// The reason without its -error, -warning or -report suffix.
std::string baseReason(const std::string& reason) { return splitSeverity(reason).base; }

// What one attribute request tells about a queue: the part handed to callers, plus the location,
// device URI and resolution needed here. The resolution keeps its default unless the queue states
// a usable one in dots per inch.
struct queueFacts {
  spoolerQueue queue;
  std::string location;
  std::string deviceURI;
  int dpiX = kDefaultRasterDPI;
  int dpiY = kDefaultRasterDPI;
};

Result<queueFacts> describe(http_t* http, const std::string& queue) {
  static const char* const wanted[] = {"printer-make-and-model", "device-uri",       "printer-state",
                                       "printer-state-reasons",  "printer-location", "printer-is-accepting-jobs",
                                       "media-default",          "media-supported",  "printer-resolution-default"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = printerURI(queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(wanted)), nullptr, wanted);
  // cupsDoRequest frees the request whether or not it succeeds, so only the response needs an
  // owner.
  ippMessage response(cupsDoRequest(http, request, "/"));
  // Statuses up to OK_CONFLICTING are successes, including those where the server ignored some
  // attributes. A response can arrive with an error status, so both are tested.
  if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    return Fail(errors::Errorf("%w: no queue named %q: %s", kErrOffline, queue, win32Cause(cupsFailure())));
  }
  ipp_t* r = response.get();
  queueFacts f;
  f.queue.Driver = textOf(r, "printer-make-and-model");
  f.queue.Port = textOf(r, "device-uri");
  f.deviceURI = f.queue.Port;
  f.location = textOf(r, "printer-location");
  ipp_attribute_t* state = ippFindAttribute(r, "printer-state", IPP_TAG_ENUM);
  // A missing state counts as idle, which adds no bit; the reasons can still add theirs.
  f.queue.StatusBits =
      cupsStatusBits(state ? ippGetInteger(state, 0) : IPP_PSTATE_IDLE, textsOf(r, "printer-state-reasons"));
  ipp_attribute_t* accepting = ippFindAttribute(r, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  // A queue that refuses jobs is shown as working offline; if the attribute is missing, the queue
  // is taken to accept them.
  if (accepting && !ippGetBoolean(accepting, 0)) f.queue.Attributes |= kWorkOffline;
  // PWG media names can carry their size, as iso_a4_210x297mm does. A name without a usable size
  // leaves Paper unset, and paperFor then falls back to the first page.
  if (const mediaMM m = selfDescribingSize(textOf(r, "media-default")); m.present && m.width > 0 && m.height > 0) {
    f.queue.Paper = devicePaper{m.width, m.height};
  }
  std::int16_t index = 0;
  for (const auto& name : textsOf(r, "media-supported")) {
    // Counted before the size test, so the index is the name's place in media-supported, from 1.
    // If the second of three names has no size, the forms get 1 and 3.
    ++index;
    const mediaMM m = selfDescribingSize(name);
    if (!m.present || m.width <= 0 || m.height <= 0) continue;
    f.queue.Forms.push_back(spoolerForm{name, m.width, m.height, index});
  }
  if (ipp_attribute_t* res = ippFindAttribute(r, "printer-resolution-default", IPP_TAG_RESOLUTION)) {
    int y = 0;
    ipp_res_t units{};
    const int x = ippGetResolution(res, 0, &y, &units);
    // A resolution in dots per centimetre is not converted; the default stays.
    if (units == IPP_RES_PER_INCH && x > 0 && y > 0) {
      f.dpiX = x;
      f.dpiY = y;
    }
  }
  f.queue.Spool = spoolFormat::spoolGDI;
  return f;
}

// The raster stream hands its output to this callback, which passes it on as the body of the open
// document request. Returning -1 makes the raster write fail, and drawOne reports that.
ssize_t writeToRequest(void* ctx, unsigned char* buffer, size_t length) {
  auto* http = static_cast<http_t*>(ctx);
  if (cupsWriteRequestData(http, reinterpret_cast<const char*>(buffer), length) != HTTP_STATUS_CONTINUE) return -1;
  return static_cast<ssize_t>(length);
}

Error finishDocument(http_t* http, const std::string& queue) {
  if (cupsFinishDocument(http, queue.c_str()) > IPP_STATUS_OK_CONFLICTING) {
    return errors::Errorf("%w: %q refused the document: %s", kErrJobRejected, queue, win32Cause(cupsFailure()));
  }
  return {};
}

// A failure before the job exists is marked not handed over.
Result<std::uint32_t> createJob(http_t* http, const std::string& queue, const spoolerDocument& document,
                                const char* format) {
  const int job = cupsCreateJob(http, queue.c_str(), document.Name.c_str(), 0, nullptr);
  if (job <= 0) {
    return Fail(notSent(
        errors::Errorf("%w: %q would not start a document: %s", kErrJobRejected, queue, win32Cause(cupsFailure()))));
  }
  // From here on the job exists on the server, so this failure is not marked notSent. The final 1
  // says that this is the job's last document.
  if (cupsStartDocument(http, queue.c_str(), job, document.Name.c_str(), format, 1) != HTTP_STATUS_CONTINUE) {
    return Fail(
        errors::Errorf("%w: %q would not take a document: %s", kErrJobRejected, queue, win32Cause(cupsFailure())));
  }
  return static_cast<std::uint32_t>(job);
}

// Sends the bytes untouched under the raw format, so CUPS does not convert them. No connection or
// no job means nothing was sent; an error after that is returned without the notSent mark.
Result<spoolerPrinted> writeRaw(const std::string& queue, const spoolerDocument& document) {
  auto http = connectQueue(queue);
  if (!http) return Fail(notSent(http.error()));
  auto job = createJob(http->get(), queue, document, CUPS_FORMAT_RAW);
  if (!job) return Fail(job.error());
  // Copies are the same bytes repeated within one document: 3 copies of 200 bytes send 600. Zero
  // or a negative count still prints once.
  const std::int64_t copies = std::max<std::int64_t>(document.Copies, 1);
  for (std::int64_t i = 0; i < copies; ++i) {
    if (cupsWriteRequestData(http->get(), document.Bytes.data(), document.Bytes.size()) != HTTP_STATUS_CONTINUE) {
      return Fail(errors::Errorf("%w: %q refused the document: %s", kErrJobRejected, queue, win32Cause(cupsFailure())));
    }
  }
  if (Error err = finishDocument(http->get(), queue)) return Fail(err);
  return spoolerPrinted{*job, {}};
}

// The page the raster is made for: the stated paper, else the queue's, else the first page's own size.
std::pair<double, double> paperFor(const queueFacts& facts, const spoolerDocument& document) {
  if (document.StatePaper && document.Paper.WidthMM > 0 && document.Paper.HeightMM > 0) {
    return {document.Paper.WidthMM, document.Paper.HeightMM};
  }
  if (facts.queue.Paper.WidthMM > 0 && facts.queue.Paper.HeightMM > 0) {
    return {facts.queue.Paper.WidthMM, facts.queue.Paper.HeightMM};
  }
  if (!document.Pages.empty())
    return {document.Pages[0].WidthPt / kPointsPerMM, document.Pages[0].HeightPt / kPointsPerMM};
  return {0, 0};
}

// A raster header and the surface painted for it. The two must agree in pixel size, since the
// header tells the reader how many bytes of pixels follow.
struct rasterPage {
  cups_page_header2_t header{};
  std::shared_ptr<rasterDC> dc;
};

Result<rasterPage> rasterPageOf(double widthMM, double heightMM, int dpiX, int dpiY) {
  rasterPage p;
  // pwgMediaForSize takes hundredths of a millimetre, so 215.9 mm becomes 21590; rounding keeps a
  // floating-point remainder from costing one.
  const auto hundredths = [](double mm) { return static_cast<int>(std::lround(mm * 100)); };
  pwg_media_t* media = pwgMediaForSize(hundredths(widthMM), hundredths(heightMM));
  if (media == nullptr || !cupsRasterInitPWGHeader(&p.header, media, "srgb_8", dpiX, dpiY, "one-sided", nullptr)) {
    return Fail(errors::Errorf("%w: no raster page of %g × %g mm: %s", kErrJobRejected, widthMM, heightMM,
                               cupsRasterErrorString()));
  }
  // The surface takes its pixel size from the header CUPS filled in, not from the millimetres, so
  // that rounding cannot make them differ.
  p.dc = std::make_shared<rasterDC>(dpiX, dpiY, static_cast<int>(p.header.cupsWidth),
                                    static_cast<int>(p.header.cupsHeight));
  return p;
}

// Settles paper, surface, turning and scale before any job is created, so each refusal up to that
// point can be marked notSent. The four lambdas then go to drawSpoolerPages, which runs the job
// through them; they share the connection, the page, the stream and the job number by reference.
Result<spoolerPrinted> draw(const Context& ctx, const std::string& queue, const spoolerDocument& document) {
  auto http = connectQueue(queue);
  if (!http) return Fail(notSent(http.error()));
  auto facts = describe(http->get(), queue);
  if (!facts) return Fail(notSent(facts.error()));
  const auto [widthMM, heightMM] = paperFor(*facts, document);
  if (widthMM <= 0 || heightMM <= 0) {
    return Fail(notSent(errors::Errorf("%w: %q tells no paper size to draw on", kErrOffline, queue)));
  }
  auto page = rasterPageOf(widthMM, heightMM, facts->dpiX, facts->dpiY);
  if (!page) return Fail(notSent(page.error()));
  auto geometry = deviceMetrics(*page->dc);
  if (!geometry) return Fail(notSent(geometry.error()));
  spoolerPlacement placement;
  // Turning swaps the sides, so 210 × 297 mm is set up as 297 × 210. If the turned page cannot be
  // made or measured, the upright one stays in use and Turned is not set.
  if (turnedForPages(*geometry, document.Pages)) {
    auto turned = rasterPageOf(heightMM, widthMM, facts->dpiX, facts->dpiY);
    if (turned) {
      if (auto g = deviceMetrics(*turned->dc)) {
        page = std::move(turned);
        geometry = std::move(g);
        placement.Turned = true;
      }
    }
  }
  placement.Paper = document.StatePaper;
  if (document.StatePaper) {
    // The header holds whole points, so a width of 595 reads back as 595 × 25.4 / 72 = 209.9 mm,
    // not 210.
    const double w = page->header.PageSize[0] * 25.4 / 72, h = page->header.PageSize[1] * 25.4 / 72;
    if (Error err = document.Paper.agreesWithDevice(w, h)) return Fail(notSent(err));
  }
  // Set only after turning, which replaces the whole geometry and would drop the scaling.
  geometry->scaling = document.Scaling;
  std::tie(placement.WidthMM, placement.HeightMM) = printableMM(*geometry);
  if (!document.Pages.empty()) {
    placement.ScalePercent = std::llround(documentScale(*geometry, document.Pages) * 100);
  }
  const std::int64_t copies = std::max<std::int64_t>(document.Copies, 1);
  // Holds the total page count of a PWG raster, with copies counted as pages: 2 copies of 3 pages
  // state 6. It is set after turning, because that replaces the header.
  page->header.cupsInteger[0] = static_cast<unsigned>(copies * static_cast<std::int64_t>(document.Pages.size()));

  // State shared by the lambdas below: stream is null unless a raster is open, and jobNumber is 0
  // until start has recorded a job.
  cups_raster_t* stream = nullptr;
  std::uint32_t jobNumber = 0;
  const auto start = [&]() -> Result<std::uint32_t> {
    auto job = createJob(http->get(), queue, document, "image/pwg-raster");
    if (!job) return job;
    // Recorded before the stream is opened, so abandon has a job to cancel even when opening
    // fails.
    jobNumber = *job;
    stream = cupsRasterOpenIO(writeToRequest, http->get(), CUPS_RASTER_WRITE_PWG);
    if (stream == nullptr) {
      return Fail(errors::Errorf("%w: %q: no raster stream: %s", kErrJobRejected, queue, cupsRasterErrorString()));
    }
    return job;
  };
  const auto drawOne = [&](const std::vector<PaintOp>& ops, double widthPt, double heightPt) -> Error {
    if (Error err = drawPage(ctx, *page->dc, *geometry, PaintPage{widthPt, heightPt, ops})) return err;
    const PaintImage& image = page->dc->pages().back();
    // Each page is its header followed by its pixels. cupsRasterWritePixels returns the bytes it
    // took, so any other count is a failure; the cast is there because the function takes a
    // non-const pointer.
    if (!cupsRasterWriteHeader2(stream, &page->header) ||
        cupsRasterWritePixels(stream, const_cast<unsigned char*>(image.RGB.data()),
                              static_cast<unsigned>(image.RGB.size())) != image.RGB.size()) {
      return errors::Errorf("%w: %q took no more of the raster: %s", kErrOffline, queue, win32Cause(cupsFailure()));
    }
    return {};
  };
  const auto finish = [&]() -> Error {
    // The stream writes into the document request, so it is closed before that request is
    // finished. Clearing the pointer keeps abandon from closing it again.
    cupsRasterClose(stream);
    stream = nullptr;
    return finishDocument(http->get(), queue);
  };
  const auto abandon = [&] {
    if (jobNumber > 0) {
      // The first connection is still in the middle of sending the document, so the cancel goes
      // over one of its own. Its outcome is ignored, as the job has already failed.
      if (auto other = connectCUPS()) {
        cupsCancelJob2(other->get(), queue.c_str(), static_cast<int>(jobNumber), 0);
      }
    }
    if (stream != nullptr) cupsRasterClose(stream);
    stream = nullptr;
  };
  auto job = drawSpoolerPages(ctx, start, drawOne, finish, abandon, document);
  if (!job) return Fail(job.error());
  return spoolerPrinted{*job, placement};
}

}  // namespace

// Adds up the bits of all known reasons and of the printer state; reasons not in the table add
// nothing. A stopped printer with media-empty-error and door-open gives 0x10 | 0x400000 | 0x1 =
// 0x400011.
std::uint32_t cupsStatusBits(int printerState, const std::vector<std::string>& reasons) {
  static const std::pair<const char*, std::uint32_t> table[] = {
      {"media-empty", 0x10},    {"media-jam", 0x8},       {"media-needed", 0x40}, {"door-open", 0x400000},
      {"cover-open", 0x400000}, {"toner-empty", 0x40000}, {"offline", 0x80},
  };
  std::uint32_t bits = 0;
  for (const auto& reason : reasons) {
    const std::string base = baseReason(reason);
    for (const auto& [name, bit] : table) {
      if (base == name) bits |= bit;
    }
  }
  if (printerState == IPP_PSTATE_STOPPED) bits |= 0x1;
  if (printerState == IPP_PSTATE_PROCESSING) bits |= 0x400;
  return bits;
}

// The job state alone picks the answer, except for a stopped job, where a media-empty reason gives
// 0x40 in place of 0x2. Cancelled and aborted jobs carry two bits each, 0x5 and 0x102; a pending
// job gives 0.
std::uint32_t cupsJobBits(int jobState, const std::vector<std::string>& reasons) {
  switch (jobState) {
    case IPP_JSTATE_HELD: return 0x1;
    case IPP_JSTATE_PROCESSING: return 0x10;
    case IPP_JSTATE_STOPPED:
      for (const auto& r : reasons) {
        if (baseReason(r) == "media-empty") return 0x40;
      }
      return 0x2;
    case IPP_JSTATE_CANCELED: return 0x4 | 0x1;
    case IPP_JSTATE_ABORTED: return 0x100 | 0x2;
    case IPP_JSTATE_COMPLETED: return 0x80;
    default: return 0;
  }
}

Result<spoolerQueue> cupsPort::Inspect(const Context& ctx, const std::string& queue) {
  if (Error err = ctx.Err()) return Fail(err);
  auto http = connectQueue(queue);
  if (!http) return Fail(http.error());
  auto facts = describe(http->get(), queue);
  if (!facts) return Fail(facts.error());
  return std::move(facts->queue);
}

Result<spoolerJobAnswer> cupsPort::JobStatus(const Context& ctx, const std::string& queue, std::uint32_t job) {
  if (Error err = ctx.Err()) return Fail(err);
  auto http = connectQueue(queue);
  if (!http) return Fail(http.error());
  static const char* const wanted[] = {"job-state", "job-state-reasons"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = printerURI(queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job));
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(wanted)), nullptr, wanted);
  ippMessage response(cupsDoRequest(http->get(), request, "/"));
  // A job the server does not know is an answer, not an error. This test has to come first,
  // because the not-found status would also pass the failure test below.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return spoolerJobAnswer{0, false};
  if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
    return Fail(errors::Errorf("%w: job %d on %q: %s", kErrOffline, job, queue, win32Cause(cupsFailure())));
  }
  ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
  if (state == nullptr) return spoolerJobAnswer{0, false};
  return spoolerJobAnswer{cupsJobBits(ippGetInteger(state, 0), textsOf(response.get(), "job-state-reasons")), true};
}

Result<spoolerPrinted> cupsPort::Print(const Context& ctx, const std::string& queue, const spoolerDocument& document) {
  if (Error err = ctx.Err()) return Fail(notSent(err));
  // Pages take precedence: when a document has any, its Bytes are not sent.
  if (!document.Pages.empty()) return draw(ctx, queue, document);
  return writeRaw(queue, document);
}

Result<std::vector<LocalQueue>> cupsQueues::Queues(const Context& ctx) {
  if (Error err = ctx.Err()) return Fail(err);
  auto http = connectCUPS();
  if (!http) {
    return Fail(
        errors::Errorf("%w: the local print service could not be reached: %v", kErrNoLocalPrintService, http.error()));
  }
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(http->get(), &dests);
  // cupsFreeDests needs the count as well as the array, so the deleter carries n.
  std::unique_ptr<cups_dest_t, std::function<void(cups_dest_t*)>> owned(dests,
                                                                        [n](cups_dest_t* d) { cupsFreeDests(n, d); });
  std::vector<LocalQueue> out;
  for (int i = 0; i < n; ++i) {
    const cups_dest_t& d = dests[i];
    // An instance is a saved set of options for a queue that is listed anyway, so keeping it would
    // show the queue twice.
    if (d.instance != nullptr || d.name == nullptr || d.name[0] == '\0') continue;
    // A queue removed while the list is read is left out.
    auto facts = describe(http->get(), d.name);
    if (!facts) continue;
    LocalQueue q = spoolerQueueOf(d.name, facts->queue.Driver, facts->location, facts->queue.StatusBits,
                                  facts->queue.Attributes, facts->queue.Paper.WidthMM, facts->queue.Paper.HeightMM, "");
    q.DeviceURI = facts->deviceURI;
    out.push_back(std::move(q));
  }
  return out;
}

std::shared_ptr<spoolerAccess> defaultSpoolerPort() { return std::make_shared<cupsPort>(); }

}  // namespace veltrano::devices::printer
