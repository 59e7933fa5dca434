/*
 * Takes the terminal's live file by renaming it, then reads, splits and removes the renamed file.
 * The folder itself holds the state: a claimed name stays until its file is removed, so an
 * interrupted pass is picked up from the listing. Claim returns such leftovers together with a
 * newly claimed file; for each of them the caller goes on with ReadClaimed, SplitNumberable,
 * SetAside if lines remain, and RemoveClaimed last. These functions reach the disk through the
 * FileSystem interface, which SystemFileSystem implements with POSIX calls. Errors keep their
 * errno, because the choice of the next step depends on it.
 */
#include "server/plugins/pickup-terminal/folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/rand.h"
#include "server/plugins/pickup-terminal/eventfile.h"

namespace veltrano::plugins::pickupterminal {
namespace {

// The name a remainder is written under before it takes its place.
constexpr std::string_view kRemainderPrefix = ".veltrano-remainder-";

// An error in the form "op path: reason", with the errno kept as its cause.
Error PathError(std::string_view op, std::string_view path, int code) {
  // Missing reads the cause to tell an absent path from other failures, so the errno must stay
  // wrapped and not just printed.
  return errors::Errorf("%s %s: %w", op, path, errors::FromErrno(code));
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  return FileKind::Other;
}

// Owns a descriptor and closes it on every way out. Copying is disabled, as two owners would close
// the same number twice; a negative value from a failed open is allowed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owns the descriptor but not the file on disk: destroying it closes the file and leaves it there,
// so the user of the path has to rename or remove it.
class SystemTempFile : public TempFile {
 public:
  SystemTempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~SystemTempFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Path() const override { return path_; }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      // A write may take fewer bytes than offered, so the loop goes on with the rest. An
      // interruption by a signal took none and is repeated.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Error Close() override {
    if (fd_ < 0) return errors::kErrClosed;
    // The member is set to -1 before the result is known. A failed close must not be repeated by
    // the destructor, since the number may by then belong to another file.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? Error() : PathError("close", path_, errno);
  }

 private:
  std::string path_;
  int fd_;
};

class SystemFileSystem : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override { return Look(path, true); }
  Result<FileInfo> Lstat(const std::string& path) override { return Look(path, false); }

