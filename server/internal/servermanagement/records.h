// Inside the package: the rules every platform record shares (the one "internal.unavailable" answer, the
// strict canonical form of the pairing records, reads inside one transaction) and the management state
// rule that tells a fresh installation from a completed or a damaged one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/store/store.h"

namespace veltrano::servermanagement {

inline constexpr std::string_view kManagementID = "server-management";
inline constexpr std::string_view kPairingPoolID = "server-pairing-candidates";
inline constexpr std::string_view kBindingID = "server-pharmacy-binding";
inline constexpr std::string_view kPharmacySyncID = "pharmacy-sync";
inline constexpr std::string_view kLogoID = "logo";
inline constexpr std::string_view kStagingTenant = "zerediva-staging";
inline constexpr std::int64_t kManagementVersion = 1;
// The largest payload of a strict canonical record.
inline constexpr std::size_t kMaxPairingRecordBytes = 65536;

// A fresh "internal.unavailable".
[[nodiscard]] Error unavailable();
// "internal.unavailable" carrying only the context classes of cause (cancelled, deadline, environment).
[[nodiscard]] Error unavailable(const Error& cause);

// Reads payload into target only when it is the record's own canonical encoding: 1 to 65,536 bytes of
// UTF-8, one JSON value without undeclared members and nothing but white space after it, which encoding
// the decoded record again reproduces byte for byte. Anything else is "internal.unavailable" and leaves
// target as it was.
template <class T>
[[nodiscard]] Error decodePairing(std::string_view payload, T& target) {
  if (payload.empty() || payload.size() > kMaxPairingRecordBytes || !text::ValidUTF8(payload)) return unavailable();
  T decoded;
  if (json::Unmarshal(payload, decoded, json::DecodeOptions::Strict(kMaxPairingRecordBytes))) return unavailable();
  auto again = json::Marshal(decoded);
  if (!again) return unavailable();
  secret::WipeOnExit wipe(*again);
  if (*again != payload) return unavailable();
  target = std::move(decoded);
  return Error();
}

// The canonical encoding of a pairing record; "internal.unavailable" when it fails or exceeds 65,536
// bytes. The caller wipes the text once it is written.
template <class T>
Result<std::string> encodePairing(const T& record) {
  auto text = json::Marshal(record);
  if (!text) return Fail(unavailable());
  if (text->size() > kMaxPairingRecordBytes) {
    secret::Wipe(*text);
    return Fail(unavailable());
  }
  return text;
}

// Puts a canonical record at the expected version and wipes every copy of its encoding afterwards. Store
// failures come back unchanged.
[[nodiscard]] Error putPairingRecord(const Context& ctx, store::Store& tx, std::string_view id, std::string payload,
                                     std::int64_t expected, std::int64_t* stored = nullptr);

// The stored form of the management configuration: "version" first, the configuration's members after it.
struct storedConfiguration {
  std::int64_t Version = kManagementVersion;
  Configuration Config;
  static void JsonFields(json::Fields<storedConfiguration>& f) {
    f.Field("version", &storedConfiguration::Version);
    f.Embed(&storedConfiguration::Config);
  }
};

// The stored form of a configuration, never with the discovered logo preview; "internal.unavailable"
// when it cannot be encoded.
Result<std::string> encodeConfiguration(const Configuration& config);

// The checked management configuration: "store: not found" when it is absent and the store's other
// errors unchanged; a record that does not decode or breaks a rule is "internal.unavailable".
Result<Configuration> load(const Context& ctx, store::Store& tx);

struct managementState {
  bool required = false;
  Configuration config;  // empty while required
};

// The management state rule inside the caller's transaction: the store's restart guard comes back
// unchanged, every other failure and every damaged state as "internal.unavailable".
Result<managementState> readManagementState(const Context& ctx, store::Store& tx);

// Runs read(ctx, tx) inside one transaction of st and returns what it produced; "internal.unavailable"
// without a store.
template <class F>
auto inSnapshot(const Context& ctx, store::Store* st, F&& read)
    -> std::invoke_result_t<F&, const Context&, store::Store&> {
  using R = std::invoke_result_t<F&, const Context&, store::Store&>;
  if (st == nullptr) return Fail(unavailable());
  std::optional<typename R::value_type> out;
  Error err = st->InTx(ctx, [&](store::Store& tx) -> Error {
    R r = read(ctx, tx);
    if (!r) return r.error();
    out.emplace(std::move(*r));
    return Error();
  });
  if (err) return Fail(err);
  return R(std::move(*out));
}

}  // namespace veltrano::servermanagement
