// The window's backup transfers end to end: the bridge over the real transfers, through the continuation
// and the window's cookie jar, into the backup routes of the administration surface (its local-only guard
// and a signed-in administrator) served in process over the SQL backup service on PostgreSQL; the chosen
// files in temp folders, and for the file-system faults a tmpfs of the test's own mount namespace.
#include "server/app/backups/native_backuptransfers.h"

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The AddressSanitizer runtime provides this symbol, so it is declared only in builds that link
// that runtime.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base/json/record.h"
#include "server/app/backups/sql_backups.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/common/testlog_test.h"
#include "server/app/native/native_continuation.h"
#include "server/app/native/native_window.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/servermanagementtest_test.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using testing::makeTempDir;
using testing::namesIn;
using testing::onTmpfs;
using testing::readText;
using testing::writeFile;

// Key of the source service. SetUp gives the restoring service 32 bytes of 'b' instead, so the
// round trip runs between services with different master keys.
const std::string kMasterKey(32, 'k');
// Expected both while an installation is pending and after the continuation has been closed.
constexpr std::string_view kSetupRequired = "app: native installation setup must finish before runtime startup";

// Whether a warning named the step.
bool loggedStep(log::Recorder& rec, std::string_view message, std::string_view step) {
  // The records are shared with the loggers built on this recorder, so its own mutex is held over
  // the whole scan.
  std::lock_guard lock(rec.mu);
  // Nothing clears the records between calls, so a match may stem from any earlier transfer of the
  // same test. The message must match exactly.
  for (const auto& r : rec.records) {
    if (r.message != message) continue;
    for (const auto& a : r.attrs)
      if (a.key == "step" && a.value.Text() == step) return true;
  }
  return false;
}

// The current heap in use, for the bound on the transfer's own buffers.
std::int64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // Counts live allocations, so the value falls again when a buffer is freed.
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  // Without the sanitizer the figure is the highest resident size so far, which never falls. The
  // difference of two calls is then how far the peak rose between them.
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB, hence the factor to bytes.
  return static_cast<std::int64_t>(u.ru_maxrss) * 1024;
#endif
}

// The backups behind the routes: downloads from the source installation, restores into the empty target.
class serviceRoutes final : public httpapi::ServerBackups {
 public:
  serviceRoutes(std::shared_ptr<sqlBackups> source, std::shared_ptr<sqlBackups> target)
      : source_(std::move(source)), target_(std::move(target)) {}
  Result<httpapi::ServerBackup> Create(const Context& ctx) override { return source_->Create(ctx); }
  Result<std::vector<httpapi::ServerBackup>> List(const Context& ctx) override { return source_->List(ctx); }
  Result<httpapi::ServerBackupDownload> Open(const Context& ctx, std::string_view name) override {
    return source_->Open(ctx, name);
  }
  // The one call that goes to the target. The source already holds the pharmacy, and a restore
  // into a filled installation is refused.
  Result<httpapi::ServerRestoreResult> Restore(const Context& ctx, io::Reader* stream) override {
    return target_->Restore(ctx, stream);
  }
  Result<std::string> SecondaryFolder(const Context& ctx) override { return source_->SecondaryFolder(ctx); }
  Error SetSecondaryFolder(const Context& ctx, std::string_view path) override {
    return source_->SetSecondaryFolder(ctx, path);
  }
  Result<httpapi::ServerBackupStatus> Status(const Context& ctx) override { return source_->Status(ctx); }

 private:
  std::shared_ptr<sqlBackups> source_, target_;
};

// The routes' answers with their "Content-Length" taken out.
std::shared_ptr<http::Handler> withoutLength(std::shared_ptr<http::Handler> next) {
  // Wraps the real writer for one request. The length has to go before a call is passed on,
  // because the headers may leave with the status or the first byte.
  class lengthless final : public http::ResponseWriter {
   public:
    explicit lengthless(http::ResponseWriter& w) : w_(w) {}
    http::Header& Header() override { return w_.Header(); }
    void WriteHeader(int code) override {
      w_.Header().Del("Content-Length");
      w_.WriteHeader(code);
    }
    // A handler may write without ever calling WriteHeader, so the header is removed here too;
    // removing it again on later writes changes nothing.
    Result<std::size_t> Write(std::string_view data) override {
      w_.Header().Del("Content-Length");
      return w_.Write(data);
    }

   private:
    http::ResponseWriter& w_;
  };
  // The wrapper lives on the stack of this call and holds a reference to w, so next must be done
  // with it when ServeHTTP returns.
  return http::MakeHandler([next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    lengthless stripped(w);
    next->ServeHTTP(stripped, r);
  });
}

