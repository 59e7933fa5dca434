/*
 * Answers HTTP requests for a piece of content with a known size and modification time, in whole
 * or in byte ranges. ServeContent settles the date conditions first, then parses the Range header,
 * sets the headers and finally copies the body through ReadAt in chunks. The order matters because
 * status and length are fixed before the first body byte is written, so a later failure can only
 * cut the body short. FileContent supplies such content from a regular file, whose descriptor it
 * owns.
 */
#include "base/http/content.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/rand.h"
#include "base/text.h"

namespace veltrano::http {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// Rounds down, also before 1970, where duration_cast would round towards zero: -1.5 s casts to -1
// and the correction makes it -2, while exactly -2 s stays -2. HTTP dates carry whole seconds, so
// file times must lose their fraction before they are compared.
std::int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (t.time_since_epoch() < std::chrono::seconds(0) &&
                  t.time_since_epoch() % std::chrono::seconds(1) != std::chrono::seconds(0)
              ? 1
              : 0);
}

bool IsUnset(SysTime t) { return t == SysTime{}; }

// The header names the last byte, not the one after it: start 20 and length 10 of 100 bytes give
// "bytes 20-29/100". The length must therefore be at least 1.
struct Range {
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::string ContentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// kNoOverlap means well-formed ranges of which none touches the content. ServeContent answers it
// with 416 and the real size, and kInvalid with 416 alone.
enum class RangeOutcome { kOK, kInvalid, kNoOverlap };

// "bytes=0-9,20-,-5" against size: the ranges, or why not.
RangeOutcome ParseRanges(std::string_view s, std::int64_t size, std::vector<Range>& out) {
  if (!s.starts_with("bytes=")) return RangeOutcome::kInvalid;
  bool no_overlap = false;
  std::string_view rest = s.substr(6);
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view ra = text::TrimSpace(rest.substr(0, comma));
    if (!ra.empty()) {
      const std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
      std::string_view a = text::TrimSpace(ra.substr(0, dash)), b = text::TrimSpace(ra.substr(dash + 1));
      auto num = [](std::string_view d, std::int64_t& v) {
        // Eighteen digits fit into 64 bits, so strtoll cannot overflow. The digit test also
        // refuses signs, which strtoll would accept.
        if (d.empty() || d.size() > 18 || d.find_first_not_of("0123456789") != std::string_view::npos) return false;
        v = std::strtoll(std::string(d).c_str(), nullptr, 10);
        return true;
      };
      Range r;
      if (a.empty()) {
        // A suffix: the last b bytes.
        std::int64_t n = 0;
        if (b.empty() || !num(b, n)) return RangeOutcome::kInvalid;
        if (n == 0) {
          no_overlap = true;
        } else {
          // With a size of 100, "-5" gives start 95 and length 5; "-500" is cut to 100 and gives
          // the whole content.
          n = std::min(n, size);
          r = {size - n, n};
          out.push_back(r);
        }
      } else {
        std::int64_t first = 0;
        if (!num(a, first)) return RangeOutcome::kInvalid;
        // A start beyond the end drops just this range; others in the list are still served.
        if (first >= size) {
          no_overlap = true;
        } else {
          std::int64_t last = size - 1;
          if (!b.empty()) {
            // The order is checked against the client's own number, before the cut to the size.
            // With 100 bytes, "90-200" becomes 90 to 99 with length 10, while "20-10" is invalid.
            if (!num(b, last) || first > last) return RangeOutcome::kInvalid;
            last = std::min(last, size - 1);
          }
          out.push_back({first, last - first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // An empty list without a missed range, as from "bytes=", counts as kOK, and the caller then
  // sends the whole content.
  if (no_overlap && out.empty()) return RangeOutcome::kNoOverlap;
  return RangeOutcome::kOK;
}

std::string TypeByName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".zip", "application/zip"},           {".pdf", "application/pdf"},           {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".png", "image/png"},
  };
  const std::string low = text::ToLowerASCII(name);
  for (const auto& [ext, type] : kTypes)
    if (low.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

// Copies length bytes from offset; false when the content or the writer failed.
bool Copy(ResponseWriter& w, Content& content, std::int64_t offset, std::int64_t length) {
  // The buffer holds at most 256 KiB, and less for a short range, so memory use does not grow with
  // the content.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(length, 256 << 10)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, buf.size()));
    auto n = content.ReadAt(std::span<char>(buf.data(), want), offset);
    // A read of 0 while bytes are still owed means the content is shorter than announced; going on
    // would loop forever.
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *n))) return false;
    offset += static_cast<std::int64_t>(*n);
    length -= static_cast<std::int64_t>(*n);
  }
  return true;
}

// Replaces headers already set for the content, whose length and type do not fit this message.
void PlainError(ResponseWriter& w, int code, std::string_view text) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace

// Size and time come from the open descriptor and not from the path, so they belong to the file
// being read even if the path is replaced meanwhile.
Result<std::unique_ptr<FileContent>> FileContent::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::Errorf("open %s: %s", path, std::strerror(errno)));
  struct stat st {};
  // Opening a directory for reading succeeds, so the file type needs its own check.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = S_ISREG(st.st_mode) ? errno : EISDIR;
    ::close(fd);
    return Fail(errors::Errorf("stat %s: %s", path, std::strerror(code)));
  }
  const auto modtime = SysTime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return std::unique_ptr<FileContent>(
      new FileContent(fd, st.st_size, std::chrono::time_point_cast<SysTime::duration>(modtime)));
}

