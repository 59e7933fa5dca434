// The base64 codecs with their kernel chosen by the caller, for the codec's own tests: the public
// functions use the processor's vector instructions where it has them and the portable code
// elsewhere, and both must give the same text, bytes and errors for every input.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::codec::internal {

enum class Base64Variant { kStd, kRaw, kURL };

// Whether this processor runs the vector kernels (AVX2 on x86-64).
bool Base64VectorSupported();

// With vector false, the portable code alone; with true, the vector kernels where supported.
std::string Base64EncodeWith(Base64Variant variant, std::string_view data, bool vector);
Result<std::string> Base64DecodeWith(Base64Variant variant, std::string_view text, bool vector);

}  // namespace veltrano::codec::internal
