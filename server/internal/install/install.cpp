/*
 * Creates a data directory with its missing parents and, where asked, gives it a group and a mode.
 * Apply creates first and stops there if neither is wanted. Otherwise it opens the directory and
 * makes its checks and changes through that one descriptor, so they concern the same directory
 * even if the path is replaced meanwhile. Steps already done stay in place when a later one fails.
 */
#include "server/internal/install/install.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"

namespace veltrano::install {
namespace {

// mkdir -p with 0700 for every directory made; the errno of the first failure.
int makeAll(const std::string& dir) {
  struct stat st {};
  // stat follows links, so an existing directory behind a link is accepted here.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  std::vector<std::string> missing;
  std::string at = dir;
  // Climbs from the full path until something exists. With just /srv present, /srv/a/b collects
  // /srv/a/b and then /srv/a.
  while (!at.empty() && at != "/") {
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      break;
    }
    if (errno != ENOENT) return errno;
    missing.push_back(at);
    const auto cut = at.find_last_of('/');
    // A relative name without a slash becomes empty here, which ends the climb.
    at = cut == std::string::npos ? std::string() : at.substr(0, cut);
  }
  // Outermost first.
  std::reverse(missing.begin(), missing.end());
  for (const auto& d : missing) {
    // EEXIST is passed over because another process may have been quicker, and because "a//b"
    // yields both "a" and "a/", the second of which exists by then.
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Owns one open descriptor and closes it at the end of the scope. Copying is ruled out, since two
// owners would close the same number twice.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The directory itself, opened without following a final symbolic link; the root is refused.
Result<int> openOwnDirectory(const std::string& dir) {
  // O_NOFOLLOW concerns the last part of the path; links among the parents are still followed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Linux names a final link "not a directory" when both flags are given.
    struct stat link {};
    if (e == ENOTDIR && ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) e = ELOOP;
    return Fail(errors::Errorf("install: refusing %s: %w", dir, errors::FromErrno(e)));
  }
  struct stat own {
  }, root{};
  if (::fstat(fd, &own) != 0 || ::stat("/", &root) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(errors::Errorf("install: refusing %s: %w", dir, errors::FromErrno(e)));
  }
  // Device and inode are compared, not the text, so a path like "/tmp/.." is recognised as the
  // root too.
  if (own.st_dev == root.st_dev && own.st_ino == root.st_ino) {
    ::close(fd);
    return Fail(errors::Errorf("install: refusing %s: %w", dir, kErrRootDirectory));
  }
  // The descriptor now belongs to the caller, who has to close it.
  return fd;
}

// The numeric id of the group; empty when the system does not know it.
std::optional<gid_t> lookupGroup(const std::string& name) {
  std::vector<char> buf(16384);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int e = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
    // The buffer doubles from 16 KiB up to 16 MiB, ten times at most; after that the group counts
    // as unknown, as it does on other lookup errors.
    if (e == ERANGE && buf.size() < (std::size_t{1} << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (e != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

Error handOverFailure(const std::string& dir, std::string_view group, const Error& cause, std::string_view platform) {
  const std::string_view hint =
      platform == "windows" ? "start /wait \"\" veltrano.exe install-datadir" : "sudo veltrano install-datadir";
  return errors::Errorf("install: cannot hand %s to the group %q: %w\nThis step needs administrator rights:\n    %s",
                        dir, group, cause, hint);
}

}  // namespace

Error Apply(std::string_view directory, std::string_view group, std::optional<mode_t> mode, std::string_view platform) {
  // "//" is cut down to "/" and not to nothing, so it meets the root check. Other trailing slashes
  // have to go because with one the open would follow a final link in spite of O_NOFOLLOW.
  std::string dir(text::TrimSpace(directory));
  if (dir.empty()) return kErrNoDirectory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (int e = makeAll(dir)) return errors::Errorf("install: cannot create %s: %w", dir, errors::FromErrno(e));
  const bool set_mode = mode.has_value() && *mode != 0;
  if (group.empty() && !set_mode) return Error();

  auto fd = openOwnDirectory(dir);
  if (!fd) return fd.error();
  // From here on, each return closes the directory.
  descriptor own(*fd);
  if (!group.empty()) {
    // The group change is not available to the Windows program.
    if (platform == "windows") return handOverFailure(dir, group, errors::FromErrno(ENOTSUP), platform);
    const std::string name(group);
    auto id = lookupGroup(name);
    if (!id) {
      return errors::Errorf(
          "install: the group %q does not exist on this system.\nIt is created by the installation package; on "
          "Linux:\n    sudo groupadd --system %s",
          name, name);
    }
    // The id that chown reads as "leave the group" cannot be handed over.
    if (*id == static_cast<gid_t>(-1)) {
      return errors::Errorf("install: the group %q has an unusable id %q", name, std::to_string(*id));
    }
    // A user id of -1 leaves the owner as it is.
    if (::fchown(own.get(), static_cast<uid_t>(-1), *id) != 0) {
      return handOverFailure(dir, group, errors::FromErrno(errno), platform);
    }
  }
  // The mode comes after the group: the other way round, 02770 would briefly open the directory to
  // its former group.
  if (set_mode && ::fchmod(own.get(), *mode) != 0) {
    return errors::Errorf("install: cannot set the mode of %s: %w", dir, errors::FromErrno(errno));
  }
  return Error();
}

}  // namespace veltrano::install
