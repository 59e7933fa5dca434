/*
 * Drives the reporting runtime from start to delivery, mostly with in-memory sinks. Fixture builds
 * a Runtime whose two sinks are FakeSinks; a test sends a log record or a request through Logger
 * or Handler and then reads which events each sink received. Recorder plays the local log output,
 * so a test can tell what is reported from what is only logged. The start test uses real
 * transports with fixed DSNs, and the last test sends real envelopes to a local Receiver and
 * parses them.
 */
#include "agentkit/crashreport/runtime.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/crashreport/receiver_test.h"
#include "agentkit/faultclass/faultclass.h"
#include "agentkit/httpserver/httpserver.h"
#include "base/json/value.h"
#include "base/panic.h"

namespace veltrano::sentry {
namespace {

using namespace std::chrono_literals;

// Stores events under a lock, since a sink may be called from several threads; Events returns a
// copy, so the result does not change under the test.
class FakeSink : public Sink {
 public:
  Error CaptureEvent(const Event& ev) override {
    std::lock_guard lk(mu);
    events.push_back(ev);
    return {};
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<Event> events;
};

// Keeps the records it is given; all derived handlers share the store.
class Recorder : public log::Handler {
 public:
  explicit Recorder(log::Level min = log::Level::Debug) : min_(min), store_(std::make_shared<Store>()) {}
  bool Enabled(const Context&, log::Level level) const override { return level >= min_; }
  Error Handle(const Context&, const log::Record& r) override {
    std::lock_guard lk(store_->mu);
    store_->records.push_back(r);
    return {};
  }
  // The copy shares the store but the attributes are dropped, so a kept record shows just what was
  // passed in its own call.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override {
    return std::make_shared<Recorder>(*this);
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return std::make_shared<Recorder>(*this); }
  std::vector<log::Record> Records() const {
    std::lock_guard lk(store_->mu);
    return store_->records;
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<log::Record> records;
  };
  log::Level min_;
  std::shared_ptr<Store> store_;
};

// A server runtime with both sinks in place, made without StartConfigured so that no transport or
// DSN is involved. Each test or case makes its own, so event counts start at zero.
struct Fixture {
  std::shared_ptr<FakeSink> backend = std::make_shared<FakeSink>();
  std::shared_ptr<FakeSink> interface = std::make_shared<FakeSink>();
  std::shared_ptr<const Runtime> rt =
      std::make_shared<Runtime>(std::string(kServerBackend), std::string(kServerVue), backend, interface);
};

// Plays the process environment: an absent key gives no value, while a key that is present but
// empty gives an empty string, which StartConfigured treats the same way.
Lookup EnvOf(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const std::string& key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

DsnTable LocalDsns(const std::string& backend = "https://abc@127.0.0.1:9/42",
                   const std::string& interface = "https://abc@127.0.0.1:9/43") {
  // These literals must equal kServerBackend and kServerVue, or dsn_of in StartConfigured finds no
  // entry.
  return {{"server-backend", backend}, {"server-vue", interface}};
}

// Each row starts a runtime with one setting of the switch or role and checks for sinks. Being
// switched off is no error, while an unknown role is one; either way a runtime comes back that can
// be used and closed.
TEST(StartConfigured, EnablingAndRoles) {
  struct Case {
    std::string role;
    std::map<std::string, std::string> env;
    bool sinks;
    Error err;
  };
  const DsnTable dsns = LocalDsns();
  const std::vector<Case> cases = {
      {"server", {}, true, {}},
      {"server", {{"VELTRANO_SENTRY_ENABLED", ""}}, true, {}},  // empty keeps the build default
      {"server", {{"VELTRANO_SENTRY_ENABLED", "true"}}, true, {}},
      {"server", {{"VELTRANO_SENTRY_ENABLED", "TRUE"}}, false, {}},
      {"server", {{"VELTRANO_SENTRY_ENABLED", "1"}}, false, {}},
      {"server", {{"VELTRANO_SENTRY_ENABLED", "false"}}, false, {}},
      {"kiosk", {}, false, kErrInvalidRole},
  };
  for (const auto& c : cases) {
    auto [rt, err] = StartConfigured(c.role, nullptr, "1.0.0", "", nullptr, EnvOf(c.env), &dsns);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->BackendSink() != nullptr, c.sinks) << c.role << " " << c.env.size();
    EXPECT_EQ(err, c.err);
    Close(rt);
  }
  // The backend DSN is good and the interface DSN, with http in place of https, is refused. The
  // start must then give up the backend transport it already made, so that one project never
  // reports alone.
  const DsnTable broken = LocalDsns("https://abc@127.0.0.1:9/42", "http://abc@127.0.0.1:9/43");
  auto [rt, err] = StartConfigured("server", nullptr, "1.0.0", "", nullptr, EnvOf({}), &broken);
  EXPECT_EQ(err, kErrInvalidTarget);
  EXPECT_EQ(rt->BackendSink(), nullptr);
  EXPECT_EQ(rt->BackendProject(), "server-backend");
}

TEST(StartProcess, AFailedStartWarnsOnceAndRunsOn) {
  auto rec = std::make_shared<Recorder>();
  // The default logger belongs to the whole process. It is put back before the first assertion,
  // because a failing ASSERT leaves the test at once and would keep the recorder in place for
  // later tests.
  const log::Logger before = log::Default();
  log::SetDefault(log::Logger(rec));
  auto rt = StartProcess("kiosk", "1.0.0", EnvOf({}));
  log::SetDefault(before);
  ASSERT_NE(rt, nullptr);
  const auto records = rec->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "error reporting unavailable");
  EXPECT_TRUE(records[0].attrs.empty());
}

// Each row writes one record and counts the events in the backend sink. Only the plain error is
// reported: the other rows are stopped by level, by message, or by a code or error that keeps them
// local.
TEST(DiagnosticLog, WhichRecordsBecomeReports) {
  struct Case {
    std::string name;
    std::function<void(const log::Logger&)> log;
    int reports;
  };
  const std::vector<Case> cases = {
      {"warning with error", [](const log::Logger& l) { l.Warn("orders: slow", log::Err(errors::New("x"))); }, 0},
      {"plain error", [](const log::Logger& l) { l.Error("orders: failed", log::Err(errors::New("x"))); }, 1},
      {"request with code",
       [](const log::Logger& l) { l.Error("request", log::String("code", "internal.error"), log::Int("status", 500)); },
       0},
      {"handler panicked", [](const log::Logger& l) { l.Error("handler panicked", log::String("panic", "x")); }, 0},
      {"customer action",
       [](const log::Logger& l) { l.Error("print: failed", log::String("code", "print.out_of_paper")); }, 0},
      {"gathered customer action",
       [](const log::Logger& l) { l.With(log::String("code", "print.out_of_paper")).Error("print: failed"); }, 0},
      {"environment failure",
       [](const log::Logger& l) {
         l.Error("store: failed", log::Err(faultclass::MarkEnvironment(errors::New("connection refused"))));
       },
       0},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.log(Logger(f.rt, log::Logger(std::make_shared<Recorder>())));
    EXPECT_EQ(static_cast<int>(f.backend->Events().size()), c.reports) << c.name;
  }
}

TEST(DiagnosticLog, RequestLineAndAttributes) {
  Fixture f;
  auto local = std::make_shared<Recorder>(log::Level::Warn);
  const log::Logger l = Logger(f.rt, log::Logger(local));
  // Unlike the request row of the table above, this line has no code, so it is reported and its
  // message is built from the status.
  l.Error("request", log::Int("status", 502), log::String("route", "GET /api/v1/orders"));
  // The route must survive WithGroup, the error sits one group deep, and the status is text; the
  // checks below look at each of these.
  l.With(log::String("route", "POST /x"))
      .WithGroup("g")
      .Error("sync: failed", log::Group("inner", log::Err(errors::New("db gone"))), log::String("status", "500"));
  l.Info("orders: fine");
  const auto events = f.backend->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Tags.Source, "http");
  EXPECT_EQ(events[0].Tags.Category, "internal-error");
  ASSERT_TRUE(events[0].Details.has_value());
  EXPECT_EQ(events[0].Details->Message, "HTTP 502 request failed");
  EXPECT_EQ(events[0].Details->Status, 502);
  EXPECT_EQ(events[0].Details->Route, "GET /api/v1/orders");
  EXPECT_EQ(events[0].Details->Exceptions.back().Type, "Error");

