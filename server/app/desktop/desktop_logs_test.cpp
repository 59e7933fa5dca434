/*
 * Runs the log sharing against a real HTTPS server on loopback and real files in a temporary
 * directory. The server records each batch and answers with a status the test picks, which steers
 * the sharing into commit, repeat, drop or skip. Most tests call once directly; the one for the
 * background task supplies its own timers and fires the tick by hand.
 */
#include "server/app/desktop/desktop_logs.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/log/logtest.h"
#include "server/app/desktop/client_trust_test_fixture.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

// The server's log route on loopback TLS: the batches it was sent and the status it answers.
struct LogServer {
  LogServer() {
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("POST /api/v1/client-logs", [this](http::ResponseWriter& w, http::Request& r) {
      std::vector<logshipping::Line> lines;
      const std::string body = r.ReadAll().value_or("");
      EXPECT_FALSE(json::Unmarshal(body, lines, json::DecodeOptions::Strict()));
      std::lock_guard lock(mu);
      batches.push_back(lines);
      // Recorded before the answer goes out, so once a hand-over has returned its batch is already
      // counted.
      statuses.push_back(status);
      changed.notify_all();
      w.WriteHeader(status);
    });
    auto cfg = http::httptest::BasicConfig(mux);
    cfg.TLS = http::httptest::ServerTLS(trusttest::PKI(0));
    srv = std::make_unique<http::httptest::RunningServer>(cfg);
    // The client trusts the authority that issued the server's certificate, so the TLS check
    // really runs.
    link = networkclient::New(networkclient::Options{
                                  .ServerURL = "https://" + srv->addr(),
                                  .MaxResponseBytes = 1 << 20,
                                  .RootCAs = http::CertPool::FromPEM(trusttest::PKI(0).ca_pem).value(),
                                  .Credentials = [](const Context&) -> Result<std::string> { return std::string("t"); },
                              })
               .value();
  }
  logSender Sender() {
    return [l = link](const Context& ctx, const std::vector<logshipping::Line>& lines) {
      return l->ShareLogs(ctx, lines);
    };
  }
  // Texts of batch i.
  std::vector<std::string> Texts(std::size_t i) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : batches.at(i)) out.push_back(l.Source + ":" + l.Text);
    return out;
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return batches.size();
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return batches.size() >= n; });
  }
  std::unique_ptr<http::httptest::RunningServer> srv;
  std::shared_ptr<networkclient::Handler> link;
  std::mutex mu;
  std::condition_variable changed;
  int status = 204;
  std::vector<std::vector<logshipping::Line>> batches;
  std::vector<int> statuses;
};

struct DesktopLogsTest : ::testing::Test {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next hand-over reads it.
  void Append(const std::string& file, const std::string& text) {
    std::ofstream(dir.path + "/" + file, std::ios::app) << text;
  }
  std::size_t Logged(std::string_view message) {
    std::lock_guard lock(logs->mu);
    return std::count_if(logs->records.begin(), logs->records.end(),
                         [&](const auto& r) { return r.message == message; });
  }
  // Each call builds a new tailer over the same directory, so a second call behaves like a
  // restarted program.
  std::shared_ptr<desktopLogs> Logs() { return newDesktopLogs(dir.path, server.Sender(), log::Logger(logs)); }
  trusttest::TrustDir dir;
  LogServer server;
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
};

TEST_F(DesktopLogsTest, AFailedSendIsRepeatedAndTheLinesAreTakenOnce) {
  Append("veltrano.log", "time=2026-01-02T03:04:05Z msg=one\r\nsecond\n");
  Append("activity.jsonl", "{\"time\":\"2026-01-02T03:04:05Z\"}\n");
  auto logs = Logs();
  server.status = 503;
  // The 503 comes back as an error and commits nothing. The next call sends the same lines again,
  // and the third finds nothing new and sends no request, hence two batches.
  Error err = logs->once(Context());
  ASSERT_NE(errors::As<networkclient::StatusError>(err), nullptr) << err.Text();
  server.status = 204;
  ASSERT_FALSE(logs->once(Context()));
  ASSERT_FALSE(logs->once(Context()));
  ASSERT_EQ(server.Count(), 2u);
  const std::vector<std::string> expected = {"activity:{\"time\":\"2026-01-02T03:04:05Z\"}",
                                             "veltrano:time=2026-01-02T03:04:05Z msg=one", "veltrano:second"};
  EXPECT_EQ(server.Texts(0), expected);
  EXPECT_EQ(server.Texts(1), expected);

  // A restart goes on after the committed lines.
  Append("veltrano.log", "third\n");
  auto restarted = Logs();
  ASSERT_FALSE(restarted->once(Context()));
  EXPECT_EQ(server.Texts(2), std::vector<std::string>{"veltrano:third"});
}

