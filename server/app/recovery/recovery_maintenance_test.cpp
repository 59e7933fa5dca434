// The server's runtime loading with a pending server recovery and the recovery maintenance surface, over
// a real bootstrap folder whose sealed recovery records the landed bootstrap code writes under a test
// key; the surface's store is the PostgreSQL server of scripts/test, its watch runs on a stepped timer.
#include "server/app/recovery/recovery_maintenance.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/defer.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/app/installation/native_pghome_test.h"
#include "server/app/native/native_store.h"
#include "server/app/recovery/recovery_pg_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/recoverytest/recoverytest.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/httpapi/servermanagementtest_test.h"
#include "server/internal/keyvault/vault.h"
#include "server/internal/serveradmin/credentials.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::app {
namespace {

using httpapi::smhttptest::errorCode;

using bootstrap::testing::kMasterKey;
using testing::Fixed;

// The target recorded in the sealed state. Tests also append suffixes to it where they need a
// connection string that differs from the recorded one.
const std::string kTargetDSN = "postgres://veltrano:pw@127.0.0.1:5432/veltrano_restored";

// A completed installation with a pending server recovery in its bootstrap folder.
class pendingRecovery {
 public:
  // Activates the installation first, because the binding read back from the folder supplies the
  // installation and activation that the recovery state must carry. The profile's connection
  // string is copied into the state as the source, so a test that wants another database has to
  // change profile before calling this.
  Error Prepare(std::string dir) {
    dir_ = std::move(dir);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    if (Error err = bootstrap::PrepareActivation(dir_, kMasterKey, profile)) return err;
    if (Error err = bootstrap::CommitActivation(dir_, kMasterKey, "server")) return err;
    auto binding = bootstrap::recoverytest::Binding(dir_);
    if (!binding) return binding.error();
    binding_ = *binding;
    // Starts at generation 1 in phase "prepared" with an empty target digest; the tests that move
    // on to "imported" fill the digest as well.
    state = {1,
             binding_.Installation,
             binding_.Activation,
             1,
             "prepared",
             std::string(profile.Postgres->DSN.View()),
             kTargetDSN,
             bootstrap::recoverytest::Evidence("srv"),
             bootstrap::Digest{}};
    return Write(state);
  }
  // Replaces the sealed state (and its fence) as a restore tool would.
  Error Write(const bootstrap::ServerRecovery& s) {
    // Removing a file that does not exist is no error, so the first call from Prepare works on a
    // folder without these two files.
    std::filesystem::remove(std::filesystem::path(dir_) / bootstrap::kRecoveryFenceFileName);
    std::filesystem::remove(std::filesystem::path(dir_) / bootstrap::kRecoveryStateFileName);
    return bootstrap::recoverytest::WriteServerRecovery(dir_, kMasterKey, &binding_, &s);
  }
  config::Lookup Env(std::string deployment = "server") const {
    // The spaces around the folder are deliberate: the loader has to trim them, as the comparison
    // of bootstrapDirectory with dir_ shows. The deployment value gets no such tolerance.
    std::map<std::string, std::string> env = {{"VELTRANO_KEY_PROVIDER", "os"},
                                              {"VELTRANO_BOOTSTRAP_DIR", " " + dir_ + " "}};
    // "<missing>" is a marker that leaves the variable out altogether, which is a different case
    // from setting it to a wrong value.
    if (deployment != "<missing>") env["VELTRANO_DEPLOYMENT"] = deployment;
    return Fixed(env);
  }
  // The configuration as the server's loader hands it on: personal, with the recovery attached.
  Result<Config> Loaded() const {
    auto c = loadServerRuntime(Env(), kMasterKey);
    if (!c) return c;
    return withPersonalInstallation(*c);
  }

  bootstrap::Profile profile = bootstrap::testing::ServerProfile();
  bootstrap::ServerRecovery state;

