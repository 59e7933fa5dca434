/*
 * Drives the three card-station routes through a real mux against a fake station and compares
 * whole JSON bodies, trailing newline included. The fake returns one settable error from all its
 * calls, so a test chooses success or failure before it sends a request. The cases cover a missing
 * station, ready answers, and failures with the warnings they log. The failure test swaps the
 * process-wide default logger and puts the old one back before it checks the records.
 */
#include "server/internal/httpapi/qesstation.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/releasetest_test.h"

namespace veltrano::httpapi {
namespace {

// An empty err means success. Tests keep their own shared_ptr to the fake and change its members
// between requests.
class fakeStation final : public CardStation {
 public:
  StationDescriptor Descriptor() const override { return descriptor; }
  Result<StationCard> Identify(const Context&) override {
    if (err) return Fail(err);
    return card;
  }
  veltrano::Error Probe(const Context&) override { return err; }
  Result<StationSignature> Sign(const Context&, std::string_view payload) override {
    // Recorded before err is looked at, so a refused signature leaves its payload here as well.
    signed_.emplace_back(payload);
    if (err) return Fail(err);
    return StationSignature{"c2ln", "RSA-SHA256"};
  }
  StationDescriptor descriptor;
  StationCard card{"CN=Dr. Anna Beispiel", "0A1B", {"TUlJQg=="}};
  veltrano::Error err;
  std::vector<std::string> signed_;
};

// The recordingMux is needed only while registering; the routes end up in mux, which serves the
// requests afterwards.
struct stationRig {
  http::ServeMux mux;
  explicit stationRig(std::shared_ptr<CardStation> station) {
    recordingMux rec(mux);
    RegisterQESStation(rec, std::move(station));
  }
  http::ResponseRecorder serve(std::string_view method, std::string_view path, std::string body = "") {
    return serveReleaseRequest(mux, method, path, std::move(body), releaseSession());
  }
};

const std::string kNotConfigured =
    R"({"ok":false,"ready":false,"simulated":false,"dryRun":true,"code":"signature.station_not_configured"})"
    "\n";

TEST(QESStation, WithoutAStationEveryRouteSaysSo) {
  stationRig rig(nullptr);
  EXPECT_EQ(rig.serve("GET", "/api/v1/qes-station").Body, kNotConfigured);
  EXPECT_EQ(rig.serve("GET", "/api/v1/qes-station/identify").Body, kNotConfigured);
  auto rec = rig.serve("POST", "/api/v1/qes-station/sign", R"({"payload":"YWJj"})");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, kNotConfigured);

  struct Case {
    std::string body, field;
  };
  // "YWJ" lacks its padding. "YWJ=" has it, but J is 9 (001001) and only its upper four bits are
  // used, so the leftover bits 01 are not zero as strict Base64 wants. "====" is padding without
  // data.
  const std::vector<Case> cases = {
      {"", R"({"field":"payload","code":"validation.required"})"},
      {R"({"payload":""})", R"({"field":"payload","code":"validation.required"})"},
      {R"({"payload":"YWJ"})", R"({"field":"payload","code":"validation.malformed"})"},
      {R"({"payload":"YWJ="})", R"({"field":"payload","code":"validation.malformed"})"},
      {R"({"payload":"===="})", R"({"field":"payload","code":"validation.malformed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto bad = rig.serve("POST", "/api/v1/qes-station/sign", c.body);
    EXPECT_EQ(bad.Code, 422) << bad.Body;
    EXPECT_NE(bad.Body.find(c.field), std::string::npos) << bad.Body;
  }
  // An unknown member fails in the JSON decoding already, hence 400 and not the 422 of a field
  // error.
  EXPECT_EQ(rig.serve("POST", "/api/v1/qes-station/sign", R"({"payload":"YWJj","x":1})").Code, 400);
}

TEST(QESStation, ReadyAnswers) {
  auto station = std::make_shared<fakeStation>();
  // Both flags differ from the view's defaults, so the bodies below show that they were copied
  // from the descriptor.
  station->descriptor = {true, true};
  stationRig rig(station);
  EXPECT_EQ(rig.serve("GET", "/api/v1/qes-station").Body, R"({"ok":true,"ready":true,"simulated":true,"dryRun":true})"
                                                          "\n");
  EXPECT_EQ(rig.serve("GET", "/api/v1/qes-station/identify").Body,
            R"({"ok":true,"ready":true,"simulated":true,"dryRun":true,"certSubject":"CN=Dr. Anna Beispiel",)"
            R"("certSerial":"0A1B","certChain":["TUlJQg=="]})"
            "\n");
  // The routes share this object, so the change is visible in the next answer.
  station->card.Chain.clear();
  EXPECT_EQ(rig.serve("GET", "/api/v1/qes-station/identify").Body.find("certChain"), std::string::npos);
  EXPECT_EQ(rig.serve("POST", "/api/v1/qes-station/sign", R"({"payload":"AGFi"})").Body,
            R"({"ok":true,"ready":true,"simulated":true,"dryRun":true,"value":"c2ln","alg":"RSA-SHA256"})"
            "\n");
  // "AGFi" decodes to the bytes 00 61 62. The explicit length 3 is needed because a string built
  // from the bare literal would end at the NUL. The call arrives although DryRun is set: the route
  // leaves that decision to the station.
  EXPECT_EQ(station->signed_, std::vector<std::string>{std::string("\0ab", 3)});
}

TEST(QESStation, FailuresAre200WithTheirCode) {
  auto recorder = std::make_shared<log::Recorder>();
  const log::Logger previous = log::Default();
  log::SetDefault(log::Logger(recorder));
  struct Case {
    veltrano::Error err;
    std::string code;
  };
  // One coded error, one coded error inside a wrapper, and one without a code, which gets the
  // fallback.
  const std::vector<Case> cases = {
      {apperr::New("signature.card_absent"), "signature.card_absent"},
      {errors::Errorf("pcsc: %w", veltrano::Error(apperr::New("signature.pin_rejected"))), "signature.pin_rejected"},
      {errors::New("reader gone"), "signature.agent_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto station = std::make_shared<fakeStation>();
    // dryRun is true and simulated false, so a failure answer must take its flags from the
    // descriptor too.
    station->descriptor = {false, true};
    station->err = c.err;
    stationRig rig(station);
    const std::string want = R"({"ok":false,"ready":false,"simulated":false,"dryRun":true,"code":")" + c.code + "\"}\n";
    // The same body goes to all three routes; the GET handlers do not read it.
    for (auto [method, path] : {std::pair{"GET", "/api/v1/qes-station"},
                                {"GET", "/api/v1/qes-station/identify"},
                                {"POST", "/api/v1/qes-station/sign"}}) {
      auto rec = rig.serve(method, path, R"({"payload":"YWJj"})");
      EXPECT_EQ(rec.Code, 200);
      EXPECT_EQ(rec.Body, want);
    }
  }
  log::SetDefault(previous);
  std::vector<std::string> messages;
  for (const auto& r : recorder->records) {
    if (r.level == log::Level::Warn) messages.push_back(r.message);
  }
  // Three errors times three routes make nine warnings. The first three belong to the first error,
  // in the order of the routes above.
  ASSERT_EQ(messages.size(), 9u);
  EXPECT_EQ(messages[0], "httpapi: the card station could not be probed");
  EXPECT_EQ(messages[1], "httpapi: the card could not be identified");
  EXPECT_EQ(messages[2], "httpapi: the card refused to sign");
}

}  // namespace
}  // namespace veltrano::httpapi
