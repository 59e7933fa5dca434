/*
 * Reads a multipart body part by part through one buffer of fixed size. NextPart drains what is
 * left of the current part, finds the next boundary line and parses the headers; the part's Read
 * calls back into readPart, which hands out bytes only after scanUntilBoundary has settled that
 * they are content. begin_ and end_ bound the unread bytes of buf_, and known_ counts those at the
 * front already found to be content. The end of the input is remembered in eof_ or err_ so that
 * buffered bytes are dealt with first.
 */
#include "base/http/multipart.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/http/internal.h"
#include "base/http/mediatype.h"

namespace veltrano::http {
namespace {

// Large enough for a whole header block beside a boundary; the reader's memory never grows past it.
constexpr std::size_t kBufferBytes = 65536;
// The longest boundary NewMultipartReader accepts; readDirect also derives its smallest worthwhile
// read from it.
constexpr std::size_t kMaxBoundaryBytes = 70;

using internal::TrimLeftLWSP;
using internal::TrimLWSP;

// buf begins with prefix: +1 when prefix is a delimiter there, -1 when it is not, 0 when more bytes
// must be read to tell.
int matchAfterPrefix(std::string_view buf, std::string_view prefix, bool atEnd) {
  if (buf.size() == prefix.size()) return atEnd ? +1 : 0;
  const char c = buf[prefix.size()];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  // One dash decides nothing yet: with prefix "--b", "--b-" waits for more, "--b--" matches and
  // "--b-x" does not.
  if (c == '-') {
    if (buf.size() == prefix.size() + 1) return atEnd ? -1 : 0;
    if (buf[prefix.size() + 1] == '-') return +1;
  }
  return -1;
}

// Wraps kErrMalformedMultipart, which readHeaders relies on to tell a bad line from a failed read.
Error malformed(std::string_view what) { return errors::Errorf("%w: %s", kErrMalformedMultipart, what); }

// The token test of media types with braces refused as well.
bool headerNameByte(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={}";
  return kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

// What of window is surely content of the part, and whether the part's boundary follows it.
struct scanned {
  // Zero with ends false means that nothing can be handed out yet.
  std::size_t content = 0;
  bool ends = false;
};

// Where the first line break at or after from begins in w. Blocks are tested without a branch per
// byte, which the compiler turns into vector compares: content has few line breaks to stop at.
std::size_t findLineBreak(std::string_view w, std::size_t from) {
  constexpr std::size_t kBlock = 256;
  const char* p = w.data();
  std::size_t i = from;
  // Strictly less, because the block also reads the byte just after it; that catches a CR at the
  // block's end whose LF opens the next one.
  for (; i + kBlock < w.size(); i += kBlock) {
    // Bytes, not wider lanes: sixteen compares to a vector instruction.
    unsigned char hit = 0;
    for (std::size_t k = 0; k < kBlock; ++k)
      hit |= static_cast<unsigned char>(static_cast<unsigned char>(p[i + k] == '\r') &
                                        static_cast<unsigned char>(p[i + k + 1] == '\n'));
    if (hit != 0) break;
  }
  // Finds the exact place within the block that hit, or searches the short remainder. A CR as the
  // very last byte is not reported; scanUntilBoundary holds it back.
  for (; i + 1 < w.size(); ++i) {
    if (p[i] == '\r' && p[i + 1] == '\n') return i;
  }
  return std::string_view::npos;
}

// Where delimiter (which begins with a line break) first occurs whole in w.
std::size_t findDelimiter(std::string_view w, std::string_view delimiter) {
  for (std::size_t from = 0;; ++from) {
    from = findLineBreak(w, from);
    // Later line breaks leave even less room, so the search can stop here.
    if (from == std::string_view::npos || w.size() - from < delimiter.size()) return std::string_view::npos;
    if (w.compare(from, delimiter.size(), delimiter) == 0) return from;
  }
}

scanned scanUntilBoundary(std::string_view w, std::string_view dashBoundary, std::string_view nlDashBoundary,
                          bool started, bool atEnd) {
  // A part without content may meet its boundary line with no line break before it.
  if (!started) {
    // With "--b" as dashBoundary, "--b\r\n" ends an empty part at once, while "--" has to wait for
    // more.
    if (w.starts_with(dashBoundary)) {
      switch (matchAfterPrefix(w, dashBoundary, atEnd)) {
        case +1: return {0, true};
        case 0: return {0, false};
        default: break;
      }
    } else if (dashBoundary.starts_with(w)) {
      return {0, false};
    }
  }
  if (auto i = findDelimiter(w, nlDashBoundary); i != std::string_view::npos) {
    switch (matchAfterPrefix(w.substr(i), nlDashBoundary, atEnd)) {
      // The delimiter's text runs on into other characters, so it is content: for boundary b, the
      // five bytes of "\r\n--b" in "\r\n--bx" are released.
      case -1: return {i + nlDashBoundary.size(), false};
      // What precedes the candidate goes out now; the candidate itself stays until the bytes after
      // it are known.
      case 0: return {i, false};
      default: return {i, true};
    }
  }
  if (nlDashBoundary.starts_with(w)) return {0, false};
  // Anything before a tail that may begin the delimiter is content.
  if (auto i = w.rfind(nlDashBoundary.front()); i != std::string_view::npos && nlDashBoundary.starts_with(w.substr(i)))
    return {i, false};
  return {w.size(), false};
}

}  // namespace

std::string MultipartPart::FormName() const { return disposition_ == "form-data" ? name_ : std::string(); }

std::string MultipartPart::FileName() const {
  // Never a path: only the last element counts, whichever separator the sender used.
  std::string_view f = filename_;
  while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.remove_suffix(1);
  // Trailing separators are gone by now, so "a/b/" gives "b" and not an empty name.
  if (auto slash = f.find_last_of("/\\"); slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return std::string(f);
}

Result<std::size_t> MultipartPart::Read(std::span<char> buf) {
  // Reads after the end keep giving kEOF without touching the reader.
  if (done_ || owner_ == nullptr) return Fail(errors::kEOF);
  return owner_->readPart(*this, buf);
}

// The two delimiters are built from the member boundary_, as the parameter has been moved from;
// boundary_ must therefore be declared before them.
MultipartReader::MultipartReader(io::Reader& body, std::string boundary)
    : body_(body),
      boundary_(std::move(boundary)),
      dashBoundary_("--" + boundary_),
      nlDashBoundary_("\r\n--" + boundary_),
      buf_(kBufferBytes) {}

void MultipartReader::keepEnd(const Error& err) {
  if (errors::Is(err, errors::kEOF)) {
    eof_ = true;
  } else {
    err_ = err;
  }
}

bool MultipartReader::fill() {
  if (eof_ || err_) return false;
  // Moves the unread bytes to the front to make room, so views taken from window() before a fill
  // must not be used after it.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) return false;
  auto got = body_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!got) {
    keepEnd(got.error());
    return false;
  }
  end_ += *got;
  return true;
}

// Returns a line with its newline, which max counts too. At the end of the input the remainder
// comes back without one, and is empty when nothing is left.
Result<std::string> MultipartReader::line(std::size_t max) {
  for (std::size_t searched = 0;;) {
    const std::string_view w = window();
    if (auto nl = w.find('\n', searched); nl != std::string_view::npos) {
      if (nl + 1 > max) return Fail(malformed(Sprintf("a line longer than %d bytes", max)));
      std::string l(w.substr(0, nl + 1));
      begin_ += nl + 1;
      return l;
    }
    // Counted from begin_, so it stays right when fill moves the bytes, and no byte is searched
    // twice.
    searched = w.size();
    if (w.size() > max) return Fail(malformed(Sprintf("a line longer than %d bytes", max)));
    if (!fill()) {
      if (err_) return Fail(err_);
      if (!eof_) return Fail(malformed("a line does not fit the buffer"));
      std::string rest(window());
      begin_ = end_;
      return rest;
    }
  }
}

bool MultipartReader::delimiterLine(std::string_view l) const {
  if (!l.starts_with(dashBoundary_)) return false;
  return TrimLeftLWSP(l.substr(dashBoundary_.size())) == "\r\n";
}

bool MultipartReader::finalLine(std::string_view l) const {
  if (!l.starts_with(dashBoundary_) || !l.substr(dashBoundary_.size()).starts_with("--")) return false;
  const auto rest = TrimLeftLWSP(l.substr(dashBoundary_.size() + 2));
  // The closing line may lack its line break, since the body may end right there.
  return rest.empty() || rest == "\r\n";
}

Error MultipartReader::readHeaders(MultipartPart& part) {
  std::size_t used = 0;
  std::string key, value;
  auto flush = [&] {
    if (!key.empty()) part.Header.Add(key, std::string(TrimLWSP(value)));
    key.clear();
    value.clear();
  };
  for (;;) {
    // The limit covers the whole block: each line gets only what earlier lines left over.
    if (used >= kMaxMultipartHeaderBytes) return malformed("the header block of a part is too large");
    auto got = line(kMaxMultipartHeaderBytes - used);
    if (!got) {
      if (errors::Is(got.error(), kErrMalformedMultipart)) return malformed("the header block of a part is too large");
      return got.error();
    }
    used += got->size();
    std::string_view l = *got;
    if (!l.ends_with('\n')) return malformed("the body ends inside the headers of a part");
    l.remove_suffix(1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.empty()) break;
    if (l.front() == ' ' || l.front() == '\t') {
      if (key.empty()) return malformed(Sprintf("a header continues no header: %q", l));
      // A folded line joins the value with a single space: "a: b" followed by "  c" gives "b c".
      value += ' ';
      value += TrimLWSP(l);
      continue;
    }
    // A header is stored only when the next one starts or the block ends, because continuation
    // lines may still add to it.
    flush();
    const auto colon = l.find(':');
    // A line without a colon gives an empty name and is refused before colon + 1 is used.
    std::string_view name = colon == std::string_view::npos ? std::string_view() : l.substr(0, colon);
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return headerNameByte(static_cast<unsigned char>(c)); }))
      return malformed(Sprintf("a malformed header line: %q", l));
    key = name;
    value = l.substr(colon + 1);
  }
  flush();
  if (const std::string d = part.Header.Get("Content-Disposition"); !d.empty()) {
    // A disposition that does not parse is no error; the part is delivered with its names unset.
    if (auto mt = ParseMediaType(d)) {
      part.disposition_ = mt->type;
      if (auto it = mt->params.find("name"); it != mt->params.end()) part.name_ = it->second;
      if (auto it = mt->params.find("filename"); it != mt->params.end()) part.filename_ = it->second;
    }
  }
  return Error();
}

