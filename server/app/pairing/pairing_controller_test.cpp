// The pairing steps against a real loopback TLS server that plays the server's network-setup routes,
// with a real key vault and sealed records in an owner-only temporary bootstrap directory.
#include "server/app/pairing/pairing_controller.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/http/http.h"
#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "base/json/record.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/installation/native_install.h"
#include "server/app/installation/native_pghome_test.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_lock.h"
#include "server/app/pairing/setup_network_routes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/discard.h"
#include "server/internal/bootstrap/listener.h"
#include "server/internal/bootstrap/progress.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/bootstrap/testvault.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/keyvault/vault.h"

namespace veltrano::app {
namespace {

namespace httptest = http::httptest;
using bootstrap::PairingInput;
using networksetup::Candidate;
using networksetup::CandidateWindow;
using networksetup::Identity;
using networksetup::UserCredentials;
using std::chrono::seconds;

// The tenant a server names: its demonstration pharmacy for a drawn demonstration instance.
std::string TenantFor(const networksetup::EnrollmentRequest& e) {
  // Both names are in a form that recordCandidate accepts as a tenant, so a candidate is refused
  // only when a test alters it.
  return e.Device.InstanceID.starts_with("demo-") ? "demo" : "apotheke-1";
}
// Redeem and identity answer with the same generation unless a test sets identity_generation,
// because the controller compares the two identities in full.
constexpr std::string_view kGeneration = "0123456789abcdef0123456789abcdef";

// No error gives an empty text. An error without a code gives its message, so a failed comparison
// shows the real cause.
std::string Code(const Error& err) {
  if (!err) return "";
  auto a = apperr::From(err);
  return a ? a->Code() : err.Text();
}
template <class T>
std::string Code(const Result<T>& r) {
  return r ? "" : Code(r.error());
}

// The window keeps the full time but ends on a whole second: 12:00:00.250 gives an expiry of
// 12:10:00.
CandidateWindow WindowAt(time::Time t) { return {t, t.Truncate(seconds(1)).Add(seconds(600))}; }

// The server's side of the pairing: its clock, the candidate it registered, whether it enrolled the
// workstation, and what it is told to refuse or lose.
struct FakeServer {
  struct Refusal {
    int status;
    std::string code;
  };

  // Starts a TLS server on a generated certificate for the loopback address. The address passed to
  // the generator serves only to make the listener; the port really bound is known once the server
  // runs.
  FakeServer() {
    const time::Time now = time::Now();
    bootstrap::testing::CountingSource random;
    auto made = bootstrap::GenerateServerListener("127.0.0.1:17483", "https://127.0.0.1:17483", now, &random);
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      // The listener stays empty on failure, and SetUp stops the test on that instead of running
      // against a server that never started.
      return;
    }
    listener.emplace(std::move(*made));
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    auto cfg = httptest::BasicConfig(mux);
    cfg.TLS = http::TlsConfig::New(http::TlsOptions{.CertificatePEM = std::string(listener->CertificatePEM.View()),
                                                    .PrivateKeyPEM = std::string(listener->PrivateKeyPEM.View())})
                  .value();
    srv = std::make_unique<httptest::RunningServer>(cfg);
    // The origin is replaced by the bound address, so the connection files exported later lead to
    // this server while the certificate stays the generated one.
    listener->Origin = "https://" + srv->addr();
  }
  // The file is built from the listener's present origin and authority. With demo false, Begin
  // requires an instance identity.
  std::string ConnectionFile(bool demo) const {
    auto file = bootstrap::ExportServerConnectionMode(*listener, time::Now(), demo);
    EXPECT_TRUE(file) << file.error().Text();
    return file.value_or("");
  }

  static void Answer(http::ResponseWriter& w, int status, std::string_view body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }
  static void Refuse(http::ResponseWriter& w, const Refusal& r) {
    Answer(w, r.status, R"({"error":{"code":")" + r.code + R"("}})");
  }
  // Builds the candidate that matches a request in each field the controller checks. The expiry is
  // taken from the candidate id itself, so the fake needs no record of the window it handed out.
  Candidate CandidateFor(const networksetup::EnrollmentRequest& e) const {
    Candidate c;
    c.ID = e.CandidateID;
    c.PharmacyID = TenantFor(e);
    c.PharmacyName = "Apotheke am Markt";
    c.UserID = "user-1";
    c.DeviceID = e.Device.ID;
    c.InstanceID = e.Device.InstanceID;
    c.Name = e.Device.Name;
    c.ExpiresAt = networksetup::CandidateExpiry(e.CandidateID).value_or(time::Time());
    return c;
  }
  Identity IdentityFor(const networksetup::EnrollmentRequest& e) const {
    return Identity{TenantFor(e), e.Device.ID, e.Device.InstanceID, std::string(kGeneration)};
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    // One lock covers the whole request, so its reads and changes of the shared state are not
    // mixed with those of another request or with a count taken by Calls.
    std::lock_guard lock(mu);
    const std::string path = r.URL.Path;
    const std::string body = r.ReadAll(65536).value_or("");
    // Counted before any refusal, so a refused request counts as a call too.
    ++calls[path];
    // The reach check is answered ahead of the refusal table, so a test can refuse a route while
    // the server still appears reachable.
    if (path == "/api/v1/info") return Answer(w, 200, "{}");
    if (auto it = refuse.find(path); it != refuse.end()) return Refuse(w, it->second);
    if (path == "/api/v1/network-setup/time") {
      // A test can put its own text here to answer with a window that the clock would never
      // produce.
      if (time_body) return Answer(w, 200, *time_body);
      return Answer(w, 200, *json::Marshal(WindowAt(clock)));
    }
    if (path == "/api/v1/network-setup/identity") {
      // The workstation is known only after a redeem and only by the bearer of the last prepare.
      // Before that the answer is the "auth.required" that recover reads as not enrolled yet.
      if (!enrolled || r.Header.Get("Authorization") != "Bearer " + last.Bearer)
        return Refuse(w, {401, "auth.required"});
      // The outage is spent only by requests from an enrolled workstation. The identity request
      // that recover makes before the redeem therefore does not use it up.
      if (identity_outage > 0) {
        --identity_outage;
        return Refuse(w, {503, "internal.unavailable"});
      }
      Identity id = IdentityFor(last);
      if (identity_generation) id.EnrollmentGeneration = *identity_generation;
      return Answer(w, 200, *json::Marshal(id));
    }
    if (path == "/api/v1/network-setup/poll") {
      networksetup::PollRequest poll;
      // Unmarshal returns an error, so a true value means the body could not be read. Candidate
      // and secret must both be those of the last prepare.
      if (json::Unmarshal(body, poll) || poll.CandidateID != last.CandidateID || poll.PollSecret != last.PollSecret)
        return Refuse(w, {403, "authz.forbidden"});
      Candidate c = CandidateFor(last);
      c.Approved = approved;
      // The flag can also be set alone, which gives a consumed candidate although the identity
      // route does not know the workstation.
      c.Consumed = enrolled || consumed;
      return Answer(w, 200, *json::Marshal(c));
    }
    networksetup::EnrollmentRequest e;
    if (json::Unmarshal(body, e)) return Refuse(w, {400, "request.invalid_parameter"});
    if (path == "/api/v1/network-setup/prepare") {
      // The last prepare replaces the earlier one, so after a renewal the old candidate can be
      // neither polled nor redeemed.
      last = e;
      instances.insert(e.Device.InstanceID + "/" + e.InstanceSecret);
      Candidate c = CandidateFor(e);
      // The change is applied before the approval is set, so a test alters the checked fields
      // without touching the approval.
      if (alter) alter(c);
      c.Approved = approved;
      return Answer(w, 200, *json::Marshal(c));
    }
    if (path == "/api/v1/network-setup/redeem") {
      if (!approved || e.CandidateID != last.CandidateID || e.Bearer != last.Bearer)
        return Refuse(w, {403, "authz.forbidden"});
      // The enrolment takes effect before the answer is chosen, so a lost answer leaves a server
      // that knows the workstation and a workstation that does not know it yet.
      enrolled = true;
      if (lose_redeem) return Answer(w, 200, "{}");
      return Answer(w, 200, *json::Marshal(IdentityFor(e)));
    }
    Refuse(w, {400, "request.invalid_parameter"});
  }

