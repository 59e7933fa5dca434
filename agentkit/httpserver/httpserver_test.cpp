/*
 * Tests panic recovery, the response wrapper and draining. The recovery tests call a wrapped
 * handler directly with a recorder, then compare three traces: the log records in Recording, the
 * diagnostics in Observed and a count of fallback calls. The wrapper test uses small fake writers
 * with different abilities. The drain tests run a real server on a loopback port, with a raw
 * socket client and the serving call on separate threads, and use a promise to know when a request
 * is inside the handler.
 */
#include "agentkit/httpserver/httpserver.h"

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/net/ip.h"
#include "base/panic.h"

namespace veltrano::httpserver {
namespace {

using namespace std::chrono_literals;

// Log handler that keeps each record in memory. The mutex is there because records may be added on
// another thread than the one that reads them.
class Recording final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  Error Handle(const Context&, const log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }

  // Returns a copy, so a test can index the records without holding the lock.
  std::vector<log::Record> Records() {
    std::lock_guard lock(mu);
    return records;
  }

  std::mutex mu;
  std::vector<log::Record> records;
};

// The result points into r. With a temporary such as rec->Records()[0] it may be used only within
// the same expression.
const log::Value* Find(const log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return &a.value;
  return nullptr;
}

struct Observed {
  std::mutex mu;
  std::vector<PanicDiagnostic> seen;
  // The function captures this, so an Observed must outlive each middleware and context that holds
  // its observer.
  PanicObserver Observer() {
    return [this](const PanicDiagnostic& d) {
      std::lock_guard lock(mu);
      seen.push_back(d);
    };
  }
};

// Runs f and tells whether it threw a Panic with the abort sentinel. A normal return or a Panic
// with another value gives false; other exception types pass through to the test.
bool IsAbort(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    const auto* e = std::any_cast<Error>(&p.Value());
    return e != nullptr && *e == http::kErrAbortHandler;
  }
  return false;
}

// A function of its own so that its name shows up in the captured stack, where the first test
// searches for it.
[[noreturn]] void Explode() { throw Panic("boom"); }

// Each case does something to the response and then panics. An unstarted answer must lead to one
// fallback and no abort, a started one to an abort and no fallback; the log record and diagnostic
// are expected in both.
TEST(Recover, PanicBeforeAndAfterTheAnswerStarted) {
  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&)> before_panic;
    bool started;
  };
  // The two interim codes differ: 100 leaves the answer unstarted, so the fallback may still send
  // 500, while 101 gives the connection to another protocol and counts as started.
  const Case cases[] = {
      {"nothing written", [](http::ResponseWriter&) {}, false},
      {"header only changed", [](http::ResponseWriter& w) { w.Header().Set("X-A", "1"); }, false},
      {"100 Continue only", [](http::ResponseWriter& w) { w.WriteHeader(100); }, false},
      {"101 Switching Protocols", [](http::ResponseWriter& w) { w.WriteHeader(101); }, true},
      {"status sent", [](http::ResponseWriter& w) { w.WriteHeader(200); }, true},
      {"part of a body", [](http::ResponseWriter& w) { (void)w.Write("{\"items\":["); }, true},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recording>();
    Observed obs;
    int fallbacks = 0;
    // No observer is passed, so the diagnostics can reach obs only through the request's context.
    auto mw = RecoverWith(log::Logger(rec), [&](http::ResponseWriter& w) {
      ++fallbacks;
      w.WriteHeader(500);
    });
    auto h = mw(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
      c.before_panic(w);
      Explode();
    }));
    http::Request r = http::NewRequest("POST", "/api/v1/orders?x=1");
    r.SetContext(WithPanicObserver(r.Context(), obs.Observer()));
    http::ResponseRecorder w;
    // Set on the outer writer before the handler runs; the log record must pick it up from there.
    w.Header().Set("X-Request-Id", "req-42");

    const bool aborted = IsAbort([&] { h->ServeHTTP(w, r); });
    EXPECT_EQ(aborted, c.started) << c.name;
    EXPECT_EQ(fallbacks, c.started ? 0 : 1) << c.name;
    if (!c.started) {
      EXPECT_EQ(w.Code, 500) << c.name;
    }

    auto records = rec->Records();
    // ASSERT, not EXPECT, because the next line indexes the first record.
    ASSERT_EQ(records.size(), 1u) << c.name;
    const log::Record& lr = records[0];
    EXPECT_EQ(lr.level, log::Level::Error);
    EXPECT_EQ(lr.message, "handler panicked");
    EXPECT_EQ(Find(lr, "panic")->AsString(), "boom");
    // Finding the thrower's name shows that the stack belongs to the place of the panic and not to
    // the recovery code.
    EXPECT_NE(Find(lr, "stack")->AsString().find("Explode"), std::string::npos) << Find(lr, "stack")->AsString();
    EXPECT_EQ(Find(lr, "method")->AsString(), "POST");
    // The query string "?x=1" of the request must not appear in the logged path.
    EXPECT_EQ(Find(lr, "path")->AsString(), "/api/v1/orders");
    EXPECT_EQ(Find(lr, "responseStarted")->AsBool(), c.started) << c.name;
    EXPECT_EQ(Find(lr, "requestId")->AsString(), "req-42");

    ASSERT_EQ(obs.seen.size(), 1u) << c.name;
    EXPECT_EQ(obs.seen[0].Source, "http");
    EXPECT_EQ(obs.seen[0].Category, c.started ? "panic-after-response" : "panic-before-response") << c.name;
    EXPECT_EQ(PanicValueText(obs.seen[0].Value), "boom");
  }
}

