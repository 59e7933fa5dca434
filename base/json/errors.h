// The error kinds of the JSON package. Their texts follow encoding/json where it has an equivalent;
// the kinds carry what a caller maps to its own codes (member path, name, offset).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/errors.h"

namespace veltrano::json {

// A document longer than the size cap (matched by errors::Is through the TooLargeError node).
inline const Error kErrTooLarge = errors::New("json: document exceeds the size limit");
// Something other than white space follows the value in strict mode (matched through the SyntaxError).
inline const Error kErrTrailingData = errors::New("json: more than one JSON value");

// Malformed text: "invalid character 'x' looking for beginning of value", "unexpected end of JSON input".
class SyntaxError : public ErrorNode {
 public:
  SyntaxError(std::string msg, std::size_t offset, bool trailing = false)
      : msg_(std::move(msg)), offset_(offset), trailing_(trailing) {}
  std::string Message() const override { return msg_; }
  std::string TypeName() const override { return "*json.SyntaxError"; }
  bool Matches(const Error& target) const override { return trailing_ && target == kErrTrailingData; }
  // Bytes read before the error.
  std::size_t Offset() const { return offset_; }
  // True when the text held a complete value followed by more than white space.
  bool Trailing() const { return trailing_; }

 private:
  std::string msg_;
  std::size_t offset_;
  bool trailing_;
};

class TooLargeError : public ErrorNode {
 public:
  explicit TooLargeError(std::size_t limit) : limit_(limit) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*json.TooLargeError"; }
  bool Matches(const Error& target) const override { return target == kErrTooLarge; }
  std::size_t Limit() const { return limit_; }

 private:
  std::size_t limit_;
};

// A JSON value that does not fit the field's type: "json: cannot unmarshal number 1.5 into Go struct
// field Order.count of type int64", or "... into Go value of type int64" at the top.
class UnmarshalTypeError : public ErrorNode {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string record, std::vector<std::string> path)
      : value_(std::move(value)), type_(std::move(type)), record_(std::move(record)), path_(std::move(path)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*json.UnmarshalTypeError"; }
  // "string", "number", "number 1.5", "bool", "array", "object".
  const std::string& Value() const { return value_; }
  // The field's type name ("int64", "[]string", "time.Time", a record's declared name).
  const std::string& Type() const { return type_; }
  // The innermost record being decoded, empty at the top.
  const std::string& Record() const { return record_; }
  // Member names from the top of the document (array positions left out; map keys included).
  const std::vector<std::string>& Path() const { return path_; }
  // The path joined with ".".
  std::string Field() const;

 private:
  std::string value_;
  std::string type_;
  std::string record_;
  std::vector<std::string> path_;
};

// A member the record does not declare, in strict mode: `json: unknown field "x"`.
class UnknownFieldError : public ErrorNode {
 public:
  UnknownFieldError(std::string name, std::vector<std::string> path) : name_(std::move(name)), path_(std::move(path)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*json.UnknownFieldError"; }
  const std::string& Name() const { return name_; }
  // Member names leading to the object that holds the unknown member, then the member's own name.
  const std::vector<std::string>& Path() const { return path_; }
  std::string Field() const;

 private:
  std::string name_;
  std::vector<std::string> path_;
};

// Two members of one object whose names are equal without regard to case, where that is refused:
// `json: duplicate member name "x"` (the later one).
class DuplicateNameError : public ErrorNode {
 public:
  DuplicateNameError(std::string name, std::size_t offset) : name_(std::move(name)), offset_(offset) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*json.DuplicateNameError"; }
  const std::string& Name() const { return name_; }
  std::size_t Offset() const { return offset_; }

 private:
  std::string name_;
  std::size_t offset_;
};

// A value of the right JSON type that the field cannot take (bad base64, a malformed time): "json: invalid
// value for Go struct field Order.created of type time.Time: <cause>". Unwraps to the cause.
class InvalidValueError : public ErrorNode {
 public:
  InvalidValueError(std::string type, std::string record, std::vector<std::string> path, Error cause)
      : type_(std::move(type)), record_(std::move(record)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*json.InvalidValueError"; }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& Type() const { return type_; }
  const std::string& Record() const { return record_; }
  const std::vector<std::string>& Path() const { return path_; }
  std::string Field() const;

 private:
  std::string type_;
  std::string record_;
  std::vector<std::string> path_;
  Error cause_;
};

// A value that has no JSON form: "json: unsupported value: NaN".
class UnsupportedValueError : public ErrorNode {
 public:
  explicit UnsupportedValueError(std::string str) : str_(std::move(str)) {}
  std::string Message() const override { return "json: unsupported value: " + str_; }
  std::string TypeName() const override { return "*json.UnsupportedValueError"; }

 private:
  std::string str_;
};

// A type's own encoding failed: "json: error calling MarshalJSON for type json.RawMessage: <cause>".
class MarshalerError : public ErrorNode {
 public:
  MarshalerError(std::string type, Error cause) : type_(std::move(type)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*json.MarshalerError"; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string type_;
  Error cause_;
};

}  // namespace veltrano::json
