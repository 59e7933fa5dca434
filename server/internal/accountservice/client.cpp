// Construction, the faults, and the one transport every operation uses (roster, account and instance
// roads), with answer verification and the clock check.
#include <algorithm>
#include <ostream>

#include "agentkit/faultclass/faultclass.h"
#include "base/codec.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/net/url.h"
#include "base/text.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/platform/contextfault/contextfault.h"

namespace veltrano::accountservice {

namespace {

// The service's own vocabulary of instance codes, adopted when an answer names one.
bool IsInstanceCode(std::string_view code) {
  return code == kCodeInstanceUnknown || code == kCodeInstanceRejected || code == kCodeRequestStale ||
         code == kCodeNonceReused || code == kCodeFieldNotAllowed;
}

// {"code": …} or {"error": {"code": …}}; the inner code wins.
struct ErrorAnswer {
  struct Inner {
    std::string code;
    static void JsonFields(json::Fields<Inner>& f) { f.Field("code", &Inner::code); }
  };
  std::string code;
  Inner error;
  static void JsonFields(json::Fields<ErrorAnswer>& f) {
    f.Field("code", &ErrorAnswer::code);
    f.Field("error", &ErrorAnswer::error);
  }
};

// The codes an error answer names and whether the body could be read at all.
struct ErrorCodes {
  std::string inner;
  std::string outer;
  bool readable = false;
  // "error"."code" when not empty, else (where the route speaks it) "code".
  std::string Chosen(bool outer_too) const { return !inner.empty() ? inner : outer_too ? outer : ""; }
};

ErrorCodes ReadErrorCodes(std::string_view body) {
  ErrorAnswer a;
  if (body.empty() || json::Unmarshal(body, a)) return {};
  return {a.error.code, a.code, true};
}

// Retry-After as whole seconds of at least 1; anything else names no span.
time::Duration ParseRetryAfter(std::string_view header) {
  const std::string_view v = text::TrimSpace(header);
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return time::Duration::zero();
  }
  const std::int64_t n = std::stoll(std::string(v));
  if (n < 1) return time::Duration::zero();
  return std::chrono::seconds(n);
}

Error DefaultSleep(const Context& ctx, time::Duration d) {
  if (ctx.WaitFor(std::chrono::duration_cast<Clock::duration>(d))) return ctx.Err();
  return Error();
}

class HTTPSender final : public Doer {
 public:
  HTTPSender(std::chrono::nanoseconds timeout, std::int64_t max_response_bytes, http::TransportOptions transport) {
    // One byte beyond the cap is read so that the client can tell "too large" from "exactly the cap".
    const std::int64_t limit = max_response_bytes + 1;
    transport.ResponseBodyLimit = [limit](const Context&, int, const http::Header&) {
      return http::BodyLimit{limit, true};
    };
    client_.Transport = std::make_shared<http::CurlTransport>(std::move(transport));
    client_.CheckRedirect = CheckRedirect;
    client_.Timeout = timeout;
  }
  Result<http::ClientResponse> Do(const Context& ctx, http::ClientRequest req) override {
    return client_.Do(ctx, std::move(req));
  }

 private:
  http::Client client_;
};

constexpr std::size_t kMinSecretBytes = 32;
constexpr std::size_t kMaxRedirects = 4;

}  // namespace

// ---- Printed forms -----------------------------------------------------------------------------------

void to_json(json::Writer& w, const Secret&) { w.String("[redacted]"); }
Error from_json(const json::Value& j, Secret&, json::Decoder& d) { return d.TypeError(j, "licensing.Secret"); }
void PrintTo(const Secret& s, std::ostream* os) { *os << s.String(); }

void to_json(json::Writer& w, const PINCredentials&) { w.String("[redacted]"); }
Error from_json(const json::Value& j, PINCredentials&, json::Decoder& d) {
  return d.TypeError(j, "licensing.PINCredentials");
}
void PrintTo(const PINCredentials& c, std::ostream* os) { *os << c.String(); }

// ---- Faults ------------------------------------------------------------------------------------------

std::string Fault::Message() const {
  std::string text = "licensing: " + Code;
  if (Cause) text += ": " + Cause.Text();
  return text;
}

std::vector<Error> Fault::Causes() const {
  if (!Cause) return {};
  return {Cause};
}

Error NewFault(std::string_view code, Error cause) { return MakeError<Fault>(std::string(code), std::move(cause)); }

std::optional<std::string> CodeOf(const Error& err) {
  if (const Fault* f = errors::As<Fault>(err)) return f->Code;
  return std::nullopt;
}

