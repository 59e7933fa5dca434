/*
 * Turns the bytes of a PDF into one RGB bitmap per page by driving a separate render program over
 * two pipes, with the pixels coming back through a shared memory file. A call takes the process's
 * single slot, starts a new program, sends the document, checks form type and page sizes, and then
 * requests the pages one by one. The size limits are applied to all pages before the first is
 * rendered. A warm-up runs the same exchange on a small built-in page, and callers may join an
 * attempt already under way. The program path and memory limit are process-wide settings guarded
 * by one mutex.
 */
#include "devices/printer/raster.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "devices/printer/errors.h"
#include "devices/printer/pdf_document.h"

extern char** environ;

namespace veltrano::devices::printer {

namespace {

// Counts only programs that were really started, warm-ups included; a failed spawn does not add to
// it.
std::atomic<std::int64_t> starts{0};

// Guards the two settings below. It is not recursive, so code holding it must not call
// rasterProgram.
std::mutex settingsMu;
std::string programOverride;
std::uint64_t memoryLimit = kRasterMemoryLimit;

const Error kErrIncompleteBitmap = errors::New("engine returned an incomplete page bitmap");
const Error kErrBadDimensions = errors::New("invalid or excessive page pixel dimensions");
const Error kErrXFA = errors::New("XFA forms are unsupported by the PDF raster engine");
const Error kErrIncorrectFormat = errors::New("3: incorrect format");
const Error kErrInvalidPassword = errors::New("4: invalid password");
const Error kErrNotRendered = errors::New("the engine could not render the page");

// The render program, started per call. The context's end kills it at once; the reads then end.
class renderChild {
 public:
  renderChild() = default;
  // The object owns a process and three descriptors; a copy would close and reap them twice.
  renderChild(const renderChild&) = delete;
  renderChild& operator=(const renderChild&) = delete;
  ~renderChild() { stop(); }

  // Call it once per object. Until pixels_ is set, a failure closes here whatever was opened;
  // after that the destructor takes care of the shared file.
  [[nodiscard]] Error start(const Context& ctx, const std::string& program, std::uint64_t limit) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of the program except for the copies made by dup2 below,
    // which lose the flag. Otherwise the program would hold the write end of its own input and
    // never see it end.
    if (::pipe2(in, O_CLOEXEC) != 0)
      return errors::Errorf("the PDF render program would not start: %w", errors::FromErrno(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      // Saved first, because the close calls may overwrite errno.
      const int e = errno;
      ::close(in[0]);
      ::close(in[1]);
      return errors::Errorf("the PDF render program would not start: %w", errors::FromErrno(e));
    }
    // The program writes each page's pixels into this shared file, which spares a copy through the pipe.
    const int pixels = ::memfd_create("veltrano-pdf-raster", MFD_CLOEXEC);
    if (pixels < 0) {
      const int e = errno;
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      return errors::Errorf("the PDF render program would not start: %w", errors::FromErrno(e));
    }
    pixels_ = pixels;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The program finds requests on descriptor 0, answers on 1 and the pixel file on 3.
    posix_spawn_file_actions_adddup2(&actions, pixels, 3);
    const std::string limitText = std::to_string(limit);
    std::string a0 = program, a1 = "--memory-limit", a2 = limitText;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    // The path is used as given, without a search through PATH. A failure comes back as the return
    // value and not in errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    // The program's pipe ends are closed below whether or not it started. If this process kept the
    // write end of the answer pipe, a read would block forever after the program died instead of
    // reporting the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return errors::Errorf("the PDF render program %q would not start: %w", program, errors::FromErrno(rc));
    }
    {
      std::lock_guard lock(mu_);
      pid_ = pid;
    }
    starts.fetch_add(1);
    in_ = in[1];
    out_ = out[0];
    // Pages are tens of megabytes: a larger pipe saves most of the switches between the two processes.
    ::fcntl(out_, F_SETPIPE_SZ, 1 << 20);
    ctx_ = ctx;
    onDone_ = ctx.OnDone([this] { kill(); });
    watching_ = true;
    // Covers a context that ended before the callback was registered; killing twice does no harm.
    if (ctx.Done()) kill();
    return {};
  }

