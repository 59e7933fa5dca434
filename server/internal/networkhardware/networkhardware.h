// Hardware commands the server hands to a workstation: the command kinds, the wire records, the one
// canonical JSON form every hardware message must have, the frame a claimed command travels in, and the
// checks a frame and a result must pass. Both ends use these definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/internal/domain/printing/inventory.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/networkhardware/limits.h"
#include "server/internal/scalecommission/scalecommission.h"
#include "server/internal/scalecontrol/scalecontrol.h"
#include "server/internal/setup/setup.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::networkhardware {

inline const Error kErrUnavailable = errors::New("networkhardware: unavailable");
// A writer that took fewer bytes than it was given.
inline const Error kErrShortWrite = errors::New("short write");

// The largest JSON message DecodeJSON reads, and the largest frame metadata.
inline constexpr std::int64_t kMaxMessageBytes = 4194304;
inline constexpr std::size_t kMaxMetadataBytes = 65536;
// The acknowledgement body limit of a kind without an allowance of its own.
inline constexpr std::int64_t kDefaultAckBytes = 16384;

using CommandKind = std::string;

inline constexpr std::string_view kKindPrint = "print";
inline constexpr std::string_view kKindPrinters = "printers";
inline constexpr std::string_view kKindDevices = "devices";
inline constexpr std::string_view kKindDevicesSave = "devices.save";
inline constexpr std::string_view kKindScalePorts = "scale.ports";
inline constexpr std::string_view kKindScaleSniff = "scale.sniff";
inline constexpr std::string_view kKindScaleStatus = "scale.status";
inline constexpr std::string_view kKindScaleTare = "scale.tare";
inline constexpr std::string_view kKindScaleZero = "scale.zero";
inline constexpr std::string_view kKindScaleWeight = "scale.weight";

// The parts a command of a kind carries.
struct cargo {
  bool job = false;
  bool devices = false;
  bool scale = false;
  bool commission = false;
  friend bool operator==(const cargo&, const cargo&) = default;
};

// The result member that answers a kind.
enum class answer : std::uint8_t { kDispatch = 1, kInventory = 2, kDevices = 3, kScale = 4, kCommission = 5 };

struct commandSpec {
  time::Duration budget{};
  cargo carries;
  answer answers = answer::kDispatch;
  std::string_view action;         // the action a carried scale or commissioning request must name
  std::int64_t largeAckBytes = 0;  // 0: kDefaultAckBytes
};

// The kinds table entry; nullptr for a kind the table does not know.
const commandSpec* specOf(std::string_view kind);

// The kind's budget, and whether the kind is known.
std::pair<time::Duration, bool> CommandBudget(std::string_view kind);

// The announcement of one command.
struct Notice {
  time::Time ExpiresAt;    // "expiresAt"
  std::string ID;          // "id": 32 lower-case hex digits
  std::string Generation;  // "generation": 32 lower-case hex digits
  CommandKind Kind;        // "kind"
  std::string Tenant;      // "tenant": "demo" or a pharmacy tenant id

  friend bool operator==(const Notice&, const Notice&) = default;
  static void JsonFields(json::Fields<Notice>& f);
};

struct PrintJob {
  std::string DeviceMedia;                                                     // "deviceMedia"
  std::string Printer;                                                         // "printer"
  std::int64_t Copies = 0;                                                     // "copies"
  printing::Document Document;                                                 // "document"
  stations::PaperSize Paper = stations::PaperSize::kDefault;                   // "paper"
  stations::PrintScale Scale = stations::PrintScale::kPrinterDefault;          // "scale"
  stations::PrintOrientation Orientation = stations::PrintOrientation::kAuto;  // "orientation"

  // The printing device's job for the tenant.
  printing::DeviceJob DeviceJob(const tenant::ID& tenant) const&;
  // The same, taking over the document bytes.
  printing::DeviceJob DeviceJob(const tenant::ID& tenant) &&;
  friend bool operator==(const PrintJob&, const PrintJob&) = default;
  static void JsonFields(json::Fields<PrintJob>& f);
};

