/*
 * Tests the request check, the proposed origin and the recovery-key codes as plain functions, then
 * drives the installation API against a real PostgreSQL database. The fixture builds a handler
 * from the default setup, and requests go to it in process. Seed creates what an earlier
 * installation would have left behind. Assertions then compare the answer with the sealed files
 * and the key in the vault, since a refusal must leave both alone. Failures are injected through
 * the replaceable commit and the handler's probe.
 */
#include "server/app/installation/native_activation.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "server/app/common/cipher.h"
#include "server/app/installation/native_pghome_test.h"
#include "server/internal/httpapi/staticbundle.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/recoverykey/recoverykey.h"
#include "server/internal/servermanagement/installation.h"
#include "server/internal/store/collection.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/storetest.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;

// A request that passes as it stands, so each case below fails only through the change it makes.
nativeServerRequest valid() {
  nativeServerRequest r;
  r.database = {{"db.example", "veltrano", "pw"}, "pharmacy"};
  r.listenAddr = "0.0.0.0:17483";
  r.origin = "https://192.168.1.20:17483";
  return r;
}

// The problems of a validation as "field=code", or the code of another error.
std::vector<std::string> check(const nativeServerRequest& r) {
  Error err = validateNativeServerRequest(r);
  if (!err) return {};
  auto a = apperr::From(err);
  // Marks an error that is not an API error, so that the comparison fails with something visible.
  if (!a) return {"?"};
  if (a->Code() != "validation.failed") return {a->Code()};
  std::vector<std::string> out;
  for (const auto& [name, value] : a->Params()) {
    // The problems are in the "fields" parameter, in the order in which they were added. That is
    // why the expectations name listenAddr before origin.
    if (name != "fields") continue;
    for (const auto& f : value.AsFields()) out.push_back(f.Field.String() + "=" + f.Code);
  }
  return out;
}

// Compares the full list of problems, so an extra complaint fails a case just as a missing one
// does.
TEST(NativeServerRequestValidation, Table) {
  const nativeSchemaOwner owner{"owner", "pw"};
  // The request check only asks whether the key is empty. A well-formed one keeps the cases
  // realistic.
  const std::string key = recoverykey::Encode(std::string(32, 'r')).value();
  struct Case {
    const char* name;
    std::function<void(nativeServerRequest&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"valid", [](nativeServerRequest&) {}, {}},
      {"reset with owner",
       [&](nativeServerRequest& r) { r.resetDatabase = true, r.schemaOwner = owner; },
       {"request.invalid_parameter"}},
      {"key with reset",
       [&](nativeServerRequest& r) { r.resetDatabase = true, r.recoveryKey = key; },
       {"request.invalid_parameter"}},
      {"key with owner",
       [&](nativeServerRequest& r) { r.schemaOwner = owner, r.recoveryKey = key; },
       {"request.invalid_parameter"}},
      {"key alone", [&](nativeServerRequest& r) { r.recoveryKey = key; }, {}},
      {"blank listen address with a bad origin",
       [](nativeServerRequest& r) { r.listenAddr = " ", r.origin = "http://x"; },
       {"listenAddr=validation.required"}},
      {"database problem keeps the listener unchecked",
       [](nativeServerRequest& r) { r.database.name = "", r.origin = "http://x"; },
       {"database.name=validation.required"}},
      {"blanks around the address",
       [](nativeServerRequest& r) { r.listenAddr = " 0.0.0.0:17483"; },
       {"listenAddr=validation.malformed", "origin=validation.malformed"}},
      {"leading zeros",
       [](nativeServerRequest& r) { r.listenAddr = "0.0.0.0:017483"; },
       {"listenAddr=validation.malformed", "origin=validation.malformed"}},
      {"port 0",
       [](nativeServerRequest& r) { r.listenAddr = "0.0.0.0:0"; },
       {"listenAddr=validation.malformed", "origin=validation.malformed"}},
      {"trailing slash",
       [](nativeServerRequest& r) { r.origin += "/"; },
       {"listenAddr=validation.malformed", "origin=validation.malformed"}},
      {"http origin",
       [](nativeServerRequest& r) { r.origin = "http://192.168.1.20:17483"; },
       {"listenAddr=validation.malformed", "origin=validation.malformed"}},
      {"origin with a query",
       [](nativeServerRequest& r) { r.origin += "?a=1"; },
       {"listenAddr=validation.malformed", "origin=validation.malformed"}},
      {"unspecified origin host",
       [](nativeServerRequest& r) { r.origin = "https://0.0.0.0:17483"; },
       {"listenAddr=validation.malformed", "origin=validation.malformed"}},
  };
  for (const Case& c : cases) {
    // Each case starts from a new copy, so changes do not add up.
    nativeServerRequest r = valid();
    c.change(r);
    EXPECT_EQ(check(r), c.want) << c.name;
  }
}

