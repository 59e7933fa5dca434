// A dashboard catalogue and a lot source for tests of the filling sources: they answer what they are
// told and count what they are asked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/app/orders/filling_sources.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

// A catalogue row of the dashboard; "Blüten" rows are flowers, "Extrakte" rows extracts.
inline prescriptions::CatalogProduct dashboardRow(std::string id, std::string name, std::string category = "Blüten",
                                                  bool online = true, bool variant = false) {
  prescriptions::CatalogProduct p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  // The id has been moved into p.ID by now, so the slug is built from there: id "p1" gives
  // "slug-p1", and distinct ids keep distinct slugs.
  p.Slug = "slug-" + p.ID;
  p.Category = std::move(category);
  p.Online = online;
  p.Variant = variant;
  return p;
}

// Serves rows page by page under one fetchedAt. dashboardFilling takes an unchanged fetch time to
// mean an unchanged catalogue, so a test that edits rows has to move fetchedAt as well to have
// them read again; RefreshCatalogue only counts and leaves both alone.
class fakeFillingCatalogue final : public fillingCatalogueSource {
 public:
  prescriptions::Capabilities Capabilities() override { return {}; }
  Error InvalidateOrders(const Context&, const tenant::ID&) override { return {}; }
  Result<prescriptions::CatalogPage> ListInventoryProducts(const Context&, const tenant::ID&,
                                                           const prescriptions::PageRequest& page) override {
    std::lock_guard lock(mu);
    if (listError) return Fail(listError);
    prescriptions::CatalogPage out;
    out.FetchedAt = fetchedAt;
    const std::size_t size = static_cast<std::size_t>(page.PageSize);
    // Rounds up, and an empty catalogue still has one page: 5 rows at size 2 give (5 + 1) / 2 = 3
    // pages. PageSize must be above zero, as it is the divisor.
    out.PageCount = static_cast<int>(rows.empty() ? 1 : (rows.size() + size - 1) / size);
    // Pages count from 1: page 3 at size 2 starts at index 4 and holds only the fifth row of 5. A
    // page past the end comes back without rows, not as an error.
    for (std::size_t i = static_cast<std::size_t>(page.Page - 1) * size; i < rows.size() && out.Rows.size() < size;
         ++i) {
      out.Rows.push_back(rows[i]);
    }
    return out;
  }
  Result<prescriptions::PrescriptionPage> ListPrescriptions(const Context&, const tenant::ID&,
                                                            const prescriptions::PageRequest&) override {
    return prescriptions::PrescriptionPage{};
  }
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(const Context&, const tenant::ID&,
                                                                     const prescriptions::StatusUpdate&) override {
    return Fail(errors::New("fake: no status writes"));
  }
  Error RefreshCatalogue(const Context&, const tenant::ID&) override {
    std::lock_guard lock(mu);
    // Counted before the error is returned, so failed refreshes show up in the number too.
    ++refreshes;
    return refreshError;
  }

  std::mutex mu;
  std::vector<prescriptions::CatalogProduct> rows;
  time::Time fetchedAt = time::Date(2026, 3, 1, 6, 0, 0);
  Error listError, refreshError;
  int refreshes = 0;
};

// Implements both lot interfaces, so the cast in readLots finds the variant side; the "variant:"
// prefix in asked then tells a test which of the two was used.
class fakeLots final : public shop::LotSource, public shop::VariantLotSource {
 public:
  Result<std::vector<shop::Lot>> Lots(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                                      inventory::Kind kind) const override {
    return answer(ctx, pharmacy, id, kind, false);
  }
  Result<std::vector<shop::Lot>> VariantLots(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                                             inventory::Kind kind) const override {
    return answer(ctx, pharmacy, id, kind, true);
  }
  // Includes reads that went on to fail or were cancelled, because answer records the id first.
  int reads() const {
    std::lock_guard lock(mu);
    return static_cast<int>(asked.size());
  }

  // Runs at each read, outside the lock, before the answer.
  std::function<void(const std::string& id)> onRead;
  mutable std::mutex mu;
  std::map<std::string, std::vector<shop::Lot>> lots;  // by product id; missing: none
  std::map<std::string, Error> failures;               // by product id
  mutable std::vector<std::string> asked;              // "id" or "variant:id", in order

 private:
  Result<std::vector<shop::Lot>> answer(const Context& ctx, const tenant::ID&, const std::string& id, inventory::Kind,
                                        bool variant) const {
    {
      // The lock ends with this block because std::mutex is not recursive: an onRead hook may then
      // call reads() or lock mu to change lots without blocking itself.
      std::lock_guard lock(mu);
      asked.push_back(variant ? "variant:" + id : id);
    }
    if (onRead) onRead(id);
    // Checked after the hook, so a hook that cancels the context makes this very read fail.
    if (Error err = ctx.Err()) return Fail(err);
    std::lock_guard lock(mu);
    // A failure wins over lots set for the same id. Both maps use the bare id, so the kind and the
    // variant flag do not alter the answer.
    if (auto f = failures.find(id); f != failures.end()) return Fail(f->second);
    auto it = lots.find(id);
    return it == lots.end() ? std::vector<shop::Lot>{} : it->second;
  }
};

// The dashboard login of every pharmacy, changeable while in use.
class fakeDashboardLogin final : public telemedicine::CredentialSource {
 public:
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context&, const tenant::ID&) const override {
    std::lock_guard lock(mu);
    if (failure) return Fail(failure);
    return login;
  }
  // Leaves failure as it is; while that is set, the new login is not handed out.
  void set(telemedicine::Credentials c) {
    std::lock_guard lock(mu);
    login = std::move(c);
  }
  mutable std::mutex mu;
  telemedicine::Credentials login{"dashboard.example", "apotheke@example.de", "secret"};
  Error failure;
};

// The amount goes unscaled into inventory::Grams, so lotOf("A", 5000) holds Grams(5000), with its
// stock marked as known and a fixed price.
inline shop::Lot lotOf(std::string charge, std::int64_t mg, std::string expiry = "2026-12-01") {
  return shop::Lot{std::move(charge), std::move(expiry), inventory::Grams(mg), true, inventory::PricePerGram(650)};
}

}  // namespace veltrano::app
