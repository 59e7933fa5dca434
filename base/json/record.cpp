/*
 * Builds the errors that decoding returns, and holds the forms for times and byte strings that the
 * header's templates call. The builders take the record name and member path from the Decoder as
 * they stand at the call, so a failure has to be reported before the caller pops the member or
 * restores the outer record.
 */
#include "base/json/record.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>

namespace veltrano::json {

Error Decoder::TypeError(const Value& j, std::string type) const {
  return TypeErrorText(std::string(j.KindName()), std::move(type));
}

Error Decoder::TypeErrorText(std::string value, std::string type) const {
  return MakeError<UnmarshalTypeError>(std::move(value), std::move(type), record_, path_);
}

Error Decoder::InvalidValue(std::string type, Error cause) const {
  return MakeError<InvalidValueError>(std::move(type), record_, path_, std::move(cause));
}

Error Decoder::UnknownField(const std::string& name) const {
  // Decode looks a name up before pushing it, so the path still ends at the parent; "bogus" under
  // items gives items.bogus.
  std::vector<std::string> path = path_;
  path.push_back(name);
  return MakeError<UnknownFieldError>(name, std::move(path));
}

std::string Decoder::RawText(const Value& j) const {
  // Offsets that are empty or reach past the source cannot be cut out, so the value is written
  // anew in compact form.
  if (!source_.empty() && j.SourceEnd() > j.SourceBegin() && j.SourceEnd() <= source_.size()) {
    return std::string(source_.substr(j.SourceBegin(), j.SourceEnd() - j.SourceBegin()));
  }
  return j.Marshal(EncodeOptions{false});
}

namespace detail {

std::string ShortTypeName(const std::type_info& info) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(info.name());
  // Drop template arguments when looking for the last scope separator.
  std::size_t depth = 0, cut = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>' && depth > 0) --depth;
    // Colons inside angle brackets do not count: std::vector<a::B> cuts at 5 and gives
    // vector<a::B>.
    if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
  }
  return name.substr(cut);
}

void EncodeTime(Writer& w, const time::Time& t) {
  const int year = time::Fields(t).year;
  if (year < 0 || year > 9999) {
    w.Fail(MakeError<MarshalerError>("time.Time", errors::New("Time.MarshalJSON: year outside of range [0,9999]")));
    w.Null();
    return;
  }
  w.String(t.FormatRFC3339Nano());
}

Error DecodeTime(const Value& j, time::Time& out, Decoder& d) {
  if (j.IsNull()) return Error();
  if (!j.IsString()) return d.TypeError(j, "time.Time");
  auto t = time::ParseRFC3339(j.Text());
  if (!t) return d.InvalidValue("time.Time", t.error());
  // Assigned only after parsing succeeds, so a bad time leaves the old one in place.
  out = *t;
  return Error();
}

Error DecodeBytes(const Value& j, std::vector<std::uint8_t>& out, Decoder& d) {
  if (j.IsNull()) {
    out.clear();
    return Error();
  }
  if (!j.IsString()) return d.TypeError(j, "[]uint8");
  auto b = DecodeBase64(j.Text());
  if (!b) return d.InvalidValue("[]uint8", b.error());
  out = std::move(*b);
  return Error();
}

}  // namespace detail
}  // namespace veltrano::json
