// The kinds table, the frame writer and the checks of frames and results.
#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "base/codec.h"
#include "base/secret.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/networkhardware/internal.h"
#include "server/internal/networkhardware/networkhardware.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::networkhardware {
namespace {

using std::chrono::seconds;

// The encoded result gets what kAckEnvelope leaves of these: 4194304 - 256 = 4194048 bytes for an
// inventory and 524288 - 256 = 524032 for a commission.
constexpr std::int64_t kInventoryAckBytes = 4194304;
constexpr std::int64_t kCommissionAckBytes = 524288;
// The room a result's acknowledgement body keeps beside the encoded result.
constexpr std::int64_t kAckEnvelope = 256;
// The largest single write, and so the amount sent between two looks at the context.
constexpr std::size_t kChunkBytes = 65536;

// These bounds count bytes, not characters, and are inclusive: a document name of 512 bytes passes
// and one of 513 is refused.
constexpr std::size_t kMaxDocumentName = 512;
constexpr std::size_t kMaxDocumentFormat = 128;
constexpr std::size_t kMaxPrinter = 1024;
constexpr std::size_t kMaxDeviceMedia = 1024;

struct kindRow {
  std::string_view kind;
  commandSpec spec;
};

// Each cargo names the optional members a command must carry. validFrame compares for equality, so
// an extra member is refused just like a missing one.
constexpr cargo kNothing{};
constexpr cargo kJob{.job = true};
constexpr cargo kDevicesCargo{.devices = true};
constexpr cargo kScaleCargo{.scale = true};
constexpr cargo kCommissionCargo{.commission = true};

// The array size must match the number of rows. A larger one would leave rows with an empty kind,
// which specOf would then find for an empty string. The table is static, so pointers into it stay
// valid after the call.
const std::array<kindRow, 10>& kinds() {
  static const std::array<kindRow, 10> table = {{
      {kKindPrint, {seconds(95), kJob, answer::kDispatch, "", 0}},
      {kKindPrinters, {seconds(20), kNothing, answer::kInventory, "", kInventoryAckBytes}},
      {kKindDevices, {seconds(20), kNothing, answer::kDevices, "", 0}},
      {kKindDevicesSave, {seconds(20), kDevicesCargo, answer::kDevices, "", 0}},
      {kKindScalePorts, {seconds(20), kCommissionCargo, answer::kCommission, "ports", kCommissionAckBytes}},
      {kKindScaleSniff, {seconds(180), kCommissionCargo, answer::kCommission, "sniff", kCommissionAckBytes}},
      {kKindScaleStatus, {seconds(20), kScaleCargo, answer::kScale, "status", 0}},
      {kKindScaleTare, {seconds(20), kScaleCargo, answer::kScale, "tare", 0}},
      {kKindScaleZero, {seconds(20), kScaleCargo, answer::kScale, "zero", 0}},
      {kKindScaleWeight, {seconds(35), kScaleCargo, answer::kScale, "weight", 0}},
  }};
  return table;
}

// A configuration that normalising would change is refused, not corrected: "Zebra " with its
// trailing space does not pass.
bool normalDevices(const setup::Devices& d) { return !d.Validate() && d.Normalised() == d; }

// Bytes must be empty because this checks the metadata's copy of the job, whose document travels
// separately as the payload. Run it before the payload is put into the job.
bool validJob(const PrintJob& job) {
  return job.Document.Bytes.empty() && job.Document.Name.size() <= kMaxDocumentName &&
         job.Document.Format.size() <= kMaxDocumentFormat && job.Printer.size() <= kMaxPrinter &&
         job.DeviceMedia.size() <= kMaxDeviceMedia;
}

// Encodes the result just to measure it, then wipes the text, since it repeats the result's
// content.
bool encodesWithin(const networkhardware::Result& result, std::int64_t limit) {
  auto text = EncodeJSON(result, static_cast<std::size_t>(limit));
  if (!text) return false;
  secret::Wipe(*text);
  return true;
}

// Writes data in chunks, checking the context before each.
Error writeChunks(const Context& ctx, io::Writer& w, std::string_view data) {
  // Empty data makes no write at all, so a frame without a document takes two writes. A payload of
  // 70000 bytes goes out as 65536 and then 4464.
  while (!data.empty()) {
    if (ctx.Done()) return ctx.Err();
    const std::string_view chunk = data.substr(0, kChunkBytes);
    auto n = w.Write(std::span<const char>(chunk.data(), chunk.size()));
    if (!n) return kErrUnavailable;
    // A short count is final: the rest of the chunk is not tried again.
    if (*n < chunk.size()) return kErrShortWrite;
    data.remove_prefix(chunk.size());
  }
  return Error();
}

}  // namespace

