/*
 * Tests three checks made while a native installation is being set up. First launch must write a
 * personal manifest once, or leave the disk as it found it. The data directory guard must accept
 * the installation's own entries and refuse foreign ones. The connection-file routes must reach a
 * server or pin its new authority. The first two groups work on real files below a test root, with
 * plans and lookups pointing there. The third calls the request handler directly with a checker
 * whose clock and network calls are replaced by lambdas over fixture fields, so a test changes the
 * outcome by changing those fields.
 */
#include "server/app/installation/native_firstlaunch.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/app/common/native_testhome_test.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/bootstrap/tls_state.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using keyvault::testfiles::Spit;

class FirstLaunchTest : public testing::TestHome {};

// Runs each way a first launch can find the machine. Leftovers without a manifest are an error,
// while signs of a machine-wide or environment configuration make the call succeed without writing
// anything.
TEST_F(FirstLaunchTest, WritesThePersonalInstallationOnce) {
  struct Case {
    const char* name;
    std::function<void(userInstallPlan&, FirstLaunchTest&)> arrange;
    // Whether the manifest must exist afterwards. When this and personalError are both false, the
    // launch has to step aside quietly: no error and no manifest.
    bool written;
    bool personalError;
  };
  const std::vector<Case> cases = {
      {"fresh user", [](userInstallPlan&, FirstLaunchTest&) {}, true, false},
      {"vault without manifest", [](userInstallPlan& p, FirstLaunchTest&) { fs::create_directories(p.vaultDir); },
       false, true},
      {"runtime directory without manifest",
       [](userInstallPlan& p, FirstLaunchTest&) { fs::create_directories(p.manifestDir() + "/runtime"); }, false, true},
      {"the environment configures the program", [](userInstallPlan& p, FirstLaunchTest&) { p.legacySettings = true; },
       false, false},
      {"machine env file",
       [](userInstallPlan& p, FirstLaunchTest& t) {
         p.machineEnvFile = t.root_ + "/etc/veltrano.env";
         fs::create_directories(t.root_ + "/etc");
         Spit(p.machineEnvFile, "VELTRANO_DB_DSN=x\n");
       },
       false, false},
      {"machine key file",
       [](userInstallPlan& p, FirstLaunchTest& t) {
         p.machineKeyFile = t.root_ + "/master.key";
         Spit(p.machineKeyFile, "k");
       },
       false, false},
      {"machine data directory",
       [](userInstallPlan& p, FirstLaunchTest& t) {
         p.machineDataDir = t.root_ + "/var-lib";
         fs::create_directories(p.machineDataDir);
       },
       false, false},
  };
  for (const Case& c : cases) {
    // The cases share one test body, so the fixture is torn down and set up by hand to give each a
    // fresh home. The framework's own SetUp before and TearDown after the body keep the calls
    // paired.
    TearDown();
    SetUp();
    userInstallPlan plan = Plan();
    // Machine-wide places of this test's own, absent unless the case makes them.
    plan.machineEnvFile = root_ + "/none.env";
    plan.machineKeyFile = root_ + "/none.key";
    plan.machineDataDir = root_ + "/none-data";
    // Runs after the absent defaults are filled in, so that a case can replace them with paths it
    // has created.
    c.arrange(plan, *this);
    Error err = prepareUserFirstLaunch(Vault(), plan);
    // Compared as a boolean so that it fails both ways: when the expected error is missing and
    // when it turns up in a case that should not have it.
    EXPECT_EQ(errors::Is(err, kErrPersonalInstallation), c.personalError) << c.name << ": " << ErrText(err);
    if (!c.personalError) {
      EXPECT_FALSE(err) << c.name << ": " << ErrText(err);
    }
    EXPECT_EQ(fs::exists(plan.manifestPath), c.written) << c.name;
    if (!c.written) continue;
    // A second launch finds the manifest and changes nothing.
    const std::string manifest = Slurp(plan.manifestPath);
    // The count of top-level vault entries shows that the second launch neither adds nor removes
    // one there; comparing the manifest text alone would miss that.
    const auto vaultEntries = std::distance(fs::directory_iterator(plan.vaultDir), fs::directory_iterator());
    EXPECT_FALSE(prepareUserFirstLaunch(Vault(), plan)) << c.name;
    EXPECT_EQ(Slurp(plan.manifestPath), manifest);
    EXPECT_EQ(std::distance(fs::directory_iterator(plan.vaultDir), fs::directory_iterator()), vaultEntries);
  }
}

