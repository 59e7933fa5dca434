/*
 * Carries a native file operation from the interface's call to its result. Both bridges first ask
 * begin for the single operation slot and a context, then let their chooser ask the user for a
 * path, and then write or read the file. The context is looked at again after each slow step, so a
 * window that ended is reported as unavailable whatever the dialog or the file returned. The slot
 * is held until the operation's record goes at return, which is what stop waits for.
 */
#include "server/app/desktop/native_file_bridges.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/codec.h"
#include "base/log/log.h"
#include "base/text.h"
#include "server/app/common/fd_io.h"
#include "server/app/native/native_connectionfile.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

Error unavailable() { return apperr::New("internal.unavailable"); }
Error invalid() { return apperr::New("request.invalid_parameter"); }
Error unreadable() { return apperr::New("setup.file_unreadable"); }
Error tooLarge() { return apperr::New("setup.file_too_large"); }

std::string baseName(std::string_view path) { return std::filesystem::path(std::string(path)).filename().string(); }

bool drivePrefixed(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Closes the descriptor on every way out.
struct ownedFd {
  int fd = -1;
  ~ownedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void nativeFileBridge::start(const Context& window) {
  std::lock_guard lock(mu);
  if (stopped || ctx) return;
  auto [derived, cancelDerived] = WithCancel(window);
  ctx = derived;
  cancel = cancelDerived;
}

void nativeFileBridge::stop() {
  std::call_once(once, [this] {
    std::unique_lock lock(mu);
    stopped = true;
    if (cancel) cancel();
    // The wait gives mu up, so the ending operation can take it to lower the count. Calling stop
    // from inside a chooser would wait for that very operation and never return.
    idle.wait(lock, [this] { return operations == 0; });
  });
}

Result<nativeFileBridge::operation> nativeFileBridge::begin(bool dialog) {
  std::lock_guard lock(mu);
  // Tested before busy, so a call made while stop waits for an open dialog is told
  // "internal.unavailable" and not "resource.locked".
  if (stopped || !ctx || ctx->Err() || !dialog) return Fail(unavailable());
  if (busy) return Fail(apperr::New("resource.locked"));
  busy = true;
  ++operations;
  // The pointer holds nothing; a shared_ptr runs its deleter for null as well, once the last copy
  // goes. The deleter uses this, so the bridge must outlive its operations.
  return operation{*ctx, std::shared_ptr<void>(nullptr, [this](void*) {
                     std::lock_guard inner(mu);
                     busy = false;
                     --operations;
                     idle.notify_all();
                   })};
}

Result<std::string> nativeDocumentOf(std::string_view name, std::string_view contents) {
  if (name.empty() || name.size() > kDocumentNameLimit) return Fail(invalid());
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return Fail(invalid());
  // The base name does not see a drive prefix on this system.
  if (drivePrefixed(name) || baseName(name) != name) return Fail(invalid());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || !text::EqualFold(name.substr(dot), ".pdf")) return Fail(invalid());
  // The encoded length is tested before decoding, so an oversized request is never decoded. 32 MiB
  // are 33554432 bytes or 11184811 groups of three, at four characters each 44739244.
  if (contents.empty() || contents.size() > kDocumentContentsLimit) return Fail(invalid());
  auto bytes = codec::Base64Decode(contents);
  if (!bytes || bytes->size() < 5 || !bytes->starts_with("%PDF-")) return Fail(invalid());
  return std::move(*bytes);
}

Result<NativeDocumentSaved> NativeDocumentFiles::SaveDocument(std::string_view name, std::string_view contents) {
  auto op = begin(static_cast<bool>(choose_));
  if (!op) return Fail(op.error());
  const Context& ctx = op->ctx;

  // Checked before the dialog opens, so the user is not asked for a place for a document that
  // would be refused.
  auto bytes = nativeDocumentOf(name, contents);
  if (!bytes) return Fail(bytes.error());
  auto path = choose_(ctx, name);
  // Looked at before the path, so a dialog that failed because the window closed leaves no warning
  // in the log.
  if (ctx.Err()) return Fail(unavailable());
  if (!path) {
    log::Default().Warn("document save: the save dialog failed", log::String("cause", path.error().Text()));
    return Fail(unavailable());
  }
  if (path->empty()) return NativeDocumentSaved{true, ""};
  Error written = writeNativeSelectedFile(ctx, *path, [&](int fd) -> Error {
    fdWriter out(fd);
    auto n = out.Write(std::span<const char>(bytes->data(), bytes->size()));
    return n ? Error() : n.error();
  });
  if (written) {
    if (ctx.Err()) return Fail(unavailable());
    log::Default().Warn("document save: the file could not be written to the chosen location",
                        log::String("cause", written.Text()));
    return Fail(apperr::New("document.save_failed"));
  }
  // Only the last part of the path goes back to the interface, not the directory the user chose.
  return NativeDocumentSaved{false, baseName(*path)};
}

Result<std::string> readSetupFile(const std::string& path) {
  // Not blocking on a FIFO, and never following a link at the chosen path.
  ownedFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return Fail(unreadable());
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer holds for the very file read below. A
  // directory can be opened for reading and is refused here.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(unreadable());
  if (st.st_size > static_cast<off_t>(kSetupFileLimit)) return Fail(tooLarge());
  // One byte more than the limit: a file that grew after fstat fills all 65537 bytes and is
  // refused below instead of being cut off at 65536.
  std::string text(kSetupFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // A read may return less than asked for, so the loop goes on until the end of the file or a
    // full buffer.
    auto n = fdRead(file.fd, std::span<char>(text.data() + got, text.size() - got));
    if (!n) {
      if (errors::Is(n.error(), errors::kEOF)) break;
      return Fail(unreadable());
    }
    got += *n;
  }
  if (got > kSetupFileLimit) return Fail(tooLarge());
  text.resize(got);
  if (!text::ValidUTF8(text)) return Fail(unreadable());
  return text;
}

Result<NativeSetupFileResult> NativeSetupFilesBridge::ChooseSetupFile() {
  auto op = begin(static_cast<bool>(choose_));
  if (!op) return Fail(op.error());
  const Context& ctx = op->ctx;

  auto path = choose_(ctx);
  if (ctx.Err()) return Fail(unavailable());
  if (!path) return Fail(unreadable());
  if (path->empty()) return NativeSetupFileResult{true, "", ""};
  auto contents = readSetupFile(*path);
  // Contents read while the window was ending are dropped.
  if (ctx.Err()) return Fail(unavailable());
  if (!contents) return Fail(contents.error());
  return NativeSetupFileResult{false, baseName(*path), std::move(*contents)};
}

}  // namespace veltrano::app
