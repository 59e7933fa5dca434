/*
 * Tests the claiming, reading, setting aside and removal of the terminal's file, and the folder
 * check, against real temporary directories. Where an error is hard to provoke on a real disk, a
 * wrapper stands in front of the system's file system: it fails chosen steps with a chosen errno
 * and passes the other calls on, so what is left on disk afterwards can still be inspected. The
 * tests share one fixed instant, from which they derive claim numbers and so the exact file names
 * they expect. Each test makes its own folder, so no files carry over between tests.
 */
#include "server/plugins/pickup-terminal/folder.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/plugins/pickup-terminal/testfolder_test.h"

namespace veltrano::plugins::pickupterminal {
namespace {

using testing::TempFolder;
using testing::TerminalWriter;

// Has 19 digits in nanoseconds, the width a claimed name needs, so that small offsets such as t -
// 900 or t + 2 still give matching names.
const time::Time kT = time::Time::FromUnixNano(1'767'225'600'000'000'000);  // 2026-01-01T00:00:00Z
constexpr std::string_view kLine1 = "Ein,1001,30,,,,05.03.2026 14:07:09\r\n";
// Unlike the first line, this one ends in a bare LF and holds the byte FC, which is not valid
// UTF-8, so comparing contents shows that bytes pass through unchanged. The hex escape ends before
// the l, which is no hex digit.
constexpr std::string_view kLine2 = "Aus,1001,40,,M\xFCller,,05.03.2026 15:00:00\n";

// Builds names with the code under test; the literal name in the first test keeps a formatting
// mistake there from going unnoticed.
std::string NameAt(std::int64_t claim) { return ClaimedName(kDefaultFileName, time::Time::FromUnixNano(claim)); }

// The system's file system with single steps made to fail with an errno, and the steps counted.
class FaultyFiles : public FileSystem {
 public:
  // A step that is not in the map goes through to the real file system. For "write" only the
  // presence of the key counts: the error is then ENOSPC whatever the value.
  std::map<std::string, int> fail;  // step name to errno
  // Counts attempts, including those made to fail. "write" is not counted, and "close" only for a
  // file whose writing is made to fail.
  std::map<std::string, int> calls;

  Result<FileInfo> Stat(const std::string& p) override {
    if (Error e = Step("stat")) return Fail(e);
    return real().Stat(p);
  }
  Result<FileInfo> Lstat(const std::string& p) override { return real().Lstat(p); }
  Result<std::vector<DirEntry>> List(const std::string& d) override {
    if (Error e = Step("list")) return Fail(e);
    return real().List(d);
  }
  Error RenameNoReplace(const std::string& a, const std::string& b) override {
    if (Error e = Step("renameNoReplace")) return e;
    return real().RenameNoReplace(a, b);
  }
  Error Link(const std::string& a, const std::string& b) override {
    if (Error e = Step("link")) return e;
    return real().Link(a, b);
  }
  Error Rename(const std::string& a, const std::string& b) override {
    if (Error e = Step("rename")) return e;
    return real().Rename(a, b);
  }
  // Only the live name is refused, so that undoing a link can be seen.
  Error Remove(const std::string& p) override {
    // An error for any other name is dropped and the file really removed. A claimed name ends in
    // ".veltrano", so it passes this test and the link made for it can be taken away again.
    if (Error e = Step("remove"); e && p.ends_with(kDefaultFileName)) return e;
    return real().Remove(p);
  }
  Result<std::string> ReadFile(const std::string& p, std::uint64_t max) override { return real().ReadFile(p, max); }
  Result<std::unique_ptr<TempFile>> CreateTemp(const std::string& d, std::string_view prefix) override {
    if (Error e = Step("createTemp")) return Fail(e);
    Result<std::unique_ptr<TempFile>> f = real().CreateTemp(d, prefix);
    // The real temporary file already exists at this point, so a failing write leaves something on
    // disk that the code under test has to clean up.
    if (!f || !fail.contains("write")) return f;
    return std::unique_ptr<TempFile>(std::make_unique<FailingWrite>(std::move(*f), this));
  }

 private:
  // Owns the real temporary file but only points to the FaultyFiles that made it, which must
  // therefore outlive it.
  struct FailingWrite : TempFile {
    FailingWrite(std::unique_ptr<TempFile> f, FaultyFiles* o) : inner(std::move(f)), owner(o) {}
    const std::string& Path() const override { return inner->Path(); }
    Error Write(std::string_view) override { return errors::FromErrno(ENOSPC); }
    Error Close() override {
      ++owner->calls["close"];
      return inner->Close();
    }
    std::unique_ptr<TempFile> inner;
    FaultyFiles* owner;
  };