// An activated server whose window handler serves the backup routes.
class windowServer final : public NativeServerRuntime {
 public:
  explicit windowServer(std::shared_ptr<http::Handler> window, bool offersBackups = true)
      : window_(std::move(window)), offers_(offersBackups) {}
  Error Close() override { return {}; }
  std::shared_ptr<http::Handler> Handler() const override { return window_; }
  // Blocks until the context ends and then reports success, so the server counts as running for as
  // long as the continuation wants it.
  Error Serve(const Context& ctx) override {
    ctx.Wait();
    return {};
  }
  std::shared_ptr<NativeBackupTransfers> Backups(const Config&) const override {
    // A null result stands for a server without backups; the continuation turns it into
    // kErrNoNativeBackups.
    if (!offers_) return nullptr;
    // Gives the bare window handler without a cookie jar. A test that needs the session puts
    // WithWindowCookies around the outside.
    return std::make_shared<NativeBackupTransfers>(
        [h = window_]() -> Result<std::shared_ptr<http::Handler>> { return h; });
  }

 private:
  std::shared_ptr<http::Handler> window_;
  bool offers_;
};

// Builds a continuation whose configuration loads without error, so it goes straight to the given
// server instead of a pending installation. NewServer ignores its options and hands out that same
// server.
Result<std::shared_ptr<NativeServerContinuation>> continuationOver(std::shared_ptr<NativeServerRuntime> server) {
  NativeServerStartup s;
  s.LoadConfig = [](Config&) { return Error(); };
  s.NewServer = [server](const nativeServerOptions&) -> Result<std::shared_ptr<NativeServerRuntime>> { return server; };
  s.OpenLogSink = [](const Config&, std::shared_ptr<io::Writer> out) {
    LogSink sink;
    sink.Writer = std::move(out);
    return sink;
  };
  return NewNativeServerContinuation(std::move(s));
}

