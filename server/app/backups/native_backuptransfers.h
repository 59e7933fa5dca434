// The server window's backup save and restore: in-process requests to the backup routes of the window's
// own handler, a download staged beside the chosen file and read back before it replaces anything, and
// an upload streamed from the chosen file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/io.h"
#include "base/log/log.h"
#include "server/app/backups/native_backupbridge.h"

namespace veltrano::app {

inline const Error kErrNoNativeBackups = errors::New("backup: the native server offers no backups");
inline const Error kErrBackupIncomplete = errors::New("the backup arrived incomplete");
inline const Error kErrAnswerTooLarge = errors::New("answer too large");

// A refusal body is kept up to this size; so is a restore answer.
inline constexpr std::int64_t kTransferAnswerLimit = 65536;

using NativeBackupHandlerSource = std::function<Result<std::shared_ptr<http::Handler>>()>;

// The source's handler behind the window's cookie jar: the administration routes admit only a signed-in
// administrator, so the transfers carry the session the window's own requests carry.
NativeBackupHandlerSource WithWindowCookies(NativeBackupHandlerSource source, std::shared_ptr<http::CookieJar> jar);

// The in-process answer: a 200 body goes to body (at most limit bytes when limit is set), any other body
// is kept for its error code.
class transferResponse final : public http::ResponseWriter {
 public:
  transferResponse(io::Writer& body, std::int64_t limit) : body_(body), limit_(limit) {}
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  Result<std::size_t> Write(std::string_view data) override;
  // None for 200; else the registered code of the refusal's envelope, or "backup.failed".
  [[nodiscard]] Error refusal() const;

  int status() const { return status_; }
  std::int64_t written() const { return written_; }
  const Error& failed() const { return failed_; }
  const std::string& refused() const { return refused_; }

 private:
  http::Header header_;
  int status_ = 0;
  io::Writer& body_;
  std::int64_t limit_ = 0;
  std::int64_t written_ = 0;
  std::string refused_;
  Error failed_;
};

// "backup.save_failed" with err as its cause, the step and cause logged.
Error nativeSaveTargetFailed(const log::Logger& logger, std::string_view step, const Error& err);
// "backup.file_unreadable" with err as its cause, the step and cause logged.
Error nativeRestoreFileUnreadable(const log::Logger& logger, std::string_view step, const Error& err);

// The staged file read from its start as a whole SQL backup; a file-system error is the step "seek" or
// "readback", a format error is returned as it is.
[[nodiscard]] Error readBackStaged(const log::Logger& logger, int fd);

class NativeBackupTransfers final : public NativeBackupController {
 public:
  explicit NativeBackupTransfers(NativeBackupHandlerSource source, std::optional<log::Logger> logger = std::nullopt)
      : source_(std::move(source)), logger_(logger ? std::move(*logger) : log::Default()) {}
  Result<NativeBackupRestore> RestoreBackup(const Context& ctx, const std::string& path) override;
  Result<NativeBackupSaved> SaveBackup(const Context& ctx, const std::string& name, const std::string& path) override;
  void Wait() override;

  // The handler the source gives now, or its failure.
  Result<std::shared_ptr<http::Handler>> Handler() const;

 private:
  class counted;
  // The handler, "internal.unavailable" when there is none.
  Result<std::shared_ptr<http::Handler>> handler() const;

  NativeBackupHandlerSource source_;
  log::Logger logger_;
  std::mutex mu_;
  std::condition_variable idle_;
  int operations_ = 0;
};

}  // namespace veltrano::app