  static FileSystem& real() { return *SystemFiles(); }
  Error Step(const std::string& name) {
    // Counted before the lookup, so that a step made to fail still shows up as tried.
    ++calls[name];
    auto it = fail.find(name);
    return it == fail.end() ? Error() : errors::FromErrno(it->second);
  }
};

TEST(Claim, UnfinishedClaimsInOrderThenTheLiveFile) {
  TempFolder dir;
  const std::int64_t t = kT.UnixNano();
  // Written with the later claim first: the result must be ordered by claim number, whatever order
  // the directory lists.
  dir.Write(NameAt(t - 5), "later\n");
  dir.Write(NameAt(t - 900), "earlier\n");
  dir.Write(kDefaultFileName, kLine1);
  Result<Claims> got = Claim(*SystemFiles(), dir.path(), kDefaultFileName, kT);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->Busy);
  const std::vector<Claimed> want = {{NameAt(t - 900), t - 900}, {NameAt(t - 5), t - 5}, {NameAt(t), t}};
  EXPECT_EQ(got->Files, want);
  EXPECT_FALSE(dir.Exists(kDefaultFileName));
  EXPECT_EQ(dir.Read(NameAt(t)), kLine1);
  EXPECT_EQ(NameAt(t), "pickup-events.dat.1767225600000000000.veltrano");

  // Nothing live: only the claims, not busy.
  got = Claim(*SystemFiles(), dir.path(), kDefaultFileName, kT);
  ASSERT_TRUE(got.has_value());
  // The file claimed a moment ago is now an unfinished claim itself: two from before and this one
  // make three.
  EXPECT_EQ(got->Files.size(), 3u);
  EXPECT_FALSE(got->Busy);
}

TEST(Claim, ATakenClaimedNameMovesOnByOneNanosecond) {
  TempFolder dir;
  const std::int64_t t = kT.UnixNano();
  dir.Write(NameAt(t), "taken\n");
  dir.Write(NameAt(t + 1), "taken too\n");
  dir.Write(kDefaultFileName, kLine1);
  const LiveClaim got = ClaimLive(*SystemFiles(), dir.path(), kDefaultFileName, kT);
  ASSERT_TRUE(got.File.has_value());
  // Each taken name costs one nanosecond: t and t + 1 exist, so the file lands on t + 2, and the
  // claim number must agree with the name rather than with the time passed in.
  EXPECT_EQ(*got.File, (Claimed{NameAt(t + 2), t + 2}));
  EXPECT_EQ(dir.Read(NameAt(t)), "taken\n");
  EXPECT_EQ(dir.Read(NameAt(t + 2)), kLine1);
}

TEST(Claim, ListsOnlyRegularFilesOfTheClaimPattern) {
  TempFolder dir;
  const std::int64_t t = kT.UnixNano();
  // The directory, the link and the pipe all carry matching names, so only their kind can rule
  // them out.
  std::filesystem::create_directory(dir / NameAt(t));
  std::filesystem::create_symlink(dir / "elsewhere", dir / NameAt(t + 1));
  ASSERT_EQ(::mkfifo((dir / NameAt(t + 2)).c_str(), 0600), 0);
  // This number has 19 digits too, one more than the largest signed 64-bit value, so the digit
  // count alone would let it pass. The next file holds exactly that largest value and is the only
  // one expected.
  dir.Write("pickup-events.dat.9223372036854775808.veltrano", "");  // beyond the 64-bit range
  dir.Write("pickup-events.dat.9223372036854775807.veltrano", "");
  dir.Write("pickup-events.dat.1767225600000000003.VELTRANO", "");
  dir.Write("pickup-events.dat.176722560000000000.veltrano", "");  // 18 digits
  dir.Write("x-pickup-events.dat.1767225600000000004.veltrano", "");
  dir.Write("old-events.dat.1767225600000000005.veltrano", "");  // claimed under a former file name
  Result<std::vector<Claimed>> got = UnfinishedClaims(*SystemFiles(), dir.path(), kDefaultFileName);
  ASSERT_TRUE(got.has_value());
  const std::vector<Claimed> want = {{"pickup-events.dat.9223372036854775807.veltrano", INT64_MAX}};
  EXPECT_EQ(*got, want);

  // The pattern takes the file name literally: a point in it is no wildcard.
  dir.Write("pickup-eventsXdat.1767225600000000006.veltrano", "");
  got = UnfinishedClaims(*SystemFiles(), dir.path(), kDefaultFileName);
  ASSERT_TRUE(got.has_value());
  // Were the point a wildcard, the X would match it and the count would be 2.
  EXPECT_EQ(got->size(), 1u);
}

TEST(Claim, TheFolderMustBeADirectory) {
  TempFolder dir;
  Result<Claims> got = Claim(*SystemFiles(), dir / "missing", kDefaultFileName, kT);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrFolderMissing));
  dir.Write("file", "");
  got = Claim(*SystemFiles(), dir / "file", kDefaultFileName, kT);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrNotDirectory));

  // A live name that is no regular file is not claimed, and not busy.
  std::filesystem::create_directory(dir / std::string(kDefaultFileName));
  got = Claim(*SystemFiles(), dir.path(), kDefaultFileName, kT);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Files.empty());
  EXPECT_FALSE(got->Busy);
}

