// Mapping C++ records to JSON and back, with encoding/json's rules.
//
// A record declares its members once, in the order they are written:
//
//   struct Item {
//     std::string sku;
//     std::int64_t count = 0;
//     std::optional<std::string> note;
//     static void JsonFields(json::Fields<Item>& f) {
//       f.Field("sku", &Item::sku);
//       f.Field("count", &Item::count);
//       f.Field("note", &Item::note, json::kOmitEmpty);
//     }
//   };
//
// (or a free function `void JsonFields(json::Fields<Item>&)` found by argument-dependent lookup). A type
// with a form of its own provides `void to_json(json::Writer&, const T&)` and
// `Error from_json(const json::Value&, T&, json::Decoder&)` in its namespace.
//
// Built-in forms: bool; integers; float and double; std::string; std::vector<std::uint8_t> as base64
// (empty as ""); std::vector<T> as an array (empty as [], never null); std::map / std::unordered_map with string keys
// as an object with keys in byte order; std::optional<T> as null when empty; time::Time as RFC 3339 with
// trimmed nanoseconds; RawMessage; Value; enumerations without a form of their own as their integer.
//
// Decoding: a member matches the field of exactly its name, else the first field whose name is equal
// without regard to case; a repeated member's later value wins; null leaves a field unchanged (it
// clears optionals, vectors and maps, and stores null in a Value or RawMessage); integers refuse
// fractions, exponents and values out of range; failures name the member path.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json/detail.h"
#include "base/json/errors.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/time/time.h"
#include "base/traits.h"

