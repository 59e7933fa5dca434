/*
 * Builds application errors from a code and checked parameters, and finds them again in an error
 * chain to get a code or HTTP status. Parameter maps pass through NewParams, which checks each
 * name and value before copying the map into Params. A value may be a list of field problems with
 * parameters of their own, so the value and list checks call each other. ValidationError gathers
 * such a list and folds it into a single error. Violations in program text panic, while NewParams
 * returns them to its caller.
 */
#include "server/internal/apperr/apperr.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/panic.h"
#include "server/internal/apperr/registry_internal.h"

namespace veltrano::apperr {

namespace detail {

// Params has a private constructor for non-empty maps and names this struct as a friend, which
// lets NewParams build one after its checks.
struct ParamsAccess {
  static apperr::Params Make(ParamMap map) { return apperr::Params(std::move(map)); }
  static ParamMap& MapOf(apperr::Params& p) { return p.map_; }
};

namespace {

// Words for secrets and for personal and medical data, English and German; searched in this order.
constexpr std::array<std::string_view, 13> kDeniedContains = {
    "password",   "passwort", "passphrase",   "credential", "secret",  "token",     "apikey",
    "privatekey", "patient",  "geburtsdatum", "birthdate",  "diagnos", "versichert"};
// These words must equal the whole normalised name, because they also occur inside harmless ones:
// "shippingDate" contains "pin" and would be refused if they were searched for like the list
// above.
constexpr std::array<std::string_view, 12> kDeniedExact = {"pin",       "puk",           "key",      "hash",
                                                           "auth",      "authorization", "cookie",   "session",
                                                           "signature", "iban",          "diagnose", "diagnosis"};

// Lower case as Unicode lowering would give it for the matching: the only non-ASCII letters whose lower
// case is ASCII are U+0130 (to "i") and the Kelvin sign U+212A (to "k"). "_" and "-" are dropped.
std::string NormaliseParamName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Dropping separators stops a spelling from slipping past the word lists: "api_key" and
    // "API-Key" both become "apikey".
    if (c == '_' || c == '-') continue;
    // The letter takes two bytes in UTF-8; the loop's own increment skips one and the line below
    // the other. Near the end of the name substr returns fewer bytes, so the comparison simply
    // fails.
    if (name.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      i += 1;
      continue;
    }
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
      continue;
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Declared ahead because validateFields needs it, while its own definition calls validateFields
// for nested lists.
veltrano::Error checkParamValue(std::string_view name, const ParamValue& value);

veltrano::Error checkParamString(std::string_view name, std::string_view text) {
  if (text.size() > kMaxParamStringLength) {
    return errors::Errorf("%w: %q is longer than %d bytes; params carry identifiers, not prose", kErrInvalidParamValue,
                          name, kMaxParamStringLength);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes of non-ASCII letters would be negative and look like control
    // characters; the unsigned cast lets UTF-8 text through.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      return errors::Errorf("%w: %q contains control character %#x at position %d", kErrInvalidParamValue, name,
                            static_cast<unsigned>(b), i);
    }
  }
  return {};
}

}  // namespace

veltrano::Error validateFields(const apperr::Fields& fields) {
  if (fields.size() > kMaxFieldErrors) {
    return errors::Errorf("%w: %d field errors, at most %d allowed", kErrInvalidParamValue, fields.size(),
                          kMaxFieldErrors);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldError& fe = fields[i];
    // A default-constructed Field has an empty name and would leave the problem without a place to
    // point to.
    if (fe.Field.IsZero()) return errors::Errorf("%w: field error %d names no field", kErrInvalidParamValue, i);
    if (!StatusFor(fe.Code)) {
      return errors::Errorf("%w: field error %d uses %q, which is not in the code registry", kErrInvalidParamValue, i,
                            fe.Code);
    }
    for (const auto& [name, value] : fe.Params) {
      veltrano::Error err = checkParamName(name);
      // A field problem's parameters may themselves hold a field list, in which case this call
      // leads back into validateFields.
      if (!err) err = checkParamValue(name, value);
      // Adds the entry's index and keeps the inner error wrapped with %w, so callers can still
      // match the parameter error it carries.
      if (err) return errors::Errorf("field error %d: %w", i, err);
    }
  }
  return {};
}

