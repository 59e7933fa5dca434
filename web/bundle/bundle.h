// The interface bundle as the programs carry it: the files of web/dist, read-only, in memory.
#pragma once

#include <memory>

#include "agentkit/webbundle/webbundle.h"

namespace veltrano::webdist {

// The same file system for the life of the process.
std::shared_ptr<const webbundle::FS> Bundle();

}  // namespace veltrano::webdist