Result<std::size_t> MultipartReader::readPart(MultipartPart& part, std::span<char> out) {
  if (out.empty()) return 0;
  // Spares small reads a new scan: if 1000 bytes were found and 100 taken, known_ is 900 and the
  // following reads just copy.
  if (known_ > 0) {
    const std::size_t n = std::min(known_, out.size());
    std::memcpy(out.data(), buf_.data() + begin_, n);
    begin_ += n;
    known_ -= n;
    return n;
  }
  if (auto direct = readDirect(part, out)) return *direct;
  for (;;) {
    const bool atEnd = eof_ || static_cast<bool>(err_);
    const auto s = scanUntilBoundary(window(), dashBoundary_, nlDashBoundary_, part.started_, atEnd);
    if (s.content > 0) {
      const std::size_t n = std::min(s.content, out.size());
      std::memcpy(out.data(), buf_.data() + begin_, n);
      begin_ += n;
      known_ = s.content - n;
      // Once content has gone out, only a boundary with a line break before it can end the part.
      part.started_ = true;
      return n;
    }
    // The delimiter stays in the buffer, and NextPart reads it as a bare line break followed by
    // the boundary line.
    if (s.ends) {
      part.done_ = true;
      return Fail(errors::kEOF);
    }
    if (atEnd) {
      if (err_) return Fail(err_);
      return Fail(malformed("the body ends before its final boundary"));
    }
    // The result is not needed: if the input ends here, the next turn scans once more with atEnd
    // set before reporting anything.
    fill();
  }
}

