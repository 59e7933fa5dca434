/*
 * Appends records to a file and, when the next one would push it past the limit, renames the file
 * into a numbered series and starts a new one. openNamedLogFile prepares the directory and hands
 * back an opened RotatingFile, whose Write calls rotate when needed. One mutex guards the
 * descriptor and the size together, so rotate and reopen must run with it held; only the first
 * Open runs without it, before the file is shared. Strict mode refuses a record when rotation
 * fails, otherwise writing goes on as long as a file is open.
 */
#include "server/app/common/logfile.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"

namespace veltrano::app {
namespace {

std::mutex openMu;
LogFileOpen& openHook() {
  static LogFileOpen open;
  return open;
}

// The hook is copied under the lock and called after its release, so a slow hook does not hold up
// SetLogFileOpen or other opens.
int openLogFile(const char* path, int flags, mode_t mode) {
  LogFileOpen open;
  {
    std::lock_guard lock(openMu);
    open = openHook();
  }
  return open ? open(path, flags, mode) : ::open(path, flags, mode);
}

Error systemError(std::string_view what, const std::string& path, int err) {
  return errors::Errorf("%s %s: %s", what, path, std::generic_category().message(err));
}

class RotatingFile final : public LogFile {
 public:
  RotatingFile(std::string path, bool strict) : path_(std::move(path)), strict_(strict) {}
  ~RotatingFile() override { (void)Close(); }

  Error Open() {
    fd_ = openLogFile(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd_ < 0) return systemError("open", path_, errno);
    struct stat st {};
    // Content left by an earlier run counts towards the limit; if the size cannot be read,
    // counting starts at 0.
    size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
    return Error();
  }

  Result<std::size_t> Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Fail(kErrFileClosed);
    const auto n = static_cast<std::int64_t>(record.size());
    if (strict_ && n > kLogFileLimit) return Fail(kErrRecordTooLarge);
    // An empty file is not rotated, so outside strict mode a record over the limit is still
    // written whole. With 8388600 bytes in the file and the limit at 8388608, a record of 8 bytes
    // fits and one of 9 rotates.
    if (size_ > 0 && size_ + n > kLogFileLimit) {
      Error err = rotate();
      if (err && strict_) return Fail(err);
      // Outside strict mode a failed rotation is tolerated when reopen got the old file back;
      // without a descriptor the record has nowhere to go.
      if (fd_ < 0) return Fail(err ? err : kErrFileClosed);
    }
    std::size_t written = 0;
    while (written < record.size()) {
      ssize_t w = ::write(fd_, record.data() + written, record.size() - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        // The part already written stays in the file, so it is counted even though the call fails.
        size_ += static_cast<std::int64_t>(written);
        return Fail(systemError("write", path_, errno));
      }
      written += static_cast<std::size_t>(w);
    }
    size_ += static_cast<std::int64_t>(written);
    return written;
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Error();
    // Clearing fd_ first makes a second Close, such as the destructor's, do nothing even when this
    // close fails.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return systemError("close", path_, errno);
    return Error();
  }

  std::string Path() const override { return path_; }

 private:
  // Moves the file to ".1" and the older ones one further, dropping ".5", and opens a new file.
  Error rotate() {
    const int fd = std::exchange(fd_, -1);
    // A file that cannot be closed stays closed: every later write fails until the run ends.
    if (::close(fd) != 0) return systemError("close", path_, errno);
    auto gone = [](int e) { return e == ENOENT; };
    auto name = [&](int i) { return path_ + "." + std::to_string(i); };
    if (::unlink(name(5).c_str()) != 0 && !gone(errno) && strict_) {
      return reopen(systemError("remove", name(5), errno));
    }
    // Goes from the oldest down so that each target name is already free: ".4" to ".5", then ".3"
    // to ".4". The opposite order would overwrite each file with the one before it.
    for (int i = 4; i >= 1; --i) {
      if (::rename(name(i).c_str(), name(i + 1).c_str()) != 0 && !gone(errno) && strict_) {
        return reopen(systemError("rename", name(i), errno));
      }
    }
    // Checked in both modes: after an unnoticed failure, Open would append to the full file while
    // size_ was meant to start over.
    if (::rename(path_.c_str(), name(1).c_str()) != 0 && !gone(errno)) {
      return reopen(systemError("rename", path_, errno));
    }
    size_ = 0;
    return Open();
  }

  // Back on the old path after a failed rotation; both errors are returned.
  Error reopen(Error cause) { return errors::Join({cause, Open()}); }

  const std::string path_;
  const bool strict_;
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace

void SetLogFileOpen(LogFileOpen open) {
  std::lock_guard lock(openMu);
  openHook() = std::move(open);
}

Result<std::shared_ptr<LogFile>> openNamedLogFile(std::string_view directory, std::string_view name, bool strict) {
  if (directory.empty()) return Fail(errors::New("app: no log directory configured; set VELTRANO_LOG_DIR"));
  const std::string dir(directory);
  std::error_code ec;
  // True only when a directory was made, so the mode of an existing one is left alone.
  if (std::filesystem::create_directories(dir, ec)) {
    std::error_code ignored;
    std::filesystem::permissions(dir, std::filesystem::perms(0750), std::filesystem::perm_options::replace, ignored);
  }
  if (ec) {
    return Fail(errors::Errorf("app: cannot create the log directory %s: %w", dir, errors::New(ec.message())));
  }
  const std::string path = (std::filesystem::path(dir) / std::string(name)).string();
  auto file = std::make_shared<RotatingFile>(path, strict);
  if (Error err = file->Open()) return Fail(errors::Errorf("app: cannot write the log file %s: %w", path, err));
  return std::shared_ptr<LogFile>(file);
}

}  // namespace veltrano::app
