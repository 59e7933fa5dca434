/*
 * Sends one pairing request to the Server and turns whatever comes back into either a decoded
 * answer or an app error. sendNativePairingJSON checks clock, pending record and size before it
 * connects, then runs the call under a 15 s context. An answer goes through the size, media type
 * and status checks in that order; a 200 goes to the caller's decode function, another status to
 * nativePairingRemoteError. A call without an answer may be explained by checkServerReach, else by
 * nativePairingTransportError. Objects are read through nativePairingObject, so answers and
 * refusals meet the same strict rules.
 */
#include "server/app/pairing/pairing_exchange.h"

#include <charconv>
#include <chrono>
#include <memory>

#include "base/http/client.h"
#include "base/http/mediatype.h"
#include "base/log/log.h"
#include "base/text.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/version/version.h"

namespace veltrano::app {

namespace {

constexpr auto kCallLimit = std::chrono::seconds(15);
constexpr std::int64_t kMaxRetryAfterSeconds = 86400;

// A refusal is accepted only as a pair: "authz.forbidden" with 403 passes, the same code with 409
// does not. A code that the Server may newly send needs a row here, or it reaches the user as
// "internal.unavailable".
struct AcceptedCode {
  std::string_view code;
  int status;
};
constexpr AcceptedCode kAcceptedCodes[] = {
    {"auth.required", 401},
    {"auth.invalid_credentials", 401},
    {"auth.second_factor_required", 401},
    {"auth.second_factor_invalid", 401},
    {"auth.rate_limited", 429},
    {"authz.forbidden", 403},
    {"request.invalid_parameter", 400},
    {"resource.conflict", 409},
    {"network.instance_claimed", 409},
    {"client.update_required", 426},
    {"internal.timeout", 504},
    {"internal.unavailable", 503},
};

Error Unavailable() { return apperr::New("internal.unavailable"); }
Error InvalidParameter() { return apperr::New("request.invalid_parameter"); }

// The value of a decimal whole number (digits only), or none.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so "30s" ends before the "s" and is
  // refused. It would also read a minus sign, hence the check of the front; a number too large for
  // 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return n;
}

bool JSONMediaType(std::string_view content_type) {
  auto mt = http::ParseMediaType(content_type);
  if (!mt || mt->type != "application/json") return false;
  for (const auto& [name, value] : mt->params) {
    // A charset of UTF-8 in either letter case is the one parameter allowed; another parameter, or
    // another charset, refuses the answer.
    if (name != "charset" || !text::EqualFold(value, "utf-8")) return false;
  }
  return true;
}

}  // namespace

Result<NativePairingMembers> nativePairingObject(std::string_view bytes) {
  if (!text::ValidUTF8(bytes)) return Fail(Unavailable());
  json::ParseOptions opts = json::ParseOptions::Strict();
  opts.reject_duplicate_names = true;
  auto v = json::Parse(bytes, opts);
  if (!v || !v->IsObject()) return Fail(Unavailable());
  NativePairingMembers members;
  for (auto& m : v->Members()) members.emplace(m.name, std::move(m.value));
  return members;
}

std::optional<apperr::Params> nativePairingRetryParams(std::optional<std::int64_t> seconds) {
  // The limits are inclusive: 1 and 86400 pass, 0 and 86401 give none.
  if (!seconds || *seconds < 1 || *seconds > kMaxRetryAfterSeconds) return std::nullopt;
  return apperr::MustParams({{"retryAfterSeconds", *seconds}});
}

Error nativePairingRemoteError(int status, std::string_view body, std::string_view retryAfter) {
  auto outer = nativePairingObject(body);
  if (!outer) return Unavailable();
  auto error_member = outer->find("error");
  if (error_member == outer->end()) return Unavailable();
  // The inner object is written back to text so that it passes through the same strict reader as
  // the outer one.
  auto inner = nativePairingObject(json::Marshal(error_member->second).value_or(""));
  if (!inner) return Unavailable();
  auto code_member = inner->find("code");
  if (code_member == inner->end() || !code_member->second.IsString()) return Unavailable();
  std::string code = code_member->second.Text();
  // This must come before the table lookup: the renamed code then matches the row "auth.required"
  // with 401. With another status the code stays as it is, has no row and ends as
  // "internal.unavailable".
  if (code == "network.device_unpaired" && status == 401) code = "auth.required";
  bool accepted = false;
  for (const AcceptedCode& c : kAcceptedCodes) accepted = accepted || (c.code == code && c.status == status);
  if (!accepted) return Unavailable();
  if (code != "auth.rate_limited") return apperr::New(code);
  std::optional<std::int64_t> seconds = WholeNumber(retryAfter);
  // The header wins whenever it is a whole number, even one out of range: "0" hides a 60 in the
  // body and the error then carries no parameter. The body counts only for a missing or unreadable
  // header.
  if (!WholeNumber(retryAfter).has_value()) {
    if (auto params = inner->find("params"); params != inner->end() && params->second.IsObject()) {
      if (const json::Value* n = params->second.Find("retryAfterSeconds"); n != nullptr && n->IsNumber()) {
        if (auto value = n->Int64()) seconds = *value;
      }
    }
  }
  auto params = nativePairingRetryParams(seconds);
  if (!params) return apperr::New(code);
  return apperr::New(code).WithParams(std::move(*params));
}