 private:
  std::string dir_;
  bootstrap::recoveryBinding binding_;
};

// Gives each test a prepared recovery in the temporary folder; the tests then rewrite or remove
// the sealed files to play the part of a restore tool working beside the server.
class RecoveryLoading : public bootstrap::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here and
    // around the other calls that return one.
    ASSERT_FALSE(pending_.Prepare(dir_));
  }
  pendingRecovery pending_;
};

TEST_F(RecoveryLoading, OnlyAServerDeploymentStartsIntoMaintenance) {
  auto got = loadServerRuntime(pending_.Env(), kMasterKey);
  ASSERT_TRUE(got) << got.error().Text();
  // While the recovery is pending the configuration still runs on the source database, not on the
  // target.
  EXPECT_EQ(got->Inner().Database.DSN, pending_.profile.Postgres->DSN.View()) << "the recovery's source";
  ASSERT_NE(got->Recovery(), nullptr);
  EXPECT_EQ(got->Recovery()->bootstrapDirectory, dir_);
  EXPECT_EQ(got->Recovery()->state, pending_.state);
  // The inspected profile's keys are wiped; the configuration's own listener keeps them.
  ASSERT_NE(got->NativeServer(), nullptr);
  EXPECT_EQ(got->NativeServer()->PrivateKeyPEM.View(), pending_.profile.Listener->PrivateKeyPEM.View());

  // The deployment must match exactly: a capital letter, a leading space and an absent variable
  // are all refused with the profile error.
  for (std::string deployment : {"Server", " server", "<missing>"}) {
    auto refused = loadServerRuntime(pending_.Env(deployment), kMasterKey);
    ASSERT_FALSE(refused) << deployment;
    EXPECT_EQ(refused.error(), bootstrap::kErrProfile) << deployment;
  }

  // Without a pending recovery the load is the common one, with no recovery attached.
  std::filesystem::remove(In(bootstrap::kRecoveryFenceFileName));
  std::filesystem::remove(In(bootstrap::kRecoveryStateFileName));
  auto normal = loadServerRuntime(pending_.Env(), kMasterKey);
  auto common = loadProtectedRuntime(pending_.Env(), kMasterKey);
  ASSERT_TRUE(normal) << normal.error().Text();
  ASSERT_TRUE(common) << common.error().Text();
  EXPECT_EQ(normal->Recovery(), nullptr);
  EXPECT_EQ(normal->String(), common->String());
  EXPECT_EQ(normal->Inner().Database.DSN, common->Inner().Database.DSN);
}

TEST_F(RecoveryLoading, InspectionAcceptsOnlyTheSameRecovery) {
  struct Case {
    std::string name;
    std::function<void(bootstrap::ServerRecovery&)> change;
    bool ok;
  };
  // The one permitted move is from "prepared" to "imported" with a target digest. A change to what
  // identifies the recovery, such as generation 1 becoming 2 or one letter added to a backup
  // identifier, makes it a different recovery.
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, true},
      {"imported", [](auto& s) { s.Phase = "imported", s.TargetDigest = bootstrap::recoverytest::Filled(7); }, true},
      {"another generation", [](auto& s) { s.Generation = 2; }, false},
      {"one evidence field", [](auto& s) { s.Evidence.SafetyBackupID += "x"; }, false},
      {"another target", [](auto& s) { s.TargetDSN += "_other"; }, false},
  };
  for (const auto& c : cases) {
    // The previous case left its own state on disk, and an accepted inspection changes what the
    // configuration remembers, so each case restores the files and loads a new configuration.
    ASSERT_FALSE(pending_.Write(pending_.state));
    auto config = pending_.Loaded();
    ASSERT_TRUE(config) << config.error().Text();
    bootstrap::ServerRecovery now = pending_.state;
    c.change(now);
    // Written after loading, so the configuration still holds the old state when the inspection
    // meets the new one.
    ASSERT_FALSE(pending_.Write(now));
    auto got = inspectRecovery(*config);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, now) << c.name;
      // Acceptance moves the remembered state forward through the same configuration object; a
      // refusal must leave the loaded state in place, or a later inspection would compare against
      // the wrong recovery.
      EXPECT_EQ(config->Recovery()->state, now) << c.name << ": remembered";
    } else {
      EXPECT_EQ(got.error(), bootstrap::kErrProfile) << c.name;
      EXPECT_EQ(config->Recovery()->state, pending_.state) << c.name << ": nothing remembered";
    }
  }
}

