#include "server/internal/documents/documents.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/json/record.h"

namespace veltrano::documents {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::size_t kMaxPartBytes = 128;
// Plug-in types take the numbers above the built-in ones.
constexpr unsigned kFirstPluginNumber = 12;

struct Builtin {
  Type type;
  std::string_view wire;
  std::string_view stored;
  bool canonical;
};

// Table order. Only the label has a stored key of its own.
constexpr std::array<Builtin, 10> kBuiltins{{
    {kLabel, "label", "etikett", true},
    {kOrderDetailsLabel, "order-details-label", "", true},
    {kProtocol, "protocol", "", true},
    {kPrescription, "prescription", "", true},
    {kInvoice, "invoice", "", true},
    {kOrderConfirmation, "order-confirmation", "", true},
    {kShippingLabel, "shipping-label", "", true},
    {kBarcode, "barcode", "", false},
    {kQR, "qr", "", false},
    {kProductTypeDocument, "product-type-document", "", false},
}};

const Builtin* builtin(Type t) {
  auto it = std::ranges::find(kBuiltins, t, &Builtin::type);
  return it == kBuiltins.end() ? nullptr : &*it;
}

struct PluginEntry {
  std::string plugin;
  std::string key;
  bool active = true;
};

// Plug-ins register and leave while requests parse keys. A plug-in type keeps its number after it
// leaves, so a type held elsewhere never comes to name another document.
struct Registry {
  std::shared_mutex mu;
  std::vector<PluginEntry> plugins;  // index + kFirstPluginNumber is the type's number
};

Registry& registry() {
  static Registry r;
  return r;
}

const PluginEntry* pluginEntry(const Registry& r, Type t) {
  if (t.Number() < kFirstPluginNumber) return nullptr;
  std::size_t i = t.Number() - kFirstPluginNumber;
  return i < r.plugins.size() ? &r.plugins[i] : nullptr;
}

std::string wireKey(const PluginEntry& e) { return std::string(kPluginPrefix) + e.plugin + "/" + e.key; }

bool validPart(std::string_view s, bool allowSlash) {
  if (s.empty() || s.size() > kMaxPartBytes) return false;
  return std::ranges::none_of(s, [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || (!allowSlash && c == '/');
  });
}

}  // namespace

std::string Type::String() const {
  if (const Builtin* b = builtin(*this)) return std::string(b->wire);
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  const PluginEntry* e = pluginEntry(r, *this);
  return e && e->active ? wireKey(*e) : std::string();
}

bool Type::Canonical() const {
  const Builtin* b = builtin(*this);
  return b && b->canonical;
}

bool Type::BatchPrintable() const {
  if (Canonical()) return true;
  return std::get<2>(Plugin());
}

std::tuple<std::string, std::string, bool> Type::Plugin() const {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  const PluginEntry* e = pluginEntry(r, *this);
  if (!e || !e->active) return {"", "", false};
  return {e->plugin, e->key, true};
}

std::string UnknownTypeError::Message() const { return Sprintf("documents: unknown document type %q", Text); }

std::vector<Type> Table() {
  std::vector<Type> out;
  for (const Builtin& b : kBuiltins) out.push_back(b.type);
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  for (std::size_t i = 0; i < r.plugins.size(); ++i) {
    if (r.plugins[i].active) out.emplace_back(static_cast<std::uint8_t>(i + kFirstPluginNumber));
  }
  return out;
}

Result<Type> Parse(std::string_view text) {
  for (const Builtin& b : kBuiltins) {
    if (b.wire == text) return b.type;
  }
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  for (std::size_t i = 0; i < r.plugins.size(); ++i) {
    if (r.plugins[i].active && wireKey(r.plugins[i]) == text) {
      return Type(static_cast<std::uint8_t>(i + kFirstPluginNumber));
    }
  }
  return Fail(UnknownTypeError(std::string(text)));
}

Result<Type> ParseStoredKey(std::string_view text) {
  for (const Builtin& b : kBuiltins) {
    if (!b.stored.empty() && b.stored == text) return b.type;
  }
  return Fail(errors::Errorf("documents: unknown stored document key %q", text));
}

Result<Type> RegisterPlugin(std::string_view plugin, std::string_view key) {
  if (!validPart(plugin, false) || !validPart(key, true)) {
    return Fail(errors::Errorf("documents: invalid plug-in document type %q/%q", plugin, key));
  }
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (std::size_t i = 0; i < r.plugins.size(); ++i) {
    if (r.plugins[i].plugin == plugin && r.plugins[i].key == key) {
      r.plugins[i].active = true;
      return Type(static_cast<std::uint8_t>(i + kFirstPluginNumber));
    }
  }
  if (r.plugins.size() + kFirstPluginNumber > 255) {
    return Fail(errors::Errorf("documents: no room for plug-in document type %q/%q", plugin, key));
  }
  r.plugins.push_back({std::string(plugin), std::string(key)});
  return Type(static_cast<std::uint8_t>(r.plugins.size() - 1 + kFirstPluginNumber));
}

void UnregisterPlugin(std::string_view plugin) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (PluginEntry& e : r.plugins) {
    if (e.plugin == plugin) e.active = false;
  }
}

void to_json(json::Writer& w, const Type& t) { w.Uint(t.Number()); }

Error from_json(const json::Value& j, Type& t, json::Decoder& d) {
  std::uint8_t n = t.Number();
  if (Error err = json::Decode(j, n, d)) return err;
  t = Type(n);
  return Error();
}

}  // namespace veltrano::documents
