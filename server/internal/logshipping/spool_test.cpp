/*
 * Runs Spool against a real temporary directory, with a fake clock so that batch names can be
 * predicted. Batches are made through Put, or planted as files to choose their age, size or
 * damage, and the directory listing is then compared with what should remain. Put, Remove and
 * Clear return an Error that is true on failure, so ASSERT_FALSE around them means success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/record.h"
#include "server/internal/logshipping/logshipping.h"
#include "server/internal/logshipping/testdir.h"

namespace veltrano::logshipping {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The five nanoseconds show that the time in the file name is not rounded.
const time::Time kNow = time::Date(2026, 3, 1, 12, 0, 0, 5);

std::vector<Line> Lines(int n, const std::string& text = "x") {
  return std::vector<Line>(static_cast<std::size_t>(n), Line{"ws-1", "veltrano", kNow, text});
}

class SpoolTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_ / "shared-logs"; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(Dir())) return names;
    for (const auto& e : std::filesystem::directory_iterator(Dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A batch file written directly, as an earlier run would have left it.
  void Plant(const std::string& name, const std::vector<Line>& lines) {
    std::filesystem::create_directories(Dir());
    std::ofstream(Dir() + "/" + name) << json::Marshal(lines).value();
  }
  // A batch of the given size without writing its bytes (a sparse file).
  void PlantSized(const std::string& name, std::int64_t size) {
    std::filesystem::create_directories(Dir());
    std::ofstream(Dir() + "/" + name).close();
    // truncate extends the empty file to the size, which is all that Trim looks at. Such a file is
    // not valid JSON, so Take would delete it.
    ASSERT_EQ(::truncate((Dir() + "/" + name).c_str(), size), 0);
  }

  TempDir dir_;
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(kNow);
};

TEST_F(SpoolTest, PutWritesPrivateBatchesNamedInAgeOrder) {
  Spool spool(Dir(), clock_);
  ASSERT_FALSE(spool.Put({}));
  EXPECT_FALSE(std::filesystem::exists(Dir())) << "no lines, nothing written";

  ASSERT_FALSE(spool.Put(Lines(2, "a")));
  ASSERT_FALSE(spool.Put(Lines(1, "b")));  // the same nanosecond: the counter tells them apart
  const std::string ns = std::to_string(kNow.UnixNano());
  // Rebuilds the 20-digit padding of the name, since the nanosecond count is shorter.
  const std::string pad(20 - ns.size(), '0');
  EXPECT_THAT(Entries(), ElementsAre(pad + ns + "-000001.json", pad + ns + "-000002.json"));
  EXPECT_EQ(dir_.Mode(Dir()), 0700u);
  EXPECT_EQ(dir_.Mode(Dir() + "/" + Entries()[0]), 0600u);

  auto taken = spool.Take(kMaxBatchLines, kMaxBatchBytes);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Names, Entries());
  ASSERT_EQ(taken->Lines.size(), 3u);
  EXPECT_EQ(taken->Lines[0], (Line{"ws-1", "veltrano", kNow, "a"}));
  EXPECT_EQ(taken->Lines[2].Text, "b");
  EXPECT_EQ(Entries().size(), 2u) << "taking leaves the batches in place";

  ASSERT_FALSE(spool.Remove(taken->Names[0]));
  ASSERT_FALSE(spool.Remove(taken->Names[0])) << "already gone is no error";
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(SpoolTest, TakeFitsTheRoomInAgeOrder) {
  Plant("00000000000000000001-000001.json", Lines(3000));
  Plant("00000000000000000002-000001.json", Lines(10));
  Spool spool(Dir(), clock_);
  // Full room: the oldest batch whatever its size, then only batches that fit.
  auto full = spool.Take(2000, 98304);
  ASSERT_TRUE(full);
  // The oldest batch already exceeds 2000 lines, so the 10 lines of the second no longer fit.
  EXPECT_THAT(full->Names, ElementsAre("00000000000000000001-000001.json"));
  EXPECT_EQ(full->Lines.size(), 3000u);

  ASSERT_FALSE(spool.Remove("00000000000000000001-000001.json"));
  Plant("00000000000000000000-000001.json", Lines(1600));
  // Less than full room: the first batch that does not fit ends the walk.
  auto partial = spool.Take(1500, 98304);
  ASSERT_TRUE(partial);
  // 1600 lines exceed the room of 1500. The batch of 10 behind it would fit but is not reached.
  EXPECT_THAT(partial->Names, IsEmpty());
  EXPECT_THAT(partial->Lines, IsEmpty());

  // The byte room counts the texts.
  ASSERT_FALSE(spool.Remove("00000000000000000000-000001.json"));
  Plant("00000000000000000003-000001.json", Lines(1, std::string(100, 't')));
  // 105 bytes is less than full room, so even the oldest batch has to fit. The ten one-byte texts
  // do; adding the 100-byte text would make 110.
  auto bytes = spool.Take(2000, 105);
  ASSERT_TRUE(bytes);
  EXPECT_THAT(bytes->Names, ElementsAre("00000000000000000002-000001.json"));
}

TEST_F(SpoolTest, UnreadableBatchesArePurgedOnTake) {
  Plant("00000000000000000001-000001.json", Lines(1, "ok"));
  // JSON that breaks off fails to decode, so Take deletes this file and goes on to the next.
  std::ofstream(Dir() + "/00000000000000000000-000001.json") << "[{\"text\":";
  std::ofstream(Dir() + "/notes.txt") << "kept";
  // The name looks like a batch, but directories are not counted as batches, so it is neither read
  // nor deleted.
  std::filesystem::create_directory(Dir() + "/99999999999999999999-000001.json");
  Spool spool(Dir(), clock_);
  auto taken = spool.Take(2000, 98304);
  ASSERT_TRUE(taken);
  EXPECT_THAT(taken->Names, ElementsAre("00000000000000000001-000001.json"));
  EXPECT_THAT(Entries(),
              ElementsAre("00000000000000000001-000001.json", "99999999999999999999-000001.json", "notes.txt"));
}

TEST_F(SpoolTest, TrimsOldestBatchesAboveTheCeilingButNeverTheNewest) {
  // 70 MiB of older batches, then a small new one: the oldest go until at most 64 MiB remain.
  for (int i = 1; i <= 7; ++i) PlantSized("0000000000000000000" + std::to_string(i) + "-000001.json", 10 << 20);
  Spool spool(Dir(), clock_);
  ASSERT_FALSE(spool.Put(Lines(1)));
  auto names = Entries();
  // Removing the first 10 MiB file leaves 60 MiB plus the small batch, which is under the ceiling.
  // Six planted files and the new one remain.
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names.front(), "00000000000000000002-000001.json");

  // A single batch above the ceiling stays when it is the newest.
  ASSERT_FALSE(spool.Clear());
  // This name sorts after the one the clock gives, so the batch stored next is the older of the
  // two and is the one trimmed.
  PlantSized("99999999999999999999-000001.json", 70 << 20);
  ASSERT_FALSE(spool.Put(Lines(1)));
  EXPECT_THAT(Entries(), ElementsAre("99999999999999999999-000001.json"));
}

TEST_F(SpoolTest, RemoveIgnoresPathsAndClearTakesEverything) {
  Spool spool(Dir(), clock_);
  ASSERT_FALSE(spool.Put(Lines(1)));
  dir_.Write("x", "outside");
  // Joined to the spool directory, this would name the file x written just above; the separator
  // makes Remove return without touching it.
  ASSERT_FALSE(spool.Remove("../x"));
  ASSERT_FALSE(spool.Remove("..\\x"));
  ASSERT_FALSE(spool.Remove(""));
  EXPECT_TRUE(dir_.Exists("x"));

  // The leading dot marks a partial file, which Clear has to remove along with the finished
  // batches.
  std::ofstream(Dir() + "/.00000000000000000001-000001.json") << "[";
  ASSERT_FALSE(spool.Clear());
  EXPECT_THAT(Entries(), IsEmpty());

  // Partial files of an earlier run go when the spool opens.
  std::ofstream(Dir() + "/.00000000000000000002-000001.json") << "[";
  Plant("00000000000000000003-000001.json", Lines(1));
  Spool reopened(Dir(), clock_);
  EXPECT_THAT(Entries(), ElementsAre("00000000000000000003-000001.json"));
  dir_.Write("plain-file", "");
  // MkdirAll finds a plain file where the directory should be, and Put passes its error on.
  EXPECT_TRUE(Spool(dir_ / "plain-file", clock_).Put(Lines(1))) << "a spool directory that cannot be made";
  // A directory that was never made counts as an empty spool, so Take succeeds with no names.
  auto none = NewSpool(dir_ / "never-made", clock_)->Take(2000, 98304);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->Names, IsEmpty());
}

}  // namespace
}  // namespace veltrano::logshipping
