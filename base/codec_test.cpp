/*
 * Checks the base64, base32, Crockford and hex codecs and the big-endian integer helpers against
 * fixed vectors, round trips and malformed input. Tables of cases drive the public functions, and
 * a refused text has to give an exact error message, so wording and offsets are part of the
 * contract. The Base64Kernels suite instead calls internal entry points that take a variant and a
 * flag choosing vector or portable code, with the portable result as the reference. Its tests skip
 * themselves where the vector code cannot run, so a separate test drives the portable code by
 * itself.
 */
#include "base/codec.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "base/codec_internal.h"

namespace veltrano::codec {
namespace internal {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a variant is added; a value outside the enumerators falls through to "unknown".
const char* VariantName(Base64Variant v) {
  switch (v) {
    case Base64Variant::kStd: return "std";
    case Base64Variant::kRaw: return "raw";
    case Base64Variant::kURL: return "url";
  }
  return "unknown";
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// enum; elsewhere, failure messages would fall back to a generic print of the value.
void PrintTo(Base64Variant v, std::ostream* os) { *os << VariantName(v); }

}  // namespace internal
namespace {

// RFC 4648, section 10, plus bytes that reach the last symbols of the alphabets.
TEST(Codec, EncodesTheRFC4648Vectors) {
  struct Case {
    // A view built from a plain literal ends at the first zero byte, which is why the row that
    // starts with \x00 passes its length of 2 explicitly.
    std::string_view data, b64, b64raw, b64url, b32, b32raw, hex;
  };
  // The row fb ff bf splits into the six-bit values 62, 63, 62, 63, which are "+/+/" in the
  // standard alphabet and "-_-_" in the URL one. In five-bit groups it gives 31, 15, 31, 27 and
  // 30, the last one filled up with a zero bit, hence "7P736".
  const std::vector<Case> cases = {
      {"", "", "", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg", "MY======", "MY", "66"},
      {"fo", "Zm8=", "Zm8", "Zm8", "MZXQ====", "MZXQ", "666f"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "MZXW6===", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg", "MZXW6YQ=", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE", "MZXW6YTB", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI======", "MZXW6YTBOI", "666f6f626172"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "7P736===", "7P736", "fbffbf"},
      {std::string_view("\x00\xff", 2), "AP8=", "AP8", "AP8", "AD7Q====", "AD7Q", "00ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexEncode(c.data));
    EXPECT_EQ(Base64Encode(c.data), c.b64);
    EXPECT_EQ(Base64RawEncode(c.data), c.b64raw);
    EXPECT_EQ(Base64URLEncode(c.data), c.b64url);
    EXPECT_EQ(Base32Encode(c.data), c.b32);
    EXPECT_EQ(Base32EncodeNoPad(c.data), c.b32raw);
    EXPECT_EQ(HexEncode(c.data), c.hex);
    EXPECT_EQ(Base64Decode(c.b64).value(), c.data);
    EXPECT_EQ(Base64RawDecode(c.b64raw).value(), c.data);
    EXPECT_EQ(Base64URLDecode(c.b64url).value(), c.data);
    EXPECT_EQ(Base32Decode(c.b32).value(), c.data);
    EXPECT_EQ(Base32DecodeNoPad(c.b32raw).value(), c.data);
    EXPECT_EQ(HexDecode(c.hex).value(), c.data);
    // The length counts padding, so it is compared with the padded text and not with the raw or
    // URL form.
    EXPECT_EQ(Base64EncodedLen(c.data.size()), c.b64.size());
    // The target starts out non-empty to show that the append keeps what is already there.
    std::string appended = "VTE2:";
    Base64URLAppend(appended, c.data);
    EXPECT_EQ(appended, "VTE2:" + std::string(c.b64url));
  }
  // 262144 is 87381 groups of three bytes and one byte over, so 87382 groups of four symbols:
  // 349528.
  EXPECT_EQ(Base64EncodedLen(262144), 349528u);
}

TEST(Codec, EveryLengthRoundTrips) {
  struct Codec {
    const char* name;
    std::function<std::string(std::string_view)> encode;
    std::function<Result<std::string>(std::string_view)> decode;
  };
  const std::vector<Codec> codecs = {
      {"base64", Base64Encode, Base64Decode},
      {"base64 raw", Base64RawEncode, Base64RawDecode},
      {"base64url", Base64URLEncode, Base64URLDecode},
      {"base32", Base32Encode, Base32Decode},
      {"base32 raw", Base32EncodeNoPad, Base32DecodeNoPad},
      {"crockford", CrockfordEncode, CrockfordDecode},
      {"hex", HexEncode, HexDecode},
  };
  std::string data;
  // The data grows by one byte after the codecs have run, so n is also its length, starting with
  // the empty string. Going up to 41 meets every remainder of the 3-byte base64 and 5-byte base32
  // groups several times.
  for (int n = 0; n <= 41; ++n) {
    for (const auto& c : codecs) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
      const auto back = c.decode(c.encode(data));
      // This has to be an ASSERT, since the next line reads the value; a failed decode ends the
      // whole test, not just this codec.
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(*back, data);
    }
    // The cast keeps the low eight bits: n = 0 gives 0x80, and n = 4 gives 276, stored as 0x14. As
    // 37 is odd, no byte value repeats over these lengths.
    data += static_cast<char>(n * 37 + 0x80);
  }
}

// Every other spelling of the same bytes is refused, with the offset of the first bad input byte.
TEST(Codec, StrictDecodersRefuseNonCanonicalText) {
  using Decoder = Result<std::string> (*)(std::string_view);
  struct Case {
    const char* codec;
    Decoder decode;
    std::string_view in;
    std::string_view want;
  };
  // The offset depends on the kind of fault. A foreign or misplaced byte is named where it stands,
  // and a last group of the wrong length at its first byte, as in "Zm9vY" at 4. Stray bits are
  // named at the last symbol: in "Zh==", h is 33 or 100001, whose top two bits finish the byte "f"
  // and whose lower four should be zero, so byte 1 is at fault, while g (32) is accepted.
  const std::vector<Case> cases = {
      {"base64", Base64Decode, "Zg", "illegal base64 data at input byte 0"},     // padding missing
      {"base64", Base64Decode, "Zg=", "illegal base64 data at input byte 0"},    // padding short
      {"base64", Base64Decode, "Zg===", "illegal base64 data at input byte 4"},  // padding long
      {"base64", Base64Decode, "Zh==", "illegal base64 data at input byte 1"},   // stray bits
      {"base64", Base64Decode, "Zm9=", "illegal base64 data at input byte 2"},   // stray bits
      {"base64", Base64Decode, "Z===", "illegal base64 data at input byte 1"},
      {"base64", Base64Decode, "====", "illegal base64 data at input byte 0"},
      {"base64", Base64Decode, "Zg==Zg==", "illegal base64 data at input byte 2"},  // padding inside
      {"base64", Base64Decode, "Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"base64", Base64Decode, "Zm9vYmFy\n", "illegal base64 data at input byte 8"},
      {"base64", Base64Decode, "Zm 9", "illegal base64 data at input byte 2"},
      {"base64", Base64Decode, "-_-_", "illegal base64 data at input byte 0"},      // URL alphabet
      {"base64", Base64Decode, "Zm9vYh==", "illegal base64 data at input byte 5"},  // stray bits after a group
      {"base64", Base64Decode, "Zm9vYmF=", "illegal base64 data at input byte 6"},
      {"base64", Base64Decode, "Zm9vY===", "illegal base64 data at input byte 5"},
      {"base64", Base64Decode, "Zm9vYm=y", "illegal base64 data at input byte 6"},
      {"base64", Base64Decode, "Zm9vYmFy====", "illegal base64 data at input byte 8"},
      {"base64 raw", Base64RawDecode, "Zg==", "illegal base64 data at input byte 2"},
      {"base64 raw", Base64RawDecode, "Zh", "illegal base64 data at input byte 1"},
      {"base64 raw", Base64RawDecode, "-_-_", "illegal base64 data at input byte 0"},
      {"base64url", Base64URLDecode, "Zg==", "illegal base64 data at input byte 2"},
      {"base64url", Base64URLDecode, "Zh", "illegal base64 data at input byte 1"},
      {"base64url", Base64URLDecode, "Z", "illegal base64 data at input byte 0"},
      {"base64url", Base64URLDecode, "Zm9vY", "illegal base64 data at input byte 4"},
      {"base64url", Base64URLDecode, "+/+/", "illegal base64 data at input byte 0"},
      {"base64url", Base64URLDecode, "Zm9vYmF", "illegal base64 data at input byte 6"},  // 2 spare bits set
      {"base64url", Base64URLDecode, "Zm9vYh", "illegal base64 data at input byte 5"},   // 4 spare bits set
      {"base64url", Base64URLDecode, "Zm9vYmFy\x80", "illegal base64 data at input byte 8"},
      {"base64url", Base64URLDecode, "Zm9vYm Fy", "illegal base64 data at input byte 6"},
      {"base32", Base32Decode, "MY", "illegal base32 data at input byte 0"},
      {"base32", Base32Decode, "MY=====", "illegal base32 data at input byte 0"},
      {"base32", Base32Decode, "MZ======", "illegal base32 data at input byte 1"},  // stray bits
      {"base32", Base32Decode, "MYA=====", "illegal base32 data at input byte 3"},  // 3 symbols never end a group
      {"base32", Base32Decode, "my======", "illegal base32 data at input byte 0"},  // lower case
      {"base32", Base32Decode, "MY1=====", "illegal base32 data at input byte 2"},
      {"base32 raw", Base32DecodeNoPad, "MY======", "illegal base32 data at input byte 2"},
      {"base32 raw", Base32DecodeNoPad, "MYA", "illegal base32 data at input byte 0"},
      {"crockford", CrockfordDecode, "CU", "illegal base32 data at input byte 1"},
      {"crockford", CrockfordDecode, "C-R", "illegal base32 data at input byte 1"},
      {"crockford", CrockfordDecode, "CS", "illegal base32 data at input byte 1"},  // stray bits
      {"crockford", CrockfordDecode, "C", "illegal base32 data at input byte 0"},
      {"crockford", CrockfordDecode, "C\xc3\x9c", "illegal base32 data at input byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::string(c.in));
    const auto got = c.decode(c.in);
    // The streamed part is evaluated only when the assertion fails, that is, when a value exists,
    // so reading *got here is valid.
    ASSERT_FALSE(got.has_value()) << HexEncode(*got);
    EXPECT_EQ(got.error().Text(), c.want);
    // Base32 and Crockford faults carry this same type, so callers need one check for all of these
    // decoders; only the message tells them apart.
    EXPECT_NE(errors::As<CorruptInputError>(got.error()), nullptr);
  }
  EXPECT_EQ(Base64Decode("Zh==").error().TypeName(), "base64.CorruptInputError");
}

// Every symbol in the last place of a short group: exactly those with clear spare bits decode, to the
// bytes whose encoding they are.
TEST(Codec, Base64LastSymbolSpareBits) {
  // The order matters: the index of a symbol is its six-bit value, and the bit masks below rely on
  // that.
  const std::string_view symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t v = 0; v < 64; ++v) {
    SCOPED_TRACE(v);
    const std::string two = std::string("Zm9vZ") + symbols[v];     // one byte after a group: 4 spare bits
    const std::string three = std::string("Zm9vZm") + symbols[v];  // two bytes: 2 spare bits
    const auto got2 = Base64URLDecode(two);
    const auto got3 = Base64URLDecode(three);
    // Only two of the six bits belong to the byte, so just the values 0, 16, 32 and 48 (A, Q, g
    // and w) may decode.
    EXPECT_EQ(got2.has_value(), (v & 0x0F) == 0);
    // Here four bits are data and two are spare, so every fourth value is accepted, such as 60
    // ("8"), which ends the text for "foofo".
    EXPECT_EQ(got3.has_value(), (v & 0x03) == 0);
    if (got2) {
      // Encoding the bytes again must give back the very same text, which shows that no second
      // spelling was let through.
      EXPECT_EQ(Base64URLEncode(*got2), two);
    }
    if (got3) {
      EXPECT_EQ(Base64URLEncode(*got3), three);
    } else {
      EXPECT_EQ(got3.error().Text(), "illegal base64 data at input byte 6");
    }
  }
}

// The vector kernels beside the portable code: the same text for every byte string and the same bytes
// or the same error for every text, valid or not.
class Base64Kernels : public ::testing::TestWithParam<internal::Base64Variant> {
 protected:
  // The standard and raw variants share one alphabet and differ only in padding. The random texts
  // below index it modulo 64, so it must keep exactly 64 symbols.
  static std::string Symbols(internal::Base64Variant v) {
    return v == internal::Base64Variant::kURL ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  }
  // The outcome of a decode as one comparable text.
  static std::string Outcome(const Result<std::string>& r) {
    // The prefixes keep a success from ever matching a failure, and the error text brings the
    // offset into the comparison.
    return r ? "bytes " + HexEncode(*r) : "error " + r.error().Text();
  }
  // The final argument selects the code: false for portable, true for vector. ASSERT leaves only
  // this helper, so a caller's loop goes on after a mismatch.
  static void ExpectSameDecode(internal::Base64Variant v, std::string_view text) {
    const auto scalar = internal::Base64DecodeWith(v, text, false);
    const auto vector = internal::Base64DecodeWith(v, text, true);
    ASSERT_EQ(Outcome(vector), Outcome(scalar)) << "text " << HexEncode(text);
  }
};

TEST_P(Base64Kernels, EncodeAndDecodeAgreeWithThePortableCode) {
  // The skip returns from the test, so it has to come before the first call that asks for the
  // vector code.
  if (!internal::Base64VectorSupported()) GTEST_SKIP() << "this processor has no AVX2; only the portable code runs";
  const auto v = GetParam();
  std::mt19937 rng(7);  // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
  for (std::size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE("n=" + std::to_string(n));
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    // The portable text is the reference for the vector encoder and also the input of the vector
    // decoder, so a fault shared by both vector kernels cannot cancel itself out.
    const std::string text = internal::Base64EncodeWith(v, data, false);
    ASSERT_EQ(internal::Base64EncodeWith(v, data, true), text);
    ASSERT_EQ(internal::Base64DecodeWith(v, text, true).value(), data);
  }
}

// A foreign byte at every position of texts that span several vector blocks, each symbol in the last
// place (spare bits), and random texts over the alphabet, "=" and foreign bytes.
TEST_P(Base64Kernels, RefuseEveryFaultLikeThePortableCode) {
  if (!internal::Base64VectorSupported()) GTEST_SKIP() << "this processor has no AVX2; only the portable code runs";
  const auto v = GetParam();
  const std::string symbols = Symbols(v);
  std::string foreign;
  // The counter is an int because an eight-bit type could never reach 256 and the loop would not
  // end. The result holds 192 bytes, among them "=" and the zero byte.
  for (int c = 0; c < 256; ++c) {
    if (symbols.find(static_cast<char>(c)) == std::string::npos) foreign.push_back(static_cast<char>(c));
  }
  std::mt19937 rng(11);  // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
  for (std::size_t n = 0; n <= 150; ++n) {
    SCOPED_TRACE("n=" + std::to_string(n));
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string text = internal::Base64EncodeWith(v, data, false);
    for (std::size_t at = 0; at < text.size(); ++at) {
      // A fresh copy for each position leaves exactly one byte changed at a time.
      std::string bad = text;
      // Every foreign byte at a few places, a changing sample of them elsewhere.
      const bool all = at == 0 || at == 31 || at == 32 || at + 1 == text.size();
      for (std::size_t k = 0; k < foreign.size(); ++k) {
        // Each sampled position tries 12 of the 192 foreign bytes; position 5, for example, takes
        // k = 5, 21, 37 and so on to 181. Sixteen neighbouring positions together cover them all.
        if (!all && k % 16 != at % 16) continue;
        bad[at] = foreign[k];
        ExpectSameDecode(v, bad);
      }
    }
    for (char last : symbols) {
      // Without this exit the index computed below would wrap around for the empty text.
      if (text.empty()) break;
      std::string other = text;
      // For "Zg==" the last symbol is at 1, so pads is 4 - 1 - 1 = 2 and the byte replaced is at 4
      // - 1 - 2 = 1, just before the padding.
      const std::size_t pads = text.size() - text.find_last_not_of('=') - 1;
      other[text.size() - 1 - pads] = last;
      ExpectSameDecode(v, other);
    }
    // One character too many or too few moves the text off its proper length, with the fault at
    // the very end, past any whole blocks.
    ExpectSameDecode(v, text + "=");
    ExpectSameDecode(v, text + "A");
    if (!text.empty()) ExpectSameDecode(v, text.substr(0, text.size() - 1));
  }
  // The alphabet goes in twice to make faults rare: 5 of 133 characters are not symbols, so many
  // texts run on for a while before the first bad byte.
  const std::string pool = symbols + symbols + "=\n\x80\xff.";
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 140, '\0');
    for (char& c : text) c = pool[rng() % pool.size()];
    ExpectSameDecode(v, text);
    // The same length is filled again with symbols only, which leaves wrong length and spare bits
    // as the possible faults.
    for (char& c : text) c = symbols[rng() % 64];
    ExpectSameDecode(v, text);
  }
}

// Each TEST_P above runs once per variant. The generated names become part of the test names, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Variants, Base64Kernels,
                         ::testing::Values(internal::Base64Variant::kStd, internal::Base64Variant::kRaw,
                                           internal::Base64Variant::kURL),
                         [](const auto& info) { return std::string(internal::VariantName(info.param)); });

// The portable code alone, as on a processor without the vector instructions: long texts (the length
// the vector kernels take) round-trip, and a fault far into a long text is named at its offset.
TEST(Codec, Base64PortableCodeAlone) {
  std::string data;
  // 3000 is a multiple of three, so each variant yields 4000 characters without padding. The odd
  // factor makes every run of 256 bytes hold each byte value once.
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 131 + 7));
  for (const auto v : {internal::Base64Variant::kStd, internal::Base64Variant::kRaw, internal::Base64Variant::kURL}) {
    SCOPED_TRACE(static_cast<int>(v));
    const std::string text = internal::Base64EncodeWith(v, data, false);
    // The public function for the variant must agree, which also ties each enumerator to its
    // encoder.
    EXPECT_EQ(text, v == internal::Base64Variant::kStd   ? Base64Encode(data)
                    : v == internal::Base64Variant::kRaw ? Base64RawEncode(data)
                                                         : Base64URLEncode(data));
    EXPECT_EQ(internal::Base64DecodeWith(v, text, false).value(), data);
    std::string bad = text;
    // The asterisk is in neither alphabet. Offset 2345 is the second symbol of its group (4 * 586
    // + 1), so an offset rounded down to the group would be noticed.
    bad[2345] = '*';
    EXPECT_EQ(internal::Base64DecodeWith(v, bad, false).error().Text(), "illegal base64 data at input byte 2345");
  }
  EXPECT_EQ(internal::Base64EncodeWith(internal::Base64Variant::kURL, "\xfb\xff\xbf", false), "-_-_");
  EXPECT_EQ(internal::Base64DecodeWith(internal::Base64Variant::kStd, "Zm9vYg==", false).value(), "foob");
}

TEST(Crockford, AlphabetAndForgivingDecode) {
  // These five bytes are the five-bit values 0 to 7 in a row; the explicit length keeps the
  // leading zero byte.
  EXPECT_EQ(CrockfordEncode(std::string_view("\x00\x44\x32\x14\xc7", 5)), "01234567");
  // The values are 16 to 22 and then 25. The letters jump from H to J, K to M and N to P, since I,
  // L and O are not in the alphabet.
  EXPECT_EQ(CrockfordEncode("\x84\x65\x3a\x56\xd9"), "GHJKMNPS");
  EXPECT_EQ(CrockfordEncode("\xff\xff\xff\xff\xff"), "ZZZZZZZZ");
  EXPECT_EQ(CrockfordEncode("f"), "CR");
  EXPECT_EQ(CrockfordEncode("foobar"), "CSQPYRK1E8");
  // Case and the look-alike letters I, L (one) and O (zero) are forgiven.
  EXPECT_EQ(CrockfordDecode("csqpyrk1e8").value(), "foobar");
  // Several texts therefore decode to the same bytes, so identifiers in this form should be
  // compared after decoding, not as text.
  EXPECT_EQ(CrockfordDecode("CSQPYRKIE8").value(), "foobar");
  EXPECT_EQ(CrockfordDecode("CSQPYRKlE8").value(), "foobar");
  EXPECT_EQ(CrockfordDecode("OI234567").value(), std::string_view("\x00\x44\x32\x14\xc7", 5));
}

TEST(Hex, DecodeAcceptsEitherCaseAndReportsTheBadByte) {
  // The encoder writes lower case, so decoding and encoding again does not preserve the case of
  // the input.
  EXPECT_EQ(HexDecode("666F6f").value(), "foo");
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The length error appears only when every character is a valid digit: "abc" is odd, but "00g"
  // names its g even though it is odd too. A byte is shown as the code point of the same number,
  // so ff prints as the two UTF-8 bytes c3 bf.
  const std::vector<Case> cases = {
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0g1", "encoding/hex: invalid byte: U+0067 'g'"},  // the bad byte is the earlier fault
      {"00g", "encoding/hex: invalid byte: U+0067 'g'"},
      {" 0", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\x01", "encoding/hex: invalid byte: U+0001"},  // not printable: no character shown
      {"\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_TRUE(errors::Is(HexDecode("abc").error(), kErrHexLength));
  // The result is kept in a variable so that the error outlives the pointer taken from it.
  const auto failed = HexDecode("0g");
  const auto* bad = errors::As<InvalidByteError>(failed.error());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Byte(), 'g');
}

TEST(BigEndian, RoundTripsAtEveryWidth) {
  // Without a width the result is eight bytes long.
  EXPECT_EQ(BigEndian(0x0102030405060708ULL), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
  EXPECT_EQ(BigEndian(0xfffe, 2), "\xff\xfe");
  EXPECT_EQ(BigEndian(0x1234, 1), "\x34");  // only the low bytes
  // The width comes from the length of the input, and the bytes count as unsigned: a set top bit
  // is not extended into the upper half. An empty input reads as 0.
  EXPECT_EQ(ReadBigEndian(std::string("\xff\xff\xff\xfe", 4)), 0xfffffffeULL);
  EXPECT_EQ(ReadBigEndian(""), 0u);
  // 0x80 and 0xdeadbeef have bytes with the top bit set, which would spoil the higher bytes if
  // they were widened as signed char.
  for (std::uint64_t v : {0ULL, 1ULL, 0x80ULL, 0xdeadbeefULL, ~0ULL}) {
    EXPECT_EQ(ReadBigEndian(BigEndian(v)), v);
    unsigned char b[8];
    PutBigEndian64(v, b);
    // The length is given because the buffer has no terminator and may contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 8), BigEndian(v));
  }
}

}  // namespace
}  // namespace veltrano::codec
