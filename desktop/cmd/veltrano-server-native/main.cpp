// veltrano-server: the pharmacy's server program.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/cmd/command_word.h"
#include "desktop/cmd/veltrano-server-native/internal/serverstart/serverstart.h"
#include "server/app/common/tables.h"
#include "server/app/compose/composition.h"
#include "server/app/compose/dev_runtime.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_datadir.h"
#include "server/app/native/native_entry.h"
#include "server/app/updates/native_selfupdate.h"
#include "server/internal/config/paths.h"

namespace {

// A development start without a personal installation runs from the environment alone, on the loopback
// development runtime; every other start is the installed server's.
veltrano::serverstart::serverRecord startRecord(const std::shared_ptr<veltrano::nativewindow::Shell>& shell) {
  using namespace veltrano;
  serverstart::serverRecord record = serverstart::serverDependencies(shell);
  if (app::developmentStart(config::EnvironmentLookup(), config::UserHome())) {
    record.Startup = app::withDevelopmentRuntime(std::move(record.Startup), app::defaultDevelopmentParts());
  }
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrano;
  app::AwaitUpdatedPredecessor();
  app::registerProductionComposition();
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::shared_ptr<nativewindow::Shell> shell = nativewindow::NewShell();
  cmd::StreamWriter output(stdout);
  Error err = cmd::RunNativeServerCommand(
      args, output, [](std::string_view role) { return app::InstallConfig(role); },
      [](std::string_view role) { return app::InstallConfiguredDataDir(role); },
      [&] { return serverstart::startServer(startRecord(shell)); });
  if (!err) return 0;
  cmd::StreamWriter errors(stderr);
  // Without a display the notice is standard error itself.
  app::startupNotice notice;
  if (!shell->Headless()) notice = app::startupFailureNotice;
  app::reportStartupFailure(&errors, notice, err);
  return 1;
}
