/*
 * Runs a request's handler on a thread of its own and stops waiting for it when the time budget is
 * up. The budget comes from the caller's rule or from routeBudget; zero or less runs the handler
 * directly, with no thread. Otherwise step and thread meet in a handover guarded by its mutex: the
 * step waits for a result, a panic or the end of the context, gives the writer one closing call,
 * then marks the handover finished. A handler may run on after that, which is why the threads are
 * counted and awaitHandlerThreads can wait for them.
 */
#include "server/internal/httpapi/budget.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "agentkit/httpresponse/httpresponse.h"
#include "agentkit/httpserver/httpserver.h"
#include "base/context.h"
#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/budget_clock.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {
namespace {

// The handler threads still running, for an orderly end of the process.
struct RunningHandlers {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

RunningHandlers& runningHandlers() {
  static auto* r = new RunningHandlers;  // never destroyed: a late thread may still count down
  return *r;
}

// Counts the thread as running until it has given back the crypto library's per-thread state, which
// a process that ends first would otherwise leave behind.
struct HandlerThreadMark {
  HandlerThreadMark() {
    std::lock_guard lock(runningHandlers().mu);
    ++runningHandlers().running;
  }
  ~HandlerThreadMark() {
    // Frees the state of the calling thread, so the mark has to be destroyed on the handler's
    // thread. It comes before the count drops, or a waiter could be let go too early.
    OPENSSL_thread_stop();
    std::lock_guard lock(runningHandlers().mu);
    if (--runningHandlers().running == 0) runningHandlers().cv.notify_all();
  }
  HandlerThreadMark(const HandlerThreadMark&) = delete;
  HandlerThreadMark& operator=(const HandlerThreadMark&) = delete;
};

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kDefaultBudget = seconds(120);
// The time limit of the scale-sniff hardware command, plus a margin for the answer.
constexpr nanoseconds kScaleSniffBudget = seconds(180) + seconds(10);

struct budgetRow {
  std::string_view key;
  nanoseconds budget;
};

// The first three rows are the long routes.
constexpr std::size_t kLongRoutes = 3;
// Position decides what is long, not duration: longRouteBudget searches the first kLongRoutes
// rows, so the 600-second rows get their budget but no write deadline from the step. A new long
// route goes in front and raises kLongRoutes.
constexpr std::array<budgetRow, 10> kBudgets = {{
    {"POST /api/v1/scale/sniff", kScaleSniffBudget},
    {"POST /api/v1/data-freshness/refresh", seconds(420)},
    {"POST /api/v1/server-management/data-freshness/refresh", seconds(555)},
    {"GET /api/v1/orders", seconds(600)},
    {"POST /api/v1/orders/refresh", seconds(600)},
    {"GET /api/v1/inventory/products", seconds(600)},
    {"GET /api/v1/inventory/expiry", seconds(600)},
    {"GET /api/v1/inventory/expiry.csv", seconds(600)},
    {"POST /api/v1/analytics/daily-performance/fill", seconds(600)},
    {"POST /api/v1/analytics/daily-performance/fill-range", seconds(600)},
}};

std::string budgetKey(const http::Request& r) { return r.Method + " " + r.URL.Path; }

// The meeting point of the step and the handler's thread. A panic is handed over only while the step
// waits; afterwards the thread reports it itself.
struct handover {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set once the writer has had its closing call; a later offer is refused at once.
  bool finished = false;
  bool panicked = false;
  bool taken = false;
  bool ended = false;  // the budget context ended
  std::any value;
  std::string stack;

