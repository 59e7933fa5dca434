#include "base/codec.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::codec {
namespace {

constexpr char kPad = '=';

struct Alphabet {
  const char* symbols;  // 1 << bits symbols
  int bits;             // 6 for base64, 5 for base32
  bool pad;
  const char* name;  // for CorruptInputError
  std::array<std::int8_t, 256> reverse{};

  constexpr Alphabet(const char* s, int b, bool p, const char* n) : symbols(s), bits(b), pad(p), name(n) {
    reverse.fill(-1);
    for (int i = 0; i < (1 << b); ++i) reverse[static_cast<unsigned char>(s[i])] = static_cast<std::int8_t>(i);
  }
  // Symbols in one padded group: 4 for base64 (3 bytes), 8 for base32 (5 bytes).
  constexpr std::size_t Group() const { return bits == 6 ? 4 : 8; }
};

constexpr Alphabet kStd64("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, true, "base64");
constexpr Alphabet kRaw64("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, false, "base64");
constexpr Alphabet kURL64("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, false, "base64");
constexpr Alphabet kStd32("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, true, "base32");
constexpr Alphabet kRaw32("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, false, "base32");
constexpr Alphabet kCrockford("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 5, false, "base32");

Error Corrupt(const Alphabet& a, std::size_t offset) {
  return MakeError<CorruptInputError>(a.name, static_cast<std::int64_t>(offset));
}

std::string Encode(const Alphabet& a, std::string_view data) {
  std::string out;
  out.reserve((data.size() * 8 + a.bits - 1) / a.bits + a.Group());
  const std::uint32_t mask = (1u << a.bits) - 1;
  std::uint32_t acc = 0;
  int pending = 0;
  for (const char ch : data) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    pending += 8;
    while (pending >= a.bits) {
      pending -= a.bits;
      out += a.symbols[(acc >> pending) & mask];
    }
    acc &= (1u << pending) - 1;
  }
  if (pending > 0) out += a.symbols[(acc << (a.bits - pending)) & mask];
  if (a.pad) {
    while (out.size() % a.Group() != 0) out += kPad;
  }
  return out;
}

// Tables for base64 a group at a time: the two symbols of every 12 bits, and each symbol's value
// already shifted to its place in the group's 24 bits (kBad, outside those bits, for a foreign byte).
struct Tables64 {
  static constexpr std::uint32_t kBad = 1u << 24;
  std::array<std::array<char, 2>, 4096> pairs{};
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};

  constexpr explicit Tables64(const Alphabet& a) {
    for (int i = 0; i < 4096; ++i) pairs[i] = {a.symbols[i >> 6], a.symbols[i & 0x3F]};
    for (int c = 0; c < 256; ++c) {
      const int v = a.reverse[c];
      for (int k = 0; k < 4; ++k) shifted[k][c] = v < 0 ? kBad : static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
  }
};

constexpr Tables64 kStd64Tables(kStd64);
constexpr Tables64 kURL64Tables(kURL64);

const Tables64& TablesOf(const Alphabet& a) { return &a == &kURL64 ? kURL64Tables : kStd64Tables; }

// Base64 of data appended to out, three bytes to four symbols at a time into space reserved once.
void Encode64Into(const Alphabet& a, std::string_view data, std::string& out) {
  const std::size_t whole = data.size() / 3;
  const std::size_t rest = data.size() % 3;
  const std::size_t len = whole * 4 + (rest == 0 ? 0 : (a.pad ? 4 : rest + 1));
  const std::size_t at = out.size();
  out.resize(at + len);
  const auto& pairs = TablesOf(a).pairs;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* o = out.data() + at;
  for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
  }
  if (rest != 0) {
    const char* sym = a.symbols;
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    o[0] = sym[v >> 18];
    o[1] = sym[(v >> 12) & 0x3F];
    if (rest == 2) o[2] = sym[(v >> 6) & 0x3F];
    if (a.pad) {
      if (rest == 1) o[2] = kPad;
      o[3] = kPad;
    }
  }
}

std::string Encode64(const Alphabet& a, std::string_view data) {
  std::string out;
  Encode64Into(a, data, out);
  return out;
}

// True when n symbols can end an encoding: the bits left over after the last whole byte must be
// fewer than one symbol's worth.
bool ValidSymbolCount(const Alphabet& a, std::size_t n) { return (n * a.bits) % 8 < static_cast<std::size_t>(a.bits); }

// Decodes text in the order a reader would want the fault reported: a byte outside the alphabet,
// then a length or padding no encoder writes, then stray bits in the last symbol. map normalises a
// byte before lookup (identity except for Crockford).
template <class Map>
Result<std::string> DecodeWith(const Alphabet& a, std::string_view text, Map map) {
  const std::size_t group = a.Group();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (a.reverse[static_cast<unsigned char>(map(c))] < 0 && !(a.pad && c == kPad)) return Fail(Corrupt(a, i));
  }
  std::string_view syms = text;
  if (a.pad) {
    if (text.size() % group != 0) return Fail(Corrupt(a, text.size() - text.size() % group));
    std::size_t pads = 0;
    while (pads < group - 1 && pads < syms.size() && syms[syms.size() - 1 - pads] == kPad) ++pads;
    syms = text.substr(0, text.size() - pads);
    if (const std::size_t at = syms.find(kPad); at != std::string_view::npos) return Fail(Corrupt(a, at));
    // The input is whole groups, so the padding fills out the last one; its symbols must be a count
    // an encoder can end with ("A===" cannot).
    if (!ValidSymbolCount(a, syms.size())) return Fail(Corrupt(a, syms.size()));
  } else if (!ValidSymbolCount(a, syms.size())) {
    return Fail(Corrupt(a, syms.size() - syms.size() % group));
  }
  std::string out;
  out.reserve(syms.size() * a.bits / 8);
  std::uint32_t acc = 0;
  int pending = 0;
  for (const char c : syms) {
    acc = (acc << a.bits) | static_cast<std::uint32_t>(a.reverse[static_cast<unsigned char>(map(c))]);
    pending += a.bits;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>((acc >> pending) & 0xFF);
      acc &= (1u << pending) - 1;
    }
  }
  // Stray bits in the last symbol would give a second spelling of the same bytes.
  if (acc != 0) return Fail(Corrupt(a, syms.size() - 1));
  return out;
}

// Base64 four symbols to three bytes at a time into a buffer of the final size. Canonical text has
// a symbol count an encoder ends with and no bits set in the last symbol's spare bits; nullopt when
// the text is anything else, so that DecodeWith can name the fault.
std::optional<std::string> Decode64(const Alphabet& a, std::string_view text) {
  std::string_view syms = text;
  if (a.pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (!syms.empty() && syms.back() == kPad) syms.remove_suffix(1);
    if (!syms.empty() && syms.back() == kPad) syms.remove_suffix(1);
  }
  const std::size_t whole = syms.size() / 4;
  const std::size_t rest = syms.size() % 4;
  if (rest == 1) return std::nullopt;
  const std::size_t size = whole * 3 + (rest == 0 ? 0 : rest - 1);
  std::string out;
  bool canonical = false;
  // The callback's own size argument is not relied on (GCC 12's library passes the capacity).
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    const auto& t = TablesOf(a).shifted;
    const auto* in = reinterpret_cast<const unsigned char*>(syms.data());
    auto* o = reinterpret_cast<unsigned char*>(buf);
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < whole; ++i, in += 4, o += 3) {
      const std::uint32_t v = t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]];
      bad |= v;
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
      o[2] = static_cast<unsigned char>(v);
    }
    if (rest != 0) {
      const std::uint32_t v = t[0][in[0]] | t[1][in[1]] | (rest == 3 ? t[2][in[2]] : 0);
      // Two symbols carry one byte and 4 spare bits, three carry two bytes and 2 spare bits: the bits
      // below the last whole byte must be clear.
      bad |= (v & (rest == 2 ? 0xFFFFu : 0xFFu)) != 0 ? Tables64::kBad : 0;
      bad |= v;
      o[0] = static_cast<unsigned char>(v >> 16);
      if (rest == 3) o[1] = static_cast<unsigned char>(v >> 8);
    }
    canonical = (bad & Tables64::kBad) == 0;
    return canonical ? size : 0;
  });
  if (!canonical) return std::nullopt;
  return out;
}

