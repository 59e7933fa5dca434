// The local weighing flow over a real loopback TLS server as the server's weighing and capture routes,
// scripted per case, and the sealed record in an owner-only directory, reopened between the steps.
#include "server/app/localdevices/local_weighing.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/networkclient/local_fixture_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/weighingcapture.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
namespace nt = networkclient::testing;

// The arguments are pasted into the JSON as they are, so value must be the text of a number:
// "12.5" becomes 12.5 without quotes. Changing only confirmed gives a repeat of the same weighing,
// while another order or value gives a different one.
std::string weighingBody(std::string_view order = "1001", std::string_view confirmed = "2026-12-30T04:59:00Z",
                         std::string_view source = "scale", std::string_view value = "12.5") {
  return std::string(R"({"orderNumber":")") + std::string(order) + R"(","operator":"anna","confirmedAt":")" +
         std::string(confirmed) + R"(","source":")" + std::string(source) + R"(","value":)" + std::string(value) +
         R"(,"unit":"g","stable":true})";
}

// Text that does not parse, a body that is not an object and an absent member all give "", so a
// test can read emptiness as "the body carries no such member".
std::string memberOf(std::string_view body, std::string_view name) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject() || !v->Find(name)) return "";
  return v->Find(name)->Text();
}

// The server's answer to a capture body: committed (or simulated) with its capture id and digest.
std::string outcomeFor(std::string_view captureBody, bool committed = true, std::string_view order = "1001",
                       std::string_view grams = "12.5") {
  // The id and the digest come from the submitted body itself, so the outcome refers to exactly
  // the capture that was sent. A test that wants a mismatch changes only the order or the grams.
  const std::string id = memberOf(captureBody, "captureId");
  const std::string digest = httpapi::WeighingCaptureDigest(captureBody).value_or("");
  const auto b = [](bool v) { return v ? "true" : "false"; };
  // committed drives four members together: true gives committed and recorded true, simulated
  // false and revision 1; false gives the opposite flags and revision 0.
  return std::string(R"({"captureId":")") + id + R"(","requestDigest":")" + digest + R"(","committed":)" +
         b(committed) + R"(,"recorded":)" + b(committed) + R"(,"simulated":)" + b(!committed) +
         R"(,"record":{"orderNumber":")" + std::string(order) + R"(","revision":)" + (committed ? "1" : "0") +
         R"(,"recordedAt":"2026-12-30T05:00:00Z","operator":"anna","source":"scale","measuredGrams":)" +
         std::string(grams) + "}}";
}

std::string cancelledFor(std::string_view id, std::string_view digest) {
  return std::string(R"({"captureId":")") + std::string(id) + R"(","requestDigest":")" + std::string(digest) +
         R"(","committed":false,"cancelled":true})";
}

// The key is the same on each call, so a record sealed through one keyring opens through the next.
// With a fresh random key, reopen and stored could not read what an earlier step wrote.
crypto::Keyring ring() {
  auto key = crypto::NewMasterKey(std::string(32, 'k'));
  return *crypto::NewKeyring(*key);
}

// One reading stands until set replaces it, and the lock lets a test change it while another
// thread reads. Tare and Zero succeed without altering the reading.
class scriptedBalance final : public weighing::Balance {
 public:
  Result<weighing::Reading> Read(const Context&) override {
    std::lock_guard lock(mu);
    return reading;
  }
  Error Tare(const Context&) override { return Error(); }
  Error Zero(const Context&) override { return Error(); }
  void set(double grams) {
    std::lock_guard lock(mu);
    reading = weighing::Reading{grams, weighing::Unit::kGrams, weighing::Stability::kStable, false, false};
  }
  std::mutex mu;
  // 12.5 g stable equals the default value in weighingBody, so the pan and the request agree
  // unless a test changes one of them.
  weighing::Reading reading{12.5, weighing::Unit::kGrams, weighing::Stability::kStable, false, false};
};

