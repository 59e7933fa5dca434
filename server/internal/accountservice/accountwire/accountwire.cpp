/*
 * Converts the account protocol's messages to and from JSON and decides which field values are
 * acceptable. Decoding refuses text of the wrong shape, such as a nonce of the wrong length, while
 * Validate refuses values that decode but are missing, too long or contradictory, so a receiver
 * needs both steps. Zero values stand for missing nonces and times, which is how the two steps fit
 * together. Validation stops at the first failure, and its errors wrap kErrInvalidMessage so that
 * callers can recognise them. CheckRequestBody works on the raw text instead, where unknown member
 * names can still be seen.
 */
#include "server/internal/accountservice/accountwire/accountwire.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"

namespace veltrano::accountwire {

// ---------------------------------------------------------------------------------------------------
// Value types.

Time NewTime(time::Time t) {
  // Brings a time to UTC and whole seconds, so equal instants get equal text: 10:30:00.9 at +01:00
  // becomes 09:30:00Z. Other functions here build their non-zero times through it to keep that
  // rule.
  Time out;
  out.t_ = t.UTC().Truncate(std::chrono::seconds(1));
  return out;
}

// The sum is cut to whole seconds again, so adding 1.5 seconds moves the time by 1 second.
Time Time::Add(time::Duration d) const { return NewTime(t_.Add(d)); }

// The dash is for readers only; to_json writes null for a zero time before it would get here.
std::string Time::String() const { return IsZero() ? "-" : t_.FormatRFC3339(); }

bool json_is_empty(const Time& t) { return t.IsZero(); }

void to_json(json::Writer& w, const Time& t) {
  if (t.IsZero()) {
    w.Null();
  } else {
    w.String(t.String());
  }
}

// Null decodes to the zero time without an error, the reverse of to_json. Whether a time may be
// missing is left to each message's Validate.
Error from_json(const json::Value& j, Time& t, json::Decoder& d) {
  if (j.IsNull()) {
    t = Time();
    return Error();
  }
  if (!j.IsString()) return errors::Errorf("protocol: timestamp must be a JSON string: %w", d.TypeError(j, "Time"));
  auto parsed = time::ParseRFC3339(j.Text());
  if (!parsed) return errors::Errorf("protocol: timestamp %q is not RFC 3339: %w", j.Text(), parsed.error());
  // A fraction of zeros is still a fraction: the protocol speaks whole seconds only.
  if (j.Text().find('.') != std::string::npos) {
    return errors::Errorf("protocol: timestamp %q has a fractional second; the protocol resolves to whole seconds",
                          j.Text());
  }
  // An offset is accepted but not kept: 10:30:00+01:00 is written back as 09:30:00Z.
  t = NewTime(*parsed);
  return Error();
}

// Collects the bits of every byte with OR, so the result is zero only if all bytes are. A zero
// nonce counts as missing in NonceSet.
bool Nonce::IsZero() const {
  std::uint8_t acc = 0;
  for (std::uint8_t b : bytes) acc |= b;
  return acc == 0;
}

std::string Nonce::String() const {
  return codec::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// If the source fails, the caller gets an error and never a partly filled nonce.
Result<Nonce> NewNonce(rand::Source& source) {
  Nonce n;
  if (Error err = source.Read(n.bytes)) return Fail(errors::Errorf("protocol: cannot draw a nonce: %w", err));
  return n;
}

// The reverse of Nonce::String. Empty text is an error here, unlike in ParseSignature.
Result<Nonce> ParseNonce(std::string_view text) {
  auto raw = codec::Base64URLDecode(text);
  if (!raw) return Fail(errors::Errorf("protocol: nonce is not base64url: %w", raw.error()));
  // The length must be checked before the copy below, which writes as many bytes as were decoded
  // into an array of fixed size.
  if (raw->size() != kNonceSize) {
    return Fail(errors::Errorf("protocol: nonce is %d bytes, want %d", raw->size(), kNonceSize));
  }
  Nonce n;
  std::copy(raw->begin(), raw->end(), n.bytes.begin());
  return n;
}

void to_json(json::Writer& w, const Nonce& n) { w.String(n.String()); }

// Null is refused, unlike for Time. The target is assigned only after parsing succeeds, so a
// failure leaves it unchanged.
Error from_json(const json::Value& j, Nonce& n, json::Decoder& d) {
  if (!j.IsString()) return errors::Errorf("protocol: nonce must be a JSON string: %w", d.TypeError(j, "Nonce"));
  auto parsed = ParseNonce(j.Text());
  if (!parsed) return parsed.error();
  n = *parsed;
  return Error();
}

std::string Signature::String() const {
  return codec::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Empty text succeeds and gives a default Signature, so success alone does not show that a
// signature was sent.
Result<Signature> ParseSignature(std::string_view text) {
  Signature s;
  if (text.empty()) return s;
  auto raw = codec::Base64URLDecode(text);
  if (!raw) return Fail(errors::Errorf("protocol: signature is not base64url: %w", raw.error()));
  if (raw->size() != kSignatureSize) {
    return Fail(errors::Errorf("protocol: signature is %d bytes, want %d", raw->size(), kSignatureSize));
  }
  std::copy(raw->begin(), raw->end(), s.bytes.begin());
  return s;
}

void to_json(json::Writer& w, const Signature& s) { w.String(s.String()); }

// Null and other non-strings are refused, but an empty string passes through ParseSignature as a
// default signature.
Error from_json(const json::Value& j, Signature& s, json::Decoder& d) {
  if (!j.IsString()) {
    return errors::Errorf("protocol: signature must be a JSON string: %w", d.TypeError(j, "Signature"));
  }
  auto parsed = ParseSignature(j.Text());
  if (!parsed) return parsed.error();
  s = *parsed;
  return Error();
}

// ---------------------------------------------------------------------------------------------------
// JSON forms, members in the order they are written.

void Request::JsonFields(json::Fields<Request>& f) {
  // These eight names must match kAllowed in CheckRequestBody; a member added only here would be
  // refused there as unknown.
  f.Field("instanceId", &Request::instanceId);
  f.Field("pharmacyId", &Request::pharmacyId);
  f.Field("userId", &Request::userId);
  f.Field("nonce", &Request::nonce);
  f.Field("timestamp", &Request::timestamp);
  f.Field("hostname", &Request::hostname);
  // Left out of the JSON when empty, as is channel; the members above are written even when they
  // are empty.
  f.Field("version", &Request::version, json::kOmitEmpty);
  f.Field("channel", &Request::channel, json::kOmitEmpty);
}

void DirectoryAccount::JsonFields(json::Fields<DirectoryAccount>& f) {
  f.Field("id", &DirectoryAccount::id);
  f.Field("username", &DirectoryAccount::username);
  f.Field("displayName", &DirectoryAccount::displayName);
  f.Field("role", &DirectoryAccount::role);
  f.Field("active", &DirectoryAccount::active);
}

void DirectoryResponse::JsonFields(json::Fields<DirectoryResponse>& f) {
  f.Field("nonce", &DirectoryResponse::nonce);
  f.Field("serverTime", &DirectoryResponse::serverTime);
  f.Field("accounts", &DirectoryResponse::accounts);
}

void SignedDirectoryResponse::JsonFields(json::Fields<SignedDirectoryResponse>& f) {
  // The signature is made over the canonical form of directory alone, so keyId and signature stand
  // beside the signed data, not inside it.
  f.Field("directory", &SignedDirectoryResponse::directory);
  f.Field("keyId", &SignedDirectoryResponse::keyId);
  f.Field("signature", &SignedDirectoryResponse::signature);
}

void PINSignInRequest::JsonFields(json::Fields<PINSignInRequest>& f) {
  f.Field("instanceId", &PINSignInRequest::instanceId);
  f.Field("pharmacyId", &PINSignInRequest::pharmacyId);
  f.Field("userId", &PINSignInRequest::userId);
  f.Field("nonce", &PINSignInRequest::nonce);
  f.Field("timestamp", &PINSignInRequest::timestamp);
  f.Field("pin", &PINSignInRequest::pin);
}

void PINAccountsRequest::JsonFields(json::Fields<PINAccountsRequest>& f) {
  f.Field("instanceId", &PINAccountsRequest::instanceId);
  f.Field("pharmacyId", &PINAccountsRequest::pharmacyId);
  f.Field("nonce", &PINAccountsRequest::nonce);
  f.Field("timestamp", &PINAccountsRequest::timestamp);
}

void PINAccount::JsonFields(json::Fields<PINAccount>& f) {
  // The roster for PIN sign-in calls the identifier userId, while DirectoryAccount calls it id;
  // the two lists are not interchangeable.
  f.Field("userId", &PINAccount::userId);
  f.Field("displayName", &PINAccount::displayName);
}

void PINAccountsResponse::JsonFields(json::Fields<PINAccountsResponse>& f) {
  f.Field("enabled", &PINAccountsResponse::enabled);
  f.Field("accounts", &PINAccountsResponse::accounts);
}

void ProfileToken::JsonFields(json::Fields<ProfileToken>& f) {
  // This JSON becomes the part of a profile token before the dot; the signature after it is made
  // over Canonical().
  f.Field("jti", &ProfileToken::jti);
  f.Field("instanceId", &ProfileToken::instanceId);
  f.Field("pharmacyId", &ProfileToken::pharmacyId);
  f.Field("userId", &ProfileToken::userId);
  f.Field("role", &ProfileToken::role);
  f.Field("issuedAt", &ProfileToken::issuedAt);
  f.Field("expiresAt", &ProfileToken::expiresAt);
}

void User::JsonFields(json::Fields<User>& f) {
  f.Field("displayName", &User::displayName);
  f.Field("avatarUrl", &User::avatarUrl);
  f.Field("role", &User::role);
}

void ProfileChangeRequest::JsonFields(json::Fields<ProfileChangeRequest>& f) {
  f.Field("displayName", &ProfileChangeRequest::displayName);
}

void ServerClient::JsonFields(json::Fields<ServerClient>& f) {
  f.Field("deviceId", &ServerClient::deviceId);
  f.Field("instanceId", &ServerClient::instanceId);
  f.Field("name", &ServerClient::name);
  f.Field("version", &ServerClient::version);
  f.Field("presence", &ServerClient::presence);
  // A client with no known last sighting is written as null, because to_json does that for a zero
  // time.
  f.Field("lastSeenAt", &ServerClient::lastSeenAt);
}

void ServerUpdateState::JsonFields(json::Fields<ServerUpdateState>& f) {
  // Without a schedule these three are empty strings, and ServerReportRequest::Validate insists
  // that they are empty together.
  f.Field("scheduleId", &ServerUpdateState::scheduleId);
  f.Field("phase", &ServerUpdateState::phase);
  f.Field("message", &ServerUpdateState::message);
}

void ServerReportRequest::JsonFields(json::Fields<ServerReportRequest>& f) {
  f.Field("instanceId", &ServerReportRequest::instanceId);
  f.Field("pharmacyId", &ServerReportRequest::pharmacyId);
  f.Field("nonce", &ServerReportRequest::nonce);
  f.Field("timestamp", &ServerReportRequest::timestamp);
  f.Field("serverVersion", &ServerReportRequest::serverVersion);
  f.Field("startedAt", &ServerReportRequest::startedAt);
  f.Field("clients", &ServerReportRequest::clients);
  f.Field("update", &ServerReportRequest::update);
}

void UpdateSchedule::JsonFields(json::Fields<UpdateSchedule>& f) {
  f.Field("id", &UpdateSchedule::id);
  f.Field("targetVersion", &UpdateSchedule::targetVersion);
  f.Field("notBefore", &UpdateSchedule::notBefore);
  f.Field("scheduledAt", &UpdateSchedule::scheduledAt);
}

void ServerReportResponse::JsonFields(json::Fields<ServerReportResponse>& f) {
  f.Field("nonce", &ServerReportResponse::nonce);
  f.Field("serverTime", &ServerReportResponse::serverTime);
  f.Field("pharmacyId", &ServerReportResponse::pharmacyId);
  // Optional: an answer without a schedule is valid, and Validate then has nothing more to check.
  f.Field("schedule", &ServerReportResponse::schedule);
}

void SignedServerReportResponse::JsonFields(json::Fields<SignedServerReportResponse>& f) {
  // As with the signed directory, the signature is made over the canonical form of this member
  // only.
  f.Field("answer", &SignedServerReportResponse::answer);
  f.Field("keyId", &SignedServerReportResponse::keyId);
  f.Field("signature", &SignedServerReportResponse::signature);
}

void LogLine::JsonFields(json::Fields<LogLine>& f) {
  f.Field("clientId", &LogLine::clientId);
  f.Field("source", &LogLine::source);
  f.Field("at", &LogLine::at);
  f.Field("text", &LogLine::text);
}

void ServerLogsRequest::JsonFields(json::Fields<ServerLogsRequest>& f) {
  f.Field("instanceId", &ServerLogsRequest::instanceId);
  f.Field("pharmacyId", &ServerLogsRequest::pharmacyId);
  f.Field("nonce", &ServerLogsRequest::nonce);
  f.Field("timestamp", &ServerLogsRequest::timestamp);
  f.Field("lines", &ServerLogsRequest::lines);
}

void ServerLogsResponse::JsonFields(json::Fields<ServerLogsResponse>& f) {
  f.Field("accepted", &ServerLogsResponse::accepted);
}

void AccountSessionRequest::JsonFields(json::Fields<AccountSessionRequest>& f) {
  f.Field("instanceId", &AccountSessionRequest::instanceId);
  f.Field("pharmacyId", &AccountSessionRequest::pharmacyId);
  f.Field("userId", &AccountSessionRequest::userId);
  f.Field("nonce", &AccountSessionRequest::nonce);
  f.Field("timestamp", &AccountSessionRequest::timestamp);
}

void AccountSessionPharmacy::JsonFields(json::Fields<AccountSessionPharmacy>& f) {
  f.Field("name", &AccountSessionPharmacy::name);
}

void AccountSessionProfile::JsonFields(json::Fields<AccountSessionProfile>& f) {
  f.Field("user", &AccountSessionProfile::user);
  f.Field("pharmacy", &AccountSessionProfile::pharmacy);
}

void AccountSessionResponse::JsonFields(json::Fields<AccountSessionResponse>& f) {
  // Carries two credentials side by side; profileCredential holds a signed profile token as text.
  f.Field("sessionVersion", &AccountSessionResponse::sessionVersion);
  f.Field("profile", &AccountSessionResponse::profile);
  f.Field("profileCredential", &AccountSessionResponse::profileCredential);
  f.Field("syncCredential", &AccountSessionResponse::syncCredential);
}

// ---------------------------------------------------------------------------------------------------
// Field rules.

namespace {

// Limits on text count bytes, not characters, while those on accounts, clients and lines count
// entries.
constexpr std::size_t kMaxIdentifier = 64;
constexpr std::size_t kMaxAccounts = 500;
constexpr std::size_t kMaxPIN = 8;
constexpr std::size_t kMaxClients = 200;
constexpr std::size_t kMaxLines = 2000;
// Together with kMaxLines this allows 2000 * 8192 = 16,384,000 bytes of text in one request, so
// these two limits alone do not keep a body small.
constexpr std::size_t kMaxLineText = 8192;
constexpr time::Duration kMinScheduleLead = std::chrono::minutes(30);

// Accepts 1 to 64 bytes of visible ASCII without spaces. "apo-1" passes, while "apo 1" fails at
// position 3, counted from zero.
Error Identifier(std::string_view path, std::string_view v) {
  if (v.empty()) return errors::Errorf("%w: %s is missing", kErrInvalidMessage, path);
  if (v.size() > kMaxIdentifier) {
    return errors::Errorf("%w: %s is longer than %d bytes", kErrInvalidMessage, path, kMaxIdentifier);
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x21 || c > 0x7e) {
      return errors::Errorf("%w: %s contains %q at position %d", kErrInvalidMessage, path, std::string(1, v[i]), i);
    }
  }
  return Error();
}

// Empty means not given; anything else has to meet the full identifier rules.
Error OptionalIdentifier(std::string_view path, std::string_view v) {
  return v.empty() ? Error() : Identifier(path, v);
}

// Empty text passes; use RequiredText where it must not. Line breaks and tabs count as control
// characters and are refused.
Error TextUpTo(std::string_view path, std::string_view v, std::size_t n) {
  if (v.size() > n) return errors::Errorf("%w: %s is longer than %d bytes", kErrInvalidMessage, path, n);
  if (!text::ValidUTF8(v)) return errors::Errorf("%w: %s is not valid UTF-8", kErrInvalidMessage, path);
  // UTF-8 continuation and lead bytes are all at or above 0x80, so a byte test finds every control rune.
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, so they would fall
    // below 0x20 and letters such as ä would be refused.
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f) {
      return errors::Errorf("%w: %s contains a control character at byte %d", kErrInvalidMessage, path, i);
    }
  }
  return Error();
}

// Only the empty string counts as missing; a single space is text and passes.
Error RequiredText(std::string_view path, std::string_view v, std::size_t n) {
  if (v.empty()) return errors::Errorf("%w: %s is missing", kErrInvalidMessage, path);
  return TextUpTo(path, v, n);
}

Error NonceSet(const Nonce& n) {
  return n.IsZero() ? errors::Errorf("%w: nonce is missing", kErrInvalidMessage) : Error();
}

Error TimestampSet(const Time& t) {
  return t.IsZero() ? errors::Errorf("%w: timestamp is missing", kErrInvalidMessage) : Error();
}

// Runs the checks in order and gives the first failure.
template <class... Checks>
Error First(Checks&&... checks) {
  // The fold runs left to right, and once err holds a failure the remaining checks are not called.
  // The order of the arguments therefore decides which error is reported, and with no failure the
  // result is the empty error.
  Error err;
  ((err ? void() : void(err = checks())), ...);
  return err;
}

// Compares exactly, so a word in different case is not a match.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

}  // namespace

