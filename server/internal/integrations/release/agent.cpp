/*
 * Has release payloads signed by a signature agent reached over HTTP, and asks that agent who the
 * signer is. NewAgent checks the configured address once and derives the sign and identify
 * endpoints from it. SignRelease and SignerName both go through exchange, which adds the token and
 * a deadline and turns transport, status and decoding failures into a small set of fixed errors. A
 * signature is returned only after the answer has passed the checks against the payload that its
 * digest and certificate chain allow. The signer's name is taken from the certificate subject by
 * CommonNameOf, which also serves certificates stored earlier.
 */
#include "server/internal/integrations/release/agent.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/json/record.h"
#include "base/net/ip.h"
#include "base/text.h"
#include "server/internal/integrations/release/signer.h"

namespace veltrano::release {

// One shape for the answers of both endpoints: signing uses value, alg, digestB64 and the
// certificate fields, identifying uses ready and certSubject. ok and ready start as false, so an
// answer nobody filled in counts as a refusal.
struct Agent::Answer {
  bool ok = false;
  std::string code;
  std::string value;
  std::string alg;
  bool ready = false;
  std::string certSubject;
  std::string certSerial;
  std::vector<std::string> certChain;
  std::string digestB64;
  static void JsonFields(json::Fields<Answer>& f) {
    f.Field("ok", &Answer::ok);
    f.Field("code", &Answer::code);
    f.Field("value", &Answer::value);
    f.Field("alg", &Answer::alg);
    f.Field("ready", &Answer::ready);
    f.Field("certSubject", &Answer::certSubject);
    f.Field("certSerial", &Answer::certSerial);
    f.Field("certChain", &Answer::certChain);
    f.Field("digestB64", &Answer::digestB64);
  }
};

namespace {

struct SignBody {
  std::string payload;
  static void JsonFields(json::Fields<SignBody>& f) { f.Field("payload", &SignBody::payload); }
};

// Compares without regard to case or outer spaces, so " no_key " gives kErrNoCardStack. Unknown
// and empty codes become kErrAgentRefused, and the agent's own text never reaches the caller.
Error faultForCode(std::string_view code) {
  const std::string c = text::ToUpper(text::TrimSpace(code));
  if (c == "NO_HBA" || c == "AMBIGUOUS_HBA") return kErrNoCard;
  if (c == "NO_KEY" || c == "NO_PKCS11") return kErrNoCardStack;
  if (c == "PIN_ABORTED") return kErrPINAborted;
  if (c == "PIN_BLOCKED") return kErrCardBlocked;
  return kErrAgentRefused;
}

// Drops the zone and unwraps IPv4 addresses mapped into IPv6 first, so that those spellings of
// loopback count as well. A host that does not parse as an address is not loopback.
bool loopbackHost(std::string_view host) {
  auto addr = net::ParseAddr(host);
  return addr && addr->WithZone("").Unmap().IsLoopback();
}

// Every failure wraps kErrUnusableConfiguration, so callers can tell a bad setting from an agent
// that does not answer.
Result<std::string> agentEndpoint(std::string_view base, std::string_view word) {
  const std::string_view trimmed = text::TrimSpace(base);
  if (trimmed.empty()) return Fail(errors::Errorf("%w: no signature agent address", kErrUnusableConfiguration));
  auto u = net::ParseURL(trimmed);
  if (!u) return Fail(errors::Errorf("%w: the signature agent address is unreadable", kErrUnusableConfiguration));
  if (u->Host.empty()) {
    return Fail(errors::Errorf("%w: the signature agent address has no host", kErrUnusableConfiguration));
  }
  if (!u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty()) {
    return Fail(errors::Errorf("%w: the signature agent address must be a bare origin", kErrUnusableConfiguration));
  }
  const std::string scheme = text::ToLowerASCII(u->Scheme);
  // Plain http is accepted for loopback only, because the token and the payload would otherwise
  // cross a network unencrypted.
  if (scheme == "http") {
    if (!loopbackHost(u->Hostname())) {
      return Fail(errors::Errorf("%w: %q is not loopback, so it must be https", kErrUnusableConfiguration, u->Host));
    }
  } else if (scheme != "https") {
    return Fail(errors::Errorf("%w: the signature agent address must be http or https, got %q",
                               kErrUnusableConfiguration, scheme));
  }
  u->Scheme = scheme;
  return u->JoinPath({std::string(word)}).String();
}

// Sends through the project's HTTP client without following redirects (the token stays with the agent).
class ClientDoer final : public Doer {
 public:
  explicit ClientDoer(std::chrono::nanoseconds timeout) {
    http::TransportOptions opts;
    // Twice the limit that exchange applies, so a slightly oversized body still arrives and is
    // refused there. A larger one fails in the transport with kErrResponseTooLarge; both end as
    // kErrAgentUnreadable.
    opts.MaxResponseBytes = 2 * static_cast<std::int64_t>(kMaxAgentAnswerBytes);
    client_.Transport = std::make_shared<http::CurlTransport>(opts);
    client_.CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
      return http::kErrUseLastResponse;
    };
    client_.Timeout = timeout;
  }
  Result<http::ClientResponse> Do(const Context& ctx, http::ClientRequest req) override {
    return client_.Do(ctx, std::move(req));
  }