// Each test starts with a source installation holding one pharmacy's data, a finished backup of
// it, an empty target with its own backup service, and a jar that already carries an
// administrator's session.
class TransfersPg : public httpapi::smhttptest::ServerAdministration {
 protected:
  void SetUp() override {
    ServerAdministration::SetUp();
    // GoogleTest still runs TearDown after this early return, which is why TearDown checks target_
    // and base_ before using them.
    if (IsSkipped() || HasFatalFailure()) return;
    install();
    base_ = makeTempDir("vt-transfers");
    ASSERT_FALSE(base_.empty());
    chosen_ = base_ + "/chosen";
    ASSERT_TRUE(fs::create_directory(chosen_));
    // The documents and journal entries must be stored before Create below, since the restore test
    // counts them: one batch and two protocol entries.
    Put(store::kSettings, "settings", R"({"pharmacy":{"name":"Markt"}})");
    Put(store::kBatches, "b1", R"({"orderNumber":"A-7"})");
    // Larger than the 64 KiB tmpfs of the full-disk case.
    Put(store::kProducts, "big", "{\"text\":\"" + std::string(200 * 1024, 'x') + "\"}");
    // Two entries on one stream, one JSON and one plain text, so the backup has to carry payloads
    // of either form.
    for (std::string payload : {R"({"kind":"fill","n":1})", "weighed 10 g"}) {
      auto e = store_->Journal().Append(Context(), tenant_, "fill:7", payload);
      ASSERT_TRUE(e) << e.error().Text();
    }
    source_ = service(store_, base_ + "/backups", kMasterKey);
    auto made = source_->Create(Context());
    ASSERT_TRUE(made) << made.error().Text();
    name_ = made->Name;
    // The bytes on the server's disk are the reference that saved copies are compared with.
    backup_ = readText(base_ + "/backups/" + name_);
    target_ = OpenTarget(cipher_);
    ASSERT_TRUE(target_);
    restoring_ = service(target_, base_ + "/target", std::string(32, 'b'));
    // The administrator signs in through the window, whose jar keeps the session for the transfers.
    auto signedIn = http::ServeInProcess(*std::make_shared<desktopCookieHandler>(routes(), jar_),
                                         request("POST", "/api/v1/server-management/login", loginBody()));
    // Success here only says that the in-process call went through; whether the login was accepted
    // shows in the 204 below.
    ASSERT_TRUE(signedIn) << signedIn.error().Text();
    ASSERT_EQ(signedIn->Code, 204) << signedIn->Body;
  }
  // The target store is closed before its files' folder goes, and the base fixture is torn down
  // last.
  void TearDown() override {
    if (target_) (void)target_->Close();
    if (!base_.empty()) fs::remove_all(base_);
    ServerAdministration::TearDown();
  }
  // Both services share the fake clock and the recorder, so backup times are fixed and their log
  // lines end up in rec_.
  std::shared_ptr<sqlBackups> service(std::shared_ptr<store::Store> s, const std::string& dir, std::string key) {
    auto b = newSQLBackups(std::move(s), dir, false, key, clock_, log::Logger(rec_), 0);
    // Replaces the scope lookup with a fixed pair, the platform and the test's pharmacy, so that
    // both services work on the same scopes.
    b->scopes = [pharmacy = tenant_](const Context&) -> Result<std::vector<tenant::ID>> {
      return std::vector<tenant::ID>{tenant::PlatformScope, pharmacy};
    };
    return b;
  }
  void Put(const store::Collection& c, std::string id, std::string payload) {
    auto r =
        store_->Documents().Put(Context(), tenant_, c, store::PutRequest{std::move(id), std::move(payload), {}, -1});
    // A failed assertion leaves only this helper; the caller runs on with the failure recorded.
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The administration surface of the window over backups.
  std::shared_ptr<http::Handler> surfaceOver(std::shared_ptr<httpapi::ServerBackups> backups) {
    // The backups have to be in options_ before build() runs, as the handler returned is the one
    // it leaves in handler_.
    options_.ServerBackups = std::move(backups);
    build();
    return handler_;
  }
  // Each call builds the surface anew over the same two services. The session from SetUp stays
  // good across these rebuilds, so tests may call this repeatedly without signing in again.
  std::shared_ptr<http::Handler> routes() { return surfaceOver(std::make_shared<serviceRoutes>(source_, restoring_)); }
  // The window's handler source as the server program builds it: behind the window's cookie jar.
  NativeBackupHandlerSource windowSource(std::shared_ptr<http::Handler> h) {
    return WithWindowCookies([h] { return Result<std::shared_ptr<http::Handler>>(h); }, jar_);
  }
  // Logs into rec_, where loggedStep looks for the failing step.
  NativeBackupTransfers transfersOver(std::shared_ptr<http::Handler> h) {
    return NativeBackupTransfers(windowSource(std::move(h)), log::Logger(rec_));
  }
  // The working files a save left in folder.
  static std::set<std::string> staged(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& n : namesIn(folder))
      if (n.ends_with(".part")) out.insert(n);
    return out;
  }

  // base_ is the temp root, chosen_ the folder the user would pick, name_ the backup's name on the
  // server and backup_ its content.
  std::string base_, chosen_, name_, backup_;
  // The 999 milliseconds show whether an instant keeps its fraction on the way through backup,
  // restore and answer.
  std::shared_ptr<time::FakeClock> clock_ =
      std::make_shared<time::FakeClock>(time::Date(2026, 3, 10, 12, 0, 0, 999000000));
  std::shared_ptr<log::Recorder> rec_ = std::make_shared<log::Recorder>();
  std::shared_ptr<sqlBackups> source_, restoring_;
  std::shared_ptr<store::Store> target_;
  std::shared_ptr<http::CookieJar> jar_ = std::make_shared<http::MemoryCookieJar>();
};