// The hostname may be empty, but the identifiers, nonce and timestamp must be set.
Error Request::Validate() const {
  return First([&] { return Identifier("instanceId", instanceId); },
               [&] { return Identifier("pharmacyId", pharmacyId); }, [&] { return Identifier("userId", userId); },
               [&] { return NonceSet(nonce); }, [&] { return TimestampSet(timestamp); },
               [&] { return TextUpTo("hostname", hostname, 255); });
}

Error PINSignInRequest::Validate() const {
  return First([&] { return Identifier("instanceId", instanceId); },
               [&] { return Identifier("pharmacyId", pharmacyId); }, [&] { return Identifier("userId", userId); },
               [&] { return NonceSet(nonce); }, [&] { return TimestampSet(timestamp); },
               [&] {
                 // The rule covers length only, one to eight bytes. The messages leave the PIN
                 // itself out, where other rules quote the offending value.
                 if (pin.empty()) return errors::Errorf("%w: pin is missing", kErrInvalidMessage);
                 if (pin.size() > kMaxPIN) {
                   return errors::Errorf("%w: pin is longer than %d bytes", kErrInvalidMessage, kMaxPIN);
                 }
                 return Error();
               });
}

// Needs no user, since it asks for the PIN roster of a whole pharmacy.
Error PINAccountsRequest::Validate() const {
  return First([&] { return Identifier("instanceId", instanceId); },
               [&] { return Identifier("pharmacyId", pharmacyId); }, [&] { return NonceSet(nonce); },
               [&] { return TimestampSet(timestamp); });
}