namespace veltrano::json {

// Field options, combined with |.
enum FieldFlag : unsigned {
  kOmitEmpty = 1u << 0,  // left out when false, 0, "", empty, null or an empty optional
  kOmitZero = 1u << 1,   // left out when IsZero() holds, or when equal to a value-initialised T
  kAsString = 1u << 2,   // the value's JSON text written inside a JSON string ("42"), and read back so
};

// JSON text kept as written; Marshal validates and compacts it. Empty means null.
struct RawMessage {
  std::string text;
  RawMessage() = default;
  explicit RawMessage(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

struct DecodeOptions {
  ParseOptions parse;
  // Refuses members that a record does not declare, at every level (maps take any key).
  bool disallow_unknown_fields = false;

  // One value and only white space after it, unknown members refused, size capped.
  static DecodeOptions Strict(std::size_t max_bytes = 0, bool reject_duplicate_names = false) {
    DecodeOptions o;
    o.parse.max_bytes = max_bytes;
    o.parse.reject_duplicate_names = reject_duplicate_names;
    o.disallow_unknown_fields = true;
    return o;
  }
  // The first value only; unknown members ignored.
  static DecodeOptions Lenient() {
    DecodeOptions o;
    o.parse.trailing = Trailing::kIgnore;
    return o;
  }
};

template <class T>
class Fields;

// The state of one decoding: options, the member path and the record being filled, for errors.
class Decoder {
 public:
  explicit Decoder(const DecodeOptions& opts, std::string_view source = {}) : opts_(opts), source_(source) {}

  const DecodeOptions& Options() const { return opts_; }

  // Decodes into any supported type (for from_json of composite types).
  template <class T>
  Error Decode(const Value& j, T& out);

  // A value of the wrong JSON type for a field of type `type`.
  Error TypeError(const Value& j, std::string type) const;
  // The same with the value described ("number 1.5").
  Error TypeErrorText(std::string value, std::string type) const;
  // A value of the right JSON type that the field cannot take.
  Error InvalidValue(std::string type, Error cause) const;
  Error UnknownField(const std::string& name) const;

  // The text of j as it stood in the decoded document (its compact form when built in code).
  std::string RawText(const Value& j) const;

  // Context for error messages.
  void Push(std::string name) { path_.push_back(std::move(name)); }
  void Pop() { path_.pop_back(); }
  std::string SwapRecord(std::string name) {
    std::swap(record_, name);
    return name;
  }
  const std::vector<std::string>& Path() const { return path_; }

 private:
  const DecodeOptions& opts_;
  std::string_view source_;
  std::vector<std::string> path_;
  std::string record_;
};

// ---------------------------------------------------------------------------------------------------
// Detection of a type's mapping.

template <class T>
concept HasMemberFields = std::is_class_v<T> && requires(Fields<T>& f) {
  T::JsonFields(f);
};
template <class T>
concept HasFreeFields = std::is_class_v<T> && requires(Fields<T>& f) {
  JsonFields(f);
};
template <class T>
concept IsRecord = HasMemberFields<T> || HasFreeFields<T>;
template <class T>
concept HasToJson = requires(Writer& w, const T& v) {
  to_json(w, v);
};
template <class T>
concept HasFromJson = requires(const Value& j, T& v, Decoder& d) {
  { from_json(j, v, d) } -> std::same_as<Error>;
};
template <class T>
concept HasJsonTypeName = requires(const T* p) {
  { json_type_name(p) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasJsonIsEmpty = requires(const T& v) {
  { json_is_empty(v) } -> std::convertible_to<bool>;
};

namespace detail {
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsBytes = std::is_same_v<T, std::vector<std::uint8_t>>;
template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <class>
inline constexpr bool kUnsupported = false;

// The last component of a demangled type name ("veltrano::orders::Order" gives "Order").
std::string ShortTypeName(const std::type_info& info);

template <class T>
std::string IntName() {
  std::string n = std::is_signed_v<T> ? "int" : "uint";
  return n + std::to_string(sizeof(T) * 8);
}

void EncodeTime(Writer& w, const time::Time& t);
Error DecodeTime(const Value& j, time::Time& out, Decoder& d);
Error DecodeBytes(const Value& j, std::vector<std::uint8_t>& out, Decoder& d);
}  // namespace detail

template <class T>
const Fields<T>& FieldsOf();

// The type name that decoding errors show ("int64", "[]string", "map[string]int64", "time.Time", a
// record's name).
template <class T>
std::string TypeNameOf();

template <class T>
void Encode(Writer& w, const T& v);
template <class T>
Error Decode(const Value& j, T& out, Decoder& d);
template <class T>
bool IsEmpty(const T& v);
template <class T>
bool IsZero(const T& v);

// ---------------------------------------------------------------------------------------------------
// The field list of a record.

template <class T>
class Fields {
 public:
  struct Entry {
    std::string name;
    std::string folded;
    int depth = 0;
    std::function<void(Writer&, const T&)> encode;
    std::function<bool(const T&)> omit;                       // empty: never left out
    std::function<Error(const Value&, T&, Decoder&)> decode;  // empty: accepted and ignored
  };

  // The record's name in error texts (default: the C++ type's own name).
  Fields& Name(std::string name) {
    name_ = std::move(name);
    return *this;
  }

  template <class M>
  Fields& Field(std::string name, M T::*member, unsigned flags = 0) {
    Entry e;
    e.name = std::move(name);
    if (flags & kAsString) {
      e.encode = [member](Writer& w, const T& t) { EncodeAsString(w, t.*member); };
      e.decode = [member](const Value& j, T& t, Decoder& d) { return DecodeAsString(j, t.*member, d); };
    } else {
      e.encode = [member](Writer& w, const T& t) { json::Encode(w, t.*member); };
      e.decode = [member](const Value& j, T& t, Decoder& d) { return json::Decode(j, t.*member, d); };
    }
    e.omit = Omitter<M>(flags, [member](const T& t) -> const M& { return t.*member; });
    entries_.push_back(std::move(e));
    return *this;
  }

  // A member written but never read (decoding accepts and ignores it).
  template <class F>
  Fields& Computed(std::string name, F get, unsigned flags = 0) {
    using M = std::decay_t<std::invoke_result_t<F, const T&>>;
    Entry e;
    e.name = std::move(name);
    e.encode = [get](Writer& w, const T& t) { json::Encode(w, get(t)); };
    if (flags & (kOmitEmpty | kOmitZero)) {
      e.omit = [get, flags](const T& t) {
        M v = get(t);
        return ((flags & kOmitEmpty) && IsEmpty(v)) || ((flags & kOmitZero) && IsZero(v));
      };
    }
    entries_.push_back(std::move(e));
    return *this;
  }

  // The members of an embedded record, promoted into this one at this position. A name declared at a
  // shallower level wins over a promoted one; between equals the first declared wins.
  template <class B>
  Fields& Embed(B T::*member) {
    static_assert(IsRecord<B>, "Embed takes a member that is itself a record");
    for (const auto& inner : FieldsOf<B>().Entries()) {
      Entry e;
      e.name = inner.name;
      e.depth = inner.depth + 1;
      e.encode = [member, f = inner.encode](Writer& w, const T& t) { f(w, t.*member); };
      if (inner.omit) e.omit = [member, f = inner.omit](const T& t) { return f(t.*member); };
      if (inner.decode) {
        e.decode = [member, f = inner.decode](const Value& j, T& t, Decoder& d) { return f(j, t.*member, d); };
      }
      entries_.push_back(std::move(e));
    }
    return *this;
  }

  const std::string& RecordName() const { return name_; }
  const std::vector<Entry>& Entries() const { return entries_; }

  // The field for a member name: exact, else the first equal without regard to case.
  const Entry* Match(std::string_view key) const {
    for (const Entry& e : entries_) {
      if (e.name == key) return &e;
    }
    const std::string folded = FoldName(key);
    for (const Entry& e : entries_) {
      if (e.folded == folded) return &e;
    }
    return nullptr;
  }

  // Called once after the declaration: resolves promoted names and folds them.
  void Finish() {
    if (name_.empty()) name_ = detail::ShortTypeName(typeid(T));
    std::vector<Entry> kept;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      bool shadowed = false;
      for (std::size_t k = 0; k < entries_.size() && !shadowed; ++k) {
        if (k == i || entries_[k].name != entries_[i].name) continue;
        shadowed = entries_[k].depth < entries_[i].depth || (entries_[k].depth == entries_[i].depth && k < i);
      }
      if (!shadowed) kept.push_back(std::move(entries_[i]));
    }
    entries_ = std::move(kept);
    for (Entry& e : entries_) e.folded = FoldName(e.name);
  }

 private:
  template <class M, class Get>
  static std::function<bool(const T&)> Omitter(unsigned flags, Get get) {
    if (!(flags & (kOmitEmpty | kOmitZero))) return {};
    return [flags, get](const T& t) {
      const M& v = get(t);
      return ((flags & kOmitEmpty) && IsEmpty(v)) || ((flags & kOmitZero) && IsZero(v));
    };
  }

  template <class M>
  static void EncodeAsString(Writer& w, const M& v) {
    Writer inner(w.Options());
    json::Encode(inner, v);
    if (inner.Failed()) w.Fail(inner.Err());
    w.String(inner.Text());
  }

  template <class M>
  static Error DecodeAsString(const Value& j, M& out, Decoder& d) {
    if (j.IsNull()) return Error();
    if (!j.IsString()) {
      return d.InvalidValue(TypeNameOf<M>(), errors::New("invalid use of ,string struct tag, trying to unmarshal "
                                                         "unquoted value into " +
                                                         TypeNameOf<M>()));
    }
    auto inner = Parse(j.Text());
    if (!inner) {
      return d.InvalidValue(TypeNameOf<M>(), errors::New("invalid use of ,string struct tag, trying to unmarshal " +
                                                         Quoted(j.Text(), false) + " into " + TypeNameOf<M>()));
    }
    return json::Decode(*inner, out, d);
  }

  std::string name_;
  std::vector<Entry> entries_;
};

template <class T>
const Fields<T>& FieldsOf() {
  static const Fields<T> fields = [] {
    Fields<T> f;
    if constexpr (HasMemberFields<T>) {
      T::JsonFields(f);
    } else {
      JsonFields(f);
    }
    f.Finish();
    return f;
  }();
  return fields;
}

// ---------------------------------------------------------------------------------------------------
// Dispatch.

template <class T>
std::string TypeNameOf() {
  using D = std::remove_cv_t<T>;
  if constexpr (HasJsonTypeName<D>) {
    return json_type_name(static_cast<const D*>(nullptr));
  } else if constexpr (IsRecord<D>) {
    return FieldsOf<D>().RecordName();
  } else if constexpr (std::is_same_v<D, bool>) {
    return "bool";
  } else if constexpr (detail::kIsInteger<D>) {
    return detail::IntName<D>();
  } else if constexpr (std::is_same_v<D, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<D>) {
    return "float64";
  } else if constexpr (std::is_same_v<D, std::string>) {
    return "string";
  } else if constexpr (detail::kIsBytes<D>) {
    return "[]uint8";
  } else if constexpr (std::is_same_v<D, time::Time>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<D, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<D, Value>) {
    return "json.Value";
  } else if constexpr (IsOptional<D>::value) {
    return "*" + TypeNameOf<typename D::value_type>();
  } else if constexpr (IsVector<D>::value) {
    return "[]" + TypeNameOf<typename D::value_type>();
  } else if constexpr (detail::IsStringMap<D>::value) {
    return "map[string]" + TypeNameOf<typename D::mapped_type>();
  } else {
    return detail::ShortTypeName(typeid(D));
  }
}

template <class T>
void Encode(Writer& w, const T& v) {
  using D = std::remove_cv_t<T>;
  if constexpr (HasToJson<D>) {
    to_json(w, v);
  } else if constexpr (IsRecord<D>) {
    w.BeginObject();
    for (const auto& e : FieldsOf<D>().Entries()) {
      if (e.omit && e.omit(v)) continue;
      w.Key(e.name);
      e.encode(w, v);
    }
    w.EndObject();
  } else if constexpr (std::is_same_v<D, bool>) {
    w.Bool(v);
  } else if constexpr (detail::kIsInteger<D>) {
    if constexpr (std::is_signed_v<D>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    w.Float(static_cast<double>(v), sizeof(D) == 4 ? 32 : 64);
  } else if constexpr (std::is_enum_v<D>) {
    Encode(w, static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (detail::kIsBytes<D>) {
    w.Bytes(v);
  } else if constexpr (std::is_same_v<D, time::Time>) {
    detail::EncodeTime(w, v);
  } else if constexpr (std::is_same_v<D, RawMessage>) {
    w.Raw(v.text);
  } else if constexpr (std::is_same_v<D, Value>) {
    w.Write(v);
  } else if constexpr (IsOptional<D>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<D>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, static_cast<const typename D::value_type&>(e));
    w.EndArray();
  } else if constexpr (detail::IsStringMap<D>::value) {
    std::vector<const typename D::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& kv : v) entries.push_back(&kv);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
    w.BeginObject();
    for (const auto* kv : entries) {
      w.Key(kv->first);
      Encode(w, kv->second);
    }
    w.EndObject();
  } else {
    static_assert(detail::kUnsupported<D>, "no JSON form for this type: declare JsonFields or to_json");
  }
}

template <class T>
Error Decode(const Value& j, T& out, Decoder& d) {
  using D = std::remove_cv_t<T>;
  if constexpr (HasFromJson<D>) {
    return from_json(j, out, d);
  } else if constexpr (std::is_same_v<D, Value>) {
    out = j;
    return Error();
  } else if constexpr (std::is_same_v<D, RawMessage>) {
    out.text = d.RawText(j);
    return Error();
  } else if constexpr (IsOptional<D>::value) {
    if (j.IsNull()) {
      out.reset();
      return Error();
    }
    if (!out) out.emplace();
    return Decode(j, *out, d);
  } else if constexpr (IsRecord<D>) {
    if (j.IsNull()) return Error();
    const Fields<D>& fields = FieldsOf<D>();
    if (!j.IsObject()) return d.TypeError(j, fields.RecordName());
    std::string outer = d.SwapRecord(fields.RecordName());
    Error err;
    for (const Member& m : j.Members()) {
      const auto* e = fields.Match(m.name);
      if (e == nullptr) {
        if (d.Options().disallow_unknown_fields) {
          err = d.UnknownField(m.name);
          break;
        }
        continue;
      }
      if (!e->decode) continue;
      d.Push(e->name);
      err = e->decode(m.value, out, d);
      d.Pop();
      if (err) break;
    }
    d.SwapRecord(std::move(outer));
    return err;
  } else if constexpr (detail::kIsBytes<D>) {
    return detail::DecodeBytes(j, out, d);
  } else if constexpr (IsVector<D>::value) {
    if (j.IsNull()) {
      out.clear();
      return Error();
    }
    if (!j.IsArray()) return d.TypeError(j, TypeNameOf<D>());
    const auto& items = j.Items();
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if constexpr (std::is_same_v<typename D::value_type, bool>) {
        bool b = out[i];
        if (Error err = Decode(items[i], b, d)) return err;
        out[i] = b;
      } else {
        if (Error err = Decode(items[i], out[i], d)) return err;
      }
    }
    return Error();
  } else if constexpr (detail::IsStringMap<D>::value) {
    if (j.IsNull()) {
      out.clear();
      return Error();
    }
    if (!j.IsObject()) return d.TypeError(j, TypeNameOf<D>());
    for (const Member& m : j.Members()) {
      typename D::mapped_type elem{};
      d.Push(m.name);
      Error err = Decode(m.value, elem, d);
      d.Pop();
      if (err) return err;
      out.insert_or_assign(m.name, std::move(elem));
    }
    return Error();
  } else {
    if (j.IsNull()) return Error();
    if constexpr (std::is_same_v<D, bool>) {
      if (!j.IsBool()) return d.TypeError(j, "bool");
      out = j.AsBool();
      return Error();
    } else if constexpr (detail::kIsInteger<D>) {
      if (!j.IsNumber()) return d.TypeError(j, TypeNameOf<D>());
      if constexpr (std::is_signed_v<D>) {
        auto v = detail::LiteralToInt64(j.Text());
        if (!v || *v < std::numeric_limits<D>::min() || *v > std::numeric_limits<D>::max()) {
          return d.TypeErrorText("number " + j.Text(), TypeNameOf<D>());
        }
        out = static_cast<D>(*v);
      } else {
        auto v = detail::LiteralToUint64(j.Text());
        if (!v || *v > std::numeric_limits<D>::max()) return d.TypeErrorText("number " + j.Text(), TypeNameOf<D>());
        out = static_cast<D>(*v);
      }
      return Error();
    } else if constexpr (std::is_floating_point_v<D>) {
      if (!j.IsNumber()) return d.TypeError(j, TypeNameOf<D>());
      auto v = detail::LiteralToDouble(j.Text(), sizeof(D) == 4 ? 32 : 64);
      if (!v) return d.TypeErrorText("number " + j.Text(), TypeNameOf<D>());
      out = static_cast<D>(*v);
      return Error();
    } else if constexpr (std::is_enum_v<D>) {
      std::underlying_type_t<D> raw{};
      if (Error err = Decode(j, raw, d)) return err;
      out = static_cast<D>(raw);
      return Error();
    } else if constexpr (std::is_same_v<D, std::string>) {
      if (!j.IsString()) return d.TypeError(j, "string");
      out = j.Text();
      return Error();
    } else if constexpr (std::is_same_v<D, time::Time>) {
      return detail::DecodeTime(j, out, d);
    } else {
      static_assert(detail::kUnsupported<D>, "no JSON form for this type: declare JsonFields or from_json");
    }
  }
}

template <class T>
Error Decoder::Decode(const Value& j, T& out) {
  return json::Decode(j, out, *this);
}

template <class T>
bool IsEmpty(const T& v) {
  using D = std::remove_cv_t<T>;
  if constexpr (HasJsonIsEmpty<D>) {
    return json_is_empty(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<D>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<D>) {
    return static_cast<std::underlying_type_t<D>>(v) == 0;
  } else if constexpr (std::is_same_v<D, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<D, RawMessage>) {
    return v.empty();
  } else if constexpr (std::is_same_v<D, Value>) {
    return v.IsNull();
  } else if constexpr (IsOptional<D>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<D>::value || detail::IsStringMap<D>::value) {
    return v.empty();
  } else {
    return false;  // records and times are never empty, as structs are not
  }
}

template <class T>
bool IsZero(const T& v) {
  using D = std::remove_cv_t<T>;
  if constexpr (requires {
                  { v.IsZero() } -> std::convertible_to<bool>;
                }) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<D, Value>) {
    return v.IsNull();
  } else if constexpr (IsOptional<D>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<D>::value || detail::IsStringMap<D>::value) {
    return v.empty();
  } else if constexpr (std::equality_comparable<D> && std::is_default_constructible_v<D>) {
    return v == D{};
  } else {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------------
// Entry points.

// The compact JSON text of v.
template <class T>
Result<std::string> Marshal(const T& v, const EncodeOptions& opts = {}) {
  Writer w(opts);
  Encode(w, v);
  if (w.Failed()) return Fail(w.Err());
  return w.Take();
}

// The JSON text of v laid out by Indent.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent,
                                  const EncodeOptions& opts = {}) {
  auto text = Marshal(v, opts);
  if (!text) return text;
  return Indent(*text, prefix, indent);
}

// The document tree of v.
template <class T>
Result<Value> ToValue(const T& v) {
  auto text = Marshal(v, EncodeOptions{false});
  if (!text) return Fail(text.error());
  return Parse(*text);
}

// Decodes a parsed document into out.
template <class T>
[[nodiscard]] Error DecodeValue(const Value& j, T& out, const DecodeOptions& opts = {}) {
  Decoder d(opts);
  return Decode(j, out, d);
}

// Parses text and decodes it into out. Syntax errors are found before any member is looked at.
template <class T>
[[nodiscard]] Error Unmarshal(std::string_view text, T& out, const DecodeOptions& opts = {}) {
  auto j = Parse(text, opts.parse);
  if (!j) return j.error();
  Decoder d(opts, text);
  return Decode(*j, out, d);
}

// json.Encoder's output: the text and a line feed; HTML escaping on unless switched off.
class Encoder {
 public:
  void SetEscapeHTML(bool on) { opts_.escape_html = on; }
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  template <class T>
  Result<std::string> Encode(const T& v) const {
    auto text = prefix_.empty() && indent_.empty() ? Marshal(v, opts_) : MarshalIndent(v, prefix_, indent_, opts_);
    if (!text) return text;
    text->push_back('\n');
    return text;
  }

 private:
  EncodeOptions opts_;
  std::string prefix_;
  std::string indent_;
};

// Helpers for enumerations with a text form (`ToString(e)` and a parser returning Result<E>).
template <class E>
void EncodeEnumText(Writer& w, E e) {
  w.String(ToString(e));
}
template <class E, class Parser>
Error DecodeEnumText(const Value& j, E& out, Decoder& d, std::string_view type, Parser parse) {
  if (j.IsNull()) return Error();
  if (!j.IsString()) return d.TypeError(j, std::string(type));
  auto r = parse(j.Text());
  if (!r) return d.InvalidValue(std::string(type), r.error());
  out = *r;
  return Error();
}

}  // namespace veltrano::json