Error nativePairingTransportError(const Context& ctx, const Error& failure) {
  if (ctx.Err() == kDeadlineExceeded || errors::Is(failure, kDeadlineExceeded)) return apperr::New("internal.timeout");
  return Unavailable();
}

Error sendNativePairingJSON(const Context& parent, const ClockFunc& now, std::string_view method, std::string_view path,
                            const std::string* request, const bootstrap::PairingPending& pending,
                            const std::function<Error(std::string_view body)>& decode, const DialFunc& dial) {
  if (!now) return Unavailable();
  // The clock is passed in, and a record that yields no server for that time ends the call before
  // a connection is opened.
  auto server = pending.CurrentServer(now());
  if (!server) return InvalidParameter();
  if (request != nullptr && request->size() > kMaxPairingRequestBytes) return InvalidParameter();

  auto [ctx, cancel] = WithTimeout(parent, kCallLimit);
  // Declared after cancel, so it runs first on every return below and ends the context while
  // cancel still exists.
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  std::string_view origin = server->Origin();
  // Avoids a double slash, since the path brings its own leading one.
  if (origin.ends_with('/')) origin.remove_suffix(1);
  auto req = http::NewClientRequest(method, std::string(origin) + std::string(path));
  if (!req) return InvalidParameter();
  // Secrets travel in these bodies (the instance secret, the poll secret, the user's password): the
  // client sends this one copy and wipes it, the caller wipes its own.
  if (request != nullptr) req->SecretBody = std::make_shared<std::string>(*request);
  req->Header.Set("Accept", "application/json");
  if (request != nullptr) req->Header.Set("Content-Type", "application/json");
  std::string authorization;
  secret::WipeOnExit wipe_authorization(authorization);
  // The bearer token goes out with this one method and path; the other calls carry no
  // Authorization header.
  if (method == "GET" && path == kPairingIdentityPath) {
    authorization = "Bearer " + std::string(pending.BearerToken());
    req->Header.Set("Authorization", authorization);
  }
  const std::string client_version = version::Current().Version;
  req->Header.Set(std::string(networkclient::kClientVersionHeader), client_version);

  auto pool = http::CertPool::FromPEM(server->CACertificatePEM());
  if (!pool) return InvalidParameter();
  // One byte past the limit tells a body that is too large from one that just fits.
  auto [transport, client] =
      newPairingClient(*pool, now, dial, kCallLimit, [](const Context&, int, const http::Header&) {
        return http::BodyLimit{.Max = static_cast<std::int64_t>(kMaxPairingAnswerBytes) + 1, .Truncate = true};
      });
  client.Timeout = kCallLimit;
  auto resp = client.Do(ctx, std::move(*req));
  transport->CloseIdleConnections();
  if (!resp) {
    const Error& failure = resp.error();
    // A body read error means that the Server had begun to answer, so the reach check is left out
    // for it.
    if (errors::As<http::BodyReadError>(failure) == nullptr) {
      // Both checks use parent, not ctx: after the call's own 15 s have run out, the caller may
      // still have time for a diagnosis.
      if (!callerGaveUp(parent)) {
        Error reach = checkServerReach(parent, server->Origin(), server->CACertificatePEM(), now, dial);
        // Only the network faults named in serverReachFault replace the call's error. If the
        // Server is found reachable, the original failure is logged and mapped below.
        if (serverReachFault(reach)) return reach;
      }
      log::Default().Warn("pairing: request to the Server failed", log::String("path", std::string(path)),
                          log::String("cause", failure.Text()));
    }
    return nativePairingTransportError(ctx, failure);
  }
  secret::WipeOnExit wipe_answer(resp->Body);
  // An answer that arrives after the context has ended is dropped, even if it is complete.
  if (ctx.Done()) return nativePairingTransportError(ctx, ctx.Err());
  // Checked before type and status, so an oversized refusal is also reported as too large and a
  // cut body is not parsed.
  if (resp->Body.size() > kMaxPairingAnswerBytes) return apperr::New("network.response_too_large");
  if (!JSONMediaType(resp->Header.Get("Content-Type"))) return Unavailable();
  if (resp->StatusCode == http::kStatusOK) return decode(resp->Body);
  Error refusal = nativePairingRemoteError(resp->StatusCode, resp->Body, resp->Header.Get("Retry-After"));
  auto app = apperr::From(refusal);
  log::Default().Warn("pairing: the Server refused a request", log::String("path", std::string(path)),
                      log::Int("status", resp->StatusCode),
                      log::String("serverVersion", resp->Header.Get(std::string(networkclient::kServerVersionHeader))),
                      log::String("clientVersion", client_version), log::String("code", app ? app->Code() : ""));
  return refusal;
}

}  // namespace veltrano::app
