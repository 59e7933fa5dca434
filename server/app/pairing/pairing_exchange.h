// The pairing calls of a workstation that has no device token yet: each over a connection that trusts
// only the CA of the pending record, under 15 s, with small limits and no redirects, its answers read
// strictly (a success with exactly the answer record's members, a refusal only with a known code and
// the status of that code).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/secret.h"
#include "server/app/pairing/pairing_reach.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/pairing.h"

namespace veltrano::app {

inline constexpr std::size_t kMaxPairingRequestBytes = 8192;
inline constexpr std::size_t kMaxPairingAnswerBytes = 8192;
inline constexpr std::string_view kPairingIdentityPath = "/api/v1/network-setup/identity";

// The members of one JSON object, by name as written: valid UTF-8, names unique without regard to
// case, nothing but white space after it; anything else is "internal.unavailable".
using NativePairingMembers = std::map<std::string, json::Value, std::less<>>;
Result<NativePairingMembers> nativePairingObject(std::string_view bytes);

// A success body with exactly the JSON names of the record's fields (compared exactly), decoded into it.
template <class T>
[[nodiscard]] Error decodeNativePairingResponse(std::string_view body, T& answer) {
  static_assert(json::IsRecord<T>, "the answer must be a record");
  auto members = nativePairingObject(body);
  if (!members) return apperr::New("internal.unavailable");
  std::size_t names = 0;
  for (const auto& field : json::FieldsOf<T>().Entries()) {
    if (field.name.empty() || field.name == "-") continue;
    ++names;
    if (!members->contains(field.name)) return apperr::New("internal.unavailable");
  }
  if (members->size() != names) return apperr::New("internal.unavailable");
  if (json::Unmarshal(body, answer)) return apperr::New("internal.unavailable");
  return {};
}

// {"retryAfterSeconds": n} for a whole number from 1 to 86400; none otherwise.
std::optional<apperr::Params> nativePairingRetryParams(std::optional<std::int64_t> seconds);
// The refusal a non-200 answer reports, or "internal.unavailable" when it is not a known one.
Error nativePairingRemoteError(int status, std::string_view body, std::string_view retryAfter);
// "internal.timeout" when the call's context ended by its deadline or the failure is one; else
// "internal.unavailable".
Error nativePairingTransportError(const Context& ctx, const Error& failure);

// The exchange behind sendNativePairing, with the request already encoded (null: no body); decode
// reads a 200 answer's body.
[[nodiscard]] Error sendNativePairingJSON(const Context& ctx, const ClockFunc& now, std::string_view method,
                                          std::string_view path, const std::string* request,
                                          const bootstrap::PairingPending& pending,
                                          const std::function<Error(std::string_view body)>& decode,
                                          const DialFunc& dial = dialTCP);

// One pairing call: request (null for none) as the JSON body, the answer decoded strictly into answer.
template <class Request, class Answer>
[[nodiscard]] Error sendNativePairing(const Context& ctx, const ClockFunc& now, std::string_view method,
                                      std::string_view path, const Request* request,
                                      const bootstrap::PairingPending& pending, Answer& answer,
                                      const DialFunc& dial = dialTCP) {
  if (!now) return apperr::New("internal.unavailable");
  if (auto server = pending.CurrentServer(now()); !server) return apperr::New("request.invalid_parameter");
  std::string body;
  secret::WipeOnExit wipe_body(body);
  if (request != nullptr) {
    auto text = json::Marshal(*request);
    if (!text) return apperr::New("request.invalid_parameter");
    body = std::move(*text);
    if (body.size() > kMaxPairingRequestBytes) return apperr::New("request.invalid_parameter");
  }
  return sendNativePairingJSON(
      ctx, now, method, path, request != nullptr ? &body : nullptr, pending,
      [&answer](std::string_view b) { return decodeNativePairingResponse(b, answer); }, dial);
}

}  // namespace veltrano::app
