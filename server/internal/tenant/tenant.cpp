/*
 * Decides which texts may serve as a tenant identifier. Parse, ParseStored and Validate share
 * CheckGrammar; Parse alone also refuses the reserved words, so new input cannot claim one while
 * stored records that use one can still be read. The platform scope and the demo tenant are built
 * directly, without passing through either parser.
 */
#include "server/internal/tenant/tenant.h"

#include <array>

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::tenant {
namespace {

constexpr std::string_view kPlatform = "__platform__";
constexpr std::string_view kDemo = "demo";
constexpr std::string_view kZeredivaStaging = "zerediva-staging";

constexpr std::array<std::string_view, 10> kReserved = {
    "demo", "zerediva-staging", "platform", "system", "internal", "admin", "api", "health", "static", "assets",
};

bool LowerOrDigit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The byte read as a character code, so a non-ASCII byte shows as the Latin-1 character of that code.
std::string ByteAsChar(unsigned char c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    // Two-byte UTF-8: 0xC3 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x03 = 0x83, which reads as "Ã".
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

Error CheckGrammar(std::string_view text) {
  if (text.empty()) return errors::Errorf("%w: empty", kErrInvalid);
  if (text.size() > kMaxLength) return errors::Errorf("%w: longer than %d characters", kErrInvalid, kMaxLength);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A hyphen or underscore may not come first, which also keeps "__platform__" out of both
    // parsers.
    const bool ok = LowerOrDigit(c) || (i > 0 && (c == '-' || c == '_'));
    if (!ok) return errors::Errorf("%w: %q at position %d", kErrInvalid, ByteAsChar(c), i);
  }
  return {};
}

bool IsReserved(std::string_view text) {
  for (const auto word : kReserved) {
    if (text == word) return true;
  }
  return false;
}

}  // namespace

namespace detail {
ID PlatformScopeValue() { return ID(std::string(kPlatform)); }
}  // namespace detail

bool ID::IsPlatform() const { return text_ == kPlatform; }
bool ID::IsDemo() const { return text_ == kDemo; }
bool ID::IsZeredivaStaging() const { return text_ == kZeredivaStaging; }

Error ID::Validate() const {
  if (text_.empty()) return errors::Errorf("%w: empty tenant scope", kErrInvalid);
  // Has to come before the grammar check, which would refuse the leading underscore.
  if (IsPlatform()) return {};
  return CheckGrammar(text_);
}

Result<ID> Parse(std::string_view text) {
  if (Error err = CheckGrammar(text)) return Fail(err);
  // Runs after the grammar check, so "Demo" fails for its capital letter and not as a reserved
  // word.
  if (IsReserved(text)) return Fail(errors::Errorf("%w: %q", kErrReserved, text));
  return ID(std::string(text));
}

Result<ID> ParseStored(std::string_view text) {
  if (Error err = CheckGrammar(text)) return Fail(err);
  return ID(std::string(text));
}

ID MustParse(std::string_view text) {
  auto id = Parse(text);
  if (!id) throw Panic("tenant.MustParse: " + id.error().Text());
  return *id;
}

ID Demo() { return ID(std::string(kDemo)); }

}  // namespace veltrano::tenant
