/*
 * Reads a partner's pharmacies, prescriptions and order count over HTTP and turns the answers into
 * checked values. The reads start with the tenant check, then send a GET through call, which
 * decodes the JSON into private answer structs. Optional and raw fields in those structs keep a
 * missing value apart from a real zero. The list reads are all or nothing: one bad row or a paging
 * figure that doesn't add up fails the whole answer. CheckReadAccess chains the reads and stops at
 * the first failure.
 */
#include "server/internal/integrations/shop/pharmacies.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "base/net/url.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

// Serves both as the upper limit for a caller's page size and as the size sent when the caller
// leaves it at 0.
constexpr std::int64_t kMaxPrescriptionPageSize = 50;

Error unexpected() { return apperr::New("partner.unexpected_response"); }
// Carries the same code as unexpected() but also wraps kErrShopRefused, so callers can tell a
// rejected partner answer apart with errors::Is.
Error refusedAnswer() { return apperr::New("partner.unexpected_response").Wrap(kErrShopRefused); }
Error malformed() { return apperr::New(std::string(orders::kCodeMalformed)); }

// Drops one dot at most, so "example.org." becomes "example.org" and "." becomes empty. The result
// points into the argument's storage, which must outlive it.
std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The comparison is exact, so "NEW" is not a status. It guards both the filter a caller sends and
// the rows that come back; a new status word has to be added here or pages containing it are
// refused.
bool prescriptionStatus(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "new",      "confirmed",       "inprocess",           "canceled",
      "complete", "onhold_feedback", "onhold_doc_feedback", "onhold_missing_goods"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

struct pharmaciesAnswer {
  // Stays unset when the key is missing or null, which Pharmacies refuses; an empty list is a
  // valid answer.
  std::optional<std::vector<PartnerPharmacy>> pharmacies;
  static void JsonFields(json::Fields<pharmaciesAnswer>& f) { f.Field("pharmacies", &pharmaciesAnswer::pharmacies); }
};

struct wirePrescription {
  std::string internalOrderId;
  std::int64_t pharmacyId = 0;
  std::string status;
  // Optional so that a row without the key is refused instead of being read as 0, a legal value.
  std::optional<std::int64_t> prepaid;
  time::Time createdAt;
  static void JsonFields(json::Fields<wirePrescription>& f) {
    f.Field("internalOrderId", &wirePrescription::internalOrderId);
    f.Field("pharmacyId", &wirePrescription::pharmacyId);
    f.Field("status", &wirePrescription::status);
    f.Field("prepaid", &wirePrescription::prepaid);
    f.Field("createdAt", &wirePrescription::createdAt);
  }
};

// A missing page or pageSize stays 0 and fails the comparison with the values sent, which are at
// least 1. For pageCount and total 0 is legal, so these two need optional to show that they are
// missing.
struct prescriptionPaging {
  std::int64_t page = 0;
  std::int64_t pageSize = 0;
  std::optional<std::int64_t> pageCount;
  std::optional<std::int64_t> total;
  static void JsonFields(json::Fields<prescriptionPaging>& f) {
    f.Field("page", &prescriptionPaging::page);
    f.Field("pageSize", &prescriptionPaging::pageSize);
    f.Field("pageCount", &prescriptionPaging::pageCount);
    f.Field("total", &prescriptionPaging::total);
  }
};

struct prescriptionMeta {
  std::optional<prescriptionPaging> pagination;
  static void JsonFields(json::Fields<prescriptionMeta>& f) { f.Field("pagination", &prescriptionMeta::pagination); }
};

struct prescriptionsAnswer {
  std::optional<std::vector<wirePrescription>> prescriptions;
  prescriptionMeta meta;
  static void JsonFields(json::Fields<prescriptionsAnswer>& f) {
    f.Field("prescriptions", &prescriptionsAnswer::prescriptions);
    f.Field("meta", &prescriptionsAnswer::meta);
  }
};

struct probePaging {
  // Kept as raw text so that a string, object or boolean here doesn't fail the decoding; Probe
  // interprets it afterwards.
  json::RawMessage total;
  static void JsonFields(json::Fields<probePaging>& f) { f.Field("total", &probePaging::total); }
};
struct probeMeta {
  probePaging pagination;
  static void JsonFields(json::Fields<probeMeta>& f) { f.Field("pagination", &probeMeta::pagination); }
};
struct probeAnswer {
  probeMeta meta;
  static void JsonFields(json::Fields<probeAnswer>& f) { f.Field("meta", &probeAnswer::meta); }
};

// The rows page p of size s must carry, given the reported total.
std::int64_t expectedRows(std::int64_t p, std::int64_t s, std::int64_t total) {
  // Rounds up: a total of 120 at size 50 gives 3 pages, of which the third holds 20 rows and a
  // fourth none. With a total of 100 the last page is 2 and full, since the remainder is 0. Both p
  // and s must be at least 1.
  const std::int64_t last = (total + s - 1) / s;
  if (p > last) return 0;
  if (p == last && total % s != 0) return total % s;
  return s;
}

// Checks a row on its own first, then against the filters that were sent, so a partner that
// ignores a filter is noticed. Both time bounds are inclusive: a row created exactly at
// CreatedFrom or CreatedTo fits.
bool rowFits(const wirePrescription& r, const PartnerPrescriptionQuery& q) {
  if (veltrano::text::TrimSpace(r.internalOrderId).empty() || r.pharmacyId <= 0 || !prescriptionStatus(r.status) ||
      !r.prepaid || (*r.prepaid != 0 && *r.prepaid != 1) || r.createdAt.IsZero()) {
    return false;
  }
  if (!q.InternalOrderID.empty() && r.internalOrderId != q.InternalOrderID) return false;
  if (!q.Status.empty() && r.status != q.Status) return false;
  if (!q.CreatedFrom.IsZero() && r.createdAt.Before(q.CreatedFrom)) return false;
  if (!q.CreatedTo.IsZero() && r.createdAt.After(q.CreatedTo)) return false;
  return true;
}

}  // namespace

