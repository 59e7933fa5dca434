#include "server/app/native/native_config.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/bootstrap/testpairing.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using bootstrap::testing::kMasterKey;
using Answer = std::optional<std::string>;

using testing::Fixed;

TEST(RuntimeProfileLookup, Table) {
  const auto outer = Fixed({{"VELTRANO_SCALE_PORT", "/dev/ttyUSB0"},
                            {"VELTRANO_QES_STATION", "pcsc"},
                            {"PGHOST", "db.local"},
                            {"VELTRANO_SHOP_X", "1"},
                            {"VELTRANO_DB_MAX_OPEN_CONNS", "7"},
                            {"VELTRANO_LOG_LEVEL", "debug"},
                            {"VELTRANO_LISTEN_ADDRESS", "0.0.0.0:9"},
                            {"VELTRANO_TRUST_PROXY", "true"},
                            {"VELTRANO_DEVICE_TOKEN", "tok"},
                            {"VELTRANO_DB_DSN", "postgres://env"},
                            {"VELTRANO_DB_APP_ROLE", "role"},
                            {"VELTRANO_DEPLOYMENT", "desktop"},
                            {"VELTRANO_DEMO", "true"},
                            {"VELTRANO_CARRIER", "dhl"},
                            {"Veltrano_scale_port", "lower"}});
  bootstrap::Profile withListener = bootstrap::testing::ServerProfile();
  bootstrap::Profile noListener = withListener;
  noListener.Listener.reset();
  noListener.Postgres.reset();
  const auto server = runtimeProfileLookup(outer, withListener, false);
  const auto bare = runtimeProfileLookup(outer, noListener, false);
  const auto desk = runtimeProfileLookup(outer, bootstrap::testing::DesktopProfile(), true);
  const std::string dsn(withListener.Postgres->DSN.View());
  struct Row {
    std::string key;
    Answer server, bare, desk;
  };
  const std::vector<Row> rows = {
      {"VELTRANO_SCALE_PORT", {}, {}, "/dev/ttyUSB0"},
      {"VELTRANO_QES_STATION", {}, {}, "pcsc"},
      {"Veltrano_scale_port", "lower", "lower", "lower"},
      {"PGHOST", "db.local", "db.local", {}},
      {"VELTRANO_SHOP_X", "1", "1", {}},
      {"VELTRANO_CARRIER", "dhl", "dhl", {}},
      {"VELTRANO_DB_MAX_OPEN_CONNS", "7", "7", {}},
      {"VELTRANO_LOG_LEVEL", "debug", "debug", "debug"},
      {"VELTRANO_LISTEN_ADDRESS", "127.0.0.1:8088", "0.0.0.0:9", "127.0.0.1:8088"},
      {"VELTRANO_TRUST_PROXY", "false", "true", "true"},
      {"VELTRANO_PUBLIC_ORIGIN", "https://pharmacy.local:17483", {}, {}},
      {"VELTRANO_ALLOW_NON_LOOPBACK", "false", {}, "false"},
      {"VELTRANO_DEVICE_TOKEN", {}, "tok", {}},
      {"VELTRANO_DB_DSN", dsn, "", ""},
      {"VELTRANO_DB_DRIVER", "postgres", "postgres", "postgres"},
      {"VELTRANO_DEPLOYMENT", "server", "server", "desktop"},
      {"VELTRANO_DB_APP_ROLE", {}, {}, {}},
      {"VELTRANO_DEMO", "true", "true", "false"},
      {"VELTRANO_SHOWCASE_MODE", {}, {}, "false"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(server(r.key), r.server) << "server " << r.key;
    EXPECT_EQ(bare(r.key), r.bare) << "bare " << r.key;
    EXPECT_EQ(desk(r.key), r.desk) << "desk " << r.key;
  }
}

TEST(NativeSetupRequiredError, MatchesBySentinelAndType) {
  auto got = loadActivatedRuntime(Fixed({{"VELTRANO_DEPLOYMENT", "server"}}), kMasterKey, "/nonexistent-vt-dir");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "app: native installation setup must finish before runtime startup");
  EXPECT_TRUE(errors::Is(got.error(), kErrNativeSetupRequired));
  const auto* setup = errors::As<NativeSetupRequired>(got.error());
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->Deployment, "server");
  EXPECT_FALSE(setup->Prepared);
  EXPECT_FALSE(setup->PairingPending);

  auto wrapped = errors::Errorf("window: %w", got.error());
  EXPECT_NE(errors::As<NativeSetupRequired>(wrapped), nullptr);
}

