/*
 * Lets one holder at a time run by locking the first byte of a private file. The path leads from
 * the configured directory through creating and validating the file to opening and locking it. The
 * resulting lock object owns the descriptor, and closing it gives the lock up.
 */
#include "server/app/native/native_lock.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {

instanceLock::~instanceLock() { (void)Close(); }

Error instanceLock::Close() {
  // Swapped for -1 first, so a second Close, the destructor's included, cannot close a number that
  // the system has since given to another file.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return errors::FromErrno(EINVAL);
  if (::close(fd) != 0) return errors::FromErrno(errno);
  return Error();
}

Result<std::unique_ptr<instanceLock>> takeInstanceFileLock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // An open-file-description lock: a second handle of this process conflicts as another process does.
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    // Saved at once, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) return Fail(kErrAlreadyRunning);
    return Fail(errors::Errorf("LockFileEx: %w", errors::FromErrno(e)));
  }
  return std::make_unique<instanceLock>(fd);
}

Error ensurePrivateRuntimeFile(std::string_view path) {
  Error err = keyvault::ValidatePrivateFile(path);
  // Goes on only for a missing file: a valid one returns the empty error here, and other faults
  // pass through.
  if (!errors::Is(err, keyvault::kErrKeyMissing)) return err;
  // If another process creates the file in between, that is accepted, and the last validation
  // judges whichever file is there.
  if (Error created = keyvault::CreateEmptyPrivateFile(path);
      created && !errors::Is(created, keyvault::kErrKeyExists)) {
    return created;
  }
  return keyvault::ValidatePrivateFile(path);
}

Result<std::unique_ptr<instanceLock>> lockPrivateRuntimeFile(std::string_view path) {
  if (Error err = ensurePrivateRuntimeFile(path)) return Fail(err);
  const std::string p(path);
  struct stat named {};
  if (::lstat(p.c_str(), &named) != 0) return Fail(keyvault::kErrStorageUnavailable);
  const int fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(keyvault::kErrStorageUnavailable);
  struct stat opened {};
  // Device and inode must match the earlier lstat, so a file exchanged between the two calls is
  // refused.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    ::close(fd);
    return Fail(keyvault::kErrStorageUnavailable);
  }
  return takeInstanceFileLock(fd);
}

Result<std::unique_ptr<instanceLock>> takeNativeBootstrapLock(const config::Lookup& lookup) {
  auto dir = config::Ask(lookup, "VELTRANO_BOOTSTRAP_DIR");
  const std::string d = dir ? std::string(text::TrimSpace(*dir)) : std::string();
  if (d.empty()) return Fail(kErrNoBootstrapDir);
  if (Error err = keyvault::EnsurePrivateDirectory(d)) return Fail(err);
  return lockPrivateRuntimeFile(d + "/" + std::string(kBootstrapLockName));
}

}  // namespace veltrano::app
