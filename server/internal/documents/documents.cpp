/*
 * Maps document type numbers to their profiles and back. Built-in types come from a constant table
 * that is read without a lock; plug-in types live in one process-wide registry behind a shared
 * mutex, where lookups take the shared lock and changes the exclusive one. The position of a
 * registry entry determines its type number, so entries are appended or switched off but not
 * erased. CheckPlugin and RegisterPlugin run the same checks. The end of the file holds the
 * issuing clock, the test for incoming PDFs and the JSON form of a type.
 */
#include "server/internal/documents/documents.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/format.h"
#include "base/json/record.h"
#include "base/text.h"

namespace veltrano::documents {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
// Plug-in types take the numbers above the built-in ones.
constexpr unsigned kFirstPluginNumber = 12;
// A type number is a std::uint8_t, so the numbers 12 to 255 leave room for 244 plug-in entries.
constexpr unsigned kLastNumber = 255;
constexpr std::string_view kLabelPaper = "label59x102";

// A built-in type's profile: wire is the key Parse accepts, stored the one ParseStoredKey accepts,
// empty if there is none.
struct Builtin {
  Type type;
  std::string_view wire;
  std::string_view stored;
  std::string_view label;
  std::string_view paper;
  bool canonical;
};

// Table order. Only the label has a stored key of its own.
constexpr std::array<Builtin, 10> kBuiltins{{
    {kLabel, "label", "etikett", "Etikett", kLabelPaper, true},
    {kOrderDetailsLabel, "order-details-label", "", "Bestelldetails-Etikett", kLabelPaper, true},
    {kProtocol, "protocol", "", "Abfüllprotokoll", "A4", true},
    {kPrescription, "prescription", "", "Rezept", "A4", true},
    {kInvoice, "invoice", "", "Rechnung", "A4", true},
    {kOrderConfirmation, "order-confirmation", "", "Bestellbestätigung", "A4", true},
    {kShippingLabel, "shipping-label", "", "Versandetikett", "dhl100x150", true},
    {kBarcode, "barcode", "", "Strichcode", kLabelPaper, false},
    {kQR, "qr", "", "QR-Code", kLabelPaper, false},
    {kProductTypeDocument, "product-type-document", "", "Produkttyp-Dokument", "A4", false},
}};

// The pointer leads into the constant table, so it stays valid without a lock. Numbers without a
// row, such as 0 and 6, give null.
const Builtin* builtin(Type t) {
  auto it = std::ranges::find(kBuiltins, t, &Builtin::type);
  return it == kBuiltins.end() ? nullptr : &*it;
}

struct PluginEntry {
  std::string plugin;
  std::string key;
  std::string caption;
  // False once the plug-in has left; the entry stays to hold its number.
  bool active = true;
};

// Plug-ins register and leave while requests parse keys. A plug-in type keeps its number after it
// leaves, so a type held elsewhere never comes to name another document.
struct Registry {
  std::shared_mutex mu;
  std::vector<PluginEntry> plugins;  // index + kFirstPluginNumber is the type's number
};

// The static is built on first use, and the language makes that initialisation thread-safe.
Registry& registry() {
  static Registry r;
  return r;
}

// The caller holds r.mu and drops the pointer before releasing it, since a later push_back may
// move the entries. Number 14, for example, is index 2. Inactive entries are returned too.
const PluginEntry* pluginEntry(const Registry& r, Type t) {
  if (t.Number() < kFirstPluginNumber) return nullptr;
  std::size_t i = t.Number() - kFirstPluginNumber;
  return i < r.plugins.size() ? &r.plugins[i] : nullptr;
}

// A type still held after its plug-in has left finds nothing here, which is why its key, label and
// paper then read as empty.
const PluginEntry* activeEntry(const Registry& r, Type t) {
  const PluginEntry* e = pluginEntry(r, t);
  return e && e->active ? e : nullptr;
}

// Registered names have passed kebab and contain no slash or colon, so two different pairs cannot
// produce the same key.
std::string wireKey(std::string_view plugin, std::string_view key) {
  return std::string(kPluginPrefix) + std::string(plugin) + "/" + std::string(key);
}
std::string wireKey(const PluginEntry& e) { return wireKey(e.plugin, e.key); }

// The cast loses nothing for an index from checkLocked, which refuses an entry whose number would
// exceed 255.
Type numbered(std::size_t index) { return Type(static_cast<std::uint8_t>(index + kFirstPluginNumber)); }

// A lower-case letter first, then lower-case letters and digits, single hyphens between groups.
bool kebab(std::string_view s) {
  // The empty test must come first, as s[0] and s.back() need at least one character.
  if (s.empty() || s[0] < 'a' || s[0] > 'z' || s.back() == '-') return false;
  char prev = 0;
  for (char c : s) {
    // A hyphen passes only if the character before it was none: "a--b" fails at its second hyphen.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && prev != '-');
    if (!ok) return false;
    prev = c;
  }
  return true;
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// The checks of CheckPlugin under the registry's lock; the number the wire name gets, a reactivated
// entry keeping its own.
Result<std::size_t> checkLocked(const Registry& r, std::string_view plugin, std::string_view key,
                                std::string_view caption) {
  if (!kebab(plugin) || !kebab(key)) {
    return Fail(errors::Errorf("documents: plugin document %q/%q is not kebab-case", plugin, key));
  }
  const std::string wire = wireKey(plugin, key);
  if (blank(caption)) return Fail(errors::Errorf("documents: %s has no label", wire));
  // Set when the pair is known but inactive; its index, and with it the old number, is then
  // reused.
  std::optional<std::size_t> earlier;
  for (std::size_t i = 0; i < r.plugins.size(); ++i) {
    const PluginEntry& e = r.plugins[i];
    if (e.plugin == plugin && e.key == key) {
      if (e.active) return Fail(errors::Errorf("documents: %s is registered twice", wire));
      earlier = i;
    }
  }
  for (const Builtin& b : kBuiltins) {
    if (b.label == caption) {
      return Fail(errors::Errorf("documents: %s takes the label %q of %s", wire, caption, b.wire));
    }
  }
  for (const PluginEntry& e : r.plugins) {
    // Captions of inactive entries are free for others to take. A returning plug-in therefore has
    // its caption checked again.
    if (e.active && e.caption == caption) {
      return Fail(errors::Errorf("documents: %s takes the label %q of %s", wire, caption, wireKey(e)));
    }
  }
  // This comes before the capacity check, so a known wire name can return even when no number is
  // left.
  if (earlier) return *earlier;
  // With 243 entries the next number is 255 and still fits; with 244 it would be 256 and is
  // refused.
  if (r.plugins.size() + kFirstPluginNumber > kLastNumber) {
    return Fail(errors::Errorf("documents: %s finds no free type number: %d, the last, is held by %s", wire,
                               kLastNumber, wireKey(r.plugins.back())));
  }
  return r.plugins.size();
}

}  // namespace

std::string Type::String() const {
  if (const Builtin* b = builtin(*this)) return std::string(b->wire);
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  const PluginEntry* e = activeEntry(r, *this);
  return e ? wireKey(*e) : std::string();
}

bool Type::Canonical() const {
  const Builtin* b = builtin(*this);
  return b && b->canonical;
}

bool Type::BatchPrintable() const {
  if (Canonical()) return true;
  // Plugin takes the lock itself, so this must not be called with r.mu held: a std::shared_mutex
  // may not be locked again by the same thread.
  return std::get<2>(Plugin());
}

std::tuple<std::string, std::string, bool> Type::Plugin() const {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  const PluginEntry* e = activeEntry(r, *this);
  if (!e) return {"", "", false};
  // The strings are copied while the lock is held, so the result outlives any change to the
  // registry.
  return {e->plugin, e->key, true};
}

bool Type::Chargeable() const { return *this == kShippingLabel; }

std::string Type::Label() const {
  if (const Builtin* b = builtin(*this)) return std::string(b->label);
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  const PluginEntry* e = activeEntry(r, *this);
  return e ? e->caption : std::string();
}

std::string Type::Paper() const {
  if (const Builtin* b = builtin(*this)) return std::string(b->paper);
  return std::get<2>(Plugin()) ? std::string(kLabelPaper) : std::string();
}

std::string UnknownTypeError::Message() const { return Sprintf("documents: unknown document type %q", Text); }

std::vector<Type> Table() {
  std::vector<Type> out;
  for (const Builtin& b : kBuiltins) out.push_back(b.type);
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  for (std::size_t i = 0; i < r.plugins.size(); ++i) {
    if (r.plugins[i].active) out.push_back(numbered(i));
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
    // Plug-in keys contain a colon and built-in keys do not, so the order of the two searches
    // cannot change the answer.
    if (r.plugins[i].active && wireKey(r.plugins[i]) == text) {
      return numbered(i);
    }
  }
  return Fail(UnknownTypeError(std::string(text)));
}

Result<Type> ParseStoredKey(std::string_view text) {
  for (const Builtin& b : kBuiltins) {
    // Without the empty test an empty text would match the first row that has no stored key.
    if (!b.stored.empty() && b.stored == text) return b.type;
  }
  return Fail(errors::Errorf("documents: unknown stored document key %q", text));
}

// The answer reserves nothing: once the lock is released, another registration may take the same
// number.
Result<Type> CheckPlugin(std::string_view plugin, std::string_view key, std::string_view caption) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto index = checkLocked(r, plugin, key, caption);
  if (!index) return Fail(index.error());
  return numbered(*index);
}

