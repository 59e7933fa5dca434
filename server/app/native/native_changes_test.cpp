/*
 * Drives the relay against a real in-process handler. Feed chooses its answer by the cursor of the
 * request, and Recorder collects the emitted payloads and lets a test wait for one of them. The
 * first test leads a single relay from before start to after stop, so its expectations depend on
 * stream numbers being given out in order. The second feeds an event that never ends and expects
 * only the end of the stream.
 */
#include "server/app/native/native_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/app/networkclient/networkclient.h"

namespace veltrano::app {
namespace {

using ::testing::HasSubstr;

// A change feed for the test: by cursor, two data lines, a heartbeat, a 409, or a stream without end.
void Feed(http::ResponseWriter& w, http::Request& r) {
  EXPECT_EQ(r.Header.Get("Accept"), "text/event-stream");
  EXPECT_NE(r.Context().Value(networkclient::RelayedChangeStream), nullptr);
  // A window request like any other: the administration surface admits only those.
  EXPECT_TRUE(http::InProcess(r.Context()));
  const std::string cursor = net::ParseQuery(r.URL.RawQuery).value().Get("cursor");
  if (cursor == "conflict") {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(409);
    (void)w.Write(R"({"error":"x"})");
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  if (cursor == "forever") {
    // Ends by the cancelled context or by a failed write, whichever the relay causes first.
    while (!r.Context().Done()) {
      if (!w.Write(": heartbeat\n\n")) return;
      r.Context().WaitFor(std::chrono::milliseconds(20));
    }
    return;
  }
  if (cursor == "endless-event") {
    // Data lines without the empty line that would end the event, until the relay stops taking them.
    const std::string line = "data: " + std::string(60 << 10, 'd') + "\n";
    // Each line has 61447 bytes, below the line limit of 65536, so only the event limit can stop
    // the stream. With the joining line feeds, 17 lines make 1044496 bytes of data and the 18th
    // passes 1048576.
    std::size_t sent = 0;
    while (sent < (64u << 20) && w.Write(line)) sent += line.size();
    EXPECT_LT(sent, 2 * kMaxRelayEvent) << "the relay went on reading the event";
    return;
  }
  (void)w.Write(": heartbeat\n\nid: 1\ndata: {\"a\":1,\r\ndata:\"b\":2}\n\ndata: left over");
}

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  nativeEmitter Emit() {
    // The emitter holds a bare pointer to the recorder, which therefore has to outlive the relay's
    // threads.
    return [this](const Context&, std::string_view event, const std::string& payload) {
      EXPECT_EQ(event, kDataChangesEvent);
      std::lock_guard lock(mu);
      messages.push_back(payload);
      cv.notify_all();
    };
  }
  void AwaitContaining(const std::string& piece) {
    std::unique_lock lock(mu);
    // Looks through the whole list, so a message that came before the call counts as well.
    cv.wait(lock, [&] {
      for (const auto& m : messages)
        if (m.find(piece) != std::string::npos) return true;
      return false;
    });
  }
};

TEST(NativeDataChanges, RelaysEventsAndEndsEveryStreamOnce) {
  Recorder rec;
  auto relay = NativeDataChanges::New(http::MakeHandler(Feed), rec.Emit());
  EXPECT_EQ(relay->Open("/api/v1/data-changes", "").error().Text(), "internal.unavailable");
  relay->start(Context());

  auto one = relay->Open("/api/v1/data-changes", "c1");
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  rec.AwaitContaining(R"({"stream":1,"ended":true})");
  {
    std::lock_guard lock(rec.mu);
    // The heartbeat and the id line emit nothing, the two data lines arrive joined without the
    // carriage return, and "left over" is dropped because no empty line followed it.
    EXPECT_EQ(rec.messages, (std::vector<std::string>{R"({"stream":1,"data":"{\"a\":1,\n\"b\":2}"})",
                                                      R"({"stream":1,"ended":true})"}));
  }
  auto conflict = relay->Open("/api/v1/server-management/data-changes", "conflict");
  ASSERT_TRUE(conflict.has_value());
  rec.AwaitContaining(R"({"stream":2,"ended":true})");
  EXPECT_EQ(rec.messages.size(), 3u);  // an error answer gives only the end

  for (auto [path, cursor] :
       {std::pair<std::string, std::string>{"/api/v1/orders", ""}, {"/api/v1/data-changes", std::string(257, 'c')}})
    EXPECT_EQ(relay->Open(path, cursor).error().Text(), "request.invalid_parameter");
  // A cursor of exactly 256 bytes is still accepted. The stream gets number 3, as the refused
  // calls above used up none.
  EXPECT_TRUE(relay->Open("/api/v1/data-changes", std::string(256, 'c')).has_value());
  rec.AwaitContaining(R"({"stream":3,"ended":true})");

  std::vector<std::int64_t> open;
  // Streams 4 to 7 take every slot.
  for (int i = 0; i < 4; ++i) open.push_back(relay->Open("/api/v1/data-changes", "forever").value());
  EXPECT_EQ(relay->Open("/api/v1/data-changes", "forever").error().Text(), "resource.locked");
  EXPECT_TRUE(relay->Close(open[0]));
  EXPECT_FALSE(relay->Close(99));
  // Close only cancels; the slot is certain to be free once the end message has arrived.
  rec.AwaitContaining(R"({"stream":4,"ended":true})");
  auto again = relay->Open("/api/v1/data-changes", "forever");
  ASSERT_TRUE(again.has_value()) << again.error().Text();

  // After this returns the list is final, so the counts below need no further waiting.
  relay->stop();
  std::lock_guard lock(rec.mu);
  for (std::int64_t n : {5, 6, 7, 8}) {
    const std::string end = R"({"stream":)" + std::to_string(n) + R"(,"ended":true})";
    EXPECT_EQ(std::count(rec.messages.begin(), rec.messages.end(), end), 1) << n;
  }
  EXPECT_EQ(relay->Open("/api/v1/data-changes", "").error().Text(), "internal.unavailable");
}

TEST(NativeDataChanges, AnOversizedEventEndsTheStreamUnsent) {
  Recorder rec;
  auto relay = NativeDataChanges::New(http::MakeHandler(Feed), rec.Emit());
  relay->start(Context());
  ASSERT_TRUE(relay->Open("/api/v1/data-changes", "endless-event").has_value());
  rec.AwaitContaining(R"({"stream":1,"ended":true})");
  relay->stop();
  std::lock_guard lock(rec.mu);
  // Comparing the whole list also proves that no part of the broken event was sent.
  EXPECT_EQ(rec.messages, std::vector<std::string>{R"({"stream":1,"ended":true})"});
}

}  // namespace
}  // namespace veltrano::app
