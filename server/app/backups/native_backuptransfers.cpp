/*
 * Copies backups out of the server and feeds them back in by calling its own HTTP handler inside
 * the process. SaveBackup streams the download route into a hidden file beside the target and
 * renames it once it is proven complete; RestoreBackup streams the chosen file to the restore
 * route and decodes the answer. transferResponse sits between handler and destination and keeps
 * refusals apart from content. Both transfers are counted under mu_, so that Wait can block until
 * none runs.
 */
#include "server/app/backups/native_backuptransfers.h"

#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/defer.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "base/rand.h"
#include "server/app/common/fd_io.h"
#include "server/app/native/native_window.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/store/sqlbackup/reader.h"

namespace veltrano::app {
namespace {

// The requests never leave the process; the host only makes their addresses absolute.
constexpr std::string_view kTransferOrigin = "http://native-backup.invalid";
constexpr std::string_view kBackupsPath = "/api/v1/server-management/backups/";

Error unavailable(Error cause) { return apperr::New("internal.unavailable").Wrap(std::move(cause)); }
Error failed(Error cause = {}) { return apperr::New("backup.failed").Wrap(std::move(cause)); }

// Reads a file descriptor in the caller's chunks; the first failure is kept so that it can be told apart
// from what a reader above makes of the bytes. An ended context stops the stream.
class fdReader final : public io::Reader {
 public:
  explicit fdReader(int fd, std::optional<Context> ctx = std::nullopt) : fd_(fd), ctx_(std::move(ctx)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (ctx_) {
      // An ended context is returned but not kept in failure_, which is reserved for errors of the
      // file itself.
      if (Error err = ctx_->Err()) return Fail(err);
    }
    // Answered without touching the file, so a read of nothing is not taken for its end.
    if (buf.empty()) return std::size_t{0};
    auto n = fdRead(fd_, buf);
    if (!n && n.error() != errors::kEOF) failure_ = n.error();
    return n;
  }
  const Error& failure() const { return failure_; }

 private:
  int fd_;
  std::optional<Context> ctx_;
  Error failure_;
};

class bufferWriter final : public io::Writer {
 public:
  Result<std::size_t> Write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return data.size();
  }
  std::string text;
};

struct errorCode {
  std::string Code;
  static void JsonFields(json::Fields<errorCode>& f) { f.Field("code", &errorCode::Code); }
};
struct errorEnvelope {
  errorCode Err;
  static void JsonFields(json::Fields<errorEnvelope>& f) { f.Field("error", &errorEnvelope::Err); }
};

// A decimal 64-bit length, digits only.
std::optional<std::int64_t> declaredLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first foreign character: "12a" gives 12 with end at the "a", so it is
  // refused. It also accepts a minus sign, hence the separate check for "-5". A number beyond 64
  // bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return n;
}

// A request to one of the window's backup routes, bound to ctx and without a peer address.
Result<http::Request> transferRequest(const Context& ctx, std::string_view method, const std::string& path) {
  auto u = net::ParseRequestURI(std::string(kTransferOrigin) + path);
  if (!u) return Fail(u.error());
  http::Request r;
  r.Method = std::string(method);
  r.URL = std::move(*u);
  r.RequestURI = r.URL.RequestURI();
  r.Host = r.URL.Host;
  r.RemoteAddr.clear();
  r.SetContext(ctx);
  return r;
}

}  // namespace

NativeBackupHandlerSource WithWindowCookies(NativeBackupHandlerSource source, std::shared_ptr<http::CookieJar> jar) {
  // The source is asked again on every call, so the jar is shared with each wrapper rather than
  // moved into the first.
  return [source = std::move(source), jar = std::move(jar)]() -> Result<std::shared_ptr<http::Handler>> {
    if (!source) return Fail(kErrNoNativeBackups);
    auto h = source();
    // An error or an empty handler passes through unwrapped for the caller to judge.
    if (!h || !*h) return h;
    return std::shared_ptr<http::Handler>(std::make_shared<desktopCookieHandler>(std::move(*h), jar));
  };
}

void transferResponse::WriteHeader(int code) {
  // The first status wins, as in an ordinary HTTP response; later ones are ignored.
  if (status_ == 0) status_ = code;
}

