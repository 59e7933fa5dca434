// The pharmacy's packaging consumables: the record, the reading of the loosely typed numbers the
// interface sends, the German name order and the packaging cost per customer order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::consumables {

// Largest magnitude of a price or a number of units per order.
inline constexpr std::int64_t kBound = 1000000;

inline constexpr std::string_view kCodeRequired = "validation.required";
inline constexpr std::string_view kCodeOutOfRange = "validation.out_of_range";
inline constexpr std::string_view kCodeNotFound = "resource.not_found";

struct Supplier {
  std::string Name;
  std::string Phone;
  std::string Email;
  std::string Website;

  friend bool operator==(const Supplier&, const Supplier&) = default;
  static void JsonFields(json::Fields<Supplier>& f);
};

struct Consumable {
  std::string ID;  // "vm-" and the sequence number
  std::string Name;
  consumables::Supplier Supplier;
  std::optional<double> PricePerUnit;  // euro, rounded to cents
  double PerOrder = 1;
  std::string Notes;

  // The price of the units one order uses, rounded to cents; nothing without a price or when the
  // product is not finite.
  std::optional<double> CostPerCustomer() const;

  friend bool operator==(const Consumable&, const Consumable&) = default;
  // The stored and shown form: id, name, supplier, pricePerUnit (null when unknown), perOrder, notes.
  static void JsonFields(json::Fields<Consumable>& f);
};

struct Summary {
  std::int64_t Count = 0;
  std::int64_t Priced = 0;
  double CostPerCustomer = 0;

  friend bool operator==(const Summary&, const Summary&) = default;
  static void JsonFields(json::Fields<Summary>& f);
};

// For a creation. The numbers are the raw JSON values as sent; empty when absent.
struct Input {
  std::string Name;
  std::string PricePerUnit;
  std::string PerOrder;
  consumables::Supplier Supplier;
  std::string Notes;
};

// For a change: what is absent (or empty) stays as stored.
struct Patch {
  std::optional<std::string> Name;
  std::string PricePerUnit;
  std::string PerOrder;
  std::optional<consumables::Supplier> Supplier;
  std::optional<std::string> Notes;
};

// The refusals of this package, translated by the routes into API errors of the same codes.
class Error final : public ErrorNode, public FailureCoder {
 public:
  std::string Code;
  std::string Field;  // the JSON member at fault
  std::string ID;     // the identifier not found

  Error() = default;
  Error(std::string_view code, std::string field, std::string id = {})
      : Code(code), Field(std::move(field)), ID(std::move(id)) {}

  veltrano::Error ToError() const { return MakeError<Error>(*this); }

  std::string Message() const override;
  std::string TypeName() const override { return "*consumables.Error"; }
  std::string FailureCode() const override { return Code; }
};

// Implemented by the consumables repository.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::vector<Consumable>> List(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // Nothing when there is no such record.
  virtual Result<std::optional<Consumable>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                                std::string_view id) = 0;
  // Inserts or replaces by ID.
  [[nodiscard]] virtual veltrano::Error Save(const Context& ctx, const tenant::ID& pharmacy, const Consumable& c) = 0;
  // False when there was no such record.
  virtual Result<bool> Delete(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) = 0;
  // The number for the next new ID.
  virtual Result<std::int64_t> NextSequence(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// No state of its own: of two concurrent changes of one consumable the later write wins. Store errors
// come back unchanged; an invalid pharmacy is "tenant.unknown" before the store is asked.
class Service {
 public:
  // A missing store is a wiring fault and panics.
  explicit Service(std::shared_ptr<consumables::Store> store);

  // In German name order.
  Result<std::vector<Consumable>> All(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<Consumable> Get(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const;
  Result<Consumable> Create(const Context& ctx, const tenant::ID& pharmacy, const Input& in) const;
  // A price or units-per-order text that does not read as a number is "validation.malformed" for its
  // field: taking it for "no value" would drop the stored figure.
  Result<Consumable> Update(const Context& ctx, const tenant::ID& pharmacy, std::string_view id,
                            const Patch& patch) const;
  [[nodiscard]] veltrano::Error Remove(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const;
  Result<consumables::Summary> Summary(const Context& ctx, const tenant::ID& pharmacy) const;

 private:
  std::shared_ptr<consumables::Store> store_;
};

// Count, the items with a cost per customer and the sum of their costs, rounded to cents.
Summary Summarise(const std::vector<Consumable>& list);

// A number the interface sent as raw JSON: a JSON number, or a JSON string holding a decimal number
// (blanks only read as 0, "Infinity" with an optional sign as the infinities). Nothing for an absent
// value, null, other JSON values, numbers beyond a double, and texts that do not read.
std::optional<double> ParseNumber(std::string_view raw);

// German order: by the trimmed, lower-cased names with ä ö ü as a o u and ß as ss, then by the bytes.
int CompareNames(std::string_view a, std::string_view b);

}  // namespace veltrano::consumables