  // Can run on another thread through the context's callback, hence the lock. Before a start and
  // after reaping, pid_ is 0 and nothing is signalled.
  void kill() {
    std::lock_guard lock(mu_);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // Sends all n bytes, going on after partial writes and interruptions. False means the exchange
  // is broken, and the caller then asks broken() for the reason.
  [[nodiscard]] bool write(const void* p, std::size_t n) {
    // A program that ended early must not end this process by SIGPIPE.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    bool ok = true;
    const auto* b = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t r = ::write(in_, b, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = false;
        break;
      }
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    if (!ok && errno == EPIPE) {
      const timespec zero{0, 0};
      // The failed write left a SIGPIPE pending on this thread. It is taken off here without
      // waiting, since restoring the mask would otherwise deliver it.
      sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }
  // Sends the raw bytes of the value, so the argument's type decides the width on the pipe: the
  // page index goes out as 4 bytes and each pixel dimension as 8. Changing a variable's type
  // changes the exchange.
  template <class T>
  [[nodiscard]] bool put(T v) {
    return write(&v, sizeof v);
  }

  [[nodiscard]] bool read(void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t r = ::read(out_, b, n);
      if (r < 0 && errno == EINTR) continue;
      // Zero means the program closed its end before all n bytes came; a partly filled value must
      // not be used.
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  template <class T>
  [[nodiscard]] bool get(T& v) {
    return read(&v, sizeof v);
  }

  // The page the program has just written: stride × height bytes of the shared file, mapped.
  struct mapping {
    void* at = MAP_FAILED;
    std::size_t size = 0;
    ~mapping() {
      if (at != MAP_FAILED) ::munmap(at, size);
    }
  };
  [[nodiscard]] bool map(mapping& m, std::size_t size) {
    struct stat st {};
    // The file has to be at least as long as the mapping, because touching mapped pages beyond its
    // end raises SIGBUS. An empty mapping is refused too, as mmap rejects it.
    if (size == 0 || ::fstat(pixels_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < size) return false;
    m.at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, pixels_, 0);
    m.size = size;
    return m.at != MAP_FAILED;
  }

  // Why the exchange broke: how the program ended, killing it first if it still runs.
  Error broken() {
    kill();
    // SIGKILL does not change the status of a program that had already ended, so its own exit code
    // or signal is reported; one that was still running shows up as killed by signal 9.
    const int status = reap();
    if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      return errors::Errorf("the PDF render program was killed by signal %d (%s)", sig, ::strsignal(sig));
    }
    if (WIFEXITED(status))
      return errors::Errorf("the PDF render program ended with exit status %d", WEXITSTATUS(status));
    return errors::New("the PDF render program broke off the exchange");
  }

  // Ends the program and reaps it; it keeps nothing worth a graceful end.
  void stop() {
    // Killing comes before reaping, so that waitpid cannot hang on a program that still runs.
    // Descriptors are set to -1 once closed, which makes a repeated call harmless.
    kill();
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
    if (pixels_ >= 0) {
      ::close(pixels_);
      pixels_ = -1;
    }
    reap();
  }

 private:
  int reap() {
    // The callback holds a pointer to this object, so it is removed before anything else.
    if (watching_) {
      ctx_.RemoveOnDone(onDone_);
      watching_ = false;
    }
    pid_t pid;
    {
      std::lock_guard lock(mu_);
      pid = pid_;
    }
    // Nothing to wait for, either because no program started or because it was reaped before, as
    // when the destructor follows broken(). The stored status is returned then.
    if (pid <= 0) return status_;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    pid_ = 0;
    status_ = status;
    return status;
  }

  std::mutex mu_;
  pid_t pid_ = 0;
  int status_ = 0;
  int in_ = -1;
  int out_ = -1;
  int pixels_ = -1;
  Context ctx_;
  std::uint64_t onDone_ = 0;
  bool watching_ = false;
};

std::string demangled(const std::type_info& t) {
  int status = 0;
  // The returned name is allocated with malloc and must be freed; on failure the mangled name is
  // used instead.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : t.name();
  std::free(name);
  return out;
}

// The size of one page in points, for the paint page, and in pixels, for the render request.
struct layout {
  double width = 0;
  double height = 0;
  std::int64_t pixelsX = 0;
  std::int64_t pixelsY = 0;
};

// The engine part of a call, with the slot held: open, check, measure every page, then render.
Result<std::vector<PaintPage>> rasterizeHeld(const Context& ctx, std::string_view pdf) {
  // The exchange has a fixed order: document size and bytes go out, then status, page count and
  // all page sizes come in, then each page is requested and answered. Reading too little or too
  // much at any step would misread everything after it.
  std::string program;
  std::uint64_t limit = 0;
  {
    std::lock_guard lock(settingsMu);
    limit = memoryLimit;
  }
  // Called outside the block above because it locks settingsMu itself; calling it with the lock
  // held would deadlock.
  program = rasterProgram();
  renderChild child;
  if (Error err = child.start(ctx, program, limit)) return Fail(err);
  if (!child.put<std::uint64_t>(pdf.size()) || !child.write(pdf.data(), pdf.size())) return Fail(child.broken());
  std::uint32_t status = 0;
  if (!child.get(status)) return Fail(child.broken());
  if (status == 3) return Fail(kErrIncorrectFormat);
  if (status == 4) return Fail(kErrInvalidPassword);
  if (status != 0) return Fail(errors::Errorf("1: unknown error (%d)", status));

  // Runs after the program has accepted the document, so a malformed or locked file gets its own
  // error first.
  const int form = pdfFormType(pdf);
  if (form == 2 || form == 3) return Fail(kErrXFA);
  if (form != 0 && form != 1) return Fail(errors::Errorf("unsupported PDF form type %d", form));

  std::uint32_t count = 0;
  if (!child.get(count)) return Fail(child.broken());
  // Checked before the count decides how much is allocated.
  if (count < 1 || count > kMaxRasterPages)
    return Fail(errors::Errorf("page count %d exceeds the allowed range 1..%d", static_cast<std::int64_t>(count),
                               kMaxRasterPages));
  std::vector<std::pair<double, double>> sizes(count);
  for (auto& [w, h] : sizes)
    if (!child.get(w) || !child.get(h)) return Fail(child.broken());

  // All pages are measured before any is rendered, so a document whose last page is too large
  // fails without wasted work.
  std::vector<layout> layouts;
  std::int64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto dims = rasterPixelDimensions(sizes[i].first, sizes[i].second);
    if (!dims) return Fail(errors::Errorf("page %d: %w", i + 1, dims.error()));
    // Cannot overflow, because rasterPixelDimensions only returns sides whose product is within
    // kMaxPagePixels.
    const std::int64_t pixels = dims->pixelsX * dims->pixelsY;
    if (total + pixels > kMaxDocumentPixels)
      return Fail(errors::Errorf("document pixel budget exceeds %d", kMaxDocumentPixels));
    total += pixels;
    layouts.push_back({sizes[i].first, sizes[i].second, dims->pixelsX, dims->pixelsY});
  }

  std::vector<PaintPage> pages;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    const layout& l = layouts[i];
    if (!child.put(i) || !child.put(l.pixelsX) || !child.put(l.pixelsY))
      return Fail(errors::Errorf("page %d render: %w", i + 1, child.broken()));
    std::uint32_t rendered = 0;
    if (!child.get(rendered)) return Fail(errors::Errorf("page %d render: %w", i + 1, child.broken()));
    if (rendered != 0) return Fail(errors::Errorf("page %d render: %w", i + 1, kErrNotRendered));
    std::uint32_t w = 0, h = 0, stride = 0;
    if (!child.get(w) || !child.get(h) || !child.get(stride))
      return Fail(errors::Errorf("page %d render: %w", i + 1, child.broken()));
    engineBitmap bitmap;
    bitmap.width = w;
    bitmap.height = h;
    bitmap.stride = stride;
    renderChild::mapping m;
    const std::uint64_t bytes = std::uint64_t{stride} * h;
    // Allows twice the 4 bytes a pixel needs, plus 64, to leave room for row padding. A page of
    // 100 × 50 pixels may take up to 40064 bytes; with a tight stride of 400 it takes 20000.
    if (bytes > static_cast<std::uint64_t>(l.pixelsX) * static_cast<std::uint64_t>(l.pixelsY) * 8 + 64 ||
        !child.map(m, static_cast<std::size_t>(bytes)))
      return Fail(errors::Errorf("page %d pixels: %w", i + 1, kErrIncompleteBitmap));
    bitmap.data = static_cast<const std::uint8_t*>(m.at);
    bitmap.size = m.size;
    // Copies the pixels out, which must happen before the next request because the program reuses
    // the shared file. The mapping ends with this iteration.
    auto image = rasterRGB(ctx, &bitmap, l.pixelsX, l.pixelsY);
    if (!image) return Fail(errors::Errorf("page %d pixels: %w", i + 1, image.error()));
    PaintOp op;
    op.Kind = PaintKind::kBitmap;
    op.WidthPt = l.width;
    op.HeightPt = l.height;
    op.Image = std::move(*image);
    pages.push_back(PaintPage{l.width, l.height, {std::move(op)}});
  }
  return pages;
}

// A small page with text, so that a warm-up also builds the font cache.
std::string warmupPDF() {
  const std::string content = "BT /F1 12 Tf 10 20 Td (Veltrano) Tj ET 0 0 1 rg 5 5 20 5 re f";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 36] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> "
      ">>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The cross-reference table needs the byte position at which each object starts, so it is
    // noted before the object is appended.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  // Each entry must be exactly 20 bytes, which is why a space stands before the line break: 10
  // digits, a space, 5 digits, a space, the letter, a space and the newline.
  for (const std::size_t at : offsets) out += Sprintf("%010d 00000 n \n", static_cast<std::int64_t>(at));
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::shared_ptr<rasterWarmup> processWarmup() {
  // One warm-up state for the whole process. It has to live in a shared_ptr because wait calls
  // shared_from_this.
  static const auto warmup = std::make_shared<rasterWarmup>(warmPDFium);
  return warmup;
}

}  // namespace

