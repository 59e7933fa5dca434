#include <algorithm>

#include "base/codec.h"
#include "server/internal/logshipping/files.h"
#include "server/internal/logshipping/logshipping.h"

namespace veltrano::logshipping {
namespace {

// Chunk size when searching the end of a line beyond the read buffer.
constexpr std::int64_t kScanChunk = 65536;

bool Missing(const Error& err) { return errors::Is(err, errors::kErrNotExist); }

// The generation of an open file: the hex of its first bytes, and its size.
struct Identity {
  std::string head;
  std::int64_t size = 0;
};

Result<Identity> Identify(const files::File& f) {
  auto size = f.Size();
  if (!size) return Fail(size.error());
  auto head = f.ReadAt(0, static_cast<std::int64_t>(kHeadBytes));
  if (!head) return Fail(head.error());
  return Identity{codec::HexEncode(*head), *size};
}

// A head taken while the file was shorter than kHeadBytes still matches after the file grew.
bool SameFile(const std::string& committed, const std::string& present) {
  return committed.empty() || present.starts_with(committed);
}

// "2026-03-01T09:30:00.123456789Z" with an optional fraction of up to nine digits.
std::optional<time::Time> ParseStamp(std::string_view value) {
  auto t = time::ParseRFC3339(value);
  if (!t) return std::nullopt;
  return *t;
}

// The member of an activity line that carries its time.
struct ActivityTime {
  std::string time;
  static void JsonFields(json::Fields<ActivityTime>& f) { f.Field("time", &ActivityTime::time); }
};

time::Time Stamp(const std::string& source, std::string_view text, time::Time now) {
  if (source == "activity") {
    ActivityTime line;
    if (json::Unmarshal(text, line)) return now;
    return ParseStamp(line.time).value_or(now);
  }
  if (!text.starts_with("time=")) return now;
  std::string_view value = text.substr(5);
  value = value.substr(0, value.find(' '));
  return ParseStamp(value).value_or(now);
}

}  // namespace

struct Tailer::Budget {
  std::int64_t bytes = kMaxBatchBytes;
  int lines = kMaxBatchLines;
};

struct Tailer::FileRead {
  std::vector<Line> lines;
  Cursor cursor;
};

namespace {

struct Span {
  std::vector<Line> lines;
  std::int64_t offset = 0;
  bool atEnd = false;
};

// Where the line that starts beyond the buffer ends: the bytes from `from` up to and including its
// newline, and whether a newline was found before `size`.
Result<std::pair<std::int64_t, bool>> RestOfLine(const files::File& f, std::int64_t from, std::int64_t size) {
  std::int64_t at = from;
  while (at < size) {
    auto chunk = f.ReadAt(at, std::min(kScanChunk, size - at));
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    if (auto nl = chunk->find('\n'); nl != std::string::npos) {
      return std::pair{at + static_cast<std::int64_t>(nl) + 1 - from, true};
    }
    at += static_cast<std::int64_t>(chunk->size());
  }
  return std::pair{at - from, false};
}

}  // namespace

Tailer::Tailer(std::string dir, std::string state, std::map<std::string, std::string> files,
               std::shared_ptr<time::Clock> now)
    : dir_(std::move(dir)), state_(std::move(state)), files_(std::move(files)), now_(std::move(now)) {
  if (!now_) now_ = time::SystemClock();
  // A cursor file that cannot be read or decoded means starting over; never a failure.
  auto text = files::ReadFile(state_);
  if (!text) return;
  logshipping::Cursors loaded;
  if (json::Unmarshal(*text, loaded)) return;
  cursors_ = std::move(loaded);
}

logshipping::Cursors Tailer::Committed() const {
  std::lock_guard lock(mu_);
  return cursors_;
}

std::shared_ptr<Tailer> NewTailer(std::string dir, std::string state, std::map<std::string, std::string> files,
                                  std::shared_ptr<time::Clock> now) {
  return std::make_shared<Tailer>(std::move(dir), std::move(state), std::move(files), std::move(now));
}

Result<TailResult> Tailer::Next() {
  std::lock_guard lock(mu_);
  Budget budget;
  TailResult out;
  // std::map: the sources in ascending order of their names.
  for (const auto& [source, file] : files_) {
    auto it = cursors_.find(source);
    const Cursor committed = it == cursors_.end() ? Cursor{} : it->second;
    auto got = Read(source, files::Join(dir_, file), committed, budget);
    if (!got) return Fail(got.error());
    out.Cursors[source] = got->cursor;
    std::move(got->lines.begin(), got->lines.end(), std::back_inserter(out.Lines));
  }
  return out;
}

Result<Tailer::FileRead> Tailer::Read(const std::string& source, const std::string& path, const Cursor& committed,
                                      Budget& budget) {
  FileRead out{{}, committed};
  auto present = files::File::Open(path);
  if (!present) {
    if (Missing(present.error())) return out;
    return Fail(present.error());
  }
  auto id = Identify(*present);
  if (!id) return Fail(id.error());

  // The line loop over one open file from start, against the shared budget.
  auto lines = [&](const files::File& f, std::int64_t size, bool aged, std::int64_t start) -> Result<Span> {
    Span span;
    // Truncated in place (or a damaged cursor): from the start again.
    std::int64_t off = start < 0 || size < start ? 0 : start;
    span.offset = off;
    if (budget.bytes <= 0 || budget.lines <= 0) {
      span.atEnd = off >= size;
      return span;
    }
    auto buf = f.ReadAt(off, std::min(budget.bytes, size - off));
    if (!buf) return Fail(buf.error());
    // The buffer covers at most the size at opening, even when the file has grown since.
    const std::int64_t bufEnd = off + static_cast<std::int64_t>(buf->size());
    const time::Time now = now_->Now();
    std::string_view rest(*buf);
    while (!rest.empty() && budget.lines > 0) {
      std::string_view bytes;
      std::int64_t consumed = 0;
      std::int64_t skipped = 0;
      if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
        bytes = rest.substr(0, nl);
        consumed = static_cast<std::int64_t>(nl) + 1;
      } else {
        auto beyond = RestOfLine(f, bufEnd, size);
        if (!beyond) return Fail(beyond.error());
        auto [restLen, found] = *beyond;
        // In the present file a line without its newline is still being written.
        if (!found && !aged) break;
        if (restLen > 0) {
          const std::int64_t whole = static_cast<std::int64_t>(rest.size()) + restLen;
          if (whole <= kMaxBatchBytes || rest.size() < kMaxLineBytes) break;  // waits for a later call
          skipped = restLen;
        }
        bytes = rest;
        consumed = static_cast<std::int64_t>(rest.size());
      }
      while (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
      std::string text = bytes.empty() ? std::string() : Clip(bytes);
      // The first line of a call is always taken, whatever its length.
      if (static_cast<std::int64_t>(text.size()) > budget.bytes && budget.lines < kMaxBatchLines) break;
      if (!text.empty()) {
        time::Time at = Stamp(source, text, now);
        span.lines.push_back(Line{"", source, at, std::move(text)});
        budget.bytes -= std::max(consumed, static_cast<std::int64_t>(span.lines.back().Text.size()));
        budget.lines -= 1;
      } else {
        budget.bytes -= consumed;
      }
      span.offset += consumed + skipped;
      rest.remove_prefix(static_cast<std::size_t>(consumed));
    }
    span.atEnd = span.offset >= size;
    return span;
  };

  std::int64_t start = committed.Offset;
  if (!SameFile(committed.Head, id->head)) {
    // Rotated since the cursor was taken: the rest of the aged copy comes first.
    start = 0;
    auto aged = files::File::Open(path + ".1");
    if (!aged && !Missing(aged.error())) return Fail(aged.error());
    if (aged) {
      auto agedID = Identify(*aged);
      if (!agedID) return Fail(agedID.error());
      if (agedID->head.starts_with(committed.Head)) {
        auto span = lines(*aged, agedID->size, true, committed.Offset);
        if (!span) return Fail(span.error());
        out.lines = std::move(span->lines);
        if (!span->atEnd) {
          out.cursor = Cursor{committed.Head, span->offset};
          return out;
        }
      }
    }
  }
  auto span = lines(*present, id->size, false, start);
  if (!span) return Fail(span.error());
  std::move(span->lines.begin(), span->lines.end(), std::back_inserter(out.lines));
  out.cursor = Cursor{id->head, span->offset};
  return out;
}

Error Tailer::Commit(const logshipping::Cursors& cursors) {
  std::lock_guard lock(mu_);
  bool changed = false;
  for (const auto& [source, cursor] : cursors) {
    auto it = cursors_.find(source);
    const Cursor current = it == cursors_.end() ? Cursor{} : it->second;
    if (current == cursor) continue;
    cursors_[source] = cursor;
    changed = true;
  }
  if (!changed) return Error();
  auto text = json::Marshal(cursors_);
  if (!text) return text.error();
  auto slash = state_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = files::MkdirAll(state_.substr(0, slash))) return e;
  }
  return files::WriteViaTemp(state_, state_ + ".tmp", *text);
}

Error Tailer::Skip() {
  logshipping::Cursors ends;
  for (const auto& [source, file] : files_) {
    auto f = files::File::Open(files::Join(dir_, file));
    if (!f) {
      if (Missing(f.error())) continue;
      return f.error();
    }
    auto id = Identify(*f);
    if (!id) return id.error();
    ends[source] = Cursor{id->head, id->size};
  }
  return Commit(ends);
}

}  // namespace veltrano::logshipping