bool IsUnreachable(const Error& err) {
  bool found = false;
  errors::Walk(err, [&](const Error& e) {
    if (const auto* f = dynamic_cast<const Fault*>(e.node()); f && f->Code == kCodeUnreachable) found = true;
    return !found;
  });
  return found;
}

// ---- Configuration -----------------------------------------------------------------------------------

Result<Secret> ParseSecret(std::string_view text) {
  auto bytes = codec::Base64URLDecode(text::TrimSpace(text));
  if (!bytes || bytes->size() < kMinSecretBytes) {
    return Fail(errors::Errorf("%w: %w", kErrUnusableConfiguration, kErrSecretForm));
  }
  return Secret(std::move(*bytes));
}

Result<KeySet> ParseKeySet(std::string_view text) {
  KeySet keys;
  int line_no = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = text::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    const auto sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) return Fail(errors::Errorf("licensing: key line %d has no key", line_no));
    const std::string id(line.substr(0, sp));
    auto key = codec::HexDecode(text::TrimSpace(line.substr(sp)));
    if (!key || key->size() != accountwire::kPublicKeySize) {
      return Fail(errors::Errorf("licensing: key %q is not a 32-byte key in hexadecimal", id));
    }
    if (!keys.emplace(id, std::move(*key)).second) return Fail(errors::Errorf("licensing: key %q is listed twice", id));
  }
  return keys;
}

std::shared_ptr<Doer> NewSender(std::chrono::nanoseconds timeout, std::int64_t max_response_bytes,
                                http::TransportOptions transport) {
  return std::make_shared<HTTPSender>(timeout, max_response_bytes, std::move(transport));
}

Error CheckRedirect(const http::ClientRequest& next, const std::vector<http::ClientRequest>& via) {
  if (via.empty()) return Error();
  const std::string host = text::ToLowerASCII(next.URL.Host);
  if (host != text::ToLowerASCII(via.front().URL.Host)) return errors::Errorf("%w: %s", kErrOtherHost, next.URL.Host);
  if (via.size() > kMaxRedirects) return kErrTooManyRedirects;
  return Error();
}

Result<std::shared_ptr<Client>> New(Config cfg) {
  auto unusable = [](std::string_view why) { return Fail(errors::Errorf("%w: %s", kErrUnusableConfiguration, why)); };
  const std::string_view raw = text::TrimSpace(cfg.BaseURL);
  if (raw.empty()) return unusable("the base URL is missing");
  auto u = net::ParseURL(raw);
  if (!u) return unusable("the base URL cannot be read");
  if (text::ToLowerASCII(u->Scheme) != "https") return unusable("the base URL is not https");
  if (u->Host.empty()) return unusable("the base URL has no host");
  if (!u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() || raw.find('#') != std::string_view::npos) {
    return unusable("the base URL carries a query or a fragment");
  }
  // Credentials in the URL would travel as basic authentication and show in every URL text.
  if (u->User.has_value()) return unusable("the base URL carries credentials");
  if (cfg.InstanceID.empty()) return unusable("the instance identifier is missing");
  if (cfg.Secret.IsZero()) return unusable("the instance secret is missing");
  if (cfg.Keys.empty()) {
    auto builtin = BuiltinKeys();
    if (!builtin) return Fail(errors::Errorf("%w: %w", kErrUnusableConfiguration, builtin.error()));
    cfg.Keys = std::move(*builtin);
  }
  if (cfg.Keys.empty()) return unusable("the key set is empty");
  for (const auto& [id, key] : cfg.Keys) {
    if (key.size() != accountwire::kPublicKeySize) {
      return Fail(errors::Errorf("%w: key %q is not 32 bytes", kErrUnusableConfiguration, id));
    }
  }

  auto c = std::shared_ptr<Client>(new Client());
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  c->base_ = "https://" + u->Host + path;
  c->base_host_ = text::ToLowerASCII(u->Host);
  c->instance_id_ = std::move(cfg.InstanceID);
  c->hostname_ = std::move(cfg.Hostname);
  c->version_ = std::move(cfg.Version);
  c->channel_ = std::move(cfg.Channel);
  c->secret_ = std::move(cfg.Secret);
  c->keys_ = std::move(cfg.Keys);
  c->timeout_ = cfg.Timeout > time::Duration::zero() ? cfg.Timeout : kDefaultTimeout;
  c->attempts_ = cfg.Attempts > 0 ? cfg.Attempts : kDefaultAttempts;
  c->backoff_ = cfg.Backoff > time::Duration::zero() ? cfg.Backoff : kDefaultBackoff;
  c->max_response_bytes_ = cfg.MaxResponseBytes > 0 ? cfg.MaxResponseBytes : kDefaultMaxResponseBytes;
  c->max_clock_skew_ = cfg.MaxClockSkew > time::Duration::zero() ? cfg.MaxClockSkew : kDefaultMaxClockSkew;
  c->now_ = cfg.Now ? std::move(cfg.Now) : [] { return time::Now(); };
  c->rand_ = cfg.Rand ? std::move(cfg.Rand) : rand::SystemSource();
  c->sleep_ = cfg.Sleep ? std::move(cfg.Sleep) : SleepFn(DefaultSleep);
  c->http_ = cfg.HTTP ? std::move(cfg.HTTP) : NewSender(c->timeout_, c->max_response_bytes_);
  return c;
}

