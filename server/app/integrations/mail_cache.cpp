/*
 * Serves a pharmacy's mail templates from a stored snapshot, so that an ordinary read does not
 * call the telemedicine dashboard. A refresh fetches both template lists, validates them, checks
 * that the login is still the same and only then writes the snapshot. wireUISnapshots puts this
 * cache and the one for filling lots onto the integrations record, so the record's source,
 * provider, credentials and source key must be set before it runs. uiSnapshotParts later reports
 * how fresh the two caches are. The demonstration tenant bypasses the snapshots throughout.
 */
#include "server/app/integrations/mail_cache.h"

#include <set>
#include <string>
#include <utility>

#include "base/text.h"
#include "server/app/common/tables.h"
#include "server/app/integrations/integrations.h"
#include "server/app/orders/filling_cache.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/providers.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::app {

namespace {

// Loading, decoding and writing must all use this one key, or a stored snapshot would not be found
// again.
constexpr foreigncache::Key kMailKind = foreigncache::Key::kMailTemplates;

// The template reads of a connector type that has them.
template <class Source>
class connectorMailTemplates final : public liveMailTemplates {
 public:
  explicit connectorMailTemplates(std::shared_ptr<Source> source) : source_(std::move(source)) {}
  Result<std::vector<customermail::Template>> MailTemplates(const Context& ctx, const tenant::ID& tenant,
                                                            httpapi::MailTemplateKind kind) override {
    // The connector takes the kind as a word. An unknown kind has none and is refused before the
    // connector is called.
    const std::string_view word = mailTemplateKindText(kind);
    if (word.empty()) return Fail(apperr::New("request.invalid_parameter"));
    return source_->MailTemplates(ctx, tenant, word);
  }
  // Makes a refresh fetch both lists and the pharmacy in one call instead of asking for each kind.
  bool offersCatalogue() const override { return true; }
  Result<customermail::Catalogue> MailCatalogue(const Context& ctx, const tenant::ID& tenant) override {
    return source_->MailCatalogue(ctx, tenant);
  }

 private:
  std::shared_ptr<Source> source_;
};

// Turns a list that is absent from the snapshot into an empty one.
std::vector<customermail::Template> copyOrEmpty(const std::optional<std::vector<customermail::Template>>& list) {
  return list ? *list : std::vector<customermail::Template>{};
}

}  // namespace

std::string_view mailTemplateKindText(httpapi::MailTemplateKind kind) {
  switch (kind) {
    case httpapi::MailTemplateKind::kReservation: return "reservation";
    case httpapi::MailTemplateKind::kPartnerPrescription: return "partnerprescription";
  }
  // Reached for a value outside the enumeration. Callers take the empty text as an invalid
  // parameter.
  return {};
}

// The default for types without a catalogue. The refresh asks offersCatalogue first.
Result<customermail::Catalogue> liveMailTemplates::MailCatalogue(const Context&, const tenant::ID&) {
  return Fail(apperr::New("internal.unavailable"));
}

// A source that already has the interface is used as it is; the two known connector types are
// wrapped. A null source or another type gives nullptr, which means there are no templates.
std::shared_ptr<liveMailTemplates> mailTemplatesOf(const std::shared_ptr<prescriptions::Source>& source) {
  if (auto live = std::dynamic_pointer_cast<liveMailTemplates>(source)) return live;
  if (auto z = std::dynamic_pointer_cast<telemedicine::Zerediva>(source)) {
    return std::make_shared<connectorMailTemplates<telemedicine::Zerediva>>(std::move(z));
  }
  if (auto sim = std::dynamic_pointer_cast<telemedicine::Simulator>(source)) {
    return std::make_shared<connectorMailTemplates<telemedicine::Simulator>>(std::move(sim));
  }
  return nullptr;
}

void mailTemplateSnapshot::JsonFields(json::Fields<mailTemplateSnapshot>& f) {
  f.Field("reservation", &mailTemplateSnapshot::reservation);
  f.Field("prescription", &mailTemplateSnapshot::prescription);
  // Left out when unset, as after a refresh that fetched the two lists separately. HeldCatalogue
  // then has nothing to return.
  f.Field("pharmacy", &mailTemplateSnapshot::pharmacy, json::kOmitEmpty);
}

// One bad entry rejects the whole list, so a partly valid answer is not stored.
Error validateCachedTemplates(const std::vector<customermail::Template>& list) {
  // Holds views into the IDs of the list, which must not change during the loop.
  std::set<std::string_view> seen;
  for (const customermail::Template& t : list) {
    // The insert fails for an ID already seen, which catches duplicates. IDs are compared
    // untrimmed, so "a" and "a " count as two. A subject or text exactly at its limit still
    // passes.
    const bool bad = text::TrimSpace(t.ID).empty() || text::TrimSpace(t.Name).empty() || !seen.insert(t.ID).second ||
                     t.Subject.size() > kMaxTemplateSubject || t.Text.size() > kMaxTemplateText;
    if (bad) {
      return apperr::New("partner.unexpected_response")
          .Wrap(errors::Errorf("app: the dashboard sent a mail template that cannot be kept (id %q)", t.ID));
    }
  }
  return {};
}

