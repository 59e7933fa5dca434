/*
 * Brings the running program to the version its server runs. Required starts one background thread
 * that goes through run and attempt: fetch the release description, check version and signature,
 * fetch this platform's package, check its digest, unpack and install. State and ServeHTTP report
 * the phase meanwhile. mu_ guards the source, the state, the failure time and the thread handle,
 * and is not held during fetches, installs or joins. The public fields are read without it, so
 * they must be set before the first Required.
 */
#include "server/app/desktop/client_updater.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "server/app/updates/update_service.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/version/version.h"

namespace veltrano::app {
namespace {

// The server link as the updater's source.
class linkUpdateSource final : public clientUpdateSource {
 public:
  explicit linkUpdateSource(std::shared_ptr<networkclient::Handler> link) : link_(std::move(link)) {}
  Error FetchUpdate(const Context& ctx, std::string_view target,
                    const std::function<Error(http::StreamedResponse&)>& handle) override {
    return link_->FetchUpdate(ctx, target, handle);
  }

 private:
  std::shared_ptr<networkclient::Handler> link_;
};

// At most limit bytes of body; one more is an error.
Result<std::string> readBounded(io::Reader& body, std::int64_t limit) {
  std::string out;
  std::vector<char> buf(16 << 10);
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), errors::kEOF)) return out;
      return Fail(errors::Errorf("%w: %v", updates::kErrUnreachable, n.error()));
    }
    out.append(buf.data(), *n);
    // The check follows the append, so out may pass the limit by up to one 16 KiB buffer before
    // the error. With a limit of 262144, a body of exactly 262144 bytes passes and 262145 fails.
    if (static_cast<std::int64_t>(out.size()) > limit) {
      return Fail(errors::Errorf("%w: the release description is larger than allowed", updates::kErrMalformed));
    }
  }
}

std::string systemTempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

clientUpdater::clientUpdater(std::optional<log::Logger> logger)
    : key(updates::BuiltinKey()),
      running(version::Current().Version),
      platform(updates::CurrentPlatform()),
      install(&installAndRelaunch),
      now(time::SystemClock()),
      log(logger.value_or(log::Default())),
      work(systemTempDir()) {
  state_.Running = running;
}

// The thread works on this object's members, and destroying a std::thread that is still joinable
// ends the process, so the attempt is joined first.
clientUpdater::~clientUpdater() { wait(); }

std::shared_ptr<clientUpdater> newClientUpdater(std::optional<log::Logger> logger) {
  return std::make_shared<clientUpdater>(std::move(logger));
}

void clientUpdater::useSource(std::shared_ptr<networkclient::Handler> link) {
  // The conditional yields a shared_ptr to linkUpdateSource, which converts only to the other
  // overload's parameter, so this does not call itself. A null link clears the source, and
  // Required then starts nothing.
  useSource(link ? std::make_shared<linkUpdateSource>(std::move(link)) : nullptr);
}

void clientUpdater::useSource(std::shared_ptr<clientUpdateSource> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

void clientUpdater::Required(std::string serverVersion) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (!source_) return;
    // "installing" also refuses after a successful attempt, which leaves that phase in place.
    if (state_.Phase == "downloading" || state_.Phase == "installing") return;
    // After a failure at second 0, a call at second 59 is dropped and one at second 60 starts an
    // attempt.
    if (state_.Phase == "failed" && now->Now().Sub(failedAt_) < kClientUpdateBackoff) return;
    state_ = ClientUpdateState{.Phase = "downloading", .Running = running, .Server = serverVersion, .Failure = ""};
    // The attempt before this one has set its last state already; it is only ending.
    finished = std::move(task_);
    // Assigning to a joinable std::thread would end the process, hence the move into finished just
    // before. The new thread may start at once, but attempt waits for mu_ until this block ends.
    task_ = std::thread([this, serverVersion = std::move(serverVersion)] { run(serverVersion); });
  }
  // The old thread may still be writing its failure to the log; joining outside the lock keeps
  // State from waiting for that.
  if (finished.joinable()) finished.join();
}

ClientUpdateState clientUpdater::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void clientUpdater::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return response::MethodNotAllowed(w, {"GET"});
  response::JSON(w, 200, State());
}

