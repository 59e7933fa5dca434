// File access shared by the tailer and the spool: open files read at an offset, whole-file writes under
// a temporary name, directory listings. Errors carry the operation and the path, and match
// errors::kErrNotExist for missing files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::logshipping::files {

// An open file for reading; closed on destruction.
class File {
 public:
  static Result<File> Open(const std::string& path);
  File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  File& operator=(File&&) = delete;
  ~File();

  Result<std::int64_t> Size() const;
  // Up to n bytes from offset; fewer only at the end of the file.
  Result<std::string> ReadAt(std::int64_t offset, std::int64_t n) const;

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

[[nodiscard]] Error MkdirAll(const std::string& dir);
Result<std::string> ReadFile(const std::string& path);
// Writes data to tmp (0600, created or truncated), flushes it and renames it over path. On failure tmp
// is deleted.
[[nodiscard]] Error WriteViaTemp(const std::string& path, const std::string& tmp, std::string_view data);
// Deletes a file; a missing file is an error matching errors::kErrNotExist.
[[nodiscard]] Error Remove(const std::string& path);
Result<std::int64_t> SizeOf(const std::string& path);

struct Entry {
  std::string name;
  bool dir = false;
};
// The entries of dir except "." and "..", in no particular order.
Result<std::vector<Entry>> List(const std::string& dir);

// dir + "/" + name.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace veltrano::logshipping::files
