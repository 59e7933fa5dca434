/*
 * Checks the log from the rotating file up to the window's logger. The first group fills files to
 * their limit and looks at the numbered older ones, including a failed reopen and several threads
 * writing at once. The second opens a sink from a real configuration, with and without a usable
 * directory, and reads its first record. The last one exchanges the window's logger and sees where
 * later records go. Collecting buffers stand in for the console.
 */
#include "server/app/native/native_logsink.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/app/common/native_testhome_test.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;

// A console that keeps what it is given.
class Buffer final : public io::Writer {
 public:
  // Locked, because several threads write to one buffer in the concurrency test.
  Result<std::size_t> Write(std::span<const char> data) override {
    std::lock_guard lock(mu_);
    text_.append(data.data(), data.size());
    return data.size();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Sets no level of its own, so the handler's default applies; the window log test relies on that
// to hide a debug record.
log::Logger LoggerOver(const std::shared_ptr<io::Writer>& w) {
  return log::Logger(std::make_shared<log::TextHandler>([w](std::string_view line) -> Error {
    auto n = w->Write(std::span<const char>(line.data(), line.size()));
    return n ? Error() : n.error();
  }));
}

class LogFileTest : public testing::TestHome {
 protected:
  void TearDown() override {
    // The replaced open function is shared by the whole process, so it is reset even when a test
    // stops early.
    SetLogFileOpen(nullptr);
    TestHome::TearDown();
  }
  std::string Dir() const { return root_ + "/logs"; }
  std::string In(const std::string& name) const { return Dir() + "/" + name; }
  std::shared_ptr<LogFile> Open(bool strict = false) {
    auto f = openNamedLogFile(Dir(), "veltrano.log", strict);
    EXPECT_TRUE(f) << ErrText(f);
    // Gives null after a failed open; the expectation above has then already reported the reason.
    return f ? *f : nullptr;
  }
};

TEST_F(LogFileTest, RecordsAreNeverSplitAcrossFiles) {
  auto file = Open();
  const std::string record(1024, 'r');
  // 8192 records of 1024 bytes make 8388608, exactly the limit. One byte more has to go into a new
  // file.
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(file->Write(record));
  EXPECT_FALSE(fs::exists(In("veltrano.log.1"))) << "exactly at the limit: no rotation yet";
  ASSERT_TRUE(file->Write("x"));
  EXPECT_EQ(fs::file_size(In("veltrano.log.1")), 8388608u);
  EXPECT_EQ(Slurp(In("veltrano.log")), "x");
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(In("veltrano.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Lenient: an oversized first record still goes into an empty file; the next one rotates.
  fs::remove_all(Dir());
  file = Open();
  // One byte over the limit, 8388609 in all. It is written whole because the file is empty, and
  // the single "n" after it then moves it to ".1".
  const std::string oversized(static_cast<std::size_t>(kLogFileLimit) + 1, 'b');
  ASSERT_TRUE(file->Write(oversized));
  EXPECT_EQ(fs::file_size(In("veltrano.log")), 8388609u);
  ASSERT_TRUE(file->Write("n"));
  EXPECT_EQ(fs::file_size(In("veltrano.log.1")), 8388609u);
}

TEST_F(LogFileTest, AMissingOlderFileDoesNotStopTheRotation) {
  fs::create_directories(Dir());
  std::ofstream(In("veltrano.log.1")) << "one";
  std::ofstream(In("veltrano.log.2")) << "two";
  // Number 3 is missing on purpose: files 1 and 2 move up to 2 and 3, and 4 moves to 5, which
  // leaves 4 empty.
  std::ofstream(In("veltrano.log.4")) << "four";
  std::ofstream(In("veltrano.log")) << "current";
  auto file = Open();
  // The seven bytes of "current" plus a record of the full limit exceed it, so this one write
  // triggers the rotation.
  ASSERT_TRUE(file->Write(std::string(kLogFileLimit, 'z')));
  EXPECT_EQ(Slurp(In("veltrano.log.1")), "current");
  EXPECT_EQ(Slurp(In("veltrano.log.2")), "one");
  EXPECT_EQ(Slurp(In("veltrano.log.3")), "two");
  EXPECT_FALSE(fs::exists(In("veltrano.log.4")));
  EXPECT_EQ(Slurp(In("veltrano.log.5")), "four");
}

TEST_F(LogFileTest, AFailedReopenLeavesTheFileClosedAndTheConsoleFed) {
  auto file = Open();
  auto console = std::make_shared<Buffer>();
  fileThenConsole out(file, console);
  // Fills the file exactly to the limit, so the next write has to rotate and reopen.
  ASSERT_TRUE(out.Write(std::string(kLogFileLimit, 'a')));
  // Fails the way open does, with -1 and errno set.
  SetLogFileOpen([](const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  });
  auto rotated = out.Write(std::string_view("first\n"));
  ASSERT_FALSE(rotated);
  // With the real open function back, the second failure can come only from the file having stayed
  // closed.
  SetLogFileOpen(nullptr);
  auto later = out.Write(std::string_view("second\n"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), kErrFileClosed) << "no reopen is attempted";
  // Skips the filling written first; both later lines reached the console although the file
  // refused them.
  EXPECT_EQ(console->Text().substr(kLogFileLimit), "first\nsecond\n");
}

// Eight threads write 200 lines of 301 bytes, 481600 bytes in all. That is far below the limit, so
// the 1600 lines are in one file.
TEST_F(LogFileTest, ConcurrentWritersNeverInterleave) {
  auto file = Open();
  auto out = std::make_shared<fileThenConsole>(file, std::make_shared<Buffer>());
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([out, t] {
      const std::string line = std::string(300, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 200; ++i) (void)out->Write(line);
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream in(Slurp(In("veltrano.log")));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A thread writes a single letter, so a line with mixed letters or another length would show
    // two writes run together.
    ASSERT_EQ(line, std::string(300, line[0]));
  }
  EXPECT_EQ(lines, 1600);
}

class SinkTest : public testing::TestHome {
 protected:
  Config RunConfig(const std::string& logDir) {
    auto c = loadConfiguredKeyWithRuntime(
        testing::Fixed({{"VELTRANO_DEPLOYMENT", "desktop"}, {"VELTRANO_LOG_DIR", logDir}}), Vault(), nullptr);
    EXPECT_TRUE(c) << ErrText(c);
    // Falls back to an empty configuration, so a failed load is reported above and not by a crash
    // here.
    return c.value_or(Config());
  }
};

TEST_F(SinkTest, FirstRecordSaysWhereTheLogGoes) {
  auto console = std::make_shared<Buffer>();
  LogSink sink = OpenLogSink(RunConfig(root_ + "/logs"), console);
  EXPECT_EQ(sink.Path, root_ + "/logs/veltrano.log");
  EXPECT_EQ(sink.Notice, "");
  const log::Logger logger = LoggerOver(sink.Writer);
  sink.Announce(logger);
  EXPECT_EQ(log::Default().handler(), logger.handler());
  const std::string file = Slurp(sink.Path);
  EXPECT_NE(file.find("level=INFO msg=\"logging to file\" path=" + sink.Path + "\n"), std::string::npos) << file;
  // The console must get the same bytes as the file.
  EXPECT_EQ(console->Text(), file);
  EXPECT_EQ(sink.Close(), Error());
  // Without a logger this does nothing, so it may follow Close.
  sink.Announce(std::nullopt);
}

TEST_F(SinkTest, WithoutAFileTheConsoleHearsWhy) {
  // A regular file stands where the parent directory should be, so the log directory cannot be
  // created.
  std::ofstream(root_ + "/plain") << "x";
  auto console = std::make_shared<Buffer>();
  LogSink sink = OpenLogSink(RunConfig(root_ + "/plain/logs"), console);
  EXPECT_EQ(sink.Path, "");
  EXPECT_TRUE(sink.Notice.starts_with("app: cannot create the log directory " + root_ + "/plain/logs: "))
      << sink.Notice;
  // The logger is built over the sink's own writer, here the console, so the warning lands there.
  sink.Announce(LoggerOver(sink.Writer));
  const std::string text = console->Text();
  EXPECT_NE(text.find("level=WARN msg=\"no log file for this run; support has nothing to read afterwards\" reason="),
            std::string::npos)
      << text;
  EXPECT_EQ(sink.Close(), Error());

  // With neither file nor console there is still a writer, and it accepts the data and drops it.
  LogSink silent = OpenLogSink(RunConfig(root_ + "/plain/logs"), nullptr);
  ASSERT_NE(silent.Writer, nullptr);
  EXPECT_TRUE(silent.Writer->Write(std::string_view("dropped")));
}

TEST(WindowLog, DerivedLoggersFollowTheReplacement) {
  auto early = std::make_shared<Buffer>();
  auto run = std::make_shared<Buffer>();
  auto window = newNativeWindowLog(LoggerOver(early));
  // Derived before the exchange, so the later record shows that both the attribute and the group
  // are carried over to the new logger.
  const log::Logger derived = window->Logger().With(log::String("component", "webview")).WithGroup("call");
  derived.Info("before", log::Int("n", 1));
  window->Replace(LoggerOver(run));
  derived.Info("after", log::Int("n", 2));
  window->Logger().Debug("hidden");
  EXPECT_NE(early->Text().find("msg=before component=webview call.n=1"), std::string::npos) << early->Text();
  // The earlier logger must get nothing once it has been replaced.
  EXPECT_EQ(early->Text().find("after"), std::string::npos);
  EXPECT_NE(run->Text().find("msg=after component=webview call.n=2"), std::string::npos) << run->Text();
  EXPECT_EQ(run->Text().find("hidden"), std::string::npos) << "the current logger's level decides";
}

}  // namespace
}  // namespace veltrano::app