// The running scale: a bench over the scripted balance, real or simulated, on the assigned port.
class fakeScale final : public localScaleRuntime {
 public:
  fakeScale(std::shared_ptr<weighing::Bench> bench, bool simulated) : bench_(std::move(bench)), sim_(simulated) {}
  std::shared_ptr<weighing::Bench> current() const override { return bench_; }
  bool simulated() const override { return sim_; }
  // True only for the port that SetUp saves in the record, so the hardware finds the running scale
  // matching its stored assignment.
  bool UsesDevices(const setup::Devices& d) const override { return d.Scale == "/dev/ttyUSB0"; }
  bool ApplyDevices(const Context&, const setup::Devices&) override { return true; }
  bool runs(const setup::Devices&) const override { return true; }
  Error release() override { return Error(); }
  std::string serialPortInUse() const override { return "/dev/ttyUSB0"; }
  // Notes the mass in milligrams, 12.5 g as 12500, before handing it to the bench, so a test can
  // see which masses the hardware passed to the scale.
  void Accept(const weighing::Measurement& m) override {
    std::lock_guard lock(mu);
    accepted.push_back(m.Mass().Milligrams());
    if (bench_) bench_->Accept(m);
  }
  std::shared_ptr<time::Clock> clock() const override { return nullptr; }
  std::mutex mu;
  std::vector<std::int64_t> accepted;

 private:
  std::shared_ptr<weighing::Bench> bench_;
  bool sim_;
};

