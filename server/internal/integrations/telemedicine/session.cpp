#include "server/internal/integrations/telemedicine/session.h"

#include <algorithm>
#include <utility>

#include "base/panic.h"
#include "base/rand.h"
#include "base/text.h"
#include "server/internal/platform/sourceid/sourceid.h"

namespace veltrano::telemedicine {
namespace {

constexpr std::string_view kFingerprintLabel = "telemedicine";

// The fingerprints are compared only within this process, so a key of its own suffices and no stored
// or logged value can be tested against guessed passwords.
const std::string& fingerprintKey() {
  static const std::string key = [] {
    auto bytes = rand::Bytes(sourceid::kMinKeySize);
    if (!bytes) throw Panic("telemedicine: no random key for the login breaker: " + bytes.error().Text());
    return *bytes;
  }();
  return key;
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Host, cookies, breaker

std::string hostRef::get() const {
  std::lock_guard lock(mu_);
  return host_;
}

void hostRef::set(std::string host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

std::string sessionCookieName(std::string_view name) {
  for (std::string_view prefix : {"__Secure-", "__Host-", "next-auth.", "authjs."}) {
    if (hasPrefix(name, prefix)) name.remove_prefix(prefix.size());
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size() &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    name = name.substr(0, dot);
  }
  return std::string(name);
}

void cookieJar::merge(const http::Header& answer) {
  for (const std::string& line : answer.Values("Set-Cookie")) {
    std::string_view text = text::TrimSpace(line);
    text = text::TrimSpace(text.substr(0, text.find(';')));
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values[std::string(text.substr(0, eq))] = std::string(text);
  }
}

std::string cookieJar::header() const {
  std::string out;
  for (const auto& [name, text] : values) {
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

bool cookieJar::authenticated() const {
  return std::any_of(values.begin(), values.end(), [](const auto& entry) {
    const std::string name = sessionCookieName(entry.first);
    return name != "csrf-token" && name != "callback-url";
  });
}

std::string fingerprint(const Credentials& c) {
  return sourceid::Hex(sourceid::Sum(fingerprintKey(), kFingerprintLabel, {c.Host, c.Email, c.Password}));
}

Error loginBreaker::blockedBy(const Credentials& c, time::Time now) const {
  if (now.Before(lockedOutUntil)) return kErrTemporarilyBlocked;
  if (!refused.empty() && refused == fingerprint(c)) return kErrCredentialsRefused;
  return {};
}

void loginBreaker::record(const Credentials& c, const Error& result, time::Time now) {
  if (!result) {
    refused.clear();
    lockedOutUntil = {};
    return;
  }
  if (errors::Is(result, kErrCredentialsRefused)) refused = fingerprint(c);
  if (errors::Is(result, kErrTemporarilyBlocked)) lockedOutUntil = now + kLoginLockout;
}

// ---------------------------------------------------------------------------------------------------
// Requests

Credentials zeredivaSession::currentCredentials() {
  std::lock_guard lock(state);
  return creds;
}

time::Time zeredivaSession::nowTime() const { return now ? now() : time::Now(); }

void zeredivaSession::invalidate() {
  loggedIn = false;
  pharmacyID.clear();
}

Result<http::ClientResponse> zeredivaSession::doRequest(const Context& ctx, std::string_view method,
                                                        std::string_view path, std::string_view contentType,
                                                        std::optional<std::string> body, std::int64_t limit) {
  auto req = http::NewClientRequest(method, "https://" + address.get() + std::string(path), body.value_or(""));
  if (!req) return Fail(errors::Errorf("%w: unusable request", kErrNoAnswer));
  req->Header.Set("User-Agent", "Mozilla/5.0");
  req->Header.Set("Accept", "application/json");
  if (!contentType.empty()) req->Header.Set("Content-Type", std::string(contentType));
  if (!jar.empty()) req->Header.Set("Cookie", jar.header());
  auto answer = client->Do(withAnswerLimit(ctx, limit), std::move(*req));
  // The transport's own text stays out: it may name addresses and is of no use to the callers.
  if (!answer) return Fail(ctx.Err() ? ctx.Err() : kErrNoAnswer);
  if (limit >= 0 && answer->Body.size() > static_cast<std::size_t>(limit)) {
    answer->Body.resize(static_cast<std::size_t>(limit));
  }
  return answer;
}

Error zeredivaSession::call(const Context& ctx, std::string_view method, std::string_view path, std::int64_t limit,
                            bool probe, std::optional<std::string> body, const jsonTarget& target) {
  const std::string_view contentType = body ? "application/json" : "";
  auto answer = doRequest(ctx, method, path, contentType, std::move(body), limit);
  if (Error err = ctx.Err()) return err;
  if (!answer) return answer.error();
  jar.merge(answer->Header);
  const int status = answer->StatusCode;
  if (status >= 200 && status <= 299) {
    if (!target) return {};
    if (Error err = target(answer->Body)) return unexpectedJSONShape(err);
    return {};
  }
  switch (status) {
    case 401:
      if (!probe) invalidate();
      return kErrSessionRejected;
    case 403: return kErrViewRefused;
    case 404: return kErrNoSuchRecord;
    case 429: throttleFromAnswer(&*answer, answer->Body); return kErrRateLimited;
    default: return upstreamStatusError(status);
  }
}

Error zeredivaSession::schedule(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  if (!coordinator) return fn(ctx);
  return coordinator->Schedule(ctx, fn);
}

Error zeredivaSession::callJSONBody(const Context& ctx, std::string_view method, std::string_view path,
                                    std::optional<std::string> body, const jsonTarget& target) {
  return schedule(ctx, [&](const Context& c) { return call(c, method, path, kJSONAnswerLimit, false, body, target); });
}

Error zeredivaSession::getJSONProbe(const Context& ctx, std::string_view path, std::int64_t limit,
                                    const jsonTarget& target) {
  return schedule(ctx, [&](const Context& c) { return call(c, "GET", path, limit, true, std::nullopt, target); });
}

Error zeredivaSession::postEncodedProbe(const Context& ctx, std::string_view path, std::string body,
                                        const jsonTarget& target) {
  return renewingProbe(ctx, [&] {
    return schedule(ctx, [&](const Context& c) { return call(c, "POST", path, kJSONAnswerLimit, true, body, target); });
  });
}

Error zeredivaSession::getJSONRenewingProbe(const Context& ctx, std::string_view path, std::int64_t limit,
                                            const jsonTarget& target) {
  return renewingProbe(ctx, [&] { return getJSONProbe(ctx, path, limit, target); });
}

Error zeredivaSession::renewingProbe(const Context& ctx, const std::function<Error()>& fn) {
  Error err = fn();
  if (!errors::Is(err, kErrSessionRejected)) return err;
  const time::Time at = nowTime();
  if (probeRenewedAt.IsZero() || at - probeRenewedAt >= kProbeRenewalInterval) {
    // Set before the login, so that a login that keeps failing is not retried by every probe.
    probeRenewedAt = at;
    invalidate();
    if (Error loginErr = login(ctx)) return loginErr;
    err = fn();
    if (!errors::Is(err, kErrSessionRejected)) return err;
  }
  return upstreamStatusError(401);
}

Result<std::string> zeredivaSession::getRaw(const Context& ctx, std::string_view path, std::int64_t limit) {
  auto answer = doRequest(ctx, "GET", path, "", std::nullopt, limit);
  if (Error err = ctx.Err()) return Fail(err);
  if (!answer) return Fail(answer.error());
  jar.merge(answer->Header);
  switch (answer->StatusCode) {
    case 200: return std::move(answer->Body);
    case 404: return Fail(kErrNoSuchRecord);
    case 429: throttleFromAnswer(&*answer, answer->Body); return Fail(kErrRateLimited);
    default: return Fail(upstreamStatusError(answer->StatusCode));
  }
}

void zeredivaSession::throttleFromAnswer(const http::ClientResponse* answer, std::string_view body) {
  if (!coordinator) return;
  coordinator->ThrottleFor(coordinator->RetryAfter(answer ? &answer->Header : nullptr, body));
}

}  // namespace veltrano::telemedicine
