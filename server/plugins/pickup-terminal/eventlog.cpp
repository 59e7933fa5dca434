/*
 * Carries lines from the terminal's folder into the event store and reads them back. A pass loads
 * the settings, has collect claim the files and ingest them one by one, then processes the events
 * that are due and writes its status. The ids tie this together: a claim number from nextClaim and
 * the line's number make an id that is the same on each reading, so a file can be read again
 * without storing a line twice. A claimed file is removed only after its lines are stored, and a
 * pass that stops early leaves it for the next one. Folder accesses run through the file gate and
 * therefore own copies of what they use.
 */
#include "server/plugins/pickup-terminal/eventlog.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/log/log.h"
#include "server/plugin/answers.h"
#include "server/plugins/pickup-terminal/terminal.h"

namespace veltrano::plugins::pickupterminal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFloorID = "claim";
constexpr std::string_view kStatusID = "last";
constexpr int kScanPage = 200;
constexpr time::Duration kSettingsRetry = 60s;
// A file that keeps growing while it is removed is left for the next pass after this many readings.
constexpr int kMaxRereads = 8;

// The highest claim number written down so far. It is stored because a file of blank lines leaves
// no event behind, and without this record its number could be given out again.
struct ClaimFloor {
  std::int64_t Newest = 0;

  static void JsonFields(json::Fields<ClaimFloor>& f) { f.Field("newest", &ClaimFloor::Newest); }
};

// Leading zeros count as digits: "012345" passes, while "12345" and "12345 " do not.
bool SixDigits(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Turns an access error into the short word the pass status shows. An error that is none of the
// three named ones, such as a refused permission, ends up as "unreadable".
std::string ResultOf(const Error& err) {
  if (errors::Is(err, kErrTimedOut)) return "timeout";
  if (errors::Is(err, kErrFolderMissing)) return "folder_missing";
  if (errors::Is(err, kErrNotDirectory)) return "not_directory";
  return "unreadable";
}

}  // namespace

// These names are the stored form of an event, so renaming one would leave the value unread in
// events stored earlier. The four fields without kOmitEmpty are those EventOf sets for each line,
// readable or not.
void Event::JsonFields(json::Fields<Event>& f) {
  f.Field("direction", &Event::Direction, json::kOmitEmpty);
  f.Field("orderNumber", &Event::OrderNumber, json::kOmitEmpty);
  f.Field("deviceStatus", &Event::DeviceStatus, json::kOmitEmpty);
  f.Field("pickupCode", &Event::PickupCode, json::kOmitEmpty);
  f.Field("customerNumber", &Event::Customer, json::kOmitEmpty);
  f.Field("compartment", &Event::Compartment, json::kOmitEmpty);
  f.Field("occurredAt", &Event::OccurredAt, json::kOmitEmpty);
  f.Field("readAt", &Event::ReadAt);
  f.Field("raw", &Event::Raw);
  f.Field("file", &Event::File);
  f.Field("outcome", &Event::Outcome);
  f.Field("code", &Event::Code, json::kOmitEmpty);
  f.Field("reason", &Event::Reason, json::kOmitEmpty);
  f.Field("status", &Event::Status, json::kOmitEmpty);
  f.Field("mailed", &Event::Mailed, json::kOmitEmpty);
  f.Field("attempts", &Event::Attempts, json::kOmitEmpty);
  f.Field("nextAttemptAt", &Event::NextAttemptAt, json::kOmitEmpty);
  f.Field("processedAt", &Event::ProcessedAt, json::kOmitEmpty);
  f.Field("reference", &Event::Reference, json::kOmitEmpty);
  f.Field("resentAt", &Event::ResentAt, json::kOmitEmpty);
}

std::string EventID(std::int64_t claim, int line) { return fmt::format("{:019d}{:05d}", claim, line); }

std::optional<time::Time> ClaimOf(std::string_view id) {
  if (id.size() != 24) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : id.substr(0, 19)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Nineteen digits can reach 9999999999999999999, which fits the unsigned n but exceeds the
  // signed maximum of 9223372036854775807. The test has to come before the cast.
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return time::Time::FromUnixNano(static_cast<std::int64_t>(n));
}