// Reads straight into out to save a copy through buf_; known_ must be 0. On nullopt nothing was
// delivered and buf_ holds all unread bytes, so readPart goes on with its loop.
std::optional<std::size_t> MultipartReader::readDirect(MultipartPart& part, std::span<char> out) {
  // Worth it only for a large read while the buffer holds at most a tail that may begin the delimiter;
  // what is left after the content must fit the buffer again.
  const std::size_t carried = buffered();
  const std::size_t room = std::min(out.size(), buf_.size());
  if (eof_ || err_ || carried > nlDashBoundary_.size() || room < 2 * kMaxBoundaryBytes + carried) return std::nullopt;
  std::memcpy(out.data(), buf_.data() + begin_, carried);
  begin_ = end_ = 0;
  std::size_t total = carried;
  auto got = body_.Read(out.subspan(carried, room - carried));
  if (got) {
    total += *got;
  } else {
    keepEnd(got.error());
  }
  // After an end or failure nothing counts as content, so the carried bytes return to the buffer
  // and readPart judges them with atEnd set.
  const auto s = eof_ || err_ ? scanned{}
                              : scanUntilBoundary(std::string_view(out.data(), total), dashBoundary_, nlDashBoundary_,
                                                  part.started_, false);
  // From the first byte that is not surely content on, the bytes go back to the buffer.
  std::memcpy(buf_.data(), out.data() + s.content, total - s.content);
  end_ = total - s.content;
  if (s.content == 0) return std::nullopt;
  part.started_ = true;
  return s.content;
}

