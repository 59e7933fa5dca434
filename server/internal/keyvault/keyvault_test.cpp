/*
 * Runs the private-file operations on real files in fresh temporary directories and checks both
 * the returned errors and what is left on disk. A fixture makes and removes a root directory for
 * each test, while helpers build ACLs and look for leftover temporary files. Situations the
 * machine cannot stage are collected and reported as a skip at the end, after the rest have run.
 * The race tests release threads together and count the winners, and a cap on file size makes
 * writes fail on demand.
 */
#include "server/internal/keyvault/keyvault.h"

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/rand.h"
#include "server/internal/keyvault/testfiles.h"

namespace veltrano::keyvault {
namespace {

namespace fs = std::filesystem;

// Small enough to build contents of exactly the limit and of one byte more.
constexpr std::int64_t kLimit = 4096;

using testfiles::ErrOf;
using testfiles::Slurp;
using testfiles::Spit;

// A minimal POSIX ACL in the kernel's xattr form (version 2, entries of tag, perm and id).
std::string AclXattr(const std::vector<std::array<std::uint32_t, 3>>& entries) {
  std::string out;
  // Puts the low byte first whatever the host's byte order. Through put32, the id 54321 (0xd431)
  // becomes the bytes 31 d4 00 00.
  auto put16 = [&](std::uint32_t v) { out.append({char(v & 0xff), char((v >> 8) & 0xff)}); };
  auto put32 = [&](std::uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put32(2);
  // An entry takes 8 bytes after the 4-byte header, so a list of five gives 44 bytes. The kernel
  // wants the entries in a fixed order of tags, owner first and other last, which the lists in the
  // tests keep.
  for (const auto& [tag, perm, id] : entries) put16(tag), put16(perm), put32(id);
  return out;
}
constexpr std::uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
// Fills the id field of entries that name no particular user or group.
constexpr std::uint32_t kNoId = 0xffffffff;

// True when set; false when the file system keeps no ACLs.
bool SetAcl(const std::string& p, const char* name, const std::string& value) {
  if (setxattr(p.c_str(), name, value.data(), value.size(), 0) == 0) return true;
  // Any other errno fails the test, yet the function still returns false, so the caller skips a
  // case that was not staged.
  EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << strerror(errno);
  return false;
}

std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  // Looks only directly in dir. This form of directory_iterator throws when dir does not exist, so
  // callers must name a directory that has been made.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".protected-key-")) out.push_back(e.path().string());
  return out;
}

class KeyVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-keyvault-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string, and makes the
    // directory with mode 0700.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
    root_ = tmpl;
  }
  void TearDown() override {
    // These links sit directly in "/", where removing root_ would not reach them.
    for (const auto& link : first_level_links_) (void)unlink(link.c_str());
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }

  // A private directory below the temporary root with one key file in it.
  std::string PrivateFile(const std::string& rel, std::string_view content = "sealed") {
    const std::string p = root_ + "/" + rel;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_EQ(CreateCiphertext(p, content, kLimit), Error()) << p;
    return p;
  }

  std::string root_;
  std::vector<std::string> first_level_links_;
};