Result<std::string> Decode(const Alphabet& a, std::string_view text) {
  if (a.bits == 6) {
    if (auto out = Decode64(a, text)) return std::move(*out);
  }
  // The strict decoder refuses every other spelling: foreign bytes, padding, symbol count, spare bits.
  return DecodeWith(a, text, [](char c) { return c; });
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CorruptInputError::Message() const {
  return "illegal " + encoding_ + " data at input byte " + std::to_string(offset_);
}

std::string InvalidByteError::Message() const {
  // The %#U form: U+0067 'g', the character shown only when printable.
  std::string text = Sprintf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(byte_));
  if (IsPrintRune(byte_)) {
    text += " '";
    if (byte_ < 0x80) {
      text += static_cast<char>(byte_);
    } else {
      text += static_cast<char>(0xC0 | (byte_ >> 6));
      text += static_cast<char>(0x80 | (byte_ & 0x3F));
    }
    text += "'";
  }
  return text;
}

std::string Base64Encode(std::string_view data) { return Encode64(kStd64, data); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(kStd64, text); }
std::size_t Base64EncodedLen(std::size_t n) { return (n + 2) / 3 * 4; }

std::string Base64RawEncode(std::string_view data) { return Encode64(kRaw64, data); }
Result<std::string> Base64RawDecode(std::string_view text) { return Decode(kRaw64, text); }