TEST_F(RecoveryLoading, TheStatusReaderReadsAfreshUntilTheContextEnds) {
  auto config = pending_.Loaded();
  ASSERT_TRUE(config) << config.error().Text();
  auto status = recoveryStatusReader(*config);
  auto first = status(Context());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first,
            (httpapi::ServerRecoveryStatus{"prepared", pending_.state.Evidence.OperationID,
                                           pending_.state.Evidence.BackupID, pending_.state.Evidence.SafetyBackupID}));
  bootstrap::ServerRecovery imported = pending_.state;
  imported.Phase = "imported";
  imported.TargetDigest = bootstrap::recoverytest::Filled(7);
  ASSERT_FALSE(pending_.Write(imported));
  // A failed read would fall back to an empty phase here, so the comparison also fails when the
  // status cannot be read.
  EXPECT_EQ(status(Context()).value_or(httpapi::ServerRecoveryStatus{}).Phase, "imported") << "no cache";
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // The files are still readable at this point, so the error can only come from the cancelled
  // context, which the reader checks before it inspects anything.
  EXPECT_TRUE(errors::Is(status(ended).error(), kCanceled));
}

// The phase only moves one way. Prepared to imported is accepted in the test above; here the
// reverse is refused, and so is replacing digest 7 by digest 8 once 7 is known.
TEST_F(RecoveryLoading, ARememberedImportCannotBeUndoneOrChanged) {
  bootstrap::ServerRecovery imported = pending_.state;
  imported.Phase = "imported";
  imported.TargetDigest = bootstrap::recoverytest::Filled(7);
  bootstrap::ServerRecovery other = imported;
  other.TargetDigest = bootstrap::recoverytest::Filled(8);
  for (const auto& [name, next] : std::vector<std::pair<std::string, bootstrap::ServerRecovery>>{
           {"back to prepared", pending_.state}, {"another target digest", other}}) {
    // The configuration is loaded when the state is already "imported", so that is what the next
    // inspection is compared with.
    ASSERT_FALSE(pending_.Write(imported));
    auto config = pending_.Loaded();
    ASSERT_TRUE(config) << config.error().Text();
    // The unchanged state has to pass first; otherwise the refusal below could have another cause
    // than the rewritten files.
    ASSERT_TRUE(inspectRecovery(*config)) << name;
    ASSERT_FALSE(pending_.Write(next));
    EXPECT_EQ(inspectRecovery(*config).error(), bootstrap::kErrProfile) << name;
  }
}

TEST_F(RecoveryLoading, InspectionNeedsAPersonalConfigurationWithItsRecoveryAndSourceAndAProtectedKey) {
  auto loaded = loadServerRuntime(pending_.Env(), kMasterKey);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(inspectRecovery(*loaded).error(), bootstrap::kErrProfile) << "not a personal installation";
  Config personal = withPersonalInstallation(*loaded);
  // The same loaded configuration passes once it is marked personal, so the refusal just before
  // came from that mark alone.
  ASSERT_TRUE(inspectRecovery(personal));
  Config without = personal;
  without.SetRecovery(nullptr);
  EXPECT_EQ(inspectRecovery(without).error(), bootstrap::kErrProfile) << "no recovery";

  // Another source database than the one the configuration runs on.
  bootstrap::Profile elsewhere = pending_.profile;
  // The recovery recorded the original profile's connection string as its source, so this profile
  // runs on a database the recovery does not belong to.
  elsewhere.Postgres = bootstrap::PostgresConnection{bootstrap::SecretText(kTargetDSN + "_source")};
  auto other = configFromRuntimeProfile(pending_.Env(), kMasterKey, elsewhere);
  ASSERT_TRUE(other) << other.error().Text();
  Config moved = withPersonalInstallation(*other);
  moved.SetRecovery(personal.Recovery());
  EXPECT_EQ(inspectRecovery(moved).error(), bootstrap::kErrProfile) << "another source";

  // An ephemeral development key.
  auto ephemeral = loadConfiguredKeyWithRuntime(
      Fixed({{"VELTRANO_DEPLOYMENT", "server"}, {"VELTRANO_DB_DSN", kTargetDSN}}), nullptr, nullptr);
  ASSERT_TRUE(ephemeral) << ephemeral.error().Text();
  // Makes sure the loader really fell back to an ephemeral key, since the case is meaningless with
  // a protected one.
  ASSERT_TRUE(ephemeral->MasterKeyEphemeral());
  Config unprotected = withPersonalInstallation(*ephemeral);
  unprotected.SetRecovery(personal.Recovery());
  EXPECT_EQ(inspectRecovery(unprotected).error(), bootstrap::kErrProfile) << "ephemeral key";
}

