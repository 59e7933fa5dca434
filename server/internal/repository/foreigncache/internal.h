// Shared by the whole-copy and the part operations.
#pragma once

#include <string>

#include "server/internal/repository/foreigncache/foreigncache.h"

namespace veltrano::foreigncache::detail {

// The tenant, then the key, then (for source operations) a non-zero source.
[[nodiscard]] Error ValidateScopeAndKey(const tenant::ID& tenant, Key key);
[[nodiscard]] Error ValidateSource(const tenant::ID& tenant, Key key, const sourceid::Digest& source);

// The digest text of a source; the all-zero digest is no source.
std::string DigestText(const sourceid::Digest& source);

// Delete that counts "store: not found" as done.
[[nodiscard]] Error DeleteIfStored(const Context& ctx, store::Documents& docs, const tenant::ID& tenant,
                                   const std::string& id);
// Put under any version, no index entries.
[[nodiscard]] Error Overwrite(const Context& ctx, store::Documents& docs, const tenant::ID& tenant,
                              const std::string& id, std::string payload);

}  // namespace veltrano::foreigncache::detail