Result<MultipartPart*> MultipartReader::NextPart() {
  if (current_ && !current_->done_) {
    std::array<char, 16384> discard;
    for (;;) {
      auto got = readPart(*current_, discard);
      if (got) continue;
      // Here kEOF means the end of the part, not of the body.
      if (errors::Is(got.error(), errors::kEOF)) break;
      return Fail(got.error());
    }
  }
  if (current_) current_->owner_ = nullptr;
  // Destroys the part, so a pointer from an earlier call is invalid from here on.
  current_.reset();
  if (finished_) return Fail(errors::kEOF);
  for (;;) {
    auto got = line(kMaxMultipartHeaderBytes);
    if (!got) return Fail(got.error());
    const std::string& l = *got;
    if (l.empty()) return Fail(malformed("the body ends before its final boundary"));
    if (delimiterLine(l)) {
      ++partsRead_;
      current_.reset(new MultipartPart(*this));
      if (Error err = readHeaders(*current_)) {
        // Dropped so that the next call does not try to drain a part whose headers failed.
        current_.reset();
        return Fail(err);
      }
      return current_.get();
    }
    if (finalLine(l)) {
      finished_ = true;
      return Fail(errors::kEOF);
    }
    // Lines before the first boundary are the preamble; a line break may stand between parts.
    if (partsRead_ == 0 || l == "\r\n") continue;
    return Fail(malformed(Sprintf("expecting a new part; got line %q", l)));
  }
}

Result<std::unique_ptr<MultipartReader>> NewMultipartReader(io::Reader& body, std::string_view contentType) {
  auto mt = ParseMediaType(contentType);
  if (!mt) return Fail(mt.error());
  if (!mt->type.starts_with("multipart/"))
    return Fail(errors::Errorf("multipart: the media type %q is not multipart", mt->type));
  auto b = mt->params.find("boundary");
  // An empty boundary would let a plain "--" line pass for a delimiter; one of 71 bytes is
  // reported as missing too.
  if (b == mt->params.end() || b->second.empty() || b->second.size() > kMaxBoundaryBytes)
    return Fail(kErrMissingBoundary);
  return std::make_unique<MultipartReader>(body, b->second);
}

}  // namespace veltrano::http