// With an installation in place but its setup not finished, loading the server configuration must
// fail with the typed NativeSetupRequired error, which callers can find by type in the error
// chain.
TEST_F(FirstLaunchTest, ServerConfigOfAnUnfinishedInstallationAsksForSetup) {
  ASSERT_TRUE(Install());
  const userInstallPlan plan = Plan();
  // Reads settings from the plan's paths instead of the real user's. It captures plan by
  // reference, so plan has to outlive the load below.
  InstalledSettingsLoader loader = [&](std::string_view kind) {
    return loadUserSettingsFrom(kind, Env(), plan.manifestPath, plan.dataDir, plan.logDir, plan.vaultDir);
  };
  Config c;
  Error err = loadServerConfigWith(loader, Vault(), c);
  ASSERT_TRUE(err);
  EXPECT_NE(errors::As<NativeSetupRequired>(err), nullptr) << err.Text();
}

class GuardTest : public testing::TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    data_ = root_ + "/data";
    // The vault path ends in a slash here while Scaffold creates it without one. The guard has to
    // treat both spellings as the same directory, or the "scaffolding only" case would be refused.
    lookup_ = testing::Fixed({{"VELTRANO_DATA_DIR", data_},
                              {"VELTRANO_CONFIG_DIR", data_ + "/config"},
                              {"VELTRANO_KEY_VAULT_DIR", data_ + "/vault/"},
                              {"VELTRANO_LOG_DIR", data_ + "/logs"},
                              {"VELTRANO_BOOTSTRAP_DIR", data_ + "/state/runtime"}});
  }
  // The installation's own scaffolding.
  void Scaffold() {
    fs::create_directories(data_ + "/config");
    Spit(data_ + "/config/veltrano.env", "# x\n");
    // An arbitrary name deep in the vault: what lies inside the vault is accepted, unlike an
    // unknown file beside the bootstrap files, which a case below expects to be refused.
    fs::create_directories(data_ + "/vault/inner");
    Spit(data_ + "/vault/inner/anything", "k");
    fs::create_directories(data_ + "/logs");
    Spit(data_ + "/logs/veltrano.log", "l");
    fs::create_directories(data_ + "/state/runtime");
    Spit(data_ + "/state/runtime/runtime.sealed", "r");
    Spit(data_ + "/state/runtime/bootstrap.lock", "");
    fs::permissions(data_, fs::perms::owner_all);
  }
  std::string data_;
  config::Lookup lookup_;
};

TEST_F(GuardTest, OnlyTheInstallationsOwnEntriesPass) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nothing yet", [](const std::string&) {}, false},
      {"scaffolding only", [](const std::string&) {}, false},
      {"an extra file", [](const std::string& d) { Spit(d + "/orders.csv", "x"); }, true},
      {"an extra file beside the bootstrap files", [](const std::string& d) { Spit(d + "/state/runtime/x", "x"); },
       true},
      {"an unrelated directory", [](const std::string& d) { fs::create_directories(d + "/backup"); }, true},
      {"a symlink in place of the vault",
       [](const std::string& d) {
         // The link leads to a real directory, so a check that followed it would see nothing odd.
         // The case passes only if the entry itself is examined.
         fs::remove_all(d + "/vault");
         fs::create_directory_symlink(d + "/logs", d + "/vault");
       },
       true},
      {"a file in place of the logs",
       [](const std::string& d) {
         fs::remove_all(d + "/logs");
         Spit(d + "/logs", "x");
       },
       true},
      {"a directory in place of the manifest",
       [](const std::string& d) {
         // The name is right but the kind of entry is wrong, so matching names alone is not
         // enough.
         fs::remove(d + "/config/veltrano.env");
         fs::create_directory(d + "/config/veltrano.env");
       },
       true},
  };
  for (const Case& c : cases) {
    // Removes the data directory itself too, so in the "nothing yet" case the guard starts without
    // one and must create it for the permission check below to hold.
    fs::remove_all(data_);
    // The case is picked out by its name; renaming it in the table would give it the scaffolding
    // and lose the empty start.
    if (std::string_view(c.name) != "nothing yet") Scaffold();
    c.arrange(data_);
    Error err = guardNativeInstallationData(lookup_);
    if (c.refused) {
      EXPECT_TRUE(errors::Is(err, kErrExistingInstallation)) << c.name << ": " << ErrText(err);
    } else {
      EXPECT_FALSE(err) << c.name << ": " << ErrText(err);
    }
    // The data directory exists and is the owner's alone afterwards.
    EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
  }
}

