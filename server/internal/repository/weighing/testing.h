// Records for the repository's tests.
#pragma once

#include <string>

#include "server/internal/domain/weighing/record.h"

namespace veltrano::repository::weighing::testing {

namespace domain = veltrano::weighing;

// A scale record of order with one unsplit line, within a 200 mg per-position tolerance.
inline domain::Record ScaleRecord(std::string_view order, std::int64_t measuredMg = 10'000) {
  domain::Record r;
  r.Order = *domain::ParseOrderNumber(order);
  r.RecordedAt = time::Date(2026, 3, 2, 10, 15, 30);
  r.Operator = *domain::ParseOperator("Anna Berg");
  r.Source = domain::Source::kScale;
  r.Customer = {"Max", "Muster"};
  r.Kind = domain::Kind::kFlowers;
  r.Measured = domain::Mass(measuredMg);
  r.Comparison.Status = domain::ToleranceStatus::kWithin;
  r.Comparison.Target = domain::Mass(10'000);
  r.Comparison.Measured = r.Measured;
  r.Comparison.Deviation = r.Measured.Minus(domain::Mass(10'000));
  r.Comparison.Tolerance = *domain::ParseTolerancePerPosition(0.2);
  r.Packmittel = "Dose";
  r.PackageCount = 1;
  r.ProductName = "Pink Kush";
  domain::RecordItem item;
  item.Name = "Pink Kush";
  item.Kind = domain::Kind::kFlowers;
  item.Target = domain::Mass(10'000);
  item.TargetStated = true;
  item.Measured = r.Measured;
  item.MeasuredSet = true;
  item.BatchNumber = "B-1";
  r.Items = {item};
  return r;
}

// An internal release signed by signer at the given time.
inline domain::Release InternalRelease(std::string signer, time::Time at) {
  domain::Release rel;
  rel.Kind = domain::ReleaseKind::kInternal;
  rel.Algorithm = "HMAC-SHA256";
  rel.Value = "c2lnbmF0dXJl";
  rel.SignedBy = std::move(signer);
  rel.SignedAt = at;
  return rel;
}

}  // namespace veltrano::repository::weighing::testing
