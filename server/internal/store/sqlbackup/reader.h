// Reading a backup: one pass that tests every line against the form the writer produces, ties counts and
// links together and compares the SHA-256 digest of the last line, handing documents and protocol entries
// to a visitor as it goes. The digest detects damage only: anyone who edits a file can renew it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/errors.h"
#include "base/io.h"
#include "server/internal/store/sqlbackup/format.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store::sqlbackup {

inline const Error kErrOtherPharmacy = errors::New("sqlbackup: the backup belongs to another pharmacy");

// The smallest buffer the reader reads through.
inline constexpr std::size_t kReadBuffer = 1048576;

// Index rows wait in memory for their documents, so their number is bounded whatever a header declares.
// The largest pharmacy planned for (some 100,000 orders a year, kept for ten years, about four indexed
// records per order) writes about 4,000,000 index rows; twice that is accepted.
inline constexpr std::int64_t kMaxIndexRows = 8000000;

// Reads in a row that give neither data nor the end before a buffered read gives up.
inline constexpr int kMaxEmptyReads = 100;
inline const Error kErrNoProgress =
    errors::New("sqlbackup: no progress: the input gave neither data nor its end, read after read");

// What a read feeds: documents in file order, each with its index entries, then the protocol entries in
// sequence order. Rows arrive before the end of the file is verified; whoever stores them must be able
// to undo that when the read fails later.
class Visitor {
 public:
  virtual ~Visitor() = default;
  [[nodiscard]] virtual Error Document(const store::PlainDocument& doc) = 0;
  [[nodiscard]] virtual Error JournalEntry(const store::JournalEntry& entry) = 0;
};

// A reader with a buffer in front; the backup reader uses one it is given when its buffer is large
// enough.
class BufferedReader : public io::Reader {
 public:
  explicit BufferedReader(io::Reader& in, std::size_t size = kReadBuffer) : in_(in), buf_(size) {}
  Result<std::size_t> Read(std::span<char> out) override;
  // The buffered bytes, filling the buffer first when it is empty; kEOF at the end of the input,
  // kErrNoProgress after kMaxEmptyReads reads without a byte.
  Result<std::string_view> Peek();
  void Consume(std::size_t n) { start_ += n; }
  std::size_t Size() const { return buf_.size(); }

 private:
  io::Reader& in_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
};

// Reads and verifies a whole backup; visitor may be null. On failure the header is empty.
Result<Header> Read(io::Reader& input, Visitor* visitor);
// Read without a visitor, and the backup must belong to the pharmacy.
Result<Header> Check(io::Reader& input, const tenant::ID& pharmacy);

// The collection of a name in a backup: dropped names are accepted and marked, declared names unless they
// are the journal, anything else refused.
struct documentCollectionResult {
  store::Collection collection;
  bool dropped = false;
  bool acceptable = false;
};
documentCollectionResult documentCollection(std::string_view name);

namespace detail {
// Read with other limits, so that tests can reach them.
Result<Header> ReadWithLimit(io::Reader& input, Visitor* visitor, std::size_t maxLine,
                             std::int64_t maxIndexRows = kMaxIndexRows);
}  // namespace detail

}  // namespace veltrano::store::sqlbackup
