// Forwarding through the link to a real loopback TLS server: the caller's authority replaced by the
// device token, cookies kept in the link, refusals, interim answers, and the relayed change stream with
// its head and silence timers on fake time.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {
namespace {

using namespace std::chrono_literals;
namespace httptest = http::httptest;
using http::Request;
using http::ResponseWriter;

// Timers that fire only when the test moves their time on.
class FakeTimers {
 public:
  // The returned function keeps a pointer to this object, so the FakeTimers must outlive every
  // link or watch that uses it.
  AfterFunc Func() {
    return [this](std::chrono::nanoseconds d, std::function<void()> fire) -> std::shared_ptr<Timer> {
      auto t = std::make_shared<T>();
      t->owner = this;
      t->fire = std::move(fire);
      {
        std::lock_guard lock(mu_);
        t->due = now_ + d;
        timers_.push_back(t);
      }
      cv_.notify_all();
      return t;
    };
  }
  // Moves time on and runs every timer that came due.
  void Advance(std::chrono::nanoseconds d) {
    // Callbacks are gathered under the lock but run after it is released, since one that reached
    // Stop or Reset would lock mu_ again and hang.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto& t : timers_) {
        if (!t->done && t->due <= now_) {
          // Marked before the callback runs, so a later Stop returns false, which is how the
          // transport learns that its head timer fired.
          t->done = true;
          due.push_back(t->fire);
        }
      }
    }
    for (auto& f : due) f();
  }
  // Counts timers ever made, stopped ones included, as none is removed. Waiting here before
  // Advance matters: a timer made afterwards would count from the later time and not come due.
  void WaitCreated(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return timers_.size() >= n; });
  }
  int stops() const { return stops_.load(); }

 private:
  struct T : Timer {
    FakeTimers* owner = nullptr;
    std::chrono::nanoseconds due{};
    std::function<void()> fire;
    bool done = false;
    bool Stop() override {
      std::lock_guard lock(owner->mu_);
      // Counts calls rather than timers, so a second Stop on the same timer shows up in stops().
      ++owner->stops_;
      const bool stopped = !done;
      done = true;
      return stopped;
    }
    // Leaves done alone: as with the real timer, one that has fired or been stopped stays
    // finished.
    void Reset(std::chrono::nanoseconds d) override {
      std::lock_guard lock(owner->mu_);
      due = owner->now_ + d;
    }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  // Time starts at zero and moves only through Advance, so no test has to sleep through a real
  // time-out.
  std::chrono::nanoseconds now_{0};
  std::vector<std::shared_ptr<T>> timers_;
  std::atomic<int> stops_{0};
};

// The window's side of a streamed answer: every write recorded, waited for by the test.
class WindowWriter : public ResponseWriter, public http::Flusher {
 public:
  http::Header& Header() override { return header_; }
  // Codes below 200 are kept apart, and the first final status wins. The header is copied at that
  // moment, because later changes to header_ would no longer reach a real client.
  void WriteHeader(int code) override {
    std::lock_guard lock(mu_);
    if (code < 200) informational.push_back(code);
    if (status == 0 && code >= 200) {
      status = code;
      sent = header_;
    }
    cv_.notify_all();
  }
  Result<std::size_t> Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    // A write without a status counts as 200, as HTTP servers treat it.
    if (status == 0) {
      status = 200;
      sent = header_;
    }
    body.append(data);
    ++writes;
    cv_.notify_all();
    // Waits only after the bytes are recorded and announced, so a test can see them through
    // WaitBytes while the relay is still stuck in this call. That is how a slow window is played.
    cv_.wait(lock, [&] { return !hold; });
    return data.size();
  }
  void Flush() override {
    std::lock_guard lock(mu_);
    ++flushes;
  }
  void WaitStatus() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return status != 0; });
  }
  void WaitBytes(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return body.size() >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold = false;
    }
    cv_.notify_all();
  }
  // Takes the lock, so it can be read while the relay thread is still writing.
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return body.size();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int status = 0;
  http::Header sent;
  std::vector<int> informational;
  std::string body;
  int writes = 0;
  int flushes = 0;
  bool hold = false;

 private:
  http::Header header_;
};

