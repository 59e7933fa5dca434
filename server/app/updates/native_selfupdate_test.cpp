/*
 * Runs replacement, restart and waiting against real files in a temporary folder and real child
 * processes. Programs are mostly small text files whose content, such as v1 or v2, shows which one
 * ended up under which name. Faults come from wrapping single steps of realProgramFiles or from a
 * start function that returns an error. The fixture gives each of its tests a new folder and
 * empties the process-wide quit slot afterwards, so no function outlives the locals it refers to.
 */
#include "server/app/updates/native_selfupdate.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/app/common/native_tempdir_test.h"

extern char** environ;

namespace veltrano::app {
namespace {

using ::testing::HasSubstr;
using testing::readText;
namespace fs = std::filesystem;

// The chmod after writing sets the exact mode whatever the umask is, and also when the file
// already existed.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::makeTempDir("vt-selfupdate");
    ASSERT_FALSE(dir.empty());
    program = dir + "/veltrano-server";
    writeText(program, "v1", 0755);
  }
  void TearDown() override {
    OnNativeQuit(nullptr);
    fs::remove_all(dir);
  }
  std::string newProgram(const std::string& text) {
    // The text is part of the name, so v2 and v3 get separate source paths.
    std::string p = dir + "/extract-" + text;
    writeText(p, text, 0755);
    return p;
  }
  std::string dir, program;
};

// Each failing step of a replacement leaves the files as listed.
TEST_F(SelfUpdateTest, ReplaceFailures) {
  const Error fault = errors::New("injected fault");
  struct Row {
    std::string name;
    // For a rename, a is the path being moved from, not the destination.
    std::function<bool(const std::string& op, const std::string& a)> fails;
    std::string text;  // the error contains this
    // Expected contents of P, P.new and P.old afterwards; "<missing>" means there is no such file.
    std::string p, pnew, pold;
  };
  // The suffixes pick out one step each: "server" matches only the move of P itself, ".new" the
  // move into place, and ".old" the move back. The fourth row lets the move back succeed, so v1
  // returns; the fifth fails both, so P is absent and the two copies remain.
  const std::vector<Row> rows = {
      {"removing P.new", [](auto& op, auto& a) { return op == "remove" && a.ends_with(".new"); }, "injected fault",
       "v1", "<missing>", "<missing>"},
      {"removing P.old", [](auto& op, auto& a) { return op == "remove" && a.ends_with(".old"); }, "injected fault",
       "v1", "<missing>", "<missing>"},
      {"moving P aside", [](auto& op, auto& a) { return op == "rename" && a.ends_with("server"); },
       "selfupdate: moving the running program aside: injected fault", "v1", "<missing>", "<missing>"},
      {"moving P.new into place", [](auto& op, auto& a) { return op == "rename" && a.ends_with(".new"); },
       "selfupdate: moving the new program into place: injected fault", "v1", "<missing>", "<missing>"},
      {"moving P.new into place and back",
       [](auto& op, auto& a) { return op == "rename" && (a.ends_with(".new") || a.ends_with(".old")); },
       "injected fault\ninjected fault", "<missing>", "v2", "v1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from the same files, since the last one leaves P absent and the other two
    // names in use.
    writeText(program, "v1", 0755);
    fs::remove_all(program + ".new");
    fs::remove_all(program + ".old");
    std::string source = newProgram("v2");
    programFiles files = realProgramFiles();
    auto real = realProgramFiles();
    files.removeAll = [&](const std::string& p) { return row.fails("remove", p) ? fault : real.removeAll(p); };
    files.rename = [&](const std::string& a, const std::string& b) {
      return row.fails("rename", a) ? fault : real.rename(a, b);
    };
    Error err = replaceProgram(source, program, files);
    // An Error is true when it holds a failure, so success is asserted with ASSERT_FALSE
    // elsewhere.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), row.text);
    EXPECT_EQ(readText(program), row.p);
    EXPECT_EQ(readText(program + ".new"), row.pnew);
    EXPECT_EQ(readText(program + ".old"), row.pold);
    EXPECT_EQ(readText(source), "v2") << "the source stays until a replacement succeeds";
  }
}

TEST_F(SelfUpdateTest, CopyFailureAndUnexpectedEntries) {
  // A bundle with a symbolic link is refused with its relative path; nothing is moved.
  std::string bundle = dir + "/bundle";
  fs::create_directories(bundle + "/bin");
  writeText(bundle + "/bin/run", "v2", 0755);
  // The entry is examined without following the link, so what it points to plays no part.
  fs::create_symlink("/etc/passwd", bundle + "/bin/link");
  Error err = replaceProgram(bundle, program);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "selfupdate: copying the new program: selfupdate: unexpected entry bin/link");
  EXPECT_EQ(readText(program), "v1");
  // Parts copied before the link was met are removed again together with P.new.
  EXPECT_FALSE(fs::exists(program + ".new"));
  EXPECT_TRUE(fs::exists(bundle));

  // A source that cannot be read.
  err = replaceProgram(dir + "/absent", program);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("selfupdate: copying the new program: "));
  EXPECT_EQ(readText(program), "v1");
  EXPECT_FALSE(fs::exists(program + ".new"));
}

