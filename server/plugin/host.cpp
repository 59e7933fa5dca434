// What plug-in code reaches through its host: the time, the zone, its own collections, one store
// transaction and order status changes; and the pharmacy an admission put into a context.
#include <algorithm>

#include "base/format.h"
#include "base/panic.h"
#include "server/plugin/internal.h"
#include "server/plugin/plugin.h"

namespace veltrano::plugin {
namespace {

// The key is local to this file, so other code can set or read the value only through WithPharmacy
// and PharmacyOf.
const ContextKey<tenant::ID> pharmacyKey;

// Returns a reference, hence the static empty string for a missing plug-in. Otherwise the
// reference points into the plug-in and is good only while that object lives.
const std::string& idOf(const std::shared_ptr<const plugin::Plugin>& p) {
  static const std::string none;
  return p ? p->ID : none;
}

// The first key of the mail's values that is not the plug-in's prefix followed by upper-case words.
Error checkPlaceholders(const plugin::Plugin& p, const OrderMail& mail) {
  // Compiled once, on first use. Each underscore needs a letter or digit on both sides, so the
  // remainders "CODE" and "BOX_2" match, while "", "_CODE" and "code" do not.
  static const RE2 rest("^[A-Z0-9]+(_[A-Z0-9]+)*$", detail::Quiet());
  const std::string prefix = p.PlaceholderPrefix();
  for (const auto& [key, value] : mail.Values) {
    // The prefix test has to come first: it guarantees that the key is at least as long as the
    // prefix, without which substr would throw.
    if (!key.starts_with(prefix) || !detail::FullMatch(rest, std::string_view(key).substr(prefix.size()))) {
      return errors::Errorf("plugin %s: the placeholder %s is not one of the plugin's (%s…)", p.ID, key, prefix);
    }
  }
  return Error();
}

}  // namespace

// Get, Put, Delete and List all pass through here before they touch the store. Ownership is tested
// before the store's presence, so a foreign collection yields ErrForeignCollection even on a host
// without a store. The returned pointer is borrowed from st_.
Result<store::Documents*> Documents::owned(const store::Collection& c) const {
  // The collection must equal a declared one. A name that merely sits under the plug-in's own
  // prefix is refused, and without a plug-in nothing is owned.
  const bool own =
      plugin_ && std::ranges::any_of(plugin_->Collections, [&](const auto& declared) { return declared.second == c; });
  if (!own) {
    return veltrano::Fail(
        errors::Errorf("%w: %s is not a collection of %s", ErrForeignCollection, c.String(), idOf(plugin_)));
  }
  if (!st_) return veltrano::Fail(errors::Errorf("plugin %s: the host has no store", idOf(plugin_)));
  return &st_->Documents();
}

Result<store::Record> Documents::Get(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                                     std::string_view id) const {
  auto docs = owned(c);
  if (!docs) return veltrano::Fail(docs.error());
  return (*docs)->Get(ctx, pharmacy, c, id);
}

Result<store::Record> Documents::Put(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                                     const store::PutRequest& req) const {
  auto docs = owned(c);
  if (!docs) return veltrano::Fail(docs.error());
  if (!req.Indexes.empty()) {
    return veltrano::Fail(errors::Errorf("plugin %s: blind indexes are not available to plugins", idOf(plugin_)));
  }
  return (*docs)->Put(ctx, pharmacy, c, req);
}

Error Documents::Delete(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                        std::string_view id) const {
  auto docs = owned(c);
  if (!docs) return docs.error();
  return (*docs)->Delete(ctx, pharmacy, c, id);
}

Result<store::Page> Documents::List(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                                    const store::ListQuery& q) const {
  auto docs = owned(c);
  if (!docs) return veltrano::Fail(docs.error());
  return (*docs)->List(ctx, pharmacy, c, q);
}

Result<StatusChanged> Orders::ChangeStatus(const Context& ctx, const tenant::ID& pharmacy,
                                           const StatusChange& change) const {
  // Tested before the mail, so a host without an order service gives this answer even when the
  // placeholders are bad too.
  if (!service_) return veltrano::Fail(apperr::New("internal.unavailable"));
  // checkPlaceholders takes a reference, so a default plug-in is used where the host has none.
  static const plugin::Plugin none;
  if (change.Mail) {
    if (Error err = checkPlaceholders(plugin_ ? *plugin_ : none, *change.Mail)) return veltrano::Fail(err);
  }
  return service_->ChangeStatus(ctx, pharmacy, change);
}

time::Time Host::Now() const { return Clock ? Clock->Now() : time::SystemClock()->Now(); }

time::Zone Host::Location() const { return Services.Location.value_or(time::Zone::UTC()); }

// The type needs its namespace here because inside Host the plain name means this method.
plugin::Orders Host::Orders() const { return plugin::Orders(Services.Orders, Plugin); }

store::Collection Host::Collection(std::string_view name) const {
  // A missing plug-in panics instead of dereferencing null. A name the plug-in never declared
  // panics as well, in Plugin->Collection.
  if (!Plugin) Panicf("plugin: a host without plugin declares no collection %q", name);
  return Plugin->Collection(name);
}

plugin::Documents Host::Documents() const { return plugin::Documents(Store, Plugin); }

Error Host::InTx(const Context& ctx, const std::function<Error(const Host& tx)>& fn) const {
  if (!Store) return errors::Errorf("plugin %s: the host has no store", idOf(Plugin));
  return Store->InTx(ctx, [&](store::Store& tx) -> Error {
    // The copy keeps the clock, plug-in and services and swaps only the store. Work meant for the
    // transaction must go through the host passed to fn, because the outer host still points at
    // the outer store.
    Host bound = *this;
    // Owns nothing: the transaction's store lives only while fn runs.
    bound.Store = std::shared_ptr<store::Store>(std::shared_ptr<void>(), &tx);
    // The store may run fn again after a conflict, so fn should not rely on running once. Each run
    // gets a fresh copy of the host.
    return fn(bound);
  });
}

// Gives the zero ID when nothing was put in, so callers can test the result with IsZero.
tenant::ID PharmacyOf(const Context& ctx) {
  const tenant::ID* p = ctx.Value(pharmacyKey);
  return p ? *p : tenant::ID();
}

Context WithPharmacy(const Context& ctx, const tenant::ID& pharmacy) { return WithValue(ctx, pharmacyKey, pharmacy); }

}  // namespace veltrano::plugin