  Result<std::vector<DirEntry>> List(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", dir, errno));
    // On success the stream owns the descriptor and closedir closes it; after a failure it still
    // has to be closed here, with errno saved first because close may change it.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int code = errno;
      ::close(fd);
      return Fail(PathError("fdopendir", dir, code));
    }
    std::vector<DirEntry> out;
    Error err;
    for (;;) {
      // A null from readdir means either the end or an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) err = PathError("readdirent", dir, errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), FileKind::Other};
      if (e->d_type == DT_REG) {
        entry.Kind = FileKind::Regular;
      } else if (e->d_type == DT_DIR) {
        entry.Kind = FileKind::Directory;
      } else if (e->d_type == DT_UNKNOWN) {
        // Some file systems give no type in the listing, so it is looked up without following
        // links. If that fails, the entry stays Other and UnfinishedClaims passes over it.
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.Kind = KindOf(st.st_mode);
      }
      out.push_back(std::move(entry));
    }
    ::closedir(d);
    // A listing cut short by an error is dropped, as it could hide claimed files.
    if (err) return Fail(err);
    return out;
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return errors::Errorf("rename %s %s: %w", from, to, errors::FromErrno(errno));
  }

  Error Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    return errors::Errorf("link %s %s: %w", from, to, errors::FromErrno(errno));
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return errors::Errorf("rename %s %s: %w", from, to, errors::FromErrno(errno));
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    return PathError("remove", path, errno);
  }

  Result<std::string> ReadFile(const std::string& path, std::uint64_t max) override {
    // Non-blocking, so that a pipe put in the file's place cannot hold the open.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return Fail(PathError("open", path, errno));
    struct stat st {};
    // Asks the open descriptor and not the path, so the answer belongs to the file that is read
    // even if the name changes meanwhile.
    if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(errors::Errorf("read %s: not a regular file", path));
    // One byte more than allowed is read, so that the caller can see the excess: with a max of 10,
    // a result of 11 bytes means too large, while 10 is still a whole file.
    const std::uint64_t limit = max + 1;
    std::string out;
    // The extra byte spares a resize for a file that does not grow. With 100 bytes the buffer has
    // 101, the first read fills 100, and the second still has room to report the end.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size) + 1)));
    std::size_t used = 0;
    for (;;) {
      if (used == out.size()) {
        if (used >= limit) break;
        // The file has grown past its reported size. The buffer doubles, to at least 4096 bytes
        // and at most the limit.
        out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(4096, 2 * used))));
      }
      const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path, errno));
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
  }

  Result<std::unique_ptr<TempFile>> CreateTemp(const std::string& dir, std::string_view prefix) override {
    for (int attempt = 0; attempt < 10; ++attempt) {
      Result<std::string> random = rand::HexToken(8);
      if (!random) return Fail(random.error());
      const std::string path = InFolder(dir, std::string(prefix) + *random);
      // O_EXCL makes the call fail on an existing name, so no file is overwritten. That case alone
      // is tried again with a new random name, ten attempts in all.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<TempFile>(std::make_unique<SystemTempFile>(path, fd));
      if (errno != EEXIST) return Fail(PathError("open", path, errno));
    }
    return Fail(errors::Errorf("createtemp %s: no free name", dir));
  }

 private:
  static Result<FileInfo> Look(const std::string& path, bool follow) {
    struct stat st {};
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return Fail(PathError(follow ? "stat" : "lstat", path, errno));
    return FileInfo{KindOf(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
  }
};

bool Missing(const Error& err) { return errors::Is(err, errors::kErrNotExist); }

// Taken means that the target name exists and the next number may be tried. Failed means that
// trying further numbers would not help.
enum class Move { Done, Taken, Failed };

// Moves from onto to unless to exists. Where the file system has no no-replace rename, a hard link
// (which never replaces) and the removal of the old name; where it has no links either, a plain rename
// onto a name just found free.
Move MoveNoReplace(FileSystem& fs, const std::string& from, const std::string& to) {
  Error err = fs.RenameNoReplace(from, to);
  if (!err) return Move::Done;
  int code = errors::ErrnoOf(err);
  if (code == EEXIST) return Move::Taken;
  // These two codes say that the flag is not supported here. Any other error concerns the files
  // themselves, and the fallbacks are not tried.
  if (code != EINVAL && code != ENOSYS) return Move::Failed;

  err = fs.Link(from, to);
  if (!err) {
    if (fs.Remove(from)) {
      // Both names would lead to one file, and the next pass would claim it twice.
      (void)fs.Remove(to);
      return Move::Failed;
    }
    return Move::Done;
  }
  code = errors::ErrnoOf(err);
  if (code == EEXIST) return Move::Taken;
  // These codes stand for a file system without hard links, which is the only reason to go on to
  // the plain rename.
  if (code != EPERM && code != EOPNOTSUPP) return Move::Failed;

  Result<FileInfo> target = fs.Lstat(to);
  if (target) return Move::Taken;
  if (!Missing(target.error())) return Move::Failed;
  return fs.Rename(from, to) ? Move::Failed : Move::Done;
}

// The number is padded to the 19 digits that ClaimPattern::Match expects, so the name gives back
// the same claim.
std::string NameOf(std::string_view fileName, std::int64_t claim) {
  return fmt::format("{}.{:019d}{}", fileName, claim, kClaimSuffix);
}

// A guard against a file system that calls every name taken.
constexpr int kMaxClaimSteps = 100000;

}  // namespace

std::shared_ptr<FileSystem> SystemFiles() {
  // One shared instance; operations on the gate's threads hold their own reference to it.
  static const auto fs = std::make_shared<SystemFileSystem>();
  return fs;
}

