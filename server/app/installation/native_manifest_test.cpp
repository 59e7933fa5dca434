/*
 * Exercises the per-user installation end to end: the exact manifest text, the installer's
 * refusals and the settings read back afterwards. The manifest tests work on values alone and
 * touch no disk, while the fixtures run the installer in a temporary HOME and inspect the files it
 * leaves. State passes through that HOME and the fixture's environment map, so a case must prepare
 * both before it calls Install or Load. The settings fixture installs first and then loads, since
 * loading is expected to fail once the manifest is altered or gone.
 */
#include "server/app/installation/native_manifest.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/app/common/native_testhome_test.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using testing::TestHome;

using testing::Fixed;

// Folds a failed plan or serialization into the returned string, so a refusal can be compared by
// its text just like a manifest.
std::string ManifestFor(std::string_view platform, const config::Lookup& env, std::string_view home,
                        std::string_view deployment) {
  auto plan = userInstallPlanFor(platform, env, home, deployment);
  if (!plan) return plan.error().Text();
  auto text = userInstallManifest(*plan);
  return text ? *text : text.error().Text();
}

// Compares whole texts, so a change in key order, quoting or the comment line fails as well as a
// wrong path.
TEST(Manifest, Goldens) {
  EXPECT_EQ(ManifestFor("linux", Fixed({}), "/home/ann", "server"),
            "# Veltrano current-user installation; no secrets.\n"
            "VELTRANO_BOOTSTRAP_DIR='/home/ann/.config/veltrano-server/runtime'\n"
            "VELTRANO_CONFIG_DIR='/home/ann/.config/veltrano-server'\n"
            "VELTRANO_DATA_DIR='/home/ann/.local/share/veltrano-server'\n"
            "VELTRANO_DEPLOYMENT='server'\n"
            "VELTRANO_ENV='production'\n"
            "VELTRANO_KEY_PROVIDER='os'\n"
            "VELTRANO_KEY_VAULT_DIR='/home/ann/.local/share/veltrano-server/vault'\n"
            "VELTRANO_LOG_DIR='/home/ann/.local/state/veltrano-server'\n");
  // XDG_CONFIG_HOME moves the configuration and bootstrap directories to /cfg, while data, vault
  // and logs stay under the home. The desktop deployment also drops the "-server" suffix and gains
  // VELTRANO_QES_STATION.
  EXPECT_EQ(ManifestFor("linux", Fixed({{"XDG_CONFIG_HOME", "/cfg"}}), "/home/ann", "desktop"),
            "# Veltrano current-user installation; no secrets.\n"
            "VELTRANO_BOOTSTRAP_DIR='/cfg/veltrano/runtime'\n"
            "VELTRANO_CONFIG_DIR='/cfg/veltrano'\n"
            "VELTRANO_DATA_DIR='/home/ann/.local/share/veltrano'\n"
            "VELTRANO_DEPLOYMENT='desktop'\n"
            "VELTRANO_ENV='production'\n"
            "VELTRANO_KEY_PROVIDER='os'\n"
            "VELTRANO_KEY_VAULT_DIR='/home/ann/.local/share/veltrano/vault'\n"
            "VELTRANO_LOG_DIR='/home/ann/.local/state/veltrano'\n"
            "VELTRANO_QES_STATION='pcsc'\n");
  // On Windows configuration and data share one directory below LOCALAPPDATA, with runtime, vault
  // and logs as its subdirectories.
  EXPECT_EQ(
      ManifestFor("windows", Fixed({{"LOCALAPPDATA", "C:\\Users\\Ann\\AppData\\Local"}}), "C:\\Users\\Ann", "server"),
      "# Veltrano current-user installation; no secrets.\n"
      "VELTRANO_BOOTSTRAP_DIR='C:\\Users\\Ann\\AppData\\Local\\Veltrano Server\\runtime'\n"
      "VELTRANO_CONFIG_DIR='C:\\Users\\Ann\\AppData\\Local\\Veltrano Server'\n"
      "VELTRANO_DATA_DIR='C:\\Users\\Ann\\AppData\\Local\\Veltrano Server'\n"
      "VELTRANO_DEPLOYMENT='server'\n"
      "VELTRANO_ENV='production'\n"
      "VELTRANO_KEY_PROVIDER='os'\n"
      "VELTRANO_KEY_VAULT_DIR='C:\\Users\\Ann\\AppData\\Local\\Veltrano Server\\vault'\n"
      "VELTRANO_LOG_DIR='C:\\Users\\Ann\\AppData\\Local\\Veltrano Server\\logs'\n");
}

