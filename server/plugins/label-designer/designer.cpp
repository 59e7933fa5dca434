// The label designer's declaration, its stored documents and the layout source of the print path.
#include "server/plugins/label-designer/designer.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/net/url.h"
#include "base/panic.h"
#include "base/rand.h"

namespace veltrano::plugins::labeldesigner {

// These keys are the stored form of a layout. Renaming one would leave the values in existing
// documents unread.
void storedLayout::JsonFields(json::Fields<storedLayout>& f) {
  f.Field("name", &storedLayout::Name);
  f.Field("layout", &storedLayout::Layout);
}

// Maps a label kind to the id of the layout chosen for it.
void storedActive::JsonFields(json::Fields<storedActive>& f) { f.Field("layouts", &storedActive::Layouts); }

void storedScreen::JsonFields(json::Fields<storedScreen>& f) { f.Field("pxPerMm", &storedScreen::PxPerMm); }

// The static is initialised on the first call, once even with several threads, so Define registers
// the collections a single time. Later calls return the same plug-in. A fault in the declaration
// panics during that first call. The plug-in has no workstation routes, jobs or documents, only
// administration routes and the layout source.
const std::shared_ptr<const plugin::Plugin>& Declaration() {
  static const std::shared_ptr<const plugin::Plugin> declared = plugin::Define(
      std::string(kPluginID), std::nullopt,
      {
          {.Name = "layouts",
           .Class = plugin::DataClass::Encrypted,
           .Backup = plugin::CarryInBackups("the pharmacy's layouts are drawn by hand and exist nowhere else"),
           .Retention = plugin::KeepForever("a layout stays until the administrator deletes it")},
          {.Name = "active",
           .Class = plugin::DataClass::Plain,
           .Backup = plugin::CarryInBackups("which layout each label prints with is the administrator's choice"),
           .Retention = plugin::KeepForever("one document, current until the administrator changes it")},
      },
      nullptr, [](const plugin::Host& host) { return newDesigner(host).administrationRoutes(); }, nullptr, {},
      activeLayout);
  return declared;
}

// Both names must match the declaration above, because Collection panics on an undeclared one.
designer newDesigner(const plugin::Host& host) {
  return designer{host, host.Collection("layouts"), host.Collection("active")};
}

// Returns the choices with the version they were read at. A pharmacy that has stored none gets an
// empty map and version 0, not an error; other store errors are passed on.
Result<std::pair<std::map<std::string, std::string>, std::int64_t>> designer::readActive(
    const Context& ctx, const tenant::ID& pharmacy) const {
  storedActive stored;
  auto got = getJSON(ctx, pharmacy, active, kActiveID, stored);
  if (!got) {
    if (errors::Is(got.error(), store::kErrNotFound)) return std::pair{std::map<std::string, std::string>{}, 0};
    return Fail(got.error());
  }
  return std::pair{std::move(stored.Layouts), got->Version};
}

// Shares the active collection with the choices, under an id of its own. The outer Result tells of
// a failed read, the inner optional of a value never stored, so callers must check both.
Result<std::optional<double>> designer::readScreen(const Context& ctx, const tenant::ID& pharmacy) const {
  storedScreen stored;
  auto got = getJSON(ctx, pharmacy, active, kScreenID, stored);
  if (!got) {
    if (errors::Is(got.error(), store::kErrNotFound)) return std::optional<double>();
    return Fail(got.error());
  }
  return std::optional<double>(stored.PxPerMm);
}

// Unlike the two readers above, this one reports a missing document as an error, which
// activeLayout relies on to spot a deleted layout. The record comes along for its version.
Result<std::pair<storedLayout, store::Record>> designer::readLayout(const Context& ctx, const tenant::ID& pharmacy,
                                                                    std::string_view id) const {
  storedLayout stored;
  auto got = getJSON(ctx, pharmacy, layouts, id, stored);
  if (!got) return Fail(got.error());
  return std::pair{std::move(stored), std::move(*got)};
}

// Writes the whole map as one document. To change one kind, start from the map readActive
// returned, or the choices for the other kinds are lost.
Error designer::writeActive(const Context& ctx, const tenant::ID& pharmacy, std::int64_t version,
                            const std::map<std::string, std::string>& choices) const {
  auto put = putJSON(ctx, pharmacy, active, kActiveID, version, storedActive{choices});
  return put ? Error() : put.error();
}

bool designer::prints(const labellayout::Kind& kind) const {
  const auto kinds = host.LabelKinds();
  return std::ranges::any_of(kinds, [&](const plugin::LabelKindInfo& k) { return k.Kind == kind.String(); });
}

// Has three outcomes: a layout with true, no layout with false and no error, or an error. With
// "stock" mapped to an id whose layout exists, that layout is returned; with no entry for "stock",
// the answer is false.
std::tuple<labellayout::Layout, bool, Error> activeLayout(const Context& ctx, const plugin::Host& host,
                                                          const labellayout::Kind& kind) {
  const designer d = newDesigner(host);
  const tenant::ID pharmacy = plugin::PharmacyOf(ctx);
  auto choices = d.readActive(ctx, pharmacy);
  if (!choices) return {labellayout::Layout{}, false, choices.error()};
  auto chosen = choices->first.find(kind.String());
  // A missing entry and an empty id both mean that nothing was chosen. The end check must come
  // first, as the iterator cannot be read otherwise.
  if (chosen == choices->first.end() || chosen->second.empty()) return {labellayout::Layout{}, false, Error()};
  auto layout = d.readLayout(ctx, pharmacy, chosen->second);
  if (!layout) {
    // Choice and layout are separate documents, so an id can outlive its layout. Only that case
    // counts as not found; a failed read stays an error, so that it is not mistaken for a missing
    // choice.
    if (errors::Is(layout.error(), store::kErrNotFound)) {
      log::Default().Warn("label-designer: the chosen layout is missing; the standard layout prints",
                          log::String("kind", kind.String()), log::String("layout", chosen->second));
      return {labellayout::Layout{}, false, Error()};
    }
    return {labellayout::Layout{}, false, layout.error()};
  }
  return {std::move(layout->first.Layout), true, Error()};
}

std::string newID() {
  // The system's random source does not fail; were it to, no id could be made at all.
  auto id = rand::HexToken(16);
  if (!id) Panicf("label-designer: no random id: %v", id.error());
  return *id;
}

// Version 7 becomes "7". Since revisionQuery also yields text, comparing the two is a text
// comparison, in which "07" differs from "7".
std::string revisionOf(std::int64_t version) { return std::to_string(version); }

// Accepts a query with revision as its sole parameter, given once and not empty: "revision=7"
// yields "7". A second parameter, a repeated revision, another name or an unparsable query yields
// nullopt, without telling which it was.
std::optional<std::string> revisionQuery(const http::Request& r) {
  auto values = net::ParseQuery(r.URL.RawQuery);
  if (!values || values->size() != 1) return std::nullopt;
  const std::vector<std::string> revision = values->GetAll("revision");
  if (revision.size() != 1 || revision.front().empty()) return std::nullopt;
  return revision.front();
}

}  // namespace veltrano::plugins::labeldesigner
