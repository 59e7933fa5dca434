/*
 * Runs the checks and RecentEvents on fixed inputs and times, calls the before-send hook directly
 * with hand-made events, and then drives whole Transports against a testing::Receiver that records
 * the requests it gets. OrderFailure and ReportOf build the reports. Where the repeat window
 * matters, the time is passed in or a FakeClock is moved, so no test waits out 60 seconds.
 */
#include "agentkit/crashreport/transport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/crashreport/receiver_test.h"
#include "base/format.h"
#include "base/json/value.h"

namespace veltrano::sentry {
namespace {

using namespace std::chrono_literals;

// Most refused strings differ from an accepted one in a single point, so a failure names the rule
// that broke. The host with a space matches the pattern and falls only to the byte check; "4%32"
// would decode to 42, which shows that the raw text is judged.
TEST(ValidDSN, AcceptsOnlyPlainHttpsKeyHostAndProjectId) {
  // 20 + 2040 + 2 = 2062 characters in a form the pattern accepts, so only the 2048 limit can
  // refuse it.
  const std::string long_path = "https://k@h.example/" + std::string(2040, 'a') + "/1";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://abc123@o1.ingest.example.io/42", true},
      {"https://abc_1-2@sentry.example:8443/team/sub/42", true},
      {"http://abc@sentry.example/42", false},
      {"https://abc:pw@sentry.example/42", false},
      {"https://abc@sentry.example:65536/42", false},
      {"https://abc@sentry.example:65535/42", true},
      {"https://abc@sentry.example/42?x=1", false},
      {"https://abc@sentry example/42", false},
      {"https://abc@sentry.example/4%32", false},
      {"https://abc@sentry.example/project", false},
      {"https://@sentry.example/42", false},
      {long_path, false},
  };
  for (const auto& [dsn, want] : cases) EXPECT_EQ(ValidDSN(dsn), want) << dsn;
}

// A leading "v", a missing third number and a capital letter each lead to the fallback: matching
// is exact and nothing is normalised.
TEST(ReleaseAndEnvironment, FallBackToDevelopment) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"1.2.3", "1.2.3"},
                                                                          {"1.2.3-rc.1", "1.2.3-rc.1"},
                                                                          {"10.0.7+build.5", "10.0.7+build.5"},
                                                                          {"v1.2.3", "development"},
                                                                          {"1.2", "development"},
                                                                          {"", "development"}})
    EXPECT_EQ(ReleaseOf(in), want) << in;
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"test", "test"},
                                                                          {"production", "production"},
                                                                          {"development", "development"},
                                                                          {"staging", "development"},
                                                                          {"Production", "development"}})
    EXPECT_EQ(EnvironmentOf(in), want) << in;
}

TEST(EventClass, ByProjectSourceAndCategory) {
  EXPECT_EQ(EventClass("server-backend", "http", "panic-after-response"), "native");
  EXPECT_EQ(EventClass("desktop-backend", "backend", "internal-error"), "native");
  // The category is good for "http" but not for "backend", so this fails if the two are ever
  // checked separately.
  EXPECT_FALSE(EventClass("server-backend", "backend", "panic-after-response"));
  EXPECT_FALSE(EventClass("server-backend", "vue", "Error"));
  EXPECT_EQ(EventClass("server-vue", "unhandledrejection", "AggregateError"), "javascript");
  EXPECT_FALSE(EventClass("server-vue", "vue", "DOMException"));
  EXPECT_FALSE(EventClass("server-vue", "http", "internal-error"));
  // The suffix is right but the project is not in the list.
  EXPECT_FALSE(EventClass("other-backend", "http", "internal-error"));
}

// The project and the DSN are each wrong once while the other is good. The accepted transport
// captures nothing, so there is no report to upload to the loopback address.
TEST(NewTransport, RefusesUnknownProjectsAndBadDSNs) {
  const std::string dsn = "https://abc@127.0.0.1:9/42";
  EXPECT_EQ(Transport::New("other-backend", dsn, nullptr, "1.0.0", "test").error(), kErrInvalidTarget);
  EXPECT_EQ(Transport::New("server-backend", "http://abc@127.0.0.1:9/42", nullptr, "1.0.0", "test").error(),
            kErrInvalidTarget);
  auto t = Transport::New("server-backend", dsn, nullptr, "1.0.0", "test");
  ASSERT_TRUE(t.has_value());
  (*t)->Close();
}

