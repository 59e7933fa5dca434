// What the window shell's bindings change in the window's options, and the file dialogs it offers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace veltrano::nativewindow {

struct FileFilter {
  std::string DisplayName;
  std::string Pattern;
};

struct SaveDialogOptions {
  std::string DefaultFilename;
  std::string Title;
  std::vector<FileFilter> Filters;
  std::string DefaultDirectory;
};

struct OpenDialogOptions {
  std::vector<FileFilter> Filters;
};

struct FolderDialogOptions {
  std::string DefaultDirectory;
  std::string Title;
  bool CanCreateDirectories = false;
};

// Each answers the chosen path, empty when the user cancelled.
using SaveDialog = std::function<Result<std::string>(const Context& window, const SaveDialogOptions&)>;
using OpenDialog = std::function<Result<std::string>(const Context& window, const OpenDialogOptions&)>;
using FolderDialog = std::function<Result<std::string>(const Context& window, const FolderDialogOptions&)>;

struct Options {
  std::vector<std::shared_ptr<void>> Bind;  // the objects bound into the window
  std::function<void(const Context&)> OnStartup;
  std::function<void(const Context&)> OnShutdown;
};

}  // namespace veltrano::nativewindow