TEST(Manifest, UnsafeValuesAndSize) {
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "a", which is an acceptable value.
  for (std::string bad : {std::string(""), std::string(" x"), std::string("x "), std::string("a\rb"),
                          std::string("a\nb"), std::string("a\0b", 3), std::string("O'Brien")}) {
    // VELTRANO_A is valid and comes first, so the expected message shows that the offending key is
    // named, not simply the first one.
    auto got = serializeUserInstallManifest({{"VELTRANO_A", "ok"}, {"VELTRANO_B", bad}}, false);
    ASSERT_FALSE(got) << ::testing::PrintToString(bad);
    EXPECT_EQ(got.error().Text(), "app: unsafe installation configuration value for VELTRANO_B");
  }
  // The empty value refused above is accepted once allowEmpty is true.
  EXPECT_TRUE(serializeUserInstallManifest({{"VELTRANO_A", ""}}, true));
  // The value alone fills the 65536 bytes of kManifestLimit, so the comment line, the key and the
  // quotes push the text past it.
  auto big = serializeUserInstallManifest({{"VELTRANO_A", std::string(65536, 'x')}}, false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), kErrManifestTooLarge);
  // Every path below this home carries the apostrophe; VELTRANO_BOOTSTRAP_DIR is reported because
  // it sorts first.
  EXPECT_EQ(ManifestFor("linux", Fixed({}), "/home/o'brien", "server"),
            "app: unsafe installation configuration value for VELTRANO_BOOTSTRAP_DIR");
}

