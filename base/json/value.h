// A JSON document tree that keeps numbers as written, and the parser that builds it.
//
// Numbers keep their literal text, so 1.0 and 1 stay different and integers of any length survive.
// Objects keep their members in document order, duplicates included; lookups take the last member of a
// name, as decoding does (a repeated member's later value wins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/errors.h"

namespace veltrano::json {

struct Member;
struct EncodeOptions;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;  // null
  // Copying, destroying and comparing work without recursion, so that deep documents cannot exhaust
  // the stack.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Null();
  static Value Bool(bool b);
  // A number from its literal text; an invalid literal is a programming error (Panic).
  static Value Number(std::string literal);
  static Value Int(std::int64_t v);
  static Value Uint(std::uint64_t v);
  // The encoder's text of a double (1.0 gives 1); NaN and infinities fail with UnsupportedValueError.
  static Result<Value> Float(double v);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  // No default argument: it would need the vector of a Member that is not complete yet.
  static Value Object();
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }
  // "null", "bool", "number", "string", "array", "object".
  std::string_view KindName() const;

  bool AsBool() const { return bool_; }
  // A string's text, or a number's literal; empty for other kinds.
  const std::string& Text() const { return text_; }

  // Array elements (empty for other kinds).
  const std::vector<Value>& Items() const { return items_; }
  std::vector<Value>& Items() { return items_; }
  // Object members in document order (empty for other kinds).
  const std::vector<Member>& Members() const;
  std::vector<Member>& Members();

  // The last member with exactly this name, or nullptr.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  // Replaces the value of the last member of that name, or appends a member; makes null an object.
  Value& Set(std::string name, Value v);
  // Appends an element; makes null an array.
  Value& Append(Value v);

  // A number literal without fraction or exponent.
  bool IsInteger() const;
  // Conversions of a number; a wrong kind, a fraction or a value out of range fail.
  Result<std::int64_t> Int64() const;
  Result<std::uint64_t> Uint64() const;
  Result<double> Float64() const;

  // The compact encoding (HTML-safe escaping unless switched off).
  std::string Marshal() const;
  std::string Marshal(const EncodeOptions& opts) const;

  // Byte range of this value in the text it was parsed from (0, 0 when built in code).
  std::size_t SourceBegin() const { return begin_; }
  std::size_t SourceEnd() const { return end_; }

 private:
  friend class Parser;
  void ReleaseChildren(int depth);
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Member {
  std::string name;
  Value value;
};

// Defined once Member is complete: building a Value builds its vector of members.
inline Value Value::Null() { return Value(); }
inline Value Value::Object() { return Object(std::vector<Member>{}); }

// Document equality: same kinds; numbers equal when their literal text is identical (1 and 1.0 differ,
// so do 100 and 1e2); strings by bytes; arrays element by element; objects by their effective members
// (the last of each name), in any order.
bool Equal(const Value& a, const Value& b);
inline bool operator==(const Value& a, const Value& b) { return Equal(a, b); }

// What may follow the first value.
enum class Trailing {
  kSpaceOnly,  // only white space (strict; a second value fails, matching kErrTrailingData)
  kCloseEnds,  // white space, then the end, "}" or "]" (what follows that byte is not looked at)
  kIgnore,     // nothing after the first value is looked at (lenient)
};

struct ParseOptions {
  Trailing trailing = Trailing::kSpaceOnly;
  // Refuses a second member of one object whose name equals an earlier one without regard to case
  // (simple Unicode case folding), at every level.
  bool reject_duplicate_names = false;
  // Longest accepted text in bytes; 0 for no limit.
  std::size_t max_bytes = 0;
  // Deepest nesting of arrays and objects.
  int max_depth = 10000;

  static ParseOptions Strict(std::size_t max_bytes = 0) {
    ParseOptions o;
    o.max_bytes = max_bytes;
    return o;
  }
  static ParseOptions Lenient() {
    ParseOptions o;
    o.trailing = Trailing::kIgnore;
    return o;
  }
};

// Parses one JSON value. Strings come out as valid UTF-8: an invalid byte and a lone surrogate escape
// each become U+FFFD.
Result<Value> Parse(std::string_view text, const ParseOptions& opts = {});

// As Parse, also giving the offset just past the value (lenient reading of a stream of values).
struct Parsed {
  Value value;
  std::size_t end = 0;
};
Result<Parsed> ParsePrefix(std::string_view text, const ParseOptions& opts = {});

// True when text is one valid JSON value with only white space around it.
bool Valid(std::string_view text);

// A JSON number literal (RFC 8259 grammar).
bool IsValidNumber(std::string_view literal);

// encoding/json's name folding: equal results for names equal without regard to case.
std::string FoldName(std::string_view name);

}  // namespace veltrano::json
