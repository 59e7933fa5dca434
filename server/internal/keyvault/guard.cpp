#include "server/internal/keyvault/guard.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/path.h"
#include "base/rand.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::keyvault::detail {
namespace {

constexpr std::string_view kTempPrefix = ".protected-key-";
constexpr int kTempAttempts = 10;

// Network, cluster and user-space file systems: their owner and mode bits are not this machine's to
// enforce.
bool RemoteFileSystem(std::int64_t magic) {
  switch (static_cast<std::uint32_t>(magic)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, glusterfs, virtiofs, ...)
    case 0x01021997:  // 9p
    case 0x73757245:  // Coda
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x00C36400:  // Ceph
    case 0x564C:      // NCP
    case 0x7461636F:  // OCFS2
    case 0x01161970:  // GFS2
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
    case 0x786F4256:  // VirtualBox shared folders
    case 0x20030528:  // OrangeFS
      return true;
    default: return false;
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::vector<std::string_view> Components(std::string_view cleaned) {
  std::vector<std::string_view> out;
  std::size_t i = 1;
  while (i < cleaned.size()) {
    const auto slash = cleaned.find('/', i);
    const auto end = slash == std::string_view::npos ? cleaned.size() : slash;
    out.push_back(cleaned.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// True when the extended attribute exists; false when it does not or the file system has none.
Result<bool> HasAttribute(int fd, const char* name) {
  if (fgetxattr(fd, name, nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return Fail(kErrStorageUnavailable);
}

// After a mkdir, so that the new entry survives a crash as the file later published below it does.
void SyncParent(int parent) {
  Fd dir(openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)fsync(dir.get());
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { (void)Close(); }

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports an error: never retry.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Result<std::string> LocalVaultPath(std::string_view p) {
  if (p.empty() || p[0] != '/' || p.starts_with("//") || p.find('\0') != std::string_view::npos)
    return Fail(kErrStorageUnavailable);
  std::string cleaned = path::Clean(p);
  if (cleaned == "/") return Fail(kErrStorageUnavailable);
  for (std::string_view part : Components(cleaned)) {
    // The same names must be acceptable on Windows: no stream or device syntax, no trailing dot or blank.
    if (part.find(':') != std::string_view::npos || part.back() == '.' || part.back() == ' ')
      return Fail(kErrStorageUnavailable);
  }
  return cleaned;
}

Result<Fd> GuardDirectory(std::string_view dir, bool create) {
  auto cleaned = LocalVaultPath(dir);
  if (!cleaned) return Fail(cleaned.error());
  Fd current(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return Fail(kErrStorageUnavailable);
  const auto parts = Components(*cleaned);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name(parts[i]);
    struct stat looked {};
    if (fstatat(current.get(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(kErrStorageUnavailable);
      if (!create) return Fail(kErrKeyMissing);
      if (mkdirat(current.get(), name.c_str(), 0700) == 0) {
        SyncParent(current.get());
      } else if (errno != EEXIST) {
        return Fail(kErrStorageUnavailable);
      }
      if (fstatat(current.get(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) return Fail(kErrStorageUnavailable);
    }
    if (!S_ISDIR(looked.st_mode)) return Fail(kErrStorageUnavailable);
    // The target is opened for reading: its descriptor is synced after a publish and asked for ACLs.
    const bool last = i + 1 == parts.size();
    const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(openat(current.get(), name.c_str(), flags));
    if (!next) return Fail(kErrStorageUnavailable);
    struct stat opened {};
    if (fstat(next.get(), &opened) != 0 || !SameFile(looked, opened)) return Fail(kErrStorageUnavailable);
    current = std::move(next);
  }
  struct statfs fs {};
  if (fstatfs(current.get(), &fs) != 0 || RemoteFileSystem(fs.f_type)) return Fail(kErrStorageUnavailable);
  if (Error err = ValidatePrivate(current.get(), true)) return Fail(err);
  return current;
}

Result<GuardedFile> GuardFile(std::string_view p, bool create) {
  auto cleaned = LocalVaultPath(p);
  if (!cleaned) return Fail(cleaned.error());
  auto dir = GuardDirectory(path::Dir(*cleaned), create);
  if (!dir) return Fail(dir.error());
  return GuardedFile{std::move(*dir), path::Base(*cleaned)};
}

Error ValidatePrivate(int fd, bool directory) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return kErrStorageUnavailable;
  if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return kErrStorageUnavailable;
  // An access ACL only exists while it grants more than the mode shows.
  auto access = HasAttribute(fd, "system.posix_acl_access");
  if (!access) return access.error();
  if (*access) return kErrStorageUnavailable;
  if (directory) {
    // A default ACL would hand its entries to every file made inside.
    auto inherited = HasAttribute(fd, "system.posix_acl_default");
    if (!inherited) return inherited.error();
    if (*inherited) return kErrStorageUnavailable;
  }
  return {};
}

Result<OpenFile> OpenPrivateFile(int dir, const std::string& name, bool* swapped) {
  struct stat looked {};
  if (fstatat(dir, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(errno == ENOENT ? kErrKeyMissing : kErrStorageUnavailable);
  if (!S_ISREG(looked.st_mode)) return Fail(kErrInvalidKey);
  OpenFile file;
  file.fd = Fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) return Fail(kErrStorageUnavailable);
  if (fstat(file.fd.get(), &file.st) != 0) return Fail(kErrStorageUnavailable);
  if (!SameFile(looked, file.st)) {
    if (swapped != nullptr) *swapped = true;
    return Fail(kErrStorageUnavailable);
  }
  if (Error err = ValidatePrivate(file.fd.get(), false)) return Fail(err);
  return file;
}

Result<TempFile> TempFile::Create(int dir) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto symbols = rand::Text();
    if (!symbols) return Fail(kErrStorageUnavailable);
    std::string name = std::string(kTempPrefix) + *symbols;
    Fd fd(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return TempFile(dir, std::move(name), std::move(fd));
    if (errno != EEXIST) return Fail(kErrStorageUnavailable);
  }
  return Fail(kErrStorageUnavailable);
}

TempFile::~TempFile() {
  (void)fd_.Close();
  if (!name_.empty()) (void)unlinkat(dir_, name_.c_str(), 0);
}

Error TempFile::PublishNoReplace(const std::string& name) {
  if (renameat2(dir_, name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) == 0) {
    name_.clear();
  } else if (errno == EEXIST) {
    return kErrKeyExists;
  } else if (errno != EINVAL && errno != ENOSYS) {
    return MakeError<DestinationError>(errno);
  } else {
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (linkat(dir_, name_.c_str(), dir_, name.c_str(), 0) != 0)
      return errno == EEXIST ? kErrKeyExists : MakeError<DestinationError>(errno);
    if (unlinkat(dir_, name_.c_str(), 0) != 0) return MakeError<DestinationError>(errno);
    name_.clear();
  }
  if (fsync(dir_) != 0) return MakeError<DestinationError>(errno);
  return {};
}

Error TempFile::PublishReplace(const std::string& name) {
  if (renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) return kErrStorageUnavailable;
  name_.clear();
  if (fsync(dir_) != 0) return kErrStorageUnavailable;
  return {};
}

Result<std::string> ReadUpTo(int fd, std::uint64_t max, std::uint64_t expected) {
  std::string buf;
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      if (used >= max) break;
      // Grow by hand: a reallocating string would leave copies of the secret in freed memory.
      const std::uint64_t want = std::min<std::uint64_t>(max, std::max<std::uint64_t>({4096, 2 * used, expected + 1}));
      std::string bigger(static_cast<std::size_t>(want), '\0');
      if (used > 0) memcpy(bigger.data(), buf.data(), used);
      Wipe(buf);
      buf.swap(bigger);
    }
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      Wipe(buf);
      return Fail(kErrStorageUnavailable);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Shrinking keeps the buffer; only the unused zero tail goes.
  buf.resize(used);
  return buf;
}

bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace veltrano::keyvault::detail