// What a web view with default data directories leaves beside the scaffolding: the refusal names each
// entry, and the activation's answer carries them for the window.
TEST_F(GuardTest, TheRefusalNamesTheEntriesItFound) {
  Scaffold();
  Spit(data_ + "/hsts-storage.sqlite", "h");
  fs::create_directories(data_ + "/mediakeys");
  fs::create_directories(data_ + "/storage");
  Spit(data_ + "/state/runtime/stray", "s");
  Error err = guardNativeInstallationData(lookup_);
  ASSERT_TRUE(errors::Is(err, kErrExistingInstallation)) << ErrText(err);
  const auto* found = errors::As<foreignInstallationEntries>(err);
  ASSERT_NE(found, nullptr) << ErrText(err);
  // Entries are relative to the data directory and sorted by their full path, not by creation:
  // "state/runtime/stray" comes before "storage" because 'a' sorts before 'o'.
  EXPECT_EQ(found->entries(),
            (std::vector<std::string>{"hsts-storage.sqlite", "mediakeys", "state/runtime/stray", "storage"}));
  EXPECT_EQ(err.Text(),
            kErrExistingInstallation.Text() + " (found hsts-storage.sqlite, mediakeys, state/runtime/stray, storage)");

  // Ten more files make fourteen foreign entries. Sorted, extra0 to extra9 come first; the text
  // names eight, up to extra7, and counts the other six.
  for (int i = 0; i < 10; ++i) Spit(data_ + "/extra" + std::to_string(i), "x");
  err = guardNativeInstallationData(lookup_);
  ASSERT_NE(errors::As<foreignInstallationEntries>(err), nullptr) << ErrText(err);
  EXPECT_TRUE(err.Text().ends_with(", extra7 and 6 more)")) << err.Text();
}

// ---- connection-file check ----

class ConnectionCheckTest : public ::testing::Test {
 protected:
  // Prepares a connection file for one listener and the authority of a second one, standing for a
  // server whose certificate has changed since the file was exported.
  void SetUp() override {
    auto file = bootstrap::ExportServerConnectionMode(bootstrap::testing::Listener(), now_, false);
    ASSERT_TRUE(file) << file.error().Text();
    file_ = *file;
    bootstrap::testing::CountingSource random;
    // Seven bytes are drawn first, so the second listener is generated from a later point of the
    // counting stream than a fresh source would give.
    std::vector<std::uint8_t> skip(7);
    (void)random.Read(skip);
    auto other = bootstrap::GenerateServerListener("0.0.0.0:17483", "https://pharmacy.local:17483", now_, &random);
    ASSERT_TRUE(other) << other.error().Text();
    presentedCA_ = std::string(other->CACertificatePEM.View());
    // Reads now_ at call time, which lets a test move the clock after SetUp.
    checker_.clock = [this] { return now_; };
    checker_.reach = [this](const Context&, std::string_view origin, std::string_view ca) {
      reached_.emplace_back(origin);
      EXPECT_NE(ca.find("BEGIN CERTIFICATE"), std::string_view::npos);
      return Error();
    };
    checker_.presented = [this](const Context&, std::string_view) -> Result<std::string> { return presentedCA_; };
  }
  struct Answered {
    int status = 0;
    std::string code;
    std::string body;
  };
  Answered Post(std::string_view route, std::string body) {
    http::Request r =
        http::NewRequest("POST", std::string("/api/v1/installation/network/") + std::string(route), std::move(body));
    r.Header.Set("Content-Type", "application/json");
    http::ResponseRecorder rec;
    serveServerConnectionCheckWith(rec, r, checker_);
    Answered a{rec.Code, "", rec.Body};
    if (auto v = json::Parse(rec.Body); v && v->Find("error")) a.code = v->Find("error")->Find("code")->Text();
    return a;
  }
  // The file text goes through the JSON encoder because it may need escaping; the fingerprint is
  // pasted in as it is. An empty fingerprint leaves the field out altogether.
  static std::string Body(std::string_view file, std::string_view fingerprint = "") {
    std::string out = R"({"serverConnection":)" + json::Marshal(std::string(file)).value();
    if (!fingerprint.empty()) out += R"(,"fingerprint":")" + std::string(fingerprint) + "\"";
    return out + "}";
  }

  time::Time now_ = time::Date(2026, 5, 5);
  std::string file_, presentedCA_;
  serverConnectionChecker checker_;
  std::vector<std::string> reached_;
};