// Breaks one rule at a time and expects the same environment error from reading, validating and
// replacing, with the bytes on disk unchanged. Cases that fail at the directory must also refuse
// removal and creation.
TEST_F(KeyVaultTest, RefusesPathsAndPlacesOthersCouldReach) {
  struct Case {
    std::string name;
    // Prepares the case and gives the file path to try; nullopt when this machine cannot stage it.
    std::function<std::optional<std::string>()> setup;
    // The refusal lies with the file itself, not its directory: a create would find it existing.
    bool file_level = false;
  };
  // The cases up to the trailing blank stage nothing on disk: there the path text, or the root as
  // the directory, is what gets refused.
  const std::vector<Case> cases = {
      {"relative", [] { return "keys/master.key"; }},
      {"two leading slashes", [] { return "//server/share/master.key"; }},
      {"the root itself", [] { return "/"; }},
      {"a file directly in the root", [] { return "/master.key"; }},
      {"a NUL", [&] { return root_ + std::string("/a\0b", 4) + "/master.key"; }},
      {"a colon", [&] { return root_ + "/keys/master.key:stream"; }},
      {"a trailing dot", [&] { return root_ + "/keys./master.key"; }},
      {"a trailing blank", [&] { return root_ + "/keys /master.key"; }},
      {"a link at the first level",
       [&]() -> std::optional<std::string> {
         auto symbols = rand::Text();
         // The random part keeps runs on the same machine from colliding on a name in "/".
         const std::string link = "/vt-keyvault-" + *symbols;
         // Adding an entry to "/" normally takes root, so for other users this case ends up in the
         // skipped list.
         if (symlink(root_.c_str(), link.c_str()) != 0) return std::nullopt;
         first_level_links_.push_back(link);
         PrivateFile("first/master.key");
         return link + "/first/master.key";
       }},
      {"a link in the middle",
       [&] {
         // The file is valid under its real path, so only the link on the way can cause the
         // refusal.
         PrivateFile("real/sub/master.key");
         fs::create_directory_symlink(root_ + "/real", root_ + "/alias");
         return root_ + "/alias/sub/master.key";
       }},
      {"a link as the directory",
       [&] {
         PrivateFile("realdir/master.key");
         fs::create_directory_symlink(root_ + "/realdir", root_ + "/linkdir");
         return root_ + "/linkdir/master.key";
       }},
      {"a group bit on the directory",
       [&] {
         const auto p = PrivateFile("group/master.key");
         // Loosened after the create, since the guard would refuse to create a file in a directory
         // with this mode.
         chmod((root_ + "/group").c_str(), 0750);
         return p;
       }},
      {"an other bit on the file",
       [&] {
         const auto p = PrivateFile("other/master.key");
         // The directory stays 0700, so the refusal has to come from the test of the file itself.
         chmod(p.c_str(), 0604);
         return p;
       },
       true},
      {"an ACL entry on the file",
       [&]() -> std::optional<std::string> {
         const auto p = PrivateFile("acl/master.key");
         // A named user whose mask grants nothing leaves the mode bits clean: only the ACL tells.
         const auto acl = AclXattr(
             {{kUserObj, 6, kNoId}, {kUser, 6, 54321}, {kGroupObj, 0, kNoId}, {kMask, 0, kNoId}, {kOther, 0, kNoId}});
         if (!SetAcl(p, "system.posix_acl_access", acl)) return std::nullopt;
         return p;
       },
       true},
      {"a default ACL on the directory",
       [&]() -> std::optional<std::string> {
         const auto p = PrivateFile("defacl/master.key");
         // A default ACL does not change access to the directory itself; files created in it later
         // inherit the entries. The mode therefore still reads 0700, and only a look at the ACL
         // finds it.
         const auto acl = AclXattr({{kUserObj, 7, kNoId}, {kGroupObj, 0, kNoId}, {kOther, 0, kNoId}});
         if (!SetAcl(root_ + "/defacl", "system.posix_acl_default", acl)) return std::nullopt;
         return p;
       }},
      {"another owner of the directory",
       [&]() -> std::optional<std::string> {
         // Giving a file to another user takes root. The tests then run as user 0, so 54321 is
         // certain to be a different owner.
         if (geteuid() != 0) return std::nullopt;
         const auto p = PrivateFile("ownerdir/master.key");
         // A group of -1 leaves the group as it is, so the owner is the only thing that changes.
         EXPECT_EQ(chown((root_ + "/ownerdir").c_str(), 54321, static_cast<gid_t>(-1)), 0);
         return p;
       }},
      {"another owner of the file",
       [&]() -> std::optional<std::string> {
         if (geteuid() != 0) return std::nullopt;
         const auto p = PrivateFile("ownerfile/master.key");
         EXPECT_EQ(chown(p.c_str(), 54321, static_cast<gid_t>(-1)), 0);
         return p;
       },
       true},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = c.setup();
    if (!p) {
      skipped.push_back(c.name);
      continue;
    }
    const std::string before = Slurp(*p);
    const Error read = ErrOf(ReadCiphertext(*p, kLimit));
    EXPECT_EQ(read, kErrStorageUnavailable) << read.Text();
    EXPECT_TRUE(faultclass::IsEnvironment(read));
    EXPECT_EQ(ValidatePrivateFile(*p), kErrStorageUnavailable);
    // "sealed" is what PrivateFile stored, so a mismatch with the old content cannot be the reason
    // for the refusal.
    EXPECT_EQ(ReplaceCiphertext(*p, "sealed", "resealed", kLimit), kErrStorageUnavailable);
    if (!c.file_level) {
      // Removal asks only the directory: a private directory may drop any name in it.
      EXPECT_EQ(RemoveCiphertext(*p), kErrStorageUnavailable);
      // The added suffix gives a name not yet taken, so an existing file cannot be what stops the
      // create.
      EXPECT_EQ(CreateCiphertext(*p + ".new", "x", kLimit), kErrStorageUnavailable);
      EXPECT_EQ(CreateEmptyPrivateFile(*p + ".lock"), kErrStorageUnavailable);
    }
    EXPECT_EQ(Slurp(*p), before);
  }
  EXPECT_EQ(EnsurePrivateDirectory("/"), kErrStorageUnavailable);
  // GTEST_SKIP returns from the test at once, so it has to wait until every case has had its turn.
  if (!skipped.empty()) {
    std::string names;
    for (const auto& s : skipped) names += " [" + s + "]";
    GTEST_SKIP() << "not staged on this machine:" << names;
  }
}