  // A path that was never requested gives zero, because the map creates the entry on the first
  // look.
  int Calls(const std::string& path) {
    std::lock_guard lock(mu);
    return calls[path];
  }

  std::mutex mu;
  // This clock stands still until a test moves it, so a window ends exactly when the test says so,
  // whatever the real time is.
  time::Time clock = time::Now().UTC();
  std::optional<std::string> time_body;
  std::map<std::string, Refusal> refuse;
  std::function<void(Candidate&)> alter;
  std::optional<std::string> identity_generation;
  // Approval is on from the start, so most tests can redeem right after Begin. The test of the
  // full path turns it off first.
  bool approved = true, enrolled = false, consumed = false, lose_redeem = false;
  int identity_outage = 0;
  networksetup::EnrollmentRequest last;
  std::set<std::string> instances;
  std::map<std::string, int> calls;
  std::optional<bootstrap::ServerListener> listener;
  // Declared last and so destroyed first: the running server goes away while the fields its
  // handler uses still exist.
  std::unique_ptr<httptest::RunningServer> srv;
};

// A workstation installation: a private bootstrap directory, the key vault with its key, the settings.
class PairingControllerTest : public testing::TestHome {
 protected:
  // Prepares a vault with a key but leaves the bootstrap directory to the steps, which is why
  // tests can delete that directory and begin anew.
  void SetUp() override {
    TestHome::SetUp();
    bootstrap_ = root_ + "/bootstrap";
    vault_ = root_ + "/vault";
    ASSERT_EQ(keyvault::EnsurePrivateDirectory(vault_), Error());
    auto store = Vault()(vault_, "desktop");
    ASSERT_TRUE(store) << store.error().Text();
    auto key = keyvault::Load(*store, true);
    ASSERT_TRUE(key) << key.error().Text();
    key_ = *key;
    settings_ = {
        {"VELTRANO_DEPLOYMENT", "desktop"}, {"VELTRANO_BOOTSTRAP_DIR", bootstrap_}, {"VELTRANO_KEY_VAULT_DIR", vault_}};
    // Without a listener no connection file could be made, so the test ends here and not in a
    // later step.
    ASSERT_TRUE(server_.listener);
  }

  // Builds a controller from the settings as they are now. A test that changes settings_ builds
  // another one. No instance authority is set, so a server that is not a demonstration one needs
  // its identity from the input.
  nativePairingController Controller() const {
    nativePairingController c;
    auto lookup = testing::Fixed(settings_);
    c.load = [lookup](std::string_view) { return Result<InstalledSettings>(InstalledSettings{lookup, true}); };
    c.open = Vault();
    // The workstation runs on real time while the server's clock is set by the test, which shows
    // whose time decides about a window.
    c.now = [] { return time::Now(); };
    c.entropy = rand::SystemSource();
    return c;
  }
  PairingInput Input(bool demo = true) const {
    return PairingInput{.ServerConnection = server_.ConnectionFile(demo),
                        .DeviceName = "Rezeptur",
                        .InstanceID = "",
                        .InstanceSecret = {}};
  }
  // A failed inspection returns its message, so a comparison with an expected state fails with the
  // reason visible.
  std::string State() const {
    auto got = bootstrap::InspectActivation(bootstrap_, key_, "desktop");
    return got ? got->State : got.error().Text();
  }
  // An attempt that is absent and one that cannot be loaded both give an empty optional.
  std::optional<bootstrap::PairingAttempt> Attempt() const {
    auto a = bootstrap::LoadPairingAttempt(bootstrap_, key_);
    if (!a) return std::nullopt;
    return *a;
  }
  // The names in the bootstrap directory with their contents.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error code overload makes a missing directory an empty map instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(bootstrap_, ec))
      out[e.path().filename().string()] = Slurp(e.path().string());
    return out;
  }

