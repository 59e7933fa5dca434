// Binds the document save into the workstation window: the page hands over a PDF as Base64 and its
// proposed name, the window asks where to put it and writes it there.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/errors.h"
#include "desktop/internal/nativewindow/options.h"
#include "server/app/desktop/native_file_bridges.h"

namespace veltrano::nativedocuments {

// The page reaches it as nativedocuments.Documents.
class Documents {
 public:
  explicit Documents(std::shared_ptr<app::NativeDocumentFiles> bridge) : bridge_(std::move(bridge)) {}
  Result<app::NativeDocumentSaved> SaveDocument(std::string_view name, std::string_view contents) {
    return bridge_->SaveDocument(name, contents);
  }
  app::NativeDocumentFiles& bridge() { return *bridge_; }

 private:
  std::shared_ptr<app::NativeDocumentFiles> bridge_;
};

// The save dialog's options for a proposed name: one "PDF" filter, nothing else set.
nativewindow::SaveDialogOptions documentDialog(std::string_view proposed);

// Binds Documents, puts its start and stop steps in front of the window's hooks and answers the stop.
std::function<void()> bind(nativewindow::Options& options, nativewindow::SaveDialog dialog);

}  // namespace veltrano::nativedocuments