Result<std::size_t> transferResponse::Write(std::string_view data) {
  // A body without a status means 200, the HTTP convention.
  if (status_ == 0) status_ = 200;
  if (status_ != 200) {
    // An error body is kept aside for refusal and never reaches the destination. Beyond the limit
    // it is dropped, yet reported as written so that the handler can finish normally.
    if (static_cast<std::int64_t>(refused_.size()) < kTransferAnswerLimit) refused_.append(data);
    return data.size();
  }
  // A limit of 0 means none. A chunk that would cross the limit is refused whole: with a limit of
  // 100 and 90 written, 10 more bytes fit, while 20 would make 110 and none of them are written.
  if (limit_ > 0 && written_ + static_cast<std::int64_t>(data.size()) > limit_) {
    if (!failed_) failed_ = kErrAnswerTooLarge;
    return Fail(kErrAnswerTooLarge);
  }
  auto n = body_.Write(std::span<const char>(data.data(), data.size()));
  if (!n) {
    // The first failure is kept for failed(), since the handler may ignore the error returned here
    // or replace it with its own.
    if (!failed_) failed_ = n.error();
    return n;
  }
  written_ += static_cast<std::int64_t>(*n);
  return n;
}

Error transferResponse::refusal() const {
  // A handler that never answered leaves the status at 0 and counts as a refusal too.
  if (status_ == 200) return {};
  errorEnvelope envelope;
  // Unmarshal returns an Error, so the negation means the body was decoded. The code inside is
  // passed on only if the registry knows it; otherwise the general backup.failed stands.
  if (!json::Unmarshal(refused_, envelope, json::DecodeOptions::Lenient()) && !envelope.Err.Code.empty() &&
      apperr::StatusFor(envelope.Err.Code)) {
    return apperr::New(envelope.Err.Code);
  }
  return apperr::New("backup.failed");
}

Error nativeSaveTargetFailed(const log::Logger& logger, std::string_view step, const Error& err) {
  logger.Warn("native backup: the copy could not be written to the chosen location",
              log::String("step", std::string(step)), log::String("cause", err.Text()));
  return apperr::New("backup.save_failed").Wrap(err);
}

Error nativeRestoreFileUnreadable(const log::Logger& logger, std::string_view step, const Error& err) {
  logger.Warn("native restore: the chosen backup file cannot be opened", log::String("step", std::string(step)),
              log::String("cause", err.Text()));
  return apperr::New("backup.file_unreadable").Wrap(err);
}

Error readBackStaged(const log::Logger& logger, int fd) {
  // The descriptor stands at the end after writing and has to be rewound before the copy can be
  // read.
  if (::lseek(fd, 0, SEEK_SET) != 0) return nativeSaveTargetFailed(logger, "seek", errors::FromErrno(errno));
  fdReader in(fd);
  auto read = store::sqlbackup::Read(in, nullptr);
  if (read) return {};
  // Tells a disk that could not be read from a copy whose content the backup reader rejects. The
  // first is a failure of the chosen location, the second keeps the reader's own error.
  if (in.failure()) return nativeSaveTargetFailed(logger, "readback", in.failure());
  return read.error();
}

class NativeBackupTransfers::counted {
 public:
  explicit counted(NativeBackupTransfers* t) : t_(t) {
    std::lock_guard lock(t_->mu_);
    ++t_->operations_;
  }
  ~counted() {
    std::lock_guard lock(t_->mu_);
    if (--t_->operations_ == 0) t_->idle_.notify_all();
  }
  counted(const counted&) = delete;
  counted& operator=(const counted&) = delete;

 private:
  NativeBackupTransfers* t_;
};

void NativeBackupTransfers::Wait() {
  std::unique_lock lock(mu_);
  // The condition is tested again after each wake-up, so a new transfer that begins in between
  // prolongs the wait.
  idle_.wait(lock, [this] { return operations_ == 0; });
}

Result<std::shared_ptr<http::Handler>> NativeBackupTransfers::Handler() const {
  if (!source_) return Fail(kErrNoNativeBackups);
  return source_();
}

Result<std::shared_ptr<http::Handler>> NativeBackupTransfers::handler() const {
  auto h = Handler();
  if (!h) return Fail(unavailable(h.error()));
  if (!*h) return Fail(unavailable(errors::New("no handler")));
  return h;
}