// ---- Transport ---------------------------------------------------------------------------------------

Result<std::string> Client::Retry(
    const Context& ctx, int attempts,
    const std::function<Result<std::string>(const Context& attempt_ctx, bool& final)>& run) const {
  Error last;
  for (int i = 1; i <= attempts; ++i) {
    if (Error err = ctx.Err()) return Fail(NewFault(kCodeUnreachable, err));
    if (i >= 2) {
      const auto pause = backoff_ * (std::int64_t{1} << std::min(i - 2, 8));
      if (Error err = sleep_(ctx, pause)) return Fail(NewFault(kCodeUnreachable, err));
    }
    auto [attempt_ctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout_));
    bool final = false;
    auto answer = run(attempt_ctx, final);
    cancel();
    if (answer) return answer;
    last = answer.error();
    if (final || CodeOf(last) != kCodeUnreachable) break;
  }
  return Fail(last);
}

Result<std::string> Client::Send(const Context& caller, const Context& attempt_ctx, Road road, std::string_view route,
                                 const std::string& body, const std::string& mac, const profileauth::Credential* bearer,
                                 bool& final) const {
  const bool roster = road == Road::kRoster;
  auto req = http::NewClientRequest("POST", base_ + std::string(route), body);
  if (!req) {
    if (road == Road::kAccount) {
      return Fail(NewFault(kCodeResponseInvalid, errors::New("the sign-in request could not be built")));
    }
    return Fail(NewFault(kCodeRequired, req.error()));
  }
  req->Header.Set("Content-Type", "application/json");
  req->Header.Set("Accept", "application/json");
  req->Header.Set("Content-Length", std::to_string(body.size()));
  if (road == Road::kAccount) {
    if (bearer) {
      if (Error err = bearer->Authorize(&*req)) return Fail(NewFault(kCodeResponseInvalid, err));
    }
  } else {
    req->Header.Set(std::string(kMACHeader), codec::Base64URLEncode(mac));
  }

  auto resp = http_->Do(attempt_ctx, std::move(*req));
  if (!resp) {
    Error cause = resp.error();
    const bool broke = errors::As<http::BodyReadError>(cause) != nullptr;
    // This attempt's own deadline, while the caller still waits, is the service not answering in time.
    if (!caller.Err() && (errors::Is(attempt_ctx.Err(), kDeadlineExceeded) || errors::Is(cause, kDeadlineExceeded))) {
      cause = faultclass::MarkEnvironment(cause);
    }
    if (roster) {
      return Fail(NewFault(kCodeUnreachable, broke ? errors::Errorf("the answer broke off: %w", cause) : cause));
    }
    const char* marker = broke ? "the licence server's answer broke off" : "the licence server did not answer";
    return Fail(NewFault(kCodeUnreachable, contextfault::Wrap(errors::New(marker), cause)));
  }

  const std::string host = text::ToLowerASCII(resp->URL.Host);
  if (host != base_host_) {
    return Fail(NewFault(kCodeResponseInvalid,
                         roster ? errors::Errorf("%w: %s", kErrOtherHost, resp->URL.Host) : kErrOtherHost));
  }

  const int status = resp->StatusCode;
  std::string answer = std::move(resp->Body);
  if (static_cast<std::int64_t>(answer.size()) > max_response_bytes_) {
    if (status == 200 || (!roster && status == 204)) {
      return Fail(NewFault(kCodeResponseInvalid,
                           errors::Errorf("%w: it exceeds %d bytes", kErrAnswerTooLarge, max_response_bytes_)));
    }
    answer.clear();
  }

  if (roster) {
    if (status == 200) return answer;
    const ErrorCodes codes = ReadErrorCodes(answer);
    const std::string code = codes.Chosen(true);
    if (status == 403 && codes.inner == kCodeForbidden)
      return Fail(MakeError<AccountFault>(std::string(kCodeForbidden), 403));
    std::string chosen;
    if (IsInstanceCode(code)) {
      chosen = code;
    } else if (codes.readable && !code.empty() && status < 500 && status != 429) {
      chosen = kCodeInstanceRejected;
    } else {
      chosen = kCodeUnreachable;
    }
    Error cause = errors::Errorf("licence server answered %d %s", status, http::StatusText(status));
    if (chosen == kCodeUnreachable && (status == 429 || status >= 500)) cause = faultclass::MarkEnvironment(cause);
    return Fail(NewFault(chosen, cause));
  }

  if (status == 200 || status == 204) return answer;
  if (status < 500) {
    std::string code = ReadErrorCodes(answer).Chosen(road == Road::kInstance);
    if (road == Road::kInstance && IsInstanceCode(code)) {
      return Fail(NewFault(code, errors::Errorf("licence server answered %d", status)));
    }
    if (code.empty()) code = kCodeRefused;
    return Fail(MakeError<AccountFault>(std::move(code), status, ParseRetryAfter(resp->Header.Get("Retry-After"))));
  }
  // The account routes never repeat a call the service answered.
  if (road == Road::kAccount) final = true;
  return Fail(
      NewFault(kCodeUnreachable, faultclass::MarkEnvironment(errors::Errorf("licence server answered %d", status))));
}