TEST_F(ConnectionCheckTest, ReachAndRepin) {
  Answered reach = Post("check", Body(file_));
  EXPECT_EQ(reach.status, 200) << reach.body;
  EXPECT_EQ(reach.body, "{\"reachable\":true}\n");
  ASSERT_EQ(reached_.size(), 1u);

  const std::string fp = bootstrap::ServerTLSFingerprint(presentedCA_);
  ASSERT_EQ(fp.size(), 64u);
  Answered pinned = Post("trust", Body(file_, fp));
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  auto v = json::Parse(pinned.body);
  ASSERT_TRUE(v);
  auto repinned = bootstrap::ParseServerConnection(v->Find("serverConnection")->Text(), now_);
  ASSERT_TRUE(repinned) << repinned.error().Text();
  EXPECT_EQ(repinned->CACertificatePEM(), presentedCA_);

  // Changes the eleventh character to '1' if it was '0' and to '0' otherwise, so the result
  // differs whatever the fingerprint is.
  std::string offByOne = fp;
  offByOne[10] = offByOne[10] == '0' ? '1' : '0';
  std::string upper = fp;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A fingerprint made of digits alone would equal its upper-case form, and the case-sensitivity
  // check would then prove nothing.
  ASSERT_NE(upper, fp);
  for (const std::string& wrong : {offByOne, upper, std::string()}) {
    EXPECT_EQ(Post("trust", Body(file_, wrong)).code, "resource.conflict") << wrong;
  }
  checker_.presented = [](const Context&, std::string_view) -> Result<std::string> {
    return Fail(errors::New("tls: handshake failed"));
  };
  // Even the right fingerprint is a conflict when the server's authority cannot be fetched.
  EXPECT_EQ(Post("trust", Body(file_, fp)).code, "resource.conflict");
  // Still the single call from "check": the trust requests have not gone through reach.
  EXPECT_EQ(reached_.size(), 1u);
}

TEST_F(ConnectionCheckTest, SizeLimitAndUnreadableFiles) {
  // Exactly the limit is read (and found unreadable); one byte more is too large.
  Answered atLimit = Post("check", Body(std::string(kServerConnectionLimit, 'x')));
  EXPECT_EQ(atLimit.code, "setup.file_unreadable") << atLimit.body;
  Answered over = Post("check", Body(std::string(kServerConnectionLimit + 1, 'x')));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.code, "request.body_too_large");
  EXPECT_EQ(Post("check", R"({"serverConnection":"x","extra":1})").code, "request.invalid_parameter");
  // A file whose authority has expired by now.
  now_ = time::Date(2060, 1, 1);
  // The same file that ReachAndRepin accepts with the clock in 2026.
  EXPECT_EQ(Post("check", Body(file_)).code, "setup.file_unreadable");
  // Each request in this test is turned down before the network is tried.
  EXPECT_TRUE(reached_.empty());
}

}  // namespace
}  // namespace veltrano::app
