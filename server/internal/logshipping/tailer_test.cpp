/*
 * Runs the log tailer against real files in a temporary directory and checks which lines come
 * back, with what stamps, and where the cursors stand afterwards. The tests share one cycle: write
 * or append to a log, call Next, then hand the returned cursors to Commit, which makes them the
 * starting point of the following call. A cursor pairs the hex of a file's first bytes, which
 * identify its generation, with an offset into it. Rotation, truncation, half-written lines,
 * exhausted budgets and failed writes each disturb that cycle in one place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/logshipping/files.h"
#include "server/internal/logshipping/logshipping.h"
#include "server/internal/logshipping/testdir.h"

namespace veltrano::logshipping {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixed time of the fake clock. Lines that carry no usable time of their own must come back with
// exactly this stamp.
const time::Time kReadAt = time::Date(2026, 3, 1, 12, 0, 0);

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory and
// without a cursor file.
class TailerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Tailer> NewTailer(std::map<std::string, std::string> files = {{"veltrano", "veltrano.log"}}) {
    // The qualified name is needed: inside the class the plain name finds this member and hides
    // the namespace's function. Each tailer made here uses the same cursor file, which is how a
    // test imitates a restart.
    return logshipping::NewTailer(dir_.path(), dir_ / "state/.shared-logs.cursor", std::move(files), clock_);
  }
  // The texts of the next call; commits them when asked.
  std::vector<std::string> NextTexts(Tailer& t, bool commit = true) {
    auto got = t.Next();
    EXPECT_TRUE(got) << got.error().Text();
    // EXPECT does not stop the function, so the failed result must be left here before it is
    // dereferenced.
    if (!got) return {};
    std::vector<std::string> texts;
    for (const auto& l : got->Lines) texts.push_back(l.Text);
    if (commit) {
      // Committing the cursors of this very result is what makes the lines count as delivered;
      // with commit off, the next call starts from the old position.
      Error err = t.Commit(got->Cursors);
      EXPECT_FALSE(err) << err.Text();
    }
    return texts;
  }
  // Moves the log to its aged copy and starts a new generation.
  void Rotate(const std::string& fresh) {
    // The rename comes first and replaces an earlier aged copy, so at most one old generation
    // exists beside the present file.
    std::filesystem::rename(dir_ / "veltrano.log", dir_ / "veltrano.log.1");
    dir_.Write("veltrano.log", fresh);
  }

  TempDir dir_;
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(kReadAt);
};

TEST_F(TailerTest, DeliversNewLinesOnceCommittedAndRepeatsThemOtherwise) {
  auto t = NewTailer();
  // Not there yet: no lines, the cursor stays empty.
  auto none = t->Next();
  ASSERT_TRUE(none);
  EXPECT_THAT(none->Lines, IsEmpty());
  EXPECT_EQ(none->Cursors.at("veltrano"), Cursor{});

  dir_.Write("veltrano.log", "one\ntwo\n");
  // Not committed, so the following call must bring the same two lines once more.
  EXPECT_THAT(NextTexts(*t, false), ElementsAre("one", "two"));
  EXPECT_THAT(NextTexts(*t), ElementsAre("one", "two")) << "uncommitted lines come again";
  dir_.Append("veltrano.log", "three\n");
  EXPECT_THAT(NextTexts(*t), ElementsAre("three"));

  // The cursor file is private, and a new tailer (a restart) resumes from it.
  EXPECT_EQ(dir_.Mode(dir_ / "state/.shared-logs.cursor"), 0600u);
  EXPECT_EQ(dir_.Mode(dir_ / "state"), 0700u);
  // No temporary file may remain beside the cursor file after a commit.
  EXPECT_FALSE(dir_.Exists("state/.shared-logs.cursor.tmp"));
  auto committed = t->Committed().at("veltrano");
  // The file is shorter than 64 bytes, so the head is its whole content, and the offset is 4 + 4 +
  // 6 = 14.
  EXPECT_EQ(committed, (Cursor{codec::HexEncode("one\ntwo\nthree\n"), 14}));
  dir_.Append("veltrano.log", "four\n");
  auto restarted = NewTailer();
  EXPECT_THAT(NextTexts(*restarted), ElementsAre("four"));

  // A damaged cursor file means starting over.
  for (std::string damaged : {"{not json", R"({"veltrano":{"head":"6f6e65","offset":-5}})"}) {
    // The first text is no JSON at all; the second parses but holds a negative offset. Both must
    // lead to a full reading from the start instead of an error.
    dir_.Write("state/.shared-logs.cursor", damaged);
    EXPECT_THAT(NextTexts(*NewTailer(), false), ElementsAre("one", "two", "three", "four")) << damaged;
  }
}

TEST_F(TailerTest, FollowsRotationThroughTheAgedCopy) {
  dir_.Write("veltrano.log", "a1\na2\n");
  auto t = NewTailer();
  EXPECT_THAT(NextTexts(*t), ElementsAre("a1", "a2"));
  // Written before the rotation, after the cursor: delivered from the aged copy, its last line without
  // a newline too, then the new file from its start.
  dir_.Append("veltrano.log", "a3\na4");
  Rotate("b1\n");
  EXPECT_THAT(NextTexts(*t), ElementsAre("a3", "a4", "b1"));
  // The head now belongs to the new generation, and the offset counts from that file's start:
  // three bytes.
  EXPECT_EQ(t->Committed().at("veltrano"), (Cursor{codec::HexEncode("b1\n"), 3}));

  // Two rotations in between: the aged copy is another generation, the lines in between are lost.
  dir_.Append("veltrano.log", "b2\n");
  Rotate("c1\n");
  // The second rename overwrites the copy holding b2 with the one holding c1. The cursor's head,
  // taken from b1, then matches neither file, so reading starts at the present file and c1 is not
  // delivered either.
  Rotate("d1\n");
  EXPECT_THAT(NextTexts(*t), ElementsAre("d1"));
}

TEST_F(TailerTest, BudgetEndingInTheAgedCopyContinuesThereNextTime) {
  std::string old;
  // With the line in the new file there are 2,501 lines to deliver against a budget of 2,000 per
  // call, so the first call stops inside the aged copy and the second brings 500 old lines and the
  // new one.
  for (int i = 0; i < 2500; ++i) old += "old-" + std::to_string(i) + "\n";
  dir_.Write("veltrano.log", "head\n");
  auto t = NewTailer();
  EXPECT_THAT(NextTexts(*t), ElementsAre("head"));
  dir_.Append("veltrano.log", old);
  Rotate("new\n");

  auto first = NextTexts(*t);
  ASSERT_EQ(first.size(), 2000u);
  EXPECT_EQ(first.front(), "old-0");
  EXPECT_EQ(first.back(), "old-1999");
  // The head keeps the five bytes recorded by the first commit. It must go on matching the aged
  // copy, or the remaining 500 lines would be skipped.
  EXPECT_EQ(t->Committed().at("veltrano").Head, codec::HexEncode("head\n")) << "still in the aged generation";
  auto second = NextTexts(*t);
  ASSERT_EQ(second.size(), 501u);
  EXPECT_EQ(second.front(), "old-2000");
  EXPECT_EQ(second.back(), "new");
}

TEST_F(TailerTest, TruncatedInPlaceIsReadAgainFromTheStart) {
  // The first 64 bytes stay the same, so this is the same generation, now shorter than the cursor.
  const std::string first(70, 'h');
  dir_.Write("veltrano.log", first + "\nsecond\n");
  auto t = NewTailer();
  EXPECT_EQ(NextTexts(*t).size(), 2u);
  // The cursor stands at 71 + 7 = 78 while the file now has 71 bytes. An offset beyond the end is
  // the sign of truncation here, since the head still matches.
  dir_.Write("veltrano.log", first + "\n");
  EXPECT_THAT(NextTexts(*t), ElementsAre(first));
}

TEST_F(TailerTest, PartialLineOfThePresentFileWaitsForItsNewline) {
  dir_.Write("veltrano.log", "done\nhalf");
  auto t = NewTailer();
  EXPECT_THAT(NextTexts(*t), ElementsAre("done"));
  // Five bytes are "done" and its newline. The cursor stays in front of the unfinished line, so
  // its text is read as a whole later.
  EXPECT_EQ(t->Committed().at("veltrano").Offset, 5);
  EXPECT_THAT(NextTexts(*t), IsEmpty());
  dir_.Append("veltrano.log", " written\r\n\n\r\nlast\r\r\n");
  EXPECT_THAT(NextTexts(*t), ElementsAre("half written", "last")) << "carriage returns and empty lines dropped";
  // The 24 bytes are the 4 of "half" and the 20 appended. Dropped carriage returns and empty lines
  // move the offset too, or they would be read again.
  EXPECT_EQ(t->Committed().at("veltrano").Offset, 5 + 24);
}

TEST_F(TailerTest, OverLongLinesAreCutOrWait) {
  // 200,000 bytes in one line, a two-byte character straddling the cut: one line of 8,191 bytes, and
  // the cursor moves past the whole line.
  std::string huge = std::string(8191, 'x') + "ü" + std::string(200000 - 8193, 'y');
  dir_.Write("veltrano.log", huge + "\nafter\n");
  auto t = NewTailer();
  auto got = t->Next();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Lines.size(), 1u);
  EXPECT_EQ(got->Lines[0].Text, std::string(8191, 'x'));
  // 200,000 bytes and the newline: the offset follows the file, not the clipped text.
  EXPECT_EQ(got->Cursors.at("veltrano").Offset, 200001);
  ASSERT_FALSE(t->Commit(got->Cursors));
  EXPECT_THAT(NextTexts(*t), ElementsAre("after"));

  // A 50,000-byte line behind other lines waits for the next call, which takes it first.
  std::string big(50000, 'z');
  dir_.Append("veltrano.log", "small\n" + std::string(60000, 'w') + "\n" + big + "\n");
  // These two lines take 6 + 60,001 bytes of the file. The third would bring the call to 110,008,
  // so it is left whole for the next one.
  EXPECT_THAT(NextTexts(*t), ElementsAre("small", std::string(8192, 'w')));
  EXPECT_THAT(NextTexts(*t), ElementsAre(std::string(8192, 'z')));
}

// The time is looked for in each format's own place: a JSON member in one file, a leading key in
// the other. A damaged time, an array or plain text falls back to the clock.
TEST_F(TailerTest, StampsLinesWithTheirOwnTimeOrTheTimeOfReading) {
  dir_.Write("activity.jsonl",
             "{\"time\":\"2026-02-01T08:00:00.123456789+01:00\",\"event\":\"login\"}\n"
             "{\"time\":\"yesterday\"}\n"
             "[1,2]\n");
  dir_.Write("veltrano.log",
             "time=2026-02-01T07:00:00Z level=INFO msg=started\n"
             "time=2026-02-01T07:00:01.5Z\n"
             "time=bad level=INFO\n"
             "plain line\n");
  auto t = NewTailer({{"veltrano", "veltrano.log"}, {"activity", "activity.jsonl"}});
  auto got = t->Next();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Lines.size(), 7u);
  using Stamp = std::pair<std::string, std::string>;
  std::vector<Stamp> stamps;
  // Compared in UTC, so 08:00 at +01:00 becomes 07:00 and the fraction must survive to the
  // nanosecond.
  for (const auto& l : got->Lines) stamps.emplace_back(l.Source, l.At.UTC().String());
  const std::string readAt = kReadAt.String();
  EXPECT_THAT(stamps, ElementsAre(Stamp{"activity", "2026-02-01T07:00:00.123456789Z"}, Stamp{"activity", readAt},
                                  Stamp{"activity", readAt}, Stamp{"veltrano", "2026-02-01T07:00:00Z"},
                                  Stamp{"veltrano", "2026-02-01T07:00:01.5Z"}, Stamp{"veltrano", readAt},
                                  Stamp{"veltrano", readAt}));
  for (const auto& l : got->Lines) EXPECT_EQ(l.Client, "");
}

TEST_F(TailerTest, OneBudgetForAllSourcesInNameOrder) {
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "a" + std::to_string(i) + "\n";
  dir_.Write("activity.jsonl", many);
  dir_.Write("veltrano.log", many);
  auto t = NewTailer({{"veltrano", "veltrano.log"}, {"activity", "activity.jsonl"}});
  auto got = t->Next();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Lines.size(), 2000u);
  // The first source uses 1,500 of the 2,000 lines, and the second gets the remaining 500, a0 to
  // a499.
  EXPECT_EQ(got->Lines[1499].Source, "activity");
  EXPECT_EQ(got->Lines[1500].Source, "veltrano");
  EXPECT_EQ(got->Lines[1999].Text, "a499");

  // The byte budget counts the bytes a line took in the file, not its clipped text.
  const std::string line(40000, 'q');
  dir_.Write("activity.jsonl", line + "\n" + line + "\n" + line + "\n");
  // Nothing was committed above, so this tailer finds no cursor file and reads the rewritten log
  // from its start.
  auto bytes = NewTailer({{"activity", "activity.jsonl"}});
  // Two lines take 80,002 bytes of the file and fit; a third would make 120,003. Counted by
  // clipped text, the three would be under 25,000 bytes and come together.
  EXPECT_THAT(NextTexts(*bytes), ElementsAre(std::string(8192, 'q'), std::string(8192, 'q')));
  EXPECT_THAT(NextTexts(*bytes), ElementsAre(std::string(8192, 'q')));
}

TEST_F(TailerTest, SkipCountsEverythingWrittenAsDelivered) {
  dir_.Write("veltrano.log", "old\n");
  auto t = NewTailer({{"veltrano", "veltrano.log"}, {"activity", "activity.jsonl"}});
  ASSERT_FALSE(t->Skip());
  EXPECT_EQ(t->Committed().count("activity"), 0u) << "a missing file is left out";
  dir_.Append("veltrano.log", "new\n");
  dir_.Write("activity.jsonl", "{}\n");
  // The file that was missing during Skip has no cursor, so its first line is delivered although
  // it appeared later.
  EXPECT_THAT(NextTexts(*t), ElementsAre("{}", "new"));
}

TEST_F(TailerTest, CursorFileWriteFailureIsReportedAndTheCursorsStayInMemory) {
  dir_.Write("blocker", "a file where the state directory should be");
  dir_.Write("veltrano.log", "one\n");
  // The cursor's parent path is a regular file, so no directory can be made there and the write
  // must fail.
  auto t =
      logshipping::NewTailer(dir_.path(), dir_ / "blocker/.shared-logs.cursor", {{"veltrano", "veltrano.log"}}, clock_);
  auto got = t->Next();
  ASSERT_TRUE(got);
  // An Error converts to true when it holds a failure, so this expects Commit to report one.
  EXPECT_TRUE(t->Commit(got->Cursors));
  EXPECT_EQ(t->Committed().at("veltrano").Offset, 4);
  EXPECT_THAT(NextTexts(*t, false), IsEmpty()) << "this process does not deliver the lines again";
}

TEST_F(TailerTest, UnreadableFileEndsTheCall) {
  // A directory under the log's name cannot be read as a file, whatever the rights of the user
  // running the tests.
  std::filesystem::create_directory(dir_ / "veltrano.log");
  auto t = NewTailer();
  auto got = t->Next();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace veltrano::logshipping