TEST_F(SelfUpdateTest, BundleIsCopiedAsTree) {
  std::string bundle = dir + "/bundle";
  fs::create_directories(bundle + "/lib/deep");
  writeText(bundle + "/run", "v2", 04755);
  writeText(bundle + "/lib/deep/data", "d", 0400);
  // P itself becomes a folder here, so both renames move whole trees.
  fs::remove(program);
  fs::create_directories(program);
  writeText(program + "/run", "v1", 0755);

  ASSERT_FALSE(replaceProgram(bundle, program));
  EXPECT_EQ(readText(program + "/run"), "v2");
  EXPECT_EQ(readText(program + "/lib/deep/data"), "d");
  EXPECT_EQ(readText(program + ".old/run"), "v1");
  EXPECT_FALSE(fs::exists(bundle));
  struct stat st {};
  ASSERT_EQ(::stat((program + "/run").c_str(), &st), 0);
  // copyEntry masks 04755 with 0777, giving 0755; a usual umask of 022 takes nothing more away.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "only permission bits are carried over";
  ASSERT_EQ(::stat((program + "/lib/deep/data").c_str(), &st), 0);
  // 0400 | 0600 = 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner read and write are added";
}

TEST_F(SelfUpdateTest, TwoUpdatesKeepTheSecondToLast) {
  // This leaves v2 at P and v1 at P.old. The next update deletes v1 before moving v2 aside, so one
  // earlier program is kept, not a growing row of them.
  ASSERT_FALSE(replaceProgram(newProgram("v2"), program));
  ASSERT_FALSE(replaceProgram(newProgram("v3"), program));
  EXPECT_EQ(readText(program), "v3");
  EXPECT_EQ(readText(program + ".old"), "v2");
  EXPECT_FALSE(fs::exists(program + ".new"));
}

// The stages build on each other: the v2 installed with a window present is what the two later
// rollbacks are measured against.
TEST_F(SelfUpdateTest, InstallAndRelaunch) {
  int started = 0;
  // Counts calls instead of starting a process, so the text files never have to run.
  auto start = [&](const std::string&) {
    ++started;
    return Error();
  };
  // No window: nothing is touched.
  std::string source = newProgram("v2");
  Error err = installAndRelaunchAt(source, program, realProgramFiles(), start);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "selfupdate: no native window to restart");
  EXPECT_EQ(readText(program), "v1");
  EXPECT_EQ(readText(source), "v2");
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(requestNativeQuit());

  std::promise<void> quit;
  OnNativeQuit([&] { quit.set_value(); });
  ASSERT_FALSE(installAndRelaunchAt(source, program, realProgramFiles(), start));
  EXPECT_EQ(started, 1);
  EXPECT_EQ(readText(program), "v2");
  // The quit function runs on a detached thread and refers to the local promise, so the test has
  // to wait for it before going on.
  quit.get_future().wait();  // on its own task
  OnNativeQuit(nullptr);

  // A successor that cannot start: the previous program is back, the new one kept as P.failed.
  OnNativeQuit([] {});
  auto failing = [](const std::string&) { return errors::New("selfupdate: starting the new program: refused"); };
  err = installAndRelaunchAt(newProgram("v3"), program, realProgramFiles(), failing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "selfupdate: starting the new program: refused");
  EXPECT_EQ(readText(program), "v2");
  EXPECT_EQ(readText(program + ".failed"), "v3");

  // The rollback fails too: both errors.
  auto files = realProgramFiles();
  auto real = realProgramFiles();
  files.rename = [&](const std::string& a, const std::string& b) {
    // Only the put-back of a rollback moves P.old to P. The renames of the replacement itself, P
    // to P.old and P.new to P, still go through, so the failure strikes after v4 was installed.
    return a.ends_with(".old") && b == program ? errors::New("no put-back") : real.rename(a, b);
  };
  err = installAndRelaunchAt(newProgram("v4"), program, files, failing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "selfupdate: starting the new program: refused\nno put-back");
  // The v3 from the previous stage was cleared first; otherwise it would still be here.
  EXPECT_EQ(readText(program + ".failed"), "v4");
  // P is now absent, and the previous program survives under this name.
  EXPECT_EQ(readText(program + ".old"), "v2");
}