  // Drives the pairing to its end from whatever the records show, as the installation pages would.
  Result<nativePairingResult> Finish(const nativePairingController& c) const {
    Result<nativePairingResult> last = Fail(apperr::New("internal.unavailable"));
    // Each round brings the records to a candidate and then redeems it. An installation without a
    // pairing starts with Begin, one with records goes on with Prepare. A failure or
    // "restart-required" ends the loop at once, so a recovery inside Prepare already counts as the
    // end.
    for (int i = 0; i < 3; ++i) {
      last = State() == "awaiting-choice" ? c.Begin(Context(), Input(), user_) : c.Prepare(Context(), user_);
      if (!last || last->Phase == "restart-required") return last;
      last = c.Redeem(Context(), user_);
      if (!last || last->Phase == "restart-required") return last;
    }
    return last;
  }
  static UserCredentials User() {
    UserCredentials u;
    u.Email = "apotheker@example.org";
    u.Password = "geheim";
    return u;
  }

  UserCredentials user_ = User();
  std::string bootstrap_, vault_, key_;
  std::map<std::string, std::string> settings_;
  FakeServer server_;
};

TEST_F(PairingControllerTest, PairsThroughBeginPollAndRedeem) {
  auto c = Controller();
  // Approval is withheld so that Begin and Poll can be told apart by the candidate's Approved
  // field.
  server_.approved = false;
  auto begun = c.Begin(Context(), Input(), user_);
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_EQ(begun->Phase, "pending");
  ASSERT_TRUE(begun->Candidate);
  EXPECT_FALSE(begun->Candidate->Approved);
  EXPECT_EQ(State(), "awaiting-pairing");

  server_.approved = true;
  auto polled = c.Poll(Context());
  ASSERT_TRUE(polled) << polled.error().Text();
  EXPECT_EQ(polled->Phase, "pending");
  ASSERT_TRUE(polled->Candidate);
  EXPECT_EQ(polled->Candidate->ID, begun->Candidate->ID);
  EXPECT_TRUE(polled->Candidate->Approved);

  auto redeemed = c.Redeem(Context(), user_);
  ASSERT_TRUE(redeemed) << redeemed.error().Text();
  EXPECT_EQ(redeemed->Phase, "restart-required");
  auto active = bootstrap::InspectActivation(bootstrap_, key_, "desktop");
  ASSERT_TRUE(active) << active.error().Text();
  EXPECT_EQ(active->State, "active");
  ASSERT_TRUE(active->Profile && active->Profile->Connection);
  EXPECT_EQ(active->Profile->Mode, "network");
  // The bearer drawn for the pairing becomes the device token of the active profile, so the server
  // recognises the workstation after the restart.
  EXPECT_EQ(active->Profile->Connection->DeviceToken.View(), server_.last.Bearer);
  EXPECT_EQ(json::Marshal(*redeemed).value_or(""), R"({"phase":"restart-required"})");
  // One reach check and one time call before each exchange of Begin, Poll and Redeem.
  EXPECT_EQ(server_.Calls("/api/v1/network-setup/time"), 3);
  // Begin, Poll and Redeem each add one call. The identity requests made by recover and Redeem add
  // none, otherwise the counts would be higher than three.
  EXPECT_EQ(server_.Calls("/api/v1/info"), 3);
}

TEST_F(PairingControllerTest, AStopAfterAnyWriteIsResumedByTheNextStep) {
  using Steps = std::function<Result<nativePairingResult>(const nativePairingController&)>;
  struct row {
    std::string name;
    Steps steps;
  } rows[] = {
      {"begin, poll, redeem",
       [&](const nativePairingController& c) {
         auto r = c.Begin(Context(), Input(), user_);
         if (r) r = c.Poll(Context());
         if (r) r = c.Redeem(Context(), user_);
         return r;
       }},
      {"begin, a renewing prepare, redeem",
       [&](const nativePairingController& c) {
         auto r = c.Begin(Context(), Input(), user_);
         // Moving the clock to the expiry itself is enough to end the window, so this Prepare
         // takes the renewing path with its extra writes.
         if (auto a = Attempt(); r && a) server_.clock = a->Window().ExpiresAt;
         if (r) r = c.Prepare(Context(), user_);
         if (r) r = c.Redeem(Context(), user_);
         return r;
       }},
  };
  for (const auto& r : rows) {
    bool finished = false;
    // Each round allows one write more than the last: zero, then one, and so on, until the steps
    // finish without being stopped. The limit of 60 only keeps a fault from looping forever.
    for (int n = 0; n < 60 && !finished; ++n) {
      SCOPED_TRACE(r.name + ", writes before the stop: " + std::to_string(n));
      std::filesystem::remove_all(bootstrap_);
      {
        std::lock_guard lock(server_.mu);
        // The server forgets the previous round as well, otherwise recover would find a
        // workstation that is already enrolled.
        server_.enrolled = false;
        server_.last = {};
        server_.clock = time::Now().UTC();
      }
      auto c = Controller();
      bootstrap::testing::StopAfter stop(n);
      auto got = r.steps(c);
      // An undisturbed run means that every stopping point before it has been tried, so this round
      // checks the plain result and ends the loop.
      if (!stop.Stopped()) {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->Phase, "restart-required");
        EXPECT_EQ(State(), "active");
        finished = true;
        continue;
      }
      EXPECT_FALSE(got);
      // The stop object is still in scope, so ordinary writes are put back over it before the
      // pairing is resumed.
      bootstrap::ScopedVaultWrites real(nullptr);
      // Whatever the stopped run left on disk must be enough to reach the active state, with no
      // knowledge of where it stopped.
      auto done = Finish(c);
      ASSERT_TRUE(done) << done.error().Text();
      EXPECT_EQ(done->Phase, "restart-required");
      EXPECT_EQ(State(), "active");
    }
    EXPECT_TRUE(finished) << r.name << ": the steps never ran without a stop";
  }
}