// The watch's timer, stepped by the test: tick() lets the watch past one wait and returns once it waits
// again, so the watch's tick in between has been made.
class steppedTimer {
 public:
  // The requested duration is ignored, so the tests do not depend on real time. The timers refer
  // back to this object, which therefore has to outlive the watch.
  timerFactory factory() {
    return [this](time::Duration) -> std::unique_ptr<onceTimer> { return std::make_unique<one>(*this); };
  }
  // Example: the watch enters its first wait (waiting_ 1, released_ 0), this raises released_ to
  // 1, the watch does its work and waits again (waiting_ 2), and only then does the call return.
  // If the watch has not reached its first wait yet, the first cv_.wait holds the caller until it
  // has.
  void tick() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return waiting_ > released_; });
    ++released_;
    cv_.notify_all();
    cv_.wait(l, [&] { return waiting_ > released_; });
  }
  // Called on the watch's task when its wait ends by the watch's stop.
  std::function<void()> onStop;

 private:
  class one final : public onceTimer {
   public:
    explicit one(steppedTimer& t) : t_(t) {}
    bool Wait(const Context& ctx) override {
      std::unique_lock l(t_.mu_);
      // Each wait takes the next number and ends once released_ has reached it, so one tick lets
      // exactly one wait through.
      const int mine = ++t_.waiting_;
      t_.cv_.notify_all();
      while (t_.released_ < mine) {
        // Cancelling the context does not signal cv_, so the loop wakes every 5 ms to notice it;
        // without that, stopping the watch would hang.
        if (ctx.Done()) return false;
        t_.cv_.wait_for(l, std::chrono::milliseconds(5));
      }
      return true;
    }
    void Stop() override {
      if (t_.onStop) t_.onStop();
    }

   private:
    steppedTimer& t_;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  // Waits begun and waits let through, both guarded by mu_. released_ never overtakes waiting_,
  // because tick() raises it only while it is behind.
  int waiting_ = 0, released_ = 0;
};

// A client following the platform scope's feed from now on, until a change or its end.
class follower {
 public:
  // The constructor returns only once the tracker sees a listener. The watch publishes only while
  // someone listens, so a tick made earlier could lose the change the test expects.
  explicit follower(std::shared_ptr<datachanges::Tracker> t) : t_(std::move(t)) {
    // Taking the cursor before the thread starts sets the baseline: earlier changes are not
    // reported, later ones are.
    cursor_ = t_->ReadAdministrative(Context(), tenant::PlatformScope, "")->Cursor;
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      (void)t_->Wait(ctx, tenant::PlatformScope, cursor_, std::chrono::hours(1));
      // Lets a test tell a client that is still waiting from one whose wait has ended.
      returned_ = true;
    });
    while (!t_->AnyListening()) std::this_thread::yield();
  }
  ~follower() {
    // The cancel must precede the join, which could otherwise block for the full hour of the wait.
    cancel_();
    thread_.join();
  }
  std::vector<std::string> changed() const {
    // Always reads from the cursor taken at construction, so the result covers everything changed
    // since then and calling it twice gives no less.
    return t_->ReadAdministrative(Context(), tenant::PlatformScope, cursor_)->Changed;
  }
  bool returned() const { return returned_; }

 private:
  std::shared_ptr<datachanges::Tracker> t_;
  std::string cursor_;
  CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