Result<Type> RegisterPlugin(std::string_view plugin, std::string_view key, std::string_view caption) {
  Registry& r = registry();
  // One exclusive lock spans the check and the write, so two threads cannot be given the same
  // index or caption.
  std::unique_lock lock(r.mu);
  auto index = checkLocked(r, plugin, key, caption);
  if (!index) return Fail(index.error());
  // An index equal to the size means a new entry; a smaller one is an inactive entry, whose plugin
  // and key already match.
  if (*index == r.plugins.size()) {
    r.plugins.push_back({std::string(plugin), std::string(key), std::string(caption)});
  } else {
    PluginEntry& e = r.plugins[*index];
    e.caption = std::string(caption);
    e.active = true;
  }
  return numbered(*index);
}

void UnregisterPlugin(std::string_view plugin) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (PluginEntry& e : r.plugins) {
    if (e.plugin == plugin) e.active = false;
  }
}

Clock At(time::Time t, const time::Zone& zone) {
  // The zero time is not converted, but the zone is still recorded.
  if (t.IsZero()) return Clock{t, zone};
  return Clock{time::In(t, zone), zone};
}

Error CheckIncomingPDF(std::string_view bytes) {
  constexpr std::string_view header = "%PDF-";
  // Length is tested first, so a cut-off "%PDF" is reported as too short, not as a wrong header.
  // Each refusal wraps ErrInvalidPDF, so callers can test for it with errors::Is.
  if (bytes.size() <= 4) return errors::Errorf("%w: %d bytes is shorter than a header", ErrInvalidPDF, bytes.size());
  if (bytes.size() > kMaxIncomingPDFBytes) {
    return errors::Errorf("%w: %d bytes exceeds the ceiling of %d", ErrInvalidPDF, bytes.size(), kMaxIncomingPDFBytes);
  }
  if (!bytes.starts_with(header)) {
    return errors::Errorf("%w: the first %d bytes are not a PDF header", ErrInvalidPDF, header.size());
  }
  return Error();
}

void to_json(json::Writer& w, const Type& t) { w.Uint(t.Number()); }

Error from_json(const json::Value& j, Type& t, json::Decoder& d) {
  // Decoding goes into a copy, so t is unchanged if it fails. The number is not compared with the
  // table; one without a profile is taken as it is.
  std::uint8_t n = t.Number();
  if (Error err = json::Decode(j, n, d)) return err;
  t = Type(n);
  return Error();
}

}  // namespace veltrano::documents
