// Helpers shared by the package's own sources (not part of its interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano::json::detail {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i] as utf8.DecodeRune does: an invalid or incomplete sequence, an overlong form
// and an encoded surrogate give kRuneError with width 1.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r);
void AppendRune(std::string& out, char32_t r);

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Literal conversions of a valid JSON number; nullopt when it is not an integer or out of range.
std::optional<std::int64_t> LiteralToInt64(std::string_view lit);
std::optional<std::uint64_t> LiteralToUint64(std::string_view lit);
// nullopt when the value overflows the type (bits 32 or 64); values too small round to zero.
std::optional<double> LiteralToDouble(std::string_view lit, int bits);

// 'x', '\n', '\'' as the syntax errors show a byte.
std::string QuoteChar(unsigned char c);

}  // namespace veltrano::json::detail
