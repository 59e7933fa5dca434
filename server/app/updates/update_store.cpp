// The update store: one folder per verified release, assembled in a temporary folder and moved into
// place whole.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/app/updates/update_service.h"

namespace veltrano::app {

namespace {

namespace fs = std::filesystem;

// A stored text of at most limit + 1 bytes (more fails the release's own size check).
Result<std::string> readStored(const std::string& path, std::int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::Errorf("open %s: %s", path, std::strerror(errno)));
  // The extra byte makes an oversized file visible: with a limit of 10, a 50-byte file yields 11
  // bytes, not a cut that looks complete.
  std::string out(static_cast<std::size_t>(limit) + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the code of the failed read is kept first.
      const int code = errno;
      ::close(fd);
      return Fail(errors::Errorf("read %s: %s", path, std::strerror(code)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the unused zero bytes; an empty file yields an empty string, not an error.
  out.resize(got);
  return out;
}

// Creates the file readable by its owner alone. O_EXCL makes an existing file an error, so nothing
// already stored is overwritten.
Error writeStored(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Errorf("open %s: %s", path, std::strerror(errno));
  bool ok = true;
  for (std::size_t done = 0; ok && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the data, so the loop goes on from done. Zero bytes written
    // counts as failure, which keeps the loop from spinning.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int code = errno;
  // close() stands first in the condition so that it runs after a failed write too; its own
  // failure also fails the call.
  if (::close(fd) != 0 || !ok) return errors::Errorf("write %s: %s", path, std::strerror(ok ? errno : code));
  return {};
}

// Removes the temporary folder of a fetch on every way out.
struct TempFolder {
  // An empty path means there is nothing to remove; fetch() clears it once the folder has been
  // moved.
  std::string path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

// The folder name is the version's text, which prune() parses back to decide what to keep.
std::string updateService::versionDir(const updates::Version& v) const { return dir_ + "/" + v.String(); }

// Rebuilds the release from the stored sums and signature on each call, passing both through
// NewRelease with key_, so nothing is cached between calls. One listed file missing from the
// folder fails the whole release.
Result<updates::Release> updateService::release(const updates::Version& version) const {
  if (!enabled_ || version.IsZero()) return Fail(updates::kErrNoKey);
  const std::string dir = versionDir(version);
  auto sums = readStored(dir + "/SHA256SUMS", updates::kSumsLimit);
  if (!sums) return Fail(sums.error());
  auto sig = readStored(dir + "/SHA256SUMS.sig", updates::kSumsLimit);
  if (!sig) return Fail(sig.error());
  auto r = updates::NewRelease(key_, version, *sums, *sig);
  if (!r) return Fail(r.error());
  for (const auto& [name, digest] : r->Sums) {
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0)
      return Fail(errors::Errorf("stat %s/%s: %s", dir, name, std::strerror(errno)));
  }
  return r;
}

// Everything is gathered in a temporary folder first, so a failed download leaves an earlier copy
// of this version untouched.
Error updateService::fetch(const Context& ctx, const updates::Version& version) {
  auto r = source_->Release(ctx, version);
  if (!r) return r.error();
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return errors::Errorf("update store: cannot create %s: %s", dir_, std::strerror(errno));
  // The temporary folder sits inside dir_ because rename() cannot move a folder across file
  // systems. mkdtemp() replaces the X characters in place, so tmpl holds the real name afterwards.
  std::string tmpl = dir_ + "/.v" + version.String() + ".XXXXXX";
  if (!::mkdtemp(tmpl.data())) return errors::Errorf("update store: cannot create %s: %s", tmpl, std::strerror(errno));
  TempFolder tmp{tmpl};
  if (Error err = writeStored(tmp.path + "/SHA256SUMS", r->SumsText)) return err;
  if (Error err = writeStored(tmp.path + "/SHA256SUMS.sig", r->Signature)) return err;
  // Collected before the first download so that the total is known: three packages report 0, 1, 2
  // and 3 of 3.
  std::vector<updates::Platform> wanted;
  for (const auto& p : updates::Platforms())
    if (r->Has(p)) wanted.push_back(p);
  const auto total = static_cast<std::int64_t>(wanted.size());
  progress(0, total);
  std::int64_t done = 0;
  for (const auto& p : wanted) {
    if (Error err = source_->Download(ctx, *r, p, tmp.path + "/" + p.PackageName(version))) return err;
    progress(++done, total);
  }
  const std::string target = versionDir(version);
  std::error_code ec;
  // rename() refuses a target folder that is not empty, so an earlier copy must go first. A target
  // that does not exist is no error here.
  fs::remove_all(target, ec);
  if (ec) return errors::Errorf("update store: cannot replace %s: %s", target, ec.message());
  if (::rename(tmp.path.c_str(), target.c_str()) != 0)
    return errors::Errorf("update store: cannot move %s into place: %s", target, std::strerror(errno));
  // The folder now lives under its final name, so the destructor has nothing left to remove.
  tmp.path.clear();
  prune(version);
  return {};
}

// Deletes stored versions other than the one just fetched, the running one, and the latest and
// held ones if set. The running version must stay because ClientHandler() serves its packages.
void updateService::prune(const updates::Version& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  updates::Version latest, held;
  {
    // The lock covers just the two copies, so the slow folder deletions run without it.
    std::lock_guard lock(mu_);
    latest = latest_;
    held = held_;
  }
  for (const auto& entry : it) {
    // Entries whose names do not parse as a version are left alone.
    auto v = updates::ParseVersion(entry.path().filename().string());
    if (!v || *v == keep || *v == running_ || (!latest.IsZero() && *v == latest) || (!held.IsZero() && *v == held))
      continue;
    // The error is ignored, so a folder that cannot be deleted does not fail the fetch and is
    // tried again at the next prune.
    fs::remove_all(entry.path(), ec);
  }
}

// Goes through release(), so a path is returned only if the sums and signature were accepted and
// the listed files are present. The digest returned is the one from the sums.
Result<updateService::storedPackage> updateService::packagePath(const updates::Version& version, std::string_view os,
                                                                std::string_view arch) const {
  auto r = release(version);
  if (!r) return Fail(r.error());
  const std::string name = updates::Platform{std::string(os), std::string(arch)}.PackageName(version);
  auto it = r->Sums.find(name);
  if (it == r->Sums.end()) return Fail(updates::kErrNoProgram);
  return storedPackage{versionDir(version) + "/" + name, it->second};
}

}  // namespace veltrano::app