// Feeds made-up interface lists through the setup, so the ranking does not depend on the machine
// running the test.
TEST(NativeNetworkDefaults, PrivateAddressesFirst) {
  struct Case {
    const char* name;
    Result<std::vector<nativeNetworkInterface>> interfaces;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"private before public",
       std::vector<nativeNetworkInterface>{{2, "eth0", true, false, false, {"203.0.113.7", "fe80::1"}},
                                           {5, "eth1", true, false, false, {"192.168.1.20"}}},
       "https://192.168.1.20:17483"},
      {"lower index, then lower address",
       std::vector<nativeNetworkInterface>{{7, "eth2", true, false, false, {"10.0.0.9"}},
                                           {3, "eth1", true, false, false, {"10.0.0.8", "10.0.0.3"}}},
       "https://10.0.0.3:17483"},
      {"a mapped address counts as IPv4",
       std::vector<nativeNetworkInterface>{{2, "eth0", true, false, false, {"::ffff:172.16.4.4"}}},
       "https://172.16.4.4:17483"},
      {"loopback and link-local only",
       std::vector<nativeNetworkInterface>{{1, "lo", true, true, false, {"127.0.0.1"}},
                                           {2, "eth0", true, false, false, {"169.254.1.1"}}},
       ""},
      {"down, point-to-point",
       std::vector<nativeNetworkInterface>{{2, "eth0", false, false, false, {"192.168.1.20"}},
                                           {3, "tun0", true, false, true, {"10.8.0.2"}}},
       ""},
      {"lister fails", Fail(errors::New("netlink: refused")), ""},
  };
  for (const Case& c : cases) {
    nativeServerSetup s;
    // Captures the case by reference, which holds because the setup does not outlive the
    // iteration.
    s.interfaces = [&c] { return c.interfaces; };
    const auto d = nativeNetworkDefaults(s);
    // The listen address stays the same even when the lister fails; only the origin may become
    // empty.
    EXPECT_EQ(d.listenAddr, "0.0.0.0:17483") << c.name;
    EXPECT_EQ(d.origin, c.origin) << c.name;
  }
  // The real listing depends on the machine, so only its success is checked.
  EXPECT_TRUE(discoverNativeServerInterfaces());
}

