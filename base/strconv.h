// Go strconv equivalents: bool spellings, integers with sign and base, locale-free floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::strconv {

// Causes of a NumError, matchable with errors::Is.
inline const Error kErrSyntax = errors::New("invalid syntax");
inline const Error kErrRange = errors::New("value out of range");

// A failed conversion: "strconv.<Func>: parsing <quoted input>: <cause>". Unwraps to its cause
// (kErrSyntax, kErrRange, or an invalid base / bit size error).
class NumError : public ErrorNode {
 public:
  NumError(std::string func, std::string num, Error err)
      : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}
  const std::string& Func() const { return func_; }
  const std::string& Num() const { return num_; }
  const Error& Err() const { return err_; }
  std::string Message() const override;
  std::string TypeName() const override { return "*strconv.NumError"; }
  std::vector<Error> Causes() const override { return {err_}; }

 private:
  std::string func_;
  std::string num_;
  Error err_;
};

// Accepts exactly 1 t T TRUE true True and 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// "true" or "false".
std::string FormatBool(bool b);

// base 0 reads a prefix (0b, 0o, 0x, or a leading 0 for octal) and allows underscores between digits;
// otherwise base is 2 to 36. bits 0 means 64. Out-of-range values fail with kErrRange (no clamped
// value is returned).
Result<std::int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<std::uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
// ParseInt(s, 10, 0) narrowed to int, as strconv.Atoi.
Result<int> Atoi(std::string_view s);

// Decimal and hexadecimal (0x...p...) floats, underscores between digits, "inf", "infinity", "nan"
// (any case; inf with an optional sign), independent of the process locale. A value too large for
// a double fails with kErrRange; one too small rounds to zero as strconv.ParseFloat does.
Result<double> ParseFloat(std::string_view s);
// False for NaN and both infinities; for callers that must refuse them after ParseFloat.
bool IsFinite(double v);

// base 2 to 36, lower-case letters.
std::string FormatInt(std::int64_t v, int base = 10);
std::string FormatUint(std::uint64_t v, int base = 10);
std::string Itoa(int v);

}  // namespace veltrano::strconv
