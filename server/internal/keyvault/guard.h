// The file-system layer under the private-file operations: path rules, the guarded walk from "/", the
// ownership test and the temporary files. Everything after the walk works relative to the directory
// descriptor it returns, never through the path text again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "base/errors.h"
#include "base/secret.h"

namespace veltrano::keyvault::detail {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the errno of a failed close, 0 otherwise.
  int Close();

 private:
  int fd_ = -1;
};

// The path rules: absolute, no NUL, no leading "//", not "/" itself, and after cleaning no component
// with ":" or ending in "." or a blank. Gives the cleaned path or kErrStorageUnavailable.
Result<std::string> LocalVaultPath(std::string_view p);

// Walks dir from "/" without following links and gives the target directory opened for reading, after
// the local-file-system check and the ownership test. A missing directory is kErrKeyMissing, or is
// made 0700 when create is set.
Result<Fd> GuardDirectory(std::string_view dir, bool create);

// A file's guarded directory and the file's name in it.
struct GuardedFile {
  Fd dir;
  std::string name;
};
// The path rules for the file's path, then the guard of its directory.
Result<GuardedFile> GuardFile(std::string_view path, bool create);

// The ownership test of an open directory or file: owned by the effective user, no group or other
// mode bits, no ACL beyond the mode.
[[nodiscard]] Error ValidatePrivate(int fd, bool directory);

// An existing private file in a guarded directory, opened for reading.
struct OpenFile {
  Fd fd;
  struct stat st {};
};
// swapped, when given, tells whether the name was replaced between looking at it and opening it.
Result<OpenFile> OpenPrivateFile(int dir, const std::string& name, bool* swapped = nullptr);

// A ".protected-key-" file in a guarded directory, removed when dropped unless published.
class TempFile {
 public:
  static Result<TempFile> Create(int dir);
  TempFile(TempFile&&) = default;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Closes the descriptor; the errno of a failed close, 0 otherwise.
  int Close() { return fd_.Close(); }
  // Moves the file onto name without replacing: kErrKeyExists when name exists.
  [[nodiscard]] Error PublishNoReplace(const std::string& name);
  // Moves the file onto name, replacing what is there.
  [[nodiscard]] Error PublishReplace(const std::string& name);

 private:
  TempFile(int dir, std::string name, Fd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}

  int dir_;
  std::string name_;  // empty once published
  Fd fd_;
};

// Reads at most max bytes, sized first for expected (the size fstat gave) and one more;
// kErrStorageUnavailable on a read failure. Buffers outgrown on the way are wiped.
Result<std::string> ReadUpTo(int fd, std::uint64_t max, std::uint64_t expected);

// Equal bytes, compared in time that does not depend on where they differ.
bool SameBytes(std::string_view a, std::string_view b);

using secret::Wipe;
using secret::WipeOnExit;

}  // namespace veltrano::keyvault::detail