// The server's weighing and capture routes, answered by script from the method and path.
struct Script {
  // Guards the other members, which the peer's request hook and the test body use from different
  // threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> submitted;  // capture bodies and canonical bodies, in order
  std::vector<std::string> calls;      // "POST weight", "GET capture", "POST cancel"
  std::function<nt::Answer(const std::string& call, const std::string& body)> answer;
  bool hold = false;
  // Counts the submissions that have reached the hold and is not lowered when they leave it. A
  // test waits for 1 to know that the server already has the capture.
  int holding = 0;
  int count(std::string_view call) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

class LocalWeighingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("vt-local-weighing");
    ASSERT_FALSE(dir_.empty());
    // Runs for each request to the peer and sets peer.route, the answer to that request. Session
    // requests return early: they would otherwise be logged as " capture" calls and take a
    // scripted weighing answer.
    peer.during = [this](http::Request& r) {
      if (r.URL.Path == "/api/v1/auth/device-session") return;
      // Every path other than the weighing route and those ending in "/cancel" counts as "
      // capture", so a read of a capture is logged as "GET capture".
      std::string call = r.Method + (r.URL.Path == "/api/v1/scan/weight" ? " weight"
                                     : r.URL.Path.ends_with("/cancel")   ? " cancel"
                                                                         : " capture");
      std::unique_lock lock(script.mu);
      script.calls.push_back(call);
      const std::string body = peer.body;
      if (call == "POST weight") script.submitted.push_back(body);
      if (script.hold && call == "POST weight") {
        ++script.holding;
        script.cv.notify_all();
        // The wait gives up script.mu while it sleeps, so the test can read holding and count
        // calls meanwhile. The condition is looked at again on a notification, which release
        // sends.
        script.cv.wait(lock, [&] { return !script.hold || r.Context().Done(); });
      }
      // The script is copied and the mutex released before the call, because the answer made by
      // committing locks script.mu itself for a capture read and would deadlock on a lock still
      // held here.
      auto how = script.answer;
      lock.unlock();
      // With no script set, the answer is a 503, which leaves a scale capture open.
      peer.route = how ? how(call, body) : nt::Json(503, R"({"error":{"code":"internal.unavailable"}})");
    };
    link = nt::LinkTo(peer);
    nt::SignIn(*link, "s1");
    setup::Devices devices;
    devices.Scale = "/dev/ttyUSB0";
    auto record = networkHardwareRecord::open(path(), ring(), entries);
    ASSERT_TRUE(record.has_value());
    // The scale assignment has to be on disk before the first reopen, since the hardware is built
    // from the record alone. The returned Error is false on success.
    ASSERT_FALSE((*record)->saveState(std::nullopt, devices));
    reopen();
  }
  void TearDown() override {
    // A submission may still be held when an assertion ended the test early, so it is let go
    // first. The hardware is then closed before its directory is removed.
    release();
    if (hardware) (void)hardware->Close();
    std::filesystem::remove_all(dir_);
  }
  void release() {
    {
      std::lock_guard lock(script.mu);
      script.hold = false;
    }
    script.cv.notify_all();
  }

  // Opens the hardware again over the record as it is on disk: a restart of the workstation.
  void reopen(bool simulated = false, bool withScale = true) {
    // The old hardware is closed before the record is opened again, so that what the new one knows
    // comes from the file and not from memory.
    if (hardware) (void)hardware->Close();
    auto record = networkHardwareRecord::open(path(), ring(), entries);
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    // The bench gets a fake clock and a pause function that returns at once, so no test spends
    // real time on waiting between readings.
    auto bench = std::make_shared<weighing::Bench>(balance, std::make_shared<time::FakeClock>(),
                                                   [](const Context&, time::Duration) { return Error(); });
    // A new scale starts with an empty accepted list, so after a restart the list shows only what
    // was passed to this instance. The balance is shared, and the pan keeps its load across the
    // restart.
    scale = std::make_shared<fakeScale>(bench, simulated);
    networkLocalHardwareParts parts;
    parts.record = std::move(*record);
    if (withScale) parts.scale = scale;
    parts.captures = entries;
    hardware = std::make_unique<networkLocalHardware>(std::move(parts));
    // Hands the mass of a stored capture back to the scale, which is how a restarted workstation
    // still knows what lies on the pan.
    hardware->restoreCapturePan();
    // The flow keeps a reference to the hardware, so it is rebuilt after each replacement; the
    // earlier flow would refer to a destroyed object.
    flow = std::make_unique<networkDesktopWeighing>(linkWeighingServer(link), *hardware);
  }

  // One request of the window, for the signed-in user unless another context is given.
  http::ResponseRecorder weigh(const std::string& body, std::optional<Context> ctx = std::nullopt) {
    nt::Verified v(*link);
    EXPECT_FALSE(v.v.Err) << v.v.Err.Text();
    auto r = http::NewRequest("POST", "/api/v1/scan/weight", body);
    r.Header.Set("Content-Type", "application/json");
    r.SetContext(ctx ? *ctx : v.v.Ctx);
    http::ResponseRecorder w;
    flow->ServeHTTP(w, r);
    return w;
  }

  // Reads the capture through a second record opened from the file, so the tests check what was
  // sealed on disk rather than the state held by the running hardware. No capture gives nullopt.
  std::optional<localCaptureState> stored() {
    auto record = networkHardwareRecord::open(path(), ring(), entries);
    EXPECT_TRUE(record.has_value());
    if (!(*record)->capture()) return std::nullopt;
    auto s = localCaptureStateFrom(*(*record)->capture());
    EXPECT_TRUE(s);
    return *s;
  }
  // The scale reports an empty pan.
  void emptyPan() {
    // The zero reading has to pass through QueryScale to be noticed; setting the balance alone
    // would leave EmptySeen false. The 12.5 g are put back afterwards so that the next weighing
    // finds goods on the pan.
    balance->set(0);
    auto snap = hardware->QueryScale(Context::Background(), scalecontrol::Request{"weight", 0});
    ASSERT_TRUE(snap) << snap.error().Text();
    balance->set(12.5);
  }
  std::string path() const { return dir_ + "/devices.sealed"; }

  std::string dir_;
  nt::Peer peer;
  Script script;
  std::shared_ptr<networkclient::Handler> link;
  std::shared_ptr<localHardwareEntries> entries = std::make_shared<localHardwareEntries>();
  std::shared_ptr<scriptedBalance> balance = std::make_shared<scriptedBalance>();
  std::shared_ptr<fakeScale> scale;
  std::unique_ptr<networkLocalHardware> hardware;
  std::unique_ptr<networkDesktopWeighing> flow;
};

// Compares the text with its quotes, so only the whole code matches and not a longer one that
// begins with it.
bool hasCode(const http::ResponseRecorder& w, std::string_view code) {
  return w.Body.find("\"code\":\"" + std::string(code) + "\"") != std::string::npos;
}

// Submissions answered with the committed outcome; reads of the capture with the last outcome.
std::function<nt::Answer(const std::string&, const std::string&)> committing(Script& s, int status = 201) {
  return [&s, status](const std::string& call, const std::string& body) {
    if (call == "POST weight") return nt::Json(status, outcomeFor(body));
    std::lock_guard lock(s.mu);
    return nt::Json(200, outcomeFor(s.submitted.back()));
  };
}