// The sentinel takes two routes through the recovery step: a direct Panic is rethrown, one inside
// a HandlerPanic is thrown anew. Both must leave no log record, no diagnostic and no fallback
// call.
TEST(Recover, AbortSentinelPassesUnloggedAndForeignExceptionsAreCaught) {
  auto rec = std::make_shared<Recording>();
  Observed obs;
  int fallbacks = 0;
  auto mw = RecoverWithObserver(log::Logger(rec), obs.Observer(), [&](http::ResponseWriter&) { ++fallbacks; });
  auto abort =
      mw(http::MakeHandler([](http::ResponseWriter&, http::Request&) { throw Panic(http::kErrAbortHandler); }));
  http::Request r = http::NewRequest("GET", "/feed");
  http::ResponseRecorder w;
  EXPECT_TRUE(IsAbort([&] { abort->ServeHTTP(w, r); }));
  auto handed_over = mw(http::MakeHandler(
      [](http::ResponseWriter&, http::Request&) { throw HandlerPanic(std::any(http::kErrAbortHandler), "x"); }));
  EXPECT_TRUE(IsAbort([&] { handed_over->ServeHTTP(w, r); }));
  EXPECT_TRUE(rec->Records().empty());
  EXPECT_TRUE(obs.seen.empty());
  EXPECT_EQ(fallbacks, 0);

  // An ordinary standard exception is treated like a panic, with its what() text as the logged
  // value. The same request and recorder can be reused since the aborted handlers wrote nothing.
  auto foreign = mw(http::MakeHandler([](http::ResponseWriter&, http::Request&) { throw std::out_of_range("idx"); }));
  foreign->ServeHTTP(w, r);
  EXPECT_EQ(fallbacks, 1);
  ASSERT_EQ(rec->Records().size(), 1u);
  EXPECT_EQ(Find(rec->Records()[0], "panic")->AsString(), "idx");
  EXPECT_FALSE(Find(rec->Records()[0], "stack")->AsString().empty());
  // This request never got an X-Request-Id header, so the attribute is present but empty.
  EXPECT_EQ(Find(rec->Records()[0], "requestId")->AsString(), "");
}

// Plays the part of code that runs a handler on a second thread. It also sets both an explicit and
// a context observer to show that the explicit one takes precedence.
TEST(Recover, HandlerPanicKeepsTheStackOfThePanickingThread) {
  auto rec = std::make_shared<Recording>();
  Observed explicit_obs, context_obs;
  auto mw = RecoverWithObserver(log::Logger(rec), explicit_obs.Observer(),
                                [](http::ResponseWriter& w) { w.WriteHeader(500); });
  auto h = mw(http::MakeHandler([](http::ResponseWriter&, http::Request&) {
    std::optional<Recovered> caught;
    // The join comes before caught is read, so the reference captured by the thread stays valid
    // and there is no race on it.
    std::thread([&] { caught = Guard([] { Explode(); }); }).join();
    // The stack is an invented text, so finding it unchanged in the log proves it was carried over
    // and not captured again.
    throw HandlerPanic(caught->value, "goroutine 7 [running]:\nbudget.worker()\n");
  }));
  http::Request r = http::NewRequest("GET", "/x");
  r.SetContext(WithPanicObserver(r.Context(), context_obs.Observer()));
  http::ResponseRecorder w;
  h->ServeHTTP(w, r);
  ASSERT_EQ(rec->Records().size(), 1u);
  EXPECT_EQ(Find(rec->Records()[0], "stack")->AsString(), "goroutine 7 [running]:\nbudget.worker()\n");
  ASSERT_EQ(explicit_obs.seen.size(), 1u);
  EXPECT_EQ(explicit_obs.seen[0].Stack, "goroutine 7 [running]:\nbudget.worker()\n");
  EXPECT_TRUE(context_obs.seen.empty());
}

