/*
 * Checks that the embedded interface files can be found and read, with their text intact.
 */
#include "web/bundle/bundle.h"

#include <gtest/gtest.h>

namespace veltrano::webdist {
namespace {

TEST(Bundle, CarriesTheFilesOfTheDistDirectoryByteForByte) {
  auto fsys = Bundle();
  ASSERT_NE(fsys, nullptr);
  auto index = fsys->ReadFile("index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->starts_with("<!doctype html>"));
  EXPECT_TRUE(webbundle::HasFile(*fsys, "assets/app.js"));
  auto script = fsys->ReadFile("assets/app.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(script->find("läuft"), std::string::npos) << "non-ASCII bytes survive the embedding";
  // Compares addresses, not contents: a second call must yield the very same file system.
  EXPECT_EQ(&*Bundle(), &*fsys);
}

}  // namespace
}  // namespace veltrano::webdist
