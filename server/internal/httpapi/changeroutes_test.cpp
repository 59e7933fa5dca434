// The change feed in both forms (streams over a loopback server with shortened timing values) and the
// update routes.
#include "server/internal/httpapi/changeroutes.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http/httptest/httptest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/server.h"

namespace veltrano::httpapi {
namespace {

using namespace std::chrono_literals;

// The signed-in session of the route tests must belong to this tenant, because the stream tests
// publish here and expect the change to arrive, while a change of "andere" must not.
const tenant::ID kPharmacy = tenant::MustParse("apotheke");
// HTML ranks first here, so a stream must begin as soon as text/event-stream is listed at all,
// even at a lower quality.
constexpr const char* kStreamAccept = "text/html, text/event-stream;q=0.9";

// Shortened stream timings for one test; the usual ones come back at its end.
struct shortTimings {
  // Declare it before any server in a test: the values hold only for streams that begin
  // afterwards, and reverse destruction then stops the server before the old values return.
  explicit shortTimings(changeStreamTiming t) : previous(setChangeStreamTimingForTest(t)) {}
  ~shortTimings() { setChangeStreamTimingForTest(previous); }
  changeStreamTiming previous;
};

changeStreamTiming timings(time::Duration heartbeat, time::Duration lifetime, time::Duration allowance = 2s,
                           time::Duration recheck = 10s) {
  // Filled by position, and all four fields have the same type, so reordering changeStreamTiming
  // would swap values here without a compile error.
  return changeStreamTiming{heartbeat, lifetime, allowance, recheck};
}

// The pharmacy feed over a real tracker; counts reads and can fail them.
class trackerFeed final : public DataChanges {
 public:
  Result<datachanges::Snapshot> Read(const Context& ctx, const tenant::ID& t, std::string_view cursor) override {
    // Counted before the failure check, so refused reads count too and a count of 0 proves that
    // the feed was never asked.
    ++reads;
    if (fail) return std::unexpected(apperr::New("internal.error"));
    return tracker.Read(ctx, t, cursor);
  }
  Error Wait(const Context& ctx, const tenant::ID& t, std::string_view cursor, time::Duration limit) override {
    return tracker.Wait(ctx, t, cursor, limit);
  }
  datachanges::Tracker tracker;
  // Atomic because a loopback server calls Read on its own threads while the test body uses the
  // same feed.
  std::atomic<int> reads{0};
  std::atomic<bool> fail{false};
};

// The administrator's feed over the same tracker, administrative topics included.
class adminFeed final : public ServerDataChanges {
 public:
  Result<datachanges::Snapshot> Read(const Context& ctx, std::string_view cursor) override {
    // Read and Wait must name the same scope, the one the administrator tests publish to;
    // otherwise a wait would not wake for the changes that the next read reports.
    return tracker.ReadAdministrative(ctx, tenant::PlatformScope, cursor);
  }
  Error Wait(const Context& ctx, std::string_view cursor, time::Duration limit) override {
    return tracker.Wait(ctx, tenant::PlatformScope, cursor, limit);
  }
  datachanges::Tracker tracker;
};

// A loopback server serving until the fixture ends or drain is called.
struct serving {
  // Port 0 lets the system choose a free port, which clients then learn from the server's Addr().
  // A failed start throws, since a constructor has no result to return.
  explicit serving(std::shared_ptr<http::Handler> h) {
    auto got = NewServer("127.0.0.1:0", std::move(h), log::Logger(std::make_shared<log::DiscardHandler>()));
    if (!got) throw std::runtime_error(got.error().Text());
    s = std::move(*got);
    auto [c, cancel_fn] = WithCancel(Context::Background());
    cancel = cancel_fn;
    // The task holds this, so the object must stay where it is; the future member and the declared
    // destructor rule out copies and moves.
    done = std::async(std::launch::async, [this, c] { return s.server->Serve(c, s.listener); });
  }
  // Cancelling makes Serve return, and get() waits for that, so the server and listener are not
  // destroyed while still in use. The future must hold a result here; a test that has already
  // taken it has to put another in its place.
  ~serving() {
    cancel();
    (void)done.get();
  }
  ServerAndListener s;
  CancelFunc cancel;
  std::future<Error> done;
};

std::string streamRequest(std::string_view path, std::string_view cookie) {
  std::string req = "GET " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + std::string(kStreamAccept) +
                    "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + std::string(cookie) + "\r\n";
  return req + "\r\n";
}

// A raw client of one event stream: the head, then the frames of the chunked body one by one.
class streamClient {
 public:
  // After a failed dial the descriptor is negative and fill refuses at once, so head and frame
  // give "" and ends gives false. MSG_NOSIGNAL turns a write to a closed connection into an error
  // instead of a signal that ends the test process.
  streamClient(const std::string& addr, const std::string& request) : fd_(http::httptest::Dial(addr)) {
    if (fd_ >= 0) (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~streamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  streamClient(const streamClient&) = delete;
  streamClient& operator=(const streamClient&) = delete;

  // The response head, "" when none came within the time.
  std::string head(std::chrono::milliseconds within = 5s) {
    // The deadline is set once, so the limit covers the whole head however many pieces it arrives
    // in.
    auto until = Clock::now() + within;
    while (raw_.find("\r\n\r\n") == std::string::npos)
      if (!fill(until)) return "";
    // The 4 takes in the blank line itself. Bytes after it stay in raw_ as the start of the
    // chunked body, so head must be called before frame or ends: decode would try to read the
    // status line as a hexadecimal size and throw.
    auto end = raw_.find("\r\n\r\n") + 4;
    std::string h = raw_.substr(0, end);
    raw_.erase(0, end);
    return h;
  }
  // The next frame with its closing blank line, "" when none came within the time or the stream ended.
  std::string frame(std::chrono::milliseconds within = 5s) {
    auto until = Clock::now() + within;
    while (true) {
      // Decoding comes before waiting because one receive may have brought several frames; those
      // are handed out without touching the socket.
      decode();
      if (auto pos = body_.find("\n\n"); pos != std::string::npos) {
        std::string f = body_.substr(0, pos + 2);
        body_.erase(0, pos + 2);
        return f;
      }
      // Reached only when no complete frame is buffered, so frames received before the end of the
      // stream are still returned first.
      if (ended_ || !fill(until)) return "";
    }
  }
  // Whether the stream ended (last chunk or closed connection) within the time; frames are skipped.
  bool ends(std::chrono::milliseconds within) {
    auto until = Clock::now() + within;
    while (true) {
      decode();
      body_.clear();
      if (ended_ || closed_) return true;
      // A failed fill means either a timeout or a closed connection, and only the second counts as
      // an end.
      if (!fill(until)) return closed_;
    }
  }

 private:
  // True only when new bytes were appended. Less than a whole millisecond left counts as time
  // passed, and a receive of 0 (closed by the peer) or below (error) marks the connection closed
  // for good.
  bool fill(Clock::time_point until) {
    if (closed_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Moves complete chunks from raw_ to body_. A heartbeat frame of 13 bytes arrives as "d", CRLF,
  // the 13 bytes, CRLF: line is 1, so 1 + 2 + 13 + 2 = 18 bytes are needed and then removed.
  void decode() {
    while (!ended_) {
      auto line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      // An incomplete chunk stays untouched in raw_, and the next call parses it again from its
      // size line.
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
      // The chunk of size 0 closes the body; nothing after it is parsed.
      if (size == 0) ended_ = true;
    }
  }
  int fd_;
  std::string raw_, body_;
  bool ended_ = false, closed_ = false;
};

// Anything but a data frame, so also a heartbeat or the "" of a timeout, gives a default snapshot
// with no changed topics; callers use that to tell them apart.
datachanges::Snapshot dataOf(const std::string& frame) {
  datachanges::Snapshot s;
  auto pos = frame.find("\ndata: ");
  if (!frame.starts_with("id: ") || pos == std::string::npos) return s;
  // Skips the 7 characters of the "data: " prefix with its line break and drops the 2 closing line
  // breaks, hence 9 in all. For "id: c-1" pos is 7, so the next line compares the 3 characters
  // "c-1" with the cursor in the JSON.
  EXPECT_FALSE(json::Unmarshal(frame.substr(pos + 7, frame.size() - pos - 9), s)) << frame;
  EXPECT_EQ(frame.substr(4, pos - 4), s.Cursor);
  return s;
}

TEST(DataChanges, CursorQuery) {
  struct Case {
    std::string query;
    bool ok;
  };
  // A cursor may be empty or missing and has at most 256 characters. A repeated cursor, another
  // parameter or a semicolon refuses the whole request.
  const std::vector<Case> cases = {
      {"", true},
      {"?cursor=", true},
      {"?cursor=" + std::string(256, 'a'), true},
      {"?cursor=" + std::string(257, 'a'), false},
      {"?cursor=a&cursor=b", false},
      {"?since=a", false},
      {"?cursor=a&x=1", false},
      {"?cursor=a;b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::ResponseRecorder w;
    // changeCursor writes the refusal itself, so the recorder holds the complete answer when the
    // flag is false.
    auto [cursor, ok] = changeCursor(w, http::NewRequest("GET", "/api/v1/data-changes" + c.query));
    EXPECT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(ErrorCode(w), "request.invalid_parameter");
    }
  }
}

TEST(DataChanges, PollFromResetToCursor) {
  auto feed = std::make_shared<trackerFeed>();
  Options o;
  o.DataChanges = feed;
  served api{o};
  auto first = api.serve("GET", "/api/v1/data-changes");
  EXPECT_EQ(first.Code, 200);
  EXPECT_EQ(first.HeaderMap.Get("Cache-Control"), "private, no-store");
  datachanges::Snapshot snapshot;
  ASSERT_FALSE(json::Unmarshal(first.Body, snapshot));
  EXPECT_TRUE(snapshot.Reset);
  EXPECT_TRUE(snapshot.Changed.empty());
  // A read without a cursor resets and hands out a cursor; sending that one back with nothing
  // published gives neither a reset nor topics.
  auto again = api.serve("GET", "/api/v1/data-changes?cursor=" + snapshot.Cursor);
  EXPECT_NE(again.Body.find(R"("reset":false,"changed":[])"), std::string::npos) << again.Body;
  feed->fail = true;
  EXPECT_EQ(ErrorCode(api.serve("GET", "/api/v1/data-changes")), "internal.error");
  EXPECT_EQ(ErrorCode(served{Options{}}.serve("GET", "/api/v1/data-changes?cursor=a&x=1")),
            "request.invalid_parameter");  // the query before the dependency
}

class fakeUpdates final : public Updates {
 public:
  Result<UpdateStatus> Check(const Context&) override {
    ++checks;
    return Status();
  }
  // Fails every time, so the download route shows how an error of the service reaches the client.
  Result<UpdateStatus> Download(const Context&) override { return std::unexpected(apperr::New("internal.error")); }
  Result<UpdateStatus> Install(const Context&) override {
    ++installs;
    return Status();
  }
  UpdateStatus Status() override {
    // The strings and optionals left unset must be missing from the JSON, while clientPackages is
    // written even when false.
    UpdateStatus s;
    s.enabled = true;
    s.running = "1.2.3";
    s.phase = "idle";
    s.checkedAt = response::Instant(time::Time::FromUnix(1700000000));
    return s;
  }
  int checks = 0, installs = 0;
};

TEST(UpdateRoutes, BodyServiceAndCall) {
  auto updates = std::make_shared<fakeUpdates>();
  Options o;
  o.Updates = updates;
  served api{o};
  // Compared as a whole, so field order, omitted fields and the closing line break are all fixed
  // here.
  EXPECT_EQ(api.serve("GET", "/api/v1/updates").Body,
            R"({"enabled":true,"running":"1.2.3","checkedAt":"2023-11-14T22:13:20Z","phase":"idle",)"
            R"("clientPackages":false})"
            "\n");
  // Built by hand to send no body at all; that must pass just like "{}", which brings the count to
  // 2.
  auto empty = http::NewRequest("POST", "/api/v1/updates/check");
  empty.Header.Set("Cookie", api.cookie);
  EXPECT_EQ(api.serve(std::move(empty)).Code, 200);
  EXPECT_EQ(api.serve("POST", "/api/v1/updates/check", true, "{}").Code, 200);
  EXPECT_EQ(updates->checks, 2);
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/updates/check", true, R"({"force":true})")),
            "request.invalid_parameter");
  // Still 2: the refused body never reached the service.
  EXPECT_EQ(updates->checks, 2);
  EXPECT_EQ(ErrorCode(api.serve("POST", "/api/v1/updates/download")), "internal.error");
  // The pharmacy surface has no install route; below, Install is reached through guardedUpdate.
  EXPECT_EQ(api.serve("POST", "/api/v1/updates/install").Code, 404);

  served none{Options{}};
  EXPECT_EQ(ErrorCode(none.serve("POST", "/api/v1/updates/check", true, R"({"force":true})")),
            "request.invalid_parameter");  // the body before the dependency
  EXPECT_EQ(ErrorCode(none.serve("POST", "/api/v1/updates/check")), "internal.unavailable");

  // The administrator's routes: the status route is background activity, the actions are not.
  std::vector<bool> backgrounds;
  auto require = [&backgrounds](http::Request&, bool background) {
    backgrounds.push_back(background);
    return Error();
  };
  // No call means the status route, and an empty note function is accepted.
  auto status = guardedUpdate(require, nullptr, updates, std::nullopt);
  auto install = guardedUpdate(require, nullptr, updates, &Updates::Install);
  EXPECT_EQ(http::ServeInProcess(*http::MakeHandler(status), http::NewRequest("GET", "/x"))->Code, 200);
  auto post = http::NewRequest("POST", "/x", "{}");
  post.Header.Set("Content-Type", "application/json");
  EXPECT_EQ(http::ServeInProcess(*http::MakeHandler(install), std::move(post))->Code, 200);
  // Exactly one access check per request, in the order sent: status as background, install as
  // foreground.
  EXPECT_EQ(backgrounds, (std::vector<bool>{true, false}));
  EXPECT_EQ(updates->installs, 1);
}

// Options with the pharmacy feed.
Options withFeed(std::shared_ptr<DataChanges> changes) {
  Options o;
  o.DataChanges = std::move(changes);
  return o;
}

// A pharmacist's streams of the pharmacy feed through the whole handler on a loopback server.
struct pharmacyStreams {
  // Member order matters: the handler uses the feed and the server uses the handler, so
  // destruction in reverse stops the server first.
  std::shared_ptr<trackerFeed> feed = std::make_shared<trackerFeed>();
  served api{withFeed(feed)};
  serving srv{api.handler};
  std::unique_ptr<streamClient> open() const {
    return std::make_unique<streamClient>(srv.s.server->Addr(), streamRequest("/api/v1/data-changes", api.cookie));
  }
};

TEST(ChangeStream, FramesByteForByte) {
  http::ResponseRecorder w;
  ASSERT_FALSE(writeChangeFrame(w, {"c-1", false, {"orders", "stock"}}, true));
  // The snapshot is ignored for a heartbeat, so neither its cursor nor its topics may show up in
  // the frame.
  ASSERT_FALSE(writeChangeFrame(w, {"c-1", false, {"orders"}}, false));
  ASSERT_FALSE(writeChangeFrame(w, {"c-2", true, {}}, true));
  EXPECT_EQ(w.Body,
            "id: c-1\ndata: {\"cursor\":\"c-1\",\"reset\":false,\"changed\":[\"orders\",\"stock\"]}\n\n"
            ": heartbeat\n\n"
            "id: c-2\ndata: {\"cursor\":\"c-2\",\"reset\":true,\"changed\":[]}\n\n");
}

// What decides the form before a stream begins: the method and the first read.
TEST(ChangeStream, RefusalsBeforeTheStreamBegins) {
  auto feed = std::make_shared<trackerFeed>();
  served api{withFeed(feed)};
  auto post = api.request("POST", "/api/v1/data-changes");
  post.Header.Set("Accept", kStreamAccept);
  // The method is refused before the feed is read, whatever the Accept header asks for.
  EXPECT_EQ(api.serve(std::move(post)).Code, 405);
  EXPECT_EQ(feed->reads, 0);

  auto html = api.request("GET", "/api/v1/data-changes");
  html.Header.Set("Accept", "text/html");
  EXPECT_EQ(api.serve(std::move(html)).HeaderMap.Get("Content-Type"), response::kJSONContentType);

  // The first read comes before any stream header is written, so its failure can still be an
  // ordinary error answer.
  feed->fail = true;
  auto failing = api.request("GET", "/api/v1/data-changes");
  failing.Header.Set("Accept", kStreamAccept);
  auto answer = api.serve(std::move(failing));
  EXPECT_EQ(ErrorCode(answer), "internal.error");
  EXPECT_NE(answer.HeaderMap.Get("Content-Type"), "text/event-stream");
}

TEST(ChangeStream, SendsAtOnceThenHeartbeatsAndEachChange) {
  shortTimings t(timings(300ms, 30s));
  pharmacyStreams streams;
  auto& feed = streams.feed;
  auto opened = streams.open();
  auto& c = *opened;
  std::string head = c.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  for (std::string_view h :
       {"Content-Type: text/event-stream\r\n", "Cache-Control: private, no-store\r\n", "X-Accel-Buffering: no\r\n"})
    EXPECT_NE(head.find(h), std::string::npos) << h << " in " << head;

  auto first = dataOf(c.frame(250ms));  // at once, well before a heartbeat would be due
  EXPECT_TRUE(first.Reset);
  EXPECT_FALSE(first.Cursor.empty());
  EXPECT_EQ(c.frame(), ": heartbeat\n\n");
  EXPECT_EQ(c.frame(), ": heartbeat\n\n");
  feed->tracker.Publish(kPharmacy, {datachanges::kTopicOrders});
  // The limit of 250 ms lies below the 300 ms heartbeat, so the change itself must have woken the
  // stream. A heartbeat in its place would decode to no topics and fail the comparison.
  auto change = dataOf(c.frame(250ms));
  EXPECT_FALSE(change.Reset);
  EXPECT_EQ(change.Changed, std::vector<std::string>{"orders"});
  feed->tracker.Publish(kPharmacy, {datachanges::kTopicBackups});  // administrative topics stay hidden
  feed->tracker.Publish(tenant::MustParse("andere"), {datachanges::kTopicInventory});
  EXPECT_EQ(c.frame(), ": heartbeat\n\n");
}

TEST(ChangeStream, EndsAfterItsLifetimeWhileChangesKeepComing) {
  // The heartbeat is far beyond the lifetime of 400 ms, so only changes produce frames, and the
  // lifetime has to end a stream that hardly ever waits.
  shortTimings t(timings(10s, 400ms));
  pharmacyStreams streams;
  auto& feed = streams.feed;
  std::atomic<bool> stop{false};
  std::jthread publisher([&] {
    while (!stop) {
      feed->tracker.Publish(kPharmacy, {datachanges::kTopicOrders});
      std::this_thread::sleep_for(5ms);
    }
  });
  auto opened = streams.open();
  auto& c = *opened;
  ASSERT_FALSE(c.head().empty());
  // The opening reset frame names no topics but is counted because changes is still 0. After that
  // the loop runs until a frame without topics, which is the "" of the ended stream.
  int changes = 0;
  auto began = Clock::now();
  while (!dataOf(c.frame()).Changed.empty() || changes == 0) ++changes;
  EXPECT_GT(changes, 5);
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_TRUE(c.ends(1s));
  // The publisher watches only this flag, and the destructor of jthread waits for its loop to
  // finish.
  stop = true;
}

TEST(ChangeStream, DrainingEndsItAtOnce) {
  shortTimings t(timings(10s, 60s));
  pharmacyStreams streams;
  auto c = streams.open();
  ASSERT_FALSE(c->head().empty());
  // Taking the first frame makes sure the stream is established and idle before the drain begins.
  ASSERT_TRUE(dataOf(c->frame()).Reset);
  auto drained_at = Clock::now();
  streams.srv.cancel();
  EXPECT_TRUE(c->ends(5s));
  EXPECT_LT(Clock::now() - drained_at, 2s);  // not the grace of 20 s, and far from the lifetime
  EXPECT_FALSE(streams.srv.done.get());
  // get() above used up the future, and the destructor of serving calls it again, so a finished
  // one takes its place.
  streams.srv.done = std::async([] { return Error{}; });
}

// Every read reports a change with a large frame, so a client that stops reading blocks the writes.
class floodFeed final : public DataChanges {
 public:
  Result<datachanges::Snapshot> Read(const Context&, const tenant::ID&, std::string_view) override {
    // One topic of 65536 characters per frame; as Wait returns at once, the frames soon fill the
    // socket buffers of a client that does not read.
    return datachanges::Snapshot{"c", false, {std::string(64 << 10, 'x')}};
  }
  Error Wait(const Context&, const tenant::ID&, std::string_view, time::Duration) override { return {}; }
};

TEST(ChangeStream, CutsAClientThatStopsReadingAfterTheFrameAllowance) {
  // Heartbeat and lifetime are no shorter than the 10 s waited below, which leaves the 300 ms
  // allowance as the limit under test.
  shortTimings t(timings(10s, 60s, 300ms));
  served api{withFeed(std::make_shared<floodFeed>())};
  std::promise<void> returned;
  auto inner = api.handler;
  // The wrapper reports when the handler has returned. A promise can be set only once, so this
  // server may receive just one request.
  serving srv(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    inner->ServeHTTP(w, r);
    returned.set_value();
  }));
  auto peer = http::httptest::Peer::NonReading(srv.s.server->Addr(), streamRequest("/api/v1/data-changes", api.cookie));
  ASSERT_TRUE(peer->ok());
  // Far below the connection's general write limit of 120 s.
  EXPECT_EQ(returned.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ChangeStream, AdministratorFeedChecksAccessQueryAndDependencyInOrder) {
  const Error refused = apperr::New("auth.required");
  struct Case {
    std::string name;
    bool admitted;
    bool with_feed;
    std::string target;
    std::string code;
  };
  // Each refused case also breaks or lacks something that is checked later, so its code shows
  // which check came first.
  const std::vector<Case> cases = {
      {"refused before the query", false, true, "/x?other=1", "auth.required"},
      {"query before the dependency", true, false, "/x?cursor=a&cursor=b", "request.invalid_parameter"},
      {"no feed", true, false, "/x", "internal.unavailable"},
      {"poll", true, true, "/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> backgrounds;
    auto require = [&](http::Request&, bool background) {
      backgrounds.push_back(background);
      return c.admitted ? Error() : refused;
    };
    auto h = serverDataChanges(require, c.with_feed ? std::make_shared<adminFeed>() : nullptr);
    auto answer = http::ServeInProcess(*http::MakeHandler(h), http::NewRequest("GET", c.target)).value();
    EXPECT_EQ(ErrorCode(answer), c.code);
    if (c.code.empty()) {
      EXPECT_NE(answer.Body.find(R"("reset":true,"changed":[])"), std::string::npos);
    }
    // One check per poll, as background activity, whether it was admitted or refused.
    EXPECT_EQ(backgrounds, std::vector<bool>{true});
  }
}

TEST(ChangeStream, AdministratorStreamEndsSoonAfterTheSessionEnds) {
  shortTimings t(timings(100ms, 60s, 2s, 200ms));
  auto feed = std::make_shared<adminFeed>();
  // Atomic because the access check runs on server threads; declared before the server so that
  // they outlive it.
  std::atomic<bool> revoked{false};
  std::atomic<int> checks{0}, foreground{0};
  auto require = [&](http::Request&, bool background) {
    ++checks;
    if (!background) ++foreground;
    return revoked ? apperr::New("auth.required") : Error();
  };
  serving srv(http::MakeHandler(serverDataChanges(require, feed)));
  streamClient c(srv.s.server->Addr(), streamRequest("/api/v1/server-management/data-changes", ""));
  ASSERT_FALSE(c.head().empty());
  ASSERT_TRUE(dataOf(c.frame()).Reset);
  feed->tracker.Publish(tenant::PlatformScope, {datachanges::kTopicBackups});
  EXPECT_EQ(dataOf(c.frame()).Changed, std::vector<std::string>{"backups"});
  // Quiet heartbeats in between: the check runs on its own interval, not on every frame.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.frame(), ": heartbeat\n\n");
  // Six heartbeats of 100 ms take about 600 ms, which at 200 ms per recheck gives about 3 checks
  // after the one at the start. A check on every frame would come to at least 8 and break the
  // upper bound.
  EXPECT_GE(checks, 2);
  EXPECT_LE(checks, 5);
  revoked = true;
  auto revoked_at = Clock::now();
  EXPECT_TRUE(c.ends(5s));
  // The next recheck is due within about 200 ms and a heartbeat wakes the stream every 100 ms, so
  // 1 s leaves room for a slow machine.
  EXPECT_LT(Clock::now() - revoked_at, 1s);
  // Rechecks on an open stream must also be marked as background, like the one before it begins.
  EXPECT_EQ(foreground, 0);
}

}  // namespace
}  // namespace veltrano::httpapi
