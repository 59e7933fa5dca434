/*
 * Wraps the POSIX file calls so that reported failures come back as Error or Result values built
 * from errno. File owns one descriptor and reads by offset, and ReadFile is a loop over its
 * ReadAt. A whole-file write goes to a temporary name first, is flushed, then renamed over the
 * target, so a reader of the target finds either the old content or the new.
 */
#include "server/internal/logshipping/files.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrano::logshipping::files {
namespace {

// The code comes in as an argument, so errno is read before formatting can change it. %w keeps the
// errno error in the chain, which lets callers test for a missing file with errors::Is.
Error PathError(std::string_view op, std::string_view path, int code) {
  return errors::Errorf("%s %s: %w", op, path, errors::FromErrno(code));
}

// A write may accept fewer bytes than asked: if 4 of 10 are taken, the next pass sends the other
// 6. An interrupted call wrote nothing and is repeated.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

// Makes a rename durable; failures are not reported, the rename itself has happened.
void SyncDir(const std::string& path) {
  auto slash = path.rfind('/');
  // "a/b.json" gives "a", "/b.json" gives "/", and a bare "b.json" gives ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return File(fd, path);
}

File::~File() {
  // A moved-from File holds -1, so the descriptor is closed once, by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::string> File::ReadAt(std::int64_t offset, std::int64_t n) const {
  // A zero or negative n makes an empty buffer, and the loop below then reads nothing.
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path_, errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Drops the zero bytes that were not filled because the file ended early.
  out.resize(got);
  return out;
}

Error MkdirAll(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Trailing slashes are passed over before the parent is sought: "a/b//" recurses on "a", not on
  // "a/b/".
  auto slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(dir.substr(0, slash))) return e;
  }
  // Another process may create the directory between the stat above and this call, so EEXIST
  // counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::Open(path);
  if (!f) return Fail(f.error());
  std::string out;
  // Reads until an empty chunk instead of trusting a size taken up front. A file of 150000 bytes
  // takes reads of 65536, 65536 and 18928 bytes, then an empty one.
  for (;;) {
    auto chunk = f->ReadAt(static_cast<std::int64_t>(out.size()), 1 << 16);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

Error WriteViaTemp(const std::string& path, const std::string& tmp, std::string_view data) {
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", tmp, errno);
  Error err;
  // The mode given to open applies only to a newly created file, so a leftover temporary file
  // needs this call to become private.
  if (::fchmod(fd, 0600) != 0) {
    err = PathError("chmod", tmp, errno);
  } else if (Error w = WriteAll(fd, data)) {
    err = errors::Errorf("write %s: %w", tmp, w);
  } else if (::fsync(fd) != 0) {
    err = PathError("sync", tmp, errno);
  }
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errors::Errorf("rename %s %s: %w", tmp, path, errors::FromErrno(errno));
  }
  if (err) {
    (void)::unlink(tmp.c_str());
    return err;
  }
  SyncDir(path);
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return Error();
}

Result<std::int64_t> SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::vector<Entry>> List(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Fail(PathError("open", dir, errno));
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", dir, errno));
      return out;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems don't report the type. lstat does not follow links, so a link to a
    // directory is listed as a non-directory, as it is when the type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace veltrano::logshipping::files