Error AccountSessionRequest::Validate() const {
  return First([&] { return Identifier("instanceId", instanceId); },
               [&] { return Identifier("pharmacyId", pharmacyId); }, [&] { return Identifier("userId", userId); },
               [&] { return NonceSet(nonce); }, [&] { return TimestampSet(timestamp); });
}

Error PINAccountsResponse::Validate() const {
  if (enabled && accounts.size() > kMaxAccounts) {
    return errors::Errorf("%w: PIN roster has more than %d accounts", kErrInvalidMessage, kMaxAccounts);
  }
  // A disabled answer must be empty, so a receiver never has to decide whether listed accounts
  // count.
  if (!enabled && !accounts.empty()) {
    return errors::Errorf("%w: a disabled PIN sign-in lists accounts", kErrInvalidMessage);
  }
  // Holds views into accounts, not copies; this is sound because the list does not change during
  // the loop.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const PINAccount& a = accounts[i];
    if (Error err = Identifier("accounts.userId", a.userId)) return err;
    // insert reports false for an id already present. For the ids a, b, a the error names index 2,
    // the repeat and not the first.
    if (!seen.insert(a.userId).second) {
      return errors::Errorf("%w: duplicate user id at index %d", kErrInvalidMessage, i);
    }
    if (Error err = RequiredText("accounts.displayName", a.displayName, 128)) return err;
  }
  return Error();
}

