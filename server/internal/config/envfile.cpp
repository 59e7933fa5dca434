#include "server/internal/config/envfile.h"

#include <memory>

#include "base/text.h"

namespace veltrano::config {

namespace {

const Error kErrLineTooLong = errors::New("line too long");

bool IsExportSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string WithoutExport(std::string key) {
  if (key.size() > 6 && key.compare(0, 6, "export") == 0 && IsExportSpace(key[6])) {
    std::size_t i = 6;
    while (i < key.size() && text::IsSpace(static_cast<unsigned char>(key[i]))) ++i;
    return key.substr(i);
  }
  return key;
}

std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view bytes, std::string_view source) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  int number = 0;
  while (pos < bytes.size()) {
    const std::size_t nl = bytes.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    const std::size_t with_break = (nl == std::string_view::npos ? end : end + 1) - pos;
    if (with_break > kMaxEnvLine) {
      return Fail(errors::Errorf("config: cannot read %s: %w", source, kErrLineTooLong));
    }
    std::string_view line = bytes.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(errors::Errorf("config: %s line %d is not an assignment", source, number));
    }
    std::string key = WithoutExport(std::string(text::TrimSpace(line.substr(0, eq))));
    out[key] = Unquote(std::string(text::TrimSpace(line.substr(eq + 1))));
  }
  return out;
}

Result<Lookup> FromBytesThenEnvironment(std::string_view bytes, Lookup environment) {
  auto parsed = ParseEnvFile(bytes, kManifestSource);
  if (!parsed) return Fail(parsed.error());
  auto file = std::make_shared<const std::map<std::string, std::string>>(std::move(*parsed));
  return Lookup([file, environment = std::move(environment)](const std::string& key) -> std::optional<std::string> {
    if (environment) {
      if (auto v = environment(key)) return v;
    }
    if (auto it = file->find(key); it != file->end()) return it->second;
    return std::nullopt;
  });
}

}  // namespace veltrano::config
