/*
 * Exercises saving a server connection text, from the controller's dialog step down to the file
 * write. The fixture supplies a fresh directory, an exported text, a fixed clock and a captured
 * log, and a chooser lambda plays the dialog by returning a path. A save needs Startup first and
 * is refused after Close. Errors are compared as reduced public codes, while the underlying causes
 * are looked up in the log.
 */
#include "server/app/native/native_connectionfile.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/app/common/native_tempdir_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/testprofiles.h"

namespace veltrano::app {
namespace {

using ::testing::HasSubstr;
using testing::readText;
namespace fs = std::filesystem;

// Matches by name prefix, so a staging file that was neither renamed nor removed shows up whatever
// its suffix.
bool leftoverTemp(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".veltrano-save-")) return true;
  }
  return false;
}

class ConnectionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::makeTempDir("vt-connfile");
    ASSERT_FALSE(dir.empty());
    auto file = bootstrap::ExportServerConnectionMode(bootstrap::testing::Listener(), now, false);
    ASSERT_TRUE(file) << file.error().Text();
    text = *file;
    // Log lines may arrive from the thread of an asynchronous save, so appending and reading both
    // take logMu.
    logger = std::make_unique<log::Logger>(std::make_shared<log::TextHandler>([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logged += line;
      return Error();
    }));
  }
  // Write permission comes back first, because entries of a directory without it cannot be
  // removed.
  void TearDown() override {
    ::chmod(dir.c_str(), 0755);
    fs::remove_all(dir);
  }
  std::string log() {
    std::lock_guard lock(logMu);
    return logged;
  }
  // A controller whose chooser answers with the given path and counts its calls.
  std::unique_ptr<ConnectionFileController> controller(std::function<Result<std::string>(const Context&)> chooser) {
    // The controller borrows the fixture through this and a raw logger pointer, so it must be
    // destroyed before the fixture.
    return std::make_unique<ConnectionFileController>([this] { return now; }, std::move(chooser), logger.get());
  }

  time::Time now = time::Date(2026, 5, 5);
  std::string dir, text;
  std::mutex logMu;
  std::string logged;
  std::unique_ptr<log::Logger> logger;
};

std::string publicCode(const Error& err) { return ServerConnectionFileError(err).Text(); }

TEST_F(ConnectionFileTest, SaveOutcomes) {
  const std::string target = dir + "/veltrano-server-connection.json";
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // a save starts.
  std::ofstream(target) << "old";
  int chosen = 0;
  std::string answer;
  // The answer is captured by reference, which lets one controller meet a cancelled and then a
  // confirmed dialog.
  auto c = controller([&](const Context&) -> Result<std::string> {
    ++chosen;
    return answer;
  });

  auto before = c->Save(text);
  ASSERT_FALSE(before);
  EXPECT_EQ(publicCode(before.error()), "internal.unavailable") << "before start-up";

  auto [window, cancelWindow] = WithCancel(Context::Background());
  c->Startup(window);

  // This is valid JSON of the wrong format; it must be rejected before the chooser runs, so the
  // count stays 0.
  auto invalid = c->Save("{\"format\":\"something else\"}");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(publicCode(invalid.error()), "request.invalid_parameter");
  EXPECT_EQ(chosen, 0) << "no dialog for an invalid text";

  // An empty path means the dialog was cancelled: the result is true rather than an error, and the
  // target is untouched.
  answer = "";
  auto cancelled = c->Save(text);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(readText(target), "old");

  answer = target;
  auto saved = c->Save(text);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(*saved);
  EXPECT_EQ(readText(target), text);
  EXPECT_FALSE(leftoverTemp(dir));

  c->Close();
  c->Close();
  auto closed = c->Save(text);
  ASSERT_FALSE(closed);
  EXPECT_EQ(publicCode(closed.error()), "internal.unavailable");
  // The window context is still alive here, so the refusal comes from Close alone.
  c->Startup(window);
  EXPECT_FALSE(c->Save(text)) << "a closed controller never starts again";
  cancelWindow();
}