TEST_F(LocalWeighingTest, ACommittedOutcomeIsReplayedToTheRepeatWithoutASecondSubmission) {
  script.answer = committing(script);
  auto first = weigh(weighingBody());
  ASSERT_EQ(first.Code, 201) << first.Body;
  EXPECT_EQ(first.HeaderMap.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.Body, outcomeFor(script.submitted.at(0)));
  reopen();
  ASSERT_TRUE(stored().has_value());
  EXPECT_TRUE(stored()->Committed);
  EXPECT_EQ(scale->accepted, std::vector<std::int64_t>{12500}) << "after a restart the pan memory holds the mass";

  // Only confirmedAt differs, by 30 seconds, so this is the same weighing again. The flow settles
  // it with one read of the capture, and the window gets 201 although the read itself was answered
  // with 200.
  auto repeat = weigh(weighingBody("1001", "2026-12-30T04:59:30Z"));
  EXPECT_EQ(repeat.Code, 201) << repeat.Body;
  EXPECT_EQ(repeat.Body, first.Body);
  EXPECT_EQ(script.count("POST weight"), 1);
  EXPECT_EQ(script.count("GET capture"), 1);
}

TEST_F(LocalWeighingTest, AnotherOrderBeforeThePanWasEmptiedKeepsTheCommittedOneAsPrevious) {
  script.answer = committing(script);
  ASSERT_EQ(weigh(weighingBody("1001")).Code, 201);
  const std::string firstID = stored()->Value.ID;
  script.answer = [](const std::string&, const std::string&) {
    return nt::Json(409, R"({"error":{"code":"weighing.order_locked"}})");
  };
  // The journal holds the new capture with the committed one before it while the server is asked.
  std::optional<localCaptureState> during;
  // The copy is needed because script.answer is about to become the lambda that calls it; going
  // through the member would make that lambda call itself without end.
  auto refused = script.answer;
  script.answer = [&, refused](const std::string& call, const std::string& body) {
    // Reading the file while the server is still working on its answer shows that the new capture
    // was journaled before it was sent.
    during = stored();
    return refused(call, body);
  };
  auto w = weigh(weighingBody("1002"));
  EXPECT_EQ(w.Code, 409) << w.Body;
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->OrderNumber, "1002");
  ASSERT_NE(during->Previous, nullptr);
  EXPECT_EQ(during->Previous->Value.ID, firstID);
  reopen();
  ASSERT_TRUE(stored().has_value());
  EXPECT_EQ(stored()->Value.ID, firstID) << "the refusal discards the new capture and restores the committed one";
  EXPECT_TRUE(stored()->Committed);
}

TEST_F(LocalWeighingTest, ALostAnswerIsResubmittedBySameUserAndIntentOnly) {
  script.hold = true;
  // A 404 to the read says that the server holds no such capture, which leaves the flow free to
  // send the stored one again.
  script.answer = [](const std::string& call, const std::string& body) {
    if (call == "GET capture") return nt::Json(404, R"({"error":{"code":"resource.not_found"}})");
    return nt::Json(201, outcomeFor(body));
  };
  {
    // The caller gives up once the server has the capture: its answer is lost.
    nt::Verified v(*link);
    auto [ctx, cancel] = WithCancel(v.v.Ctx);
    http::ResponseRecorder lost;
    std::thread th([&, c = ctx] { lost = weigh(weighingBody(), c); });
    {
      std::unique_lock lock(script.mu);
      // Cancelling before this point could end the request before anything was sent, and the test
      // would then not cover a lost answer.
      ASSERT_TRUE(script.cv.wait_for(lock, 30s, [&] { return script.holding == 1; }));
    }
    cancel();
    th.join();
    EXPECT_GE(lost.Code, 500) << lost.Body;
  }
  release();
  reopen();
  ASSERT_TRUE(stored().has_value());
  EXPECT_FALSE(stored()->Committed) << "a failure after sending leaves the capture open";

  // Same order but 12.6 g instead of 12.5 g: another weighing, so it is refused with the open
  // order named and does not take over the stored capture.
  auto other = weigh(weighingBody("1001", "2026-12-30T04:59:00Z", "scale", "12.6"));
  EXPECT_EQ(other.Code, 409);
  EXPECT_TRUE(hasCode(other, "scale.capture_open")) << other.Body;
  EXPECT_NE(other.Body.find(R"("orderNumber":"1001")"), std::string::npos) << other.Body;

  std::string otherSession = nt::SessionBody();
  // Both ids have three characters, so the session differs in the user alone. The weighing is the
  // same as the stored one, and the refusal comes from the user.
  otherSession.replace(otherSession.find("u-7"), 3, "u-8");
  peer.session = nt::Json(200, otherSession);
  auto otherUser = weigh(weighingBody());
  EXPECT_TRUE(hasCode(otherUser, "scale.capture_open")) << otherUser.Body;
  peer.session = nt::Json(200, nt::SessionBody());

  auto again = weigh(weighingBody("1001", "2026-12-30T04:59:40Z"));
  EXPECT_EQ(again.Code, 201) << again.Body;
  // One submission from the lost request and one from this repeat: the two refused requests in
  // between sent none.
  ASSERT_EQ(script.submitted.size(), 2u);
  EXPECT_EQ(script.submitted[1], script.submitted[0]) << "the stored capture body, same id and digest";
  reopen();
  EXPECT_TRUE(stored()->Committed);
}

