// The names of a batch's Defektur documents and the refusals of their source.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace veltrano::httpapi {

inline const veltrano::Error kErrUnknownBatchDocument = errors::New("httpapi: unknown batch document");
inline const veltrano::Error kErrBatchReleaseInvalid = errors::New("httpapi: the release of this run does not hold");
inline const veltrano::Error kErrBatchReleaseUnverifiable =
    errors::New("httpapi: the release of this run cannot be checked");

// Compared exactly: no folding, no trimming.
inline bool IsBatchDocument(std::string_view name) {
  return name == "label" || name == "bulk-label" || name == "inspection" || name == "protocol";
}

}  // namespace veltrano::httpapi