// One bad account refuses the whole directory; there is no partial result.
Error DirectoryResponse::Validate() const {
  if (Error err = NonceSet(nonce)) return err;
  if (serverTime.IsZero()) return errors::Errorf("%w: serverTime is missing", kErrInvalidMessage);
  // Checked before the loop, so an oversized list is refused without going through its entries.
  if (accounts.size() > kMaxAccounts) {
    return errors::Errorf("%w: directory has more than %d accounts", kErrInvalidMessage, kMaxAccounts);
  }
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const DirectoryAccount& a = accounts[i];
    if (Error err = Identifier("accounts.id", a.id)) return err;
    if (!seen.insert(a.id).second) {
      return errors::Errorf("%w: duplicate account id at index %d", kErrInvalidMessage, i);
    }
    // Usernames may take 254 bytes because they can hold an e-mail address; display names stop at
    // 128 and roles at 32.
    if (Error err = First([&] { return RequiredText("accounts.username", a.username, 254); },
                          [&] { return RequiredText("accounts.displayName", a.displayName, 128); },
                          [&] { return RequiredText("accounts.role", a.role, 32); })) {
      return err;
    }
  }
  return Error();
}

// Checks the token against itself only. The present time is not consulted, so an expired token
// still passes here, and a caller that cares about expiry has to compare it.
Error ProfileToken::Validate() const {
  return First([&] { return Identifier("jti", jti); }, [&] { return Identifier("instanceId", instanceId); },
               [&] { return Identifier("pharmacyId", pharmacyId); }, [&] { return Identifier("userId", userId); },
               [&] { return TextUpTo("role", role, 32); },
               [&] {
                 if (issuedAt.IsZero() || expiresAt.IsZero()) {
                   return errors::Errorf("%w: profile token needs issuedAt and expiresAt", kErrInvalidMessage);
                 }
                 // Equal times are refused too, so a valid token has a lifetime of at least one
                 // second.
                 if (!issuedAt.Before(expiresAt)) {
                   return errors::Errorf("%w: profile token expiresAt is not after issuedAt", kErrInvalidMessage);
                 }
                 return Error();
               });
}

