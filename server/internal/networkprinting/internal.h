// The stored records of local printing and the rules that bound, clone, read and write them. For the
// package and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/secret.h"
#include "base/time/time.h"
#include "server/internal/networkprinting/networkprinting.h"
#include "server/internal/repository/printing/key.h"

namespace veltrano::networkprinting {

inline constexpr std::string_view kIntentRefPrefix = "local-print-intent:";
inline constexpr std::string_view kDocumentRefPrefix = "local-print-document:";

// The stored state of one call; the latest journal entry under its reference counts.
struct intent {
  std::int64_t version = 1;
  Actor actor;  // the caller of "begin"
  Call call;    // as planned: action "begin", no result
  std::string digest;
  stations::PrintProfile profile;  // as accepted for the station
  std::vector<printing::Plan> plans;
  std::string state;  // "begun", "completed" or "cancelled"
  time::Time at;

  static void JsonFields(json::Fields<intent>& f);
};

// The stored state of one document of a call.
struct documentRecord {
  std::int64_t version = 1;
  Actor actor;
  std::string id;
  std::int64_t index = 0;
  std::string requestDigest;
  std::string documentDigest;
  printing::PreparedDocument facts;  // stored without the document bytes
  std::optional<networkprinting::Result> result;

  static void JsonFields(json::Fields<documentRecord>& f);
};

std::string intentRef(std::string_view callID);
std::string documentRef(std::string_view callID, std::int64_t index);

// At most limit bytes, valid UTF-8, no code point below U+0020 and no U+007F (C1 controls pass).
bool textBound(std::string_view text, std::size_t limit);
// A product payload: one object of exactly the string members "key" and "document" within their bounds,
// shorter than 2048 bytes in all.
bool validProduct(const json::RawMessage& raw);

// Strict decoding: not empty, at most limit bytes, one value with no unknown member and nothing after
// it. Every failure is errInvalidBoundedRequest.
template <class T>
[[nodiscard]] Error decodeWithin(std::string_view bytes, T& target, std::size_t limit) {
  if (bytes.empty() || bytes.size() > limit) return errInvalidBoundedRequest;
  if (json::Unmarshal(bytes, target, json::DecodeOptions::Strict(limit))) return errInvalidBoundedRequest;
  return Error();
}

// A deep copy through the canonical encoding (at most 65,536 bytes) and a strict decoding.
veltrano::Result<Call> cloneCall(const Call& call);

// Encodes the record and appends it to the journal under ref; an encoding that fails or is longer than
// limit is errInvalidBoundedRequest, the journal's error comes back unchanged. The encoding is wiped.
template <class T>
[[nodiscard]] Error appendJSONWithin(const Context& ctx, store::Store& store, const tenant::ID& tenant,
                                     std::string_view ref, std::size_t limit, const T& record) {
  auto encoded = json::Marshal(record);
  if (!encoded) return errInvalidBoundedRequest;
  secret::WipeOnExit wipe(*encoded);
  if (encoded->size() > limit) return errInvalidBoundedRequest;
  auto appended = store.Journal().Append(ctx, tenant, ref, *encoded);
  if (!appended) return appended.error();
  return Error();
}

// The call's intent as stored for the tenant, checked and with the station set from its actor.
veltrano::Result<intent> readIntentIn(const Context& ctx, store::Store& store, const tenant::ID& tenant,
                                      std::string_view callID);

// The print attempt key of id and the actor's device, workstation, user and generation. The call ID must
// pass its check as well as every document ID.
repository::printing::PrintAttemptKey attemptKey(std::string_view id, const Actor& actor);
// A copy of the facts without the document bytes, which are never copied.
printing::PreparedDocument factsWithoutBytes(const printing::PreparedDocument& facts);

// The code of a failure and whether it was stated: a print error's code unless it is "print.failed" or
// "print.agent_unreachable", an application error's code unless it is an "internal." one; anything
// else is an unstated "print.failed".
std::pair<std::string, bool> statedFailure(const Error& err);
// The "missing" text of a "shipping.recipient_incomplete" failure within 256 bytes; else empty.
std::string recipientReason(const Error& err);
// The result a failed preparation is stored with.
Result failureResult(const Error& err, bool chargeable);
// The facts the plan at index should have produced: no document, not simulated.
printing::PreparedDocument expectedFacts(std::int64_t index, const intent& in);

// The intent in a journal payload, checked as readIntentIn checks it.
veltrano::Result<intent> intentFrom(std::string_view payload, const tenant::ID& tenant, std::string_view callID);

// The key the outcome of the document at index is recorded under.
repository::printing::PrintAttemptKey receiptKey(std::int64_t index, const intent& in);

}  // namespace veltrano::networkprinting
