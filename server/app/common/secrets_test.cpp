/*
 * Checks the readers of secret and account files, the owner rule of the telemedicine login, the
 * host name filter and the master key warning. Files supplies real files on disk, because the
 * readers take paths, and each test that needs it makes its own. Failures are mostly compared by
 * their full text, so the wording and the byte positions are part of what is held fixed. The last
 * test loads real configurations from a file whose permissions it changes and collects the log
 * output in a Recorder.
 */
#include "server/app/common/secrets.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

#include "server/app/common/testlog_test.h"

namespace veltrano::app {
namespace {

// Owns a temporary folder that is removed with everything in it when the test ends. The process ID
// keeps test processes running at the same time apart, but two Files in one process would share a
// folder.
class Files {
 public:
  Files() {
    dir_ = std::filesystem::temp_directory_path() / ("vt-secrets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) const {
    const auto p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the path is returned. An existing file of that name is replaced.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path dir_;
};

TEST(SecretFile, TrimmedContentOrItsTexts) {
  Files f;
  // A path of spaces alone counts as unset: the result is empty and no file is opened.
  EXPECT_EQ(readSecretFile("   ", "VELTRANO_SHOP_API_KEY_FILE").value(), "");
  // Both the path and the content have space around them, and both are trimmed.
  EXPECT_EQ(readSecretFile(" " + f.Write("token", "  s3cr3t\r\n") + " ", "VELTRANO_SHOP_API_KEY_FILE").value(),
            "s3cr3t");
  EXPECT_EQ(readSecretFile(f.Write("blank", "\n"), "VELTRANO_SHOP_API_KEY_FILE").error().Text(),
            "VELTRANO_SHOP_API_KEY_FILE: the file is empty");
  // Writing "x" only yields a path in the folder; with ".none" added it names a file that does not
  // exist.
  auto missing = readSecretFile(f.Write("x", "") + ".none", "VELTRANO_TELEMEDICINE_PASSWORD_FILE");
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest comes from the system's own error message.
  EXPECT_TRUE(missing.error().Text().starts_with("VELTRANO_TELEMEDICINE_PASSWORD_FILE: cannot be read: "))
      << missing.error().Text();
}

TEST(ReleaseAccounts, ReadsTheListOrSaysWhy) {
  Files f;
  const std::string one = R"([{"userId":"u-1","username":"anna","displayName":"Dr. Anna Muster","role":"pharmacist",)"
                          R"("pharmacyId":"apotheke-nord","password":"pw","active":true}])";
  // The text after the list is not valid JSON, which shows that reading stops at the end of the
  // first value.
  auto got = readReleaseAccounts(f.Write("one.json", one + "\n trailing text is not read {"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<release::SimulatedAccount>{
                      {"u-1", "anna", "Dr. Anna Muster", "pharmacist", "apotheke-nord", "pw", true}}));
  EXPECT_TRUE(readReleaseAccounts("  ").value().empty());

  const std::string prefix = "VELTRANO_RELEASE_ACCOUNTS_FILE: not a list of pharmacists this server can read: ";
  struct Case {
    std::string content, text;
  };
  // The byte positions follow from the text. In the "active" case the value "yes" takes bytes 26
  // to 30, so 31 is reported; in the "username" case the 5 is at byte 32 of the whole file, so 33.
  // The cut-off text is 11 bytes long and is refused at its end.
  for (const Case& c : std::vector<Case>{
           {"[]",
            "VELTRANO_RELEASE_ACCOUNTS_FILE: names no pharmacist; remove the setting to leave the release closed"},
           {"null",
            "VELTRANO_RELEASE_ACCOUNTS_FILE: names no pharmacist; remove the setting to leave the release closed"},
           {R"({"userId":"u-1"})", prefix + R"(field "" at byte 1 is not a list)"},
           {R"([{"userId":"u-1","active":"yes"}])", prefix + R"(field "active" at byte 31 is not a boolean)"},
           {R"([{"userId":"u-1"}, {"username": 5}])", prefix + R"(field "username" at byte 33 is not a string)"},
           {R"([{"userId":"u-1","email":"a@b"}])", prefix + R"(json: unknown field "email")"},
           {R"([{"userId":)", prefix + "invalid JSON at byte 11"},
       }) {
    auto r = readReleaseAccounts(f.Write("case.json", c.content));
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().Text(), c.text) << c.content;
  }
}

TEST(TelemedicineCredentials, OnlyForTheOwner) {
  const tenant::ID a = tenant::MustParse("apotheke-nord");
  const tenant::ID b = tenant::MustParse("apotheke-sued");
  telemedicineCredentials owned(a, {"dashboard.example", "a@example.org", "pw"});
  EXPECT_EQ(owned.TelemedicineCredentials(Context(), a).value().Email, "a@example.org");
  EXPECT_EQ(owned.TelemedicineCredentials(Context(), b).error(), telemedicine::kErrNotConfigured);
  // An empty pharmacy is told that one is required, even though this login has an owner.
  EXPECT_EQ(owned.TelemedicineCredentials(Context(), tenant::ID()).error(), telemedicine::kErrPharmacyRequired);
  // A login without an owner is given to nobody, although its credentials are filled in.
  telemedicineCredentials nobody(tenant::ID(), {"dashboard.example", "a@example.org", "pw"});
  EXPECT_EQ(nobody.TelemedicineCredentials(Context(), a).error(), telemedicine::kErrNotConfigured);
}

TEST(ReportedHostname, TrimmedAndWithoutControls) {
  struct Case {
    std::string name, want;
  };
  // The limit is met exactly by 255 bytes and passed by 256. A tab inside the name and the byte 7F
  // reject it, while bytes from 80 up are kept, even the last pair, which encodes a control
  // character in UTF-8.
  for (const Case& c : std::vector<Case>{{"  apotheke-pc  ", "apotheke-pc"},
                                         {"müller", "müller"},
                                         {std::string(255, 'h'), std::string(255, 'h')},
                                         {std::string(256, 'h'), ""},
                                         {"host\tname", ""},
                                         {"del\x7F", ""},
                                         {"c1\xC2\x90", "c1\xC2\x90"}}) {
    EXPECT_EQ(reportedHostname([&]() -> Result<std::string> { return c.name; }), c.want) << c.name;
  }
  // A lookup that fails and one that is not there both give an empty name instead of an error.
  EXPECT_EQ(reportedHostname([]() -> Result<std::string> { return Fail(errors::New("no name")); }), "");
  EXPECT_EQ(reportedHostname(nullptr), "");
}

TEST(MasterKeyExposure, WarnsOnlyForAGroupReadableKey) {
  Files f;
  const std::string path = f.Write("master.key", std::string(64, 'a') + "\n");
  // Replaces the whole mode of the key file before loading, so each configuration is read from a
  // file with just the permissions given.
  auto load = [&](std::filesystem::perms perms) {
    std::filesystem::permissions(path, perms);
    std::map<std::string, std::string> env{{"VELTRANO_DB_DSN", "postgres://app@localhost/veltrano"},
                                           {"VELTRANO_MASTER_KEY_FILE", path}};
    auto cfg = config::Load([env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return *cfg;
  };
  // The test keeps its own share of the recorder so that it can read the records after the logger
  // has written them.
  auto recorder = std::make_shared<Recorder>();
  log::Logger logger(recorder);
  announceMasterKeyExposure(&logger, load(std::filesystem::perms::owner_read));
  EXPECT_TRUE(recorder->records.empty());
  const config::Config exposed = load(std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  // The call without a logger must do nothing; the count of one record below belongs to the call
  // after it.
  announceMasterKeyExposure(nullptr, exposed);
  announceMasterKeyExposure(&logger, exposed);
  ASSERT_EQ(recorder->records.size(), 1U);
  const log::Record& r = recorder->records[0];
  EXPECT_EQ(r.level, log::Level::Warn);
  EXPECT_EQ(r.message, "the master key can be read by every account in its group");
  // The count is asserted before the attributes are indexed, so a missing one fails the test
  // instead of reading past the end.
  ASSERT_EQ(r.attrs.size(), 3U);
  EXPECT_EQ(r.attrs[0].key, "keyFile");
  EXPECT_EQ(r.attrs[0].value.AsString(), path);
  EXPECT_EQ(r.attrs[1].key, "meaning");
  EXPECT_EQ(r.attrs[2].key, "remedy");
}

}  // namespace
}  // namespace veltrano::app