  EXPECT_EQ(events[1].Tags.Source, "backend");
  EXPECT_EQ(events[1].Details->Message, "sync: failed");
  EXPECT_EQ(events[1].Details->Status, 0);  // a text status is ignored
  EXPECT_EQ(events[1].Details->Route, "POST /x");
  EXPECT_EQ(events[1].Details->Exceptions.back().Value, "db gone");  // found inside the group
  // The local output still gets what it asks for: the two error records, not the info record.
  EXPECT_EQ(local->Records().size(), 2u);

  // Error records reach the reporter even where the local output filters them.
  auto quiet = std::make_shared<Recorder>(static_cast<log::Level>(12));
  // The recorder's minimum of 12 lies above Error, so the local output stays empty while the
  // sink's count goes from 2 to 3.
  Logger(f.rt, log::Logger(quiet)).Error("orders: failed");
  EXPECT_EQ(f.backend->Events().size(), 3u);
  EXPECT_TRUE(quiet->Records().empty());
}

// Builds a request the intake accepts, which a test then spoils. An entry in headers replaces the
// default, and an entry with an empty value removes the header, as the row "no marker" does.
http::Request FrontendRequest(std::string body, const std::map<std::string, std::string>& headers = {},
                              const std::string& method = "POST") {
  http::Request r = http::NewRequest(method, "/api/v1/diagnostics/frontend", std::move(body));
  r.Header.Set("X-Veltrano-Diagnostic", "1");
  r.Header.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers) {
    if (v.empty()) {
      r.Header.Del(k);
    } else {
      r.Header.Set(k, v);
    }
  }
  return r;
}

