// Reads and writes on an open file descriptor.
#pragma once

#include <cerrno>
#include <cstddef>
#include <span>

#include <unistd.h>

#include "base/errors.h"
#include "base/io.h"

namespace veltrano::app {

// One read into buf, retried when interrupted; errors::kEOF at the end of the file.
inline Result<std::size_t> fdRead(int fd, std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::FromErrno(errno));
    if (n == 0 && !buf.empty()) return Fail(errors::kEOF);
    return static_cast<std::size_t>(n);
  }
}

// Writes to a descriptor, all of each buffer or an error.
class fdWriter final : public io::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::span<const char> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errors::FromErrno(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return data.size();
  }

 private:
  int fd_;
};

}  // namespace veltrano::app