TEST(Recover, ObserverFailureIsContained) {
  auto rec = std::make_shared<Recording>();
  int fallbacks = 0;
  auto mw = RecoverWithObserver(
      log::Logger(rec), [](const PanicDiagnostic&) { throw std::runtime_error("observer broke"); },
      [&](http::ResponseWriter&) { ++fallbacks; });
  auto h = mw(http::MakeHandler([](http::ResponseWriter&, http::Request&) { Explode(); }));
  http::Request r = http::NewRequest("GET", "/x");
  http::ResponseRecorder w;
  // The observer's exception must be swallowed inside the reporting step; otherwise it would
  // escape here and the fallback would not run.
  EXPECT_NO_THROW(h->ServeHTTP(w, r));
  EXPECT_EQ(fallbacks, 1);
  // A missing fallback is refused when the middleware is made, before any handler or request
  // exists.
  EXPECT_THROW(RecoverWith(std::nullopt, nullptr), Panic);
}

TEST(ReportPanic, UsesTheContextObserverAndSkipsTheAbortSentinel) {
  auto rec = std::make_shared<Recording>();
  Observed obs;
  http::Request r = http::NewRequest("GET", "/api/v1/feed");
  r.SetContext(WithPanicObserver(r.Context(), obs.Observer()));
  http::Header header;
  header.Set("X-Request-Id", "req-9");
  // The sentinel goes first: with the log still empty after it, the single record counted below
  // must come from the second call.
  ReportPanic(log::Logger(rec), r, header, true, std::any(http::kErrAbortHandler), "s");
  EXPECT_TRUE(rec->Records().empty());
  ReportPanic(log::Logger(rec), r, header, true, std::any(std::string("late")), "stack text");
  ASSERT_EQ(rec->Records().size(), 1u);
  EXPECT_EQ(Find(rec->Records()[0], "requestId")->AsString(), "req-9");
  ASSERT_EQ(obs.seen.size(), 1u);
  EXPECT_EQ(obs.seen[0].Category, "panic-after-response");
  EXPECT_EQ(obs.seen[0].Stack, "stack text");
}

// A writer of a connection: flushes and hands over its connection.
class ConnWriter : public http::ResponseWriter, public http::Flusher, public http::Hijacker {
 public:
  http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  Result<std::size_t> Write(std::string_view d) override { return d.size(); }
  void Flush() override { ++flushes; }
  // Fails on purpose, so the writer offers the ability while a take-over through it does not
  // succeed.
  Result<std::shared_ptr<http::Conn>> Hijack() override { return Fail(errors::New("test: no connection")); }
  int flushes = 0;

 private:
  http::Header h_;
};

// Has neither extra ability, so a wrapper around it must offer none.
class BareWriter : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  Result<std::size_t> Write(std::string_view d) override { return d.size(); }

 private:
  http::Header h_;
};

// Offers no flush or hijack itself; they can be found only by following Unwrap to the inner
// writer, which it borrows.
class Wrapping : public BareWriter, public http::Unwrapper {
 public:
  explicit Wrapping(http::ResponseWriter& inner) : inner_(&inner) {}
  http::ResponseWriter* Unwrap() override { return inner_; }

 private:
  http::ResponseWriter* inner_;
};

TEST(StartedResponse, KeepsFlushAndHijackReachable) {
  ConnWriter conn;
  Wrapping wrapped(conn);
  BareWriter bare;
  http::ResponseRecorder flush_only;
  struct Case {
    const char* name;
    http::ResponseWriter* w;
    bool flush, hijack;
  };
  const Case cases[] = {
      {"flush and hijack", &conn, true, true},
      {"through Unwrap", &wrapped, true, true},
      {"flush only", &flush_only, true, false},
      {"neither", &bare, false, false},
  };
  for (const Case& c : cases) {
    StartedResponse sr(*c.w);
    http::ResponseWriter& face = sr.WithCapabilities();
    // Handlers discover abilities by such casts, so the type of the face is checked, not just its
    // behaviour.
    EXPECT_EQ(dynamic_cast<http::Flusher*>(&face) != nullptr, c.flush) << c.name;
    EXPECT_EQ(dynamic_cast<http::Hijacker*>(&face) != nullptr, c.hijack) << c.name;
    // Holds for the "neither" case too, where the face is the StartedResponse itself.
    EXPECT_EQ(dynamic_cast<http::Unwrapper*>(&face)->Unwrap(), c.w) << c.name;
    // Flushing starts the answer unless no writer can flush.
    (void)sr.FlushError();
    EXPECT_EQ(sr.Started(), c.flush) << c.name;
  }

  StartedResponse sr(wrapped);
  auto* f = dynamic_cast<http::Flusher*>(&sr.WithCapabilities());
  ASSERT_NE(f, nullptr);
  // The loop above has already flushed conn through two of its cases, so only the difference is
  // compared.
  const int before = conn.flushes;
  f->Flush();
  EXPECT_EQ(conn.flushes, before + 1);
  EXPECT_TRUE(sr.Started());
  StartedResponse hj(conn);
  EXPECT_FALSE(dynamic_cast<http::Hijacker*>(&hj.WithCapabilities())->Hijack());
  EXPECT_FALSE(hj.Started());  // a failed take-over starts nothing
}