sync::Semaphore& rasterSlot() {
  // One permit, so renders and warm-ups never run at the same time in this process.
  static sync::Semaphore slot(1);
  return slot;
}

std::int64_t rasterStarts() { return starts.load(); }

// An override wins; otherwise the program is expected beside the running executable, so
// /opt/app/server leads to /opt/app/veltrano-pdf-raster. If the link cannot be read, the bare name
// is returned.
std::string rasterProgram() {
  {
    std::lock_guard lock(settingsMu);
    if (!programOverride.empty()) return programOverride;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "veltrano-pdf-raster";
  return (self.parent_path() / "veltrano-pdf-raster").string();
}

// An empty path removes the override. A program already running is not affected.
void setRasterProgram(std::string path) {
  std::lock_guard lock(settingsMu);
  programOverride = std::move(path);
}

void setRasterMemoryLimit(std::uint64_t bytes) {
  std::lock_guard lock(settingsMu);
  memoryLimit = bytes;
}

Result<rasterDimensions> rasterPixelDimensions(double width, double height) {
  const double x = std::ceil(width * kRasterPixelsPerPoint);
  const double y = std::ceil(height * kRasterPixelsPerPoint);
  // Written as !(width > 0) so that NaN is refused as well. The range check must precede the
  // casts, since converting a double that does not fit an integer is undefined.
  if (!(width > 0) || !(height > 0) || !std::isfinite(x) || !std::isfinite(y) || x < 1 || y < 1 ||
      x > static_cast<double>(kMaxPagePixels) || y > static_cast<double>(kMaxPagePixels))
    return Fail(kErrBadDimensions);
  const auto px = static_cast<std::int64_t>(x);
  const auto py = static_cast<std::int64_t>(y);
  // Dividing avoids an overflowing product, and py is at least 1 here. With a limit of 100 and py
  // 4, px may be at most 25.
  if (px > kMaxPagePixels / py) return Fail(errors::Errorf("page pixel budget exceeds %d", kMaxPagePixels));
  return rasterDimensions{px, py};
}

Result<std::shared_ptr<PaintImage>> rasterRGB(const Context& ctx, const engineBitmap* bitmap, std::int64_t pixelsX,
                                              std::int64_t pixelsY) {
  // The last row needs only its pixels and not a full stride: 10 pixels by 3 rows with stride 64
  // need 2 × 64 + 40 = 168 bytes.
  if (bitmap == nullptr || bitmap->width != pixelsX || bitmap->height != pixelsY || pixelsX < 1 || pixelsY < 1 ||
      bitmap->stride < 4 * pixelsX || bitmap->data == nullptr ||
      static_cast<std::int64_t>(bitmap->size) < (pixelsY - 1) * bitmap->stride + 4 * pixelsX)
    return Fail(kErrIncompleteBitmap);
  auto image = std::make_shared<PaintImage>();
  image->WidthPx = pixelsX;
  image->HeightPx = pixelsY;
  image->RGB.resize(static_cast<std::size_t>(pixelsX * pixelsY * 3));
  std::uint8_t* out = image->RGB.data();
  for (std::int64_t y = 0; y < pixelsY; ++y) {
    // Checked once per row, so a cancelled call does not finish converting a large page.
    if (ctx.Done()) return Fail(ctx.Err());
    const std::uint8_t* row = bitmap->data + y * bitmap->stride;
    for (std::int64_t x = 0; x < pixelsX; ++x) {
      // The engine's bytes come in the order blue, green, red, alpha, while the output is red,
      // green, blue.
      const std::uint32_t b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2], a = row[x * 4 + 3];
      if (a == 255) {  // the formula keeps an opaque pixel exactly
        *out++ = static_cast<std::uint8_t>(r);
        *out++ = static_cast<std::uint8_t>(g);
        *out++ = static_cast<std::uint8_t>(b);
        continue;
      }
      // Blends the pixel onto white paper, with 127 added for rounding. For red 200 and alpha 128
      // this gives (25600 + 32512) / 255 = 227, and alpha 0 gives 255.
      const std::uint32_t white = 255 * (255 - a) + 127;
      *out++ = static_cast<std::uint8_t>((r * a + white) / 255);
      *out++ = static_cast<std::uint8_t>((g * a + white) / 255);
      *out++ = static_cast<std::uint8_t>((b * a + white) / 255);
    }
  }
  return image;
}