TEST_F(KeyVaultTest, MissingDirectoriesAreMadeOnlyWhenCreating) {
  const std::string p = root_ + "/a/b/master.key";
  auto read = ReadCiphertext(p, kLimit);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), kErrKeyMissing);
  EXPECT_EQ(ValidatePrivateFile(p), kErrKeyMissing);
  EXPECT_EQ(RemoveCiphertext(p), kErrKeyMissing);
  EXPECT_EQ(ReplaceCiphertext(p, "x", "y", kLimit), kErrKeyMissing);
  // Checked after all four calls: none of them may have made a directory on its way to the error.
  EXPECT_FALSE(fs::exists(root_ + "/a"));

  ASSERT_EQ(CreateCiphertext(p, "sealed", kLimit), Error());
  for (const auto& d : {root_ + "/a", root_ + "/a/b"}) {
    struct stat st {};
    ASSERT_EQ(lstat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so a mode of 02700 would fail
    // here.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadCiphertext(p, kLimit).value_or(""), "sealed");
  // Paths name one file however they are spelled.
  EXPECT_EQ(ReadCiphertext(root_ + "//a/./b/../b/master.key", kLimit).value_or(""), "sealed");

  // The trailing slash must not matter, and the repeat without it shows that an existing private
  // directory counts as success.
  ASSERT_EQ(EnsurePrivateDirectory(root_ + "/c/d/"), Error());
  EXPECT_TRUE(fs::is_directory(root_ + "/c/d"));
  EXPECT_EQ(EnsurePrivateDirectory(root_ + "/c/d"), Error());
}

TEST_F(KeyVaultTest, CreateNeverOverwrites) {
  // The length is given because the leading NUL would otherwise end the literal: two control
  // bytes, six letters and 0xff make 9. Content has to survive as raw bytes.
  const std::string p = PrivateFile("keys/master.key", std::string("\x00\x01secret\xff", 9));
  const std::string before = Slurp(p);
  EXPECT_EQ(CreateCiphertext(p, "other", kLimit), kErrKeyExists);
  EXPECT_EQ(CreateEmptyPrivateFile(p), kErrKeyExists);
  // The fill runs and its bytes reach a temporary file before the publish finds the name taken,
  // which gives the leftover check below something to catch.
  EXPECT_EQ(CreateCiphertextStream(p, [](io::Writer& w) { return ErrOf(w.Write(std::string_view("x"))); }),
            kErrKeyExists);
  EXPECT_EQ(Slurp(p), before);
  EXPECT_EQ(ReadCiphertext(p, kLimit).value_or(""), before);
  EXPECT_TRUE(TempLeftovers(root_ + "/keys").empty());
}

TEST_F(KeyVaultTest, ConcurrentCreatorsHaveExactlyOneWinner) {
  // The directory is missing too, so the threads also compete to create it.
  const std::string p = root_ + "/race/master.key";
  constexpr int kThreads = 16;
  // Every thread spins until all 16 have started, so that the creates overlap instead of running
  // one after another.
  std::atomic<int> ready{0};
  std::vector<Error> results(kThreads);
  {
    // The jthreads join when this scope ends, so the results are complete before they are read.
    // Each thread writes only its own slot, which needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        results[i] = CreateCiphertext(p, "writer-" + std::to_string(i), kLimit);
      });
    }
  }
  int winner = -1, exists = 0;
  for (int i = 0; i < kThreads; ++i) {
    // An Error that tests false means success.
    if (!results[i]) {
      EXPECT_EQ(winner, -1) << "a second winner: " << i;
      winner = i;
    } else if (results[i] == kErrKeyExists) {
      ++exists;
    } else {
      ADD_FAILURE() << i << ": " << results[i].Text();
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(exists, kThreads - 1);
  // The file must hold one writer's text whole, and it must be the writer that was told it had
  // won.
  EXPECT_EQ(Slurp(p), "writer-" + std::to_string(winner));
  EXPECT_TRUE(TempLeftovers(root_ + "/race").empty());
}

TEST_F(KeyVaultTest, ReplaceOnlyOverTheExpectedContent) {
  const std::string p = PrivateFile("keys/master.key", "first");
  ASSERT_EQ(ReplaceCiphertext(p, "first", "second", kLimit), Error());
  EXPECT_EQ(Slurp(p), "second");

  EXPECT_EQ(ReplaceCiphertext(p, "first", "third", kLimit), kErrReadbackFailed);
  // One byte short and one byte too long: 5 and 7 bytes against the stored 6. A shared prefix must
  // not count as equal.
  EXPECT_EQ(ReplaceCiphertext(p, "secon", "third", kLimit), kErrReadbackFailed);
  EXPECT_EQ(ReplaceCiphertext(p, "second!", "third", kLimit), kErrReadbackFailed);
  EXPECT_EQ(Slurp(p), "second");

  // A second name for the file could keep the old content alive, or be the attacker's handle on it.
  ASSERT_EQ(link(p.c_str(), (root_ + "/keys/alias").c_str()), 0);
  // The expected content is right this time, so the link count alone refuses, with a different
  // error than a mismatch gives.
  EXPECT_EQ(ReplaceCiphertext(p, "second", "third", kLimit), kErrInvalidKey);
  EXPECT_EQ(Slurp(p), "second");

  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // A replace puts a new file under the name, so the private mode has to hold for that one as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(TempLeftovers(root_ + "/keys").empty());
}

// Starts two replaces that both expect "old" and demands one success and one mismatch each time,
// on a disk file system and on tmpfs.
TEST_F(KeyVaultTest, OfTwoConcurrentReplacesOfOneContentExactlyOneWins) {
  constexpr long kTmpfs = 0x01021994;
  struct place {
    std::string kind;
    std::string base;
  };
  std::vector<std::string> missing;
  for (const place& at : std::vector<place>{{"disk", fs::temp_directory_path().string()}, {"tmpfs", "/dev/shm"}}) {
    SCOPED_TRACE(at.kind);
    struct statfs sf {};
    // Makes sure the place is what its label says. Where the temporary directory is itself a
    // tmpfs, the "disk" entry counts as missing rather than testing tmpfs twice.
    if (statfs(at.base.c_str(), &sf) != 0 || (static_cast<long>(sf.f_type) == kTmpfs) != (at.kind == "tmpfs")) {
      missing.push_back(at.kind + " at " + at.base);
      continue;
    }
    std::string dir = at.base + "/vt-keyvault-race-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr) << strerror(errno);
    // A single race may happen to run in sequence, so it is repeated, each round on a file of its
    // own.
    for (int round = 0; round < 300; ++round) {
      const std::string p = dir + "/state-" + std::to_string(round);
      ASSERT_EQ(CreateCiphertext(p, "old", kLimit), Error());
      // Holds each thread until both have arrived, so the two calls begin as close together as
      // possible.
      std::barrier start(2);
      Error results[2];
      {
        std::jthread a([&] {
          start.arrive_and_wait();
          results[0] = ReplaceCiphertext(p, "old", "new-a", kLimit);
        });
        std::jthread b([&] {
          start.arrive_and_wait();
          results[1] = ReplaceCiphertext(p, "old", "new-b", kLimit);
        });
      }
      const int wins = (results[0] ? 0 : 1) + (results[1] ? 0 : 1);
      // Two wins would mean that one replace silently overwrote the other; none would mean that
      // both were turned away.
      ASSERT_EQ(wins, 1) << "round " << round;
      const int loser = results[0] ? 0 : 1;
      // The loser has to get past the lock and then find the winner's content. A missing file or a
      // storage error would mean it tripped over the rename.
      ASSERT_EQ(results[loser], kErrReadbackFailed) << "round " << round << ": " << results[loser].Text();
      ASSERT_EQ(Slurp(p), loser == 0 ? "new-b" : "new-a") << "round " << round;
    }
    EXPECT_TRUE(TempLeftovers(dir).empty());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  if (!missing.empty()) GTEST_SKIP() << "no file system of this kind here: " << missing.front();
}

TEST_F(KeyVaultTest, SizesAndKindsOfFile) {
  const std::string dir = root_ + "/keys";
  ASSERT_EQ(EnsurePrivateDirectory(dir), Error());
  const std::string exact(kLimit, 'k');
  ASSERT_EQ(CreateCiphertext(dir + "/exact", exact, kLimit), Error());
  EXPECT_EQ(ReadCiphertext(dir + "/exact", kLimit).value_or(""), exact);
  // The limit is inclusive: 4096 bytes pass at 4096 and are refused at 4095.
  EXPECT_EQ(ErrOf(ReadCiphertext(dir + "/exact", kLimit - 1)), kErrInvalidKey);

  ASSERT_EQ(CreateEmptyPrivateFile(dir + "/empty"), Error());
  EXPECT_EQ(ValidatePrivateFile(dir + "/empty"), Error());
  EXPECT_EQ(ErrOf(ReadCiphertext(dir + "/empty", kLimit)), kErrInvalidKey);
  // Reading refuses the empty file by its size, while a replace compares contents, and empty
  // differs from "x". Hence the two different errors.
  EXPECT_EQ(ReplaceCiphertext(dir + "/empty", "x", "y", kLimit), kErrReadbackFailed);

  // Written around the vault, whose create would refuse 4097 bytes at this limit. The mode is then
  // set by hand so that the size is all that is wrong.
  Spit(dir + "/long", std::string(kLimit + 1, 'k'));
  chmod((dir + "/long").c_str(), 0600);
  EXPECT_EQ(ErrOf(ReadCiphertext(dir + "/long", kLimit)), kErrInvalidKey);
  EXPECT_EQ(ReadCiphertext(dir + "/long", kLimit + 1).value_or("").size(), std::size_t(kLimit + 1));

  ASSERT_EQ(mkdir((dir + "/subdir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("exact", (dir + "/link").c_str()), 0);
  // A plain open of a FIFO for reading waits for a writer, so getting an answer at all shows that
  // the calls do not hang on it.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  for (const char* name : {"subdir", "link", "fifo"}) {
    SCOPED_TRACE(name);
    // A link as the last component counts as the wrong kind of file, whereas a link among the
    // directories gives kErrStorageUnavailable.
    EXPECT_EQ(ErrOf(ReadCiphertext(dir + "/" + name, kLimit)), kErrInvalidKey);
    EXPECT_EQ(ValidatePrivateFile(dir + "/" + name), kErrInvalidKey);
  }

  // INT64_MAX lies one above kMaxLimit, so it must fail, while kMaxLimit itself is accepted below.
  for (std::int64_t bad : {std::int64_t(0), std::int64_t(-1), INT64_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ErrOf(ReadCiphertext(dir + "/exact", bad)), kErrInvalidKey);
    EXPECT_EQ(CreateCiphertext(dir + "/new", "x", bad), kErrInvalidKey);
    EXPECT_EQ(ReplaceCiphertext(dir + "/exact", exact, "x", bad), kErrInvalidKey);
  }
  // With so large a limit this works only because the read buffer is sized from the file, not from
  // the limit.
  EXPECT_EQ(ReadCiphertext(dir + "/exact", kMaxLimit).value_or(""), exact);
  EXPECT_EQ(CreateCiphertext(dir + "/new", "", kLimit), kErrInvalidKey);
  EXPECT_EQ(CreateCiphertext(dir + "/new", exact + "k", kLimit), kErrInvalidKey);
  EXPECT_EQ(ReplaceCiphertext(dir + "/exact", exact, "", kLimit), kErrInvalidKey);
  EXPECT_EQ(ReplaceCiphertext(dir + "/exact", exact, exact + "k", kLimit), kErrInvalidKey);
  // "new" was the target of each refused create above, so none of them may have left it behind.
  EXPECT_FALSE(fs::exists(dir + "/new"));
  EXPECT_EQ(Slurp(dir + "/exact"), exact);
}

TEST_F(KeyVaultTest, RemoveDeletesOnlyWhatIsThere) {
  const std::string p = PrivateFile("keys/master.key");
  ASSERT_EQ(RemoveCiphertext(p), Error());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(RemoveCiphertext(p), kErrKeyMissing);
  EXPECT_EQ(ErrOf(ReadCiphertext(p, kLimit)), kErrKeyMissing);
}

TEST_F(KeyVaultTest, StreamPublishesOnlyAFinishedNonEmptyFile) {
  const std::string dir = root_ + "/backups";
  const std::string p = dir + "/backup.sql";
  EXPECT_EQ(CreateCiphertextStream(p, Fill()), kErrInvalidKey);
  // A fill that succeeds without writing is refused as well, since there would be nothing to
  // publish.
  EXPECT_EQ(CreateCiphertextStream(p, [](io::Writer&) { return Error(); }), kErrInvalidKey);
  const Error stop = errors::New("backup: source failed");
  EXPECT_EQ(CreateCiphertextStream(p,
                                   [&](io::Writer& w) {
                                     (void)w.Write(std::string_view("partial"));
                                     // The fill's own error has to come back as it is, and the
                                     // bytes written before it must not be published.
                                     return stop;
                                   }),
            stop);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(TempLeftovers(dir).empty());

  ASSERT_EQ(CreateCiphertextStream(p,
                                   [](io::Writer& w) -> Error {
                                     // Three separate writes have to join in order, and the first
                                     // failure ends the fill with its error.
                                     for (const char* part : {"one ", "two ", "three"})
                                       if (auto n = w.Write(std::string_view(part)); !n) return n.error();
                                     return {};
                                   }),
            Error());
  EXPECT_EQ(Slurp(p), "one two three");
  EXPECT_TRUE(TempLeftovers(dir).empty());
}

// Caps the size of files this process writes, so that write() fails with EFBIG as a full disk
// would with ENOSPC; the old cap and signal disposition come back when it goes.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    // The default action of SIGXFSZ ends the process; with the signal ignored, write returns EFBIG
    // instead. This has to happen before the cap takes effect.
    previous_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = old_;
    // Only the soft limit goes down. The hard one stays, so a process without privileges can raise
    // the soft limit again afterwards.
    capped.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
  }
  // A copy would restore the limit and the signal a second time.
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;
  ~FileSizeCap() {
    // The limit goes back first, so that no write can meet the cap once the signal has its old
    // action again.
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old_), 0);
    EXPECT_NE(signal(SIGXFSZ, previous_), SIG_ERR);
  }

 private:
  struct rlimit old_ {};
  sighandler_t previous_ = SIG_DFL;
};