// The successor runs in its folder, in its own session, without arguments, and knows its predecessor.
TEST_F(SelfUpdateTest, SuccessorStartsDetached) {
  std::string fifo = dir + "/marker";
  // Opening a fifo blocks until the other side opens it too, so the test needs no polling to meet
  // the successor.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script reports its pid, its session id (field 6 of its stat file), its folder with links
  // resolved, the predecessor's pid from the environment and its argument count.
  writeText(program,
            "#!/bin/sh\n"
            "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(pwd -P) ${VELTRANO_UPDATED_FROM_PID} $#\" > " +
                fifo + "\n",
            0755);
  ASSERT_FALSE(startSuccessor(program));
  std::ifstream in(fifo);  // blocks until the successor writes
  long pid = 0, sid = 0, argc = -1;
  std::string cwd, from;
  in >> pid >> sid >> cwd >> from >> argc;
  // The successor is a child of the test process and has to be reaped here.
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid), &status, 0);
  // A process that creates a session leads it, so both ids are equal.
  EXPECT_EQ(sid, pid) << "a new session";
  EXPECT_NE(sid, ::getsid(0));
  // Holds only if makeTempDir gives a path without links, because pwd -P prints the resolved one.
  EXPECT_EQ(cwd, dir);
  EXPECT_EQ(from, std::to_string(::getpid()));
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(std::getenv(std::string(kUpdatedFromPidKey).c_str()), nullptr) << "only the successor has the key";

  Error err = startSuccessor(dir + "/absent");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("selfupdate: starting the new program: "));
}

// argv points into args, which is taken by value and lives until the spawn call returns. The
// program is looked up in PATH, and the caller has to reap the child.
pid_t spawnProcess(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(AwaitUpdatedPredecessor, IgnoresWhatIsNoPredecessorAndRemovesTheKey) {
  const std::string key(kUpdatedFromPidKey);
  // "0" and "-5" fail the range check, "abc" and "12x" the parse, "" the check for empty text, and
  // the own pid the comparison with getpid.
  for (const std::string& value : std::vector<std::string>{"0", "-5", "abc", "12x", "", std::to_string(::getpid())}) {
    SCOPED_TRACE(value);
    ::setenv(key.c_str(), value.c_str(), 1);
    AwaitUpdatedPredecessor();
    EXPECT_EQ(std::getenv(key.c_str()), nullptr);
  }

  // An ended predecessor: no wait.
  pid_t ended = spawnProcess({"true"});
  int status = 0;
  // Once reaped, the pid no longer names a process, so opening it fails and the wait returns at
  // once.
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  ::setenv(key.c_str(), std::to_string(ended).c_str(), 1);
  AwaitUpdatedPredecessor();
  EXPECT_EQ(std::getenv(key.c_str()), nullptr);

  // A live predecessor: the successor waits until it has ended.
  pid_t live = spawnProcess({"sleep", "1"});
  ::setenv(key.c_str(), std::to_string(live).c_str(), 1);
  AwaitUpdatedPredecessor();
  // With WNOHANG, waitpid gives the pid only if the child has already ended, and 0 while it still
  // runs. The wait itself can end before the child is reaped.
  EXPECT_EQ(::waitpid(live, &status, WNOHANG), live) << "the predecessor had ended";
  EXPECT_EQ(std::getenv(key.c_str()), nullptr);
}

}  // namespace
}  // namespace veltrano::app
