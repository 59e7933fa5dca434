// Document types the server can produce: the built-in ones and those that plug-ins register at run
// time. Other packages name a type by its wire key; plug-in keys read "plugin:<id>/<key>".
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/errors.h"

namespace veltrano::documents {

class Type {
 public:
  Type() = default;

  // The key the type travels under.
  std::string WireKey() const;
  // The plug-in identifier and document key, and whether the type belongs to a plug-in at all.
  std::tuple<std::string, std::string, bool> Plugin() const;

  friend bool operator==(const Type&, const Type&) = default;

 private:
  Type(std::string plugin, std::string key) : plugin_(std::move(plugin)), key_(std::move(key)) {}
  friend Result<Type> RegisterPlugin(std::string_view plugin, std::string_view key);
  friend Type Builtin(std::string_view key);

  std::string plugin_;  // empty for a built-in type
  std::string key_;
};

class UnknownTypeError final : public ErrorNode {
 public:
  std::string Text;

  explicit UnknownTypeError(std::string text) : Text(std::move(text)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*documents.UnknownTypeError"; }

  operator veltrano::Error() const { return MakeError<UnknownTypeError>(*this); }  // NOLINT: implicit on purpose
};

// A built-in type of the given key (not registered; the built-in table lists the known ones).
Type Builtin(std::string_view key);

// The registered type whose wire key equals text byte for byte; UnknownTypeError otherwise.
Result<Type> Parse(std::string_view text);

// Registers a plug-in document type; registering it again is harmless. The plug-in identifier must be
// 1-128 bytes without "/" or control characters, the key 1-128 bytes without control characters.
Result<Type> RegisterPlugin(std::string_view plugin, std::string_view key);
// Forgets every type of the plug-in; its keys no longer parse.
void UnregisterPlugin(std::string_view plugin);

}  // namespace veltrano::documents