class ActivationTest : public bootstrap::testing::PairingTest {
 protected:
  Result<Config> LoadAs(std::string_view deployment, std::map<std::string, std::string> extra = {}) {
    extra["VELTRANO_DEPLOYMENT"] = std::string(deployment);
    extra["VELTRANO_BOOTSTRAP_DIR"] = " " + dir_ + " ";
    return loadProtectedRuntime(Fixed(extra), kMasterKey);
  }
  static const NativeSetupRequired* Setup(const Result<Config>& r) {
    return r ? nullptr : errors::As<NativeSetupRequired>(r.error());
  }
};

TEST_F(ActivationTest, StatesGiveSetupOrConfig) {
  auto choice = LoadAs("server");
  ASSERT_NE(Setup(choice), nullptr) << choice.error().Text();
  EXPECT_FALSE(Setup(choice)->Prepared);
  EXPECT_FALSE(Setup(choice)->PairingPending);

  ASSERT_EQ(Pend(), Error());
  auto pairing = LoadAs("desktop");
  ASSERT_NE(Setup(pairing), nullptr) << (pairing ? "" : pairing.error().Text());
  EXPECT_TRUE(Setup(pairing)->PairingPending);
  EXPECT_FALSE(Setup(pairing)->Prepared);
  Wipe();

  const bootstrap::Profile profile = bootstrap::testing::ServerProfile();
  ASSERT_EQ(bootstrap::PrepareActivation(dir_, kMasterKey, profile), Error());
  auto prepared = LoadAs("server");
  ASSERT_NE(Setup(prepared), nullptr);
  EXPECT_TRUE(Setup(prepared)->Prepared);
  EXPECT_FALSE(Setup(prepared)->PairingPending);

  ASSERT_EQ(bootstrap::CommitActivation(dir_, kMasterKey, "server"), Error());
  auto active = LoadAs("server", {{"VELTRANO_DB_MAX_OPEN_CONNS", "7"}, {"VELTRANO_LISTEN_ADDRESS", "0.0.0.0:1"}});
  ASSERT_TRUE(active) << active.error().Text();
  EXPECT_FALSE(active->PersonalInstallation());
  EXPECT_EQ(active->BootstrapDirectory(), dir_);
  EXPECT_EQ(active->ListenAddr(), "0.0.0.0:17483");
  EXPECT_EQ(active->Inner().ListenAddr, "127.0.0.1:8088");
  EXPECT_EQ(active->WithListenAddr("127.0.0.1:1").ListenAddr(), "0.0.0.0:17483");
  EXPECT_EQ(active->WithListenAddr("127.0.0.1:1").Inner().ListenAddr, "127.0.0.1:1");
  EXPECT_TRUE(active->Inner().Database.SealedDSN);
  EXPECT_EQ(active->Inner().Database.DSN, profile.Postgres->DSN.View());
  EXPECT_EQ(active->Inner().Database.MaxOpenConns, 7);
  EXPECT_EQ(active->Inner().MasterKey, kMasterKey);
  ASSERT_NE(active->NativeServer(), nullptr);
  EXPECT_EQ(*active->NativeServer(), *profile.Listener);
  EXPECT_NE(active->NativeServer()->PrivateKeyPEM.View().data(), profile.Listener->PrivateKeyPEM.View().data());

  // A declared profile beside a bootstrap directory.
  auto both = LoadAs("server", {{"VELTRANO_RUNTIME_PROFILE", dir_ + "/runtime.sealed"}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), bootstrap::kErrProfile);
}

