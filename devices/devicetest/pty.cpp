/*
 * Supplies the process helpers that the device fixtures share, and a pair of joined
 * pseudo-terminals for serial tests. socat links the two ends, and a responder program takes the
 * BalancePath end with a transcript and a log path. The fixture follows the responder through that
 * log: its existence means ready, and its size tells how much has been read. Children are killed
 * and reaped before their directory is removed.
 */
#include "devices/devicetest/pty.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"

extern char** environ;

namespace veltrano::devicetest {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ready is called before the clock is checked, so a condition that already holds succeeds whatever
// the limit.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

std::string PtySkipReason() {
  if (::geteuid() != 0) return "pseudo-serial fixture: needs root (scripts/test runs the tests as root)";
  return "";
}

std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // Daemons such as cupsd live in sbin directories that PATH often leaves out. They are appended,
  // so a match in PATH still wins.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream s(dirs);
  std::string dir;
  while (std::getline(s, dir, ':')) {
    const std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output and error open the file separately, each with its own offset; O_APPEND keeps
  // them from overwriting each other. It also means that a log used again keeps its older text.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(errors::Errorf("spawn %s: %w", argv[0], errors::FromErrno(rc)));
  return pid;
}

void KillChild(pid_t& pid) {
  // The guard is more than a shortcut: kill with 0 or -1 would signal a whole process group or
  // every process it may reach. Resetting pid to -1 below makes a second call do nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

Result<std::unique_ptr<PtyPair>> PtyPair::Start() {
  const std::string socat = FindProgram("socat");
  if (socat.empty()) return Fail(errors::New("pseudo-serial fixture: socat is missing (Debian package socat)"));
  char tmpl[] = "/tmp/vt-pty.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(errors::Errorf("pseudo-serial fixture: %w", errors::FromErrno(errno)));
  std::unique_ptr<PtyPair> p(new PtyPair());
  p->dir_ = tmpl;
  auto pid =
      Spawn({socat, "-d", "-d", "pty,raw,echo=0,link=" + p->ScalePath(), "pty,raw,echo=0,link=" + p->BalancePath()},
            p->dir_ + "/socat.log");
  if (!pid) return Fail(pid.error());
  p->socat_ = *pid;
  const auto linked = [&p] {
    // stat follows the links, so both must lead to an existing device.
    struct stat st {};
    return ::stat(p->ScalePath().c_str(), &st) == 0 && ::stat(p->BalancePath().c_str(), &st) == 0;
  };
  if (!WaitUntil(linked, std::chrono::seconds(5))) {
    return Fail(errors::Errorf("pseudo-serial fixture: socat made no pty pair: %s", ReadFile(p->dir_ + "/socat.log")));
  }
  return p;
}

PtyPair::~PtyPair() {
  KillChild(responder_);
  KillChild(socat_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Error PtyPair::StartResponder(std::string_view transcript) {
  KillChild(responder_);
  const std::string script = dir_ + "/transcript", log = dir_ + "/read.log";
  std::ofstream(script, std::ios::binary | std::ios::trunc) << transcript;
  // The log's existence is the ready signal, so one left by an earlier responder would end the
  // wait at once.
  std::filesystem::remove(log);
  auto pid = Spawn({VT_SCALE_RESPONDER, BalancePath(), script, log}, dir_ + "/responder.log");
  if (!pid) return pid.error();
  responder_ = *pid;
  // The log file exists once the responder holds the line.
  if (!WaitUntil([&log] { return ::access(log.c_str(), F_OK) == 0; }, std::chrono::seconds(5))) {
    return errors::Errorf("pseudo-serial fixture: the responder did not start: %s", ReadFile(dir_ + "/responder.log"));
  }
  return Error();
}

std::string PtyPair::WaitRead(std::size_t n) {
  const std::string log = dir_ + "/read.log";
  // The wait's result is not passed on: after five seconds the caller gets what has arrived,
  // perhaps fewer than n bytes.
  WaitUntil([&] { return ReadFile(log).size() >= n; }, std::chrono::seconds(5));
  return ReadFile(log);
}

std::string PtyPair::StopResponder() {
  // Once the responder is reaped it can add nothing more, so the text read here is its final log.
  KillChild(responder_);
  return ReadFile(dir_ + "/read.log");
}

void PtyPair::KillSocat() { KillChild(socat_); }

}  // namespace veltrano::devicetest