// Plays one request and returns its status. It uses EXPECT because ASSERT works only in functions
// that return void; the 0 returned without a response matches no expected status. Answers checked
// through here must have an empty body, refusals included.
int Serve(const std::shared_ptr<http::Handler>& h, http::Request r, http::ResponseRecorder* out = nullptr) {
  auto rec = http::ServeInProcess(*h, std::move(r));
  EXPECT_TRUE(rec.has_value());
  if (!rec) return 0;
  EXPECT_EQ(rec->Body, "");
  if (out) *out = *rec;
  return rec->Code;
}

// Covers the intake's answers: 405 for the method, 403 for headers that do not fit, 400 for a body
// that cannot be read or breaks the rules, and 204 for an accepted report.
TEST(Frontend, StatusTable) {
  const std::string ok = R"({"source":"vue","category":"Error"})";
  struct Case {
    std::string name;
    http::Request req;
    int status;
  };
  // The two size rows pad the 35-byte JSON with blanks: 65502 of them make 65537 bytes, one over
  // kFrontendBodyLimit, and 65501 make exactly 65536. Trailing blanks are allowed, so the size
  // alone decides.
  const std::vector<Case> cases = {
      {"get", FrontendRequest(ok, {}, "GET"), 405},
      {"no marker", FrontendRequest(ok, {{"X-Veltrano-Diagnostic", ""}}), 403},
      {"other marker", FrontendRequest(ok, {{"X-Veltrano-Diagnostic", "true"}}), 403},
      {"charset", FrontendRequest(ok, {{"Content-Type", "application/json; charset=utf-8"}}), 403},
      {"cross-site", FrontendRequest(ok, {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://example.com"}}), 403},
      {"other port", FrontendRequest(ok, {{"Origin", "http://example.com:8443"}}), 403},
      {"same origin", FrontendRequest(ok, {{"Origin", "http://example.com"}, {"Sec-Fetch-Site", "same-origin"}}), 204},
      {"no origin", FrontendRequest(ok), 204},
      {"too large", FrontendRequest(ok + std::string(65537 - ok.size(), ' ')), 400},
      {"at the limit", FrontendRequest(ok + std::string(65536 - ok.size(), ' ')), 204},
      {"unknown top", FrontendRequest(R"({"source":"vue","category":"Error","user":"x"})"), 400},
      {"unknown in details", FrontendRequest(R"({"source":"vue","category":"Error","details":{"extra":1}})"), 400},
      {"unknown in exception",
       FrontendRequest(
           R"({"source":"vue","category":"Error","details":{"exceptions":[{"type":"E","value":"v","x":1}]}})"),
       400},
      {"unknown in context", FrontendRequest(R"({"source":"vue","category":"Error","context":{"page":"x"}})"), 400},
      {"two values", FrontendRequest(ok + ok), 400},
      {"trailing blanks", FrontendRequest(ok + "  \n"), 204},
      {"not json", FrontendRequest("source=vue"), 400},
      {"unknown category", FrontendRequest(R"({"source":"vue","category":"DOMException"})"), 400},
      {"unknown source", FrontendRequest(R"({"source":"console","category":"Error"})"), 400},
      {"code", FrontendRequest(R"({"source":"vue","category":"Error","details":{"code":"internal.error"}})"), 400},
      {"status", FrontendRequest(R"({"source":"vue","category":"Error","details":{"status":500}})"), 400},
      {"negative line",
       FrontendRequest(
           R"({"source":"error","category":"TypeError","details":{"exceptions":[{"type":"TypeError","value":"x","frames":[{"lineno":-1}]}]}})"),
       400},
      {"long type",
       FrontendRequest(R"({"source":"vue","category":"Error","details":{"exceptions":[{"type":")" +
                       std::string(101, 'T') + R"(","value":"v"}]}})"),
       400},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Set by next; it must stay false even for refused requests, as the route belongs to the
    // intake whatever the outcome.
    bool reached = false;
    auto h = Handler(f.rt, http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
                       reached = true;
                       w.WriteHeader(200);
                     }));
    http::ResponseRecorder rec;
    EXPECT_EQ(Serve(h, c.req, &rec), c.status) << c.name;
    EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(rec.HeaderMap.Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_FALSE(reached) << c.name;
    // One event for an accepted report and none for a refused one, and it goes to the interface
    // sink, not the backend.
    EXPECT_EQ(f.interface->Events().size(), c.status == 204 ? 1u : 0u) << c.name;
    EXPECT_TRUE(f.backend->Events().empty()) << c.name;
  }
}

