// PDF documents turned into drawn pages: one opaque 300 dpi bitmap a page, rendered by the render
// program (poppler, started per call with its address space capped) one use at a time in the process,
// and the warm-up that prepares the renderer once at start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "devices/printer/paint.h"

namespace veltrano::devices::printer {

inline constexpr std::size_t kMaxRasterBytes = 52428800;
inline constexpr std::int64_t kMaxRasterPages = 100;
inline constexpr double kRasterPixelsPerPoint = 4.166666666666667;
inline constexpr std::int64_t kMaxPagePixels = 40000000;
inline constexpr std::int64_t kMaxDocumentPixels = 48000000;
// 8192 units of 64 KiB.
inline constexpr std::uint64_t kRasterMemoryLimit = 8192ULL * 65536ULL;
inline constexpr auto kRasterWarmupLimit = std::chrono::seconds(300);

Result<std::vector<PaintPage>> RasterizePDF(const Context& ctx, std::string_view pdf);
// The spooler printer's default painter.
Result<std::vector<PaintPage>> rasterizePDF(const Context& ctx, std::string_view pdf);
[[nodiscard]] Error WarmRasterizer(const Context& ctx);
// Waits for a running warm-up without starting one; only the caller's own end is an error.
[[nodiscard]] Error awaitRasterWarmup(const Context& ctx);

// The render program: beside the running executable unless set (tests set the build's path).
std::string rasterProgram();
void setRasterProgram(std::string path);
// Render programs started so far in this process.
std::int64_t rasterStarts();
// The process-wide slot that admits one engine use at a time.
sync::Semaphore& rasterSlot();
// The render program's address-space cap; tests lower it to show a render that exceeds it.
void setRasterMemoryLimit(std::uint64_t bytes);

struct rasterDimensions {
  std::int64_t pixelsX = 0;
  std::int64_t pixelsY = 0;
};
Result<rasterDimensions> rasterPixelDimensions(double width, double height);

// A bitmap as the engine hands it back: 4 bytes a pixel, B, G, R, A in memory.
struct engineBitmap {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t stride = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
Result<std::shared_ptr<PaintImage>> rasterRGB(const Context& ctx, const engineBitmap* bitmap, std::int64_t pixelsX,
                                              std::int64_t pixelsY);

// 0 none, 1 AcroForm, 2 XFA, read from the catalog; a file the reader cannot open counts as 0.
int pdfFormType(std::string_view pdf);

// One warm-up at a time; success stays. Made shared: an attempt runs on a thread of its own and keeps
// the record alive until it ends.
class rasterWarmup : public std::enable_shared_from_this<rasterWarmup> {
 public:
  explicit rasterWarmup(std::function<Error(const Context&)> warm) : warm_(std::move(warm)) {}
  [[nodiscard]] Error wait(const Context& ctx, bool start);
  // Callers waiting on the running attempt.
  int waiting();

 private:
  void attempt(sync::Event signal);

  std::function<Error(const Context&)> warm_;
  std::mutex mu_;
  bool ok_ = false;
  Error err_;
  std::optional<sync::Event> running_;
  int waiting_ = 0;
};

[[nodiscard]] Error warmPDFium(const Context& ctx);

}  // namespace veltrano::devices::printer
