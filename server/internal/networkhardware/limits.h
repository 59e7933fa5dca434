// The size limits that follow from the largest print document a hardware command may carry.
#pragma once

#include <cstdint>

#include "base/errors.h"

namespace veltrano::networkhardware {

inline const Error kErrDenied = errors::New("networkhardware: denied");

struct Limits {
  int DocumentBytes = 0;
  std::int64_t ClaimBytes = 0;
  // The memory one print may hold at once: the document, its base64 text and the frame around it.
  std::int64_t PrintReservation = 0;
};

// The limits for documents of at most b bytes: b in 1..256 MiB and a print reservation of at most
// 240 MiB, else kErrDenied.
Result<Limits> DocumentLimits(std::int64_t b);

}  // namespace veltrano::networkhardware
