// scripts/run as a process over the built veltrano-server for the process tests: a fresh HOME, a free
// port, the printed address and the demonstration sign-in; SIGINT stops it in order.
#pragma once

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/http/client.h"
#include "base/json/value.h"
#include "desktop/cmd/program_test.h"
#include "server/app/native/native_application.h"

namespace veltrano::serverstart::runtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous limits: a sanitizer build starts, migrates and seeds slowly. Reaching one is a failure, never
// a timing assertion.
inline constexpr auto kReadyLimit = 270s;
inline constexpr auto kStopLimit = 120s;
inline constexpr auto kRequestLimit = 120s;
inline constexpr std::string_view kReadyLine = "sign in as demo@veltrano.example";
inline constexpr std::string_view kSetUpLine = "the demonstration is set up";

inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

struct answer {
  int status = 0;
  std::string body;
  http::Header header;
  std::string failure;
};

// The run script as a child in a fresh HOME, its two streams collected while it runs.
class RunFixture : public cmd::testing::ProgramTest {
 protected:
  RunFixture() : ProgramTest(std::string(VT_SOURCE_DIR) + "/scripts/run") {}

  void SetUp() override {
    ProgramTest::SetUp();
    // As root the cluster runs as the postgres user, which must pass through HOME to its directory.
    if (::geteuid() == 0) fs::permissions(home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    port_ = freePort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      if (!end(kStopLimit)) {
        ::kill(pid_, SIGKILL);
        (void)end(kStopLimit);
      }
    }
    // Whatever happened, no cluster stays behind.
    if (fs::exists(demoDir() + "/pg/data/postmaster.pid")) {
      const std::string stop = std::string(VT_SOURCE_DIR) + "/scripts/pg-cluster stop '" + demoDir() + "/pg'";
      EXPECT_EQ(std::system(stop.c_str()), 0);
    }
    ProgramTest::TearDown();
  }

  std::string demoDir() const { return home_ + "/.local/share/veltrano-demo"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> environment() const override {
    std::vector<std::string> env = ProgramTest::environment();
    // pg-cluster and the run need runuser, psql and curl.
    for (std::string& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    }
    for (std::string extra :
         {"XDG_CONFIG_HOME=" + home_ + "/.config", "XDG_DATA_HOME=" + home_ + "/.local/share",
          "XDG_STATE_HOME=" + home_ + "/.local/state", "PORT=" + std::to_string(port_),
          std::string("VT_RUN_PROGRAM=") + VT_SERVER_PROGRAM, std::string("VT_RUN_DEV_DB=") + VT_DEV_DB_PROGRAM}) {
      env.push_back(std::move(extra));
    }
    return env;
  }

  // Reads what the streams have within wait; false once both are closed.
  bool pump(std::chrono::milliseconds wait) {
    pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int* ends[] = {&out_, &err_};
    std::string* into[] = {&stdout_, &stderr_};
    if (out_ < 0 && err_ < 0) return false;
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        *ends[i] = -1;
      }
    }
    return true;
  }

  // True once the run has ended: its exit code in code_ and its streams read to their end.
  bool reaped() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The server and the cluster it started may hold the streams a little longer.
    for (int i = 0; i < 100 && pump(100ms); ++i) {
    }
    for (int* end : {&out_, &err_}) {
      if (*end >= 0) ::close(*end);
      *end = -1;
    }
    return true;
  }

  // True once the run says the demonstration answers; false when it ended first or the limit passed.
  bool awaitReady() {
    const auto until = std::chrono::steady_clock::now() + kReadyLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (stdout_.find(kReadyLine) != std::string::npos) return true;
      if (reaped()) return false;
      (void)pump(200ms);
    }
    return false;
  }

  // Waits for the run's end within limit.
  bool end(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (reaped()) return true;
      (void)pump(200ms);
    }
    return false;
  }

  answer request(std::string_view method, std::string_view path, std::string body = "") {
    answer a;
    auto req = http::NewClientRequest(method, origin() + std::string(path), std::move(body));
    if (!req) {
      a.failure = req.error().Text();
      return a;
    }
    if (!req->Body.empty()) {
      req->Header.Set("Content-Type", "application/json");
      req->Header.Set("Origin", origin());
    }
    if (!session_.empty()) req->Header.Set("Cookie", session_);
    if (!station_.empty()) req->Header.Set("X-Station-Id", station_);
    http::TransportOptions fresh;
    fresh.DisableKeepAlives = true;
    http::Client client;
    client.Transport = std::make_shared<http::CurlTransport>(fresh);
    client.Timeout = kRequestLimit;
    auto got = client.Do(Context(), *req);
    if (!got) {
      a.failure = got.error().Text();
      return a;
    }
    a.status = got->StatusCode;
    a.body = got->Body;
    a.header = got->Header;
    return a;
  }

  // Signs in as the demonstration address: the session cookie without Secure over plain HTTP.
  void signIn() {
    session_.clear();
    const answer a =
        request("POST", "/api/v1/auth/login", R"({"email":"demo@veltrano.example","password":"any password"})");
    ASSERT_EQ(a.status, 200) << a.failure << a.body;
    std::string cookie;
    for (const std::string& c : a.header.Values("Set-Cookie")) {
      if (c.starts_with("veltrano_session=")) cookie = c;
    }
    ASSERT_FALSE(cookie.empty()) << "no veltrano_session cookie";
    std::string lower = cookie;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("; secure"), std::string::npos) << cookie;
    session_ = cookie.substr(0, cookie.find(';'));
  }

  // The order numbers of the office list, which must hold the demonstration's orders.
  std::set<std::string> orders() {
    const answer a = request("GET", "/api/v1/orders");
    EXPECT_EQ(a.status, 200) << a.failure << a.body;
    std::set<std::string> numbers;
    auto parsed = json::Parse(a.body);
    if (!parsed) {
      ADD_FAILURE() << "not JSON: " << a.body;
      return numbers;
    }
    if (const json::Value* list = parsed->Find("orders")) {
      for (const json::Value& o : list->Items()) {
        if (const json::Value* n = o.Find("orderNumber")) numbers.insert(n->Text());
      }
    }
    EXPECT_FALSE(numbers.empty()) << a.body;
    return numbers;
  }

  // SIGINT ends the run in order, the cluster with it.
  void interrupt() {
    ASSERT_EQ(::kill(pid_, SIGINT), 0);
    ASSERT_TRUE(end(kStopLimit)) << "the run did not end after SIGINT\n" << report();
    EXPECT_EQ(code_, 0) << report();
    EXPECT_FALSE(fs::exists(demoDir() + "/pg/data/postmaster.pid")) << "the cluster still runs";
  }

  enum class started { ready, failed };
  // Starts the run and waits until it says the demonstration answers. The program always registers its
  // composition, so a run without one is a failure like any other.
  started start() {
    stdout_.clear();
    stderr_.clear();
    spawn({});
    if (awaitReady()) return started::ready;
    return started::failed;
  }
  std::string report() const {
    std::string out = "exit code " + std::to_string(code_) + "\n" + stdout_ + stderr_;
    if (stderr_.find(app::kErrNoComposition.Text()) != std::string::npos)
      out += "\nthe program started without its composition";
    return out;
  }

  int port_ = 0;
  int code_ = -1;
  std::string stdout_, stderr_;
  std::string session_;
  // The station the print routes name, when set.
  std::string station_;
};

}  // namespace veltrano::serverstart::runtest
