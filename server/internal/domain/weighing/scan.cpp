#include <re2/re2.h>

#include "base/json/value.h"
#include "base/text.h"
#include "server/internal/domain/weighing/service.h"

namespace veltrano::weighing {

namespace {

RE2::Options quiet() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

const RE2& prefixPattern() {
  static const RE2 re("(?i)(?:order[:/])([A-Za-z0-9-]+)", quiet());
  return re;
}

// The whole match is the candidate, hence the group around the pattern.
const RE2& codePattern() {
  static const RE2 re("(?i)(\\b\\d{4}-[A-Z]{2,4}-[A-Z0-9]{3,8}\\b)", quiet());
  return re;
}

Error unreadable() { return Error(kCodeQRUnreadable); }

// The "orderNumber" member as a record decoder reads it: exact or case-insensitive name, the last
// such member winning; a string's text or a number as written, else empty.
std::string orderNumberMember(const json::Value& object) {
  const json::Value* found = nullptr;
  for (const auto& m : object.Members()) {
    if (text::EqualFold(m.name, "orderNumber")) found = &m.value;
  }
  if (found && (found->IsString() || found->IsNumber())) return found->Text();
  return {};
}

}  // namespace

namespace detail {

bool isOrderCode(std::string_view payload) {
  const std::string_view p = text::TrimSpace(payload);
  return p.size() >= kOrderCodePrefix.size() && text::EqualFold(p.substr(0, kOrderCodePrefix.size()), kOrderCodePrefix);
}

}  // namespace detail

Result<OrderNumber> ParseQR(std::string_view payload) {
  const std::string_view p = text::TrimSpace(payload);
  if (p.empty()) return Fail(unreadable());
  if (detail::isOrderCode(p)) {
    // The printed number may hold any character an order number allows; a rest that is none is a
    // damaged code, never a shorter number.
    auto number = ParseOrderNumber(p.substr(kOrderCodePrefix.size()));
    if (!number) return Fail(unreadable());
    return number;
  }

  if (p.front() == '{') {
    auto parsed = json::ParsePrefix(p, json::ParseOptions::Lenient());
    if (parsed && parsed->value.IsObject()) {
      auto number = ParseOrderNumber(orderNumberMember(parsed->value));
      if (!number) return Fail(unreadable());
      return number;
    }
  }

  const re2::StringPiece input(p.data(), p.size());
  for (const RE2* re : {&prefixPattern(), &codePattern()}) {
    std::string candidate;
    if (RE2::PartialMatch(input, *re, &candidate)) {
      if (auto number = ParseOrderNumber(candidate)) return number;
    }
  }
  if (p.find_first_of(" \t\r\n") == std::string_view::npos) {
    if (auto number = ParseOrderNumber(p)) return number;
  }
  return Fail(unreadable());
}

std::string CanonicalBatch(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  // A barcode scanner's symbology identifier, such as "]C1".
  auto asciiLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (s.size() > 2 && s[0] == ']' && asciiLetter(s[1]) && s[2] >= '0' && s[2] <= '9') s.remove_prefix(3);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = text::DecodeRune(s, i);
    if (text::IsLetter(d.rune) || text::IsDigit(d.rune)) break;
    i += static_cast<std::size_t>(d.size);
  }
  if (i >= s.size()) return {};
  return text::ToUpper(s.substr(i));
}

}  // namespace veltrano::weighing