TEST(NativeRecoveryKey, FingerprintAndRefusals) {
  const std::string key = recoverykey::Encode(std::string(32, 'r')).value();
  auto fp = nativeRecoveryKeyFingerprint(key);
  ASSERT_TRUE(fp) << fp.error().Text();
  EXPECT_EQ(fp->size(), 16u);
  // Computed from the raw bytes, so equality also shows that encoding and decoding give the same
  // key back.
  EXPECT_EQ(*fp, recoverykey::Fingerprint(std::string(32, 'r')).value());

  // One symbol changed for another valid one breaks the checksum: a typo.
  std::string typo = key;
  // Any symbol other than the present one would do. Taking 'B' when an 'A' is there, and 'A'
  // otherwise, makes sure that the text really changes.
  const std::size_t at = typo.size() - 3;
  typo[at] = typo[at] == 'A' ? 'B' : 'A';
  auto mistyped = nativeRecoveryKeyFingerprint(typo);
  ASSERT_FALSE(mistyped);
  EXPECT_TRUE(apperr::HasCode(mistyped.error(), "setup.recovery_key_typo")) << typo;
  // A key four symbols short, text that is no key and a key with a stray character are malformed,
  // not mistyped, and must get the other code.
  for (const std::string& bad : {key.substr(0, key.size() - 4), std::string("nonsense"), key + "!"}) {
    auto got = nativeRecoveryKeyFingerprint(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(apperr::HasCode(got.error(), "setup.recovery_key_invalid")) << bad;
  }

  // No error must stay no error, because publishNativeServer passes the commit's result straight
  // through this mapping.
  EXPECT_FALSE(nativeServerPublicationError(Error()));
  EXPECT_TRUE(apperr::HasCode(nativeServerPublicationError(keyvault::kErrKeyExists), "setup.already_completed"));
  EXPECT_TRUE(apperr::HasCode(nativeServerPublicationError(errors::New("disk")), "internal.unavailable"));
}

// ---- end to end on the private PostgreSQL, through the installation API ----

namespace storetest = store::storetest;

// Each test gets a handler of its own, built on the database and directories of PostgresHome.
class ServerActivationTest : public testing::PostgresHome {
 protected:
  ServerActivationTest() : PostgresHome("act") {}
  void SetUp() override {
    PostgresHome::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before its resources are used.
    if (IsSkipped() || HasFatalFailure()) return;
    setup_ = defaultNativeServerSetup();
    auto assets = httpapi::DesktopStaticHandler(webdist::Bundle());
    ASSERT_TRUE(assets);
    auto h = newNativeInstallationHandlerWithNetwork("server", Loader(), Vault(), *assets, nullptr, setup_,
                                                     defaultNativeInstallationSteps());
    ASSERT_TRUE(h) << h.error().Text();
    handler_ = *h;
  }
  void TearDown() override {
    // The commit function is shared by the process, so one left in place would make later tests
    // fail.
    setNativeActivationCommit(nullptr);
    PostgresHome::TearDown();
  }
  // Calls the handler directly without a socket and returns the status with the raw body.
  std::pair<int, std::string> Post(std::string_view path, std::string body) {
    http::Request r = http::NewRequest("POST", path, std::move(body));
    r.Header.Set("Content-Type", "application/json");
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, r);
    return {rec.Code, rec.Body};
  }
  // Returns the state as raw JSON, in which the tests look for fragments.
  std::string State() {
    http::ResponseRecorder rec;
    http::Request r = http::NewRequest("GET", "/api/v1/setup/state");
    handler_->ServeHTTP(rec, r);
    return rec.Body;
  }
  // The host field carries host and port together. The listener values are fixed and need not
  // match an address of this machine.
  std::string InstallBody() const {
    return Sprintf(R"({"database":{"host":%q,"user":%q,"password":%q,"name":%q},)"
                   R"("listenAddr":"0.0.0.0:17483","origin":"https://192.168.1.20:17483"})",
                   pg_.host + ":" + pg_.port, login_.user, login_.password, db_);
  }
  // The database prepared under key, with the server-management record of a completed installation.
  void Seed(const std::string& key, bool record) {
    const std::string dsn = pg_.URL(login_, db_);
    ASSERT_FALSE(prepareNativeServerSelfSchema(Context(), dsn, key, true));
    // Stopping here leaves a schema prepared under key but no installation, the case that must
    // answer kErrNoInstallation.
    if (!record) return;
    auto cipher = newStoreCipher(key);
    ASSERT_TRUE(cipher);
    auto s = store::postgres::Open(
        Context(), dsn, *cipher,
        {store::postgres::WithSealedDSN(), store::postgres::WithMaxConns(1), store::postgres::WithOwnerRuntime()});
    ASSERT_TRUE(s) << s.error().Text();
    store::PutRequest put;
    // The inspection tells an installation by this record. An empty object is enough for the tests
    // here.
    put.ID = "server-management";
    put.Payload = store::Bytes("{}");
    auto written = (*s)->Documents().Put(Context(), tenant::PlatformScope, store::kSettings, put);
    ASSERT_TRUE(written) << written.error().Text();
    ASSERT_FALSE((*s)->Close());
  }
  // Loads the settings and reads the vault anew on each call, so the result shows what a request
  // has just changed.
  std::string VaultKey() {
    auto settings =
        loadUserSettingsFrom("server", Env(), plan_.manifestPath, plan_.dataDir, plan_.logDir, plan_.vaultDir);
    EXPECT_TRUE(settings);
    auto key = readConfiguredOSKey(settings->lookup, Vault());
    // ASSERT macros need a void function, so the failure is recorded and an empty string returned.
    EXPECT_TRUE(key) << key.error().Text();
    return key.value_or("");
  }
  // The install body plus the recovery key, which the recovery route needs.
  std::string RecoverBody(const std::string& recoveryKey) const {
    return Sprintf(R"({"database":{"host":%q,"user":%q,"password":%q,"name":%q},)"
                   R"("listenAddr":"0.0.0.0:17483","origin":"https://192.168.1.20:17483","recoveryKey":%q})",
                   pg_.host + ":" + pg_.port, login_.user, login_.password, db_, recoveryKey);
  }
  std::string BootstrapFile(std::string_view name) const { return plan_.bootstrapDir() + "/" + std::string(name); }

  nativeServerSetup setup_;
  std::shared_ptr<nativeInstallationContinuation> handler_;
};

