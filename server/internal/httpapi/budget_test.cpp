/*
 * Exercises the request budget on two levels: the whole step, with a real handler thread behind a
 * recording outer writer, and budgetedWriter alone on the test's thread. Most tests of the step
 * use short real time spans; one moves its clock by hand. A handler may still be running after
 * ServeHTTP has returned, so promises order the two threads and what a late handler reports into
 * is mostly held by shared pointers. The last tests cover the route table, the write limit of a
 * running server and the wiping of the buffer.
 */
#include "server/internal/httpapi/budget.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/httpserver/httpserver.h"
#include "base/http/httptest/httptest.h"
#include "base/panic.h"
#include "server/internal/httpapi/budget_clock_fixture_test.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {
namespace {

// Handler threads are detached; the test process ends only after they have, so none is cut off
// halfway through giving back what it holds.
class AwaitHandlerThreads final : public ::testing::Environment {
 public:
  // Thirty seconds is the limit after which the run fails, not a fixed delay: the wait ends with
  // the last handler thread.
  void TearDown() override { EXPECT_TRUE(awaitHandlerThreads(std::chrono::seconds(30))); }
};
::testing::Environment* const kAwaitHandlerThreads = ::testing::AddGlobalTestEnvironment(new AwaitHandlerThreads);

using namespace std::chrono_literals;

// The writer of the outer steps: records the answer and the notes that reach it.
class outerWriter final : public http::ResponseWriter,
                          public response::ErrorCodeNoter,
                          public httpresponse::CancellationNoter,
                          public httpresponse::DiagnosticRouter {
 public:
  http::Header& Header() override { return rec.Header(); }
  void WriteHeader(int code) override {
    ++writes;
    rec.WriteHeader(code);
  }
  Result<std::size_t> Write(std::string_view data) override {
    ++writes;
    return rec.Write(data);
  }
  // Keeps the last code only, so a late note that got through would replace the refusal's code and
  // show up in the test.
  void NoteErrorCode(std::string_view c) override { code = c; }
  void NoteRequestCancellation() override { canceled = true; }
  std::string DiagnosticRoute() const override { return "GET /api/v1/test"; }

  http::ResponseRecorder rec;
  // Status lines and body writes are counted together: 2 is one answer with a body, 0 means that
  // nothing was sent.
  std::atomic<int> writes = 0;
  std::string code;
  bool canceled = false;
};

// What the handler saw; filled on the handler's thread and read once it signalled the end.
struct handlerSeen {
  // Makes late_write, set on the handler's thread, visible to the thread that waited. A promise is
  // fulfilled once and gives its future once, so a case needs a fresh instance.
  std::promise<void> ended;
  veltrano::Error late_write;
  http::ResponseWriter* writer = nullptr;
};

// Gives the same span whatever the method and path, so the route table does not decide how long
// these handlers get.
requestBudgetRule fixed(std::chrono::nanoseconds d) {
  return [d](const http::Request&) { return d; };
}

void serve(http::Handler& h, outerWriter& w, http::Request r) {
  // Set before the step runs, as an outer step would do. It must survive both a released answer
  // and a refusal.
  w.Header().Set("X-Outer", "kept");
  h.ServeHTTP(w, r);
}

TEST(RequestBudget, AnswersByWhatTheHandlerDidInTime) {
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&, http::Request&, handlerSeen&)> handler;
    int status;
    std::string body;
    // Whether X-Inner reaches the outer writer. The handler writes to a copy of the headers that
    // is merged only on release, so a refusal drops it.
    bool inner_header;
    bool late_write_refused;
  };
  const std::vector<Case> cases = {
      {"in time",
       [](http::ResponseWriter& w, http::Request&, handlerSeen&) {
         w.Header().Set("X-Inner", "set");
         w.WriteHeader(201);
         (void)w.Write("made");
       },
       201, "made", true, false},
      {"writes nothing", [](http::ResponseWriter&, http::Request&, handlerSeen&) {}, 200, "", false, false},
      {"hangs",
       [](http::ResponseWriter& w, http::Request& r, handlerSeen& seen) {
         w.Header().Set("X-Inner", "set");
         w.WriteHeader(202);
         // Returns when the budget ends, after about 100 ms. The 202 set above is only buffered by
         // then, so the outer status can still become 504.
         r.Context().Wait();
         std::this_thread::sleep_for(20ms);  // past the refusal
         // The refusal has closed the answer, so this returns kErrHandlerTimeout instead of adding
         // to the buffer.
         auto wrote = w.Write("late");
         if (!wrote.has_value()) seen.late_write = wrote.error();
       },
       504, "internal.timeout", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the handler, whose thread can outlive the call to serve.
    auto seen = std::make_shared<handlerSeen>();
    auto step =
        enforceRequestBudget(fixed(100ms))(http::MakeHandler([&c, seen](http::ResponseWriter& w, http::Request& r) {
          c.handler(w, r, *seen);
          seen->ended.set_value();
        }));
    outerWriter w;
    serve(*step, w, http::NewRequest("POST", "/api/v1/orders/7/notes"));
    // In the hanging case serve returns at the refusal while the handler sleeps on for 20 ms;
    // late_write may be read only after this wait.
    ASSERT_EQ(seen->ended.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(w.rec.Code, c.status);
    EXPECT_NE(w.rec.Body.find(c.body), std::string::npos) << w.rec.Body;
    // An empty string is found in any body, so the check above proves nothing for the silent
    // handler; this one demands an empty body.
    if (c.body.empty()) {
      EXPECT_EQ(w.rec.Body, "");
    }
    EXPECT_EQ(w.rec.HeaderMap.Get("X-Outer"), "kept");
    EXPECT_EQ(w.rec.HeaderMap.Has("X-Inner"), c.inner_header);
    // late_write stays empty unless a write was refused, and an empty error must not match.
    EXPECT_EQ(errors::Is(seen->late_write, http::kErrHandlerTimeout), c.late_write_refused);
  }
}

TEST(RequestBudget, RefusalIsWrittenOnceWithTheTimeoutCode) {
  auto release = std::make_shared<std::promise<void>>();
  auto step = enforceRequestBudget(fixed(50ms))(http::MakeHandler([release](http::ResponseWriter& w, http::Request& r) {
    r.Context().Wait();
    std::this_thread::sleep_for(20ms);  // past the refusal
    // Both this status and the error answer below meet a closed answer: the status is ignored, the
    // bytes are refused and the note finds no open writer.
    w.WriteHeader(500);
    response::Error(w, apperr::New("internal.error"));
    release->set_value();
  }));
  outerWriter w;
  serve(*step, w, http::NewRequest("GET", "/api/v1/rooms"));
  // Without this wait the checks could run before the handler had tried its late answer, and would
  // then prove nothing about it.
  release->get_future().wait();
  EXPECT_EQ(w.rec.Code, 504);
  EXPECT_EQ(w.code, "internal.timeout");  // the handler's own note came after the refusal
  EXPECT_EQ(w.writes.load(), 2);          // one status line, one body
}

// The route is not listed, so routeBudget gives 120 s. The handler itself moves the clock, first
// to 119 s and then to 120 s, so no real time has to pass.
TEST(RequestBudget, TheTimeSpanRunsOnTheGivenClock) {
  testing::fakeBudgetClock clock;
  auto release = std::make_shared<std::promise<void>>();
  auto gone = release->get_future().share();
  std::atomic<bool> liveBefore = false;
  auto step = enforceRequestBudget(routeBudget, clock.start())(
      http::MakeHandler([&clock, &liveBefore, gone](http::ResponseWriter& w, http::Request& r) {
        clock.advance(119s);
        // At 119 s the entry due at 120 s is still waiting. The next second reaches it exactly,
        // and advance ends budgets that are due at or before the present.
        liveBefore = !r.Context().Done();
        clock.advance(1s);
        // Answers only after the step has given up on it.
        gone.wait();
        (void)w.Write("late");
      }));
  outerWriter w;
  serve(*step, w, http::NewRequest("POST", "/api/v1/print/batch"));
  // Fulfilled only after serve has returned, so the handler cannot answer before the refusal. A
  // step that waited for its handler would hang here.
  release->set_value();
  EXPECT_TRUE(liveBefore.load());
  EXPECT_EQ(w.rec.Code, 504);
  EXPECT_EQ(w.code, "internal.timeout");
  EXPECT_EQ(clock.budgets(), (std::vector<std::chrono::nanoseconds>{120s}));
}

TEST(RequestBudget, CallerGoneWritesNothing) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto seen = std::make_shared<handlerSeen>();
  // The 5 s budget is far longer than the 30 ms until the caller cancels, so the context ends by
  // cancellation and not by its deadline.
  auto step = enforceRequestBudget(fixed(5s))(http::MakeHandler([seen](http::ResponseWriter& w, http::Request& r) {
    r.Context().Wait();
    (void)w.Write("late");
    seen->ended.set_value();
  }));
  outerWriter w;
  std::thread gone([cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  serve(*step, w, http::NewRequest("GET", "/api/v1/rooms").WithContext(parent));
  gone.join();
  seen->ended.get_future().wait();
  // The step passes the cancellation outward although it writes nothing, so the outer steps can
  // tell a caller who left from a timeout.
  EXPECT_TRUE(w.canceled);
  EXPECT_EQ(w.writes.load(), 0);
  EXPECT_FALSE(w.rec.WroteHeader);
}

TEST(RequestBudget, ZeroRuleRunsOnTheOuterWriter) {
  http::ResponseWriter* got = nullptr;
  auto step =
      enforceRequestBudget(fixed(0s))(http::MakeHandler([&got](http::ResponseWriter& w, http::Request&) { got = &w; }));
  outerWriter w;
  serve(*step, w, http::NewRequest("GET", "/api/v1/rooms"));
  // The same address proves that no buffering writer stands in between.
  EXPECT_EQ(got, &w);
}

// Keeps the messages and codes of the records written to the default logger while it lives.
class capturedLog final : public log::Handler {
 public:
  // Remembers the default logger as it was before the test replaces it. Destruction does not put
  // it back; the test does so through previous().
  capturedLog() : previous_(log::Default()) {}
  ~capturedLog() override = default;
  bool Enabled(const Context&, log::Level) const override { return true; }
  veltrano::Error Handle(const Context&, const log::Record& r) override {
    // The default logger serves the whole process, so records can arrive from more than one
    // thread.
    std::lock_guard lock(mu_);
    lines_.push_back(format_.Format(r));
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  const log::Logger& previous() const { return previous_; }

 private:
  log::Logger previous_;
  // Used only to turn a record into text; its output function drops whatever it is given.
  log::TextHandler format_{[](std::string_view) { return veltrano::Error(); }};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The handler reports that its own failure came from the spent budget. A 5xx is then replaced by
// the timeout answer, while any lower status is delivered as written and the timeout is only
// logged.
TEST(BudgetedWriter, EchoOfTheSpentBudget) {
  struct Case {
    std::string name;
    int status;
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"5xx becomes the timeout", 503, 504, "internal.timeout"},
      {"4xx is delivered", 409, 409, "own answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The deadline already lies 1 ms in the past, so the budget counts as spent without any
    // waiting.
    auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1ms);
    outerWriter w;
    budgetedWriter bw(w, ctx);
    EXPECT_TRUE(bw.NoteRequestBudgetEcho());
    bw.WriteHeader(c.status);
    (void)bw.Write("own answer");
    // New for each case, so a record of the first case cannot satisfy the check of the second.
    auto captured = std::make_shared<capturedLog>();
    log::SetDefault(log::Logger(captured));
    bw.settle();
    log::SetDefault(captured->previous());
    // Expected both ways: settle logs the timeout itself after releasing the 409, and for the 503
    // the record comes with the refusal.
    EXPECT_TRUE(captured->Has("code=internal.timeout"));
    EXPECT_EQ(w.rec.Code, c.want_status);
    EXPECT_NE(w.rec.Body.find(c.want_body), std::string::npos);
    cancel();
  }
}

TEST(BudgetedWriter, NoEchoWhileTimeIsLeftOrTheCallerCancelled) {
  // Ten seconds is far more than the test takes, so the deadline is still ahead at both checks.
  auto [live, cancel_live] = WithTimeout(Context::Background(), 10s);
  outerWriter w1;
  EXPECT_FALSE(budgetedWriter(w1, live).NoteRequestBudgetEcho());
  cancel_live();
  outerWriter w2;
  EXPECT_FALSE(budgetedWriter(w2, live).NoteRequestBudgetEcho());
}

// An observer may add an entry on the handler's thread while the test polls, hence the lock. The
// tests read seen directly only after count() has shown the one entry.
struct observed {
  std::mutex mu;
  std::vector<httpserver::PanicDiagnostic> seen;
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

http::Request observedRequest(const std::shared_ptr<observed>& obs) {
  auto r = http::NewRequest("GET", "/api/v1/rooms");
  // The observer travels in the request's context and shares obs, so a report from a late thread
  // still has somewhere to go.
  return r.WithContext(
      httpserver::WithPanicObserver(Context::Background(), [obs](const httpserver::PanicDiagnostic& d) {
        std::lock_guard lock(obs->mu);
        obs->seen.push_back(d);
      }));
}

// The panic starts on the handler's thread and is raised again on the request's thread, where
// recoverPanics, the outer step of the chain, catches it.
TEST(RequestBudget, PanicInTimeIsRecoveredWithTheHandlersStack) {
  auto obs = std::make_shared<observed>();
  auto thrown_stack = std::make_shared<std::string>();
  log::Logger quiet(std::make_shared<log::DiscardHandler>());
  auto chain = http::Chain(http::MakeHandler([thrown_stack](http::ResponseWriter&, http::Request&) {
                             Panic p("budget test boom");
                             *thrown_stack = p.Stack();
                             throw p;
                           }),
                           {recoverPanics(quiet), enforceRequestBudget(fixed(5s))});
  outerWriter w;
  serve(*chain, w, observedRequest(obs));
  ASSERT_EQ(obs->count(), 1u);
  EXPECT_EQ(obs->seen[0].Category, "panic-before-response");
  // The stack must be the one taken where the handler failed, not where the panic was raised
  // again.
  EXPECT_EQ(obs->seen[0].Stack, *thrown_stack);
  EXPECT_EQ(w.rec.Code, 500);
}

TEST(RequestBudget, PanicAfterTheRefusalIsReportedOnceLate) {
  auto obs = std::make_shared<observed>();
  auto stepped = std::make_shared<std::promise<void>>();
  auto stepped_future = std::make_shared<std::shared_future<void>>(stepped->get_future().share());
  log::Logger quiet(std::make_shared<log::DiscardHandler>());
  auto previous = log::Default();
  log::SetDefault(quiet);
  // Waits for the end of the budget and then for the test, which signals only after serve has
  // returned. The panic therefore comes after the 504.
  auto chain = http::Chain(http::MakeHandler([stepped_future](http::ResponseWriter&, http::Request& r) {
                             r.Context().Wait();
                             stepped_future->wait();
                             throw Panic("late boom");
                           }),
                           {recoverPanics(quiet), enforceRequestBudget(fixed(30ms))});
  outerWriter w;
  serve(*chain, w, observedRequest(obs));
  stepped->set_value();
  // Polls for at most 5000 times 2 ms, about 10 s, because the report comes from a detached
  // thread. The further 20 ms below give an unwanted second report time to appear.
  for (int i = 0; i < 5000 && obs->count() == 0; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  log::SetDefault(previous);
  ASSERT_EQ(obs->count(), 1u);
  EXPECT_EQ(obs->seen[0].Category, "panic-after-response");
  EXPECT_EQ(w.rec.Code, 504);
}

TEST(RouteBudget, KeysAreMethodAndExactPath) {
  struct Case {
    std::string method;
    std::string target;
    std::string accept;
    std::chrono::seconds want;
  };
  // GET /api/v1/orders is listed with 600 s, but another method or a longer path falls back to 120
  // s. A change path gives 0 only when Accept names an event stream, also among several types.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/scale/sniff", "", 190s},
      {"POST", "/api/v1/data-freshness/refresh", "", 420s},
      {"POST", "/api/v1/server-management/data-freshness/refresh", "", 555s},
      {"GET", "/api/v1/orders", "", 600s},
      {"GET", "/api/v1/inventory/expiry.csv", "", 600s},
      {"POST", "/api/v1/analytics/daily-performance/fill-range", "", 600s},
      {"GET", "/api/v1/orders/123", "", 120s},
      {"POST", "/api/v1/orders", "", 120s},
      {"GET", "/api/v1/data-changes", "", 120s},
      {"GET", "/api/v1/data-changes", "text/html, text/event-stream;q=0.9", 0s},
      {"GET", "/api/v1/server-management/data-changes", "text/event-stream", 0s},
      {"GET", "/api/v1/server-management/backups/b-1/file", "", 0s},
      {"POST", "/api/v1/server-management/backups/restore", "", 0s},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.target);
    if (!c.accept.empty()) r.Header.Set("Accept", c.accept);
    EXPECT_EQ(routeBudget(r), c.want) << c.method << " " << c.target;
  }
  EXPECT_TRUE(longRouteBudget("POST /api/v1/scale/sniff").has_value());
  // This route has 600 s above, more than the 190 s of the sniff route, and still does not count
  // as long: a large budget alone does not move the write deadline.
  EXPECT_FALSE(longRouteBudget("GET /api/v1/orders").has_value());
}

TEST(RouteBudget, OnlyLongRoutesOutliveTheWriteLimit) {
  // Short injected budgets over a server whose write limit is shorter than the handler's work.
  auto chain = enforceRequestBudget(fixed(2s))(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    // Lies between the write limit of 150 ms and the budget of 2 s, so the budget never runs out
    // and only the write limit decides whether the answer arrives.
    std::this_thread::sleep_for(400ms);
    (void)w.Write("late answer");
  }));
  auto cfg = http::httptest::BasicConfig(chain);
  cfg.WriteTimeout = 150ms;
  http::httptest::RunningServer srv(std::move(cfg));
  auto ask = [&](std::string_view line) {
    return http::httptest::RawExchange(srv.addr(),
                                       std::string(line) +
                                           " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: "
                                           "close\r\n\r\n",
                                       3000);
  };
  // The step looks the route up in longRouteBudget and moves the connection's deadline for the
  // first request. For the second the deadline has passed about 250 ms before the handler writes.
  EXPECT_NE(ask("POST /api/v1/scale/sniff").find("late answer"), std::string::npos);
  EXPECT_EQ(ask("GET /api/v1/orders").find("late answer"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::httpapi

namespace veltrano::httpapi {
namespace {

// A buffered answer may be a whole patient document: the buffer holds zeros once it was passed on or
// discarded.
TEST(BudgetedWriter, BufferIsZeroedAfterUse) {
  const std::string document = "%PDF patient document";
  for (bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "discarded" : "passed on");
    outerWriter w;
    budgetedWriter bw(w, Context::Background());
    bw.WriteHeader(200);
    (void)bw.Write(document);
    if (expire) {
      bw.expire();
    } else {
      bw.settle();
      EXPECT_EQ(w.rec.Body, document);
    }
    // Wiping overwrites the bytes but keeps the length, so 21 zero bytes are expected here and not
    // an empty string.
    EXPECT_EQ(bw.bufferForTest(), std::string(document.size(), '\0'));
  }
}

}  // namespace
}  // namespace veltrano::httpapi
