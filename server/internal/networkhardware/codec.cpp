// The canonical JSON codec: a message is accepted only when it is exactly the bytes its record encodes to.
#include <algorithm>
#include <span>

#include "base/json/record.h"
#include "base/secret.h"
#include "server/internal/networkhardware/networkhardware.h"

namespace veltrano::networkhardware {

// The order of these calls is the order of the members on the wire. decode compares its input with
// a fresh encoding, so swapping two lines would refuse messages written in the old order.
void Notice::JsonFields(json::Fields<Notice>& f) {
  f.Field("expiresAt", &Notice::ExpiresAt);
  f.Field("id", &Notice::ID);
  f.Field("generation", &Notice::Generation);
  f.Field("kind", &Notice::Kind);
  f.Field("tenant", &Notice::Tenant);
}

void PrintJob::JsonFields(json::Fields<PrintJob>& f) {
  f.Field("deviceMedia", &PrintJob::DeviceMedia);
  f.Field("printer", &PrintJob::Printer);
  f.Field("copies", &PrintJob::Copies);
  f.Field("document", &PrintJob::Document);
  f.Field("paper", &PrintJob::Paper);
  f.Field("scale", &PrintJob::Scale);
  f.Field("orientation", &PrintJob::Orientation);
}

// Embed writes the notice's members inline, straight after remainingMillis, with no nested object
// around them. The kOmitEmpty members leave no key when unset.
void Command::JsonFields(json::Fields<Command>& f) {
  f.Field("remainingMillis", &Command::RemainingMillis);
  f.Embed(&Command::Notice);
  f.Field("job", &Command::Job, json::kOmitEmpty);
  f.Field("devices", &Command::Devices, json::kOmitEmpty);
  f.Field("scale", &Command::Scale, json::kOmitEmpty);
  f.Field("commission", &Command::Commission, json::kOmitEmpty);
}

void Result::JsonFields(json::Fields<Result>& f) {
  f.Field("dispatch", &Result::Dispatch, json::kOmitEmpty);
  f.Field("inventory", &Result::Inventory, json::kOmitEmpty);
  f.Field("code", &Result::Code, json::kOmitEmpty);
  f.Field("devices", &Result::Devices, json::kOmitEmpty);
  f.Field("scale", &Result::Scale, json::kOmitEmpty);
  f.Field("commission", &Result::Commission, json::kOmitEmpty);
}

void ClaimRequest::JsonFields(json::Fields<ClaimRequest>& f) { f.Field("id", &ClaimRequest::ID); }

void Empty::JsonFields(json::Fields<Empty>& /*f*/) {}

void frameMetadata::JsonFields(json::Fields<frameMetadata>& f) {
  f.Field("version", &frameMetadata::Version);
  f.Field("payloadBytes", &frameMetadata::PayloadBytes);
  f.Field("command", &frameMetadata::Command);
}

namespace {

// The limit is inclusive: a record of 222 bytes passes with limit 222 and is refused with 221. The
// text is taken before the failure check so that a partial encoding is wiped too. On success the
// caller owns the text and its wiping.
template <class T>
veltrano::Result<std::string> encode(const T& record, std::size_t limit) {
  json::Writer w;
  json::Encode(w, record);
  std::string text = w.Take();
  if (w.Failed() || text.size() > limit) {
    secret::Wipe(text);
    return Fail(kErrDenied);
  }
  return text;
}

// Reads up to max bytes; false on a read error other than the end of the stream.
bool readUpTo(io::Reader& stream, std::string& buf, std::size_t& n) {
  // A read may bring fewer bytes than asked for, hence the loop. It also stops when the buffer is
  // full, so the caller has to judge from n whether the message was too long.
  while (n < buf.size()) {
    auto got = stream.Read(std::span<char>(buf.data() + n, buf.size() - n));
    if (!got) return errors::Is(got.error(), errors::kEOF);
    n += *got;
  }
  return true;
}

// Assigns out as the last step, so a refusal leaves the caller's record as it was.
template <class T>
Error decode(io::Reader& stream, std::int64_t limit, T& out) {
  // Checked before the first read, so a bad limit consumes nothing from the stream and the
  // allocation below stays bounded.
  if (limit < 1 || limit > kMaxMessageBytes) return kErrDenied;
  // The extra byte makes an overlong message visible: with limit 14, a 15-byte body fills the
  // buffer and n = 15 fails the check against the limit.
  std::string buf(static_cast<std::size_t>(limit) + 1, '\0');
  secret::WipeOnExit wipe_buf(buf);
  std::size_t n = 0;
  if (!readUpTo(stream, buf, n) || n == 0 || n > static_cast<std::size_t>(limit) || buf[0] != '{') return kErrDenied;
  const std::string_view text(buf.data(), n);
  T decoded;
  if (json::Unmarshal(text, decoded)) return kErrDenied;
  // This comparison enforces the canonical form. Extra spaces, another member order or another
  // escape may get through the parser, but they are not what encode writes back.
  auto again = encode(decoded, static_cast<std::size_t>(limit));
  if (!again) return kErrDenied;
  secret::WipeOnExit wipe_again(*again);
  if (*again != text) return kErrDenied;
  out = std::move(decoded);
  return Error();
}

}  // namespace

// Callers reach the templates through these overloads, so a new record type needs its JsonFields
// and a line here and below. veltrano::Result is spelled out because plain Result names the record
// in this namespace.
veltrano::Result<std::string> EncodeJSON(const Notice& record, std::size_t limit) { return encode(record, limit); }
veltrano::Result<std::string> EncodeJSON(const Command& record, std::size_t limit) { return encode(record, limit); }
veltrano::Result<std::string> EncodeJSON(const networkhardware::Result& record, std::size_t limit) {
  return encode(record, limit);
}
veltrano::Result<std::string> EncodeJSON(const ClaimRequest& record, std::size_t limit) {
  return encode(record, limit);
}
veltrano::Result<std::string> EncodeJSON(const Empty& record, std::size_t limit) { return encode(record, limit); }
veltrano::Result<std::string> EncodeJSON(const frameMetadata& record, std::size_t limit) {
  return encode(record, limit);
}

Error DecodeJSON(io::Reader& stream, std::int64_t limit, Notice& out) { return decode(stream, limit, out); }
Error DecodeJSON(io::Reader& stream, std::int64_t limit, Command& out) { return decode(stream, limit, out); }
Error DecodeJSON(io::Reader& stream, std::int64_t limit, networkhardware::Result& out) {
  return decode(stream, limit, out);
}
Error DecodeJSON(io::Reader& stream, std::int64_t limit, ClaimRequest& out) { return decode(stream, limit, out); }
Error DecodeJSON(io::Reader& stream, std::int64_t limit, Empty& out) { return decode(stream, limit, out); }
Error DecodeJSON(io::Reader& stream, std::int64_t limit, frameMetadata& out) { return decode(stream, limit, out); }

}  // namespace veltrano::networkhardware