// Gives 0 for no form, 1 for a form without XFA and 2 for one with it. A document this reader
// cannot parse also counts as 0, which leaves the verdict to the render program.
int pdfFormType(std::string_view pdf) {
  auto doc = readPDF(pdf);
  if (!doc) return 0;
  auto catalog = doc->catalog();
  if (!catalog) return 0;
  const pdfValue* form = catalog->Find("AcroForm");
  if (form == nullptr) return 0;
  auto resolved = doc->resolve(*form);
  if (!resolved || !resolved->is(pdfKind::pdfDict)) return 0;
  const pdfValue* xfa = resolved->dict().Find("XFA");
  if (xfa != nullptr && !xfa->is(pdfKind::pdfNull)) return 2;
  return 1;
}

Result<std::vector<PaintPage>> RasterizePDF(const Context& ctx, std::string_view pdf) {
  Result<std::vector<PaintPage>> result = Fail(Error());
  try {
    result = [&]() -> Result<std::vector<PaintPage>> {
      if (ctx.Done()) return Fail(ctx.Err());
      if (pdf.empty() || pdf.size() > kMaxRasterBytes)
        return Fail(errors::Errorf("document bytes %d exceed the allowed range 1..%d",
                                   static_cast<std::int64_t>(pdf.size()), static_cast<std::int64_t>(kMaxRasterBytes)));
      if (Error err = rasterSlot().Acquire(ctx)) return Fail(err);
      // Gives back the slot acquired above on every way out, including an exception.
      sync::SemaphoreGuard held(rasterSlot(), 1);
      // The context may have ended while this call waited for the slot; no program is started
      // then.
      if (ctx.Done()) return Fail(ctx.Err());
      return rasterizeHeld(ctx, pdf);
    }();
  } catch (const std::exception& e) {
    result = Fail(errors::Errorf("PDF raster engine failed: %s", demangled(typeid(e))));
  } catch (...) {
    result = Fail(errors::New("PDF raster engine failed: unknown"));
  }
  Error err = result ? Error() : result.error();
  // An ended context kills the program, which would look like a broken exchange, so the context's
  // own error takes precedence. It also replaces a result that was finished just in time.
  if (ctx.Done()) err = ctx.Err();
  if (err) return Fail(errors::Errorf("%w: PDF raster: %w", kErrUnpaintable, err));
  return result;
}

