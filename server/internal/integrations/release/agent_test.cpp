/*
 * Runs the signature agent client against an HTTP server started inside the test and checks both
 * directions of the exchange. A test sets the next answer with answer(), calls SignRelease or
 * SignerName, and then compares the result with the answer, or the recorded request with what the
 * client should have sent. The address rules and the reading of distinguished names need no server
 * and are checked directly. One test signs with a real test key and certificate, so it depends on
 * the openssl tool being present.
 */
#include "server/internal/integrations/release/agent.h"

#include <array>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/http/httptest/httptest.h"
#include "server/internal/integrations/release/card_test.h"
#include "server/internal/integrations/release/signer.h"

namespace veltrano::release {
namespace {

// Hashes the payload with SHA-256 and encodes the 32 raw bytes, not their hex text, in Base64.
// This is the form in which the agent's digestB64 is expected.
std::string digestOf(std::string_view payload) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(payload.data(), payload.size(), md.data(), &n, EVP_sha256(), nullptr);
  return codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(md.data()), n));
}

// The stand-in agent: answers each request with what the test set, and keeps what it was sent.
struct StandIn {
  // Held by the handler for the whole exchange and by answer(), so a request never sees the new
  // status with the old body.
  std::mutex mu;
  int status = 200;
  std::string body;
  std::string path, token, contentType, sentBody;
  // Kept beside the token because an empty token text alone could not tell a missing header from
  // an empty one.
  bool tokenSent = false;

  // Declared after the fields its handler uses: members are destroyed in reverse order, so the
  // server goes first, while the mutex and the strings still exist.
  std::unique_ptr<http::httptest::RunningServer> server = std::make_unique<http::httptest::RunningServer>(
      http::httptest::BasicConfig(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
        std::lock_guard lock(mu);
        path = r.URL.Path;
        tokenSent = r.Header.Has("X-Sign-Token");
        token = r.Header.Get("X-Sign-Token");
        contentType = r.Header.Get("Content-Type");
        // A body that cannot be read is recorded as empty, so a comparison with the expected JSON
        // fails instead of the handler.
        auto b = r.ReadAll();
        sentBody = b ? *b : "";
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(status);
        (void)w.Write(body);
      })));
  // The path is appended as given; "/agent" stands for an agent mounted below a prefix, whose
  // signing address then ends in /agent/sign.
  std::string base(const std::string& path = "") const { return "http://" + server->addr() + path; }
  void answer(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
};

TEST(AgentAddress, LoopbackHTTPOrHTTPS) {
  struct Case {
    std::string base, sign, error;
  };
  // The accepted rows show the normal form: the scheme in lower case, blanks around the address
  // dropped, a trailing slash not doubled, and /a/../agent resolved to /agent before /sign is
  // added. The name localhost is refused over http because it is not a literal loopback address.
  for (const Case& c : std::vector<Case>{
           {"HTTP://127.0.0.1:7000", "http://127.0.0.1:7000/sign", ""},
           {"http://[::1]:7000", "http://[::1]:7000/sign", ""},
           {"http://[::ffff:127.0.0.1]:7000", "http://[::ffff:127.0.0.1]:7000/sign", ""},
           {"https://agent.example/agent/", "https://agent.example/agent/sign", ""},
           {" https://agent.example/a/../agent ", "https://agent.example/agent/sign", ""},
           {"", "", "release: unusable configuration: no signature agent address"},
           {"http://localhost:7000", "",
            R"(release: unusable configuration: "localhost:7000" is not loopback, so it must be https)"},
           {"http://10.0.0.5:7000", "",
            R"(release: unusable configuration: "10.0.0.5:7000" is not loopback, so it must be https)"},
           {"https://agent.example/?x=1", "",
            "release: unusable configuration: the signature agent address must be a bare origin"},
           {"https://agent.example/#f", "",
            "release: unusable configuration: the signature agent address must be a bare origin"},
           {"FTP://agent.example", "",
            R"(release: unusable configuration: the signature agent address must be http or https, got "ftp")"},
           {"127.0.0.1:7000", "", ""},
       }) {
    auto a = NewAgent(c.base, "");
    if (c.sign.empty()) {
      ASSERT_FALSE(a) << c.base;
      if (!c.error.empty()) {
        EXPECT_EQ(a.error().Text(), c.error) << c.base;
      }
      EXPECT_TRUE(errors::Is(a.error(), kErrUnusableConfiguration));
      continue;
    }
    ASSERT_TRUE(a) << c.base << ": " << a.error().Text();
    EXPECT_EQ((*a)->SignAddress(), c.sign);
  }
  EXPECT_EQ(NewAgent("https://agent.example/agent", "").value()->IdentifyAddress(),
            "https://agent.example/agent/identify");
}