TEST_F(TransfersPg, SaveAndRestoreRunThroughTheBridgeAndTheContinuation) {
  auto c = continuationOver(std::make_shared<windowServer>(routes()));
  ASSERT_TRUE(c) << c.error().Text();
  const std::string saved = chosen_ + "/copy.sql";
  NativeBackupDialogs dialogs;
  // The dialog is offered the server's name, but the path it returns decides the local one, so
  // later answers say copy.sql.
  dialogs.Save = [&](const Context&, const std::string& name) -> Result<std::string> {
    EXPECT_EQ(name, name_);
    return saved;
  };
  // Restores the very file the save wrote, which makes the test a full round trip.
  dialogs.Open = [&](const Context&) -> Result<std::string> { return saved; };
  // The source asks the continuation for its handler whenever it is called, so a transfer follows
  // the continuation's present state and not the state at construction.
  auto transfers = std::make_shared<NativeBackupTransfers>(
      WithWindowCookies([c = *c] { return c->Backups()->Handler(); }, jar_), (*c)->Logger());
  NativeBackupBridge bridge(transfers, dialogs, &(*c)->Logger());
  bridge.startup(Context());

  auto copy = bridge.SaveBackupAs(name_);
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(json::Marshal(*copy).value_or(""),
            R"({"canceled":false,"fileName":"copy.sql","sizeBytes":)" + std::to_string(backup_.size()) + "}");
  EXPECT_EQ(readText(saved), backup_);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The mask drops the file type bits. A backup holds the pharmacy's data, so only its owner may
  // read the copy.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(staged(chosen_).empty());

  auto restored = bridge.RestoreFromFile();
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(restored->FileName, "copy.sql");
  ASSERT_TRUE(restored->Result);
  EXPECT_EQ(restored->Result->Pharmacy, tenant_.String());
  EXPECT_EQ(restored->Result->ProtocolEntries, 2);
  EXPECT_EQ(restored->Result->Restored.at("batches"), 1);
  EXPECT_EQ(restored->Result->BackupCreatedAt, "2026-03-10T12:00:00.999Z") << "the API's instant, to the millisecond";
  // The target now holds the pharmacy: a second restore is refused by the route with its code.
  auto again = bridge.RestoreFromFile();
  EXPECT_EQ(again.error().Text(), "backup.installation_not_empty");
  bridge.stop();

  // An Error is true when it holds a failure, so this expects a successful close.
  EXPECT_FALSE((*c)->Close());
  auto closed = (*c)->Backups()->Handler();
  EXPECT_EQ(closed.error().Text(), kSetupRequired);
}

TEST(ContinuationBackups, TheHandlerFollowsTheContinuation) {
  // Before a server: the installation is pending.
  NativeServerStartup pending;
  // This particular error is what makes the continuation pending, with the installation handler
  // served in place of a server.
  pending.LoadConfig = [](Config&) { return Error(std::make_shared<NativeSetupRequired>()); };
  pending.BuildInstallationHandler = []() -> Result<std::shared_ptr<http::Handler>> { return http::NotFoundHandler(); };
  auto c = NewNativeServerContinuation(pending);
  ASSERT_TRUE(c) << c.error().Text();
  auto transfers = (*c)->Backups();
  // Handler() passes the cause on as it is, while SaveBackup below turns the same condition into
  // the coded "internal.unavailable".
  EXPECT_EQ(transfers->Handler().error().Text(), kSetupRequired);
  auto save = transfers->SaveBackup(Context(), "veltrano-manual-20260310-120000.sql", "/tmp/unused.sql");
  EXPECT_TRUE(apperr::HasCode(save.error(), "internal.unavailable")) << save.error().Text();
  EXPECT_FALSE((*c)->Close());

  // A server without backups.
  auto bare = continuationOver(std::make_shared<windowServer>(http::NotFoundHandler(), false));
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ((*bare)->Backups()->Handler().error(), kErrNoNativeBackups);
  EXPECT_FALSE((*bare)->Close());
}

