// The app tests' recording log handler.
#pragma once

#include "base/log/logtest.h"

namespace veltrano::app {
using log::Recorder;
}  // namespace veltrano::app
