// A temporary directory for the package's tests, removed with its contents at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace veltrano::logshipping {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and the final path is read from it afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-logship-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failures there instead of throwing from the
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  void Write(const std::string& name, const std::string& data) const {
    // The stream is a temporary, closed at the end of the statement, so the data is in the file
    // before the caller goes on.
    std::ofstream(*this / name, std::ios::binary | std::ios::trunc) << data;
  }
  void Append(const std::string& name, const std::string& data) const {
    std::ofstream(*this / name, std::ios::binary | std::ios::app) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Takes a name inside the directory, whereas Mode takes a full path.
  bool Exists(const std::string& name) const { return std::filesystem::exists(*this / name); }
  // Permission bits of a file or directory.
  unsigned Mode(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type and keeps the permission bits with set-id and sticky.
    return st.st_mode & 07777;
  }

 private:
  std::string path_;
};

}  // namespace veltrano::logshipping
