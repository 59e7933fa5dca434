// Helpers shared by the local catalogue's service and its synchronisation.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::inventory::detail {

inline std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

inline Error requirePharmacy(const tenant::ID& pharmacy) {
  if (Error err = pharmacy.Validate()) return apperr::Forbidden("tenant.unknown").Wrap(err);
  return {};
}

inline bool isNotFound(const Error& err) { return apperr::HasCode(err, "resource.not_found"); }

// No key can be formed for the product.
inline Error unidentifiedProduct() {
  return apperr::Invalid("validation.required").WithParams(apperr::FieldParam(apperr::MustField("name")));
}

}  // namespace veltrano::inventory::detail
