// Test helpers for the PDF code: hand-built files, qpdf and poppler as the real readers.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include "devices/printer/pdf_document.h"
#include "devices/printer/pdf_object.h"

namespace veltrano::devices::printer::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-pdf-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The value as the serialiser writes it.
inline std::string Written(const pdfValue& v) {
  std::string out;
  writeValueTo(out, v);
  return out;
}

// Opens bytes kept alive for the rest of the test run, as a document needs.
inline pdfDocument Open(const std::string& bytes) {
  static std::deque<std::string> kept;
  kept.push_back(bytes);
  auto doc = readPDF(kept.back());
  EXPECT_TRUE(doc) << doc.error().Text();
  return doc ? std::move(*doc) : pdfDocument{};
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a shell command line made only of test-chosen paths; returns the exit status and the output
// (standard output and error together).
inline std::pair<int, std::string> Run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline bool HaveTool(const std::string& tool) { return Run("command -v " + tool).first == 0; }

// qpdf ARGS in out on the bytes; the result's bytes.
inline std::string Qpdf(const std::string& bytes, const std::string& args) {
  EXPECT_TRUE(HaveTool("qpdf")) << "qpdf is missing: install the Debian package qpdf (scripts/setup)";
  TempDir dir;
  WriteFile(dir.File("in.pdf"), bytes);
  const auto [rc, out] = Run("qpdf " + args + " " + dir.File("in.pdf") + " " + dir.File("out.pdf"));
  EXPECT_TRUE(rc == 0 || rc == 3) << "qpdf " << args << ": " << out;
  return ReadFile(dir.File("out.pdf"));
}

// qpdf --check: empty when the file is clean, else qpdf's report.
inline std::string QpdfCheck(const std::string& bytes) {
  EXPECT_TRUE(HaveTool("qpdf")) << "qpdf is missing: install the Debian package qpdf (scripts/setup)";
  TempDir dir;
  WriteFile(dir.File("in.pdf"), bytes);
  auto [rc, out] = Run("qpdf --check " + dir.File("in.pdf"));
  if (rc == 0 && out.find("WARNING") == std::string::npos) return "";
  return "exit " + std::to_string(rc) + ": " + out;
}

struct Pixmap {
  int width = 0;
  int height = 0;
  std::string rgb;

  // Pixels whose colour is within 40 of (r, g, b) in every channel.
  int Count(int r, int g, int b) const { return CountIn(0, 0, width, height, r, g, b); }
  // The same within columns x0 to x1 and rows y0 to y1 (exclusive), rows from the top.
  int CountIn(int x0, int y0, int x1, int y1, int r, int g, int b) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
        const auto p = At(x, y);
        if (std::abs(p[0] - r) <= 40 && std::abs(p[1] - g) <= 40 && std::abs(p[2] - b) <= 40) ++n;
      }
    }
    return n;
  }
  // The colour at (x, y) from the top left.
  std::array<int, 3> At(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

// The first page rendered by pdftoppm at 72 dpi.
inline Pixmap Render(const std::string& bytes) {
  EXPECT_TRUE(HaveTool("pdftoppm")) << "pdftoppm is missing: install the Debian package poppler-utils";
  TempDir dir;
  WriteFile(dir.File("in.pdf"), bytes);
  const auto [rc, out] = Run("pdftoppm -r 72 -f 1 -l 1 -singlefile " + dir.File("in.pdf") + " " + dir.File("page"));
  EXPECT_EQ(rc, 0) << out;
  const std::string ppm = ReadFile(dir.File("page.ppm"));
  Pixmap p;
  std::istringstream s(ppm);
  std::string magic;
  int maxval = 0;
  s >> magic >> p.width >> p.height >> maxval;
  s.get();
  if (magic != "P6") {
    ADD_FAILURE() << "pdftoppm wrote no P6 pixmap";
    return p;
  }
  p.rgb = ppm.substr(static_cast<std::size_t>(s.tellg()));
  return p;
}

// A PDF with a classic cross-reference table over the given objects (number, body between "obj" and
// "endobj"); extra goes into the trailer after /Size and /Root 1 0 R.
inline std::string ClassicPDF(const std::vector<std::pair<int, std::string>>& objects, const std::string& extra = "",
                              int size = 0) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  int highest = 0;
  std::map<int, std::size_t> offsets;
  for (const auto& [n, body] : objects) {
    offsets[n] = out.size();
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    highest = std::max(highest, n);
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(highest + 1) + "\n0000000000 65535 f \n";
  for (int n = 1; n <= highest; ++n) {
    const auto it = offsets.find(n);
    const std::size_t at = it == offsets.end() ? 0 : it->second;
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 %c \n", at, at == 0 ? 'f' : 'n');
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(size != 0 ? size : highest + 1) + " /Root 1 0 R " + extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The objects of a plain document: catalog 1, page tree 2, the pages from 3 on, each page followed by its
// content stream; every page is width x height and draws content.
inline std::vector<std::pair<int, std::string>> PageObjects(const std::vector<std::string>& contents,
                                                            double width = 595, double height = 842,
                                                            const std::string& pageExtra = "") {
  std::vector<std::pair<int, std::string>> objects;
  objects.emplace_back(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < contents.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  std::ostringstream box;
  box << "[0 0 " << width << " " << height << "]";
  objects.emplace_back(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) +
                              " /MediaBox " + box.str() + " >>");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const int page = static_cast<int>(3 + 2 * i);
    objects.emplace_back(
        page, "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) + " 0 R " + pageExtra + " >>");
    objects.emplace_back(
        page + 1, "<< /Length " + std::to_string(contents[i].size()) + " >>\nstream\n" + contents[i] + "\nendstream");
  }
  return objects;
}

// The value pdfinfo reports for a field of the bytes ("Page rot", "Page size"); its whole output when the
// field is missing.
inline std::string PdfInfo(const std::string& bytes, const std::string& field) {
  EXPECT_TRUE(HaveTool("pdfinfo")) << "pdfinfo is missing: install the Debian package poppler-utils";
  TempDir dir;
  WriteFile(dir.File("in.pdf"), bytes);
  const std::string out = Run("pdfinfo " + dir.File("in.pdf")).second;
  const std::size_t at = out.find("\n" + field + ":");
  if (at == std::string::npos) return out;
  const std::size_t from = out.find_first_not_of(' ', at + field.size() + 2);
  return out.substr(from, out.find('\n', from) - from);
}

struct SectionObject {
  std::int64_t number = 0;
  std::string body;  // between "obj" and "endobj"
  std::int64_t generation = 0;
};

// A PDF with one cross-reference section over the objects, in subsections of consecutive numbers and
// with object 0 free: a classic table, or, when stream is set, a stream of uncompressed [1 4 2] rows that
// is itself object size. The trailer holds /Size (the highest number plus one unless given), /Root 1 0 R
// and extra.
inline std::string SectionPDF(std::vector<SectionObject> objects, bool stream, std::int64_t size = 0,
                              const std::string& extra = "") {
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  // (number, offset, generation) of every entry, object 0 first.
  std::vector<std::array<std::int64_t, 3>> entries = {{0, 0, 65535}};
  for (const SectionObject& o : objects) {
    entries.push_back({o.number, static_cast<std::int64_t>(out.size()), o.generation});
    out += std::to_string(o.number) + " " + std::to_string(o.generation) + " obj\n" + o.body + "\nendobj\n";
  }
  if (size == 0) size = objects.back().number + 1;
  const std::size_t xref = out.size();
  if (stream) entries.push_back({size, static_cast<std::int64_t>(xref), 0});
  std::string index;
  std::string table;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    while (j < entries.size() && entries[j][0] == entries[j - 1][0] + 1) ++j;
    index += std::to_string(entries[i][0]) + " " + std::to_string(j - i) + " ";
    table += std::to_string(entries[i][0]) + " " + std::to_string(j - i) + "\n";
    for (; i < j; ++i) {
      const auto [number, offset, generation] = entries[i];
      char line[32];
      std::snprintf(line, sizeof line, "%010lld %05lld %c \n", static_cast<long long>(offset),
                    static_cast<long long>(generation), number == 0 ? 'f' : 'n');
      table += line;
    }
  }
  if (!stream) {
    out += "xref\n" + table + "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R " + extra + " >>\n";
  } else {
    std::string rows;
    for (const auto& [number, offset, generation] : entries) {
      const char row[7] = {
          static_cast<char>(number == 0 ? 0 : 1), static_cast<char>(offset >> 24), static_cast<char>(offset >> 16),
          static_cast<char>(offset >> 8),         static_cast<char>(offset),       static_cast<char>(generation >> 8),
          static_cast<char>(generation)};
      rows.append(row, 7);
    }
    out += std::to_string(size) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size + 1) + " /W [1 4 2] /Index [" +
           index + "] /Root 1 0 R " + extra + " /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
           "\nendstream\nendobj\n";
  }
  out += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string Deflate(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(n);
  return out;
}

}  // namespace veltrano::devices::printer::testing
