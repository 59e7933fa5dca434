// The sealed local-hardware record of a workstation: the device assignment, the last scale capture, the
// station's print profile, the last local print and the last print flow, in one sealed file that is
// rewritten whole with compare and swap and read back before a change is adopted.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/json/record.h"
#include "server/app/hardware/local_print_journal.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/setup/setup.h"

namespace veltrano::app {

// The context label of the file's envelopes: bound as additional data, never stored.
inline constexpr std::string_view kHardwareRecordLabel = "veltrano-local-hardware-record-v1";

// The largest sealed file, passed to every read and write of it (computed once).
std::size_t maxHardwareRecordBytes();

// The capture and profile entries as the record holds them: compact JSON objects whose owners decide
// their validity. Equal texts are the same entry.
struct hardwareEntry {
  std::string Text;

  friend bool operator==(const hardwareEntry&, const hardwareEntry&) = default;
};
void to_json(json::Writer& w, const hardwareEntry& e);
Error from_json(const json::Value& j, hardwareEntry& e, json::Decoder& d);

// What the owners of the capture and profile entries accept: strictly decoded, valid and, for a profile,
// convertible into a print profile.
class hardwareEntryRules {
 public:
  virtual ~hardwareEntryRules() = default;
  virtual bool validCapture(std::string_view json) const = 0;
  virtual bool validProfile(std::string_view json) const = 0;
};

// The plain content of the sealed file.
struct networkHardwarePayload {
  std::int64_t Version = 0;
  setup::Devices Devices;
  std::optional<hardwareEntry> Capture;
  std::optional<hardwareEntry> Profile;
  std::optional<localPrintState> Print;
  std::optional<localPrintFlow> PrintFlow;

  static void JsonFields(json::Fields<networkHardwarePayload>& f);
};

// The in-memory image of the sealed file. It has no lock: the local hardware service's access lock
// guards it (exclusive for the saves, at least shared for check and the held fields).
class networkHardwareRecord {
 public:
  networkHardwareRecord(std::string path, crypto::Keyring ring, std::shared_ptr<const hardwareEntryRules> rules);
  ~networkHardwareRecord();
  networkHardwareRecord(const networkHardwareRecord&) = delete;
  networkHardwareRecord& operator=(const networkHardwareRecord&) = delete;

  // Reads the file: a missing one gives an empty record; a read error or a file decode refuses fails.
  static Result<std::unique_ptr<networkHardwareRecord>> open(std::string path, crypto::Keyring ring,
                                                             std::shared_ptr<const hardwareEntryRules> rules);

  // Opens and validates the content of the file's bytes; every failure is keyvault's invalid-key error.
  Result<networkHardwarePayload> decode(std::string_view bytes) const;
  // None when the file still holds exactly the bytes last written or read (or, before the first write,
  // when there is still no file).
  [[nodiscard]] Error check() const;
  // saveWorkflowState with the held profile, print state and flow.
  [[nodiscard]] Error saveState(const std::optional<hardwareEntry>& capture, const setup::Devices& devices);
  // The only write path: validates, skips an unchanged state, seals, swaps, reads back and adopts the
  // decoded copy. On failure the held state is unchanged.
  [[nodiscard]] Error saveWorkflowState(const std::optional<hardwareEntry>& capture,
                                        const std::optional<hardwareEntry>& profile,
                                        const std::optional<localPrintState>& print,
                                        const std::optional<localPrintFlow>& flow, const setup::Devices& devices);
  // Wipes the record from memory at shutdown.
  void close();

  const std::string& path() const { return path_; }
  const setup::Devices& devices() const { return devices_; }
  const std::optional<hardwareEntry>& capture() const { return capture_; }
  const std::optional<hardwareEntry>& profile() const { return profile_; }
  const std::optional<localPrintState>& print() const { return print_; }
  const std::optional<localPrintFlow>& flow() const { return flow_; }

 private:
  [[nodiscard]] Error validState(const networkHardwarePayload& state) const;
  void adopt(std::string ciphertext, networkHardwarePayload state);

  std::string path_;
  std::optional<crypto::Keyring> ring_;
  std::shared_ptr<const hardwareEntryRules> rules_;
  std::string ciphertext_;
  setup::Devices devices_;
  std::optional<hardwareEntry> capture_;
  std::optional<hardwareEntry> profile_;
  std::optional<localPrintState> print_;
  std::optional<localPrintFlow> flow_;
};

}  // namespace veltrano::app