// A sealed file that does not open stops the start with the profile error naming that file.
TEST_F(ActivationTest, ASealedFileThatDoesNotOpenIsNamed) {
  ASSERT_EQ(bootstrap::PrepareActivation(dir_, kMasterKey, bootstrap::testing::ServerProfile()), Error());
  ASSERT_EQ(bootstrap::CommitActivation(dir_, kMasterKey, "server"), Error());
  for (const std::string name : {"runtime.sealed", "activation.sealed"}) {
    const std::string path = dir_ + "/" + name;
    const std::string intact = testing::TestHome::Slurp(path);
    std::string flipped = intact;
    flipped[flipped.size() - 2] ^= 0x01;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << flipped;
    auto refused = LoadAs("server");
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(errors::Is(refused.error(), bootstrap::kErrProfile)) << refused.error().Text();
    EXPECT_EQ(refused.error().Text(),
              "bootstrap: installation profile is invalid or cannot be decrypted (sealed file: " + path + ")");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << intact;
    EXPECT_TRUE(LoadAs("server")) << name;
  }
}

TEST(ConfigFromProfile, KeySizesAndWorkstationConnection) {
  const auto lookup = Fixed({{"VELTRANO_DEPLOYMENT", "server"}});
  for (std::size_t n : {31u, 33u}) {
    auto got = configFromRuntimeProfile(lookup, std::string(n, 'k'), bootstrap::testing::ServerProfile());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("VELTRANO_KEY_PROVIDER: OS-protected encryption key is unavailable or invalid"),
              std::string::npos)
        << got.error().Text();
  }
  const bootstrap::Profile desk = bootstrap::testing::DesktopProfile();
  auto got = configFromRuntimeProfile(lookup, kMasterKey, desk);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->NetworkClient());
  EXPECT_EQ(got->Network()->responseLimit, 67108864);
  EXPECT_EQ(got->Network()->server, *desk.Connection);
  EXPECT_NE(got->Network()->server.CACertificate.View().data(), desk.Connection->CACertificate.View().data());
  EXPECT_FALSE(got->Inner().Database.SealedDSN);

  auto server = configFromRuntimeProfile(lookup, kMasterKey, bootstrap::testing::ServerProfile());
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_FALSE(server->NetworkClient());
}

TEST(ConfigFacts, ReadTheServerConfiguration) {
  const auto lookup = Fixed({{"VELTRANO_DEPLOYMENT", "server"},
                             {"VELTRANO_DATA_DIR", "/srv/veltrano"},
                             {"VELTRANO_PUBLIC_ORIGIN", "https://apotheke.example"},
                             {"VELTRANO_DB_DSN", "postgres://app:geheim@db.example/veltrano"},
                             {"VELTRANO_DB_APP_ROLE", "veltrano_app"}});
  auto c = loadConfiguredKeyWithRuntime(lookup, nullptr, nullptr);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DataDir(), "/srv/veltrano");
  EXPECT_EQ(c->DatabaseAppRole(), "veltrano_app");
  EXPECT_EQ(c->PublicOrigin(), "https://apotheke.example");
  EXPECT_EQ(c->DatabaseSummary(), c->Inner().Database.String());
  EXPECT_EQ(c->DatabaseSummary().find("geheim"), std::string::npos) << c->DatabaseSummary();
  EXPECT_FALSE(c->IsProduction());
  EXPECT_EQ(Config().PublicOrigin(), "");

  const std::vector<std::pair<std::string, std::string>> probes = {
      {":8088", "127.0.0.1:8088"},
      {"0.0.0.0:8088", "127.0.0.1:8088"},
      {"[::]:8088", "127.0.0.1:8088"},
      {"[fe80::1]:8088", "[fe80::1]:8088"},
      {"localhost", "localhost"},
      {"192.168.1.5:9443", "192.168.1.5:9443"},
      {"server.local:443", "server.local:443"},
  };
  for (const auto& [listen, probe] : probes) EXPECT_EQ(Config().WithListenAddr(listen).ProbeAddr(), probe) << listen;
}

