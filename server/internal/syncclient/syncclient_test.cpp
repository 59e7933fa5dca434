/*
 * Runs the client against a TLS server on loopback, and against a fake sender for answers a real
 * server would not give. A fixture test stores an answer with Answer, makes the client call, then
 * checks the result and, through Last, the request that arrived. An answer stays in force until
 * the next Answer replaces it, so it has to be set before the call it is meant for. The handler
 * and the test share answer_ and last_ under mu_.
 */
#include "server/internal/syncclient/syncclient.h"

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/tls.h"

namespace veltrano::syncclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const syncauth::Credential kCredential = syncauth::New("VTT1.avatar-test");
// Starts like a PNG but holds no image, 16 bytes in all. GetAvatar and PutAvatar both pass it, so
// neither insists on a picture that can be decoded.
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n-picture";

// The sync service on loopback over TLS; each test sets how it answers.
class SyncService : public ::testing::Test {
 protected:
  SyncService() {
    http::TlsOptions o;
    o.CertificatePEM = pki_.cert_pem;
    o.PrivateKeyPEM = pki_.key_pem;
    auto tls = http::TlsConfig::New(o);
    EXPECT_TRUE(tls) << tls.error().Text();
    auto cfg = http::httptest::BasicConfig(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      ++hits_;
      // Filled by position: the order must match the fields of Seen, and as they are all strings a
      // swap would still compile. A body that cannot be read shows as "?", which keeps it apart
      // from an empty one.
      Seen seen{r.Method,
                r.URL.Path,
                r.Header.Get("Authorization"),
                r.Header.Get("Accept"),
                r.Header.Get("Content-Type"),
                r.Header.Get("Content-Length"),
                r.ReadAll().value_or("?")};
      std::function<void(http::ResponseWriter&)> answer;
      {
        // Copies answer_ under the lock and runs the copy after it, so that writing a large body
        // does not keep Last or Answer waiting.
        std::lock_guard lock(mu_);
        last_ = seen;
        answer = answer_;
      }
      // Until the first Answer the function is empty, and calling an empty std::function throws.
      if (answer) answer(w);
    }));
    cfg.TLS = tls.value_or(nullptr);
    // 4194304 bytes, twice kMaxPictureBytes, so the largest upload the client permits still
    // reaches the handler.
    cfg.MaxBodyBytes = 4 << 20;
    srv_ = std::make_unique<http::httptest::RunningServer>(cfg);
    origin_ = "https://" + srv_->addr();
  }

  Client NewClient() {
    // The server's certificate comes from pki_, so the matching CA has to be passed as a root for
    // the handshake to succeed.
    auto c = New(origin_, NewSender(5s, http::TransportOptions{.RootCAPEM = pki_.ca_pem}));
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  void Answer(int status, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& header = {}) {
    std::lock_guard lock(mu_);
    // Captures copies, since the handler runs this later, when the caller's temporary body and
    // header are gone.
    answer_ = [=](http::ResponseWriter& w) {
      for (const auto& [k, v] : header) w.Header().Set(k, v);
      w.WriteHeader(status);
      if (!body.empty()) (void)w.Write(body);
    };
  }

  struct Seen {
    std::string method, path, authorization, accept, contentType, contentLength, body;
  };
  Seen Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  http::httptest::TestPKI pki_ = http::httptest::MakePKI();
  std::unique_ptr<http::httptest::RunningServer> srv_;
  std::string origin_;
  // Atomic because the handler raises it without holding mu_ while the test reads it.
  std::atomic<int> hits_{0};
  std::mutex mu_;
  std::function<void(http::ResponseWriter&)> answer_;
  Seen last_;
};

