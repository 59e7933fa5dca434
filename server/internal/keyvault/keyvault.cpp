/*
 * Stores, reads, replaces and removes private files, working from the guarded directory that
 * detail:: hands over. New content is written to a temporary file in that directory and gets its
 * final name only in a publish step, so a failure before that step leaves the name as it was. A
 * replace also locks the current file and compares its content both before and after writing the
 * new bytes. Early returns need no cleanup code, because dropping an unpublished TempFile removes
 * it and dropping a descriptor closes it and frees its lock.
 */
#include "server/internal/keyvault/keyvault.h"

#include <cerrno>

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/internal/keyvault/guard.h"

namespace veltrano::keyvault {
namespace {

using detail::SameBytes;
using detail::TempFile;
using detail::Wipe;

// The lower bound matters for the casts to unsigned further down: a negative limit would turn into
// a huge one there.
bool ValidLimit(std::int64_t limit) { return limit >= 1 && limit <= kMaxLimit; }
bool FitsLimit(std::uint64_t size, std::int64_t limit) {
  return size >= 1 && size <= static_cast<std::uint64_t>(limit);
}

// Writes into the temporary file; the first failed or short write marks it failed for good.
class CiphertextWriter final : public io::Writer {
 public:
  // Borrows the descriptor: the TempFile keeps ownership and must outlive the writer.
  explicit CiphertextWriter(int fd) : fd_(fd) {}
  bool failed() const { return failed_; }