Event EventOf(std::string_view fileName, time::Time readAt, const Line& line) {
  Event e;
  e.ReadAt = readAt;
  e.Raw = line.Raw;
  e.File = std::string(fileName);
  if (line.Unreadable) {
    // Direction stays empty here, and KeysOf takes that as the sign that the event belongs to no
    // box.
    e.Outcome = std::string(kUnreadable);
    return e;
  }
  e.Outcome = std::string(kPending);
  e.Direction = line.Direction;
  e.OrderNumber = line.Order;
  e.DeviceStatus = line.DeviceStatus;
  e.PickupCode = line.PickupCode;
  e.Customer = line.Customer;
  e.Compartment = line.Compartment;
  e.OccurredAt = line.OccurredAt;
  return e;
}

// Number and zone have no influence on the order field, so fixed values serve. Parsing the raw
// text recovers what the terminal wrote even after OrderNumber was replaced by the resolved order.
std::string OrderFieldOf(const Event& e) { return ParseLine(1, e.Raw, time::Zone::UTC()).Order; }

// Collects the values by which events of one box can meet, whichever of them a line carried. With
// order 1001, code 123456 and no reference, the keys are order 1001, code 123456 and also order
// 123456, since a six-digit code may stand for an order reference. Once Reference is set, it takes
// the place of both guesses. Equal keys fall together in the set.
BoxKeys KeysOf(const Event& e) {
  BoxKeys keys;
  if (e.Direction.empty()) return keys;
  auto add = [&keys](bool code, const std::string& value) {
    // An empty value as a key would join all events that lack the field.
    if (!value.empty()) keys.insert(BoxKey{code, value});
  };
  add(false, e.OrderNumber);
  add(true, e.PickupCode);
  if (!e.Reference.empty()) {
    add(false, e.Reference);
  } else {
    if (std::string field = OrderFieldOf(e); SixDigits(field)) add(false, field);
    if (SixDigits(e.PickupCode)) add(false, e.PickupCode);
  }
  return keys;
}

bool ResendableKind(const Event& e) {
  return e.Direction == "in" && (e.Outcome == kDone || e.Outcome == kUnchanged) && !e.Status.empty() &&
         !e.PickupCode.empty();
}

bool AnyIn(const BoxKeys& keys, const BoxKeys& set) {
  return std::any_of(keys.begin(), keys.end(), [&set](const BoxKey& k) { return set.contains(k); });
}

// ---- the event log ----

Error Terminal::record(const Context& ctx, const tenant::ID& pharmacy, const std::string& id, const Event& e) const {
  // Version 0 asks for a new document. For an id that exists, ingest expects an error and counts
  // the line as stored, so an event that was already processed is not set back to pending.
  Result<store::Record> put = putJSON(ctx, pharmacy, events, id, e, 0);
  return put ? Error{} : put.error();
}

// Writes against the version the event was read with and then takes over the new one, so the same
// StoredEvent can be saved again without loading it. After an error the version is unchanged.
Error Terminal::save(const Context& ctx, const tenant::ID& pharmacy, StoredEvent& e) const {
  Result<store::Record> put = putJSON(ctx, pharmacy, events, e.ID, e.Event, e.Version);
  if (!put) return put.error();
  e.Version = put->Version;
  return {};
}