FileContent::~FileContent() { ::close(fd_); }

// Repeats short reads, so fewer bytes than asked for mean the end of the file, and 0 means the
// offset is at or past it. pread takes the offset as an argument and leaves the descriptor's own
// position alone.
Result<std::size_t> FileContent::ReadAt(std::span<char> buf, std::int64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, offset + static_cast<std::int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::Errorf("read: %s", std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, SysTime modtime, Content& content) {
  // A time unset or not after 1970 counts as unknown: no Last-Modified is sent, and the date
  // conditions are skipped.
  const bool dated = !IsUnset(modtime) && UnixSeconds(modtime) > 0;
  const std::int64_t mod_secs = dated ? UnixSeconds(modtime) : 0;
  if (dated) w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
  const bool get_or_head = r.Method == "GET" || r.Method == "HEAD";

  // Conditions on the modification time (the content carries no entity tag).
  const std::string if_match = r.Header.Get("If-Match");
  // If-Match takes precedence over If-Unmodified-Since, so its presence turns the date test off.
  // If-None-Match does the same to If-Modified-Since below.
  if (if_match.empty() && dated) {
    if (auto t = ParseHTTPDate(r.Header.Get("If-Unmodified-Since")); t && mod_secs > UnixSeconds(*t)) {
      w.WriteHeader(412);
      return;
    }
  }
  if (r.Header.Get("If-None-Match").empty() && get_or_head && dated) {
    // Equal seconds count as unchanged. A file modified at 1000.7 s was announced as 1000, and a
    // client returning that date gets 304; with the fraction kept, the file would look newer than
    // its own date.
    if (auto t = ParseHTTPDate(r.Header.Get("If-Modified-Since")); t && mod_secs <= UnixSeconds(*t)) {
      Header& h = w.Header();
      h.Del("Content-Type");
      h.Del("Content-Length");
      h.Del("Content-Encoding");
      w.WriteHeader(304);
      return;
    }
  }

  if (w.Header().Get("Content-Type").empty()) w.Header().Set("Content-Type", TypeByName(name));
  const std::int64_t size = content.Size();
  std::string range = get_or_head ? r.Header.Get("Range") : "";
  if (!range.empty()) {
    // A range is honoured only while the representation is the one the client names.
    const std::string if_range = r.Header.Get("If-Range");
    if (!if_range.empty()) {
      auto t = ParseHTTPDate(if_range);
      // The date must match exactly, not just be recent enough. An entity tag does not parse as a
      // date, so it too leads to the whole content with status 200.
      if (!t || !dated || UnixSeconds(*t) != mod_secs) range.clear();
    }
  }

  int code = 200;
  std::int64_t send_offset = 0, send_size = size;
  std::vector<Range> ranges;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (!range.empty()) {
    switch (ParseRanges(range, size, ranges)) {
      case RangeOutcome::kInvalid: PlainError(w, 416, "invalid range"); return;
      case RangeOutcome::kNoOverlap:
        w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
        PlainError(w, 416, "invalid range: failed to overlap");
        return;
      case RangeOutcome::kOK: break;
    }
    // Overlapping ranges could multiply the traffic. For 100 bytes, "0-79,40-99" adds up to 80 +
    // 60 = 140, so the list is dropped and the status stays 200.
    std::int64_t sum = 0;
    for (const Range& ra : ranges) sum += ra.length;
    if (sum > size) ranges.clear();  // asking for more than the whole: send the whole
    if (ranges.size() == 1) {
      code = 206;
      send_offset = ranges[0].start;
      send_size = ranges[0].length;
      w.Header().Set("Content-Range", ranges[0].ContentRange(size));
    } else if (ranges.size() > 1) {
      code = 206;
      auto token = rand::HexToken(15);
      boundary = token ? *token : "3d6b6a416f9b5d2ae1f0c4b8a7e29c";
      // The type of the content is saved for the part heads before the multipart type replaces it
      // in the response header.
      const std::string type = w.Header().Get("Content-Type");
      send_size = 0;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        // The heads are built in advance because their sizes count towards Content-Length. From
        // the second part on, a line break ends the data of the part before. The writes at the end
        // must produce exactly these bytes, or the announced length no longer fits.
        std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                           "\r\nContent-Range: " + ranges[i].ContentRange(size) + "\r\nContent-Type: " + type +
                           "\r\n\r\n";
        send_size += static_cast<std::int64_t>(head.size()) + ranges[i].length;
        part_heads.push_back(std::move(head));
      }
      send_size += static_cast<std::int64_t>(("\r\n--" + boundary + "--\r\n").size());
      w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // send_size counts bytes of the content as read here, so it is announced only when no
  // Content-Encoding is set.
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.Method == "HEAD") return;
  if (part_heads.empty()) {
    Copy(w, content, send_offset, send_size);
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Stops at the first failure, so the closing boundary is not written after a part that was cut
    // short.
    if (!w.Write(part_heads[i]) || !Copy(w, content, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.Write("\r\n--" + boundary + "--\r\n");
}

}  // namespace veltrano::http
