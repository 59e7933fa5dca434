// The sealed local-hardware record.
#include "server/app/hardware/hardware_record.h"

#include "base/json/value.h"
#include "base/secret.h"
#include "server/app/common/tables.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {
namespace {

constexpr std::int64_t kPayloadVersion = 1;

std::int64_t recordLimit() { return static_cast<std::int64_t>(maxHardwareRecordBytes()); }

// Leaves out Version, which decode has already checked. It decides both whether a save can be
// skipped and whether the copy read back equals what was to be written.
bool sameState(const networkHardwarePayload& a, const networkHardwarePayload& b) {
  return a.Devices == b.Devices && a.Capture == b.Capture && a.Profile == b.Profile &&
         sameLocalPrint(a.Print, b.Print) && a.PrintFlow == b.PrintFlow;
}

// The entry in the compact form the record reads back; false for a text that is not one JSON object.
bool compactEntry(std::optional<hardwareEntry>& entry) {
  if (!entry) return true;
  auto compact = json::Compact(entry->Text, true);
  // The brace test works on the compacted text, where no leading white space can hide the first
  // character; arrays and plain values fail here.
  if (!compact || !compact->starts_with('{')) return false;
  // Wiped before the assignment, which could otherwise free the old text with its content still in
  // memory.
  secret::Wipe(entry->Text);
  entry->Text = std::move(*compact);
  return true;
}

// Wipes a buffer and gives its memory back.
void release(std::string& s) {
  secret::Wipe(s);
  // Swapping with a temporary hands the allocation over to be freed; clear() alone would keep the
  // capacity.
  std::string().swap(s);
}

void wipeEntry(std::optional<hardwareEntry>& entry) {
  // Resetting the optional only destroys the string, so its characters have to be overwritten
  // first.
  if (entry) secret::Wipe(entry->Text);
  entry.reset();
}

}  // namespace

std::size_t maxHardwareRecordBytes() {
  static const std::size_t limit = localHardwareRecordLimit(longestPrintFlowEntryBytes());
  return limit;
}

void to_json(json::Writer& w, const hardwareEntry& e) { w.Raw(e.Text); }

Error from_json(const json::Value& j, hardwareEntry& e, json::Decoder& d) {
  // A JSON null is accepted and leaves the entry as it was.
  if (j.IsNull()) return Error();
  if (!j.IsObject()) return d.TypeError(j, "object");
  std::string raw = d.RawText(j);
  secret::WipeOnExit wipe(raw);
  auto compact = json::Compact(raw, true);
  if (!compact) return d.InvalidValue("object", compact.error());
  e.Text = std::move(*compact);
  return Error();
}

void networkHardwarePayload::JsonFields(json::Fields<networkHardwarePayload>& f) {
  f.Field("version", &networkHardwarePayload::Version);
  f.Field("devices", &networkHardwarePayload::Devices);
  f.Field("capture", &networkHardwarePayload::Capture, json::kOmitEmpty);
  f.Field("profile", &networkHardwarePayload::Profile, json::kOmitEmpty);
  f.Field("print", &networkHardwarePayload::Print, json::kOmitEmpty);
  f.Field("printFlow", &networkHardwarePayload::PrintFlow, json::kOmitEmpty);
}

networkHardwareRecord::networkHardwareRecord(std::string path, crypto::Keyring ring,
                                             std::shared_ptr<const hardwareEntryRules> rules)
    : path_(std::move(path)), ring_(std::move(ring)), rules_(std::move(rules)) {}

networkHardwareRecord::~networkHardwareRecord() { close(); }

Result<std::unique_ptr<networkHardwareRecord>> networkHardwareRecord::open(
    std::string path, crypto::Keyring ring, std::shared_ptr<const hardwareEntryRules> rules) {
  auto record = std::make_unique<networkHardwareRecord>(std::move(path), std::move(ring), std::move(rules));
  auto bytes = keyvault::ReadCiphertext(record->path_, recordLimit());
  if (!bytes) {
    // The record returned here has an empty ciphertext_, the mark for "no file yet" that check and
    // saveWorkflowState go by.
    if (errors::Is(bytes.error(), keyvault::kErrKeyMissing)) return record;
    return Fail(bytes.error());
  }
  secret::WipeOnExit wipe(*bytes);
  auto payload = record->decode(*bytes);
  if (!payload) return Fail(payload.error());
  record->adopt(std::move(*bytes), std::move(*payload));
  return record;
}

Error networkHardwareRecord::validState(const networkHardwarePayload& state) const {
  // Devices must already be in normalised form: a printer named " P " is refused, not trimmed, so
  // what is held is exactly what the file says.
  if (state.Devices.Validate() || !(state.Devices.Normalised() == state.Devices)) return keyvault::kErrInvalidKey;
  // Without rules nobody can judge an entry, so a state with a capture or profile is refused while
  // one without them can still pass.
  if (state.Capture && (rules_ == nullptr || !rules_->validCapture(state.Capture->Text))) {
    return keyvault::kErrInvalidKey;
  }
  if (state.Profile && (rules_ == nullptr || !rules_->validProfile(state.Profile->Text))) {
    return keyvault::kErrInvalidKey;
  }
  if (!validLocalPrint(state.Print) || !validLocalPrintFlow(state.PrintFlow)) return keyvault::kErrInvalidKey;
  return Error();
}

