// Application errors: a registered dotted code, a few checked parameters and an optional cause. The code
// decides the HTTP status and the help number; the interface owns every message text, so a value that
// passed the checks here can be sent to a client as it stands.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/apperr/registry.h"

namespace veltrano::apperr {

inline constexpr std::size_t kMaxParams = 12;
inline constexpr std::size_t kMaxParamNameLength = 40;
inline constexpr std::size_t kMaxParamStringLength = 200;
inline constexpr std::size_t kMaxFieldNameLength = 64;
inline constexpr std::size_t kMaxFieldErrors = 50;

// Every violation of the parameter rules wraps one of these.
inline const veltrano::Error kErrInvalidParamName = errors::New("apperr: invalid parameter name");
inline const veltrano::Error kErrDeniedParamName = errors::New("apperr: denied parameter name");
inline const veltrano::Error kErrInvalidParamValue = errors::New("apperr: invalid parameter value");

class FieldError;
using Fields = std::vector<FieldError>;

namespace detail {
class FieldRegistry;
struct ParamsAccess;

class ParamValueBase {};

// Kinds a parameter may hold; everything else is recorded as unsupported so the check can name it.
template <class T>
concept ParamKind =
    std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, std::nullptr_t> ||
    std::is_same_v<T, time::Time> || std::is_same_v<T, Fields> || std::is_base_of_v<ParamValueBase, T>;

template <class T>
std::string GoTypeName();

template <class T>
struct TypeNameOf {
  static std::string Get() { return FmtTypeName<T>::Get(); }
};
template <class T, class A>
struct TypeNameOf<std::vector<T, A>> {
  static std::string Get() { return "[]" + GoTypeName<T>(); }
};
template <class K, class V, class C, class A>
struct TypeNameOf<std::map<K, V, C, A>> {
  static std::string Get() { return "map[" + GoTypeName<K>() + "]" + GoTypeName<V>(); }
};
template <class T>
struct TypeNameOf<T*> {
  static std::string Get() { return "*" + GoTypeName<T>(); }
};

// The name %T gives a value of type T.
template <class T>
std::string GoTypeName() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<D> || std::is_floating_point_v<D>) {
    return MakeFmtArg(D{}).type_name;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return "string";
  } else {
    return TypeNameOf<D>::Get();
  }
}
}  // namespace detail

// One parameter value: boolean, integer, floating point, text, point in time or a list of field problems.
class ParamValue : public detail::ParamValueBase {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float32, Float64, String, Time, Fields, Unsupported };

  ParamValue() = default;
  ParamValue(std::nullptr_t) {}  // NOLINT: implicit by design, like the other kinds
  ParamValue(bool v) : kind_(Kind::Bool), b_(v) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) ParamValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<std::uint64_t>(v);
    }
  }
  ParamValue(float v) : kind_(Kind::Float32), f_(v) {}
  ParamValue(double v) : kind_(Kind::Float64), f_(v) {}
  ParamValue(std::string v) : kind_(Kind::String), text_(std::move(v)) {}
  ParamValue(std::string_view v) : kind_(Kind::String), text_(v) {}
  ParamValue(const char* v) {
    if (v != nullptr) {
      kind_ = Kind::String;
      text_ = v;
    }
  }
  ParamValue(time::Time t) : kind_(Kind::Time), time_(t) {}
  ParamValue(apperr::Fields fields);
  // Any other type: kept only so that the check can refuse it by its name.
  template <class T>
  requires(!detail::ParamKind<std::remove_cvref_t<T>>) ParamValue(const T&)
      : kind_(Kind::Unsupported), text_(detail::GoTypeName<T>()) {}

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  bool AsBool() const { return b_; }
  std::int64_t AsInt() const { return i_; }
  std::uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  const std::string& AsString() const { return text_; }
  const time::Time& AsTime() const { return time_; }
  const apperr::Fields& AsFields() const;
  // The type name of an unsupported value.
  const std::string& UnsupportedType() const { return text_; }

 private:
  Kind kind_ = Kind::Nil;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string text_;
  time::Time time_{};
  std::shared_ptr<const apperr::Fields> fields_;
};

// A plain map of parameters, as given to NewParams.
using ParamMap = std::map<std::string, ParamValue, std::less<>>;

// Checked parameters: at most 12 entries with allowed names and values, times in UTC. Only NewParams,
// MustParams and the helpers built on them make non-empty ones.
class Params {
 public:
  Params() = default;

  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  ParamMap::const_iterator begin() const { return map_.begin(); }
  ParamMap::const_iterator end() const { return map_.end(); }
  // The value of name, or nullptr.
  const ParamValue* Find(std::string_view name) const;
  const ParamMap& Map() const { return map_; }

 private:
  friend struct detail::ParamsAccess;
  explicit Params(ParamMap map) : map_(std::move(map)) {}
  ParamMap map_;
};

