// A personal installation's surroundings for tests: a fresh HOME with its own XDG roots, an environment
// lookup built by the test, and the vault's data protection kept inside the temporary tree.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "server/app/installation/native_manifest.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/keyvault/testfiles.h"
#include "server/internal/keyvault/vault.h"

namespace veltrano::app::testing {

// A lookup that knows exactly the given keys.
inline config::Lookup Fixed(std::map<std::string, std::string> m) {
  // The lookup owns its map, so later changes to the map it was built from do not reach it. The
  // process environment is not consulted for an unknown key.
  return [m = std::move(m)](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Each test gets its own tree. Plan and Install call Env() and Vault() afresh, so a test that
// wants other surroundings changes env_ before it calls them.
class TestHome : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-home-XXXXXX").string();
    // mkdtemp writes the real name over the X characters, so tmpl is usable as a path only after
    // this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
    root_ = tmpl;
    home_ = root_ + "/home";
    std::filesystem::create_directory(home_);
    // Vault() names this file as the machine ID, which keeps the tests independent of the real
    // machine's one.
    keyvault::testfiles::Spit(root_ + "/machine-id", "0d5c1c3f9a2b4e6f8a1b2c3d4e5f6a7b\n");
    env_ = {{"HOME", home_},
            {"XDG_CONFIG_HOME", home_ + "/.config"},
            {"XDG_DATA_HOME", home_ + "/.local/share"},
            {"XDG_STATE_HOME", home_ + "/.local/state"}};
  }
  void TearDown() override {
    // Taking an error code keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  config::Lookup Env() const { return Fixed(env_); }
  OpenVault Vault() const {
    keyvault::ProtectionOptions options;
    options.secret_path = root_ + "/protection/user.secret";
    options.machine_id_path = root_ + "/machine-id";
    // options is captured by value because the vault is opened later, after this function has
    // returned.
    return [options](std::string_view dir, std::string_view role) { return keyvault::Open(dir, role, options); };
  }
  userInstallPlan Plan(std::string_view deployment = "server") const {
    auto plan = userInstallPlanFor("linux", Env(), home_, deployment);
    EXPECT_TRUE(plan) << plan.error().Text();
    // A failed plan is reported without ending the test, so an empty plan takes its place.
    return plan.value_or(userInstallPlan{});
  }
  Result<std::string> Install(std::string_view deployment = "server") const {
    return installUserConfigFor("linux", Env(), home_, deployment, Vault());
  }
  // These paths repeat the XDG roots set in SetUp and do not follow a later change to env_.
  std::string DataDir() const { return home_ + "/.local/share/veltrano-server"; }
  std::string ConfigDir() const { return home_ + "/.config/veltrano-server"; }
  std::string ManifestPath() const { return ConfigDir() + "/veltrano.env"; }
  std::string VaultDir() const { return DataDir() + "/vault"; }

  static std::string Slurp(const std::string& p) { return keyvault::testfiles::Slurp(p); }
  static std::string ErrText(const Error& e) { return e.Text(); }
  template <class T>
  static std::string ErrText(const Result<T>& r) {
    // Success gives an empty text, so a test can compare it without checking the result first.
    return r ? std::string() : r.error().Text();
  }

  std::string root_, home_;
  std::map<std::string, std::string> env_;
};

}  // namespace veltrano::app::testing
