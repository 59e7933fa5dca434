/*
 * Keeps, in one settings document per pharmacy, which payload digests and signatures restored
 * backups attested, and answers lookups from tables held in memory. Record runs on the restore's
 * transaction and appends one entry to the document. For hands out one Releases per store, whose
 * RestoredRelease loads a pharmacy's document on first use and turns it into a map from digest and
 * signature to the newest backup time. Writing and looking up share only the stored document, so
 * after a restore commits, Invalidate has to be called before a loaded table shows the new entry.
 */
#include "server/internal/repository/restoredreleases/restoredreleases.h"

#include <map>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/panic.h"

namespace veltrano::repository::restoredreleases {
namespace {

constexpr std::int64_t kRecordVersion = 1;

// One restored backup as it is stored. Its fields are written under the names given in JsonFields,
// so renaming one there makes existing documents read differently.
struct restore {
  time::Time backupCreatedAt;
  std::string sourceKeyId;
  std::vector<std::vector<std::string>> releases;  // each [payload digest, signature]

  static void JsonFields(json::Fields<restore>& f) {
    f.Field("backupCreatedAt", &restore::backupCreatedAt);
    f.Field("sourceKeyId", &restore::sourceKeyId);
    f.Field("releases", &restore::releases);
  }
};

struct record {
  std::int64_t version = 0;
  std::vector<restore> restores;

  static void JsonFields(json::Fields<record>& f) {
    f.Field("version", &record::version);
    f.Field("restores", &record::restores);
  }
};

struct readResult {
  std::vector<restore> restores;
  std::int64_t version = 0;  // of the document; 0 when there is none
};

// Reads and checks the whole document for both Record and the lookups. A missing document is the
// normal start and gives no restores with version 0, while any other store error is passed on.
Result<readResult> readRestoredReleases(const Context& ctx, store::Store& s, const tenant::ID& pharmacy) {
  auto rec = s.Documents().Get(ctx, pharmacy, store::kSettings, kDocumentID);
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return readResult{};
    return Fail(rec.error());
  }
  record r;
  // Text that doesn't parse and a version other than 1 give the same error. Record therefore stops
  // instead of writing over a document it doesn't understand.
  if (Error err = json::Unmarshal(rec->Payload, r); err || r.version != kRecordVersion) return Fail(kErrUnreadable);
  for (const restore& e : r.restores) {
    for (const auto& pair : e.releases) {
      // Checked here once, so that the lookup can use pair[0] and pair[1] without asking for the
      // size.
      if (pair.size() != 2) return Fail(kErrUnreadable);
    }
  }
  return readResult{std::move(r.restores), rec->Version};
}

// The zero byte marks where the digest ends. Without it "ab" with "c" and "a" with "bc" would both
// become "abc".
std::string lookupKey(std::string_view digest, std::string_view signature) {
  std::string key(digest);
  key += '\0';
  key += signature;
  return key;
}

using registryMap =
    std::map<std::weak_ptr<store::Store>, std::shared_ptr<Releases>, std::owner_less<std::weak_ptr<store::Store>>>;

// Keyed by the store's ownership, never by its address: a dropped store's address may be reused by
// another one, while the weak reference keeps the old control block, and so the key, its own.
std::mutex registry_mu;
registryMap& registry() {
  static auto* m = new registryMap();  // never destroyed: lookups may run while the process exits
  return *m;
}

}  // namespace

std::string PayloadDigest(std::string_view payload) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The buffer has room for the largest digest OpenSSL knows, so n tells how much of it was
  // filled: 32 bytes, which become 64 hexadecimal digits.
  if (EVP_Digest(payload.data(), payload.size(), md, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    Panicf("restoredreleases: no SHA-256");
  }
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::shared_ptr<Releases> For(const std::shared_ptr<store::Store>& store) {
  if (!store) return nullptr;
  // Held across the clean-up, the search and the insertion, so two first callers for one store get
  // the same object.
  std::lock_guard lock(registry_mu);
  auto& m = registry();
  // Entries of stores that are gone are dropped on each call, which keeps the map from growing. A
  // caller that still holds such a Releases keeps it alive through its own pointer.
  std::erase_if(m, [](const auto& entry) { return entry.first.expired(); });
  std::weak_ptr<store::Store> key = store;
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(key, std::make_shared<Releases>(key)).first;
  return it->second;
}

std::optional<time::Time> Releases::RestoredRelease(const tenant::ID& pharmacy, std::string_view payload,
                                                    std::string_view signature) {
  // The strong reference keeps the store alive until this lookup ends, even if its owner lets go
  // meanwhile.
  const std::shared_ptr<store::Store> s = store_.lock();
  if (!s) return std::nullopt;
  // Held during the load as well, so callers that need the same table wait for one read instead of
  // each starting their own.
  std::lock_guard lock(mu_);
  auto it = loaded_.find(pharmacy.String());
  if (it == loaded_.end()) {
    // Outside any transaction, on a context of its own: the lookup carries no deadline.
    auto [ctx, cancel] = WithTimeout(Context(), kLoadTimeout);
    auto read = readRestoredReleases(ctx, *s, pharmacy);
    cancel();
    // Nothing is stored in loaded_ after a failed read, so the next lookup tries again. A missing
    // document is different: it loads as an empty table and stays until Invalidate.
    if (!read) return std::nullopt;
    table t;
    for (const restore& e : read->restores) {
      for (const auto& pair : e.releases) {
        // A new key starts at the zero time, which any later backup time replaces. With backups of
        // 09:00 and 11:00 the result is 11:00 whichever was restored first.
        time::Time& newest = t[lookupKey(pair[0], pair[1])];
        if (e.backupCreatedAt.After(newest)) newest = e.backupCreatedAt;
      }
    }
    it = loaded_.emplace(pharmacy.String(), std::move(t)).first;
  }
  auto found = it->second.find(lookupKey(PayloadDigest(payload), signature));
  if (found == it->second.end()) return std::nullopt;
  return found->second;
}

void Releases::Invalidate(const tenant::ID& pharmacy) {
  std::lock_guard lock(mu_);
  loaded_.erase(pharmacy.String());
}

Error Record(const Context& ctx, store::Store& tx, const store::sqlbackup::Header& header) {
  // Asked before the pharmacy is parsed, so a header without attestations succeeds whatever its
  // other fields hold.
  if (header.Attestations.empty()) return Error();
  auto pharmacy = tenant::ParseStored(header.Pharmacy);
  if (!pharmacy) return pharmacy.error();
  auto read = readRestoredReleases(ctx, tx, *pharmacy);
  if (!read) return read.error();
  restore next;
  next.backupCreatedAt = header.CreatedAt.UTC();
  next.sourceKeyId = header.MasterKeyID;
  next.releases.reserve(header.Attestations.size());
  for (const store::sqlbackup::Attestation& a : header.Attestations)
    next.releases.push_back({a.PayloadSHA256, a.Signature});
  // The earlier restores are moved over unchanged and the new one goes last, so the document keeps
  // the order of the restores and doesn't merge repeated pairs.
  record r{kRecordVersion, std::move(read->restores)};
  r.restores.push_back(std::move(next));
  auto payload = json::Marshal(r);
  if (!payload) return payload.error();
  // Passes the version that was read, 0 for a first record, so the write is tied to the document
  // this list was built from.
  auto put = tx.Documents().Put(ctx, *pharmacy, store::kSettings,
                                store::PutRequest{std::string(kDocumentID), std::move(*payload), {}, read->version});
  return put ? Error() : put.error();
}

}  // namespace veltrano::repository::restoredreleases