void clientUpdater::wait() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock and joined without it: attempt and fail both take mu_, so a join
    // that held it could wait forever.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void clientUpdater::run(const std::string& serverVersion) {
  // Tied to no request and no window: only the link's close ends the fetches earlier.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kClientUpdateLimit);
  const Defer release(cancel);
  auto [code, err] = attempt(ctx, serverVersion);
  if (!code.empty()) fail(code, err);
}

// An empty code means success; any other code goes to fail with its error. The order matters: the
// package is requested only after the signed sums have been verified and found to name it.
std::pair<std::string, Error> clientUpdater::attempt(const Context& ctx, const std::string& serverVersion) {
  using out = std::pair<std::string, Error>;
  std::shared_ptr<clientUpdateSource> source;
  {
    std::lock_guard lock(mu_);
    // The copy keeps this source alive for both fetches even if useSource replaces it meanwhile.
    source = source_;
  }
  if (key.size() != 32) return out{"manual", updates::kErrNoKey};

  clientRelease described;
  Error err = source->FetchUpdate(ctx, kClientReleasePath, [&described](http::StreamedResponse& resp) -> Error {
    auto body = readBounded(*resp.Body, kClientReleaseBytes);
    if (!body) return body.error();
    if (Error bad = json::Unmarshal(*body, described)) return errors::Errorf("%w: %v", updates::kErrMalformed, bad);
    return {};
  });
  if (err) return out{clientFailureOf(err), err};

  auto version = updates::ParseVersion(described.Version);
  if (!version) return out{"unsigned", errors::Errorf("%w: %v", kErrOtherVersion, version.error())};
  // An empty serverVersion skips the comparison. Otherwise a server that reported 1.9.0 but
  // describes 1.9.1 ends here, before any package is fetched.
  if (!serverVersion.empty() && version->String() != serverVersion) return out{"unsigned", kErrOtherVersion};
  auto verified = updates::NewRelease(key, *version, described.Sums, described.Signature);
  if (!verified) return out{clientFailureOf(verified.error()), verified.error()};
  const std::string name = platform.PackageName(*version);
  // The iterator points into verified, which must therefore outlive the package fetch that uses
  // the digest.
  const auto digest = verified->Sums.find(name);
  if (digest == verified->Sums.end()) return out{"unavailable", updates::kErrNoProgram};

  std::string pattern = work + "/veltrano-update-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern must be writable and holds the real
  // name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return out{"install", errors::Errorf("make the update directory in %s: %s", work, std::strerror(errno))};
  }
  const std::string dir = pattern;
  // Runs on every return below, also after a successful install, so install must be done with the
  // program file when it returns.
  const Defer removed([&dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });

  const std::string package = dir + "/" + name;
  const std::string query = net::Values{{"arch", {platform.Arch}}, {"os", {platform.OS}}}.Encode();
  err = source->FetchUpdate(
      ctx, std::string(kClientPackagePath) + "?" + query, [&](http::StreamedResponse& resp) -> Error {
        return updates::WriteVerified(*resp.Body, package, updates::kPackageLimit, digest->second);
      });
  if (err) return out{clientFailureOf(err), err};
  auto program = updates::Extract(package, platform, false, dir);
  if (!program) return out{clientFailureOf(program.error()), program.error()};

  {
    std::lock_guard lock(mu_);
    state_.Phase = "installing";
  }
  log.Info("workstation update: restarting into the server's version", log::String("from", running),
           log::String("to", version->String()));
  // On success the process ends soon; the phase stays "installing" until it does.
  if (Error installed = install(*program)) return out{"install", installed};
  return out{"", Error()};
}

void clientUpdater::fail(const std::string& code, const Error& err) {
  {
    // Phase, code and time change under one lock, so a Required that sees "failed" also sees the
    // time its back-off counts from.
    std::lock_guard lock(mu_);
    state_.Phase = "failed";
    state_.Failure = code;
    failedAt_ = now->Now();
  }
  log.Warn("workstation update: not completed", log::String("failure", code), log::Err(err));
}

std::string clientFailureOf(const Error& err) {
  // These two errors are matched before updateFailureOf gets the rest.
  if (errors::Is(err, networkclient::kErrNoUpdate) || errors::Is(err, updates::kErrNoProgram)) return "unavailable";
  return updateFailureOf(err);
}

}  // namespace veltrano::app
