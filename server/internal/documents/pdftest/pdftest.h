// Test helpers for written PDFs: the command-line checkers (qpdf, poppler-utils) run over a file.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace veltrano::documents::pdftest {

// The command's standard output (and its standard error unless that is dropped), and its exit status.
inline std::pair<std::string, int> Command(const std::string& command, bool dropErrors = false) {
  std::string out;
  FILE* p = popen((command + (dropErrors ? " 2>/dev/null" : " 2>&1")).c_str(), "r");
  if (!p) return {"", -1};
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

inline bool HaveTools() { return Command("command -v qpdf && command -v pdftotext && command -v pdfinfo").second == 0; }

// The bytes in a temporary file for as long as the value lives.
class TempPDF {
 public:
  explicit TempPDF(const std::string& bytes) {
    static int counter = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("vt-pdf-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pdf"))
                .string();
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempPDF() { std::filesystem::remove(path_); }
  TempPDF(const TempPDF&) = delete;
  TempPDF& operator=(const TempPDF&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace veltrano::documents::pdftest

namespace veltrano::documents::pdftest {

inline bool HaveScanner() { return Command("command -v zbarimg && command -v pdftoppm").second == 0; }

// The symbols zbarimg reads on the first page rendered at dpi (300 unless told); extra flags go to
// zbarimg.
inline std::string Scan(const std::string& pdf, const std::string& flags = "", int dpi = 300) {
  TempPDF f(pdf);
  const std::string png = f.path() + "-page";
  auto [out, rc] = Command("pdftoppm -r " + std::to_string(dpi) + " -png -singlefile " + f.path() + " " + png);
  if (rc != 0) return "render failed: " + out;
  std::string scanned = Command("zbarimg --raw -q " + flags + " " + png + ".png", true).first;
  std::filesystem::remove(png + ".png");
  return scanned;
}

}  // namespace veltrano::documents::pdftest

namespace veltrano::documents::pdftest {

// What the checkers say of one document.
struct Reading {
  bool Valid = false;                  // qpdf --check passed
  std::string Check;                   // its output
  std::string Text;                    // pdftotext -layout of every page
  std::vector<std::string> PageTexts;  // pdftotext -raw page by page (it keeps turned text whole)
  std::string Info;                    // pdfinfo
  int Pages = 0;
};

inline Reading Read(const std::string& pdf) {
  TempPDF f(pdf);
  Reading r;
  auto [check, rc] = Command("qpdf --check " + f.path());
  r.Valid = rc == 0;
  r.Check = check;
  r.Text = Command("pdftotext -layout " + f.path() + " -", true).first;
  r.Info = Command("pdfinfo " + f.path(), true).first;
  const std::size_t at = r.Info.find("Pages:");
  if (at != std::string::npos) r.Pages = std::atoi(r.Info.c_str() + at + 6);
  for (int n = 1; n <= r.Pages; ++n) {
    const std::string page = std::to_string(n);
    r.PageTexts.push_back(Command("pdftotext -raw -f " + page + " -l " + page + " " + f.path() + " -", true).first);
  }
  return r;
}

// pdftotext -layout spreads a line over columns; this joins runs of blanks so that "Patient   Jörg"
// reads as "Patient Jörg".
inline std::string Squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

}  // namespace veltrano::documents::pdftest

namespace veltrano::documents::pdftest {

inline constexpr const char* kMissingTools = "qpdf and poppler-utils are missing (scripts/setup installs them)";

// The wanted texts that text does not hold, in their order.
inline std::vector<std::string> Missing(const std::string& text, const std::vector<std::string>& wants) {
  std::vector<std::string> missing;
  for (const std::string& want : wants) {
    if (text.find(want) == std::string::npos) missing.push_back(want);
  }
  return missing;
}

// The texts of unwanted that text holds.
inline std::vector<std::string> Present(const std::string& text, const std::vector<std::string>& unwanted) {
  std::vector<std::string> present;
  for (const std::string& u : unwanted) {
    if (text.find(u) != std::string::npos) present.push_back(u);
  }
  return present;
}

}  // namespace veltrano::documents::pdftest