void PartnerPharmacy::JsonFields(json::Fields<PartnerPharmacy>& f) {
  f.Field("id", &PartnerPharmacy::ID);
  f.Field("name", &PartnerPharmacy::Name);
  f.Field("officialName", &PartnerPharmacy::OfficialName);
  f.Field("owner", &PartnerPharmacy::Owner);
  f.Field("street", &PartnerPharmacy::Street);
  f.Field("streetAdd", &PartnerPharmacy::StreetAdd);
  f.Field("postalCode", &PartnerPharmacy::PostalCode);
  f.Field("city", &PartnerPharmacy::City);
  f.Field("domain", &PartnerPharmacy::Domain);
  f.Field("email", &PartnerPharmacy::Email);
  f.Field("phoneNumber", &PartnerPharmacy::PhoneNumber);
  f.Field("logoUrl", &PartnerPharmacy::LogoURL);
}

Result<PartnerPharmacy> SelectPartnerPharmacy(const std::vector<PartnerPharmacy>& pharmacies,
                                              std::string_view address) {
  auto u = net::ParseURL(address);
  if (!u) return Fail(unexpected());
  // Named local on purpose: host is a view into it and is used until the loop ends.
  const std::string hostname = u->Hostname();
  const std::string_view host = withoutTrailingDot(hostname);
  // A host of one dot would otherwise match a pharmacy without a domain.
  if (host.empty()) return Fail(unexpected());
  const PartnerPharmacy* found = nullptr;
  for (const auto& p : pharmacies) {
    if (!veltrano::text::EqualFold(withoutTrailingDot(veltrano::text::TrimSpace(p.Domain)), host)) continue;
    // The loop goes on after a match for this check. Two pharmacies on one host are ambiguous, and
    // taking the first would make the result depend on the partner's order.
    if (found != nullptr) return Fail(unexpected());
    found = &p;
  }
  if (found == nullptr) return Fail(apperr::New(std::string(orders::kCodeSourceMismatch)));
  return *found;
}

Result<std::vector<PartnerPharmacy>> Partner::Pharmacies(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  pharmaciesAnswer answer;
  if (Error err =
          call(ctx, "GET", "/partner/pharmacies", net::Values(), static_cast<const NoJSON*>(nullptr), &answer)) {
    return Fail(err);
  }
  if (!answer.pharmacies) return Fail(refusedAnswer());
  // insert reports false for an id already in the set, which is how duplicates are caught. Names
  // are trimmed for the blank test alone and returned as received.
  std::set<std::int64_t> ids;
  for (const auto& p : *answer.pharmacies) {
    if (p.ID <= 0 || veltrano::text::TrimSpace(p.Name).empty() || !ids.insert(p.ID).second) {
      return Fail(refusedAnswer());
    }
  }
  return std::move(*answer.pharmacies);
}