TEST_F(LocalWeighingTest, GoodsTakenOffThePanWithoutAReceiptAreCancelledAndWeighedAnew) {
  script.answer = [](const std::string&, const std::string&) {
    return nt::Json(503, R"({"error":{"code":"internal.unavailable"}})");
  };
  EXPECT_EQ(weigh(weighingBody()).Code, 503);
  ASSERT_TRUE(stored().has_value()) << "a 503 leaves the capture open";
  // Copied now because the entry on disk is replaced later, while the cancel answer and the last
  // comparisons still need its id and digest.
  const localCaptureState open = *stored();
  emptyPan();
  reopen();
  EXPECT_TRUE(stored()->EmptySeen);

  // The settling takes three exchanges: the read finds nothing, the cancel is confirmed for the
  // stored id and digest, and only then is a new capture submitted and committed.
  script.answer = [&](const std::string& call, const std::string& body) {
    if (call == "GET capture") return nt::Json(404, R"({"error":{"code":"resource.not_found"}})");
    if (call == "POST cancel") return nt::Json(200, cancelledFor(open.Value.ID, open.RequestDigest));
    return nt::Json(201, outcomeFor(body));
  };
  auto w = weigh(weighingBody());
  EXPECT_EQ(w.Code, 201) << w.Body;
  EXPECT_EQ(script.count("POST cancel"), 1);
  ASSERT_EQ(script.submitted.size(), 2u);
  EXPECT_NE(memberOf(script.submitted[1], "captureId"), open.Value.ID) << "a new capture";
  reopen();
  EXPECT_TRUE(stored()->Committed);
  EXPECT_NE(stored()->Value.ID, open.Value.ID);
}

TEST_F(LocalWeighingTest, AnOpenCaptureAnswersPendingAndIsNeverReplaced) {
  script.answer = [](const std::string&, const std::string&) {
    return nt::Json(503, R"({"error":{"code":"internal.unavailable"}})");
  };
  ASSERT_EQ(weigh(weighingBody()).Code, 503);
  emptyPan();
  reopen();
  const std::optional<localCaptureState> open = stored();
  ASSERT_TRUE(open.has_value());
  ASSERT_FALSE(open->Committed);
  ASSERT_TRUE(open->EmptySeen) << "an emptied pan keeps no predecessor that would refuse the save";

  // Another capture of the same weighing under a new id.
  localCaptureState next = *open;
  next.EmptySeen = false;
  const std::string id(32, 'e');
  ASSERT_NE(next.Request.find(open->Value.ID), std::string::npos);
  // The id occurs inside the body too, and the digest is taken over the body, so the body is
  // changed first and the digest computed last. Otherwise next would not be valid, and the refusal
  // would say nothing about the open capture.
  next.Request.replace(next.Request.find(open->Value.ID), open->Value.ID.size(), id);
  next.Value.ID = id;
  next.RequestDigest = httpapi::WeighingCaptureDigest(next.Request).value_or("");
  ASSERT_TRUE(next.valid());
  // Called directly on the hardware, because a request through the flow would first try to settle
  // the open capture with the server.
  const Error err = hardware->prepareLocalWeighing(Context::Background(), next);
  EXPECT_TRUE(apperr::HasCode(err, "scale.capture_pending")) << err.Text();
  reopen();
  const std::optional<localCaptureState> after = stored();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(sameCapture(&*after, &*open)) << "the held capture stays, now " << after->Value.ID;
}