namespace {

veltrano::Error checkParamValue(std::string_view name, const ParamValue& value) {
  switch (value.kind()) {
    case ParamValue::Kind::Nil:
      return errors::Errorf("%w: %q is nil; omit the parameter instead", kErrInvalidParamValue, name);
    case ParamValue::Kind::String: return checkParamString(name, value.AsString());
    case ParamValue::Kind::Fields: return validateFields(value.AsFields());
    case ParamValue::Kind::Unsupported: {
      // The argument is assembled by hand so that %T prints the recorded name of the refused type;
      // passing the text itself would print the name of a string type.
      FmtArg type;
      type.kind = FmtArg::Kind::String;
      type.s = value.UnsupportedType();
      type.type_name = value.UnsupportedType();
      return errors::Errorf("%w: %q has unsupported type %T", kErrInvalidParamValue, name, type);
    }
    // Booleans, numbers and times have no further rule here.
    default: return {};
  }
}

}  // namespace

veltrano::Error checkParamNameAllowed(std::string_view name) {
  // Matching uses the normalised name, but the messages quote the name as it was given.
  const std::string normalised = NormaliseParamName(name);
  for (std::string_view word : kDeniedContains) {
    if (normalised.find(word) != std::string::npos) {
      return errors::Errorf("%w: %q contains %q", kErrDeniedParamName, name, word);
    }
  }
  for (std::string_view word : kDeniedExact) {
    if (normalised == word) return errors::Errorf("%w: %q", kErrDeniedParamName, name);
  }
  return {};
}

veltrano::Error checkParamName(std::string_view name) {
  // The denied words come before the spelling rule, so "api_key" is reported as denied and not
  // merely as badly spelled because of its underscore.
  if (auto err = checkParamNameAllowed(name)) return err;
  if (name.empty()) return errors::Errorf("%w: empty", kErrInvalidParamName);
  if (name.size() > kMaxParamNameLength) {
    return errors::Errorf("%w: %q is longer than %d characters", kErrInvalidParamName, name, kMaxParamNameLength);
  }
  // Reading the first character relies on the empty name having been refused above.
  if (!IsLower(name[0])) return errors::Errorf("%w: %q must start with a lowercase letter", kErrInvalidParamName, name);
  for (char c : name) {
    if (!IsLower(c) && !IsUpperOrDigit(c)) {
      return errors::Errorf("%w: %q must be lowerCamelCase ASCII", kErrInvalidParamName, name);
    }
  }
  return {};
}

veltrano::Error checkFieldName(std::string_view name) {
  if (name.empty()) return errors::Errorf("%w: empty field name", kErrInvalidParamValue);
  if (name.size() > kMaxFieldNameLength) {
    return errors::Errorf("%w: field name %q is longer than %d characters", kErrInvalidParamValue, name,
                          kMaxFieldNameLength);
  }
  // True at the start and right after a dot, where only a lowercase letter may follow.
  // "address.street2" passes; ".a", "a..b", "a.B" and "a.0" fail inside the loop.
  bool segment_start = true;
  for (char c : name) {
    if (IsLower(c)) {
      segment_start = false;
    } else if (IsUpperOrDigit(c) && !segment_start) {
      // accepted inside a segment
    } else if (c == '.' && !segment_start) {
      segment_start = true;
    } else {
      return errors::Errorf("%w: field name %q must be dot-separated lowerCamelCase ASCII", kErrInvalidParamValue,
                            name);
    }
  }
  // The loop accepts a dot after a segment without knowing whether more follows, so "a." is caught
  // only here.
  if (segment_start) return errors::Errorf("%w: field name %q ends on a dot", kErrInvalidParamValue, name);
  return {};
}