TEST(Origin, OnlyBareHTTPSOriginsAreUsable) {
  // Blanks around the text, upper case and the final slash go; the port stays.
  auto ok = New(" HTTPS://Sync.Example.com:8443/ \n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Origin(), "https://sync.example.com:8443");
  EXPECT_EQ(ok->AvatarURL(), "https://sync.example.com:8443/api/v1/media/avatar");
  ASSERT_TRUE(New("https://sync.example.com"));

  struct Case {
    std::string origin;
    std::string reason;
  };
  // The reasons answer three questions: does the text have a scheme and a host, is it HTTPS
  // without user data, and does nothing follow the host. "https:opaque" fails the first because it
  // has a scheme but no host.
  for (const auto& c : std::vector<Case>{
           {"", "is not absolute"},
           {"sync.example.com", "is not absolute"},
           {"https:opaque", "is not absolute"},
           {"http://sync.example.com", "must be an HTTPS origin"},
           {"https://user:pw@sync.example.com", "must be an HTTPS origin"},
           {"https://sync.example.com/api", "must be a bare origin"},
           {"https://sync.example.com/?x=1", "must be a bare origin"},
           {"https://sync.example.com/#top", "must be a bare origin"},
       }) {
    auto got = New(c.origin);
    ASSERT_FALSE(got) << c.origin;
    EXPECT_TRUE(errors::Is(got.error(), kErrUnusableConfiguration)) << c.origin;
    EXPECT_EQ(got.error().Text(), "syncclient: unusable configuration: sync service URL " + c.reason) << c.origin;
  }
}

TEST_F(SyncService, ReadsReplacesAndDeletesTheAvatar) {
  Client client = NewClient();
  // The odd spelling tests how the media type is read: case, blanks and the parameter are dropped,
  // which leaves "image/png". The ETag keeps its quotes.
  Answer(200, std::string(kPNG), {{"Content-Type", " Image/PNG ; charset=binary"}, {"ETag", "\"v7\""}});
  auto avatar = client.GetAvatar(Context(), kCredential);
  ASSERT_TRUE(avatar) << avatar.error().Text();
  EXPECT_EQ(avatar->Bytes, kPNG);
  EXPECT_EQ(avatar->ContentType, "image/png");
  EXPECT_EQ(avatar->ETag, "\"v7\"");
  auto seen = Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/api/v1/media/avatar");
  EXPECT_EQ(seen.authorization, "Bearer VTT1.avatar-test");
  EXPECT_EQ(seen.accept, "application/json, image/png");

  Answer(200, R"({"sha256":"ab12","contentType":"image/png","width":256,"height":128})");
  auto up = client.PutAvatar(Context(), kCredential, kPNG);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->SHA256, "ab12");
  EXPECT_EQ(up->Width, 256);
  EXPECT_EQ(up->Height, 128);
  seen = Last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.contentType, "application/octet-stream");
  EXPECT_EQ(seen.contentLength, std::to_string(kPNG.size()));
  EXPECT_EQ(seen.body, kPNG);

  Answer(204, "");
  EXPECT_FALSE(client.DeleteAvatar(Context(), kCredential));
  EXPECT_EQ(Last().method, "DELETE");
}

TEST_F(SyncService, RefusalsCarryTheServiceCode) {
  Client client = NewClient();
  Answer(413, R"({"error":{"code":"media.too_large","params":{}}})", {{"Content-Type", "application/json"}});
  auto put = client.PutAvatar(Context(), kCredential, kPNG);
  ASSERT_FALSE(put);
  auto fault = AsFault(put.error());
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Status, 413);
  EXPECT_EQ(fault->Code, "media.too_large");
  EXPECT_EQ(put.error().Text(), "syncclient: service refused the request with status 413 and code media.too_large");

  Answer(502, "<html>bad gateway</html>");
  fault = AsFault(client.GetAvatar(Context(), kCredential).error());
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Status, 502);
  EXPECT_EQ(fault->Code, "upstream.refused");

  // Only 204 deletes.
  Answer(200, "");
  fault = AsFault(client.DeleteAvatar(Context(), kCredential));
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Status, 200);
  EXPECT_EQ(fault->Code, "upstream.refused");

  // An error answer above 64 KiB is not read.
  Answer(400, std::string(kMaxAnswerBytes + 1, 'e'));
  EXPECT_TRUE(errors::Is(client.DeleteAvatar(Context(), kCredential), kErrAnswerTooLarge));
  EXPECT_FALSE(AsFault(errors::New("other")));
}

TEST_F(SyncService, InvalidAnswersAreRefused) {
  Client client = NewClient();
  Answer(200, std::string(kPNG), {{"Content-Type", "image/jpeg"}});
  EXPECT_TRUE(errors::Is(client.GetAvatar(Context(), kCredential).error(), kErrInvalidAnswer));

  // Each body breaks one rule: an unknown field, an empty hash, another type, a zero width, a
  // negative height, and no JSON at all. The status is 200 throughout, so only the content can
  // cause the refusal.
  for (std::string body : {
           R"({"sha256":"ab","contentType":"image/png","width":1,"height":1,"extra":1})",
           R"({"sha256":"","contentType":"image/png","width":1,"height":1})",
           R"({"sha256":"ab","contentType":"image/jpeg","width":1,"height":1})",
           R"({"sha256":"ab","contentType":"image/png","width":0,"height":1})",
           R"({"sha256":"ab","contentType":"image/png","width":1,"height":-1})",
           R"(not json)",
       }) {
    Answer(200, body);
    auto got = client.PutAvatar(Context(), kCredential, kPNG);
    ASSERT_FALSE(got) << body;
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidAnswer)) << body << ": " << got.error().Text();
  }
}