TEST(RecentEvents, OneReportPerWindowAndBoundedTable) {
  RecentEvents r;
  const time::Time t0 = time::Date(2026, 3, 1, 10, 0, 0);
  EXPECT_FALSE(r.Repeats(t0, "a"));
  EXPECT_TRUE(r.Repeats(t0.Add(59s), "a"));
  EXPECT_FALSE(r.Repeats(t0.Add(60s), "a"));  // the repeat at 59 s did not renew the window
  // The call at 60 s stored a new time, so this one is 59 s into the second window.
  EXPECT_TRUE(r.Repeats(t0.Add(119s), "a"));

  RecentEvents full;
  // All keys share one time, so the 257th finds 256 fresh entries, none old enough to remove, and
  // one has to make way.
  for (int i = 0; i < 257; ++i) EXPECT_FALSE(full.Repeats(t0, Sprintf("k%d", i)));
  EXPECT_EQ(full.size(), 256u);
  // Stale keys go first when the table is full.
  EXPECT_FALSE(full.Repeats(t0.Add(61s), "fresh"));
  // At 61 s each stored key is past the window, so the sweep empties the table and only "fresh"
  // remains.
  EXPECT_EQ(full.size(), 1u);
}

// The message holds a mail address so that tests can see cleaning at work, and the frame lies
// under "server/" so that it counts as in-app.
Details OrderFailure() {
  Details d;
  d.Message = "orders: load failed for max@example.com";
  d.Code = "internal.error";
  d.Status = 500;
  d.Route = "GET /api/v1/orders/{id}";
  d.Exceptions.push_back(Exception{"*errors.errorString", "db down", {{"f", "server/internal/orders/load.cpp", 7, 0}}});
  return d;
}

TEST(BeforeSend, BuildsTheEventFromTheReportAlone) {
  auto hook = BeforeSend("server-backend", "1.2.3", "production");
  sentryclient::Event ev;
  ev.event_id = "0123456789abcdef0123456789abcdef";
  ev.timestamp = time::Date(2026, 3, 1, 10, 0, 0);
  // The server name, extras, modules and the "host" tag are set only to prove that the hook leaves
  // them out.
  ev.server_name = "pharmacy-pc";
  ev.extra = {{"user", "x"}};
  ev.modules = {{"libc", "2.36"}};
  ev.tags = {{"source", "http"}, {"category", "internal-error"}, {"host", "pc"}};
  const Details d = OrderFailure();
  // Wraps the details in an optional, the form CaptureEvent uses. They are uncleaned here, so the
  // "[email]" expected below proves that the hook cleans by itself.
  auto out = hook(ev, sentryclient::EventHint{std::optional<Details>(d)});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->event_id, ev.event_id);
  EXPECT_EQ(out->timestamp, ev.timestamp);
  EXPECT_EQ(out->platform, "native");
  EXPECT_EQ(out->level, "error");
  EXPECT_EQ(out->release, "1.2.3");
  EXPECT_EQ(out->environment, "production");
  EXPECT_EQ(out->message, "orders: load failed for [email]");
  EXPECT_EQ(out->transaction, "GET /api/v1/orders/{id}");
  // Compared as a whole map, so a leftover "host" tag or an empty "component" or "hook" tag would
  // fail the test.
  const std::map<std::string, std::string> tags = {
      {"project", "server-backend"}, {"source", "http"}, {"category", "internal-error"},
      {"code", "internal.error"},    {"status", "500"},  {"route", "GET /api/v1/orders/{id}"}};
  EXPECT_EQ(out->tags, tags);
  // The hook computes the fingerprint after cleaning, so the expected value must come from cleaned
  // details too.
  const Details clean = CleanDetails(d);
  EXPECT_EQ(out->fingerprint, (std::vector<std::string>{"server-backend", "http", "internal-error",
                                                        FingerprintOf("http", "internal-error", &clean)}));
  EXPECT_TRUE(out->server_name.empty());
  EXPECT_TRUE(out->extra.empty());
  EXPECT_TRUE(out->modules.empty());
  ASSERT_EQ(out->exceptions.size(), 1u);
  ASSERT_TRUE(out->exceptions[0].stacktrace.has_value());
  EXPECT_TRUE(out->exceptions[0].stacktrace->frames[0].in_app);

  sentryclient::Event vue;
  vue.tags = {{"source", "vue"}, {"category", "Error"}};
  // With an empty hint the message falls back to "source: category" and the fingerprint stays at
  // three parts.
  auto bare = BeforeSend("server-vue", "1.2.3", "production")(vue, {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->message, "vue: Error");
  EXPECT_EQ(bare->fingerprint, (std::vector<std::string>{"server-vue", "vue", "Error"}));
  EXPECT_EQ(bare->platform, "javascript");
  EXPECT_TRUE(bare->transaction.empty());

  // Copies an event whose tags are accepted, so its type is the only reason for the refusal.
  sentryclient::Event typed = ev;
  typed.type = "transaction";
  EXPECT_FALSE(hook(typed, {}).has_value());
  sentryclient::Event unclassed;
  unclassed.tags = {{"source", "backend"}, {"category", "panic-after-response"}};
  EXPECT_FALSE(hook(unclassed, {}).has_value());
}

// CaptureEvent reads only the tags and the details, so the fixed platform "native" does no harm in
// reports for "server-vue".
Event ReportOf(const std::string& project, const std::string& source, const std::string& category,
               std::optional<Details> d) {
  Event ev;
  ev.Platform = "native";
  ev.Level = "error";
  ev.Tags = {project, source, category};
  ev.Fingerprint = {project, source, category};
  ev.Details = std::move(d);
  return ev;
}

