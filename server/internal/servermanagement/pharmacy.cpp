/*
 * Reads, edits and syncs the pharmacy's data and logo. Once a pharmacy is bound its data lives in
 * the settings document; before that it comes from a draft in the configuration record or, without
 * one, from the discovered data. Edits, syncs and uploads start from a snapshot whose revision
 * covers the logo, and commit compares that revision again inside its write transaction. Partner
 * probes and logo fetches run before that transaction, so a change made in between shows up as a
 * conflict. The adopt functions carry logo and sync record from the platform scope to a pharmacy
 * and clear the draft.
 */
#include "server/internal/servermanagement/pharmacy.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "base/defer.h"
#include "base/io.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/platform/imagesanitize/imagesanitize.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/pairing.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::servermanagement {

namespace {

using logoRecord = repository::settings::Logo;
using rawMembers = std::map<std::string, json::RawMessage>;

// Counts the first try too, so RefreshHeld repeats an apply at most twice.
constexpr int kMaxApplies = 3;

// Remembers when the pharmacy was last synced and from which source. Source holds the digest from
// pharmacySourceKey, so the record can be matched to the current partner without storing its
// address or key.
struct storedPharmacySync {
  time::Time FetchedAt;
  std::string Source;
  static void JsonFields(json::Fields<storedPharmacySync>& f) {
    f.Field("fetchedAt", &storedPharmacySync::FetchedAt);
    f.Field("source", &storedPharmacySync::Source);
  }
};

// Picks the pharmacy member out of an adoption patch and keeps it as raw JSON, which mergePharmacy
// then overlays member by member.
struct pharmacyPatch {
  json::RawMessage Pharmacy;
  static void JsonFields(json::Fields<pharmacyPatch>& f) { f.Field("pharmacy", &pharmacyPatch::Pharmacy); }
};

Error conflict() { return apperr::Conflict("resource.conflict"); }

// The pharmacy shown while unbound and without a draft: the discovered data through the initial settings.
Result<settings::Pharmacy> derivedPharmacy(const setup::DiscoveredPharmacy& discovered) {
  setup::Pharmacy block;
  block.Street = discovered.Street;
  block.PostalCode = discovered.PostalCode;
  block.City = discovered.City;
  // The empty Partner keeps credentials out of the payload; only the pharmacy part of the merged
  // result is used.
  auto payload = setup::InitialSettingsPayload(discovered.Name, block, discovered, setup::Partner{}, false);
  if (!payload) return Fail(payload.error());
  auto merged = settings::Merge(*payload);
  if (!merged) return Fail(merged.error());
  return merged->Pharmacy;
}

PharmacyView viewOf(const pharmacySnapshot& snap) {
  return PharmacyView{snap.revisionWithLogo(), snap.shown(), snap.uploadedLogo};
}

// Runs write inside one transaction and answers the view read after it in that transaction.
Result<PharmacyView> writtenView(const Context& ctx, store::Store& st,
                                 const std::function<Error(store::Store& tx)>& write) {
  // Filled only on the path where the callback returns no error, which is what the dereference at
  // the end relies on. Reading after the write gives the caller the revision to send with its next
  // change.
  std::optional<PharmacyView> view;
  Error err = st.InTx(ctx, [&](store::Store& tx) -> Error {
    if (Error failed = write(tx)) return failed;
    auto after = readPharmacySnapshot(ctx, tx);
    if (!after) return after.error();
    view = viewOf(*after);
    return Error();
  });
  if (err) return Fail(safePairingError(err));
  return std::move(*view);
}

std::string_view trimmedHost(std::string_view host) {
  host = text::TrimSpace(host);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return host;
}

// Feeds a string already in memory to the image check. It borrows the data, so the string must
// outlive the reader; the end is reported by the read after the last byte, not together with it.
class stringReader final : public io::Reader {
 public:
  explicit stringReader(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return Fail(errors::kEOF);
    std::size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// Reads a little-endian number of at most four bytes, starting from its highest byte: 0x20 0x03
// gives 0x0320, which is 800. It checks no bounds, so the caller has to make sure at + bytes lies
// inside b.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

Error dimensionsOut(std::string why) {
  return apperr::New("media.dimensions_out_of_range").Wrap(errors::New(std::move(why)));
}

// The canvas of a WebP file from its RIFF header (lossy, lossless or extended).
Result<std::pair<std::int64_t, std::int64_t>> webpCanvas(std::string_view b) {
  auto unreadable = [] { return Fail(apperr::New("media.unreadable").Wrap(errors::New("no readable WebP header"))); };
  // Thirty bytes cover each fixed offset used below; the furthest read ends at byte 29.
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return unreadable();
  std::string_view chunk = b.substr(12, 4);
  // The extended header stores each side minus one in three bytes, so a stored 799 means 800
  // pixels.
  if (chunk == "VP8X") return std::pair<std::int64_t, std::int64_t>{le(b, 24, 3) + 1, le(b, 27, 3) + 1};
  if (chunk == "VP8 ") {
    // The three bytes are the start code of a lossy key frame; without it the size fields after it
    // cannot be relied on.
    if (static_cast<unsigned char>(b[23]) != 0x9d || static_cast<unsigned char>(b[24]) != 0x01 ||
        static_cast<unsigned char>(b[25]) != 0x2a)
      return unreadable();
    // The top two bits of each field are a scaling hint, not part of the size: 0x4320 masked with
    // 0x3fff is 0x0320, or 800. A side can come out as 0 here, which the caller has to refuse.
    return std::pair<std::int64_t, std::int64_t>{le(b, 26, 2) & 0x3fff, le(b, 28, 2) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (static_cast<unsigned char>(b[20]) != 0x2f) return unreadable();
    // Both sides share one 32-bit value, 14 bits each and stored minus one. For 800 by 600 the low
    // bits hold 799 and the next 14 hold 599.
    std::uint32_t bits = le(b, 21, 4);
    return std::pair<std::int64_t, std::int64_t>{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  return unreadable();
}

}  // namespace

// Wraps st without owning it: the shared_ptr has no control block and will not delete the store.
// The repository must therefore not be used after st is gone, which matters when st is a
// transaction.
repository::settings::Repository settingsOn(store::Store& st) {
  return repository::settings::Repository(std::shared_ptr<store::Store>(std::shared_ptr<store::Store>(), &st));
}

// A fetched logo comes from an address the partner names and is decoded later by the label and PDF
// writers: its size and picture are checked before it is stored as served.
Error checkFetchedLogo(const logoRecord& logo) {
  const std::string& body = logo.Body;
  // The size limit comes first, so an oversized body is refused before its content is parsed.
  if (static_cast<std::int64_t>(body.size()) > imagesanitize::kMaxBytes) {
    return apperr::New("media.too_large")
        .WithParams(apperr::MustParams({{"limit", imagesanitize::kMaxBytes}}))
        .Wrap(errors::New("fetched " + std::to_string(body.size()) + " bytes"));
  }
  // WebP is judged by its header alone and does not go through Sanitise; other content takes the
  // path below.
  if (body.size() >= 12 && std::string_view(body).substr(0, 4) == "RIFF" &&
      std::string_view(body).substr(8, 4) == "WEBP") {
    auto canvas = webpCanvas(body);
    if (!canvas) return canvas.error();
    auto [w, h] = *canvas;
    if (w < 1 || h < 1 || w > imagesanitize::kMaxSide || h > imagesanitize::kMaxSide)
      return dimensionsOut("a side outside 1 to " + std::to_string(imagesanitize::kMaxSide));
    // The sides are 64-bit and already limited, so the product cannot wrap.
    if (w * h > imagesanitize::kMaxArea) return dimensionsOut("canvas area too large");
    return Error();
  }
  stringReader reader(body);
  // Only success or failure counts here. The cleaned picture is discarded, and the caller stores
  // the fetched body as it came.
  auto checked = imagesanitize::Sanitise(reader, static_cast<std::int64_t>(body.size()));
  if (!checked) return checked.error();
  return Error();
}

// These names form the patch that edited() lays over the current pharmacy, so a field missing here
// cannot be changed by an edit. The logo address is not among them.
void PharmacyEdit::JsonFields(json::Fields<PharmacyEdit>& f) {
  f.Field("name", &PharmacyEdit::Name);
  f.Field("officialName", &PharmacyEdit::OfficialName);
  f.Field("street", &PharmacyEdit::Street);
  f.Field("zip", &PharmacyEdit::ZIP);
  f.Field("city", &PharmacyEdit::City);
  f.Field("licenseNumber", &PharmacyEdit::LicenseNumber);
  f.Field("phone", &PharmacyEdit::Phone);
  f.Field("email", &PharmacyEdit::Email);
  f.Field("logoText", &PharmacyEdit::LogoText);
}

void PharmacyView::JsonFields(json::Fields<PharmacyView>& f) {
  f.Field("revision", &PharmacyView::Revision);
  f.Field("pharmacy", &PharmacyView::Pharmacy);
  f.Field("logoUploaded", &PharmacyView::LogoUploaded);
}

void PharmacySyncView::JsonFields(json::Fields<PharmacySyncView>& f) {
  f.Embed(&PharmacySyncView::View);
  f.Field("appliedFields", &PharmacySyncView::AppliedFields);
}

// Demo is set by SourceStatus for callers in the program but is not written to the JSON.
void PharmacySourceStatus::JsonFields(json::Fields<PharmacySourceStatus>& f) {
  f.Field("fetchedAt", &PharmacySourceStatus::FetchedAt);
}

// Adds the logo's version and write time to the base revision, so a logo change invalidates a
// revision handed out earlier. The time tells apart a deleted and re-created logo whose version
// number repeats. With a base of "r", version 2 written at 500 ns gives "r:2.500", and no logo
// gives "r:0".
std::string pharmacySnapshot::revisionWithLogo() const {
  if (logoVersion == 0) return revision() + ":0";
  return revision() + ":" + std::to_string(logoVersion) + "." + std::to_string(logoWrittenAt.UnixNano());
}

// The tenant that probes run for and that callers must name in RefreshHeld, EnsureLogo and
// SourceStatus. Stored records use scope() instead. Before binding it is the fixed staging tenant,
// whose constant has to parse or the dereference fails.
tenant::ID refreshScope(const partnerSnapshot& snapshot) {
  if (snapshot.bound) return snapshot.bound->Tenant;
  return *tenant::ParseStored(kStagingTenant);
}

// Extends the partner snapshot with the pharmacy to show and the state of its logo. Call it inside
// a transaction or snapshot, since it makes several reads that have to agree with each other.
Result<pharmacySnapshot> readPharmacySnapshot(const Context& ctx, store::Store& st) {
  auto partner = readPartnerSnapshot(ctx, st);
  if (!partner) return Fail(partner.error());
  pharmacySnapshot snap;
  static_cast<partnerSnapshot&>(snap) = std::move(*partner);
  if (!snap.bound) {
    // A draft wins over the discovered data. Either way the result goes into settings.Pharmacy, so
    // later code treats bound and unbound alike.
    if (snap.configuration.PharmacyDraft) {
      snap.settings.Pharmacy = *snap.configuration.PharmacyDraft;
    } else {
      auto derived = derivedPharmacy(snap.configuration.Discovered);
      if (!derived) return Fail(derived.error());
      snap.settings.Pharmacy = std::move(*derived);
    }
  }
  auto logo = st.Documents().Get(ctx, snap.scope(), store::kPharmacyLogo, kLogoID);
  if (!logo) {
    // A missing logo is normal and leaves logoVersion at 0, which revisionWithLogo relies on;
    // other read errors fail the whole snapshot.
    if (!errors::Is(logo.error(), store::kErrNotFound)) return Fail(logo.error());
    return snap;
  }
  snap.logoVersion = logo->Version;
  snap.logoWrittenAt = logo->UpdatedAt;
  if (snap.logoVersion != 0) {
    auto uploaded = repository::settings::UploadedLogoPayload(logo->Payload);
    if (!uploaded) return Fail(uploaded.error());
    snap.uploadedLogo = *uploaded;
  }
  return snap;
}

// Overlays the patch on the current pharmacy, member by member: {"name":"A","city":"B"} with
// {"city":"C"} gives name A and city C. The result then passes through settings::Merge, whose
// error is returned for input it refuses.
Result<settings::Pharmacy> mergePharmacy(std::string_view patch, const settings::Pharmacy& current) {
  auto encoded = json::Marshal(current);
  if (!encoded) return Fail(encoded.error());
  rawMembers members;
  if (Error err = json::Unmarshal(*encoded, members)) return Fail(err);
  rawMembers changes;
  if (Error err = json::Unmarshal(patch, changes)) return Fail(err);
  for (auto& [key, value] : changes) members[key] = std::move(value);
  auto inner = json::Marshal(members);
  if (!inner) return Fail(inner.error());
  auto merged = settings::Merge("{\"pharmacy\":" + *inner + "}");
  if (!merged) return Fail(merged.error());
  return merged->Pharmacy;
}

// Swaps the whole pharmacy block and carries the document's other members over as raw JSON.
// Callers pass a complete pharmacy, not a patch; mergePharmacy is for patches.
Result<std::string> replacePharmacy(std::string_view document, const settings::Pharmacy& pharmacy) {
  std::string_view trimmed = text::TrimSpace(document);
  rawMembers members;
  if (trimmed.empty() || trimmed.front() != '{' || json::Unmarshal(document, members)) return Fail(unavailable());
  auto encoded = json::Marshal(pharmacy);
  if (!encoded) return Fail(unavailable(encoded.error()));
  members["pharmacy"] = json::RawMessage(std::move(*encoded));
  auto out = json::Marshal(members);
  if (!out) return Fail(unavailable(out.error()));
  return out;
}

Error savePharmacyConfiguration(const Context& ctx, store::Store& st, std::int64_t expected,
                                const Configuration& config) {
  auto text = encodeConfiguration(config);
  if (!text) return text.error();
  Error err = putPairingRecord(ctx, st, kManagementID, std::move(*text), expected);
  // Both errors mean that the record is not at the expected version, so callers see one conflict
  // code and can read again.
  if (errors::Is(err, store::kErrVersionConflict) || errors::Is(err, store::kErrAlreadyExists))
    return apperr::Conflict("resource.conflict").Wrap(err);
  return err;
}

Error saveChangedPharmacyLogo(const Context& ctx, store::Store& st, const tenant::ID& scope, const logoRecord& logo) {
  auto repo = settingsOn(st);
  auto stored = repo.Logo(ctx, scope);
  if (!stored) return stored.error();
  if (*stored) {
    const logoRecord& old = **stored;
    // An upload wins over a fetched logo, even one stored after the fetch began. Skipping the
    // write is reported as success.
    if (old.Uploaded() && !logo.Uploaded()) return Error();
    // An identical logo is not written again, which keeps its version, and with it the revision
    // clients hold, unchanged. The fetch time is not part of the comparison.
    if (old.Source == logo.Source && old.SourceURL == logo.SourceURL && old.ContentType == logo.ContentType &&
        old.Body == logo.Body)
      return Error();
  }
  return repo.SaveLogo(ctx, scope, logo);
}

// Digests the trimmed API base and partner key together, so a change to either gives another
// source while extra spaces or trailing slashes do not.
std::string pharmacySourceKey(std::string_view key, const settings::Zerediva& zerediva) {
  return sourceid::Hex(
      sourceid::Sum(key, "partner-pharmacy", {trimmedHost(zerediva.APIBase), text::TrimSpace(zerediva.PartnerAPIKey)}));
}

Error savePharmacySync(const Context& ctx, store::Store& st, const tenant::ID& scope, time::Time at,
                       std::string_view source) {
  auto payload = json::Marshal(storedPharmacySync{at.UTC(), std::string(source)});
  if (!payload) return payload.error();
  store::PutRequest req;
  req.ID = std::string(kPharmacySyncID);
  req.Payload = std::move(*payload);
  // No version is read first; commit has already compared the revision in the same transaction.
  // This differs from copyToPharmacy, where 0 demands that the record does not exist yet.
  req.ExpectedVersion = -1;
  auto put = st.Documents().Put(ctx, scope, store::kSettings, req);
  return put ? Error() : put.error();
}

Error clearPharmacySync(const Context& ctx, store::Store& st, const tenant::ID& scope) {
  Error err = st.Documents().Delete(ctx, scope, store::kSettings, kPharmacySyncID);
  // Nothing to delete counts as success, so callers need not check first.
  if (errors::Is(err, store::kErrNotFound)) return Error();
  return err;
}

namespace {

// Creates the record of the platform scope, payload unchanged, in the pharmacy (it must not exist there).
Error copyToPharmacy(const Context& ctx, store::Store& st, const store::Record& record, const tenant::ID& pharmacy,
                     const store::Collection& collection) {
  store::PutRequest req;
  req.ID = record.ID;
  req.Payload = record.Payload;
  req.ExpectedVersion = 0;
  auto put = st.Documents().Put(ctx, pharmacy, collection, req);
  return put ? Error() : put.error();
}

}  // namespace

// Moves the sync record by copying it and then deleting the original. These are two store calls,
// so st has to be a transaction if they are to succeed or fail together. Without a record there is
// nothing to do.
Error adoptPharmacySync(const Context& ctx, store::Store& st, const tenant::ID& pharmacy) {
  auto record = st.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kPharmacySyncID);
  if (!record) return errors::Is(record.error(), store::kErrNotFound) ? Error() : record.error();
  if (Error err = copyToPharmacy(ctx, st, *record, pharmacy, store::kSettings)) return err;
  return clearPharmacySync(ctx, st, tenant::PlatformScope);
}

// Hands what was prepared before binding to the pharmacy: first the logo, then the sync record,
// and last the draft is removed from the configuration. It does not write the draft's data into a
// settings document. Like adoptPharmacySync, it needs a transaction around it.
Error adoptPharmacyDraft(const Context& ctx, store::Store& st, const tenant::ID& pharmacy,
                         const Configuration& config) {
  auto repo = settingsOn(st);
  auto logo = repo.Logo(ctx, tenant::PlatformScope);
  if (!logo) return logo.error();
  // The logo is copied only if it belongs to the draft's address, with an empty address standing
  // in when there is no draft. The platform copy is deleted below in either case.
  if (*logo && (*logo)->CurrentFor(config.PharmacyDraft ? std::string_view(config.PharmacyDraft->LogoURL) : "")) {
    auto record = st.Documents().Get(ctx, tenant::PlatformScope, store::kPharmacyLogo, kLogoID);
    if (!record) return record.error();
    if (Error err = copyToPharmacy(ctx, st, *record, pharmacy, store::kPharmacyLogo)) return err;
  }
  if (Error err = repo.DeleteLogo(ctx, tenant::PlatformScope)) return err;
  if (Error err = adoptPharmacySync(ctx, st, pharmacy)) return err;
  if (!config.PharmacyDraft) return Error();
  // Read only for the current version that the save expects. The payload may hold partner secrets
  // and is cleared at once.
  auto record = st.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kManagementID);
  if (!record) return record.error();
  secret::Wipe(record->Payload);
  Configuration cleared = config;
  cleared.PharmacyDraft.reset();
  Error err = savePharmacyConfiguration(ctx, st, record->Version, cleared);
  setup::WipeSecrets(cleared.Partner);
  return err;
}

// Only host and API key decide which pharmacy data the partner delivers; email and logins do not
// count. Trailing slashes and outer spaces are ignored.
bool changedPharmacySource(const setup::Partner& before, const setup::Partner& after) {
  return trimmedHost(before.Interim.Host) != trimmedHost(after.Interim.Host) ||
         text::TrimSpace(before.APIKey) != text::TrimSpace(after.APIKey);
}

// Drops logo address, logo record and sync record, which belong to the previous source. When
// bound, the address is cleared in the returned document; with a draft it is cleared in config
// itself. The caller has to save both afterwards, as UpdatePartner does.
Result<std::string> invalidatePharmacyLogo(const Context& ctx, store::Store& st, Configuration& config,
                                           std::string_view document, const partnerSnapshot& snapshot) {
  std::string out(document);
  if (snapshot.bound) {
    settings::Pharmacy pharmacy = snapshot.settings.Pharmacy;
    pharmacy.LogoURL.clear();
    auto replaced = replacePharmacy(document, pharmacy);
    if (!replaced) return Fail(replaced.error());
    out = std::move(*replaced);
  } else if (config.PharmacyDraft) {
    config.PharmacyDraft->LogoURL.clear();
  }
  if (Error err = settingsOn(st).DeleteLogo(ctx, snapshot.scope())) return Fail(err);
  if (Error err = clearPharmacySync(ctx, st, snapshot.scope())) return Fail(err);
  return out;
}

Pharmacy::Pharmacy(std::shared_ptr<store::Store> store, std::shared_ptr<DataGate> gate, PharmacyProbe probe,
                   PharmacyLogoFetch fetch, std::string sourceKey, std::function<time::Time()> now)
    : store_(std::move(store)),
      gate_(std::move(gate)),
      probe_(std::move(probe)),
      fetch_(std::move(fetch)),
      sourceKey_(std::move(sourceKey)),
      now_(now ? std::move(now) : std::function<time::Time()>(time::Now)) {}

// An empty function is ignored here and in WithSourceKeys, so the previous setting stays.
Pharmacy& Pharmacy::WithClock(std::function<time::Time()> now) {
  if (now) now_ = std::move(now);
  return *this;
}

Pharmacy& Pharmacy::WithSourceKeys(PharmacySourceKeys keys) {
  if (keys) keys_ = std::move(keys);
  return *this;
}

// A key from keys_ takes precedence over the fixed sourceKey_ and depends on the snapshot's scope.
// Saving and checking a sync both come through here, which is what makes their digests comparable.
Result<std::string> Pharmacy::sourceOf(const Context& ctx, const partnerSnapshot& snap) const {
  if (!keys_) return pharmacySourceKey(sourceKey_, snap.settings.Zerediva);
  auto key = keys_(ctx, snap.scope());
  if (!key) return Fail(key.error());
  secret::WipeOnExit wipe(*key);
  return pharmacySourceKey(*key, snap.settings.Zerediva);
}

Result<pharmacySnapshot> Pharmacy::snapshot(const Context& ctx) const {
  return inSnapshot(ctx, store_.get(), readPharmacySnapshot);
}

Result<PharmacyView> Pharmacy::Read(const Context& ctx) const {
  auto snap = snapshot(ctx);
  if (!snap) return Fail(safePairingError(snap.error()));
  return viewOf(*snap);
}

// Runs then while holding the gate, on a snapshot that still has the caller's revision. The gate
// is taken before the snapshot is read, so time spent waiting cannot make the snapshot stale. It
// is released when then has returned, including its commit.
template <class F>
auto Pharmacy::asHolder(const Context& ctx, bool exclusive, std::string_view revision, F&& then)
    -> std::invoke_result_t<F&, const pharmacySnapshot&> {
  if (!gate_) return Fail(unavailable());
  auto release = exclusive ? gate_->Acquire(ctx) : gate_->Read(ctx);
  if (!release) return Fail(release.error());
  Defer held(std::move(*release));
  auto snap = snapshot(ctx);
  if (!snap) return Fail(safePairingError(snap.error()));
  if (revision != snap->revisionWithLogo()) return Fail(conflict());
  return then(*snap);
}

Result<PharmacyView> Pharmacy::Update(const Context& ctx, std::string_view revision, const PharmacyEdit& edit) {
  // The read side is enough, because commit detects a competing write through the revision.
  return asHolder(ctx, false, revision, [&](const pharmacySnapshot& snap) { return edited(ctx, snap, edit); });
}

Result<PharmacyView> Pharmacy::edited(const Context& ctx, const pharmacySnapshot& snap, const PharmacyEdit& edit) {
  auto patch = json::Marshal(edit);
  if (!patch) return Fail(safePairingError(patch.error()));
  auto merged = mergePharmacy(*patch, snap.shown());
  if (!merged) return Fail(safePairingError(merged.error()));
  // No logo and a zero time tell commit to leave the logo and the sync record alone.
  return commit(ctx, std::nullopt, time::Time(), snap, *merged);
}

// The common write path for edits, syncs and logos. It writes the pharmacy, the logo and the sync
// record in one transaction, each only where needed, and answers the view read afterwards. An
// empty logo or a zero syncedAt skips that part.
Result<PharmacyView> Pharmacy::commit(const Context& ctx, const std::optional<logoRecord>& logo, time::Time syncedAt,
                                      const pharmacySnapshot& before, const settings::Pharmacy& pharmacy) {
  if (!store_) return Fail(unavailable());
  return writtenView(ctx, *store_, [&](store::Store& tx) -> Error {
    auto now = readPharmacySnapshot(ctx, tx);
    if (!now) return now.error();
    if (now->revisionWithLogo() != before.revisionWithLogo()) return conflict();
    const tenant::ID scope = now->scope();
    // While unbound without a draft the values are written even if equal, which turns the derived
    // pharmacy into a draft. From then on, newly discovered data no longer changes what is shown.
    if (!(now->shown() == pharmacy) || (!now->bound && !now->configuration.PharmacyDraft)) {
      if (now->bound) {
        auto text = replacePharmacy(now->document.JSON(), pharmacy);
        if (!text) return text.error();
        auto doc = now->document.With(*text);
        if (!doc) return doc.error();
        auto saved = settingsOn(tx).Save(ctx, scope, *doc);
        if (!saved) return saved.error();
      } else {
        Configuration next = now->configuration;
        next.PharmacyDraft = pharmacy;
        Error saved = savePharmacyConfiguration(ctx, tx, now->version, next);
        setup::WipeSecrets(next.Partner);
        if (saved) return saved;
      }
    }
    if (logo) {
      if (Error saved = saveChangedPharmacyLogo(ctx, tx, scope, *logo)) return saved;
    }
    if (!syncedAt.IsZero()) {
      // Taken from the snapshot read in this transaction, so the digest matches the partner
      // settings stored at this moment.
      auto source = sourceOf(ctx, *now);
      if (!source) return source.error();
      if (Error saved = savePharmacySync(ctx, tx, scope, syncedAt, *source)) return saved;
    }
    return Error();
  });
}

Result<settings::Discovered> Pharmacy::discover(const Context& ctx, const pharmacySnapshot& snap) const {
  if (snap.configuration.Demo) return Fail(apperr::Forbidden("authz.forbidden"));
  if (!probe_) return Fail(unavailable());
  auto found = probe_(ctx, refreshScope(snap), snap.settings.Zerediva);
  if (!found) return Fail(safePairingError(found.error()));
  // A reply that does not identify a pharmacy is refused before its fields can be adopted over
  // existing ones.
  if (!found->Identified()) return Fail(apperr::New("data.refresh_incomplete"));
  return found;
}

// Adopts the discovered fields, fetches the logo if one is needed and commits both with the sync
// time. Nothing is stored when an earlier step fails, and a commit conflict goes back to the
// caller, where RefreshHeld tries again.
Result<PharmacySyncView> Pharmacy::apply(const Context& ctx, const pharmacySnapshot& snap,
                                         const settings::Discovered& discovered, const PharmacyLogoFetch& fetch) {
  auto adoption = settings::AdoptPharmacy(snap.shown(), discovered);
  if (!adoption) return Fail(safePairingError(adoption.error()));
  settings::Pharmacy merged = snap.shown();
  // An empty patch means nothing to adopt; the commit below still records the sync time.
  if (!adoption->Patch.empty()) {
    pharmacyPatch patch;
    if (Error err = json::Unmarshal(adoption->Patch, patch)) return Fail(safePairingError(err));
    auto next = mergePharmacy(patch.Pharmacy.text, merged);
    if (!next) return Fail(safePairingError(next.error()));
    merged = std::move(*next);
  }
  std::optional<logoRecord> logo;
  // An uploaded logo stands in for the partner's, so no fetch is made. Otherwise the address is
  // fetched on each sync, and saveChangedPharmacyLogo skips the write if nothing differs.
  if (!text::TrimSpace(merged.LogoURL).empty() && !snap.uploadedLogo) {
    if (!fetch) return Fail(unavailable());
    auto fetched = fetch(ctx, merged.LogoURL);
    if (!fetched) return Fail(safePairingError(fetched.error()));
    if (Error err = checkFetchedLogo(*fetched)) return Fail(safePairingError(err));
    // Records the configured address, the same value that later reads pass to CurrentFor.
    fetched->SourceURL = merged.LogoURL;
    logo = std::move(*fetched);
  }
  auto view = commit(ctx, logo, now_(), snap, merged);
  if (!view) return Fail(view.error());
  return PharmacySyncView{std::move(*view), std::move(adoption->Adopted)};
}

Result<PharmacySyncView> Pharmacy::Sync(const Context& ctx, std::string_view revision) {
  return asHolder(ctx, false, revision, [&](const pharmacySnapshot& snap) -> Result<PharmacySyncView> {
    auto discovered = discover(ctx, snap);
    if (!discovered) return Fail(discovered.error());
    return apply(ctx, snap, *discovered, fetch_);
  });
}

// Ties a call to the tenant it names: if the binding has moved to another one, the call is refused
// instead of touching that tenant's data.
Result<pharmacySnapshot> Pharmacy::heldSnapshot(const Context& ctx, const tenant::ID& pharmacy) const {
  auto snap = snapshot(ctx);
  if (!snap) return Fail(safePairingError(snap.error()));
  if (!(pharmacy == refreshScope(*snap))) return Fail(apperr::Forbidden("authz.forbidden"));
  return snap;
}

// Syncs without a caller's revision and, unlike Sync, takes no gate itself. The partner is probed
// once; a conflict in commit only repeats the apply on a fresh snapshot. A demo configuration
// counts as success with nothing done.
Error Pharmacy::RefreshHeld(const Context& ctx, const tenant::ID& pharmacy) {
  auto snap = heldSnapshot(ctx, pharmacy);
  if (!snap) return snap.error();
  if (snap->configuration.Demo) return Error();
  auto discovered = discover(ctx, *snap);
  if (!discovered) return discovered.error();
  // Stays empty without fetch_, so apply can still succeed when no logo is needed.
  PharmacyLogoFetch fetch;
  if (fetch_) {
    auto remembered = std::make_shared<std::map<std::string, logoRecord, std::less<>>>();
    fetch = [this, remembered](const Context& c, std::string_view address) -> Result<logoRecord> {
      if (auto it = remembered->find(address); it != remembered->end()) return it->second;
      auto got = fetch_(c, address);
      // Only successes are remembered. A retry with the same address then reuses the picture
      // instead of fetching it again.
      if (got) remembered->emplace(std::string(address), *got);
      return got;
    };
  }
  for (int attempt = 1;; ++attempt) {
    auto result = apply(ctx, *snap, *discovered, fetch);
    if (result) return Error();
    // Conflicts on tries one and two lead to a new snapshot; a conflict on the third, or another
    // error on any try, is returned.
    if (attempt == kMaxApplies || !apperr::HasCode(result.error(), "resource.conflict")) return result.error();
    snap = heldSnapshot(ctx, pharmacy);
    if (!snap) return snap.error();
    if (snap->configuration.Demo) return Error();
  }
}

Result<PharmacySourceStatus> Pharmacy::SourceStatus(const Context& ctx, const tenant::ID& pharmacy) const {
  auto status = inSnapshot(ctx, store_.get(), [&](const Context& c, store::Store& tx) -> Result<PharmacySourceStatus> {
    auto snap = readPartnerSnapshot(c, tx);
    if (!snap) return Fail(snap.error());
    if (!(pharmacy == refreshScope(*snap))) return Fail(apperr::Forbidden("authz.forbidden"));
    PharmacySourceStatus out;
    out.Demo = snap->configuration.Demo;
    auto record = tx.Documents().Get(c, snap->scope(), store::kSettings, kPharmacySyncID);
    if (!record) {
      if (errors::Is(record.error(), store::kErrNotFound)) return out;
      return Fail(record.error());
    }
    storedPharmacySync sync;
    if (Error err = json::Unmarshal(record->Payload, sync)) return Fail(err);
    auto source = sourceOf(c, *snap);
    if (!source) return Fail(source.error());
    // A sync from another host or key does not count: FetchedAt then stays at its default, as it
    // does when no sync was recorded.
    if (sync.Source == *source) out.FetchedAt = sync.FetchedAt;
    return out;
  });
  if (!status) return Fail(safePairingError(status.error()));
  return status;
}

Result<std::pair<bool, logoRecord>> Pharmacy::Logo(const Context& ctx) const {
  auto found =
      inSnapshot(ctx, store_.get(), [](const Context& c, store::Store& tx) -> Result<std::pair<bool, logoRecord>> {
        // Address and logo are read in the same snapshot, so they belong together. A logo that is
        // not current for the shown address is answered like a missing one, with false and an
        // empty record.
        auto snap = readPharmacySnapshot(c, tx);
        if (!snap) return Fail(snap.error());
        auto stored = settingsOn(tx).Logo(c, snap->scope());
        if (!stored) return Fail(stored.error());
        if (!*stored || !(*stored)->CurrentFor(snap->shown().LogoURL)) return std::pair<bool, logoRecord>{false, {}};
        return std::pair<bool, logoRecord>{true, std::move(**stored)};
      });
  if (!found) return Fail(safePairingError(found.error()));
  return found;
}

Result<PharmacyView> Pharmacy::UploadLogo(const Context& ctx, std::string_view revision, io::Reader& picture,
                                          std::int64_t declared) {
  // The picture is read and cleaned before the gate is taken, so a long upload does not hold
  // others up and a bad picture fails without touching the store.
  auto clean = imagesanitize::Sanitise(picture, declared);
  if (!clean) return Fail(clean.error());
  return asHolder(ctx, true, revision, [&](const pharmacySnapshot& snap) {
    // Moving out of clean is fine because asHolder runs this callback at most once. The upload
    // source marks the record for later syncs, which then leave it in place.
    logoRecord logo{std::move(clean->ContentType), std::move(clean->Body), "", now_(),
                    std::string(repository::settings::kUploadSource)};
    return commit(ctx, logo, time::Time(), snap, snap.shown());
  });
}

// Checks the revision inside the write transaction instead of going through asHolder, so no
// earlier snapshot is needed. Only an uploaded logo can be removed; a fetched one is answered as
// not found. The logo address stays, so EnsureLogo can fetch the partner's logo afterwards.
Result<PharmacyView> Pharmacy::RemoveLogo(const Context& ctx, std::string_view revision) {
  if (!gate_ || !store_) return Fail(unavailable());
  auto release = gate_->Acquire(ctx);
  if (!release) return Fail(release.error());
  Defer held(std::move(*release));
  return writtenView(ctx, *store_, [&](store::Store& tx) -> Error {
    auto snap = readPharmacySnapshot(ctx, tx);
    if (!snap) return snap.error();
    if (revision != snap->revisionWithLogo()) return conflict();
    if (!snap->uploadedLogo) return apperr::NotFound("resource.not_found");
    if (Error deleted = settingsOn(tx).DeleteLogo(ctx, snap->scope())) return deleted;
    return Error();
  });
}

// Tells whether the shown address lacks a current logo, and returns the snapshot for the commit
// that may follow. Demo configurations and empty addresses are never missing one. The logo is read
// after the snapshot, not within it; commit's revision check catches a change in between.
Result<std::pair<bool, pharmacySnapshot>> Pharmacy::missingLogo(const Context& ctx, const tenant::ID& pharmacy) const {
  auto snap = heldSnapshot(ctx, pharmacy);
  if (!snap) return Fail(snap.error());
  if (snap->configuration.Demo || text::TrimSpace(snap->shown().LogoURL).empty())
    return std::pair<bool, pharmacySnapshot>{false, std::move(*snap)};
  auto stored = settingsOn(*store_).Logo(ctx, snap->scope());
  if (!stored) return Fail(safePairingError(stored.error()));
  const bool missing = !*stored || !(*stored)->CurrentFor(snap->shown().LogoURL);
  return std::pair<bool, pharmacySnapshot>{missing, std::move(*snap)};
}

// Fetches the logo if the stored one is absent or outdated. The first check runs without the gate,
// so the usual case costs no waiting; the second, under the gate, notices a logo stored meanwhile.
// Unlike RefreshHeld, it returns a conflict without another try.
Error Pharmacy::EnsureLogo(const Context& ctx, const tenant::ID& pharmacy) {
  auto first = missingLogo(ctx, pharmacy);
  if (!first) return first.error();
  if (!first->first) return Error();
  if (!gate_) return unavailable();
  auto release = gate_->Read(ctx);
  if (!release) return release.error();
  Defer held(std::move(*release));
  auto again = missingLogo(ctx, pharmacy);
  if (!again) return again.error();
  if (!again->first) return Error();
  if (!fetch_) return unavailable();
  const pharmacySnapshot& snap = again->second;
  const std::string& address = snap.shown().LogoURL;
  auto fetched = fetch_(ctx, address);
  if (!fetched) return safePairingError(fetched.error());
  if (Error err = checkFetchedLogo(*fetched)) return safePairingError(err);
  fetched->SourceURL = address;
  // The zero time leaves the sync record as it was, since only the picture was fetched.
  auto view = commit(ctx, *fetched, time::Time(), snap, snap.shown());
  return view ? Error() : view.error();
}

}  // namespace veltrano::servermanagement