// A registered wire field name. Non-empty ones come only from the field registry.
class Field {
 public:
  Field() = default;

  const std::string& String() const { return name_; }
  bool IsZero() const { return name_.empty(); }
  // The name as a JSON string.
  std::string MarshalJSON() const;

  friend bool operator==(const Field&, const Field&) = default;

 private:
  friend class detail::FieldRegistry;
  explicit Field(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// One field problem: {"field", "code", "params"}, params left out when empty.
class FieldError {
 public:
  apperr::Field Field;
  apperr::Code Code;
  apperr::Params Params;
};

// The application error value; immutable, the modifying operations return a new value. It converts to a
// veltrano::Error holding a copy, so it can be returned wherever an Error is expected.
class Error final : public ErrorNode, public FailureCoder {
 public:
  explicit Error(std::string code) : code_(std::move(code)) {}

  const std::string& Code() const { return code_; }
  const apperr::Params& Params() const { return params_; }
  const veltrano::Error& Cause() const { return cause_; }

  Error WithParams(apperr::Params params) const;
  Error Wrap(veltrano::Error cause) const;

  // The registered status of the code, 500 for an unregistered one.
  int Status() const;
  std::string FailureCode() const override { return code_; }
  // True when target is an application error with the same code; params and causes are not compared.
  bool Is(const veltrano::Error& target) const;

  // "apperr: <code>", then ": <cause>" when there is a cause.
  std::string Message() const override;
  std::string TypeName() const override { return "*apperr.Error"; }
  std::vector<veltrano::Error> Causes() const override;
  bool Matches(const veltrano::Error& target) const override { return Is(target); }

  operator veltrano::Error() const { return MakeError<Error>(*this); }  // NOLINT: implicit on purpose

 private:
  std::string code_;
  apperr::Params params_;
  veltrano::Error cause_;
};

// An error with code and no params or cause. The code is not checked: an unregistered one answers 500.
Error New(std::string code);
// "internal.error" with cause attached (none for an empty cause).
Error Internal(veltrano::Error cause = {});
// {"parameter": name}.
apperr::Params ParameterParam(std::string_view name);
// "request.invalid_parameter" and "request.missing_parameter" for query and path parameters.
Error InvalidParameter(std::string_view name);
Error MissingParameter(std::string_view name);

// Family constructors: the code's registered status must belong to the family, else they panic.
Error Forbidden(std::string code);        // 403
Error NotFound(std::string code);         // 404
Error Invalid(std::string code);          // 400, 422
Error Conflict(std::string code);         // 409
Error Unauthenticated(std::string code);  // 401

// The first application error in err's chain, outermost first.
std::optional<Error> From(const veltrano::Error& err);
// True when From finds an application error with exactly code.
bool HasCode(const veltrano::Error& err, std::string_view code);
// 200 for no error, 500 without an application error or with an unregistered code, else its status.
int StatusOf(const veltrano::Error& err);

// Validates and copies a plain map; the first violation found is returned.
Result<apperr::Params> NewParams(const ParamMap& map);
// NewParams for parameters fixed in the program text; a violation panics.
apperr::Params MustParams(const ParamMap& map);
// Shortens a display text to at most 200 bytes without splitting a character, ending it with "…".
std::string ClipParamString(std::string_view text);

// The registered field of name, if any.
std::optional<apperr::Field> LookupField(std::string_view name);
// LookupField for names fixed in the program text; an unregistered name panics.
apperr::Field MustField(std::string_view name);
// {"field": name of field}.
apperr::Params FieldParam(const apperr::Field& field);
// A copy of params with "field" set to the field's name; checked by MustParams.
apperr::Params WithField(const apperr::Field& field, const apperr::Params& params);

// Collects the field problems of one validation, at most 50. Belongs to the routine that fills it.
class ValidationError {
 public:
  ValidationError() = default;

  // Appends one problem; an invalid entry or a 51st one panics.
  ValidationError& AddWithParams(const apperr::Field& field, std::string code, apperr::Params params);
  ValidationError& Add(const apperr::Field& field, std::string code);
  std::size_t Len() const { return fields_.size(); }
  const apperr::Fields& Fields() const { return fields_; }
  // None for an empty list, else "validation.failed" with {"fields": the list}.
  veltrano::Error Err() const;

 private:
  apperr::Fields fields_;
};

ValidationError NewValidation();

// Lets an application error go straight into Errorf and Sprintf; %w keeps it as the inspectable cause.
inline FmtArg MakeFmtArg(const Error& err) { return veltrano::MakeFmtArg(veltrano::Error(err)); }

}  // namespace veltrano::apperr

template <>
struct veltrano::FmtTypeName<veltrano::apperr::Params> {
  static std::string Get() { return "apperr.Params"; }
};
template <>
struct veltrano::FmtTypeName<veltrano::apperr::FieldError> {
  static std::string Get() { return "apperr.FieldError"; }
};
