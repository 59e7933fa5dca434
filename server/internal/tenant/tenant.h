// The pharmacy a call acts for: a validated identifier, and the scopes reserved to the system.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::tenant {

// Wrapped by every grammar failure and by the empty scope.
inline const Error kErrInvalid = errors::New("tenant: invalid identifier");
// Wrapped by the refusal of a reserved word.
inline const Error kErrReserved = errors::New("tenant: reserved identifier");

inline constexpr std::size_t kMaxLength = 64;

class ID;
Result<ID> Parse(std::string_view text);
Result<ID> ParseStored(std::string_view text);
ID MustParse(std::string_view text);
ID Demo();

namespace detail {
ID PlatformScopeValue();
}

// An identifier that passed the checks of this package; the zero value means "no tenant".
class ID {
 public:
  ID() = default;

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }
  bool IsPlatform() const;
  bool IsDemo() const;
  bool IsZeredivaStaging() const;

  // Checks an identifier about to be used as a scope: the platform scope and reserved words pass,
  // the empty identifier does not.
  [[nodiscard]] Error Validate() const;

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ID& id) { return os << id.text_; }

 private:
  explicit ID(std::string text) : text_(std::move(text)) {}
  friend Result<ID> Parse(std::string_view text);
  friend Result<ID> ParseStored(std::string_view text);
  friend ID Demo();
  friend ID detail::PlatformScopeValue();

  std::string text_;
};

// The scope of server-wide records, "__platform__". It breaks the grammar on purpose, so no input can
// name it; only Validate accepts it.
inline const ID PlatformScope = detail::PlatformScopeValue();

}  // namespace veltrano::tenant

template <>
struct std::hash<veltrano::tenant::ID> {
  std::size_t operator()(const veltrano::tenant::ID& id) const noexcept {
    return std::hash<std::string>()(id.String());
  }
};