bool validHex32(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns null for an unknown kind, which callers must check before using the spec.
const commandSpec* specOf(std::string_view kind) {
  for (const auto& row : kinds()) {
    if (row.kind == kind) return &row.spec;
  }
  return nullptr;
}

// The flag tells an unknown kind from a known one, so the zero duration beside false is not a
// budget.
std::pair<time::Duration, bool> CommandBudget(std::string_view kind) {
  const commandSpec* spec = specOf(kind);
  if (!spec) return {time::Duration::zero(), false};
  return {spec->budget, true};
}

// Copies, so the command keeps its document. The values are given by position and must follow the
// member order of printing::DeviceJob.
printing::DeviceJob PrintJob::DeviceJob(const tenant::ID& tenant) const& {
  return printing::DeviceJob{DeviceMedia, tenant, Printer, Copies, Document, Paper, Scale, Orientation};
}

// Chosen for an expiring job: the document and the texts are moved out, which spares a copy of the
// document bytes but leaves the job unusable for a second call.
printing::DeviceJob PrintJob::DeviceJob(const tenant::ID& tenant) && {
  return printing::DeviceJob{
      std::move(DeviceMedia), tenant, std::move(Printer), Copies, std::move(Document), Paper, Scale, Orientation};
}

// WriteFrame and ReadFrame both apply this, so the two ends agree on what a frame may hold. The
// job's document bytes must not be in the metadata yet.
bool validFrame(std::int64_t documentLimit, const frameMetadata& m) {
  const Command& c = m.Command;
  const Notice& n = c.Notice;
  if (!networksetup::ParseServerTenant(n.Tenant)) return false;
  if (m.Version != 1) return false;
  if (m.PayloadBytes < 0 || m.PayloadBytes > documentLimit) return false;
  if (!validHex32(n.ID) || !validHex32(n.Generation)) return false;
  if (n.ExpiresAt.IsZero()) return false;
  const commandSpec* spec = specOf(n.Kind);
  if (!spec) return false;
  const cargo carried{c.Job.has_value(), c.Devices.has_value(), c.Scale.has_value(), c.Commission.has_value()};
  if (carried != spec->carries) return false;
  // A payload and a job go together: a print command with no document bytes is refused, and so is
  // a payload on any other kind.
  if ((m.PayloadBytes != 0) != spec->carries.job) return false;
  if (c.Commission && !(c.Commission->Valid() && c.Commission->Action == spec->action)) return false;
  if (c.Scale && !(c.Scale->Action == spec->action && c.Scale->Valid())) return false;
  if (c.Devices && !normalDevices(*c.Devices)) return false;
  if (c.Job && !validJob(*c.Job)) return false;
  return true;
}

bool ValidResult(std::string_view kind, const networkhardware::Result& r) {
  const commandSpec* spec = specOf(kind);
  if (!spec) return false;
  // Each flag adds one, so the sum must be exactly 1. An empty result gives 0, and a dispatch sent
  // together with a code gives 2.
  const int present = r.Dispatch.has_value() + r.Inventory.has_value() + !r.Code.empty() + r.Devices.has_value() +
                      r.Scale.has_value() + r.Commission.has_value();
  if (present != 1) return false;
  // An error code answers any known kind, but it has to be in the registry.
  if (!r.Code.empty()) return apperr::StatusFor(r.Code).has_value();
  switch (spec->answers) {
    case answer::kDispatch:
      // The single member present may belong to another kind, so its presence is tested before it
      // is read. Exactly one of the three flags may be set.
      return r.Dispatch && r.Dispatch->Printed + r.Dispatch->Pending + r.Dispatch->Deduplicated == 1;
    case answer::kInventory: return r.Inventory && encodesWithin(r, kInventoryAckBytes - kAckEnvelope);
    case answer::kDevices: return r.Devices && normalDevices(r.Devices->Devices);
    case answer::kScale: return r.Scale && r.Scale->Valid(spec->action);
    case answer::kCommission:
      return r.Commission && r.Commission->Valid() && r.Commission->Action == spec->action &&
             encodesWithin(r, kCommissionAckBytes - kAckEnvelope);
  }
  return false;
}

// Writes a four-byte big-endian length, the metadata and then the payload. All checks and the
// encoding come before the first write, so a denied command leaves the writer untouched. An error
// during writing can leave part of a frame behind.
Error WriteFrame(const Context& ctx, io::Writer& w, const Limits& limits, const Command& command) {
  frameMetadata m;
  // The document bytes travel as the payload only; the metadata's copy of the job carries none.
  m.Command.RemainingMillis = command.RemainingMillis;
  m.Command.Notice = command.Notice;
  m.Command.Devices = command.Devices;
  m.Command.Scale = command.Scale;
  m.Command.Commission = command.Commission;
  std::string_view payload;
  if (command.Job) {
    const PrintJob& job = *command.Job;
    m.Command.Job = PrintJob{
        job.DeviceMedia, job.Printer, job.Copies,     printing::Document{job.Document.Name, job.Document.Format, {}},
        job.Paper,       job.Scale,   job.Orientation};
    // A view into the caller's command, not a copy, so the command must stay unchanged until the
    // last chunk is written.
    payload = std::string_view(reinterpret_cast<const char*>(job.Document.Bytes.data()), job.Document.Bytes.size());
    m.PayloadBytes = static_cast<std::int64_t>(payload.size());
  }
  if (!validFrame(limits.DocumentBytes, m)) return kErrDenied;
  auto metadata = EncodeJSON(m, kMaxMetadataBytes);
  if (!metadata) return kErrDenied;
  secret::WipeOnExit wipe(*metadata);
  // Metadata of 222 bytes gives 00 00 00 de.
  const std::string length = codec::BigEndian(metadata->size(), 4);
  for (std::string_view piece : {std::string_view(length), std::string_view(*metadata), payload}) {
    if (Error err = writeChunks(ctx, w, piece)) return err;
  }
  // A context that ends during the last write is still reported, although all the bytes have gone
  // out.
  return ctx.Err();
}

namespace {

// The metadata bytes as a stream for the decoder.
class viewReader final : public io::Reader {
 public:
  explicit viewReader(std::string_view text) : text_(text) {}
  veltrano::Result<std::size_t> Read(std::span<char> buf) override {
    // The decoder's buffer is one byte longer than the metadata, so it reads once more after the
    // last byte and needs this end of stream to finish.
    if (text_.empty()) return Fail(errors::kEOF);
    const std::size_t n = std::min(buf.size(), text_.size());
    std::copy_n(text_.data(), n, buf.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

// Fills buf from r; false when the stream fails or ends first.
bool readExactly(io::Reader& r, std::string& buf) {
  constexpr int kEmptyReads = 100;
  std::size_t got = 0;
  // Counts empty reads in a row and starts again at zero on progress, so a slow stream can finish
  // while one that delivers nothing ends after 100 tries.
  for (int empty = 0; got < buf.size() && empty < kEmptyReads;) {
    auto n = r.Read(std::span<char>(buf.data() + got, buf.size() - got));
    if (!n) return false;
    empty = *n == 0 ? empty + 1 : 0;
    got += *n;
  }
  return got == buf.size();
}

}  // namespace

// Clears target first and fills it last, so after any error it holds an empty command and not the
// caller's old one.
Error ReadFrame(const Context& ctx, io::Reader& r, const Limits& limits, Command& target) {
  target = Command{};
  if (Error err = ctx.Err()) return err;
  std::string head(4, '\0');
  if (!readExactly(r, head)) return kErrDenied;
  const std::uint64_t length = codec::ReadBigEndian(head);
  // Checked before the buffer is allocated, so a wrong length costs four bytes of reading and no
  // more.
  if (length < 1 || length > kMaxMetadataBytes) return kErrDenied;
  std::string raw(length, '\0');
  secret::WipeOnExit wipeRaw(raw);
  if (!readExactly(r, raw)) return kErrDenied;
  viewReader metadataReader(raw);
  frameMetadata m;
  // validFrame also bounds PayloadBytes by the document limit, which has to happen before that
  // number sizes the payload buffer.
  if (DecodeJSON(metadataReader, static_cast<std::int64_t>(length), m) || !validFrame(limits.DocumentBytes, m))
    return kErrDenied;
  std::string payload;
  secret::WipeOnExit wipePayload(payload);
  if (m.PayloadBytes > 0) {
    payload.assign(static_cast<std::size_t>(m.PayloadBytes), '\0');
    if (!readExactly(r, payload)) return kErrDenied;
  }
  char extra = 0;
  // The stream must end right after the payload. Another byte, an empty read or an error other
  // than the end of the stream denies the frame.
  auto more = r.Read(std::span<char>(&extra, 1));
  if (more || !errors::Is(more.error(), errors::kEOF)) return kErrDenied;
  if (Error err = ctx.Err()) return err;
  // Comes after validFrame, which requires the job's bytes to be empty.
  if (m.Command.Job) m.Command.Job->Document.Bytes.assign(payload.begin(), payload.end());
  target = std::move(m.Command);
  return {};
}

}  // namespace veltrano::networkhardware
