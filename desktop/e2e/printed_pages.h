// What reached the IPP printer and through which queue: the PWG raster pages of a document the printer
// received, the jobs the private CUPS scheduler ran on a queue, the codes zbarimg reads on a received
// page, and how far a received page is from a rendered one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cups/cups.h>
#include <cups/raster.h>

#include "devices/printer/paint.h"
#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::app::e2e {

// One received page: its header's size and resolution and its pixels, 3 bytes (R, G, B) a pixel, top
// row first.
struct rasterPage {
  unsigned width = 0;
  unsigned height = 0;
  unsigned dpiX = 0;
  unsigned dpiY = 0;
  unsigned widthPt = 0;
  unsigned heightPt = 0;
  std::string rgb;
};

// The pages of a PWG raster document; problem tells why the bytes are not one (8-bit sRGB is what the
// workstation paints).
inline std::vector<rasterPage> rasterPages(const std::string& bytes, std::string* problem) {
  struct reader {
    const std::string* bytes;
    std::size_t at = 0;
  } in{&bytes};
  auto read = [](void* ctx, unsigned char* buf, std::size_t n) -> ssize_t {
    auto* r = static_cast<reader*>(ctx);
    const std::size_t k = std::min(n, r->bytes->size() - r->at);
    std::memcpy(buf, r->bytes->data() + r->at, k);
    r->at += k;
    return static_cast<ssize_t>(k);
  };
  std::vector<rasterPage> pages;
  cups_raster_t* stream = cupsRasterOpenIO(read, &in, CUPS_RASTER_READ);
  if (stream == nullptr) {
    *problem = "not a raster stream";
    return pages;
  }
  cups_page_header2_t h;
  while (cupsRasterReadHeader2(stream, &h)) {
    if (h.cupsColorSpace != CUPS_CSPACE_SRGB || h.cupsBitsPerPixel != 24 || h.cupsBytesPerLine != 3 * h.cupsWidth) {
      *problem = "page " + std::to_string(pages.size() + 1) + " is not 8-bit sRGB";
      break;
    }
    rasterPage p{h.cupsWidth, h.cupsHeight, h.HWResolution[0], h.HWResolution[1], h.PageSize[0], h.PageSize[1], {}};
    p.rgb.resize(std::size_t{h.cupsBytesPerLine} * h.cupsHeight);
    auto* row = reinterpret_cast<unsigned char*>(p.rgb.data());
    for (unsigned y = 0; y < h.cupsHeight; ++y, row += h.cupsBytesPerLine) {
      if (cupsRasterReadPixels(stream, row, h.cupsBytesPerLine) != h.cupsBytesPerLine) {
        *problem = "page " + std::to_string(pages.size() + 1) + " ends at row " + std::to_string(y);
        break;
      }
    }
    if (!problem->empty()) break;
    pages.push_back(std::move(p));
  }
  cupsRasterClose(stream);
  return pages;
}

// The symbols zbarimg reads on a received page.
inline std::string scanPage(const rasterPage& page) {
  documents::pdftest::TempPDF file("P6\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n255\n" +
                                   page.rgb);
  const std::string ppm = file.path() + ".ppm";
  std::rename(file.path().c_str(), ppm.c_str());
  std::string read = documents::pdftest::Command("zbarimg --raw -q " + ppm, true).first;
  std::remove(ppm.c_str());
  return read;
}

// A job of the private scheduler: its queue, its number and its title.
struct queueJob {
  std::string queue;
  int id = 0;
  std::string title;
  bool completed = false;
};

// The jobs the scheduler has taken on the queue, oldest first.
inline std::vector<queueJob> jobsOf(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  std::vector<queueJob> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({queue, jobs[i].id, jobs[i].title ? jobs[i].title : "", jobs[i].state == IPP_JSTATE_COMPLETED});
  }
  cupsFreeJobs(n, jobs);
  std::sort(out.begin(), out.end(), [](const queueJob& a, const queueJob& b) { return a.id < b.id; });
  return out;
}

// A page as ink, 0 (white) to 255 (black) a pixel, and the box of its dark pixels.
struct inkPage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> ink;
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive; empty when equal
};

