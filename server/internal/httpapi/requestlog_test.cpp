/*
 * Checks the request line, the recorder and the order of the outer handler steps. Lines stands in
 * as the log handler and keeps formatted records, which the tests read back through Requests and
 * compare as text. The table test drives one small handler per case through recovery, request id
 * and log step, and compares both the line and what the hook received. The other two tests use the
 * recorder directly and send four requests through a longer chain.
 */
#include "server/internal/httpapi/requestlog.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/httpserver/httpserver.h"
#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/canonical/canonical.h"
#include "server/internal/httpapi/origin/origin.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {
namespace {

// Keeps every record as one line without time and duration, so lines compare exactly.
class Lines final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  veltrano::Error Handle(const Context&, const log::Record& r) override {
    // The record is rebuilt with a zero time and without the duration attribute, since both differ
    // from run to run.
    log::Record kept{time::Time(), r.level, r.message, {}};
    for (const auto& a : r.attrs)
      if (a.key != "duration") kept.attrs.push_back(a);
    std::lock_guard lock(mu_);
    lines_.push_back(format_.Format(kept));
    return {};
  }
  // Derived handlers are not provided, so code under test has to log through this handler as it
  // stands.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }

  // The request lines, without their trailing newline.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto l : lines_) {
      // Other steps share the logger, so only records whose message is exactly "request" pass. The
      // trailing space matches a record with attributes, the newline one without.
      if (l.find("msg=request ") == std::string::npos && !l.ends_with("msg=request\n")) continue;
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(l);
    }
    return out;
  }

 private:
  // Only Format is used; the sink it is given discards its input and reports no error.
  log::TextHandler format_{[](std::string_view) { return veltrano::Error(); }};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What the after hook was handed last, plus how often it ran.
struct Seen {
  std::string method;
  int status = 0;
  std::string code;
  int calls = 0;
};

// One handler and the outcome expected of it. The hook's status and code are listed apart from the
// line, because the hook receives them as values and not as text.
struct LineCase {
  std::string name;
  std::function<void(http::ResponseWriter&, http::Request&)> handler;
  std::string want;  // the request line after "level=... msg=request method=POST path=/api/v1/x "
  int hook_status;
  std::string hook_code;
  // Cancels the request's context before the handler runs, as opposed to a cancellation noted on
  // the writer.
  bool cancel_context = false;
};

