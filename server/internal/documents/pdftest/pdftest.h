// Test helpers for written PDFs: the command-line checkers (qpdf, poppler-utils) run over a file.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace veltrano::documents::pdftest {

// The command's standard output and error, and its exit status.
inline std::pair<std::string, int> Command(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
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
