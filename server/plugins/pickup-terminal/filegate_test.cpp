/*
 * Tests the gate in two ways: with small operations that block on an event, and with a mounted
 * share whose serving process is stopped. Both follow the same path: an access runs past its
 * limit, the next is refused at once, and after the first has ended the gate works again. The
 * share test also shows that an abandoned claim still takes effect in the folder. It is skipped
 * where such a share cannot be mounted.
 */
#include "server/plugins/pickup-terminal/filegate.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/panic.h"
#include "base/sync/sync.h"
#include "server/plugins/pickup-terminal/folder.h"
#include "server/plugins/pickup-terminal/testfolder_test.h"

namespace veltrano::plugins::pickupterminal {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// Until the abandoned access has ended; it ends on its own once released.
void AwaitNoneHung(const FileGate& gate) {
  // Polls for at least 20 seconds in steps of a millisecond. The count falls on the abandoned
  // thread, which gives no signal that could be waited for.
  for (int i = 0; i < 20000 && gate.Hung() > 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(gate.Hung(), 0);
}

TEST(FileGate, AnswersTheOperationsResult) {
  FileGate gate;
  EXPECT_FALSE(gate.Do(10s, [] { return Error(); }));
  const Error failed = errors::New("failed");
  EXPECT_TRUE(errors::Is(gate.Do(10s, [failed] { return failed; }), failed));
  Result<int> value = gate.Run<int>(10s, [] { return Result<int>(7); });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  EXPECT_THROW((void)gate.Do(10s, []() -> Error { throw Panic("boom"); }), Panic);
  EXPECT_EQ(gate.Hung(), 0);
}

TEST(FileGate, AHungAccessRefusesTheNextUntilItEnds) {
  FileGate gate;
  sync::Event release;
  EXPECT_TRUE(errors::Is(gate.Do(1ms,
                                 [release] {
                                   // The wait has its own end, so the thread does not hang for
                                   // good if the test fails before it sets the event.
                                   release.WaitFor(60s);
                                   return Error();
                                 }),
                         kErrTimedOut));
  EXPECT_EQ(gate.Hung(), 1);
  // Shared ownership, since an operation handed to the gate may outlive the call and must own what
  // it touches.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(errors::Is(gate.Do(10s,
                                 [ran] {
                                   *ran = true;
                                   return Error();
                                 }),
                         kErrTimedOut));
  // The second access was refused before its operation started, although it had a limit of ten
  // seconds.
  EXPECT_FALSE(*ran);
  release.Set();
  AwaitNoneHung(gate);
  EXPECT_FALSE(gate.Do(10s, [ran] {
    *ran = true;
    return Error();
  }));
  EXPECT_TRUE(*ran);
}

// A share that stops answering: bindfs over FUSE, its process stopped with SIGSTOP.
class HangingShare {
 public:
  HangingShare() {
    std::filesystem::create_directory(dir_ / "source");
    std::filesystem::create_directory(dir_ / "share");
    pid_ = ::fork();
    // The -f option keeps bindfs in the foreground, so pid_ is the process that serves the share
    // and takes the signals. The zero timeouts keep the kernel from answering out of its cache
    // while that process is stopped. If the program cannot be started, the child exits and the
    // loop below notices it.
    if (pid_ == 0) {
      ::execlp("bindfs", "bindfs", "-f", "-o", "attr_timeout=0,entry_timeout=0", (dir_ / "source").c_str(),
               (dir_ / "share").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    struct stat source {};
    ::stat((dir_ / "source").c_str(), &source);
    for (int i = 0; i < 10000 && !mounted_; ++i) {
      struct stat share {};
      // The folder exists before the mount too, so a successful stat proves nothing. A device
      // number different from the source's shows that the share is in place.
      if (::stat((dir_ / "share").c_str(), &share) == 0 && share.st_dev != source.st_dev) mounted_ = true;
      int status = 0;
      if (!mounted_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped and its number may be used again. The value -1 also marks the
        // refusal, and the destructor must not signal it, because kill with -1 addresses every
        // process it may reach.
        pid_ = -1;
        break;
      }
      if (!mounted_) std::this_thread::sleep_for(1ms);
    }
  }
  HangingShare(const HangingShare&) = delete;
  HangingShare& operator=(const HangingShare&) = delete;
  ~HangingShare() {
    // The process is resumed first: a stopped one would not act on SIGTERM, and waitpid would
    // block.
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::umount2(share().c_str(), MNT_DETACH);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Mounted() const { return mounted_; }
  // bindfs ended without mounting: this machine lets no FUSE share be mounted.
  bool Refused() const { return pid_ < 0; }
  std::string share() const { return dir_ / "share"; }
  std::string source() const { return dir_ / "source"; }
  void Stop() const { ::kill(pid_, SIGSTOP); }
  void Resume() const { ::kill(pid_, SIGCONT); }

 private:
  // Declared before dir_, which is initialised from it. Members are destroyed after the
  // destructor's body, so the share is unmounted before the temporary folder goes.
  TempFolder tmp_;
  std::filesystem::path dir_{tmp_.path()};
  pid_t pid_ = -1;
  bool mounted_ = false;
};

TEST(FileGate, AHangingShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE share needs root";
  if (std::system("command -v bindfs >/dev/null 2>&1") != 0 || !std::filesystem::exists("/dev/fuse")) {
    GTEST_SKIP() << "bindfs and /dev/fuse are needed (scripts/setup installs bindfs and fuse3)";
  }
  HangingShare share;
  if (share.Refused()) GTEST_SKIP() << "bindfs could not mount a FUSE share on this machine";
  ASSERT_TRUE(share.Mounted()) << "bindfs did not mount the share";
  // The file is written through the source folder, so that the share itself is used by the claims
  // alone.
  std::filesystem::path source = share.source();
  {
    testing::TerminalWriter terminal(source / std::string(kDefaultFileName));
    terminal.Append("Ein,1001,30,,,,05.03.2026 14:07:09\n");
  }
  FileGate gate;
  // The fixed time makes the claimed name predictable, and the captured copies let the operation
  // outlive its call.
  const auto claim = [&](time::Duration limit) {
    return gate.Run<Claims>(limit, [fs = SystemFiles(), folder = share.share()] {
      return Claim(*fs, folder, kDefaultFileName, time::Date(2026, 1, 1));
    });
  };

  share.Stop();
  Result<Claims> got = claim(50ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrTimedOut));
  EXPECT_EQ(gate.Hung(), 1);
  got = claim(10s);  // at once, without touching the share
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrTimedOut));

  share.Resume();
  AwaitNoneHung(gate);
  got = claim(10s);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The abandoned access finished its claim once the share answered; the next finds it unfinished.
  ASSERT_EQ(got->Files.size(), 1u);
  // Both claims use the same time. The live file is already gone at the second one, so the single
  // entry is the leftover of the first.
  EXPECT_EQ(got->Files[0].Name, ClaimedName(kDefaultFileName, time::Date(2026, 1, 1)));
}

}  // namespace
}  // namespace veltrano::plugins::pickupterminal
