// Fresh owner-only temporary directories and a fixed master key for the package's tests.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "server/internal/keyvault/testfiles.h"

namespace veltrano::bootstrap::testing {

inline const std::string kMasterKey(32, '\x5a');
inline const std::string kOtherMasterKey(32, '\x33');

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bootstrap-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string In(std::string_view name) const { return dir_ + "/" + std::string(name); }
  static std::string Slurp(const std::string& p) { return keyvault::testfiles::Slurp(p); }
  // Owner-only, as the key vault requires of what it reads.
  static void Spit(const std::string& p, std::string_view content) {
    keyvault::testfiles::Spit(p, content);
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  std::string dir_;
};

}  // namespace veltrano::bootstrap::testing
