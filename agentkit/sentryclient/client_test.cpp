/*
 * Checks the DSN parser, the name and path helpers, the error walk, the envelope text and the
 * asynchronous client, each through its public interface. The first four tests are plain input and
 * expected output. The client tests put GateTransport in place of the network, so a test decides
 * when the uploader is busy, when it gets an answer and which status it sees. They synchronise
 * through WaitCalls and Flush, because uploads finish on another thread than the one that captures
 * events.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/sentryclient/sentryclient.h"
#include "base/json/value.h"

namespace veltrano::sentryclient {
namespace {

using namespace std::chrono_literals;

TEST(ParseDsn, GivesTheEnvelopeEndpoint) {
  // The last path element becomes the project id and anything before it stays in front of "/api/":
  // "/team/sub/7" gives "/team/sub/api/7/envelope/". The IPv6 case shows that the brackets come
  // back around the host before the port is added.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://key@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/"},
      {"https://key@sentry.example:8443/team/sub/7", "https://sentry.example:8443/team/sub/api/7/envelope/"},
      {"https://key@[2001:db8::1]:9000/7", "https://[2001:db8::1]:9000/api/7/envelope/"},
  };
  for (const auto& [dsn, url] : cases) {
    auto d = ParseDsn(dsn);
    ASSERT_TRUE(d.has_value()) << dsn;
    EXPECT_EQ(d->EnvelopeURL(), url);
    EXPECT_EQ(d->public_key, "key");
  }
  // In order: no user part, a scheme other than http or https, nothing left of the path once its
  // slash is stripped, and an empty host. All must match kErrInvalidDsn, whichever step rejects
  // them.
  for (std::string bad : {"https://o1.example/42", "ftp://k@h/1", "https://k@h/", "https://k@/1"})
    EXPECT_TRUE(errors::Is(ParseDsn(bad).error(), kErrInvalidDsn)) << bad;
}

TEST(FunctionName, DropsTheArgumentList) {
  // Just the last balanced parenthesis group is cut. In the lambda case the earlier
  // "(std::function<void ()>)" belongs to the enclosing name and has to survive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"veltrano::sentry::ErrorDetails(std::basic_string_view<char>, veltrano::Error const&)",
       "veltrano::sentry::ErrorDetails"},
      {"veltrano::A::f(int) const", "veltrano::A::f"},
      {"veltrano::X(std::function<void ()>)::{lambda()#1}::operator()() const",
       "veltrano::X(std::function<void ()>)::{lambda()#1}::operator()"},
      {"main", "main"},
      {"main.handler({0x1, 0x2})", "main.handler"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FunctionName(in), want) << in;
  EXPECT_EQ(ModuleOf("/work/main/agentkit/crashreport/details.cpp"), "agentkit/crashreport");
  EXPECT_EQ(ModuleOf("server/internal/store/x.cpp"), "server/internal/store");
  // No folder of this path is a top-level folder of the tree, so a library header gets no module.
  EXPECT_EQ(ModuleOf("/usr/include/c++/12/bits/std_function.h"), "");
}

TEST(ExceptionsFromError, InnermostFirstEachNodeOnce) {
  const Error root = errors::New("root");
  // The same root is reachable twice, directly and through b, which tests that a node is reported
  // once.
  const Error joined = errors::Join({root, errors::Errorf("b: %w", root)});
  const Error top = errors::Errorf("top: %w", joined);
  const auto ex = ExceptionsFromError(top);
  ASSERT_EQ(ex.size(), 4u);  // top, joined, root, b (root seen once)
  // The walk meets top, joined, root, b, and the result is that list reversed. So b comes before
  // root although b wraps it: root was already taken as the first branch of the join.
  EXPECT_EQ(ex[0].value, "b: root");
  EXPECT_EQ(ex[1].value, "root");
  EXPECT_EQ(ex[2].type, "*errors.joinError");
  EXPECT_EQ(ex[3].type, "*fmt.wrapError");
  EXPECT_TRUE(ExceptionsFromError(Error()).empty());
}

TEST(Envelope, HeaderItemAndEvent) {
  auto dsn = ParseDsn("https://key@h.example/1");
  ASSERT_TRUE(dsn.has_value());
  Event ev;
  ev.event_id = "0123456789abcdef0123456789abcdef";
  ev.timestamp = time::Date(2026, 3, 1, 10, 0, 0);
  ev.message = "a<b";
  ev.tags = {{"source", "http"}};
  // Module, abs_path and colno are left empty or zero here, and the expected JSON below has no
  // keys for them.
  ev.exceptions.push_back({"T", "v", "", Stacktrace{{{"", "f", "x.cpp", "", 3, 0, true}}}});
  const std::string env = EnvelopeOf(*dsn, ev, time::Date(2026, 3, 1, 10, 0, 1));
  std::vector<std::string> lines;
  // Collects just the text that ends in a newline, so a count of three also proves that the event
  // line itself is terminated.
  for (std::size_t start = 0, nl; (nl = env.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(env.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"({"event_id":"0123456789abcdef0123456789abcdef","sent_at":"2026-03-01T10:00:01Z","dsn":"https://key@h.example/1"})");
  // The length counts the bytes of the event line after escaping, without its closing newline.
  EXPECT_EQ(lines[1], R"({"type":"event","length":)" + std::to_string(lines[2].size()) + "}");
  EXPECT_EQ(lines[2], R"({"event_id":"0123456789abcdef0123456789abcdef","timestamp":"2026-03-01T10:00:00Z",)"
                      R"("message":"a\u003cb","tags":{"source":"http"},"exception":{"values":[{"type":"T","value":"v",)"
                      R"("stacktrace":{"frames":[{"function":"f","filename":"x.cpp","lineno":3,"in_app":true}]}}]}})");
}

// A transport that holds every request until released and counts them.
class GateTransport : public http::RoundTripper {
 public:
  int status = 200;
  Result<http::ClientResponse> RoundTrip(const Context& ctx, const http::ClientRequest&) override {
    std::unique_lock lk(mu);
    // Counted before the wait, so WaitCalls can tell that a request is in flight while the gate is
    // still shut. The loop below wakes every 5 ms because a cancelled context does not notify cv.
    ++calls;
    cv.notify_all();
    while (!open && !ctx.Done()) cv.wait_for(lk, 5ms);
    // Tested after the loop, so a cancelled request fails even if the gate has been opened
    // meanwhile.
    if (ctx.Done()) return Fail(ctx.Err());
    http::ClientResponse r;
    r.StatusCode = status;
    if (status == 429) r.Header.Set("Retry-After", "60");
    return r;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitCalls(int n) {
    std::unique_lock lk(mu);
    // Gives false after five seconds, so a stuck uploader fails the test instead of hanging it.
    return cv.wait_for(lk, 5s, [&] { return calls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
};

ClientOptions OptionsWith(std::shared_ptr<GateTransport> gate, std::size_t queue = 2) {
  ClientOptions o;
  o.dsn = "https://key@127.0.0.1:9/1";
  o.http_client = std::make_shared<http::Client>();
  o.http_client->Transport = std::move(gate);
  o.queue_size = queue;
  return o;
}

TEST(Client, BoundedQueueFlushAndClose) {
  auto gate = std::make_shared<GateTransport>();
  auto c = Client::New(OptionsWith(gate));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE((*c)->CaptureEvent({}).empty());
  // Without this wait the first event might still sit in the queue, and the third capture would
  // then find it full.
  ASSERT_TRUE(gate->WaitCalls(1));  // the first is in flight
  EXPECT_FALSE((*c)->CaptureEvent({}).empty());
  EXPECT_FALSE((*c)->CaptureEvent({}).empty());
  EXPECT_TRUE((*c)->CaptureEvent({}).empty());  // queue of two is full: dropped without waiting
  // The gate is still shut, so the upload in flight outlasts the 50 ms limit.
  EXPECT_FALSE((*c)->Flush(50ms));
  gate->Open();
  EXPECT_TRUE((*c)->Flush(5s));
  // One request in flight plus two queued; the dropped fourth event made no request.
  EXPECT_EQ(gate->calls, 3);
  (*c)->Close();
  EXPECT_TRUE((*c)->CaptureEvent({}).empty());
}

TEST(Client, CloseEndsAHangingUpload) {
  auto gate = std::make_shared<GateTransport>();
  ClientOptions o = OptionsWith(gate);
  // Far above the two-second bound checked below, and the gate stays shut, so Close has to cancel
  // the request for this test to pass.
  o.upload_timeout = 30s;
  auto c = Client::New(o);
  ASSERT_TRUE(c.has_value());
  (*c)->CaptureEvent({});
  ASSERT_TRUE(gate->WaitCalls(1));
  const auto start = std::chrono::steady_clock::now();
  (*c)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Client, BeforeSendAndRateLimit) {
  auto gate = std::make_shared<GateTransport>();
  gate->status = 429;
  gate->Open();
  ClientOptions o = OptionsWith(gate);
  o.release = "1.0.0";
  // Atomic so that the count holds whichever thread runs the hook.
  std::atomic<int> seen = 0;
  o.before_send = [&](Event ev, const EventHint& hint) -> std::optional<Event> {
    ++seen;
    EXPECT_EQ(ev.release, "1.0.0");
    // The pointer form of any_cast gives null unless the hint holds an int, so the capture with
    // std::any(1) is dropped and those with an empty hint pass.
    if (std::any_cast<int>(&hint.data) != nullptr) return std::nullopt;
    return ev;
  };
  auto c = Client::New(o);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*c)->CaptureEvent({}, EventHint{std::any(1)}).empty());
  EXPECT_FALSE((*c)->CaptureEvent({}).empty());
  // The 429 answer has to be processed before the next capture, or the pause would not yet be in
  // force.
  EXPECT_TRUE((*c)->Flush(5s));
  EXPECT_TRUE((*c)->CaptureEvent({}).empty());  // the service asked for a pause
  // Three, not two: the hook also ran for the event that the pause then dropped.
  EXPECT_EQ(seen.load(), 3);
  EXPECT_EQ(gate->calls, 1);
}

}  // namespace
}  // namespace veltrano::sentryclient
