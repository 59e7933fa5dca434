/*
 * Loads and saves a pharmacy's settings document as a whole and offers the shared reads that
 * single settings build on. A document carries the version it was read at from loading through
 * every change to saving, where the store compares it, so a stale copy cannot overwrite a newer
 * one. Store errors are turned into application errors here, and an absent record is kept apart
 * from a failed read.
 */
#include "server/internal/repository/settings/settings.h"

#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/settings/read.h"

namespace veltrano::repository::settings {

Result<Document> NewDocument(std::string_view raw) { return NewDocumentAt(raw, 0); }

Result<Document> NewDocumentAt(std::string_view raw, std::int64_t version) {
  if (Error err = checkObject(raw)) return Fail(err);
  return Document(std::string(raw), version);
}

// Keeping the version ties the changed text to the state it was loaded from; with version 0 it
// would pass for a document never stored.
Result<Document> Document::With(std::string_view raw) const { return NewDocumentAt(raw, version_); }

Repository::Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  // Tests the member, because the parameter is already empty after the move.
  if (!store_) throw Panic("settings: nil store");
}

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store) {
  return std::make_shared<Repository>(std::move(store));
}

Result<std::optional<store::Record>> Repository::read(const Context& ctx, const tenant::ID& tenant) const {
  if (Error err = store::RequireTenant(tenant)) return Fail(apperr::Internal(err));
  auto rec = store_->Documents().Get(ctx, tenant, store::kSettings, kDocumentID);
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::optional<store::Record>();
    return Fail(apperr::Internal(rec.error()));
  }
  return std::optional<store::Record>(std::move(*rec));
}

Result<std::optional<std::string>> Repository::body(const Context& ctx, const tenant::ID& tenant) const {
  auto rec = read(ctx, tenant);
  if (!rec) return Fail(rec.error());
  if (!rec->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*rec)->Payload));
}

std::pair<bool, Error> Repository::flagOr(const Context& ctx, const tenant::ID& tenant, bool def,
                                          const Path& path) const {
  auto raw = body(ctx, tenant);
  if (!raw) return {def, raw.error()};
  if (!raw->has_value()) return {def, Error()};
  auto m = lookup(**raw, path);
  if (!m) return {def, apperr::Internal(m.error())};
  if (!m->found) return {def, Error()};
  // The text is compared as written, so the string "true" still has its quotes, matches neither
  // literal and gives def.
  if (m->json == "true") return {true, Error()};
  if (m->json == "false") return {false, Error()};
  return {def, Error()};
}

Result<Document> Repository::Load(const Context& ctx, const tenant::ID& tenant) const {
  auto rec = read(ctx, tenant);
  if (!rec) return Fail(rec.error());
  if (!rec->has_value()) return Fail(apperr::NotFound("resource.not_found"));
  // A stored payload that is no object is damaged data, not the caller's input.
  if (Error err = checkObject((*rec)->Payload)) return Fail(apperr::Internal(err));
  return Document(std::move((*rec)->Payload), (*rec)->Version);
}

Result<Document> Repository::Save(const Context& ctx, const tenant::ID& tenant, const Document& doc) const {
  if (Error err = store::RequireTenant(tenant)) return Fail(apperr::Internal(err));
  // A default-constructed document holds empty text and is refused here, before the store is
  // touched.
  if (Error err = checkObject(doc.raw_)) return Fail(err);
  store::PutRequest req;
  req.ID = std::string(kDocumentID);
  req.Payload = doc.raw_;
  req.ExpectedVersion = doc.version_;
  auto saved = store_->Documents().Put(ctx, tenant, store::kSettings, req);
  if (!saved) {
    const Error& err = saved.error();
    // A first save that meets an existing document and a save at an outdated version look the same
    // to the caller: load again, then reapply the change.
    if (errors::Is(err, store::kErrAlreadyExists) || errors::Is(err, store::kErrVersionConflict)) {
      return Fail(apperr::Conflict("resource.conflict").Wrap(err));
    }
    if (errors::Is(err, store::kErrNotFound)) return Fail(apperr::NotFound("resource.not_found").Wrap(err));
    return Fail(apperr::Internal(err));
  }
  // Carries the new version, so the result can be changed and saved again without loading; doc
  // itself keeps the old one.
  return Document(doc.raw_, saved->Version);
}

}  // namespace veltrano::repository::settings