// The loopback server: echoes what it received, sets cookies, sends an interim answer, and streams
// events when told.
struct Server {
  Server() : pki(httptest::MakePKI()) {
    auto mux = std::make_shared<http::ServeMux>();
    // Catches the paths without a handler of their own and records the request under mu, because
    // the test reads these fields from another thread.
    mux->HandleFunc("/", [this](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lock(mu);
        ++requests;
        header = r.Header;
        host = r.Host;
        target = r.RequestURI;
        body = r.ReadAll().value_or("");
      }
      (void)w.Write("ok");
    });
    mux->HandleFunc("/cookie", [](ResponseWriter& w, Request&) {
      w.Header().Add("Set-Cookie", http::Cookie{.Name = "veltrano_session", .Value = "s1", .Path = "/"}.String());
      (void)w.Write("set");
    });
    mux->HandleFunc("/early", [](ResponseWriter& w, Request&) {
      // The header goes out with the interim 103 answer and is removed before the final one, so a
      // Link seen by the window could only have come from the interim answer.
      w.Header().Set("Link", "</app.js>; rel=preload");
      w.WriteHeader(http::kStatusEarlyHints);
      w.Header().Del("Link");
      (void)w.Write("final");
    });
    mux->HandleFunc("/denied", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.Header().Add("Set-Cookie", http::Cookie{.Name = "veltrano_session", .Value = "gone", .Path = "/"}.String());
      w.WriteHeader(401);
      (void)w.Write(R"({"code":"auth.required"})");
    });
    // Counts and announces the request, then sends nothing while it waits, so the link gets no
    // head.
    mux->HandleFunc("/stall", [this](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lock(mu);
        ++requests;
      }
      cv.notify_all();
      r.Context().WaitFor(60s);
      (void)w.Write("late");
    });
    mux->HandleFunc("/silent-json", [](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      // The head alone: no byte renews the silence watch.
      if (auto* f = dynamic_cast<http::Flusher*>(&w)) f->Flush();
      r.Context().WaitFor(60s);
    });
    mux->HandleFunc("/events", [this](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.Header().Add("Set-Cookie", http::Cookie{.Name = "veltrano_session", .Value = "s2", .Path = "/"}.String());
      w.WriteHeader(200);
      auto* f = dynamic_cast<http::Flusher*>(&w);
      if (f) f->Flush();
      for (;;) {
        std::string chunk;
        {
          std::unique_lock lock(mu);
          // Wakes every 100 ms even without a signal, because the end of the request's context
          // does not notify cv.
          cv.wait_for(lock, 100ms, [&] { return !chunks.empty() || finish; });
          // With finish set, queued chunks are still sent first; the stream ends once the queue is
          // empty.
          if (r.Context().Done() || (finish && chunks.empty())) return;
          if (chunks.empty()) continue;
          chunk = std::move(chunks.front());
          chunks.pop_front();
        }
        if (!w.Write(chunk)) return;
        if (f) f->Flush();
      }
    });
    mux->HandleFunc("/flood", [this](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "text/event-stream");
      const std::string chunk(64 * 1024, 'f');
      auto* f = dynamic_cast<http::Flusher*>(&w);
      while (!r.Context().Done() && flooded.load() < kFlood) {
        if (!w.Write(chunk)) return;
        if (f) f->Flush();
        // Counted after the write has returned, so flooded shows how far the server got before its
        // writes blocked.
        flooded += chunk.size();
        cv.notify_all();
      }
    });
    auto cfg = httptest::BasicConfig(mux);
    cfg.TLS = httptest::ServerTLS(pki);
    srv = std::make_unique<httptest::RunningServer>(cfg);
    origin = "https://" + srv->addr();
  }
  // Lets a running /events handler return, since it would otherwise go on waiting for chunks.
  ~Server() {
    {
      std::lock_guard lock(mu);
      finish = true;
    }
    cv.notify_all();
  }
  // Each chunk becomes one write and one flush of the /events handler.
  void Send(std::string chunk) {
    {
      std::lock_guard lock(mu);
      chunks.push_back(std::move(chunk));
    }
    cv.notify_all();
  }
  http::Header Received() {
    std::lock_guard lock(mu);
    return header;
  }

  // 256 MiB, an end to the flood in case nothing holds the server back.
  static constexpr std::size_t kFlood = 256u << 20;
  httptest::TestPKI pki;
  std::unique_ptr<httptest::RunningServer> srv;
  std::string origin;
  std::mutex mu;
  std::condition_variable cv;
  // Raised only by the catch-all and /stall handlers; calls to the other paths leave it unchanged.
  int requests = 0;
  http::Header header;
  std::string host, target, body;
  std::deque<std::string> chunks;
  bool finish = false;
  std::atomic<std::size_t> flooded{0};
};