class InstallTest : public TestHome {
 protected:
  // Every file under the HOME with its bytes and modification time.
  std::map<std::string, std::pair<std::string, std::int64_t>> Snapshot() const {
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      // Directories are skipped, so a snapshot does not notice an added empty directory.
      if (!e.is_regular_file()) continue;
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // Seconds and nanoseconds join into one count, e.g. 2 s and 5 ns give 2000000005. Rewriting
      // a file with identical bytes therefore still shows up as a change.
      out[e.path().string()] = {Slurp(e.path().string()),
                                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
  }
};

TEST_F(InstallTest, FreshInstallThenAgainChangesNothing) {
  auto first = Install();
  ASSERT_TRUE(first) << ErrText(first);
  EXPECT_EQ(*first, ManifestPath());
  EXPECT_EQ(Slurp(ManifestPath()), *userInstallManifest(Plan()));
  for (const auto& dir : {ConfigDir(), DataDir(), VaultDir(), home_ + "/.local/state/veltrano-server"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The mask drops the file type bits that st_mode also holds, leaving the permissions to
    // compare with owner-only access.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  auto store = Vault()(VaultDir(), "server");
  ASSERT_TRUE(store);
  auto key = keyvault::Load(*store, false);
  ASSERT_TRUE(key) << ErrText(key);
  EXPECT_EQ(key->size(), 32u);

  // Taken after the vault has been opened and the key loaded, so that only effects of the second
  // installation can make the snapshots differ.
  const auto before = Snapshot();
  auto second = Install();
  ASSERT_TRUE(second) << ErrText(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(InstallTest, ExistingManifestCases) {
  ASSERT_TRUE(Install());
  const std::string edited = "# Veltrano current-user installation; no secrets.\nVELTRANO_DATA_DIR='/elsewhere'\n";
  // Gives the owner write access first, so the rewrite does not depend on the mode the installer
  // chose.
  fs::permissions(ManifestPath(), fs::perms::owner_read | fs::perms::owner_write);
  keyvault::testfiles::Spit(ManifestPath(), edited);
  auto got = Install();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrExistingInstallation));
  EXPECT_EQ(got.error().Text(),
            kErrExistingInstallation.Text() + ": user configuration differs; it was not overwritten");
  EXPECT_EQ(Slurp(ManifestPath()), edited);

  // Adds group read, making the mode 0640. The content still differs from the plan, yet the
  // expected error changes from "differs" to "cannot be verified", so the permission problem has
  // to be reported ahead of the content.
  fs::permissions(ManifestPath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  got = Install();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrExistingInstallation));
  // Matches up to the opening parenthesis only, leaving the detail inside it free to vary.
  EXPECT_NE(got.error().Text().find("user configuration cannot be verified ("), std::string::npos) << ErrText(got);
}

TEST_F(InstallTest, FreshGuardRefusals) {
  struct Case {
    std::string name;
    std::function<void(InstallTest&)> prepare;
    std::string want;  // empty: the installation succeeds
  };
  const std::string pre = kErrExistingInstallation.Text() + ": ";
  const std::vector<Case> cases = {
      {"legacy key file", [](InstallTest& t) { t.env_["VELTRANO_MASTER_KEY_FILE"] = t.root_ + "/master.key"; },
       pre + "existing key/database configuration is present"},
      {"legacy dsn", [](InstallTest& t) { t.env_["VELTRANO_DB_DSN"] = "postgres://x"; },
       pre + "existing key/database configuration is present"},
      {"blank legacy key", [](InstallTest& t) { t.env_["VELTRANO_MASTER_KEY"] = "  "; }, ""},
      {"unrelated file",
       [](InstallTest& t) {
         fs::create_directories(t.DataDir());
         keyvault::testfiles::Spit(t.DataDir() + "/orders.csv", "x");
       },
       pre + "existing data is present"},
      {"empty logs directory",
       [](InstallTest& t) {
         // Places the log directory inside the data directory. An empty one there is tolerated,
         // while the next case shows that a single file in it counts as existing data.
         t.env_["VELTRANO_LOG_DIR"] = t.DataDir() + "/logs";
         fs::create_directories(t.DataDir() + "/logs");
         // Sets mode 0700 explicitly, because create_directories leaves the permissions to the
         // process umask.
         fs::permissions(t.DataDir(), fs::perms::owner_all);
         fs::permissions(t.DataDir() + "/logs", fs::perms::owner_all);
       },
       ""},
      {"logs directory with a file",
       [](InstallTest& t) {
         t.env_["VELTRANO_LOG_DIR"] = t.DataDir() + "/logs";
         fs::create_directories(t.DataDir() + "/logs");
         keyvault::testfiles::Spit(t.DataDir() + "/logs/old.log", "x");
       },
       pre + "existing data is present"},
      {"data directory is a link",
       [](InstallTest& t) {
         fs::create_directories(t.root_ + "/real");
         // The parent has to exist first, since create_directory_symlink creates just the link
         // itself.
         fs::create_directories(t.home_ + "/.local/share");
         fs::create_directory_symlink(t.root_ + "/real", t.DataDir());
       },
       pre + "data directory cannot be safely inspected"},
      {"foreign vault file",
       [](InstallTest& t) {
         fs::create_directories(t.VaultDir());
         fs::permissions(t.VaultDir(), fs::perms::owner_all);
         fs::permissions(t.DataDir(), fs::perms::owner_all);
         keyvault::testfiles::Spit(t.VaultDir() + "/stray", "x");
       },
       pre + "protected storage contains unverifiable installation files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework sets the fixture up once per test, so each case swaps it by hand for a new
    // one. The calls stay balanced: the first TearDown ends the framework's SetUp, and the
    // framework's own TearDown ends the last case. The preparation must follow SetUp, as it
    // changes the state that Install reads.
    TearDown();
    SetUp();
    c.prepare(*this);
    auto got = Install();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << ErrText(got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    // A refusal has to come before the manifest is written, otherwise a later start would find an
    // installation that was never completed.
    EXPECT_FALSE(fs::exists(ManifestPath()));
  }
}

TEST_F(InstallTest, ApostropheInHomeWritesNothing) {
  home_ = root_ + "/o'brien";
  fs::create_directory(home_);
  // With no variables set, the paths derive from the home with the apostrophe. The empty directory
  // checked below shows that the values are validated before anything is created.
  env_.clear();
  auto got = installUserConfigFor("linux", Env(), home_, "server", Vault());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "app: unsafe installation configuration value for VELTRANO_BOOTSTRAP_DIR");
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(InstallTest, RacingInstallersEndWithOneKey) {
  pid_t children[2];
  for (auto& pid : children) {
    // Separate processes compete for the same HOME, as two installers started by one user would.
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto got = Install();
      // _exit ends the child without running the fixture's teardown or exit handlers, which could
      // otherwise act on the HOME the parent still needs.
      if (got) _exit(0);
      const std::string text = got.error().Text();
      // Exit code 1 marks a loser that failed with an expected error, and 2 an unknown failure,
      // which the parent rejects.
      const bool known = errors::Is(got.error(), kErrExistingInstallation) || text.starts_with("keyvault: ");
      _exit(known ? 1 : 2);
    }
  }
  int successes = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2);
    successes += WEXITSTATUS(status) == 0;
  }
  // Both may succeed, because an installer arriving late can find the finished, identical manifest
  // and accept it.
  EXPECT_GE(successes, 1);
  std::set<std::string> vault;
  for (const auto& e : fs::directory_iterator(VaultDir())) vault.insert(e.path().filename().string());
  // A second key or a leftover temporary file would raise the count above one.
  EXPECT_EQ(vault.size(), 1u);
  EXPECT_EQ(Slurp(ManifestPath()), *userInstallManifest(Plan()));
  auto again = Install();
  EXPECT_TRUE(again) << ErrText(again);
}

class SettingsTest : public TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    auto got = Install();
    // A fatal failure here keeps the framework from running the test body, so the tests can rely
    // on a finished installation.
    ASSERT_TRUE(got) << ErrText(got);
  }
  Result<InstalledSettings> Load(const std::map<std::string, std::string>& extra = {}) {
    // Overrides go into a copy, so they reach both the plan and the loader but do not carry over
    // to the next Load.
    auto env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    auto plan = userInstallPlanFor("linux", Fixed(env), home_, "server");
    if (!plan) return Fail(plan.error());
    return loadUserSettingsFrom("server", Fixed(env), plan->manifestPath, plan->dataDir, plan->logDir, plan->vaultDir);
  }
};