TEST(Frontend, ContextReplacesLocationAndIsCleaned) {
  Fixture f;
  auto h = Handler(f.rt, http::NotFoundHandler());
  EXPECT_EQ(Serve(h, FrontendRequest(R"({"source":"vue","category":"Error"})")), 204);
  EXPECT_EQ(
      Serve(
          h,
          FrontendRequest(
              R"({"source":"vue","category":"TypeError","details":{"message":"x is undefined at 10.1.2.3","route":"/old","hook":"created"},)"
              R"("context":{"route":"/orders/{id}","component":"OrderList"}})")),
      204);
  // With a context but no details, the event must still have details, as events[2] shows below;
  // the bare report, events[0], has none.
  EXPECT_EQ(Serve(h, FrontendRequest(R"({"source":"vue","category":"Error","context":{"route":"orders"}})")), 204);
  const auto events = f.interface->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[0].Details.has_value());
  EXPECT_EQ(events[0].Platform, "javascript");
  EXPECT_EQ(events[0].Tags.Project, "server-vue");
  ASSERT_TRUE(events[1].Details.has_value());
  EXPECT_EQ(events[1].Details->Message, "x is undefined at [ip]");
  EXPECT_EQ(events[1].Details->Route, "/orders/{id}");
  EXPECT_EQ(events[1].Details->Component, "OrderList");
  EXPECT_EQ(events[1].Details->Hook, "");  // missing from the context: emptied
  ASSERT_TRUE(events[2].Details.has_value());
  EXPECT_EQ(events[2].Details->Route, "");  // no leading slash: dropped when cleaned
}

