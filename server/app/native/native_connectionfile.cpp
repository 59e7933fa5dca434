#include "server/app/native/native_connectionfile.h"

#include <array>
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "base/rand.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/connection_file.h"

namespace veltrano::app {
namespace {

constexpr std::array<std::string_view, 5> kPublicCodes = {"resource.locked", "resource.conflict",
                                                          "internal.unavailable", "request.invalid_parameter",
                                                          "network.connection_file_save_failed"};

Error unavailable() { return apperr::New("internal.unavailable"); }

void warn(const log::Logger* logger, std::string_view message, const Error& cause) {
  if (logger) {
    logger->Warn(message, log::String("cause", cause.Text()));
  } else {
    log::Default().Warn(message, log::String("cause", cause.Text()));
  }
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::FromErrno(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Error writeNativeSelectedFile(const Context& ctx, const std::string& path, const nativeFileWriter& write) {
  if (Error err = ctx.Err()) return err;
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
    auto token = rand::HexToken(8);
    if (!token) return token.error();
    temp = (std::filesystem::path(dir) / (".veltrano-save-" + *token)).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errors::Errorf("open %s: %w", temp, errors::FromErrno(errno));
  }
  if (fd < 0) return errors::Errorf("open %s: %w", temp, errors::FromErrno(EEXIST));

  Error err = write(fd);
  if (!err && ::fsync(fd) != 0) err = errors::Errorf("sync %s: %w", temp, errors::FromErrno(errno));
  if (::close(fd) != 0 && !err) err = errors::Errorf("close %s: %w", temp, errors::FromErrno(errno));
  if (!err) err = ctx.Err();
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = errors::Errorf("rename %s %s: %w", temp, path, errors::FromErrno(errno));
  }
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // The rename lasts a power loss only once the folder is on disk too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error ValidateServerConnectionFile(std::string_view text, time::Time now) {
  if (auto parsed = bootstrap::ParseServerConnection(text, now); !parsed) {
    return apperr::New("request.invalid_parameter").Wrap(parsed.error());
  }
  return {};
}

Error SaveServerConnectionFile(const Context& ctx, const std::string& path, std::string_view text, time::Time now,
                               const log::Logger* logger) {
  if (Error err = ValidateServerConnectionFile(text, now)) return err;
  if (ctx.Done()) return unavailable();
  Error err = writeNativeSelectedFile(ctx, path, [&](int fd) { return writeAll(fd, text); });
  if (!err) return {};
  if (ctx.Done()) return unavailable();
  warn(logger, "connection file: the file could not be written to the chosen location", err);
  return apperr::New("network.connection_file_save_failed").Wrap(err);
}

Error ServerConnectionFileError(const Error& err) {
  if (!err) return {};
  if (auto app = apperr::From(err)) {
    for (auto code : kPublicCodes) {
      if (app->Code() == code) return errors::New(std::string(code));
    }
  }
  return errors::New("internal.unavailable");
}

void ConnectionFileController::Startup(const Context& window) {
  std::lock_guard lock(mu_);
  if (closed_ || ctx_) return;
  auto [child, cancel] = WithCancel(window);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
}

void ConnectionFileController::Close() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

Result<bool> ConnectionFileController::Save(std::string_view text) {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !ctx_ || ctx_->Done() || !clock_ || !chooser_) return Fail(unavailable());
    if (busy_) return Fail(apperr::New("resource.locked"));
    busy_ = true;
    ctx = *ctx_;
  }
  struct clearBusy {
    ConnectionFileController* c;
    ~clearBusy() {
      std::lock_guard lock(c->mu_);
      c->busy_ = false;
    }
  } clear{this};

  if (Error err = ValidateServerConnectionFile(text, clock_())) return Fail(err);
  if (ctx.Done()) return Fail(unavailable());
  auto path = chooser_(ctx);
  if (!path) {
    warn(logger_, "connection file: the save dialog failed", path.error());
  }
  if (!path || ctx.Done()) return Fail(unavailable());
  if (path->empty()) return true;
  if (Error err = SaveServerConnectionFile(ctx, *path, text, clock_(), logger_)) return Fail(err);
  return false;
}

ConnectionFileController::lifecycle ConnectionFileController::NativeLifecycle(
    std::function<void(const Context&)> startup, std::function<void(const Context&)> shutdown) {
  lifecycle l;
  l.startup = [this, startup = std::move(startup)](const Context& ctx) {
    Startup(ctx);
    if (startup) startup(ctx);
  };
  l.shutdown = [this, shutdown = std::move(shutdown)](const Context& ctx) {
    Close();
    if (shutdown) shutdown(ctx);
  };
  return l;
}

}  // namespace veltrano::app
