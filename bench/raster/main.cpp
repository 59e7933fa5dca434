// Renders a five-page A4 document at 300 dpi through RasterizePDF and, in the same run, pdftoppm -r 300 of
// the same file (its pages written to a temporary directory). Rounds alternate between the two; prints
// the median milliseconds of each and the ratio (ours ÷ pdftoppm; the goal is below 1.5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "devices/printer/raster.h"

// Builds a PDF in memory and has two renderers draw the same bytes. Document assembles the file;
// main passes it to RasterizePDF as a string and to Pdftoppm as a path, so the temporary directory
// and its file must exist before the first round. Each round adds one time per renderer, and
// Median reduces each list to the printed figure.
extern char** environ;

namespace {

using namespace veltrano;
using namespace veltrano::devices::printer;

// Pages of text lines and grey boxes, with a classic cross-reference table.
std::string Document(int pages, double w, double h) {
  // An object's number is its position plus one: the catalog is 1 and the page tree 2, whose slot
  // stays empty until the page numbers are known.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    // The ' operator moves down 14 points before it shows its text, so on A4 the fifty lines run
    // from about 768 down to 82.
    std::string content = "0.8 g 40 40 200 100 re f 0 g BT /F1 11 Tf 50 " + std::to_string(h - 60) + " Td 14 TL";
    for (int line = 0; line < 50; ++line)
      content += " (Page " + std::to_string(p + 1) + " line " + std::to_string(line) +
                 ": Veltrano prepares medical cannabis on prescription.) '";
    content += " ET";
    // Each page takes two objects, itself and then its content stream: 3 and 4, 5 and 6, and so
    // on. The font follows them all, hence 2 * pages + 3, which is 13 for five pages.
    const int page = static_cast<int>(objects.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
                      "] /Contents " + std::to_string(page + 1) + " 0 R /Resources << /Font << /F1 " +
                      std::to_string(2 * pages + 3) + " 0 R >> >> >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, since the cross-reference table holds the byte at which
    // each object starts.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (const std::size_t at : offsets) {
    // The space before the newline brings each entry to the fixed 20 bytes the table format
    // requires.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

bool Pdftoppm(const std::string& file, const std::string& prefix) {
  // argv points into these strings, so args must stay alive and unchanged until the spawn.
  std::vector<std::string> args = {"pdftoppm", "-r", "300", file, prefix};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pdftoppm", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Needs at least one value. Sorts its own copy; five rounds give index 2, the third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  setRasterProgram(VT_PDF_RASTER_PROGRAM);
  const int pages = tiny ? 1 : 5;
  const int rounds = tiny ? 1 : 5;
  const std::string pdf = tiny ? Document(1, 72, 72) : Document(pages, 595.276, 841.89);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/vt-raster-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string file = std::string(dir) + "/doc.pdf";
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // pdftoppm opens it.
  std::ofstream(file, std::ios::binary) << pdf;

  std::vector<double> ours, reference;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto result = RasterizePDF(Context::Background(), pdf);
    auto t1 = std::chrono::steady_clock::now();
    if (!result || result->size() != static_cast<std::size_t>(pages)) {
      std::fprintf(stderr, "raster bench: %s\n", result ? "wrong page count" : result.error().Text().c_str());
      return 1;
    }
    result = {};
    const bool ok = Pdftoppm(file, std::string(dir) + "/page");
    auto t2 = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "raster bench: pdftoppm failed\n");
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    reference.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::filesystem::remove_all(dir);
  const double a = Median(ours), b = Median(reference);
  std::printf("%-40s %10s %12s %7s\n", "raster (median ms)", "ours", "pdftoppm", "ratio");
  std::printf("%-40s %10.1f %12.1f %7.2f\n", tiny ? "1 page of 72 pt at 300 dpi" : "5 A4 pages at 300 dpi", a, b,
              a / b);
  return 0;
}