TEST(Claim, WithoutANoReplaceRenameNothingIsReplaced) {
  struct Case {
    std::string name;
    std::map<std::string, int> fail;
    bool claimed;
    std::vector<std::string> used;  // steps taken
  };
  // The cases follow the fallbacks: EINVAL from the no-replace rename leads to link and remove,
  // and a link refused with EPERM or EOPNOTSUPP leads to a plain rename. Other errors, such as
  // EBUSY or EIO here, end the attempt as busy.
  const std::vector<Case> cases = {
      {"link and unlink", {{"renameNoReplace", EINVAL}}, true, {"renameNoReplace", "link", "remove"}},
      {"no links: a rename onto a free name", {{"renameNoReplace", EINVAL}, {"link", EPERM}}, true, {"rename"}},
      {"links not supported", {{"renameNoReplace", EINVAL}, {"link", EOPNOTSUPP}}, true, {"rename"}},
      {"the live name stays: the link is undone", {{"renameNoReplace", EINVAL}, {"remove", EBUSY}}, false, {"link"}},
      {"the rename fails: busy", {{"renameNoReplace", EBUSY}}, false, {}},
      {"the link fails otherwise: busy", {{"renameNoReplace", EINVAL}, {"link", EIO}}, false, {}},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    dir.Write(kDefaultFileName, kLine1);
    FaultyFiles fs;
    fs.fail = c.fail;
    const LiveClaim got = ClaimLive(fs, dir.path(), kDefaultFileName, kT);
    const std::string claimed = NameAt(kT.UnixNano());
    EXPECT_EQ(got.File.has_value(), c.claimed) << c.name;
    EXPECT_EQ(got.Busy, !c.claimed) << c.name;
    // Together with the next check this demands that exactly one of the two names exists. If the
    // live name cannot be removed after linking, a link left behind would make the same bytes both
    // a live file and an unfinished claim.
    EXPECT_EQ(dir.Exists(kDefaultFileName), !c.claimed) << c.name;
    EXPECT_EQ(dir.Exists(claimed), c.claimed) << c.name;
    if (c.claimed) {
      EXPECT_EQ(dir.Read(claimed), kLine1) << c.name;
    }
    // Names steps that must have run at least once; further steps may have run without being
    // listed.
    for (const std::string& step : c.used) EXPECT_GT(fs.calls[step], 0) << c.name << ": " << step;
  }
}

TEST(ReadClaimed, SizeAndLineLimits) {
  TempFolder dir;
  const std::string name = NameAt(kT.UnixNano());
  // Sets the size without writing 32 MiB of data. truncate does not create a file, so the file has
  // to be written first.
  const auto sized = [&](std::uint64_t size) {
    ASSERT_EQ(::truncate((dir / name).c_str(), static_cast<off_t>(size)), 0);
  };
  dir.Write(name, "");
  sized(kMaxFileBytes);
  Result<std::string> got = ReadClaimed(*SystemFiles(), dir.path(), name);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), kMaxFileBytes);
  sized(kMaxFileBytes + 1);
  got = ReadClaimed(*SystemFiles(), dir.path(), name);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kErrFileTooLarge));
  // Refusing a file for its size must not cost its data.
  EXPECT_TRUE(dir.Exists(name));

  // More lines than line ids are read too: the caller sets the rest aside.
  dir.Write(name, std::string(kMaxFileLines, '\n') + "x");
  got = ReadClaimed(*SystemFiles(), dir.path(), name);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // 99,999 line ends and an unfinished last line make 100,000 lines, one past the limit, yet all
  // 100,000 bytes come back.
  EXPECT_EQ(got->size(), kMaxFileLines + 1);

  // A link in the claimed file's place is not followed.
  dir.Write("target", "x\n");
  std::filesystem::remove(dir / name);
  std::filesystem::create_symlink(dir / "target", dir / name);
  got = ReadClaimed(*SystemFiles(), dir.path(), name);
  ASSERT_FALSE(got.has_value());
  // On Linux this is the answer of an open with O_NOFOLLOW when the last part of the path is a
  // link.
  EXPECT_EQ(errors::ErrnoOf(got.error()), ELOOP);
}

