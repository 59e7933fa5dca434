// veltrano-server: the pharmacy's server program.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/cmd/command_word.h"
#include "desktop/cmd/veltrano-server-native/internal/serverstart/serverstart.h"
#include "server/app/compose/composition.h"
#include "server/app/native_config.h"
#include "server/app/native_datadir.h"
#include "server/app/native_entry.h"
#include "server/app/native_selfupdate.h"
#include "server/app/tables.h"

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
      [&] { return serverstart::startServer(serverstart::serverDependencies(shell)); });
  if (!err) return 0;
  cmd::StreamWriter errors(stderr);
  // Without a display the notice is standard error itself.
  app::startupNotice notice;
  if (!shell->Headless()) notice = app::startupFailureNotice;
  app::reportStartupFailure(&errors, notice, err);
  return 1;
}
