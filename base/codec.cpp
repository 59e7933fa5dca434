#include "base/codec.h"

#include <array>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VT_CODEC_AVX2 1
#endif

#include "base/codec_internal.h"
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

// The vector kernels for base64 (AVX2): three bytes to four symbols and back, 24 bytes and 32 symbols
// at a time, for the bulk of a text; the scalar code does the rest and names every fault. The tables
// are derived from the alphabet, whose first 62 symbols must be A-Z a-z 0-9 as in both RFC 4648
// alphabets, so the standard and URL-safe codecs share the kernels.
struct Vector64 {
  // Encoding: a symbol's ASCII code is its value plus shift[class], the class being 13 for values
  // 0-25, 0 for 26-51, 1-10 for 52-61, 11 for 62 and 12 for 63.
  std::array<std::int8_t, 16> shift{};
  // Decoding: a byte is a symbol when lo_bits[its low nibble] & hi_bits[its high nibble] is zero;
  // its value is the byte plus roll[high nibble], or plus roll[high nibble | 8] for the one symbol
  // (special) whose offset differs from the other symbols of its high nibble.
  std::array<std::uint8_t, 16> lo_bits{};
  std::array<std::uint8_t, 16> hi_bits{};
  std::array<std::int8_t, 16> roll{};
  unsigned char special = 0;
  bool ok = true;  // false when the alphabet does not fit the scheme (checked at compile time)

  constexpr explicit Vector64(const Alphabet& a) {
    shift[0] = 'a' - 26;
    for (int i = 1; i <= 10; ++i) shift[i] = '0' - 52;
    shift[11] = static_cast<std::int8_t>(a.symbols[62] - 62);
    shift[12] = static_cast<std::int8_t>(a.symbols[63] - 63);
    shift[13] = 'A';
    for (int v = 0; v < 62; ++v) {
      const char want = v < 26   ? static_cast<char>('A' + v)
                        : v < 52 ? static_cast<char>('a' + v - 26)
                                 : static_cast<char>('0' + v - 52);
      ok = ok && a.symbols[v] == want;
    }
    // The symbol of 63 that shares its high nibble with a symbol of another offset ("/" with "+",
    // "_" with "P"); the check below refuses an alphabet where 62 would need the same.
    const auto last = static_cast<unsigned char>(a.symbols[63]);
    for (int w = 0; w < 63; ++w) {
      const auto d = static_cast<unsigned char>(a.symbols[w]);
      if ((d >> 4) == (last >> 4) && d - w != last - 63) special = last;
    }
    ok = ok && special < 0x80;
    // Validation: high nibbles with the same set of valid low nibbles share one bit.
    std::array<std::uint16_t, 16> valid{};  // per high nibble, a bit per valid low nibble
    for (int v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(a.symbols[v]);
      valid[c >> 4] = static_cast<std::uint16_t>(valid[c >> 4] | (1u << (c & 15)));
    }
    std::array<std::uint16_t, 8> classes{};
    int nclasses = 0;
    for (int h = 0; h < 16; ++h) {
      int k = 0;
      while (k < nclasses && classes[k] != valid[h]) ++k;
      if (k == nclasses) {
        if (nclasses == 8) {
          ok = false;
          break;
        }
        classes[nclasses++] = valid[h];
      }
      hi_bits[h] = static_cast<std::uint8_t>(1u << k);
    }
    for (int l = 0; l < 16; ++l) {
      for (int k = 0; k < nclasses; ++k) {
        if ((classes[k] & (1u << l)) == 0) lo_bits[l] = static_cast<std::uint8_t>(lo_bits[l] | (1u << k));
      }
    }
    for (int v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(a.symbols[v]);
      const int at = (c >> 4) | (c == special ? 8 : 0);
      roll[at] = static_cast<std::int8_t>(v - c);
    }
    // Every symbol must come out at its value, and no other byte may pass.
    for (int c = 0; c < 256; ++c) {
      const bool passes = (lo_bits[c & 15] & hi_bits[c >> 4]) == 0;
      ok = ok && passes == (a.reverse[c] >= 0);
      if (passes) {
        const int at = (c >> 4) | (c == special ? 8 : 0);
        ok = ok && ((c + roll[at]) & 0xFF) == a.reverse[c];
      }
    }
  }
};

constexpr Vector64 kStd64Vector(kStd64);
constexpr Vector64 kURL64Vector(kURL64);
static_assert(kStd64Vector.ok && kURL64Vector.ok);

const Vector64& VectorOf(const Alphabet& a) { return &a == &kURL64 ? kURL64Vector : kStd64Vector; }

bool VectorSupported() {
#ifdef VT_CODEC_AVX2
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

#ifdef VT_CODEC_AVX2

__attribute__((target("avx2"))) __m256i BothLanes(const void* table16) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(table16)));
}

