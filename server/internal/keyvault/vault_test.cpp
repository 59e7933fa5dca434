/*
 * Runs the vault against real files in a temporary directory, with a made-up machine identity and
 * user secret, and against a scripted store. The fixture's tests mostly create a key or blob,
 * change one thing such as the secret, the machine, a mode or a stray file, and check the error;
 * several also compare the vault file's bytes. OpenVault builds a new store at each call, so a
 * later Load through it reads the file anew. The remaining tests cover the identifier and the
 * default secret path, the latter by changing the process environment.
 */
#include "server/internal/keyvault/vault.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/internal/keyvault/keyvault.h"
#include "server/internal/keyvault/testfiles.h"

namespace veltrano::keyvault {
namespace {

namespace fs = std::filesystem;

using testfiles::ErrOf;
using testfiles::Slurp;
using testfiles::Spit;

ProtectionOptions Options(std::string secret, std::string machine, std::optional<std::uint32_t> user = {}) {
  ProtectionOptions options;
  options.secret_path = std::move(secret);
  options.machine_id_path = std::move(machine);
  options.user_id = user;
  return options;
}

// Gives n consecutive byte values: Bytes(0x40, 32) is 0x40 to 0x5f. Bytes(0, 32) begins with a
// NUL, so code that stopped at a NUL would show.
std::string Bytes(int from, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(from + i));
  return out;
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs this string's own buffer.
    std::string tmpl = (fs::temp_directory_path() / "vt-vault-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
    root_ = tmpl;
    // The path is set but the directory is not made, so the tests start without a vault directory.
    // The secret's path lies beside it, since Open refuses a secret inside.
    dir_ = root_ + "/vault";
    Spit(root_ + "/machine-id", "0d5c1c3f9a2b4e6f8a1b2c3d4e5f6a7b\n");
    options_ = Options(root_ + "/secret/user.secret", root_ + "/machine-id");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<Store> OpenVault(ProtectionOptions options) {
    auto store = Open(dir_, "server", std::move(options));
    // EXPECT is used because ASSERT needs a void function. A failed Open gives a null store, which
    // Load and ReplaceKey answer with an error, so the test goes on without a crash.
    EXPECT_TRUE(store) << ErrOf(store).Text();
    return store ? *store : nullptr;
  }
  std::shared_ptr<Store> OpenVault() { return OpenVault(options_); }

  std::string VaultFile() {
    auto id = AccountID(dir_, "server");
    EXPECT_TRUE(id);
    return dir_ + "/" + id.value_or("") + ".dpapi";
  }

  std::string CreatedKey() {
    auto key = Load(OpenVault(), true);
    EXPECT_TRUE(key) << ErrOf(key).Text();
    return key.value_or("");
  }

  std::string root_, dir_;
  ProtectionOptions options_;
};

TEST_F(VaultTest, KeyIsCreatedOnceAndReadBackExactly) {
  EXPECT_EQ(ErrOf(Load(OpenVault(), false)), kErrKeyMissing);
  // A read never makes the user secret.
  EXPECT_FALSE(fs::exists(options_.secret_path));

  const std::string key = CreatedKey();
  ASSERT_EQ(key.size(), kMasterKeySize);
  EXPECT_TRUE(fs::exists(VaultFile()));
  EXPECT_EQ(Slurp(options_.secret_path).size(), kUserSecretSize);
  EXPECT_EQ(fs::status(options_.secret_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The blob holds no clear copy of the key.
  EXPECT_EQ(Slurp(VaultFile()).find(key), std::string::npos);

  EXPECT_EQ(Load(OpenVault(), false), key);
  EXPECT_EQ(Load(OpenVault(), true), key);
  EXPECT_EQ(ValidateVaultContents(dir_, "server"), Error());
}

TEST_F(VaultTest, ConcurrentCreatorsEndWithOneKey) {
  constexpr int kThreads = 8;
  std::vector<Result<std::string>> keys(kThreads, Fail(kErrKeyMissing));
  {
    // jthread joins when it is destroyed, so the block must end before keys is read. Each thread
    // writes its own element and the vector is not resized, so no lock is needed.
    std::vector<std::jthread> threads;
    // No user secret exists yet either, so the threads race for the secret as well as for the
    // vault file.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { keys[i] = Load(OpenVault(), true); });
  }
  for (const auto& key : keys) {
    ASSERT_TRUE(key) << ErrOf(key).Text();
    EXPECT_EQ(*key, *keys[0]);
  }
  EXPECT_EQ(Load(OpenVault(), false), *keys[0]);
  EXPECT_EQ(ValidateVaultContents(dir_, "server"), Error());
}

TEST_F(VaultTest, OnlyThisUserOnThisMachineWithItsSecretOpensTheKey) {
  const std::string key = CreatedKey();
  const std::string blob = Slurp(VaultFile());
  Spit(root_ + "/other-machine-id", "ffffffffffffffffffffffffffffffff\n");
  Spit(root_ + "/empty-machine-id", "\n");
  ASSERT_EQ(CreateCiphertext(root_ + "/other/user.secret", Bytes(0, 32), 4096), Error());
  ASSERT_EQ(CreateCiphertext(root_ + "/short/user.secret", Bytes(0, 31), 4096), Error());

  struct Case {
    const char* name;
    ProtectionOptions options;
  };
  // Each case changes one input and keeps the others right, so the failure is due to that input.
  // The next user id stands for another user without needing a second account.
  const Case cases[] = {
      {"another secret", Options(root_ + "/other/user.secret", options_.machine_id_path)},
      {"a damaged secret", Options(root_ + "/short/user.secret", options_.machine_id_path)},
      {"no secret", Options(root_ + "/gone/user.secret", options_.machine_id_path)},
      {"another machine", Options(options_.secret_path, root_ + "/other-machine-id")},
      {"no machine identity", Options(options_.secret_path, root_ + "/missing")},
      {"an empty machine identity", Options(options_.secret_path, root_ + "/empty-machine-id")},
      {"another user", Options(options_.secret_path, options_.machine_id_path, geteuid() + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = OpenVault(c.options);
    EXPECT_EQ(ErrOf(Load(store, false)), kErrStorageUnavailable);
    // Creation never steps over a key it cannot open.
    EXPECT_EQ(ErrOf(Load(store, true)), kErrStorageUnavailable);
    // Compared after the create attempt as well, since overwriting the blob would lose a key that
    // the right inputs still open.
    EXPECT_EQ(Slurp(VaultFile()), blob);
  }
  // Load returned the read error before it got to Create, so no secret was made at the missing
  // path.
  EXPECT_FALSE(fs::exists(root_ + "/gone"));
  EXPECT_EQ(Load(OpenVault(), false), key);

  // Once the secret is lost, the key is gone for this user as well.
  ASSERT_EQ(RemoveCiphertext(options_.secret_path), Error());
  EXPECT_EQ(ErrOf(Load(OpenVault(), false)), kErrStorageUnavailable);
}

TEST_F(VaultTest, NoSecretIsMadeOnAMachineWithoutIdentity) {
  ProtectionOptions options = options_;
  options.machine_id_path = root_ + "/missing";
  // The missing vault file leads Load on to Create, where sealing fails. The checks below show
  // that neither the secret nor the vault file was left behind.
  EXPECT_EQ(ErrOf(Load(OpenVault(options), true)), kErrStorageUnavailable);
  EXPECT_FALSE(fs::exists(options_.secret_path));
  EXPECT_FALSE(fs::exists(VaultFile()));
}

TEST_F(VaultTest, BlobsThatAreNoKeyAreInvalid) {
  auto id = AccountID(dir_, "server");
  ASSERT_TRUE(id);
  auto sealer = DataProtection::New(options_);
  ASSERT_TRUE(sealer);
  // Seals with the account identifier as entropy, as the vault does, so a blob of 31 bytes opens
  // and is then refused for its length.
  auto sealed = [&](std::string_view data) {
    auto blob = sealer->Protect(data, *id);
    EXPECT_TRUE(blob) << ErrOf(blob).Text();
    return blob.value_or("");
  };
  std::string unknown_version = sealed(Bytes(0, 32));
  unknown_version[0] = 2;
  std::string altered = sealed(Bytes(0, 32));
  // Flips one bit well past the first byte: the blob keeps its version and length but no longer
  // opens, which gives another error than a malformed blob.
  altered[20] ^= 1;

  struct Case {
    const char* name;
    std::string blob;
    Error want;
  };
  const Case cases[] = {
      {"31 bytes sealed", sealed(Bytes(0, 31)), kErrInvalidKey},
      {"33 bytes sealed", sealed(Bytes(0, 33)), kErrInvalidKey},
      {"sealed for another account", *sealer->Protect(Bytes(0, 32), "desktop.x"), kErrStorageUnavailable},
      {"unknown version", unknown_version, kErrInvalidKey},
      {"too short for a blob", std::string(29, '\1'), kErrInvalidKey},
      {"altered", altered, kErrStorageUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(CreateCiphertext(VaultFile(), c.blob, kVaultFileLimit), Error());
    // create is set to show that an unusable blob does not count as a missing key.
    EXPECT_EQ(ErrOf(Load(OpenVault(), true)), c.want);
    EXPECT_EQ(Slurp(VaultFile()), c.blob);
    ASSERT_EQ(RemoveCiphertext(VaultFile()), Error());
  }
}

TEST_F(VaultTest, DataProtectionBounds) {
  auto sealer = DataProtection::New(options_);
  ASSERT_TRUE(sealer);
  // Empty data or entropy is refused, but data shorter than a key, such as the three bytes below,
  // is taken: the 32-byte rule belongs to the vault.
  EXPECT_EQ(ErrOf(sealer->Protect("", "entropy")), kErrInvalidKey);
  EXPECT_EQ(ErrOf(sealer->Protect("key", "")), kErrInvalidKey);
  // The blob must still fit the vault file.
  EXPECT_EQ(ErrOf(sealer->Protect(std::string(kMaxProtectedSize, 'k'), "entropy")), kErrInvalidKey);
  EXPECT_EQ(ErrOf(sealer->Unprotect("", "entropy")), kErrInvalidKey);
  auto blob = sealer->Protect("key", "entropy");
  ASSERT_TRUE(blob);
  EXPECT_EQ(ErrOf(sealer->Unprotect(*blob, "")), kErrInvalidKey);
  EXPECT_EQ(sealer->Unprotect(*blob, "entropy"), "key");
  // A fresh nonce every time.
  EXPECT_NE(sealer->Protect("key", "entropy"), blob);
}

TEST_F(VaultTest, ReplaceNeedsTheOldKey) {
  const std::string key = CreatedKey();
  const std::string blob = Slurp(VaultFile());
  const std::string next = Bytes(0x40, 32);
  auto store = OpenVault();

  // Right length but not the stored key, so the refusal comes from the comparison after unsealing;
  // the two calls after it stop at the length check.
  EXPECT_EQ(ReplaceKey(store, next, next), kErrReadbackFailed);
  EXPECT_EQ(ReplaceKey(store, key.substr(0, 31), next), kErrInvalidKey);
  EXPECT_EQ(ReplaceKey(store, key, next.substr(0, 31)), kErrInvalidKey);
  EXPECT_EQ(Slurp(VaultFile()), blob);

  ASSERT_EQ(ReplaceKey(store, key, next), Error());
  EXPECT_EQ(Load(OpenVault(), false), next);
  EXPECT_EQ(ValidateVaultContents(dir_, "server"), Error());
  EXPECT_EQ(ReplaceKey(store, key, next), kErrReadbackFailed);
}

TEST_F(VaultTest, ReplaceWithoutAVaultFile) {
  EXPECT_EQ(ReplaceKey(OpenVault(), Bytes(0, 32), Bytes(1, 32)), kErrKeyMissing);
  EXPECT_FALSE(fs::exists(VaultFile()));
}

// A store whose reads and create answer as told, for the ways of Load that a real file rarely takes.
class FakeStore : public Store {
 public:
  // Answers for Read, used up from the front; once they run out, the key counts as missing.
  std::vector<Result<std::string>> reads;
  Error create_answer;
  // The key given to Create; if still empty, Create was not called.
  std::string created;

  Error Create(std::string_view key) override {
    created = key;
    return create_answer;
  }
  Result<std::string> Read() override {
    if (reads.empty()) return Fail(kErrKeyMissing);
    auto next = reads.front();
    reads.erase(reads.begin());
    return next;
  }
};

TEST(Load, FollowsWhatTheStoreAnswers) {
  const std::string theirs = Bytes(7, 32);
  const Error wrapped_missing = errors::Errorf("store: %w", kErrKeyMissing);
  const Error broken = errors::Errorf("store: %w", errors::New("disk on fire"));
  struct Case {
    const char* name;
    std::vector<Result<std::string>> reads;
    Error create_answer;
    bool create;
    Error want;
    bool want_create_called;
  };
  // The scripted reads follow the path: one when Load stops at the first read or at a failed
  // create, two when it gets to the read-back. In the differing case the second read gives the
  // values 7 to 38, against 32 random bytes.
  const Case cases[] = {
      {"a wrapped missing key counts as missing", {Fail(wrapped_missing)}, Error(), false, kErrKeyMissing, false},
      {"another read failure is returned", {Fail(broken)}, Error(), true, broken, false},
      {"a stored key of 31 bytes", {std::string(31, 'k')}, Error(), true, kErrInvalidKey, false},
      {"the read-back differs from the drawn key",
       {Fail(wrapped_missing), theirs},
       Error(),
       true,
       kErrReadbackFailed,
       true},
      {"a failed create is returned",
       {Fail(kErrKeyMissing)},
       kErrStorageUnavailable,
       true,
       kErrStorageUnavailable,
       true},
      {"a read-back failure is returned", {Fail(kErrKeyMissing), Fail(broken)}, Error(), true, broken, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    store->reads = c.reads;
    store->create_answer = c.create_answer;
    EXPECT_EQ(ErrOf(Load(store, c.create)), c.want);
    EXPECT_EQ(!store->created.empty(), c.want_create_called);
  }

  // The other writer's key is taken without comparing.
  auto store = std::make_shared<FakeStore>();
  store->reads = {Fail(kErrKeyMissing), theirs};
  store->create_answer = kErrKeyExists;
  EXPECT_EQ(Load(store, true), theirs);
  EXPECT_EQ(store->created.size(), kMasterKeySize);

  EXPECT_EQ(ErrOf(Load(nullptr, true)), kErrStorageUnavailable);
  // Replacing needs a store that can replace.
  EXPECT_EQ(ReplaceKey(store, theirs, theirs), kErrStorageUnavailable);
  EXPECT_EQ(ReplaceKey(nullptr, theirs, theirs), kErrStorageUnavailable);
}

TEST_F(VaultTest, VaultDirectoryHoldsOnlyTheVaultFile) {
  EXPECT_EQ(ValidateVaultContents(dir_, "server"), kErrKeyMissing);
  ASSERT_EQ(EnsurePrivateDirectory(dir_), Error());
  EXPECT_EQ(ValidateVaultContents(dir_, "server"), Error());
  EXPECT_EQ(ValidateVaultContents(dir_, "client"), kErrStorageUnavailable);

  (void)CreatedKey();
  EXPECT_EQ(ValidateVaultContents(dir_, "server"), Error());
  // The desktop's vault file is not the server's.
  EXPECT_EQ(ValidateVaultContents(dir_, "desktop"), kErrInvalidKey);

  struct Case {
    const char* name;
    std::string stray;
  };
  // Names are compared with the one expected file, so a temporary file left by a write gets no
  // exception.
  const Case cases[] = {
      {"a stray file", dir_ + "/notes.txt"},
      {"a leftover temporary file", dir_ + "/.protected-key-AAAAAAAAAAAAAAAAAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(c.stray, "x");
    EXPECT_EQ(ValidateVaultContents(dir_, "server"), kErrInvalidKey);
    fs::remove(c.stray);
  }
  fs::create_directory(dir_ + "/sub");
  EXPECT_EQ(ValidateVaultContents(dir_, "server"), kErrInvalidKey);
  fs::remove(dir_ + "/sub");

  // The name is right here, so the refusal comes from the mode. The file's mode is put back before
  // the directory's is changed, so each refusal has one cause.
  ASSERT_EQ(chmod(VaultFile().c_str(), 0640), 0);
  EXPECT_EQ(ValidateVaultContents(dir_, "server"), kErrStorageUnavailable);
  ASSERT_EQ(chmod(VaultFile().c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0750), 0);
  EXPECT_EQ(ValidateVaultContents(dir_, "server"), kErrStorageUnavailable);
}

TEST(AccountID, NamesTheVaultFileByRoleAndDirectory) {
  // A fixed digest pins the exact hashed bytes. A change to the prefix or the order of the parts
  // could keep the other checks here passing, yet existing vault files would no longer be found.
  EXPECT_EQ(AccountID("/srv/veltrano/vault", "server"),
            "server.849e023a65b54f010aa53abb960f7b61203e9b4e5fc2be3b4c0a07ebbe68df91");
  // Spellings of one directory name one file.
  EXPECT_EQ(AccountID("/srv/Veltrano/VAULT/", "server"), AccountID("/srv/veltrano//vault", "server"));
  auto desktop = AccountID("/srv/veltrano/vault", "desktop");
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(desktop->starts_with("desktop."));
  EXPECT_EQ(desktop->size(), std::string_view("desktop.").size() + 64);
  // The offsets 8 and 7 skip "desktop." and "server.", which leaves the digests: they differ
  // because the role is hashed as well as put in front.
  EXPECT_NE(desktop->substr(8), AccountID("/srv/veltrano/vault", "server")->substr(7));

  // Three roles that do not match exactly, then four directories that break the path rules:
  // relative, the root, a double leading slash and a colon.
  for (const auto& [dir, role] : std::vector<std::pair<std::string, std::string>>{{"/srv/vault", "client"},
                                                                                  {"/srv/vault", "Server"},
                                                                                  {"/srv/vault", ""},
                                                                                  {"srv/vault", "server"},
                                                                                  {"/", "server"},
                                                                                  {"//host/share", "server"},
                                                                                  {"/srv/vault:stream", "server"}}) {
    SCOPED_TRACE(dir);
    SCOPED_TRACE(role);
    EXPECT_EQ(ErrOf(AccountID(dir, role)), kErrStorageUnavailable);
    // Open asks for the identifier first, so its default protection options do not come into play.
    EXPECT_EQ(ErrOf(Open(dir, role)), kErrStorageUnavailable);
  }
}

TEST_F(VaultTest, TheUserSecretStaysOutsideTheVaultDirectory) {
  for (const std::string& secret : {dir_ + "/user.secret", dir_ + "/sub/user.secret"}) {
    ProtectionOptions options = options_;
    options.secret_path = secret;
    EXPECT_EQ(ErrOf(Open(dir_, "server", options)), kErrStorageUnavailable);
  }
  ProtectionOptions beside = options_;
  // Begins with the text of dir_, but the next byte is '-' and not '/', so it is a sibling and
  // allowed.
  beside.secret_path = dir_ + "-secret/user.secret";
  EXPECT_TRUE(Open(dir_, "server", beside));
}

// Sets an environment variable (or unsets it for nullopt) until it goes.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because setenv below may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultUserSecretPath, LiesInTheUsersOwnDataDirectory) {
  struct Case {
    std::optional<std::string> data_home, home;
    std::string want;
  };
  // An absolute XDG_DATA_HOME wins, with its trailing slash dropped; a relative one is ignored in
  // favour of HOME, and so is an unset one.
  const Case cases[] = {
      {"/data/", "/home/a", "/data/veltrano/data-protection/user.secret"},
      {"relative", "/home/a", "/home/a/.local/share/veltrano/data-protection/user.secret"},
      {std::nullopt, "/home/a/", "/home/a/.local/share/veltrano/data-protection/user.secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EnvVar data("XDG_DATA_HOME", c.data_home);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(DefaultUserSecretPath(), c.want);
  }
  // Without a usable HOME the password database names the home.
  EnvVar data("XDG_DATA_HOME", std::nullopt);
  EnvVar home("HOME", "");
  auto fallback = DefaultUserSecretPath();
  // The running account may have no home there, so a failure is accepted and the path is checked
  // just when one was found.
  if (fallback) {
    EXPECT_TRUE(fallback->ends_with("/.local/share/veltrano/data-protection/user.secret"));
  }
}

}  // namespace
}  // namespace veltrano::keyvault
