/*
 * Runs a throwaway cupsd for printer tests. Start checks the tools, builds a directory with its
 * own configuration and capture backend, points CUPS_SERVER at the socket, spawns the daemon and
 * polls lpstat until it answers. The queue methods then go through Run, which calls the command
 * line tools in that environment, and documents sent to a capture queue land in the file OutputOf
 * names. CUPS_SERVER belongs to the whole process, so the instance started last decides where the
 * tools connect.
 */
#include "devices/devicetest/cups.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devices/devicetest/pty.h"

namespace veltrano::devicetest {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Error WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only at the flush is still caught by the
  // stream test below.
  out.close();
  if (!out) return errors::Errorf("private cupsd: cannot write %s", path);
  return {};
}

// The program's exit status, or -1 when it could not be run.
int RunAndWait(const std::vector<std::string>& argv, const std::string& log) {
  auto pid = Spawn(argv, log);
  if (!pid) return -1;
  int status = 0;
  ::waitpid(*pid, &status, 0);
  // A program ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string CupsSkipReason() {
  if (::geteuid() != 0) return "private cupsd: needs root (cupsd starts as root and runs its jobs as lp)";
  return "";
}

Result<std::unique_ptr<PrivateCups>> PrivateCups::Start() {
  const std::string cupsd = FindProgram("cupsd");
  if (cupsd.empty()) return Fail(errors::New("private cupsd: cupsd is missing (Debian package cups-daemon)"));
  for (const char* tool : {"lpadmin", "lpstat", "cupsdisable", "cupsreject"}) {
    if (FindProgram(tool).empty()) {
      return Fail(errors::Errorf("private cupsd: %s is missing (Debian package cups-client)", tool));
    }
  }
  const group* lp = ::getgrnam("lp");
  if (lp == nullptr) return Fail(errors::New("private cupsd: no group lp (Debian package cups-daemon makes it)"));
  char tmpl[] = "/tmp/vt-cups.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(errors::Errorf("private cupsd: %w", errors::FromErrno(errno)));
  // The object owns the directory once dir_ is set, so an early return below removes it through
  // the destructor.
  std::unique_ptr<PrivateCups> c(new PrivateCups());
  c->dir_ = tmpl;
  // mkdtemp makes the directory for its owner alone. Jobs run as lp, so that group gets read and
  // search access to reach what is inside.
  if (::chown(tmpl, 0, lp->gr_gid) != 0 || ::chmod(tmpl, 0750) != 0) {
    return Fail(errors::Errorf("private cupsd: %s: %w", c->dir_, errors::FromErrno(errno)));
  }
  const std::string& d = c->dir_;
  std::error_code ec;
  for (const char* sub : {"log", "spool", "cache", "state", "tmp", "bin", "bin/backend", "bin/filter"}) {
    std::filesystem::create_directory(d + "/" + sub, ec);
  }
  // cupsd's own helpers stay the system's; the one backend is the capture below.
  std::filesystem::create_directory_symlink("/usr/lib/cups/daemon", d + "/bin/daemon", ec);
  if (ec) return Fail(errors::Errorf("private cupsd: %s", ec.message()));
  // A file: device prints nothing without a filter, and the filters come with the full cups package;
  // the capture backend appends each document to the path of its URI. Mode 0700: cupsd runs it as root,
  // which may write into the directory.
  Error err = WriteAll(d + "/bin/backend/capture",
                       "#!/bin/sh\n"
                       "[ $# -eq 0 ] && { echo 'file capture \"Unknown\" \"Capture\"'; exit 0; }\n"
                       "out=\"${DEVICE_URI#capture:}\"\n"
                       "if [ -n \"$6\" ]; then cat \"$6\" >> \"$out\"; else cat >> \"$out\"; fi\n");
  // Each step from here runs only while err is empty, so the first failure is the one returned.
  if (!err && ::chmod((d + "/bin/backend/capture").c_str(), 0700) != 0) {
    err = errors::Errorf("private cupsd: %w", errors::FromErrno(errno));
  }
  if (!err)
    err = WriteAll(d + "/cupsd.conf", "Listen " + d +
                                          "/cups.sock\n"
                                          "Browsing No\nWebInterface No\nLogLevel warn\n"
                                          "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                                          "<Location /admin>\n  Order allow,deny\n  Allow localhost\n</Location>\n");
  if (!err) {
    err = WriteAll(d + "/cups-files.conf",
                   "User lp\nGroup lp\nSystemGroup root\nFileDevice Yes\n"
                   "ServerRoot " +
                       d + "\nServerBin " + d + "/bin\nRequestRoot " + d + "/spool\nCacheDir " + d +
                       "/cache\n"
                       "StateDir " +
                       d + "/state\nTempDir " + d +
                       "/tmp\n"
                       "ErrorLog " +
                       d + "/log/error_log\nAccessLog " + d +
                       "/log/access_log\n"
                       "PageLog " +
                       d + "/log/page_log\n");
  }
  if (err) return Fail(err);
  // Read before setenv overwrites it. The flag is kept beside the text so that the destructor can
  // tell a variable that was unset from one that was empty.
  if (const char* prev = std::getenv("CUPS_SERVER")) {
    c->hadServer_ = true;
    c->previousServer_ = prev;
  }
  ::setenv("CUPS_SERVER", c->Socket().c_str(), 1);
  // With -f cupsd stays in the foreground, so the pid from Spawn remains the daemon's own and can
  // be polled and killed.
  auto pid = Spawn({cupsd, "-f", "-c", d + "/cupsd.conf", "-s", d + "/cups-files.conf"}, d + "/log/cupsd.out");
  if (!pid) return Fail(pid.error());
  c->cupsd_ = *pid;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The exit status alone does not settle it: the output must also contain "scheduler is running",
  // which "scheduler is not running" does not match.
  while (RunAndWait({FindProgram("lpstat"), "-r"}, d + "/log/lpstat.out") != 0 ||
         ReadAll(d + "/log/lpstat.out").find("scheduler is running") == std::string::npos) {
    int status = 0;
    // Notices a cupsd that has already exited, so the loop need not run out its ten seconds. This
    // call reaps the child, so the pid is cleared; the number may be reused, and the destructor's
    // KillChild would otherwise signal another process.
    if (::waitpid(c->cupsd_, &status, WNOHANG) == c->cupsd_) {
      c->cupsd_ = -1;
      return Fail(errors::Errorf("private cupsd: cupsd ended: %s%s", ReadAll(d + "/log/cupsd.out"),
                                 ReadAll(d + "/log/error_log")));
    }
    if (std::chrono::steady_clock::now() > end) {
      return Fail(errors::Errorf("private cupsd: the scheduler did not start: %s", ReadAll(d + "/log/error_log")));
    }
    // Spawn appends to its log, so the old answer is removed and each round reads only its own
    // output.
    std::filesystem::remove(d + "/log/lpstat.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return c;
}

PrivateCups::~PrivateCups() {
  // The daemon ends before its directory is deleted, so cupsd is no longer using the files by
  // then.
  Stop();
  if (hadServer_) {
    ::setenv("CUPS_SERVER", previousServer_.c_str(), 1);
  } else {
    ::unsetenv("CUPS_SERVER");
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void PrivateCups::Stop() { KillChild(cupsd_); }

Error PrivateCups::Run(const std::vector<std::string>& argv) const {
  // Spawn wants a path and does not search for the program, so the tool's name is replaced by what
  // FindProgram returns. argv must hold at least that name.
  std::vector<std::string> full = argv;
  full[0] = FindProgram(argv[0]);
  if (full[0].empty()) return errors::Errorf("private cupsd: %s is missing (Debian package cups-client)", argv[0]);
  const std::string log = dir_ + "/log/tool.out";
  std::filesystem::remove(log);
  if (RunAndWait(full, log) != 0) return errors::Errorf("private cupsd: %s failed: %s", argv[0], ReadAll(log));
  return {};
}

Error PrivateCups::AddRawQueue(const std::string& name) {
  // The place of -E matters: after -p it enables the queue and lets it accept jobs, while ahead of
  // it lpadmin reads it as a request for encryption. For name "q" the device URI is
  // capture:DIR/q.out.
  return Run({"lpadmin", "-p", name, "-E", "-v", "capture:" + OutputOf(name), "-m", "raw"});
}

Error PrivateCups::AddPPDQueue(const std::string& name, const std::string& ppd) {
  const std::string path = dir_ + "/" + name + ".ppd";
  if (Error err = WriteAll(path, ppd)) return err;
  return Run({"lpadmin", "-p", name, "-E", "-v", "capture:" + OutputOf(name), "-P", path});
}

Error PrivateCups::AddIPPQueue(const std::string& name, const std::string& uri) {
  // The system's ipp backend beside the capture one, for a driverless queue of a real IPP printer.
  std::error_code ec;
  const std::string backend = dir_ + "/bin/backend/ipp";
  // A second IPP queue reuses the link, since creating it again would fail.
  if (!std::filesystem::is_symlink(backend, ec)) {
    std::filesystem::create_symlink("/usr/lib/cups/backend/ipp", backend, ec);
    if (ec) return errors::Errorf("private cupsd: %s", ec.message());
  }
  return Run({"lpadmin", "-p", name, "-E", "-v", uri, "-m", "everywhere"});
}

std::string PrivateCups::OutputOf(const std::string& name) const { return dir_ + "/" + name + ".out"; }

}  // namespace veltrano::devicetest