TEST_F(KeyVaultTest, AFailedWriteNeverPublishes) {
  const std::string dir = root_ + "/full";
  // Kept outside the scope and checked after it, because the cap applies to the whole process,
  // including test output that goes to a file.
  Error swallowed, ignored, passed;
  {
    // The text has 20 bytes. The first write takes 4 of them, and the writer's loop then tries the
    // other 16 at offset 4 and gets EFBIG.
    FileSizeCap cap(4);
    ignored = CreateCiphertextStream(dir + "/ignored", [&](io::Writer& w) {
      auto n = w.Write(std::string_view("more than four bytes"));
      if (!n) swallowed = n.error();
      // Reports success in spite of the failed write, so only the writer's own failed mark can
      // stop the publish.
      return Error();
    });
    passed = CreateCiphertextStream(dir + "/passed", [&](io::Writer& w) {
      auto n = w.Write(std::string_view("more than four bytes"));
      return n ? Error() : n.error();
    });
  }
  EXPECT_EQ(ignored, kErrStorageUnavailable);
  EXPECT_EQ(errors::ErrnoOf(swallowed), EFBIG);
  // Here the fill passed the writer's error on, so it keeps its errno and matches the storage
  // error through its causes. The ignored case gets the plain storage error.
  EXPECT_TRUE(errors::Is(passed, kErrStorageUnavailable));
  EXPECT_EQ(errors::ErrnoOf(passed), EFBIG);
  EXPECT_FALSE(fs::exists(dir + "/ignored"));
  EXPECT_FALSE(fs::exists(dir + "/passed"));
  EXPECT_TRUE(TempLeftovers(dir).empty());
}

TEST(DestinationError, IsAnEnvironmentFailureThatMatchesBothCauses) {
  const Error err = MakeError<DestinationError>(ENOSPC);
  EXPECT_EQ(err.Text(), std::string("keyvault: the protected file could not be written: ") + strerror(ENOSPC));
  EXPECT_TRUE(errors::Is(err, kErrStorageUnavailable));
  EXPECT_TRUE(errors::Is(err, errors::FromErrno(ENOSPC)));
  // Another errno must not match, or callers could not tell a full disk from a denied access.
  EXPECT_FALSE(errors::Is(err, errors::FromErrno(EACCES)));
  EXPECT_TRUE(faultclass::IsEnvironment(err));
  // Wrapping with %w must keep the environment class, so callers can add context without losing
  // it.
  EXPECT_TRUE(faultclass::IsEnvironment(errors::Errorf("vault: store: %w", err)));
  EXPECT_TRUE(faultclass::IsEnvironment(kErrStorageUnavailable));
  EXPECT_FALSE(faultclass::IsEnvironment(kErrInvalidKey));
}

}  // namespace
}  // namespace veltrano::keyvault