// A runtime with projects but no sinks accepts a valid report and drops it, so a page sees no
// difference when reporting is off. Without projects the same report gets 400.
TEST(Frontend, DisabledAcceptsAndRoleWithoutProjectsRefuses) {
  const std::string ok = R"({"source":"vue","category":"Error"})";
  auto disabled = Runtime::NewRuntime("desktop");
  EXPECT_EQ(Serve(Handler(disabled, http::NotFoundHandler()), FrontendRequest(ok)), 204);
  auto none = Runtime::NewRuntime("kiosk");
  EXPECT_EQ(Serve(Handler(none, http::NotFoundHandler()), FrontendRequest(ok)), 400);
  // The method is checked before the project, hence 405 and not 400.
  EXPECT_EQ(Serve(Handler(none, http::NotFoundHandler()), FrontendRequest(ok, {}, "PUT")), 405);
}

TEST(Handler, IntakeGuardAndNoRuntime) {
  Fixture f;
  auto next = http::NotFoundHandler();
  EXPECT_EQ(Handler(nullptr, next), next);
  // Answers 401 itself and calls the intake only when the header matches, so an unpaired request
  // leaves no event in the sink.
  http::Middleware device_token = [](const std::shared_ptr<http::Handler>& intake) {
    return http::MakeHandler([intake](http::ResponseWriter& w, http::Request& r) {
      if (r.Header.Get("Authorization") != "Device secret") {
        w.WriteHeader(401);
        return;
      }
      intake->ServeHTTP(w, r);
    });
  };
  auto h = Handler(f.rt, next, device_token);
  const std::string ok = R"({"source":"vue","category":"Error"})";
  http::ResponseRecorder rec;
  auto unpaired = http::ServeInProcess(*h, FrontendRequest(ok));
  ASSERT_TRUE(unpaired.has_value());
  EXPECT_EQ(unpaired->Code, 401);
  auto paired = http::ServeInProcess(*h, FrontendRequest(ok, {{"Authorization", "Device secret"}}));
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->Code, 204);
  EXPECT_EQ(f.interface->Events().size(), 1u);
}

// A named function and not a lambda, because the test looks for this name in the stack frames.
void ThrowingHandler(http::ResponseWriter&, http::Request&) { throw Panic(std::string("order 123456 exploded")); }

