// Serving a file's bytes as an answer: HEAD, byte ranges (one as 206 with Content-Range, several as
// multipart/byteranges), conditional requests on the modification time (304, 412) and If-Range.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/header.h"
#include "base/http/http.h"

namespace veltrano::http {

// Random-access bytes of known size.
class Content {
 public:
  virtual ~Content() = default;
  virtual std::int64_t Size() const = 0;
  // Up to buf.size() bytes from offset; fewer only at the end.
  virtual Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) = 0;
};

// An open file as content, with its size and modification time as opened; closed with the object.
class FileContent final : public Content {
 public:
  static Result<std::unique_ptr<FileContent>> Open(const std::string& path);
  ~FileContent() override;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  std::int64_t Size() const override { return size_; }
  std::chrono::system_clock::time_point ModTime() const { return modtime_; }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override;

 private:
  FileContent(int fd, std::int64_t size, std::chrono::system_clock::time_point modtime)
      : fd_(fd), size_(size), modtime_(modtime) {}
  int fd_;
  std::int64_t size_;
  std::chrono::system_clock::time_point modtime_;
};

// Answers r with content (http.ServeContent): a Content-Type set before the call is kept, else
// "application/octet-stream"; modtime (the epoch for none) drives Last-Modified and the conditions;
// name is only used for the type when none was set and the name ends in a known extension.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, Content& content);

}  // namespace veltrano::http
