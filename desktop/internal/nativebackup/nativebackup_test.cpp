/*
 * Drives the bound backup bridge as the page would, with a fake controller and fake dialogs that
 * record what reaches them. A call passes from the bridge through a dialog to the controller, and
 * the tests compare the JSON or error text that comes back. The bridge answers between the
 * start-up hook and a stop, so the tests run the hooks themselves and also look at calls before
 * and after them.
 */
#include "desktop/internal/nativebackup/nativebackup.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::nativebackup {
namespace {

// Stands in for the controller: it logs its calls as text and returns whatever result the test has
// put into saved or restored beforehand.
struct FakeController : app::NativeBackupController {
  Result<app::NativeBackupSaved> saved = app::NativeBackupSaved{false, "", 1234};
  Result<app::NativeBackupRestore> restored = app::NativeBackupRestore{};
  std::vector<std::string> calls;
  Result<app::NativeBackupRestore> RestoreBackup(const Context&, const std::string& path) override {
    calls.push_back("restore " + path);
    return restored;
  }
  Result<app::NativeBackupSaved> SaveBackup(const Context&, const std::string& name, const std::string& path) override {
    calls.push_back("save " + name + " " + path);
    return saved;
  }
};

// Holds the options, the fakes and the bridge together. The dialog lambdas capture this, so a
// fixture must stay where it was built while its bridge can still be called.
struct Fixture {
  nativewindow::Options options;
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  std::vector<nativewindow::SaveDialogOptions> saves;
  std::vector<nativewindow::FolderDialogOptions> folders;
  // The path the three fake dialogs return; an empty string stands for a dialog the user
  // cancelled.
  std::string answer = "/home/admin/Sicherungen/kopie.sql";
  std::function<void(const Context&)> duringDialog;
  std::function<void()> stop;
  std::shared_ptr<Backups> backups;

  explicit Fixture(bool withDialogs = true) {
    nativewindow::SaveDialog save;
    nativewindow::OpenDialog open;
    nativewindow::FolderDialog folder;
    if (withDialogs) {
      save = [this](const Context& ctx, const nativewindow::SaveDialogOptions& o) -> Result<std::string> {
        saves.push_back(o);
        if (duringDialog) duringDialog(ctx);
        return answer;
      };
      open = [this](const Context&, const nativewindow::OpenDialogOptions& o) -> Result<std::string> {
        EXPECT_EQ(o.Filters.at(0).DisplayName, "SQL-Sicherung (*.sql)");
        return answer;
      };
      folder = [this](const Context&, const nativewindow::FolderDialogOptions& o) -> Result<std::string> {
        folders.push_back(o);
        return answer;
      };
    }
    stop = nativebackup::bind(options, controller, save, open, folder);
    // The list holds untyped pointers. The cast is right because bind pushed a Backups into a list
    // that was empty, which puts it at index 0.
    backups = std::static_pointer_cast<Backups>(options.Bind.at(0));
  }
};

constexpr std::string_view kName = "veltrano-manual-20261228-045500.sql";

TEST(Bind, OperationsThroughTheDialogs) {
  Fixture f;
  auto early = f.backups->SaveBackupAs(std::string(kName));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "internal.unavailable") << "before the window has started";
  f.options.OnStartup(Context::Background());

  // A path prefix, an unknown kind, a date and time of 7 and 7 digits instead of 8 and 6 (so the
  // total length still fits), and an extra suffix.
  for (std::string bad : {"../veltrano-manual-20261228-045500.sql", "veltrano-other-20261228-045500.sql",
                          "veltrano-auto-2026122-0455000.sql", "veltrano-auto-20261228-045500.sql.tmp"}) {
    auto r = f.backups->SaveBackupAs(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "resource.not_found") << bad;
  }
  EXPECT_TRUE(f.saves.empty()) << "no dialog for a name that is not a backup";

  auto saved = f.backups->SaveBackupAs(std::string(kName));
  ASSERT_TRUE(saved) << saved.error().Text();
  // The reply carries the last part of the chosen path, not the whole path; the size is the
  // controller's 1234.
  EXPECT_EQ(*json::Marshal(*saved), R"({"canceled":false,"fileName":"kopie.sql","sizeBytes":1234})");
  ASSERT_EQ(f.saves.size(), 1u);
  EXPECT_EQ(f.saves[0].DefaultFilename, kName);
  EXPECT_EQ(f.saves[0].Filters.at(0).Pattern, "*.sql");
  EXPECT_EQ(f.controller->calls.at(0), std::string("save ") + std::string(kName) + " " + f.answer);

