// Installation dumps: every stored row of one or more scopes exactly as the store keeps it (sealed
// payloads, blind-index tokens, hash-chained journal rows), one JSON object per line, closed by a trailer
// with the row counts, the master-key identifiers and the SHA-256 of every byte before it. Nothing is
// opened or re-sealed: restored rows are readable only under the key that sealed them, so the caller
// compares the manifest's key identifiers with the installation's before restoring. The digest is
// unkeyed: it detects damage, not a deliberate edit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/time/time.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store::dump {

inline const Error kErrMismatch = errors::New("dump: the file does not match its own record of itself");
inline const Error kErrUnreadableFormat = errors::New("dump: unreadable format");

inline constexpr int kFormat = 1;
inline constexpr std::size_t kReadBuffer = 65536;
// The longest line, its line feed included: one hostile line must not exhaust memory.
inline constexpr std::size_t kMaxLineBytes = 167772160;

struct Manifest {
  int Format = 0;
  time::Time CreatedAt;
  std::vector<tenant::ID> Tenants{};
  // Rows outside dropped collections.
  std::int64_t Documents = 0;
  std::int64_t Indexes = 0;
  std::int64_t JournalRows = 0;
  std::vector<std::string> KeyIDs{};
};

// A dump that can be read twice: Rewind goes back to its first byte.
class Source : public io::Reader {
 public:
  [[nodiscard]] virtual Error Rewind() = 0;
};

// A Source over an open file descriptor, which stays the caller's.
class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  [[nodiscard]] Error Rewind() override;

 private:
  int fd_;
};

// Verifies the whole dump: besides counts, links and the digest, no document key or index entry twice
// in a scope, UTF-8 lines, no NUL in what the store keeps as text. The end of input before the trailer
// (an empty file too) is errors::kEOF itself; refusals of the content wrap kErrMismatch or
// kErrUnreadableFormat.
Result<Manifest> Inspect(io::Reader* reader);

// Verifies the dump, rewinds it and restores every scope's rows through the store's raw-row import, all
// in one transaction: on failure nothing is written. The writing pass repeats every test of the first
// and must end in the same trailer, and each scope's restored protocol must verify, before the
// transaction commits. The store must not retry the transaction.
Result<Manifest> Read(const Context& ctx, Source* source, store::Store* target);

namespace detail {
// Inspect and Read with another line limit, so that tests can reach it.
Result<Manifest> InspectWithLimit(io::Reader* reader, std::size_t max_line);
Result<Manifest> ReadWithLimit(const Context& ctx, Source* source, store::Store* target, std::size_t max_line);
}  // namespace detail

}  // namespace veltrano::store::dump
