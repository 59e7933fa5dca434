/*
 * Checks the path rules of all platforms on any host, by passing the platform word, the home
 * directory and a map of settings as plain values. The first tests cover joining, the
 * absolute-path rule and the unchecked defaults. The later ones run the user and machine
 * installations through to complete paths or exact error texts, including which error wins when
 * several apply.
 */
#include "server/internal/config/paths.h"

#include <map>

#include <gtest/gtest.h>

namespace veltrano::config {
namespace {

Lookup MapLookup(std::map<std::string, std::string> m) {
  // The map is moved into the lambda, so the lookup owns its settings and stays valid after this
  // function returns. Absent keys give nullopt, while a key mapped to "" counts as present.
  return [m = std::move(m)](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Plain ints with the values of Deployment, because UserInstallPaths takes an int; the failure
// table can then also pass 2, which is no valid role.
constexpr int kServer = 0, kDesktop = 1;

TEST(Paths, Join) {
  EXPECT_EQ(JoinFor("linux", {"/var/lib/", "/veltrano/"}), "/var/lib/veltrano");
  EXPECT_EQ(JoinFor("windows", {"C:\\ProgramData\\", "Veltrano"}), "C:\\ProgramData\\Veltrano");
  // Both "" and "//" are empty after trimming and leave no doubled separator behind.
  EXPECT_EQ(JoinFor("linux", {"a", "", "//", "b"}), "a/b");
  EXPECT_EQ(JoinInstallPath("windows", {"\\\\srv\\share\\", "x"}), "\\\\srv\\share\\x");
  EXPECT_EQ(JoinInstallPath("windows", {"//srv/share", "x"}), "\\\\srv/share\\x");  // inner separators stay
}

TEST(Paths, AbsoluteRules) {
  struct Case {
    const char* platform;
    std::string path;
    bool want;
  };
  // The NUL case passes an explicit length of 4. Without it the string would stop at "/a", which
  // is absolute, and the case would test nothing.
  const std::vector<Case> cases = {
      {"linux", "/x", true},
      {"linux", "x", false},
      {"linux", "", false},
      {"linux", std::string("/a\0b", 4), false},
      {"windows", "C:\\x", true},
      {"windows", "c:/x", true},
      {"windows", "C:foo", false},
      {"windows", "C:", false},
      {"windows", "\\\\?\\C:\\x", false},
      {"windows", "\\\\.\\pipe", false},
      {"windows", "\\\\server\\share", true},
      {"windows", "//server/share/dir", true},
      {"windows", "\\\\server", false},
      {"windows", "\\\\server\\", false},
      {"windows", "/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsoluteInstallPath(c.platform, c.path), c.want) << c.platform << " " << c.path;
}

TEST(Paths, PlainDefaults) {
  const auto none = NoLookup();
  EXPECT_EQ(DefaultDataDir("linux", none, "/home/a"), "/var/lib/veltrano");
  EXPECT_EQ(DefaultConfigDir("linux", none, "/home/a"), "/home/a/.config/veltrano");
  // The value is trimmed before joining, and it replaces both home and ".config". The blank value
  // in the next check counts as unset.
  EXPECT_EQ(DefaultConfigDir("linux", MapLookup({{"XDG_CONFIG_HOME", "  /cfg "}}), "/home/a"), "/cfg/veltrano");
  EXPECT_EQ(DefaultConfigDir("linux", MapLookup({{"XDG_CONFIG_HOME", "  "}}), "/home/a"), "/home/a/.config/veltrano");
  EXPECT_EQ(DefaultLogDir("linux", none, "/home/a"), "/home/a/.local/state/veltrano");
  EXPECT_EQ(DefaultDemoDataDir("linux", none, "/home/a"), "/home/a/.local/share/veltrano-demo");
  EXPECT_EQ(DefaultDataDir("windows", none, "C:\\Users\\a"), "C:\\ProgramData\\Veltrano");
  EXPECT_EQ(DefaultLogDir("windows", MapLookup({{"ProgramData", "D:\\PD"}}), "C:\\Users\\a"), "D:\\PD\\Veltrano\\logs");
  EXPECT_EQ(DefaultConfigDir("windows", none, "C:\\Users\\a"), "C:\\Users\\a\\AppData\\Local\\Veltrano");
  EXPECT_EQ(DefaultDemoDataDir("darwin", none, "/Users/a"), "/Users/a/Library/Application Support/Veltrano (Demo)");
  // An unknown platform word is accepted by the plain defaults, whereas UserInstallPaths refuses
  // the same word.
  EXPECT_EQ(DefaultDataDir("plan9", none, "/usr/a"), "/usr/a/.veltrano/data");
}

TEST(Paths, WindowsUserInstall) {
  const auto lookup = MapLookup({{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}});
  auto p = UserInstallPaths("windows", lookup, "C:\\Users\\a", kDesktop);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->env_file, "C:\\Users\\a\\AppData\\Local\\Veltrano\\veltrano.env");
  EXPECT_EQ(p->data_dir, "C:\\Users\\a\\AppData\\Local\\Veltrano");
  EXPECT_EQ(p->log_dir, "C:\\Users\\a\\AppData\\Local\\Veltrano\\logs");
  EXPECT_EQ(p->key_vault_dir, "C:\\Users\\a\\AppData\\Local\\Veltrano\\vault");

  auto s = UserInstallPaths("windows", lookup, "C:\\Users\\a", kServer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data_dir, "C:\\Users\\a\\AppData\\Local\\Veltrano Server");

  // Moving the data directory must leave the vault where it was, since the vault path is derived
  // from the default data folder before the override is read.
  auto moved = UserInstallPaths(
      "windows", MapLookup({{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}, {"VELTRANO_DATA_DIR", "D:\\data"}}),
      "C:\\Users\\a", kDesktop);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->data_dir, "D:\\data");
  EXPECT_EQ(moved->key_vault_dir, "C:\\Users\\a\\AppData\\Local\\Veltrano\\vault");
}

TEST(Paths, UserInstallFailures) {
  struct Case {
    const char* platform;
    std::map<std::string, std::string> vars;
    int deployment;
    std::string want;
  };
  // Several rows pin the order of checks. "plan9" with role 2 fails on the role, and with a valid
  // role it fails on the platform. The last row shows that an empty VELTRANO_LOG_DIR still counts
  // as a conflict.
  const std::vector<Case> cases = {
      {"windows",
       {{"VELTRANO_DATA_DIR", "data"}},
       kDesktop,
       "config: VELTRANO_DATA_DIR must resolve to an absolute path"},
      {"windows", {{"VELTRANO_LOG_DIR", "  "}}, kDesktop, "config: VELTRANO_LOG_DIR must resolve to an absolute path"},
      {"windows",
       {{"LOCALAPPDATA", "\\\\srv\\share\\x"}},
       kDesktop,
       "config: the Windows user installation root must not be a UNC share"},
      {"plan9", {}, 2, "config: unknown installation role"},
      {"plan9", {}, kServer, "config: unsupported installation platform \"plan9\""},
      {"windows",
       {{"VELTRANO_DEV_INSTANCE", "1"}},
       kDesktop,
       "config: VELTRANO_DEV_INSTANCE=1 requires a macOS development desktop"},
      {"darwin",
       {{"VELTRANO_DEV_INSTANCE", "1"}, {"VELTRANO_ENV", "development"}, {"VELTRANO_LOG_DIR", ""}},
       kDesktop,
       "config: VELTRANO_LOG_DIR conflicts with the isolated development installation"},
  };
  for (const auto& c : cases) {
    // The Windows home is passed for every row. On darwin it is not absolute, so the last row also
    // proves that conflicts are reported before home is checked.
    auto p = UserInstallPaths(c.platform, MapLookup(c.vars), "C:\\Users\\a", c.deployment);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Text(), c.want);
  }
}

TEST(Paths, DevelopmentAndLinuxInstall) {
  auto dev = UserInstallPaths("darwin", MapLookup({{"VELTRANO_DEV_INSTANCE", "1"}, {"VELTRANO_ENV", "development"}}),
                              "/Users/a", kDesktop);
  ASSERT_TRUE(dev) << dev.error().Text();
  EXPECT_EQ(dev->env_file, "/Users/a/Library/Application Support/Veltrano (Test)/veltrano.env");
  EXPECT_EQ(dev->log_dir, "/Users/a/Library/Logs/Veltrano (Test)");
  EXPECT_EQ(dev->key_vault_dir, "/Users/a/Library/Application Support/Veltrano (Test)/vault");

  // With no settings, one home fans out into the three XDG default folders, and the vault follows
  // the data folder.
  auto lin = UserInstallPaths("linux", NoLookup(), "/home/a", kServer);
  ASSERT_TRUE(lin);
  EXPECT_EQ(lin->env_file, "/home/a/.config/veltrano-server/veltrano.env");
  EXPECT_EQ(lin->data_dir, "/home/a/.local/share/veltrano-server");
  EXPECT_EQ(lin->log_dir, "/home/a/.local/state/veltrano-server");
  EXPECT_EQ(lin->key_vault_dir, "/home/a/.local/share/veltrano-server/vault");
}

TEST(Paths, MachineInstall) {
  // An empty Lookup is passed on purpose: it must behave like one that knows no key, not throw
  // when asked.
  auto m = MachineInstallPaths("linux", Lookup());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->env_file, "/etc/veltrano/veltrano.env");
  EXPECT_EQ(m->master_key_file, "/etc/veltrano/master.key");
  EXPECT_EQ(m->data_dir, "/var/lib/veltrano");

  // Only data_dir follows the override; the env file and master key stay under the default
  // ProgramData folder.
  auto w = MachineInstallPaths("windows", MapLookup({{"VELTRANO_DATA_DIR", "E:\\d"}}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->data_dir, "E:\\d");
  EXPECT_EQ(w->env_file, "C:\\ProgramData\\Veltrano\\veltrano.env");
  EXPECT_EQ(w->master_key_file, "C:\\ProgramData\\Veltrano\\master.key");

  // A relative ProgramData is an error, not a reason to fall back to C:\ProgramData.
  EXPECT_FALSE(MachineInstallPaths("windows", MapLookup({{"ProgramData", "relative"}})));
}

}  // namespace
}  // namespace veltrano::config