Result<PartnerPrescriptionPage> Partner::Prescriptions(const Context& ctx, const tenant::ID& pharmacy,
                                                       const PartnerPrescriptionQuery& query) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  // Runs before any request is built, so a bad query costs no call and gets the malformed code
  // instead of a partner error. Equal time bounds are allowed.
  if (query.Page < 0 || query.PageSize < 0 || query.PageSize > kMaxPrescriptionPageSize ||
      (!query.Status.empty() && !prescriptionStatus(query.Status)) ||
      (!query.CreatedFrom.IsZero() && !query.CreatedTo.IsZero() && query.CreatedTo.Before(query.CreatedFrom))) {
    return Fail(malformed());
  }
  // Pages 0 and 1 both mean the first page. From here on p and s are the values sent, and the
  // answer has to echo them.
  const std::int64_t p = query.Page < 2 ? 1 : query.Page;
  const std::int64_t s = query.PageSize == 0 ? kMaxPrescriptionPageSize : query.PageSize;
  net::Values q;
  q.Set("page", std::to_string(p));
  q.Set("pageSize", std::to_string(s));
  if (!query.InternalOrderID.empty()) q.Set("internalOrderId", query.InternalOrderID);
  if (!query.Status.empty()) q.Set("status", query.Status);
  // Fractions of a second are kept because rowFits compares with the exact bound. If 09:30:00.5
  // were sent as 09:30:00, a row from 09:30:00.2 could come back and sink the whole page.
  if (!query.CreatedFrom.IsZero()) q.Set("createdFrom", query.CreatedFrom.UTC().FormatRFC3339Nano());
  if (!query.CreatedTo.IsZero()) q.Set("createdTo", query.CreatedTo.UTC().FormatRFC3339Nano());
  prescriptionsAnswer answer;
  if (Error err = call(ctx, "GET", "/partner/prescriptions", q, static_cast<const NoJSON*>(nullptr), &answer)) {
    return Fail(err);
  }
  if (!answer.prescriptions || !answer.meta.pagination) return Fail(refusedAnswer());
  const prescriptionPaging& paging = *answer.meta.pagination;
  if (!paging.pageCount || !paging.total || paging.page != p || paging.pageSize != s || *paging.total < 0 ||
      *paging.pageCount < 0) {
    return Fail(refusedAnswer());
  }
  const std::int64_t total = *paging.total;
  const std::int64_t pages = (total + s - 1) / s;
  // The page count must agree with the total, except that an empty result may be reported as
  // either 0 pages or 1.
  if (*paging.pageCount != pages && !(total == 0 && *paging.pageCount == 1)) return Fail(refusedAnswer());
  // A short or overfull page is refused, so a caller walking the pages doesn't silently lose rows.
  // A page past the end is fine if it is empty.
  if (static_cast<std::int64_t>(answer.prescriptions->size()) != expectedRows(p, s, total)) {
    return Fail(refusedAnswer());
  }
  PartnerPrescriptionPage page{{}, p, s, *paging.pageCount, total};
  for (auto& r : *answer.prescriptions) {
    // Must come before the moves below, which empty the row's strings, and before prepaid is
    // dereferenced, since rowFits proves it is set.
    if (!rowFits(r, query)) return Fail(refusedAnswer());
    page.Prescriptions.push_back(
        {std::move(r.internalOrderId), r.pharmacyId, std::move(r.status), *r.prepaid, r.createdAt});
  }
  return page;
}

// Succeeds whenever the call does. A total that can't be used as a count leaves CountKnown false
// and is not an error.
Result<shop::Probe> Partner::Probe(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  net::Values q;
  q.Set("page", "1");
  q.Set("pageSize", "1");
  probeAnswer answer;
  if (Error err = call(ctx, "GET", "/orders", q, static_cast<const NoJSON*>(nullptr), &answer)) return Fail(err);
  shop::Probe out;
  const std::string_view raw = veltrano::text::TrimSpace(answer.meta.pagination.total.text);
  if (raw.empty() || raw == "null" || raw.front() == '"') return out;
  auto v = strconv::ParseFloat(raw);
  // The upper limit lies just under the largest 64-bit integer, about 9.22e18, so the cast below
  // can't overflow. A fraction is rounded down: 12.9 counts as 12.
  if (!v || !std::isfinite(*v) || *v < 0 || *v >= 9.2e18) return out;
  out.Count = static_cast<std::int64_t>(std::floor(*v));
  out.CountKnown = true;
  return out;
}

// The inventory read comes last because it needs the id of the selected own pharmacy. The
// prescriptions read asks for a single row, as its result is dropped and success is all that
// matters.
Result<PartnerPharmacy> Partner::CheckReadAccess(const Context& ctx, const tenant::ID& pharmacy) const {
  if (auto probe = Probe(ctx, pharmacy); !probe) return Fail(probe.error());
  if (auto page = Prescriptions(ctx, pharmacy, PartnerPrescriptionQuery{0, 1, "", "", {}, {}}); !page) {
    return Fail(page.error());
  }
  auto own = selectOwnPharmacy(ctx, pharmacy);
  if (!own) return Fail(own.error());
  if (auto stock = Inventory(ctx, pharmacy, PartnerInventoryQuery{own->ID, ""}); !stock) return Fail(stock.error());
  return own;
}

}  // namespace veltrano::shop
