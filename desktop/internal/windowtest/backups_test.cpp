// The server window lists its backups, downloads one with the file headers, and restores a form upload
// made by the browser's own multipart encoding: the backup routes in the GTK window under a virtual
// display.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/internal/nativewindow/shell.h"
#include "desktop/internal/windowtest/steps_test.h"
#include "desktop/internal/windowtest/windowtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::windowtest {
namespace {

namespace smtest = servermanagement::smtest;

// Both the downloaded body and the size in the backup's metadata come from this text, so the two
// agree.
constexpr std::string_view kFile = "-- Veltrano backup\nINSERT INTO orders VALUES (1);\n";

// Serves a text piece by piece. It keeps a view, not a copy, so the text must outlive the stream,
// as the constant above does.
class textStream final : public httpapi::ServerBackupStream {
 public:
  explicit textStream(std::string_view data) : data_(data) {}
  // Gives at most one buffer's worth per call and reports the end as an error on the call after
  // the last bytes. The 50 bytes of kFile read with a 32-byte buffer come as 32, then 18, then
  // kEOF.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return Fail(errors::kEOF);
    const std::size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  Error Close() override { return Error(); }

 private:
  std::string_view data_;
};

// One manual backup; a restore keeps every byte it was given.
class oneBackup final : public httpapi::ServerBackups {
 public:
  Result<httpapi::ServerBackup> Create(const Context&) override { return backup(); }
  Result<std::vector<httpapi::ServerBackup>> List(const Context&) override {
    return std::vector<httpapi::ServerBackup>{backup()};
  }
  Result<httpapi::ServerBackupDownload> Open(const Context&, std::string_view name) override {
    if (name != backup().Name) return Fail(apperr::NotFound("resource.not_found"));
    return httpapi::ServerBackupDownload{std::make_unique<textStream>(kFile), backup()};
  }
  Result<httpapi::ServerRestoreResult> Restore(const Context&, io::Reader* stream) override {
    std::string got;
    std::vector<char> buf(4096);
    // The end of the stream shows as a failed Read, which ends the loop before *n is touched.
    for (auto n = stream->Read(buf); n; n = stream->Read(buf)) got.append(buf.data(), *n);
    // Taken only after the upload has been read, so the lock is not held while waiting for the
    // stream.
    std::lock_guard lock(mu);
    restored = got;
    httpapi::ServerRestoreResult r;
    r.Pharmacy = "apotheke-am-markt";
    r.JournalEntries = 2;
    return r;
  }
  Result<std::string> SecondaryFolder(const Context&) override { return std::string(); }
  Error SetSecondaryFolder(const Context&, std::string_view) override { return Error(); }
  Result<httpapi::ServerBackupStatus> Status(const Context&) override { return httpapi::ServerBackupStatus{}; }

  static httpapi::ServerBackup backup() {
    return {"veltrano-manual-20250301-101500.sql", "manual", time::ParseRFC3339("2025-03-01T10:15:00Z").value(),
            static_cast<std::int64_t>(kFile.size())};
  }
  std::mutex mu;
  std::string restored;
};

class BackupsWindow : public smtest::PlatformTest {
 protected:
  void SetUp() override {
    // Comes before the base class's SetUp, so an ordinary run skips without preparing an
    // installation.
    if (!InDisplayChild()) GTEST_SKIP() << "runs under the virtual display, from WindowDisplay.BackupsWindow";
    PlatformTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again here.
    if (IsSkipped() || HasFatalFailure()) return;
    seedCredential();
    seedConfiguration(smtest::pharmacyConfiguration());
    auto surface = WindowSurface(store_, std::make_shared<smtest::noProofs>(),
                                 [this](httpapi::Options& options) { options.ServerBackups = backups_; });
    ASSERT_TRUE(surface) << surface.error().Text();
    surface_ = *surface;
  }

  std::shared_ptr<oneBackup> backups_ = std::make_shared<oneBackup>();
  std::shared_ptr<http::Handler> surface_;
  std::shared_ptr<RecordingJar> jar_ = std::make_shared<RecordingJar>();
};

TEST_F(BackupsWindow, ListsDownloadsAndRestoresAFormUpload) {
  auto steps = RunPage(surface_, "/test/backups.html", jar_);
  // A missing display skips the test; other errors from RunPage fail it below.
  if (!steps && errors::Is(steps.error(), nativewindow::kErrNoDisplay)) {
    GTEST_SKIP() << "no display for the window: " << steps.error().Text();
  }
  ASSERT_TRUE(steps) << steps.error().Text();
  // Entries with status 0 carry a header value of the download rather than an answer of their own.
  // The list body stops in the middle of the JSON, because only a fragment is expected.
  const std::vector<Step> expected = {
      {"sign-in", 204, ""},
      {"list", 200, R"({"backups":[{"name":"veltrano-manual-20250301-101500.sql","kind":"manual")"},
      {"download", 200, std::string(kFile)},
      {"disposition", 0, "attachment; filename=veltrano-manual-20250301-101500.sql"},
      {"type", 0, "application/sql; charset=utf-8"},
      {"length", 0, std::to_string(kFile.size())},
      {"restore", 200, R"("pharmacy":"apotheke-am-markt")"},
  };
  EXPECT_EQ(Fragments(*steps, expected), expected);
  std::lock_guard lock(backups_->mu);
  // The content is chosen to trip a multipart parser: CRLF line ends, a two-byte UTF-8 letter,
  // quotes and a line of two dashes like the start of a boundary. The literal is split after \x9c
  // because the b that follows is a hex digit and would be read as part of the escape.
  EXPECT_EQ(backups_->restored,
            "-- Veltrano backup\r\nINSERT INTO notes VALUES ('\xc3\x9c"
            "bersicht \"2025\"');\r\n--\r\nCOMMIT;\r\n");
}

// Starts the fixture's tests again in a child process that has the virtual display.
TEST(WindowDisplay, BackupsWindow) { RunSuiteUnderDisplay("BackupsWindow"); }

}  // namespace
}  // namespace veltrano::windowtest