TEST_F(TransfersPg, SaveFailuresNeverTouchTheChosenPath) {
  const std::string target = chosen_ + "/copy.sql";
  // The old content is the witness: each failing save below aims at this path and must leave it
  // unchanged.
  writeFile(target, "the older copy");

  // No length on the download.
  auto unmeasured = transfersOver(withoutLength(routes())).SaveBackup(Context(), name_, target);
  // The transfers return the plain error here; the bridge below shows the same failure to the
  // window as "backup.failed".
  EXPECT_EQ(unmeasured.error(), kErrBackupIncomplete);
  NativeBackupDialogs dialogs;
  dialogs.Save = [&](const Context&, const std::string&) -> Result<std::string> { return chosen_ + "/fresh.sql"; };
  NativeBackupBridge bridge(std::make_shared<NativeBackupTransfers>(windowSource(withoutLength(routes()))), dialogs,
                            nullptr);
  bridge.startup(Context());
  EXPECT_EQ(bridge.SaveBackupAs(name_).error().Text(), "backup.failed");
  EXPECT_FALSE(fs::exists(chosen_ + "/fresh.sql"));

  // A download of the right length that is no complete backup: the read-back refuses before the rename.
  auto damaged = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    // "not a backup" is exactly 12 bytes, so the length check passes and only the read-back can
    // refuse the download.
    w.Header().Set("Content-Length", "12");
    (void)w.Write("not a backup");
  });
  auto refused = transfersOver(damaged).SaveBackup(Context(), name_, target);
  ASSERT_FALSE(refused);
  // apperr::From finds no coded error here, which tells a format error from a "backup.save_failed"
  // of the file system.
  EXPECT_FALSE(apperr::From(refused.error())) << "a format error passes as it is: " << refused.error().Text();

  // Without the window's session the administration routes refuse the transfer.
  auto anonymous = NativeBackupTransfers([h = routes()] {
                     return Result<std::shared_ptr<http::Handler>>(h);
                   }).SaveBackup(Context(), name_, target);
  EXPECT_TRUE(apperr::HasCode(anonymous.error(), "auth.required")) << anonymous.error().Text();

  // A route refusal passes with its code.
  auto missing = transfersOver(routes()).SaveBackup(Context(), "veltrano-manual-20990101-000000.sql", target);
  EXPECT_TRUE(apperr::HasCode(missing.error(), "resource.not_found")) << missing.error().Text();
  EXPECT_EQ(readText(target), "the older copy");
  EXPECT_TRUE(staged(chosen_).empty());

  // A good download replaces the file.
  auto saved = transfersOver(routes()).SaveBackup(Context(), name_, target);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->SizeBytes, static_cast<std::int64_t>(backup_.size()));
  EXPECT_EQ(readText(target), backup_);
  // The exact folder content also rules out a leftover staging file and the fresh.sql of the
  // failed bridge save.
  EXPECT_EQ(namesIn(chosen_), std::set<std::string>{"copy.sql"});
}

TEST_F(TransfersPg, SaveTargetFaultsNameTheirStep) {
  const std::string target = chosen_ + "/copy.sql";
  // The stored product alone has 200 KiB of text, far more than the 64 KiB of this mount. The
  // server's own backup lies outside it, so only the destination runs out of space.
  const bool full = onTmpfs(chosen_, "size=64k,mode=0700", 0, [&] {
    writeFile(target, "the older copy");
    auto saved = transfersOver(routes()).SaveBackup(Context(), name_, target);
    EXPECT_TRUE(apperr::HasCode(saved.error(), "backup.save_failed")) << saved.error().Text();
    const std::string message = "native backup: the copy could not be written to the chosen location";
    // A file system may report the shortage at the write or only when data is flushed, so either
    // step is right.
    EXPECT_TRUE(loggedStep(*rec_, message, "write") || loggedStep(*rec_, message, "sync"));
    EXPECT_EQ(readText(target), "the older copy");
    EXPECT_EQ(namesIn(chosen_), std::set<std::string>{"copy.sql"});
  });
  // False means the mount could not be made, so the test is skipped rather than failed. Once it
  // has worked, the second mount is required to work as well.
  if (!full) GTEST_SKIP() << "needs root and a mount namespace";
  ASSERT_TRUE(onTmpfs(chosen_, "mode=0700", MS_RDONLY, [&] {
    auto saved = transfersOver(routes()).SaveBackup(Context(), name_, target);
    EXPECT_TRUE(apperr::HasCode(saved.error(), "backup.save_failed")) << saved.error().Text();
    // On a read-only mount the save stops at its first step, creating the staging file, before any
    // byte is written.
    EXPECT_TRUE(loggedStep(*rec_, "native backup: the copy could not be written to the chosen location", "create"));
    EXPECT_TRUE(namesIn(chosen_).empty());
  }));
}

TEST_F(TransfersPg, RestoreRefusals) {
  auto transfers = transfersOver(routes());
  // A path of the wrong kind, here a folder, is "backup.invalid_file"; a path that cannot be
  // opened is "backup.file_unreadable" further down.
  EXPECT_TRUE(apperr::HasCode(transfers.RestoreBackup(Context(), chosen_).error(), "backup.invalid_file"));
  const std::string pipe = chosen_ + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_TRUE(apperr::HasCode(transfers.RestoreBackup(Context(), pipe).error(), "backup.invalid_file"))
      << "a pipe is refused without waiting for a writer";
  EXPECT_TRUE(
      apperr::HasCode(transfers.RestoreBackup(Context(), chosen_ + "/gone.sql").error(), "backup.file_unreadable"));
  EXPECT_TRUE(loggedStep(*rec_, "native restore: the chosen backup file cannot be opened", "open"));

  const std::string file = chosen_ + "/upload.sql";
  writeFile(file, backup_);
  // Holding the service's operation lock stands in for a running backup or restore. The restore
  // must answer at once: if it waited for the lock, this thread would block itself for good.
  restoring_->operation.lock();
  auto busy = transfers.RestoreBackup(Context(), file);
  restoring_->operation.unlock();
  EXPECT_TRUE(apperr::HasCode(busy.error(), "backup.busy")) << busy.error().Text();
}

