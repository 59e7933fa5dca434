// The process tests of the two programs: the built program run in a fresh HOME without a display.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltrano::cmd::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct outcome {
  int code = -1;
  std::string out, err;
};

// The built program as a process in a fresh HOME: spawned with its arguments, its streams read to their
// end.
class ProgramTest : public ::testing::Test {
 protected:
  explicit ProgramTest(std::string program) : program_(std::move(program)) {}

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-program-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)finish();
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // A fresh HOME, no display, no settings of the program but crash reporting switched off.
  virtual std::vector<std::string> environment() const {
    std::vector<std::string> env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "VELTRANO_SENTRY_ENABLED=false"};
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    return env;
  }

  void spawn(const std::vector<std::string>& args) {
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto env = environment();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> a, e;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  // Reads both streams to their end and waits for the process.
  outcome finish() {
    outcome o;
    std::vector<pollfd> fds = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* into[] = {&o.out, &o.err};
    int open = 2;
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), 60000) <= 0) break;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          into[i]->append(buf, static_cast<std::size_t>(n));
          continue;
        }
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

  outcome run(const std::vector<std::string>& args) {
    spawn(args);
    return finish();
  }

  // True once the process has its own SIGTERM handler, that is once its window runs.
  bool catchesTerm() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("SigCgt:")) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1U;
    }
    return false;
  }
  bool awaitWindow() const {
    for (int i = 0; i < 3000; ++i) {
      if (catchesTerm()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool homeEmpty() const { return fs::is_empty(home_); }

  std::string program_;
  std::string home_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

inline constexpr std::string_view kRefused =
    "Veltrano konnte nicht gestartet werden.\nVeltrano could not be started.\n\n";

}  // namespace veltrano::cmd::testing