Result<std::vector<PaintPage>> rasterizePDF(const Context& ctx, std::string_view pdf) { return RasterizePDF(ctx, pdf); }

Error warmPDFium(const Context& ctx) {
  if (Error err = rasterSlot().Acquire(ctx)) return err;
  sync::SemaphoreGuard held(rasterSlot(), 1);
  static const std::string page = warmupPDF();
  try {
    auto pages = rasterizeHeld(ctx, page);
    if (!pages) return pages.error();
  } catch (const std::exception& e) {
    return errors::Errorf("PDF raster engine failed: %s", demangled(typeid(e)));
  }
  return {};
}

// With start false this only joins a running attempt and returns at once if there is none. Success
// is remembered for good, while after a failure the next call with start true tries again.
Error rasterWarmup::wait(const Context& ctx, bool start) {
  std::unique_lock lock(mu_);
  if (ok_) return {};
  if (!running_ && !start) return {};
  if (!running_) {
    running_ = sync::Event();
    // The thread is detached and holds its own reference, so the attempt goes on even if all its
    // waiters give up.
    std::thread([self = shared_from_this(), signal = *running_] { self->attempt(signal); }).detach();
  }
  // Copied under the lock, because attempt clears running_ when it finishes.
  const sync::Event signal = *running_;
  ++waiting_;
  // Released while waiting, since attempt needs the lock to record its result.
  lock.unlock();
  const Error ended = signal.Wait(ctx);
  lock.lock();
  --waiting_;
  if (ended) return ended;
  return ok_ ? Error() : err_;
}

int rasterWarmup::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void rasterWarmup::attempt(sync::Event signal) {
  // Uses a time limit of its own and no caller's context, as several callers may share the
  // attempt.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRasterWarmupLimit);
  Error err = warm_(ctx);
  {
    std::lock_guard lock(mu_);
    // Read before err is moved from on the next line.
    ok_ = !err;
    err_ = std::move(err);
    running_.reset();
  }
  // Comes after the result is stored and running_ cleared; set earlier, it could wake waiters that
  // would still read the old result.
  signal.Set();
  cancel();
}

Error WarmRasterizer(const Context& ctx) { return processWarmup()->wait(ctx, true); }

Error awaitRasterWarmup(const Context& ctx) {
  (void)processWarmup()->wait(ctx, false);
  // A failed warm-up is ignored, because a real render may still succeed. Only the caller's own
  // ended context counts, marked as not sent since no bytes went to a printer here.
  if (Error err = ctx.Err()) return notSent(err);
  return {};
}

}  // namespace veltrano::devices::printer