// The ink of R, G, B pixels, rows top to bottom without padding.
inline inkPage inkOf(const std::uint8_t* rgb, std::int64_t width, std::int64_t height) {
  inkPage p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height)), width, height, 0, 0};
  for (std::int64_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgb + y * width * 3;
    for (std::int64_t x = 0; x < width; ++x) {
      const std::uint8_t* px = row + x * 3;
      const int grey = (px[0] * 299 + px[1] * 587 + px[2] * 114) / 1000;
      const std::uint8_t ink = static_cast<std::uint8_t>(255 - grey);
      p.ink[static_cast<std::size_t>(y * width + x)] = ink;
      if (ink >= 128) {
        p.left = std::min(p.left, x), p.right = std::max(p.right, x + 1);
        p.top = std::min(p.top, y), p.bottom = std::max(p.bottom, y + 1);
      }
    }
  }
  if (p.right <= p.left) p.left = p.top = p.right = p.bottom = 0;
  return p;
}
inline inkPage inkOf(const rasterPage& p) {
  return inkOf(reinterpret_cast<const std::uint8_t*>(p.rgb.data()), p.width, p.height);
}
inline inkPage inkOf(const devices::printer::PaintImage& image) {
  return inkOf(image.RGB.data(), image.WidthPx, image.HeightPx);
}

// How far the printed page is from the rendered one drawn at one scale: the dark boxes of both must have
// one scale across and down, and the mean ink of every cell of about 1 mm of the rendered page's box must
// match the printed page's ink over the cell's place within 64 of 255. Empty when they are alike; else the
// measures.
inline std::string unlike(const inkPage& printed, const inkPage& rendered) {
  const double rw = static_cast<double>(rendered.right - rendered.left);
  const double rh = static_cast<double>(rendered.bottom - rendered.top);
  if (rw <= 0 || rh <= 0 || printed.right <= printed.left) return "a page without ink";
  const double sx = static_cast<double>(printed.right - printed.left) / rw;
  const double sy = static_cast<double>(printed.bottom - printed.top) / rh;
  std::string measures = "scale " + std::to_string(sx) + " across, " + std::to_string(sy) + " down";
  if (std::abs(sx - sy) > 0.01 * sx) return measures;
  auto mean = [](const inkPage& p, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    std::uint64_t sum = 0;
    x1 = std::max(x1, x0 + 1), y1 = std::max(y1, y0 + 1);
    for (std::int64_t y = y0; y < y1 && y < p.height; ++y)
      for (std::int64_t x = x0; x < x1 && x < p.width; ++x) sum += p.ink[static_cast<std::size_t>(y * p.width + x)];
    return static_cast<double>(sum) / static_cast<double>((x1 - x0) * (y1 - y0));
  };
  constexpr std::int64_t kCell = 12;  // 1 mm at the render program's 300 dpi
  std::int64_t cells = 0, off = 0;
  double worst = 0;
  for (std::int64_t y = rendered.top; y < rendered.bottom; y += kCell) {
    for (std::int64_t x = rendered.left; x < rendered.right; x += kCell) {
      const std::int64_t x1 = std::min(x + kCell, rendered.right), y1 = std::min(y + kCell, rendered.bottom);
      auto at = [&](std::int64_t v, std::int64_t from, std::int64_t to, double s) {
        return to + static_cast<std::int64_t>(std::lround(static_cast<double>(v - from) * s));
      };
      const double d =
          std::abs(mean(rendered, x, y, x1, y1) -
                   mean(printed, at(x, rendered.left, printed.left, sx), at(y, rendered.top, printed.top, sy),
                        at(x1, rendered.left, printed.left, sx), at(y1, rendered.top, printed.top, sy)));
      ++cells;
      off += d > 64;
      worst = std::max(worst, d);
    }
  }
  measures +=
      "; " + std::to_string(off) + " of " + std::to_string(cells) + " cells off, worst " + std::to_string(worst);
  return off == 0 ? "" : measures;
}

}  // namespace veltrano::app::e2e
