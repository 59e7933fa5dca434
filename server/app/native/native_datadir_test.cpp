/*
 * Tests the data directory preparation and the bootstrap lock against real files below the
 * temporary root of TestHome. Probe failures are simulated by replacing the opener, since a full
 * or read-only disk is hard to arrange. The install test runs the commands in their required
 * order, configuration first and directory second. The lock tests use a forked child as the
 * competing holder, with pipes fixing the order of events.
 */
#include "server/app/native/native_datadir.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/app/common/native_testhome_test.h"
#include "server/app/native/native_lock.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;

// Spelled out rather than built from adminHint, so a change of wording is noticed. The sudo line
// ties these expectations to a platform other than Windows.
const std::string kNotPermittedTail =
    "It holds local installation files, generated documents and backups.\n"
    "For this headless installation, run the install step with\n"
    "administrator rights:\n"
    "    sudo veltrano-server install-datadir\n"
    "or point the application somewhere it may write:\n"
    "    VELTRANO_DATA_DIR=\u2026 ";

std::string DiskFullText(const std::string& path, const std::string& detail) {
  return "app: lokale Installationsdateien lassen sich nicht schreiben: '" + path + "'.\n" + detail +
         "\n"
         "Schaffen Sie Platz auf dem Datentraeger oder heben Sie den Schreibschutz\n"
         "auf und starten Sie die Anwendung erneut. Vorhandene lokale Dateien\n"
         "werden nicht ersetzt. Die Apothekendaten liegen in PostgreSQL.";
}

class DataDirTest : public testing::TestHome {
 protected:
  // An empty function brings back the real open. The lambda in ProbeFailures refers to locals of
  // its loop, so leaving it installed would let a later test call it with dangling references.
  void TearDown() override {
    SetProbeOpen(nullptr);
    TestHome::TearDown();
  }
};

TEST_F(DataDirTest, MessageGoldens) {
  EXPECT_EQ(diskFull("/srv/v", "Detail.").Text(), DiskFullText("/srv/v", "Detail."));
  // An ok result from Unwrap means there is no wrapped cause.
  EXPECT_TRUE(errors::Unwrap(diskFull("/srv/v", "Detail.")).ok());
  const Error np = notPermitted("/srv/v", "reach");
  EXPECT_EQ(np.Text(), "app: the data directory may not be written: app: cannot reach the data directory '/srv/v'.\n" +
                           kNotPermittedTail);
  EXPECT_TRUE(errors::Is(np, kErrDataDirNotWritable));
}

TEST_F(DataDirTest, ProbeFailures) {
  const std::string dir = root_ + "/data";
  struct Case {
    int err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ENOSPC, DiskFullText(dir, "Es ist kein Platz mehr auf dem Datentraeger.")},
      {EDQUOT, DiskFullText(dir, "Es ist kein Platz mehr auf dem Datentraeger.")},
      {EROFS, DiskFullText(dir, "Der Datentraeger ist schreibgeschuetzt eingehaengt.")},
      {EACCES, notPermitted(dir, "write to").Text()},
      {EIO, notPermitted(dir, "write to").Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    int flags = 0;
    mode_t mode = 0;
    // Installed anew each round, because it captures that round's flags, mode and error by
    // reference.
    SetProbeOpen([&](const char*, int f, mode_t m) {
      flags = f;
      mode = m;
      // ensureDataDir reads errno after the opener returns -1, so this is what selects the
      // message.
      errno = c.err;
      return -1;
    });
    // The first round also creates the directory; later rounds find it and go straight to the
    // probe.
    const Error err = ensureDataDir(dir);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(errors::Is(err, kErrDataDirNotWritable), c.err == EACCES || c.err == EIO);
    // An existing file of the probe's name must not be emptied by the test for writability.
    EXPECT_EQ(flags & O_TRUNC, 0);
    EXPECT_NE(flags & O_CREAT, 0);
    EXPECT_EQ(mode, 0660u);
  }
  // The EACCES and EIO cases take their expected text from notPermitted itself, so the literal
  // wording is pinned here.
  EXPECT_EQ(notPermitted(dir, "write to").Text(),
            "app: the data directory may not be written: app: cannot write to the data directory '" + dir + "'.\n" +
                kNotPermittedTail);
}

TEST_F(DataDirTest, PreparesOrRefuses) {
  // The parent "a" does not exist either, so both levels have to be created.
  const std::string dir = root_ + "/a/data";
  ASSERT_EQ(ensureDataDir(dir), Error());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(dir)) << "the probe is removed";
  // The second call takes the branch for an existing directory.
  ASSERT_EQ(ensureDataDir(dir), Error());

  EXPECT_EQ(ensureDataDir(""), kErrNoDataDir);
  std::ofstream(root_ + "/plain") << "x";
  EXPECT_EQ(ensureDataDir(root_ + "/plain").Text(), "app: the data directory " + root_ + "/plain exists but is a file");
  // A path below a plain file makes stat fail with ENOTDIR, which is neither "missing" nor a
  // permission failure, so the "inspect" message is due. rfind with position 0 compares only the
  // beginning.
  EXPECT_EQ(ensureDataDir(root_ + "/plain/sub").Text().rfind("app: cannot inspect the data directory ", 0), 0u);
}

