// One pharmacy's settings document in the store: loaded and saved whole under optimistic versions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::settings {

// Where the document lives: one per pharmacy.
inline constexpr std::string_view kDocumentID = "settings";

// The settings JSON (always an object once built) with the store version it was read at; 0 for a
// document never stored. Immutable: the bytes are copied in and out.
class Document {
 public:
  Document() = default;

  // The given JSON, checked and copied, at this document's version.
  Result<Document> With(std::string_view raw) const;
  std::string JSON() const { return raw_; }
  std::int64_t Version() const { return version_; }

 private:
  friend Result<Document> NewDocumentAt(std::string_view raw, std::int64_t version);
  friend class Repository;
  Document(std::string raw, std::int64_t version) : raw_(std::move(raw)), version_(version) {}

  std::string raw_;
  std::int64_t version_ = 0;
};

// A document never stored (version 0); raw must be a JSON object.
Result<Document> NewDocument(std::string_view raw);
Result<Document> NewDocumentAt(std::string_view raw, std::int64_t version);

// A key path: member names from the top of the document, compared exactly.
using Path = std::vector<std::string_view>;

class Repository {
 public:
  // A missing store is a wiring fault and panics with "settings: nil store".
  explicit Repository(std::shared_ptr<store::Store> store);

  // The stored document with its version; "resource.not_found" when there is none.
  Result<Document> Load(const Context& ctx, const tenant::ID& tenant) const;
  // Writes the document while the stored version still equals its version; "resource.conflict" when it
  // does not. Never retries or merges.
  Result<Document> Save(const Context& ctx, const tenant::ID& tenant, const Document& doc) const;

 private:
  friend class RepositoryTestAccess;

  // The stored record, nullopt when there is none.
  Result<std::optional<store::Record>> read(const Context& ctx, const tenant::ID& tenant) const;
  // read, reduced to the payload; no object check.
  Result<std::optional<std::string>> body(const Context& ctx, const tenant::ID& tenant) const;
  // The stored boolean at path, or def when there is no document or the member is absent or not a
  // boolean. A read error comes back beside def as it is; a lookup error as "internal.error".
  std::pair<bool, Error> flagOr(const Context& ctx, const tenant::ID& tenant, bool def, const Path& path) const;

  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store);

}  // namespace veltrano::repository::settings