std::optional<std::int64_t> ClaimPattern::Match(std::string_view name) const {
  constexpr std::size_t kDigits = 19;
  // The exact length fixes where the digits stand and rules out that prefix and suffix overlap in
  // a short name.
  if (name.size() != prefix_.size() + kDigits + kClaimSuffix.size() || !name.starts_with(prefix_) ||
      !name.ends_with(kClaimSuffix)) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : name.substr(prefix_.size(), kDigits)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit an unsigned 64-bit number
  }
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

std::string ClaimedName(std::string_view fileName, time::Time t) { return NameOf(fileName, t.UnixNano()); }

// The folders "/data" and "/data/" both give "/data/x" for the name "x".
std::string InFolder(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Result<std::vector<Claimed>> UnfinishedClaims(FileSystem& fs, std::string_view folder, std::string_view fileName) {
  const std::string dir(folder);
  Result<FileInfo> info = fs.Stat(dir);
  // A missing folder gets its own error, because the pass status reports it differently from one
  // that cannot be read.
  if (!info) return Fail(Missing(info.error()) ? kErrFolderMissing : info.error());
  if (info->Kind != FileKind::Directory) return Fail(kErrNotDirectory);
  Result<std::vector<DirEntry>> entries = fs.List(dir);
  if (!entries) return Fail(entries.error());
  const ClaimPattern pattern{std::string(fileName)};
  std::vector<Claimed> out;
  for (DirEntry& e : *entries) {
    // A folder or link that happens to bear a claimed name is not taken for a claim.
    if (e.Kind != FileKind::Regular) continue;
    if (const auto claim = pattern.Match(e.Name)) out.push_back(Claimed{std::move(e.Name), *claim});
  }
  // A directory listing has no useful order. Oldest first lets the caller store events in the
  // order of their claims and find the highest number at the end.
  std::sort(out.begin(), out.end(), [](const Claimed& a, const Claimed& b) { return a.Claim < b.Claim; });
  return out;
}

LiveClaim ClaimLive(FileSystem& fs, std::string_view folder, std::string_view fileName, time::Time t) {
  const std::string live = InFolder(folder, fileName);
  Result<FileInfo> info = fs.Lstat(live);
  // No live file is the usual case between two writes of the terminal, and is neither a claim nor
  // busy.
  if (!info || info->Kind != FileKind::Regular) return {};
  std::int64_t claim = t.UnixNano();
  // Counts up from t until a name is free: if 700 and 701 are taken, the file becomes 702. The
  // name can also be taken between the look and the move, and then the loop simply goes on.
  for (int step = 0; step < kMaxClaimSteps; ++step, ++claim) {
    std::string name = NameOf(fileName, claim);
    const std::string target = InFolder(folder, name);
    Result<FileInfo> taken = fs.Lstat(target);
    if (taken) continue;
    // It is unknown whether the name is free, so the file stays in place and is reported as busy.
    if (!Missing(taken.error())) break;
    switch (MoveNoReplace(fs, live, target)) {
      case Move::Done: return LiveClaim{Claimed{std::move(name), claim}, false};
      case Move::Taken: continue;
      case Move::Failed: return LiveClaim{std::nullopt, true};
    }
  }
  return LiveClaim{std::nullopt, true};
}

Result<Claims> Claim(FileSystem& fs, std::string_view folder, std::string_view fileName, time::Time t) {
  // Listed before the live file is renamed, or the new claim would appear both in the listing and
  // as the appended entry.
  Result<std::vector<Claimed>> unfinished = UnfinishedClaims(fs, folder, fileName);
  if (!unfinished) return Fail(unfinished.error());
  Claims out{std::move(*unfinished), false};
  LiveClaim live = ClaimLive(fs, folder, fileName, t);
  if (live.File) out.Files.push_back(std::move(*live.File));
  out.Busy = live.Busy;
  return out;
}

Result<std::string> ReadClaimed(FileSystem& fs, std::string_view folder, std::string_view name) {
  Result<std::string> bytes = fs.ReadFile(InFolder(folder, name), kMaxFileBytes);
  if (!bytes) return Fail(bytes.error());
  // ReadFile stops one byte past the maximum, so a longer result is a cut-off text and must not be
  // parsed.
  if (bytes->size() > kMaxFileBytes) return Fail(kErrFileTooLarge);
  return bytes;
}

// Cuts after the last line feed that still belongs to a numberable line. If the limit were 2,
// "a\nb\nc" would give "a\nb\n" and "c", while "a\nb" would stay whole. Both parts point into the
// caller's text and are valid as long as it is.
std::pair<std::string_view, std::string_view> SplitNumberable(std::string_view bytes) {
  std::size_t end = 0;
  for (std::size_t line = 0; line < kMaxFileLines; ++line) {
    const std::size_t feed = bytes.find('\n', end);
    if (feed == std::string_view::npos) return {bytes, {}};
    end = feed + 1;
  }
  return {bytes.substr(0, end), bytes.substr(end)};
}

// Writes under a temporary name and renames at the end, so the final name does not show a
// half-written remainder. The rename replaces an earlier remainder of the same claim, which a
// longer reading of that file contains again.
Error SetAside(FileSystem& fs, std::string_view folder, std::string_view name, std::string_view rest) {
  Result<std::unique_ptr<TempFile>> file = fs.CreateTemp(std::string(folder), kRemainderPrefix);
  if (!file) return file.error();
  Error err = (*file)->Write(rest);
  // Closed even after a failed write, and the first error is the one kept.
  if (Error closed = (*file)->Close(); !err) err = closed;
  if (!err) err = fs.Rename((*file)->Path(), InFolder(folder, std::string(name) + std::string(kRemainderSuffix)));
  if (err) (void)fs.Remove((*file)->Path());
  return err;
}

Result<std::optional<std::string>> RemoveClaimed(FileSystem& fs, std::string_view folder, std::string_view name,
                                                 std::uint64_t read) {
  const std::string path = InFolder(folder, name);
  Result<FileInfo> info = fs.Lstat(path);
  if (!info) {
    // A file that is already gone counts as removed, so repeating the step does no harm.
    if (Missing(info.error())) return std::nullopt;
    return Fail(info.error());
  }
  // A writer that opened the file before it was renamed goes on writing into the claimed one. With
  // 300 bytes read and 340 found, the new content is returned and the file stays, so that the
  // caller can store the added lines first.
  if (info->Size > read) {
    Result<std::string> again = ReadClaimed(fs, folder, name);
    if (!again) return Fail(again.error());
    if (again->size() > read) return std::optional<std::string>(std::move(*again));
  }
  if (Error err = fs.Remove(path); err && !Missing(err)) return Fail(err);
  return std::nullopt;
}

std::string_view ToString(FolderCheck c) {
  switch (c) {
    case FolderCheck::OK: return "ok";
    case FolderCheck::Missing: return "missing";
    case FolderCheck::NotDirectory: return "not_directory";
    case FolderCheck::NotWritable: return "not_writable";
  }
  return "not_writable";
}

FolderCheck CheckFolder(FileSystem& fs, std::string_view folder) {
  const std::string dir(folder);
  Result<FileInfo> info = fs.Stat(dir);
  if (!info) return Missing(info.error()) ? FolderCheck::Missing : FolderCheck::NotWritable;
  if (info->Kind != FileKind::Directory) return FolderCheck::NotDirectory;
  // Claiming needs the listing to find leftovers, so a folder that can be written but not listed
  // does not pass.
  if (!fs.List(dir)) return FolderCheck::NotWritable;
  Result<std::unique_ptr<TempFile>> file = fs.CreateTemp(dir, kCheckPrefix);
  if (!file) return FolderCheck::NotWritable;
  // Write, close and removal are all carried out before the verdict, so a failed write does not
  // leave the check file behind. An Error is true on failure, hence the negations.
  const bool written = !(*file)->Write("check");
  const bool closed = !(*file)->Close();
  const bool removed = !fs.Remove((*file)->Path());
  return written && closed && removed ? FolderCheck::OK : FolderCheck::NotWritable;
}

}  // namespace veltrano::plugins::pickupterminal
