// Sanitise of a 4096x2048 PNG and of a 4096x2048 JPEG beside a reference measured in the same run: the
// bare decode of the same file (libpng to 8-bit RGBA, TurboJPEG to RGB) plus the encode of a 1024x512
// RGBA picture taken from every fourth pixel, with libpng's defaults. The reference does no checks and
// no averaging, so the ratio is the price of them. Prints milliseconds (best of the runs) and the ratio
// Sanitise ÷ reference (the goal: at most 2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

#include "server/internal/platform/imagesanitize/imagesanitize.h"

namespace {

using Clock = std::chrono::steady_clock;

class BytesReader final : public veltrano::io::Reader {
 public:
  explicit BytesReader(const std::string& data) : data_(data) {}
  veltrano::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return veltrano::Fail(veltrano::errors::kEOF);
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

// A smooth picture with an alpha ramp: realistic for a logo and small enough after compression.
std::vector<unsigned char> Pixels(int w, int h, int channels) {
  std::vector<unsigned char> px(std::size_t(w) * h * channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = px.data() + (std::size_t(y) * w + x) * channels;
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = static_cast<unsigned char>((x + y) & 0xFF);
      if (channels == 4) p[3] = static_cast<unsigned char>(255 - (x * 128 / w));
    }
  }
  return px;
}

std::string WritePNG(const unsigned char* rgba, int w, int h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(w);
  img.height = png_uint_32(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
  std::string out(size, '\0');
  if (png_image_write_to_memory(&img, out.data(), &size, 0, rgba, 0, nullptr) == 0) return {};
  out.resize(size);
  return out;
}

std::string WriteJPEG(const unsigned char* rgb, int w, int h) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb, w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

// Every fourth pixel into a 1024x512-ish RGBA target, then libpng's defaults.
std::string EncodeQuarter(const unsigned char* src, int w, int h, int channels) {
  const int tw = std::max(1, w / 4), th = std::max(1, h / 4);
  std::vector<unsigned char> out(std::size_t(tw) * th * 4);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      const unsigned char* s = src + (std::size_t(y) * 4 * w + std::size_t(x) * 4) * channels;
      unsigned char* o = out.data() + (std::size_t(y) * tw + x) * 4;
      o[0] = s[0];
      o[1] = s[1];
      o[2] = s[2];
      o[3] = channels == 4 ? s[3] : 255;
    }
  }
  return WritePNG(out.data(), tw, th);
}

std::size_t ReferencePNG(const std::string& file) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&img, file.data(), file.size());
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
  png_image_finish_read(&img, nullptr, px.data(), 0, nullptr);
  return EncodeQuarter(px.data(), int(img.width), int(img.height), 4).size();
}

std::size_t ReferenceJPEG(const std::string& file) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(file.data());
  tjDecompressHeader3(tj, src, file.size(), &w, &h, &ss, &cs);
  std::vector<unsigned char> px(std::size_t(w) * h * 3);
  tjDecompress2(tj, src, file.size(), px.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(tj);
  return EncodeQuarter(px.data(), w, h, 3).size();
}

std::size_t Sanitise(const std::string& file) {
  BytesReader r(file);
  auto out = veltrano::imagesanitize::Sanitise(r, std::int64_t(file.size()));
  if (!out) {
    std::fprintf(stderr, "bench images: %s\n", out.error().Text().c_str());
    std::exit(1);
  }
  return out->Body.size();
}

double BestMillis(int runs, const std::function<std::size_t()>& fn) {
  double best = 1e300;
  std::size_t sink = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    sink += fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (sink == 0) std::fprintf(stderr, "bench images: nothing produced\n");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const int w = tiny ? 256 : 4096, h = tiny ? 128 : 2048, runs = tiny ? 1 : 7;
  const auto rgba = Pixels(w, h, 4);
  const auto rgb = Pixels(w, h, 3);
  const std::string png = WritePNG(rgba.data(), w, h);
  const std::string jpeg = WriteJPEG(rgb.data(), w, h);

  std::printf("%-28s %10s %12s %12s %8s\n", "picture", "bytes", "Sanitise ms", "reference ms", "ratio");
  struct Row {
    const char* name;
    const std::string& file;
    std::function<std::size_t()> reference;
  };
  const Row rows[] = {
      {"PNG RGBA 8-bit", png, [&] { return ReferencePNG(png); }},
      {"JPEG 4:2:0", jpeg, [&] { return ReferenceJPEG(jpeg); }},
  };
  for (const auto& row : rows) {
    const double ref = BestMillis(runs, row.reference);
    const double ours = BestMillis(runs, [&] { return Sanitise(row.file); });
    std::printf("%-28s %10zu %12.1f %12.1f %8.2f\n", row.name, row.file.size(), ours, ref, ours / ref);
  }
  return 0;
}
