/*
 * Keeps product types in maps per pharmacy and lets tests script failures and interleavings. The
 * repository operations lock the mutex, pass through enter, which counts the call and may answer
 * with a scripted error, and only then touch the records. FailWith, BeforeNextSave and Put prepare
 * a situation from the test's side, and Calls reads the counts back.
 */
#include "server/internal/domain/products/productstest/fakes.h"

namespace veltrano::products::productstest {

// The caller must hold mu_. Counting comes first, so calls that are scripted to fail are counted
// too.
veltrano::Error FakeProductTypeRepository::enter(Op op) {
  ++calls_[op];
  auto it = failures_.find(op);
  return it == failures_.end() ? veltrano::Error() : it->second;
}

Result<std::optional<ProductType>> FakeProductTypeRepository::Get(const Context&, const tenant::ID& pharmacy,
                                                                  const Key& key) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kGet)) return Fail(err);
  // Indexing creates an empty entry for an unknown pharmacy, which then reads like one without
  // records.
  const Pharmacy& p = pharmacies_[pharmacy.String()];
  auto it = p.current.find(key.String());
  if (it == p.current.end()) return std::optional<ProductType>();
  return it->second;
}

Result<std::vector<ProductType>> FakeProductTypeRepository::List(const Context&, const tenant::ID& pharmacy) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kList)) return Fail(err);
  std::vector<ProductType> out;
  for (const auto& [key, pt] : pharmacies_[pharmacy.String()].current) out.push_back(pt);
  return out;
}

// Takes the lock twice: once to fetch the hook, then for check and write together, so that no
// other writer fits between those two.
veltrano::Error FakeProductTypeRepository::Save(const Context&, const tenant::ID& pharmacy, const ProductType& pt) {
  std::function<void()> before;
  {
    std::lock_guard lock(mu_);
    // Swapping in null makes the hook run once. It is called after the lock is released because it
    // may use this repository itself, and std::mutex cannot be locked again by the same thread.
    before = std::exchange(beforeSave_, nullptr);
  }
  if (before) before();
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kSave)) return err;
  Pharmacy& p = pharmacies_[pharmacy.String()];
  const std::string& key = pt.Key.String();
  if (auto it = p.current.find(key); it != p.current.end()) {
    const ProductType& stored = it->second;
    // The archive must hold this very key and sequence; an archived older release does not count.
    if (stored.Released() && !p.archived.contains({key, stored.Sequence})) {
      return Error(kCodeReleasedSinceRead, key).WithDocNr(stored.DocNrManufacture);
    }
    // Equal sequences pass, so a record can be edited in place: stored 3 refuses 2 but accepts 3.
    if (stored.Sequence > pt.Sequence) return Error(kCodeReleasedSinceRead, key);
  }
  p.current[key] = pt;
  return {};
}

veltrano::Error FakeProductTypeRepository::Archive(const Context&, const tenant::ID& pharmacy, const ProductType& pt) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kArchive)) return err;
  // Archiving the same key and sequence again overwrites the copy; the current record is not
  // touched.
  pharmacies_[pharmacy.String()].archived[{pt.Key.String(), pt.Sequence}] = pt;
  return {};
}

Result<std::vector<ProductType>> FakeProductTypeRepository::Superseded(const Context&, const tenant::ID& pharmacy,
                                                                       const Key& key) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kSuperseded)) return Fail(err);
  std::vector<ProductType> out;
  const auto& archived = pharmacies_[pharmacy.String()].archived;
  // The map is ordered by key and then sequence, so walking it backwards gives the highest
  // sequence of a key first, whatever the order of archiving.
  for (auto it = archived.rbegin(); it != archived.rend(); ++it) {
    if (it->first.first == key.String()) out.push_back(it->second);
  }
  return out;
}

veltrano::Error FakeProductTypeRepository::Delete(const Context&, const tenant::ID& pharmacy, const Key& key) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kDelete)) return err;
  // Only the current record goes; archive and reserved numbers stay, so a number handed out is not
  // given again.
  if (pharmacies_[pharmacy.String()].current.erase(key.String()) == 0) return Error(kCodeNotFound, key.String());
  return {};
}

Result<std::int64_t> FakeProductTypeRepository::NextDocumentSequence(const Context&, const tenant::ID& pharmacy,
                                                                     const Key& key) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kNextSequence)) return Fail(err);
  Pharmacy& p = pharmacies_[pharmacy.String()];
  // Starts at 0 for a new key. With nothing reserved and 7 stored the result is 8; the next call
  // takes the reserved 8 and returns 9.
  std::int64_t floor = p.reserved[key.String()];
  if (auto it = p.current.find(key.String()); it != p.current.end()) floor = std::max(floor, it->second.Sequence);
  p.reserved[key.String()] = floor + 1;
  return floor + 1;
}

void FakeProductTypeRepository::FailWith(Op op, veltrano::Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    failures_[op] = std::move(err);
  } else {
    failures_.erase(op);
  }
}

void FakeProductTypeRepository::BeforeNextSave(std::function<void()> f) {
  std::lock_guard lock(mu_);
  beforeSave_ = std::move(f);
}

// Bypasses enter, so it is neither counted nor hit by a scripted failure.
void FakeProductTypeRepository::Put(const tenant::ID& pharmacy, const ProductType& pt) {
  std::lock_guard lock(mu_);
  pharmacies_[pharmacy.String()].current[pt.Key.String()] = pt;
}

int FakeProductTypeRepository::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Counts the call before failing. The function is written veltrano::Fail because the member of the
// same name hides it here.
Result<bool> FakeRequirement::RequireReleasedProductTypes(const Context&, const tenant::ID&) {
  ++Calls;
  if (Fail) return veltrano::Fail(Fail);
  return Required;
}

}  // namespace veltrano::products::productstest
