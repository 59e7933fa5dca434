// The built veltrano-server as a process: its words, its headless start in a fresh HOME, its stop.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltrano::serverstart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct outcome {
  int code = -1;
  std::string out, err;
};

class Program : public ::testing::Test {
 protected:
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
  std::vector<std::string> environment() const {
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
    std::vector<std::string> argv = {VT_SERVER_PROGRAM};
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

  std::string manifest() const { return home_ + "/.config/veltrano-server/veltrano.env"; }
  bool homeEmpty() const { return fs::is_empty(home_); }

  std::string home_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

constexpr std::string_view kRefused = "Veltrano konnte nicht gestartet werden.\nVeltrano could not be started.\n\n";

TEST_F(Program, WordsAnswerOrAreRefused) {
  struct row {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string known = "\xE2\x80\x94 bekannt sind install-config, install-datadir\n";
  const std::vector<row> rows = {
      {{" -v "}, 0, "Veltrano ", ""},
      {{"--version"}, 0, "Veltrano ", ""},
      {{"-V"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"-V\" " + known},
      {{"Version"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"Version\" " + known},
      {{"foo"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"foo\" " + known},
      {{"foo\x1b[2J"}, 1, "", std::string(kRefused) + "veltrano: unbekannter Befehl \"foo\\x1b[2J\" " + known},
  };
  for (const auto& r : rows) {
    const outcome o = run(r.args);
    EXPECT_EQ(o.code, r.code) << r.args[0] << ": " << o.err;
    EXPECT_TRUE(o.out.starts_with(r.out)) << r.args[0] << ": " << o.out;
    EXPECT_EQ(o.err, r.err) << r.args[0];
    if (r.code == 0) {
      EXPECT_NE(o.out.find(" (gebaut "), std::string::npos) << o.out;
      EXPECT_TRUE(o.out.ends_with(")\n")) << o.out;
    }
    // Neither answering nor refusing starts anything.
    EXPECT_TRUE(homeEmpty()) << r.args[0];
  }
}

TEST_F(Program, InstallConfigWritesTheManifestAndRefusesAForeignOne) {
  outcome o = run({"install-config", "extra"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, manifest() + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(manifest()));

  // A manifest this installation did not write stays as it is.
  { std::ofstream(manifest()) << "VELTRANO_DEPLOYMENT='desktop'\n"; }
  o = run({"install-config"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with(kRefused)) << o.err;
  EXPECT_NE(o.err.find("user configuration differs; it was not overwritten"), std::string::npos) << o.err;
}

TEST_F(Program, HeadlessStartWritesTheInstallationAndStopsOnSigterm) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{""}, std::vector<std::string>{"-psn_0_12345"}}) {
    spawn(args);
    ASSERT_TRUE(awaitWindow()) << finish().err;
    EXPECT_TRUE(fs::exists(manifest()));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const outcome o = finish();
    EXPECT_EQ(o.code, 0) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(o.err, "") << (args.empty() ? "(none)" : args[0]);
  }
}

}  // namespace
}  // namespace veltrano::serverstart