 private:
  http::Client client_;
};

// SHA-256 of the payload in Base64, the form in which the agent reports digestB64. The buffer fits
// the largest digest OpenSSL has; n is the length actually written, here 32.
std::string digestOf(std::string_view payload) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(payload.data(), payload.size(), md.data(), &n, EVP_sha256(), nullptr);
  return codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(md.data()), n));
}

}  // namespace

Result<std::shared_ptr<Agent>> NewAgent(std::string_view base, std::string token, std::shared_ptr<Doer> doer,
                                        std::chrono::nanoseconds timeout) {
  auto sign = agentEndpoint(base, "sign");
  if (!sign) return Fail(sign.error());
  auto identify = agentEndpoint(base, "identify");
  if (!identify) return Fail(identify.error());
  auto a = std::shared_ptr<Agent>(new Agent());
  a->sign_ = std::move(*sign);
  a->identify_ = std::move(*identify);
  a->token_ = std::move(token);
  // Zero and negative values select the default. This has to precede the next line, which passes
  // timeout_ to the client it creates; a doer handed in is bound only by the deadline that
  // exchange sets.
  a->timeout_ = timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::nanoseconds(kDefaultAgentTimeout);
  a->doer_ = doer ? std::move(doer) : std::make_shared<ClientDoer>(a->timeout_);
  return a;
}

// Sends one request and sorts the outcome: kErrAgentSilent when no answer came,
// kErrAgentUnreadable when one came but cannot be used, and otherwise the refusal or the decoded
// answer. An answer with ok = false is still returned, so callers must check it.
Result<Agent::Answer> Agent::exchange(const Context& parent, const std::string& method, const std::string& address,
                                      std::string body, std::chrono::nanoseconds deadline) {
  auto [ctx, cancel] = WithTimeout(parent, deadline);
  // Releases the timeout context on every way out, including the early returns.
  struct CancelOnExit {
    CancelFunc& c;
    ~CancelOnExit() { c(); }
  } cancelOnExit{cancel};
  auto req = http::NewClientRequest(method, address, std::move(body));
  if (!req) return Fail(errors::Errorf("%w: the request could not be built", kErrAgentUnreadable));
  if (method == "POST") req->Header.Set("Content-Type", "application/json");
  req->Header.Set("Accept", "application/json");
  if (!token_.empty()) req->Header.Set("X-Sign-Token", token_);
  auto resp = doer_->Do(ctx, std::move(*req));
  if (!resp) {
    // The agent did respond in these two cases, but the body broke off or was too long, so it is
    // not reported as silent.
    if (errors::As<http::BodyReadError>(resp.error()) || errors::Is(resp.error(), http::kErrResponseTooLarge)) {
      return Fail(kErrAgentUnreadable);
    }
    return Fail(kErrAgentSilent);
  }
  if (resp->Body.size() > kMaxAgentAnswerBytes) return Fail(kErrAgentUnreadable);
  Answer a;
  Error decoded = json::Unmarshal(resp->Body, a);
  // The body is decoded before the status is checked, because a refusal can carry a code: status
  // 409 with PIN_BLOCKED gives kErrCardBlocked, while an error page that is not JSON gives
  // kErrAgentRefused.
  if (resp->StatusCode != 200) return Fail(decoded ? kErrAgentRefused : faultForCode(a.code));
  if (decoded) return Fail(kErrAgentUnreadable);
  return a;
}

