// The path rules and the document helpers of the pass-through session. Package-internal.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/platform/transport/transport.h"

namespace veltrano::telemedicine {

// "/api/v1/views/" + name + "/" for a usable view name, else unusablePath.
Result<std::string> viewPath(std::string_view name);
// Nothing for a usable instance path, else unusablePath.
Error checkInstancePath(std::string_view path);
// "internal.error" whose cause names the path: a refused path is a defect of the calling code.
Error unusablePath(std::string_view path);
// The HTTPS link the document route answered, in any of its three forms, normalised.
Result<std::string> documentLink(std::string_view body);
// The document at link, through the guarded transport within the session client's time limit.
Result<std::string> fetchDocument(const Context& ctx, const transport::Transport* guarded, const std::string& link,
                                  std::chrono::nanoseconds timeout);

}  // namespace veltrano::telemedicine