cachedMailTemplates::cachedMailTemplates(mailCacheOptions options) : opts_(std::move(options)) {
  // Lets the refresh read the time without checking for a clock.
  if (!opts_.clock) opts_.clock = time::SystemClock();
}

// Looks up the snapshot under the identity of the current login, so one stored under another
// identity is not served.
Result<mailTemplateSnapshot> cachedMailTemplates::held(const Context& ctx, const tenant::ID& pharmacy) {
  auto identity = uiSnapshotIdentity(ctx, opts_.login, pharmacy);
  if (!identity) return Fail(identity.error());
  return readUISnapshot<mailTemplateSnapshot>(ctx, opts_.snapshots.get(), pharmacy, kMailKind, *identity);
}

Result<std::vector<customermail::Template>> cachedMailTemplates::MailTemplates(const Context& ctx,
                                                                               const tenant::ID& tenant,
                                                                               httpapi::MailTemplateKind kind) {
  // Must come first: further down, each kind other than a reservation is treated as a
  // prescription.
  if (mailTemplateKindText(kind).empty()) return Fail(apperr::New("request.invalid_parameter"));
  // The demonstration tenant has no snapshot and is answered by the live source.
  if (tenant.IsDemo()) {
    if (!opts_.source) return Fail(apperr::New("internal.unavailable"));
    return opts_.source->MailTemplates(ctx, tenant, kind);
  }
  auto snapshot = held(ctx, tenant);
  if (!snapshot) return Fail(snapshot.error());
  const auto& list = kind == httpapi::MailTemplateKind::kReservation ? snapshot->reservation : snapshot->prescription;
  // An absent list means that nothing was fetched yet and is an error. A stored empty list is a
  // valid answer.
  if (!list) return Fail(apperr::New("data.snapshot_cold"));
  return *list;
}

Error cachedMailTemplates::Refresh(const Context& ctx, const tenant::ID& pharmacy) {
  if (pharmacy.IsDemo()) return {};
  // The pharmacy is the key of the flight, and the work uses the context handed to it, not the
  // caller's. The monostate only fills the place of a result value.
  auto done = flight_.Do(ctx, pharmacy, [this, &pharmacy](const Context& c) -> Result<std::monostate> {
    if (Error err = refresh(c, pharmacy)) return Fail(err);
    return std::monostate{};
  });
  return done ? Error() : done.error();
}

// The write is the last step, so a failure before it leaves the stored snapshot untouched.
Error cachedMailTemplates::refresh(const Context& ctx, const tenant::ID& pharmacy) {
  auto identity = uiSnapshotIdentity(ctx, opts_.login, pharmacy);
  if (!identity) return identity.error();
  if (!opts_.source) return apperr::New("internal.unavailable");
  // Taken before the fetch, so the snapshot never claims to be newer than its data.
  const time::Time fetched = opts_.clock->Now();

  mailTemplateSnapshot fresh;
  if (opts_.source->offersCatalogue()) {
    auto catalogue = opts_.source->MailCatalogue(ctx, pharmacy);
    if (!catalogue) return catalogue.error();
    fresh.reservation = std::move(catalogue->Reservation);
    fresh.prescription = std::move(catalogue->Prescription);
    fresh.pharmacy = std::move(catalogue->Pharmacy);
  } else {
    // Both lists have to arrive. If the second call fails, the first list is dropped with it.
    auto reservation = opts_.source->MailTemplates(ctx, pharmacy, httpapi::MailTemplateKind::kReservation);
    if (!reservation) return reservation.error();
    auto prescription = opts_.source->MailTemplates(ctx, pharmacy, httpapi::MailTemplateKind::kPartnerPrescription);
    if (!prescription) return prescription.error();
    fresh.reservation = std::move(*reservation);
    fresh.prescription = std::move(*prescription);
  }

  if (Error err = validateCachedTemplates(*fresh.reservation)) return err;
  if (Error err = validateCachedTemplates(*fresh.prescription)) return err;
  // The login may have changed during the fetch. Without this check, templates read with the new
  // login would be stored under the identity of the old one.
  if (Error err = uiSnapshotMatches(ctx, opts_.login, pharmacy, *identity)) return err;
  return writeUISnapshot(ctx, opts_.snapshots.get(), pharmacy, kMailKind, *identity, fetched, fresh);
}

std::optional<customermail::Catalogue> cachedMailTemplates::HeldCatalogue(const Context& ctx,
                                                                          const tenant::ID& pharmacy) {
  if (pharmacy.IsDemo()) return std::nullopt;
  auto snapshot = held(ctx, pharmacy);
  // A failed read and an incomplete snapshot look the same to the caller: no catalogue. Only the
  // prescription list may be missing, and it becomes empty.
  if (!snapshot || !snapshot->reservation || !snapshot->pharmacy) return std::nullopt;
  return customermail::Catalogue{*snapshot->reservation, copyOrEmpty(snapshot->prescription), *snapshot->pharmacy};
}