// Checks run from the report's own fields to its clients and then the update state, and the first
// failure ends them.
Error ServerReportRequest::Validate() const {
  if (Error err = First([&] { return Identifier("instanceId", instanceId); },
                        [&] { return Identifier("pharmacyId", pharmacyId); }, [&] { return NonceSet(nonce); },
                        [&] { return TimestampSet(timestamp); })) {
    return err;
  }
  if (startedAt.IsZero()) return errors::Errorf("%w: startedAt is missing", kErrInvalidMessage);
  if (clients.size() > kMaxClients) {
    return errors::Errorf("%w: more than %d clients", kErrInvalidMessage, kMaxClients);
  }
  // Any identifier will do here; unlike an update's target version, it need not be a plain release
  // number.
  if (Error err = Identifier("serverVersion", serverVersion)) return err;
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const ServerClient& c = clients[i];
    if (Error err = Identifier(Sprintf("clients[%d].deviceId", i), c.deviceId)) return err;
    // Clients are told apart by deviceId; instanceId may be empty and may repeat.
    if (!seen.insert(c.deviceId).second) {
      return errors::Errorf("%w: client %q is reported twice", kErrInvalidMessage, c.deviceId);
    }
    if (Error err = First([&] { return OptionalIdentifier(Sprintf("clients[%d].instanceId", i), c.instanceId); },
                          [&] { return TextUpTo(Sprintf("clients[%d].name", i), c.name, 160); },
                          [&] { return OptionalIdentifier(Sprintf("clients[%d].version", i), c.version); })) {
      return err;
    }
    if (!OneOf(c.presence, {kPresenceOnline, kPresenceOffline, kPresenceUnknown})) {
      return errors::Errorf("%w: clients[%d].presence %q is unknown", kErrInvalidMessage, i, c.presence);
    }
  }
  // No schedule means no progress to report, so a phase or message on its own is a contradiction.
  // Returning here also skips the phase check, which would reject an empty phase.
  if (update.scheduleId.empty()) {
    if (!update.phase.empty() || !update.message.empty()) {
      return errors::Errorf("%w: an update state without a schedule", kErrInvalidMessage);
    }
    return Error();
  }
  if (Error err = Identifier("update.scheduleId", update.scheduleId)) return err;
  if (!OneOf(update.phase, {kPhasePending, kPhaseInstalling, kPhaseInstalled, kPhaseFailed})) {
    return errors::Errorf("%w: update.phase %q is unknown", kErrInvalidMessage, update.phase);
  }
  // The message may be empty; if present it must be one line of at most 512 bytes.
  return TextUpTo("update.message", update.message, 512);
}

