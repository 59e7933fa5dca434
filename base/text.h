// UTF-8 text as Go's unicode/utf8, unicode and strings packages treat it: byte strings that are
// usually, but not always, valid UTF-8.
//
// Two rules for invalid input, on purpose different: walking (DecodeRune, RuneCount, UTF16Len,
// ToLower/ToUpper, EqualFold) sees one U+FFFD per invalid byte; ToValidUTF8 replaces each run of
// invalid bytes once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::text {

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct DecodedRune {
  char32_t rune;
  int size;  // bytes consumed; 0 only at or past the end
};

// The rune starting at s[pos]. An invalid byte (stray continuation, overlong form, surrogate, value
// above U+10FFFF, cut-off sequence) gives {U+FFFD, 1}; pos at or past the end gives {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s, std::size_t pos = 0);

bool ValidUTF8(std::string_view s);
// True for a code point that UTF-8 may carry (not a surrogate, at most U+10FFFF).
bool ValidRune(char32_t r);

// Each run of invalid bytes becomes one copy of replacement; valid text (U+FFFD included) is kept.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// The UTF-8 form of r; a surrogate or a value above U+10FFFF is written as U+FFFD.
std::string EncodeRune(char32_t r);
void AppendRune(std::string& out, char32_t r);
// Bytes EncodeRune would write, or -1 for a rune it replaces.
int RuneLen(char32_t r);

// Runes in s, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);
// UTF-16 code units of s: two for a rune above U+FFFF, one for every other rune and invalid byte.
std::size_t UTF16Len(std::string_view s);

// Simple one-to-one case mapping of each code point (so "ß" stays "ß"); invalid bytes become U+FFFD.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Only 'A' to 'Z' lowered; every other byte kept as it is, so that distinct host names, protocol tokens
// and other byte strings stay distinct.
std::string ToLowerASCII(std::string_view s);

// Equal under simple Unicode case folding ("Straße" equals "STRASSE" is false; "K" equals the
// Kelvin sign is true). Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Unicode white space: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 and the White_Space property
// beyond Latin-1 (U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// Letters (general category L) and decimal digits (Nd), as unicode.IsLetter and unicode.IsDigit;
// false for invalid code points.
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

// s without leading and trailing white space (a view into s).
std::string_view TrimSpace(std::string_view s);
// The non-empty runs of s between white space (views into s).
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace veltrano::text