TEST(NetworkConnection, RefusalsClearTheNetworkPart) {
  const bootstrap::ServerConnection good = *bootstrap::testing::DesktopProfile().Connection;
  const auto with = [&](const std::function<void(bootstrap::ServerConnection&)>& change) {
    bootstrap::ServerConnection c = good;
    change(c);
    return c;
  };
  struct Case {
    std::string name;
    bootstrap::ServerConnection connection;
    std::int64_t size;
    Error want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"largest size", good, std::numeric_limits<std::int64_t>::max() - 1, {}},
      {"size 0", good, 0, networkclient::kErrResponseLimitRequired},
      {"negative size", good, -1, networkclient::kErrResponseLimitRequired},
      {"size 2^63-1", good, std::numeric_limits<std::int64_t>::max(), networkclient::kErrResponseLimitRequired},
      {"31-character token", with([](auto& c) { c.DeviceToken = bootstrap::SecretText(std::string(31, 't')); }),
       kNetworkResponseLimit, bootstrap::kErrProfile},
      {"32-character token",
       with([](auto& c) { c.DeviceToken = bootstrap::SecretText(std::string(32, 't')); }),
       kNetworkResponseLimit,
       {}},
      {"token with a space",
       with([](auto& c) { c.DeviceToken = bootstrap::SecretText(std::string(20, 't') + " " + std::string(20, 't')); }),
       kNetworkResponseLimit, bootstrap::kErrProfile},
      {"plain http", with([](auto& c) { c.Origin = "http://pharmacy.local:17483"; }), kNetworkResponseLimit,
       bootstrap::kErrProfile},
      {"CA without a certificate", with([](auto& c) { c.CACertificate = bootstrap::SecretBytes("not a PEM"); }),
       kNetworkResponseLimit, bootstrap::kErrProfile},
      {"no CA", with([](auto& c) { c.CACertificate = bootstrap::SecretBytes(); }), kNetworkResponseLimit, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    ASSERT_EQ(config.withNetworkConnection(good, kNetworkResponseLimit), Error());
    ASSERT_TRUE(config.NetworkClient());
    const Error err = config.withNetworkConnection(c.connection, c.size);
    if (!c.want) {
      EXPECT_EQ(err, Error());
      ASSERT_TRUE(config.NetworkClient());
      EXPECT_EQ(config.Network()->responseLimit, c.size);
      EXPECT_EQ(config.Network()->server, c.connection);
    } else {
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
      EXPECT_FALSE(config.NetworkClient());
    }
  }
}

TEST(NetworkConnection, TextFormShowsNeitherTokenNorCA) {
  const bootstrap::Profile desk = bootstrap::testing::DesktopProfile();
  auto got = configFromRuntimeProfile(Fixed({{"VELTRANO_DEPLOYMENT", "server"}}), kMasterKey, desk);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->NetworkClient());
  const std::string pem(desk.Connection->CACertificate.View());
  const std::string body = pem.substr(pem.find('\n') + 1, 40);
  for (const std::string& text : {got->GoString(), got->String(), Sprintf("%v", got->GoString())}) {
    EXPECT_EQ(text.find(desk.Connection->DeviceToken.View()), std::string::npos) << text;
    EXPECT_EQ(text.find(body), std::string::npos) << text;
    EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos) << text;
  }
  EXPECT_EQ(got->GoString(), got->Inner().GoString());
}

class ProviderTest : public testing::TestHome {};