TEST(Handler, HandlerPanicsBecomeReports) {
  Fixture f;
  // This logger discards its records and has no reporter in front, so the single event can come
  // only from the observer.
  const log::Logger quiet(std::make_shared<log::DiscardHandler>());
  auto recover = httpserver::RecoverWith(quiet, [](http::ResponseWriter& w) { w.WriteHeader(500); });
  // Handler has to be the outer layer: it puts the observer into the request context, and the
  // recovery inside finds it there when the handler throws.
  auto h = Handler(f.rt, recover(http::MakeHandler(ThrowingHandler)));
  auto rec = http::ServeInProcess(*h, http::NewRequest("GET", "/api/v1/orders"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Code, 500);
  const auto events = f.backend->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Tags.Source, "http");
  EXPECT_EQ(events[0].Tags.Category, "panic-before-response");
  ASSERT_TRUE(events[0].Details.has_value());
  const Details& d = *events[0].Details;
  EXPECT_EQ(d.Message, "HTTP handler panicked");
  ASSERT_EQ(d.Exceptions.size(), 1u);
  EXPECT_EQ(d.Exceptions[0].Type, "panic(string)");
  EXPECT_EQ(d.Exceptions[0].Value, "order [number] exploded");
  // Frames come from where the panic was thrown, outermost first, innermost last.
  ASSERT_FALSE(d.Exceptions[0].Frames.empty());
  EXPECT_NE(d.Exceptions[0].Frames.back().Function.find("ThrowingHandler"), std::string::npos)
      << d.Exceptions[0].Frames.back().Function;
  // The frames of the recovery and of the stack capture must be cut off, since they say nothing
  // about the fault.
  for (const auto& fr : d.Exceptions[0].Frames) {
    EXPECT_EQ(fr.Function.find("RecoverWithObserver"), std::string::npos);
    EXPECT_EQ(fr.Function.find("CaptureStack"), std::string::npos);
  }
}

TEST(Runtime, EndToEndToTheLocalService) {
  // Declared first and so destroyed last: the client and the runtime made below are gone before
  // the receiver stops.
  testing::Receiver rx;
  const http::Client base = rx.BaseClient();
  const DsnTable dsns = LocalDsns(rx.Dsn("abc", "42"), rx.Dsn("abc", "43"));
  auto [rt, err] = StartConfigured("server", &base, "2.0.1", "", nullptr,
                                   EnvOf({{"VELTRANO_SENTRY_ENVIRONMENT", "staging"}}), &dsns);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(rt->BackendSink(), nullptr);
  // One event for each sink: this one goes through the log to the backend, the next through the
  // intake to the interface.
  Logger(rt, log::Logger(std::make_shared<log::DiscardHandler>()))
      .Error("sync: push failed", log::Err(errors::New("partner said no to max@example.com")));
  auto h = Handler(rt, http::NotFoundHandler());
  EXPECT_EQ(Serve(h, FrontendRequest(R"({"source":"unhandledrejection","category":"Unknown"})")), 204);
  // Waits for both uploads before closing; when the time runs out, got is shorter and the size
  // check fails.
  auto got = rx.WaitFor(2);
  Close(rt);
  ASSERT_EQ(got.size(), 2u);
  // The two transports may deliver in either order, so the events are looked up by path, which
  // holds the project id, and not by position.
  std::map<std::string, json::Value> by_path;
  for (const auto& r : got) {
    auto ev = json::Parse(testing::EventLine(r.body));
    ASSERT_TRUE(ev.has_value()) << r.body;
    by_path[r.path] = *ev;
  }
  ASSERT_TRUE(by_path.contains("/api/42/envelope/"));
  ASSERT_TRUE(by_path.contains("/api/43/envelope/"));
  const json::Value& backend = by_path["/api/42/envelope/"];
  EXPECT_EQ(backend.Find("platform")->Text(), "native");
  EXPECT_EQ(backend.Find("environment")->Text(), "development");
  EXPECT_EQ(backend.Find("release")->Text(), "2.0.1");
  EXPECT_EQ(backend.Find("message")->Text(), "sync: push failed");
  EXPECT_EQ(backend.Find("tags")->Find("source")->Text(), "backend");
  const auto& values = backend.Find("exception")->Find("values")->Items();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].Find("value")->Text(), "partner said no to [email]");
  const json::Value& vue = by_path["/api/43/envelope/"];
  EXPECT_EQ(vue.Find("platform")->Text(), "javascript");
  // The report had no details, so its message is made of source and category.
  EXPECT_EQ(vue.Find("message")->Text(), "unhandledrejection: Unknown");
  EXPECT_EQ(vue.Find("fingerprint")->Items().size(), 3u);
}

}  // namespace
}  // namespace veltrano::sentry