// What a test can change under a running link: the credentials callback reads token and
// token_error anew for each request, and an error takes precedence over the token.
struct Fixture {
  std::string token = "device-token-0123456789abcdefghijklmnop";
  Error token_error;
  FakeTimers timers;
};

// The link keeps references to setup, so the Fixture has to be declared before the handler and
// outlive it.
std::shared_ptr<Handler> LinkTo(const Server& s, Fixture& setup, std::int64_t max = 1 << 20) {
  auto h = New(Options{.ServerURL = s.origin,
                       .MaxResponseBytes = max,
                       .RootCAs = http::CertPool::FromPEM(s.pki.ca_pem).value(),
                       .Credentials = [&setup](const Context&) -> Result<std::string> {
                         if (setup.token_error) return Fail(setup.token_error);
                         return setup.token;
                       },
                       .Timers = setup.timers.Func()});
  if (!h) throw std::runtime_error(h.error().Text());
  return *h;
}

// A marked request carries both the Accept header and the context mark. With the header alone
// ServeHTTP refuses it; with neither it is an ordinary request. The Host is one that must not
// reach the server.
Request Window(std::string_view method, std::string_view target, bool marked = false) {
  Request r = http::NewRequest(method, target);
  r.Host = "veltrano-window.invalid";
  if (marked) {
    r.Header.Set("Accept", "text/event-stream");
    r.SetContext(WithChangeStream(Context::Background()));
  }
  return r;
}

http::ResponseRecorder Serve(Handler& h, Request r) {
  http::ResponseRecorder w;
  h.ServeHTTP(w, r);
  return w;
}

bool HasCode(const http::ResponseRecorder& w, std::string_view code) {
  return w.Body.find("\"code\":\"" + std::string(code) + "\"") != std::string::npos;
}

// The second value of each row says whether the header must arrive. The last three rows resemble
// stripped names but match no full name or prefix: "x-stationary" lacks the dash of "x-station-".
TEST(ForwardHeaders, TheCallersAuthorityNeverReachesTheServer) {
  Server s;
  Fixture setup;
  auto h = LinkTo(s, setup);
  Request r = Window("POST", "/api/v1/orders/7?view=full&x=%2F");
  r.URL.Fragment = "frag";
  const std::vector<std::pair<std::string, bool>> table = {
      {"Authorization", false},
      {"COOKIE", false},
      {"Proxy-Authorization", false},
      {"X-Forwarded-For", false},
      {"x-forwarded-host", false},
      {"Forwarded", false},
      {"X-Real-IP", false},
      {"X-Original-URL", false},
      {"x-rewrite-url", false},
      {"x-station-id", false},
      {"X-Veltrano-Device-Id", false},
      {"X-Veltrano-Client-Version", false},
      {"X-Veltrano-Background", true},
      {"X-Custom", true},
      {"X-Stationary", true},
  };
  // Written straight into the map so that the names keep their unusual case, which Set might
  // change. The "caller-" mark makes a leaked value recognisable.
  for (const auto& [name, _] : table) r.Header.map()[name].push_back("caller-" + name);
  // Names X-Hop as a header for this hop only, so X-Hop has to be dropped although nothing else
  // lists it.
  r.Header.Set("Connection", "X-Hop");
  r.Header.Set("X-Hop", "dropped");
  r.Header.Set("Content-Type", "application/json");
  r.SetBody(http::StringReader(R"({"a":1})"));
  auto w = Serve(*h, std::move(r));
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(w.Body, "ok");
  const http::Header got = s.Received();
  for (const auto& [name, kept] : table) {
    SCOPED_TRACE(name);
    const std::vector<std::string> values = got.Values(name);
    if (kept) {
      EXPECT_EQ(values, std::vector<std::string>{"caller-" + name});
    } else {
      // The name itself may be present, as Authorization is with the device token; only the
      // caller's value must be gone.
      for (const auto& v : values) EXPECT_EQ(v.find("caller-"), std::string::npos) << v;
    }
  }
  EXPECT_EQ(got.Get("Authorization"), "Bearer " + setup.token);
  EXPECT_FALSE(got.Has("X-Hop"));
  EXPECT_FALSE(got.Has("X-Forwarded-Proto"));
  EXPECT_EQ(got.Get("Content-Type"), "application/json");
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.host, s.srv->addr());
  // The query arrives as it was sent: %2F is not decoded, and the fragment set above is not part
  // of it.
  EXPECT_EQ(s.target, "/api/v1/orders/7?view=full&x=%2F");
  EXPECT_EQ(s.body, R"({"a":1})");
}

