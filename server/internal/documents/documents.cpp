#include "server/internal/documents/documents.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/format.h"

namespace veltrano::documents {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::size_t kMaxPartBytes = 128;

// Plug-ins register and leave while requests parse keys.
struct Registry {
  std::shared_mutex mu;
  std::vector<Type> plugins;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The built-in types; the documents subsystem fills this table as it grows its own documents.
const std::vector<Type>& builtins() {
  static const std::vector<Type> table;
  return table;
}

bool validPart(std::string_view s, bool allowSlash) {
  if (s.empty() || s.size() > kMaxPartBytes) return false;
  return std::ranges::none_of(s, [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || (!allowSlash && c == '/');
  });
}

}  // namespace

std::string Type::WireKey() const {
  if (plugin_.empty()) return key_;
  return std::string(kPluginPrefix) + plugin_ + "/" + key_;
}

std::tuple<std::string, std::string, bool> Type::Plugin() const { return {plugin_, key_, !plugin_.empty()}; }

std::string UnknownTypeError::Message() const { return Sprintf("documents: unknown document type %q", Text); }

Type Builtin(std::string_view key) { return Type("", std::string(key)); }

Result<Type> Parse(std::string_view text) {
  for (const Type& t : builtins()) {
    if (t.WireKey() == text) return t;
  }
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  for (const Type& t : r.plugins) {
    if (t.WireKey() == text) return t;
  }
  return Fail(UnknownTypeError(std::string(text)));
}

Result<Type> RegisterPlugin(std::string_view plugin, std::string_view key) {
  if (!validPart(plugin, false) || !validPart(key, true)) {
    return Fail(errors::Errorf("documents: invalid plug-in document type %q/%q", plugin, key));
  }
  Type t{std::string(plugin), std::string(key)};
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (std::ranges::find(r.plugins, t) == r.plugins.end()) r.plugins.push_back(t);
  return t;
}

void UnregisterPlugin(std::string_view plugin) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  std::erase_if(r.plugins, [&](const Type& t) { return std::get<0>(t.Plugin()) == plugin; });
}

}  // namespace veltrano::documents
