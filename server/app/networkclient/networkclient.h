// What the workstation's forwarding client recognises on a request's context.
#pragma once

#include "base/context.h"

namespace veltrano::app::networkclient {

// Marks the context of a change stream relayed to a native window.
inline const ContextKey<bool> RelayedChangeStream;

}  // namespace veltrano::app::networkclient