class RecoveryWatch : public RecoveryLoading {
 protected:
  void SetUp() override {
    RecoveryLoading::SetUp();
    // A failed ASSERT leaves only the base SetUp, not this one, so the failure has to be checked
    // before the folder is used.
    if (HasFatalFailure()) return;
    auto config = pending_.Loaded();
    ASSERT_TRUE(config) << config.error().Text();
    stop_ = startRecoveryWatch(tracker_, recoveryStatusReader(*config), timer_.factory());
  }
  void TearDown() override {
    // The watch's task reads the recovery folder and uses timer_, so it has to end before the base
    // class tears down. The function is empty when SetUp failed early.
    if (stop_) stop_();
    RecoveryLoading::TearDown();
  }
  // Makes the one phase change that inspection accepts, so the watch sees a new readable status
  // and not a failing read.
  void Imported() {
    bootstrap::ServerRecovery next = pending_.state;
    next.Phase = "imported";
    next.TargetDigest = bootstrap::recoverytest::Filled(7);
    ASSERT_FALSE(pending_.Write(next));
  }
  const std::vector<std::string> kRecovery{"recovery"};
  std::shared_ptr<datachanges::Tracker> tracker_ = std::make_shared<datachanges::Tracker>();
  steppedTimer timer_;
  std::function<void()> stop_;
};

TEST_F(RecoveryWatch, AStatusThatNeverChangesPublishesNothing) {
  follower client(tracker_);
  // The first tick records the status and the other four compare equal to it.
  for (int i = 0; i < 5; ++i) timer_.tick();
  EXPECT_TRUE(client.changed().empty());
  EXPECT_FALSE(client.returned());
}

TEST_F(RecoveryWatch, APhaseChangeWhileAClientFollowsIsPublished) {
  follower client(tracker_);
  timer_.tick();  // the first value is only recorded
  // When tick() returns the watch is already in its next wait, so it cannot read the folder while
  // the files are removed and written again.
  Imported();
  timer_.tick();
  EXPECT_EQ(client.changed(), kRecovery);
}

TEST_F(RecoveryWatch, AChangeWhileNobodyListensIsNeverPublished) {
  timer_.tick();
  // The phase changes before a client exists. Both ticks after the follower arrives then see
  // "imported", so there is no difference to publish.
  Imported();
  timer_.tick();
  follower client(tracker_);
  timer_.tick();
  timer_.tick();
  EXPECT_TRUE(client.changed().empty());
}

TEST_F(RecoveryWatch, AStateTurningUnreadableIsOneChange) {
  {
    // The inner block ends this follower, so the next one starts from a cursor that already lies
    // behind the published change.
    follower client(tracker_);
    timer_.tick();
    // Only the state file goes; inspection then fails and the signature turns from the status JSON
    // into "unreadable".
    std::filesystem::remove(In(bootstrap::kRecoveryStateFileName));
    timer_.tick();
    EXPECT_EQ(client.changed(), kRecovery);
  }
  follower later(tracker_);
  // Both of these ticks yield "unreadable" again, which compares equal.
  timer_.tick();
  timer_.tick();
  EXPECT_TRUE(later.changed().empty()) << "still unreadable is no further change";
}