Error UpdateSchedule::Validate() const {
  if (Error err = Identifier("schedule.id", id)) return err;
  // Only three plain numbers are accepted: "1.4.0" passes, "1.4" and "1.4.0-rc1" do not.
  if (!ParseRelease(targetVersion)) {
    return errors::Errorf("%w: schedule.targetVersion %q is not a stable release", kErrInvalidMessage, targetVersion);
  }
  if (scheduledAt.IsZero()) return errors::Errorf("%w: schedule.scheduledAt is missing", kErrInvalidMessage);
  // Exactly 30 minutes is enough: scheduled at 09:30:00, a start at 10:00:00 passes and one at
  // 09:59:59 fails. A missing notBefore gets the same error.
  if (notBefore.IsZero() || notBefore.Sub(scheduledAt) < kMinScheduleLead) {
    return errors::Errorf("%w: schedule.notBefore is less than %s after it was scheduled", kErrInvalidMessage,
                          FormatDuration(kMinScheduleLead));
  }
  return Error();
}

// An included schedule must be valid as well, or the whole answer is refused.
Error ServerReportResponse::Validate() const {
  if (Error err = NonceSet(nonce)) return err;
  if (serverTime.IsZero()) return errors::Errorf("%w: serverTime is missing", kErrInvalidMessage);
  if (Error err = Identifier("pharmacyId", pharmacyId)) return err;
  return schedule ? schedule->Validate() : Error();
}

