// Log sharing's two stores: a tailer that hands out the lines added to local log files since the last
// delivery (following rotation to the aged ".1" copy), and a spool of workstation batches awaiting
// delivery, bounded by a byte ceiling.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"

namespace veltrano::logshipping {

// Budget of one Next call, shared by all files; also the full room of Take.
inline constexpr std::int64_t kMaxBatchBytes = 98304;
inline constexpr int kMaxBatchLines = 2000;
// Longest line text; also the least part of an over-long line that is cut instead of waiting.
inline constexpr std::size_t kMaxLineBytes = 8192;
// Length of the file head that identifies a file generation.
inline constexpr std::size_t kHeadBytes = 64;
// Byte ceiling of the spool.
inline constexpr std::int64_t kSpoolMaxBytes = 64LL << 20;

// One shipped log line.
struct Line {
  std::string Client;  // the workstation's instance id; empty for the server's own lines
  std::string Source;  // "veltrano" or "activity"
  time::Time At;
  std::string Text;  // valid UTF-8, at most kMaxLineBytes, without line end

  static void JsonFields(json::Fields<Line>& f) {
    f.Field("client", &Line::Client);
    f.Field("source", &Line::Source);
    f.Field("at", &Line::At);
    f.Field("text", &Line::Text);
  }
  friend bool operator==(const Line&, const Line&) = default;
};

// Each run of invalid UTF-8 becomes one U+FFFD; a longer text is cut to kMaxLineBytes without splitting
// a character.
std::string Clip(std::string_view text);

// The position in one source: the file generation (hex of its first bytes when the cursor was taken)
// and the first byte not yet delivered.
struct Cursor {
  std::string Head;
  std::int64_t Offset = 0;

  static void JsonFields(json::Fields<Cursor>& f) {
    f.Field("head", &Cursor::Head);
    f.Field("offset", &Cursor::Offset);
  }
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// Source name to cursor.
using Cursors = std::map<std::string, Cursor>;

struct TailResult {
  std::vector<Line> Lines;
  // For every source, the cursor that follows Lines; stored only by Commit.
  logshipping::Cursors Cursors;
};

class Tailer {
 public:
  // files: source name to file name within dir; state: the cursor file. A missing or unreadable cursor
  // file means every file is read from its start. A null clock is the system clock.
  Tailer(std::string dir, std::string state, std::map<std::string, std::string> files,
         std::shared_ptr<time::Clock> now = nullptr);

  // The new lines of all sources, at most kMaxBatchBytes and kMaxBatchLines in all (the first line is
  // always taken), and the cursors that would follow them.
  Result<TailResult> Next();
  // Stores the cursors that differ from the committed ones; writes nothing when none does.
  [[nodiscard]] Error Commit(const logshipping::Cursors& cursors);
  // Counts everything written so far as delivered.
  [[nodiscard]] Error Skip();

  // The committed cursors.
  logshipping::Cursors Committed() const;

 private:
  struct Budget;
  struct FileRead;
  Result<FileRead> Read(const std::string& source, const std::string& path, const Cursor& committed, Budget& budget);

  std::string dir_;
  std::string state_;
  std::map<std::string, std::string> files_;
  std::shared_ptr<time::Clock> now_;
  mutable std::mutex mu_;
  logshipping::Cursors cursors_;
};

// A tailer over files (source name to file name within dir) with its cursor file at state.
std::shared_ptr<Tailer> NewTailer(std::string dir, std::string state, std::map<std::string, std::string> files,
                                  std::shared_ptr<time::Clock> now = nullptr);

struct Taken {
  std::vector<std::string> Names;  // batch file names, oldest first
  std::vector<Line> Lines;         // all their lines in batch order
};

class Spool {
 public:
  // Partial files left by an earlier run are deleted at once. A null clock is the system clock.
  explicit Spool(std::string dir, std::shared_ptr<time::Clock> now = nullptr);

  // Stores the lines as one new batch, then trims the oldest batches above the ceiling (never the
  // newest).
  [[nodiscard]] Error Put(const std::vector<Line>& lines);
  // The oldest batches that fit the room (the oldest one whatever its size when the room is full);
  // they stay in the spool. Unreadable batches are deleted on the way.
  Result<Taken> Take(int maxLines, std::int64_t maxBytes);
  // Deletes one batch; names with a path separator are ignored.
  [[nodiscard]] Error Remove(std::string_view name);
  // Deletes every batch and partial file.
  [[nodiscard]] Error Clear();

 private:
  [[nodiscard]] Error Trim();

  std::string dir_;
  std::int64_t max_ = kSpoolMaxBytes;
  std::shared_ptr<time::Clock> now_;
  std::mutex mu_;
  std::uint64_t seq_ = 0;
};

// A spool in dir with the 64 MiB ceiling; partial files of an earlier run are deleted.
std::shared_ptr<Spool> NewSpool(std::string dir, std::shared_ptr<time::Clock> now = nullptr);

}  // namespace veltrano::logshipping
