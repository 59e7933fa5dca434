// Test support: backup files in memory, read back in small pieces, and their digest renewed after an edit.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/io.h"
#include "server/internal/store/sqlbackup/restore.h"
#include "server/internal/store/store.h"

namespace veltrano::store::sqlbackup::filetest {

// Takes everything and never fails, for tests that need a finished file and no write errors.
class stringWriter : public io::Writer {
 public:
  Result<std::size_t> Write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return data.size();
  }
  std::string text;
};

// Hands out the text chunk bytes at a time, so that lines cross reads.
class stringReader : public ReadCloser {
 public:
  explicit stringReader(std::string text, std::size_t chunk = 7) : text_(std::move(text)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // The end is reported by a read of its own, after the last bytes were handed out. An empty
    // text gives it on the first call.
    if (pos_ == text_.size()) return Fail(errors::kEOF);
    // A text of 10 bytes with chunk 7 and a larger buffer arrives as 7 bytes, then 3, then the
    // end.
    const std::size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    text_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }
  Error Close() override { return Error(); }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

inline std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The file with its digest line computed anew over everything before it.
inline std::string renew(const std::string& file) {
  // Searches from the end, so the same characters inside a payload do not cut the file short.
  const std::string body = file.substr(0, file.rfind("-- sha256: "));
  return body + "-- sha256: " + sha256Hex(body) + "\n";
}

// Changes the first occurrence only. A missing pattern fails the test, so an edit that did nothing
// cannot pass unnoticed.
inline std::string replaceOnce(std::string s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// UpdatedAt has digits below the microsecond, so a file written from it shows whether they are cut
// or rounded.
inline store::PlainDocument document(const Collection& c, std::string id, std::string payload,
                                     std::int64_t version = 1) {
  store::PlainDocument d;
  d.Collection = c;
  d.ID = std::move(id);
  d.Payload = std::move(payload);
  d.Version = version;
  d.CreatedAt = time::Date(2025, 1, 2, 3, 4, 5, 6000);
  d.UpdatedAt = time::Date(2025, 12, 31, 23, 59, 59, 999999999);
  return d;
}

// prev and hash are fill bytes, each repeated to 32 bytes. Nothing is computed from the payload,
// so entries form a chain only if the caller passes one entry's hash as the next one's prev.
inline store::JournalEntry entry(std::int64_t seq, std::string ref, std::string payload, char prev, char hash) {
  store::JournalEntry e;
  e.Seq = seq;
  e.Ref = std::move(ref);
  e.Payload = std::move(payload);
  e.PrevHash = std::string(32, prev);
  e.Hash = std::string(32, hash);
  e.CreatedAt = time::Date(2025, 6, 1, 8, 0, 0, 1500);
  return e;
}

}  // namespace veltrano::store::sqlbackup::filetest
