// The proofs a server recovery rests on: the digest of a private dump file, a dump reader that hashes
// and bounds every pass over the file, the master key and scopes a dump names, and the store fingerprint:
// one SHA-256 over a canonical line stream of every row of the installation's scopes, computed from the
// database or from a dump replayed into a store that digests instead of writing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/time/time.h"
#include "server/app/native/native_config.h"
#include "server/internal/store/dump/dump.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline const Error kErrRecoveryChanged =
    errors::New("restore: operational records have changed since the selected backup");
inline const Error kErrRecoveryTooLarge =
    errors::New("restore: backup or retained security snapshot exceeds the supported size");
inline const Error kErrDumpOtherKey = errors::New("app: the dump was sealed under a different master key");
inline const Error kErrNoDatabaseToVerify = errors::New("restore: no database to verify");
inline const Error kErrRowsUnverifiable = errors::New("restore: stored rows cannot be verified");
inline const Error kErrProtocolUnverified = errors::New("restore: protocol verification failed");
inline const Error kErrDocumentUnverifiable = errors::New("restore: a stored document could not be verified");

// Per pass over a dump: 1 GiB, and 64 MiB per line without its line feed.
inline constexpr std::int64_t kRecoveryPassLimit = 1073741824;
inline constexpr std::int64_t kRecoveryLineLimit = 67108864;

// A running SHA-256.
class sha256Sum {
 public:
  sha256Sum();
  ~sha256Sum();
  sha256Sum(const sha256Sum&) = delete;
  sha256Sum& operator=(const sha256Sum&) = delete;
  void add(std::string_view data);
  // The digest of what was added so far; adding may go on.
  std::string sum() const;
  void reset();

 private:
  EVP_MD_CTX* md_;
};

// The canonical line stream: one JSON array and a line feed per entry, HTML-safe escaping, integers in
// decimal, byte strings in padded standard Base64 (absent ones as null), times in UTC RFC 3339 with at
// most nine fraction digits and no trailing zeros.
class canonicalLineWriter {
 public:
  using Bytes = std::optional<std::string_view>;
  explicit canonicalLineWriter(std::function<void(std::string_view line)> out) : out_(std::move(out)) {}
  void scope(const tenant::ID& scope);
  void document(std::string_view collection, std::string_view id, Bytes payload, std::int64_t version,
                time::Time created, time::Time updated);
  void index(std::string_view collection, std::string_view id, std::string_view field, std::string_view token);
  void journal(std::int64_t seq, std::string_view ref, Bytes payload, Bytes previous, Bytes hash, time::Time created);

  void document(const store::RawDocument& d);
  void index(const store::RawIndexEntry& e);
  void journal(const store::RawJournalRow& r);

 private:
  void begin(std::string_view entry);
  void text(std::string_view s);
  void integer(std::int64_t v);
  void bytes(const Bytes& b);
  void instant(time::Time t);
  void end();

  std::function<void(std::string_view)> out_;
  std::string line_;
};

// A reader that fails with the context's error once the context has ended.
class backupContextReader final : public io::Reader {
 public:
  backupContextReader(const Context& ctx, io::Reader& in) : ctx_(ctx), in_(in) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  const Context& ctx_;
  io::Reader& in_;
};

// One dump file read through a running hash and the per-pass limits; rewinding restarts both.
class serverRestoreArchive final : public store::dump::Source {
 public:
  serverRestoreArchive(const Context& ctx, int fd, std::int64_t passLimit = kRecoveryPassLimit,
                       std::int64_t lineLimit = kRecoveryLineLimit)
      : ctx_(ctx), fd_(fd), passLimit_(passLimit), lineLimit_(lineLimit) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  Result<std::int64_t> Seek(std::int64_t offset, int whence);
  [[nodiscard]] Error Rewind() override;
  // Reads the rest and compares the pass's digest with the expected one.
  [[nodiscard]] Error verify();
  std::string sum() const { return sum_.sum(); }
  void expect(std::string digest) { expected_ = std::move(digest); }

 private:
  Context ctx_;
  int fd_;
  std::int64_t passLimit_, lineLimit_;
  sha256Sum sum_;
  std::string expected_;
  std::int64_t readBytes_ = 0;
  std::int64_t lineBytes_ = 0;
  bool overBudget_ = false;
};

