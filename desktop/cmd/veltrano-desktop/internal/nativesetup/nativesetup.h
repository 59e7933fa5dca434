// Binds the connection-file choice into the workstation window: the window asks for the file and hands
// its text to the page, which sends it to the installation pages' pairing.
#pragma once

#include <functional>
#include <memory>

#include "base/errors.h"
#include "desktop/internal/nativewindow/options.h"
#include "server/app/desktop/native_file_bridges.h"

namespace veltrano::nativesetup {

// The page reaches it as nativesetup.SetupFiles.
class SetupFiles {
 public:
  explicit SetupFiles(std::shared_ptr<app::NativeSetupFilesBridge> bridge) : bridge_(std::move(bridge)) {}
  Result<app::NativeSetupFileResult> ChooseSetupFile() { return bridge_->ChooseSetupFile(); }
  app::NativeSetupFilesBridge& bridge() { return *bridge_; }

 private:
  std::shared_ptr<app::NativeSetupFilesBridge> bridge_;
};

// The open dialog's options: one "JSON" filter, nothing else set.
nativewindow::OpenDialogOptions setupFileDialog();

// Binds SetupFiles, puts its start and stop steps in front of the window's hooks and answers the stop.
std::function<void()> bind(nativewindow::Options& options, nativewindow::OpenDialog dialog);

}  // namespace veltrano::nativesetup
