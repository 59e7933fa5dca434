// The partner's pharmacies with the choice of the own one, its prescriptions page by page, and the
// reads that prove an API key works.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"

namespace veltrano::shop {

struct PartnerPharmacy {
  std::int64_t ID = 0;
  std::string Name, OfficialName, Owner, Street, StreetAdd, PostalCode, City, Domain, Email, PhoneNumber, LogoURL;
  static void JsonFields(json::Fields<PartnerPharmacy>& f);
};

struct PartnerPrescriptionQuery {
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::string InternalOrderID;  // empty: no filter
  std::string Status;           // empty: no filter
  time::Time CreatedFrom;       // zero: no bound
  time::Time CreatedTo;         // zero: no bound
};

struct PartnerPrescription {
  std::string InternalOrderID;
  std::int64_t PharmacyID = 0;
  std::string Status;
  std::int64_t Prepaid = 0;  // 0 or 1
  time::Time CreatedAt;
};

struct PartnerPrescriptionPage {
  std::vector<PartnerPrescription> Prescriptions;
  std::int64_t Page = 0;      // as sent
  std::int64_t PageSize = 0;  // as sent
  std::int64_t PageCount = 0;
  std::int64_t Total = 0;
};

// The order count the probe saw, when the partner reported one.
struct Probe {
  std::int64_t Count = 0;
  bool CountKnown = false;
};

// The one pharmacy whose domain is the host of address; "order.source_mismatch" when none is,
// "partner.unexpected_response" when two are or the address names no host.
Result<PartnerPharmacy> SelectPartnerPharmacy(const std::vector<PartnerPharmacy>& pharmacies, std::string_view address);

}  // namespace veltrano::shop
