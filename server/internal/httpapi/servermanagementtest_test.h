// The administration surface of the tests: a completed or fresh installation on the real store behind
// the real setup service, sessions and throttle on one fake clock, requests delivered in process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "agentkit/webbundle/webbundle.h"
#include "base/json/value.h"
#include "base/rand.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/recoverykey/recoverykey.h"
#include "server/internal/servermanagement/recoverykeyrecord.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::httpapi::smhttptest {

using servermanagement::smtest::noProofs;

// The default of login() and loginBody(), so it must match the password that seedCredential
// stores. loginBody splices it in unescaped, which rules out quotes and backslashes.
inline constexpr std::string_view kPassword = "correct horse battery";

// Answers from its public fields, read at each call, so a test can bind the installation or make
// the lookup fail between two requests. fail wins over isBound.
class fixedBinding final : public servermanagement::ReadRepository {
 public:
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    if (fail) return Fail(apperr::New("internal.unavailable"));
    return std::pair{installation, isBound};
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    return LoadBound(ctx);
  }
  servermanagement::BoundInstallation installation;
  bool isBound = false;
  bool fail = false;
};

// One minimal page is all the content these tests give the web bundle.
inline std::shared_ptr<const webbundle::FS> webFS() {
  return std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"index.html", "<p>"}});
}

// Starts as a fresh installation; a test that needs a completed one calls install() before it
// signs in. Changes to now_ are seen by sessions and throttle alike.
class ServerAdministration : public servermanagement::smtest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The service gets a constant clock: moving now_ does not move its time, which stays at kMark.
    auto service = servermanagement::New(
        store_, rand::SystemSource(), [] { return servermanagement::smtest::kMark; }, std::make_shared<noProofs>());
    ASSERT_TRUE(service) << service.error().Text();
    service_ = *service;
    // Captures the fixture and not the time, so a test can let a session age by advancing now_
    // after the sign-in.
    auto sessions = serveradmin::NewSessions([this] { return now_; }, rand::SystemSource());
    ASSERT_TRUE(sessions) << sessions.error().Text();
    sessions_ = *sessions;
    auto throttle = auth::NewThrottle(auth::Kind::Login, {auth::WithThrottleClock([this] { return now_; })});
    ASSERT_TRUE(throttle) << throttle.error().Text();
    options_.SetupServer = true;
    options_.SocketlessNative = true;
    options_.WebFS = webFS();
    options_.LoginThrottle = *throttle;
    build();
  }

  // To be called again after a change to options_ or after pointing binding_ to another object.
  // Setting fields of the existing binding_ needs no rebuild, as they are read at each load.
  void build() {
    auto h = newServerManagement(service_, sessions_, nullptr, nullptr, binding_, options_);
    ASSERT_TRUE(h) << h.error().Text();
    handler_ = *h;
  }

  // Writes the credential and the configuration straight to the store, without the setup route. A
  // demonstration is stored with an empty partner.
  void install(bool demo = false) {
    seedCredential();
    auto c = servermanagement::smtest::pharmacyConfiguration();
    c.Demo = demo;
    if (demo) c.Partner = {};
    seedConfiguration(c);
  }

  // Separate from serve so that a test can alter headers or other parts of the request before it
  // is delivered.
  http::Request request(std::string_view method, std::string_view target, std::string body = "",
                        std::string_view cookie = "") {
    auto r = http::NewRequest(method, target, std::move(body));
    r.RemoteAddr.clear();
    if (r.Method == "POST" || r.Method == "PUT") r.Header.Set("Content-Type", "application/json");
    if (!cookie.empty()) r.Header.Set("Cookie", std::string(kServerAdministrationCookie) + "=" + std::string(cookie));
    return r;
  }

  // A failed delivery is recorded as a test failure and gives a default recorder, so the caller
  // can continue.
  http::ResponseRecorder serve(http::Request r) {
    auto rec = http::ServeInProcess(*handler_, std::move(r));
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec.value_or(http::ResponseRecorder{});
  }
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "",
                               std::string_view cookie = "") {
    return serve(request(method, target, std::move(body), cookie));
  }

  // Does not fail the test when the sign-in is refused: the result is then "", and a request sent
  // with it carries no cookie at all.
  std::string login(std::string_view password = kPassword) {
    return sessionToken(serve("POST", "/api/v1/server-management/login", loginBody(password)));
  }
  static std::string loginBody(std::string_view password = kPassword) {
    return R"({"username":"admin","password":")" + std::string(password) + R"("})";
  }
  // The token a successful sign-in set; "" for any other answer.
  static std::string sessionToken(const http::ResponseRecorder& rec) {
    if (rec.Code != 204) return "";
    for (const http::Cookie& c : http::ParseSetCookies(rec.HeaderMap)) {
      if (c.Name == kServerAdministrationCookie) return c.Value;
    }
    return "";
  }

  time::Time now_ = servermanagement::smtest::kMark;
  std::shared_ptr<servermanagement::Service> service_;
  std::shared_ptr<serveradmin::Sessions> sessions_;
  std::shared_ptr<fixedBinding> binding_ = std::make_shared<fixedBinding>();
  Options options_;
  std::shared_ptr<http::Handler> handler_;
};