Result<std::string> Client::PostRoster(const Context& ctx, std::string_view route, const Builder& build) const {
  return Retry(ctx, attempts_, [&](const Context& attempt_ctx, bool& final) -> Result<std::string> {
    auto signed_body = build();
    if (!signed_body) return Fail(signed_body.error());
    return Send(ctx, attempt_ctx, Road::kRoster, route, signed_body->body, signed_body->mac, nullptr, final);
  });
}

Result<std::string> Client::PostAccount(const Context& ctx, std::string_view route, const std::string& body,
                                        const profileauth::Credential* bearer) const {
  return Retry(ctx, attempts_, [&](const Context& attempt_ctx, bool& final) {
    return Send(ctx, attempt_ctx, Road::kAccount, route, body, "", bearer, final);
  });
}

Result<std::string> Client::PostSigned(const Context& ctx, std::string_view route, const Builder& build,
                                       int attempts) const {
  return Retry(
      ctx, attempts > 0 ? attempts : attempts_, [&](const Context& attempt_ctx, bool& final) -> Result<std::string> {
        auto signed_body = build();
        if (!signed_body) return Fail(signed_body.error());
        return Send(ctx, attempt_ctx, Road::kInstance, route, signed_body->body, signed_body->mac, nullptr, final);
      });
}

// ---- Answer checks -----------------------------------------------------------------------------------

Error Client::VerifySigned(std::string_view key_id, const std::function<Error(std::string_view key)>& verify) const {
  auto coded = [](const Error& err) {
    if (errors::Is(err, accountwire::kErrNonceMismatch)) return NewFault(kCodeNonceMismatch, err);
    if (errors::Is(err, accountwire::kErrSignature) || errors::Is(err, accountwire::kErrInvalidKey) ||
        errors::Is(err, kErrNoTrustedKey)) {
      return NewFault(kCodeSignatureInvalid, err);
    }
    return NewFault(kCodeResponseInvalid, err);
  };
  if (keys_.empty()) return coded(kErrNoTrustedKey);
  if (auto it = keys_.find(std::string(key_id)); it != keys_.end()) {
    if (Error err = verify(it->second)) return coded(err);
    return Error();
  }
  for (const auto& [id, key] : keys_) {
    Error err = verify(key);
    if (!err) return Error();
    if (!errors::Is(err, accountwire::kErrSignature)) return coded(err);
  }
  return coded(accountwire::kErrSignature);
}

Error Client::CheckClock(const accountwire::Time& server_time) const {
  const accountwire::Time now = accountwire::NewTime(now_());
  time::Duration diff = now.Sub(server_time);
  if (diff < time::Duration::zero()) diff = -diff;
  if (diff <= max_clock_skew_) return Error();
  return NewFault(kCodeClockSkew,
                  errors::Errorf("licence server clock differs by %s, tolerated is %s", diff, max_clock_skew_));
}

}  // namespace veltrano::accountservice
