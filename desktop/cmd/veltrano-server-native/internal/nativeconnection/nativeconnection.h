// Binds the connection-file saving into the server window: the interface hands over the file's
// text, the window asks where to put it and writes it there.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "desktop/internal/nativewindow/options.h"
#include "server/app/native/native_connectionfile.h"

namespace veltrano::nativeconnection {

inline constexpr std::string_view kDefaultFileName = "veltrano-server-connection.json";

struct SaveResult {
  bool Canceled = false;
  static void JsonFields(json::Fields<SaveResult>& f) { f.Field("canceled", &SaveResult::Canceled); }
};

class ConnectionFiles {
 public:
  explicit ConnectionFiles(std::shared_ptr<app::ConnectionFileController> controller)
      : controller_(std::move(controller)) {}
  // The error's text is one of the public codes.
  Result<SaveResult> SaveConnectionFile(std::string_view text);
  app::ConnectionFileController& controller() { return *controller_; }

 private:
  std::shared_ptr<app::ConnectionFileController> controller_;
};

// The save dialog's options for the connection file.
nativewindow::SaveDialogOptions connectionFileDialog();

// Binds ConnectionFiles and wraps the start-up and shut-down functions; the returned function
// closes the controller (safe to call more than once).
std::function<void()> Bind(nativewindow::Options& options, nativewindow::SaveDialog dialog);

}  // namespace veltrano::nativeconnection
