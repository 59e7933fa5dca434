// A temporary folder and whole-file reads for the tests of the file-writing steps.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace veltrano::app::testing {

// The file's bytes, or "<missing>" when it cannot be opened.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh folder under /tmp with links resolved; empty when it cannot be made.
inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return std::filesystem::canonical(tmpl).string();
}

}  // namespace veltrano::app::testing