Result<networkHardwarePayload> networkHardwareRecord::decode(std::string_view bytes) const {
  // The ring is gone after close(), so this is the one failure here that does not say the file is
  // invalid.
  if (!ring_) return Fail(keyvault::kErrStorageUnavailable);
  auto plain = ring_->OpenIn(tenant::PlatformScope, crypto::Purpose::kDocument, kHardwareRecordLabel, bytes);
  if (!plain) return Fail(keyvault::kErrInvalidKey);
  secret::WipeOnExit wipe(*plain);
  networkHardwarePayload payload;
  if (json::Unmarshal(*plain, payload, json::DecodeOptions::Strict(plain->size()))) {
    return Fail(keyvault::kErrInvalidKey);
  }
  // Version starts at 0, so a payload without the member is refused just like one with version 2.
  if (payload.Version != kPayloadVersion) return Fail(keyvault::kErrInvalidKey);
  if (Error err = validState(payload)) return Fail(err);
  return payload;
}

Error networkHardwareRecord::check() const {
  auto bytes = keyvault::ReadCiphertext(path_, recordLimit());
  if (!bytes) {
    // A missing file is in order only while no bytes are held; afterwards it means the file was
    // removed, and the error goes to the caller.
    if (ciphertext_.empty() && errors::Is(bytes.error(), keyvault::kErrKeyMissing)) return Error();
    return bytes.error();
  }
  secret::WipeOnExit wipe(*bytes);
  if (*bytes != ciphertext_) return keyvault::kErrReadbackFailed;
  return Error();
}

Error networkHardwareRecord::saveState(const std::optional<hardwareEntry>& capture, const setup::Devices& devices) {
  return saveWorkflowState(capture, profile_, print_, flow_, devices);
}

Error networkHardwareRecord::saveWorkflowState(const std::optional<hardwareEntry>& capture,
                                               const std::optional<hardwareEntry>& profile,
                                               const std::optional<localPrintState>& print,
                                               const std::optional<localPrintFlow>& flow,
                                               const setup::Devices& devices) {
  if (!ring_) return keyvault::kErrStorageUnavailable;
  if (Error err = check()) return err;
  // The arguments may be this record's own members, as saveState passes profile_, print_ and
  // flow_. Working on copies keeps them valid when adopt wipes and replaces those members.
  networkHardwarePayload next{kPayloadVersion, devices, capture, profile, print, flow};
  // Wipes the copied entries on every way out, including the early returns below.
  struct wipeEntries {
    networkHardwarePayload& p;
    ~wipeEntries() {
      wipeEntry(p.Capture);
      wipeEntry(p.Profile);
    }
  } wipeNext{next};
  // Has to come before the comparison with the held state: { "id": "c1" } becomes {"id":"c1"}, so
  // a difference in white space does not cause a write.
  if (!compactEntry(next.Capture) || !compactEntry(next.Profile)) return keyvault::kErrInvalidKey;
  if (Error err = validState(next)) return err;
  const networkHardwarePayload held{kPayloadVersion, devices_, capture_, profile_, print_, flow_};
  // Reached only after check() has passed, so even an unchanged save fails when the file was
  // altered from outside.
  if (sameState(next, held)) return Error();

  // A full flow makes these buffers hundreds of MiB each: every one is wiped and released as soon as the
  // next step no longer needs it, so that no two of them are held beside the decoded copy.
  auto text = json::Marshal(next);
  if (!text) return keyvault::kErrInvalidKey;
  auto sealed = ring_->SealIn(tenant::PlatformScope, crypto::Purpose::kDocument, kHardwareRecordLabel, *text);
  // Released before the result of sealing is looked at, so the plain text is also wiped when
  // sealing failed.
  release(*text);
  if (!sealed) return keyvault::kErrStorageUnavailable;
  secret::WipeOnExit wipeSealed(*sealed);

  // With no bytes held the file must not exist yet, so it is created and a file that appeared
  // since check() makes this fail. Otherwise the held bytes are passed along as the content
  // expected to be replaced.
  const Error stored = ciphertext_.empty() ? keyvault::CreateCiphertext(path_, *sealed, recordLimit())
                                           : keyvault::ReplaceCiphertext(path_, ciphertext_, *sealed, recordLimit());
  if (stored) return stored;

  auto back = keyvault::ReadCiphertext(path_, recordLimit());
  if (!back) return back.error();
  secret::WipeOnExit wipeBack(*back);
  // The comparison is kept in a variable because the sealed buffer is released before the result
  // is used.
  const bool exact = *back == *sealed;
  release(*sealed);
  if (!exact) return keyvault::kErrInvalidKey;
  // Decoding the bytes read back shows that the file can be opened again and means the same as
  // next. On failure adopt is not reached, so ciphertext_ keeps the old bytes and later checks
  // compare the file with those.
  auto decoded = decode(*back);
  if (!decoded || !sameState(*decoded, next)) return keyvault::kErrInvalidKey;
  adopt(std::move(*back), std::move(*decoded));
  return Error();
}

// Replaces the ciphertext and the fields together, so that check() always compares the file with
// the bytes the held fields came from. The old entries are wiped before the new ones are moved in.
void networkHardwareRecord::adopt(std::string ciphertext, networkHardwarePayload state) {
  secret::Wipe(ciphertext_);
  ciphertext_ = std::move(ciphertext);
  devices_ = std::move(state.Devices);
  wipeEntry(capture_);
  wipeEntry(profile_);
  capture_ = std::move(state.Capture);
  profile_ = std::move(state.Profile);
  print_ = std::move(state.Print);
  flow_ = std::move(state.PrintFlow);
}

// May run twice, since the destructor calls it again after an explicit close. The wipe comes
// before clear(), which would leave nothing in range to overwrite. Without the ring, decode and
// the saves report unavailable storage.
void networkHardwareRecord::close() {
  secret::Wipe(ciphertext_);
  ciphertext_.clear();
  ciphertext_.shrink_to_fit();
  ring_.reset();
  devices_ = setup::Devices{};
  wipeEntry(capture_);
  wipeEntry(profile_);
  print_.reset();
  flow_.reset();
}

}  // namespace veltrano::app