  Result<std::size_t> Write(std::span<const char> data) override {
    // Letting a later write through after a failed one would leave a gap in the middle of the
    // stream.
    if (failed_) return Fail(kErrStorageUnavailable);
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so it becomes the plain storage error; retrying it could loop
      // forever.
      if (n <= 0) {
        failed_ = true;
        return Fail(n < 0 ? MakeError<DestinationError>(errno) : kErrStorageUnavailable);
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  bool failed_ = false;
};

// The content of an open file must be exactly old, in a file with one link.
Error VerifyContent(const detail::OpenFile& file, std::string_view old, std::int64_t limit) {
  if (file.st.st_nlink != 1) return kErrInvalidKey;
  // Reads one byte past the limit so that a longer file cannot pass as equal: with limit 4096 and
  // an old content of 4096 bytes, a file of 4097 bytes comes back as 4097 and differs.
  auto content = detail::ReadUpTo(file.fd.get(), static_cast<std::uint64_t>(limit) + 1,
                                  static_cast<std::uint64_t>(file.st.st_size));
  if (!content) return content.error();
  const bool same = SameBytes(*content, old);
  Wipe(*content);
  return same ? Error() : kErrReadbackFailed;
}

// Opens the name afresh, so it checks the file that holds the name now, not one a caller opened
// earlier.
Error VerifyContent(int dir, const std::string& name, std::string_view old, std::int64_t limit) {
  auto file = detail::OpenPrivateFile(dir, name);
  if (!file) return file.error();
  return VerifyContent(*file, old, limit);
}

// The file under name, opened and holding an exclusive flock, which every replace of it takes: whoever
// waited for the lock reads what the holder published. The lock is released when the descriptor closes.
Result<detail::OpenFile> LockCurrent(int dir, const std::string& name) {
  // Ends only with a lock on the file that still holds the name. Example: A and B both open inode
  // 10, A locks it and renames inode 11 onto the name; B then gets the lock on 10, sees 11 under
  // the name, drops 10 and starts over.
  for (;;) {
    bool swapped = false;
    auto file = detail::OpenPrivateFile(dir, name, &swapped);
    if (!file && swapped) continue;
    if (!file) return file;
    int rc;
    do {
      rc = flock(file->fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(MakeError<DestinationError>(errno));
    // A replace that held the lock before may have renamed a new file onto the name meanwhile.
    struct stat now {};
    if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      // RemoveCiphertext takes no lock, so the name can vanish during the wait.
      if (errno == ENOENT) return Fail(kErrKeyMissing);
      return Fail(MakeError<DestinationError>(errno));
    }
    if (now.st_dev == file->st.st_dev && now.st_ino == file->st.st_ino) {
      // Size and link count may have changed while waiting, and VerifyContent relies on both.
      if (fstat(file->fd.get(), &file->st) != 0) return Fail(MakeError<DestinationError>(errno));
      return file;
    }
  }
}

}  // namespace

std::string DestinationError::Message() const {
  char buf[256];
  return std::string("keyvault: the protected file could not be written: ") + strerror_r(code_, buf, sizeof buf);
}

Error EnsurePrivateDirectory(std::string_view dir) {
  auto guard = detail::GuardDirectory(dir, true);
  return guard ? Error() : guard.error();
}

Error ValidatePrivateFile(std::string_view path) {
  auto target = detail::GuardFile(path, false);
  if (!target) return target.error();
  auto file = detail::OpenPrivateFile(target->dir.get(), target->name);
  return file ? Error() : file.error();
}

Result<std::string> ReadCiphertext(std::string_view path, std::int64_t limit) {
  if (!ValidLimit(limit)) return Fail(kErrInvalidKey);
  auto target = detail::GuardFile(path, false);
  if (!target) return Fail(target.error());
  auto file = detail::OpenPrivateFile(target->dir.get(), target->name);
  if (!file) return Fail(file.error());
  if (!FitsLimit(static_cast<std::uint64_t>(file->st.st_size), limit)) return Fail(kErrInvalidKey);
  // The extra byte exposes growth: a read capped at the limit itself would make an oversized file
  // look complete.
  auto content = detail::ReadUpTo(file->fd.get(), static_cast<std::uint64_t>(limit) + 1,
                                  static_cast<std::uint64_t>(file->st.st_size));
  if (!content) return content;
  // The file changed since its size was taken.
  if (!FitsLimit(content->size(), limit)) {
    Wipe(*content);
    return Fail(kErrInvalidKey);
  }
  return content;
}

Error CreateCiphertextStream(std::string_view path, const Fill& fill) {
  if (!fill) return kErrInvalidKey;
  auto target = detail::GuardFile(path, true);
  if (!target) return target.error();
  auto temp = TempFile::Create(target->dir.get());
  if (!temp) return temp.error();
  CiphertextWriter writer(temp->fd());
  if (Error err = fill(writer)) return err;
  // Catches a fill that ignored a failed write and still reported success.
  if (writer.failed()) return kErrStorageUnavailable;
  struct stat st {};
  if (fstat(temp->fd(), &st) != 0) return MakeError<DestinationError>(errno);
  if (st.st_size == 0) return kErrInvalidKey;
  // The bytes must be on disk before the name appears, or a crash could leave the name on
  // incomplete content. The close comes before the publish too, as it can still report a write
  // error.
  if (fsync(temp->fd()) != 0) return MakeError<DestinationError>(errno);
  if (const int code = temp->Close()) return MakeError<DestinationError>(code);
  return temp->PublishNoReplace(target->name);
}

Error CreateCiphertext(std::string_view path, std::string_view content, std::int64_t limit) {
  if (!ValidLimit(limit) || !FitsLimit(content.size(), limit)) return kErrInvalidKey;
  return CreateCiphertextStream(path, [content](io::Writer& w) -> Error {
    auto n = w.Write(content);
    return n ? Error() : n.error();
  });
}

Error ReplaceCiphertext(std::string_view path, std::string_view old, std::string_view next, std::int64_t limit) {
  if (!ValidLimit(limit) || !FitsLimit(old.size(), limit) || !FitsLimit(next.size(), limit)) return kErrInvalidKey;
  auto target = detail::GuardFile(path, false);
  if (!target) return target.error();
  // Held until the rename, so that of two replaces of the same content one fails.
  auto locked = LockCurrent(target->dir.get(), target->name);
  if (!locked) return locked.error();
  // Of two replaces expecting the same content, the second to get the lock reads what the first
  // published and stops here.
  if (Error err = VerifyContent(*locked, old, limit)) return err;
  auto temp = TempFile::Create(target->dir.get());
  if (!temp) return temp.error();
  CiphertextWriter writer(temp->fd());
  if (!writer.Write(next) || fsync(temp->fd()) != 0 || temp->Close() != 0) return kErrStorageUnavailable;
  // Again after the slow part: a change made meanwhile must not be overwritten.
  if (Error err = VerifyContent(target->dir.get(), target->name, old, limit)) return err;
  return temp->PublishReplace(target->name);
}

Error RemoveCiphertext(std::string_view path) {
  auto target = detail::GuardFile(path, false);
  if (!target) return target.error();
  if (unlinkat(target->dir.get(), target->name.c_str(), 0) != 0)
    return errno == ENOENT ? kErrKeyMissing : MakeError<DestinationError>(errno);
  // Makes the removal durable. An error here comes after the name is gone, so a repeated call
  // gives kErrKeyMissing.
  if (fsync(target->dir.get()) != 0) return MakeError<DestinationError>(errno);
  return {};
}

Error CreateEmptyPrivateFile(std::string_view path) {
  auto target = detail::GuardFile(path, true);
  if (!target) return target.error();
  auto temp = TempFile::Create(target->dir.get());
  if (!temp) return temp.error();
  if (temp->Close() != 0) return kErrStorageUnavailable;
  // Publishes directly, because CreateCiphertextStream refuses an empty file.
  return temp->PublishNoReplace(target->name);
}

}  // namespace veltrano::keyvault