// Encodes 24 bytes to 32 symbols at a time while 28 bytes remain (each step reads 4 beyond its 24);
// returns the bytes consumed, a multiple of 24, having written 4/3 as many symbols.
__attribute__((target("avx2"))) std::size_t EncodeAVX2(const Vector64& t, const unsigned char* in, std::size_t n,
                                                       char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i shift = BothLanes(t.shift.data());
  std::size_t done = 0;
  for (; n - done >= 28; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    // Each 32-bit lane holds one group's bytes as b1 b0 b2 b1; multiply-shift moves the four 6-bit
    // fields to the low bits of the four bytes.
    const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i ac =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i bd =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(ac, bd);
    // The class of each value (see Vector64), then its symbol.
    __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i below26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    cls = _mm256_or_si256(cls, _mm256_and_si256(below26, _mm256_set1_epi8(13)));
    const __m256i sym = _mm256_add_epi8(_mm256_shuffle_epi8(shift, cls), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sym);
  }
  return done;
}

// Decodes 32 symbols to 24 bytes at a time while 32 symbols remain; returns the symbols consumed (a
// multiple of 32, having written 3/4 as many bytes), or sets bad at the first block with a byte
// outside the alphabet.
__attribute__((target("avx2"))) std::size_t DecodeAVX2(const Vector64& t, const unsigned char* in, std::size_t n,
                                                       unsigned char* out, bool& bad) {
  const __m256i lo_bits = BothLanes(t.lo_bits.data());
  const __m256i hi_bits = BothLanes(t.hi_bits.data());
  const __m256i roll = BothLanes(t.roll.data());
  const __m256i special = _mm256_set1_epi8(static_cast<char>(t.special));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  for (; n - done >= 32; done += 32, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lo_bits, lo), _mm256_shuffle_epi8(hi_bits, hi))) {
      bad = true;
      return done;
    }
    const __m256i at = _mm256_or_si256(hi, _mm256_and_si256(_mm256_cmpeq_epi8(v, special), _mm256_set1_epi8(8)));
    const __m256i values = _mm256_add_epi8(v, _mm256_shuffle_epi8(roll, at));
    // Four 6-bit values to 12-bit pairs to one 24-bit group per 32-bit lane, then the groups' bytes in
    // order, 12 per 128-bit lane, gathered to the low 24 bytes.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

#else

// Never called: VectorSupported() is false where the kernels are not built.
std::size_t EncodeAVX2(const Vector64&, const unsigned char*, std::size_t, char*) { return 0; }
std::size_t DecodeAVX2(const Vector64&, const unsigned char*, std::size_t, unsigned char*, bool&) { return 0; }

#endif  // VT_CODEC_AVX2

// Base64 of data appended to out, into space sized once: the vector kernel for the bulk where it runs,
// then three bytes to four symbols at a time.
void Encode64Into(const Alphabet& a, std::string_view data, std::string& out, bool vector) {
  const std::size_t rest = data.size() % 3;
  const std::size_t len = data.size() / 3 * 4 + (rest == 0 ? 0 : (a.pad ? 4 : rest + 1));
  const std::size_t at = out.size();
  // Every symbol is written, so the new space is not zeroed first.
  out.resize_and_overwrite(at + len, [&](char* buf, std::size_t) {
    const auto& pairs = TablesOf(a).pairs;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    char* o = buf + at;
    std::size_t whole = data.size() / 3;
    if (vector) {
      const std::size_t done = EncodeAVX2(VectorOf(a), in, data.size(), o);
      in += done;
      o += done / 3 * 4;
      whole -= done / 3;
    }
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
    return at + len;
  });
}

std::string Encode64(const Alphabet& a, std::string_view data, bool vector = VectorSupported()) {
  std::string out;
  Encode64Into(a, data, out, vector);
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
std::optional<std::string> Decode64(const Alphabet& a, std::string_view text, bool vector) {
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
    std::size_t groups = whole;
    if (vector) {
      // A foreign byte: the strict decoder names it.
      bool foreign = false;
      const std::size_t done = DecodeAVX2(VectorOf(a), in, whole * 4, o, foreign);
      if (foreign) return std::size_t{0};
      in += done;
      o += done / 4 * 3;
      groups -= done / 4;
    }
    for (std::size_t i = 0; i < groups; ++i, in += 4, o += 3) {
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

Result<std::string> Decode(const Alphabet& a, std::string_view text, bool vector = VectorSupported()) {
  if (a.bits == 6) {
    if (auto out = Decode64(a, text, vector)) return std::move(*out);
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
void Base64URLAppend(std::string& out, std::string_view data) { Encode64Into(kURL64, data, out, VectorSupported()); }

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

namespace veltrano::codec::internal {
namespace {

const Alphabet& AlphabetOf(Base64Variant v) {
  switch (v) {
    case Base64Variant::kStd: return kStd64;
    case Base64Variant::kRaw: return kRaw64;
    case Base64Variant::kURL: return kURL64;
  }
  Panicf("codec: base64 variant %d", static_cast<int>(v));
}

}  // namespace

bool Base64VectorSupported() { return VectorSupported(); }

std::string Base64EncodeWith(Base64Variant variant, std::string_view data, bool vector) {
  return Encode64(AlphabetOf(variant), data, vector && VectorSupported());
}

Result<std::string> Base64DecodeWith(Base64Variant variant, std::string_view text, bool vector) {
  return Decode(AlphabetOf(variant), text, vector && VectorSupported());
}

}  // namespace veltrano::codec::internal