TEST(Agent, SignsAndChecksWhatCameBack) {
  StandIn agent;
  const std::string payload = "release payload";
  auto a = NewAgent(agent.base("/agent"), "s3cret").value();
  // The algorithm and the digest carry blanks, and "extra" is a field the client does not know;
  // none of this may make the answer fail. The value's blanks, by contrast, must survive.
  agent.answer(200, R"({"ok":true,"value":" c2ln ","alg":" RSA-SHA256 ","digestB64":"  )" + digestOf(payload) +
                        R"(  ","extra":1})");
  auto r = a->SignRelease(Context(), payload);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Value, " c2ln ") << "the value is kept as sent";
  EXPECT_EQ(r->Algorithm, "RSA-SHA256");
  // The answer names no certificate, so the value is filed as a bare signature and the Certificate
  // stays empty.
  EXPECT_EQ(r->Container, signatures::Container::kRawPKCS11);
  EXPECT_FALSE(r->Certificate);
  EXPECT_EQ(agent.path, "/agent/sign");
  EXPECT_EQ(agent.token, "s3cret");
  EXPECT_EQ(agent.contentType, "application/json");
  EXPECT_EQ(agent.sentBody, R"({"payload":"release payload"})");

  // An empty token must leave the header out altogether. The result is ignored because just the
  // recorded request matters here.
  auto noToken = NewAgent(agent.base(), "").value();
  (void)noToken->SignRelease(Context(), payload);
  EXPECT_FALSE(agent.tokenSent);

  // Changes one Base64 character, so the text is still well formed but stands for another digest.
  // The choice between A and B guarantees a real change whatever the character was.
  std::string wrong = digestOf(payload);
  wrong[3] = wrong[3] == 'A' ? 'B' : 'A';
  struct Case {
    int status;
    std::string body;
    Error want;
  };
  // A status of 201 is a refusal even with ok set to true, and a readable code is used even under
  // status 500. Codes are matched without regard to case or surrounding blanks, so " pin_blocked "
  // gives kErrCardBlocked. An unknown or empty code falls back to kErrAgentRefused, and a serial
  // without a subject to kErrNoSigner.
  for (const Case& c : std::vector<Case>{
           {201, R"({"ok":true,"value":"c2ln"})", kErrAgentRefused},
           {500, R"({"ok":false,"code":" pin_blocked "})", kErrCardBlocked},
           {500, "plain text", kErrAgentRefused},
           {200, R"({"ok":false,"code":"NO_HBA"})", kErrNoCard},
           {200, R"({"ok":false,"code":"no_pkcs11"})", kErrNoCardStack},
           {200, R"({"ok":false,"code":"PIN_ABORTED"})", kErrPINAborted},
           {200, R"({"ok":false,"code":""})", kErrAgentRefused},
           {200, "not json", kErrAgentUnreadable},
           {200, R"({"ok":true,"value":"  "})", kErrNoSignature},
           {200, R"({"ok":true,"value":"c2ln","digestB64":")" + wrong + R"("})", kErrDifferentPayload},
           {200, R"({"ok":true,"value":"c2ln","certSerial":"42"})", kErrNoSigner},
       }) {
    agent.answer(c.status, c.body);
    auto got = a->SignRelease(Context(), payload);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), c.want) << c.status << " " << c.body << ": " << got.error().Text();
  }
  EXPECT_EQ(a->SignRelease(Context(), "").error(), kErrNothingToSign);
}

