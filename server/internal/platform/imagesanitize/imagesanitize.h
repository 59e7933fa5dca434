// Turns an untrusted upload into a small, plain PNG: only PNG and JPEG, no markup, the declared and real
// size and the header dimensions checked before anything is decoded, then every picture box-sampled
// with premultiplied alpha to at most 1024 pixels a side and encoded anew, so nothing of the upload but
// its pixels survives. A pure function: any number of calls may run at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/io.h"

namespace veltrano::imagesanitize {

inline constexpr std::int64_t kMaxBytes = 2097152;
inline constexpr int kMaxSide = 4096;
inline constexpr std::int64_t kMaxArea = 8388608;
inline constexpr int kMaxScans = 64;
inline constexpr int kMaxResultSide = 1024;
inline constexpr std::size_t kMarkupWindow = 512;

struct Sanitised {
  std::string Body;         // the PNG bytes
  std::string ContentType;  // always "image/png"
  int Width = 0;
  int Height = 0;
};

// Reads at most one byte more than 2 MiB from body; declared is the length the sender gave, negative when
// unknown. Failures are apperr errors ("media.*", or "internal.error" when the encoder fails) whose cause
// says why; the cause is for the log, never for the client.
Result<Sanitised> Sanitise(io::Reader& body, std::int64_t declared);

}  // namespace veltrano::imagesanitize