TEST_F(PairingControllerTest, ASecondStepIsRefusedWhileTheLockIsHeld) {
  auto c = Controller();
  ASSERT_TRUE(c.Begin(Context(), Input(), user_));
  // Contents and call count are taken before the refused steps, to show afterwards that they
  // changed neither the disk nor the server's view.
  const auto before = Files();
  const int exchanges = server_.Calls("/api/v1/info");
  auto steps = [&] {
    std::vector<std::string> codes;
    codes.push_back(Code(c.Begin(Context(), Input(), user_)));
    codes.push_back(Code(c.Prepare(Context(), user_)));
    codes.push_back(Code(c.Poll(Context())));
    codes.push_back(Code(c.Redeem(Context(), user_)));
    codes.push_back(Code(c.Renew(Context(), user_)));
    return codes;
  };
  // All five public steps are expected to give the same code, in the order in which the lambda
  // calls them.
  const std::vector<std::string> locked(5, "resource.locked");
  {
    // Another step of this process: a lock on another open file description.
    auto held = takeNativeBootstrapLock(testing::Fixed(settings_));
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(steps(), locked);
  }
  // One pipe reports that the child has tried the lock, the other keeps the child alive, and the
  // lock with it, until the parent is done.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The path is built before the fork, because the server's threads may hold the allocator's lock
  // at that moment and the child could then hang on an allocation.
  const std::string path = bootstrap_ + "/" + std::string(kBootstrapLockName);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The braces zero the structure. Locks on an open file description require l_pid to be zero.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The call does not wait: a lock that is taken yields '0', and the parent's check then fails
    // instead of the test hanging.
    char b = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? '1' : '0';
    (void)!::write(ready[1], &b, 1);
    (void)!::read(release[0], &b, 1);
    ::_exit(0);
  }
  char b = 0;
  // This read blocks until the child has written, so the steps below cannot run before the lock is
  // held.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  EXPECT_EQ(b, '1');
  EXPECT_EQ(steps(), locked);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  EXPECT_EQ(Files(), before);
  EXPECT_EQ(server_.Calls("/api/v1/info"), exchanges);
  // After both holders let go, the same controller works again, so a refusal leaves no lasting
  // mark.
  auto polled = c.Poll(Context());
  ASSERT_TRUE(polled) << polled.error().Text();
  EXPECT_EQ(polled->Phase, "pending");
}

TEST_F(PairingControllerTest, TheWindowIsTheServersTimeCutToSecondsPlusTenMinutes) {
  const time::Time whole = time::Now().UTC().Truncate(seconds(1));
  // With a whole second of 12:00:00 this is 12:00:00.250. The accepted window ends at 12:10:00,
  // and one that ends at 12:10:00.250 is refused.
  const time::Time fraction = whole.Add(std::chrono::milliseconds(250));
  struct row {
    std::string name;
    CandidateWindow window;
    std::string code;
  } rows[] = {
      {"a fraction, cut", {fraction, whole.Add(seconds(600))}, ""},
      {"not cut", {fraction, fraction.Add(seconds(600))}, "internal.unavailable"},
      {"no window", {whole, whole}, "internal.unavailable"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(bootstrap_);
    // The window is sent as written here, bypassing the fake's own clock.
    server_.time_body = *json::Marshal(r.window);
    auto begun = Controller().Begin(Context(), Input(), user_);
    EXPECT_EQ(Code(begun), r.code);
    // A refused window discards the begun pairing; an accepted one opens the attempt.
    auto attempt = Attempt();
    EXPECT_EQ(attempt.has_value(), r.code.empty());
    EXPECT_EQ(State(), r.code.empty() ? "awaiting-pairing" : "awaiting-choice");
  }
}

TEST_F(PairingControllerTest, AWindowEndsWhenTheServersTimeReachesItsExpiry) {
  auto c = Controller();
  auto begun = c.Begin(Context(), Input(), user_);
  ASSERT_TRUE(begun) << begun.error().Text();
  // The server's clock has not moved since Begin, so the window still lasts and a renewal would
  // replace a live attempt.
  EXPECT_EQ(Code(c.Renew(Context(), user_)), "resource.conflict");

  // The workstation's clock still lies inside the window; only the server's decides.
  server_.clock = Attempt()->Window().ExpiresAt;
  auto polled = c.Poll(Context());
  ASSERT_TRUE(polled) << polled.error().Text();
  // The whole JSON is compared to show that an expired result carries a reason and no candidate.
  EXPECT_EQ(json::Marshal(*polled).value_or(""), R"({"phase":"renewal-required","reason":"expired"})");

  const int times = server_.Calls("/api/v1/network-setup/time");
  auto prepared = c.Prepare(Context(), user_);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->Phase, "pending");
  ASSERT_TRUE(prepared->Candidate);
  EXPECT_NE(prepared->Candidate->ID, begun->Candidate->ID);
  // Three time calls come from one Prepare: the first finds the attempt expired, the second opens
  // the renewed window, and the third checks that window in the prepare that follows.
  EXPECT_EQ(server_.Calls("/api/v1/network-setup/time") - times, 3);
  EXPECT_EQ(prepared->Candidate->ExpiresAt, WindowAt(server_.clock).ExpiresAt);

  // Renew asks for the time twice: once itself, once in the prepare that follows.
  server_.clock = prepared->Candidate->ExpiresAt.Add(seconds(5));
  const int before_renew = server_.Calls("/api/v1/network-setup/time");
  auto renewed = c.Renew(Context(), user_);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  ASSERT_TRUE(renewed->Candidate);
  EXPECT_NE(renewed->Candidate->ID, prepared->Candidate->ID);
  EXPECT_EQ(server_.Calls("/api/v1/network-setup/time") - before_renew, 2);
}

// Writes that refuse the sealed file of one name, as a program stopped just before it.
class RefusingWrites : public bootstrap::VaultWrites {
 public:
  explicit RefusingWrites(std::string name) : name_(std::move(name)) {}
  Error Create(std::string_view path, std::string_view content, std::int64_t limit) override {
    // Only the named file is refused. Other sealed files are written as usual, so the stop falls
    // at one chosen write.
    if (std::filesystem::path(path).filename() == name_) return errors::New("test: stopped");
    return VaultWrites::Create(path, content, limit);
  }

