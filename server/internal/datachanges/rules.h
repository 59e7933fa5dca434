// What a document of the store means for the change feed: which topics a write or delete of it moves,
// whether a rewrite changed anything a reader cares about, and which points in time found in it should
// later move a topic by themselves. Pure rules over collection, id and plain payload.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/time/time.h"

namespace veltrano::datachanges {

// Above this size an upstream-cache payload is never parsed to compare it.
inline constexpr std::size_t kMaxComparedCacheBytes = 1 << 20;

// Lease lengths after "claimedAt": process locks and order locks.
inline constexpr time::Duration kProcessLockLease = std::chrono::seconds(120);
inline constexpr time::Duration kOrderLockLease = std::chrono::seconds(300);

// The members that hold fetch times in copies of partner data.
inline constexpr std::string_view kFetchTimeMembers[] = {"fetchedAt", "FetchedAt", "LinesReadAt", "attemptedAt"};

// A point in time at which a topic moves by itself.
struct deadline {
  std::string_view topic;
  time::Time at;

  friend bool operator==(const deadline&, const deadline&) = default;
};

// The topics moved by a write or delete of the document; empty when it belongs to none.
std::vector<std::string_view> topicsFor(std::string_view collection, std::string_view id);

// The copies of partner data, which carry the times they were fetched.
bool isUpstreamCache(std::string_view collection);

// Whether two payloads of one document count as the same content: equal bytes; for upstream caches
// equal apart from fetch times; otherwise equal JSON values (literal numbers, member order ignored)
// once the members that only record housekeeping are left out. Undecodable payloads differ.
bool sameContent(std::string_view collection, std::string_view id, std::string_view oldPayload,
                 std::string_view newPayload);

// The payload with the value of every fetch-time member that is null or a text without escapes replaced
// by an empty text. Textual: the JSON is not parsed, and a member written with a space after its colon
// stays as it is.
std::string blankFetchTimes(std::string_view payload);

// Removes the fetch-time members from every object of v, at any depth.
void stripFetchTimes(json::Value& v);

// The lease end of an order lock; none for print leases, undecodable payloads, locks without a station
// or claim time, and every other collection.
std::optional<deadline> deadlineOf(std::string_view collection, std::string_view id, std::string_view payload);

// The expiry of every open candidate of a pairing-candidate pool; none when the pool does not decode.
std::vector<deadline> pairingCandidateDeadlines(std::string_view payload);

// Every deadline the document yields (both rules above).
std::vector<deadline> deadlinesFor(std::string_view collection, std::string_view id, std::string_view payload);

}  // namespace veltrano::datachanges