// The application's recovery key as the routes rely on it, over the real record functions.
class recordedKey final : public ServerRecoveryKey {
 public:
  recordedKey(std::shared_ptr<store::Store> s, std::function<time::Time()> now) : store_(std::move(s)), now_(now) {}

  // The record is tied to the fingerprint of the current master and stamped with the test's clock.
  Result<RecoveryKeyStatus> Confirm(const Context& ctx) override {
    auto record = servermanagement::ConfirmRecoveryKey(ctx, store_.get(), fingerprint(), now_());
    if (!record) return Fail(record.error());
    return status(*record);
  }
  // The reveal is recorded first, so a failing store yields an error and no key. Installation and
  // Origin stay empty and are thus left out of the JSON.
  Result<RecoveryKeyReveal> Reveal(const Context& ctx) override {
    auto record = servermanagement::RecordRecoveryKeyReveal(ctx, store_.get(), fingerprint(), now_());
    if (!record) return Fail(record.error());
    auto key = recoverykey::Encode(master);
    if (!key) return Fail(key.error());
    RecoveryKeyReveal r;
    r.RecoveryKey = *key;
    r.Fingerprint = fingerprint();
    r.RevealedAt = response::Instant(record->RevealedAt);
    return r;
  }
  // Only the record, the first half of the loaded pair, is used.
  Result<RecoveryKeyStatus> Status(const Context& ctx) override {
    auto loaded = servermanagement::loadRecoveryKeyRecord(ctx, store_.get(), fingerprint());
    if (!loaded) return Fail(loaded.error());
    return status(loaded->first);
  }

  // Computed from master at each call, so a changed master takes effect at once; a master that
  // cannot be fingerprinted gives "".
  std::string fingerprint() const { return recoverykey::Fingerprint(master).value_or(""); }
  // Public so that a test can put another key in its place and so get another fingerprint.
  std::string master = std::string(32, '\x2a');

 private:
  // ConfirmedAt is set only for a confirmed record; otherwise it stays empty and the JSON has no
  // "confirmedAt" member.
  RecoveryKeyStatus status(const servermanagement::RecoveryKeyRecord& record) const {
    RecoveryKeyStatus s;
    s.Confirmed = record.Confirmed();
    if (s.Confirmed) s.ConfirmedAt = response::Instant(record.ConfirmedAt);
    s.Fingerprint = record.KeyID;
    return s;
  }
  std::shared_ptr<store::Store> store_;
  std::function<time::Time()> now_;
};

// Gives "" for a body without the text member error.code, so a success and an unreadable answer
// look the same here; check the status as well.
inline std::string errorCode(const http::ResponseRecorder& rec) {
  auto parsed = json::Parse(rec.Body);
  if (!parsed || !parsed->IsObject()) return "";
  const json::Value* problem = parsed->Find("error");
  if (!problem || !problem->IsObject()) return "";
  const json::Value* code = problem->Find("code");
  return code && code->IsString() ? code->Text() : "";
}

}  // namespace veltrano::httpapi::smhttptest