 private:
  std::string name_;
};

TEST_F(PairingControllerTest, AnActivationPreparedButNotCommittedNeedsTheServersIdentity) {
  auto c = Controller();
  ASSERT_TRUE(c.Begin(Context(), Input(), user_));
  {
    // Refusing the activation file lets the preparing write through and stops the commit, which
    // leaves the identity as progress without an active profile.
    RefusingWrites no_commit(std::string(bootstrap::kActivationFileName));
    bootstrap::ScopedVaultWrites scope(&no_commit);
    EXPECT_EQ(Code(c.Redeem(Context(), user_)), "internal.unavailable");
  }
  EXPECT_EQ(State(), "awaiting-pairing");
  ASSERT_TRUE(bootstrap::LoadNetworkActivationIdentity(bootstrap_, key_));

  server_.enrolled = false;  // the server no longer knows the bearer
  // With progress on record, recover treats an unknown bearer as "auth.required" and does not go
  // on to poll. The prepared identity alone must not activate anything.
  EXPECT_EQ(Code(c.Poll(Context())), "auth.required");
  EXPECT_EQ(State(), "awaiting-pairing");

  server_.enrolled = true;
  auto polled = c.Poll(Context());
  ASSERT_TRUE(polled) << polled.error().Text();
  // The server confirms the identity again, and recover finishes the commit inside this Poll
  // without another redeem.
  EXPECT_EQ(polled->Phase, "restart-required");
  EXPECT_EQ(State(), "active");
}

TEST_F(PairingControllerTest, ALostRedeemAnswerIsFinishedByTheNextPoll) {
  auto c = Controller();
  ASSERT_TRUE(c.Begin(Context(), Input(), user_));
  // The server enrols the workstation but answers without an identity.
  server_.lose_redeem = true;
  // The identity request before the redeem gets 401 and leaves this count alone. The one after it
  // gets 503, so Redeem has no identity to continue with. Poll then finds the count at zero and
  // completes.
  server_.identity_outage = 1;
  EXPECT_EQ(Code(c.Redeem(Context(), user_)), "internal.unavailable");
  EXPECT_EQ(State(), "awaiting-pairing");
  auto polled = c.Poll(Context());
  ASSERT_TRUE(polled) << polled.error().Text();
  EXPECT_EQ(polled->Phase, "restart-required");
  EXPECT_EQ(State(), "active");
}

TEST_F(PairingControllerTest, RedeemAndIdentityAnsweringDifferentIdentitiesActivateNothing) {
  auto c = Controller();
  ASSERT_TRUE(c.Begin(Context(), Input(), user_));
  // Only the identity route changes its generation, so redeem and identity disagree in a single
  // field.
  server_.identity_generation = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(Code(c.Redeem(Context(), user_)), "authz.forbidden");
  EXPECT_EQ(State(), "awaiting-pairing");
  auto progress = bootstrap::LoadNetworkActivationIdentity(bootstrap_, key_);
  // The comparison comes before the preparing write, so no progress record may exist after the
  // refusal.
  EXPECT_FALSE(progress);
}

TEST_F(PairingControllerTest, AConsumedCandidateTheServerDoesNotKnowNeedsASignIn) {
  auto c = Controller();
  ASSERT_TRUE(c.Begin(Context(), Input(), user_));
  // Consumed without an enrolment: Poll records the candidate, runs recover again, gets
  // "auth.required" from the identity route with no progress on disk, and reports that a sign-in
  // is needed.
  server_.consumed = true;
  EXPECT_EQ(Code(c.Poll(Context())), "auth.required");
}

