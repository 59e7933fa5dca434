/*
 * Tests that a runtime profile is valid only in the shape its role allows, and that the shape
 * survives sealing, storage and printing. Table tests start from a known good server or desktop
 * profile or a single connection and check one deviation at a time. The file tests write and read
 * a profile in a temporary directory, while the sealing tests work in memory with hand-made JSON
 * that the normal sealing call would refuse. Refusals are compared with the exact error, since
 * callers tell an invalid profile from an existing or a missing file by it.
 */
#include "server/internal/bootstrap/profile.h"

#include <gtest/gtest.h>

#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

using testing::DesktopProfile;
using testing::kMasterKey;
using testing::kToken;
using testing::Listener;
using testing::ServerProfile;

// Each case takes a valid profile for its role and applies one change, so a failing case points at
// a single rule. The two cases with an empty change prove that the starting profiles are valid;
// without them a refusal could come from the fixture itself.
TEST(ProfileTest, RolesAndModes) {
  struct Case {
    const char* name;
    std::function<void(Profile&)> change;
    bool server;
    bool ok;
  } cases[] = {
      {"server", [](Profile&) {}, true, true},
      {"desktop", [](Profile&) {}, false, true},
      {"version 2", [](Profile& p) { p.Version = 2; }, true, false},
      {"server in network mode", [](Profile& p) { p.Mode = "network"; }, true, false},
      {"server with a connection", [](Profile& p) { p.Connection = DesktopProfile().Connection; }, true, false},
      {"server without listener", [](Profile& p) { p.Listener.reset(); }, true, false},
      {"server without database", [](Profile& p) { p.Postgres.reset(); }, true, false},
      {"server with a bad DSN", [](Profile& p) { p.Postgres->DSN = SecretText("host=x"); }, true, false},
      {"server with a foreign CA key", [](Profile& p) { p.Listener->CAPrivateKeyPEM = p.Listener->PrivateKeyPEM; },
       true, false},
      {"desktop with a database", [](Profile& p) { p.Postgres = ServerProfile().Postgres; }, false, false},
      {"desktop with a listener", [](Profile& p) { p.Listener = Listener(); }, false, false},
      {"desktop without mode", [](Profile& p) { p.Mode = ""; }, false, false},
      {"desktop without connection", [](Profile& p) { p.Connection.reset(); }, false, false},
      {"unknown role", [](Profile& p) { p.Role = "kiosk"; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = c.server ? ServerProfile() : DesktopProfile();
    c.change(p);
    // A default-constructed Error means success, so both outcomes fit into one comparison.
    EXPECT_EQ(p.Validate(), c.ok ? Error() : kErrProfile);
  }
}

TEST(ProfileTest, WorkstationConnection) {
  // The scheme takes 8 characters and the host 2041, which makes 2049. The table adds one more, so
  // the refused origin is 2050 characters long.
  const std::string longOrigin = "https://" + std::string(2041, 'a');
  // Boundary values come in pairs: tokens of 32 and 4096 characters pass, while 31 and 4097 fail.
  // The tokens of '!' and '~' use the two ends of printable ASCII without the space, and the cases
  // with a space or a non-ASCII letter step outside that range. An empty CA is accepted, but a CA
  // that is given must hold a certificate that parses; text before the certificate is allowed.
  struct Case {
    std::string origin;
    std::string token;
    std::string ca;
    bool ok;
  } cases[] = {
      {"https://pharmacy.local:17483/", kToken, "", true},
      {"HTTPS://10.0.0.2", kToken, "", true},
      {"https://pharmacy.local:0443", kToken, "", true},
      {"https://pharmacy.local/api", kToken, "", false},
      {"http://pharmacy.local", kToken, "", false},
      {"https://user@pharmacy.local", kToken, "", false},
      {"https://pharmacy.local/?", kToken, "", false},
      {"https://pharmacy.local/?a=1", kToken, "", false},
      {"https://pharmacy.local#top", kToken, "", false},
      {"https://pharmacy.local:65536", kToken, "", false},
      {"https://pharmacy.local:0", kToken, "", false},
      {"https:///", kToken, "", false},
      {longOrigin + "a", kToken, "", false},
      {"https://pharmacy.local", std::string(32, '!'), "", true},
      {"https://pharmacy.local", std::string(4096, '~'), "", true},
      {"https://pharmacy.local", std::string(31, 'x'), "", false},
      {"https://pharmacy.local", std::string(4097, 'x'), "", false},
      {"https://pharmacy.local", std::string(20, 'x') + " " + std::string(20, 'x'), "", false},
      {"https://pharmacy.local", std::string(40, 'x') + "\xc3\xa4", "", false},
      {"https://pharmacy.local", kToken, "notes\n" + std::string(Listener().CACertificatePEM.View()), true},
      {"https://pharmacy.local", kToken, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
      {"https://pharmacy.local", kToken, "no certificate", false},
      {"https://pharmacy.local", kToken, std::string(32769, ' '), false},
  };
  for (const auto& c : cases) {
    // Origin and CA are cut short because some cases run to thousands of characters. The token
    // appears only by its length, which is what tells most token cases apart.
    SCOPED_TRACE(c.origin.substr(0, 60) + " token " + std::to_string(c.token.size()) + " ca " + c.ca.substr(0, 20));
    // The leading true is the Demo flag, so every case here describes a demo connection.
    ServerConnection conn{true, c.origin, SecretBytes(c.ca), SecretText(c.token)};
    EXPECT_EQ(validServerConnection(conn), c.ok);
  }
}

class ProfileFileTest : public testing::TempDirTest {};

// Runs both roles through the same path, then checks what happens when the file already exists, is
// missing, or would hold an invalid profile.
TEST_F(ProfileFileTest, RoundTripThroughTheFile) {
  const std::string path = profileLocation(dir_);
  EXPECT_EQ(path, dir_ + "/runtime.sealed");
  for (const Profile& p : {ServerProfile(), DesktopProfile()}) {
    SCOPED_TRACE(p.Role);
    // Creating never overwrites, so the file of the previous role has to go first. In the first
    // round there is nothing to remove, which is not an error.
    std::filesystem::remove(path);
    ASSERT_EQ(CreateFile(path, kMasterKey, p), Error());
    auto back = LoadFile(path, kMasterKey, p.Role);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == p);
    // The file opens only for the role and the master key it was written with. Either mismatch
    // gives the same error as a damaged profile.
    const std::string other = p.Role == "server" ? "desktop" : "server";
    EXPECT_EQ(LoadFile(path, kMasterKey, other).error(), kErrProfile);
    EXPECT_EQ(LoadFile(path, testing::kOtherMasterKey, p.Role).error(), kErrProfile);
  }

  // The loop ends with the desktop profile on disk. Creating the identical profile again is still
  // refused, and the bytes must stay as they were.
  const std::string before = Slurp(path);
  EXPECT_EQ(CreateFile(path, kMasterKey, DesktopProfile()), keyvault::kErrKeyExists);
  EXPECT_EQ(Slurp(path), before);
  EXPECT_EQ(LoadFile(dir_ + "/missing.sealed", kMasterKey, "server").error(), keyvault::kErrKeyMissing);
  // A default profile fails validation before anything is written, so no file may be left behind.
  EXPECT_EQ(CreateFile(dir_ + "/invalid.sealed", kMasterKey, Profile{}), kErrProfile);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/invalid.sealed"));
}

// Compares the JSON as text, which fixes member names, their order and the omission of absent
// parts. Changing any of these would change the form of the stored document.
TEST(ProfileSealTest, JSONFormAndStrictOpening) {
  auto json = documentJSON(DesktopProfile());
  ASSERT_TRUE(json);
  const std::string text(json->View());
  EXPECT_TRUE(text.starts_with(R"({"version":1,"role":"desktop","mode":"network","connection":{"origin":)"
                               R"("https://pharmacy.local:17483/","caCertificate":"LS0tLS1CRUdJTi)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(","deviceToken":")" + kToken + R"("}})")) << text;

  Profile noCA = DesktopProfile();
  // An emptied certificate is left out of the document altogether instead of being written as an
  // empty string.
  noCA.Connection->CACertificate = SecretBytes();
  EXPECT_EQ(documentJSON(noCA)->View(), R"({"version":1,"role":"desktop","mode":"network","connection":{"origin":)"
                                        R"("https://pharmacy.local:17483/","deviceToken":")" +
                                            kToken + R"("}})");

  // An undeclared member is refused although everything else is valid.
  std::string extra = text;
  // Position 1 is just behind the opening brace, and the trailing comma keeps the text well-formed
  // JSON.
  extra.insert(1, R"("note":"x",)");
  // Sealing raw JSON skips the profile checks, so the refusal has to come from opening it.
  auto sealed = sealJSON(kMasterKey, label::kRuntimeProfileDesktop, 65536, extra);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Unseal(kMasterKey, "desktop", sealed->View()).error(), kErrProfile);
  // The counterpart with the unchanged text opens, which shows that the extra member alone caused
  // the refusal above.
  sealed = sealJSON(kMasterKey, label::kRuntimeProfileDesktop, 65536, text);
  EXPECT_TRUE(Unseal(kMasterKey, "desktop", sealed->View()));
  EXPECT_EQ(Unseal(kMasterKey, "kiosk", sealed->View()).error(), kErrProfile);
  EXPECT_EQ(Unseal(kMasterKey, "desktop", std::string(131073, 'x')).error(), kErrProfile);

  // A server profile sealed under the workstation's label still carries the wrong role.
  auto serverJSON = documentJSON(ServerProfile());
  sealed = sealJSON(kMasterKey, label::kRuntimeProfileDesktop, 65536, serverJSON->View());
  EXPECT_EQ(Unseal(kMasterKey, "desktop", sealed->View()).error(), kErrProfile);
  // Sealing validates as well: a default profile is refused before it is encrypted.
  EXPECT_EQ(Seal(kMasterKey, Profile{}).error(), kErrProfile);
}

TEST(ProfileSealTest, PrintedFormsAreRedacted) {
  // The server's empty mode is a regular value and prints as nothing after the equals sign.
  EXPECT_EQ(ServerProfile().String(), "bootstrap(version=1 role=server mode= secrets=redacted)");
  Profile odd = DesktopProfile();
  odd.Role = "kiosk";
  odd.Mode = "usb";
  odd.Version = 7;
  // An unknown role or mode prints as "invalid" and its text is not echoed, while the version
  // number is printed as it is.
  EXPECT_EQ(Sprintf("%v", odd), "bootstrap(version=7 role=invalid mode=invalid secrets=redacted)");
  EXPECT_EQ(Sprintf("%v", *DesktopProfile().Connection), "bootstrap.ServerConnection(redacted)");
  EXPECT_EQ(Sprintf("%v", *ServerProfile().Postgres), "bootstrap.PostgresConnection(redacted)");
}

}  // namespace
}  // namespace veltrano::bootstrap