TEST_F(ConnectionFileTest, SecondSaveWhileTheDialogIsOpen) {
  std::promise<void> opened, release;
  auto releaseFuture = release.get_future().share();
  auto c = controller([&](const Context&) -> Result<std::string> {
    // A promise accepts one value and throws on a second, so the chooser must not be entered by
    // the second save.
    opened.set_value();
    releaseFuture.wait();
    return std::string();
  });
  c->Startup(Context::Background());
  auto first = std::async(std::launch::async, [&] { return c->Save(text); });
  // Once this returns, the first save is inside its dialog, so the second one is certain to
  // overlap it.
  opened.get_future().wait();
  auto second = c->Save(text);
  ASSERT_FALSE(second);
  EXPECT_EQ(publicCode(second.error()), "resource.locked");
  release.set_value();
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(ConnectionFileTest, DialogAndWriteFailures) {
  // The cause goes to the log, while the caller gets just the general code.
  auto failing = controller([](const Context&) -> Result<std::string> { return Fail(errors::New("no display")); });
  failing->Startup(Context::Background());
  auto r = failing->Save(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(publicCode(r.error()), "internal.unavailable");
  EXPECT_THAT(log(), HasSubstr("connection file: the save dialog failed"));
  EXPECT_THAT(log(), HasSubstr("no display"));

  // A folder that cannot be written (a path below a regular file fails even for root).
  std::ofstream(dir + "/file") << "x";
  auto unwritable = controller([&](const Context&) -> Result<std::string> { return dir + "/file/out.json"; });
  unwritable->Startup(Context::Background());
  r = unwritable->Save(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(publicCode(r.error()), "network.connection_file_save_failed");
  EXPECT_THAT(log(), HasSubstr("connection file: the file could not be written to the chosen location"));
  EXPECT_FALSE(leftoverTemp(dir));

  // With the window's context ended meanwhile, the answer is unavailable.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = SaveServerConnectionFile(ctx, dir + "/out.json", text, now, logger.get());
  EXPECT_EQ(publicCode(err), "internal.unavailable");
  EXPECT_FALSE(fs::exists(dir + "/out.json"));
}

TEST(ServerConnectionFileError, KeepsOnlyPublicCodes) {
  EXPECT_FALSE(ServerConnectionFileError(Error()));
  for (std::string code : {"resource.locked", "resource.conflict", "internal.unavailable", "request.invalid_parameter",
                           "network.connection_file_save_failed"}) {
    // The code has to be found through the wrapping, and the outer text must not appear in the
    // result.
    Error wrapped = errors::Errorf("outer: %w", Error(apperr::New(code)));
    EXPECT_EQ(ServerConnectionFileError(wrapped).Text(), code);
  }
  // A code outside the list and an error without a code both collapse to the same answer.
  EXPECT_EQ(ServerConnectionFileError(apperr::New("internal.error")).Text(), "internal.unavailable");
  EXPECT_EQ(ServerConnectionFileError(errors::New("disk on fire")).Text(), "internal.unavailable");
}

TEST_F(ConnectionFileTest, FailedWriteLeavesTheTargetByteForByte) {
  const std::string target = dir + "/backup.sql";
  std::ofstream(target) << "complete old content";
  // The callback writes four bytes and then fails; its error comes back unchanged and the partial
  // data never reaches the target.
  Error err = writeNativeSelectedFile(Context::Background(), target, [](int fd) {
    EXPECT_EQ(::write(fd, "half", 4), 4);
    return errors::New("disk full");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_EQ(readText(target), "complete old content");
  EXPECT_FALSE(leftoverTemp(dir));

  ASSERT_FALSE(writeNativeSelectedFile(Context::Background(), target, [](int fd) {
    EXPECT_EQ(::write(fd, "new", 3), 3);
    return Error();
  }));
  EXPECT_EQ(readText(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode is checked after replacing an existing file, so the result must be private to its
  // owner whatever mode the old file had.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(leftoverTemp(dir));
}

}  // namespace
}  // namespace veltrano::app
