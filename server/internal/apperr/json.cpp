// The wire forms of parameters and field problems, written by the standard JSON writer.
#include "server/internal/apperr/json.h"

#include "base/json/writer.h"

namespace veltrano::apperr {
namespace {

// Values, field entries and parameter sets nest in each other: WriteValue calls WriteFieldError
// for a field list, that calls WriteParams, and that comes back to WriteValue. The two
// declarations make this cycle possible.
void WriteFieldError(json::Writer& w, const FieldError& entry);

void WriteParams(json::Writer& w, const apperr::Params& params);

void WriteValue(json::Writer& w, const ParamValue& v) {
  switch (v.kind()) {
    case ParamValue::Kind::Nil: w.Null(); return;
    case ParamValue::Kind::Bool: w.Bool(v.AsBool()); return;
    case ParamValue::Kind::Int: w.Int(v.AsInt()); return;
    case ParamValue::Kind::Uint: w.Uint(v.AsUint()); return;
    // The width 32 picks the shortest digits for a float, so 0.1f is written as 0.1 and not with
    // the digits of its widened double value.
    case ParamValue::Kind::Float32: w.Float(v.AsFloat(), 32); return;
    case ParamValue::Kind::Float64: w.Float(v.AsFloat()); return;
    case ParamValue::Kind::String: w.String(v.AsString()); return;
    case ParamValue::Kind::Time: w.String(v.AsTime().FormatRFC3339Nano()); return;
    case ParamValue::Kind::Fields:
      w.BeginArray();
      for (const auto& entry : v.AsFields()) WriteFieldError(w, entry);
      w.EndArray();
      return;
    case ParamValue::Kind::Unsupported: break;
  }
  // The failure is recorded first; the null then fills the place of the value, for instance after
  // a key, and Encode drops the output.
  w.Fail(errors::Errorf("json: unsupported type: %s", v.UnsupportedType()));
  w.Null();
}

void WriteParams(json::Writer& w, const apperr::Params& params) {
  w.BeginObject();
  for (const auto& [name, value] : params) {
    w.Key(name);
    WriteValue(w, value);
  }
  w.EndObject();
}

void WriteFieldError(json::Writer& w, const FieldError& entry) {
  w.BeginObject();
  w.Key("field");
  w.String(entry.Field.String());
  w.Key("code");
  w.String(entry.Code);
  if (!entry.Params.empty()) {
    w.Key("params");
    WriteParams(w, entry.Params);
  }
  w.EndObject();
}

// The write functions return no errors but leave them in w, so one check after write covers the
// whole nested output, and a partial text is dropped instead of returned.
template <class F>
Result<std::string> Encode(JSONOptions opts, F&& write) {
  json::Writer w(json::EncodeOptions{.escape_html = opts.escape_html});
  write(w);
  if (w.Failed()) return Fail(w.Err());
  return w.Take();
}

}  // namespace

std::string Field::MarshalJSON() const {
  json::Writer w;
  w.String(name_);
  return w.Take();
}

Result<std::string> MarshalParams(const apperr::Params& params, JSONOptions opts) {
  return Encode(opts, [&](json::Writer& w) { WriteParams(w, params); });
}

Result<std::string> MarshalFieldError(const FieldError& entry, JSONOptions opts) {
  return Encode(opts, [&](json::Writer& w) { WriteFieldError(w, entry); });
}

Result<std::string> MarshalFields(const apperr::Fields& fields, JSONOptions opts) {
  // Goes through the Fields case of WriteValue, so an empty list still gives [].
  return MarshalParamValue(ParamValue(fields), opts);
}

Result<std::string> MarshalParamValue(const ParamValue& value, JSONOptions opts) {
  return Encode(opts, [&](json::Writer& w) { WriteValue(w, value); });
}

}  // namespace veltrano::apperr