TEST(RequestLine, Table) {
  // Follows the level in each expected line, so a case spells out only its level and the
  // attributes from status onward.
  const std::string prefix = " msg=request method=POST path=/api/v1/x ";
  std::vector<LineCase> cases = {
      {"nothing written", [](auto&, auto&) {}, "level=INFO" + prefix + "status=200 requestId=rid-1", 200, ""},
      {"two WriteHeader calls",
       [](http::ResponseWriter& w, http::Request&) {
         // 202 is sent first, so the line and the hook must both report 202 and the level stays
         // INFO.
         w.WriteHeader(202);
         w.WriteHeader(500);
       },
       "level=INFO" + prefix + "status=202 requestId=rid-1", 202, ""},
      {"client gone before anything was written",
       [](http::ResponseWriter& w, http::Request&) {
         // The log step is the innermost one here, so w is the recorder itself and the cast finds
         // its note interface directly.
         if (auto* n = dynamic_cast<httpresponse::CancellationNoter*>(&w)) n->NoteRequestCancellation();
       },
       "level=INFO" + prefix + "status=499 requestId=rid-1 canceled=true", 499, ""},
      {"context cancelled, nothing written", [](auto&, auto&) {},
       "level=INFO" + prefix + "status=499 requestId=rid-1 canceled=true", 499, "", true},
      {"error envelope after a noted cancellation",
       [](http::ResponseWriter& w, http::Request&) {
         // Noted as cancelled but answered all the same: the line keeps 503 and the code, carries
         // no canceled=true, and is logged at INFO instead of ERROR.
         if (auto* n = dynamic_cast<httpresponse::CancellationNoter*>(&w)) n->NoteRequestCancellation();
         response::Error(w, apperr::New("internal.unavailable"));
       },
       "level=INFO" + prefix + "status=503 requestId=rid-1 code=internal.unavailable number=VT-" +
           std::to_string(apperr::NumberOf("internal.unavailable")->Int()),
       503, "internal.unavailable"},
      {"coded refusal with its number and the acting user",
       [](http::ResponseWriter& w, http::Request&) {
         // The empty device id must leave no deviceId attribute in the line.
         if (auto* n = dynamic_cast<response::ActivityNoter*>(&w))
           n->NoteActivity("u-7", "pharmacist", "", tenant::MustParse("apo-1"));
         response::Error(w, apperr::New("auth.required"));
       },
       "level=WARN" + prefix +
           "status=401 requestId=rid-1 userId=u-7 role=pharmacist tenant=apo-1 code=auth.required number=VT-2010",
       401, "auth.required"},
      {"413 with content type and length",
       [](http::ResponseWriter& w, http::Request&) { response::Error(w, apperr::New("request.body_too_large")); },
       "level=WARN" + prefix + "status=413 requestId=rid-1 code=request.body_too_large number=VT-" +
           std::to_string(apperr::NumberOf("request.body_too_large")->Int()) +
           " contentType=application/json contentLength=5",
       413, "request.body_too_large"},
      {"panic before the answer started", [](auto&, auto&) { throw Panic("boom"); },
       "level=ERROR" + prefix + "status=500 requestId=rid-1 code=internal.error number=VT-" +
           std::to_string(apperr::NumberOf("internal.error")->Int()) + " panicked=true",
       500, "internal.error"},
      {"panic after the answer started",
       [](http::ResponseWriter& w, http::Request&) {
         // The client has already been sent 200, yet the line must say 500 because the handler did
         // not finish.
         w.WriteHeader(200);
         (void)w.Write("partial");
         throw Panic("late");
       },
       "level=ERROR" + prefix + "status=500 requestId=rid-1 code=internal.error number=VT-" +
           std::to_string(apperr::NumberOf("internal.error")->Int()) + " panicked=true",
       500, "internal.error"},
  };
  for (const auto& c : cases) {
    auto lines = std::make_shared<Lines>();
    log::Logger logger(lines);
    Seen seen;
    auto after = [&](const http::Request&, const statusRecorder&, const requestOutcome& o) {
      // seen.calls on the right is read before the assignment, so the count survives the
      // replacement of the whole struct.
      seen = Seen{o.Method, o.Status, o.Code, seen.calls + 1};
    };
    // The first step is the outermost. Recovery has to surround the log step, which rethrows, and
    // the request id has to be set before the line reads it from the headers.
    auto h = http::Chain(http::MakeHandler(c.handler), {recoverPanics(logger), requestID, logRequests(logger, after)});
    // The body is five bytes long, which is where contentLength=5 in the 413 case comes from.
    auto r = http::NewRequest("POST", "/api/v1/x", "{\"a\"}");
    r.Header.Set("X-Request-Id", "rid-1");
    r.Header.Set("Content-Type", "application/json");
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancel_context) cancel();
    r.SetContext(ctx);
    http::ResponseRecorder w;
    try {
      h->ServeHTTP(w, r);
    } catch (const Panic&) {
      // The recovery step drops the connection of a started answer.
    }
    auto got = lines->Requests();
    // The fatal assertion keeps got[0] from being read when no line was logged; it also ends the
    // remaining cases.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name;
    EXPECT_EQ(seen.calls, 1) << c.name;
    EXPECT_EQ(seen.method, "POST") << c.name;
    EXPECT_EQ(seen.status, c.hook_status) << c.name;
    EXPECT_EQ(seen.code, c.hook_code) << c.name;
  }
}