TEST_F(DesktopLogsTest, ManyLinesTakeSeveralPassesAndLongLinesAreCut) {
  std::string many;
  // 2001 short lines, one long and one damaged make 2003: the first pass takes 2000 and the second
  // the remaining 3.
  for (int i = 0; i < 2001; ++i) many += "line " + std::to_string(i) + "\n";
  Append("veltrano.log", many);
  std::string euros;
  for (int i = 0; i < 3000; ++i) euros += "\xe2\x82\xac";
  Append("veltrano.log", euros + "\n" + "bad \xff byte\n");
  auto logs = Logs();
  ASSERT_FALSE(logs->once(Context()));
  ASSERT_FALSE(logs->once(Context()));
  ASSERT_EQ(server.Count(), 2u);
  EXPECT_EQ(server.Texts(0).size(), 2000u);
  const auto second = server.Texts(1);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], "veltrano:line 2000");
  // The long line has 3000 characters of 3 bytes, 9000 in all. It is cut to 8190 bytes, which is
  // 2730 whole characters, so none is split.
  EXPECT_EQ(second[1].size(), std::string("veltrano:").size() + 8190);
  EXPECT_EQ(second[2], "veltrano:bad \xef\xbf\xbd byte");
}

TEST_F(DesktopLogsTest, RefusedBatchesAreDroppedAndNotSharingSkipsEverything) {
  Append("veltrano.log", "refused\n");
  auto logs = Logs();
  server.status = 413;
  // A refusal counts as handled: no error, one warning, and the line is not offered again.
  ASSERT_FALSE(logs->once(Context()));
  EXPECT_EQ(Logged("shared logs: the Server refused a batch; it is left out"), 1u);

  Append("veltrano.log", "skipped\n");
  server.status = 409;
  // The 409 means the server does not share logs. The line is skipped, so the third batch holds
  // only "after".
  ASSERT_FALSE(logs->once(Context()));
  Append("veltrano.log", "after\n");
  server.status = 204;
  ASSERT_FALSE(logs->once(Context()));
  ASSERT_EQ(server.Count(), 3u);
  EXPECT_EQ(server.Texts(2), std::vector<std::string>{"veltrano:after"});
}

TEST_F(DesktopLogsTest, TheTaskHandsOverAMinuteAfterStartAndCloseWaits) {
  std::mutex mu;
  std::condition_variable armed;
  std::vector<std::chrono::nanoseconds> spans;
  std::vector<std::function<void()>> fires;
  // Records the request and never fires by itself. The null timer is allowed, since the sharing
  // checks for it before stopping.
  auto timers = [&](std::chrono::nanoseconds d, std::function<void()> fire) -> std::shared_ptr<networkclient::Timer> {
    std::lock_guard lock(mu);
    spans.push_back(d);
    fires.push_back(std::move(fire));
    armed.notify_all();
    return nullptr;
  };
  Append("veltrano.log", "tick\n");
  auto sharing = newDesktopLogs(dir.path, server.Sender(), log::Logger(logs), timers);
  sharing->start();
  std::function<void()> first;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(armed.wait_for(lock, 20s, [&] { return !fires.empty(); }));
    // Copied out because arming again appends to the vector, which may move its elements.
    first = fires[0];
  }
  EXPECT_EQ(server.Count(), 0u);
  first();
  ASSERT_TRUE(server.WaitCount(1));
  // Joins the loop before the local mutex and vectors that the timer function refers to go away.
  // It must run without mu held, since a loop that is arming needs that mutex to finish.
  sharing->close();
  std::lock_guard lock(mu);
  EXPECT_EQ(spans.front(), 60s);
}

TEST(DesktopLogsBuild, NothingWithoutADirectoryOrASender) {
  EXPECT_EQ(newDesktopLogs("", [](const Context&, const std::vector<logshipping::Line>&) { return Error(); }), nullptr);
  EXPECT_EQ(newDesktopLogs("/tmp", nullptr), nullptr);
}

}  // namespace
}  // namespace veltrano::app