// A handler that answers with status and body written in chunks of 64 KiB.
std::shared_ptr<http::Handler> answering(int status, std::string body) {
  // Status and body are captured by value because the handler outlives this call. It drains the
  // upload first, so the answer comes after the whole file has been sent.
  return http::MakeHandler([status, body](http::ResponseWriter& w, http::Request& r) {
    (void)r.ReadAll();
    w.WriteHeader(status);
    for (std::size_t at = 0; at < body.size(); at += 65536) (void)w.Write(std::string_view(body).substr(at, 65536));
  });
}

TEST(NativeRestoreAnswers, RefusalsAndAnswersAreBoundedAndCoded) {
  const std::string dir = makeTempDir("vt-restore-answers");
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/upload.sql";
  writeFile(file, "some backup");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
  };
  // 8 MiB of blanks. White space after a JSON value is legal, so the envelope still parses when
  // the kept body is cut short.
  const std::string huge(8 << 20, ' ');
  // The oversized answer has 15 + 70000 + 1 = 70016 bytes: the first chunk of 65536 just fits the
  // limit, and the remaining 4480 go over it. Its JSON is otherwise valid, so size alone is the
  // reason for refusal.
  const std::vector<Case> cases = {
      {"a refusal of several megabytes, envelope first", 409, R"({"error":{"code":"backup.busy"}})" + huge,
       "backup.busy"},
      {"an unregistered code", 409, R"({"error":{"code":"backup.unheard_of"}})", "backup.failed"},
      {"an empty code", 400, R"({"error":{"code":""}})", "backup.failed"},
      {"no envelope", 500, "gateway trouble", "backup.failed"},
      {"an answer over 64 KiB", 200, R"({"pharmacy":"p")" + std::string(70000, ' ') + "}", "backup.failed"},
      {"an answer that is not the result", 200, R"(["pharmacy"])", "backup.failed"},
  };
  for (const auto& c : cases) {
    // These handlers have no sign-in guard, so the source needs no cookie jar.
    NativeBackupTransfers t([h = answering(c.status, c.body)] { return Result<std::shared_ptr<http::Handler>>(h); });
    auto r = t.RestoreBackup(Context(), file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(apperr::From(r.error())->Code(), c.want) << c.name;
  }
  fs::remove_all(dir);
}

TEST(NativeTransferResponse, StatusLimitAndRefusedBody) {
  struct sink final : io::Writer {
    Result<std::size_t> Write(std::span<const char> d) override {
      text.append(d.data(), d.size());
      return d.size();
    }
    std::string text;
  };
  sink ok;
  // With a limit of 8 the first 5 bytes fit; 4 more would make 9, so that write is refused whole.
  transferResponse w(ok, 8);
  w.WriteHeader(200);
  w.WriteHeader(500);
  EXPECT_EQ(w.status(), 200) << "only the first status counts";
  EXPECT_EQ(w.Write("12345").value_or(0), 5u);
  EXPECT_EQ(w.Write("6789").error(), kErrAnswerTooLarge);
  EXPECT_EQ(ok.text, "12345") << "an overflowing write writes nothing";
  EXPECT_EQ(w.written(), 5);
  EXPECT_EQ(w.failed(), kErrAnswerTooLarge);

  sink none;
  transferResponse refused(none, 0);
  refused.WriteHeader(409);
  const std::string chunk(40000, 'x');
  // The limit is checked before a write is kept, not after: at 40000 bytes the second chunk is
  // still taken, which gives 80000, and the last two are dropped. The handler is told they were
  // written, so it finishes normally.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refused.Write(chunk).value_or(0), chunk.size()) << "reported as written";
  EXPECT_EQ(refused.refused().size(), 80000u) << "whole writes until 64 KiB are held";
  EXPECT_TRUE(none.text.empty());
}

