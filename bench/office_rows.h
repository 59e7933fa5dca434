// Synthetic office rows of one shape for the office benchmarks: row i of a list fetched at now.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>

#include "base/time/time.h"
#include "server/internal/domain/orders/office.h"

namespace veltrano::bench {

// Sets how the varying fields cycle with the row index. Both counts must be above zero, since they
// are used as divisors.
struct OfficeRowShape {
  int statuses = 6;           // statuses 1..statuses in turn
  int prescriptionFirst = 0;  // prescription statuses prescriptionFirst..+prescriptions-1 in turn
  int prescriptions = 4;
  std::array<const char*, 4> methods{"", "DHL", "DPD", "AUTOMAT"};
};

// Uses no randomness: the same i, now and shape give the same row. i must not be negative, as it
// also selects array elements.
inline orders::OfficeRow SyntheticOfficeRow(int i, time::Time now, const OfficeRowShape& shape) {
  static const char* first[] = {"Anna", "Jürgen", "Özlem", "Paul", "Sabine", "Tobias", "Ulrike"};
  static const char* last[] = {"Müller", "Schmidt", "Weber", "Fischer", "Wagner", "Becker", "Hoffmann"};
  char buf[64];
  orders::OfficeRow r;
  // Zero-padded to seven digits, so row 42 becomes ZR-0000042.
  std::snprintf(buf, sizeof buf, "ZR-%07d", i);
  r.Number = orders::ParseOrderNumber(buf).value();
  std::snprintf(buf, sizeof buf, "shop-%d", i);
  r.ShopID = buf;
  // With 6 statuses row 5 gets status 6 and row 6 starts again at 1.
  r.Status = static_cast<orders::Status>(1 + i % shape.statuses);
  r.Payment = static_cast<orders::PaymentStatus>(1 + i % 5);
  r.Prescription = static_cast<orders::PrescriptionStatus>(shape.prescriptionFirst + i % shape.prescriptions);
  r.Channel = i % 3 == 0 ? orders::Channel::kPickup : orders::Channel::kShipping;
  r.DeliveryType = r.Channel == orders::Channel::kPickup ? "PICKUP" : "STANDARD";
  r.DeliveryMethod = shape.methods[static_cast<std::size_t>(i % 4)];
  // Row 0 is created at now and each further row 37 minutes earlier, so row 100 is 61 hours 40
  // minutes old.
  r.CreatedAt = now.Add(-std::chrono::minutes(37) * i);
  r.FirstName = first[(i * 7919) % 7];
  // The product fits a 32-bit int up to i = 20,505. Row 1 is Özlem Weber.
  r.LastName = last[(i * 104729) % 7];
  r.City = "Köln";
  r.Value = 10.5 + i % 300;
  r.ValueKnown = i % 17 != 0;
  r.PaymentAttribute = i % 2 ? "prepaid" : "";
  r.HasInternalNote = i % 5 == 0;
  return r;
}

}  // namespace veltrano::bench