Result<analytics::FreshnessInput> cachedMailTemplates::CacheFreshness(const Context& ctx, const tenant::ID& pharmacy) {
  analytics::FreshnessInput input;
  input.CacheWindow = staleWarningDefault;
  auto identity = uiSnapshotIdentity(ctx, opts_.login, pharmacy);
  if (!identity) return Fail(identity.error());
  // Without a store or a stored snapshot the input goes back with no fetch time. The identity is
  // resolved earlier, so a login problem is still reported as an error.
  if (!opts_.snapshots) return input;
  auto loaded = opts_.snapshots->Load(ctx, pharmacy, kMailKind, *identity);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->Stored) return input;
  auto decoded = foreignsnapshots::DecodePayload<mailTemplateSnapshot>(kMailKind, loaded->Snapshot.Payload);
  if (!decoded) return Fail(decoded.error());
  // The fetch time counts only when both lists are there; half a snapshot is reported as not
  // fetched.
  if (decoded->reservation && decoded->prescription) input.FetchedAt = {loaded->Snapshot.FetchedAt};
  if (Error err = uiSnapshotMatches(ctx, opts_.login, pharmacy, *identity)) return Fail(err);
  return input;
}

void wireUISnapshots(integrations& rec, std::shared_ptr<time::Clock> clock,
                     std::shared_ptr<const foreignsnapshots::Store> store) {
  std::shared_ptr<liveMailTemplates> live = mailTemplatesOf(rec.rxSource);
  // Stays in force when the function returns on the next line, so other providers read their
  // templates live.
  rec.mailTemplates = live;
  if (!store || rec.provider != "zerediva-interim") return;
  const uiSnapshotLogin login{rec.rxCredentials, rec.sourceKey};

  if (live) {
    auto cache = std::make_shared<cachedMailTemplates>(mailCacheOptions{live, login, store, clock});
    rec.mailTemplates = cache;
    // Holds the same cache object that serves the reads.
    rec.mailTemplatesRefresh = [cache](const Context& ctx, const tenant::ID& pharmacy) {
      return cache->Refresh(ctx, pharmacy);
    };
  }

  fillingCacheOptions filling;
  filling.login = login;
  filling.snapshots = store;
  filling.clock = clock;
  // The cycle sets the interval after this wiring; the record outlives every source it holds.
  filling.interval = [r = &rec] { return r->refreshInterval ? r->refreshInterval() : time::Duration{0}; };
  rec.filling = wireFillingCache(rec.filling, rec.provider, std::move(filling));
  const auto setup = std::dynamic_pointer_cast<setupFilling>(rec.filling);
  // The cache may be the filling source itself or sit inside the setup's wrapper, so both places
  // are checked. Without it no refresh is installed.
  const bool installed = std::dynamic_pointer_cast<cachedFilling>(rec.filling) != nullptr ||
                         (setup && std::dynamic_pointer_cast<cachedFilling>(setup->live()) != nullptr);
  if (installed) {
    // Reads the filling source from the record at each call. The record must therefore keep its
    // address as long as this function can be called.
    rec.fillingRefresh = [r = &rec](const Context& ctx, const tenant::ID& pharmacy) {
      return refreshFillingLots(ctx, r->filling, pharmacy);
    };
  }
}

Result<std::vector<analytics::NamedFreshnessInput>> uiSnapshotParts(const integrations& rec, const Context& ctx,
                                                                    const tenant::ID& pharmacy) {
  std::vector<analytics::NamedFreshnessInput> parts;
  if (pharmacy.IsDemo()) return parts;
  std::shared_ptr<httpapi::FillingSource> filling = rec.filling;
  // The setup's wrapper chooses a source per pharmacy, so the question goes to the chosen one. The
  // local pointer keeps it alive while the raw pointers below are in use.
  if (auto setup = std::dynamic_pointer_cast<setupFilling>(filling)) {
    auto picked = setup->source(ctx, pharmacy);
    if (!picked) return Fail(picked.error());
    filling = std::move(*picked);
  }
  const std::pair<std::string, uiCacheFreshness*> candidates[] = {
      {"filling-lots", dynamic_cast<uiCacheFreshness*>(filling.get())},
      {"mail-templates", dynamic_cast<uiCacheFreshness*>(rec.mailTemplates.get())},
  };
  for (const auto& [name, source] : candidates) {
    // Null when the part is missing or does not report freshness; it is then left out.
    if (source == nullptr) continue;
    auto input = source->CacheFreshness(ctx, pharmacy);
    if (!input) {
      // A login that is not configured only drops this part. Another error ends the whole report.
      if (telemedicine::Unconfigured(input.error())) continue;
      return Fail(input.error());
    }
    parts.push_back({name, std::move(*input)});
  }
  return parts;
}

}  // namespace veltrano::app
