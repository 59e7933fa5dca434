// A temporary folder and whole-file reads for the tests of the file-writing steps.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

namespace veltrano::app::testing {

// The file's bytes, or "<missing>" when it cannot be opened.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The names in a folder.
inline std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A fresh folder under /tmp with links resolved; empty when it cannot be made.
inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return std::filesystem::canonical(tmpl).string();
}

// Runs f on a thread with a mount namespace of its own, in which a tmpfs with options (and flags) covers
// dir; false when that needs root or namespaces the test does not have.
inline bool onTmpfs(const std::string& dir, const std::string& options, unsigned long flags,
                    const std::function<void()>& f) {
  bool mounted = false;
  std::thread t([&] {
    // The new namespace belongs to this thread alone; the rest of the process keeps the real folders.
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0) return;
    mounted = true;
    f();
    (void)::umount2(dir.c_str(), MNT_DETACH);
  });
  t.join();
  return mounted;
}

}  // namespace veltrano::app::testing
