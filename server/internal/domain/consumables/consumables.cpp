/*
 * Turns loosely typed form input into stored consumables and works out what packaging costs per
 * order. Raw JSON figures pass through read, which keeps "no value" apart from "unreadable text",
 * and then through price or perOrder, which apply the bound and the default. Create and Update
 * share these steps but treat unreadable text differently. Service methods check the pharmacy
 * first and call the store only afterwards, and a write reaches Save only once the whole record
 * has passed. Summarise adds costs that are already rounded, so its total matches the figures
 * shown per item.
 */
#include "server/internal/domain/consumables/consumables.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/json/value.h"
#include "base/panic.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/local_catalogue.h"

namespace veltrano::consumables {

void Supplier::JsonFields(json::Fields<Supplier>& f) {
  f.Field("name", &Supplier::Name);
  f.Field("phone", &Supplier::Phone);
  f.Field("email", &Supplier::Email);
  f.Field("website", &Supplier::Website);
}

// The order of the Field calls is the order of the members in the written JSON.
void Consumable::JsonFields(json::Fields<Consumable>& f) {
  f.Field("id", &Consumable::ID);
  f.Field("name", &Consumable::Name);
  f.Field("supplier", &Consumable::Supplier);
  f.Field("pricePerUnit", &Consumable::PricePerUnit);
  f.Field("perOrder", &Consumable::PerOrder);
  f.Field("notes", &Consumable::Notes);
}

void Summary::JsonFields(json::Fields<Summary>& f) {
  f.Field("count", &Summary::Count);
  f.Field("priced", &Summary::Priced);
  f.Field("costPerCustomer", &Summary::CostPerCustomer);
}

// A code other than the first two reads as "is required". The identifier is quoted with %q, so a
// quote mark inside it comes out escaped.
std::string Error::Message() const {
  if (Code == kCodeNotFound) return Sprintf("consumables: no item %q", ID);
  if (Code == kCodeOutOfRange) return Sprintf("consumables: %s is outside ±%d", Field, kBound);
  return Sprintf("consumables: %s is required", Field);
}

namespace {

constexpr std::string_view kFieldName = "name";
constexpr std::string_view kFieldPrice = "pricePerUnit";
constexpr std::string_view kFieldPerOrder = "perOrder";

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

Supplier trimmedSupplier(const Supplier& s) {
  return Supplier{trimmed(s.Name), trimmed(s.Phone), trimmed(s.Email), trimmed(s.Website)};
}

// Halves towards positive infinity; what cannot be scaled stays as it is.
double round2(double x) {
  if (!std::isfinite(x)) return x;
  // Adding a half before floor sends ties upwards for both signs: 0.125 gives 12.5 + 0.5 = 13, so
  // 0.13, while -0.125 gives -12.5 + 0.5 = -12, so -0.12.
  const double a = 100 * x + 0.5;
  // 100 * x can overflow although x is finite, as with 1e307; without this test the result would
  // be infinite.
  if (!std::isfinite(a)) return x;
  return std::floor(a) / 100;
}

std::optional<double> parseWritten(std::string_view s) {
  // Must come before trimming, since afterwards an empty text (no value) and a blank one (0) look
  // the same.
  if (s.empty()) return std::nullopt;
  const std::string_view t = text::TrimSpace(s);
  if (t.empty()) return 0.0;
  // Infinities are let through as values so that the bound refuses them as out of range, not as
  // unreadable.
  if (t == "Infinity" || t == "+Infinity") return HUGE_VAL;
  if (t == "-Infinity") return -HUGE_VAL;
  // The base reader also takes hexadecimal floats and digit separators; a written price never has them.
  if (t.find_first_of("xX_pP") != std::string_view::npos) return std::nullopt;
  auto v = strconv::ParseFloat(t);
  // Other spellings of infinity or NaN that the reader may accept end here without a value.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// A raw number as sent, and whether it was a text that does not read as one (neither empty nor blank).
struct Reading {
  std::optional<double> value;
  bool unreadableText = false;
};

Reading read(std::string_view raw) {
  const std::string_view t = text::TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  auto j = json::Parse(t);
  if (!j) return {};
  if (j->IsString()) {
    Reading r{parseWritten(j->Text())};
    // An empty or blank text is not flagged; "12,50" in quotes is. Values that are not JSON
    // strings, such as true, give no value and no flag.
    r.unreadableText = !r.value && !text::TrimSpace(j->Text()).empty();
    return r;
  }
  if (!j->IsNumber()) return {};
  auto v = j->Float64();
  if (!v) return {};
  return {*v};
}

// Inclusive on both sides: 1000000 passes, 1000000.01 does not. Infinities fail, and so would NaN,
// because the comparison is false.
bool inBound(double v) { return std::fabs(v) <= static_cast<double>(kBound); }

veltrano::Error outOfRange(std::string_view field) { return Error(kCodeOutOfRange, std::string(field)).ToError(); }

veltrano::Error malformed(std::string_view field) {
  return apperr::Invalid("validation.malformed").WithParams(apperr::FieldParam(apperr::MustField(field)));
}

Result<std::optional<double>> price(const std::optional<double>& v) {
  if (!v) return std::optional<double>();
  // The bound is tested before rounding, so 1000000.001 is refused although it would round to
  // 1000000.
  if (!inBound(*v)) return Fail(outOfRange(kFieldPrice));
  return std::optional<double>(round2(*v));
}

Result<double> perOrder(const std::optional<double>& v) {
  // The same default as the field in Consumable. Units are not rounded, so fractions such as 0.333
  // are kept.
  if (!v) return 1.0;
  if (!inBound(*v)) return Fail(outOfRange(kFieldPerOrder));
  return *v;
}

// A figure sent with a change. A text that does not read is refused rather than taken for "no value",
// which would drop the stored figure.
template <class T>
Result<T> changed(std::string_view raw, std::string_view field, Result<T> (*convert)(const std::optional<double>&)) {
  const Reading r = read(raw);
  if (r.unreadableText) return Fail(malformed(field));
  // null arrives here without a value, so price clears the stored price and perOrder goes back to
  // 1.
  return convert(r.value);
}

veltrano::Error checkPharmacy(const tenant::ID& pharmacy) {
  if (veltrano::Error err = pharmacy.Validate()) return apperr::Forbidden("tenant.unknown").Wrap(err);
  return {};
}

veltrano::Error notFound(std::string_view id) { return Error(kCodeNotFound, std::string(), std::string(id)).ToError(); }

}  // namespace

std::optional<double> ParseNumber(std::string_view raw) { return read(raw).value; }

std::optional<double> Consumable::CostPerCustomer() const {
  if (!PricePerUnit) return std::nullopt;
  const double c = round2(*PricePerUnit * PerOrder);
  // Checked after rounding because round2 hands an infinite product back as it is.
  if (!std::isfinite(c)) return std::nullopt;
  return c;
}

Summary Summarise(const std::vector<Consumable>& list) {
  Summary s;
  s.Count = static_cast<std::int64_t>(list.size());
  double total = 0;
  for (const Consumable& c : list) {
    auto cost = c.CostPerCustomer();
    if (!cost) continue;
    // A cost that would make the sum infinite is left out of it, but the item still counts as
    // priced.
    if (const double next = total + *cost; !std::isinf(next)) total = next;
    ++s.Priced;
  }
  // Summing cents in binary leaves residue: 0.1 + 0.2 is 0.30000000000000004 until rounded to 0.3.
  s.CostPerCustomer = round2(total);
  return s;
}

int CompareNames(std::string_view a, std::string_view b) {
  const std::string ka = inventory::germanSortKey(text::TrimSpace(a));
  const std::string kb = inventory::germanSortKey(text::TrimSpace(b));
  if (int c = ka.compare(kb); c != 0) return c < 0 ? -1 : 1;
  // Compares the untrimmed names, so 0 means identical bytes. Names that differ only in outer
  // blanks still get a fixed order.
  if (int c = a.compare(b); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

Service::Service(std::shared_ptr<consumables::Store> store) : store_(std::move(store)) {
  if (!store_) throw Panic("consumables: nil store");
}

Result<std::vector<Consumable>> Service::All(const Context& ctx, const tenant::ID& pharmacy) const {
  if (veltrano::Error err = checkPharmacy(pharmacy)) return Fail(err);
  auto list = store_->List(ctx, pharmacy);
  if (!list) return Fail(list.error());
  // Stable, so items with identical names keep the order in which the store lists them.
  std::stable_sort(list->begin(), list->end(),
                   [](const Consumable& a, const Consumable& b) { return CompareNames(a.Name, b.Name) < 0; });
  return list;
}

Result<Consumable> Service::Get(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const {
  if (veltrano::Error err = checkPharmacy(pharmacy)) return Fail(err);
  auto got = store_->Get(ctx, pharmacy, id);
  if (!got) return Fail(got.error());
  // The outer Result carries a store failure, the inner optional a missing record; only the latter
  // becomes "not found".
  if (!*got) return Fail(notFound(id));
  return std::move(**got);
}

Result<Consumable> Service::Create(const Context& ctx, const tenant::ID& pharmacy, const Input& in) const {
  if (veltrano::Error err = checkPharmacy(pharmacy)) return Fail(err);
  Consumable c;
  c.Name = trimmed(in.Name);
  if (c.Name.empty()) return Fail(Error(kCodeRequired, std::string(kFieldName)).ToError());
  // The unreadable flag is ignored here: a new item has no stored figure to lose, so such a text
  // means no price.
  auto p = price(read(in.PricePerUnit).value);
  if (!p) return Fail(p.error());
  auto units = perOrder(read(in.PerOrder).value);
  if (!units) return Fail(units.error());
  // Drawn after the checks so that refused input uses up no number. It is not given back when Save
  // fails.
  auto n = store_->NextSequence(ctx, pharmacy);
  if (!n) return Fail(n.error());
  c.ID = "vm-" + std::to_string(*n);
  c.Supplier = trimmedSupplier(in.Supplier);
  c.PricePerUnit = *p;
  c.PerOrder = *units;
  c.Notes = trimmed(in.Notes);
  if (veltrano::Error err = store_->Save(ctx, pharmacy, c)) return Fail(err);
  return c;
}

Result<Consumable> Service::Update(const Context& ctx, const tenant::ID& pharmacy, std::string_view id,
                                   const Patch& patch) const {
  // Get also checks the pharmacy. The changes go into a copy, so a refusal further down leaves the
  // stored record whole.
  auto got = Get(ctx, pharmacy, id);
  if (!got) return Fail(got.error());
  Consumable c = std::move(*got);
  if (patch.Name) {
    std::string name = trimmed(*patch.Name);
    if (name.empty()) return Fail(Error(kCodeRequired, std::string(kFieldName)).ToError());
    c.Name = std::move(name);
  }
  // Empty means absent; the four characters null count as present and clear the price.
  if (!patch.PricePerUnit.empty()) {
    auto p = changed(patch.PricePerUnit, kFieldPrice, price);
    if (!p) return Fail(p.error());
    c.PricePerUnit = *p;
  }
  if (!patch.PerOrder.empty()) {
    auto units = changed(patch.PerOrder, kFieldPerOrder, perOrder);
    if (!units) return Fail(units.error());
    c.PerOrder = *units;
  }
  // Replaces the supplier as a whole: a member left empty in the patch becomes empty in the
  // record.
  if (patch.Supplier) c.Supplier = trimmedSupplier(*patch.Supplier);
  if (patch.Notes) c.Notes = trimmed(*patch.Notes);
  if (veltrano::Error err = store_->Save(ctx, pharmacy, c)) return Fail(err);
  return c;
}

veltrano::Error Service::Remove(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const {
  if (veltrano::Error err = checkPharmacy(pharmacy)) return err;
  auto deleted = store_->Delete(ctx, pharmacy, id);
  if (!deleted) return deleted.error();
  if (!*deleted) return notFound(id);
  return {};
}

Result<consumables::Summary> Service::Summary(const Context& ctx, const tenant::ID& pharmacy) const {
  if (veltrano::Error err = checkPharmacy(pharmacy)) return Fail(err);
  // Reads the store directly instead of through All, as the sum needs no name order.
  auto list = store_->List(ctx, pharmacy);
  if (!list) return Fail(list.error());
  return Summarise(*list);
}

}  // namespace veltrano::consumables
