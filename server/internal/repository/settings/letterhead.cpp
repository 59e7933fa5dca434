/*
 * Reads a tenant's letterhead and logo address from the pharmacy section of the settings document,
 * and keeps the logo itself as a separate record in the document store. Logos pass through one
 * JSON record form in both directions, with a shared decoder and a shared builder for put
 * requests. An uploaded logo takes precedence over a fetched one: SaveFetchedLogo checks for it
 * inside a transaction, while SaveLogo writes without looking. Store errors are turned into
 * application errors before they reach the caller.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repoerr/repoerr.h"
#include "server/internal/repository/settings/read.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::repository::settings {
namespace {

// The record ID is fixed, so a tenant has one logo at most, and uploaded and fetched logos share
// the same slot.
constexpr std::string_view kLogoID = "logo";
constexpr std::string_view kPharmacy = "pharmacy";

// The stored form of the logo; member order is part of it.
struct logoRecord {
  std::string contentType;
  std::vector<std::uint8_t> body;
  std::string sourceUrl;
  time::Time fetchedAt;
  std::string source;
  static void JsonFields(json::Fields<logoRecord>& f) {
    f.Field("contentType", &logoRecord::contentType);
    f.Field("body", &logoRecord::body);
    f.Field("sourceUrl", &logoRecord::sourceUrl);
    f.Field("fetchedAt", &logoRecord::fetchedAt);
    // An empty source is left out of the JSON, so a logo without one is stored with just the four
    // members above.
    f.Field("source", &logoRecord::source, json::kOmitEmpty);
  }
};

// A narrow view of the stored logo for callers that only need its origin and not the image bytes.
struct logoSource {
  std::string source;
  static void JsonFields(json::Fields<logoSource>& f) { f.Field("source", &logoSource::source); }
};

Result<std::string> textIn(std::string_view raw, std::string_view member) {
  auto t = text(raw, {kPharmacy, member});
  if (!t) return Fail(apperr::Internal(t.error()));
  return std::move(t->value);
}

}  // namespace

// Joins postcode and town without doubling the postcode. ZIP "12345" with City " Musterstadt "
// gives "12345 Musterstadt", and a City of "12345 Musterstadt" is returned as it is. If one part
// is empty, the other stands alone.
std::string Letterhead::Place() const {
  const std::string_view city = text::TrimSpace(City);
  if (ZIP.empty()) return std::string(city);
  if (city.empty()) return ZIP;
  if (city.starts_with(ZIP)) return std::string(city);
  return ZIP + " " + std::string(city);
}

// An uploaded logo is current whatever the URL, even an empty one. A fetched logo is current only
// for the exact URL it came from, and a logo without bytes never is.
bool Logo::CurrentFor(std::string_view url) const {
  if (Body.empty()) return false;
  if (Uploaded()) return true;
  return !url.empty() && url == SourceURL;
}

// An undecodable payload is an error and not false, so it cannot be mistaken for a fetched logo.
Result<bool> UploadedLogoPayload(std::string_view payload) {
  logoSource s;
  if (Error err = json::Unmarshal(payload, s)) {
    return Fail(apperr::Internal(errors::Errorf("settings: decode the stored logo: %w", err)));
  }
  return s.source == kUploadSource;
}

Result<settings::Letterhead> Repository::Letterhead(const Context& ctx, const tenant::ID& tenant) const {
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  settings::Letterhead out;
  // A tenant without a settings document gets an empty letterhead, not an error.
  if (!raw->has_value()) return out;
  const std::pair<std::string_view, std::string*> members[] = {
      {"name", &out.Name},     {"officialName", &out.OfficialName},
      {"street", &out.Street}, {"zip", &out.ZIP},
      {"city", &out.City},     {"phone", &out.Phone},
      {"email", &out.Email},   {"logoText", &out.LogoText},
  };
  // The first unreadable member ends the read with its error, so no partly filled letterhead is
  // returned.
  for (const auto& [member, field] : members) {
    auto t = textIn(**raw, member);
    if (!t) return Fail(t.error());
    *field = std::move(*t);
  }
  return out;
}

namespace {

Result<settings::Logo> decodeLogo(const store::Bytes& payload) {
  logoRecord r;
  if (Error err = json::Unmarshal(payload, r)) {
    return Fail(apperr::Internal(errors::Errorf("settings: decode the stored logo: %w", err)));
  }
  return settings::Logo{
      .ContentType = std::move(r.contentType),
      .Body = std::string(r.body.begin(), r.body.end()),
      .SourceURL = std::move(r.sourceUrl),
      .FetchedAt = r.fetchedAt,
      .Source = std::move(r.source),
  };
}

Result<store::PutRequest> logoPut(const settings::Logo& logo, std::int64_t expectedVersion) {
  logoRecord r{
      .contentType = logo.ContentType,
      .body = std::vector<std::uint8_t>(logo.Body.begin(), logo.Body.end()),
      .sourceUrl = logo.SourceURL,
      .fetchedAt = logo.FetchedAt,
      .source = logo.Source,
  };
  auto payload = json::Marshal(r);
  if (!payload) return Fail(apperr::Internal(payload.error()));
  store::PutRequest req;
  req.ID = std::string(kLogoID);
  req.Payload = std::move(*payload);
  req.ExpectedVersion = expectedVersion;
  return req;
}

}  // namespace

Result<std::string> Repository::LogoURL(const Context& ctx, const tenant::ID& tenant) const {
  auto raw = body(ctx, tenant);
  if (!raw) return Fail(raw.error());
  if (!raw->has_value()) return std::string();
  return textIn(**raw, "logoUrl");
}

Result<std::optional<settings::Logo>> Repository::Logo(const Context& ctx, const tenant::ID& tenant) const {
  if (Error err = store::RequireTenant(tenant)) return Fail(repoerr::Fault(err));
  auto rec = store_->Documents().Get(ctx, tenant, store::kPharmacyLogo, kLogoID);
  if (!rec) {
    // No stored logo is a normal answer, given as an empty optional inside a successful result.
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::optional<settings::Logo>();
    return Fail(repoerr::Fault(rec.error()));
  }
  auto logo = decodeLogo(rec->Payload);
  if (!logo) return Fail(logo.error());
  return std::optional<settings::Logo>(std::move(*logo));
}

Error Repository::SaveLogo(const Context& ctx, const tenant::ID& tenant, const settings::Logo& logo) const {
  if (Error err = store::RequireTenant(tenant)) return repoerr::Fault(err);
  auto req = logoPut(logo, -1);
  if (!req) return req.error();
  if (auto put = store_->Documents().Put(ctx, tenant, store::kPharmacyLogo, *req); !put) {
    return repoerr::Fault(put.error());
  }
  return {};
}

// Returns the logo that is in the store afterwards, which may be an existing upload instead of the
// one passed in.
Result<settings::Logo> Repository::SaveFetchedLogo(const Context& ctx, const tenant::ID& tenant,
                                                   const settings::Logo& logo) const {
  if (Error err = store::RequireTenant(tenant)) return Fail(repoerr::Fault(err));
  settings::Logo stored;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    // Stays 0 if no record is found; otherwise the version just read goes into the put, so a
    // change made in between shows up as a conflict.
    std::int64_t version = 0;
    auto rec = tx.Documents().Get(ctx, tenant, store::kPharmacyLogo, kLogoID);
    if (rec) {
      auto current = decodeLogo(rec->Payload);
      if (!current) return current.error();
      if (current->Uploaded()) {
        // Returning without an error ends the transaction with nothing written and hands the
        // upload back.
        stored = std::move(*current);
        return Error();
      }
      version = rec->Version;
    } else if (!errors::Is(rec.error(), store::kErrNotFound)) {
      return rec.error();
    }
    auto req = logoPut(logo, version);
    if (!req) return req.error();
    if (auto put = tx.Documents().Put(ctx, tenant, store::kPharmacyLogo, *req); !put) return put.error();
    stored = logo;
    return Error();
  });
  if (!err) return stored;
  // Errors that already carry an application code, such as a failed decode, pass unchanged. Only
  // raw store errors are mapped below, with a lost race becoming resource.conflict.
  if (apperr::From(err)) return Fail(err);
  if (errors::Is(err, store::kErrVersionConflict) || errors::Is(err, store::kErrAlreadyExists)) {
    return Fail(apperr::Conflict("resource.conflict").Wrap(err));
  }
  return Fail(repoerr::Fault(err));
}

Error Repository::DeleteLogo(const Context& ctx, const tenant::ID& tenant) const {
  if (Error err = store::RequireTenant(tenant)) return repoerr::Fault(err);
  Error err = store_->Documents().Delete(ctx, tenant, store::kPharmacyLogo, kLogoID);
  // Deleting a logo that does not exist counts as success, so the call can be repeated.
  if (!err || errors::Is(err, store::kErrNotFound)) return {};
  return repoerr::Fault(err);
}

}  // namespace veltrano::repository::settings