Error ServerLogsRequest::Validate() const {
  if (Error err = First([&] { return Identifier("instanceId", instanceId); },
                        [&] { return Identifier("pharmacyId", pharmacyId); }, [&] { return NonceSet(nonce); },
                        [&] { return TimestampSet(timestamp); })) {
    return err;
  }
  // An empty batch is an error, so a sender with nothing to report should send no request.
  if (lines.empty()) return errors::Errorf("%w: no lines", kErrInvalidMessage);
  if (lines.size() > kMaxLines) return errors::Errorf("%w: more than %d lines", kErrInvalidMessage, kMaxLines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LogLine& l = lines[i];
    // Lines that belong to no client leave clientId empty.
    if (Error err = OptionalIdentifier(Sprintf("lines[%d].clientId", i), l.clientId)) return err;
    if (!OneOf(l.source, {kSourceServer, kSourceActivity})) {
      return errors::Errorf("%w: lines[%d].source %q is unknown", kErrInvalidMessage, i, l.source);
    }
    if (l.at.IsZero()) return errors::Errorf("%w: lines[%d].at is missing", kErrInvalidMessage, i);
    // Log text does not go through TextUpTo, so tabs and line breaks are allowed here; only length
    // and UTF-8 are checked.
    if (l.text.empty() || l.text.size() > kMaxLineText) {
      return errors::Errorf("%w: lines[%d].text is empty or longer than %d bytes", kErrInvalidMessage, i, kMaxLineText);
    }
    if (!text::ValidUTF8(l.text)) {
      return errors::Errorf("%w: lines[%d].text is not valid UTF-8", kErrInvalidMessage, i);
    }
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------------
// Small checks used elsewhere.

std::optional<Release> ParseRelease(std::string_view text) {
  int parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    const std::size_t dot = text.find('.', start);
    if ((k < 2) != (dot != std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(start, k < 2 ? dot - start : std::string_view::npos);
    // Each part has one to six characters and no leading zero, so "0" passes and "01" does not.
    // Six digits reach 999999 at most, which cannot overflow the int below.
    if (part.empty() || part.size() > 6 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    parts[k] = v;
    // After the last part dot is npos and this wraps to 0, which does no harm because the loop
    // ends.
    start = dot + 1;
  }
  return Release{parts[0], parts[1], parts[2]};
}

Error ValidatePluginID(std::string_view id) {
  // Compiled once, on the first call, and then reused; initialisation of a local static is
  // thread-safe.
  static const RE2 pattern = [] {
    RE2::Options o;
    o.set_log_errors(false);
    // "stock-sync2" and "a-2b" pass. "2stock", "stock-" and "stock--sync" fail, because the ID
    // starts with a letter and every hyphen needs a letter or digit on both sides.
    return RE2("^[a-z][a-z0-9]*(-[a-z0-9]+)*$", o);
  }();
  // The length is tested first, so the pattern never runs on overlong input. The StringPiece takes
  // pointer and size, because a string_view need not end in a zero byte.
  if (id.size() > kMaxPluginIDLength || !RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern)) {
    return errors::Errorf("%w: plugin ID %q is not kebab-case of at most %d characters", kErrInvalidMessage, id,
                          kMaxPluginIDLength);
  }
  return Error();
}

// Checks only that the body is a flat object with known names. Missing members and wrong value
// types pass here and are left to decoding and Validate.
Error CheckRequestBody(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return errors::Errorf("%w: body is not a JSON object: %v", kErrInvalidMessage, parsed.error());
  // Null gets its own message; the object check below would refuse it as well.
  if (parsed->IsNull()) return errors::Errorf("%w: body is null, not an object", kErrInvalidMessage);
  if (!parsed->IsObject()) {
    return errors::Errorf("%w: body is not a JSON object: %v", kErrInvalidMessage,
                          "JSON " + std::string(parsed->KindName()));
  }
  static constexpr std::string_view kAllowed[] = {"channel",    "hostname",  "instanceId", "nonce",
                                                  "pharmacyId", "timestamp", "userId",     "version"};
  std::vector<const json::Member*> members;
  for (const json::Member& m : parsed->Members()) members.push_back(&m);
  // Sorting makes the reported name independent of the order sent: a body with "zeta" before
  // "alpha" is refused for "alpha". Pointers are sorted, so the members themselves are not copied.
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const json::Member* m : members) {
    if (std::find(std::begin(kAllowed), std::end(kAllowed), m->name) == std::end(kAllowed)) {
      return errors::Errorf("%w: %q", kErrInvalidMessage, m->name);
    }
    // Applies to allowed names too: "hostname" holding an object or a list is refused here.
    if (m->value.IsObject() || m->value.IsArray()) {
      return errors::Errorf("%w: %q carries a nested value", kErrInvalidMessage, m->name);
    }
  }
  return Error();
}

}  // namespace veltrano::accountwire