// Fills the map directly with mixed spellings, two of the same header among them, to show that
// each stored key is found and erased.
TEST(ForwardHeaders, StripCallerAuthorityComparesNamesInLowerCase) {
  http::Header h;
  for (std::string name : {"authorization", "AUTHORIZATION", "Cookie", "X-FORWARDED-FOR", "X-Station-Room",
                           "x-veltrano-client-id", "Forwarded", "Accept", "X-Veltrano-Background"})
    h.map()[name].push_back("v");
  stripCallerAuthority(h);
  std::vector<std::string> left;
  for (const auto& [k, _] : h) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"Accept", "X-Veltrano-Background"}));
}

TEST(ForwardRefusals, NothingIsSentForUpgradesConnectAndUnmarkedStreams) {
  Server s;
  Fixture setup;
  auto h = LinkTo(s, setup);
  struct Case {
    std::string name;
    std::function<Request()> make;
  };
  const std::vector<Case> cases = {
      {"connect", [] { return Window("CONNECT", "/api/v1/orders"); }},
      {"upgrade",
       [] {
         Request r = Window("GET", "/api/v1/orders");
         r.Header.Set("Upgrade", "websocket");
         return r;
       }},
      {"unmarked event stream",
       [] {
         Request r = Window("GET", "/api/v1/data-changes");
         r.Header.Set("Accept", "application/json, text/event-stream");
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(*h, c.make());
    EXPECT_EQ(w.Code, 400);
    EXPECT_TRUE(HasCode(w, "request.invalid_parameter")) << w.Body;
  }
  // An event stream listed only in a later Accept line is an ordinary request.
  Request later = Window("GET", "/api/v1/orders");
  later.Header.Add("Accept", "application/json");
  later.Header.Add("Accept", "text/event-stream");
  EXPECT_EQ(Serve(*h, std::move(later)).Code, 200);
  std::lock_guard lock(s.mu);
  // The one request is the later-Accept case; the three refused ones never reached the server.
  EXPECT_EQ(s.requests, 1);
}

TEST(ForwardTokens, EmptyForwardsBareAndUnusableOnesSendNothing) {
  Server s;
  Fixture setup;
  auto h = LinkTo(s, setup);
  // An empty token is allowed and means no Authorization at all. The caller's own value is
  // stripped even though nothing takes its place.
  setup.token = "";
  Request r = Window("GET", "/api/v1/orders");
  r.Header.Set("Authorization", "Bearer caller");
  ASSERT_EQ(Serve(*h, std::move(r)).Code, 200);
  EXPECT_FALSE(s.Received().Has("Authorization"));

  // The first three tokens hold a byte outside 0x21 to 0x7E: a space (0x20), 0xC3 and a tab
  // (0x09). The last is well formed, but its callback fails.
  for (const auto& [token, err] : std::vector<std::pair<std::string, Error>>{
           {"with space", {}}, {"caf\xc3\xa9", {}}, {"tab\there", {}}, {"fine", errors::New("vault closed")}}) {
    SCOPED_TRACE(token);
    setup.token = token;
    setup.token_error = err;
    auto w = Serve(*h, Window("GET", "/api/v1/orders"));
    EXPECT_EQ(w.Code, 503);
    EXPECT_TRUE(HasCode(w, "internal.unavailable")) << w.Body;
  }
  std::lock_guard lock(s.mu);
  // Only the request with the empty token was sent.
  EXPECT_EQ(s.requests, 1);
}

TEST(ForwardAnswers, CookiesStayInTheLinkAndInterimAnswersStayAway) {
  Server s;
  Fixture setup;
  auto h = LinkTo(s, setup);
  auto set = Serve(*h, Window("GET", "/cookie"));
  ASSERT_EQ(set.Code, 200);
  EXPECT_EQ(set.Body, "set");
  EXPECT_FALSE(set.HeaderMap.Has("Set-Cookie"));

  Request next = Window("GET", "/api/v1/orders");
  // The forged cookie has to be stripped and replaced by the one the link kept from /cookie, so
  // the server sees s1 alone.
  next.Header.Set("Cookie", "veltrano_session=forged");
  ASSERT_EQ(Serve(*h, std::move(next)).Code, 200);
  EXPECT_EQ(s.Received().Values("Cookie"), std::vector<std::string>{"veltrano_session=s1"});

  auto early = Serve(*h, Window("GET", "/early"));
  EXPECT_EQ(early.Code, 200);
  EXPECT_EQ(early.Body, "final");
  EXPECT_TRUE(early.Informational.empty());
  EXPECT_FALSE(early.HeaderMap.Has("Link"));
}

TEST(ForwardAnswers, FailuresGoToTheErrorAnswer) {
  Server s;
  Fixture setup;
  std::vector<Error> seen;
  // No Credentials are given, so requests go out without a token. The limit of 4 bytes lies
  // between the answers "set" (3) and "final" (5).
  auto o = Options{.ServerURL = s.origin,
                   .MaxResponseBytes = 4,
                   .ErrorHandler =
                       [&](ResponseWriter& w, Request&, const Error& err) {
                         seen.push_back(err);
                         w.WriteHeader(502);
                       },
                   .RootCAs = http::CertPool::FromPEM(s.pki.ca_pem).value()};
  auto h = New(o).value();
  EXPECT_EQ(Serve(*h, Window("GET", "/cookie")).Code, 200);  // "set" fits
  EXPECT_EQ(Serve(*h, Window("GET", "/early")).Code, 502);   // "final" does not
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(errors::Is(seen[0], kErrAnswerTooLarge)) << seen[0].Text();

  // Without an error handler: the envelope; after Close: unavailable, nothing sent.
  auto plain = New(Options{.ServerURL = s.origin, .MaxResponseBytes = 4, .RootCAs = o.RootCAs}).value();
  auto big = Serve(*plain, Window("GET", "/early"));
  // An answer that is too large is no time-out, so it becomes 503 rather than 504.
  EXPECT_EQ(big.Code, 503);
  EXPECT_TRUE(HasCode(big, "internal.unavailable")) << big.Body;
  plain->Close();
  auto closed = Serve(*plain, Window("GET", "/api/v1/orders"));
  EXPECT_EQ(closed.Code, 503);
  EXPECT_TRUE(HasCode(closed, "internal.unavailable")) << closed.Body;
  std::lock_guard lock(s.mu);
  // Stays 0 because the request after Close never reached the catch-all handler, and the paths
  // used before it are not counted.
  EXPECT_EQ(s.requests, 0);
}

// A relayed stream served on a thread of its own, as the window's relay runs it.
struct Relay {
  Relay(Handler& h, std::string path, bool marked = true) : req(Window("GET", path, marked)) {
    // Started in the constructor's body, when the members the thread uses have been initialised.
    // The handler is held by reference and has to outlive the relay.
    th = std::thread([this, &h] {
      h.ServeHTTP(w, req);
      // Set after ServeHTTP has returned, so false means that the stream is still being served.
      ended = true;
    });
  }
  ~Relay() {
    if (th.joinable()) th.join();
  }
  void Join() { th.join(); }
  Request req;
  WindowWriter w;
  std::atomic<bool> ended{false};
  std::thread th;
};

TEST(ForwardStream, EachByteRenewsTheSilenceWatchUntil35SecondsPassWithout) {
  Server s;
  Fixture setup;
  auto h = LinkTo(s, setup);
  Relay relay(*h, "/events");
  relay.w.WaitStatus();
  EXPECT_EQ(relay.w.status, 200);
  EXPECT_EQ(relay.w.sent.Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(relay.w.sent.Has("Set-Cookie"));
  // One byte every 10 s for five minutes keeps the stream.
  for (std::size_t i = 1; i <= 30; ++i) {
    s.Send(i % 2 == 0 ? ":" : "\n");
    // A byte that reached the window has already passed silenceWatch::Read, which renewed the
    // timer. Without this wait, time could move on before the renewal.
    relay.w.WaitBytes(i);
    setup.timers.Advance(10s);
  }
  EXPECT_FALSE(relay.ended.load());
  setup.timers.Advance(34s);
  EXPECT_FALSE(relay.ended.load());
  setup.timers.Advance(1s);
  relay.Join();
  EXPECT_EQ(relay.w.Size(), 30u);
  EXPECT_GE(relay.w.flushes, 30);
  // The session cookie of the stream's answer stays in the link.
  ASSERT_EQ(Serve(*h, Window("GET", "/api/v1/orders")).Code, 200);
  EXPECT_EQ(s.Received().Get("Cookie"), "veltrano_session=s2");
}

TEST(ForwardStream, TheServerEndingTheStreamEndsTheRelay) {
  Server s;
  Fixture setup;
  auto h = LinkTo(s, setup);
  Relay relay(*h, "/events");
  relay.w.WaitStatus();
  s.Send("data: 1\n\n");
  // "data: 1\n\n" is 9 bytes, so the whole event has arrived before the server ends the stream.
  relay.w.WaitBytes(9);
  {
    std::lock_guard lock(s.mu);
    s.finish = true;
  }
  s.cv.notify_all();
  relay.Join();
  EXPECT_EQ(relay.w.body, "data: 1\n\n");
}

TEST(ForwardStream, NoHeadIn30SecondsGoesToTheErrorAnswer) {
  Server s;
  Fixture setup;
  auto h = LinkTo(s, setup);
  Relay relay(*h, "/stall");
  {
    // Makes sure the request has reached the server, so the test covers a missing head and not a
    // missing connection.
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.requests == 1; });
  }
  setup.timers.WaitCreated(1);
  setup.timers.Advance(29s);
  EXPECT_FALSE(relay.ended.load());
  setup.timers.Advance(1s);
  relay.Join();
  // 503 and not 504: the head timer only cancels the context, without the flag that marks a
  // time-out for held answers.
  EXPECT_EQ(relay.w.status, 503);
  EXPECT_NE(relay.w.body.find("internal.unavailable"), std::string::npos) << relay.w.body;
}

// The request is marked as a change stream but gets a JSON 401. It is held whole and passed on
// with its status and body, and the session cookie is still removed.
TEST(ForwardStream, AnAnswerThatIsNoStreamPassesAsAnOrdinaryAnswer) {
  Server s;
  Fixture setup;
  auto h = LinkTo(s, setup);
  Relay relay(*h, "/denied");
  relay.Join();
  EXPECT_EQ(relay.w.status, 401);
  EXPECT_EQ(relay.w.body, R"({"code":"auth.required"})");
  EXPECT_EQ(relay.w.sent.Get("Content-Type"), "application/json");
  EXPECT_FALSE(relay.w.sent.Has("Set-Cookie"));
  EXPECT_EQ(setup.timers.stops(), 3);  // the head timer, the limit and the silence watch
}

TEST(ForwardStream, AnAnswerThatIsNoStreamEndsAtItsLimitOrSilence) {
  struct Case {
    const char* name;
    std::chrono::seconds limit;  // of the link's forwarding
    std::chrono::seconds ends;   // when the relay must have ended
  };
  // Whichever timer is due first ends the answer: with a 600 s limit it is the silence watch, with
  // a 20 s limit the limit itself.
  for (const Case c : {Case{"silence", 600s, kStreamSilence}, Case{"limit", 20s, 20s}}) {
    SCOPED_TRACE(c.name);
    Server s;
    Fixture setup;
    auto h = New(Options{.ServerURL = s.origin,
                         .MaxResponseBytes = 1 << 20,
                         .RootCAs = http::CertPool::FromPEM(s.pki.ca_pem).value(),
                         .Credentials = [&setup](const Context&) -> Result<std::string> { return setup.token; },
                         .Timeout = c.limit,
                         .Timers = setup.timers.Func()})
                 .value();
    Relay relay(*h, "/silent-json");
    setup.timers.WaitCreated(3);  // the head timer, the limit and the silence watch
    setup.timers.Advance(c.ends - 1s);
    EXPECT_FALSE(relay.ended.load());
    setup.timers.Advance(1s);
    relay.Join();
    // Either timer sets the expired flag before cancelling, so the failure is reported as a
    // time-out.
    EXPECT_EQ(relay.w.status, 504);
    EXPECT_NE(relay.w.body.find("internal.timeout"), std::string::npos) << relay.w.body;
  }
}

TEST(ForwardStream, ASlowWindowHoldsTheTransferWithBoundedMemory) {
  Server s;
  Fixture setup;
  auto h = LinkTo(s, setup);
  auto relay = std::make_unique<Relay>(*h, "/flood");
  relay->w.hold = true;
  // Once a byte has arrived, the relay is held inside its first Write.
  relay->w.WaitBytes(1);
  // The window takes nothing more: the server's writes back up once the socket buffers and one
  // delivery of the transport are full, far below the flood.
  constexpr std::size_t kBound = 32u << 20;
  std::size_t last = 0;
  for (;;) {
    std::unique_lock lock(s.mu);
    // The loop ends when the count stands still for 500 ms, the expected way, or when it reaches
    // the bound, which then fails the check below.
    const bool moved =
        s.cv.wait_for(lock, 500ms, [&] { return s.flooded.load() != last || s.flooded.load() >= kBound; });
    last = s.flooded.load();
    if (!moved || last >= kBound) break;
  }
  EXPECT_LT(last, kBound);
  EXPECT_LT(relay->w.Size(), kBound);
  // Closing the link ends the relay once the window lets go.
  h->Close();
  // Close can't end a relay that is blocked in the window's Write; letting go of the hold lets
  // ServeHTTP return, and reset then joins its thread.
  relay->w.Release();
  relay.reset();
}

TEST(SilenceWatch, CloseStopsAndCancelsOnceAndClosesTheBodyEachTime) {
  struct Body : http::ResponseBody {
    int* closes;
    explicit Body(int* c) : closes(c) {}
    Result<std::size_t> Read(std::span<char>) override { return Fail(errors::kEOF); }
    void Close() override { ++*closes; }
  };
  FakeTimers timers;
  int closes = 0, cancels = 0;
  auto timer = timers.Func()(kStreamSilence, [] {});
  {
    // Lives in an inner scope so that the watch's destruction is counted too: it closes the body
    // once more but neither stops the timer nor cancels again.
    silenceWatch watch(std::make_unique<Body>(&closes), timer, [&] { ++cancels; });
    watch.Close();
    watch.Close();
  }
  EXPECT_EQ(timers.stops(), 1);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(closes, 3);  // twice by hand, once when the watch goes
}

TEST(SystemTimer, FiresOnceUnlessStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  auto t = SystemAfterFunc(1ms, [&] {
    std::lock_guard lock(mu);
    ++fired;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fired == 1; });
  }
  // The timer marks itself done before it calls back, so Stop reports false once the callback has
  // run.
  EXPECT_FALSE(t->Stop());
  auto stopped = SystemAfterFunc(1h, [&] { ++fired; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  // Destroying the timer joins its thread, which Stop has already woken, so the test does not wait
  // for the hour and fired can no longer change.
  stopped.reset();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace veltrano::app::networkclient
