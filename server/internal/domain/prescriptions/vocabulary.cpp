/*
 * Vocabulary rules for the prescriptions domain: which statuses may be written, which reasons are
 * recognised, which source modes permit manual writes, and how a product or tenant identity is
 * checked. The methods are independent of each other and compare against exact constants, so an
 * unknown, differently cased or empty value falls on the refusing side.
 */
#include <set>

#include "base/text.h"
#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {

// The failure joins the configuration sentinel with the validation error, so errors::Is can match
// either one.
Error CheckTenant(const tenant::ID& id) {
  Error err = id.Validate();
  if (!err) return Error();
  return errors::Join({kErrServiceMisconfigured, err});
}

// kStatusNew and unknown text are not writable.
bool Status::Writable() const {
  return *this == kStatusConfirmed || *this == kStatusCanceled || *this == kStatusComplete;
}

bool Status::NonConfirming() const { return *this == kStatusCanceled || *this == kStatusComplete; }

// A new reason has to be added to this list, or Valid rejects it. "cancelled" and "canceled" are
// separate entries.
bool Reason::Valid() const {
  // Built once, on the first call; later calls only search it.
  static const std::set<std::string, std::less<>> valid = [] {
    std::set<std::string, std::less<>> s;
    for (const Reason* r : {&kReasonAccepted,
                            &kReasonPrescriptionEmpty,
                            &kReasonPrescriptionInvalid,
                            &kReasonProductUnmatched,
                            &kReasonProductAmbiguous,
                            &kReasonProductOffline,
                            &kReasonStockInsufficient,
                            &kReasonStockUnknown,
                            &kReasonCatalogInvalid,
                            &kReasonCatalogUnavailable,
                            &kReasonCatalogLimitExceeded,
                            &kReasonPrescriptionListUnavailable,
                            &kReasonPrescriptionLimitExceeded,
                            &kReasonPrescriptionStale,
                            &kReasonProductsUnassigned,
                            &kReasonCancelled,
                            &kReasonAcceptanceFailed,
                            &kReasonAcceptanceNotConfirmed,
                            &kReasonRevalidationFailed,
                            &kReasonLeaseUnavailable,
                            &kReasonSourceUnavailable,
                            &kReasonSourceUnsupported,
                            &kReasonTestMode,
                            &kReasonConfirmed,
                            &kReasonCanceled,
                            &kReasonComplete}) {
      s.insert(r->String());
    }
    return s;
  }();
  return valid.contains(String());
}

bool Capabilities::AllowsManualWrites() const { return Mode == kModeInterim || Mode == kModeDemo; }

// A URL of only whitespace counts as absent, so " \t " with ID " id " gives "id". Both blank gives
// "".
std::string ZeredivaProduct::reference() const {
  const std::string_view url = text::TrimSpace(URL);
  if (!url.empty()) return std::string(url);
  return std::string(text::TrimSpace(ID));
}

}  // namespace veltrano::prescriptions
