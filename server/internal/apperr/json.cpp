// A small encoder for the few value kinds parameters hold; it writes what the general JSON encoder of
// the wire writes for them.
#include "server/internal/apperr/json.h"

#include <charconv>
#include <cmath>

namespace veltrano::apperr {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t ValidSequence(std::string_view s, std::size_t i, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  return need + 1;
}

void AppendString(std::string& out, std::string_view s, bool html = true) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'))) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t size = ValidSequence(s, i, rune);
    if (size == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out += kHex[rune & 0xF];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

template <class F>
veltrano::Error AppendFloat(std::string& out, F value) {
  if (std::isnan(value) || std::isinf(value)) {
    const char* text = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    return errors::Errorf("json: unsupported value: %s", text);
  }
  const F abs = std::fabs(value);
  auto format = std::chars_format::fixed;
  if (abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21))) format = std::chars_format::scientific;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, format);
  std::string text(buf, res.ptr);
  if (format == std::chars_format::scientific) {
    // "1e-07" is written "1e-7"
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
  return {};
}

veltrano::Error AppendFieldError(std::string& out, const FieldError& entry, bool html);

veltrano::Error AppendParams(std::string& out, const apperr::Params& params, bool html);

veltrano::Error AppendValue(std::string& out, const ParamValue& v, bool html) {
  switch (v.kind()) {
    case ParamValue::Kind::Nil: out += "null"; return {};
    case ParamValue::Kind::Bool: out += v.AsBool() ? "true" : "false"; return {};
    case ParamValue::Kind::Int: out += std::to_string(v.AsInt()); return {};
    case ParamValue::Kind::Uint: out += std::to_string(v.AsUint()); return {};
    case ParamValue::Kind::Float32: return AppendFloat(out, static_cast<float>(v.AsFloat()));
    case ParamValue::Kind::Float64: return AppendFloat(out, v.AsFloat());
    case ParamValue::Kind::String: AppendString(out, v.AsString(), html); return {};
    case ParamValue::Kind::Time: AppendString(out, v.AsTime().FormatRFC3339Nano()); return {};
    case ParamValue::Kind::Fields: {
      out += '[';
      bool first = true;
      for (const auto& entry : v.AsFields()) {
        if (!first) out += ',';
        first = false;
        if (auto err = AppendFieldError(out, entry, html)) return err;
      }
      out += ']';
      return {};
    }
    case ParamValue::Kind::Unsupported: break;
  }
  return errors::Errorf("json: unsupported type: %s", v.UnsupportedType());
}

veltrano::Error AppendParams(std::string& out, const apperr::Params& params, bool html) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out += ',';
    first = false;
    AppendString(out, name, html);
    out += ':';
    if (auto err = AppendValue(out, value, html)) return err;
  }
  out += '}';
  return {};
}

veltrano::Error AppendFieldError(std::string& out, const FieldError& entry, bool html) {
  out += "{\"field\":";
  AppendString(out, entry.Field.String(), html);
  out += ",\"code\":";
  AppendString(out, entry.Code, html);
  if (!entry.Params.empty()) {
    out += ",\"params\":";
    if (auto err = AppendParams(out, entry.Params, html)) return err;
  }
  out += '}';
  return {};
}

template <class F>
Result<std::string> Encode(F&& append) {
  std::string out;
  if (auto err = append(out)) return Fail(err);
  return out;
}

}  // namespace

std::string Field::MarshalJSON() const {
  std::string out;
  AppendString(out, name_);
  return out;
}

Result<std::string> MarshalParams(const apperr::Params& params, JSONOptions opts) {
  return Encode([&](std::string& out) { return AppendParams(out, params, opts.escape_html); });
}

Result<std::string> MarshalFieldError(const FieldError& entry, JSONOptions opts) {
  return Encode([&](std::string& out) { return AppendFieldError(out, entry, opts.escape_html); });
}

Result<std::string> MarshalFields(const apperr::Fields& fields, JSONOptions opts) {
  return MarshalParamValue(ParamValue(fields), opts);
}

Result<std::string> MarshalParamValue(const ParamValue& value, JSONOptions opts) {
  return Encode([&](std::string& out) { return AppendValue(out, value, opts.escape_html); });
}

}  // namespace veltrano::apperr
