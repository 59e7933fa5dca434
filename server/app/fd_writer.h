// A writer over an open file descriptor.
#pragma once

#include <cerrno>
#include <cstddef>
#include <span>

#include <unistd.h>

#include "base/errors.h"
#include "base/io.h"

namespace veltrano::app {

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