struct Command {
  std::int64_t RemainingMillis = 0;                    // "remainingMillis": from the claim until the command expires
  networkhardware::Notice Notice;                      // its members written in place
  std::optional<PrintJob> Job;                         // "job", optional
  std::optional<setup::Devices> Devices;               // "devices", optional
  std::optional<scalecontrol::Request> Scale;          // "scale", optional
  std::optional<scalecommission::Request> Commission;  // "commission", optional

  friend bool operator==(const Command&, const Command&) = default;
  static void JsonFields(json::Fields<Command>& f);
};

// A device's answer to one command: exactly one member present.
struct Result {
  std::optional<printing::Dispatch> Dispatch;         // "dispatch"
  std::optional<printing::Inventory> Inventory;       // "inventory"
  std::string Code;                                   // "code"
  std::optional<setup::DeviceState> Devices;          // "devices"
  std::optional<scalecontrol::Snapshot> Scale;        // "scale"
  std::optional<scalecommission::Result> Commission;  // "commission"

  friend bool operator==(const Result&, const Result&) = default;
  static void JsonFields(json::Fields<Result>& f);
};

// The workstation's answer to one claimed command, sent to the acknowledgement route of its id.
struct Acknowledgement {
  std::string ID;
  networkhardware::Result Result;
};

struct ClaimRequest {
  std::string ID;  // "id"

  static void JsonFields(json::Fields<ClaimRequest>& f);
};

// The poll body: a record without members.
struct Empty {
  static void JsonFields(json::Fields<Empty>& f);
};

struct frameMetadata {
  std::int64_t Version = 1;          // "version"
  std::int64_t PayloadBytes = 0;     // "payloadBytes"
  networkhardware::Command Command;  // "command"

  static void JsonFields(json::Fields<frameMetadata>& f);
};

// The record's canonical bytes, or kErrDenied when encoding fails or they exceed limit.
veltrano::Result<std::string> EncodeJSON(const Notice& record, std::size_t limit);
veltrano::Result<std::string> EncodeJSON(const Command& record, std::size_t limit);
veltrano::Result<std::string> EncodeJSON(const networkhardware::Result& record, std::size_t limit);
veltrano::Result<std::string> EncodeJSON(const ClaimRequest& record, std::size_t limit);
veltrano::Result<std::string> EncodeJSON(const Empty& record, std::size_t limit);
veltrano::Result<std::string> EncodeJSON(const frameMetadata& record, std::size_t limit);

// Fills the record from at most limit bytes (1 to kMaxMessageBytes) of canonical JSON, else kErrDenied.
// The record is left unchanged on failure.
[[nodiscard]] Error DecodeJSON(io::Reader& stream, std::int64_t limit, Notice& out);
[[nodiscard]] Error DecodeJSON(io::Reader& stream, std::int64_t limit, Command& out);
[[nodiscard]] Error DecodeJSON(io::Reader& stream, std::int64_t limit, networkhardware::Result& out);
[[nodiscard]] Error DecodeJSON(io::Reader& stream, std::int64_t limit, ClaimRequest& out);
[[nodiscard]] Error DecodeJSON(io::Reader& stream, std::int64_t limit, Empty& out);
[[nodiscard]] Error DecodeJSON(io::Reader& stream, std::int64_t limit, frameMetadata& out);

// Writes one frame: the 4-byte metadata length, the metadata, the job's document bytes. kErrDenied
// before anything is written for a command that cannot be framed; kErrUnavailable for a failing
// writer, kErrShortWrite for a short write, the context's error once it has ended.
[[nodiscard]] Error WriteFrame(const Context& ctx, io::Writer& w, const Limits& limits, const Command& command);

// Reads one frame that is the whole stream: the 4-byte length (1 to 65,536), the canonical metadata
// checked against the limits, exactly its payload, then the end of the stream. kErrDenied for any
// other frame, the context's error once it has ended; target is left empty on every failure and the
// bytes read are wiped.
[[nodiscard]] Error ReadFrame(const Context& ctx, io::Reader& r, const Limits& limits, Command& target);

// The frame check against the document limit.
bool validFrame(std::int64_t documentLimit, const frameMetadata& metadata);

// The result check for a kind.
bool ValidResult(std::string_view kind, const networkhardware::Result& result);

}  // namespace veltrano::networkhardware
