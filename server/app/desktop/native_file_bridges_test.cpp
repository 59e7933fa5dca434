/*
 * Tests the two file bridges with choosers that return scripted paths, so no real dialog opens.
 * Names, contents and chosen files are first tried directly on the checking functions. Whole
 * operations then run on files in a temporary directory, through start, success, cancellation,
 * failure and stop. The last test keeps a dialog open on another thread and uses events to fix the
 * order in which a second call, the stop and the end of the dialog happen.
 */
#include "server/app/desktop/native_file_bridges.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/sync/sync.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;

const std::string kPDF = codec::Base64Encode("%PDF-1.7\n%%EOF\n");

std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  // An error without an application code shows its text, so a failed comparison still tells what
  // went wrong.
  return app ? std::string(app->Code()) : err.Text();
}

class FileBridges : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so the template must be a
    // writable string; dir_ then takes the finished name.
    std::string tmpl = (fs::temp_directory_path() / "vt-bridges-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);  // owner only
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string dir_;
};

TEST(DocumentOf, NamesAndContents) {
  struct row {
    std::string name;
    std::string contents;
    bool ok;
  };
  // The name limit counts the extension: 196 + 4 = 200 characters pass, 197 + 4 = 201 do not.
  // "a.pdf " fails because its extension ends in a space. "%PDF" is four bytes, one short of the
  // required beginning, and "%PDF-" alone is enough. The unpadded encoding of eight bytes has 11
  // characters instead of 12 and is refused.
  const std::vector<row> rows = {
      {"rezept.pdf", kPDF, true},
      {"REZEPT.PDF", kPDF, true},
      {"a.b.Pdf", kPDF, true},
      {std::string(196, 'n') + ".pdf", kPDF, true},
      {std::string(197, 'n') + ".pdf", kPDF, false},
      {"", kPDF, false},
      {"dir/a.pdf", kPDF, false},
      {"a\\b.pdf", kPDF, false},
      {"C:x.pdf", kPDF, false},
      {"a.pdf ", kPDF, false},
      {"rezept", kPDF, false},
      {"rezept.txt", kPDF, false},
      {".", kPDF, false},
      {"..", kPDF, false},
      {"a.pdf", "", false},
      {"a.pdf", codec::Base64Encode("%PDF"), false},
      {"a.pdf", codec::Base64Encode("%PDF-"), true},
      {"a.pdf", codec::Base64Encode("PDF-1"), false},
      {"a.pdf", codec::Base64RawEncode("%PDF-1.7"), false},
      {"a.pdf", "JVBERi0x*jc=", false},
      {"a.pdf", std::string(kDocumentContentsLimit + 4, 'A'), false},
  };
  for (const auto& r : rows) {
    auto got = nativeDocumentOf(r.name, r.contents);
    EXPECT_EQ(got.has_value(), r.ok) << r.name << " " << r.contents.substr(0, 20);
    if (!got) {
      EXPECT_EQ(codeOf(got.error()), "request.invalid_parameter");
    }
  }
  EXPECT_EQ(*nativeDocumentOf("a.pdf", kPDF), "%PDF-1.7\n%%EOF\n");
}

TEST_F(FileBridges, SetupFilesAreSmallRegularUTF8Files) {
  const std::string exact = write("exact.json", std::string(kSetupFileLimit, 'a'));
  // One byte over the limit, so the size from fstat already refuses it.
  const std::string over = write("over.json", std::string(kSetupFileLimit + 1, 'a'));
  // The byte FC cannot occur in UTF-8, so this Latin-1 text is refused although the file is small
  // and regular.
  const std::string latin = write("latin.json", "{\"name\":\"M\xfcller\"}");
  const std::string link = dir_ + "/link.json";
  // The link points to the file that is accepted below, so the link itself is the only ground for
  // refusing it.
  fs::create_symlink(exact, link);
  const std::string fifo = dir_ + "/fifo.json";
  // Nobody writes to this FIFO, so an open without O_NONBLOCK would hang the test; with it the
  // open succeeds and the file type is refused.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_ + "/dir.json";
  fs::create_directory(directory);

  auto ok = readSetupFile(exact);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), kSetupFileLimit);
  struct row {
    std::string path;
    std::string code;
  };
  for (const auto& r : std::vector<row>{{over, "setup.file_too_large"},
                                        {latin, "setup.file_unreadable"},
                                        {link, "setup.file_unreadable"},
                                        {fifo, "setup.file_unreadable"},
                                        {directory, "setup.file_unreadable"},
                                        {dir_ + "/missing.json", "setup.file_unreadable"}}) {
    auto got = readSetupFile(r.path);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(codeOf(got.error()), r.code) << r.path;
  }
}

TEST(FileBridgeCodes, TooLargeAnswers422OverHTTP) {
  http::ResponseRecorder rec;
  response::Error(rec, apperr::New("setup.file_too_large"));
  EXPECT_EQ(rec.Code, 422);
  EXPECT_NE(rec.Body.find("\"number\":\"VT-1"), std::string::npos) << rec.Body;
}

