// The in-memory model of PDF values, the lexer that reads PDF syntax into values and the serialiser that
// writes them back. Internal to the printer package: the reader, the update writer and the rewrites
// build on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"

namespace veltrano::devices::printer {

// The nine kinds of a PDF value; `none` is the empty value that stands for an absent key.
enum class pdfKind : std::uint8_t {
  none,
  pdfNull,
  pdfBool,
  pdfNumber,
  pdfName,
  pdfString,
  pdfArray,
  pdfDict,
  pdfRef,
  pdfStream
};

struct pdfDict;
struct pdfStream;

class pdfValue {
 public:
  pdfValue() = default;

  static pdfValue Null();
  static pdfValue Bool(bool b);
  // A number the system creates (written by formatPDFNumber) or one read with the token as written.
  static pdfValue Number(double v, std::string raw = {});
  static pdfValue Name(std::string name);
  // A string token with its delimiters, kept byte for byte.
  static pdfValue String(std::string raw);
  static pdfValue Array(std::vector<pdfValue> items);
  static pdfValue Dict(pdfDict dict);
  static pdfValue Ref(std::int64_t number, std::int64_t generation);
  static pdfValue Stream(pdfStream stream);

  pdfKind kind() const { return kind_; }
  bool empty() const { return kind_ == pdfKind::none; }
  bool is(pdfKind k) const { return kind_ == k; }
  // Marks the value as a member of the closed set (every kind, the empty value excluded).
  bool isPDFValue() const { return kind_ != pdfKind::none; }

  bool boolean() const { return flag_; }
  double number() const { return number_; }
  // Number: the token as written (empty for created numbers); name: the decoded bytes; string: the token.
  const std::string& text() const { return text_; }
  std::int64_t refNumber() const { return ref_number_; }
  std::int64_t refGeneration() const { return ref_generation_; }
  // The items of an array; empty for any other kind.
  const std::vector<pdfValue>& array() const;
  // The dictionary of a dictionary; the empty dictionary for any other kind.
  const pdfDict& dict() const;
  // The stream of a stream value; an empty stream for any other kind.
  const pdfStream& stream() const;

 private:
  pdfKind kind_ = pdfKind::none;
  bool flag_ = false;
  double number_ = 0;
  std::int64_t ref_number_ = 0;
  std::int64_t ref_generation_ = 0;
  std::string text_;
  std::shared_ptr<const std::vector<pdfValue>> array_;
  std::shared_ptr<const pdfDict> dict_;
  std::shared_ptr<const pdfStream> stream_;
};

// A dictionary that keeps its entries in order of first insertion.
struct pdfDict {
  std::vector<std::string> keys;
  std::unordered_map<std::string, pdfValue> values;

  // The value of key and whether it is present.
  std::pair<pdfValue, bool> Get(std::string_view key) const;
  // A pointer to the value of key, or nullptr; for reading without a copy.
  const pdfValue* Find(std::string_view key) const;
  void Set(const std::string& key, pdfValue value);
  void Delete(const std::string& key);
  // A new key list and map sharing the member values.
  pdfDict Clone() const { return *this; }
};

// A stream: its dictionary and the data as stored. Raw either refers into the parsed file (which must
// outlive the value) or into owned bytes.
struct pdfStream {
  pdfDict Dict;
  std::string_view Raw;
  std::shared_ptr<const std::string> owned;

  // A stream over bytes of its own.
  static pdfStream Owning(pdfDict dict, std::string data);
};

// A stream over its own data whose dictionary holds only Length.
pdfValue pdfLengthStream(std::string data);

// A parsed value and the bytes after it.
struct pdfParsed {
  pdfValue value;
  std::string_view rest;
};

// Nesting of arrays and dictionaries deeper than this is refused.
inline constexpr int kMaxPDFNesting = 256;

// Byte classes shared by the lexer and the document reader.
bool isPDFWhite(char c);
bool isPDFDelimiter(char c);
// Skips white space and comments, repeatedly.
std::string_view skipPDFWhite(std::string_view b);
// The longest run of bytes that are neither white space nor delimiters (possibly empty).
std::string_view pdfToken(std::string_view b);

Result<pdfParsed> parsePDFValue(std::string_view bytes, int depth = 0);
Result<pdfParsed> parsePDFNumeric(std::string_view token, std::string_view rest);
std::string normaliseNumberLiteral(std::string_view text);
// A finite decimal number with an optional sign and exponent; no hexadecimal, infinity or NaN forms.
std::optional<double> parsePDFDecimal(std::string_view text);
Result<pdfParsed> parsePDFNameToken(std::string_view bytes);
Result<std::string> decodePDFName(std::string_view text);
Result<pdfParsed> parsePDFLiteralString(std::string_view bytes);
Result<pdfParsed> parsePDFHexString(std::string_view bytes);
Result<pdfParsed> parsePDFArray(std::string_view bytes, int depth = 0);
Result<pdfParsed> parsePDFDict(std::string_view bytes, int depth = 0);

void writeValueTo(std::string& buffer, const pdfValue& value);
void writeArrayTo(std::string& buffer, const std::vector<pdfValue>& array);
void writeDictTo(std::string& buffer, const pdfDict& dict);
std::string formatPDFNumber(double x);
std::string encodePDFName(std::string_view name);

}  // namespace veltrano::devices::printer