// The surface's store as the test sees it: the shared test store, whose closing is only recorded.
class recordedStore final : public store::Store, public store::Wrapper {
 public:
  recordedStore(std::shared_ptr<store::Store> inner, std::shared_ptr<std::vector<std::string>> events)
      : inner_(std::move(inner)), events_(std::move(events)) {}
  store::Documents& Documents() override { return inner_->Documents(); }
  store::Journal& Journal() override { return inner_->Journal(); }
  Error InTx(const Context& ctx, const store::TxFunc& fn) override { return inner_->InTx(ctx, fn); }
  Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  // The inner store belongs to the fixture and stays open for it. The error is deliberate: it lets
  // a test check that the runtime hands the store's failure on to its caller.
  Error Close() override {
    events_->push_back("store closed");
    return errors::New("closing failed");
  }
  store::Store* Unwrap() const override { return inner_.get(); }

 private:
  std::shared_ptr<store::Store> inner_;
  // Shared with the fixture, so the order of events can be read even after the surface has
  // released its store.
  std::shared_ptr<std::vector<std::string>> events_;
};

// Joins the database-backed administration fixture, which supplies the store, the requests and the
// login, with a pending recovery in a temporary folder of its own.
class RecoverySurface : public httpapi::smhttptest::ServerAdministration {
 protected:
  void SetUp() override {
    ServerAdministration::SetUp();
    // A skip or fatal failure in the base ends only the base's SetUp, so it is checked before
    // anything is built on it.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = testing::makeTempDir("vt-recovery-surface");
    ASSERT_FALSE(dir_.empty());
    ASSERT_FALSE(pending_.Prepare(dir_));
    auto config = pending_.Loaded();
    ASSERT_TRUE(config) << config.error().Text();
    server_.config = *config;
    server_.socketlessNative = true;
  }
  void TearDown() override {
    // Closing comes before the folder is removed, because the watch still reads it. The result is
    // ignored, since recordedStore reports an error on every close.
    if (app_ && app_->runtime) (void)app_->runtime->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    ServerAdministration::TearDown();
  }
  recoveryStoreOpener Opener() {
    return [this](const Config&, const log::Logger&) -> Result<std::shared_ptr<store::Store>> {
      // Counts the openings, so a test can prove that a refusal came before the store was touched.
      ++opened_;
      return std::shared_ptr<store::Store>(std::make_shared<recordedStore>(store_, events_));
    };
  }
  Result<nativeApplication> Surface() { return newServerRecoveryMaintenanceWith(Opener(), server_, timer_.factory()); }
  // Needs app_ to be set, as it calls the handler directly without a socket. A failed call is
  // recorded as a test failure and yields an empty response.
  http::ResponseRecorder Ask(std::string_view method, std::string_view target, std::string body = "",
                             std::string_view cookie = "") {
    auto rec = http::ServeInProcess(*app_->handler, request(method, target, std::move(body), cookie));
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec.value_or(http::ResponseRecorder{});
  }

