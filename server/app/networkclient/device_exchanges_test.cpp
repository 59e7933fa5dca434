// The trust exchanges against a real loopback TLS server.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {
namespace {

namespace httptest = http::httptest;

// The link holds at most 1 << 20 = 1,048,576 bytes of an answer, trusts only the test's own CA and
// sends the fixed device token "token".
std::shared_ptr<Handler> LinkTo(const httptest::RunningServer& srv, const httptest::TestPKI& pki) {
  return New(Options{.ServerURL = "https://" + srv.addr(),
                     .MaxResponseBytes = 1 << 20,
                     .RootCAs = http::CertPool::FromPEM(pki.ca_pem).value(),
                     .Credentials = [](const Context&) -> Result<std::string> { return std::string("token"); }})
      .value();
}

// Answers the trust routes with the status and answer a test has set, and records what arrived.
// The handlers capture this, so a peer must stay where it was built.
struct TrustPeer {
  TrustPeer() : pki(httptest::MakePKI()) {
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("GET /api/v1/client-trust", [this](http::ResponseWriter& w, http::Request& r) {
      authorization = r.Header.Get("Authorization");
      w.WriteHeader(status);
      (void)w.Write(answer);
    });
    mux->HandleFunc("POST /api/v1/client-trust/ack", [this](http::ResponseWriter& w, http::Request& r) {
      ack = r.ReadAll().value_or("");
      contentType = r.Header.Get("Content-Type");
      w.WriteHeader(204);
    });
    auto cfg = httptest::BasicConfig(mux);
    cfg.TLS = httptest::ServerTLS(pki);
    srv = std::make_unique<httptest::RunningServer>(cfg);
  }
  std::shared_ptr<Handler> Link() const { return LinkTo(*srv, pki); }
  httptest::TestPKI pki;
  std::unique_ptr<httptest::RunningServer> srv;
  int status = 200;
  std::string answer;
  std::string authorization, ack, contentType;
};

TEST(LinkTrust, ReadsTheAnswerLenientlyAndBounded) {
  TrustPeer peer;
  auto link = peer.Link();
  peer.answer = R"({"active":"A","pending":"P","acknowledged":3})";
  auto answer = link->ReadTrust(Context());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->Active, "A");
  EXPECT_EQ(answer->Pending, "P");
  EXPECT_EQ(peer.authorization, "Bearer token");

  // The filler alone is kTrustAnswerBytes long; the JSON around it adds 13 bytes, which puts the
  // answer just past the limit.
  peer.answer = R"({"active":")" + std::string(kTrustAnswerBytes, 'a') + R"("})";
  EXPECT_FALSE(link->ReadTrust(Context()));
  // Small enough to be read, but an array where an object is expected, so decoding fails.
  peer.answer = "[1]";
  EXPECT_FALSE(link->ReadTrust(Context()));
  // The body would decode, yet the status decides: the caller gets a StatusError and no answer.
  peer.status = 404;
  peer.answer = "{}";
  auto missing = link->ReadTrust(Context());
  ASSERT_FALSE(missing);
  EXPECT_NE(errors::As<StatusError>(missing.error()), nullptr);
}

// The peer answers 204 without a body, so this also shows that an acknowledgement needs nothing
// but a success status.
TEST(LinkTrust, AcknowledgesByFingerprint) {
  TrustPeer peer;
  Error err = peer.Link()->AcknowledgeTrust(Context(), "ab12");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(peer.ack, R"({"fingerprint":"ab12"})");
  EXPECT_EQ(peer.contentType, "application/json");
}

// A server that takes every POST with 200 and then sends a body too large for the link or one that
// stalls after its first byte until the test lets it end.
struct TakingPeer {
  enum class Body { kHuge, kStalled };
  TakingPeer() : pki(httptest::MakePKI()) {
    auto handler = std::make_shared<http::HandlerFunc>([this](http::ResponseWriter& w, http::Request& r) {
      (void)r.ReadAll();
      ++requests;
      if (body == Body::kHuge) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        // 40 chunks of 65,536 bytes make 2,621,440, well past the link's 1,048,576. A failed write
        // means the link has hung up, and the handler stops.
        const std::string chunk(64 * 1024, 'x');
        for (int i = 0; i < 40; ++i)
          if (!w.Write(chunk)) return;
        return;
      }
      // One byte of a declared 100 is sent, so the body can't be taken for complete.
      w.Header().Set("Content-Length", "100");
      w.WriteHeader(200);
      (void)w.Write("x");
      (void)http::ResponseController(w).Flush();
      // Waits up to 20 s, longer than the test's 10 s deadline, so a link that waited for the body
      // would fail first.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
    });
    auto cfg = httptest::BasicConfig(handler);
    cfg.TLS = httptest::ServerTLS(pki);
    srv = std::make_unique<httptest::RunningServer>(cfg);
  }
  // Wakes a stalled handler before the server is torn down, which would otherwise have to sit out
  // its wait.
  ~TakingPeer() { release(); }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::shared_ptr<Handler> Link() const { return LinkTo(*srv, pki); }
  httptest::TestPKI pki;
  Body body = Body::kHuge;
  std::atomic<int> requests{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Declared last and so destroyed first, while mu, cv and released still exist for a handler that
  // is finishing.
  std::unique_ptr<httptest::RunningServer> srv;
};

// For these POSTs the status alone settles the outcome. An unreadable body must neither turn a
// success into a failure nor make the link send the lines or the fingerprint again.
TEST(LinkTaken, ASuccessCountsWhateverItsBody) {
  for (const auto body : {TakingPeer::Body::kHuge, TakingPeer::Body::kStalled}) {
    SCOPED_TRACE(body == TakingPeer::Body::kHuge ? "huge" : "stalled");
    TakingPeer peer;
    peer.body = body;
    auto link = peer.Link();
    // A stalled body would hold the call until this deadline and fail it.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
    Error err = link->ShareLogs(ctx, {logshipping::Line{.Source = "veltrano", .Text = "started"}});
    EXPECT_FALSE(ctx.Err()) << "the call waited for the body";
    EXPECT_FALSE(err) << err.Text();
    err = link->AcknowledgeTrust(ctx, "ab12");
    EXPECT_FALSE(ctx.Err()) << "the call waited for the body";
    EXPECT_FALSE(err) << err.Text();
    cancel();
    peer.release();
    // One request from ShareLogs and one from AcknowledgeTrust; a retry would raise the count.
    EXPECT_EQ(peer.requests.load(), 2) << "each was sent once";
  }
}

}  // namespace
}  // namespace veltrano::app::networkclient