TEST(RemoveClaimed, AFileThatGrewAfterTheReadIsReadAgainFirst) {
  TempFolder dir;
  // Keeps the file open across the claim. An open descriptor follows the file and not its name, so
  // later appends land in the renamed file.
  TerminalWriter terminal(dir / kDefaultFileName);
  terminal.Append(kLine1);
  const LiveClaim claimed = ClaimLive(*SystemFiles(), dir.path(), kDefaultFileName, kT);
  ASSERT_TRUE(claimed.File.has_value());
  const std::string name = claimed.File->Name;
  Result<std::string> read = ReadClaimed(*SystemFiles(), dir.path(), name);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, kLine1);

  // The terminal still holds the moved file open and appends to it.
  terminal.Append(kLine2);
  Result<std::optional<std::string>> removed = RemoveClaimed(*SystemFiles(), dir.path(), name, read->size());
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(removed->has_value());
  // The caller reports the 36 bytes of the first line, but the file now has 36 + 41 = 77. All 77
  // come back, not just the new 41, and the file stays.
  EXPECT_EQ(**removed, std::string(kLine1) + std::string(kLine2));
  EXPECT_TRUE(dir.Exists(name));

  removed = RemoveClaimed(*SystemFiles(), dir.path(), name, (*removed)->size());
  ASSERT_TRUE(removed.has_value());
  // The outer result tells success from failure; an empty inner value means that the file is gone
  // and nothing is left to store.
  EXPECT_FALSE(removed->has_value());
  EXPECT_FALSE(dir.Exists(name));
  // Gone already: removed.
  removed = RemoveClaimed(*SystemFiles(), dir.path(), name, 0);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->has_value());
}

TEST(SetAside, TheLinesPastTheIdsGoBesideTheClaimAndOutOfItsPattern) {
  const std::string numberable(kMaxFileLines, '\n');
  for (const auto& [bytes, rest] : std::vector<std::pair<std::string, std::string>>{
           {numberable, ""}, {numberable + "x", "x"}, {numberable + "x\ny\n", "x\ny\n"}, {"a\nb", ""}}) {
    const auto [head, tail] = SplitNumberable(bytes);
    EXPECT_EQ(tail, rest);
    EXPECT_EQ(std::string(head) + std::string(tail), bytes);
  }

  TempFolder dir;
  const std::string name = NameAt(kT.UnixNano());
  dir.Write(name, kLine1);
  // An Error converts to true when it holds a failure, so false here means success.
  ASSERT_FALSE(SetAside(*SystemFiles(), dir.path(), name, "first"));
  ASSERT_FALSE(SetAside(*SystemFiles(), dir.path(), name, "again"));  // a second reading replaces it
  EXPECT_EQ(dir.Read(name + std::string(kRemainderSuffix)), "again");
  Result<std::vector<Claimed>> claims = UnfinishedClaims(*SystemFiles(), dir.path(), kDefaultFileName);
  ASSERT_TRUE(claims.has_value());
  // The remainder's name goes on after ".veltrano", so it is not taken for a second claim.
  EXPECT_EQ(*claims, (std::vector<Claimed>{{name, kT.UnixNano()}}));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The claimed file and its remainder.
  EXPECT_EQ(entries, 2u) << "no temporary file stays";
}

TEST(CheckFolder, Results) {
  TempFolder dir;
  dir.Write("file", "");
  EXPECT_EQ(CheckFolder(*SystemFiles(), dir.path()), FolderCheck::OK);
  EXPECT_EQ(CheckFolder(*SystemFiles(), dir / "missing"), FolderCheck::Missing);
  EXPECT_EQ(CheckFolder(*SystemFiles(), dir / "file"), FolderCheck::NotDirectory);
  EXPECT_EQ(ToString(FolderCheck::NotDirectory), "not_directory");

  struct Case {
    std::string step;
    int code;
    FolderCheck want;
  };
  // The folder itself is sound, so each result comes from the injected error alone. For stat the
  // code decides: ENOENT means missing, EACCES not writable.
  for (const Case& c : std::vector<Case>{{"stat", EACCES, FolderCheck::NotWritable},
                                         {"stat", ENOENT, FolderCheck::Missing},
                                         {"list", EACCES, FolderCheck::NotWritable},
                                         {"createTemp", EROFS, FolderCheck::NotWritable},
                                         {"write", ENOSPC, FolderCheck::NotWritable}}) {
    // New for each case, so that neither failures nor counts carry over.
    FaultyFiles fs;
    fs.fail[c.step] = c.code;
    EXPECT_EQ(CheckFolder(fs, dir.path()), c.want) << c.step;
    if (c.step == "write") {
      // The temporary file must be closed exactly once even though writing to it failed.
      EXPECT_EQ(fs.calls["close"], 1);
    }
  }
  // The check leaves no file behind, also after a failed write.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // Only the file written at the start remains, after the successful check as well as the failed
  // ones.
  EXPECT_EQ(left, std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace veltrano::plugins::pickupterminal
