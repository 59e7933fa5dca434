// veltrano-pdf-raster --memory-limit BYTES: renders one PDF with poppler, isolated from the program that
// starts it. Its address space is capped before it reads a byte, so a hostile document can only end this
// process. The exchange on stdin and stdout, all integers little-endian as the host stores them:
//   in:  u64 length, the PDF bytes
//   out: u32 status (0 open, 3 incorrect format, 4 invalid password), then when open:
//        u32 page count, and per page f64 width, f64 height in points as displayed
//   in:  per page to render: u32 page index, i64 width px, i64 height px; the index 0xFFFFFFFF ends it
//   out: u32 0, u32 width, u32 height, u32 stride, after writing stride × height bytes (B, G, R, A) at the
//        start of the shared file on descriptor 3; or u32 1 when the page did not render
// It links nothing of the project, so that it can run without the test build's sanitizers.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

bool readAll(void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(0, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeAll(const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t r = ::write(1, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The page's pixels at the start of the shared file.
bool writeAt(const char* b, std::size_t n) {
  off_t at = 0;
  while (n > 0) {
    const ssize_t r = ::pwrite(3, b, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    at += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

template <class T>
bool put(T v) {
  return writeAll(&v, sizeof v);
}

void quiet(const std::string&, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--memory-limit") != 0) return 2;
  char* end = nullptr;
  errno = 0;
  const unsigned long long limit = std::strtoull(argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0' || limit == 0) return 2;
  const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) return 3;

  poppler::set_debug_error_function(quiet, nullptr);
  std::uint64_t length = 0;
  if (!readAll(&length, sizeof length) || length == 0 || length > (std::uint64_t{1} << 31)) return 4;
  std::vector<char> pdf(static_cast<std::size_t>(length));
  if (!readAll(pdf.data(), pdf.size())) return 4;

  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!doc) return put<std::uint32_t>(3) ? 0 : 5;
  if (doc->is_locked()) return put<std::uint32_t>(4) ? 0 : 5;
  const int count = doc->pages();
  if (!put<std::uint32_t>(0) || !put<std::uint32_t>(static_cast<std::uint32_t>(count < 0 ? 0 : count))) return 5;
  std::vector<std::unique_ptr<poppler::page>> pages;
  for (int i = 0; i < count; ++i) {
    pages.emplace_back(doc->create_page(i));
    double w = 0;
    double h = 0;
    if (pages.back()) {
      const poppler::rectf box = pages.back()->page_rect(poppler::media_box);
      w = box.width();
      h = box.height();
      const auto o = pages.back()->orientation();
      if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(w, h);
    }
    if (!put(w) || !put(h)) return 5;
  }

  poppler::page_renderer renderer;
  renderer.set_paper_color(0xFFFFFFFF);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  for (;;) {
    std::uint32_t index = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
    if (!readAll(&index, sizeof index)) return 4;
    if (index == 0xFFFFFFFFu) return 0;
    if (!readAll(&w, sizeof w) || !readAll(&h, sizeof h)) return 4;
    if (index >= pages.size() || !pages[index] || w < 1 || h < 1 || w > 40000000 || h > 40000000) {
      if (!put<std::uint32_t>(1)) return 5;
      continue;
    }
    const poppler::image image =
        renderer.render_page(pages[index].get(), 300, 300, 0, 0, static_cast<int>(w), static_cast<int>(h));
    if (!image.is_valid() || image.format() != poppler::image::format_argb32) {
      if (!put<std::uint32_t>(1)) return 5;
      continue;
    }
    const int stride = image.bytes_per_row();
    if (!writeAt(image.const_data(), static_cast<std::size_t>(stride) * static_cast<std::size_t>(image.height())) ||
        !put<std::uint32_t>(0) || !put<std::uint32_t>(static_cast<std::uint32_t>(image.width())) ||
        !put<std::uint32_t>(static_cast<std::uint32_t>(image.height())) ||
        !put<std::uint32_t>(static_cast<std::uint32_t>(stride)))
      return 5;
  }
}