// Follows a plain installation to both sealed files, then sends the same request again.
TEST_F(ServerActivationTest, InstallsANewServerOnce) {
  auto [status, body] = Post("/api/v1/installation/server", InstallBody());
  ASSERT_EQ(status, 200) << body;
  // The whole body is compared, including the newline at its end.
  EXPECT_EQ(body, "{\"restartRequired\":true}\n");
  EXPECT_TRUE(fs::exists(BootstrapFile("runtime.sealed")));
  EXPECT_TRUE(fs::exists(BootstrapFile("activation.sealed")));
  EXPECT_NE(State().find("\"restartRequired\":true"), std::string::npos);
  // The repeated request must be refused with its own code and not start a second installation.
  auto again = Post("/api/v1/installation/server", InstallBody());
  EXPECT_EQ(again.first, 409);
  EXPECT_NE(again.second.find("setup.already_completed"), std::string::npos) << again.second;
}

// Fails the last step alone, so the database is prepared and the profile sealed when the request
// ends.
TEST_F(ServerActivationTest, AFailedCommitIsCompletedByResume) {
  setNativeActivationCommit(
      [](std::string_view, std::string_view, std::string_view) { return errors::New("disk: write failed"); });
  auto failed = Post("/api/v1/installation/server", InstallBody());
  EXPECT_EQ(failed.first, 503) << failed.second;
  // The profile is written before the commit and the activation record by it, so just the first
  // file may exist. The state then offers resume and nothing else.
  EXPECT_TRUE(fs::exists(BootstrapFile("runtime.sealed")));
  EXPECT_FALSE(fs::exists(BootstrapFile("activation.sealed")));
  EXPECT_NE(State().find(R"("installationPrepared":true,"installationCapabilities":{"resume":true})"),
            std::string::npos)
      << State();

  setNativeActivationCommit(nullptr);
  // A resume takes no input, so a body with a field is refused. The refusal must leave the
  // prepared state usable for the next call.
  EXPECT_EQ(Post("/api/v1/installation/resume", "{\"x\":1}").first, 400);
  auto resumed = Post("/api/v1/installation/resume", "{}");
  ASSERT_EQ(resumed.first, 200) << resumed.second;
  EXPECT_TRUE(fs::exists(BootstrapFile("activation.sealed")));
}

// Both bodies fail validation, which comes before the profile, the database and the files.
TEST_F(ServerActivationTest, RefusedRequestsWriteNothing) {
  for (const std::string& body :
       {std::string(R"({"database":{"host":"","user":"u","password":"p","name":"d"},"listenAddr":"x","origin":"y"})"),
        InstallBody().replace(InstallBody().find("0.0.0.0:17483"), 13, "0.0.0.0:0")}) {
    auto [status, answer] = Post("/api/v1/installation/server", body);
    EXPECT_EQ(status, 422) << answer;
  }
  EXPECT_FALSE(fs::exists(BootstrapFile("runtime.sealed")));
}

// Without reset or owner, a new server must stop at a database whose records are sealed under a
// different key.
TEST_F(ServerActivationTest, AnotherKeysInstallationIsNotTakenOver) {
  const std::string other(32, 'o');
  const std::string dsn = pg_.URL(login_, db_);
  // The same database is inspected in three situations: prepared without a record gives
  // kErrNoInstallation, with the record it opens under its own key, and under a different key it
  // is foreign.
  Seed(other, false);
  EXPECT_TRUE(errors::Is(inspectNativeServerInstallation(Context(), dsn, other), servermanagement::kErrNoInstallation));
  Seed(other, true);
  EXPECT_FALSE(inspectNativeServerInstallation(Context(), dsn, other));
  EXPECT_TRUE(errors::Is(inspectNativeServerInstallation(Context(), dsn, std::string(32, 'f')),
                         servermanagement::kErrForeignInstallation));

  // The install uses the vault's own key, which is not the one that sealed the records.
  auto [status, body] = Post("/api/v1/installation/server", InstallBody());
  EXPECT_EQ(status, 409) << body;
  EXPECT_NE(body.find("setup.database_foreign_installation"), std::string::npos) << body;
  EXPECT_FALSE(fs::exists(BootstrapFile("runtime.sealed")));
}