  // Controller failures: a coded error keeps its code, anything else is "backup.failed".
  f.controller->saved = Fail(errors::Errorf("wrapped: %w", Error(apperr::New("backup.save_failed"))));
  EXPECT_EQ(f.backups->SaveBackupAs(std::string(kName)).error().Text(), "backup.save_failed");
  // A plain error whose text is this code keeps it, while the free text in the next case is
  // replaced.
  f.controller->saved = Fail(errors::New("resource.locked"));
  EXPECT_EQ(f.backups->SaveBackupAs(std::string(kName)).error().Text(), "resource.locked");
  f.controller->saved = Fail(errors::New("disk on fire"));
  EXPECT_EQ(f.backups->SaveBackupAs(std::string(kName)).error().Text(), "backup.failed");

  app::NativeRestoreResult result;
  result.Pharmacy = "Apotheke";
  result.Restored = {{"orders", 3}};
  // The fake leaves the file name empty, so the kopie.sql expected below has to come from the path
  // chosen in the dialog.
  f.controller->restored = app::NativeBackupRestore{false, "", result};
  auto restored = f.backups->RestoreFromFile();
  ASSERT_TRUE(restored);
  EXPECT_EQ(*json::Marshal(*restored),
            R"({"canceled":false,"fileName":"kopie.sql","result":{"pharmacy":"Apotheke","backupCreatedAt":"",)"
            R"("program":"","restored":{"orders":3},"kept":0,"protocolEntries":0,)"
            R"("releaseSignaturesVerifiable":false,"restartRequired":false}})");

  f.answer = "/srv/zweit";
  // A missing start folder is not an error: the dialog still opens, just without a place to start
  // from. The second call relies on /tmp existing.
  auto folder = f.backups->ChooseSecondaryFolder("/no/such/folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*json::Marshal(*folder), R"({"canceled":false,"path":"/srv/zweit"})");
  ASSERT_TRUE(f.backups->ChooseSecondaryFolder("/tmp"));
  ASSERT_EQ(f.folders.size(), 2u);
  EXPECT_EQ(f.folders[0].DefaultDirectory, "") << "a folder that does not exist is no start";
  EXPECT_EQ(f.folders[1].DefaultDirectory, "/tmp");
  EXPECT_EQ(f.folders[1].Title, "Zweiten Sicherungsordner wählen");
  EXPECT_TRUE(f.folders[1].CanCreateDirectories);

  f.answer = "";
  EXPECT_EQ(*json::Marshal(*f.backups->SaveBackupAs(std::string(kName))), R"({"canceled":true})");
  EXPECT_EQ(*json::Marshal(*f.backups->RestoreFromFile()), R"({"canceled":true})");
  EXPECT_EQ(*json::Marshal(*f.backups->ChooseSecondaryFolder("")), R"({"canceled":true})");

  // The hook and the closer stop the same bridge, so this also covers stopping it twice.
  f.options.OnShutdown(Context::Background());
  f.stop();
  EXPECT_EQ(f.backups->RestoreFromFile().error().Text(), "internal.unavailable") << "after stop";
}

TEST(Bind, OneOperationAtATimeAndStopEndsTheDialog) {
  Fixture f;
  f.options.OnStartup(Context::Background());
  // The promise holds the second call back until the first is inside its dialog; without it the
  // two could run in either order.
  std::promise<void> opened;
  f.duringDialog = [&](const Context& ctx) {
    opened.set_value();
    // The wait ends as soon as the context is cancelled; five minutes is just the upper bound if
    // that does not happen.
    ctx.WaitFor(std::chrono::minutes(5));  // the dialog ends with the window
  };
  auto first = std::async(std::launch::async, [&] { return f.backups->SaveBackupAs(std::string(kName)); });
  opened.get_future().wait();
  auto second = f.backups->ChooseSecondaryFolder("");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "backup.busy");
  f.stop();  // cancels the dialog and waits for the operation
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "internal.unavailable");
  // The fake dialog still returns a path after the cancel, yet nothing may be saved once the
  // bridge has stopped.
  EXPECT_TRUE(f.controller->calls.empty());
}

TEST(Bind, AbsentDialogsAndHookOrder) {
  Fixture f(false);
  std::vector<std::string> calls;
  f.options.OnStartup(Context::Background());
  // The bridge has started here, so the error comes from the missing dialogs and not from a
  // missing start.
  for (auto err : {f.backups->SaveBackupAs(std::string(kName)).error(), f.backups->RestoreFromFile().error(),
                   f.backups->ChooseSecondaryFolder("").error()}) {
    EXPECT_EQ(err.Text(), "internal.unavailable");
  }

  nativewindow::Options options;
  // The earlier hooks must be set before bind, which moves them into its own wrappers.
  options.OnStartup = [&](const Context&) { calls.push_back("previous startup"); };
  options.OnShutdown = [&](const Context&) { calls.push_back("previous shutdown"); };
  auto stop = nativebackup::bind(options, std::make_shared<FakeController>(), nullptr, nullptr, nullptr);
  options.OnStartup(Context::Background());
  options.OnShutdown(Context::Background());
  stop();
  EXPECT_EQ(calls, (std::vector<std::string>{"previous startup", "previous shutdown"}));
}

}  // namespace
}  // namespace veltrano::nativebackup
