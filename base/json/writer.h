// The JSON encoder: compact text exactly as encoding/json writes it.
//
// Strings (the forms of encoding/json since Go 1.22): \" \\ \b \f \n \r \t as short escapes, other
// control characters as \u00XX, one \ufffd per invalid UTF-8 byte, U+2028 and U+2029 always as \u2028
// \u2029, and < > & as \u003c \u003e \u0026 unless HTML escaping is switched off. Floats in the
// shortest form that reads back exactly, in exponent form below 1e-6 and from 1e21 on (1.0 prints as 1,
// 1e-7 as 1e-7). Raw JSON is compacted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/errors.h"

namespace veltrano::json {

class Value;

struct EncodeOptions {
  // < > & as \u003c \u003e \u0026 (and U+2028/2029 inside raw JSON). Off for API answers.
  bool escape_html = true;
};

// Writes one JSON value, commas and colons placed by the writer. The first failure (NaN, an invalid raw
// text) is kept and later calls still write, so that callers check once at the end.
class Writer {
 public:
  explicit Writer(EncodeOptions opts = {}) : opts_(opts) {}

  void Null();
  void Bool(bool b);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // bits 32 prints the value as a float32 (its own shortest form).
  void Float(double v, int bits = 64);
  // A number literal as written; an invalid literal fails.
  void Number(std::string_view literal);
  void String(std::string_view s);
  // Standard base64 with padding, as a string.
  void Bytes(std::span<const std::uint8_t> b);
  // A complete JSON text, validated and compacted (and HTML-escaped when escaping is on); empty is null.
  void Raw(std::string_view json);
  // Raw for a text cut from a document that parsed, so valid: compacted and escaped alike, not parsed again.
  void ParsedRaw(std::string_view json);
  void Write(const Value& v);

  void BeginObject();
  // The next member's name; the member's value follows.
  void Key(std::string_view name);
  void EndObject();
  void BeginArray();
  void EndArray();

  // Keeps err as the writer's failure unless one is kept already.
  void Fail(Error err);
  const Error& Err() const { return err_; }
  bool Failed() const { return static_cast<bool>(err_); }

  const EncodeOptions& Options() const { return opts_; }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  struct Level {
    bool object;
    bool first;
  };
  EncodeOptions opts_;
  std::string out_;
  std::vector<Level> levels_;
  Error err_;
};

// The JSON string literal of s (quotes included), escaped as the writer does.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);
std::string Quoted(std::string_view s, bool escape_html = true);

// The encoder's number text of a double; NaN and infinities fail ("json: unsupported value: NaN").
Result<std::string> FormatFloat(double v, int bits = 64);

// Removes insignificant white space from a valid JSON text; escapes < > & and U+2028/2029 when asked.
Result<std::string> Compact(std::string_view json, bool escape_html = false);

// The JSON text laid out with one element a line: each line after the first starts with prefix and
// one indent per level; empty arrays and objects stay [] and {}.
Result<std::string> Indent(std::string_view json, std::string_view prefix, std::string_view indent);

// Standard base64 with padding, and its reader (line feeds and carriage returns ignored, padding
// required); the error reads "illegal base64 data at input byte N".
std::string EncodeBase64(std::span<const std::uint8_t> b);
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view s);

}  // namespace veltrano::json