std::string Base64URLEncode(std::string_view data) { return Encode64(kURL64, data); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(kURL64, text); }
void Base64URLAppend(std::string& out, std::string_view data) { Encode64Into(kURL64, data, out); }

std::string Base32Encode(std::string_view data) { return Encode(kStd32, data); }
Result<std::string> Base32Decode(std::string_view text) { return Decode(kStd32, text); }
std::string Base32EncodeNoPad(std::string_view data) { return Encode(kRaw32, data); }
Result<std::string> Base32DecodeNoPad(std::string_view text) { return Decode(kRaw32, text); }

std::string CrockfordEncode(std::string_view data) { return Encode(kCrockford, data); }

Result<std::string> CrockfordDecode(std::string_view text) {
  return DecodeWith(kCrockford, text, [](char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') return '1';
    if (c == 'O') return '0';
    return c;
  });
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    const auto p = static_cast<unsigned char>(text[j - 1]);
    const auto q = static_cast<unsigned char>(text[j]);
    const int a = HexValue(p);
    const int b = HexValue(q);
    if (a < 0) return Fail(MakeError<InvalidByteError>(p));
    if (b < 0) return Fail(MakeError<InvalidByteError>(q));
    out += static_cast<char>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    // An invalid digit is the earlier fault, so it is reported before the odd length.
    const auto last = static_cast<unsigned char>(text[j - 1]);
    if (HexValue(last) < 0) return Fail(MakeError<InvalidByteError>(last));
    return Fail(kErrHexLength);
  }
  return out;
}

std::string BigEndian(std::uint64_t v, int n) {
  if (n < 1 || n > 8) Panicf("codec: %d bytes of big-endian integer", n);
  std::string out(static_cast<std::size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::uint64_t ReadBigEndian(std::string_view b) {
  if (b.size() > 8) Panicf("codec: %d bytes of big-endian integer", b.size());
  std::uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace veltrano::codec
