/*
 * Starts the server program. serverDependencies fills a record of replaceable parts; startServer
 * builds the continuation from it, opens the window over its handler and closes the continuation
 * once the window has returned. An available continuation goes through runServerWindowWithBackups,
 * which adds the quit prompt, the lifecycle hooks and the bound objects; an unavailable one gets a
 * bare window. One cookie jar serves the window and its backup transfers, and one quit object
 * serves the bindings, the close hook and the self-update.
 */
#include "desktop/cmd/veltrano-server-native/internal/serverstart/serverstart.h"

#include <cstdlib>

#include "base/defer.h"
#include "base/json/record.h"
#include "desktop/cmd/command_word.h"
#include "desktop/cmd/veltrano-server-native/internal/nativeconnection/nativeconnection.h"
#include "desktop/internal/nativebackup/nativebackup.h"
#include "desktop/internal/nativechanges/nativechanges.h"
#include "server/app/backups/native_backuptransfers.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/app/installation/native_install.h"
#include "server/app/native/native_application.h"
#include "server/app/native/native_changes.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_logsink.h"
#include "server/app/native/native_quit.h"
#include "server/app/native/native_window.h"
#include "server/app/updates/native_selfupdate.h"
#include "server/internal/version/version.h"

namespace veltrano::serverstart {

namespace {

// The words are the JSON literals, so these answers have the same form as those of marshalled.
std::string boolText(bool b) { return b ? "true" : "false"; }

template <class T>
Result<std::string> marshalled(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return json::Marshal(*r);
}

// The lambda shares ownership of files, so the object lives as long as its binding. A first
// argument that is no string fails the call before anything is saved.
nativewindow::BoundObject connectionFilesObject(const std::shared_ptr<nativeconnection::ConnectionFiles>& files) {
  return {"nativeconnection",
          "ConnectionFiles",
          {{"SaveConnectionFile", [files](const Context&, const json::Value& args) -> Result<std::string> {
              auto text = nativewindow::stringArg(args, 0);
              if (!text) return Fail(text.error());
              return marshalled(files->SaveConnectionFile(*text));
            }}}};
}

nativewindow::BoundObject backupsObject(const std::shared_ptr<nativebackup::Backups>& backups) {
  return {"nativebackup",
          "Backups",
          {{"SaveBackupAs",
            [backups](const Context&, const json::Value& args) -> Result<std::string> {
              auto name = nativewindow::stringArg(args, 0);
              if (!name) return Fail(name.error());
              return marshalled(backups->SaveBackupAs(*name));
            }},
           {"RestoreFromFile",
            [backups](const Context&, const json::Value&) -> Result<std::string> {
              return marshalled(backups->RestoreFromFile());
            }},
           {"ChooseSecondaryFolder", [backups](const Context&, const json::Value& args) -> Result<std::string> {
              auto current = nativewindow::stringArg(args, 0);
              if (!current) return Fail(current.error());
              return marshalled(backups->ChooseSecondaryFolder(*current));
            }}}};
}

// The three calls differ in the member function alone, so answer takes it as a pointer and checks
// the id in one place. std::shared_ptr has no ->* operator, hence (*quit).*fn.
nativewindow::BoundObject quitObject(const std::shared_ptr<app::NativeServerQuit>& quit) {
  auto answer = [quit](bool (app::NativeServerQuit::*fn)(std::int64_t)) {
    return [quit, fn](const Context&, const json::Value& args) -> Result<std::string> {
      auto id = nativewindow::intArg(args, 0);
      if (!id) return Fail(id.error());
      return boolText(((*quit).*fn)(*id));
    };
  };
  return {"app",
          "NativeServerQuit",
          {{"Acknowledge", answer(&app::NativeServerQuit::Acknowledge)},
           {"Confirm", answer(&app::NativeServerQuit::Confirm)},
           {"Cancel", answer(&app::NativeServerQuit::Cancel)}}};
}

class continuationAdapter final : public serverContinuation {
 public:
  // c_ is declared before backups_ and so initialised first; backups_ must read c_, since c has
  // been moved from by then.
  explicit continuationAdapter(std::shared_ptr<app::NativeServerContinuation> c)
      : c_(std::move(c)), backups_(c_->Backups()) {}
  std::shared_ptr<http::Handler> Handler() override { return c_->Handler(); }
  log::Logger Logger() override { return c_->Logger(); }
  bool Unavailable() override { return c_->Unavailable(); }
  Error Serve(const Context& ctx) override { return c_->Serve(ctx); }
  Error Close() override { return c_->Close(); }
  std::function<Result<std::vector<std::string>>(const Context&)> OnlineClients() override {
    return [c = c_](const Context& ctx) { return c->OnlineClients(ctx); };
  }
  Result<std::shared_ptr<http::Handler>> BackupHandler() override { return backups_->Handler(); }

