// Binary-to-text codecs: base64 (standard, padded or unpadded; URL-safe, unpadded), base32 (RFC 4648 and
// Crockford) and hex; and big-endian integers. Bytes travel as std::string both ways (binary-safe, any byte value).
//
// Every decoder is strict: it accepts only the exact text its encoder writes for some bytes (no line
// breaks or white space, no missing or extra padding, no non-zero bits left over in the last
// symbol), so one value has one spelling. The exceptions are the documented case-insensitive
// inputs of HexDecode and CrockfordDecode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::codec {

// A symbol, padding or length that the encoding does not allow, at byte offset Offset() of the
// input: "illegal base64 data at input byte 7" (base32 codecs say base32).
class CorruptInputError : public ErrorNode {
 public:
  CorruptInputError(std::string encoding, std::int64_t offset) : encoding_(std::move(encoding)), offset_(offset) {}
  std::int64_t Offset() const { return offset_; }
  std::string Message() const override;
  std::string TypeName() const override { return encoding_ + ".CorruptInputError"; }

 private:
  std::string encoding_;
  std::int64_t offset_;
};

// A byte that is no hex digit: "encoding/hex: invalid byte: U+0067 'g'".
class InvalidByteError : public ErrorNode {
 public:
  explicit InvalidByteError(unsigned char b) : byte_(b) {}
  unsigned char Byte() const { return byte_; }
  std::string Message() const override;
  std::string TypeName() const override { return "hex.InvalidByteError"; }

 private:
  unsigned char byte_;
};

inline const Error kErrHexLength = errors::New("encoding/hex: odd length hex string");

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
// Length of Base64Encode's text for n bytes.
std::size_t Base64EncodedLen(std::size_t n);

// Standard alphabet without padding; any "=" is refused.
std::string Base64RawEncode(std::string_view data);
Result<std::string> Base64RawDecode(std::string_view text);

// URL-safe alphabet ("-" and "_" for 62 and 63) without padding; any "=" is refused.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);
// Base64URLEncode's text appended to out, with no string of its own in between.
void Base64URLAppend(std::string& out, std::string_view data);

// RFC 4648 base32 (A-Z 2-7), with "=" padding to a multiple of 8 symbols or without.
std::string Base32Encode(std::string_view data);
Result<std::string> Base32Decode(std::string_view text);
std::string Base32EncodeNoPad(std::string_view data);
Result<std::string> Base32DecodeNoPad(std::string_view text);

// Crockford's base32 (0-9 A-Z without I L O U), most significant bit first, no padding. Decoding
// ignores case and reads I and L as 1 and O as 0; hyphens and U are refused.
std::string CrockfordEncode(std::string_view data);
Result<std::string> CrockfordDecode(std::string_view text);

// Lower-case hex; decoding accepts either case.
std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

// Big-endian (network order) integers: the low n bytes of v (1 to 8), most significant first.
std::string BigEndian(std::uint64_t v, int n = 8);
// The same into 8 bytes that the caller holds, for hot paths that must not allocate.
inline void PutBigEndian64(std::uint64_t v, unsigned char (&out)[8]) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<unsigned char>(v & 0xff);
}
// The unsigned value of up to 8 big-endian bytes; an empty input gives 0.
std::uint64_t ReadBigEndian(std::string_view b);

}  // namespace veltrano::codec