// One GET over a raw socket; the status line, or "" when the connection dropped first.
std::string Get(const std::string& addr) {
  auto ap = net::ParseAddrPort(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap->Port());
  auto b = ap->addr().As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  // A failed connect returns its own text, so it can't be mistaken for the "" of a dropped
  // connection.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // "Connection: close" makes the server end the connection after its answer, which is what ends
  // the read loop below.
  const std::string req = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Without a line end, find gives npos and substr returns whatever arrived, so no bytes at all
  // give "".
  return out.substr(0, out.find("\r\n"));
}

// A server whose handler reports its start and then holds the request open for the given time.
struct Served {
  explicit Served(std::chrono::milliseconds work) {
    http::ServerConfig cfg;
    cfg.MaxHeaderBytes = 1 << 16;
    cfg.MaxBodyBytes = 1 << 16;
    cfg.Handler = http::MakeHandler([this, work](http::ResponseWriter& w, http::Request& r) {
      // A promise can be set only once, so each Served is good for a single request.
      started.set_value();
      r.Context().WaitFor(work);
      (void)w.Write("done");
    });
    server = std::make_unique<http::Server>(cfg);
    // Port 0 lets the system pick a free port; addr then tells the client where to connect.
    listener = *http::Listener::Listen("127.0.0.1:0");
    addr = listener->Addr();
  }
  std::promise<void> started;
  std::unique_ptr<http::Server> server;
  std::shared_ptr<http::Listener> listener;
  std::string addr;
};

// The handler needs 300 ms and the grace is 5 s, so the running request must still get its full
// answer.
TEST(ServeAndDrain, FinishesRunningRequestsWithinTheGrace) {
  auto rec = std::make_shared<Recording>();
  Served s(300ms);
  auto [ctx, cancel] = WithCancel(Context());
  auto result = std::async(std::launch::async,
                           [&, ctx = ctx] { return ServeAndDrain(ctx, *s.server, s.listener, 5s, log::Logger(rec)); });
  auto answer = std::async(std::launch::async, [&] { return Get(s.addr); });
  // Cancelling only after the handler has begun makes sure there is a running request to drain.
  s.started.get_future().wait();
  cancel();
  EXPECT_FALSE(result.get());
  EXPECT_EQ(answer.get(), "HTTP/1.1 200 OK");
  auto records = rec->Records();
  // Exactly one record means that the warning about an expired grace was not logged.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "shutting down");
  EXPECT_EQ(Find(records[0], "grace")->AsDuration(), 5s);
}

// A 30 s handler against a 200 ms grace forces the shutdown to fail and the connections to be
// closed.
TEST(ServeAndDrain, ClosesConnectionsWhenTheGraceRunsOut) {
  auto rec = std::make_shared<Recording>();
  Served s(30s);
  auto [ctx, cancel] = WithCancel(Context());
  const auto begin = Clock::now();
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    return ServeAndDrain(ctx, *s.server, s.listener, 200ms, log::Logger(rec));
  });
  auto answer = std::async(std::launch::async, [&] { return Get(s.addr); });
  s.started.get_future().wait();
  cancel();
  // The expired grace is only logged; the call returns the result of the close, which is a success
  // here.
  EXPECT_FALSE(result.get());
  EXPECT_EQ(answer.get(), "");
  // Far below the handler's 30 s, so a pass shows that the call did not wait for the work to end.
  EXPECT_LT(Clock::now() - begin, 10s);
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(records[1].message, "graceful shutdown timed out, closing connections");
  EXPECT_TRUE(Find(records[1], "error")->AsError());
}

// The context here never ends, so the call can return only because Serve does. The empty log shows
// that the shutdown path was not entered.
TEST(ServeAndDrain, ServeResultFirst) {
  auto rec = std::make_shared<Recording>();
  Served s(0ms);
  EXPECT_FALSE(s.server->Close());
  // A server that was closed elsewhere ends the call as a success.
  EXPECT_FALSE(ServeAndDrain(Context(), *s.server, s.listener, 1s, log::Logger(rec)));
  EXPECT_TRUE(rec->Records().empty());
}

}  // namespace
}  // namespace veltrano::httpserver
