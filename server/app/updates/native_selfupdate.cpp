/*
 * Swaps the program for a new copy by renames beside it, starts that copy and then has the window
 * closed. installAndRelaunchAt sets the order: check for a quit function, replaceProgram, start,
 * quit; a failed start goes to rollbackProgram instead. File steps arrive through programFiles, so
 * the order stays the same whichever steps are given. startSuccessor leaves its pid in the
 * successor's environment, and AwaitUpdatedPredecessor reads it there. The quit function is the
 * only state shared between threads, held under quitMu.
 */
#include "server/app/updates/native_selfupdate.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "server/app/installation/native_fs.h"
#include "server/app/updates/update_service.h"

extern char** environ;

namespace veltrano::app {
namespace {

std::mutex quitMu;
std::function<void()> quitFn;

Error osError(std::string_view op, const std::string& path, int code) {
  return errors::Errorf("%s %s: %w", op, path, errors::FromErrno(code));
}

// A path that does not exist is no error for remove_all, so callers can clear leftovers without
// looking first.
Error removeAllReal(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return osError("remove", path, ec.value());
  return {};
}

// rename replaces an existing file but fails on a directory that is not empty, so callers clear
// the destination beforehand.
Error renameReal(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return errors::Errorf("rename %s %s: %w", from, to, errors::FromErrno(errno));
  }
  return {};
}

Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return osError("mkdir", dir, ec.value());
  ::chmod(dir.c_str(), 0755);
  return {};
}

// Copies one walked entry (lstat'ed as st) to its place under the target.
Error copyEntry(const std::string& path, const std::string& rel, const struct stat& st, const std::string& target) {
  // The root is called "." and becomes the target itself; below it, "lib/run" with target
  // "/opt/app.new" gives "/opt/app.new/lib/run".
  std::string to = rel == "." ? target : joinPath(target, rel);
  if (S_ISDIR(st.st_mode)) return mkdirAll(to);
  if (S_ISREG(st.st_mode)) return copyFile(path, to, st.st_mode & 0777);
  return errors::Errorf("selfupdate: unexpected entry %s", rel);
}

Error walkCopy(const std::string& dir, const std::string& rel, const std::string& target) {
  auto names = listDir(dir);
  // EIO stands in when listDir leaves errno at zero, so the error still carries a code.
  if (!names) return osError("open", dir, errno ? errno : EIO);
  for (const auto& name : *names) {
    std::string path = joinPath(dir, name);
    std::string childRel = rel == "." ? name : joinPath(rel, name);
    struct stat st {};
    if (int e = lookUp(path, &st); e != 0) return osError("lstat", path, e);
    // The entry comes before its children: a directory must exist in the target before walkCopy
    // fills it.
    if (Error err = copyEntry(path, childRel, st, target)) return err;
    if (S_ISDIR(st.st_mode)) {
      if (Error err = walkCopy(path, childRel, target)) return err;
    }
  }
  return {};
}

}  // namespace

void OnNativeQuit(std::function<void()> quit) {
  std::lock_guard lock(quitMu);
  quitFn = std::move(quit);
}

bool requestNativeQuitAvailable() {
  std::lock_guard lock(quitMu);
  return static_cast<bool>(quitFn);
}

bool requestNativeQuit() {
  std::function<void()> quit;
  {
    std::lock_guard lock(quitMu);
    // Copied so that the lock is released before the function runs; it may then call OnNativeQuit
    // itself without a deadlock.
    quit = quitFn;
  }
  if (!quit) return false;
  std::thread(std::move(quit)).detach();
  return true;
}

programFiles realProgramFiles() { return {&removeAllReal, &renameReal, &copyTree}; }

Result<std::string> installedProgram() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink writes no terminating zero, so the string takes its length from n.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Fail(osError("readlink", "/proc/self/exe", errno));
  std::string path(buf.data(), static_cast<std::size_t>(n));
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  return path;
}

Error copyFile(const std::string& source, const std::string& target, mode_t permission) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return osError("open", source, errno);
  // O_EXCL makes an existing target an error instead of writing into it. Owner read and write are
  // added to the mode: 0400 becomes 0600, while 0755 stays as it is.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (permission & 0777) | 0600);
  if (out < 0) {
    Error err = osError("open", target, errno);
    ::close(in);
    return err;
  }
  Error err;
  char buf[64 * 1024];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = osError("read", source, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so off advances until all n are out. A failure leaves
    // just this inner loop; the outer one then stops because err is set.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = osError("write", target, errno);
        break;
      }
      off += w;
    }
  }
  ::close(in);
  // Flushed before the caller renames the copy, so the program's name does not point at data still
  // waiting to reach the disk.
  if (!err && ::fsync(out) != 0) err = osError("sync", target, errno);
  // An error from closing counts too, but does not hide an earlier one.
  if (::close(out) != 0 && !err) err = osError("close", target, errno);
  return err;
}

