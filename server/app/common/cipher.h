// The production cipher of the document store: the store's purpose texts and blind-index field names
// mapped onto the key ring's numbered purposes and fields. Every stored envelope and token depends on
// this one table.
#pragma once

#include <memory>
#include <string_view>

#include "base/errors.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// A store cipher over a key ring whose only key is the given master key; a refused key comes back as
// the key ring's own error.
Result<std::shared_ptr<store::Cipher>> newStoreCipher(std::string_view masterKey);

}  // namespace veltrano::app
