// The trust exchanges against a real loopback TLS server.
#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {
namespace {

namespace httptest = http::httptest;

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
  std::shared_ptr<Handler> Link() const {
    return New(Options{.ServerURL = "https://" + srv->addr(),
                       .MaxResponseBytes = 1 << 20,
                       .RootCAs = http::CertPool::FromPEM(pki.ca_pem).value(),
                       .Credentials = [](const Context&) -> Result<std::string> { return std::string("token"); }})
        .value();
  }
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

  peer.answer = R"({"active":")" + std::string(kTrustAnswerBytes, 'a') + R"("})";
  EXPECT_FALSE(link->ReadTrust(Context()));
  peer.answer = "[1]";
  EXPECT_FALSE(link->ReadTrust(Context()));
  peer.status = 404;
  peer.answer = "{}";
  auto missing = link->ReadTrust(Context());
  ASSERT_FALSE(missing);
  EXPECT_NE(errors::As<StatusError>(missing.error()), nullptr);
}

TEST(LinkTrust, AcknowledgesByFingerprint) {
  TrustPeer peer;
  Error err = peer.Link()->AcknowledgeTrust(Context(), "ab12");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(peer.ack, R"({"fingerprint":"ab12"})");
  EXPECT_EQ(peer.contentType, "application/json");
}

}  // namespace
}  // namespace veltrano::app::networkclient