Error copyTree(const std::string& source, const std::string& target) {
  struct stat st {};
  if (int e = lookUp(source, &st); e != 0) return osError("lstat", source, e);
  if (Error err = copyEntry(source, ".", st, target)) return err;
  if (S_ISDIR(st.st_mode)) return walkCopy(source, ".", target);
  return {};
}

// With v1 at P and v2 as source: v2 is copied to P.new, P becomes P.old, P.new becomes P, and the
// source is removed. Copying first lets the source lie on another file system, where rename would
// fail; both renames stay within one folder. P.old is kept on success because rollbackProgram
// needs it.
Error replaceProgram(const std::string& source, const std::string& target, const programFiles& files) {
  const std::string fresh = target + ".new", old = target + ".old";
  // Leftovers of an interrupted run would make copyFile fail on O_EXCL.
  if (Error err = files.removeAll(fresh)) return err;
  if (Error err = files.copyTree(source, fresh)) {
    (void)files.removeAll(fresh);
    return errors::Errorf("selfupdate: copying the new program: %w", err);
  }
  // Cleared only once the copy is complete, so a failed copy leaves the earlier P.old in place.
  if (Error err = files.removeAll(old)) {
    (void)files.removeAll(fresh);
    return err;
  }
  if (Error err = files.rename(target, old)) {
    (void)files.removeAll(fresh);
    return errors::Errorf("selfupdate: moving the running program aside: %w", err);
  }
  if (Error err = files.rename(fresh, target)) {
    // If putting back fails as well, P is absent; P.new and P.old are both left, since they hold
    // the only copies beside it.
    if (Error back = files.rename(old, target)) return errors::Join({err, back});
    (void)files.removeAll(fresh);
    return errors::Errorf("selfupdate: moving the new program into place: %w", err);
  }
  (void)files.removeAll(source);
  return {};
}

// Needs the P.old that replaceProgram left. The program that would not start is kept as P.failed;
// if the second rename fails, nothing stands at P.
Error rollbackProgram(const std::string& target, const programFiles& files) {
  const std::string failed = target + ".failed";
  (void)files.removeAll(failed);
  if (Error err = files.rename(target, failed)) return err;
  return files.rename(target + ".old", target);
}

Error startSuccessor(const std::string& target) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kUpdatedFromPidKey) + "=" + std::to_string(::getpid()));
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not grow after this point.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = target;
  char* argv[] = {program.data(), nullptr};

  std::string dir = std::filesystem::path(target).parent_path().string();
  if (dir.empty()) dir = ".";
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // A session of its own detaches the successor from this process's terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return errors::Errorf("selfupdate: starting the new program: %w", osError("fork/exec", target, rc));
  }
  return {};
}

void waitForExit(pid_t pid, time::Duration limit) {
  // A pidfd also works for a process that is not a child, which waitpid cannot wait for, and it
  // becomes readable when the process ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew in each round, so a poll interrupted by a signal does not extend the limit.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}

void AwaitUpdatedPredecessor() {
  const std::string key(kUpdatedFromPidKey);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return;
  // Copied first, because unsetenv may invalidate what getenv returned.
  std::string text = value;
  ::unsetenv(key.c_str());
  if (text.empty()) return;
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be a number: "12x" stops at the x and is ignored.
  if (ec != std::errc() || end != text.data() + text.size()) return;
  // Waiting for the own pid would use up the full limit.
  if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) return;
  waitForExit(static_cast<pid_t>(pid), kPredecessorWait);
}

Error installAndRelaunchAt(const std::string& source, const std::string& target, const programFiles& files,
                           const std::function<Error(const std::string&)>& start) {
  // Checked before any file is touched: without a quit function this process would keep running
  // beside its successor.
  if (!requestNativeQuitAvailable()) return errors::New("selfupdate: no native window to restart");
  if (Error err = replaceProgram(source, target, files)) return err;
  if (Error err = start(target)) {
    if (Error back = rollbackProgram(target, files)) return errors::Join({err, back});
    return err;
  }
  requestNativeQuit();
  return {};
}

Error installAndRelaunch(const std::string& program) {
  auto target = installedProgram();
  if (!target) return target.error();
  return installAndRelaunchAt(program, *target, realProgramFiles(), &startSuccessor);
}

}  // namespace veltrano::app
