/*
 * Builds a product, an order line and batches with fixed values for planning and fulfilment tests.
 * A batch goes from OpenBatch, which leaves it unreleased, through Signed, which releases it with
 * an HMAC, to code that judges it with ReleaseVerifiers. Signer and verifier must share one key
 * for that to work.
 */
#include "server/internal/domain/batchproduction/batchproductiontest/shelf.h"

#include "base/panic.h"
#include "server/internal/domain/batchproduction/batchproductiontest/signers.h"

namespace veltrano::batchproduction::batchproductiontest {

namespace {
constexpr std::string_view kKey = "shelf-release-key";
}

Product TestProduct() {
  Product p;
  p.Name = "Bedrocan Flos";
  p.Key = "bedrocan-flos";
  p.ID = "p-1";
  p.PZN = "12345678";
  p.Kind = Kind::kFlower;
  return p;
}

// Copies its identifiers from TestProduct, so the line and a default OpenBatch refer to the same
// product.
OrderItem TestLine(std::int64_t mg) {
  const Product p = TestProduct();
  return OrderItem{p.Name, p.PZN, p.ID, p.Key, Milligrams(mg)};
}

Batch OpenBatch(std::string_view nr, std::int64_t fillMg, int packages, time::Time usableUntil,
                const Product& product) {
  Batch b;
  auto parsed = ParseNr(nr);
  if (!parsed) throw Panic(parsed.error());
  b.Nr = *parsed;
  // The charge takes the same text as the number.
  b.Charge = ParseCharge(nr).value();
  b.Product = product;
  b.FillWeight = Milligrams(fillMg);
  b.PackageCount = packages;
  // For example, 20 packages of 5000 mg give 100000 mg.
  b.TotalWeight = Milligrams(fillMg * packages);
  b.ProducedAt = time::Date(2026, 1, 5, 9, 0, 0);
  b.Day = production::DayOf(b.ProducedAt, time::Zone::UTC());
  b.UsableUntil = usableUntil;
  b.StorageLocation = "Tresor 1";
  b.CreatedAt = b.ProducedAt;
  b.UpdatedAt = b.ProducedAt;
  return b;
}

// Works on its own copy, so the caller's batch stays open. The fixed clock puts the release a day
// after OpenBatch's production time, and a refused release throws.
Batch Signed(const tenant::ID& pharmacy, Batch batch) {
  auto clock = std::make_shared<time::FakeClock>(time::Date(2026, 1, 6, 10, 0, 0));
  const Releaser releaser(clock, std::make_shared<HMACSigner>(std::string(kKey)), nullptr);
  const ReleaseRequest req{
      "Dr. Anna Berger",
      Account{"acc-1", "anna", AccountRole::kPharmacist, AccountSource::kSettings, pharmacy.String()}, std::nullopt};
  if (veltrano::Error err = releaser.Release(pharmacy, &batch, req)) throw Panic(err);
  return batch;
}

Verifiers ReleaseVerifiers() {
  Verifiers v;
  v.Internal = std::make_shared<HMACVerifier>(std::string(kKey));
  return v;
}

}  // namespace veltrano::batchproduction::batchproductiontest
