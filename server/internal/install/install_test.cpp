/*
 * Runs Apply on real temporary directories and checks the modes, groups and error texts that
 * result. A test works in one directory and uses a second as the target of links, so a change that
 * slipped through a link would show there. The texts are compared in full, with the system's
 * wording for errno, so rewording a message means changing it here too. The successful hand-over
 * needs root; the other tests end before any group is changed.
 */
#include "server/internal/install/install.h"

#include <filesystem>
#include <fstream>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrano::install {
namespace {

namespace fs = std::filesystem;

// Where this group does not exist, the hand-over test fails under root and is not skipped.
constexpr std::string_view kGroup = "nogroup";

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temporary();
    other_ = temporary();
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(other_);
  }
  static std::string temporary() {
    // mkdtemp writes the final name over the X's, so the string must be writable and is itself the
    // result.
    std::string tmpl = (fs::temp_directory_path() / "vt-install-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    return tmpl;
  }
  static struct stat Stat(const std::string& p) {
    struct stat st {};
    // lstat describes a link itself and not what it points to.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // Drops the file type and keeps the permissions along with setuid, setgid and sticky.
  static mode_t Mode(const std::string& p) { return Stat(p).st_mode & 07777; }
  static gid_t nogroup() {
    struct group* g = ::getgrnam(std::string(kGroup).c_str());
    return g ? g->gr_gid : static_cast<gid_t>(-1);
  }
  std::string root_;
  std::string other_;
};

TEST_F(ApplyTest, CreatesOwnerOnlyParentsAndLeavesAnExistingDirectoryAlone) {
  const std::string dir = root_ + "/a/b/c";
  // White space is trimmed before the slash, so " .../c/ " comes down to ".../c".
  ASSERT_EQ(Apply(" " + dir + "/ ", "", std::nullopt, "linux"), Error());
  for (const auto& p : {root_ + "/a", root_ + "/a/b", dir}) EXPECT_EQ(Mode(p), 0700u) << p;

  // Differs from the 0700 of a new directory, so a mode that was wrongly reset would be noticed.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  const struct stat before = Stat(dir);
  for (std::optional<mode_t> mode : {std::optional<mode_t>(), std::optional<mode_t>(0)}) {
    ASSERT_EQ(Apply(dir, "", mode, "linux"), Error());
    const struct stat after = Stat(dir);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }

  // The start-up check accepts an existing directory behind a link as it is.
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(other_, link);
  EXPECT_EQ(Apply(link, "", std::nullopt, "linux"), Error());
}

TEST_F(ApplyTest, RefusesWhatItCannotPrepare) {
  EXPECT_EQ(Apply("", "", std::nullopt, "linux"), kErrNoDirectory);
  EXPECT_EQ(Apply("   ", "", std::nullopt, "linux"), kErrNoDirectory);
  // A blank path must not end up as a directory named with three spaces.
  EXPECT_FALSE(fs::exists("   "));

  // The temporary stream closes at the end of the statement, so the file is there for the next
  // call. A path below a regular file gives ENOTDIR, not ENOENT, and nothing is created.
  std::ofstream(root_ + "/file") << "x";
  EXPECT_EQ(Apply(root_ + "/file/sub", "", std::nullopt, "linux").Text(),
            "install: cannot create " + root_ + "/file/sub: Not a directory");

  const std::string dir = root_ + "/data";
  // The directory is created before the group is looked up, and the mode would follow the group,
  // so it remains with 0700 and not 02770.
  EXPECT_EQ(Apply(dir, "veltrano-no-such-group", 02770, "linux").Text(),
            "install: the group \"veltrano-no-such-group\" does not exist on this system.\n"
            "It is created by the installation package; on Linux:\n"
            "    sudo groupadd --system veltrano-no-such-group");
  EXPECT_EQ(Mode(dir), 0700u);  // created, nothing else

  // The platform is just a word passed in, so this refusal can be tested anywhere. It comes before
  // the lookup, and the group need not exist.
  EXPECT_EQ(Apply(dir, "veltrano", std::nullopt, "windows").Text(),
            "install: cannot hand " + dir +
                " to the group \"veltrano\": Operation not supported\nThis step needs administrator rights:\n"
                "    start /wait \"\" veltrano.exe install-datadir");
}

TEST_F(ApplyTest, HandsTheDirectoryToTheGroupWithSetgid) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another group needs root";
  ASSERT_NE(nogroup(), static_cast<gid_t>(-1)) << "the system has no group " << kGroup;
  const std::string dir = root_ + "/data";
  ASSERT_EQ(Apply(dir + "/", std::string(kGroup), 02770, "linux"), Error());
  const struct stat st = Stat(dir);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // fchmod is not subject to the umask, so all bits arrive, including the setgid bit that lets new
  // entries inherit the group.
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(st.st_gid, nogroup());
}

TEST_F(ApplyTest, NeverHandsOverALinkTargetOrTheRoot) {
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(other_, link);
  const struct stat target = Stat(other_);
  const struct stat top = Stat("/");
  struct refusal {
    std::string directory;
    std::optional<mode_t> mode;
    std::string text;
  };
  // The second case would reach the link's target if the slash were not stripped first. A group
  // without a mode is enough to bring on the check.
  const refusal cases[] = {
      {link, 02770, "install: refusing " + link + ": Too many levels of symbolic links"},
      {link + "/", std::nullopt, "install: refusing " + link + ": Too many levels of symbolic links"},
      {"/", std::nullopt, "install: refusing /: install: the root directory cannot be the data directory"},
      {"//", std::nullopt, "install: refusing /: install: the root directory cannot be the data directory"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.directory);
    Error err = Apply(c.directory, std::string(kGroup), c.mode, "linux");
    EXPECT_EQ(err.Text(), c.text);
  }
  // A mode alone is refused for the root as well, and the cause can still be found inside the
  // wrapped error.
  EXPECT_TRUE(errors::Is(Apply("/", "", 0755, "linux"), kErrRootDirectory));
  const struct stat after = Stat(other_);
  EXPECT_EQ(after.st_mode, target.st_mode);
  EXPECT_EQ(after.st_gid, target.st_gid);
  EXPECT_EQ(Stat("/").st_mode, top.st_mode);
  EXPECT_EQ(Stat("/").st_gid, top.st_gid);
}

}  // namespace
}  // namespace veltrano::install
