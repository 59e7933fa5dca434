// The journal's chain and sealing, shared by the journal operations and by row export and import.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/pool.h"

namespace veltrano::store::postgres {

// The cipher purpose of journal entries and the blind-index field of their references.
inline constexpr std::string_view kJournalPurpose = "journal/protocol";
inline constexpr std::string_view kJournalRefField = "journal-ref";

// The PrevHash of entry 1: SHA-256 of the fixed genesis label.
const Bytes& genesisHash();

// SHA-256 over the chain tag, the framed previous hash, tenant, the sequence number, the framed plain
// reference, payload and creation time (UTC, six fraction digits). Framing is an 8-byte big-endian length.
Bytes chainHash(std::string_view prevHash, const tenant::ID& tenant, const JournalEntry& entry);

struct sealedJournalEntry {
  Bytes sealed;
  std::string refToken;
};
// Frames the reference and payload, seals them under "journal/protocol" and computes the reference token.
Result<sealedJournalEntry> sealJournalEntry(const Database& db, const tenant::ID& tenant, std::string_view ref,
                                            std::string_view payload);

// Opens a stored row into the entry it holds.
Result<JournalEntry> journalEntry(const Database& db, const tenant::ID& tenant, std::int64_t seq,
                                  std::string_view sealed, std::string_view prevHash, std::string_view hash,
                                  std::int64_t createdMicros);

// The tenant's newest entry; "%w: empty journal" around kErrNotFound when there is none.
Result<JournalEntry> readHead(const Context& ctx, Querier& q, const Database& db, const tenant::ID& tenant);

}  // namespace veltrano::store::postgres