TEST_F(SyncService, PictureLimitsHoldBothWays) {
  Client client = NewClient();
  Answer(200, R"({"sha256":"ab","contentType":"image/png","width":1,"height":1})");
  const std::string exact(kMaxPictureBytes, 'p');
  auto up = client.PutAvatar(Context(), kCredential, exact);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(Last().body.size(), exact.size());

  // The upload above has already raised hits_, so the check compares with this value and not with
  // zero.
  const int before = hits_;
  EXPECT_EQ(client.PutAvatar(Context(), kCredential, exact + "p").error(), kErrUploadTooLarge);
  EXPECT_EQ(hits_, before) << "refused before any request";

  Answer(200, exact, {{"Content-Type", "image/png"}});
  auto full = client.GetAvatar(Context(), kCredential);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->Bytes.size(), exact.size());
  // 2097153 and 4194304 bytes: one byte over the limit, and twice the limit.
  for (std::size_t size : {exact.size() + 1, exact.size() * 2}) {
    Answer(200, std::string(size, 'p'), {{"Content-Type", "image/png"}});
    auto big = client.GetAvatar(Context(), kCredential);
    ASSERT_FALSE(big);
    EXPECT_TRUE(errors::Is(big.error(), kErrAnswerTooLarge)) << size << ": " << big.error().Text();
  }
}

TEST_F(SyncService, RedirectsAreNeverFollowed) {
  Client client = NewClient();
  // The target lies on the same server, so a client that followed it would show up as a second hit
  // with the path /elsewhere. The 302 itself ends as kErrOtherOrigin.
  Answer(302, "", {{"Location", origin_ + "/elsewhere"}});
  auto got = client.GetAvatar(Context(), kCredential);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kErrOtherOrigin);
  EXPECT_EQ(hits_, 1) << "the redirect target was not asked";
  EXPECT_EQ(Last().path, "/api/v1/media/avatar");
}

TEST_F(SyncService, MissingCredentialFailsBeforeAnyRequest) {
  Client client = NewClient();
  // A default credential and a text without the tag both count as missing. All three methods have
  // to stop there, which hits_ at zero confirms.
  EXPECT_EQ(client.GetAvatar(Context(), syncauth::Credential()).error(), syncauth::kErrMissing);
  EXPECT_EQ(client.PutAvatar(Context(), syncauth::New("not-tagged"), kPNG).error(), syncauth::kErrMissing);
  EXPECT_EQ(client.DeleteAvatar(Context(), syncauth::Credential()), syncauth::kErrMissing);
  EXPECT_EQ(hits_, 0);
}

// A sender that answers as told, to shape answers no real server gives.
class FakeDoer : public Doer {
 public:
  // Keeps the request for the test to inspect and returns a copy of answer, which therefore has to
  // be set before the call.
  Result<http::ClientResponse> Do(const Context&, http::ClientRequest req) override {
    sent = req;
    return answer;
  }
  Result<http::ClientResponse> answer;
  http::ClientRequest sent;
};

TEST(Client, AnswersMustComeFromTheConfiguredOrigin) {
  auto doer = std::make_shared<FakeDoer>();
  auto client = New("https://sync.example.com", doer);
  ASSERT_TRUE(client);

  http::ClientResponse resp;
  resp.StatusCode = 204;
  resp.URL = net::ParseURL("https://SYNC.example.com/api/v1/media/avatar").value();
  doer->answer = resp;
  EXPECT_FALSE(client->DeleteAvatar(Context(), kCredential)) << "the host compares without case";
  EXPECT_EQ(doer->sent.URL.String(), "https://sync.example.com/api/v1/media/avatar");

  resp.URL = net::ParseURL("https://evil.example.com/api/v1/media/avatar").value();
  doer->answer = resp;
  EXPECT_EQ(client->DeleteAvatar(Context(), kCredential), kErrOtherOrigin);

  // This response carries no URL of the origin either, yet the error is kErrInvalidAnswer: the
  // status is judged first.
  doer->answer = http::ClientResponse{};  // no status: no answer at all
  EXPECT_EQ(client->DeleteAvatar(Context(), kCredential), kErrInvalidAnswer);

  doer->answer = Fail(errors::New("connection refused"));
  Error err = client->DeleteAvatar(Context(), kCredential);
  EXPECT_EQ(err.Text(), "syncclient: service did not answer: connection refused");
}

TEST(Client, PeersThatDoNotAnswerEndTheCall) {
  http::httptest::HostileListener resetting(http::httptest::HostileListener::Kind::kResetting);
  // No root CA is given, as the connection breaks before a certificate could matter. Only the
  // start of the text is compared, because the rest comes from the transport.
  auto client = New("https://" + resetting.addr(), NewSender(2s));
  ASSERT_TRUE(client);
  auto got = client->GetAvatar(Context(), kCredential);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("syncclient: service did not answer: "));

  http::httptest::HostileListener silent(http::httptest::HostileListener::Kind::kSilent);
  auto slow = New("https://" + silent.addr(), NewSender(300ms));
  ASSERT_TRUE(slow);
  auto t0 = Clock::now();
  // The sender's limit of 300 ms has to end this call; the 3 s bound leaves ten times that for a
  // slow machine. The error arrives wrapped, hence errors::Is.
  Error err = slow->DeleteAvatar(Context(), kCredential);
  EXPECT_TRUE(errors::Is(err, kDeadlineExceeded)) << err.Text();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_THAT(err.Text(), Not(HasSubstr("avatar-test")));
}

}  // namespace
}  // namespace veltrano::syncclient