TEST(Transport, RefusesEventsOfOtherClassesOrProjects) {
  auto t = Transport::New("server-backend", "https://abc@127.0.0.1:9/42", nullptr, "1.0.0", "test");
  ASSERT_TRUE(t.has_value());
  // The source and category suit this transport; only the project tag differs. The next call has
  // the right project but a pair outside its classes.
  EXPECT_EQ((*t)->CaptureEvent(ReportOf("desktop-backend", "http", "internal-error", {})), kErrInvalidEvent);
  EXPECT_EQ((*t)->CaptureEvent(ReportOf("server-backend", "backend", "panic-after-response", {})), kErrInvalidEvent);
  (*t)->Close();
}

TEST(Transport, UploadsToTheServiceOncePerWindow) {
  testing::Receiver rx;
  const http::Client base = rx.BaseClient();
  auto clock = std::make_shared<time::FakeClock>();
  // "staging" is not an accepted environment, which is why the uploaded event is expected to say
  // "development".
  auto made = Transport::New("server-backend", rx.Dsn(), &base, "1.2.3", "staging", clock);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto& t = *made;

  const Event ev = ReportOf("server-backend", "http", "internal-error", OrderFailure());
  // An empty Error converts to false and means success; the dropped repeat below gives the same
  // result, so only the receiver's count tells them apart.
  EXPECT_FALSE(t->CaptureEvent(ev));
  clock->Advance(59s);
  EXPECT_FALSE(t->CaptureEvent(ev));  // a repeat: dropped
  // Brings the clock to exactly 60 s after the first report, the earliest moment at which the same
  // key passes again.
  clock->Advance(1s);
  EXPECT_FALSE(t->CaptureEvent(ev));
  ASSERT_TRUE(t->Flush(5s));
  auto got = rx.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);

  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/42/envelope/");
  EXPECT_EQ(r.content_type, "application/x-sentry-envelope");
  EXPECT_NE(r.auth.find("sentry_key=abc123"), std::string::npos) << r.auth;
  auto event = json::Parse(testing::EventLine(r.body));
  ASSERT_TRUE(event.has_value()) << r.body;
  // Gives "<absent>" for a missing or non-string field, so a left-out server_name can be told from
  // an empty one.
  const auto text = [&](std::string_view key) {
    const json::Value* v = event->Find(key);
    return v != nullptr && v->IsString() ? v->Text() : std::string("<absent>");
  };
  EXPECT_EQ(text("platform"), "native");
  EXPECT_EQ(text("level"), "error");
  EXPECT_EQ(text("release"), "1.2.3");
  EXPECT_EQ(text("environment"), "development");
  EXPECT_EQ(text("transaction"), "GET /api/v1/orders/{id}");
  EXPECT_EQ(text("message"), "orders: load failed for [email]");
  EXPECT_EQ(text("server_name"), "<absent>");
  EXPECT_EQ(text("event_id").size(), 32u);
  ASSERT_NE(event->Find("tags"), nullptr);
  ASSERT_NE(event->Find("tags")->Find("status"), nullptr);
  EXPECT_EQ(event->Find("tags")->Find("status")->Text(), "500");
  ASSERT_NE(event->Find("fingerprint"), nullptr);
  // Project, source, category and the fingerprint of the details.
  EXPECT_EQ(event->Find("fingerprint")->Items().size(), 4u);
  ASSERT_NE(event->Find("exception"), nullptr);
  EXPECT_EQ(event->Find("exception")->Find("values")->Items().size(), 1u);
  // Searches the whole body, so the address may not survive in any field, not just the message.
  EXPECT_EQ(r.body.find("max@example.com"), std::string::npos);

  t->Close();
  // Five minutes is well past the window, so only the closed state can hold this report back.
  clock->Advance(5min);
  EXPECT_FALSE(t->CaptureEvent(ev));  // closed: accepted and dropped
  t->Close();                         // a second close does nothing
  // Real time, not the fake clock: a stray upload gets a chance to arrive before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rx.All().size(), 2u);
}

// Capture and flush both succeed although the receiver is built with 500: a caller gets no word of
// how an upload ended.
TEST(Transport, FailedUploadsStayInsideTheClient) {
  testing::Receiver rx(500);
  const http::Client base = rx.BaseClient();
  auto t = Transport::New("server-vue", rx.Dsn(), &base, "1.2.3", "test");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE((*t)->CaptureEvent(ReportOf("server-vue", "vue", "TypeError", {})));
  EXPECT_TRUE((*t)->Flush(5s));
  ASSERT_EQ(rx.WaitFor(1).size(), 1u);
  // The report has no details, so the message is made from source and category.
  EXPECT_EQ(json::Parse(testing::EventLine(rx.All()[0].body))->Find("message")->Text(), "vue: TypeError");
  (*t)->Close();
}

}  // namespace
}  // namespace veltrano::sentry
