/*
 * Tests the ordered stop of the server runtime, its list of online workstations and the request
 * tracker. Recording fakes write their names into one shared list, so a single comparison checks
 * both the order and that nothing ran twice. The tracker tests put a real thread inside a handler
 * to show that closing cancels it and waits for it.
 */
#include "server/app/native/native_runtime.h"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/value.h"

namespace veltrano::app {
namespace {

// Records the order in which the parts of a runtime were stopped and closed.
struct stopRecorder {
  std::mutex mu;
  std::vector<std::string> events;
  void note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::function<void()> noting(std::string e) {
    // Keeps a pointer to the recorder, so the recorder must outlive the runtime that holds the
    // function.
    return [this, e] { note(e); };
  }
};

class recordingCloser final : public runtimeCloser {
 public:
  recordingCloser(stopRecorder& r, std::string name, Error err = {}) : r_(r), name_(std::move(name)), err_(err) {}
  Error Close() override {
    r_.note(name_);
    // The error is returned after the note, so a test can see that closing goes on past a failure.
    return err_;
  }

 private:
  stopRecorder& r_;
  std::string name_;
  Error err_;
};

class recordingStore final : public store::Store {
 public:
  explicit recordingStore(stopRecorder& r) : r_(r) {}
  // Closing a runtime must not touch the store's contents, so a call here ends the test run.
  store::Documents& Documents() override { std::abort(); }
  store::Journal& Journal() override { std::abort(); }
  Error InTx(const Context&, const store::TxFunc&) override { return errors::New("unused"); }
  Error Migrate(const Context&) override { return Error(); }
  Error Close() override {
    r_.note("store");
    // Fails on purpose, to give the joined error its second line.
    return errors::New("store: close failed");
  }

 private:
  stopRecorder& r_;
};

TEST(ServerRuntime, StopsInOrderOnce) {
  stopRecorder r;
  serverRuntime rt;
  rt.stop = r.noting("stop");
  rt.analyticsJobs = r.noting("analytics jobs");
  rt.warm = r.noting("warm");
  rt.retention = r.noting("retention");
  // backups and updates are not running
  rt.updates = r.noting("updates");
  rt.freshness = r.noting("freshness");
  rt.reservations = r.noting("reservations");
  rt.writes = r.noting("writes");
  rt.logos = r.noting("logos");
  rt.analyticsDetails = r.noting("analytics details");
  rt.accountRoster = r.noting("account roster");
  rt.serverReports = r.noting("server reports");
  rt.serverSchedule = r.noting("server schedule");
  rt.sharedLogs = r.noting("shared logs");
  rt.pluginJobs = r.noting("plug-in jobs");
  rt.activity = std::make_shared<recordingCloser>(r, "activity", errors::New("activity: close failed"));
  rt.store = std::make_shared<recordingStore>(r);

  Error first = rt.Close();
  // Both errors survive, in closing order and separated by a line break.
  EXPECT_EQ(first.Text(), "activity: close failed\nstore: close failed");
  // The second Close returns the stored error, and neither it nor the StopBackground below runs a
  // part again. Otherwise the list of events would hold names twice.
  EXPECT_EQ(rt.Close().Text(), first.Text());
  rt.StopBackground();
  EXPECT_EQ(r.events, (std::vector<std::string>{"stop", "analytics jobs", "warm", "retention", "updates", "freshness",
                                                "reservations", "writes", "logos", "analytics details",
                                                "account roster", "server reports", "server schedule", "shared logs",
                                                "plug-in jobs", "activity", "store"}));

  serverRuntime empty;
  // With nothing set, each step is skipped and the result is no error.
  EXPECT_FALSE(empty.Close());
}

TEST(ServerRuntime, OnlineClientsAreTheOnlineUnrevokedWorkstations) {
  struct fakeClients final : servermanagement::Clients {
    Result<std::vector<servermanagement::Client>> List(const Context&) override {
      if (err) return Fail(err);
      // Four cases: two plain online clients, one offline, and one online but revoked. Only the
      // first and the last may come out, in list order.
      std::vector<servermanagement::Client> out(4);
      out[0].name = "Theke";
      out[0].presence = "online";
      out[1].name = "Waage";
      out[1].presence = "offline";
      out[2].name = "Alt";
      out[2].presence = "online";
      // The runtime checks only whether a revocation time is set, so the date itself does not
      // matter.
      out[2].revokedAt = time::Date(2026, 1, 1, 0, 0, 0);
      out[3].name = "Büro";
      out[3].presence = "online";
      return out;
    }
    Error err;
  };
  serverRuntime rt;
  // The client list is not set yet, which must be reported as an error.
  EXPECT_EQ(rt.OnlineClients(Context()).error(), kErrOnlineClientsUnavailable);
  auto clients = std::make_shared<fakeClients>();
  rt.clients = clients;
  EXPECT_EQ(rt.OnlineClients(Context()).value(), (std::vector<std::string>{"Theke", "Büro"}));
  clients->err = errors::New("list failed");
  // An error of the list itself is passed on unchanged.
  EXPECT_EQ(rt.OnlineClients(Context()).error(), clients->err);
}

TEST(RequestTracker, ClosingCancelsAndAwaitsRequestsInFlight) {
  nativeServerRequests tracker;
  // Fulfilled inside the handler, so the request is already counted when the test calls close().
  // Without it, close() could come first and the request would be refused.
  std::promise<void> entered;
  std::atomic<bool> sawCancel{false};
  auto waiting = tracker.wrap(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    entered.set_value();
    // A handler that ends only when its context does.
    r.Context().Wait();
    // Written on the request's thread and read on the test's thread, hence atomic.
    sawCancel = true;
    w.WriteHeader(204);
  }));
  std::thread inFlight([&] {
    http::ResponseRecorder rec;
    http::Request req = http::NewRequest("GET", "/api/v1/changes");
    waiting->ServeHTTP(rec, req);
  });
  entered.get_future().wait();
  tracker.close();
  // close returned, so the request has ended, cancelled by the tracker.
  EXPECT_TRUE(sawCancel.load());
  inFlight.join();

  http::ResponseRecorder after;
  http::Request late = http::NewRequest("GET", "/api/v1/orders");
  waiting->ServeHTTP(after, late);
  // The tracker answers by itself. Had it let this request through, the handler would have set the
  // promise a second time, which throws.
  EXPECT_EQ(after.Code, 503);
  auto v = json::Parse(after.Body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("error")->Find("code")->Text(), "internal.unavailable");
  // Closing again returns at once, since no request is active.
  tracker.close();
}

TEST(RequestTracker, PassesTheRequestOnWithAChildContext) {
  nativeServerRequests tracker;
  std::string remote;
  bool live = false;
  auto h = tracker.wrap(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    remote = r.RemoteAddr;
    // Must be read inside the handler, because the wrapper cancels the child context as soon as
    // the handler returns.
    live = !r.Context().Err();
    w.WriteHeader(200);
  }));
  http::ResponseRecorder rec;
  http::Request req = http::NewRequest("GET", "/x");
  req.RemoteAddr = "192.0.2.7:50000";
  h->ServeHTTP(rec, req);
  EXPECT_EQ(rec.Code, 200);
  // The copy made for the child context keeps the peer address, which requirePeerAddress relies
  // on.
  EXPECT_EQ(remote, "192.0.2.7:50000");
  EXPECT_TRUE(live);
  tracker.close();
}

}  // namespace
}  // namespace veltrano::app