// The SHA-256 of an owner-only file of at most limit bytes ("backup.invalid_file" beyond).
Result<std::string> nativeBackupDigest(const Context& ctx, const std::string& path,
                                       std::int64_t limit = kRecoveryPassLimit);

// No key ids, or exactly the one of this installation's master key.
[[nodiscard]] Error checkMasterKey(const Config& config, const store::dump::Manifest& manifest);
[[nodiscard]] Error checkMasterKeyOf(std::string_view masterKey, const store::dump::Manifest& manifest);

// The platform scope and one pharmacy, and the same two as the dump's tenants in any order.
bool restoreScopesMatch(const std::vector<tenant::ID>& scopes, const std::vector<tenant::ID>& tenants);

// The installation's scopes: scopesOf over the store.
using recoveryScopes = std::function<Result<std::vector<tenant::ID>>(const Context&, store::Store&)>;
Result<std::vector<tenant::ID>> installationScopes(const Context& ctx, store::Store& s);

// The fingerprint of everything the store holds for the installation's scopes, in one transaction, each
// journal verified and each document opened once.
Result<std::string> storeFingerprint(const Context& ctx, store::Store* s,
                                     const recoveryScopes& scopes = installationScopes);

// Digests a scope's raw rows; each document must open through the ordinary reader first. Documents are
// opened in batches of one collection, so finish() must follow the last row.
class verifiedDocumentDigestSink final : public store::RawSink {
 public:
  verifiedDocumentDigestSink(const Context& ctx, store::Documents& documents, tenant::ID scope,
                             canonicalLineWriter& encoder)
      : ctx_(ctx), documents_(documents), scope_(std::move(scope)), encoder_(encoder) {}
  [[nodiscard]] Error Document(const store::RawDocument& doc) override;
  [[nodiscard]] Error Index(const store::RawIndexEntry& entry) override;
  [[nodiscard]] Error JournalRow(const store::RawJournalRow& row) override;
  // Opens and digests the documents still waiting.
  [[nodiscard]] Error finish();
  std::int64_t journalRows() const { return journalRows_; }

 private:
  static constexpr std::size_t kOpenBatch = 500;
  const Context& ctx_;
  store::Documents& documents_;
  tenant::ID scope_;
  canonicalLineWriter& encoder_;
  std::vector<store::RawDocument> pending_;
  std::int64_t journalRows_ = 0;
};

// A store that takes a dump replay and digests its rows instead of writing them.
class nativeRecoverySnapshot final : public store::Store, public store::RawRows {
 public:
  nativeRecoverySnapshot(std::vector<tenant::ID> scopes, store::Documents& documents, serverRestoreArchive& archive);
  ~nativeRecoverySnapshot() override;
  store::Documents& Documents() override;
  store::Journal& Journal() override;
  [[nodiscard]] Error InTx(const Context& ctx, const store::TxFunc& fn) override;
  [[nodiscard]] Error Migrate(const Context&) override { return kErrRecoveryChanged; }
  [[nodiscard]] Error Close() override { return {}; }
  [[nodiscard]] Error ExportRaw(const Context&, const tenant::ID&, store::RawSink&) override {
    return kErrRecoveryChanged;
  }
  [[nodiscard]] Error ImportRaw(const Context& ctx, const tenant::ID& scope,
                                const std::function<Error(store::RawSink&)>& fill) override;
  std::string sum() const { return sum_.sum(); }

 private:
  class replayJournal;
  class refusingDocuments;
  std::vector<tenant::ID> scopes_;
  sha256Sum sum_;
  canonicalLineWriter encoder_;
  store::Documents& documents_;
  serverRestoreArchive& archive_;
  std::size_t next_ = 0;
  std::vector<std::int64_t> journalRows_;
  std::unique_ptr<replayJournal> journal_;
  std::unique_ptr<refusingDocuments> refusing_;
};

// Proves the dump at path is the prepared one, sealed under this key, of this installation's scopes; a
// safety dump must moreover hold exactly what the source store holds now.
[[nodiscard]] Error verifyNativeRecoveryArchive(const Context& ctx, const std::string& path, store::Store* source,
                                                bool safety, std::string_view expected, const Config& config,
                                                const recoveryScopes& scopes = installationScopes);

}  // namespace veltrano::app