TEST_F(SettingsTest, InstallationKeysComeFromTheManifestAlone) {
  auto s = Load({{"VELTRANO_DATA_DIR", root_ + "/moved"},
                 {"VELTRANO_RUNTIME_PROFILE", root_ + "/p.sealed"},
                 {"VELTRANO_KEY_PROVIDER", ""},
                 {"VELTRANO_LOG_LEVEL", "debug"},
                 {"VELTRANO_ENV", "development"}});
  ASSERT_TRUE(s) << ErrText(s);
  EXPECT_TRUE(s->personal);
  EXPECT_EQ(s->lookup("VELTRANO_DATA_DIR"), DataDir());
  // Set in the environment but absent from the manifest: an installation key is hidden rather than
  // taken from the environment.
  EXPECT_EQ(s->lookup("VELTRANO_RUNTIME_PROFILE"), std::nullopt);
  EXPECT_EQ(s->lookup("VELTRANO_KEY_PROVIDER"), "os");
  EXPECT_EQ(s->lookup("VELTRANO_BOOTSTRAP_DIR"), ConfigDir() + "/runtime");
  EXPECT_EQ(s->lookup("VELTRANO_LOG_LEVEL"), "debug");
  // The manifest says "production", so for this key the environment wins, unlike for the data
  // directory.
  EXPECT_EQ(s->lookup("VELTRANO_ENV"), "development");
  EXPECT_EQ(s->lookup("VELTRANO_PHARMACY"), std::nullopt);
}

TEST_F(SettingsTest, RefusedManifests) {
  const std::string good = Slurp(ManifestPath());
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // If the pattern is not found, find returns npos and replace throws std::out_of_range, so a
    // case cannot silently run with an unchanged manifest.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each case makes one change to a valid manifest. The last adds just a trailing slash to the
  // bootstrap path, so even another spelling of the same directory is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"provider", replace("VELTRANO_KEY_PROVIDER='os'", "VELTRANO_KEY_PROVIDER='file'")},
      {"deployment", replace("VELTRANO_DEPLOYMENT='server'", "VELTRANO_DEPLOYMENT='desktop'")},
      {"dsn", good + "VELTRANO_DB_DSN='postgres://x'\n"},
      {"key", good + "VELTRANO_MASTER_KEY='00'\n"},
      {"vault", replace(VaultDir() + "'", root_ + "/vault'")},
      {"root data", replace("VELTRANO_DATA_DIR='" + DataDir() + "'", "VELTRANO_DATA_DIR='/'")},
      {"bootstrap", replace("/runtime'", "/runtime/'")},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fs::permissions(ManifestPath(), fs::perms::owner_read | fs::perms::owner_write);
    keyvault::testfiles::Spit(ManifestPath(), text);
    auto s = Load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), kErrPersonalInstallation);
  }
  fs::remove(ManifestPath());
  auto missing = Load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kErrPersonalInstallation);
  // Without a manifest the remaining vault is enough for a refusal. Removing the vault alone lifts
  // it, although the data directory above it is left in place.
  EXPECT_EQ(guardAbsentPersonalInstallation(ManifestPath(), DataDir(), "", VaultDir()), kErrPersonalInstallation);
  fs::remove_all(VaultDir());
  EXPECT_EQ(guardAbsentPersonalInstallation(ManifestPath(), DataDir(), "", VaultDir()), Error());
}

}  // namespace
}  // namespace veltrano::app
