// The label designer plug-in: the administrator draws the pharmacy's own label layouts in the server
// window, checks and previews them, and chooses per label kind the layout the printers use; a kind
// without a choice prints the standard layout of the label model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/labellayout/labellayout.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"
#include "server/plugin/plugin.h"

namespace veltrano::plugins::labeldesigner {

inline constexpr std::string_view kPluginID = "label-designer";
inline constexpr std::string_view kActiveID = "active";
inline constexpr std::string_view kScreenID = "screen";
inline constexpr std::size_t kMaxNameLength = 80;
inline constexpr double kMinPxPerMm = 1.5;
inline constexpr double kMaxPxPerMm = 20;
// The page size in which the overview reads the stored layouts.
inline constexpr int kLayoutPage = 200;

// The plug-in's declaration, made on first use (at start) and shared afterwards.
const std::shared_ptr<const plugin::Plugin>& Declaration();

// A layout as stored under its id in "layouts".
struct storedLayout {
  std::string Name;
  labellayout::Layout Layout;

  static void JsonFields(json::Fields<storedLayout>& f);
};

// The choices, label kind to layout id, stored as "active" in "active".
struct storedActive {
  std::map<std::string, std::string> Layouts;

  static void JsonFields(json::Fields<storedActive>& f);
};

// The screen calibration, stored as "screen" in "active".
struct storedScreen {
  double PxPerMm = 0;

  static void JsonFields(json::Fields<storedScreen>& f);
};

// The services of the host and the plug-in's two collections; a value copied into every handler.
struct designer {
  plugin::Host host;
  store::Collection layouts;
  store::Collection active;

  // Decodes the document's payload into target; the store's not-found comes back unchanged.
  template <class T>
  Result<store::Record> getJSON(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                                std::string_view id, T& target) const {
    auto got = host.Documents().Get(ctx, pharmacy, c, id);
    if (!got) return got;
    if (Error err = json::Unmarshal(got->Payload, target)) {
      return Fail(errors::Errorf("label-designer: read %s %q: %w", c.String(), id, err));
    }
    return got;
  }
  // Writes value whole with the store's expected-version rule (-1 any, 0 must not exist, n must equal).
  template <class T>
  Result<store::Record> putJSON(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                                std::string_view id, std::int64_t expected, const T& value) const {
    auto payload = json::Marshal(value);
    if (!payload) return Fail(payload.error());
    return host.Documents().Put(
        ctx, pharmacy, c,
        store::PutRequest{
            .ID = std::string(id), .Payload = std::move(*payload), .Indexes = {}, .ExpectedVersion = expected});
  }

  // No choices and version 0 when none are stored.
  Result<std::pair<std::map<std::string, std::string>, std::int64_t>> readActive(const Context& ctx,
                                                                                 const tenant::ID& pharmacy) const;
  // None when the screen was never calibrated.
  Result<std::optional<double>> readScreen(const Context& ctx, const tenant::ID& pharmacy) const;
  // The store's not-found for an absent layout.
  Result<std::pair<storedLayout, store::Record>> readLayout(const Context& ctx, const tenant::ID& pharmacy,
                                                            std::string_view id) const;
  // Writes the choices at the version read; 0 creates them.
  [[nodiscard]] Error writeActive(const Context& ctx, const tenant::ID& pharmacy, std::int64_t version,
                                  const std::map<std::string, std::string>& choices) const;

  // The kind is among the host's label kinds.
  bool prints(const labellayout::Kind& kind) const;

  // The nine routes of the server window, in order.
  std::vector<plugin::Route> administrationRoutes() const;
};

designer newDesigner(const plugin::Host& host);

// The plug-in's label layout source: the layout chosen for the kind for the pharmacy of the context.
std::tuple<labellayout::Layout, bool, Error> activeLayout(const Context& ctx, const plugin::Host& host,
                                                          const labellayout::Kind& kind);

// 32 lower-case hexadecimal digits of 16 random bytes.
std::string newID();
// The decimal text of a store version.
std::string revisionOf(std::int64_t version);
// The one non-empty "revision" of a raw query that holds nothing else; none otherwise.
std::optional<std::string> revisionQuery(const http::Request& r);

}  // namespace veltrano::plugins::labeldesigner
