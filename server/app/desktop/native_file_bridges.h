// The workstation window's two native file operations: saving a PDF the interface holds where the user
// chooses, and reading the small connection file the user picks. One operation at a time per bridge, a
// life bound to the window, every input and chosen file checked.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"

namespace veltrano::app {

inline constexpr std::size_t kDocumentNameLimit = 200;
// The padded Base64 length of 32 MiB.
inline constexpr std::size_t kDocumentContentsLimit = 44739244;
inline constexpr std::size_t kSetupFileLimit = 65536;

struct NativeDocumentSaved {
  bool Canceled = false;
  std::string FileName;
  static void JsonFields(json::Fields<NativeDocumentSaved>& f) {
    f.Field("canceled", &NativeDocumentSaved::Canceled);
    f.Field("fileName", &NativeDocumentSaved::FileName, json::kOmitEmpty);
  }
};

struct NativeSetupFileResult {
  bool Canceled = false;
  std::string Name;
  std::string Contents;
  static void JsonFields(json::Fields<NativeSetupFileResult>& f) {
    f.Field("canceled", &NativeSetupFileResult::Canceled);
    f.Field("name", &NativeSetupFileResult::Name);
    f.Field("contents", &NativeSetupFileResult::Contents);
  }
};

// The life both bridges share: usable once the window's start gave it a context, one operation at a
// time, stopped once.
class nativeFileBridge {
 public:
  nativeFileBridge() = default;
  nativeFileBridge(const nativeFileBridge&) = delete;
  nativeFileBridge& operator=(const nativeFileBridge&) = delete;

  // Derives the bridge's context from the window's, unless stopped or started already.
  void start(const Context& window);
  // Once: refuses every later operation, cancels the running one's context, then waits for it to end
  // without interrupting its dialog.
  void stop();

 protected:
  // The operation ends when its record goes: busy cleared and the count lowered on every way out.
  struct operation {
    Context ctx;
    std::shared_ptr<void> done;
  };
  // "internal.unavailable" before start, after stop, once the window ended or without a dialog;
  // "resource.locked" while another operation runs.
  Result<operation> begin(bool dialog);

 private:
  std::mutex mu;
  std::condition_variable idle;
  std::optional<Context> ctx;
  CancelFunc cancel;
  bool stopped = false;
  bool busy = false;
  int operations = 0;
  std::once_flag once;
};

// The document bridge. choose: (context, proposed name) → chosen path, empty when cancelled.
class NativeDocumentFiles final : public nativeFileBridge {
 public:
  using chooser = std::function<Result<std::string>(const Context& ctx, std::string_view proposed)>;
  explicit NativeDocumentFiles(chooser choose) : choose_(std::move(choose)) {}

  Result<NativeDocumentSaved> SaveDocument(std::string_view name, std::string_view contents);

 private:
  chooser choose_;
};

// The setup-file bridge. choose: (context) → chosen path, empty when cancelled.
class NativeSetupFilesBridge final : public nativeFileBridge {
 public:
  using chooser = std::function<Result<std::string>(const Context& ctx)>;
  explicit NativeSetupFilesBridge(chooser choose) : choose_(std::move(choose)) {}

  Result<NativeSetupFileResult> ChooseSetupFile();

 private:
  chooser choose_;
};

// The PDF bytes of a save request, or "request.invalid_parameter".
Result<std::string> nativeDocumentOf(std::string_view name, std::string_view contents);
// The text of a small regular file: "setup.file_unreadable" or "setup.file_too_large".
Result<std::string> readSetupFile(const std::string& path);

}  // namespace veltrano::app