  std::string dir_;
  pendingRecovery pending_;
  nativeServerOptions server_;
  steppedTimer timer_;
  std::optional<nativeApplication> app_;
  int opened_ = 0;
  std::shared_ptr<std::vector<std::string>> events_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(RecoverySurface, OnlyACompletedServerManagementGetsTheSurface) {
  // install() has not run, so the management still requires its setup. That is found out only
  // after the store was opened, so the factory has to close it again, which leaves exactly one
  // event.
  auto fresh = Surface();
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(apperr::HasCode(fresh.error(), "internal.unavailable")) << fresh.error().Text();
  EXPECT_EQ(*events_, std::vector<std::string>{"store closed"});

  // Not served in process, no opener, or a recovery that is no longer the loaded one: nothing opened.
  install();
  // The management is complete from here on, so each refusal below has its own cause.
  nativeServerOptions remote = server_;
  remote.socketlessNative = false;
  EXPECT_TRUE(apperr::HasCode(newServerRecoveryMaintenanceWith(Opener(), remote).error(), "internal.unavailable"));
  EXPECT_TRUE(apperr::HasCode(newServerRecoveryMaintenanceWith(nullptr, server_).error(), "internal.unavailable"));
  bootstrap::ServerRecovery changed = pending_.state;
  // One added letter makes the sealed recovery differ from the one the configuration was loaded
  // with.
  changed.Evidence.BackupID += "x";
  ASSERT_FALSE(pending_.Write(changed));
  EXPECT_TRUE(apperr::HasCode(Surface().error(), "internal.unavailable"));
  // The single opening is the one from the first attempt; the three later refusals added none.
  EXPECT_EQ(opened_, 1);
}

TEST_F(RecoverySurface, ShowsTheStatusToTheAdministratorUntilItCannotBeRead) {
  install();
  auto built = Surface();
  ASSERT_TRUE(built) << built.error().Text();
  app_ = *built;
  // Without a session even the recovery status is withheld.
  EXPECT_EQ(errorCode(Ask("GET", "/api/v1/server-management/recovery")), "auth.required");
  auto signedIn = Ask("POST", "/api/v1/server-management/login", loginBody());
  const std::string token = sessionToken(signedIn);
  ASSERT_FALSE(token.empty()) << signedIn.Code << " " << signedIn.Body;
  auto status = Ask("GET", "/api/v1/server-management/recovery", "", token);
  EXPECT_EQ(status.Code, 200) << status.Body;
  // Compares the whole body, so a further field in the answer would fail here, as would a missing
  // final newline.
  EXPECT_EQ(status.Body, *json::Marshal(httpapi::ServerRecoveryStatus{"prepared", pending_.state.Evidence.OperationID,
                                                                      pending_.state.Evidence.BackupID,
                                                                      pending_.state.Evidence.SafetyBackupID}) +
                             "\n");

  std::filesystem::remove(dir_ + "/" + std::string(bootstrap::kRecoveryStateFileName));
  // With the state gone, none of these routes answers normally, not even the setup state or the
  // logout, although the session token was accepted a moment ago.
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/setup/state"},
                                                        {"GET", "/api/v1/server-management/state"},
                                                        {"GET", "/api/v1/server-management/recovery"},
                                                        {"GET", "/api/v1/server-management/data-changes"},
                                                        {"POST", "/api/v1/server-management/logout"}}) {
    EXPECT_EQ(errorCode(Ask(method, target, "", token)), "internal.unavailable") << target;
  }
}

TEST_F(RecoverySurface, CloseStopsTheWatchBeforeTheStore) {
  install();
  auto built = Surface();
  ASSERT_TRUE(built) << built.error().Text();
  // Records the end of the watch in the same list the store writes to, which makes the order of
  // the two comparable.
  timer_.onStop = [this] { events_->push_back("watch stopped"); };
  // After this tick the watch is known to be running and waiting, so Close has to end it in the
  // middle of a wait.
  timer_.tick();
  EXPECT_EQ(built->runtime->Close().Text(), "closing failed") << "the store's error";
  EXPECT_EQ(*events_, (std::vector<std::string>{"watch stopped", "store closed"}));
}

// The vault of the test key.
class testVault final : public keyvault::Store {
 public:
  // Fails on purpose: loading has to use the existing key and must not make a new one.
  Error Create(std::string_view) override { return errors::New("test vault: read only"); }
  // The same key that sealed the folder's records, without which they could not be opened.
  Result<std::string> Read() override { return std::string(kMasterKey); }
};