  // True when the step took the panic.
  bool offer(std::any v, std::string s) {
    std::unique_lock lock(mu);
    if (finished) return false;
    value = std::move(v);
    stack = std::move(s);
    panicked = true;
    cv.notify_all();
    // The step may already have settled on expiry without having set finished yet. The wait then
    // ends with taken false, and the thread reports the panic itself.
    cv.wait(lock, [&] { return taken || finished; });
    return taken;
  }
};

class budgetStep final : public http::Handler {
 public:
  budgetStep(std::shared_ptr<http::Handler> next, requestBudgetRule rule, requestBudgetStart start)
      : next_(std::move(next)), rule_(std::move(rule)), start_(std::move(start)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const nanoseconds budget = rule_ ? rule_(r) : routeBudget(r);
    if (budget <= nanoseconds::zero()) {
      next_->ServeHTTP(w, r);
      return;
    }
    auto [ctx, cancel] = start_ ? start_(r.Context(), budget)
                                : WithTimeout(r.Context(), std::chrono::duration_cast<Clock::duration>(budget));
    // Writing stays possible for one second beyond the context's deadline, leaving time for the
    // answer sent on expiry: 421 seconds for a budget of 420.
    if (longRouteBudget(budgetKey(r)).has_value())
      if (auto deadline = ctx.Deadline()) (void)http::ResponseController(w).SetWriteDeadline(*deadline + seconds(1));

    auto writer = std::make_shared<budgetedWriter>(w, ctx);
    auto request = std::make_shared<http::Request>(r.WithContext(ctx));
    auto meet = std::make_shared<handover>();
    // Wakes the wait below when the context ends. Taking mu keeps the signal from falling between
    // the test of the condition and the sleep, where it would be lost.
    const std::uint64_t on_done = ctx.OnDone([meet] {
      std::lock_guard lock(meet->mu);
      meet->ended = true;
      meet->cv.notify_all();
    });

    // The thread owns its request, writer and handler and may outlive this call; it is never joined.
    auto mark = std::make_shared<HandlerThreadMark>();
    std::thread([next = next_, writer, request, meet, mark = std::move(mark)]() mutable {
      // Drops the mark on the early return as well as at the end, and so on this thread, as
      // OPENSSL_thread_stop needs.
      struct ReleaseMark {
        std::shared_ptr<HandlerThreadMark>& mark;
        ~ReleaseMark() { mark.reset(); }
      } release{mark};
      std::any value;
      std::string stack;
      try {
        next->ServeHTTP(*writer, *request);
        std::lock_guard lock(meet->mu);
        meet->done = true;
        meet->cv.notify_all();
        return;
      } catch (const httpserver::HandlerPanic& hp) {
        value = hp.Value;
        stack = hp.Stack;
      } catch (...) {
        Recovered rec = RecoverCurrent();
        value = std::move(rec.value);
        stack = rec.stack.empty() ? CaptureStack() : std::move(rec.stack);
      }
      // Passes copies, as both are needed again for the report. offer returns false only after
      // finished is set, so refusalSent is read after the writer's closing call.
      if (!meet->offer(value, stack))
        reportLatePanic(*request, writer->headerCopy(), writer->refusalSent(), value, stack);
    }).detach();

    enum class outcome { done, panicked, canceled, expired };
    outcome out;
    std::any value;
    std::string stack;
    {
      std::unique_lock lock(meet->mu);
      meet->cv.wait(lock, [&] { return meet->done || meet->panicked || meet->ended || ctx.Done(); });
      // The order settles ties. A panic wins over the rest, a cancelled request beats a finished
      // handler, and a finished handler beats the deadline, so an answer completed just as time
      // ran out is settled, not expired.
      if (meet->panicked) {
        out = outcome::panicked;
        value = std::move(meet->value);
        stack = std::move(meet->stack);
        meet->taken = true;
      } else if (ctx.Done() && !errors::Is(ctx.Err(), kDeadlineExceeded)) {
        // A caller that went away gets nothing, even when the handler finished at the same moment.
        out = outcome::canceled;
      } else if (meet->done) {
        out = outcome::done;
      } else {
        out = outcome::expired;
      }
    }
    switch (out) {
      case outcome::done: writer->settle(); break;
      case outcome::expired: writer->expire(); break;
      case outcome::canceled: writer->abandon(); break;
      case outcome::panicked: writer->close(); break;
    }
    {
      std::lock_guard lock(meet->mu);
      meet->finished = true;
      meet->cv.notify_all();
    }
    ctx.RemoveOnDone(on_done);
    cancel();
    // Thrown again on the calling thread, once the handler's thread has been released, so it
    // unwinds through the outer steps as if next_ had been called here.
    if (out == outcome::panicked) throw httpserver::HandlerPanic(std::move(value), std::move(stack));
  }

 private:
  std::shared_ptr<http::Handler> next_;
  requestBudgetRule rule_;
  requestBudgetStart start_;
};

}  // namespace

// Without an event-stream entry in Accept, a GET of these paths is not taken for a stream, so this
// test does not lift its time limit.
bool wantsChangeStream(const http::Request& r) {
  if (r.Method != "GET") return false;
  if (r.URL.Path != "/api/v1/data-changes" && r.URL.Path != "/api/v1/server-management/data-changes") return false;
  return body::AcceptsEventStream(r.Header);
}

nanoseconds routeBudget(const http::Request& r) {
  if (wantsChangeStream(r) || isServerBackupTransfer(r)) return nanoseconds::zero();
  // Method and path must equal the key, so a trailing slash is enough to fall back to the default.
  const std::string key = budgetKey(r);
  for (const auto& row : kBudgets)
    if (row.key == key) return row.budget;
  return kDefaultBudget;
}

std::optional<nanoseconds> longRouteBudget(std::string_view key) {
  for (std::size_t i = 0; i < kLongRoutes; ++i)
    if (kBudgets[i].key == key) return kBudgets[i].budget;
  return std::nullopt;
}

http::Middleware enforceRequestBudget(requestBudgetRule rule) { return enforceRequestBudget(std::move(rule), nullptr); }

http::Middleware enforceRequestBudget(requestBudgetRule rule, requestBudgetStart start) {
  return [rule = std::move(rule),
          start = std::move(start)](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return std::make_shared<budgetStep>(std::move(next), rule, start);
  };
}

void reportLatePanic(const http::Request& r, const http::Header& header, bool started, const std::any& value,
                     const std::string& stack) {
  httpserver::ReportPanic(std::nullopt, r, header, started, value, stack);
}

// Returns at once when nothing runs. False means the timeout passed with handler threads still
// running; they are not stopped.
bool awaitHandlerThreads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(runningHandlers().mu);
  return runningHandlers().cv.wait_for(lock, timeout, [] { return runningHandlers().running == 0; });
}

}  // namespace veltrano::httpapi
