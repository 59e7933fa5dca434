// Byte streams: a Reader that ends with errors::kEOF and a Writer that takes all it is given or fails.
#pragma once

#include <cstddef>
#include <span>

#include "base/errors.h"

namespace veltrano::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; errors::kEOF once the stream has ended (never together with bytes).
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data and gives data.size(); a write that could not take everything is an error.
  virtual Result<std::size_t> Write(std::span<const char> data) = 0;
};

}  // namespace veltrano::io