Result<NativeBackupSaved> NativeBackupTransfers::SaveBackup(const Context& ctx, const std::string& name,
                                                            const std::string& path) {
  // Declared first and so destroyed last: the transfer still counts while the cleanup below closes
  // and removes the file.
  counted transfer(this);
  auto h = handler();
  if (!h) return Fail(h.error());

  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  auto token = rand::HexToken(8);
  if (!token) return Fail(nativeSaveTargetFailed(logger_, "create", token.error()));
  // The working file lies in the target's own folder because rename cannot cross file systems. For
  // "/media/copy.sql" it is "/media/.copy.sql." plus the token and ".part". The random token keeps
  // two saves to the same target apart.
  const std::string staged = (folder / ("." + target.filename().string() + "." + *token + ".part")).string();
  // Owner-only: the copy leaves the group-shared backups folder for a place the administrator picked.
  int fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(nativeSaveTargetFailed(logger_, "create", errors::FromErrno(errno)));
  bool renamed = false;
  // Covers each early return below. fd is -1 once the file is closed, and renamed stops the
  // removal once the copy has its final name.
  Defer cleanup([&] {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(staged.c_str());
  });

  // The escaping keeps the name a single segment of the route.
  auto request = transferRequest(ctx, "GET", std::string(kBackupsPath) + net::PathEscape(name) + "/file");
  if (!request) return Fail(request.error());
  fdWriter file(fd);
  transferResponse answer(file, 0);
  Error served = http::ServeInProcessStream(**h, std::move(*request), answer);
  // The order of these checks decides which cause is reported. A refusal comes first because
  // nothing of it was written, then a failed write to the disk, and only then the handler's own
  // error, which may merely follow from that write.
  if (Error refused = answer.refusal()) return Fail(refused);
  if (answer.failed()) return Fail(nativeSaveTargetFailed(logger_, "write", answer.failed()));
  if (served) return Fail(served);
  // A status of 200 is sent before the body, so it cannot prove that the stream was whole. A
  // missing length or a single byte too few fails the save.
  auto length = declaredLength(answer.Header().Get("Content-Length"));
  if (!length || *length != answer.written()) return Fail(kErrBackupIncomplete);

  // Synced before the rename, so that the final name does not come to stand for data that never
  // reached the disk.
  if (::fsync(fd) != 0) return Fail(nativeSaveTargetFailed(logger_, "sync", errors::FromErrno(errno)));
  if (Error err = readBackStaged(logger_, fd)) return Fail(err);
  const int closing = fd;
  // Cleared before closing, even if close fails: a second close could hit a descriptor that
  // another thread has just been given.
  fd = -1;
  if (::close(closing) != 0) return Fail(nativeSaveTargetFailed(logger_, "close", errors::FromErrno(errno)));
  // Replaces an existing file in one step. Until here a failure leaves the earlier file at the
  // target as it was.
  if (::rename(staged.c_str(), path.c_str()) != 0)
    return Fail(nativeSaveTargetFailed(logger_, "rename", errors::FromErrno(errno)));
  renamed = true;
  // The new name survives a power loss once the folder is on the disk too; the copy is complete anyway.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return NativeBackupSaved{false, "", answer.written()};
}

Result<NativeBackupRestore> NativeBackupTransfers::RestoreBackup(const Context& ctx, const std::string& path) {
  counted transfer(this);
  auto h = handler();
  if (!h) return Fail(h.error());

  // Without blocking: a chosen pipe must not hang the open before it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(nativeRestoreFileUnreadable(logger_, "open", errors::FromErrno(errno)));
  Defer closeFile([fd] { ::close(fd); });
  struct stat st {};
  // Asks the open descriptor, not the path, so the file examined is the one that gets read.
  if (::fstat(fd, &st) != 0) return Fail(nativeRestoreFileUnreadable(logger_, "stat", errors::FromErrno(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(apperr::New("backup.invalid_file"));
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  auto request = transferRequest(ctx, "POST", std::string(kBackupsPath) + "restore");
  if (!request) return Fail(request.error());
  // The file streams in the reader's chunks; the window shell's whole-body path is never involved.
  request->SetBody(std::make_shared<fdReader>(fd, ctx));
  // Taken from the same fstat, so the route knows the length before the first chunk arrives.
  request->ContentLength = static_cast<std::int64_t>(st.st_size);
  request->Header.Set("Content-Type", "application/sql");
  bufferWriter buffer;
  // The answer is held in memory, hence the limit here, while the save above streams to disk
  // without one.
  transferResponse answer(buffer, kTransferAnswerLimit);
  Error served = http::ServeInProcessStream(**h, std::move(*request), answer);
  // The route's own code takes precedence; the failures after it all become backup.failed with
  // their cause wrapped.
  if (Error refused = answer.refusal()) return Fail(refused);
  if (served) return Fail(failed(served));
  if (answer.failed()) return Fail(failed(answer.failed()));
  NativeRestoreResult result;
  if (Error err = json::Unmarshal(buffer.text, result)) return Fail(failed(err));
  return NativeBackupRestore{false, "", std::move(result)};
}

}  // namespace veltrano::app