TEST_F(FileBridges, SavesAtomicallyWhereTheUserChose) {
  std::string proposed;
  std::string target = dir_ + "/rezept.pdf";
  // Both variables are captured by reference: the later steps change what the user "chooses" and
  // see whether the chooser was called at all.
  NativeDocumentFiles docs([&](const Context&, std::string_view name) -> Result<std::string> {
    proposed = std::string(name);
    return target;
  });
  // Not started yet, so there is no context and begin refuses the call before the chooser runs.
  auto early = docs.SaveDocument("rezept.pdf", kPDF);
  ASSERT_FALSE(early);
  EXPECT_EQ(codeOf(early.error()), "internal.unavailable");

  docs.start(Context());
  auto saved = docs.SaveDocument("rezept.pdf", kPDF);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(saved->Canceled);
  EXPECT_EQ(saved->FileName, "rezept.pdf");
  EXPECT_EQ(proposed, "rezept.pdf");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.7\n%%EOF\n");

  // A bad name never reaches the dialog.
  proposed.clear();
  auto bad = docs.SaveDocument("rezept.txt", kPDF);
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), "request.invalid_parameter");
  EXPECT_EQ(proposed, "");

  // The parent directory does not exist, so the write fails, and saving must not create it.
  target = dir_ + "/missing/rezept.pdf";
  auto failed = docs.SaveDocument("rezept.pdf", kPDF);
  ASSERT_FALSE(failed);
  EXPECT_EQ(codeOf(failed.error()), "document.save_failed");
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));

  // An empty path is how a chooser reports that the user cancelled, which is a result and not an
  // error.
  target.clear();
  auto cancelled = docs.SaveDocument("rezept.pdf", kPDF);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_TRUE(cancelled->Canceled);
  // The empty file name is left out of the JSON altogether.
  EXPECT_EQ(json::Marshal(*cancelled).value(), R"({"canceled":true})");

  docs.stop();
  auto late = docs.SaveDocument("rezept.pdf", kPDF);
  ASSERT_FALSE(late);
  EXPECT_EQ(codeOf(late.error()), "internal.unavailable");
}

// The same dialog failure has a different code in each bridge, since the setup bridge reports
// whatever keeps it from getting a file as unreadable, except an ended window.
TEST_F(FileBridges, AFailedDialogIsUnavailableForSavesAndUnreadableForSetupFiles) {
  NativeDocumentFiles docs(
      [](const Context&, std::string_view) -> Result<std::string> { return Fail(errors::New("no portal")); });
  docs.start(Context());
  auto saved = docs.SaveDocument("a.pdf", kPDF);
  ASSERT_FALSE(saved);
  EXPECT_EQ(codeOf(saved.error()), "internal.unavailable");

  NativeSetupFilesBridge files([](const Context&) -> Result<std::string> { return Fail(errors::New("no portal")); });
  files.start(Context());
  auto chosen = files.ChooseSetupFile();
  ASSERT_FALSE(chosen);
  EXPECT_EQ(codeOf(chosen.error()), "setup.file_unreadable");

  // A null chooser makes an empty std::function, which begin sees as a missing dialog, so the
  // bridge refuses the call and never invokes it.
  NativeSetupFilesBridge none(nullptr);
  none.start(Context());
  auto missing = none.ChooseSetupFile();
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "internal.unavailable");
}

TEST_F(FileBridges, ChoosesASetupFileOrCancels) {
  std::string path = write("verbindung.json", "{\"format\":\"veltrano-server-connection\"}");
  NativeSetupFilesBridge files([&](const Context&) -> Result<std::string> { return path; });
  files.start(Context());
  auto chosen = files.ChooseSetupFile();
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_FALSE(chosen->Canceled);
  EXPECT_EQ(chosen->Name, "verbindung.json");
  EXPECT_EQ(chosen->Contents, "{\"format\":\"veltrano-server-connection\"}");
  // The chooser returns path by reference capture, so clearing it turns the next call into a
  // cancellation.
  path.clear();
  auto cancelled = files.ChooseSetupFile();
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  // Unlike the save result, name and contents stay in the JSON when they are empty.
  EXPECT_EQ(json::Marshal(*cancelled).value(), R"({"canceled":true,"name":"","contents":""})");
}

TEST_F(FileBridges, OneOperationAtATimeAndStopWaitsForTheOpenDialog) {
  sync::Event opened, release;
  // This chooser ignores the context it is given and waits for release alone, like a dialog that a
  // cancelled context does not close.
  NativeDocumentFiles docs([&](const Context&, std::string_view) -> Result<std::string> {
    opened.Set();
    (void)release.Wait(Context());
    return std::string();
  });
  docs.start(Context());
  auto first = std::async(std::launch::async, [&] { return docs.SaveDocument("a.pdf", kPDF); });
  // The wait yields an error or nothing, so false means the dialog is open and the first operation
  // holds the slot.
  ASSERT_FALSE(opened.Wait(Context()));
  auto second = docs.SaveDocument("b.pdf", kPDF);
  ASSERT_FALSE(second);
  EXPECT_EQ(codeOf(second.error()), "resource.locked");

  sync::Event stopped;
  // Runs on its own thread because stop blocks until the open dialog has returned.
  std::thread stopping([&] {
    docs.stop();
    stopped.Set();
  });
  // The stop has begun: a new call is refused at once while the dialog stays open.
  for (;;) {
    auto refused = docs.SaveDocument("c.pdf", kPDF);
    ASSERT_FALSE(refused);
    // Until the stop has set its flag the refusal is "resource.locked", because the first save
    // still runs. The flag is tested first, so the code changes as soon as it is set.
    if (codeOf(refused.error()) == "internal.unavailable") break;
    std::this_thread::yield();
  }
  // The first operation still counts as running, so stop cannot have returned.
  EXPECT_FALSE(stopped.IsSet());
  release.Set();
  stopping.join();
  EXPECT_TRUE(stopped.IsSet());
  // The chooser returned an empty path, which alone would mean cancelled; the cancelled context is
  // looked at first and turns it into an error.
  auto result = first.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(codeOf(result.error()), "internal.unavailable");  // the window ended during the dialog
}

}  // namespace
}  // namespace veltrano::app
