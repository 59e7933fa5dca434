// The window's options as the window shell runs them and its bindings change them, and the dialogs
// the shell offers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/value.h"
#include "desktop/internal/nativewindow/logger.h"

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

// A native question: the label of the chosen button is the answer; closing the dialog chooses
// CancelButton. ConfirmButton is what a shell without anyone to ask answers.
struct QuestionDialogOptions {
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;
  std::string DefaultButton;
  std::string CancelButton;
  std::string ConfirmButton;
};

// A method of a bound object: the call's arguments as a JSON array; the answer is JSON text, an
// error reaches the page as its message text.
using Method = std::function<Result<std::string>(const Context& window, const json::Value& args)>;

// An object the page's scripts reach as window.go[Namespace][Name][method](...args), each call
// answering a promise.
struct BoundObject {
  std::string Namespace;
  std::string Name;
  std::vector<std::pair<std::string, Method>> Methods;
};

struct Colour {
  std::uint8_t R = 255, G = 255, B = 255, A = 255;
};

struct Options {
  std::string Title;
  int Width = 1024, Height = 768;
  int MinWidth = 0, MinHeight = 0;
  Colour Background;
  // Every request of the window goes here, in process.
  std::shared_ptr<http::Handler> Handler;
  std::optional<Logger> Log;
  std::vector<std::shared_ptr<void>> Bind;  // the objects bound into the window, kept alive with it
  std::vector<BoundObject> Objects;         // what the page's scripts can call, in binding order
  std::function<void(const Context&)> OnStartup;
  std::function<void(const Context&)> OnShutdown;
  // True keeps the window open.
  std::function<bool(const Context&)> OnBeforeClose;
};

}  // namespace veltrano::nativewindow
