/*
 * Takes JSON objects apart into raw member texts, joins such texts into objects and arrays again,
 * and reads single strings and numbers out of raw text. Values are carried as source text, so
 * callers can pass on members they do not understand. Unreadable input gives nullopt or an empty
 * string, while writeObject and writeArray throw Panic when a value cannot be encoded.
 */
#include "server/internal/domain/settings/raw.h"

#include <cmath>
#include <string>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/panic.h"
#include "base/strconv.h"
#include "base/text.h"

namespace veltrano::settings::detail {

std::optional<std::map<std::string, std::string>> objectMembers(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const json::Member& m : v->Members()) {
    // The source offsets count from the start of text, so the slice must be cut from the same view
    // that was parsed.
    out.insert_or_assign(m.name,
                         std::string(text.substr(m.value.SourceBegin(), m.value.SourceEnd() - m.value.SourceBegin())));
  }
  return out;
}

Result<std::string> encodeObject(const std::map<std::string, std::string>& members) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, raw] : members) {
    w.Key(name);
    w.Raw(raw);
  }
  w.EndObject();
  // Checked once after the last write, as the writer keeps its failure until then.
  if (w.Failed()) return Fail(w.Err());
  return w.Take();
}

std::string writeObject(const std::map<std::string, std::string>& members, std::string_view prefix) {
  auto text = encodeObject(members);
  if (!text) throw Panic(std::string(prefix) + ": re-encoding a decoded value failed: " + text.error().Text());
  return std::move(*text);
}

std::string writeArray(const std::vector<std::string>& items, std::string_view prefix) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& item : items) w.Raw(item);
  w.EndArray();
  if (w.Failed()) throw Panic(std::string(prefix) + ": re-encoding a decoded value failed: " + w.Err().Text());
  return w.Take();
}

bool isLiteral(std::string_view raw, std::string_view lit) { return text::TrimSpace(raw) == lit; }

std::string stringOf(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->IsString()) return "";
  return v->Text();
}

std::optional<double> number(std::string_view raw) {
  // Absent text is no number, unlike an explicit null, which gives 0 below.
  if (text::TrimSpace(raw).empty()) return std::nullopt;
  auto v = json::Parse(raw);
  if (!v) return std::nullopt;
  double d = 0;
  if (v->IsNull()) {
    return 0.0;
  } else if (v->IsNumber()) {
    auto f = v->Float64();
    if (!f) return std::nullopt;
    d = *f;
  } else if (v->IsString()) {
    // The string " 2.5 " is trimmed and gives 2.5.
    auto f = strconv::ParseFloat(text::TrimSpace(v->Text()));
    if (!f) return std::nullopt;
    d = *f;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool startsWith(std::string_view raw, char c) {
  const std::string_view t = text::TrimSpace(raw);
  return !t.empty() && t.front() == c;
}

}  // namespace veltrano::settings::detail