TEST_F(PairingControllerTest, AnAnsweredCandidateMustMatchTheAttempt) {
  struct row {
    std::string name;
    std::function<void(Candidate&)> alter;
  } rows[] = {
      {"expiry a nanosecond off", [](Candidate& c) { c.ExpiresAt = c.ExpiresAt.Add(std::chrono::nanoseconds(1)); }},
      {"other name", [](Candidate& c) { c.Name = "Kasse"; }},
      {"other device", [](Candidate& c) { c.DeviceID = std::string(32, 'f'); }},
      {"no user", [](Candidate& c) { c.UserID = ""; }},
      {"no tenant", [](Candidate& c) { c.PharmacyID = "Apotheke am Markt"; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(bootstrap_);
    server_.alter = r.alter;
    EXPECT_EQ(Code(Controller().Begin(Context(), Input(), user_)), "authz.forbidden");
    auto attempt = Attempt();
    // A mismatch does not discard the pairing. The attempt stays, but the refused candidate must
    // not have been stored in it.
    ASSERT_TRUE(attempt);
    EXPECT_FALSE(attempt->Candidate());
  }
  // The same instant written at another offset is the same expiry.
  auto berlin = time::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Text();
  server_.alter = [zone = *berlin](Candidate& c) { c.ExpiresAt = time::In(c.ExpiresAt, zone); };
  std::filesystem::remove_all(bootstrap_);
  EXPECT_EQ(Code(Controller().Begin(Context(), Input(), user_)), "");
}

TEST_F(PairingControllerTest, TheScopeAdmitsOnlyTheStepsTheStateAllows) {
  auto c = Controller();
  // Nothing has been begun yet, so there is no pairing to poll.
  EXPECT_EQ(Code(c.Poll(Context())), "resource.conflict");
  auto bad = Input();
  bad.ServerConnection = "{}";
  EXPECT_EQ(Code(c.Begin(Context(), bad, user_)), "request.invalid_parameter");
  // The bad connection file is turned down before any record is written, so the choice is still
  // open.
  EXPECT_EQ(State(), "awaiting-choice");
  ASSERT_TRUE(c.Begin(Context(), Input(), user_));
  const auto before = Files();
  // A second Begin may not replace a pairing in progress. The file comparison below shows that it
  // did not touch the records.
  EXPECT_EQ(Code(c.Begin(Context(), Input(), user_)), "resource.conflict");
  EXPECT_EQ(Files(), before);

  settings_["VELTRANO_DEPLOYMENT"] = "server";
  EXPECT_EQ(Code(Controller().Poll(Context())), "request.invalid_parameter");
  {
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    // The deployment is set back first, so the cancelled context is the only reason left for the
    // failure.
    settings_["VELTRANO_DEPLOYMENT"] = "desktop";
    EXPECT_EQ(Code(Controller().Poll(ctx)), "internal.unavailable");
  }
}

// Writes that replace the vault's key after the first sealed file is written.
class KeyChangingWrites : public bootstrap::VaultWrites {
 public:
  KeyChangingWrites(std::shared_ptr<keyvault::Store> store, std::string key) : store_(std::move(store)), key_(key) {}
  Error Create(std::string_view path, std::string_view content, std::int64_t limit) override {
    Error err = VaultWrites::Create(path, content, limit);
    // The flag makes the key change happen once. The first file is then sealed under the old key
    // and the vault holds another one.
    if (!changed_) {
      changed_ = true;
      EXPECT_EQ(keyvault::ReplaceKey(store_, key_, std::string(32, '\x42')), Error());
    }
    return err;
  }

 private:
  std::shared_ptr<keyvault::Store> store_;
  std::string key_;
  bool changed_ = false;
};

TEST_F(PairingControllerTest, AKeyChangedBetweenTwoWritesFailsAtTheNextReadback) {
  auto store = Vault()(vault_, "desktop");
  ASSERT_TRUE(store);
  KeyChangingWrites writes(*store, key_);
  bootstrap::ScopedVaultWrites scope(&writes);
  EXPECT_EQ(Code(Controller().Begin(Context(), Input(), user_)), "internal.unavailable");
  // The failure comes before the first time request, so the changed key is noticed between the
  // first write and the exchange with the server.
  EXPECT_EQ(server_.Calls("/api/v1/network-setup/time"), 0);
}

TEST_F(PairingControllerTest, AClaimedInstanceDiscardsThePairing) {
  // The workstation is not enrolled, so the identity route answers "auth.required", which is what
  // allows the discard after this refusal.
  server_.refuse["/api/v1/network-setup/prepare"] = {409, "network.instance_claimed"};
  auto c = Controller();
  EXPECT_EQ(Code(c.Begin(Context(), Input(), user_)), "network.instance_claimed");
  EXPECT_EQ(State(), "awaiting-choice");

  // The decision written, its removal stopped: the next step finishes it.
  class NoRemoval : public bootstrap::VaultWrites {
    // Only removals fail. Writing still works, so the decision to discard is stored while the
    // records it concerns stay in place.
    Error Remove(std::string_view) override { return errors::New("test: stopped"); }
  } no_removal;
  {
    bootstrap::ScopedVaultWrites scope(&no_removal);
    EXPECT_EQ(Code(c.Begin(Context(), Input(), user_)), "network.instance_claimed");
  }
  EXPECT_EQ(State(), "awaiting-pairing");
  // Poll finishes the stored discard and reports the reason for it, and afterwards the workstation
  // is free to begin again.
  EXPECT_EQ(Code(c.Poll(Context())), "network.instance_claimed");
  EXPECT_EQ(State(), "awaiting-choice");
  server_.refuse.clear();
  auto begun = c.Begin(Context(), Input(), user_);
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_EQ(begun->Phase, "pending");
}

// Once the server refused the paired workstation, its pairing is discarded (the learned CAs kept), the
// installation pages say why it is unpaired, and it pairs again as a new device.
TEST_F(PairingControllerTest, ARevokedWorkstationIsOfferedAFreshPairing) {
  auto c = Controller();
  auto paired = Finish(c);
  ASSERT_TRUE(paired && paired->Phase == "restart-required") << (paired ? paired->Phase : paired.error().Text());
  const std::string revokedDevice = server_.last.Device.ID;
  const std::string trust = "sealed bytes of a learned CA";
  // A stand-alone file that the discard has to leave alone. Its bytes are compared again at the
  // end of the test.
  std::ofstream(bootstrap_ + "/trust-1.sealed") << trust;

  server_.enrolled = false;  // revoked: the server no longer knows the bearer
  ASSERT_EQ(discardRevokedPairing(bootstrap_, key_), Error());
  EXPECT_EQ(State(), "awaiting-choice");
  std::set<std::string> names;
  for (const auto& [name, bytes] : Files()) names.insert(name);
  // The exact set is checked: the lock, the mark of the revocation and the learned CA remain, and
  // no pairing or runtime record does.
  EXPECT_EQ(names, (std::set<std::string>{"bootstrap.lock", "pairing-revoked.sealed", "trust-1.sealed"}));
  EXPECT_EQ(Files()["trust-1.sealed"], trust);
  // A later refusal of the same running program finds nothing more to do.
  EXPECT_EQ(discardRevokedPairing(bootstrap_, key_), Error());

  nativeInstallationHandler pages;
  pages.kind = "desktop";
  auto routes = nativeNetworkControllerWith("desktop", c.load, c.open, c.entropy);
  ASSERT_TRUE(routes) << routes.error().Text();
  pages.network = *routes;
  // The state is read anew on each call, so the same lambda shows the pages before and after the
  // next pairing begins.
  auto stateOf = [&] {
    nativeInstallationInspection in;
    in.lookup = testing::Fixed(settings_);
    in.key = key_;
    in.state = State();
    return pages.stateRecord(in);
  };
  auto revoked = stateOf();
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_TRUE(revoked->installationRevoked);
  EXPECT_TRUE(revoked->installationCapabilities.contains("network"));

  auto begun = c.Begin(Context(), Input(), user_);
  ASSERT_TRUE(begun) << begun.error().Text();
  // The new pairing draws another device id, so the server does not mistake it for the revoked
  // device.
  EXPECT_NE(server_.last.Device.ID, revokedDevice);
  auto pairing = stateOf();
  ASSERT_TRUE(pairing) << pairing.error().Text();
  // The notice about the revocation ends as soon as a new pairing is under way, not only when it
  // is complete.
  EXPECT_FALSE(pairing->installationRevoked);
  auto again = c.Redeem(Context(), user_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Phase, "restart-required");
  EXPECT_EQ(State(), "active");
  EXPECT_FALSE(Files().contains("pairing-revoked.sealed"));
  EXPECT_EQ(Files()["trust-1.sealed"], trust);
}

// A program stopped between two removals of that discard: the next start, or the next Begin, finishes it.
TEST_F(PairingControllerTest, ADiscardOfARevokedPairingThatStoppedIsFinished) {
  class StopAt : public bootstrap::VaultWrites {
   public:
    explicit StopAt(std::string name) : name_(std::move(name)) {}
    // Removals before the named file go through and the one of that file fails, which leaves the
    // discard half done at a known place.
    Error Remove(std::string_view path) override {
      if (std::filesystem::path(path).filename() == name_) return errors::New("test: stopped");
      return VaultWrites::Remove(path);
    }

   private:
    std::string name_;
  };
  auto c = Controller();
  // Two ways to finish the discard, each run from the same half-done state. They return nothing
  // because a fatal gtest assertion can only be used in a function returning void.
  const std::function<void()> finishers[] = {
      [&] {
        auto started = loadActivatedRuntime(testing::Fixed(settings_), key_, bootstrap_);
        ASSERT_FALSE(started);
        const auto* setup = errors::As<NativeSetupRequired>(started.error());
        ASSERT_NE(setup, nullptr) << started.error().Text();
        // The start asks for a setup with no pairing pending, so it has cleared the remains and
        // does not offer to continue the old pairing.
        EXPECT_FALSE(setup->PairingPending);
      },
      [&] {
        auto begun = c.Begin(Context(), Input(), user_);
        ASSERT_TRUE(begun) << begun.error().Text();
        EXPECT_EQ(begun->Phase, "pending");
      },
  };
  // The two names stop the discard at different removals, so with the two finishers there are four
  // combinations.
  for (const std::string stop : {"runtime.sealed", "pairing-attempt.sealed"}) {
    for (const auto& finish : finishers) {
      std::filesystem::remove_all(bootstrap_);
      // The enrolment of the previous round is dropped, so Finish pairs from the beginning.
      server_.enrolled = false;
      auto paired = Finish(c);
      ASSERT_TRUE(paired && paired->Phase == "restart-required") << stop;
      server_.enrolled = false;
      {
        StopAt stopped(stop);
        bootstrap::ScopedVaultWrites scope(&stopped);
        EXPECT_NE(discardRevokedPairing(bootstrap_, key_), Error()) << stop;
      }
      // Even a half-done discard must not leave a profile that could still be started.
      EXPECT_NE(State(), "active") << stop;
      finish();
      EXPECT_NE(State(), "active") << stop;
      // The identity record has to be gone as well, or a later recover would take the new pairing
      // for an activation already prepared.
      EXPECT_FALSE(bootstrap::LoadNetworkActivationIdentity(bootstrap_, key_)) << stop;
    }
  }
}

// A first exchange that fails before the server recorded a candidate leaves no pairing behind: the
// next Begin runs. One that may have reached the server keeps it for Prepare.
TEST_F(PairingControllerTest, AFailedFirstExchangeOfBeginLeavesTheWorkstationUnpaired) {
  // A free loopback address where nothing listens, so a connection to it is refused.
  const std::string closed = testing::freeLoopbackAddr();
  ASSERT_FALSE(closed.empty());
  auto otherFile = [&](std::string_view origin) {
    bootstrap::testing::CountingSource random;
    // The counting source starts from the same point each time. Skipping some bytes first gives
    // this listener other keys than the fixture's, and so a different authority.
    std::vector<std::uint8_t> skip(11);
    (void)random.Read(skip);
    auto other = bootstrap::GenerateServerListener("127.0.0.1:17483", "https://127.0.0.1:17483", time::Now(), &random);
    EXPECT_TRUE(other) << other.error().Text();
    // The origin can be the running server's address, which gives a file that reaches the right
    // host with the wrong authority.
    other->Origin = std::string(origin);
    return bootstrap::ExportServerConnectionMode(*other, time::Now(), true).value_or("");
  };
  struct row {
    std::string name;
    std::string file;  // empty: the server's own
    std::map<std::string, FakeServer::Refusal> refuse;
    std::string code;
  } rows[] = {
      {"another server's authority", otherFile(server_.listener->Origin), {}, "network.server_foreign"},
      {"a server that is down", otherFile("https://" + closed), {}, "network.server_refused"},
      {"the time refused", "", {{"/api/v1/network-setup/time", {503, "internal.unavailable"}}}, "internal.unavailable"},
      {"a wrong password",
       "",
       {{"/api/v1/network-setup/prepare", {401, "auth.invalid_credentials"}}},
       "auth.invalid_credentials"},
      {"the sign-in refused", "", {{"/api/v1/network-setup/prepare", {403, "authz.forbidden"}}}, "authz.forbidden"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(bootstrap_);
    auto c = Controller();
    auto input = Input();
    if (!r.file.empty()) input.ServerConnection = r.file;
    server_.refuse = r.refuse;
    EXPECT_EQ(Code(c.Begin(Context(), input, user_)), r.code);
    EXPECT_EQ(State(), "awaiting-choice");
    // The attempt has to be gone along with the pending record, even in the rows where a window
    // had already been opened.
    EXPECT_FALSE(Attempt());
    server_.refuse.clear();
    // The fixture's own file is used again, so this Begin shows that the failed one left nothing
    // in its way.
    auto begun = c.Begin(Context(), Input(), user_);
    ASSERT_TRUE(begun) << begun.error().Text();
    EXPECT_EQ(begun->Phase, "pending");
  }

  // An unavailable server may have recorded the candidate before it failed: Prepare carries on.
  std::filesystem::remove_all(bootstrap_);
  auto c = Controller();
  // This code is among the unsettled ones, so Begin keeps the records, unlike the refusals in the
  // table above.
  server_.refuse = {{"/api/v1/network-setup/prepare", {503, "internal.unavailable"}}};
  EXPECT_EQ(Code(c.Begin(Context(), Input(), user_)), "internal.unavailable");
  EXPECT_EQ(State(), "awaiting-pairing");
  server_.refuse.clear();
  auto prepared = c.Prepare(Context(), user_);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->Phase, "pending");
}

// The problems of a validation as "field=code", or the code of another error.
template <class T>
std::vector<std::string> Problems(const Result<T>& r) {
  if (r) return {};
  auto a = apperr::From(r.error());
  // An error that is not a validation is returned as its single code, so an unexpected failure
  // stays readable in the comparison.
  if (!a || a->Code() != "validation.failed") return {Code(r)};
  std::vector<std::string> out;
  for (const auto& [name, value] : a->Params()) {
    // Other parameters are skipped; only the "fields" one holds the list of problems.
    if (name != "fields") continue;
    for (const auto& f : value.AsFields()) out.push_back(f.Field.String() + "=" + f.Code);
  }
  return out;
}

TEST_F(PairingControllerTest, AServerOtherThanADemonstrationOneNeedsTheInstanceIdentity) {
  auto c = Controller();
  // An unpadded text of 43 characters decodes to 32 bytes, the length the check asks for. The row
  // with 42 characters gives 31.
  const std::string secret(43, 'A');
  struct row {
    std::string name, id, secret;
    std::vector<std::string> problems;
  } rows[] = {
      {"nothing given", "", "", {"instanceId=validation.required", "instanceSecret=validation.required"}},
      {"no secret", "inst-1", "", {"instanceSecret=validation.required"}},
      {"a secret of 31 bytes", "inst-1", std::string(42, 'A'), {"instanceSecret=validation.malformed"}},
      {"an id with a space", "inst 1", secret, {"instanceId=validation.malformed"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto input = Input(false);
    input.InstanceID = r.id;
    input.InstanceSecret = bootstrap::SecretText(r.secret);
    EXPECT_EQ(Problems(c.Begin(Context(), input, user_)), r.problems);
    EXPECT_EQ(State(), "awaiting-choice");
  }
  // No row got as far as a request: the check sits before run in Begin.
  EXPECT_EQ(server_.Calls("/api/v1/info"), 0);

  // Given on the begin step, the identity is the pending record's and reaches the server.
  auto given = Input(false);
  given.InstanceID = "inst-given";
  given.InstanceSecret = bootstrap::SecretText(secret);
  auto begunGiven = c.Begin(Context(), given, user_);
  ASSERT_TRUE(begunGiven) << begunGiven.error().Text();
  EXPECT_EQ(server_.last.Device.InstanceID, "inst-given");
  EXPECT_EQ(server_.last.InstanceSecret, secret);
  auto pending = bootstrap::LoadPairingPending(bootstrap_, key_);
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->InstanceID(), "inst-given");
  // The pairing just begun is removed, since a further Begin would otherwise be refused as a
  // conflict.
  std::filesystem::remove_all(bootstrap_);

  int asked = 0;
  c.instanceAuthority = [&](const Context&, std::string_view) -> std::optional<nativeInstanceCredentials> {
    // The counter shows whether Begin asked at all, which the resulting instance id alone would
    // not prove for the demonstration file.
    ++asked;
    return nativeInstanceCredentials{"inst-1", bootstrap::SecretText(secret)};
  };
  // A demonstration file never asks: the demonstration pair is drawn.
  ASSERT_TRUE(c.Begin(Context(), Input(), user_));
  EXPECT_EQ(asked, 0);
  std::filesystem::remove_all(bootstrap_);
  auto begun = c.Begin(Context(), Input(false), user_);
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(server_.last.Device.InstanceID, "inst-1");
  EXPECT_EQ(server_.last.InstanceSecret, secret);
  auto redeemed = c.Redeem(Context(), user_);
  ASSERT_TRUE(redeemed) << redeemed.error().Text();
  EXPECT_EQ(redeemed->Phase, "restart-required");
}

TEST(SafeNativePairingError, KeepsParametersOnlyForRateLimitsAndReachFaults) {
  // The waiting time is kept from 1 up to 86400 seconds, as the rows show: 0 and 86401 lose the
  // parameter but keep the code.
  auto retry = [](std::int64_t n) {
    return Error(apperr::New("auth.rate_limited").WithParams(apperr::MustParams({{"retryAfterSeconds", n}})));
  };
  const Error reach =
      apperr::New("network.server_foreign")
          .WithParams(apperr::MustParams({{"host", std::string("10.0.0.2")}, {"port", std::string("17483")}}));
  // It has a host parameter like the reach fault but another code, so the parameter is dropped.
  // Its inner cause must not come through either.
  const Error other = apperr::New("authz.forbidden")
                          .WithParams(apperr::MustParams({{"host", std::string("10.0.0.2")}}))
                          .Wrap(errors::New("inner cause"));
  struct row {
    std::string name;
    Error in;
    std::string code;
    // The number of parameters expected to remain after the conversion.
    std::size_t params;
  } rows[] = {
      {"retry 30", retry(30), "auth.rate_limited", 1},
      {"retry 0", retry(0), "auth.rate_limited", 0},
      {"retry 86400", retry(86400), "auth.rate_limited", 1},
      {"retry 86401", retry(86401), "auth.rate_limited", 0},
      {"reach", reach, "network.server_foreign", 2},
      {"other", other, "authz.forbidden", 0},
      {"plain", errors::New("disk full"), "internal.unavailable", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Error out = safeNativePairingError(r.in);
    auto a = apperr::From(out);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Code(), r.code);
    EXPECT_EQ(a->Params().size(), r.params);
    // The converted error has no cause left to unwrap, so internal details such as "disk full" do
    // not travel with it.
    EXPECT_EQ(errors::Unwrap(out), Error());
  }
}

}  // namespace
}  // namespace veltrano::app