 private:
  std::shared_ptr<app::NativeServerContinuation> c_;
  std::shared_ptr<app::NativeBackupTransfers> backups_;
};

}  // namespace

std::shared_ptr<serverContinuation> continuationOf(std::shared_ptr<app::NativeServerContinuation> continuation) {
  return std::make_shared<continuationAdapter>(std::move(continuation));
}

serverRecord serverDependencies(const std::shared_ptr<nativewindow::Shell>& shell) {
  serverRecord r;
  // Crash reporting starts ahead of the configuration and the continuation, so their failures fall
  // into its lifetime. The lookup keeps an unset variable (nullopt) apart from one set to an empty
  // text.
  r.Startup.Diagnostics = sentry::StartProcess("server", version::Current().Version,
                                               [](const std::string& key) -> std::optional<std::string> {
                                                 const char* v = std::getenv(key.c_str());
                                                 if (v == nullptr) return std::nullopt;
                                                 return std::string(v);
                                               });
  r.Startup.LoadConfig = [](app::Config& out) { return app::LoadNativeServerConfig(out); };
  // Read once and captured by value, so the handler below needs no shell; a null shell counts as
  // one with a display.
  const bool headless = shell && shell->Headless();
  r.Startup.BuildInstallationHandler = [headless]() -> Result<std::shared_ptr<http::Handler>> {
    auto h = app::NativeServerSetupHandler();
    if (!h) return Fail(h.error());
    // Without a display nobody sees the installation pages: say once where they are.
    if (headless) {
      cmd::StreamWriter out(stdout);
      (void)out.Write(std::string(kHeadlessSetupNotice));
    }
    return std::shared_ptr<http::Handler>(*h);
  };
  r.Startup.NewServer = [](const app::nativeServerOptions& o) -> Result<std::shared_ptr<app::NativeServerRuntime>> {
    auto s = app::NewNativeServer(o);
    if (!s) return Fail(s.error());
    return app::nativeServerRuntime(std::move(*s));
  };
  r.Startup.DatabaseFailure = app::NativeServerDatabaseUnavailable;
  r.Startup.OpenLogSink = app::OpenLogSink;
  r.Startup.Output = std::make_shared<cmd::StreamWriter>(stdout);
  r.Window = nativewindow::operationsOf(shell);
  return r;
}

nativewindow::Options serverWindowOptions(std::shared_ptr<http::Handler> handler, const log::Logger& logger) {
  return nativewindow::programWindowOptions("Veltrano Server", std::move(handler), logger);
}

// The cookie handler sits inside and crash reporting outside: a request passes crash reporting
// first, and the front-end reports taken in there reach neither handler nor the jar.
std::shared_ptr<http::Handler> windowHandler(const std::shared_ptr<const sentry::Runtime>& diagnostics,
                                             std::shared_ptr<http::Handler> handler,
                                             std::shared_ptr<http::CookieJar> jar) {
  auto kept = std::make_shared<app::desktopCookieHandler>(std::move(handler), std::move(jar));
  return sentry::Handler(diagnostics, std::move(kept));
}

Error startServer(serverRecord record) {
  // Closing crash reporting flushes what is pending: the very last step on every way out.
  Defer closeDiagnostics([rt = record.Startup.Diagnostics] { sentry::Close(rt); });
  Result<std::shared_ptr<serverContinuation>> built = Fail(errors::New("app: no server continuation"));
  if (record.NewContinuation) {
    built = record.NewContinuation(record.Startup);
  } else if (auto c = app::NewNativeServerContinuation(record.Startup)) {
    built = continuationOf(*c);
  } else {
    built = Fail(c.error());
  }
  // No window has been opened and there is no continuation to close, so the error goes back as it
  // is.
  if (!built) return built.error();
  std::shared_ptr<serverContinuation> continuation = *built;

  // The lambda gathers both ways of running the window, so the Close below follows either of them.
  Error result = [&]() -> Error {
    // One jar for the window and its backup transfers: the transfers run under the administrator's session.
    auto jar = std::make_shared<http::MemoryCookieJar>();
    auto options = serverWindowOptions(windowHandler(record.Startup.Diagnostics, continuation->Handler(), jar),
                                       continuation->Logger());
    if (continuation->Unavailable()) return record.Window.Run(std::move(options));
    // BackupHandler is passed on as a function, not called here: without an activated server it
    // fails, and one may be activated while the window is open.
    auto backups = std::make_shared<app::NativeBackupTransfers>(
        app::WithWindowCookies([continuation] { return continuation->BackupHandler(); }, jar), continuation->Logger());
    return runServerWindowWithBackups(continuation, std::move(options), std::move(backups), continuation->Logger(),
                                      record);
  }();
  Error closed = continuation->Close();
  // Without a failure of its own the start does not fail on the close, which the continuation logs.
  if (result) return errors::Join({result, closed});
  return result;
}

Error runServerWindowWithBackups(const std::shared_ptr<serverContinuation>& server, nativewindow::Options options,
                                 std::shared_ptr<app::NativeBackupController> backups, const log::Logger& logger,
                                 const serverRecord& record) {
  const nativewindow::windowOperations& window = record.Window;
  app::NativeServerQuitShell shell;
  shell.OnlineClients = server->OnlineClients();
  shell.Emit = window.Emit;
  // Without a dialog from the window shell.Confirm stays empty, rather than wrapping an empty
  // function that would throw when called.
  if (window.Confirm) {
    shell.Confirm = [confirm = window.Confirm](const Context& ctx, const app::NativeServerQuitPrompt& p) {
      return confirm(ctx, nativewindow::QuestionDialogOptions{.Title = p.Title,
                                                              .Message = p.Message,
                                                              .Buttons = p.Buttons,
                                                              .DefaultButton = p.Default,
                                                              .CancelButton = p.Cancel,
                                                              .ConfirmButton = p.Confirm});
    };
  }
  shell.Quit = window.Quit;
  // How long the page has to answer the prompt before the native dialog asks: a silent page delays
  // the quit by at least 1500 ms.
  shell.WebTimeout = std::chrono::milliseconds(1500);
  auto quit = app::NativeServerQuit::New(std::move(shell));

  // The hooks get the address of logger, not a copy. In startServer it is a temporary that lives
  // until this call has returned.
  auto hooks = app::NativeServerWindowLifecycle([server](const Context& ctx) { return server->Serve(ctx); },
                                                [quit](const Context& ctx) { quit->exit(ctx); }, &logger);
  // Declared ahead of wayOut, which refers to them, and empty until their binding is done; wayOut
  // skips those not reached.
  std::function<void()> closeChanges, closeBackups, closeFiles;
  // Runs when the scope is left, by an exception too. After a normal run closeBackups and
  // closeFiles have been called already, so both must bear a second call.
  Defer wayOut([&] {
    if (closeChanges) closeChanges();
    if (closeBackups) closeBackups();
    if (closeFiles) closeFiles();
    hooks.shutDown(Context::Background());
    app::OnNativeQuit(nullptr);
    quit->wait();
  });

  // The callback is in place before startUp runs, so a self-update that quits during the server's
  // start already finds it.
  options.OnStartup = [quit, startUp = hooks.startUp](const Context& ctx) {
    // A self-update closes the window without the prompt.
    app::OnNativeQuit([quit, ctx] { quit->exit(ctx); });
    startUp(ctx);
  };
  options.OnShutdown = hooks.shutDown;
  options.OnBeforeClose = [quit](const Context& ctx) { return quit->beforeClose(ctx); };

  closeFiles = nativeconnection::Bind(options, window.Save);
  // The cast is unchecked and counts on Bind having appended its object last: push nothing to
  // options.Bind between these two statements. The backups below follow the same rule.
  options.Objects.push_back(
      connectionFilesObject(std::static_pointer_cast<nativeconnection::ConnectionFiles>(options.Bind.back())));
  // A null controller leaves the page without backup calls, and closeBackups stays empty.
  if (backups) {
    closeBackups = nativebackup::bind(options, std::move(backups), window.Save, window.Open, window.Folder);
    options.Objects.push_back(backupsObject(std::static_pointer_cast<nativebackup::Backups>(options.Bind.back())));
  }
  options.Bind.push_back(quit);
  options.Objects.push_back(quitObject(quit));

  closeChanges = nativechanges::bindWindow(options, window.Emit);

  Error run = window.Run(std::move(options));
  if (closeBackups) closeBackups();
  closeFiles();
  // finish joins the window's end with the server's: a Serve that failed with "listener closed"
  // comes back as an error holding that text. The value is formed before wayOut runs.
  return hooks.finish(run);
}

}  // namespace veltrano::serverstart
