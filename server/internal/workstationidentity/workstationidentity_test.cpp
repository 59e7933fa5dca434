// The desktop workstation's station id: the seed file's checks, its one-time creation, and its
// stability across starts and racing processes.
#include "server/internal/workstationidentity/workstationidentity.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltrano::workstationidentity::detail {
namespace {

namespace fs = std::filesystem;

// 64 hex digits, the exact length the seed file must have; the letters a to f in it let a test
// change its case.
const std::string kSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template is a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/vt-ws-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces a former seed, since ofstream truncates; the temporary stream closes at the end of
  // the statement, so Id reads the full content.
  void WriteSeed(const std::string& content) {
    std::ofstream(dir_ + "/workstation.identity", std::ios::binary) << content;
  }
  std::string Id(std::string_view installation = "machine-1") {
    auto id = runtimeWorkstationID(dir_, installation);
    return id ? id->String() : "error: " + id.error().Text();
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  std::string dir_;
};

TEST_F(Identity, SeedFilesAreCheckedNeverRewritten) {
  const std::string invalidFile =
      "error: workstation: invalid local identity file; restore the original file instead of registering a new station";
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string installation;
    std::string want;
  };
  // Each seed row breaks one rule: 64 digits plus a line end make 65 bytes, 64 times z has the
  // right length but no hex digit, and the last two rows put something other than a regular file
  // at the path.
  const Case cases[] = {
      {"blank installation id", [] {}, "  \n", "error: workstation: OS installation identity is unavailable"},
      {"65 bytes", [&] { WriteSeed(kSeed + "\n"); }, "m", invalidFile},
      {"not hex", [&] { WriteSeed(std::string(64, 'z')); }, "m", "error: workstation: invalid local identity seed"},
      {"a directory", [&] { fs::create_directory(dir_ + "/workstation.identity"); }, "m", invalidFile},
      {"a link to a good seed",
       [&] {
         // The content behind the link is a valid seed, so the refusal can come from the link
         // alone.
         std::ofstream(dir_ + "/elsewhere") << kSeed;
         fs::create_symlink(dir_ + "/elsewhere", dir_ + "/workstation.identity");
       },
       "m", invalidFile},
  };
  for (const auto& c : cases) {
    // Without a new directory, the directory one row makes would block the path the next row needs
    // for its link.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.prepare();
    EXPECT_EQ(Id(c.installation), c.want) << c.label;
  }
  // The damaged file is still there as it was.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  WriteSeed(kSeed + "\n");
  EXPECT_EQ(Id(), invalidFile);
  EXPECT_EQ(fs::file_size(dir_ + "/workstation.identity"), 65u);
}

TEST_F(Identity, TheIdFollowsSeedAndInstallation) {
  WriteSeed(kSeed);
  const std::string lower = Id();
  EXPECT_EQ(lower, "client-56a90d399e05ba366787f583eb57cac4");  // frozen: stations are registered under it
  EXPECT_EQ(lower.size(), 39u);
  EXPECT_NE(Id("machine-2"), lower);
  std::string upper = kSeed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same seed in capitals must give the same id, so the spelling of the digits does not count.
  WriteSeed(upper);
  EXPECT_EQ(Id(), lower);
}

TEST_F(Identity, AFirstStartCreatesOneOwnerOnlySeed) {
  const std::string first = Id();
  ASSERT_TRUE(first.starts_with("client-")) << first;
  // One entry also shows that no temporary file stays behind.
  EXPECT_EQ(Entries(), std::vector<std::string>{"workstation.identity"});
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/workstation.identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(Id(), first);
}

TEST_F(Identity, TwoProcessesStartingAtOnceAgree) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither TearDown, which would delete the shared
    // directory, nor the rest of the tests.
    if (pid == 0) {
      auto id = runtimeWorkstationID(dir_, "machine-1");
      const std::string line = (id ? id->String() : "error") + "\n";
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(id ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  // Both children are done before the one read below, so their two lines already lie in the pipe.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string out(200, '\0');
  const ssize_t n = ::read(fds[0], out.data(), out.size());
  ::close(fds[0]);
  // 7 characters of prefix, 32 hex digits and a line end make 40 bytes for each child; the
  // 200-byte buffer would show a surplus.
  ASSERT_EQ(n, 2 * 40);
  EXPECT_EQ(out.substr(0, 40), out.substr(40, 40));
  EXPECT_EQ(Entries(), std::vector<std::string>{"workstation.identity"});
}

TEST_F(Identity, OnlyTheDesktopDeploymentHasAWorkstation) {
  config::Config cfg;
  cfg.DataDir = dir_;
  bool asked = false;
  // A null store will do: outside the desktop deployment Open ends before the id is even asked
  // for.
  auto none = Open(
      nullptr,
      [&]() -> Result<std::string> {
        asked = true;
        return std::string("m");
      },
      cfg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(asked);
  EXPECT_TRUE(Entries().empty());

  cfg.Deployment = config::Deployment::kDesktop;
  auto failed = Open(
      nullptr, []() -> Result<std::string> { return Fail(errors::New("no registry")); }, cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "workstation: read OS identity: no registry");
}

}  // namespace
}  // namespace veltrano::workstationidentity::detail