// Goes through the refusals, then a failure after the key was replaced, then a success, and looks
// at the vault's key after each.
TEST_F(ServerActivationTest, RecoveryWithTheRecoveryKey) {
  const std::string recovered(32, 'R');
  const std::string text = recoverykey::Encode(recovered).value();
  // Read before any request, as the value that a refusal or a failed recovery must leave in the
  // vault.
  const std::string fresh = VaultKey();
  struct Case {
    const char* name;
    std::string sealedUnder;  // "" for a prepared database without installation
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no installation", "", 409, "setup.recovery_no_installation"},
      {"another key's installation", std::string(32, 'o'), 409, "setup.recovery_key_mismatch"},
  };
  // The schema is dropped first so that records from the previous case cannot decide this one.
  for (const Case& c : cases) {
    ASSERT_FALSE(storetest::AdminExec(pg_, db_,
                                      "DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION " + login_.user));
    // With an empty sealedUnder the database is prepared under the recovery key itself but without
    // a record, so the missing record alone causes the refusal.
    Seed(c.sealedUnder.empty() ? recovered : c.sealedUnder, !c.sealedUnder.empty());
    auto [status, body] = Post("/api/v1/installation/server/recover", RecoverBody(text));
    EXPECT_EQ(status, c.status) << c.name << ": " << body;
    EXPECT_NE(body.find(c.code), std::string::npos) << c.name << ": " << body;
    // The database is inspected before the vault is touched, so a refusal must not change the key.
    EXPECT_EQ(VaultKey(), fresh) << c.name;
    EXPECT_FALSE(fs::exists(BootstrapFile("runtime.sealed"))) << c.name;
  }

  // A publication that fails after the key was replaced puts the fresh key back.
  ASSERT_FALSE(
      storetest::AdminExec(pg_, db_, "DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION " + login_.user));
  Seed(recovered, true);
  // A reference to the setup the handler works with, so the probe can be swapped between requests.
  auto& live = handler_->installation()->server;
  const auto probe = live.probe;
  // The probe first runs at the start of publication, after the vault took the recovery key and
  // before a profile is sealed. The state is therefore still awaiting-choice, and restoreFreshKey
  // may put the old key back.
  live.probe = [](const Context&, std::string_view, std::string_view) { return apperr::New("database.unreachable"); };
  EXPECT_EQ(Post("/api/v1/installation/server/recover", RecoverBody(text)).first, 422);
  EXPECT_EQ(VaultKey(), fresh);
  // The installation must still be open for a new attempt.
  EXPECT_NE(State().find(R"("installationCapabilities":{"server":true})"), std::string::npos) << State();

  // With the real probe back, the same request succeeds, so the failed attempt left nothing in its
  // way.
  live.probe = probe;
  auto [status, body] = Post("/api/v1/installation/server/recover", RecoverBody(text));
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(VaultKey(), recovered);
  EXPECT_TRUE(fs::exists(BootstrapFile("activation.sealed")));
}

// Sends one body twice, so that only the content of the database decides between refusal and
// installation.
TEST_F(ServerActivationTest, ANewServerAdoptsARecoveryKey) {
  const std::string adopted(32, 'A');
  const std::string text = recoverykey::Encode(adopted).value();
  const std::string fresh = VaultKey();
  std::string withKey = InstallBody();
  // Inserted before the closing brace, which is the last character of the body.
  withKey.insert(withKey.size() - 1, R"(,"recoveryKey":")" + text + "\"");

  // On the key's own installation: it must be recovered, not installed anew.
  Seed(adopted, true);
  auto refused = Post("/api/v1/installation/server", withKey);
  EXPECT_EQ(refused.first, 409) << refused.second;
  EXPECT_NE(refused.second.find("setup.database_has_installation"), std::string::npos) << refused.second;
  // adoptRecoveryKey refuses before replacing the key, so the vault still holds the first one.
  EXPECT_EQ(VaultKey(), fresh);

  // On an empty schema the vault ends with the adopted key.
  ASSERT_FALSE(
      storetest::AdminExec(pg_, db_, "DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION " + login_.user));
  auto [status, body] = Post("/api/v1/installation/server", withKey);
  ASSERT_EQ(status, 200) << body;
  // The install replaced the key in the vault, and success means that nothing put the old one
  // back.
  EXPECT_EQ(VaultKey(), adopted);
  EXPECT_TRUE(fs::exists(BootstrapFile("activation.sealed")));
}

}  // namespace
}  // namespace veltrano::app
