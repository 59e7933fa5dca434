/*
 * Builds a run's log output and a window logger whose target can be exchanged while it is in use.
 * OpenLogSink picks the file with the console, or the console alone with a reason, and Announce
 * later records which it was. For the window, a forwarding handler looks up the current logger for
 * each record and replays the attributes and groups added since. Shared state joins that handler
 * to its owner, so Replace also reaches loggers derived earlier.
 */
#include "server/app/native/native_logsink.h"

#include <atomic>
#include <mutex>
#include <variant>
#include <vector>

namespace veltrano::app {

// The current logger, read without a lock on every record. Every logger that was ever current is kept,
// so a record in flight never sees its logger go away; the window replaces it once or twice a run.
struct nativeWindowLog::State {
  std::atomic<const log::Logger*> current{nullptr};
  std::mutex keepMu;
  std::vector<std::unique_ptr<const log::Logger>> kept;

  // Needs one Replace beforehand, as the pointer starts out null; the nativeWindowLog constructor
  // sees to that. The acquire load pairs with the release store, so a reader sees a fully built
  // logger.
  const log::Logger& Current() const { return *current.load(std::memory_order_acquire); }
  void Replace(log::Logger logger) {
    auto next = std::make_unique<const log::Logger>(std::move(logger));
    std::lock_guard lock(keepMu);
    current.store(next.get(), std::memory_order_release);
    // Moving the owner into the list does not move the logger itself, so the pointer just stored
    // stays valid.
    kept.push_back(std::move(next));
  }
};

namespace {

class discardWriter final : public io::Writer {
 public:
  // Reports the full length, so that a caller does not take the dropped data for a short write.
  Result<std::size_t> Write(std::span<const char> data) override { return data.size(); }
};

// One recorded derivation: attributes to add, or a group to open.
using Transform = std::variant<std::vector<log::Attr>, std::string>;

class forwardingHandler final : public log::Handler {
 public:
  forwardingHandler(std::shared_ptr<const nativeWindowLog::State> owner, std::vector<Transform> transforms)
      : owner_(std::move(owner)), transforms_(std::move(transforms)) {}

  bool Enabled(const Context& ctx, log::Level level) const override { return current()->Enabled(ctx, level); }
  Error Handle(const Context& ctx, const log::Record& r) override { return current()->Handle(ctx, r); }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override {
    return derived(Transform(std::move(attrs)));
  }
  std::shared_ptr<log::Handler> WithGroup(std::string name) const override {
    return derived(Transform(std::move(name)));
  }

 private:
  // Replays the steps in their original order, because attributes added after a group belong to
  // it: component and then group "call" gives component=webview, but call.n=1 for what follows.
  std::shared_ptr<log::Handler> current() const {
    std::shared_ptr<log::Handler> h = owner_->Current().handler();
    for (const auto& t : transforms_) {
      if (const auto* attrs = std::get_if<std::vector<log::Attr>>(&t)) {
        h = h->WithAttrs(*attrs);
      } else {
        h = h->WithGroup(std::get<std::string>(t));
      }
    }
    return h;
  }
  // Works on a copy, so two loggers derived from the same parent do not see each other's
  // additions.
  std::shared_ptr<log::Handler> derived(Transform t) const {
    std::vector<Transform> next = transforms_;
    next.push_back(std::move(t));
    return std::make_shared<forwardingHandler>(owner_, std::move(next));
  }

  std::shared_ptr<const nativeWindowLog::State> owner_;
  std::vector<Transform> transforms_;
};

}  // namespace

Result<std::size_t> fileThenConsole::Write(std::span<const char> data) {
  // The file's result is kept while the console is still written, so a failed file does not
  // silence the console.
  auto n = file_->Write(std::string_view(data.data(), data.size()));
  (void)console_->Write(data);
  return n;
}

void LogSink::Announce(const std::optional<log::Logger>& logger) const {
  if (!logger) return;
  log::SetDefault(*logger);
  // OpenLogSink fills Notice from the open error, so text here means that the run has no file.
  if (!Notice.empty()) {
    logger->Warn("no log file for this run; support has nothing to read afterwards", log::String("reason", Notice));
  } else {
    logger->Info("logging to file", log::String("path", Path));
  }
}

Error LogSink::Close() const { return file ? file->Close() : Error(); }

log::Logger nativeTextLogger(std::shared_ptr<io::Writer> writer, log::Level level) {
  if (!writer) writer = std::make_shared<discardWriter>();
  log::HandlerOptions options;
  options.level = level;
  // The callable shares ownership of the writer, which therefore lives at least as long as the
  // handler.
  return log::Logger(std::make_shared<log::TextHandler>(
      [writer = std::move(writer)](std::string_view line) -> Error {
        auto n = writer->Write(std::span<const char>(line.data(), line.size()));
        return n ? Error() : n.error();
      },
      options));
}

// Converts by number, so both enums must give the same level the same value.
log::Level nativeLogLevel(config::LogLevel level) { return static_cast<log::Level>(static_cast<int>(level)); }

LogSink OpenLogSink(const Config& config, std::shared_ptr<io::Writer> console) {
  if (!console) console = std::make_shared<discardWriter>();
  LogSink sink;
  auto file = openNamedLogFile(config.LogDir(), kRunLogName, false);
  if (!file) {
    sink.Writer = std::move(console);
    sink.Notice = file.error().Text();
    return sink;
  }
  // The sink and its Writer share one file, so Close also ends it for loggers that still hold the
  // Writer.
  sink.file = *file;
  sink.Path = (*file)->Path();
  sink.Writer = std::make_shared<fileThenConsole>(*file, std::move(console));
  return sink;
}

// The state gets its first logger before the forwarding handler is built on it. The empty list
// means that nothing is replayed for the stable logger itself.
nativeWindowLog::nativeWindowLog(log::Logger logger)
    : state_([&] {
        auto s = std::make_shared<State>();
        s->Replace(std::move(logger));
        return s;
      }()),
      stable_(std::make_shared<forwardingHandler>(state_, std::vector<Transform>{})) {}

void nativeWindowLog::Replace(log::Logger logger) { state_->Replace(std::move(logger)); }

std::shared_ptr<nativeWindowLog> newNativeWindowLog(log::Logger logger) {
  return std::make_shared<nativeWindowLog>(std::move(logger));
}

}  // namespace veltrano::app