TEST(StatusRecorder, FirstStatusWinsAndNotesAreKept) {
  http::ResponseRecorder inner;
  statusRecorder rec(inner);
  // Before anything is written the recorder already reports 200, and only written() tells this
  // apart from a sent 200.
  EXPECT_EQ(rec.status(), 200);
  EXPECT_FALSE(rec.written());
  rec.NoteTenant(tenant::MustParse("apo-1"));
  rec.NoteActivity("u", "admin", "dev-1", tenant::ID());
  EXPECT_EQ(rec.tenant(), tenant::MustParse("apo-1")) << "an empty activity tenant keeps the noted one";
  rec.NoteActivity("u", "admin", "dev-1", tenant::MustParse("apo-2"));
  EXPECT_EQ(rec.tenant(), tenant::MustParse("apo-2"));
  EXPECT_EQ(rec.activity().DeviceID, "dev-1");
  rec.WriteHeader(201);
  rec.WriteHeader(404);
  EXPECT_EQ(rec.status(), 201);
  EXPECT_EQ(inner.Code, 201);
  // The search has to get through the recorder by way of Unwrap to reach the writer beneath.
  EXPECT_EQ(http::ResponseController::Find<http::ResponseRecorder>(&rec), &inner);
  EXPECT_FALSE(http::ResponseController(rec).Flush()) << "flushing reaches the connection's writer";
  EXPECT_TRUE(inner.Flushed);
}

// Sends one accepted request, two refusals and a redirect through the chain, then checks that each
// of the four left a request line.
TEST(Chain, OuterStepsInTheirOrder) {
  auto lines = std::make_shared<Lines>();
  log::Logger logger(lines);
  std::string station;
  auto inner = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    station = station::From(r.Context());
    response::JSON(w, 200, std::string(clientAddress(r)));
  });
  auto public_origin = net::ParseURL("https://apotheke.example");
  ASSERT_TRUE(public_origin.has_value());
  // The log step sits outside the host redirect, the origin guard and the device token check, so
  // answers given by those steps are logged although the inner handler never runs.
  auto h = http::Chain(inner, {recoverPanics(logger), requestID, noteClientAddress(true), securityHeaders,
                               response::GuardRetryAfter(std::chrono::seconds(60)), logRequests(logger, nullptr),
                               canonical::HostRedirect(*public_origin), origin::Guard(*public_origin),
                               requireDeviceToken("tok"), rejectActiveInstallationRequests, station::Resolve});

  auto ok = http::NewRequest("POST", "/api/v1/orders/1/notes", R"({"stationId":"s-2"})");
  ok.Header.Set("Content-Type", "application/json");
  ok.Header.Set("Origin", "https://apotheke.example");
  ok.Header.Set("X-Forwarded-For", "198.51.100.9");
  ok.RemoteAddr = "10.0.0.2:999";
  auto rec = http::ServeInProcess(*h, std::move(ok));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Code, 200);
  EXPECT_EQ(rec->Body, "\"198.51.100.9\"\n");
  EXPECT_EQ(station, "s-2");
  EXPECT_EQ(rec->HeaderMap.Get("Cross-Origin-Opener-Policy"), "same-origin");

  // Carries neither a matching origin nor a device token; 403 rather than 401 shows that the
  // origin guard answers first.
  auto foreign = http::NewRequest("POST", "/api/v1/scale/tare");
  foreign.Header.Set("Origin", "https://evil.example");
  rec = http::ServeInProcess(*h, std::move(foreign));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Code, 403);

  // Without an Origin header the request gets past the origin guard and fails for its lacking
  // device token.
  auto device = http::NewRequest("POST", "/api/v1/scale/tare");
  rec = http::ServeInProcess(*h, std::move(device));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Code, 401);

  // The absolute target supplies the www host; the redirect must keep both path and query.
  auto www = http::NewRequest("GET", "https://www.apotheke.example/app?x=1");
  rec = http::ServeInProcess(*h, std::move(www));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Code, 301);
  EXPECT_EQ(rec->HeaderMap.Get("Location"), "https://apotheke.example/app?x=1");

  auto got = lines->Requests();
  ASSERT_EQ(got.size(), 4u);
  // Lines stand in the order the requests were sent, so index 1 is the foreign origin, 2 the
  // device and 3 the redirect.
  EXPECT_NE(got[1].find("status=403"), std::string::npos);
  EXPECT_NE(got[1].find("code=authz.untrusted_origin"), std::string::npos);
  EXPECT_NE(got[2].find("code=auth.required"), std::string::npos);
  EXPECT_NE(got[3].find("status=301"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::httpapi
