/*
 * Scope and version checks for store calls, recovery of clear index values, and the
 * background-work mark on a context. CheckScope and CheckDocumentScope both begin with
 * RequireTenant and end with the context's own error, so a request without a tenant is reported as
 * that even when it is already cancelled. RecoverIndexValues gets its guesses from
 * IndexCandidates, which parses the payload and lets Harvest collect the texts. Nothing here keeps
 * state between calls.
 */
#include "server/internal/store/store.h"

#include <unordered_set>

#include "base/json/value.h"

namespace veltrano::store {
namespace {

// Its unnamed namespace means other files reach the mark only through WithBackgroundWork and
// IsBackgroundWork.
const ContextKey<bool> backgroundWorkKey;

// Every string value and number literal of the document, each distinct text once, depth first.
void Harvest(const json::Value& v, std::vector<std::string>& out, std::unordered_set<std::string>& seen) {
  switch (v.kind()) {
    case json::Value::Kind::String:
    case json::Value::Kind::Number:
      // The set decides what is new and the vector keeps the order of first sight:
      // {"a":"x","b":["x",7]} gives x, then 7.
      if (seen.insert(v.Text()).second) out.push_back(v.Text());
      break;
    case json::Value::Kind::Array:
      for (const auto& item : v.Items()) Harvest(item, out, seen);
      break;
    case json::Value::Kind::Object:
      // Member names are not collected, only what they hold.
      for (const auto& m : v.Members()) Harvest(m.value, out, seen);
      break;
    default: break;
  }
}

}  // namespace

Result<std::int64_t> PurgeDropped(const Context& ctx, Store* store, const tenant::ID& tenant) {
  auto* purger = Find<DroppedRowsPurger>(store);
  if (purger == nullptr) return 0;
  return purger->PurgeDropped(ctx, tenant);
}

Error RequireTenant(const tenant::ID& tenant) {
  if (tenant.IsZero()) return kErrMissingTenantScope;
  // Joined, so a caller testing for kErrMissingTenantScope also catches a malformed tenant.
  if (Error e = tenant.Validate()) return errors::Join({kErrMissingTenantScope, e});
  return Error();
}

Error CheckScope(const Context& ctx, const tenant::ID& tenant) {
  if (Error e = RequireTenant(tenant)) return e;
  return ctx.Err();
}

Error CheckDocumentScope(const Context& ctx, const tenant::ID& tenant, const Collection& c) {
  if (Error e = RequireTenant(tenant)) return e;
  if (Error e = c.Validate()) return e;
  if (c.DataClass() == DataClass::Journal) {
    return errors::Errorf("%w: %s is the protocol and is written through Journal", kErrAppendOnly, c.String());
  }
  return ctx.Err();
}

Error CheckVersion(std::int64_t expected, std::int64_t stored, bool exists) {
  if (expected == -1) return Error();
  // Tested before existence, so -2 fails even when nothing is stored.
  if (expected < -1) return errors::Errorf("%w: %d is not a version", kErrVersionConflict, expected);
  if (expected == 0) {
    if (exists) return errors::Errorf("%w: version %d", kErrAlreadyExists, stored);
    return Error();
  }
  if (!exists) return errors::Errorf("%w: expected version %d", kErrNotFound, expected);
  if (stored != expected) return errors::Errorf("%w: expected %d, stored %d", kErrVersionConflict, expected, stored);
  return Error();
}

std::vector<std::string> IndexCandidates(std::string_view payload) {
  std::vector<std::string> out;
  if (auto doc = json::Parse(payload)) {
    std::unordered_set<std::string> seen;
    Harvest(*doc, out, seen);
  }
  return out;
}

Result<std::vector<IndexEntry>> RecoverIndexValues(std::string_view payload, const std::vector<RawIndexEntry>& entries,
                                                   const BlindFunc& blind) {
  std::vector<IndexEntry> out;
  // Spares the parse, and lets a payload that is not JSON pass when there is nothing to recover.
  if (entries.empty()) return out;
  const std::vector<std::string> candidates = IndexCandidates(payload);
  for (const RawIndexEntry& e : entries) {
    bool found = false;
    for (const std::string& c : candidates) {
      // A failing call counts as no match, so a candidate the function refuses does not end the
      // search.
      auto token = blind(e.Field, c);
      if (token && *token == e.Token) {
        out.push_back(IndexEntry{e.Field, c});
        found = true;
        break;
      }
    }
    if (!found) {
      // One unmatched entry fails the whole call; no partial list is returned.
      return Fail(
          errors::Errorf("%w: %s/%q field %s", kErrIndexValueUnrecoverable, e.Collection.String(), e.ID, e.Field));
    }
  }
  return out;
}

Context WithBackgroundWork(const Context& ctx) { return WithValue(ctx, backgroundWorkKey, true); }

bool IsBackgroundWork(const Context& ctx) {
  const bool* v = ctx.Value(backgroundWorkKey);
  // A context without the mark reads as ordinary work.
  return v != nullptr && *v;
}

}  // namespace veltrano::store