TEST_F(LocalWeighingTest, AnOutcomeForAnotherMassKeepsTheEntryOpen) {
  script.answer = [](const std::string&, const std::string& body) {
    // Id and digest still match, as both derive from the submitted body; only the mass differs,
    // 13.5 g against the captured 12.5 g. The 201 is therefore not passed on, and the entry is not
    // marked committed.
    return nt::Json(201, outcomeFor(body, true, "1001", "13.5"));
  };
  auto w = weigh(weighingBody());
  EXPECT_EQ(w.Code, 503);
  EXPECT_TRUE(hasCode(w, "internal.unavailable")) << w.Body;
  reopen();
  ASSERT_TRUE(stored().has_value());
  EXPECT_FALSE(stored()->Committed);
}

TEST_F(LocalWeighingTest, ASimulatedOutcomeDiscards) {
  // With committed false the outcome is marked simulated: the window still gets its 201, but the
  // journal entry is removed, so a later weighing has nothing to settle.
  script.answer = [](const std::string&, const std::string& body) { return nt::Json(201, outcomeFor(body, false)); };
  EXPECT_EQ(weigh(weighingBody()).Code, 201);
  EXPECT_FALSE(stored().has_value());
}

TEST_F(LocalWeighingTest, AManualWeighingIsRelayedWhileACaptureIsOpen) {
  script.answer = [](const std::string&, const std::string&) {
    return nt::Json(503, R"({"error":{"code":"internal.unavailable"}})");
  };
  ASSERT_EQ(weigh(weighingBody()).Code, 503);
  const localCaptureState open = *stored();
  script.answer = [](const std::string&, const std::string&) { return nt::Json(201, R"({"recorded":true})"); };
  auto manual = weigh(weighingBody("1002", "2026-12-30T04:59:00Z", "manual"));
  EXPECT_EQ(manual.Code, 201) << manual.Body;
  EXPECT_EQ(manual.Body, R"({"recorded":true})");
  // A manual weighing is sent without a capture id, which shows that it bypassed the journal on
  // its way to the server.
  EXPECT_TRUE(memberOf(script.submitted.back(), "captureId").empty());
  const std::optional<localCaptureState> after = stored();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(sameCapture(&*after, &open)) << "the journal is not touched";
}

TEST_F(LocalWeighingTest, NoConfiguredRealScaleJournalsNothing) {
  // The first round runs without a scale, the second with a simulated one; both end in the same
  // refusal, before anything is journaled or sent.
  for (bool simulated : {false, true}) {
    reopen(simulated, /*withScale=*/simulated);
    auto w = weigh(weighingBody());
    EXPECT_EQ(w.Code, 409) << w.Body;
    EXPECT_TRUE(hasCode(w, "scale.agent_not_configured")) << w.Body;
    EXPECT_FALSE(stored().has_value());
  }
  EXPECT_EQ(script.count("POST weight"), 0);
}

TEST_F(LocalWeighingTest, ASecondScaleRequestWaitsAndIsAnsweredWhenItsCallerGivesUp) {
  script.answer = committing(script);
  script.hold = true;
  http::ResponseRecorder first;
  std::thread a([&] { first = weigh(weighingBody()); });
  {
    std::unique_lock lock(script.mu);
    // From here on the first request occupies the scale flow, since its submission stays held
    // until release.
    ASSERT_TRUE(script.cv.wait_for(lock, 30s, [&] { return script.holding == 1; }));
  }
  nt::Verified v(*link);
  auto [ctx, cancel] = WithCancel(v.v.Ctx);
  http::ResponseRecorder second;
  std::atomic<bool> done{false};
  std::thread b([&, c = ctx] {
    second = weigh(weighingBody("1002"), c);
    done = true;
  });
  // The cancel may come before or during the second request's wait; both end in a 5xx answer.
  // Joining b before release shows that it was answered while the first request was still held.
  cancel();
  b.join();
  EXPECT_TRUE(done.load());
  EXPECT_GE(second.Code, 500) << second.Body;
  // The first request can finish only once its submission is let go, so release has to come before
  // the join.
  release();
  a.join();
  EXPECT_EQ(first.Code, 201) << first.Body;
  EXPECT_EQ(script.count("POST weight"), 1) << "the caller that gave up never reached the server";
}

}  // namespace
}  // namespace veltrano::app
