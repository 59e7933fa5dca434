#include "server/internal/install/install.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrano::install {
namespace {

// mkdir -p with 0700 for every directory made; the errno of the first failure.
int makeAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  std::vector<std::string> missing;
  std::string at = dir;
  while (!at.empty() && at != "/") {
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      break;
    }
    if (errno != ENOENT) return errno;
    missing.push_back(at);
    const auto cut = at.find_last_of('/');
    at = cut == std::string::npos ? std::string() : at.substr(0, cut);
  }
  // Outermost first.
  std::reverse(missing.begin(), missing.end());
  for (const auto& d : missing) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

}  // namespace

Error Apply(std::string_view directory, std::string_view group, std::optional<mode_t> mode, std::string_view platform) {
  if (directory.empty()) return kErrNoDirectory;
  std::string dir(directory);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (int e = makeAll(dir)) return errors::Errorf("install: cannot create %s: %w", dir, errors::FromErrno(e));
  if (!group.empty()) {
    if (platform == "windows") {
      return errors::Errorf("install: cannot hand %s to the group %s here; run the install step as administrator", dir,
                            group);
    }
    const std::string name(group);
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return errors::Errorf("install: cannot create %s: %w", dir, errors::Errorf("unknown group %q", name));
    }
    if (::chown(dir.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0) {
      return errors::Errorf("install: cannot create %s: %w", dir, errors::FromErrno(errno));
    }
  }
  if (mode && ::chmod(dir.c_str(), *mode) != 0) {
    return errors::Errorf("install: cannot set the mode of %s: %w", dir, errors::FromErrno(errno));
  }
  return Error();
}

}  // namespace veltrano::install