TEST_F(ProviderTest, Table) {
  ASSERT_TRUE(Install());
  int runtimeCalls = 0;
  std::string seenKey;
  const LoadRuntime runtime = [&](const config::Lookup&, std::string_view key) -> Result<Config> {
    ++runtimeCalls;
    seenKey = std::string(key);
    return Config();
  };
  const std::map<std::string, std::string> base = {{"VELTRANO_KEY_VAULT_DIR", " " + VaultDir()},
                                                   {"VELTRANO_DEPLOYMENT", "server "},
                                                   {"VELTRANO_DB_DSN", "postgres://u@127.0.0.1/db"}};
  const auto with = [&](const std::map<std::string, std::string>& extra) {
    auto m = base;
    for (const auto& [k, v] : extra) m[k] = v;
    return Fixed(m);
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> extra;
    std::string want;  // error text, or "" for a protected load, or "plain"
  };
  const std::vector<Case> cases = {
      {"spaced os", {{"VELTRANO_KEY_PROVIDER", " os "}}, ""},
      {"upper", {{"VELTRANO_KEY_PROVIDER", "OS"}}, kErrUnknownKeyProvider.Text()},
      {"file", {{"VELTRANO_KEY_PROVIDER", "file"}}, kErrUnknownKeyProvider.Text()},
      {"plain", {}, "plain"},
      {"empty bootstrap",
       {{"VELTRANO_KEY_PROVIDER", " "}, {"VELTRANO_BOOTSTRAP_DIR", ""}},
       kErrBootstrapNeedsProvider.Text()},
      {"profile", {{"VELTRANO_RUNTIME_PROFILE", "/x"}}, kErrProfileNeedsProvider.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtimeCalls = 0;
    auto got = loadConfiguredKeyWithRuntime(with(c.extra), Vault(), runtime);
    if (c.want == "plain") {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(runtimeCalls, 0);
      EXPECT_FALSE(got->PersonalInstallation());
      EXPECT_EQ(got->BootstrapDirectory(), "");
      EXPECT_EQ(got->NativeServer(), nullptr);
      EXPECT_EQ(got->Inner().Database.DSN, "postgres://u@127.0.0.1/db");
    } else if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(runtimeCalls, 1);
      EXPECT_EQ(seenKey.size(), 32u);
      EXPECT_TRUE(got->PersonalInstallation());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(runtimeCalls, 0);
    }
  }
  // The key is only read: an empty vault stays empty.
  fs::remove_all(VaultDir());
  fs::create_directories(VaultDir());
  fs::permissions(VaultDir(), fs::perms::owner_all);
  auto missing = readConfiguredOSKey(with({}), Vault());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), keyvault::kErrKeyMissing));
  EXPECT_TRUE(fs::is_empty(VaultDir()));
}

TEST_F(ProviderTest, SealedWorkstationProfileLoadsWithItsNetworkPart) {
  ASSERT_TRUE(Install());
  const std::map<std::string, std::string> base = {{"VELTRANO_KEY_VAULT_DIR", VaultDir()},
                                                   {"VELTRANO_DEPLOYMENT", "server"}};
  auto key = readConfiguredOSKey(Fixed(base), Vault());
  ASSERT_TRUE(key) << key.error().Text();
  const std::string path = DataDir() + "/runtime.sealed";
  const bootstrap::Profile desk = bootstrap::testing::DesktopProfile();
  ASSERT_EQ(bootstrap::CreateFile(path, *key, desk), Error());
  // The vault was installed for the server; the workstation's profile is read from it all the same.
  const OpenVault vault = [this](std::string_view dir, std::string_view) { return Vault()(dir, "server"); };
  auto got = loadConfiguredKeyWithRuntime(Fixed({{"VELTRANO_KEY_VAULT_DIR", VaultDir()},
                                                 {"VELTRANO_DEPLOYMENT", "desktop"},
                                                 {"VELTRANO_KEY_PROVIDER", "os"},
                                                 {"VELTRANO_RUNTIME_PROFILE", path}}),
                                          vault, loadProtectedRuntime);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->NetworkClient());
  EXPECT_EQ(got->Network()->server, *desk.Connection);
  EXPECT_EQ(got->Network()->responseLimit, kNetworkResponseLimit);
}

TEST(InstallConfigWord, UnknownDeployment) {
  auto got = InstallConfig("Server");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "app: unknown deployment \"Server\"");
}

}  // namespace
}  // namespace veltrano::app