// A server whose prepared recovery cannot complete, loaded and started as the program does, on a prepared
// database with a completed server management.
TEST(RecoveryStart, AServerWithAPendingRecoveryStartsIntoTheMaintenanceSurface) {
  const auto server = store::storetest::FromEnvironment();
  if (!server) {
    // Under CI a missing database fails the test, so the coverage cannot disappear unnoticed;
    // elsewhere the test is skipped.
    if (store::storetest::InCI()) FAIL() << "no PostgreSQL server configured under CI";
    GTEST_SKIP() << "no PostgreSQL server configured (VT_PG_* variables)";
  }
  testing::preparedDatabases dbs(*server);
  const std::string dsn = dbs.Create(kMasterKey);
  ASSERT_FALSE(dsn.empty());
  const std::string dir = testing::makeTempDir("vt-recovery-start");
  ASSERT_FALSE(dir.empty());
  Defer removing([&] { std::filesystem::remove_all(dir); });
  std::filesystem::create_directory(dir + "/bootstrap");
  std::filesystem::create_directory(dir + "/data");
  pendingRecovery pending;
  // Has to happen before Prepare, which copies this connection string into the recovery as its
  // source; inspection refuses a configuration that runs on another database.
  pending.profile.Postgres = bootstrap::PostgresConnection{bootstrap::SecretText(dsn)};
  pending.profile.Listener->ListenAddr = testing::freeLoopbackAddr();
  ASSERT_FALSE(pending.Prepare(dir + "/bootstrap"));
  // Answers the data folder itself and leaves all other names to the recovery's environment. Both
  // are captured by value, so the lookup does not depend on the temporaries it was made from.
  const config::Lookup env = [base = pending.Env(), data = dir + "/data"](const std::string& k) {
    return k == "VELTRANO_DATA_DIR" ? std::optional<std::string>(data) : base(k);
  };
  {
    auto installed = configFromRuntimeProfile(env, kMasterKey, pending.profile);
    ASSERT_TRUE(installed) << installed.error().Text();
    auto s = openBackend(*installed, kInstalledStoreTimeout);
    ASSERT_TRUE(s) << s.error().Text();
    auto management = servermanagement::encodeConfiguration(servermanagement::smtest::pharmacyConfiguration());
    ASSERT_TRUE(management);
    // Stores the administrator credential and the management configuration directly, which stands
    // for a completed setup; otherwise the surface would refuse to start.
    for (const auto& [id, payload] : std::vector<std::pair<std::string_view, std::string>>{
             {serveradmin::kCredentialID, std::string(servermanagement::smtest::kCredential)},
             {servermanagement::kManagementID, *management}}) {
      auto put = (*s)->Documents().Put(Context(), tenant::PlatformScope, store::kSettings,
                                       store::PutRequest{std::string(id), payload, {}, -1});
      ASSERT_TRUE(put) << put.error().Text();
    }
    // The seeding store is closed before the server under test opens its own.
    ASSERT_FALSE((*s)->Close());
  }

  Config config;
  // Only the installed settings and the key vault are replaced; the load itself finds the pending
  // recovery in the folder and attaches it.
  ASSERT_FALSE(loadServerConfigWith(
      [&](std::string_view) -> Result<InstalledSettings> {
        return InstalledSettings{env, true};
      },
      [](std::string_view, std::string_view) -> Result<std::shared_ptr<keyvault::Store>> {
        return std::shared_ptr<keyvault::Store>(std::make_shared<testVault>());
      },
      config));
  ASSERT_NE(config.Recovery(), nullptr);
  EXPECT_TRUE(config.PersonalInstallation());

  nativeServerOptions options;
  options.config = config;
  nativeServerParts parts = defaultNativeServerParts();
  // The normal runtime's handler always fails here, so a successful start can only have come
  // through the maintenance surface.
  parts.handler = [](const nativeServerOptions&) -> Result<nativeApplication> {
    return Fail(errors::New("the normal runtime must not start"));
  };
  auto started = newNativeServerWith(options, parts);
  ASSERT_TRUE(started) << started.error().Text();
  auto r = http::NewRequest("GET", "/api/v1/server-management/recovery", "");
  // The request is served in process, not over a socket, so it carries no peer address.
  r.RemoteAddr.clear();
  auto answer = http::ServeInProcess(*(*started)->Handler(), std::move(r));
  ASSERT_TRUE(answer) << answer.error().Text();
  // This answer shows that the recovery route is being served and that it asks for a session.
  EXPECT_EQ(errorCode(*answer), "auth.required") << answer->Body;
  // Unlike the recorded store above, the store behind this server has to close without an error.
  EXPECT_FALSE((*started)->Close());
}

}  // namespace
}  // namespace veltrano::app
