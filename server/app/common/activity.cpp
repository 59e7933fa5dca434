/*
 * Turns API request events into checked JSON lines, appends them to the activity log and reports
 * when that fails. An event passes from runtimeActivity to ActivityLog, which validates, formats
 * and writes it under one mutex. ActivityLog keeps its last error for good, while runtimeActivity
 * separately tracks whether a run of failures is in progress, so that each run is logged once. The
 * fault recorders read a pharmacy's recent faults from a ring and put a note in front while the
 * health callback reports an error.
 */
#include "server/app/common/activity.h"

#include <openssl/crypto.h>

#include "agentkit/faultclass/faultclass.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace veltrano::app {
namespace {

constexpr std::string_view kActivityFile = "activity.jsonl";

// The limit counts bytes, not characters. UTF-8 is checked first because the loop steps by the
// decoded size. Control characters up to U+001F and from U+007F to U+009F are refused: the bytes
// C2 85 are valid UTF-8 but decode to U+0085 and fail.
bool cleanText(std::string_view s, std::size_t limit) {
  if (s.size() > limit || !text::ValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    text::DecodedRune d = text::DecodeRune(s, i);
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) return false;
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

bool valid(const httpapi::ActivityEvent& e) {
  if (e.Time.IsZero()) return false;
  // The year is taken in UTC because the line is written in UTC; near a year's end an offset could
  // give a different one. RFC 3339 has room for four digits only.
  const int year = time::Fields(e.Time.UTC()).year;
  if (year < 0 || year > 9999) return false;
  if (e.Status < 100 || e.Status > 599 || e.Method.empty()) return false;
  // Refusing "?" and "#" keeps query values and fragments out of the log.
  if (e.Route.find_first_of("?#") != std::string::npos) return false;
  return cleanText(e.RequestID, 256) && cleanText(e.UserID, 256) && cleanText(e.Role, 256) &&
         cleanText(e.TenantID, 256) && cleanText(e.DeviceID, 256) && cleanText(e.Method, 32) &&
         cleanText(e.Route, 512) && cleanText(e.Code, 128);
}

std::string utcSeconds(time::Time t) { return t.UTC().Truncate(std::chrono::seconds(1)).FormatRFC3339(); }

}  // namespace

Result<std::string> activityLine(const httpapi::ActivityEvent& e) {
  if (!valid(e)) return Fail(kErrInvalidActivityRecord);
  json::Writer w;
  w.BeginObject();
  // Leaves out empty members. Time, method and status are written directly because valid has
  // already ensured that they are there.
  auto member = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  w.Key("time");
  w.String(e.Time.UTC().FormatRFC3339Nano());
  member("requestId", e.RequestID);
  member("userId", e.UserID);
  member("role", e.Role);
  member("tenant", e.TenantID);
  member("deviceId", e.DeviceID);
  w.Key("method");
  w.String(e.Method);
  member("route", e.Route);
  w.Key("status");
  w.Int(e.Status);
  member("code", e.Code);
  w.EndObject();
  std::string line = w.Take();
  // Added before the write, so a record and its line feed go out in a single Write.
  line += '\n';
  return line;
}

Error ActivityLog::Record(const httpapi::ActivityEvent& event) {
  if (!file_) return kErrFileClosed;
  std::lock_guard lock(mu_);
  Error err;
  if (closed_) {
    err = kErrFileClosed;
  } else if (auto line = activityLine(event); !line) {
    err = line.error();
  } else {
    auto n = file_->Write(*line);
    if (!n) {
      // A write that stops early without an error still counts as a failure, since the line is
      // incomplete.
      err = n.error();
    } else if (*n < line->size()) {
      err = errors::New("short write");
    }
    // Wipes the user, tenant and device IDs from this buffer after a failed write too. It has to
    // stay behind the last use of the line.
    OPENSSL_cleanse(line->data(), line->size());
  }
  // Success never clears last_, and an invalid event sets it just as a failed write does.
  if (err) last_ = err;
  return err;
}

Error ActivityLog::Health() const {
  if (!file_) return kErrFileClosed;
  std::lock_guard lock(mu_);
  return last_;
}

Error ActivityLog::Close() {
  if (!file_) return Error();
  std::lock_guard lock(mu_);
  // Set before the file is closed, so later records are refused even if closing fails.
  closed_ = true;
  Error err = file_->Close();
  if (err) last_ = err;
  return err;
}

std::string ActivityLog::Path() const { return file_ ? file_->Path() : std::string(); }

Result<std::shared_ptr<ActivityLog>> OpenActivityLog(std::string_view logDir) {
  auto file = openNamedLogFile(logDir, kActivityFile, true);
  if (!file) return Fail(file.error());
  return std::make_shared<ActivityLog>(*file);
}

namespace {

void logActivityOutage(const log::Logger& logger, const Error& cause) {
  logger.Error("activity recording unavailable", log::String("code", "internal.unavailable"),
               log::Err(faultclass::MarkEnvironment(cause)));
}

// Both errors are wrapped: errors::Is finds the general outage as well as its cause.
Error unavailable(const Error& cause) { return errors::Errorf("%w: %w", httpapi::kErrActivityUnavailable, cause); }

}  // namespace

std::shared_ptr<runtimeActivity> openRuntimeActivity(log::Logger logger, std::string_view logDir) {
  auto file = OpenActivityLog(logDir);
  if (!file) {
    logActivityOutage(logger, file.error());
    // A null file always comes with an error. Record and Health return err_ before they touch
    // file_, and Close tests the pointer.
    return std::make_shared<runtimeActivity>(std::move(logger), nullptr, unavailable(file.error()));
  }
  return std::make_shared<runtimeActivity>(std::move(logger), *file, Error());
}

Error runtimeActivity::Record(const httpapi::ActivityEvent& event) {
  if (err_) return err_;
  Error err = file_->Record(event);
  if (!err) {
    // Ends the run of failures, so the next failure is logged again.
    failing_.store(false);
    return Error();
  }
  // A rejected event says nothing about the file: it is neither logged as an outage nor does it
  // end a run.
  if (errors::Is(err, kErrInvalidActivityRecord)) return err;
  bool expected = false;
  // When several threads fail at once, only the one that turns failing_ from false to true writes
  // the log entry.
  if (failing_.compare_exchange_strong(expected, true)) logActivityOutage(log_, err);
  return unavailable(err);
}

Error runtimeActivity::Health() const {
  if (err_) return err_;
  return file_->Health();
}

Error runtimeActivity::Close() { return file_ ? file_->Close() : Error(); }

std::vector<httpapi::FaultEntry> faultRing::Recent(const tenant::ID& pharmacy, int limit) {
  if (!ring_) return {};
  std::vector<httpapi::FaultEntry> out;
  for (const monitoring::Entry& e : ring_->Entries(pharmacy, limit)) {
    out.push_back({utcSeconds(e.At), e.Method, e.Path, e.Error});
  }
  return out;
}

void faultRing::Record(const tenant::ID& pharmacy, std::string_view method, std::string_view path,
                       std::string_view code) {
  if (!ring_) return;
  ring_->Record(pharmacy, {std::string(method), std::string(path), std::string(code), ""});
}

std::vector<httpapi::FaultEntry> activityFaults::Recent(const tenant::ID& pharmacy, int limit) {
  std::vector<httpapi::FaultEntry> entries =
      inner_ ? inner_->Recent(pharmacy, limit) : std::vector<httpapi::FaultEntry>{};
  // health_ returns an Error, so true means broken. Without a pharmacy, or with a limit of zero or
  // less, the inner answer goes back unchanged.
  if (pharmacy.String().empty() || limit <= 0 || !health_ || !health_()) return entries;
  // The note carries the time of this query, not of the failure. It counts towards the limit: with
  // limit 2 and two stored faults, the result is the note and the first fault.
  std::vector<httpapi::FaultEntry> out{{utcSeconds(now_ ? now_() : time::SystemClock()->Now()), "WRITE",
                                        std::string(kActivityFile), "Error (internal.unavailable)"}};
  for (auto& e : entries) {
    if (out.size() >= static_cast<std::size_t>(limit)) break;
    out.push_back(std::move(e));
  }
  return out;
}

void activityFaults::Record(const tenant::ID& pharmacy, std::string_view method, std::string_view path,
                            std::string_view code) {
  if (inner_) inner_->Record(pharmacy, method, path, code);
}

}  // namespace veltrano::app