Field FieldRegistry::defineField(std::string_view name) {
  // Field names are fixed in the program, so a malformed or repeated one panics instead of
  // returning an error.
  if (auto err = checkFieldName(name)) throw Panic("apperr.defineField: " + err.Text());
  if (fields_.contains(name)) {
    Panicf(
        "apperr.defineField: %q is registered twice; one wire name cannot carry two meanings — split it, as "
        "paymentMethod was split from method",
        name);
  }
  Field field{std::string(name)};
  fields_.emplace(std::string(name), field);
  return field;
}

std::optional<Field> FieldRegistry::Lookup(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

}  // namespace detail

// ---- values

ParamValue::ParamValue(apperr::Fields fields)
    : kind_(Kind::Fields), fields_(std::make_shared<const apperr::Fields>(std::move(fields))) {}

const apperr::Fields& ParamValue::AsFields() const {
  // Gives other kinds of value an empty list with static lifetime, so the returned reference does
  // not dangle.
  static const apperr::Fields kNone;
  return fields_ ? *fields_ : kNone;
}

const ParamValue* Params::Find(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

// ---- errors

Error Error::WithParams(apperr::Params params) const {
  Error copy = *this;
  // Replaces the whole parameter set and does not merge; the code and cause stay. To keep earlier
  // parameters, build on them first, as WithField does.
  copy.params_ = std::move(params);
  return copy;
}

Error Error::Wrap(veltrano::Error cause) const {
  Error copy = *this;
  // An earlier cause is replaced, not chained beneath the new one.
  copy.cause_ = std::move(cause);
  return copy;
}

int Error::Status() const { return StatusFor(code_).value_or(500); }

bool Error::Is(const veltrano::Error& target) const {
  // dynamic_cast gives null for a null pointer as well as for another node type, so an empty
  // target or a foreign error simply does not match.
  const auto* other = dynamic_cast<const Error*>(target.node());
  return other != nullptr && other->code_ == code_;
}

std::string Error::Message() const {
  std::string text = "apperr: " + code_;
  if (cause_) text += ": " + cause_.Text();
  return text;
}

std::vector<veltrano::Error> Error::Causes() const {
  if (!cause_) return {};
  return {cause_};
}

Error New(std::string code) { return Error(std::move(code)); }

Error Internal(veltrano::Error cause) { return New("internal.error").Wrap(std::move(cause)); }

// The name becomes a checked text value, so one over 200 bytes or with a control character panics.
// Callers should pass a name fixed in the program, not text from a request.
apperr::Params ParameterParam(std::string_view name) { return MustParams({{"parameter", name}}); }

Error InvalidParameter(std::string_view name) {
  return New("request.invalid_parameter").WithParams(ParameterParam(name));
}

Error MissingParameter(std::string_view name) {
  return New("request.missing_parameter").WithParams(ParameterParam(name));
}

namespace {

// Ties a constructor's name to the status registered for the code. Invalid takes a code registered
// as 400 or 422; the same code given to Conflict panics, as does one missing from the registry.
Error family(std::string_view family_name, std::string code, std::initializer_list<int> allowed) {
  const std::optional<int> status = StatusFor(code);
  if (!status) Panicf("apperr.%s: %q is not in the code registry", family_name, code);
  if (std::find(allowed.begin(), allowed.end(), *status) == allowed.end()) {
    Panicf("apperr.%s: %q is registered as %d, not %v", family_name, code, *status, std::vector<int>(allowed));
  }
  return New(std::move(code));
}

}  // namespace

Error Forbidden(std::string code) { return family("Forbidden", std::move(code), {403}); }
Error NotFound(std::string code) { return family("NotFound", std::move(code), {404}); }
Error Invalid(std::string code) { return family("Invalid", std::move(code), {400, 422}); }
Error Conflict(std::string code) { return family("Conflict", std::move(code), {409}); }
Error Unauthenticated(std::string code) { return family("Unauthenticated", std::move(code), {401}); }

std::optional<Error> From(const veltrano::Error& err) {
  const Error* found = errors::As<Error>(err);
  if (found == nullptr) return std::nullopt;
  // Returns a copy, so the result stays usable after err is gone.
  return *found;
}

bool HasCode(const veltrano::Error& err, std::string_view code) {
  const Error* found = errors::As<Error>(err);
  return found != nullptr && found->Code() == code;
}

int StatusOf(const veltrano::Error& err) {
  if (!err) return 200;
  const Error* found = errors::As<Error>(err);
  // Errors without an application error in their chain, such as plain store errors, count as
  // server faults.
  return found == nullptr ? 500 : found->Status();
}

// ---- params

Result<apperr::Params> NewParams(const ParamMap& map) {
  if (map.empty()) return apperr::Params();
  if (map.size() > kMaxParams) {
    return Fail(errors::Errorf("%w: %d entries, at most %d allowed", kErrInvalidParamValue, map.size(), kMaxParams));
  }
  // The map is ordered by name, so with several violations the reported one is that of the first
  // offending name in byte order, its name checked before its value.
  for (const auto& [name, value] : map) {
    if (auto err = detail::checkParamName(name)) return Fail(err);
    if (auto err = detail::checkParamValue(name, value)) return Fail(err);
  }
  ParamMap copy = map;
  for (auto& [name, value] : copy) {
    // Brings times to UTC on the copy, since the caller's map is const. Parameters inside field
    // lists are Params already and went through this step when they were made.
    if (value.kind() == ParamValue::Kind::Time) value = value.AsTime().UTC();
  }
  return detail::ParamsAccess::Make(std::move(copy));
}

apperr::Params MustParams(const ParamMap& map) {
  auto params = NewParams(map);
  if (!params) throw Panic("apperr.MustParams: " + params.error().Text());
  return std::move(*params);
}

std::string ClipParamString(std::string_view text) {
  if (text.size() <= kMaxParamStringLength) return std::string(text);
  // Leaves room for the ellipsis, which takes three bytes in UTF-8. The loop then steps back while
  // the cut would fall on a continuation byte: 201 ASCII bytes are cut at 197 and give 200, while
  // a two-byte letter starting at 196 moves the cut there and gives 199.
  std::size_t cut = kMaxParamStringLength - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// ---- wire fields

std::optional<apperr::Field> LookupField(std::string_view name) { return detail::LookupRegisteredField(name); }

apperr::Field MustField(std::string_view name) {
  auto field = LookupField(name);
  if (!field) Panicf("apperr.MustField: %q is not a registered field", name);
  return *field;
}

apperr::Params FieldParam(const apperr::Field& field) { return MustParams({{"field", field.String()}}); }

apperr::Params WithField(const apperr::Field& field, const apperr::Params& params) {
  ParamMap map = params.Map();
  // Overwrites an existing "field" entry. Without one the map grows, so params that already hold
  // 12 other entries end in a panic.
  map.insert_or_assign("field", ParamValue(field.String()));
  return MustParams(map);
}

// ---- validation

ValidationError& ValidationError::AddWithParams(const apperr::Field& field, std::string code, apperr::Params params) {
  FieldError entry{field, std::move(code), std::move(params)};
  // Checks the entry as a list of one before it is stored. Together with the size limit below,
  // this keeps the list acceptable to MustParams in Err.
  if (auto err = detail::validateFields(apperr::Fields{entry})) {
    throw Panic("apperr.ValidationError.Add: " + err.Text());
  }
  // With 49 entries held, the fiftieth is still added; with 50 held, the next panics and the list
  // stays as it was.
  if (fields_.size() >= kMaxFieldErrors) {
    Panicf("apperr.ValidationError.Add: more than %d field errors", kMaxFieldErrors);
  }
  fields_.push_back(std::move(entry));
  return *this;
}

ValidationError& ValidationError::Add(const apperr::Field& field, std::string code) {
  return AddWithParams(field, std::move(code), {});
}

veltrano::Error ValidationError::Err() const {
  if (fields_.empty()) return {};
  // The parameter holds its own copy of the list, so problems added later do not alter an error
  // already returned.
  return New("validation.failed").WithParams(MustParams({{"fields", fields_}}));
}

ValidationError NewValidation() { return ValidationError(); }

}  // namespace veltrano::apperr