Result<StoredEvent> Terminal::load(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const {
  StoredEvent out;
  store::Record stored;
  if (Error err = getJSON(ctx, pharmacy, events, id, out.Event, &stored)) return Fail(err);
  out.ID = stored.ID;
  out.Version = stored.Version;
  return out;
}

Error Terminal::scan(const Context& ctx, const tenant::ID& pharmacy,
                     const std::function<bool(const StoredEvent&)>& visit) const {
  // Pages run from the newest event to the oldest. The visitor ends the scan by returning false,
  // which is not an error, whereas an event that cannot be parsed ends it with one.
  std::string after;
  for (;;) {
    Result<store::Page> page = host.Documents().List(
        ctx, pharmacy, events,
        store::ListQuery{.Limit = kScanPage, .After = after, .Descending = true, .ExcludeIDPrefixes = {}});
    if (!page) return page.error();
    for (store::Record& r : page->Records) {
      StoredEvent e{std::move(r.ID), r.Version, {}};
      if (Error err = json::Unmarshal(r.Payload, e.Event)) {
        return errors::Errorf("pickup-terminal: read event %q: %w", e.ID, err);
      }
      if (!visit(e)) return {};
    }
    if (page->NextCursor.empty()) return {};
    // The cursor of this page is where the next begins; an empty one has ended the loop above.
    after = std::move(page->NextCursor);
  }
}

// ---- the reading pass ----

time::Duration Terminal::pass(const Context& ctx) const {
  const tenant::ID pharmacy = plugin::PharmacyOf(ctx);
  auto loaded = loadSettings(ctx, pharmacy);
  // The interval is itself a setting, so without settings a fixed wait is returned until the next
  // pass.
  if (!loaded) return kSettingsRetry;
  const Settings& s = loaded->second;

  // If there is no earlier status, or it cannot be read, previous keeps its defaults and the pass
  // goes on.
  PassStatus previous;
  (void)getJSON(ctx, pharmacy, status, kStatusID, previous);

  PassStatus next;
  next.Result = "ok";
  // Carried over, so that a pass that finds no file keeps showing the last one that was read.
  next.LastFile = previous.LastFile;
  Collected c = collect(ctx, pharmacy, s);
  if (c.Result != "ok") {
    next.Result = c.Result;
  } else if (c.LastFile) {
    next.LastFile = std::move(c.LastFile);
  }

  // Runs even when the folder could not be read, because events stored by earlier passes do not
  // need it. Its failure is shown only if collecting went well, so the folder's more exact result
  // is not overwritten.
  if (Error err = processDue(ctx, pharmacy, s); err && next.Result == "ok" && !ctx.Err()) next.Result = "failed";

  // A cancelled pass writes no status, as its result would describe the interruption and not the
  // folder.
  if (!ctx.Err()) {
    next.CheckedAt = host.Now().UTC();
    (void)putJSON(ctx, pharmacy, status, std::string(kStatusID), next, -1);
  }
  return std::chrono::seconds(s.IntervalSeconds);
}

Collected Terminal::collect(const Context& ctx, const tenant::ID& pharmacy, const Settings& s) const {
  if (s.Folder.empty()) return {std::nullopt, "not_configured"};
  Result<time::Time> at = nextClaim(ctx, pharmacy);
  if (!at) return {std::nullopt, "failed"};

  // Everything is captured by value, because the access may go on running after this call has
  // timed out and returned.
  Result<Claims> claimed =
      files->Run<Claims>(deadline, [fs = fs, folder = s.Folder, name = s.FileName, t = *at]() -> Result<Claims> {
        return Claim(*fs, folder, name, t);
      });
  if (!claimed) return {std::nullopt, ResultOf(claimed.error())};

  // The files are in claim order with a new one at the end, so the last number decides. A list of
  // older leftovers alone stays below the number asked for and leaves the floor as it is. The
  // floor is written before the files are ingested, so the number counts as used whatever becomes
  // of the file.
  if (!claimed->Files.empty() && claimed->Files.back().Claim >= at->UnixNano()) {
    if (!putJSON(ctx, pharmacy, claims, std::string(kFloorID), ClaimFloor{claimed->Files.back().Claim}, -1)) {
      return {std::nullopt, "failed"};
    }
  }

  Collected out{std::nullopt, "ok"};
  for (const Claimed& file : claimed->Files) {
    auto [lines, result] = ingest(ctx, pharmacy, s.Folder, file);
    // Stops at the first file that fails. The later ones keep their claimed names and are found
    // again by the next pass, so their events are not stored ahead of an older file's.
    if (result != "ok") {
      out.Result = result;
      return out;
    }
    out.LastFile = LastFile{file.Name, host.Now().UTC(), lines};
  }
  if (out.Result == "ok" && claimed->Busy) out.Result = "file_busy";
  return out;
}

Result<time::Time> Terminal::nextClaim(const Context& ctx, const tenant::ID& pharmacy) const {
  // Starts from the clock and is raised above the stored floor and the newest event, so numbers
  // keep growing when the clock is set back. With the clock at 480, the floor at 500 and the
  // newest event at 510, t becomes 501 and then 511.
  time::Time t = host.Now();
  ClaimFloor floor;
  if (Error err = getJSON(ctx, pharmacy, claims, kFloorID, floor)) {
    // Nothing found means that no claim was recorded yet. Another error has to stop the pass,
    // because the floor is then unknown.
    if (!errors::Is(err, plugin::ErrNotFound)) return Fail(err);
  } else if (const time::Time at = time::Time::FromUnixNano(floor.Newest); !t.After(at)) {
    t = at.Add(1ns);
  }
  // The most recently stored event only, as the first of the newest-first order.
  Result<store::Page> first = host.Documents().List(
      ctx, pharmacy, events, store::ListQuery{.Limit = 1, .After = "", .Descending = true, .ExcludeIDPrefixes = {}});
  if (!first) return Fail(first.error());
  if (!first->Records.empty()) {
    if (const std::optional<time::Time> newest = ClaimOf(first->Records[0].ID); newest && !t.After(*newest)) {
      t = newest->Add(1ns);
    }
  }
  return t;
}

std::pair<std::int64_t, std::string> Terminal::ingest(const Context& ctx, const tenant::ID& pharmacy,
                                                      const std::string& folder, const Claimed& file) const {
  Result<std::string> bytes = files->Run<std::string>(
      deadline,
      [fs = fs, folder, name = file.Name]() -> Result<std::string> { return ReadClaimed(*fs, folder, name); });
  if (!bytes) return {0, errors::Is(bytes.error(), kErrTimedOut) ? "timeout" : "unreadable"};

  // Taken once, so all lines of this file carry the same reading time, those of later readings
  // included.
  const time::Time readAt = host.Now().UTC();
  const time::Zone zone = host.Location();
  for (int reading = 0;; ++reading) {
    // Both parts are views into bytes, which must therefore stay unchanged until the end of the
    // loop body.
    const auto [numbered, rest] = SplitNumberable(*bytes);
    const std::vector<Line> lines = ParseFile(numbered, zone);
    for (const Line& line : lines) {
      Event e = EventOf(file.Name, readAt, line);
      if (!line.Unreadable) {
        // A store error leaves the order field; processing resolves it again.
        if (Result<std::string> order = orderOf(ctx, pharmacy, line.Order, line.PickupCode)) {
          e.OrderNumber = std::move(*order);
          e.Reference = line.Order;
        }
      }
      Error err = record(ctx, pharmacy, EventID(file.Claim, line.Number), e);
      // An id that is already stored is the normal case when a file is read again, after an append
      // or an interrupted pass, and does not count as a failure.
      if (err && !errors::Is(err, plugin::ErrAlreadyExists) && !errors::Is(err, plugin::ErrVersionConflict)) {
        return {0, "failed"};
      }
    }
    const auto count = static_cast<std::int64_t>(lines.size());
    // This has to succeed before the file is removed, or the lines past the limit would be lost
    // with it.
    if (!rest.empty()) {
      // The event ids cannot number these lines; they stay for the staff to look at, apart from the claims.
      Error err = files->Do(deadline, [fs = fs, folder, name = file.Name, rest = std::string(rest)]() -> Error {
        return SetAside(*fs, folder, name, rest);
      });
      if (err) return {count, errors::Is(err, kErrTimedOut) ? "timeout" : "unreadable"};
      log::Default().Warn("pickup-terminal: lines past the last numberable line were set aside",
                          log::String("file", file.Name),
                          log::String("remainder", file.Name + std::string(kRemainderSuffix)),
                          log::Int("lines", static_cast<std::int64_t>(CountLines(rest))));
    }
    // Readings count from 0, so removal is tried after readings 0 to 7 and reading 8 ends here.
    // Its lines are stored, and the file remains claimed for the next pass.
    if (reading == kMaxRereads) return {count, "unreadable"};
    // Every line is stored: the file may go, unless the terminal appended to it since it was read.
    Result<std::optional<std::string>> removed = files->Run<std::optional<std::string>>(
        deadline, [fs = fs, folder, name = file.Name, read = bytes->size()]() -> Result<std::optional<std::string>> {
          return RemoveClaimed(*fs, folder, name, read);
        });
    if (!removed) return {count, errors::Is(removed.error(), kErrTimedOut) ? "timeout" : "unreadable"};
    // An empty answer means the file is gone; a text is the longer content found in its place.
    if (!*removed) return {count, "ok"};
    // The next round parses the whole file from its start. The old lines get their old numbers and
    // are recognised by their ids, and the appended ones are added.
    bytes = std::move(**removed);
  }
}

}  // namespace veltrano::plugins::pickupterminal
