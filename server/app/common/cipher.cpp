/*
 * Adapts the key ring to the cipher interface of the document store. Seal and Open pass their
 * purpose text through the same split, which yields a key ring purpose and a context, so both
 * directions read a text alike. BlindIndex looks its field up in a second table. The cipher itself
 * holds nothing but the ring that newStoreCipher builds from the master key.
 */
#include "server/app/common/cipher.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/store/collection.h"

namespace veltrano::app {
namespace {

// Names are compared whole and with their case, so "Document" matches no row. Pointing a row at
// another purpose would make envelopes sealed earlier under that name unreadable.
constexpr std::array<std::pair<std::string_view, crypto::Purpose>, 4> kPurposes{{
    {"document", crypto::Purpose::kDocument},
    {"journal", crypto::Purpose::kJournal},
    {"ref", crypto::Purpose::kJournalRef},
    {"account", crypto::Purpose::kAccountName},
}};

constexpr std::array<std::pair<std::string_view, crypto::Field>, 4> kFields{{
    {"order-number", crypto::Field::kOrderNumber},
    {"customer-name", crypto::Field::kCustomerName},
    {"username", crypto::Field::kUsername},
    {"journal-ref", crypto::Field::kJournalRef},
}};

// The context is a view into the text given to split, so a Split must not outlive that text.
struct Split {
  crypto::Purpose purpose;
  std::string_view context;
};

// "document/orders" → (documents, "orders"); the context must name a collection.
Result<Split> split(std::string_view text) {
  // Without a slash find gives npos, and substr then takes the whole text, so "ref" is its own
  // name.
  const std::size_t slash = text.find('/');
  const std::string_view name = text.substr(0, slash);
  for (const auto& [n, p] : kPurposes) {
    if (n != name) continue;
    // Only a missing slash means an empty context. "document/" has one, so its empty context goes
    // on to ParseCollection.
    if (slash == std::string_view::npos) return Split{p, {}};
    const std::string_view context = text.substr(slash + 1);
    auto collection = store::ParseCollection(context);
    if (!collection) return Fail(errors::Errorf("cipher: purpose %q: %w", text, collection.error()));
    return Split{p, context};
  }
  // Reached only when no row matched; a known purpose with a bad collection has already failed
  // above with the collection's error instead.
  return Fail(errors::Errorf("%w: %q", crypto::kErrInvalidPurpose, text));
}

class StoreCipher final : public store::Cipher {
 public:
  explicit StoreCipher(crypto::Keyring ring) : ring_(std::move(ring)) {}

  Result<store::Bytes> Seal(const tenant::ID& tenant, std::string_view purpose, std::string_view plain) const override {
    auto s = split(purpose);
    if (!s) return Fail(s.error());
    return ring_.SealIn(tenant, s->purpose, s->context, plain);
  }

  Result<store::Bytes> Open(const tenant::ID& tenant, std::string_view purpose,
                            std::string_view sealed) const override {
    auto s = split(purpose);
    if (!s) return Fail(s.error());
    return ring_.OpenIn(tenant, s->purpose, s->context, sealed);
  }

  Result<std::string> BlindIndex(const tenant::ID& tenant, std::string_view field,
                                 std::string_view value) const override {
    for (const auto& [n, f] : kFields) {
      if (n == field) return ring_.BlindIndex(tenant, f, value);
    }
    return Fail(errors::Errorf("crypto: unknown blind-index field %q", field));
  }

 private:
  crypto::Keyring ring_;
};

}  // namespace

Result<std::shared_ptr<store::Cipher>> newStoreCipher(std::string_view masterKey) {
  auto key = crypto::NewMasterKey(masterKey);
  if (!key) return Fail(key.error());
  auto ring = crypto::NewKeyring(*key);
  if (!ring) return Fail(ring.error());
  return std::shared_ptr<store::Cipher>(std::make_shared<StoreCipher>(std::move(*ring)));
}

}  // namespace veltrano::app
