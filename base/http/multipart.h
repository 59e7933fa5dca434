// A streaming reader of multipart/form-data bodies (mime/multipart's Reader): parts come in order
// straight off the body, each part's content a Reader that ends at the next boundary, with no part held
// in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http/header.h"
#include "base/io.h"

namespace veltrano::http {

// Every framing fault of a multipart body (a bad boundary line, a header block too large, a body that
// ends before its final boundary) wraps this sentinel.
inline const Error kErrMalformedMultipart = errors::New("multipart: malformed body");
// The media type names no usable boundary.
inline const Error kErrMissingBoundary = errors::New("no multipart boundary param in Content-Type");

// The most bytes the header block of one part may take, its blank line included.
inline constexpr std::size_t kMaxMultipartHeaderBytes = 10240;

class MultipartReader;

// One part of a multipart body; valid until the next NextPart of its reader.
class MultipartPart final : public io::Reader {
 public:
  // The part's headers as sent, names canonicalised.
  ::veltrano::http::Header Header;

  // The "name" of a "form-data" disposition; "" otherwise.
  std::string FormName() const;
  // The last path element of the disposition's "filename"; "" without one.
  std::string FileName() const;

  // The part's content; errors::kEOF at its boundary.
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader& owner) : owner_(&owner) {}
  MultipartReader* owner_;
  std::string disposition_;
  std::string name_;
  std::string filename_;
  bool done_ = false;
  bool started_ = false;
};

class MultipartReader {
 public:
  // Reads body (which must outlive the reader) with the given boundary, as the media type's
  // "boundary" parameter gives it.
  MultipartReader(io::Reader& body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, after skipping what was left unread of the current one; errors::kEOF after the
  // final boundary. The part stays valid until the next call.
  Result<MultipartPart*> NextPart();

 private:
  friend class MultipartPart;
  // Bytes in the buffer; the body's end or error is kept for later.
  std::size_t buffered() const { return end_ - begin_; }
  std::string_view window() const { return {buf_.data() + begin_, buffered()}; }
  // Reads more of the body into the buffer; false at its end or on its error (kept in err_).
  bool fill();
  // Keeps the body's end or error that a read returned.
  void keepEnd(const Error& err);
  // The next line with its line feed, at most max bytes; at the body's end what is left (maybe
  // empty). Consumed from the buffer.
  Result<std::string> line(std::size_t max);
  Error readHeaders(MultipartPart& part);
  Result<std::size_t> readPart(MultipartPart& part, std::span<char> out);
  // Reads the body straight into out, sparing the copy through the buffer; nothing when the normal
  // path must go on.
  std::optional<std::size_t> readDirect(MultipartPart& part, std::span<char> out);
  bool delimiterLine(std::string_view l) const;
  bool finalLine(std::string_view l) const;

  io::Reader& body_;
  std::string boundary_;
  std::string dashBoundary_;    // "--" boundary
  std::string nlDashBoundary_;  // "\r\n--" boundary
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Bytes at begin_ already found to be content of the current part.
  std::size_t known_ = 0;
  bool eof_ = false;
  Error err_;
  std::uint64_t partsRead_ = 0;
  bool finished_ = false;
  std::unique_ptr<MultipartPart> current_;
};

// The reader for a request body of media type contentType ("multipart/form-data" or another
// "multipart/..." type with a boundary of 1 to 70 bytes); kErrMissingBoundary without one, the
// media type's error when it does not parse.
Result<std::unique_ptr<MultipartReader>> NewMultipartReader(io::Reader& body, std::string_view contentType);

}  // namespace veltrano::http