Result<batchproduction::QESResult> Agent::SignRelease(const Context& ctx, std::string_view payload) {
  if (payload.empty()) return Fail(kErrNothingToSign);
  auto body = json::Marshal(SignBody{std::string(payload)});
  if (!body) return Fail(errors::Errorf("%w: the request could not be built", kErrAgentUnreadable));
  auto a = exchange(ctx, "POST", sign_, std::move(*body), timeout_);
  if (!a) return Fail(a.error());
  // A status of 200 does not yet mean success; the agent can also refuse inside the answer.
  if (!a->ok) return Fail(faultForCode(a->code));
  if (text::TrimSpace(a->value).empty()) return Fail(kErrNoSignature);
  const std::string_view digest = text::TrimSpace(a->digestB64);
  if (!digest.empty()) {
    const std::string want = digestOf(payload);
    // The digest is optional and is checked only when sent. The lengths must be compared first, as
    // CRYPTO_memcmp reads want.size() bytes from both sides.
    if (digest.size() != want.size() || CRYPTO_memcmp(digest.data(), want.data(), want.size()) != 0) {
      return Fail(kErrDifferentPayload);
    }
  }
  batchproduction::QESResult r;
  r.Value = a->value;
  r.Algorithm = std::string(text::TrimSpace(a->alg));
  r.Container = signatures::Container::kRawPKCS11;
  // One filled field is enough to record a certificate, and its subject must then name a signer or
  // the call fails. Without any of them the result has neither certificate nor signer name.
  if (!a->certSubject.empty() || !a->certSerial.empty() || !a->certChain.empty()) {
    r.Certificate = signatures::Certificate{a->certSubject, a->certSerial, a->certChain};
    auto name = CommonNameOf(a->certSubject);
    if (!name) return Fail(name.error());
    r.SignerName = *name;
    // A value its own certificate refuses would read as invalid ever after: refuse it now.
    if (!r.Certificate->Chain.empty()) {
      // A check that could not be carried out is reported as an unreadable answer, one that ran
      // and failed as a signature over a different payload.
      auto verified = verifyCardValue(payload, r.Algorithm, r.Value, *r.Certificate);
      if (!verified) return Fail(kErrAgentUnreadable);
      if (!*verified) return Fail(kErrDifferentPayload);
    }
  }
  return r;
}

Result<std::string> Agent::SignerName(const Context& ctx) {
  auto a = exchange(ctx, "GET", identify_, "", kIdentifyTimeout);
  if (!a) return Fail(a.error());
  if (!a->ok) return Fail(faultForCode(a->code));
  // The agent answered properly but is not ready to sign, which is reported like a missing card
  // stack.
  if (!a->ready) return Fail(kErrNoCardStack);
  return CommonNameOf(a->certSubject);
}

// Splits the subject at commas and plus signs, then returns the first CN that is not blank. "O=A\,
// B+CN=Signer" becomes "O=A, B" and "CN=Signer" and gives "Signer". Parts without an equals sign
// are skipped, and kErrNoSigner is returned when no name is found.
Result<std::string> CommonNameOf(std::string_view subject) {
  std::vector<std::string> attributes(1);
  for (std::size_t i = 0; i < subject.size(); ++i) {
    const char c = subject[i];
    // The character after a backslash is taken literally, so an escaped comma does not split. A
    // backslash at the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < subject.size()) {
      attributes.back() += subject[++i];
    } else if (c == ',' || c == '+') {
      attributes.emplace_back();
    } else {
      attributes.back() += c;
    }
  }
  for (const std::string& attr : attributes) {
    const std::size_t eq = attr.find('=');
    if (eq == std::string::npos) continue;
    if (text::ToLowerASCII(text::TrimSpace(std::string_view(attr).substr(0, eq))) != "cn") continue;
    const std::string_view value = text::TrimSpace(std::string_view(attr).substr(eq + 1));
    if (!value.empty()) return std::string(value);
  }
  return Fail(kErrNoSigner);
}

Result<std::string> QESSignerName(const signatures::Certificate* certificate) {
  if (!certificate) return Fail(kErrNoSigner);
  return CommonNameOf(certificate->Subject);
}

}  // namespace veltrano::release
