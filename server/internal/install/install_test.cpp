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

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string root_;
};

TEST_F(ApplyTest, CreatesOwnerOnlyParentsAndSetsModeAndGroup) {
  const std::string dir = root_ + "/a/b/c";
  ASSERT_EQ(Apply(dir + "/", "", std::nullopt, "linux"), Error());
  for (const auto& p : {root_ + "/a", root_ + "/a/b", dir}) EXPECT_EQ(Mode(p), 0700u) << p;
  ASSERT_EQ(Apply(dir, "", std::nullopt, "linux"), Error());  // existing: untouched

  struct group* own = ::getgrgid(::getegid());
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(Apply(dir, own->gr_name, 02770, "linux"), Error());
  EXPECT_EQ(Mode(dir), 02770u);

  EXPECT_EQ(Apply("", "", std::nullopt, "linux"), kErrNoDirectory);
  EXPECT_EQ(Apply(dir, "veltrano-no-such-group", std::nullopt, "linux").Text(),
            "install: cannot create " + dir + ": unknown group \"veltrano-no-such-group\"");
  EXPECT_NE(Apply(dir, "veltrano", std::nullopt, "windows").Text().find("administrator"), std::string::npos);

  std::ofstream(root_ + "/file") << "x";
  EXPECT_EQ(Apply(root_ + "/file/sub", "", std::nullopt, "linux").Text(),
            "install: cannot create " + root_ + "/file/sub: Not a directory");
}

}  // namespace
}  // namespace veltrano::install
