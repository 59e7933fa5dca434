/*
 * Builds what a start sequence needs around a shell: its operations as plain functions, the shared
 * window options, and hooks chained onto existing ones. The handoff flag made for the options is
 * reached by page scripts through its bound object, whose methods answer in JSON text. Argument
 * readers turn a bad call into one common error.
 */
#include "desktop/internal/nativewindow/operations.h"

namespace veltrano::nativewindow {

namespace {

const Error kErrBadArguments = errors::New("request.invalid_parameter");

}  // namespace

Result<std::string> stringArg(const json::Value& args, std::size_t i) {
  if (args.Items().size() <= i || !args.Items()[i].IsString()) return Fail(kErrBadArguments);
  return args.Items()[i].Text();
}

// An item that Int64 cannot give as an integer fails the same way as a missing one.
Result<std::int64_t> intArg(const json::Value& args, std::size_t i) {
  if (args.Items().size() <= i) return Fail(kErrBadArguments);
  auto n = args.Items()[i].Int64();
  if (!n) return Fail(kErrBadArguments);
  return *n;
}

// Each function holds its own share of the shell, so the shell lives as long as any of them does.
windowOperations operationsOf(const std::shared_ptr<Shell>& shell) {
  windowOperations ops;
  ops.Run = [shell](Options o) { return shell->Run(std::move(o)); };
  ops.Quit = [shell](const Context& window) { shell->Quit(window); };
  ops.Emit = [shell](const Context& window, std::string_view event, const std::string& payload) {
    shell->Emit(window, event, payload);
  };
  ops.Confirm = [shell](const Context& window, const QuestionDialogOptions& o) { return shell->Question(window, o); };
  ops.Save = [shell](const Context& window, const SaveDialogOptions& o) { return shell->SaveFile(window, o); };
  ops.Open = [shell](const Context& window, const OpenDialogOptions& o) { return shell->OpenFile(window, o); };
  ops.Folder = [shell](const Context& window, const FolderDialogOptions& o) { return shell->OpenDirectory(window, o); };
  return ops;
}

Options programWindowOptions(std::string title, std::shared_ptr<http::Handler> handler, const log::Logger& logger) {
  Options o;
  o.Title = std::move(title);
  o.Width = 1400;
  o.Height = 900;
  o.MinWidth = 1024;
  o.MinHeight = 700;
  o.Background = {40, 55, 77, 255};
  o.Handler = std::move(handler);
  o.Log = Logger{logger};
  // Bind and Objects share this one flag, so a Mark from the page is seen by whoever holds the
  // bound object.
  auto flag = std::make_shared<handoff::Flag>();
  o.Bind.push_back(flag);
  o.Objects.push_back(flagObject(flag));
  return o;
}

BoundObject flagObject(const std::shared_ptr<handoff::Flag>& flag) {
  return {"handoff",
          "Flag",
          {{"Mark",
            [flag](const Context&, const json::Value&) -> Result<std::string> {
              flag->Mark();
              return std::string("null");
            }},
           {"Take", [flag](const Context&, const json::Value&) -> Result<std::string> {
              return std::string(flag->Take() ? "true" : "false");
            }}}};
}

// The old hook is moved into the new one before the assignment replaces it, so calls can be
// stacked. After wrapping with A and then B, B runs before A at startup and at shutdown alike.
// Both start and stop are called unchecked and must not be empty.
void wrapLifecycle(Options& options, std::function<void(const Context& window)> start, std::function<void()> stop) {
  options.OnStartup = [start = std::move(start), next = std::move(options.OnStartup)](const Context& window) {
    start(window);
    if (next) next(window);
  };
  options.OnShutdown = [stop = std::move(stop), next = std::move(options.OnShutdown)](const Context& window) {
    stop();
    if (next) next(window);
  };
}

}  // namespace veltrano::nativewindow
