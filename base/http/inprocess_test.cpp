/*
 * Checks that a handler can be run without a socket through ServeInProcessStream and
 * ServeInProcess, and that the mark read by InProcess tells such a run from others. noteSink
 * receives the streamed answer and logs status, chunks and flushes in order, adding a suffix to
 * whatever comes after the handler raised its flag. The second test sends requests to one handler
 * in process, directly and over TLS, and compares the mark.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/http.h"
#include "base/http/httptest/httptest.h"
#include "base/http/tls.h"

namespace veltrano::http {
namespace {

// A sink that notes each piece of the answer together with whether the handler had ended by then.
class noteSink final : public ResponseWriter, public Flusher {
 public:
  explicit noteSink(const std::atomic<bool>& ended) : ended_(ended) {}
  ::veltrano::http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    // Only the first status is noted. code_ is nonzero afterwards, so the implicit 200 from Write
    // adds nothing to an explicit status.
    if (code_ == 0) code_ = code, notes.push_back("status " + std::to_string(code) + after());
  }
  Result<std::size_t> Write(std::string_view data) override {
    WriteHeader(200);
    notes.push_back("chunk " + std::string(data) + after());
    return data.size();
  }
  void Flush() override { notes.push_back("flush" + after()); }
  std::vector<std::string> notes;
  int code_ = 0;

 private:
  std::string after() const { return ended_ ? " (after the end)" : ""; }
  // A reference, so each note sees the flag as it stands at that moment; the flag must outlive the
  // sink.
  const std::atomic<bool>& ended_;
  ::veltrano::http::Header header_;
};

TEST(InProcess, StreamHandsEachChunkToTheSinkWhileTheHandlerRuns) {
  std::atomic<bool> ended = false;
  bool marked = false;
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    marked = InProcess(r.Context());
    w.Header().Set("Content-Type", "text/event-stream");
    for (const char* event : {"data: 1\n\n", "data: 2\n\n"}) {
      (void)w.Write(event);
      EXPECT_FALSE(ResponseController(w).Flush());
    }
    // Raised as the handler's last act: output held back until it returned would carry the suffix
    // and fail the comparison of notes.
    ended = true;
  });
  noteSink sink(ended);
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(ServeInProcessStream(*h, NewRequest("GET", "/api/v1/changes"), sink));
  EXPECT_TRUE(marked);
  EXPECT_EQ(sink.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(sink.notes,
            (std::vector<std::string>{"status 200", "chunk data: 1\n\n", "flush", "chunk data: 2\n\n", "flush"}));

  // A handler that writes nothing still gets its status to the sink; a panic becomes an error.
  std::atomic<bool> never = false;
  noteSink quiet(never);
  ASSERT_FALSE(ServeInProcessStream(*MakeHandler([](ResponseWriter&, Request&) {}), NewRequest("GET", "/"), quiet));
  EXPECT_EQ(quiet.notes, std::vector<std::string>{"status 200"});
  noteSink broken(never);
  Error panicked = ServeInProcessStream(*MakeHandler([](ResponseWriter&, Request&) { Panicf("gone"); }),
                                        NewRequest("GET", "/x"), broken);
  EXPECT_NE(panicked.Text().find("panic serving in-process GET /x: gone"), std::string::npos) << panicked.Text();
}

TEST(InProcess, MarkIsSetOnlyByInProcessDelivery) {
  // -1 stands for a handler that has not run. Resetting to it before the later requests keeps an
  // old result from passing for a new one.
  std::atomic<int> seen = -1;
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    seen = InProcess(r.Context()) ? 1 : 0;
    (void)w.Write("ok");
  });

  ASSERT_TRUE(ServeInProcess(*h, NewRequest("GET", "/")).has_value());
  EXPECT_EQ(seen, 1);

  seen = -1;
  ResponseRecorder direct;
  Request built = NewRequest("GET", "/");
  // The request is built the same way but handed straight to the handler, which shows that
  // NewRequest does not set the mark.
  h->ServeHTTP(direct, built);
  EXPECT_EQ(seen, 0);

  // A request from the TLS listener.
  const auto pki = httptest::MakePKI();
  auto cfg = httptest::BasicConfig(h);
  auto tls = TlsConfig::New(TlsOptions{.CertificatePEM = pki.cert_pem, .PrivateKeyPEM = pki.key_pem});
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  cfg.TLS = *tls;
  httptest::RunningServer srv(cfg);
  Client client;
  // The client gets the CA generated along with the server's certificate, since public roots do
  // not know it.
  client.Transport = std::make_shared<CurlTransport>(TransportOptions{.RootCAPEM = pki.ca_pem});
  seen = -1;
  auto resp = client.Get(Context(), "https://" + srv.addr() + "/");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Body, "ok");
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace veltrano::http
