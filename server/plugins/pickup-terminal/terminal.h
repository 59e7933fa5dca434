// The pickup terminal plug-in: its declaration, the terminal object its routes, job and label function
// are built around, the stored settings with their administration routes, the storage codes that lead
// the terminal's events back to their orders, and the terminal label.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"
#include "server/plugin/plugin.h"
#include "server/plugins/pickup-terminal/eventlog.h"
#include "server/plugins/pickup-terminal/filegate.h"
#include "server/plugins/pickup-terminal/folder.h"
#include "server/plugins/pickup-terminal/settings.h"

namespace veltrano::plugins::pickupterminal {

inline constexpr std::string_view kPluginID = "pickup-terminal";
inline const Error kErrNoFreeCode = errors::New("pickup-terminal: no free storage code drawn");

// The plug-in's declaration, made on first use (at start) and shared afterwards.
const std::shared_ptr<const plugin::Plugin>& Declaration();

// {"code", "order"}, each left out when empty: the two documents an order's storage code is stored in.
struct CodeRecord {
  std::string Code;
  std::string Order;

  static void JsonFields(json::Fields<CodeRecord>& f);
};

// What was found: a value, and whether there was one.
struct Found {
  std::string Value;
  bool Exists = false;
};

// What a reading pass's collection found: the last file read, if any, and its result.
struct Collected {
  std::optional<pickupterminal::LastFile> LastFile;
  std::string Result;
};

// What a resend did: the event, and the partner write's job when the change was queued.
struct Resent {
  StoredEvent Event;
  bool Queued = false;
  std::string JobID;
};

// Built afresh by each route builder, job builder and label function from the host it is given.
struct Terminal {
  plugin::Host host;
  store::Collection settings;
  store::Collection events;
  store::Collection status;
  store::Collection codes;
  store::Collection claims;
  FileGate* files = nullptr;  // the process-wide gate unless a test sets its own
  std::shared_ptr<FileSystem> fs;
  time::Duration deadline = kAccessLimit;

  // Reads a document and decodes its JSON over record; a missing document is ErrNotFound. The stored
  // record (for its version) when asked for.
  template <class T>
  [[nodiscard]] Error getJSON(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                              std::string_view id, T& record, store::Record* stored = nullptr) const {
    Result<store::Record> got = host.Documents().Get(ctx, pharmacy, c, id);
    if (!got) return got.error();
    if (Error err = json::Unmarshal(got->Payload, record)) {
      return errors::Errorf("pickup-terminal: read %s %q: %w", c.String(), id, err);
    }
    if (stored != nullptr) *stored = std::move(*got);
    return {};
  }
  // Encodes record and writes it with the expected version (-1 any, 0 must not exist, n must equal).
  template <class T>
  Result<store::Record> putJSON(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                                std::string id, const T& record, std::int64_t expected) const {
    Result<std::string> payload = json::Marshal(record);
    if (!payload) return Fail(payload.error());
    return host.Documents().Put(
        ctx, pharmacy, c,
        store::PutRequest{
            .ID = std::move(id), .Payload = std::move(*payload), .Indexes = {}, .ExpectedVersion = expected});
  }

  // The stored settings decoded over the defaults, and their version (0 and the defaults when none).
  Result<std::pair<std::int64_t, Settings>> loadSettings(const Context& ctx, const tenant::ID& pharmacy) const;
  // Writes with the expected version revision, or as a new document when revision is not above 0.
  Result<std::int64_t> saveSettings(const Context& ctx, const tenant::ID& pharmacy, std::int64_t revision,
                                    const Settings& s) const;
  // "not_configured" for an empty folder, "timeout" when the access did not finish in time, else the
  // folder check's result.
  std::string checkFolder(std::string_view folder) const;

  // The order's storage code, drawn and stored on first use.
  Result<std::string> storageCode(const Context& ctx, const tenant::ID& pharmacy, std::string_view order) const;
  Result<Found> codeOfOrder(const Context& ctx, const tenant::ID& pharmacy, std::string_view order) const;
  // Only six ASCII digits are looked up; anything else is not found.
  Result<Found> orderOfCode(const Context& ctx, const tenant::ID& pharmacy, std::string_view value) const;
  // The order of an event's order field or pickup code, where either is a storage code; else the order
  // field as it stands.
  Result<std::string> orderOf(const Context& ctx, const tenant::ID& pharmacy, std::string_view orderField,
                              std::string_view pickupCode) const;

  // The terminal label of an order, for the pharmacy the context carries.
  Result<plugin::Label> label(const Context& ctx, const plugin::DocumentOrder& order) const;

  // GET and PUT /settings of the server window.
  std::vector<plugin::Route> administration() const;

  // ---- the reading pass ----

  // One reading pass for the pharmacy the context carries; the wait until the next.
  time::Duration pass(const Context& ctx) const;
  Collected collect(const Context& ctx, const tenant::ID& pharmacy, const Settings& s) const;
  Result<time::Time> nextClaim(const Context& ctx, const tenant::ID& pharmacy) const;
  // The non-blank lines read and the result.
  std::pair<std::int64_t, std::string> ingest(const Context& ctx, const tenant::ID& pharmacy, const std::string& folder,
                                              const Claimed& file) const;

  // ---- the event log ----

  // Creates the event; an existing one is ErrAlreadyExists or ErrVersionConflict.
  [[nodiscard]] Error record(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                             const Event& e) const;
  // Writes with the version read and takes the new one.
  [[nodiscard]] Error save(const Context& ctx, const tenant::ID& pharmacy, StoredEvent& e) const;
  Result<StoredEvent> load(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const;
  // Newest first (latest creation, then descending id) until visit answers false.
  [[nodiscard]] Error scan(const Context& ctx, const tenant::ID& pharmacy,
                           const std::function<bool(const StoredEvent&)>& visit) const;

  // ---- processing ----

  [[nodiscard]] Error processDue(const Context& ctx, const tenant::ID& pharmacy, const Settings& s) const;
  void apply(const Context& ctx, const tenant::ID& pharmacy, Event& e, const Settings& s) const;
  Result<StoredEvent> retry(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const;
  Result<Resent> resend(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const;
  Result<bool> stillResendable(const Context& ctx, const tenant::ID& pharmacy, const StoredEvent& e) const;
  Result<bool> superseded(const Context& ctx, const tenant::ID& pharmacy, const StoredEvent& e) const;

  // GET /log, POST /log/{id}/retry and /log/{id}/resend of the workstations.
  std::vector<plugin::Route> routes() const;
};

Terminal NewTerminal(const plugin::Host& host);

// Six random digits, uniformly distributed, leading zeros kept.
Result<std::string> DrawCode();

// "order-" and the first 16 bytes of the SHA-256 digest of the order number, in hex.
std::string OrderDocumentID(std::string_view order);

// The order value as German money text: two decimals, "." grouping, "," and " EUR" (1.234,50 EUR).
std::string MoneyText(double value);
// The value in cents rounded half away from zero; none when it does not fit a signed 64-bit number.
std::optional<std::int64_t> Cents(double value);
// The terminal's code payload.
std::string CodePayload(std::string_view customerNumber, std::string_view customerName, std::string_view code,
                        std::string_view pzns, std::string_view cents);

}  // namespace veltrano::plugins::pickupterminal