TEST(Agent, AValueItsOwnCertificateRefusesIsNeverFiled) {
  Card card("rsa:2048");
  if (!card.ok()) GTEST_SKIP() << "the openssl tool could not make a test certificate";
  StandIn agent;
  auto a = NewAgent(agent.base(), "").value();
  const std::string payload = "release payload";
  const std::string chain = "[\"" + card.certificate().Chain[0] + "\"]";
  // Keeps the certificate and its subject fixed, so that the three answers below differ just in
  // the value and the algorithm named.
  auto answer = [&](const std::string& value, const std::string& alg) {
    agent.answer(200, R"({"ok":true,"value":")" + value + R"(","alg":")" + alg +
                          R"(","certSubject":"CN=Dr. Anna Muster","certSerial":"1","certChain":)" + chain + "}");
  };
  answer(card.sign(payload, "sha256"), "RSA-SHA256");
  auto good = a->SignRelease(Context(), payload);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->SignerName, "Dr. Anna Muster");
  ASSERT_TRUE(good->Certificate);
  EXPECT_EQ(good->Certificate->Chain.size(), 1U);
  // No digestB64 is sent here, so the mismatch can only come to light by checking the signature
  // against the certificate.
  answer(card.sign("another payload", "sha256"), "RSA-SHA256");
  EXPECT_EQ(a->SignRelease(Context(), payload).error(), kErrDifferentPayload);
  // A signature over the right payload, accepted above as RSA-SHA256, must not pass under another
  // algorithm name.
  answer(card.sign(payload, "sha256"), "RSA-PSS-SHA256");
  EXPECT_EQ(a->SignRelease(Context(), payload).error(), kErrAgentUnreadable);
}

TEST(Agent, AnswersUpToOneMebibyte) {
  StandIn agent;
  auto a = NewAgent(agent.base(), "").value();
  const std::string head = R"({"ok":true,"value":"c2ln","alg":")";
  const std::string tail = R"("})";
  // The filler sits inside the alg text, so the JSON stays valid at either length and size alone
  // decides. Head and tail take 33 and 2 bytes, which leaves 1048541 of the 1048576 for filler.
  const std::string exact = head + std::string(kMaxAgentAnswerBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxAgentAnswerBytes);
  agent.answer(200, exact);
  EXPECT_TRUE(a->SignRelease(Context(), "p"));
  // One byte over the limit, with otherwise the same answer.
  agent.answer(200, head + std::string(kMaxAgentAnswerBytes - head.size() - tail.size() + 1, 'x') + tail);
  EXPECT_EQ(a->SignRelease(Context(), "p").error(), kErrAgentUnreadable);
}

TEST(Agent, IdentifiesTheReadyCard) {
  StandIn agent;
  auto a = NewAgent(agent.base(), "").value();
  // The JSON text holds two backslashes, which decode to one. The comma after Nord is therefore
  // escaped and does not end the O attribute.
  agent.answer(200, R"({"ok":true,"ready":true,"certSubject":"O=Nord\\, Ost,CN=Signer One"})");
  EXPECT_EQ(a->SignerName(Context()).value(), "Signer One");
  EXPECT_EQ(agent.path, "/identify");
  // An agent that answers well but is not ready counts as having no usable card stack, even though
  // no error code is sent.
  agent.answer(200, R"({"ok":true,"ready":false})");
  EXPECT_EQ(a->SignerName(Context()).error(), kErrNoCardStack);
  agent.answer(200, R"({"ok":false,"code":"AMBIGUOUS_HBA"})");
  EXPECT_EQ(a->SignerName(Context()).error(), kErrNoCard);

  // Nothing is expected to listen on port 1, so the connection itself fails and no answer arrives.
  auto silent = NewAgent("http://127.0.0.1:1", "").value();
  EXPECT_EQ(silent->SignerName(Context()).error(), kErrAgentSilent);
}

// Covers an escaped comma, a lower-case key with blanks around the equals sign, an empty first CN
// that is passed over, and "+" as a separator: "OU=A+CN=Plus" gives "Plus".
TEST(CommonName, FirstNonEmptyCommonName) {
  EXPECT_EQ(CommonNameOf("O=Nord\\, Ost,CN=Signer One").value(), "Signer One");
  EXPECT_EQ(CommonNameOf("O=X, cn = Anna Muster ").value(), "Anna Muster");
  EXPECT_EQ(CommonNameOf("CN=,CN=Second").value(), "Second");
  EXPECT_EQ(CommonNameOf("OU=A+CN=Plus").value(), "Plus");
  EXPECT_EQ(CommonNameOf("O=Apotheke").error(), kErrNoSigner);
  EXPECT_EQ(QESSignerName(nullptr).error(), kErrNoSigner);
  signatures::Certificate c{"CN=Dr. Anna", "1", {}};
  EXPECT_EQ(QESSignerName(&c).value(), "Dr. Anna");
}

}  // namespace
}  // namespace veltrano::release
