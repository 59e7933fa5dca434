/*
 * Table tests that run Clean, Dir and Base over fixed inputs and print the input that fails.
 */
#include "base/path.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::path {
namespace {

TEST(Clean, MatchesGoPathClean) {
  // The rows cover empty input, repeated slashes, ".." stopped at the root or kept at the front of
  // a relative path, and names such as "..b" that only start with dots.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/data/", "/data"},
      {"/data", "/data"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"/./a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/c/../../..", "/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"abc/def/../../..", ".."},
      {"abc/./../def", "def"},
      {"/a/..b/c.", "/a/..b/c."},
      {"...", "..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(DirAndBase, SplitAtTheLastSlash) {
  struct Case {
    std::string_view in, dir, base;
  };
  // In the last row Dir cuts at the last slash before cleaning, so "/a/./b/" becomes "/a/b"; Base
  // does not clean and returns "..".
  const std::vector<Case> cases = {
      {"", ".", "."},         {"a", ".", "a"},     {"/", "/", "/"},
      {"/a", "/", "a"},       {"/a/b", "/a", "b"}, {"/a/b/", "/a/b", "b"},
      {"a/b//c", "a/b", "c"}, {"//x", "/", "x"},   {"/a/./b/..", "/a/b", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
}

}  // namespace
}  // namespace veltrano::path