// Reads the restore body in 64 KiB chunks and counts it, noting the heap in use while it reads.
class countingBackups final : public httpapi::ServerBackups {
 public:
  // Only Restore matters to the test; the other methods give the smallest valid answer or a coded
  // refusal.
  Result<httpapi::ServerBackup> Create(const Context&) override { return Fail(apperr::New("internal.unavailable")); }
  Result<std::vector<httpapi::ServerBackup>> List(const Context&) override {
    return std::vector<httpapi::ServerBackup>{};
  }
  Result<httpapi::ServerBackupDownload> Open(const Context&, std::string_view) override {
    return Fail(apperr::New("resource.not_found"));
  }
  Result<std::string> SecondaryFolder(const Context&) override { return std::string(); }
  Error SetSecondaryFolder(const Context&, std::string_view) override { return Error(); }
  Result<httpapi::ServerBackupStatus> Status(const Context&) override { return httpapi::ServerBackupStatus{}; }
  Result<httpapi::ServerRestoreResult> Restore(const Context&, io::Reader* stream) override {
    std::vector<char> buf(65536);
    for (;;) {
      auto n = stream->Read(buf);
      // The end of the stream arrives as a failed read, like any other read error, so the test
      // compares the byte count to know that the file came through whole.
      if (!n) break;
      read += static_cast<std::int64_t>(*n);
      // Sampled after each read, while the transfer still holds its own buffers.
      peak = std::max(peak, heapInUse());
    }
    httpapi::ServerRestoreResult r;
    r.Pharmacy = "counted";
    return r;
  }
  std::int64_t read = 0, peak = 0;
};

TEST_F(TransfersPg, AFileAboveTheShellsCapStreamsWhole) {
  const std::string file = chosen_ + "/large.sql";
  // One byte above 64 MiB: 67108864 + 1 = 67108865, the count expected below.
  constexpr std::int64_t kSize = (64LL << 20) + 1;
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending the empty file leaves a hole that reads as zeros, so nothing large is written. The
    // content is free because countingBackups does not parse it.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  auto counting = std::make_shared<countingBackups>();
  auto t = transfersOver(surfaceOver(counting));
  // Taken after the surface is built, so the difference below covers the transfer and not the
  // setup.
  const std::int64_t before = heapInUse();
  auto r = t.RestoreBackup(Context(), file);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Result->Pharmacy, "counted");
  EXPECT_EQ(counting->read, 67108865);
  // Holding the file whole would add at least 64 MiB, four times this bound.
  EXPECT_LT(counting->peak - before, 16LL << 20) << "the file is never held whole";
}

TEST_F(TransfersPg, ClosingTheWindowEndsARunningTransferFirst) {
  std::promise<void> entered;
  // Set on the saving thread and read on this one, hence atomic.
  std::atomic<bool> returned = false;
  // Announces 100 bytes, sends 7 and then waits for its context to end, so the transfer stays open
  // until it is cancelled. It refers to the locals above, which must outlive the request.
  auto stalled = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Length", "100");
    (void)w.Write("partial");
    // A promise can be set only once, so this handler must be served only once. The save after
    // stop() is refused and does not reach it.
    entered.set_value();
    r.Context().Wait();
    returned = true;
  });
  NativeBackupDialogs dialogs;
  dialogs.Save = [&](const Context&, const std::string&) -> Result<std::string> { return chosen_ + "/copy.sql"; };
  auto transfers =
      std::make_shared<NativeBackupTransfers>([stalled] { return Result<std::shared_ptr<http::Handler>>(stalled); });
  NativeBackupBridge bridge(transfers, dialogs, nullptr);
  bridge.startup(Context());
  // Written by the saving thread and read only after join().
  Result<NativeBackupSaved> saved = NativeBackupSaved{};
  std::thread saving([&] { saved = bridge.SaveBackupAs(name_); });
  // Without this wait stop() could run before the transfer has begun, and the test would prove
  // nothing.
  entered.get_future().wait();
  bridge.stop();
  // Checked before join(), so it is stop() itself that must have waited for the handler to return
  // and the staging file to go.
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(namesIn(chosen_).empty()) << "the transfer unwound before the window closed";
  saving.join();
  EXPECT_EQ(saved.error().Text(), "backup.failed");
  EXPECT_EQ(bridge.SaveBackupAs(name_).error().Text(), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::app
