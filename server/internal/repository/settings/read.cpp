/*
 * Reads single members out of the raw JSON text of a settings document. A lookup parses the
 * document, walks the path and cuts out the member's own text; the typed readers parse that piece
 * again and convert it. A document that is no object makes a read with a path fail, while a member
 * of the wrong type only counts as absent or false, so callers can fall back to a default. The
 * object check for whole documents shares the same parsing step.
 */
#include "server/internal/repository/settings/read.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/json/value.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::repository::settings {
namespace {

// The JSON text as an object, or the parse error. The literal null parses as no object at all.
Result<std::optional<json::Value>> parseObject(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return Fail(v.error());
  if (v->IsNull()) return std::optional<json::Value>();
  if (!v->IsObject()) return Fail(errors::Errorf("settings: a JSON %s is not an object", v->KindName()));
  return std::optional<json::Value>(std::move(*v));
}

std::string_view trimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  // substr throws when it starts at npos, so text of nothing but white space has to end here.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// True for empty text as well, so callers must refuse a missing number themselves.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Optional sign, digits with an optional fraction, an optional exponent; nothing else (no "Inf", "NaN",
// hex forms or units, which a general float parser would take).
bool isDecimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  const auto exp = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exp);
  if (exp != std::string_view::npos) {
    std::string_view e = s.substr(exp + 1);
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
    if (e.empty() || !allDigits(e)) return false;
  }
  const auto dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // One side of the point may be empty, so "5." and ".5" pass but "." alone does not.
  if (whole.empty() && fraction.empty()) return false;
  return allDigits(whole) && allDigits(fraction);
}

std::optional<double> parseDecimal(std::string_view s) {
  if (!isDecimal(s)) return std::nullopt;
  // from_chars takes a leading minus but no plus.
  if (s.front() == '+') s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A well-formed number can still be too large for a double: "1e999" ends here and reads as
  // absent.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

}  // namespace

Error checkObject(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return apperr::Invalid("validation.malformed").Wrap(obj.error());
  if (!obj->has_value()) return apperr::Invalid("validation.malformed");
  return {};
}

Result<Member> lookup(std::string_view raw, const Path& path) {
  if (path.empty()) {
    // With an empty path the text is not parsed, so only null is told apart and anything else
    // comes back as it is.
    if (trimJSONSpace(raw) == "null") return Member{};
    return Member{std::string(raw), true};
  }
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  if (!obj->has_value()) return Member{};
  // Points into obj, which must outlive the walk.
  const json::Value* current = &**obj;
  for (std::string_view name : path) {
    if (!current->IsObject()) return Member{};
    current = current->Find(name);
    if (current == nullptr) return Member{};
  }
  if (current->IsNull()) return Member{};
  // The source offsets count from the start of raw, so the member keeps its spelling, including
  // quotes and inner blanks.
  return Member{std::string(raw.substr(current->SourceBegin(), current->SourceEnd() - current->SourceBegin())), true};
}

Result<bool> boolean(std::string_view raw, const Path& path) {
  auto m = lookup(raw, path);
  if (!m) return Fail(m.error());
  if (!m->found) return false;
  auto v = json::Parse(m->json);
  return v && v->IsBool() && v->AsBool();
}

Result<Number> number(std::string_view raw, const Path& path) {
  auto m = lookup(raw, path);
  if (!m) return Fail(m.error());
  if (!m->found) return Number{};
  auto v = json::Parse(m->json);
  if (!v) return Number{};
  if (v->IsNumber()) {
    auto f = v->Float64();
    if (!f) return Number{};
    return Number{*f, true};
  }
  if (v->IsString()) {
    const std::string_view trimmed = text::TrimSpace(v->Text());
    if (auto d = parseDecimal(trimmed)) return Number{*d, true};
  }
  return Number{};
}

Result<Text> text(std::string_view raw, const Path& path) {
  auto m = lookup(raw, path);
  if (!m) return Fail(m.error());
  if (!m->found) return Text{};
  auto v = json::Parse(m->json);
  if (!v || !v->IsString()) return Text{};
  std::string trimmed(text::TrimSpace(v->Text()));
  // Taken before the move below, which leaves trimmed unspecified.
  const bool found = !trimmed.empty();
  return Text{std::move(trimmed), found};
}

}  // namespace veltrano::repository::settings