TEST_F(DataDirTest, InstallDataDirOfAFreshInstallation) {
  // The command reads the real process environment, so the fixture's values have to be exported.
  for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
  // Before install-config the step says which step comes first, and writes nothing.
  auto early = InstallConfiguredDataDir("server");
  ASSERT_FALSE(early);
  EXPECT_TRUE(errors::Is(early.error(), kErrNoInstallConfig)) << ErrText(early);
  EXPECT_EQ(early.error().Text(),
            "app: this user has no installation configuration yet; run \"veltrano-server "
            "install-config\" first, then \"veltrano-server install-datadir\"");
  EXPECT_TRUE(fs::is_empty(home_));
  setenv("VELTRANO_DATA_DIR", (root_ + "/data").c_str(), 1);
  auto installed = InstallConfig("server");
  ASSERT_TRUE(installed) << ErrText(installed);
  // From here on the path can only come from what InstallConfig stored.
  unsetenv("VELTRANO_DATA_DIR");
  ASSERT_TRUE(fs::is_empty(root_ + "/data"));
  // Removed so that the command must create the directory again; fs::remove would fail on one that
  // is not empty, hence the assertion before it.
  fs::remove(root_ + "/data");

  auto got = InstallConfiguredDataDir("server");
  ASSERT_TRUE(got) << ErrText(got);
  EXPECT_EQ(*got, root_ + "/data");
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto portal = InstallConfiguredDataDir("portal");
  ASSERT_FALSE(portal);
  EXPECT_EQ(portal.error(), kErrPersonalInstallation);
}

class LockTest : public testing::TestHome {
 protected:
  std::string Path() const { return root_ + "/run/bootstrap.lock"; }
  // The spaces around the path are deliberate: the lock must still land on the file that Path()
  // names.
  config::Lookup Boot() const { return testing::Fixed({{"VELTRANO_BOOTSTRAP_DIR", " " + root_ + "/run "}}); }
};

// The child takes the lock, reports through "ready" and holds on until "release" delivers a byte.
// In between, the parent's attempt must be refused.
TEST_F(LockTest, OneHolderAcrossProcessesAndHandles) {
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = takeNativeBootstrapLock(Boot());
    const char ok = lock ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    // _exit ends the child without running the test framework's cleanup inherited from the parent;
    // its exit status repeats whether the lock was obtained.
    _exit(lock ? 0 : 1);
  }
  char ok = 0;
  // Blocks until the child has tried, otherwise the parent could get the lock first.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto refused = lockPrivateRuntimeFile(Path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kErrAlreadyRunning);
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child's end ensures its lock is gone before the parent takes one.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto first = takeNativeBootstrapLock(Boot());
  ASSERT_TRUE(first) << ErrText(first);
  // A lock owned by the process as a whole, such as a classic fcntl record lock, would be granted
  // again here; this one must be refused per handle.
  auto second = lockPrivateRuntimeFile(Path());
  ASSERT_FALSE(second) << "a second handle of this process";
  // The first 51 characters are the first line with its line break; the rest of the message is not
  // compared.
  EXPECT_EQ(second.error().Text().substr(0, 51), "app: Veltrano is already running on this computer.\n");
  EXPECT_EQ((*first)->Close(), Error());
  // A second Close reports EINVAL rather than succeeding silently.
  EXPECT_EQ(errors::ErrnoOf((*first)->Close()), EINVAL);
  EXPECT_TRUE(fs::exists(Path())) << "the lock file stays";
  auto again = lockPrivateRuntimeFile(Path());
  EXPECT_TRUE(again) << ErrText(again);

  EXPECT_EQ(takeNativeBootstrapLock(testing::Fixed({})).error(), kErrNoBootstrapDir);
}

TEST_F(LockTest, UnsafeLockFilesAreNotLocked) {
  fs::create_directory(root_ + "/run");
  // The directory itself is made owner-only, so the refusals below are due to the lock file.
  fs::permissions(root_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(root_ + "/target") << "";
  fs::create_symlink(root_ + "/target", Path());
  auto linked = lockPrivateRuntimeFile(Path());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::Is(linked.error(), keyvault::kErrStorageUnavailable) ||
              errors::Is(linked.error(), keyvault::kErrInvalidKey))
      << ErrText(linked);
  fs::remove(Path());

  std::ofstream(Path()) << "";
  // Set explicitly because the mode at creation depends on the umask; 0640 lets the group read.
  fs::permissions(Path(), fs::perms(0640), fs::perm_options::replace);
  auto group = lockPrivateRuntimeFile(Path());
  ASSERT_FALSE(group);
  // A file with unsuitable permissions must not be mistaken for a running instance.
  EXPECT_NE(group.error(), kErrAlreadyRunning);
  EXPECT_EQ(fs::status(Path()).permissions(), fs::perms(0640)) << "left as it was";
}

}  // namespace
}  // namespace veltrano::app
