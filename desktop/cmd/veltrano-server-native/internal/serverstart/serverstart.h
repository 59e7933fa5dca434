// The server program's start: crash reporting, the server continuation, and the server window with
// its hooks and bound objects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/crashreport/runtime.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "desktop/internal/nativewindow/operations.h"
#include "desktop/internal/nativewindow/shell.h"
#include "server/app/backups/native_backupbridge.h"
#include "server/app/native/native_continuation.h"

namespace veltrano::serverstart {

// What the start sequence asks of the server continuation.
class serverContinuation {
 public:
  virtual ~serverContinuation() = default;
  // The continuation itself while the installation is pending, else the handler it holds.
  virtual std::shared_ptr<http::Handler> Handler() = 0;
  // The window log: follows every later change of the current logger.
  virtual log::Logger Logger() = 0;
  virtual bool Unavailable() = 0;
  [[nodiscard]] virtual Error Serve(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Close() = 0;
  // Absent when the server has no list of online workstations.
  virtual std::function<Result<std::vector<std::string>>(const Context&)> OnlineClients() = 0;
  // The handler the backup transfers talk to: NativeSetupRequired without an activated server or
  // after close, kErrNoNativeBackups when the server offers none.
  virtual Result<std::shared_ptr<http::Handler>> BackupHandler() = 0;
};

// The continuation behind the start sequence's interface.
std::shared_ptr<serverContinuation> continuationOf(std::shared_ptr<app::NativeServerContinuation> continuation);

// The server's dependencies: the continuation's start-up record (crash reporting among it) and the
// window shell's operations.
struct serverRecord {
  app::NativeServerStartup Startup;
  nativewindow::windowOperations Window;
  // Builds the continuation; NewNativeServerContinuation when absent.
  std::function<Result<std::shared_ptr<serverContinuation>>(app::NativeServerStartup)> NewContinuation;
};

// Written once to standard output when a server without a display starts into its installation.
inline constexpr std::string_view kHeadlessSetupNotice =
    "veltrano-server: the installation is not finished, and its pages are shown only in the server's window: "
    "start veltrano-server in a desktop session (DISPLAY or WAYLAND_DISPLAY set) to finish it.\n";

// The production record: crash reporting for the role "server", the native configuration, installation
// API, server, database page and log sink, standard output, and the shell's operations.
serverRecord serverDependencies(const std::shared_ptr<nativewindow::Shell>& shell);

// The options of the server window, with a new Flag as its first bound object.
nativewindow::Options serverWindowOptions(std::shared_ptr<http::Handler> handler, const log::Logger& logger);

// The window handler of the continuation: the cookie jar of the window (shared with its backup
// transfers), and with crash reporting the front-end intake and the panic observer.
std::shared_ptr<http::Handler> windowHandler(
    const std::shared_ptr<const sentry::Runtime>& diagnostics, std::shared_ptr<http::Handler> handler,
    std::shared_ptr<http::CookieJar> jar = std::make_shared<http::MemoryCookieJar>());

// Builds the continuation and runs the window; crash reporting is closed last on every way out.
[[nodiscard]] Error startServer(serverRecord record);

// The window of an installation-pending or activated server: quit prompt, lifecycle, bindings.
[[nodiscard]] Error runServerWindowWithBackups(const std::shared_ptr<serverContinuation>& server,
                                               nativewindow::Options options,
                                               std::shared_ptr<app::NativeBackupController> backups,
                                               const log::Logger& logger, const serverRecord& record);

}  // namespace veltrano::serverstart
