// veltrano-desktop: a paired workstation.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/cmd/command_word.h"
#include "desktop/cmd/veltrano-desktop/internal/desktopstart/desktopstart.h"
#include "desktop/internal/nativewindow/shell.h"
#include "server/app/common/tables.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_datadir.h"
#include "server/app/native/native_entry.h"
#include "server/app/updates/native_selfupdate.h"

namespace {

using namespace veltrano;

// installDataDirectory supplies the kind and the lambda passes it on to the installer; output
// takes the message for standard output, which stays empty when the command fails.
Error runInstall(io::Writer& output) {
  return desktopstart::installDataDirectory([](std::string_view kind) { return app::InstallConfiguredDataDir(kind); },
                                            output);
}

Error runInstallConfig(io::Writer& output) {
  return desktopstart::installDesktopConfiguration([](std::string_view kind) { return app::InstallConfig(kind); },
                                                   output);
}

// Hands over one callback for each thing a word can ask for. The dependencies are built inside the
// last one, so an install command or a refused word does not create them.
Error run(const std::vector<std::string>& args, const std::shared_ptr<nativewindow::Shell>& shell) {
  cmd::StreamWriter output(stdout);
  return cmd::RunDesktopCommand(
      args, output, [&] { return runInstall(output); }, [&] { return runInstallConfig(output); },
      [&] { return desktopstart::startDesktop(desktopstart::desktopDependencies(shell)); });
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the shell is created and the words are read, so neither happens until it returns.
  app::AwaitUpdatedPredecessor();
  const std::shared_ptr<nativewindow::Shell> shell = nativewindow::NewShell();
  // Leaves out the program's own name; a launch without words gives an empty list, which opens the
  // window.
  const Error err = run(std::vector<std::string>(argv + 1, argv + argc), shell);
  if (!err) return 0;
  cmd::StreamWriter errors(stderr);
  // Without a display the notice is standard error itself.
  app::startupNotice notice;
  if (!shell->Headless()) notice = app::startupFailureNotice;
  // Refused words and failed installs end here too, not just a window that did not start: the text
  // goes out through errors or the notice, and the exit code is 1.
  app::reportStartupFailure(&errors, notice, err);
  return 1;
}
