/*
 * Drives the server's certificate record through its life with a clock the tests move by hand:
 * leaf renewal, the change to a successor CA, workstation acknowledgements, and failures of the
 * clock and the storage. The fixture replaces the clock, the saver and the device list, each of
 * which reads a field of the test, so a test sets the field and then calls check or sends a
 * request. Time is moved in small steps where the old leaf has to expire normally, since a large
 * jump counts as an implausible clock. The handshake test uses the real time and a real listener
 * instead.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "base/json/value.h"
#include "base/log/logtest.h"
#include "server/app/native/native_server.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"

namespace veltrano::app {
namespace {

using bootstrap::ServerTLSState;
using namespace std::chrono_literals;
constexpr std::chrono::hours kDay(24);

// A fixed starting point, so the ends of the leaf and the CA, and the instants derived from them,
// are the same in each run.
const time::Time kInstalled = time::Date(2026, 1, 10, 12, 0, 0);

bootstrap::ServerListener makeBase(time::Time at) {
  bootstrap::testing::CountingSource random;
  return *bootstrap::GenerateServerListener("0.0.0.0:17483", "https://127.0.0.1:17483", at, &random);
}

// Generated once and shared, so that the fingerprints and ends computed in different helpers
// belong to the same CA.
const bootstrap::ServerListener& Base() {
  static const bootstrap::ServerListener l = makeBase(kInstalled);
  return l;
}

time::Time caEnd() { return bootstrap::parseServerCA(Base().CACertificatePEM.View())->NotAfter(); }

// Two calls with the same id give the same enrollment, so a test can acknowledge with a fresh
// object and still match the entry in devices_. Another generation stands for the same workstation
// paired again.
networkpairing::Device device(std::string id, std::string generation = "0123456789abcdef0123456789abcdef") {
  networkpairing::Device d;
  d.ID = std::move(id);
  d.InstanceID = "inst-" + d.ID;
  d.Name = "Kasse " + d.ID;
  d.EnrollmentGeneration = std::move(generation);
  d.PairedAt = kInstalled;
  return d;
}

// The fields below are read by the functions given to the record each time it calls them, so
// changing one takes effect at the next check without opening again.
class ServerTLSTest : public bootstrap::testing::TempDirTest {
 protected:
  // A record over base at now; dir empty keeps the state in memory.
  std::shared_ptr<serverTLS> open(time::Time now, bool withDir = true, const bootstrap::ServerListener& base = Base()) {
    // Set first, because the clock function reads this field and opening already uses the time: at
    // the migration instant it prepares the successor CA at once.
    now_ = now;
    // With no directory the record gets an empty path. The saver below is installed all the same,
    // so saves_ staying at 0 proves that the record did not try to store.
    auto tls = std::make_shared<serverTLS>(bootstrap::InitialServerTLS(base), base, withDir ? dir_ : "",
                                           bootstrap::testing::kMasterKey, nullptr,
                                           std::make_shared<bootstrap::testing::CountingSource>(), log::Logger(log_));
    tls->setClock([this] { return now_; });
    // Counts attempts, including failed ones, and otherwise writes the real sealed state, so that
    // a test can load it back from dir_. The base is captured by copy and does not depend on the
    // caller's object.
    tls->setSaver([this, base](const ServerTLSState& s) -> Result<ServerTLSState> {
      ++saves_;
      if (failSaves_) return Fail(errors::New("disk: read-only"));
      return bootstrap::SaveServerTLSState(dir_, bootstrap::testing::kMasterKey, base, s);
    });
    tls->Devices([this](const Context&) -> Result<std::vector<networkpairing::Device>> {
      if (sourceFails_) return Fail(errors::New("registry: unavailable"));
      return devices_;
    });
    // Comes after the clock, the saver and the devices are in place, since opening can already
    // prepare a CA and store it.
    EXPECT_FALSE(tls->open(now));
    return tls;
  }
  bool logged(std::string_view message) {
    // The records are guarded by the recorder's own mutex, which is held for the whole search.
    std::lock_guard lock(log_->mu);
    for (const auto& r : log_->records) {
      if (r.message == message) return true;
    }
    return false;
  }
  static std::string pendingCA(const std::shared_ptr<serverTLS>& tls) {
    auto st = tls->Status(Context());
    return st && st->Migration ? "pending" : "";
  }
  // Asks as a workstation that is not on the list, and asking is not acknowledging, so this does
  // not bring the switch nearer. The result is empty when no CA is pending.
  static std::string fingerprintOfPending(serverTLS& tls) {
    // The trust answer names the pending CA.
    http::ResponseRecorder rec;
    auto r = http::NewRequest("GET", "/api/v1/client-trust");
    tls.ServeTrust(rec, r, device("x"));
    auto parsed = json::Parse(rec.Body);
    const json::Value* p = parsed ? parsed->Find("pending") : nullptr;
    return p ? bootstrap::ServerTLSFingerprint(p->Text()) : "";
  }
  // Sends the acknowledgement through the same route as a workstation and returns only the status
  // code; what it changed has to be read from the record.
  static int ack(serverTLS& tls, const networkpairing::Device& d, const std::string& fingerprint) {
    http::ResponseRecorder rec;
    auto r = http::NewRequest("POST", "/api/v1/client-trust/ack", R"({"fingerprint":")" + fingerprint + R"("})");
    r.Header.Set("Content-Type", "application/json");
    tls.ServeTrust(rec, r, d);
    return rec.Code;
  }
  // Checks every ten days from now up to until (each one pending or not).
  void walk(serverTLS& tls, time::Time until) {
    // Keeps the gap between two checks at ten days or less. From day 0 to day 25 it checks on days
    // 10, 20 and then 25, the last one after the loop.
    for (time::Time t = now_.Add(10 * kDay); t.Before(until); t = t.Add(10 * kDay)) {
      now_ = t;
      ASSERT_FALSE(tls.check(Context())) << t.String();
    }
    now_ = until;
    ASSERT_FALSE(tls.check(Context()));
  }
  // The active leaf's end.
  static time::Time leafEnd(serverTLS& tls) { return tls.Listener().Material().NotAfter(); }

  time::Time now_;
  std::shared_ptr<log::Recorder> log_ = std::make_shared<log::Recorder>();
  std::vector<networkpairing::Device> devices_;
  bool sourceFails_ = false;
  bool failSaves_ = false;
  int saves_ = 0;
};

// The instant a successor CA is due: one leaf lifetime plus the window before the CA's end.
time::Time migrationDue() { return caEnd() - 395 * kDay; }

TEST_F(ServerTLSTest, SignatureOfASingleCA) {
  auto tls = open(kInstalled.Add(kDay));
  const std::string fp = bootstrap::ServerTLSFingerprint(Base().CACertificatePEM.View());
  // The signature starts with the active CA's fingerprint; the empty fields, the empty list and
  // the two false values are what a record without a migration or a failure shows.
  EXPECT_EQ(tls->signature(), fp + "||[]||false|false");
}

TEST_F(ServerTLSTest, NoWorkstationKeepsAPreparedCAPendingUntilTheOldLeafExpires) {
  auto tls = open(migrationDue());
  // Opening at the due instant is enough to prepare the successor; no separate check is needed.
  EXPECT_TRUE(logged("server certificate: prepared a new CA; workstations learn it before the switch"));
  ASSERT_EQ(pendingCA(tls), "pending");
  // Remembered before the switch, to prove at the end that the pending CA became the active one
  // and not some third CA.
  const std::string successor = fingerprintOfPending(*tls);
  // Checks every ten days keep the last plausible time fresh; the old leaf is renewed up to the CA's end.
  walk(*tls, caEnd() - kDay);
  EXPECT_EQ(pendingCA(tls), "pending");
  // The renewed leaf may not outlive the CA that signed it, so its end is cut to the CA's end.
  EXPECT_EQ(leafEnd(*tls), caEnd());
  // Only 25 hours after the last check, so the clock is believed and the expired leaf permits the
  // switch without any acknowledgement.
  now_ = caEnd().Add(1h);
  ASSERT_FALSE(tls->check(Context()));
  EXPECT_EQ(pendingCA(tls), "");
  EXPECT_EQ(bootstrap::ServerTLSFingerprint(tls->Listener().CACertificatePEM.View()), successor);
  EXPECT_TRUE(logged("server certificate: switched to the migrated CA"));
}

TEST_F(ServerTLSTest, AcknowledgementsOfEveryPairedWorkstationSwitch) {
  devices_ = {device("a"), device("b"), device("c")};
  auto tls = open(migrationDue());
  const std::string successor = fingerprintOfPending(*tls);
  ASSERT_FALSE(successor.empty());
  // Taken before the switch, while it still differs from the successor's fingerprint.
  const std::string active = bootstrap::ServerTLSFingerprint(tls->Listener().CACertificatePEM.View());

  EXPECT_EQ(ack(*tls, device("a"), active), 204) << "the active CA is no acknowledgement";
  // Counted after the acknowledgement of the active CA, so the difference below covers only the
  // two identical ones from workstation a: one is stored, the other is not.
  const int before = saves_;
  EXPECT_EQ(ack(*tls, device("a"), successor), 204);
  EXPECT_EQ(ack(*tls, device("a"), successor), 204);
  EXPECT_EQ(saves_, before + 1) << "a repeated acknowledgement stores nothing";
  EXPECT_EQ(ack(*tls, device("b"), successor), 204);
  // Two of three paired workstations have acknowledged, and that is not enough.
  EXPECT_EQ(pendingCA(tls), "pending");
  EXPECT_EQ(ack(*tls, device("c"), successor), 204);
  EXPECT_EQ(pendingCA(tls), "") << "the last acknowledgement switches within its request";

  http::ResponseRecorder rec;
  auto r = http::NewRequest("GET", "/api/v1/client-trust");
  // A workstation that asks after the switch gets the former successor as active and no pending
  // entry.
  tls->ServeTrust(rec, r, device("a"));
  auto answer = json::Parse(rec.Body);
  ASSERT_TRUE(answer && answer->IsObject());
  ASSERT_NE(answer->Find("active"), nullptr);
  EXPECT_EQ(answer->Find("active")->Text(), tls->Listener().CACertificatePEM.View());
  EXPECT_EQ(answer->Find("pending"), nullptr) << "only the active CA";
  EXPECT_EQ(bootstrap::ServerTLSFingerprint(tls->Listener().CACertificatePEM.View()), successor);
}

TEST_F(ServerTLSTest, AFullAcknowledgementListRefusesTheNext) {
  bootstrap::testing::CountingSource random;
  auto prepared = bootstrap::RenewServerTLS(bootstrap::InitialServerTLS(Base()), Base(), migrationDue(), &random);
  ASSERT_TRUE(prepared && prepared->State.Pending);
  ServerTLSState full = prepared->State;
  const std::string successor = bootstrap::ServerTLSFingerprint(full.Pending->CACertificatePEM.View());
  // Fills the list with 256 different workstations, dev-0 to dev-255, so that the next one is the
  // 257th.
  for (int i = 0; i < 256; ++i) full = *bootstrap::Acknowledge(full, "dev-" + std::to_string(i) + "/g", successor);
  now_ = migrationDue();
  // Built by hand because the fixture's helper starts from the initial state, whereas this test
  // needs the prepared state with its full list.
  auto tls = std::make_shared<serverTLS>(full, Base(), dir_, bootstrap::testing::kMasterKey, nullptr,
                                         std::make_shared<bootstrap::testing::CountingSource>(), log::Logger(log_));
  tls->setClock([this] { return now_; });
  ASSERT_FALSE(tls->open(now_));
  Error err = tls->acknowledge(Context(), successor, device("late"));
  EXPECT_TRUE(apperr::HasCode(err, "internal.unavailable")) << err.Text();
  // The outer error carries the code for the client and the inner one the reason; both must be
  // present.
  EXPECT_TRUE(errors::Is(err, bootstrap::kErrTooManyConfirmations)) << err.Text();
  // Refusing the acknowledgement leaves the migration as it was.
  EXPECT_EQ(pendingCA(tls), "pending");
}

TEST_F(ServerTLSTest, RevokedReenrolledAndUnreadableWorkstations) {
  devices_ = {device("a"), device("b")};
  auto tls = open(migrationDue());
  const std::string successor = fingerprintOfPending(*tls);
  ASSERT_EQ(ack(*tls, device("a"), successor), 204);

  // Paired again: a new enrollment generation must acknowledge again.
  devices_[0] = device("a", "fedcba9876543210fedcba9876543210");
  ASSERT_EQ(ack(*tls, device("b"), successor), 204);
  EXPECT_EQ(pendingCA(tls), "pending");
  auto st = tls->Status(Context());
  ASSERT_TRUE(st && st->Migration);
  // The same id appears as not acknowledged after it was paired again, while b counts, which
  // explains why the CA is still pending.
  EXPECT_EQ(st->Migration->Devices, (std::vector<httpapi::CertificateDevice>{{"Kasse a", false}, {"Kasse b", true}}));

  // Revoking the one that has not acknowledged lets the next check switch, but not while the list is unreadable.
  devices_[0].RevokedAt = migrationDue();
  sourceFails_ = true;
  // An unreadable list is not an error of the check, but it is not taken for an empty list either:
  // nobody knows who still needs the old CA, so nothing switches.
  ASSERT_FALSE(tls->check(Context()));
  EXPECT_EQ(pendingCA(tls), "pending");
  sourceFails_ = false;
  // Neither the clock nor the acknowledgements have changed; the readable list without a is enough
  // for the switch, and it comes without waiting for a periodic check.
  tls->DevicesChanged(Context());
  EXPECT_EQ(pendingCA(tls), "");
}

TEST_F(ServerTLSTest, ClockBeforeTheCAFailsAndStoresNothing) {
  auto tls = open(kInstalled.Add(kDay));
  const int before = saves_;
  // Well before the CA was made, so the clock must be wrong and no certificate may be derived from
  // it.
  now_ = kInstalled - 400 * kDay;
  Error err = tls->check(Context());
  EXPECT_TRUE(errors::Is(err, bootstrap::kErrClockBeforeCA)) << err.Text();
  EXPECT_EQ(saves_, before);
  // The same place in the signature reads false in the test of a single CA, so a clock failure
  // changes the signature.
  EXPECT_TRUE(tls->signature().ends_with("|true|false"));
  auto st = tls->Status(Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Failure, "clock");
}

TEST_F(ServerTLSTest, ExpiredLeafWithAStaleClockNeedsTheAdministrator) {
  auto tls = open(migrationDue());
  // The last check is five days before the CA's end. Together with the 15 days after it, the next
  // check sees a jump of 20 days, twice the usual step.
  walk(*tls, caEnd() - 5 * kDay);
  now_ = caEnd().Add(15 * kDay);  // the last plausible time is 20 days back
  // The check itself succeeds; the doubt about the clock is reported through the log and the
  // status.
  ASSERT_FALSE(tls->check(Context()));
  EXPECT_EQ(pendingCA(tls), "pending");
  EXPECT_TRUE(
      logged("server certificate: the old certificate looks expired, but the clock jumped; not switching "
             "without the administrator"));
  auto st = tls->Status(Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Failure, "clock");
  // The administrator's decision replaces the missing trust in the clock and ends the migration.
  auto switched = tls->Switch(Context());
  ASSERT_TRUE(switched) << switched.error().Text();
  EXPECT_FALSE(switched->Migration);
  // With no CA pending any more there is nothing to switch to, which is a conflict and not a
  // success.
  auto again = tls->Switch(Context());
  ASSERT_FALSE(again);
  EXPECT_TRUE(apperr::HasCode(again.error(), "resource.conflict"));
}

TEST_F(ServerTLSTest, StoreFailures) {
  // A renewed leaf is served at once and stored by a later check.
  auto tls = open(kInstalled.Add(kDay));
  // The certificate's bytes are compared, since a renewal under the same CA leaves the CA's
  // fingerprint unchanged.
  const std::string oldLeaf = tls->current()->LeafDER();
  failSaves_ = true;
  now_ = leafEnd(*tls) - 10 * kDay;
  ASSERT_FALSE(tls->check(Context()));
  // A renewed leaf is under a CA that workstations already trust, so it can be served before it is
  // stored.
  EXPECT_NE(tls->current()->LeafDER(), oldLeaf);
  EXPECT_EQ(tls->Status(Context())->Failure, "storage");
  failSaves_ = false;
  const int before = saves_;
  // The clock has not moved since the failed save, so this check stores what was left over.
  ASSERT_FALSE(tls->check(Context()));
  EXPECT_GT(saves_, before);
  EXPECT_EQ(tls->Status(Context())->Failure, "");
  auto loaded = bootstrap::LoadServerTLS(dir_, bootstrap::testing::kMasterKey, Base());
  ASSERT_FALSE(loaded.Err);
  // Reading the directory again proves that the stored leaf is the one being served.
  EXPECT_EQ(loaded.State.Active.CertificatePEM, tls->Listener().CertificatePEM);

  // A new CA is never adopted unstored.
  auto other = open(kInstalled.Add(kDay));
  failSaves_ = true;
  now_ = migrationDue();
  // Unlike a leaf, a new CA that could not be stored is dropped: workstations might otherwise
  // learn a CA that the server loses at a restart.
  EXPECT_EQ(other->check(Context()), kErrNewCANotStored);
  EXPECT_EQ(pendingCA(other), "");
}

TEST_F(ServerTLSTest, WithoutADirectoryNoCAIsPrepared) {
  auto tls = open(migrationDue(), false);
  // Opened at the due instant, where a record with a directory prepares a successor at once.
  EXPECT_EQ(pendingCA(tls), "");
  EXPECT_EQ(saves_, 0);
  const std::string leaf = tls->current()->LeafDER();
  // Leaf renewal still works without a directory, because it needs no new trust on the
  // workstations.
  now_ = leafEnd(*tls) - 10 * kDay;
  ASSERT_FALSE(tls->check(Context()));
  EXPECT_NE(tls->current()->LeafDER(), leaf) << "renewed in memory";
  EXPECT_EQ(saves_, 0);
}

TEST_F(ServerTLSTest, TheLastPlausibleTimeIsStoredDaily) {
  auto tls = open(kInstalled.Add(kDay));
  const int before = saves_;
  // 23 hours after opening is too early to store the time again; one more hour completes the day
  // and causes exactly one save.
  now_ = now_.Add(23h);
  ASSERT_FALSE(tls->check(Context()));
  EXPECT_EQ(saves_, before);
  now_ = now_.Add(1h);
  ASSERT_FALSE(tls->check(Context()));
  EXPECT_EQ(saves_, before + 1);
  auto loaded = bootstrap::LoadServerTLS(dir_, bootstrap::testing::kMasterKey, Base());
  // One day before opening plus one day of checks gives two days after the installation.
  EXPECT_EQ(loaded.State.Seen, kInstalled.Add(2 * kDay));
}

TEST_F(ServerTLSTest, NextCheckIsNeverBelowAMinute) {
  auto tls = open(kInstalled.Add(kDay));
  const time::Duration period = serverTLS::checkPeriod();
  EXPECT_EQ(period, 6h);
  EXPECT_EQ(tls->nextCheck(period), 6h);
  const time::Time end = leafEnd(*tls);
  // Two hours before the renewal instant is less than the period of six hours, so the shorter wait
  // wins.
  now_ = end - bootstrap::leafRenewalThreshold() - 2h;
  EXPECT_EQ(tls->nextCheck(period), 2h) << "up to the renewal instant";
  // Ten seconds would be left, and the lower limit raises that to 60.
  now_ = end - bootstrap::leafRenewalThreshold() - 10s;
  EXPECT_EQ(tls->nextCheck(period), 60s);
  // The renewal instant and the leaf's end both lie in the past and give no wait, so the period
  // applies.
  now_ = end.Add(1h);
  EXPECT_EQ(tls->nextCheck(period), 6h) << "both instants have passed";
}

TEST_F(ServerTLSTest, HandshakesServeTheChainOfTheMomentEndingWithTheCA) {
  // Uses the real time because the client below checks validity by the system clock. The base is
  // 300 days old now and 340 days old once the record's clock has moved on by 40, when a new leaf
  // is expected.
  const bootstrap::ServerListener base = makeBase(time::Now() - 300 * kDay);
  auto tls = open(time::Now(), true, base);
  auto config = http::TlsConfig::New(tls->TLSConfig());
  ASSERT_TRUE(config) << config.error().Text();
  auto cfg = http::httptest::BasicConfig(
      http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("served"); }));
  cfg.TLS = *config;
  http::httptest::RunningServer server(cfg);

  // Opens a new connection for each call, so each result is the chain of a new handshake: the leaf
  // first and the CA last.
  auto chain = [&] {
    const int fd = http::httptest::Dial(server.addr());
    EXPECT_GE(fd, 0);
    auto c = http::ReadPeerChain(Context(), fd, "127.0.0.1", http::TlsVersion::kTLS13);
    ::close(fd);
    EXPECT_TRUE(c) << c.error().Text();
    return c.value_or(std::vector<std::string>{});
  };
  const std::string caDER = bootstrap::parseServerCA(base.CACertificatePEM.View())->DER();
  auto first = chain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.back(), caDER);

  // Renewal without restarting the listener: the next handshake has the new leaf.
  now_ = time::Now().Add(40 * kDay);
  ASSERT_FALSE(tls->check(Context()));
  auto second = chain();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second.front(), first.front());
  EXPECT_EQ(second.front(), tls->current()->LeafDER());
  EXPECT_EQ(second.back(), caDER);

  http::TransportOptions t;
  t.RootCAPEM = std::string(base.CACertificatePEM.View());
  http::CurlTransport client(t);
  auto req = http::NewClientRequest("GET", "https://" + server.addr() + "/");
  // A complete request with only the CA pinned shows that the renewed leaf is accepted without any
  // change on the client.
  auto res = client.RoundTrip(Context(), *req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Body, "served");
}

TEST_F(ServerTLSTest, TrustRoutesRefuseOtherMethods) {
  auto tls = open(kInstalled.Add(kDay));
  http::ResponseRecorder rec;
  auto r = http::NewRequest("PUT", "/api/v1/client-trust");
  tls->ServeTrust(rec, r, device("a"));
  EXPECT_EQ(rec.Code, 405);
  // A refused method must also name the permitted ones, for both trust routes together.
  EXPECT_EQ(rec.HeaderMap.Get("Allow"), "GET, HEAD, POST");
  http::ResponseRecorder bad;
  // The body has a field besides the fingerprint and is answered with 400 instead of being taken
  // as an acknowledgement.
  auto b = http::NewRequest("POST", "/api/v1/client-trust/ack", R"({"fingerprint":"x","extra":1})");
  b.Header.Set("Content-Type", "application/json");
  tls->ServeTrust(bad, b, device("a"));
  EXPECT_EQ(bad.Code, 400);
}

}  // namespace
}  // namespace veltrano::app
